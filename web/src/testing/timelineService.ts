import { expect } from 'vitest';
import type { DaemonCall } from '../lib/daemon';
import { compareTimelineItems, insertTimelineItem, type TimelineItem } from '../components/photos/timeline';
import { TimelineState } from '../components/photos/timelineState.svelte';

export type Cursors = 'position' | 'key';
export type TimelineEvent = 'activity.appended' | 'device.changed' | 'timeline.invalidated';

export const photo = (hash: string, taken_at: number): TimelineItem => ({ hash, taken_at });

interface Held {
  cursor: unknown;
  limit: number;
  // Answers read when the call arrived; otherwise read when it is answered (the service took its time).
  early: { items: TimelineItem[]; next: unknown } | null;
  // Asked while the service was away: it fails whenever it is answered.
  lost: boolean;
  resolve: (page: unknown) => void;
  reject: (error: unknown) => void;
}

/**
 * The service's timeline as the stand-in keeps it: newest first, equal times by hash, pages of what
 * was asked for, and either kind of cursor a service may hand out (a position in the list, or the
 * last item's key). Every call is held until the test answers it, in any order.
 */
export class FakeTimelineService {
  readonly all: TimelineItem[] = [];
  readonly held: Held[] = [];
  #hashes = new Set<string>();
  up = true;
  calls = 0;
  // Read answers the moment each call arrives, rather than when it is answered.
  early = false;

  constructor(readonly cursors: Cursors) {}

