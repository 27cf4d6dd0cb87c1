import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppState } from './app.svelte';
import { createDaemonCall } from './daemon';
import { FakeBridge, runningShellAnswers } from '../testing/fakeBridge';
import { libraryButtonsEnabled } from '../components/settings/settings';

// After a failed read of the status: when it is read again, and what the pages read meanwhile.
type Answer = 'answer' | 'fail';

function page(status: Record<string, unknown>) {
  const service = { status: 'answer' as Answer, said: status };
  const bridge = new FakeBridge({
    ...runningShellAnswers(),
    daemon_status: () => {
      if (service.status === 'fail') throw JSON.stringify({ key: 'ui.err_daemon_unresponsive', params: {} });
      return service.said;
    },
    daemon_pairing_pending: { pending: [] },
    daemon_devices_list: { devices: [] },
    daemon_device_watermarks: { watermarks: [] },
    daemon_audit_list: { events: [] },
  });
  const deps = { bridge, call: createDaemonCall(bridge), showToast() {}, showErrorToast() {} };
  const win = { location: { hash: '' }, addEventListener() {}, removeEventListener() {} };
  const app = new AppState({ ...deps, win, platformUx: () => bridge.invoke('platform_ux') });
  const returned = vi.fn();
  app.attach({ serviceReturned: returned });
  const reads = () => bridge.callsOf('daemon_status').length;
  return { app, bridge, service, returned, reads };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('a failed status read', () => {
  it('is read again after a pause that doubles from 1 s to 8 s, not at the next minute', async () => {
    const { app, service, reads } = page({ version: '0.11.1' });
    app.mount();
    await settle();
    service.status = 'fail';
    await app.refreshAll();
    const at: number[] = [];
    let before = reads();
    for (let s = 1; s <= 40; s++) {
      await vi.advanceTimersByTimeAsync(1_000);
      if (reads() > before) at.push(s);
      before = reads();
    }
    expect(at).toEqual([1, 3, 7, 15, 23, 31, 39]);
    app.unmount();
  });

  it('once answered, tells every part the service is back, once, and the pauses start over', async () => {
    const { app, service, returned, reads } = page({ version: '0.11.1' });
    app.mount();
    await settle();
    service.status = 'fail';
    await app.refreshAll();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(returned).not.toHaveBeenCalled();
    service.status = 'answer';
    await vi.advanceTimersByTimeAsync(4_000);
    expect(app.readFailed).toBe(false);
    expect(returned).toHaveBeenCalledTimes(1);
    // Reads that answer wait for the minute again.
    const after = reads();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(reads()).toBe(after);
    service.status = 'fail';
    await app.refreshAll();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(reads()).toBe(after + 2);
    app.unmount();
  });

  it('is not read again while the shell tells the service is stopped: its return reads', async () => {
    const { app, bridge, service, returned, reads } = page({ version: '0.11.1' });
    app.mount();
    await settle();
    bridge.emit('service-state', { generation: 2, state: 'stopped', reason: 'user stopped' });
    service.status = 'fail';
    await app.refreshAll();
    const before = reads();
    await vi.advanceTimersByTimeAsync(50_000);
    expect(reads()).toBe(before);
    service.status = 'answer';
    bridge.emit('service-state', { generation: 3, state: 'running', reason: 'started' });
    await settle();
    expect(reads()).toBe(before + 1);
    expect(returned).toHaveBeenCalledTimes(1);
    app.unmount();
  });

  it('changes neither the lock, the pill, the overview nor the library buttons during a move', async () => {
    const moving = { version: '0.11.1', relocating: true, relocate_to: '/new', relocate_done_bytes: 1, relocate_total_bytes: 4 };
    const { app, service, reads } = page(moving);
    app.mount();
    await settle();
    const seen = () => [app.relocating, app.blocker?.id, app.pill.labelKey, libraryButtonsEnabled(app.record)];
    expect(seen()).toEqual([true, 'relocating', 'ui.blocked_relocating_pill', false]);
    service.status = 'fail';
    await vi.advanceTimersByTimeAsync(1_000);
    expect(app.readFailed).toBe(true);
    expect(seen()).toEqual([true, 'relocating', 'ui.blocked_relocating_pill', false]);
    // The end of the move is read within the second the service answers again.
    service.said = { version: '0.11.1', relocating: false, library_dir: '/new' };
    service.status = 'answer';
    const before = reads();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(reads()).toBe(before + 1);
    expect(seen()).toEqual([false, undefined, 'ui.service_running_long', true]);
    app.unmount();
  });

  it('leaves the library buttons offered while the service runs and no move was told', async () => {
    const { app, service } = page({ version: '0.11.1', library_dir: '/p' });
    app.mount();
    await settle();
    service.status = 'fail';
    await app.refreshAll();
    expect([app.readFailed, libraryButtonsEnabled(app.record), app.pill.labelKey]).toEqual([
      true,
      true,
      'ui.service_running_long',
    ]);
    app.unmount();
  });
});
