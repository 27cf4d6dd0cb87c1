import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppState, toRevealError } from './app.svelte';
import type { DaemonCall } from './daemon';
import { DAEMON_METHODS } from './daemon';
import { FakeBridge } from '../testing/fakeBridge';
import { TimelineState } from '../components/photos/timelineState.svelte';
import { UpdateFlow } from '../components/update/updateFlow.svelte';

const T0 = 1_800_000_000_000;

interface Harness {
  bridge: FakeBridge;
  app: AppState;
  toasts: [string, string | undefined][];
  errorToasts: [unknown, string][];
  win: FakeWindow;
  timeline: TimelineState;
  hooks: {
    checkForUpdate: ReturnType<typeof vi.fn>;
    timelineResync: ReturnType<typeof vi.fn>;
    timelineReset: ReturnType<typeof vi.fn>;
  };
}

class FakeWindow {
  location = { hash: '' };
  listeners = new Map<string, Set<() => void>>();
  addEventListener(type: string, fn: () => void) {
    const set = this.listeners.get(type) ?? new Set();
    set.add(fn);
    this.listeners.set(type, set);
  }
  removeEventListener(type: string, fn: () => void) {
    this.listeners.get(type)?.delete(fn);
  }
  fire(type: string) {
    for (const fn of this.listeners.get(type) ?? []) fn();
  }
}

function healthyShell(): FakeBridge {
  return new FakeBridge({
    pending_shell_version: null,
    is_test_build: false,
    set_tray_locale: null,
    platform_ux: { close_to_tray_hint: true, overlay_titlebar: false, sleep_owner: 'daemon' },
    wizard_state: { show_wizard: false, default_dir: 'C:\\Users\\a\\Pictures\\Tolvane Library', configured_library_dir: null, unconfigured: false },
    kernel_convergence_phase: 'idle',
    service_state: { generation: 1, reason: 'event stream open', since_ms: T0, state: 'running' },
    self_heal_daemon: false,
    daemon_status: { version: '0.11.1', pending_pairs: 0 },
    daemon_pairing_pending: { pending: [] },
    daemon_devices_list: { devices: [{ node_id: 'n1' }], last_backup_overall: { at: 1 } },
    daemon_device_watermarks: { watermarks: [{ node_id: 'n1', last_backup_at: 5 }] },
    daemon_audit_list: { events: [{ ts: 1 }, { ts: 3 }, {}] },
  });
}

function start(bridge = healthyShell(), hash = ''): Harness {
  const toasts: [string, string | undefined][] = [];
  const errorToasts: [unknown, string][] = [];
  const win = new FakeWindow();
  win.location.hash = hash;
  const call: DaemonCall = (method, args = {}) => bridge.invoke(DAEMON_METHODS[method], args);
  const app = new AppState({
    bridge,
    call,
    win: win as unknown as AppStateWindow,
    showToast: (message, tone) => toasts.push([message, tone]),
    showErrorToast: (error, defaultKey) => errorToasts.push([error, defaultKey]),
    now: () => Date.now(),
    platformUx: () => bridge.invoke('platform_ux'),
  });
  // The photos and the update flow as the page attaches them, their service calls stubbed.
  const timeline = new TimelineState(call);
  const update = new UpdateFlow({ bridge, showToast() {}, showErrorToast() {} });
  // Each time the photos are read again is one re-sync.
  const timelineResync = vi.fn(async () => {});
  timeline.refresh = timelineResync;
  const hooks = {
    checkForUpdate: vi.spyOn(update, 'checkForUpdate').mockResolvedValue(),
    timelineResync,
    timelineReset: vi.spyOn(timeline, 'reset'),
  };
  vi.spyOn(update, 'loadUpdateFailure').mockResolvedValue();
  app.attach(timeline);
  app.attach(update);
  return { bridge, app, toasts, errorToasts, win, timeline, hooks };
}
type AppStateWindow = ConstructorParameters<typeof AppState>[0]['win'];

async function settle() {
  for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => {
  vi.useRealTimers();
});

