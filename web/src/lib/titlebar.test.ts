import { afterEach, describe, expect, it, vi } from 'vitest';
import { createPlatformUx } from './platformUx';
import { initOverlayTitlebar } from './titlebar';
import { FakeBridge } from '../testing/fakeBridge';

afterEach(() => {
  document.body.innerHTML = '';
});

function page() {
  document.body.innerHTML =
    '<div id="app"><div class="titlebar-drag-region shell-titlebar-drag-region"></div><div class="shell"></div></div>';
  return document.getElementById('app')!;
}

describe('initOverlayTitlebar', () => {
  it('marks the drag regions, also those added later, under an overlay title bar', async () => {
    const app = page();
    const ask = createPlatformUx(new FakeBridge({ platform_ux: { close_to_tray_hint: false, overlay_titlebar: true, sleep_owner: 'user' } }));
    await initOverlayTitlebar(ask);
    expect(app.classList.contains('macos-overlay-titlebar')).toBe(true);
    expect(app.querySelector('.titlebar-drag-region')!.hasAttribute('data-tv-drag-region')).toBe(true);
    const later = document.createElement('div');
    later.className = 'titlebar-drag-region';
    app.append(later);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(later.getAttribute('data-tv-drag-region')).toBe('');
  });

  it('leaves everything alone with the system title bar', async () => {
    const app = page();
    const ask = createPlatformUx(new FakeBridge({ platform_ux: { close_to_tray_hint: true, overlay_titlebar: false, sleep_owner: 'daemon' } }));
    await initOverlayTitlebar(ask);
    expect(app.className).toBe('');
    expect(app.querySelector('[data-tv-drag-region]')).toBeNull();
  });

  it('warns once when the flags cannot be read', async () => {
    page();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const ask = createPlatformUx(new FakeBridge({ platform_ux: () => Promise.reject('gone') }));
    await initOverlayTitlebar(ask);
    expect(warn.mock.calls).toEqual([['[titlebar] platform_ux unavailable:', 'gone']]);
  });

  it('lets a malformed flag reach the fatal-error guard', async () => {
    page();
    const ask = createPlatformUx(new FakeBridge({ platform_ux: { close_to_tray_hint: true, overlay_titlebar: 'yes', sleep_owner: 'daemon' } }));
    await expect(initOverlayTitlebar(ask)).rejects.toThrow('platformUx.usesOverlayTitlebar: unsupported platform capabilities');
  });
});
