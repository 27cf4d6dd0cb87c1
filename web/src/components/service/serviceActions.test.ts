import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { restartOutcome, ServiceActions, type RestartMode, type RestartReport } from './serviceActions.svelte';
import { FakeBridge } from '../../testing/fakeBridge';
import { DAEMON_METHODS, type DaemonCall } from '../../lib/daemon';

describe('restart outcomes', () => {
  const cases: [string, RestartReport | null, RestartMode, string, 'success' | 'warning'][] = [
    ['still starting wins in update mode', { still_starting: true, changed: true, old_version: '1', new_version: '2' }, 'update', 'The background service is starting. A large photo library can take more than ten seconds.', 'warning'],
    ['still starting wins in recover mode', { still_starting: true }, 'recover', 'The background service is starting. A large photo library can take more than ten seconds.', 'warning'],
    ['recover ignores a version change', { changed: true, old_version: '1.0', new_version: '1.1' }, 'recover', 'The background service is back.', 'success'],
    ['update from a known version', { changed: true, old_version: '1.0', new_version: '1.1' }, 'update', 'Background service restarted: 1.0 → 1.1', 'success'],
    ['update from an unknown version', { changed: true, old_version: '', new_version: '1.1' }, 'update', 'Background service started, version 1.1', 'success'],
    ['no change', { changed: false, new_version: '1.0' }, 'update', 'The background service restarted but is still version 1.0. Try again.', 'warning'],
    ['no change, no version', { changed: false }, 'update', 'The background service restarted but is still version ?. Try again.', 'warning'],
    ['no report', null, 'update', 'The background service restarted but is still version ?. Try again.', 'warning'],
  ];
  for (const [name, report, mode, text, tone] of cases) {
    it(name, async () => {
      const outcome = restartOutcome(report, mode);
      expect(outcome.tone).toBe(tone);
      // Through the action itself, so the toast shows the translated outcome.
      const h = harness({ restart_daemon_process: report });
      await h.actions.restartService(mode);
      expect(h.toasts).toEqual([[text, tone]]);
      expect(h.actions.restartBusy).toBe(false);
    });
  }
});

function harness(handlers: Record<string, unknown> = {}, state = { serviceState: 'stopped' }) {
  const bridge = new FakeBridge(handlers);
  const toasts: [string, string | undefined][] = [];
  const errors: [unknown, string][] = [];
  const passes = { n: 0 };
  const call: DaemonCall = (method, args = {}) => bridge.invoke(DAEMON_METHODS[method], args);
  const stored = new Map<string, string>();
  const host = {
    get serviceState() {
      return state.serviceState;
    },
    refreshAll: vi.fn(async () => {
      passes.n += 1;
    }),
    loadWizardState: vi.fn(async () => {}),
  };
  const actions = new ServiceActions(host, {
    bridge,
    call,
    showToast: (m, t) => toasts.push([m, t]),
    showErrorToast: (e, k) => errors.push([e, k]),
    platformUx: () => bridge.invoke('platform_ux'),
    storage: () => ({ getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v) }),
  });
  return { bridge, actions, toasts, errors, passes, host, state, stored };
}

