import type { AppPart } from '../../lib/app.svelte';
import type { DaemonCall } from '../../lib/daemon';
import { TIMELINE_PAGE_SIZE, appendPage, mergeTimeline, type TimelineItem, type TimelinePage } from './timeline';

// The grid is keyed by hash: an entry without one could not be drawn or merged, so it is left out.
function itemsOf(page: TimelinePage | null | undefined): TimelineItem[] {
  const items = page !== null && typeof page === 'object' && Array.isArray(page.items) ? page.items : [];
  return items.filter((item) => item !== null && typeof item === 'object' && typeof item.hash === 'string');
}

function nextOf(page: TimelinePage | null | undefined): unknown {
  return page !== null && typeof page === 'object' && page.next !== undefined ? page.next : null;
}

/** The loaded timeline: first page, infinite scroll, refresh by merge, reset by generation. */
export class TimelineState implements AppPart {
  items = $state.raw<TimelineItem[]>([]);
  cursor = $state.raw<unknown>(null);
  loading = $state(false);
  loaded = $state(false);
  generation = 0;
  refreshBusy = false;
  #owed: 'full' | 'top' | null = null;
  #call: DaemonCall;

  constructor(call: DaemonCall) {
    this.#call = call;
  }

  #page(cursor: unknown): Promise<TimelinePage | null> {
    return this.#call<TimelinePage | null>('timeline.page', { cursor, limit: TIMELINE_PAGE_SIZE });
  }

  /** The first-page load; the page calls it while it is shown and nothing is loaded. */
  loadFirstPage = async (): Promise<void> => {
    if (this.loaded || this.loading) return;
    this.loading = true;
    const generation = this.generation;
    try {
      const page = await this.#page(null);
      if (generation === this.generation) {
        this.items = appendPage([], itemsOf(page));
        this.cursor = nextOf(page);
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
    try {
      const page = await this.#page(this.cursor);
      if (generation === this.generation) {
        this.items = appendPage(this.items, itemsOf(page));
        this.cursor = nextOf(page);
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
   * Reads only the newest pages, until one holds a photo the list already has (or the end), and
   * merges them: what a backup adds arrives at the top.
   */
  refreshTop = (): Promise<void> => this.#refresh('top');

  // One refresh at a time; one asked for while another runs is owed and runs after it, since the
  // running one may have read its pages before the change. A full one covers a top one.
  async #refresh(kind: 'full' | 'top'): Promise<void> {
    if (!this.loaded) {
      // Before any first page there is nothing to refresh: the first page will be read after it.
      if (this.loading && this.#owed !== 'full') this.#owed = kind;
      return;
    }
    if (this.refreshBusy) {
      if (this.#owed !== 'full') this.#owed = kind;
      return;
    }
    this.refreshBusy = true;
    try {
      await this.#read(kind);
    } finally {
      this.refreshBusy = false;
      const owed = this.#owed;
      this.#owed = null;
      if (owed !== null) void this.#refresh(owed);
    }
  }

  async #read(kind: 'full' | 'top'): Promise<void> {
    const generation = this.generation;
    try {
      const held = new Set(this.items.map((item) => item.hash));
      const target = this.items.length + TIMELINE_PAGE_SIZE;
      const window: TimelineItem[] = [];
      let cursor: unknown = null;
      let reachedEnd = false;
      while (kind === 'top' || window.length < target) {
        const page = await this.#page(cursor);
        const items = itemsOf(page);
        window.push(...items);
        cursor = nextOf(page);
        if (cursor === null) {
          reachedEnd = true;
          break;
        }
        if (items.length === 0) break;
        // The top reads on to the first photo the list holds; over a list that holds none, one
        // page is the top, and the pages after it are the grid's to ask for as it scrolls.
        if (kind === 'top' && (held.size === 0 || items.some((item) => held.has(item.hash)))) break;
      }
      if (generation !== this.generation) return;
      const wasEmpty = this.items.length === 0;
      const merged = mergeTimeline(this.items, window, reachedEnd);
      if (merged.added !== 0 || merged.updated !== 0 || merged.removed !== 0) {
        this.items = merged.items;
        // Over an empty list the window is the list: its next page is the list's next page.
        if (reachedEnd || wasEmpty) this.cursor = reachedEnd ? null : cursor;
      }
    } catch {
      // A failed refresh leaves the list as it was.
    }
  }

  /** A backup adds at the top; anything else the service says changed is read again in full. */
  timelineChanged(event: string): void {
    if (event === 'timeline.invalidated') void this.refresh();
    else void this.refreshTop();
  }

  /** Back from a stop: a loaded list is merged again from the top, an empty one starts over. */
  serviceReturned(): void {
    if (this.items.length > 0) void this.refresh();
    else this.reset();
  }

  reset = (): void => {
    this.generation += 1;
    this.#owed = null;
    this.loaded = false;
    this.items = [];
    this.cursor = null;
  };
}
