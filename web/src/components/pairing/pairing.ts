import { translate } from '../../lib/i18n';
import type { PendingRequest } from '../../lib/app.svelte';
import type { ToastTone } from '../../lib/toasts';

export const QR_REFRESH_LEAD_MS = 30_000;
export const QR_MAX_AUTO_REFRESHES = 3;
export const QR_TICK_MS = 1_000;
export const PAIR_CODE_LENGTH = 6;

export type QrState = 'show' | 'refresh' | 'expired';
export type RowPhase = 'input' | 'busy' | 'failed';

export interface PendingRow {
  id: string;
  item: PendingRequest;
  phase: RowPhase;
}

export function qrState({ now, expiresAt, autoRefreshes }: { now: number; expiresAt: number | null; autoRefreshes: number }): QrState {
  if (typeof expiresAt !== 'number' || !Number.isFinite(expiresAt)) return 'show';
  if (autoRefreshes < QR_MAX_AUTO_REFRESHES && now >= expiresAt - QR_REFRESH_LEAD_MS) return 'refresh';
  if (now > expiresAt) return 'expired';
  return 'show';
}

function isPresent(value: unknown): boolean {
  return value !== undefined && value !== null;
}

export function pendingRowId(item: PendingRequest): string {
  const who = isPresent(item.node_id) ? String(item.node_id) : isPresent(item.name) ? String(item.name) : '';
  const when = isPresent(item.requested_at) ? String(item.requested_at) : '';
  return `${who}:${when}`;
}

/** Requests as the service lists them; a plain string is a request with only a name. */
export function toRequests(list: unknown): PendingRequest[] {
  if (!Array.isArray(list)) return [];
  return list.map((entry) => (typeof entry === 'string' ? { name: entry } : (entry as PendingRequest)));
}

export function mergePendingRows(rows: readonly PendingRow[], list: unknown): { rows: PendingRow[]; added: string[] } {
  const requests = Array.isArray(list) ? (list as PendingRequest[]) : [];
  const old = new Map(rows.map((row) => [row.id, row]));
  const listed = new Set<string>();
  const out: PendingRow[] = [];
  const added: string[] = [];
  for (const item of requests) {
    const id = pendingRowId(item);
    // A second request with an id already taken is the same request to the page: one row.
    if (listed.has(id)) continue;
    listed.add(id);
    const before = old.get(id);
    if (before) {
      out.push({ ...before, item });
    } else {
      out.push({ id, item, phase: 'input' });
      added.push(id);
    }
  }
  for (const row of rows) {
    if (!listed.has(row.id) && (row.phase === 'busy' || row.phase === 'failed')) out.push(row);
  }
  return { rows: out, added };
}

export function setRowPhase(rows: readonly PendingRow[], id: string, phase: RowPhase): PendingRow[] {
  return rows.map((row) => (row.id === id ? { ...row, phase } : row));
}

export function dropRow(rows: readonly PendingRow[], id: string): PendingRow[] {
  return rows.filter((row) => row.id !== id);
}

export function digitsOnly(value: unknown, max: number): string {
  const text = value === null || value === undefined ? '' : String(value);
  return text.replace(/[^0-9]/g, '').slice(0, max);
}

export interface CodeField {
  value: string;
  selectionStart: number | null;
  selectionEnd: number | null;
  setSelectionRange(start: number, end: number): void;
}

export function applyDigits(field: CodeField, raw: string, caret: number, max: number): string {
  const cleaned = digitsOnly(raw, max);
  const next = Math.min(digitsOnly(raw.slice(0, caret), max).length, cleaned.length);
  field.value = cleaned;
  field.setSelectionRange(next, next);
  return cleaned;
}

export function onCodeInput(field: CodeField, max = PAIR_CODE_LENGTH): string {
  return applyDigits(field, field.value, field.selectionStart ?? field.value.length, max);
}

export function onCodePaste(field: CodeField, pasted: string, max = PAIR_CODE_LENGTH): string {
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  const digits = digitsOnly(pasted, max);
  const next = field.value.slice(0, start) + digits + field.value.slice(end);
  return applyDigits(field, next, start + digits.length, max);
}

export function isValidPairCode(text: unknown): boolean {
  return typeof text === 'string' && /^[0-9]{6}$/.test(text.trim());
}

export function isKnownRequest(item: PendingRequest): boolean {
  return Boolean(item.known);
}

export function pendingTitle(items: readonly PendingRequest[]): string {
  if (items.length > 1) return translate('ui.pending_many_title', { n: items.length });
  if (items.length === 1) {
    const [item] = items;
    return translate(isKnownRequest(item) ? 'ui.pending_known_title' : 'ui.pending_one_title', { name: item.name ?? '' });
  }
  return '';
}

export function pendingHistory(item: PendingRequest, pairedLabel: string | null): string | null {
  if (!isKnownRequest(item)) return null;
  const parts: string[] = [];
  if (pairedLabel !== null) parts.push(translate('ui.pending_sub_paired_at', { time: pairedLabel }));
  const photos = Number(item.photo_count ?? 0);
  if (photos > 0) parts.push(translate('ui.pending_sub_photos', { n: photos }));
  return parts.length > 0 ? parts.join(' · ') : translate('ui.pending_sub_known');
}

export function allowLabelKey(item: PendingRequest): string {
  return isKnownRequest(item) ? 'ui.allow_reconnect' : 'ui.allow';
}

export function confirmName(item: PendingRequest, answer: unknown): string {
  if (typeof item.name === 'string' && item.name.trim() !== '') return item.name.trim();
  const device = answer !== null && typeof answer === 'object' ? (answer as { device?: unknown }).device : undefined;
  return typeof device === 'string' ? device.trim() : '';
}

export function confirmNotice(accept: boolean, answer: unknown, name: string): { text: string; tone: ToastTone } {
  const verifying = answer !== null && typeof answer === 'object' && (answer as { verifying?: unknown }).verifying === true;
  if (accept && verifying) return { text: translate('ui.pair_verifying', { name }), tone: 'info' };
  if (accept) return { text: translate('ui.pair_allowed', { name }), tone: 'success' };
  return { text: translate('ui.pair_denied', { name }), tone: 'warning' };
}
