import { afterAll, describe, expect, it } from 'vitest';
import {
  daysSince,
  deviceDisplayName,
  deviceRowView,
  disconnectedCountText,
  formatAgo,
  formatTimeLabel,
  noDevicesText,
  overviewDeviceRows,
} from './deviceView';
import type { DeviceRecord, DeviceWatermark } from '../../lib/app.svelte';

const savedTz = process.env.TZ;
// A zone with daylight saving: 2026-03-29 02:00 jumps to 03:00, 2026-10-25 03:00 falls back to 02:00.
// Set before any date of this file is made.
process.env.TZ = 'Europe/Berlin';
afterAll(() => {
  process.env.TZ = savedTz;
});

const local = (text: string) => new Date(text).getTime(); // no zone suffix: local time

describe('formatTimeLabel against a fixed now', () => {
  const now = local('2026-12-14T00:01:00');
  const cases: [string, unknown, string | null][] = [
    ['absent', undefined, null],
    ['zero', 0, null],
    ['not finite', Number.NaN, null],
    ['59 s ago', now - 59_000, 'Just now'],
    ['in the future', now + 3_600_000, 'Just now'],
    ['60 s ago, still today', now - 60_000, 'Today 00:00'],
    ['yesterday 23:59', local('2026-12-13T23:59:00'), 'Yesterday 23:59'],
    ['two days back', local('2026-12-12T08:05:00'), 'Sat 08:05'],
    ['six days back', local('2026-12-08T17:30:00'), 'Tue 17:30'],
    ['seven days back', local('2026-12-07T17:30:00'), '12-07'],
    ['earlier this year', local('2026-01-02T10:00:00'), '01-02'],
    ['an earlier year', local('2025-12-31T23:00:00'), '2025-12-31'],
  ];
  for (const [name, t, expected] of cases) {
    it(name, () => expect(formatTimeLabel(t, now)).toBe(expected));
  }

  it('counts calendar days across the daylight-saving changes', () => {
    // The spring day has 23 hours, the autumn day 25: still one calendar day each.
    expect(formatTimeLabel(local('2026-03-28T23:30:00'), local('2026-03-29T23:30:00'))).toBe('Yesterday 23:30');
    expect(formatTimeLabel(local('2026-03-29T00:30:00'), local('2026-03-30T00:10:00'))).toBe('Yesterday 00:30');
    expect(formatTimeLabel(local('2026-10-25T00:10:00'), local('2026-10-26T00:05:00'))).toBe('Yesterday 00:10');
    expect(formatTimeLabel(local('2026-10-25T00:10:00'), local('2026-10-25T23:50:00'))).toBe('Today 00:10');
    expect(formatTimeLabel(local('2026-03-23T12:00:00'), local('2026-03-30T01:00:00'))).toBe('03-23');
  });
});

describe('formatAgo and daysSince', () => {
  const now = local('2026-12-14T12:00:00');
  const ago: [number | undefined, string | null][] = [
    [undefined, null],
    [59_000, 'Just now'],
    [60_000, '1 min ago'],
    [59 * 60_000, '59 min ago'],
    [90 * 60_000, '1 hr ago'],
    [23 * 3_600_000 + 59 * 60_000, '23 hr ago'],
    [24 * 3_600_000, '1 days ago'],
    [29 * 86_400_000, '29 days ago'],
    [30 * 86_400_000, null],
  ];
  for (const [back, expected] of ago) {
    it(`formatAgo ${back ?? 'absent'}`, () => expect(formatAgo(back === undefined ? undefined : now - back, now)).toBe(expected));
  }
  it('daysSince', () => {
    expect(daysSince(undefined, now)).toBeNull();
    expect(daysSince(now + 5_000, now)).toBe(0);
    expect(daysSince(now - 86_399_999, now)).toBe(0);
    expect(daysSince(now - 3 * 86_400_000, now)).toBe(3);
  });
});