describe('start-up', () => {
  it('makes the creation calls, then the mount calls in order', async () => {
    const h = start();
    expect(h.bridge.calls.map((c) => c.command)).toEqual(['app:version', 'pending_shell_version', 'is_test_build']);
    h.app.mount();
    await settle();
    const commands = h.bridge.calls.map((c) => c.command);
    expect(commands.slice(3, 7)).toEqual(['set_tray_locale', 'platform_ux', 'wizard_state', 'daemon_status']);
    const order = ['daemon-event', 'hidden-to-tray', 'service-stopped', 'export-logs-requested', 'kernel-convergence', 'service-state'];
    expect(h.bridge.calls.filter((c) => c.command === 'event:listen').map((c) => c.args.event)).toEqual(order);
    expect(commands.indexOf('kernel_convergence_phase')).toBeLessThan(commands.indexOf('service_state'));
    expect(h.bridge.callsOf('set_tray_locale')[0].args).toEqual({ lang: 'en' });
    expect(h.app.serviceState).toBe('running');
    expect(h.app.serviceReason).toBe('event stream open');
    expect(h.app.platformUx).toEqual({ close_to_tray_hint: true, overlay_titlebar: false, sleep_owner: 'daemon' });
    expect(h.hooks.checkForUpdate).toHaveBeenCalledTimes(1);
  });

  it('sends an empty shell version until the app version arrives, then the version', async () => {
    const bridge = healthyShell();
    let release!: (v: string) => void;
    bridge.version = new Promise((resolve) => (release = resolve));
    const h = start(bridge);
    h.app.mount();
    await settle();
    release('0.11.1');
    await settle();
    const versions = h.bridge.callsOf('daemon_status').map((c) => c.args.shell_version);
    expect(versions[0]).toBe('');
    expect(versions).toContain('0.11.1');
    expect(h.app.shellVersion).toBe('0.11.1');
  });

  it('reads the pill as Starting until a state arrives', () => {
    const h = start();
    expect(h.app.serviceState).toBe('starting');
    expect(h.app.pill).toEqual({ modifier: 'wait', labelKey: 'ui.blocked_service_starting_pill' });
  });

  it('ignores failures of the optional start-up calls', async () => {
    const bridge = healthyShell();
    for (const command of ['pending_shell_version', 'is_test_build', 'set_tray_locale', 'service_state', 'kernel_convergence_phase']) {
      bridge.answer(command, () => {
        throw 'no';
      });
    }
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    bridge.answer('platform_ux', () => {
      throw 'down';
    });
    const h = start(bridge);
    h.app.mount();
    await settle();
    expect(h.app.pendingShellVersion).toBe('');
    expect(h.app.testBuild).toBe(false);
    expect(h.app.platformUx).toBeNull();
    expect(warn).toHaveBeenCalledWith('[platform_ux] unavailable:', 'down');
  });
});

describe('a library move', () => {
  it('is followed through the status every second until it ends, then the minute returns', async () => {
    let done = 0;
    const bridge = healthyShell().answer('daemon_status', () =>
      done < 6
        ? { version: '0.11.1', pending_pairs: 0, relocating: true, relocate_done_bytes: ++done, relocate_total_bytes: 6 }
        : { version: '0.11.1', pending_pairs: 0, relocating: false },
    );
    const h = start(bridge);
    h.app.mount();
    await settle();
    expect(h.app.relocating).toBe(true);
    const seen = h.app.status?.relocate_done_bytes ?? 0;
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(h.app.status?.relocate_done_bytes ?? 0).toBeGreaterThan(seen);
    await vi.advanceTimersByTimeAsync(5000);
    await settle();
    expect(h.app.relocating).toBe(false);
    const passes = h.bridge.callsOf('daemon_status').length;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(h.bridge.callsOf('daemon_status')).toHaveLength(passes);
    h.app.unmount();
  });
});

