import { translate } from '../../lib/i18n';
import type { ServiceRecord } from '../../lib/serviceState';
import type { TimelineState } from './timelineState.svelte';

export type TimelineView = Pick<
  TimelineState,
  'items' | 'cursor' | 'loading' | 'loaded' | 'stalled' | 'held' | 'away' | 'emptyPause' | 'more'
>;

export interface PhotosView {
  countLine: string;
  /** The note in place of the grid; null while the grid is drawn. */
  note: { id: 'loading' | 'empty' | 'not-loaded' | 'unavailable'; text: string } | null;
  /** The line at the grid's end while the list goes on; null when the service said it ends. */
  sentinel: string | null;
  refreshLabel: string;
}

function finite(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/**
 * What the Photos page says, from what the service last said and the list read so far. "No photos
 * yet" only once the service listed an empty library (a first page with nothing and no `next`);
 * "Trying again" only while a failed read's pause runs and the service runs.
 */
export function photosView(record: ServiceRecord, timeline: TimelineView): PhotosView {
  const status = record.status;
  const count = finite(status?.photo_count) ?? 0;
  const dir = typeof status?.library_dir === 'string' ? status.library_dir : '';
  const countLine =
    status === null
      ? translate('ui.photos_count_unknown')
      : dir !== ''
        ? translate('ui.photos_count_path', { n: count, path: dir })
        : translate('ui.photos_count', { n: count, m: finite(status.photo_sources) ?? 0 });

  let note: PhotosView['note'] = null;
  let sentinel: string | null = null;
  if (!timeline.loaded) note = { id: 'loading', text: translate('ui.photos_loading') };
  else if (timeline.items.length === 0 && timeline.more && timeline.stalled) {
    note = timeline.away
      ? { id: 'unavailable', text: translate('ui.photos_unavailable') }
      : { id: 'not-loaded', text: translate('ui.photos_not_loaded') };
  } else if (timeline.items.length === 0 && !timeline.more) note = { id: 'empty', text: translate('ui.photos_empty') };
  if (note === null && timeline.cursor !== null) {
    sentinel = timeline.away
      ? translate('ui.photos_more_when_running')
      : timeline.loading
        ? translate('ui.loading')
        : timeline.held && timeline.emptyPause
          ? translate('ui.photos_more_waiting')
          : timeline.held && timeline.stalled
            ? translate('ui.photos_more_failed')
            : '';
  }
  return {
    countLine,
    note,
    sentinel,
    // The button's own read is the first page after it; the grid's next pages are no refresh.
    refreshLabel: translate(timeline.loading && !timeline.loaded ? 'ui.photos_refreshing' : 'ui.photos_refresh'),
  };
}