describe('device row views', () => {
  const now = local('2026-12-14T12:00:00');
  const marks = new Map<string, DeviceWatermark>([['abcdef0123', { node_id: 'abcdef0123', last_backup_at: now - 3 * 86_400_000 - 1 }]]);
  const base: DeviceRecord = { node_id: 'abcdef0123', name: 'Mei' };
  const backup = 'Last backup Fri 11:59';
  const cases: [string, Partial<DeviceRecord>, { alert: boolean; dot: string; sub: string; right: string }][] = [
    ['disconnected at a time', { row_state: 'disconnected', departed_at: now - 3_600_000 }, { alert: false, dot: 'idle', sub: 'Disconnected · Today 11:00', right: 'Scan the QR code again to restore' }],
    ['disconnected by identity, no time', { row_state: 'disconnected', departed_by: 'identity' }, { alert: false, dot: 'idle', sub: 'Disconnected', right: 'Pairing info on this computer changed. Scan the QR code again' }],
    ['needs attention', { row_state: 'needs_attention' }, { alert: true, dot: 'act', sub: 'No backup for 3 days. Open Tolvane on that phone to resume.', right: 'Needs attention' }],
    ['transferring directly', { row_state: 'transferring', flow_connection: 'direct' }, { alert: false, dot: 'safe', sub: 'Transferring directly', right: backup }],
    ['transferring by relay', { row_state: 'transferring', flow_connection: 'relay' }, { alert: false, dot: 'wait', sub: 'Transferring via relay (encrypted, the relay can\'t read it)', right: backup }],
    ['transferring, unknown road', { row_state: 'transferring', flow_connection: 'unknown' }, { alert: false, dot: 'wait', sub: 'Connecting or transferring', right: backup }],
    ['transferring without flow falls to presence', { row_state: 'transferring', presence: 'online', connection: 'relay' }, { alert: false, dot: 'wait', sub: 'Connected via relay (encrypted; the relay can\'t read it)', right: backup }],
    ['online direct', { presence: 'online', connection: 'direct' }, { alert: false, dot: 'safe', sub: 'Connected directly', right: backup }],
    ['online, other connection', { presence: 'online', connection: 'carrier pigeon' }, { alert: false, dot: 'safe', sub: 'Online', right: backup }],
    ['recent 90 min', { presence: 'recent', last_seen: now - 90 * 60_000 }, { alert: false, dot: 'idle', sub: 'Online 1 hr ago', right: backup }],
    ['recent 30 days', { presence: 'recent', last_seen: now - 30 * 86_400_000 }, { alert: false, dot: 'idle', sub: 'Online just now', right: backup }],
    ['offline with last seen', { presence: 'offline', last_seen: now - 86_400_000 }, { alert: false, dot: 'idle', sub: 'Offline, last online Yesterday 12:00', right: backup }],
    ['unknown presence, never seen', { presence: 'lost' }, { alert: false, dot: 'idle', sub: 'No online record yet', right: backup }],
    ['unknown row state follows presence', { row_state: 'weird', presence: 'online' }, { alert: false, dot: 'safe', sub: 'Online', right: backup }],
  ];
  for (const [name, extra, expected] of cases) {
    it(name, () => expect(deviceRowView({ ...base, ...extra }, now, marks)).toEqual(expected));
  }

  // While the service is stopped the rows are what it last reported: no link is live then.
  const stopped: [string, Partial<DeviceRecord>, { dot: string; sub: string }][] = [
    ['online direct', { presence: 'online', connection: 'direct' }, { dot: 'idle', sub: 'Online when last reported' }],
    ['online by relay', { presence: 'online', connection: 'relay' }, { dot: 'idle', sub: 'Online when last reported' }],
    ['transferring directly', { row_state: 'transferring', flow_connection: 'direct' }, { dot: 'idle', sub: 'Online when last reported' }],
    ['recent 90 min', { presence: 'recent', last_seen: now - 90 * 60_000 }, { dot: 'idle', sub: 'Online 1 hr ago' }],
    ['needs attention', { row_state: 'needs_attention', presence: 'online' }, { dot: 'act', sub: 'No backup for 3 days. Open Tolvane on that phone to resume.' }],
    ['disconnected', { row_state: 'disconnected', presence: 'online' }, { dot: 'idle', sub: 'Disconnected' }],
  ];
  for (const [name, extra, expected] of stopped) {
    it(`with the service stopped: ${name}`, () => {
      const view = deviceRowView({ ...base, ...extra }, now, marks, false);
      expect({ dot: view.dot, sub: view.sub }).toEqual(expected);
    });
  }

  it('reads "never backed up" without a watermark and "just now" 59 s after one', () => {
    expect(deviceRowView({ node_id: 'x', presence: 'online' }, now, marks).right).toBe('Never backed up');
    const fresh = new Map([['x', { node_id: 'x', last_backup_at: now - 59_000 }]]);
    expect(deviceRowView({ node_id: 'x', presence: 'online' }, now, fresh).right).toBe('Last backup Just now');
  });

  it('names a device without a name by its identity', () => {
    expect(deviceDisplayName({ node_id: 'abcdef', name: '  ' })).toBe('Phone · abcd');
    expect(deviceDisplayName({ node_id: 'abcdef', name: ' Mei ' })).toBe('Mei');
    expect(deviceDisplayName({ node_id: 'abcdef', name: null })).toBe('Phone · abcd');
  });

  it('count texts', () => {
    expect([disconnectedCountText(0), disconnectedCountText(2)]).toEqual(['', ' (2 disconnected)']);
    expect([noDevicesText(0), noDevicesText(3)]).toEqual(['No devices paired yet.', 'No devices paired yet (3 disconnected).']);
  });
});