describe('passes while the library moves', () => {
  it('run one at a time, a second apart, with one owed pass for what came meanwhile', async () => {
    const audits: (() => void)[] = [];
    const bridge = healthyShell()
      .answer('daemon_status', { version: '0.11.1', pending_pairs: 0, relocating: true, relocate_done_bytes: 1, relocate_total_bytes: 9 })
      .answer('daemon_audit_list', () => new Promise((resolve) => audits.push(() => resolve({ events: [] }))));
    bridge.version = new Promise(() => {});
    const h = start(bridge);
    // The shell told the service runs: only a running service's move locks the page.
    h.app.onServiceState('running', 'event stream open');
    await settle();
    const statuses = () => h.bridge.callsOf('daemon_status').length;
    const before = statuses();
    h.app.mount();
    await settle();
    expect(statuses()).toBe(before);
    // The mount's pass waits on a slow audit list: no other pass starts, whatever asks for one.
    await vi.advanceTimersByTimeAsync(5_000);
    h.bridge.emit('daemon-event', { event: 'relocate.progress' });
    void h.app.refreshAll();
    await settle();
    expect(statuses()).toBe(before);
    // Once it ends, the one owed pass runs; the next look comes a second after that one.
    for (const release of audits.splice(0)) release();
    await settle();
    expect(statuses()).toBe(before + 1);
    for (const release of audits.splice(0)) release();
    await settle();
    expect(statuses()).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(statuses()).toBe(before + 2);
    for (const release of audits.splice(0)) release();
    h.app.unmount();
  });
});

describe('refreshAll', () => {
  function quietShell(): FakeBridge {
    const bridge = healthyShell();
    bridge.version = new Promise(() => {});
    return bridge;
  }

  it('reads status, requests, devices, marks and audit in turn', async () => {
    const h = start(quietShell());
    await h.app.refreshAll();
    expect(h.bridge.calls.slice(3).map((c) => [c.command, c.args])).toEqual([
      ['daemon_status', { shell_version: '' }],
      ['daemon_pairing_pending', {}],
      ['daemon_devices_list', { include_departed: true }],
      ['daemon_device_watermarks', {}],
      ['daemon_audit_list', { limit: 500, visibility: 'user' }],
    ]);
    expect(h.app.deviceList).toEqual([{ node_id: 'n1' }]);
    expect(h.app.watermarkMap.get('n1')).toEqual({ node_id: 'n1', last_backup_at: 5 });
    expect(h.app.auditEvents.map((e) => e.ts)).toEqual([3, 1, undefined]);
  });

  it('keeps the status and the lists when the service stops answering, and says the read failed', async () => {
    const h = start(quietShell());
    await h.app.refreshAll();
    const known = h.app.status;
    vi.setSystemTime(T0 + 5000);
    h.bridge.answer('daemon_status', () => {
      throw JSON.stringify({ key: 'ui.err_connect', params: {} });
    });
    await h.app.refreshAll();
    expect(h.app.readFailed).toBe(true);
    // What it said stays, with when it said it.
    expect(h.app.status).toEqual(known);
    expect(h.app.statusAt).toBe(T0);
    expect(known).not.toBeNull();
    expect(h.app.deviceList).toEqual([{ node_id: 'n1' }]);
    expect(h.app.auditEvents).toHaveLength(3);
    expect(h.app.refreshedAt).toBe(T0);
    expect(h.bridge.callsOf('daemon_devices_list')).toHaveLength(1);
  });

  it('treats a status that is no object like a failed status', async () => {
    const bridge = healthyShell().answer('daemon_status', 'fine');
    const h = start(bridge);
    await h.app.refreshAll();
    expect(h.app.readFailed).toBe(true);
    expect(h.app.status).toBeNull();
    expect(h.bridge.callsOf('daemon_pairing_pending')).toHaveLength(0);
  });

  it('describes a device-list or audit failure, keeping both lists as the service last listed them', async () => {
    const h = start();
    await h.app.refreshAll();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    h.bridge.answer('daemon_devices_list', () => {
      throw 'ipc timeout: devices.list > 10s';
    });
    h.bridge.answer('daemon_audit_list', () => {
      throw 'boom';
    });
    h.bridge.answer('daemon_device_watermarks', () => {
      throw 'boom';
    });
    vi.setSystemTime(T0 + 9000);
    await h.app.refreshAll();
    expect(h.app.deviceList).toEqual([{ node_id: 'n1' }]);
    expect(h.app.devicesError?.key).toBe('ui.err_generic');
    expect(h.app.refreshedAt).toBe(T0 + 9000);
    expect(h.app.watermarkMap.size).toBe(1);
    expect(h.app.auditEvents).toHaveLength(3);
    expect(h.app.auditError?.key).toBe('ui.log_load_failed');
  });

  it('turns plain request names into requests and counts the pending pairs', async () => {
    const bridge = healthyShell()
      .answer('daemon_status', { pending_pairs: 2 })
      .answer('daemon_pairing_pending', { pending: ['Pixel', { name: 'iPhone', node_id: 'n2' }] });
    const h = start(bridge);
    const heard: unknown[] = [];
    h.app.attach({ pending: (list) => heard.push(list) });
    await h.app.refreshAll();
    expect(h.app.pendingCount).toBe(2);
    expect(heard.at(-1)).toEqual([{ name: 'Pixel' }, { name: 'iPhone', node_id: 'n2' }]);
  });

  it('toasts a relocation error once per value', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const statuses = [
      ...Array(10).fill({ relocate_error: 'ui.err_relocate_changed' }),
      {},
      { relocate_error: 'ui.err_relocate_changed' },
      { relocate_leftover: 'D:\\old' },
      { relocate_leftover: 'D:\\old' },
      { relocate_leftover: '' },
    ];
    let pass = 0;
    const bridge = healthyShell().answer('daemon_status', () => statuses[pass++]);
    const h = start(bridge);
    for (let i = 0; i < statuses.length; i++) await h.app.refreshAll();
    const failed =
      "The photo library didn't move and is still in its old location: The photo library was changed during the move, so the move was cancelled. Please try again later.";
    expect(h.toasts).toEqual([
      [failed, 'error'],
      [failed, 'error'],
      ["The photo library has moved, but some files couldn't be removed from the old location: D:\\old", 'warning'],
    ]);
  });

  it('lets the newest pass win when passes overlap, whichever answer arrives last', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const bridge = healthyShell().answer('daemon_status', () => new Promise((resolve) => answers.push(resolve)));
    const h = start(bridge);
    const first = h.app.refreshAll();
    const second = h.app.refreshAll();
    answers[1]({ version: 'second' });
    answers[0]({ version: 'first' });
    await Promise.all([first, second]);
    expect(h.app.status?.version).toBe('second');

    // A device list read before a rename and answered after the list read since: the new name stays.
    const lists: ((v: unknown) => void)[] = [];
    const renamed = healthyShell().answer('daemon_devices_list', () => new Promise((resolve) => lists.push(resolve)));
    const r = start(renamed);
    const older = r.app.refreshAll();
    await settle();
    const newer = r.app.refreshAll();
    await settle();
    // The newest read answers first; every older one after it.
    lists.at(-1)!({ devices: [{ node_id: 'n1', name: 'Renamed' }] });
    await settle();
    for (const answer of lists.slice(0, -1)) answer({ devices: [{ node_id: 'n1', name: 'Old name' }] });
    await Promise.all([older, newer]);
    expect(r.app.deviceList).toEqual([{ node_id: 'n1', name: 'Renamed' }]);
  });
});

