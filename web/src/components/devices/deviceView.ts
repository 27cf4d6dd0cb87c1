import { translate } from '../../lib/i18n';
import type { DeviceRecord, DeviceWatermark } from '../../lib/app.svelte';
import type { ServiceRecord } from '../../lib/serviceState';

const MINUTE_MS = 60_000;
const DAY_MS = 86_400_000;
const WEEKDAY_KEYS = [
  'ui.weekday_sun',
  'ui.weekday_mon',
  'ui.weekday_tue',
  'ui.weekday_wed',
  'ui.weekday_thu',
  'ui.weekday_fri',
  'ui.weekday_sat',
];

export type DotTone = 'idle' | 'act' | 'safe' | 'wait';

export const DOT_CLASSES: Record<DotTone, string> = {
  idle: 'bg-idle',
  act: 'bg-act',
  safe: 'bg-safe',
  wait: 'bg-waiting',
};

export interface DeviceRowView {
  alert: boolean;
  dot: DotTone;
  sub: string;
  right: string;
}

function isTime(t: unknown): t is number {
  return typeof t === 'number' && Number.isFinite(t) && t > 0;
}

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

function localMidnight(t: number): number {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function formatTimeLabel(t: unknown, now: number): string | null {
  if (!isTime(t)) return null;
  if (now - t < MINUTE_MS) return translate('ui.time_just_now');
  // Whole calendar days between the two local midnights; rounding absorbs a daylight-saving hour.
  const days = Math.round((localMidnight(now) - localMidnight(t)) / DAY_MS);
  const at = new Date(t);
  const time = `${pad(at.getHours())}:${pad(at.getMinutes())}`;
  if (days <= 0) return translate('ui.time_today', { time });
  if (days === 1) return translate('ui.time_yesterday', { time });
  if (days < 7) return translate('ui.time_weekday', { day: translate(WEEKDAY_KEYS[at.getDay()]), time });
  const monthDay = `${pad(at.getMonth() + 1)}-${pad(at.getDate())}`;
  if (at.getFullYear() === new Date(now).getFullYear()) return monthDay;
  return `${at.getFullYear()}-${monthDay}`;
}

export function formatAgo(t: unknown, now: number): string | null {
  if (!isTime(t)) return null;
  const r = now - t;
  if (r < MINUTE_MS) return translate('ui.time_just_now');
  const minutes = Math.max(1, Math.floor(r / MINUTE_MS));
  if (minutes < 60) return translate('ui.time_minutes_ago', { n: minutes });
  const hours = Math.max(1, Math.floor(minutes / 60));
  if (hours < 24) return translate('ui.time_hours_ago', { n: hours });
  const days = Math.max(1, Math.floor(hours / 24));
  if (days < 30) return translate('ui.time_days_ago', { n: days });
  return null;
}

export function daysSince(t: unknown, now: number): number | null {
  if (!isTime(t)) return null;
  return Math.max(0, Math.floor((now - t) / DAY_MS));
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/**
 * `live` is false while the service does not run: the rows are what it last reported, and no
 * device is connected to a computer whose service is stopped, so a link it reported is shown as
 * past, without the colour of a live one.
 */
export function deviceRowView(
  device: DeviceRecord,
  now: number,
  watermarks: ReadonlyMap<string, DeviceWatermark>,
  live = true,
): DeviceRowView {
  const lastBackup = watermarks.get(text(device.node_id))?.last_backup_at;
  const backupLabel = formatTimeLabel(lastBackup, now);
  const backupText =
    backupLabel !== null ? translate('ui.device_last_backup', { time: backupLabel }) : translate('ui.device_never_backed_up');

  if (device.row_state === 'disconnected') {
    const departed = formatTimeLabel(device.departed_at, now);
    return {
      alert: false,
      dot: 'idle',
      sub: departed !== null ? translate('ui.disconnected_at', { time: departed }) : translate('ui.disconnected'),
      right: translate(device.departed_by === 'identity' ? 'ui.disconnected_identity_hint' : 'ui.disconnected_hint'),
    };
  }
  if (device.row_state === 'needs_attention') {
    // Without a known last backup there is no day count to give; the line says so plainly.
    const days = daysSince(lastBackup, now);
    return {
      alert: true,
      dot: 'act',
      sub: days !== null ? translate('ui.device_no_backup_days', { n: days }) : translate('ui.device_never_backed_up'),
      right: translate('ui.device_needs_attention'),
    };
  }
  const linked =
    (device.row_state === 'transferring' && FLOWS[text(device.flow_connection)] !== undefined) || device.presence === 'online';
  if (linked && !live) return { alert: false, dot: 'idle', sub: translate('ui.device_was_online'), right: backupText };
  if (device.row_state === 'transferring') {
    const flow = FLOWS[text(device.flow_connection)];
    if (flow) return { alert: false, dot: flow.dot, sub: translate(flow.key), right: backupText };
  }
  if (device.presence === 'online') {
    const conn = CONNECTIONS[text(device.connection)] ?? { dot: 'safe', key: 'ui.presence_online' };
    return { alert: false, dot: conn.dot, sub: translate(conn.key), right: backupText };
  }
  if (device.presence === 'recent') {
    const ago = formatAgo(device.last_seen, now);
    return {
      alert: false,
      dot: 'idle',
      sub: ago !== null ? translate('ui.presence_recent', { time: ago }) : translate('ui.presence_just_now'),
      right: backupText,
    };
  }
  const seen = formatTimeLabel(device.last_seen, now);
  return {
    alert: false,
    dot: 'idle',
    sub: seen !== null ? translate('ui.conn_offline_since', { time: seen }) : translate('ui.presence_waiting'),
    right: backupText,
  };
}

const FLOWS: Record<string, { dot: DotTone; key: string }> = {
  direct: { dot: 'safe', key: 'ui.flow_direct' },
  relay: { dot: 'wait', key: 'ui.flow_relay' },
  unknown: { dot: 'wait', key: 'ui.flow_unknown' },
};

const CONNECTIONS: Record<string, { dot: DotTone; key: string }> = {
  direct: { dot: 'safe', key: 'ui.conn_direct' },
  relay: { dot: 'wait', key: 'ui.conn_relay' },
};

export function deviceDisplayName(device: DeviceRecord): string {
  const name = text(device.name).trim();
  if (name !== '') return name;
  return translate('ui.device_fallback_name', { id: text(device.node_id).slice(0, 4) });
}

/**
 * The disconnected devices as their rows show them. The service's own count also takes in devices
 * that are merely offline ("Online 2 min ago"), so it serves only while no device list has come.
 */
export function disconnectedCount(devices: readonly DeviceRecord[], statusCount: unknown): number {
  if (devices.length === 0) return typeof statusCount === 'number' && statusCount > 0 ? statusCount : 0;
  return devices.filter((device) => device.removal !== 'removed' && device.row_state === 'disconnected').length;
}

export function disconnectedCountText(n: number): string {
  return n > 0 ? translate('ui.disconnected_count', { n }) : '';
}

export function noDevicesText(n: number): string {
  return n > 0 ? translate('ui.no_devices_disconnected', { n }) : translate('ui.no_devices');
}

function activityOf(device: DeviceRecord): number {
  const t = device.last_activity_at;
  return typeof t === 'number' && Number.isFinite(t) ? t : 0;
}

/** Newest activity first; Array.prototype.sort is stable, so ties keep the service's order. */
export function byActivity(devices: readonly DeviceRecord[]): DeviceRecord[] {
  return [...devices].sort((a, b) => activityOf(b) - activityOf(a));
}

export interface OverviewRows {
  shown: { device: DeviceRecord; view: DeviceRowView }[];
  moreOk: number;
}

export function overviewDeviceRows(
  devices: readonly DeviceRecord[],
  now: number,
  watermarks: ReadonlyMap<string, DeviceWatermark>,
  live = true,
): OverviewRows {
  const active = byActivity(devices.filter((d) => d.removal === 'none')).map((device) => ({
    device,
    view: deviceRowView(device, now, watermarks, live),
  }));
  const attention = active.filter((pair) => pair.device.needs_attention === true);
  const others = active.filter((pair) => pair.device.needs_attention !== true);
  // A disconnected device is not "OK": it takes a free place before the healthy ones, and one
  // left out is not counted among the devices the link calls OK (the line above counts it).
  const gone = (pair: { device: DeviceRecord }) => pair.device.row_state === 'disconnected';
  const rest = [...others.filter(gone), ...others.filter((pair) => !gone(pair))];
  const shown = [...attention, ...rest.slice(0, Math.max(0, 3 - attention.length))];
  const hidden = rest.slice(Math.max(0, 3 - attention.length));
  return { shown, moreOk: hidden.filter((pair) => !gone(pair)).length };
}

export interface DevicesPageView {
  /** The line under the heading: the paired count the service told, and the disconnected rows. */
  countLine: string;
  /** The service does not run: what follows is what it last reported. */
  lastKnown: boolean;
  rows: { device: DeviceRecord; view: DeviceRowView }[];
  removed: DeviceRecord[];
}

/**
 * What the Devices page says, from the one record of what the service last said. `order` puts
 * the rows in the order drawn (the page holds them in place while a name is typed).
 */
export function devicesPageView(
  record: Pick<ServiceRecord, 'status' | 'running' | 'devices'>,
  now: number,
  watermarks: ReadonlyMap<string, DeviceWatermark>,
  order: (devices: readonly DeviceRecord[]) => DeviceRecord[] = byActivity,
): DevicesPageView {
  const status = record.status;
  const devices = record.devices as readonly DeviceRecord[];
  const paired = typeof status?.paired_devices === 'number' ? status.paired_devices : 0;
  return {
    countLine:
      translate('ui.devices_paired_line', { n: paired }) +
      disconnectedCountText(disconnectedCount(devices, status?.disconnected_devices)),
    lastKnown: !record.running && status !== null,
    rows: order(devices.filter((d) => d.removal !== 'removed')).map((device) => ({
      device,
      view: deviceRowView(device, now, watermarks, record.running),
    })),
    removed: devices.filter((d) => d.removal === 'removed'),
  };
}
