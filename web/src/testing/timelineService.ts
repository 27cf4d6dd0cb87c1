import { expect } from 'vitest';
import type { DaemonCall } from '../lib/daemon';
import { compareTimelineItems, type TimelineItem } from '../components/photos/timeline';
import { TimelineState, type Schedule } from '../components/photos/timelineState.svelte';

export type Cursors = 'position' | 'key';
export type TimelineEvent = 'activity.appended' | 'device.changed' | 'timeline.invalidated';

export const photo = (hash: string, taken_at: number | null): TimelineItem => ({ hash, taken_at });

/**
 * Orders a service may list its timeline in, newest first both: the page's own; equal times by hash
 * descending and undated photos after every dated one, those before 1970 too.
 */
export type ServiceOrder = 'page' | 'service';
const dated = (item: TimelineItem) => (typeof item.taken_at === 'number' ? item.taken_at : Number.NEGATIVE_INFINITY);
export const ORDERS: Record<ServiceOrder, (a: TimelineItem, b: TimelineItem) => number> = {
  page: compareTimelineItems,
  service: (a, b) =>
    dated(a) !== dated(b) ? (dated(a) > dated(b) ? -1 : 1) : a.hash === b.hash ? 0 : a.hash > b.hash ? -1 : 1,
};

/** The state's pauses, run when the test lets time pass. */
export class FakeSchedule {
  readonly pending: { ms: number; fn: () => void }[] = [];
  readonly asked: number[] = [];
  schedule: Schedule = (ms, fn) => {
    const entry = { ms, fn };
    this.pending.push(entry);
    this.asked.push(ms);
    return () => {
      const at = this.pending.indexOf(entry);
      if (at >= 0) this.pending.splice(at, 1);
    };
  };
  /** Runs the pause that ends first; false when none runs. */
  pass(): boolean {
    if (this.pending.length === 0) return false;
    let first = 0;
    for (let i = 1; i < this.pending.length; i++) if (this.pending[i].ms < this.pending[first].ms) first = i;
    const [entry] = this.pending.splice(first, 1);
    entry.fn();
    return true;
  }
}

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
 * The service's timeline as the stand-in keeps it: in its order (by default the page's), pages of
 * what was asked for, and either kind of cursor a service may hand out (a position in the list, or
 * the last item's key). Every call is held until the test answers it, in any order, or times it out.
 */
export class FakeTimelineService {
  readonly all: TimelineItem[] = [];
  readonly held: Held[] = [];
  #hashes = new Set<string>();
  up = true;
  calls = 0;
  // Read answers the moment each call arrives, rather than when it is answered.
  early = false;

  readonly compare: (a: TimelineItem, b: TimelineItem) => number;

  constructor(
    readonly cursors: Cursors,
    readonly order: ServiceOrder = 'page',
  ) {
    this.compare = ORDERS[order];
  }

  add(items: readonly TimelineItem[]): void {
    for (const item of items) {
      if (this.#hashes.has(item.hash)) continue;
      this.#hashes.add(item.hash);
      let low = 0;
      let high = this.all.length;
      while (low < high) {
        const mid = (low + high) >>> 1;
        if (this.compare(this.all[mid], item) <= 0) low = mid + 1;
        else high = mid;
      }
      this.all.splice(low, 0, { ...item });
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
      while (start < this.all.length && this.compare(this.all[start], after) <= 0) start += 1;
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

  /** The held call at `index` times out, the service up or not; false when none is held. */
  timeOut(index = 0): boolean {
    if (this.held.length === 0) return false;
    const [call] = this.held.splice(index % this.held.length, 1);
    call.reject(new Error('timed out'));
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
  | { timeOut: number }
  | { wait: true }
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
  readonly time = new FakeSchedule();
  shown = true;
  // The tile at the top of the view, and its place when last seen.
  #anchor: string | null = null;
  #at = 0;
  // Changes made while the service could not tell of them: the event that will.
  #untold: TimelineEvent | null = null;

  constructor(cursors: Cursors, order: ServiceOrder = 'page') {
    this.service = new FakeTimelineService(cursors, order);
    this.timeline = new TimelineState(this.service.call, this.time.schedule);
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
      // A first page that failed: its note is in view where the grid would be, and asks again.
      if (t.more) void t.loadNextPage();
      return;
    }
    const at = this.at;
    this.#anchor = items[at].hash;
    const last = Math.min(items.length, at + SCREEN) - 1;
    t.viewing(items[at].hash, items[last].hash);
    if (at + SCREEN + REACH >= items.length && t.more) void t.loadNextPage();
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
    } else if ('timeOut' in step) {
      s.timeOut(step.timeOut);
    } else if ('wait' in step) {
      this.time.pass();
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

  /**
   * Each hash once, and no photo below one dated older. Photos of one time and undated ones stand
   * as the service listed them, which a change not yet told may have moved.
   */
  expectWhole(): void {
    const items = this.timeline.items;
    const hashes = new Set(items.map((item) => item.hash));
    if (hashes.size !== items.length) expect.fail('a photo shown twice');
    const dated = items.filter((item) => typeof item.taken_at === 'number');
    for (let i = 1; i < dated.length; i++) {
      if (dated[i - 1].taken_at! < dated[i].taken_at!) {
        expect.fail(`${dated[i - 1].hash} (${dated[i - 1].taken_at}) shown before ${dated[i].hash} (${dated[i].taken_at})`);
      }
    }
  }

  /** Every call answered as it comes and every pause waited out, the grid reacting, until nothing is left to ask. */
  async settle(): Promise<void> {
    for (let rounds = 0; rounds < 100_000; rounds++) {
      this.react();
      await microtasks();
      if (!this.service.answer()) {
        await microtasks();
        // While the service is away a pause ends in another failure: only its return ends the wait.
        if (this.service.held.length === 0 && (!this.service.up || !this.time.pass())) return;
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
      if (this.#at + SCREEN >= t.items.length && !t.more) break;
      this.#at = Math.min(this.#at + SCREEN, t.items.length - 1);
      this.#anchor = t.items[this.#at]?.hash ?? null;
    }
    expect(this.timeline.items.map((item) => item.hash)).toEqual(this.service.all.map((item) => item.hash));
  }
}
