import { translate } from '../../lib/i18n';
import type { AuditEvent, DeviceRecord } from '../../lib/app.svelte';

const DAY_MS = 86_400_000;
const WEEKDAYS = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];

function two(n: number): string {
  return String(n).padStart(2, '0');
}

function midnight(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** A time relative to `now`: just now, today/yesterday/weekday with the clock time, else a date. */
export function formatTimeLabel(t: unknown, now: number): string | null {
  if (typeof t !== 'number' || !Number.isFinite(t) || t <= 0) return null;
  if (now - t < 60_000) return translate('ui.time_just_now');
  const d = new Date(t);
  const time = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const days = Math.round((midnight(now) - midnight(t)) / DAY_MS);
  if (days <= 0) return translate('ui.time_today', { time });
  if (days === 1) return translate('ui.time_yesterday', { time });
  if (days < 7) return translate('ui.time_weekday', { day: translate(`ui.weekday_${WEEKDAYS[d.getDay()]}`), time });
  const monthDay = `${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  return d.getFullYear() === new Date(now).getFullYear() ? monthDay : `${d.getFullYear()}-${monthDay}`;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function payloadOf(event: AuditEvent): Record<string, unknown> {
  const payload = event.payload;
  return payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
}

export function auditActorLabel(event: AuditEvent, devices: readonly DeviceRecord[]): string {
  const actor = text(event.actor);
  const device = actor !== '' ? devices.find((d) => d.node_id === actor) : undefined;
  if (device) return `${text(device.name)} · #${actor.slice(0, 8)}`;
  const deviceName = text(payloadOf(event).deviceName);
  if (text(event.kind).startsWith('pair.') && deviceName !== '') return deviceName;
  if (actor !== '') return translate('ui.audit_unknown_device', { id: actor.slice(0, 8) });
  return translate('ui.audit_local');
}

const SIMPLE_KINDS: Record<string, string> = {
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

function count(value: unknown): number {
  return Number.isSafeInteger(value) && (value as number) > 0 ? (value as number) : 0;
}

export function roundSummary(counts: unknown): string {
  const c = counts !== null && typeof counts === 'object' ? (counts as Record<string, unknown>) : {};
  const parts = (
    [
      ['backedUp', 'ui.audit_backed_up'],
      ['needsAttention', 'ui.audit_needs_attention'],
      ['skipped', 'ui.audit_skipped'],
    ] as const
  )
    .filter(([member]) => count(c[member]) > 0)
    .map(([member, key]) => translate(key, { n: count(c[member]) }));
  return parts.length > 0 ? parts.join(translate('ui.audit_part_sep')) : translate('ui.audit_backup_done');
}

export function auditEventText(event: AuditEvent): string {
  const kind = text(event.kind);
  const payload = payloadOf(event);
  if (SIMPLE_KINDS[kind]) return translate(SIMPLE_KINDS[kind]);
  if (kind === 'asset.removed_external') {
    const path = text(payload.relPath);
    return translate('ui.audit_removed_external', { name: path.split(/[/\\]/).pop() ?? '' });
  }
  if (kind === 'device.renamed') {
    const [old, next] = [text(payload.oldName), text(payload.newName)];
    return old !== '' && next !== ''
      ? translate('ui.audit_renamed_from_to', { old, new: next })
      : translate('ui.audit_renamed');
  }
  if (kind === 'flow.round.finished') return roundSummary(event.counts);
  return translate('ui.audit_unknown');
}
