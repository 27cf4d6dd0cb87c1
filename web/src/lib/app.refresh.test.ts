import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppState } from './app.svelte';
import { createDaemonCall } from './daemon';
import { FakeBridge } from '../testing/fakeBridge';
import { PairingState } from '../components/pairing/pairingState.svelte';

// The steps after the status call absorb only a failed call; a malformed answer ends the pass.
function pass(handlers: Record<string, unknown>) {
  const bridge = new FakeBridge({
    daemon_status: { version: '0.11.1', pending_pairs: 0 },
    daemon_pairing_pending: { pending: [] },
    daemon_devices_list: { devices: [] },
    daemon_device_watermarks: { watermarks: [{ node_id: 'n1', last_backup_at: 5 }] },
    daemon_audit_list: { events: [{ ts: 1 }] },
    pending_shell_version: null,
    is_test_build: false,
    ...handlers,
  });
  bridge.version = new Promise(() => {});
  const deps = { bridge, call: createDaemonCall(bridge), showToast() {}, showErrorToast() {} };
  const win = { location: { hash: '' }, addEventListener() {}, removeEventListener() {} };
  const app = new AppState({ ...deps, win, platformUx: () => bridge.invoke('platform_ux') });
  // The pairing rows are built from the pending requests as the page builds them.
  app.attach(new PairingState(app, deps));
  return app;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('a refresh pass meeting malformed entries', () => {
  it('keeps the status when the lists are well formed', async () => {
    const app = pass({});
    await app.refreshAll();
    expect(app.readFailed).toBe(false);
    expect(app.watermarkMap.get('n1')?.last_backup_at).toBe(5);
  });

  const cases: [string, Record<string, unknown>][] = [
    ['a watermark that is null', { daemon_device_watermarks: { watermarks: [{ node_id: 'n2' }, null] } }],
    ['an audit entry that is null', { daemon_audit_list: { events: [{ ts: 2 }, null, { ts: 1 }] } }],
    ['a pending request that is null', { daemon_pairing_pending: { pending: [null] } }],
  ];
  for (const [name, handlers] of cases) {
    it(`ends the pass on ${name}`, async () => {
      const app = pass(handlers);
      await app.refreshAll();
      expect(app.readFailed).toBe(true);
    });
  }

  it('still absorbs a failed watermark or audit call', async () => {
    const app = pass({
      daemon_device_watermarks: () => Promise.reject('down'),
      daemon_audit_list: () => Promise.reject('down'),
    });
    await app.refreshAll();
    expect(app.readFailed).toBe(false);
    expect(app.auditEvents).toEqual([]);
    expect(app.auditError?.key).toBe('ui.log_load_failed');
  });
});