describe('events', () => {
  const triggers: { name: string; event: string; payload: unknown; passes: number; resync: number }[] = [
    { name: 'daemon event with a timeline name', event: 'daemon-event', payload: { event: 'device.changed' }, passes: 1, resync: 1 },
    { name: 'daemon event with another name', event: 'daemon-event', payload: { event: 'transfer.progress' }, passes: 1, resync: 0 },
    { name: 'daemon event without a name', event: 'daemon-event', payload: { kind: 'x' }, passes: 0, resync: 0 },
    { name: 'daemon event with a null payload', event: 'daemon-event', payload: null, passes: 0, resync: 0 },
    { name: 'convergence done', event: 'kernel-convergence', payload: 'done', passes: 1, resync: 0 },
    { name: 'convergence failed', event: 'kernel-convergence', payload: 'failed', passes: 1, resync: 0 },
    { name: 'convergence restarting', event: 'kernel-convergence', payload: 'restarting', passes: 0, resync: 0 },
    { name: 'tray stop', event: 'service-stopped', payload: null, passes: 1, resync: 0 },
    { name: 'state running again', event: 'service-state', payload: { state: 'running', reason: null, at_ms: 1 }, passes: 1, resync: 0 },
    { name: 'state stopped', event: 'service-state', payload: { state: 'stopped', reason: 'user stopped', at_ms: 1 }, passes: 0, resync: 0 },
    { name: 'unknown state', event: 'service-state', payload: { state: 'paused', reason: null, at_ms: 1 }, passes: 0, resync: 0 },
    { name: 'hidden to tray', event: 'hidden-to-tray', payload: null, passes: 0, resync: 0 },
  ];
  for (const c of triggers) {
    it(`${c.name}: ${c.passes} pass(es)`, async () => {
      const h = start();
      h.app.mount();
      await settle();
      const before = h.bridge.callsOf('daemon_status').length;
      h.hooks.timelineResync.mockClear();
      h.bridge.emit(c.event, c.payload);
      await settle();
      expect(h.bridge.callsOf('daemon_status').length - before).toBe(c.passes);
      expect(h.hooks.timelineResync).toHaveBeenCalledTimes(c.resync);
    });
  }

  it('follows service-state into the blocker, and reloads the wizard state each time', async () => {
    const h = start();
    h.app.mount();
    await settle();
    const wizardBefore = h.bridge.callsOf('wizard_state').length;
    h.bridge.emit('service-state', { state: 'stopped', reason: 'stopped outside', at_ms: 2 });
    await settle();
    expect(h.app.blocker?.id).toBe('service_stopped_outside');
    expect(h.app.pill.modifier).toBeNull();
    h.bridge.emit('service-state', { state: 'paused', reason: 'x', at_ms: 3 });
    await settle();
    expect(h.app.serviceState).toBe('stopped');
    expect(h.bridge.callsOf('wizard_state').length - wizardBefore).toBe(1);
  });

  it('re-syncs and bumps the epoch only when the service returns', async () => {
    const h = start();
    h.app.mount();
    await settle();
    expect(h.app.serviceEpoch).toBe(0);
    h.bridge.emit('service-state', { state: 'unreachable', reason: null });
    await settle();
    h.timeline.items = [{ hash: 'h1' }];
    h.bridge.emit('service-state', { state: 'running', reason: 'event stream open' });
    await settle();
    expect(h.app.serviceEpoch).toBe(1);
    expect(h.hooks.timelineResync).toHaveBeenCalledTimes(1);
    h.bridge.emit('service-state', { state: 'running', reason: null });
    await settle();
    expect(h.app.serviceEpoch).toBe(1);
    h.timeline.items = [];
    h.bridge.emit('service-state', { state: 'stopped', reason: 'user stopped' });
    h.bridge.emit('service-state', { state: 'running', reason: null });
    await settle();
    expect(h.app.serviceEpoch).toBe(2);
    expect(h.hooks.timelineReset).toHaveBeenCalledTimes(1);
  });

  it('tells its parts each state the shell tells, before the return that state makes', async () => {
    const h = start();
    const heard: string[] = [];
    h.app.attach({ serviceState: (state) => heard.push(state), serviceReturned: () => heard.push('returned') });
    h.app.mount();
    await settle();
    heard.length = 0;
    for (const state of ['stopped', 'starting', 'running', 'running']) {
      h.bridge.emit('service-state', { state, reason: null });
    }
    await settle();
    expect(heard).toEqual(['stopped', 'starting', 'running', 'returned', 'running']);
    expect(h.timeline.away).toBe(false);
  });

  // Each road back to running, as the shell tells it: from the page's start, the tray's, a heal.
  const roads: { name: string; states: string[]; returns: number }[] = [
    { name: 'started from the page after a stop', states: ['stopped', 'starting', 'running'], returns: 1 },
    { name: 'healed after a crash', states: ['unreachable', 'starting', 'running'], returns: 1 },
    { name: 'started while the window opened', states: ['starting', 'running'], returns: 1 },
    { name: 'straight back from unreachable', states: ['unreachable', 'running'], returns: 1 },
    { name: 'running told again', states: ['running', 'running'], returns: 0 },
  ];
  it.each(roads)('counts every road back as a return: $name', async ({ states, returns }) => {
    const bridge = healthyShell().answer('service_state', () => null);
    const h = start(bridge);
    h.app.mount();
    await settle();
    h.timeline.items = [{ hash: 'h1' }];
    h.hooks.timelineResync.mockClear();
    for (const state of states) h.bridge.emit('service-state', { state, reason: null });
    await settle();
    expect([h.app.serviceEpoch, h.hooks.timelineResync.mock.calls.length]).toEqual([returns, returns]);
  });

  // The event and the answer each carry the shell's generation of their change; their wall-clock
  // times cannot order them (the clock may step back between the two).
  const snapshots: {
    name: string;
    event: { state: string; at_ms: number; generation?: number } | null;
    answer: { since_ms: number; generation?: number };
    shown: string;
  }[] = [
    { name: 'an answer with no event before it', event: null, answer: { since_ms: T0, generation: 1 }, shown: 'running' },
    { name: 'an answer older than the event', event: { state: 'stopped', at_ms: T0 + 5, generation: 6 }, answer: { since_ms: T0, generation: 5 }, shown: 'stopped' },
    { name: 'an answer of the same change as the event', event: { state: 'stopped', at_ms: T0 + 5, generation: 6 }, answer: { since_ms: T0 + 5, generation: 6 }, shown: 'stopped' },
    { name: 'an answer newer than the event', event: { state: 'stopped', at_ms: T0 + 5, generation: 6 }, answer: { since_ms: T0 + 9, generation: 7 }, shown: 'running' },
    { name: 'an older answer read after the clock stepped back', event: { state: 'stopped', at_ms: T0 - 60_000, generation: 6 }, answer: { since_ms: T0, generation: 5 }, shown: 'stopped' },
    { name: 'a newer answer read after the clock stepped back', event: { state: 'stopped', at_ms: T0, generation: 6 }, answer: { since_ms: T0 - 60_000, generation: 7 }, shown: 'running' },
    { name: 'an answer without a generation after an event', event: { state: 'stopped', at_ms: T0 + 5, generation: 6 }, answer: { since_ms: T0 + 9 }, shown: 'stopped' },
    { name: 'an event without a generation before an answer', event: { state: 'stopped', at_ms: T0 + 5 }, answer: { since_ms: T0 + 9, generation: 7 }, shown: 'stopped' },
  ];
  for (const c of snapshots) {
    it(`lets the newest state win over the mount's snapshot: ${c.name}`, async () => {
      let answer!: (value: unknown) => void;
      const bridge = healthyShell().answer('service_state', () => new Promise((resolve) => (answer = resolve)));
      const h = start(bridge);
      h.app.mount();
      await settle();
      if (c.event) h.bridge.emit('service-state', { ...c.event, reason: 'user stopped' });
      await settle();
      answer({ state: 'running', reason: 'event stream open', ...c.answer });
      await settle();
      expect(h.app.serviceState).toBe(c.shown);
    });
  }

  it('stops listening on unmount', async () => {
    const h = start();
    h.app.mount();
    await settle();
    h.app.unmount();
    const before = h.bridge.callsOf('daemon_status').length;
    h.bridge.emit('daemon-event', { event: 'device.changed' });
    await vi.advanceTimersByTimeAsync(600_000);
    expect(h.bridge.callsOf('daemon_status').length).toBe(before);
    expect(h.win.listeners.get('hashchange')?.size ?? 0).toBe(0);
  });
});

