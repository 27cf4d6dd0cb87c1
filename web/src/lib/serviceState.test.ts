import { describe, expect, it } from 'vitest';
import {
  parseServiceState,
  pillView,
  serviceAction,
  serviceBlocker,
  serviceLabelKey,
  serviceOfflineKey,
  type ServiceStatus,
} from './serviceState';

describe('serviceBlocker and the pill', () => {
  const cases: {
    name: string;
    state: string;
    status: ServiceStatus | null;
    reason: string | null;
    id: string | null;
    modifier: 'ok' | 'bad' | 'wait' | null;
    label: string;
  }[] = [
    { name: 'starting', state: 'starting', status: null, reason: null, id: 'service_starting', modifier: 'wait', label: 'ui.blocked_service_starting_pill' },
    { name: 'starting outranks a relocation', state: 'starting', status: { relocating: true }, reason: null, id: 'service_starting', modifier: 'wait', label: 'ui.blocked_service_starting_pill' },
    { name: 'stopped outside', state: 'stopped', status: null, reason: 'stopped outside', id: 'service_stopped_outside', modifier: null, label: 'ui.blocked_service_down_pill' },
    { name: 'stopped by the user', state: 'stopped', status: null, reason: 'user stopped', id: 'service_down', modifier: 'bad', label: 'ui.blocked_service_down_pill' },
    { name: 'stopped without reason', state: 'stopped', status: null, reason: null, id: 'service_down', modifier: 'bad', label: 'ui.blocked_service_down_pill' },
    { name: 'not known stopped while unreachable, whatever the reason', state: 'unreachable', status: null, reason: 'stopped outside', id: 'service_unreachable', modifier: 'bad', label: 'ui.blocked_service_unreachable_pill' },
    { name: 'not configured', state: 'not_configured', status: null, reason: null, id: 'service_down', modifier: 'bad', label: 'ui.blocked_service_down_pill' },
    { name: 'running, nothing known', state: 'running', status: null, reason: null, id: null, modifier: 'ok', label: 'ui.service_running_long' },
    { name: 'running and moving before missing', state: 'running', status: { relocating: true, library_missing: true }, reason: null, id: 'relocating', modifier: 'wait', label: 'ui.blocked_relocating_pill' },
    { name: 'running, library missing', state: 'running', status: { library_missing: true }, reason: null, id: 'library_missing', modifier: 'bad', label: 'ui.blocked_library_missing_pill' },
    { name: 'relocating must be exactly true', state: 'running', status: { relocating: 'yes' as unknown as boolean }, reason: null, id: null, modifier: 'ok', label: 'ui.service_running_long' },
    { name: 'running and healthy', state: 'running', status: { relocating: false, library_missing: false }, reason: null, id: null, modifier: 'ok', label: 'ui.service_running_long' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const blocker = serviceBlocker(c.state, c.status, c.reason);
      expect(blocker?.id ?? null).toBe(c.id);
      expect(pillView(c.state, blocker)).toEqual({ modifier: c.modifier, labelKey: c.label });
    });
  }
});

describe('state vocabulary', () => {
  it('reads only the five state names', () => {
    const cases: [unknown, string | null][] = [
      [{ state: 'running', reason: null, at_ms: 1 }, 'running'],
      [{ state: 'unreachable' }, 'unreachable'],
      [{ state: 'paused' }, null],
      [{ state: 'toString' }, null],
      ['running', null],
      [null, null],
    ];
    for (const [payload, want] of cases) expect(parseServiceState(payload)).toBe(want);
  });

  it('maps states to actions and texts', () => {
    const rows = [
      { state: 'running', action: null, label: 'ui.service_running_long', offline: 'ui.offline_action' },
      { state: 'starting', action: null, label: 'ui.starting', offline: 'ui.offline_action' },
      { state: 'stopped', action: 'start', label: 'ui.offline_banner', offline: 'ui.service_stopped' },
      { state: 'unreachable', action: 'restart', label: 'ui.offline_banner', offline: 'ui.offline_action' },
      { state: 'not_configured', action: null, label: 'ui.offline_banner', offline: 'ui.offline_action' },
    ];
    for (const row of rows) {
      expect({ ...row, action: serviceAction(row.state), label: serviceLabelKey(row.state), offline: serviceOfflineKey(row.state) }).toEqual(row);
    }
  });
});
