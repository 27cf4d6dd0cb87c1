import { describe, expect, it, vi } from 'vitest';
import type { DaemonCall } from '../../lib/daemon';
import { TimelineState } from './timelineState.svelte';
import { createThumbLoader, ThumbCache, type ThumbEnv } from './thumbLoader';
import { compareTimelineItems, insertTimelineItem, type TimelineItem } from './timeline';

const items = (from: number, count: number): TimelineItem[] =>
  Array.from({ length: count }, (_, i) => ({ hash: `h${String(from + i).padStart(4, '0')}`, taken_at: 10_000 - from - i }));

/** A timeline service whose answers the test releases one by one. */
function pagedService(all: TimelineItem[]) {
  const pending: (() => void)[] = [];
  const requests: unknown[] = [];
  let fail = false;
  const call = ((method: string, args: { cursor: number | null; limit: number }) => {
    requests.push(args.cursor);
    return new Promise((resolve, reject) => {
      pending.push(() => {
        if (fail) return reject('gone');
        const start = args.cursor ?? 0;
        const next = start + args.limit < all.length ? start + args.limit : null;
        resolve({ items: all.slice(start, start + args.limit), next });
      });
    });
  }) as unknown as DaemonCall;
  return {
    call,
    requests,
    setFail: (value: boolean) => (fail = value),
    async releaseOne() {
      pending.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    },
    async release() {
      while (pending.length > 0) {
        pending.shift()!();
        await Promise.resolve();
        await new Promise((r) => setTimeout(r, 0));
      }
    },
  };
}

