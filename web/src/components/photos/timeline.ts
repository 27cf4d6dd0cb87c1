import { translate } from '../../lib/i18n';

/** One entry of the library's timeline, as far as the page reads it. */
export interface TimelineItem {
  hash: string;
  taken_at?: number | null;
  media_type?: string;
  width?: unknown;
  height?: unknown;
  bytes?: unknown;
  src_device?: unknown;
  [member: string]: unknown;
}

export interface TimelinePage {
  items?: TimelineItem[];
  next?: unknown;
}

export const TIMELINE_PAGE_SIZE = 60;
const DAY_MS = 86_400_000;

function takenAt(item: TimelineItem): number {
  return typeof item.taken_at === 'number' ? item.taken_at : 0;
}

/**
 * Newest first; equal times by hash, code unit by code unit. An undated item counts as 1970's first
 * second, so it comes after every later photo but before one dated earlier (a scanned print): the
 * service may order those otherwise, and the list takes the service's order, not this one.
 */
export function compareTimelineItems(a: TimelineItem, b: TimelineItem): number {
  const dt = takenAt(b) - takenAt(a);
  if (dt !== 0) return dt;
  if (a.hash === b.hash) return 0;
  return a.hash < b.hash ? -1 : 1;
}

/** Inserts after every item that does not come after it, so equal items keep their arrival order. */
export function insertTimelineItem(list: TimelineItem[], item: TimelineItem): TimelineItem[] {
  let low = 0;
  let high = list.length;
  while (low < high) {
    const mid = (low + high) >>> 1;
    if (compareTimelineItems(list[mid], item) <= 0) low = mid + 1;
    else high = mid;
  }
  list.splice(low, 0, item);
  return list;
}

export type GroupKey = 'today' | 'yesterday' | 'week' | 'month' | 'earlier';

export interface PhotoGroup {
  key: GroupKey;
  label: string;
  items: TimelineItem[];
}

const GROUP_ORDER: readonly GroupKey[] = ['today', 'yesterday', 'week', 'month', 'earlier'];
const GROUP_LABELS: Record<GroupKey, string> = {
  today: 'ui.photos_today',
  yesterday: 'ui.photos_yesterday',
  week: 'ui.photos_week',
  month: 'ui.photos_month',
  earlier: 'ui.photos_earlier',
};

/** The day-range boundaries seen from `now`, in ms; week and yesterday are whole days before midnight. */
export function groupBoundaries(now: number): Record<Exclude<GroupKey, 'earlier'>, number> {
  const local = new Date(now);
  const today = new Date(local.getFullYear(), local.getMonth(), local.getDate()).getTime();
  return {
    today,
    yesterday: today - DAY_MS,
    week: today - ((local.getDay() + 6) % 7) * DAY_MS,
    month: new Date(local.getFullYear(), local.getMonth(), 1).getTime(),
  };
}

export function groupKeyOf(item: TimelineItem, bounds: ReturnType<typeof groupBoundaries>): GroupKey {
  const t = typeof item.taken_at === 'number' ? item.taken_at * 1000 : Number.NaN;
  if (t >= bounds.today) return 'today';
  if (t >= bounds.yesterday) return 'yesterday';
  if (t >= bounds.week) return 'week';
  if (t >= bounds.month) return 'month';
  return 'earlier';
}

export function photoGroups(items: readonly TimelineItem[], now: number): PhotoGroup[] {
  const bounds = groupBoundaries(now);
  const buckets = new Map<GroupKey, TimelineItem[]>(GROUP_ORDER.map((key) => [key, []]));
  for (const item of items) buckets.get(groupKeyOf(item, bounds))!.push(item);
  return GROUP_ORDER.filter((key) => buckets.get(key)!.length > 0).map((key) => ({
    key,
    label: translate(GROUP_LABELS[key]),
    items: buckets.get(key)!,
  }));
}

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

/** When the photo was taken, to the minute in local time ("2026-05-04 09:30"), or null when undated. */
export function takenText(item: TimelineItem): string | null {
  const t = item.taken_at;
  if (typeof t !== 'number' || !Number.isFinite(t) || t <= 0) return null;
  const at = new Date(t * 1000);
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${pad(at.getHours())}:${pad(at.getMinutes())}`;
}

/**
 * The name the tile of `items[at]` gives to assistive technology: what it does, and which photo it
 * is. Photos taken within one minute (a burst) would share a name: `items` is newest first, so they
 * stand side by side, and each is numbered in the order it was taken, keeping its number when newer
 * ones arrive.
 */
export function tileLabel(items: readonly TimelineItem[], at: number): string {
  const time = takenText(items[at]);
  // Compared as numbers: a library of one date throughout is read once per tile, not dated again.
  const minuteOf = (i: number): number | null => {
    const t = items[i].taken_at;
    return typeof t === 'number' && Number.isFinite(t) && t > 0 ? Math.floor(t / 60) : null;
  };
  const minute = minuteOf(at);
  const same = (i: number) => minuteOf(i) === minute;
  let newer = 0;
  while (at - newer - 1 >= 0 && same(at - newer - 1)) newer += 1;
  let older = 0;
  while (at + older + 1 < items.length && same(at + older + 1)) older += 1;
  const alone = newer + older === 0;
  // Undated photos have no order of their own: numbered as the grid shows them.
  if (time === null) return alone ? translate('ui.photo_view_large') : translate('ui.photo_view_large_nth', { n: newer + 1 });
  if (alone) return translate('ui.photo_view_large_at', { time });
  return translate('ui.photo_view_large_at_nth', { time, n: older + 1 });
}

/** The name of the viewer dialog showing `item`: a photo's or a video's. */
export function viewerLabel(item: TimelineItem | null): string {
  const taken = item === null ? null : takenText(item);
  const video = item?.media_type === 'video';
  if (taken === null) return translate(video ? 'ui.video_viewer' : 'ui.photo_viewer');
  return translate(video ? 'ui.video_viewer_at' : 'ui.photo_viewer_at', { time: taken });
}
