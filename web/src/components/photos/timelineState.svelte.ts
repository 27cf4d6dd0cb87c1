import type { AppPart } from '../../lib/app.svelte';
import type { DaemonCall } from '../../lib/daemon';
import { TIMELINE_PAGE_SIZE, compareTimelineItems, type TimelineItem, type TimelinePage } from './timeline';

// The grid is keyed by hash: an entry without one could not be drawn, so it is left out.
function itemsOf(page: TimelinePage | null | undefined): TimelineItem[] {
  const items = page !== null && typeof page === 'object' && Array.isArray(page.items) ? page.items : [];
  return items.filter((item) => item !== null && typeof item === 'object' && typeof item.hash === 'string');
}

function nextOf(page: TimelinePage | null | undefined): unknown {
  return page !== null && typeof page === 'object' && page.next !== undefined ? page.next : null;
}

const COMPARED = ['taken_at', 'media_type', 'width', 'height', 'bytes', 'src_device'] as const;

/**
 * The items of a page that come after `last` in timeline order, each hash once (`held` gains
 * them). A page read after a change may begin with items the list holds already (a photo arrived
 * above them and pushed them down) or with ones that belong above its end (which the refresh that
 * change owes brings): neither may break the order the grid draws.
 */
function following(last: TimelineItem | undefined, held: Map<string, TimelineItem>, page: TimelineItem[]): TimelineItem[] {
  const taken: TimelineItem[] = [];
  for (const item of page) {
    if (held.has(item.hash) || (last !== undefined && compareTimelineItems(last, item) >= 0)) continue;
    held.set(item.hash, item);
    taken.push(item);
    last = item;
  }
  return taken;
}

/**
 * The loaded timeline: the first page, infinite scroll, a refresh for each change the service
 * tells of, a reset by generation.
 *
 * What holds: once every change the service told of has been answered (a refresh that began after
 * it has read its window; one that failed answers nothing, and the next change told, the service
 * coming back among them, reads again), `items` is a prefix of the service's timeline, in its order, each hash once, and `cursor`
 * is the `next` the service gave for the page after that prefix, null only when the prefix is the
 * whole timeline. Scrolling on from there reads exactly the rest.
 *
 * Why it holds, with nothing to keep true beside the list:
 * - a refresh reads the timeline from the top, page after page, through the last item the grid
 *   draws, and that window replaces the list and its cursor (the rest is read again by scrolling);
 *   a refresh asked while one runs is owed and runs after it, so the last one starts after the last
 *   change told;
 * - a next page continues the list from its own cursor, and its answer is dropped when the list was
 *   replaced meanwhile (`#version`), so a cursor never outlives the list it continues;
 * - a page's items are taken only where they follow the list's end in timeline order, so between a
 *   change and its refresh the list may lack photos but never shows one twice or out of order;
 * - a failure is dated by the changes told when it was asked: it stops paging until the next change
 *   is told (the service coming back is one), never past it.
 */
export class TimelineState implements AppPart {
  items = $state.raw<TimelineItem[]>([]);
  cursor = $state.raw<unknown>(null);
  loading = $state(false);
  loaded = $state(false);
  generation = 0;
  refreshBusy = false;
  #call: DaemonCall;
  // The items by hash, the same set as `items`.
  #held = new Map<string, TimelineItem>();
  // Raised each time the list and its cursor are replaced rather than appended to.
  #version = 0;
  // The count of changes told; a failure is dated by it.
  #told = 0;
  #owed = false;
  #pagingFailedAt = -1;
  // The last item the grid draws: a refresh reads at least through it. Null while nothing is drawn.
  #bound: TimelineItem | null = null;

  constructor(call: DaemonCall) {
    this.#call = call;
  }