describe('timeline loading', () => {
  it('drops an answer that arrives after a reset and loads again from the top', async () => {
    const service = pagedService(items(0, 150));
    const timeline = new TimelineState(service.call);
    const first = timeline.loadFirstPage();
    timeline.reset();
    await service.release();
    await first;
    expect([timeline.loaded, timeline.items.length, timeline.loading]).toEqual([false, 0, false]);
    const again = timeline.loadFirstPage();
    await service.release();
    await again;
    expect([timeline.loaded, timeline.items.length, timeline.cursor]).toEqual([true, 60, 60]);
  });

  it('pages to the end, and a failed page ends paging but keeps the items', async () => {
    const service = pagedService(items(0, 150));
    const timeline = new TimelineState(service.call);
    const steps = [timeline.loadFirstPage()];
    await service.release();
    steps.push(timeline.loadNextPage());
    void timeline.loadNextPage(); // dropped: one request at a time
    await service.release();
    expect(service.requests).toEqual([null, 60]);
    service.setFail(true);
    steps.push(timeline.loadNextPage());
    await service.release();
    await Promise.all(steps);
    expect([timeline.items.length, timeline.cursor]).toEqual([120, null]);
  });

  it('refreshes the loaded count plus a page, merges, and owes one more for those asked meanwhile', async () => {
    const all = items(0, 200);
    const service = pagedService(all);
    const timeline = new TimelineState(service.call);
    void timeline.refresh(); // before the first page: nothing
    const first = timeline.loadFirstPage();
    await service.release();
    await first;
    const before = timeline.items;
    all.unshift({ hash: 'new', taken_at: 20_000 });
    const refresh = timeline.refresh();
    // A photo arrives after the refresh has read its first page: the two asked meanwhile make one
    // more pass, after it.
    await service.releaseOne();
    all.unshift({ hash: 'late', taken_at: 30_000 });
    void timeline.refresh();
    void timeline.refreshTop();
    await service.release();
    await refresh;
    expect(service.requests).toEqual([null, null, 60, null, 60, 120]);
    expect(timeline.items.slice(0, 2).map((item) => item.hash)).toEqual(['late', 'new']);
    expect(timeline.items[2]).toBe(before[0]);
    // The window reaches a page beyond the loaded items, and what it brings is inserted too.
    expect(timeline.items.length).toBe(180);
  });

  const arrivals = [
    { name: 'one photo reads the newest page only', added: 1, requests: [null], length: 61 },
    { name: 'more than a page of photos reads on to the first known one', added: 70, requests: [null, 60], length: 130 },
  ];
  for (const c of arrivals) {
    it(`refreshes the top after a backup: ${c.name}`, async () => {
      const all = items(0, 500);
      const service = pagedService(all);
      const timeline = new TimelineState(service.call);
      const first = timeline.loadFirstPage();
      await service.release();
      await first;
      all.unshift(...Array.from({ length: c.added }, (_, i) => ({ hash: `new${i}`, taken_at: 20_000 - i })));
      service.requests.length = 0;
      timeline.timelineChanged('activity.appended');
      await service.release();
      expect(service.requests).toEqual(c.requests);
      expect(timeline.items.length).toBe(c.length);
      expect(timeline.items.filter((item) => item.hash.startsWith('new'))).toHaveLength(c.added);
      expect(timeline.cursor).toBe(60);
    });
  }

  it('owes a change told while the first page loads, and reads one page over an empty list', async () => {
    const all = items(0, 200);
    const service = pagedService(all);
    const timeline = new TimelineState(service.call);
    const first = timeline.loadFirstPage();
    // A photo's event arrives while the first page is on its way, which the service read before it.
    timeline.timelineChanged('activity.appended');
    await service.releaseOne();
    await first;
    all.unshift({ hash: 'new', taken_at: 20_000 });
    await service.release();
    expect([timeline.items[0].hash, timeline.items.length]).toEqual(['new', 61]);
    expect(service.requests).toEqual([null, null]);

    // A loaded list that is empty (the first page failed): a backup's event reads the newest page,
    // not the whole timeline, and the grid pages on from there.
    const empty = new TimelineState(service.call);
    service.setFail(true);
    const failed = empty.loadFirstPage();
    await service.release();
    await failed;
    service.setFail(false);
    service.requests.length = 0;
    empty.timelineChanged('activity.appended');
    await service.release();
    expect([service.requests, empty.items.length, empty.cursor]).toEqual([[null], 60, 60]);
    const next = empty.loadNextPage();
    await service.release();
    await next;
    expect(empty.items.length).toBe(120);
  });

  it('leaves the list object alone when a refresh finds nothing new', async () => {
    const service = pagedService(items(0, 50));
    const timeline = new TimelineState(service.call);
    const first = timeline.loadFirstPage();
    await service.release();
    await first;
    const unchanged = timeline.items;
    const quiet = timeline.refresh();
    await service.release();
    await quiet;
    expect(timeline.items).toBe(unchanged);
  });
});

/**
 * A timeline service that answers at once, in the service's order, with either kind of cursor a
 * service may hand out: a position in the list, or the last item's key.
 */
function liveService(cursors: 'position' | 'key') {
  const all: TimelineItem[] = [];
  let calls = 0;
  const keyOf = (item: TimelineItem) => `${item.taken_at}:${item.hash}`;
  const call = (async (_method: string, args: { cursor: string | null; limit: number }) => {
    calls += 1;
    let start = 0;
    if (args.cursor !== null) {
      if (cursors === 'position') start = Number(args.cursor);
      else {
        const [taken, hash] = args.cursor.split(':');
        const after = { hash, taken_at: Number(taken) };
        while (start < all.length && compareTimelineItems(all[start], after) <= 0) start += 1;
      }
    }
    const items = all.slice(start, start + args.limit);
    const more = start + items.length < all.length;
    const next = !more ? null : cursors === 'position' ? String(start + items.length) : keyOf(items[items.length - 1]);
    return { items: items.map((item) => ({ ...item })), next };
  }) as unknown as DaemonCall;
  return {
    call,
    all,
    calls: () => calls,
    add(batch: TimelineItem[]) {
      for (const item of batch) insertTimelineItem(all, item);
    },
  };
}

const photo = (hash: string, taken_at: number): TimelineItem => ({ hash, taken_at });
const run = (prefix: string, count: number, newest: number, step = 1) =>
  Array.from({ length: count }, (_, i) => photo(`${prefix}${String(i).padStart(4, '0')}`, newest - i * step));