  add(items: readonly TimelineItem[]): void {
    for (const item of items) {
      if (this.#hashes.has(item.hash)) continue;
      this.#hashes.add(item.hash);
      insertTimelineItem(this.all, { ...item });
    }
  }

  remove(hashes: readonly string[]): void {
    const gone = new Set(hashes);
    for (let i = this.all.length - 1; i >= 0; i--) if (gone.has(this.all[i].hash)) this.all.splice(i, 1);
    for (const hash of hashes) this.#hashes.delete(hash);
  }

  page(cursor: unknown, limit: number): { items: TimelineItem[]; next: unknown } {
    let start = 0;
    if (cursor !== null && this.cursors === 'position') start = Number(cursor);
    else if (cursor !== null) {
      const [taken_at, hash] = JSON.parse(String(cursor)) as [number, string];
      const after = photo(hash, taken_at);
      while (start < this.all.length && compareTimelineItems(this.all[start], after) <= 0) start += 1;
    }
    const items = this.all.slice(start, start + limit).map((item) => ({ ...item }));
    const end = start + items.length;
    const last = items[items.length - 1];
    const next =
      end >= this.all.length ? null : this.cursors === 'position' ? String(end) : JSON.stringify([last.taken_at, last.hash]);
    return { items, next };
  }

  call = ((method: string, args: { cursor: unknown; limit: number }) => {
    if (method !== 'timeline.page') return Promise.reject(new Error(`unexpected ${method}`));
    this.calls += 1;
    return new Promise((resolve, reject) => {
      this.held.push({
        cursor: args.cursor,
        limit: args.limit,
        early: this.up && this.early ? this.page(args.cursor, args.limit) : null,
        lost: !this.up,
        resolve,
        reject,
      });
    });
  }) as unknown as DaemonCall;

  /** Answers the held call at `index` (modulo how many are held); false when none is held. */
  answer(index = 0): boolean {
    if (this.held.length === 0) return false;
    const [call] = this.held.splice(index % this.held.length, 1);
    if (call.early !== null) call.resolve(call.early);
    else if (call.lost || !this.up) call.reject(new Error('the service is away'));
    else call.resolve(this.page(call.cursor, call.limit));
    return true;
  }
}

/** One step of the service, the user or the grid, as a row of a table or a command of the model. */
export type Step =
  | { add: TimelineItem[]; tell?: TimelineEvent | null }
  | { remove: string[] }
  | { tell: TimelineEvent }
  | { away: true }
  | { back: true }
  | { answer: number }
  | { refresh: true }
  | { leave: true }
  | { open: true }
  | { scroll: number };

// Tiles the grid draws at a time, and how close to the list's end its sentinel comes in reach.
export const SCREEN = 30;
export const REACH = 20;

// Long enough for every answer's continuation to run (the state awaits nothing but its calls).
async function microtasks(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

/**
 * The Photos page around a `TimelineState` as the grid drives it: the first page while it is shown,
 * what it draws told after every change (the view anchored on the tile at its top), and the next
 * page whenever the sentinel is in reach.
 */
export class TimelineDriver {
  readonly service: FakeTimelineService;
  readonly timeline: TimelineState;
  shown = true;
  // The tile at the top of the view, and its place when last seen.
  #anchor: string | null = null;
  #at = 0;
  // Changes made while the service could not tell of them: the event that will.
  #untold: TimelineEvent | null = null;

  constructor(cursors: Cursors) {
    this.service = new FakeTimelineService(cursors);
    this.timeline = new TimelineState(this.service.call);
  }

  /** Where the view's top is in the list. */
  get at(): number {
    const items = this.timeline.items;
    if (this.#anchor !== null) {
      const i = items.findIndex((item) => item.hash === this.#anchor);
      if (i >= 0) this.#at = i;
    }
    this.#at = Math.max(0, Math.min(this.#at, items.length - 1));
    return this.#at;
  }

  // What the page's effects do after any change.
  react(): void {
    const t = this.timeline;
    if (!this.shown) return;
    if (!t.loaded && !t.loading) void t.loadFirstPage();
    if (!t.loaded) return;
    const items = t.items;
    if (items.length === 0) {
      t.viewing(null);
      return;
    }
    const at = this.at;
    this.#anchor = items[at].hash;
    const last = Math.min(items.length, at + SCREEN) - 1;
    t.viewing(items[at].hash, items[last].hash);
    if (at + SCREEN + REACH >= items.length && t.cursor !== null) void t.loadNextPage();
  }

  #tell(event: TimelineEvent): void {
    if (this.service.up) this.timeline.timelineChanged(event);
    else this.#untold = this.#untold ?? event;
  }

  async step(step: Step): Promise<void> {
    const t = this.timeline;
    const s = this.service;
    if ('add' in step) {
      s.add(step.add);
      if (step.tell !== null) this.#tell(step.tell ?? 'activity.appended');
      else this.#untold = this.#untold ?? 'activity.appended';
    } else if ('remove' in step) {
      // The service tells of a removal as a change in full.
      s.remove(step.remove);
      this.#untold = null;
      this.#tell('timeline.invalidated');
    } else if ('tell' in step) {
      if (s.up) {
        this.#untold = null;
        t.timelineChanged(step.tell);
      }
    } else if ('away' in step) {
      s.up = false;
    } else if ('back' in step) {
      if (!s.up) {
        s.up = true;
        this.#untold = null;
        t.serviceReturned();
      }
    } else if ('answer' in step) {
      s.answer(step.answer);
    } else if ('refresh' in step) {
      t.reset();
      this.#anchor = null;
      this.#at = 0;
    } else if ('leave' in step) {
      this.shown = false;
      t.viewing(null);
    } else if ('open' in step) {
      // The page's elements are built anew, the card scrolled to the top.
      this.shown = true;
      this.#anchor = null;
      this.#at = 0;
    } else {
      this.#anchor = t.items[Math.max(0, Math.min(step.scroll, t.items.length - 1))]?.hash ?? null;
      this.#at = step.scroll;
    }
    await microtasks();
    this.react();
    await microtasks();
    this.expectWhole();
  }

  /** Each hash once, in timeline order. */
  expectWhole(): void {
    const items = this.timeline.items;
    for (let i = 1; i < items.length; i++) {
      if (compareTimelineItems(items[i - 1], items[i]) >= 0) {
        expect.fail(`${items[i - 1].hash} (${items[i - 1].taken_at}) shown before ${items[i].hash} (${items[i].taken_at})`);
      }
    }
  }

  /** Every call answered as it comes, the grid reacting, until nothing is left to ask. */
  async settle(): Promise<void> {
    for (let rounds = 0; rounds < 100_000; rounds++) {
      this.react();
      await microtasks();
      if (!this.service.answer()) {
        await microtasks();
        if (this.service.held.length === 0) return;
      }
      await microtasks();
      this.expectWhole();
    }
    throw new Error('the timeline never settled');
  }

  /**
   * The service back and every change told, all answered; then one scroll from the top, as the
   * grid scrolls: it must leave exactly the service's list.
   */
  async scrollFromTheTop(): Promise<void> {
    if (!this.service.up) await this.step({ back: true });
    if (this.#untold !== null) await this.step({ tell: this.#untold });
    this.shown = true;
    await this.settle();
    this.#anchor = null;
    this.#at = 0;
    for (let guard = 0; guard < 10_000; guard++) {
      await this.settle();
      const t = this.timeline;
      if (this.#at + SCREEN >= t.items.length && t.cursor === null) break;
      this.#at = Math.min(this.#at + SCREEN, t.items.length - 1);
      this.#anchor = t.items[this.#at]?.hash ?? null;
    }
    expect(this.timeline.items.map((item) => item.hash)).toEqual(this.service.all.map((item) => item.hash));
  }
}