describe('a flood of daemon events', () => {
  /** A shell whose status answers wait for the test; each tells the service's state when it was asked. */
  function heldShell() {
    const held: { release: () => void; fail: () => void }[] = [];
    const service = { version: 'v0', devices: ['n0'] };
    const bridge = healthyShell()
      .answer('daemon_status', () => {
        const version = service.version;
        return new Promise((resolve, reject) =>
          held.push({ release: () => resolve({ version }), fail: () => reject(new Error('down')) }),
        );
      })
      .answer('daemon_devices_list', () => ({ devices: service.devices.map((node_id) => ({ node_id })) }));
    return { bridge, held, service };
  }

  async function mounted(bridge: FakeBridge) {
    const h = start(bridge);
    h.app.mount();
    await settle();
    return h;
  }

  async function releaseAll(held: { release: () => void }[]) {
    for (let i = 0; i < 50; i++) {
      for (const answer of held.splice(0)) answer.release();
      await settle();
    }
  }

  for (const burst of [2, 25, 5_000]) {
    it(`turns a burst of ${burst} events into two passes, the second seeing the last change`, async () => {
      const { bridge, held, service } = heldShell();
      const h = await mounted(bridge);
      await releaseAll(held);
      const before = h.bridge.callsOf('daemon_status').length;
      for (let i = 1; i <= burst; i++) {
        service.version = `v${i}`;
        service.devices = [`n${i}`];
        h.bridge.emit('daemon-event', { event: i % 2 ? 'transfer.progress' : 'device.changed' });
      }
      await settle();
      expect(h.bridge.callsOf('daemon_status').length - before).toBe(1);
      expect(h.hooks.timelineResync).toHaveBeenCalledTimes(Math.floor(burst / 2));
      await releaseAll(held);
      expect(h.bridge.callsOf('daemon_status').length - before).toBe(2);
      expect(h.app.status?.version).toBe(`v${burst}`);
      expect(h.app.deviceList).toEqual([{ node_id: `n${burst}` }]);
    });
  }

  it('owes one more pass for an event that arrives while the owed pass runs, and after a failed pass', async () => {
    const { bridge, held, service } = heldShell();
    const h = await mounted(bridge);
    await releaseAll(held);
    const before = h.bridge.callsOf('daemon_status').length;
    h.bridge.emit('daemon-event', { event: 'a' });
    service.version = 'after b';
    h.bridge.emit('daemon-event', { event: 'b' });
    held.shift()?.fail();
    await settle();
    expect(h.app.readFailed).toBe(true);
    expect(h.bridge.callsOf('daemon_status').length - before).toBe(2);
    service.version = 'after c';
    h.bridge.emit('daemon-event', { event: 'c' });
    held.shift()?.release();
    await settle();
    expect(h.app.status?.version).toBe('after b');
    expect(h.bridge.callsOf('daemon_status').length - before).toBe(3);
    await releaseAll(held);
    expect(h.bridge.callsOf('daemon_status').length - before).toBe(3);
    expect(h.app.status?.version).toBe('after c');
  });

  it('starts the pass of a lone event at once, after the timeline re-sync, and again for the next one', async () => {
    const h = await mounted(healthyShell());
    const order: string[] = [];
    h.hooks.timelineResync.mockImplementation(() => order.push('resync'));
    h.bridge.answer('daemon_status', () => {
      order.push('status');
      return { version: 'x' };
    });
    for (const round of [1, 2]) {
      h.bridge.emit('daemon-event', { event: 'timeline.invalidated' });
      expect(order).toEqual(Array(round).fill(['resync', 'status']).flat());
      await settle();
    }
  });

  it('leaves the other refresh triggers uncoalesced while an event pass waits', async () => {
    const { bridge, held } = heldShell();
    const h = await mounted(bridge);
    await releaseAll(held);
    const before = h.bridge.callsOf('daemon_status').length;
    h.bridge.emit('daemon-event', { event: 'a' });
    h.bridge.emit('kernel-convergence', 'done');
    await vi.advanceTimersByTimeAsync(60_000);
    const action = h.app.refreshAll();
    expect(h.bridge.callsOf('daemon_status').length - before).toBe(4);
    await releaseAll(held);
    await action;
    expect(h.bridge.callsOf('daemon_status').length - before).toBe(4);
  });
});