  #page(cursor: unknown): Promise<TimelinePage | null> {
    return this.#call<TimelinePage | null>('timeline.page', { cursor, limit: TIMELINE_PAGE_SIZE });
  }

  // Unchanged items keep their objects, and an unchanged list its array, so the keyed grid keeps
  // its tiles and draws nothing anew.
  #replace(window: TimelineItem[], cursor: unknown): void {
    this.#version += 1;
    const items = window.map((item) => {
      const before = this.#held.get(item.hash);
      return before !== undefined && COMPARED.every((member) => before[member] === item[member]) ? before : item;
    });
    const same = items.length === this.items.length && items.every((item, i) => item === this.items[i]);
    if (!same) {
      this.items = items;
      this.#held = new Map(items.map((item) => [item.hash, item]));
    }
    this.cursor = cursor;
  }

  /** The first-page load; the page calls it while it is shown and nothing is loaded. */
  loadFirstPage = async (): Promise<void> => {
    if (this.loaded || this.loading) return;
    this.loading = true;
    const generation = this.generation;
    const told = this.#told;
    try {
      const page = await this.#page(null);
      if (generation === this.generation) {
        this.#replace(following(undefined, new Map(), itemsOf(page)), nextOf(page));
      }
    } catch {
      if (generation === this.generation) {
        this.#replace([], null);
        this.#pagingFailedAt = told;
      }
    } finally {
      this.loading = false;
      if (generation === this.generation) {
        this.loaded = true;
        // A change told while the first page was on its way may have come after the service read it.
        if (this.#owed) {
          this.#owed = false;
          void this.refresh();
        }
      }
    }
  };

  /** The next page after the list's end; the grid asks for it when its sentinel comes in reach. */
  loadNextPage = async (): Promise<void> => {
    if (!this.loaded || this.loading || this.cursor === null || this.#pagingFailedAt === this.#told) return;
    this.loading = true;
    const version = this.#version;
    const told = this.#told;
    try {
      const page = await this.#page(this.cursor);
      if (version === this.#version) {
        this.items = this.items.concat(following(this.items[this.items.length - 1], this.#held, itemsOf(page)));
        this.cursor = nextOf(page);
      }
    } catch {
      if (version === this.#version) this.#pagingFailedAt = Math.max(this.#pagingFailedAt, told);
    } finally {
      this.loading = false;
    }
  };

  /**
   * Reads the timeline again from the top through what the grid draws (one page while it draws
   * nothing) and puts that window in place of the list.
   */
  refresh = async (): Promise<void> => {
    if (!this.loaded) {
      // Before any first page there is nothing to refresh: the first page will be read after it.
      if (this.loading) this.#owed = true;
      return;
    }
    if (this.refreshBusy) {
      this.#owed = true;
      return;
    }
    this.refreshBusy = true;
    const generation = this.generation;
    try {
      const window: TimelineItem[] = [];
      const held = new Map<string, TimelineItem>();
      let cursor: unknown = null;
      for (;;) {
        const page = await this.#page(cursor);
        const items = itemsOf(page);
        window.push(...following(window[window.length - 1], held, items));
        cursor = nextOf(page);
        if (cursor === null || items.length === 0) break;
        // Read on the bound of the moment: the user may scroll while the window is read.
        const bound = this.#bound;
        const last = window[window.length - 1];
        if (bound === null || (last !== undefined && compareTimelineItems(bound, last) <= 0)) break;
      }
      if (generation === this.generation) this.#replace(window, cursor);
    } catch {
      // A failed refresh leaves the list as it was; the next change told (the service coming back is
      // one) reads it again.
    } finally {
      if (generation === this.generation) {
        this.refreshBusy = false;
        if (this.#owed) {
          this.#owed = false;
          void this.refresh();
        }
      }
    }
  };

  /**
   * The grid draws the items from `first` to `last` (hashes); null when it draws none (the page was
   * left). A refresh reads through the later of them, so what the user looks at stays.
   */
  viewing(first: string | null, last: string | null = first): void {
    const a = first === null ? undefined : this.#held.get(first);
    const b = last === null ? undefined : this.#held.get(last);
    if (a === undefined || b === undefined) this.#bound = a ?? b ?? null;
    else this.#bound = compareTimelineItems(a, b) <= 0 ? b : a;
  }

  /** A backup added photos, a device changed, or the timeline changed in full: read again. */
  timelineChanged(_event: string): void {
    this.#told += 1;
    void this.refresh();
  }

  /** Back from a stop: a loaded list is read again from the top, an empty one starts over. */
  serviceReturned(): void {
    this.#told += 1;
    if (this.items.length > 0) void this.refresh();
    else this.reset();
  }

  reset = (): void => {
    this.generation += 1;
    this.#version += 1;
    this.#owed = false;
    this.refreshBusy = false;
    this.loaded = false;
    this.items = [];
    this.#held = new Map();
    this.cursor = null;
    this.#pagingFailedAt = -1;
  };
}
