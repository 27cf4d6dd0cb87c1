import { translate } from '../../lib/i18n';
import type { AuditEvent, DeviceRecord } from '../../lib/app.svelte';

export const REMOVED_WINDOW_MS = 86_400_000;

const KIND_KEYS: Record<string, string> = {
  'pair.requested': 'ui.audit_pair_requested',
  'pair.accepted': 'ui.audit_pair_accepted',
  'pair.denied': 'ui.audit_pair_denied',
  'pair.cancelled': 'ui.audit_pair_cancelled',
  'pair.expired': 'ui.audit_pair_expired',
  'pair.code_failed': 'ui.audit_pair_code_failed',
  'device.revoked': 'ui.audit_revoked',
  'device.unpaired': 'ui.audit_unpaired',
  'device.merged': 'ui.audit_merged',
  'flow.reconciliation.resolved': 'ui.audit_reconciled',
};

function record(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : {};
}

function nonEmpty(value: unknown): value is string {
  return typeof value === 'string' && value !== '';
}

export function fileNameOf(path: unknown): string {
  if (typeof path !== 'string') return '';
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(cut + 1);
}

export function roundSummary(counts: unknown): string {
  const c = record(counts);
  const parts: string[] = [];
  for (const [member, key] of [
    ['backedUp', 'ui.audit_backed_up'],
    ['needsAttention', 'ui.audit_needs_attention'],
    ['skipped', 'ui.audit_skipped'],
  ] as const) {
    const n = c[member];
    if (Number.isSafeInteger(n) && (n as number) > 0) parts.push(translate(key, { n }));
  }
  return parts.length > 0 ? parts.join(translate('ui.audit_part_sep')) : translate('ui.audit_backup_done');
}

export function auditEventText(event: AuditEvent): string {
  const kind = typeof event.kind === 'string' ? event.kind : '';
  const payload = record(event.payload);
  if (kind === 'asset.removed_external') return translate('ui.audit_removed_external', { name: fileNameOf(payload.relPath) });
  if (kind === 'device.renamed') {
    if (nonEmpty(payload.oldName) && nonEmpty(payload.newName)) {
      return translate('ui.audit_renamed_from_to', { old: payload.oldName, new: payload.newName });
    }
    return translate('ui.audit_renamed');
  }
  if (kind === 'flow.round.finished') return roundSummary(event.counts);
  return translate(Object.prototype.hasOwnProperty.call(KIND_KEYS, kind) ? KIND_KEYS[kind] : 'ui.audit_unknown');
}

export function auditActorLabel(event: AuditEvent, devices: readonly DeviceRecord[]): string {
  const actor = typeof event.actor === 'string' ? event.actor : '';
  const device = actor !== '' ? devices.find((d) => d.node_id === actor) : undefined;
  if (device) return `${typeof device.name === 'string' ? device.name : ''} · #${actor.slice(0, 8)}`;
  const deviceName = record(event.payload).deviceName;
  if (typeof event.kind === 'string' && event.kind.startsWith('pair.') && nonEmpty(deviceName)) return deviceName;
  if (actor !== '') return translate('ui.audit_unknown_device', { id: actor.slice(0, 8) });
  return translate('ui.audit_local');
}

export function recentExternalRemovals(
  events: readonly AuditEvent[],
  now: number,
  dismissedAt: number,
): { count: number; latestAt: number } | null {
  let count = 0;
  let latest = 0;
  for (const event of events) {
    if (event.kind !== 'asset.removed_external') continue;
    const ts = Number(event.ts);
    if (!Number.isFinite(ts) || now - ts > REMOVED_WINDOW_MS || ts <= dismissedAt) continue;
    count += 1;
    latest = Math.max(latest, ts);
  }
  return count > 0 ? { count, latestAt: latest } : null;
}
