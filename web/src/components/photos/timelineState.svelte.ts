import type { AppPart } from '../../lib/app.svelte';
import type { DaemonCall } from '../../lib/daemon';
import {
  TIMELINE_PAGE_SIZE,
  appendPage,
  compareTimelineItems,
  mergeTimeline,
  type TimelineItem,
  type TimelinePage,
} from './timeline';

// The grid is keyed by hash: an entry without one could not be drawn or merged, so it is left out.
function itemsOf(page: TimelinePage | null | undefined): TimelineItem[] {
  const items = page !== null && typeof page === 'object' && Array.isArray(page.items) ? page.items : [];
  return items.filter((item) => item !== null && typeof item === 'object' && typeof item.hash === 'string');
}

function nextOf(page: TimelinePage | null | undefined): unknown {
  return page !== null && typeof page === 'object' && page.next !== undefined ? page.next : null;
}

// A place in the timeline that the service handed out (the cursor a loaded page was read at), the
// hash its page began with, and the count of changes the service had told of when it was read: a
// page read before the latest change may lack a photo that change added.
interface Mark {
  cursor: unknown;
  first: string | null;
  read: number;
}

type RefreshKind = 'full' | 'top' | 'view';
const RANK: Record<RefreshKind, number> = { view: 0, top: 1, full: 2 };

// Where a window of pages stops: at a target length, at the first page holding a photo the list
// has, or once it reaches a given item of the list.
type Until = { count: number } | { known: Set<string> } | { past: TimelineItem };

/**
 * The loaded timeline: first page, infinite scroll, refresh by merge, reset by generation. A backup
 * may add photos anywhere in the timeline; the page re-reads only the pages where they could be
 * seen or missed (the top, the part in view, the end once reached), each from the cursor it was
 * first read at, so a change costs a few pages however much is loaded.
 */
export class TimelineState implements AppPart {
  items = $state.raw<TimelineItem[]>([]);
  cursor = $state.raw<unknown>(null);
  loading = $state(false);
  loaded = $state(false);
  generation = 0;
  refreshBusy = false;
  #owed: RefreshKind | null = null;
  #call: DaemonCall;
  #marks: Mark[] = [];
  #changes = 0;
  #viewed: [string, string] | null = null;
  // The change count when a refresh last failed: the grid's scrolling asks for no more until the
  // service tells of another change (or comes back).
  #failedAt = -1;
  #index: { items: TimelineItem[]; at: Map<string, number> } | null = null;

  constructor(call: DaemonCall) {
    this.#call = call;
  }

