import type { AppPart } from '../../lib/app.svelte';
import type { DaemonCall } from '../../lib/daemon';
import type { ServiceState } from '../../lib/serviceState';
import { TIMELINE_RETRY_MOST_MS, TIMELINE_RETRY_MS } from '../../lib/timing';
import { TIMELINE_PAGE_SIZE, type TimelineItem, type TimelinePage } from './timeline';

// The grid is keyed by hash: an entry without one could not be drawn, so it is left out.
function itemsOf(page: TimelinePage | null | undefined): TimelineItem[] {
  const items = page !== null && typeof page === 'object' && Array.isArray(page.items) ? page.items : [];
  return items.filter((item) => item !== null && typeof item === 'object' && typeof item.hash === 'string');
}

function nextOf(page: TimelinePage | null | undefined): unknown {
  return page !== null && typeof page === 'object' && page.next !== undefined ? page.next : null;
}

const COMPARED = ['taken_at', 'media_type', 'width', 'height', 'bytes', 'src_device'] as const;

// Newest first is all the page assumes of the service's order: of two dated photos the newer
// comes first. Equal times and undated photos are listed in whatever order the service keeps.
function dateOf(item: TimelineItem): number | undefined {
  return typeof item.taken_at === 'number' ? item.taken_at : undefined;
}

/** The date of the last dated item of `list`: an item dated later belongs above it. */
function floorOf(list: readonly TimelineItem[]): number | undefined {
  for (let i = list.length - 1; i >= 0; i--) {
    const date = dateOf(list[i]);
    if (date !== undefined) return date;
  }
  return undefined;
}

/**
 * The items of a page that follow a list whose last date is `floor` in the service's list, each
 * hash once (`held` gains them). The service lists what follows the cursor in its own order, which
 * the page takes as it comes. A page read after a change may begin with items the list holds
 * already (a photo arrived above them and pushed them down), or with ones that belong above the
 * list's end (dated later than its last date); those go where the refresh that change owes puts
 * them, so nothing lands out of place.
 */
function following(floor: number | undefined, held: Map<string, TimelineItem>, page: TimelineItem[]): TimelineItem[] {
  let from = page.length;
  while (from > 0 && !held.has(page[from - 1].hash)) from -= 1;
  const taken: TimelineItem[] = [];
  for (const item of page.slice(from)) {
    const date = dateOf(item);
    if (held.has(item.hash) || (floor !== undefined && date !== undefined && date > floor)) continue;
    held.set(item.hash, item);
    taken.push(item);
    floor = date ?? floor;
  }
  return taken;
}

/** Runs `fn` once after `ms`; the returned function cancels it. */
export type Schedule = (ms: number, fn: () => void) => () => void;

const timer: Schedule = (ms, fn) => {
  const id = setTimeout(fn, ms);
  return () => clearTimeout(id);
};

/**
 * The loaded timeline: the first page, infinite scroll, a refresh for each change the service
 * tells of, a reset by generation.
 *
 * What holds: once every change the service told of has been answered (a refresh that began after
 * it has read its window), `items` is a prefix of the service's timeline, in its order, each hash
 * once, and `cursor` is the `next` the service gave for the page after that prefix, null only when
 * the prefix is the whole timeline. Scrolling on from there reads exactly the rest. A failed read
 * delays, never ends, the reading of the service's list: while the service answers, every item is
 * reached by scrolling.
 *
 * Why it holds, with nothing to keep true beside the list:
 * - a refresh reads the timeline from the top, page after page, through the last item the grid
 *   draws, and that window replaces the list and its cursor (the rest is read again by scrolling);
 *   a refresh asked while one runs is owed and runs after it, so the last one starts after the last
 *   change told;
 * - a next page continues the list from its own cursor, and its answer is dropped when the list was
 *   replaced meanwhile (`#version`), so a cursor never outlives the list it continues;
 * - a page's items are taken where the service lists them (`following`), in its order, not the
 *   page's: only a photo dated later than the list's last date, or one listed before a photo the list
 *   holds, is left for the refresh its change owes. Between a change and its refresh the list may
 *   lack photos but never shows one twice or a newer one below an older; photos of one time, and
 *   undated ones, stand as the service listed them, so none is passed over for good;
 * - a failed read is a delay: it is asked again after a pause that grows while reads keep failing
 *   (a next page once the grid's end is in reach again, a refresh by itself), and at once when the
 *   service answers again (any answer: a read, a status, a thumbnail; a change told; the service
 *   back). A failure is dated by the changes told when it was asked, so one asked before a change
 *   holds nothing after it. While the service is known not to run nothing is asked again: its
 *   return reads the list anew;
 * - an empty page that points on is paused like a failure, so a service that keeps answering so
 *   is not asked in a tight loop at the grid's end; only a change, a return or a list read anew
 *   ends that pause, since the service answering is what brought it.
 */