describe('refresh timer and self-heal', () => {
  it('runs a pass every 60 s', async () => {
    const h = start();
    h.app.mount();
    await settle();
    const before = h.bridge.callsOf('daemon_status').length;
    await vi.advanceTimersByTimeAsync(59_999);
    expect(h.bridge.callsOf('daemon_status').length).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.bridge.callsOf('daemon_status').length).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(h.bridge.callsOf('daemon_status').length).toBe(before + 3);
  });

  it('spaces self-heal attempts 30 s apart whatever starts the loop', async () => {
    const h = start();
    h.app.mount();
    await settle();
    const attempts = () => h.bridge.callsOf('self_heal_daemon').length;
    h.bridge.emit('service-state', { state: 'unreachable', reason: null });
    await settle();
    expect(attempts()).toBe(1);
    await vi.advanceTimersByTimeAsync(10_000);
    h.bridge.emit('service-state', { state: 'unreachable', reason: null });
    await settle();
    expect(attempts()).toBe(1);
    await vi.advanceTimersByTimeAsync(19_999);
    expect(attempts()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(attempts()).toBe(2);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(attempts()).toBe(3);
  });

  it('stops self-heal when the service runs or stops, and ignores its failure', async () => {
    const bridge = healthyShell().answer('self_heal_daemon', () => {
      throw JSON.stringify({ key: 'ui.err_respawn', params: { err: 'x' } });
    });
    const h = start(bridge);
    h.app.mount();
    await settle();
    h.bridge.emit('service-state', { state: 'unreachable', reason: null });
    await settle();
    h.bridge.emit('service-state', { state: 'running', reason: null });
    await vi.advanceTimersByTimeAsync(90_000);
    expect(h.bridge.callsOf('self_heal_daemon')).toHaveLength(1);
    h.bridge.emit('service-state', { state: 'unreachable', reason: null });
    await vi.advanceTimersByTimeAsync(0);
    h.bridge.emit('service-state', { state: 'stopped', reason: 'user stopped' });
    await vi.advanceTimersByTimeAsync(90_000);
    expect(h.bridge.callsOf('self_heal_daemon')).toHaveLength(2);
  });
});