// Whatever the refreshes it started owe to one another has run.
async function settle(timeline: TimelineState) {
  do await new Promise((resolve) => setTimeout(resolve, 0));
  while (timeline.refreshBusy || timeline.loading);
}

function expectOnce(timeline: TimelineState) {
  const hashes = timeline.items.map((item) => item.hash);
  expect(new Set(hashes).size, 'a photo shown twice').toBe(hashes.length);
}

// As the grid does: a screen of tiles at a time from the top, each screen told to the timeline,
// and the next page asked for at the end of the list.
const SCREEN = 30;
async function scrollThrough(timeline: TimelineState) {
  for (let at = 0, steps = 0; steps < 10_000; steps++) {
    if (at >= timeline.items.length) {
      if (timeline.cursor === null) return;
      await timeline.loadNextPage();
      await settle(timeline);
      expectOnce(timeline);
      continue;
    }
    const shown = timeline.items.slice(at, at + SCREEN);
    timeline.viewing(shown[0].hash, shown[shown.length - 1].hash);
    await settle(timeline);
    expectOnce(timeline);
    at += SCREEN;
  }
  throw new Error('the scroll never reached the end');
}

describe('photos a backup adds, in whatever order their capture dates come', () => {
  const arrivals: {
    name: string;
    library: TimelineItem[];
    pages: number;
    batches: TimelineItem[][];
  }[] = [
    {
      // A new user's first backup: the phone sends its newest photos first, ten to an event.
      name: 'newest first into an empty list',
      library: [],
      pages: 1,
      batches: Array.from({ length: 15 }, (_, b) => run(`b${b}-`, 10, 100_000 - b * 10)),
    },
    {
      name: 'one older than everything, after the list was read to its end',
      library: run('h', 100, 50_000),
      pages: 2,
      batches: [[photo('older', 1_000)]],
    },
    {
      name: 'one inside the loaded range, below the first page',
      library: run('h', 150, 50_000, 10),
      pages: 2,
      batches: [[photo('inside', 50_000 - 80 * 10 - 5)]],
    },
    {
      name: 'many older ones in batches after 70 were loaded',
      library: run('h', 70, 50_000),
      pages: 2,
      batches: Array.from({ length: 10 }, (_, b) => run(`o${b}-`, 20, 40_000 - b * 20)),
    },
  ];
  for (const cursors of ['position', 'key'] as const) {
    it.each(arrivals)(`$name (cursors by ${cursors})`, async ({ library, pages, batches }) => {
      const service = liveService(cursors);
      service.add(library);
      const timeline = new TimelineState(service.call);
      await timeline.loadFirstPage();
      for (let page = 1; page < pages; page++) await timeline.loadNextPage();
      // The user looks at the top while the backup runs.
      const top = timeline.items.slice(0, SCREEN);
      if (top.length > 0) timeline.viewing(top[0].hash, top[top.length - 1].hash);
      for (const batch of batches) {
        service.add(batch);
        timeline.timelineChanged('activity.appended');
        await settle(timeline);
        expectOnce(timeline);
      }
      await scrollThrough(timeline);
      expect(timeline.items.map((item) => item.hash)).toEqual(service.all.map((item) => item.hash));
    });
  }

  it('asks nothing more for stale pages in view while the service fails, until the next change', async () => {
    const service = liveService('position');
    service.add(run('h', 150, 50_000, 10));
    let failing = false;
    let asked = 0;
    const call = ((method: string, args: unknown) => {
      asked += 1;
      return failing ? Promise.reject(new Error('gone')) : service.call(method, args as never);
    }) as DaemonCall;
    const timeline = new TimelineState(call);
    await timeline.loadFirstPage();
    await timeline.loadNextPage();
    service.add([photo('inside', 50_000 - 80 * 10 - 5)]);
    failing = true;
    timeline.timelineChanged('activity.appended');
    await settle(timeline);
    const before = asked;
    for (let i = 0; i < 5; i++) {
      timeline.viewing(timeline.items[70 + i].hash, timeline.items[90 + i].hash);
      await settle(timeline);
    }
    expect(asked - before).toBe(0);
    failing = false;
    timeline.timelineChanged('device.changed');
    await settle(timeline);
    timeline.viewing(timeline.items[70].hash, timeline.items[90].hash);
    await settle(timeline);
    expect(timeline.items.map((item) => item.hash)).toContain('inside');
  });

  // The cost of one backup's event, in timeline pages read, at 100,000 photos: with the first page
  // loaded, and with 100 pages (6,000 photos) loaded and the user looking where the photo lands.
  const DEEP = 100;
  const costs: { name: string; pages: number; added: TimelineItem; view: number; most: number }[] = [
    { name: 'a new photo, first page loaded', pages: 1, added: photo('new', 200_000), view: 0, most: 1 },
    { name: 'a new photo, 100 pages loaded', pages: DEEP, added: photo('new', 200_000), view: 0, most: 1 },
    {
      name: 'a photo in the middle, 100 pages loaded',
      pages: DEEP,
      added: photo('mid', 150_000 - 3_000.5),
      view: 2_985,
      most: 3,
    },
  ];
  it.each(costs)('reads a few pages per event at 100,000 photos: $name', async ({ pages, added, view, most }) => {
    const service = liveService('position');
    service.add(run('h', 100_000, 150_000));
    const timeline = new TimelineState(service.call);
    await timeline.loadFirstPage();
    for (let page = 1; page < pages; page++) await timeline.loadNextPage();
    timeline.viewing(timeline.items[view].hash, timeline.items[view + SCREEN - 1].hash);
    await settle(timeline);
    const before = service.calls();
    service.add([added]);
    timeline.timelineChanged('activity.appended');
    await settle(timeline);
    const calls = service.calls() - before;
    console.info(`pages read for one event at 100,000 photos, ${timeline.items.length} loaded: ${calls}`);
    expect(calls).toBeLessThanOrEqual(most);
    expect(timeline.items.some((item) => item.hash === added.hash)).toBe(true);
    expectOnce(timeline);
  });

});