export class TimelineState implements AppPart {
  items = $state.raw<TimelineItem[]>([]);
  cursor = $state.raw<unknown>(null);
  loading = $state(false);
  loaded = $state(false);
  /** The last read of the list failed and waits to be asked again. */
  stalled = $state(false);
  /** A failed read's pause runs: the grid asks for no page until it ends. */
  held = $state(false);
  /** The service is known not to run: nothing is asked until it returns. */
  away = $state(false);
  /** The pause that runs follows empty pages that point on, not a failure: more may come, none failed. */
  emptyPause = $state(false);
  generation = 0;
  refreshBusy = false;
  #call: DaemonCall;
  #schedule: Schedule;
  // The items by hash, the same set as `items`, and each one's place in it.
  #held = new Map<string, TimelineItem>();
  #place = new Map<string, number>();
  // Raised each time the list and its cursor are replaced rather than appended to.
  #version = 0;
  // The count of changes told; a failure is dated by it.
  #told = 0;
  #owed = false;
  // The first page failed: the list goes on from the top.
  #fromTop = $state(false);
  // Reads failed in a row, which the pause grows with; a failed refresh waiting for its pause.
  #failures = 0;
  #refreshFailed = false;
  #cancelPause: (() => void) | null = null;
  // How many empty pages that point on came in a row.
  #empties = 0;
  // An answer of another call cut a pause short, and the read asked then failed too: the service
  // answers, only not this, so the pause that follows is waited out (a tile's thumbnails answering
  // one by one would otherwise ask the list again after each).
  #cutShort = false;
  #firm = false;
  // The hash of the last tile the grid draws: a refresh reads at least through it. Null while nothing is drawn.
  #bound: string | null = null;

  constructor(call: DaemonCall, schedule: Schedule = timer) {
    this.#call = call;
    this.#schedule = schedule;
  }

  /** Whether the list goes on past its end: a cursor, or a first page still to be read. */
  get more(): boolean {
    return this.cursor !== null || this.#fromTop;
  }