describe('routing and the wizard', () => {
  it('starts on the hash route and follows hash changes', () => {
    const h = start(healthyShell(), '#/photos');
    expect(h.app.route).toBe('photos');
    h.app.mount();
    h.win.location.hash = '#/nowhere';
    h.win.fire('hashchange');
    expect(h.app.route).toBe('overview');
    expect(h.win.location.hash).toBe('#/nowhere');
  });

  it('navigates unless a relocation is reported, while the hash still moves the route', async () => {
    const bridge = healthyShell().answer('daemon_status', { relocating: true });
    const h = start(bridge);
    h.app.mount();
    h.app.navigate('devices');
    expect(h.win.location.hash).toBe('#/devices');
    await h.app.refreshAll();
    expect(h.app.relocating).toBe(true);
    h.app.navigate('log');
    expect(h.app.route).toBe('devices');
    h.win.location.hash = '#/settings';
    h.win.fire('hashchange');
    expect(h.app.route).toBe('settings');
  });

  it('runs the pass after the wizard even when the wizard state cannot be read', async () => {
    const bridge = healthyShell().answer('wizard_state', () => Promise.reject('ipc timeout: wizard_state > 10s'));
    bridge.version = new Promise(() => {});
    const h = start(bridge);
    await h.app.afterWizard();
    expect(h.bridge.callsOf('wizard_state')).toHaveLength(1);
    expect(h.bridge.callsOf('daemon_audit_list')).toHaveLength(1);
    expect(h.app.readFailed).toBe(false);
    expect(h.app.status).not.toBeNull();
  });

  it('drops a wizard answer that arrives after a newer request', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const bridge = healthyShell().answer('wizard_state', () => new Promise((resolve) => answers.push(resolve)));
    const h = start(bridge);
    const older = h.app.loadWizardState();
    const newer = h.app.loadWizardState();
    answers[1]({ show_wizard: false });
    answers[0]({ show_wizard: true });
    await Promise.all([older, newer]);
    expect(h.app.showWizard).toBe(false);
  });
});