  #page(cursor: unknown): Promise<TimelinePage | null> {
    return this.#call<TimelinePage | null>('timeline.page', { cursor, limit: TIMELINE_PAGE_SIZE });
  }

  #indexOf(hash: string): number | undefined {
    if (this.#index?.items !== this.items) {
      this.#index = { items: this.items, at: new Map(this.items.map((item, i) => [item.hash, i])) };
    }
    return this.#index.at.get(hash);
  }

  // The marks with their place in the list, in list order; one whose page began with a photo the
  // list no longer holds is forgotten (the mark before it covers its part).
  #placed(): { mark: Mark; at: number }[] {
    const placed: { mark: Mark; at: number }[] = [];
    for (const mark of this.#marks) {
      const at = mark.cursor === null ? 0 : mark.first === null ? this.items.length : this.#indexOf(mark.first);
      if (at !== undefined) placed.push({ mark, at });
    }
    return placed.sort((a, b) => a.at - b.at);
  }

  /** The first-page load; the page calls it while it is shown and nothing is loaded. */
  loadFirstPage = async (): Promise<void> => {
    if (this.loaded || this.loading) return;
    this.loading = true;
    const generation = this.generation;
    const read = this.#changes;
    try {
      const page = await this.#page(null);
      if (generation === this.generation) {
        const items = itemsOf(page);
        this.items = appendPage([], items);
        this.cursor = nextOf(page);
        this.#marks = [{ cursor: null, first: items[0]?.hash ?? null, read }];
      }
    } catch {
      if (generation === this.generation) this.cursor = null;
    } finally {
      this.loading = false;
      if (generation === this.generation) {
        this.loaded = true;
        // A change told while the first page was on its way may have come after the service read it.
        const owed = this.#owed;
        this.#owed = null;
        if (owed !== null) void this.#refresh(owed);
      }
    }
  };

  loadNextPage = async (): Promise<void> => {
    if (this.loading || this.cursor === null) return;
    this.loading = true;
    const generation = this.generation;
    const cursor = this.cursor;
    const read = this.#changes;
    try {
      const page = await this.#page(cursor);
      if (generation === this.generation) {
        const items = itemsOf(page);
        this.items = appendPage(this.items, items);
        this.cursor = nextOf(page);
        this.#marks.push({ cursor, first: items[0]?.hash ?? null, read });
      }
    } catch {
      if (generation === this.generation) this.cursor = null;
    } finally {
      this.loading = false;
      if (generation === this.generation) this.loaded = true;
    }
  };

  /** Re-reads the whole loaded list from the top and merges it (the service said it changed). */
  refresh = (): Promise<void> => this.#refresh('full');

  /**
   * Reads the newest pages, until one holds a photo the list already has (or the end), and merges
   * them; then, when the list was read to its end, its last page, and the pages in view when they
   * were read before the latest change.
   */
  refreshTop = (): Promise<void> => this.#refresh('top');

  /**
   * The grid draws the items from `first` to `last` (hashes): pages among them read before the
   * latest change are read again, so a photo that arrived inside the loaded part shows where the
   * user looks.
   */
  viewing(first: string, last: string): void {
    this.#viewed = [first, last];
    if (this.loaded && this.#failedAt !== this.#changes && this.#staleView() !== null) void this.#refresh('view');
  }

  // One refresh at a time; one asked for while another runs is owed and runs after it, since the
  // running one may have read its pages before the change. A wider one covers a narrower one.
  async #refresh(kind: RefreshKind): Promise<void> {
    if (!this.loaded) {
      // Before any first page there is nothing to refresh: the first page will be read after it.
      if (this.loading) this.#owe(kind);
      return;
    }
    if (this.refreshBusy) {
      this.#owe(kind);
      return;
    }
    this.refreshBusy = true;
    try {
      await this.#read(kind);
    } catch {
      // A failed refresh leaves the list as it was.
      this.#failedAt = this.#changes;
    } finally {
      this.refreshBusy = false;
      const owed = this.#owed;
      this.#owed = null;
      if (owed !== null) void this.#refresh(owed);
    }
  }

  #owe(kind: RefreshKind): void {
    if (this.#owed === null || RANK[kind] > RANK[this.#owed]) this.#owed = kind;
  }

  async #read(kind: RefreshKind): Promise<void> {
    const top: Mark = this.#marks.find((mark) => mark.cursor === null) ?? { cursor: null, first: null, read: -1 };
    if (kind === 'full') {
      await this.#window(top, { count: this.items.length + TIMELINE_PAGE_SIZE });
      return;
    }
    if (kind === 'top') {
      if (!(await this.#window(top, { known: new Set(this.items.map((item) => item.hash)) }))) return;
      // The end was reached: what is older than the last photo arrives only by reading the last page again.
      const last = this.items[this.items.length - 1];
      const placed = this.#placed();
      const tail = placed[placed.length - 1]?.mark;
      if (this.cursor === null && last !== undefined && tail !== undefined && tail.read < this.#changes) {
        if (!(await this.#window(tail, { past: last }))) return;
      }
    }
    const view = this.#staleView();
    if (view !== null) await this.#window(view.from, { past: view.past });
  }

  // The mark to read the viewed items again from, and the last viewed item, when a page among them
  // was read before the latest change.
  #staleView(): { from: Mark; past: TimelineItem } | null {
    if (this.#viewed === null) return null;
    const a = this.#indexOf(this.#viewed[0]);
    const b = this.#indexOf(this.#viewed[1]);
    if (a === undefined || b === undefined) return null;
    const low = Math.min(a, b);
    const high = Math.max(a, b);
    const placed = this.#placed();
    let from = 0;
    while (from + 1 < placed.length && placed[from + 1].at <= low) from += 1;
    for (let i = from; i < placed.length && placed[i].at <= high; i++) {
      if (placed[i].mark.read < this.#changes) return { from: placed[from].mark, past: this.items[high] };
    }
    return null;
  }

  // Reads pages from `from` on and merges them. False when a reset came meanwhile.
  async #window(from: Mark, until: Until): Promise<boolean> {
    const generation = this.generation;
    const read = this.#changes;
    const window: TimelineItem[] = [];
    const marks: Mark[] = [];
    let cursor = from.cursor;
    let reachedEnd = false;
    for (;;) {
      const page = await this.#page(cursor);
      const items = itemsOf(page);
      marks.push({ cursor, first: items[0]?.hash ?? null, read });
      window.push(...items);
      cursor = nextOf(page);
      if (cursor === null) {
        reachedEnd = true;
        break;
      }
      if (items.length === 0) break;
      // Over a list that holds none, one page is the top, and the pages after it are the grid's to
      // ask for as it scrolls.
      if ('known' in until && (until.known.size === 0 || items.some((item) => until.known.has(item.hash)))) break;
      if ('count' in until && window.length >= until.count) break;
      if ('past' in until && compareTimelineItems(until.past, items[items.length - 1]) <= 0) break;
    }
    if (generation !== this.generation) return false;
    const merged = mergeTimeline(this.items, window, reachedEnd, from.cursor === null);
    if (merged.added !== 0 || merged.updated !== 0 || merged.removed !== 0) this.items = merged.items;
    // A window that holds the list's last photo continues where the list now ends: its next page is
    // the list's next page, and its end the list's end (reopened when it reached further).
    const last = this.items[this.items.length - 1];
    const fetched = new Set(window.map((item) => item.hash));
    if (last === undefined ? reachedEnd : fetched.has(last.hash)) this.cursor = reachedEnd ? null : cursor;
    // The marks the window passed over give way to the ones it read.
    const span = window.map((item) => this.#indexOf(item.hash)).filter((at) => at !== undefined);
    const low = Math.min(...span);
    const high = Math.max(...span);
    this.#marks = this.#marks.filter((mark) => {
      // The top is always the top; it gives way only to the one a window from it read.
      if (mark.cursor === null) return from.cursor !== null;
      if (mark === from) return false;
      const at = mark.first === null ? undefined : this.#indexOf(mark.first);
      return at === undefined ? mark.first === null && !reachedEnd : at < low || at > high;
    });
    this.#marks.push(...marks);
    this.#marks = this.#placed().map((placed) => placed.mark);
    return true;
  }

  /** A backup adds photos, anywhere in the timeline; anything else the service says changed is read again in full. */
  timelineChanged(event: string): void {
    this.#changes += 1;
    if (event === 'timeline.invalidated') void this.refresh();
    else void this.refreshTop();
  }

  /** Back from a stop: a loaded list is merged again from the top, an empty one starts over. */
  serviceReturned(): void {
    this.#changes += 1;
    if (this.items.length > 0) void this.refresh();
    else this.reset();
  }

  reset = (): void => {
    this.generation += 1;
    this.#owed = null;
    this.loaded = false;
    this.items = [];
    this.cursor = null;
    this.#marks = [];
    this.#viewed = null;
  };
}
