import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '@testing-library/svelte';
import { tick } from 'svelte';
import Thumb from './Thumb.svelte';
import { ThumbCache } from './thumbLoader';
import { translate } from '../../lib/i18n';

// Every element is in view at once: the tile asks for its picture as soon as it is drawn.
class InView {
  constructor(readonly fn: (entries: { isIntersecting: boolean }[]) => void) {}
  observe() {
    queueMicrotask(() => this.fn([{ isIntersecting: true }]));
  }
  disconnect() {}
}

beforeEach(() => vi.stubGlobal('IntersectionObserver', InView));
afterEach(() => vi.unstubAllGlobals());

async function settle() {
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    await tick();
  }
}

describe('a tile whose picture cannot be read', () => {
  const down = () => Promise.reject(JSON.stringify({ key: 'ui.err_connect', params: {} }));
  for (const [running, word] of [[false, true], [true, false]] as const) {
    it(`${word ? 'says' : 'does not say'} it shows once the service runs while the service ${running ? 'runs' : 'does not'}`, async () => {
      const { container, unmount } = render(Thumb, { call: down as never, cache: new ThumbCache(), hash: 'h1', running });
      await settle();
      expect(container.querySelector('.thumb-fail')).not.toBeNull();
      expect(container.textContent?.trim()).toBe(word ? translate('ui.thumb_service_stopped') : '');
      unmount();
    });
  }
});