describe('timeline answers', () => {
  it('leaves out entries without a hash and repeated hashes of a page', async () => {
    const call = (async () => ({
      items: [{ hash: 'a', taken_at: 3 }, null, { taken_at: 2 }, { hash: 7 }, { hash: 'a', taken_at: 3 }, { hash: 'b' }],
    })) as unknown as DaemonCall;
    const timeline = new TimelineState(call);
    await timeline.loadFirstPage();
    expect(timeline.items.map((i) => i.hash)).toEqual(['a', 'b']);
    expect(timeline.cursor).toBeNull();
  });
});

describe('thumbnail retries', () => {
  function harness(answers: (() => unknown)[], cache?: ThumbCache) {
    const calls: unknown[] = [];
    const timers: { ms: number; fn: () => void }[] = [];
    const visible: (() => void)[] = [];
    const shown: string[] = [];
    let failed = 0;
    const env: ThumbEnv = {
      call: async (_method, args) => {
        calls.push(args);
        return answers.shift()!();
      },
      schedule: (ms, fn) => {
        timers.push({ ms, fn });
        return () => {};
      },
      whenVisible: (fn) => {
        visible.push(fn);
        return () => visible.splice(visible.indexOf(fn), 1);
      },
      onSrc: (src) => shown.push(src),
      onFailed: () => (failed += 1),
      cache,
    };
    const loader = createThumbLoader(env, { hash: () => 'h1', size: () => 256 });
    const settle = () => new Promise((r) => setTimeout(r, 0));
    return { loader, calls, timers, visible, shown, failed: () => failed, settle };
  }

  it('asks for a placeholder again once, after its delay and when visible', async () => {
    const t = harness([
      () => ({ jpeg_base64: 'P1', placeholder: true, retry_after_ms: 1500 }),
      () => ({ jpeg_base64: 'P2', placeholder: true, retry_after_ms: 1500 }),
    ]);
    await t.loader.load();
    expect(t.timers.map((x) => x.ms)).toEqual([1500]);
    t.timers[0].fn();
    expect(t.calls).toHaveLength(1);
    t.visible.shift()!();
    await t.settle();
    expect(t.calls).toEqual([{ hash: 'h1', size: 256 }, { hash: 'h1', size: 256 }]);
    expect(t.shown).toEqual(['data:image/jpeg;base64,P1', 'data:image/jpeg;base64,P2']);
    expect(t.timers).toHaveLength(1);
  });

  it.each([[0], [undefined], ['1500']])('never retries a placeholder with retry_after_ms %s', async (ms) => {
    const t = harness([() => ({ jpeg_base64: 'P', placeholder: true, retry_after_ms: ms })]);
    await t.loader.load();
    expect(t.timers).toEqual([]);
  });

  it('retries a failed thumbnail after the service returns, when visible, and not once disposed', async () => {
    const t = harness([
      () => Promise.reject('down'),
      () => ({ jpeg_base64: 'OK' }),
    ]);
    await t.loader.load();
    expect(t.failed()).toBe(1);
    t.loader.retryFailed();
    t.loader.retryFailed();
    expect(t.visible).toHaveLength(1);
    t.visible.shift()!();
    await t.settle();
    expect(t.shown).toEqual(['data:image/jpeg;base64,OK']);
    t.loader.retryFailed();
    expect(t.visible).toHaveLength(0);

    const d = harness([() => Promise.reject('down')]);
    await d.loader.load();
    d.loader.retryFailed();
    d.loader.dispose();
    expect(d.visible).toHaveLength(0);
    const late = harness([() => new Promise((r) => setTimeout(() => r({ jpeg_base64: 'late' }), 0))]);
    const pending = late.loader.load();
    late.loader.dispose();
    await pending;
    expect(late.shown).toEqual([]);
    vi.restoreAllMocks();
  });

  it('keeps shown thumbnails for the next tile of the same photo, but not placeholders', async () => {
    const cache = new ThumbCache();
    const first = harness([() => ({ jpeg_base64: 'J1' })], cache);
    await first.loader.load();
    const again = harness([], cache);
    await again.loader.load();
    expect([again.calls, again.shown]).toEqual([[], ['data:image/jpeg;base64,J1']]);
    const placeholder = new ThumbCache();
    await harness([() => ({ jpeg_base64: 'P', placeholder: true })], placeholder).loader.load();
    expect(placeholder.size).toBe(0);
  });
});

