import type { Bridge } from '../../lib/bridge';
import { translate } from '../../lib/i18n';
import type { ServiceRecord } from '../../lib/serviceState';
import type { ShowErrorToast, ShowToast } from '../../lib/toasts';

/**
 * Whether the library's two buttons (open, move) are offered: while the service runs, has told
 * where the library is, and told of no move. Both ask the service; what the last read could not
 * see changes nothing of what it told.
 */
export function libraryButtonsEnabled(record: Pick<ServiceRecord, 'running' | 'status'>): boolean {
  return record.running && record.status !== null && record.status.relocating !== true;
}

/** Whole percent of the disk in use, or null when the two sizes do not make one. */
export function usedPercent(free: unknown, total: unknown): number | null {
  if (typeof free !== 'number' || typeof total !== 'number' || !Number.isFinite(free) || !Number.isFinite(total)) {
    return null;
  }
  if (free < 0 || total <= 0) return null;
  return Math.min(100, Math.max(0, Math.round(((total - free) / total) * 100)));
}

/** Local "YYYY-MM-DD HH:MM" of a time in ms; empty for anything but a positive finite number. */
export function formatDateTime(ms: unknown): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return '';
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Pick a folder, ask with the dry run's answer, then start the move in the service. */
export async function changeLibrary(deps: { bridge: Bridge; showToast: ShowToast; showErrorToast: ShowErrorToast }) {
  const { bridge } = deps;
  const picked = await bridge.invoke<string | null>('pick_library_dir', {
    title: translate('ui.change_title'),
    fromDefault: false,
  });
  if (picked === null || picked === undefined || picked === '') return;
  let dry: { to?: unknown; non_empty?: unknown } | null;
  try {
    dry = await bridge.invoke('relocate_library', { dryRun: true });
  } catch (error) {
    deps.showErrorToast(error, 'ui.save_failed');
    return;
  }
  const dir = typeof dry?.to === 'string' && dry.to !== '' ? dry.to : picked;
  let question = translate('ui.change_body', { dir });
  if (dry?.non_empty === true) question += `\n\n${translate('ui.change_target_not_empty')}`;
  if (!(await bridge.confirm(question, { title: translate('ui.change_title'), kind: 'warning' }))) return;
  try {
    await bridge.invoke('relocate_library', { dryRun: false });
  } catch (error) {
    deps.showErrorToast(error, 'ui.save_failed');
    return;
  }
  deps.showToast(translate('ui.change_saved', { dir }));
}

