import type { DeviceRecord, DeviceWatermark } from '../../lib/app.svelte';
import { translate } from '../../lib/i18n';
import type { ServiceRecord } from '../../lib/serviceState';
import { disconnectedCount, formatTimeLabel, noDevicesText, overviewDeviceRows, type OverviewRows } from '../devices/deviceView';

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

/** The paired devices as the service last told them: its count, or the list's, whichever says more. */
export function pairedCount(record: ServiceRecord): number {
  const listed = record.devices.filter((d) => d.removal === 'none' && d.row_state !== 'disconnected').length;
  return Math.max(count(record.status?.paired_devices), listed);
}

export interface OverviewView {
  title: string;
  subline: string;
  /** The device card: a line that none are paired, or the rows. */
  devices: { kind: 'none'; text: string } | { kind: 'rows'; rows: OverviewRows };
}

/**
 * What the overview says, from what the service last said: "no devices" only while neither its
 * status nor its list names a paired one, whatever became of the reads since.
 */
export function overviewView(
  record: ServiceRecord,
  lastBackup: unknown,
  refreshedAt: number,
  watermarks: ReadonlyMap<string, DeviceWatermark>,
): OverviewView {
  const status = record.status;
  const photos = typeof status?.photo_count === 'number' && Number.isFinite(status.photo_count) ? status.photo_count : null;
  const devices = record.devices as DeviceRecord[];
  const paired = pairedCount(record);
  const backup = lastBackup !== null && typeof lastBackup === 'object' ? (lastBackup as { at?: unknown; name?: unknown }) : null;
  let first: string;
  if (backup) {
    first = translate('ui.overview_last_backup', { time: formatTimeLabel(backup.at, refreshedAt) ?? '', name: backup.name ?? '' });
  } else {
    first = translate('ui.paired_count', { n: paired });
    if (photos !== null) first += ` · ${translate('ui.overview_library_count', { n: photos })}`;
  }
  const disconnected = disconnectedCount(devices, status?.disconnected_devices);
  const removed = count(status?.removed_devices);
  const subline = [
    first,
    disconnected > 0 ? translate('ui.disconnected_count', { n: disconnected }) : '',
    removed > 0 ? translate('ui.revoked_count', { n: removed }) : '',
  ].join(' ');
  return {
    title: photos !== null ? translate('ui.overview_title_count', { n: photos }) : translate('ui.overview_title'),
    subline,
    devices:
      paired === 0
        ? { kind: 'none', text: noDevicesText(disconnected) }
        : { kind: 'rows', rows: overviewDeviceRows(devices, refreshedAt, watermarks, record.running) },
  };
}