describe('overview device selection', () => {
  const now = local('2026-12-14T12:00:00');
  const device = (id: string, activity: number, attention = false, removal: unknown = 'none'): DeviceRecord => ({
    node_id: id,
    name: id,
    last_activity_at: activity,
    needs_attention: attention,
    removal,
  });
  const ids = (rows: ReturnType<typeof overviewDeviceRows>) => [rows.shown.map((r) => r.device.node_id), rows.moreOk];

  it('shows every device needing attention, then fills up to three', () => {
    const four = [device('a', 1, true), device('b', 2), device('c', 3, true), device('d', 4, true), device('e', 5), device('f', 6, true)];
    expect(ids(overviewDeviceRows(four, now, new Map()))).toEqual([['f', 'd', 'c', 'a'], 2]);
    const one = [device('a', 1, true), device('b', 2), device('c', 3), device('d', 4), device('e', 5), device('f', 6)];
    expect(ids(overviewDeviceRows(one, now, new Map()))).toEqual([['a', 'f', 'e'], 3]);
  });

  it('calls OK only the devices it leaves out that are healthy, a disconnected one taking a free place first', () => {
    const gone = (id: string, activity: number): DeviceRecord => ({ ...device(id, activity), row_state: 'disconnected' });
    const cases = [
      // Three healthy and one disconnected, the least active: it shows, and no link calls it OK.
      { list: [device('a', 4), device('b', 3), device('c', 2), gone('d', 1)], rows: [['d', 'a', 'b'], 1] },
      { list: [device('a', 4), gone('b', 3), device('c', 2)], rows: [['b', 'a', 'c'], 0] },
      // More disconnected than places: those left out are not OK either.
      { list: [gone('a', 4), gone('b', 3), gone('c', 2), gone('d', 1), device('e', 0)], rows: [['a', 'b', 'c'], 1] },
      { list: [device('x', 9, true), device('y', 8, true), device('z', 7, true), gone('d', 1)], rows: [['x', 'y', 'z'], 0] },
    ];
    for (const c of cases) expect({ ...c, rows: ids(overviewDeviceRows(c.list, now, new Map())) }).toEqual(c);
  });

  it('keeps removed devices and those without a removal state off, and ties in the service order', () => {
    const list = [device('a', 5), device('b', 5), device('gone', 9, false, 'removed'), { node_id: 'odd', name: 'odd', last_activity_at: 9 }];
    expect(ids(overviewDeviceRows(list, now, new Map()))).toEqual([['a', 'b'], 0]);
  });
});
