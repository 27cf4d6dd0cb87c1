import { describe, expect, it } from 'vitest';
import { auditActorLabel, auditEventText, recentExternalRemovals } from './audit';
import type { AuditEvent } from '../../lib/app.svelte';

describe('audit event texts', () => {
  const cases: [string, AuditEvent, string][] = [
    ['pair requested', { kind: 'pair.requested' }, 'Requested to join'],
    ['pair accepted', { kind: 'pair.accepted' }, 'Joined'],
    ['pair denied', { kind: 'pair.denied' }, 'Join request denied'],
    ['pair cancelled', { kind: 'pair.cancelled' }, 'Cancelled on phone'],
    ['pair expired', { kind: 'pair.expired' }, 'Pairing timed out'],
    ['code failed', { kind: 'pair.code_failed' }, 'Wrong verification code. Not joined'],
    ['removed, slashes', { kind: 'asset.removed_external', payload: { relPath: '2026/12/IMG_1.jpg' } }, 'Deleted outside Tolvane (IMG_1.jpg)'],
    ['removed, backslashes', { kind: 'asset.removed_external', payload: { relPath: '2026\\12\\IMG_2.jpg' } }, 'Deleted outside Tolvane (IMG_2.jpg)'],
    ['removed, bare name', { kind: 'asset.removed_external', payload: { relPath: 'IMG_3.jpg' } }, 'Deleted outside Tolvane (IMG_3.jpg)'],
    ['removed, no path', { kind: 'asset.removed_external' }, 'Deleted outside Tolvane ()'],
    ['renamed with both names', { kind: 'device.renamed', payload: { oldName: 'A', newName: 'B' } }, 'Renamed: A → B'],
    ['renamed with one name', { kind: 'device.renamed', payload: { newName: 'B' } }, 'Renamed'],
    ['revoked', { kind: 'device.revoked' }, 'Device removed'],
    ['unpaired', { kind: 'device.unpaired' }, 'Unpaired from the phone'],
    ['merged', { kind: 'device.merged' }, 'Merged with old device (restored after reinstall)'],
    ['round with parts', { kind: 'flow.round.finished', counts: { backedUp: 5, skipped: 2 } }, 'Backed up 5 photos; 2 skipped'],
    ['round, all parts', { kind: 'flow.round.finished', counts: { backedUp: 1, needsAttention: 2, skipped: 3 } }, 'Backed up 1 photos; 2 need attention; 3 skipped'],
    ['round, nothing countable', { kind: 'flow.round.finished', counts: { backedUp: 0, skipped: 1.5, needsAttention: '4' } }, 'Backup complete'],
    ['round without counts', { kind: 'flow.round.finished' }, 'Backup complete'],
    ['reconciled', { kind: 'flow.reconciliation.resolved' }, 'Found backed-up photos missing on the computer'],
    ['other kind', { kind: 'toString' }, 'Other activity'],
    ['no kind', {}, 'Other activity'],
  ];
  for (const [name, event, text] of cases) {
    it(name, () => expect(auditEventText(event)).toBe(text));
  }
});

describe('who acted', () => {
  const devices = [{ node_id: 'abcdef0123456789', name: 'Mei' }];
  it.each([
    [{ actor: 'abcdef0123456789', kind: 'pair.accepted', payload: { deviceName: 'X' } }, 'Mei · #abcdef01'],
    [{ actor: 'fedcba9876543210', kind: 'pair.requested', payload: { deviceName: 'Bo' } }, 'Bo'],
    [{ actor: 'fedcba9876543210', kind: 'pair.requested' }, 'Unknown device · #fedcba98'],
    [{ actor: 'fedcba9876543210', kind: 'device.renamed', payload: { deviceName: 'Bo' } }, 'Unknown device · #fedcba98'],
    [{ kind: 'flow.round.finished' }, 'This computer'],
    [{ actor: '', kind: 'pair.denied', payload: { deviceName: '' } }, 'This computer'],
  ] as [AuditEvent, string][])('%j', (event, label) => expect(auditActorLabel(event, devices)).toBe(label));
});

describe('recent external removals', () => {
  const now = 1_800_000_000_000;
  const hour = 3_600_000;
  const removal = (ago: number, ts = now - ago): AuditEvent => ({ kind: 'asset.removed_external', ts });
  it('counts the last 24 hours after the dismissed time', () => {
    const events = [removal(23 * hour), removal(25 * hour), removal(24 * hour), removal(hour), { kind: 'pair.denied', ts: now }, { kind: 'asset.removed_external', ts: 'x' as unknown as number }];
    expect(recentExternalRemovals(events, now, 0)).toEqual({ count: 3, latestAt: now - hour });
    expect(recentExternalRemovals(events, now, now - hour)).toBeNull();
    expect(recentExternalRemovals(events, now, now - 2 * hour)).toEqual({ count: 1, latestAt: now - hour });
    expect(recentExternalRemovals([], now, 0)).toBeNull();
  });
});