describe('service actions', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a stop or a restart that a later decision of the user superseded says nothing', async () => {
    const h = harness({ stop_daemon: { superseded: true }, restart_daemon_process: { superseded: true } });
    await h.actions.stopService();
    await h.actions.restartService('recover');
    await h.actions.restartService('update');
    expect(h.bridge.calls.map((c) => c.command)).toEqual(['stop_daemon', 'restart_daemon_process', 'restart_daemon_process']);
    expect(h.toasts).toEqual([]);
    expect(h.errors).toEqual([]);
    expect(h.actions.restartBusy).toBe(false);
  });

  it('cancelled confirmations send nothing; a restart while one runs asks nothing', async () => {
    const h = harness({ stop_daemon: null, restart_daemon_process: () => new Promise(() => {}) });
    h.bridge.confirmAnswer = false;
    await h.actions.stopService();
    await h.actions.restartService('recover');
    expect(h.bridge.calls).toEqual([]);
    expect(h.toasts).toEqual([]);
    h.bridge.confirmAnswer = true;
    const confirm = vi.spyOn(h.bridge, 'confirm');
    void h.actions.restartService('recover');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.actions.restartBusy).toBe(true);
    await h.actions.restartService('recover');
    expect(confirm).toHaveBeenCalledTimes(1);
  });

  it('a failed start holds the button 3 s and watches every 3 s until running, at most ten rounds', async () => {
    const h = harness({ start_daemon: () => Promise.reject('{"key":"ui.err_connect"}') });
    const done = h.actions.startService();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.errors).toEqual([['{"key":"ui.err_connect"}', 'ui.start_failed']]);
    expect(h.actions.startBusy).toBe(true);
    await vi.advanceTimersByTimeAsync(2_999);
    expect([h.actions.startBusy, h.passes.n]).toEqual([true, 0]);
    await vi.advanceTimersByTimeAsync(1);
    expect([h.actions.startBusy, h.passes.n]).toEqual([false, 1]);
    await vi.advanceTimersByTimeAsync(6_000);
    expect(h.passes.n).toBe(3);
    // The round already waiting still ends in its pass; none begins after it.
    h.state.serviceState = 'running';
    await vi.advanceTimersByTimeAsync(30_000);
    await done;
    expect(h.passes.n).toBe(4);

    const again = harness({ start_daemon: 'ok' });
    const watch = again.actions.startService();
    await vi.advanceTimersByTimeAsync(60_000);
    await watch;
    expect(again.passes.n).toBe(10);
  });

  it('notifies low space once per condition while the acknowledgement fails, and skips one in flight', async () => {
    const h = harness({ notify_system: null, daemon_low_space_ack: () => Promise.reject('down') });
    for (let i = 0; i < 3; i += 1) await h.actions.showLowSpaceNotice({ free_bytes: 3 * 1024 ** 3 });
    expect(h.bridge.callsOf('notify_system')).toHaveLength(1);
    expect(h.bridge.callsOf('daemon_low_space_ack')).toHaveLength(3);
    expect(h.bridge.callsOf('notify_system')[0].args).toEqual({
      title: 'Photo library is running low on space',
      body: "Only 3 GB left on the photo library's disk (below about 5 GB). Free up disk space or move the photo library to a bigger drive.",
    });
    // The condition ends and comes back: one more notice.
    await h.actions.showLowSpaceNotice(null);
    await h.actions.showLowSpaceNotice({ free_bytes: 2 * 1024 ** 3 });
    expect(h.bridge.callsOf('notify_system')).toHaveLength(2);
    await h.actions.showLowSpaceNotice(null);
    h.bridge.answer('notify_system', () => new Promise(() => {}));
    void h.actions.showLowSpaceNotice({ free_bytes: 1 });
    void h.actions.showLowSpaceNotice({ free_bytes: 1 });
    expect(h.bridge.callsOf('notify_system')).toHaveLength(3);
  });

  it('sends only changes of the library alert', () => {
    const h = harness({ set_library_alert: null });
    for (const missing of [false, true, true, false, true]) h.actions.syncLibraryAlert(missing);
    expect(h.bridge.callsOf('set_library_alert').map((c) => c.args)).toEqual([
      { active: true, lang: 'en' },
      { active: false, lang: 'en' },
      { active: true, lang: 'en' },
    ]);
  });

  it('rechecks the library: a toast unless found, nothing on failure', async () => {
    for (const [answer, toasts] of [[{ found: true }, 0], [{ found: false }, 1], [{}, 1], [null, 1]] as const) {
      const h = harness({ daemon_library_recheck: answer });
      await h.actions.recheckLibrary();
      expect(h.toasts).toEqual(toasts ? [['Photo library still not found.', 'warning']] : []);
    }
    const failing = harness({ daemon_library_recheck: () => Promise.reject('x') });
    await failing.actions.recheckLibrary();
    expect([failing.toasts, failing.errors, failing.actions.recheckBusy]).toEqual([[], [], false]);
  });

  it('exports logs once at a time; a cancelled save says nothing', async () => {
    let finish: (value: unknown) => void = () => {};
    const h = harness({ export_logs_bundle: () => new Promise((resolve) => (finish = resolve)) });
    const first = h.actions.exportLogs();
    await h.actions.exportLogs();
    finish(null);
    await first;
    expect([h.bridge.callsOf('export_logs_bundle').length, h.toasts]).toEqual([1, []]);
    h.bridge.answer('export_logs_bundle', { zip: 'C:\\tvx-logs.zip' });
    await h.actions.exportLogs();
    expect(h.toasts).toEqual([['Diagnostics exported: C:\\tvx-logs.zip', 'success']]);
  });

  it('shows the tray hint once while the flag is stored', async () => {
    const h = harness({ platform_ux: { close_to_tray_hint: true, overlay_titlebar: false, sleep_owner: 'user' } });
    const message = vi.spyOn(h.bridge, 'message');
    await h.actions.showTrayHint();
    await h.actions.showTrayHint();
    expect(message).toHaveBeenCalledTimes(1);
    expect(h.stored.get('tvx.trayHintShown')).toBe('1');
    h.stored.clear();
    await h.actions.showTrayHint();
    expect(message).toHaveBeenCalledTimes(2);
  });
});