describe('openLibraryFolder', () => {
  const ui = (key: string) => JSON.stringify({ key, params: {} });
  const cases: { name: string; failure: unknown; shown: unknown }[] = [
    { name: 'the shell\'s UiError text passes through', failure: ui('ui.library_dir_unknown'), shown: { key: 'ui.library_dir_unknown', params: {} } },
    { name: 'the file manager\'s plain text means the library was not found', failure: 'ShellExecuteExW failed (os error 2)', shown: { key: 'ui.library_dir_unknown', params: {} } },
    { name: 'a generic UiError is left to the default key', failure: ui('ui.err_generic'), shown: { key: 'ui.err_generic', params: {} } },
    { name: 'broken JSON is a plain text', failure: '{oops', shown: { key: 'ui.library_dir_unknown', params: {} } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const bridge = healthyShell().answer('reveal_library', () => {
        throw c.failure;
      });
      const h = start(bridge);
      await h.app.openLibraryFolder();
      expect(h.errorToasts).toEqual([[c.shown, 'ui.open_failed']]);
    });
  }

  it('shows nothing when the folder opened', async () => {
    const h = start(healthyShell().answer('reveal_library', null));
    await h.app.openLibraryFolder();
    expect(h.errorToasts).toEqual([]);
    expect(h.bridge.callsOf('reveal_library')).toHaveLength(1);
  });

  it('toRevealError keeps a UiError object', () => {
    const error = { key: 'ui.err_connect', params: { err: 'x' } };
    expect(toRevealError(error)).toBe(error);
  });
});
