import { formatBytes } from '../../lib/format';
import { translate } from '../../lib/i18n';
import type { ServiceStatus } from '../../lib/serviceState';

/** The one line that the lock and the overview's card show while the library moves. */
export function relocationLine(status: ServiceStatus): string {
  const total = status.relocate_total_bytes;
  if (typeof total === 'number' && total > 0) {
    return translate('ui.relocating_progress', {
      done: formatBytes(status.relocate_done_bytes),
      total: formatBytes(total),
      to: status.relocate_to ?? '',
    });
  }
  return translate('ui.relocating_to', { to: status.relocate_to ?? '' });
}