  #page(cursor: unknown): Promise<TimelinePage | null> {
    return this.#call<TimelinePage | null>('timeline.page', { cursor, limit: TIMELINE_PAGE_SIZE });
  }

  #index(from: number): void {
    for (let i = from; i < this.items.length; i++) this.#place.set(this.items[i].hash, i);
  }

  // Unchanged items keep their objects, and an unchanged list its array, so the keyed grid keeps
  // its tiles and draws nothing anew.
  #replace(window: TimelineItem[], cursor: unknown): void {
    this.#version += 1;
    this.#empties = 0;
    if (this.emptyPause) this.#endPause();
    this.#fromTop = false;
    this.stalled = false;
    const items = window.map((item) => {
      const before = this.#held.get(item.hash);
      return before !== undefined && COMPARED.every((member) => before[member] === item[member]) ? before : item;
    });
    const same = items.length === this.items.length && items.every((item, i) => item === this.items[i]);
    if (!same) {
      this.items = items;
      this.#held = new Map(items.map((item) => [item.hash, item]));
      this.#place = new Map();
      this.#index(0);
    }
    this.cursor = cursor;
  }

  // An empty page that points on tells nothing of the timeline: the list goes on from its cursor
  // after a pause that grows while such pages keep coming, so the grid keeps its sentinel.
  #pointsOn(items: TimelineItem[]): void {
    if (items.length === 0 && this.cursor !== null) {
      this.#empties += 1;
      this.emptyPause = true;
      this.#pause(this.#empties);
    } else this.#empties = 0;
  }

  #endPause(): void {
    this.#cancelPause?.();
    this.#cancelPause = null;
    this.emptyPause = false;
    this.#firm = false;
    this.held = false;
  }

  #pause(count: number): void {
    const pause = Math.min(TIMELINE_RETRY_MOST_MS, TIMELINE_RETRY_MS * 2 ** (count - 1));
    this.#cancelPause?.();
    this.held = true;
    this.#cancelPause = this.#schedule(pause, () => {
      this.#cancelPause = null;
      this.emptyPause = false;
      this.#firm = false;
      this.#cutShort = false;
      this.held = false;
      if (this.#refreshFailed) {
        this.#refreshFailed = false;
        void this.refresh();
      }
    });
  }

  // The service answered: what a failure holds back is asked for at once, its pause from the start.
  #answered(): void {
    this.#failures = 0;
    this.#cutShort = false;
    if (!this.emptyPause) this.#endPause();
    if (this.#refreshFailed) {
      this.#refreshFailed = false;
      void this.refresh();
    }
  }

  /** The service answered a call of any kind (a thumbnail, say): it is there to be read again. */
  answered = (): void => {
    if (this.away || !this.held || this.emptyPause || this.#firm) return;
    // The pause ends, but the next one grows as before: only an answer to the list's own read
    // says the list can be read, and a thumbnail per tile would otherwise keep the pauses short.
    this.#cutShort = true;
    this.#endPause();
    if (this.#refreshFailed) {
      this.#refreshFailed = false;
      void this.refresh();
    }
  };

  // A read asked when `told` changes had been told failed. One asked before the last change is
  // owed nothing: that change's own read follows. While the service is away nothing is asked
  // again: its return reads anew. Otherwise the grid waits a pause before it asks again, and a
  // failed refresh runs again after it.
  #failed(told: number, refresh: boolean): void {
    if (told !== this.#told || this.away) return;
    if (refresh) this.#refreshFailed = true;
    this.#failures += 1;
    this.emptyPause = false;
    this.#firm = this.#cutShort;
    this.#pause(this.#failures);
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
        const items = following(undefined, new Map(), itemsOf(page));
        this.#replace(items, nextOf(page));
        this.#answered();
        this.#pointsOn(items);
      }
    } catch {
      if (generation === this.generation) {
        this.#replace([], null);
        this.#fromTop = true;
        this.stalled = true;
        this.#failed(told, false);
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

  /**
   * The next page after the list's end (the first page again when that one failed); the grid asks
   * for it when its sentinel comes in reach.
   */
  loadNextPage = async (): Promise<void> => {
    if (!this.loaded || this.loading || !this.more || this.held || this.away) return;
    this.loading = true;
    const version = this.#version;
    const told = this.#told;
    const fromTop = this.#fromTop;
    try {
      const page = await this.#page(fromTop ? null : this.cursor);
      this.#answered();
      if (version === this.#version) {
        if (fromTop) {
          const items = following(undefined, new Map(), itemsOf(page));
          this.#replace(items, nextOf(page));
          this.#pointsOn(items);
        } else {
          const length = this.items.length;
          const items = itemsOf(page);
          this.items = this.items.concat(following(floorOf(this.items), this.#held, items));
          this.#index(length);
          this.cursor = nextOf(page);
          this.stalled = false;
          this.#pointsOn(items);
        }
      }
    } catch {
      if (version === this.#version) {
        this.stalled = true;
        this.#failed(told, false);
      }
    } finally {
      this.loading = false;
    }
  };

  // Whether a refresh's window reaches the tile drawn last: it holds it, or an item the list holds
  // after it (that tile may be gone from the service).
  #reaches(window: Map<string, TimelineItem>, page: TimelineItem[]): boolean {
    const at = this.#bound === null ? undefined : this.#place.get(this.#bound);
    if (at === undefined) return true;
    return window.has(this.#bound!) || page.some((item) => (this.#place.get(item.hash) ?? -1) > at);
  }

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
    this.#refreshFailed = false;
    const generation = this.generation;
    const told = this.#told;
    try {
      const window: TimelineItem[] = [];
      const held = new Map<string, TimelineItem>();
      let cursor: unknown = null;
      let unchanged = false;
      for (let first = true; ; first = false) {
        const page = await this.#page(cursor);
        const items = itemsOf(page);
        window.push(...following(floorOf(window), held, items));
        cursor = nextOf(page);
        // An empty first page that goes on tells nothing of the timeline.
        if (items.length === 0) unchanged = first && cursor !== null;
        // Read on the bound of the moment: the user may scroll while the window is read.
        if (cursor === null || items.length === 0 || this.#reaches(held, items)) break;
      }
      if (generation === this.generation) {
        // A list whose first page failed goes on from this cursor as from a first page read now.
        const replaced = !unchanged || this.#fromTop;
        if (replaced) this.#replace(window, cursor);
        this.#answered();
        // An empty page that points on, like a failure, is asked again after a pause: the change
        // this refresh was asked for is still to be read.
        if (unchanged) {
          this.#refreshFailed = !replaced;
          this.#empties += 1;
          this.emptyPause = true;
          this.#pause(this.#empties);
        }
      }
    } catch {
      if (generation === this.generation) this.#failed(told, true);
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
   * left, or nothing is loaded). A refresh reads through the later of them, so what the user looks
   * at stays.
   */
  viewing(first: string | null, last: string | null = first): void {
    const a = first === null ? undefined : this.#place.get(first);
    const b = last === null ? undefined : this.#place.get(last);
    if (a === undefined && b === undefined) this.#bound = null;
    else this.#bound = b === undefined || (a !== undefined && a > b) ? first : last;
  }

  /** A backup added photos, a device changed, or the timeline changed in full: read again. */
  timelineChanged(_event: string): void {
    this.#told += 1;
    this.#failures = 0;
    this.#cutShort = false;
    this.#endPause();
    this.#refreshFailed = false;
    void this.refresh();
  }

  /** The service's state as the shell told it; any but running keeps every read waiting for its return. */
  serviceState(state: ServiceState): void {
    this.away = state !== 'running';
    if (!this.away) return;
    this.#endPause();
    this.#refreshFailed = false;
  }

  /** `call` as the grid's thumbnails make it: each answer is a sign the service is there to be read again. */
  heard(call: DaemonCall): DaemonCall {
    return async <T,>(method: string, args?: Record<string, unknown>) => {
      const answer = await call<T>(method, args);
      this.answered();
      return answer;
    };
  }

  /** A refresh pass read the service's status: the service answers. */
  status(): void {
    this.answered();
  }

  /** Back from a stop, however it came back: a loaded list is read again from the top, an empty one starts over. */
  serviceReturned(): void {
    this.away = false;
    this.#told += 1;
    this.#failures = 0;
    this.#cutShort = false;
    this.#endPause();
    this.#refreshFailed = false;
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
    this.#place = new Map();
    this.cursor = null;
    this.#fromTop = false;
    this.stalled = false;
    this.#failures = 0;
    this.#empties = 0;
    this.#cutShort = false;
    this.#refreshFailed = false;
    this.#endPause();
    this.#bound = null;
  };
}
