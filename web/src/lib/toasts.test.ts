import { describe, expect, it, vi } from 'vitest';
import { createToasts } from './toasts';

function sink() {
  return { success: vi.fn(), error: vi.fn(), warning: vi.fn() };
}

describe('showToast', () => {
  const cases = [
    { tone: undefined, kind: 'success' },
    { tone: 'success', kind: 'success' },
    { tone: 'info', kind: 'success' },
    { tone: 'warning', kind: 'warning' },
    { tone: 'error', kind: 'error' },
  ] as const;
  for (const c of cases) {
    it(`tone ${c.tone ?? 'default'} raises a ${c.kind} toast without options`, () => {
      const toasts = sink();
      createToasts(() => {}, toasts).showToast('hello', c.tone);
      expect(toasts[c.kind]).toHaveBeenCalledWith('hello');
    });
  }

  it('passes options only with a description or an action', () => {
    const toasts = sink();
    const { showToast } = createToasts(() => {}, toasts);
    showToast('a', 'success', '');
    showToast('b', 'success', 'more');
    expect(toasts.success.mock.calls).toEqual([['a'], ['b', { description: 'more', action: undefined }]]);
  });
});

describe('showErrorToast', () => {
  it('offers the restart for a link failure', () => {
    const toasts = sink();
    const restart = vi.fn();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    createToasts(restart, toasts).showErrorToast(JSON.stringify({ key: 'ui.err_connect', params: {} }), 'ui.stop_failed');
    const [text, options] = toasts.error.mock.calls[0];
    expect(text).toBe("Couldn't reach the background service, so this didn't finish.");
    expect(options.description).toBe('Error code: connect');
    expect(options.action.label).toBe('Restart background service');
    options.action.onClick();
    expect(restart).toHaveBeenCalledWith('recover');
  });

  it('heads with what did not happen, then why, in words and with no code', () => {
    const toasts = sink();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { showErrorToast } = createToasts(() => {}, toasts);
    const lead = "The name wasn't changed. Try again.";
    showErrorToast(JSON.stringify({ key: 'ui.err_not_json', params: { err: 'expected value at line 1' } }), 'ui.rename_failed', lead);
    showErrorToast('socket closed', 'ui.rename_failed', lead);
    const [[text, options], plain] = toasts.error.mock.calls;
    expect([text, options.description, options.action.label]).toEqual([
      lead,
      "Couldn't reach the background service, so this didn't finish.",
      'Restart background service',
    ]);
    // A failure the page has no words for adds nothing to the lead.
    expect(plain).toEqual([lead]);
  });

  it('offers nothing for another failure', () => {
    const toasts = sink();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    createToasts(() => {}, toasts).showErrorToast(JSON.stringify({ key: 'ui.err_restart', params: {} }), 'ui.stop_failed');
    expect(toasts.error.mock.calls[0]).toEqual([
      "The background service couldn't restart. Try again.",
      { description: 'Error code: restart', action: undefined },
    ]);
  });
});