describe('the thumbnail cache', () => {
  it('holds at most its limit, letting the least recently shown go first', () => {
    const cache = new ThumbCache(3);
    for (const key of ['a', 'b', 'c']) cache.keep(key, `src-${key}`);
    expect(cache.get('a')).toBe('src-a');
    cache.keep('d', 'src-d');
    expect([cache.size, cache.get('b'), cache.get('a'), cache.get('c'), cache.get('d')]).toEqual([3, undefined, 'src-a', 'src-c', 'src-d']);
    cache.keep('c', 'src-c2');
    cache.keep('e', 'src-e');
    expect([cache.get('a'), cache.get('c'), cache.get('e')]).toEqual([undefined, 'src-c2', 'src-e']);
  });

  it('lets its thumbnails go when the window is hidden, not when it shows, and stops listening when told', () => {
    const doc = Object.assign(new EventTarget(), { hidden: false });
    const cache = new ThumbCache(3);
    const stop = cache.releaseWhenHidden(doc);
    const shown = (hidden: boolean) => {
      doc.hidden = hidden;
      doc.dispatchEvent(new Event('visibilitychange'));
    };
    cache.keep('a', 'src-a');
    shown(false);
    expect(cache.get('a')).toBe('src-a');
    shown(true);
    expect([cache.size, cache.get('a')]).toEqual([0, undefined]);
    cache.keep('b', 'src-b');
    stop();
    shown(true);
    expect(cache.get('b')).toBe('src-b');
  });
});
