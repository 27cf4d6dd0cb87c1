import { describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../../testing/fakeBridge';
import { UpdateFlow, failureServiceKey, runUpdate, type DownloadEvent, type UpdatePhase } from './updateFlow.svelte';

const started = (contentLength: number | null): DownloadEvent => ({ event: 'Started', data: { contentLength } });
const chunk = (chunkLength: number): DownloadEvent => ({ event: 'Progress', data: { chunkLength } });
const finished: DownloadEvent = { event: 'Finished' };

async function run(events: DownloadEvent[], fail?: { at: 'download' | 'pause' | 'install' }) {
  const log: (UpdatePhase | number | null | string)[] = [];
  const hooks = {
    pause: vi.fn(async () => {
      if (fail?.at === 'pause') throw 'pause failed';
    }),
    resume: vi.fn(async () => {}),
    onPhase: (phase: UpdatePhase) => log.push(phase),
    onProgress: (percent: number | null) => log.push(percent),
    warn: (label: string) => log.push(`warn ${label}`),
  };
  const adapter = {
    download: async (onEvent: (event: DownloadEvent) => void) => {
      events.forEach(onEvent);
      if (fail?.at === 'download') throw 'download failed (os error 32)';
    },
    install: async () => {
      if (fail?.at === 'install') throw 'install failed';
    },
  };
  const outcome = await runUpdate(adapter, hooks).then(
    () => 'ok',
    (error: unknown) => `threw ${String(error)}`,
  );
  return { log, outcome, hooks };
}

describe('download progress', () => {
  const cases: { name: string; events: DownloadEvent[]; log: unknown[] }[] = [
    {
      name: 'known size',
      events: [started(1000), chunk(250), chunk(500), chunk(250), finished],
      log: ['downloading', 0, 25, 75, 100, 'installing', 100],
    },
    { name: 'unknown size', events: [started(null), chunk(10), finished], log: ['downloading', null, null, 'installing', 100] },
    { name: 'more than announced stays at 100', events: [started(100), chunk(80), chunk(80)], log: ['downloading', 0, 80, 100] },
    { name: 'rounded to whole percent', events: [started(3), chunk(1)], log: ['downloading', 0, 33] },
  ];
  it.each(cases)('$name', async ({ events, log }) => {
    expect((await run(events)).log).toEqual(log);
  });

  it.each([
    ['download', 'threw download failed (os error 32)', 1],
    ['install', 'threw install failed', 1],
    ['pause', 'ok', 0],
  ] as const)('a failure at %s: %s, resume called %i time(s)', async (at, outcome, resumes) => {
    const result = await run([], { at });
    expect(result.outcome).toBe(outcome);
    expect(result.hooks.resume).toHaveBeenCalledTimes(resumes);
  });
});

describe('the banner line follows the service', () => {
  it.each([
    [true, 'running', 'ui.update_failed_service_restored'],
    [true, 'unreachable', 'ui.update_failed_service_pending'],
    [false, 'running', 'ui.update_failed_service_stopped'],
  ] as const)('restored %s, state %s', (restored, state, key) => {
    expect(failureServiceKey({ failed: true, service_restored: restored }, state)).toBe(key);
  });
});

describe('the check', () => {
  async function check(offer: () => Promise<unknown>, confirm = true, relaunch: unknown = null) {
    const bridge = new FakeBridge({
      update_download: null,
      pause_daemon_for_update: null,
      update_install: null,
      relaunch_shell: () => (relaunch === null ? null : Promise.reject(relaunch)),
    });
    bridge.checkUpdate = offer as never;
    bridge.confirmAnswer = confirm;
    const toasts: unknown[] = [];
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const flow = new UpdateFlow({
      bridge,
      showToast: (message, tone) => toasts.push([message, tone]),
      showErrorToast: (error, key) => toasts.push([error, key]),
    });
    await flow.checkForUpdate();
    return { flow, toasts, bridge };
  }

  interface Case {
    name: string;
    offer: () => Promise<unknown>;
    confirm: boolean;
    relaunch: unknown;
    phase: UpdatePhase;
    toasts: number;
  }
  const offered = async (): Promise<unknown> => ({ version: '1.0.0' });
  const cases: Case[] = [
    { name: 'a failed check', offer: async () => Promise.reject('timed out'), confirm: true, relaunch: null, phase: 'failed', toasts: 0 },
    { name: 'no update', offer: async () => null, confirm: true, relaunch: null, phase: 'up-to-date', toasts: 0 },
    { name: 'a declined offer', offer: offered, confirm: false, relaunch: null, phase: 'idle', toasts: 0 },
    { name: 'an update whose relaunch fails', offer: offered, confirm: true, relaunch: 'no', phase: 'installed', toasts: 1 },
    { name: 'an update that relaunches', offer: offered, confirm: true, relaunch: null, phase: 'relaunching', toasts: 0 },
  ];
  it.each(cases)('$name ends in $phase', async ({ offer, confirm, relaunch, phase, toasts: toastCount }) => {
    const { flow, toasts } = await check(offer, confirm, relaunch);
    expect(flow.phase).toBe(phase);
    expect(toasts).toHaveLength(toastCount);
    if (phase === 'failed') expect(flow.error?.key).toBe('ui.update_failed');
  });

  it('says that the update server could not be reached when the shell says none answered', async () => {
    const unreachable = JSON.stringify({
      key: 'ui.err_update_unreachable',
      params: { detail: 'no update endpoint answered: request to https://releases.example/m.json failed: Could not resolve host' },
    });
    const cases = [
      { failure: unreachable, text: "The update server couldn't be reached. Check the internet connection, then try again.", code: 'update_unreachable' },
      { failure: 'update manifest version is invalid: x', text: "The update didn't finish. Try again.", code: 'update_failed' },
    ];
    for (const c of cases) {
      const { flow, toasts } = await check(async () => Promise.reject(c.failure));
      expect({ phase: flow.phase, text: flow.error?.text, code: flow.error?.code, toasts }).toEqual({
        phase: 'failed',
        text: c.text,
        code: c.code,
        toasts: [],
      });
    }
  });

  it('says nothing of a failure of the check the page makes by itself at start, as it does of one the user asked for', async () => {
    const bridge = new FakeBridge({ update_failure_state: { failed: false } });
    bridge.checkUpdate = (async () => Promise.reject('offline')) as never;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const flow = new UpdateFlow({ bridge, showToast: () => {}, showErrorToast: () => {} });
    let passEnded: () => void = () => {};
    flow.mounted(new Promise<void>((resolve) => (passEnded = resolve)));
    passEnded();
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith('[updater] check failed:', 'offline'));
    expect([flow.phase, flow.error]).toEqual(['idle', null]);
    await flow.checkForUpdate();
    expect([flow.phase, flow.error?.key]).toEqual(['failed', 'ui.update_failed']);
  });
});
