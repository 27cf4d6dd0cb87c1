import { describe, expect, it, vi } from 'vitest';
import type { DaemonCall } from '../../lib/daemon';
import type { AppPart } from '../../lib/app.svelte';
import { TimelineState } from './timelineState.svelte';
import { photosView } from './photosView';
import { translate } from '../../lib/i18n';
import type { ServiceRecord } from '../../lib/serviceState';
import { createThumbLoader, ThumbCache, type ThumbEnv } from './thumbLoader';
import { compareTimelineItems, insertTimelineItem, type TimelineItem } from './timeline';
import { FakeSchedule, FakeTimelineService, TimelineDriver, type Cursors, type ServiceOrder, type Step } from '../../testing/timelineService';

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

  it('pages to the end; a failed page keeps the items and the cursor and asks nothing during its pause; the return reads from the top', async () => {
    const service = pagedService(items(0, 150));
    const timeline = new TimelineState(service.call, new FakeSchedule().schedule);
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
    expect([timeline.items.length, timeline.cursor]).toEqual([120, 120]);
    steps.push(timeline.loadNextPage());
    expect(service.requests).toEqual([null, 60, 120]);
    service.setFail(false);
    // Back: the list is read again from the top (nothing drawn: one page), and paging goes on.
    timeline.serviceReturned();
    await service.release();
    expect([timeline.items.length, timeline.cursor]).toEqual([60, 60]);
    while (timeline.cursor !== null) {
      steps.push(timeline.loadNextPage());
      await service.release();
    }
    await Promise.all(steps);
    expect(timeline.items.length).toBe(150);
  });

  it('refreshes from the top through what the grid draws, in place of the list, and owes one more for those asked meanwhile', async () => {
    const all = items(0, 200);
    const service = pagedService(all);
    const timeline = new TimelineState(service.call);
    void timeline.refresh(); // before the first page: nothing
    const first = timeline.loadFirstPage();
    await service.release();
    await first;
    const next = timeline.loadNextPage();
    await service.release();
    await next;
    const before = timeline.items;
    timeline.viewing(before[0].hash, before[89].hash);
    all.unshift({ hash: 'new', taken_at: 20_000 });
    const refresh = timeline.refresh();
    // A photo arrives after the refresh has read its first page: the two asked meanwhile make one
    // more pass, after it.
    await service.releaseOne();
    all.unshift({ hash: 'late', taken_at: 30_000 });
    void timeline.refresh();
    void timeline.refresh();
    await service.release();
    await refresh;
    expect(service.requests).toEqual([null, 60, null, 60, null, 60]);
    expect(timeline.items.slice(0, 2).map((item) => item.hash)).toEqual(['late', 'new']);
    expect(timeline.items[2]).toBe(before[0]);
    // The window ends with the page that passes the last item drawn; the rest is read by scrolling.
    expect([timeline.items.length, timeline.cursor]).toEqual([120, 120]);
  });

  const arrivals = [
    { name: 'one photo, nothing drawn, reads the newest page only', added: 1, drawn: 0, requests: [null] },
    { name: 'more than a page of photos reads through the last tile drawn', added: 70, drawn: 30, requests: [null, 60] },
  ];
  for (const c of arrivals) {
    it(`refreshes the top after a backup: ${c.name}`, async () => {
      const all = items(0, 500);
      const service = pagedService(all);
      const timeline = new TimelineState(service.call);
      const first = timeline.loadFirstPage();
      await service.release();
      await first;
      if (c.drawn > 0) timeline.viewing(timeline.items[0].hash, timeline.items[c.drawn - 1].hash);
      all.unshift(...Array.from({ length: c.added }, (_, i) => ({ hash: `new${i}`, taken_at: 20_000 - i })));
      service.requests.length = 0;
      timeline.timelineChanged('activity.appended');
      await service.release();
      expect(service.requests).toEqual(c.requests);
      const length = 60 * c.requests.length;
      expect(timeline.items.map((item) => item.hash)).toEqual(all.slice(0, length).map((item) => item.hash));
      expect(timeline.cursor).toBe(length);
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
    expect([timeline.items[0].hash, timeline.items.length]).toEqual(['new', 60]);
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

  it('asks a failed page again after a pause that grows while it fails, and at once when the service answers', async () => {
    const service = pagedService(items(0, 300));
    const time = new FakeSchedule();
    const timeline = new TimelineState(service.call, time.schedule);
    const read = async (step: () => Promise<void>) => {
      const done = step();
      await service.release();
      await done;
    };
    await read(timeline.loadFirstPage);
    service.setFail(true);
    for (let i = 0; i < 4; i++) {
      await read(timeline.loadNextPage);
      expect([timeline.stalled, timeline.held, timeline.items.length, timeline.cursor]).toEqual([true, true, 60, 60]);
      // Held until the pause ends: the sentinel in reach asks for nothing.
      void timeline.loadNextPage();
      time.pass();
      expect(timeline.held).toBe(false);
    }
    expect(time.asked).toEqual([1_000, 2_000, 4_000, 8_000]);
    expect(service.requests).toEqual([null, 60, 60, 60, 60]);
    // A failure held again; the service answers a refresh (a change told): at once, from the first pause.
    await read(timeline.loadNextPage);
    expect(timeline.held).toBe(true);
    service.setFail(false);
    timeline.timelineChanged('activity.appended');
    expect([timeline.held, time.pending.length]).toEqual([false, 0]);
    await service.release();
    await read(timeline.loadNextPage);
    expect([timeline.stalled, timeline.items.length]).toEqual([false, 120]);
    service.setFail(true);
    await read(timeline.loadNextPage);
    expect(time.asked.at(-1)).toBe(1_000);

    // Dated when asked: a page asked before a change that fails after it holds nothing back.
    service.setFail(false);
    time.pass();
    const asked = timeline.loadNextPage();
    timeline.timelineChanged('device.changed');
    service.setFail(true);
    await service.releaseOne();
    await asked;
    expect(timeline.held).toBe(false);
  });

  it('tells a failed first page apart from an empty library, and reads it again from the top', async () => {
    const service = pagedService(items(0, 100));
    const time = new FakeSchedule();
    const timeline = new TimelineState(service.call, time.schedule);
    service.setFail(true);
    const first = timeline.loadFirstPage();
    await service.release();
    await first;
    expect([timeline.loaded, timeline.items.length, timeline.stalled, timeline.more]).toEqual([true, 0, true, true]);
    service.setFail(false);
    time.pass();
    const again = timeline.loadNextPage();
    await service.release();
    await again;
    expect([timeline.items.length, timeline.cursor, timeline.stalled]).toEqual([60, 60, false]);

    // A library that answered with nothing is empty, not stalled.
    const empty = new TimelineState((async () => ({ items: [], next: null })) as unknown as DaemonCall, time.schedule);
    await empty.loadFirstPage();
    expect([empty.loaded, empty.items.length, empty.stalled, empty.more]).toEqual([true, 0, false, false]);
  });

  it('changes nothing on a refresh whose first page is empty but goes on', async () => {
    let first: unknown = null;
    const all = items(0, 100);
    const call = (async (_method: string, args: { cursor: number | null }) =>
      args.cursor === null && first !== null ? first : { items: all.slice(args.cursor ?? 0, (args.cursor ?? 0) + 60), next: 60 }) as unknown as DaemonCall;
    const timeline = new TimelineState(call, new FakeSchedule().schedule);
    await timeline.loadFirstPage();
    const before = timeline.items;
    first = { items: [], next: 'later' };
    timeline.timelineChanged('timeline.invalidated');
    await settle(timeline);
    expect([timeline.items, timeline.cursor]).toEqual([before, 60]);
    expect(timeline.items).toBe(before);
  });

  it('forgets the tile drawn last once the list is emptied: the next change reads one page', async () => {
    const service = new FakeTimelineService('position');
    service.add(run('h', 3_000, 50_000));
    let failing = false;
    let calls = 0;
    const call = (async (_method: string, args: { cursor: unknown; limit: number }) => {
      calls += 1;
      if (failing) throw new Error('the service is away');
      return service.page(args.cursor, args.limit);
    }) as unknown as DaemonCall;
    const timeline = new TimelineState(call, new FakeSchedule().schedule);
    await timeline.loadFirstPage();
    while (timeline.cursor !== null) await timeline.loadNextPage();
    timeline.viewing(timeline.items[2_900].hash, timeline.items[2_929].hash);
    // Refresh with the service away: the grid draws nothing, and tells nothing.
    failing = true;
    timeline.reset();
    await timeline.loadFirstPage();
    failing = false;
    calls = 0;
    timeline.timelineChanged('activity.appended');
    await settle(timeline);
    expect([calls, timeline.items.length]).toEqual([1, 60]);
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

const photo = (hash: string, taken_at: number | null): TimelineItem => ({ hash, taken_at });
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
  const adds = (batches: TimelineItem[][]): Step[] => batches.map((batch) => ({ add: batch }));
  // Times that look random, the same every run.
  const scattered = (count: number, newest: number, span: number) =>
    Array.from({ length: count }, (_, i) => photo(`r${String(i).padStart(2, '0')}`, newest - ((i * 7_919) % span)));
  const at = (count: number, taken_at: number, prefix: string) =>
    Array.from({ length: count }, (_, i) => photo(`${prefix}${String(i).padStart(2, '0')}`, taken_at));
  // Each row: a library, the pages read before the steps (the user back at the top), the steps, the
  // kinds of cursor it is run with. After every step each photo is shown once, in timeline order;
  // at the end (the service back, every change told and answered) one scroll from the top reads
  // exactly the service's list. `held`: calls wait for the steps that answer them.
  const arrivals: {
    name: string;
    library: TimelineItem[];
    pages: number;
    steps: Step[];
    cursors?: Cursors[];
    held?: boolean;
    order?: ServiceOrder;
    // The service reads each answer as the call arrives.
    early?: boolean;
  }[] = [
    {
      // A new user's first backup: the phone sends its newest photos first, ten to an event.
      name: 'newest first into an empty list',
      library: [],
      pages: 1,
      steps: adds(Array.from({ length: 15 }, (_, b) => run(`b${b}-`, 10, 100_000 - b * 10))),
    },
    {
      name: 'one older than everything, after the list was read to its end',
      library: run('h', 100, 50_000),
      pages: 2,
      steps: adds([[photo('older', 1_000)]]),
    },
    {
      name: 'one inside the loaded range, below the first page',
      library: run('h', 150, 50_000, 10),
      pages: 2,
      steps: adds([[photo('inside', 50_000 - 80 * 10 - 5)]]),
    },
    {
      name: 'many older ones in batches after 70 were loaded',
      library: run('h', 70, 50_000),
      pages: 2,
      steps: adds(Array.from({ length: 10 }, (_, b) => run(`o${b}-`, 20, 40_000 - b * 20))),
    },
    {
      // A phone's first backup beside a library of 12: its dates fall among the library's.
      name: 'a first backup of 250, newest first, ten an event, among a library of 12',
      library: run('lib', 12, 100_000, 1_000),
      pages: 1,
      steps: adds(Array.from({ length: 25 }, (_, b) => run(`b${String(b).padStart(2, '0')}-`, 10, 99_950 - b * 400, 40))),
    },
    {
      name: '58 read to the end, one event brings 5 newer and 5 older than all',
      library: run('h', 58, 50_000),
      pages: 1,
      steps: adds([[...run('n', 5, 60_000), ...run('o', 5, 1_000)]]),
    },
    {
      name: '43 read to the end, 19 arrive at scattered dates, one older than the last',
      library: run('h', 43, 50_000, 10),
      pages: 1,
      steps: adds([[...scattered(18, 50_100, 430), photo('oldest', 1_000)]]),
    },
    {
      name: '45 read to the end, 77 newer and 1 older arrive while the service is away',
      library: run('h', 45, 50_000),
      pages: 1,
      steps: [{ away: true }, { add: [...run('n', 77, 60_000), photo('older', 1_000)] }, { back: true }],
    },
    {
      name: 'the first page of 100 loaded, a phone backs up 150 newest first in 15 events',
      library: run('h', 100, 50_000),
      pages: 1,
      steps: adds(Array.from({ length: 15 }, (_, b) => run(`b${String(b).padStart(2, '0')}-`, 10, 100_000 - b * 10))),
    },
    {
      // A next page read after they came, appended as received, would put older photos above newer.
      name: '61, the first page loaded, 16 arrive among the 46th to the 60th',
      library: run('h', 61, 50_000, 10),
      pages: 1,
      steps: adds([run('in', 16, 49_545, 9)]),
    },
    {
      name: '180 of 300 read, the newest deleted',
      library: run('h', 300, 50_000),
      pages: 3,
      steps: [{ remove: ['h0000'] }],
    },
    {
      // The service lists equal times by hash descending: b1 after b2, the page's order the other way.
      name: 'photos of one time listed by hash descending, across a page end',
      library: [...run('n', 58, 50_000), photo('b2', 100), photo('b1', 100), photo('o', 50)],
      pages: 1,
      steps: [{ add: [photo('b0', 100)] }],
      order: 'service',
    },
    {
      // Scanned prints dated before 1970, and undated photos after them, as the service lists them.
      name: 'undated photos after one dated before 1970, across a page end',
      library: [...run('n', 59, 50_000), photo('old', -86_400 * 365 * 40), photo('u1', null), photo('u2', null)],
      pages: 1,
      steps: [{ add: [photo('u0', null)] }],
      order: 'service',
    },
    {
      name: 'a next page that times out three times, then answers',
      library: run('h', 200, 50_000, 10),
      pages: 1,
      steps: [{ scroll: 50 }, { timeOut: 0 }, { scroll: 55 }, { wait: true }, { timeOut: 0 }, { wait: true }, { timeOut: 0 }, { wait: true }, { answer: 0 }],
      held: true,
    },
    {
      name: 'a first page that times out, asked again after the pause',
      library: run('h', 100, 50_000, 10),
      pages: 0,
      steps: [{ refresh: true }, { timeOut: 0 }, { wait: true }, { answer: 0 }],
      held: true,
    },
    {
      name: 'a refresh that times out after a backup, asked again by itself',
      library: run('h', 100, 50_000, 10),
      pages: 1,
      steps: [{ add: [photo('new', 60_000)] }, { timeOut: 0 }, { wait: true }, { answer: 0 }],
      held: true,
    },
    // Found by the model below, shrunk.
    {
      // The list ends on undated photos after dated ones: a photo dated later than its last date,
      // arrived untold and listed after its end under a position cursor, waits for the refresh.
      name: 'a list ending on undated photos, a next page bringing a photo dated above its last date',
      library: ([0,1,1,1,1,1,1,-1,1,null,1,1,1,1,1,1,1,1,1,1,0,1,null,null,1,1,-1,1,1,1,1,1,1,1,0,1,1,1,1,1,1,null,1,1,1,1,1,-1,null,1,1,1,1,1,1,1,1,null,null,1,1] as (number | null)[]).map((t, i) => photo(`lib-${String(i).padStart(3, '0')}`, t)),
      pages: 0,
      steps: [
        { add: at(6, 0, 'p12827-'), tell: null },
        { scroll: 10 },
        {
          add: '0 0 0 0 0  0 0  0 0 0 0 0 0 0 0 -1 0 0  0 0  0 -1 0 -1 0 0 0  0 0 0 0 0 0 0 0 0 0 0 0  0 0 0  0 0 0 0 0 0 1 -1 1 1 1 1 1 1 1 1 1 1  1 1 1 1 1 1 1 1 1 1'.split(' ').map((t, i) => photo(`p12828-${String(i).padStart(2, '0')}`, t === '' ? null : Number(t))),
          tell: null,
        },
        { timeOut: 0 },
      ],
      cursors: ['position'],
      order: 'service',
      held: true,
    },
    {
      // Position cursors after untold arrivals: the next page lists photos that belong above the
      // list's end and holds none of the list's; those newer than the end wait for the refresh.
      name: 'a first page of two times, 90 arrive untold at a time between them',
      library: [photo('l', 0)],
      pages: 0,
      steps: [
        {
          add: '0 0 198 0 0 0 0 198 198 0 0 0 198 0 0 198 0 198 0 0 198 198 0 198 0 0 0 198 198 0 198 0 0 0 198 198 198 0 198 198 198 0 0 198 198 198 198 198 198 198 198 198 0 198 198 0 0 197 0 0'
            .split(' ')
            .map((t, i) => photo(`a${String(i).padStart(2, '0')}`, Number(t))),
          tell: 'activity.appended',
        },
        { add: at(51, 1, 'b'), tell: null },
        { add: at(39, 1, 'c'), tell: null },
        { open: true },
      ],
      cursors: ['position'],
      held: true,
      early: true,
    },
    {
      name: '61 at one time, 61 newer arrive and the grid pages on before their event',
      library: at(61, 0, 'l'),
      pages: 1,
      steps: [{ add: at(61, 1, 'p'), tell: null }, { scroll: 10 }, { answer: 0 }],
      cursors: ['position'],
      held: true,
    },
    {
      name: 'newest first, told, then a page of one time told late',
      library: [],
      pages: 1,
      steps: [{ add: run('a', 37, 132, 2), tell: null }, { tell: 'activity.appended' }, { answer: 0 }, { add: at(25, 61, 'b'), tell: null }],
      cursors: ['position'],
      held: true,
    },
    {
      name: 'one photo, 8 newer told, then 53 untold and the page left',
      library: [photo('l', 0)],
      pages: 1,
      steps: [{ add: at(8, 1, 'a') }, { answer: 0 }, { answer: 0 }, { answer: 0 }, { add: [photo('b', 0), ...at(52, 1, 'c')], tell: null }, { leave: true }],
      cursors: ['key'],
      held: true,
    },
    {
      // The page asked for while the service was away fails after it came back: paging goes on.
      name: 'a page asked while the service is away and failing after it is back',
      library: run('h', 300, 50_000, 10),
      pages: 2,
      steps: [{ away: true }, { scroll: 119 }, { back: true }, { answer: 0 }],
      held: true,
    },
  ];
  for (const row of arrivals) {
    for (const cursors of row.cursors ?? (['position', 'key'] as const)) {
      it(`${row.name} (cursors by ${cursors})`, async () => {
        const driver = new TimelineDriver(cursors, row.order);
        driver.service.early = row.early ?? false;
        driver.service.add(row.library);
        await driver.settle();
        for (let page = 1; page < row.pages; page++) {
          await driver.step({ scroll: page * 60 });
          await driver.settle();
        }
        // The user looks at the top while the backup runs.
        await driver.step({ scroll: 0 });
        for (const step of row.steps) {
          await driver.step(step);
          if (!row.held) await driver.settle();
        }
        await driver.scrollFromTheTop();
      });
    }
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

  // The cost of one backup's event, in timeline pages read, with all of 100,000 photos loaded: the
  // grid draws about 120 tiles (what is in view and its overscan), at the top or 50,000 photos
  // down. A refresh reads through what is drawn, so its cost grows with how deep the user looks,
  // not with how much was once loaded.
  const LOADED = 100_000;
  const DRAWN = 120;
  const DEEP = 50_000;
  const costs: { name: string; view: number; added: TimelineItem; most: number }[] = [
    { name: 'looking at the top, a new photo', view: 0, added: photo('new', 200_000), most: 3 },
    { name: 'looking at the top, a photo lands deep', view: 0, added: photo('deep', 150_000 - DEEP - 0.5), most: 3 },
    { name: 'looking deep, a new photo', view: DEEP, added: photo('new', 200_000), most: (DEEP + DRAWN) / 60 + 2 },
    { name: 'looking deep, a photo lands in view', view: DEEP, added: photo('here', 150_000 - DEEP - 50.5), most: (DEEP + DRAWN) / 60 + 2 },
  ];
  it.each(costs)('reads through what the grid draws per event at 100,000 photos: $name', async ({ view, added, most }) => {
    const service = new FakeTimelineService('position');
    service.add(run('h', LOADED, 150_000));
    // Loaded in long pages, which the list takes as it takes any: the test is for what comes after.
    let limit = 5_000;
    let calls = 0;
    const call = (async (_method: string, args: { cursor: unknown; limit: number }) => {
      calls += 1;
      return service.page(args.cursor, Math.max(limit, args.limit));
    }) as unknown as DaemonCall;
    const timeline = new TimelineState(call);
    await timeline.loadFirstPage();
    while (timeline.cursor !== null) await timeline.loadNextPage();
    limit = 0;
    timeline.viewing(timeline.items[view].hash, timeline.items[view + DRAWN - 1].hash);
    const shown = timeline.items.slice(view, view + DRAWN).map((item) => item.hash);
    await settle(timeline);
    calls = 0;
    service.add([added]);
    timeline.timelineChanged('activity.appended');
    await settle(timeline);
    console.info(`pages read for one event, ${LOADED} loaded, ${view === 0 ? 'at the top' : `${view} down`}: ${calls}`);
    expect(calls).toBeLessThanOrEqual(most);
    const held = new Set(timeline.items.map((item) => item.hash));
    expect(shown.filter((hash) => !held.has(hash))).toEqual([]);
    if (compareTimelineItems(added, timeline.items[timeline.items.length - 1]) < 0) expect(held.has(added.hash)).toBe(true);
    expectOnce(timeline);
    // Loading 100,000 photos is the work here, seconds of it alone and several times that beside the other
    // tiers on a busy machine: the default limit would end a case that is only slow.
  }, 120_000);
});

/**
 * A timeline of 150 items that answers at once: failing when told, or with empty pages that point
 * on past the first; `asked` lists the cursors of the pages read.
 */
function flakyTimeline() {
  const all = items(0, 150);
  const asked: unknown[] = [];
  const state = { failing: false, empty: false, emptyFirst: false };
  const call = (async (_method: string, args: { cursor: number | null; limit: number }) => {
    asked.push(args.cursor);
    if (state.failing) throw new Error('the service did not answer');
    const start = args.cursor ?? 0;
    if ((state.empty && start > 0) || state.emptyFirst) return { items: [], next: start };
    return { items: all.slice(start, start + args.limit), next: start + args.limit < all.length ? start + args.limit : null };
  }) as unknown as DaemonCall;
  const time = new FakeSchedule();
  const timeline = new TimelineState(call, time.schedule);
  // The page's root tells its parts as App does.
  const part: AppPart = timeline;
  return { asked, state, time, timeline, part };
}

describe('a failed read while the service answers again, stops or returns', () => {
  // A next page failed and its pause runs; the sentinel is in reach, so the grid asks again as
  // soon as the pause ends. The first sign that the service answers ends it.
  const signs: { name: string; sign: (t: ReturnType<typeof flakyTimeline>) => void }[] = [
    { name: 'a status read by a refresh pass', sign: (t) => t.part.status?.({}) },
    { name: 'a thumbnail', sign: (t) => t.timeline.answered() },
    { name: 'a change told', sign: (t) => t.part.timelineChanged?.('activity.appended') },
  ];
  it.each(signs)('ends the pause at once on $name, and the grid pages on', async ({ sign }) => {
    const t = flakyTimeline();
    await t.timeline.loadFirstPage();
    t.state.failing = true;
    await t.timeline.loadNextPage();
    await t.timeline.loadNextPage(); // scrolled during the pause: nothing asked
    expect([t.timeline.held, t.timeline.stalled, t.asked]).toEqual([true, true, [null, 60]]);
    t.state.failing = false;
    sign(t);
    await settle(t.timeline);
    expect([t.timeline.held, t.time.pending.length]).toEqual([false, 0]);
    await t.timeline.loadNextPage();
    expect([t.timeline.items.length, t.timeline.stalled]).toEqual([120, false]);
  });

  it('waits out the pause after a sign whose read failed again: the service answers, only not the list', async () => {
    const t = flakyTimeline();
    await t.timeline.loadFirstPage();
    t.state.failing = true;
    await t.timeline.loadNextPage();
    t.timeline.answered();
    await t.timeline.loadNextPage();
    // Thumbnail after thumbnail answers: the list is not asked after each.
    for (let i = 0; i < 5; i++) t.timeline.answered();
    await t.timeline.loadNextPage();
    expect([t.timeline.held, t.asked]).toEqual([true, [null, 60, 60]]);
    t.time.pass();
    await t.timeline.loadNextPage();
    expect(t.asked).toEqual([null, 60, 60, 60]);
  });

  // The service stopped: no read is asked again, however long it stays away, and nothing that
  // comes meanwhile (a late answer) starts one; its return reads the list anew.
  const stops: { name: string; fail: (t: ReturnType<typeof flakyTimeline>) => Promise<void> }[] = [
    {
      name: 'a next page failed before the stop',
      fail: async (t) => {
        t.state.failing = true;
        await t.timeline.loadNextPage();
        t.part.serviceState?.('stopped');
      },
    },
    {
      name: 'a next page failed after the stop',
      fail: async (t) => {
        t.part.serviceState?.('stopped');
        t.state.failing = true;
        await t.timeline.loadNextPage();
      },
    },
    {
      name: 'a refresh failed after the stop',
      fail: async (t) => {
        t.part.serviceState?.('unreachable');
        t.state.failing = true;
        await t.timeline.refresh();
      },
    },
  ];
  it.each(stops)('asks nothing again while the service is stopped: $name', async ({ fail }) => {
    const t = flakyTimeline();
    await t.timeline.loadFirstPage();
    await fail(t);
    const asked = t.asked.length;
    t.timeline.answered();
    expect(t.time.pass()).toBe(false);
    await t.timeline.loadNextPage();
    await settle(t.timeline);
    expect([t.asked.length - asked, t.timeline.held, t.timeline.away]).toEqual([0, false, true]);
    t.state.failing = false;
    t.part.serviceState?.('running');
    t.part.serviceReturned?.();
    await settle(t.timeline);
    await t.timeline.loadNextPage();
    expect([t.timeline.away, t.timeline.items.length]).toEqual([false, 120]);
  });

  it('asks nothing again for a first page that failed while the service is stopped, and starts over on its return', async () => {
    const t = flakyTimeline();
    t.part.serviceState?.('stopped');
    t.state.failing = true;
    await t.timeline.loadFirstPage();
    expect([t.timeline.loaded, t.timeline.stalled, t.timeline.away, t.time.pending.length]).toEqual([true, true, true, 0]);
    await t.timeline.loadNextPage();
    expect(t.asked).toEqual([null]);
    t.state.failing = false;
    t.part.serviceState?.('running');
    t.part.serviceReturned?.();
    await t.timeline.loadFirstPage();
    expect(t.timeline.items.length).toBe(60);
  });

  it('pauses after an empty page that points on as after a failure, until the pause ends or a change is told', async () => {
    const t = flakyTimeline();
    await t.timeline.loadFirstPage();
    t.state.empty = true;
    for (let i = 0; i < 3; i++) {
      await t.timeline.loadNextPage();
      // In reach at the grid's end, answered meanwhile: nothing asked until the pause ends.
      await t.timeline.loadNextPage();
      t.part.status?.({});
      t.timeline.answered();
      await t.timeline.loadNextPage();
      expect([t.timeline.held, t.timeline.stalled]).toEqual([true, false]);
      t.time.pass();
    }
    expect([t.asked, t.time.asked]).toEqual([[null, 60, 60, 60], [1_000, 2_000, 4_000]]);
    await t.timeline.loadNextPage();
    t.state.empty = false;
    t.part.timelineChanged?.('timeline.invalidated');
    await settle(t.timeline);
    await t.timeline.loadNextPage();
    expect([t.timeline.held, t.timeline.items.length]).toEqual([false, 120]);
  });
});

describe('what the Photos page says of the list', () => {
  const record = (running = true): ServiceRecord => ({
    status: { photo_count: 150, photo_sources: 2 },
    statusAt: 1,
    running,
    devices: [],
    devicesAt: 1,
    readFailed: false,
  });
  const view = (t: ReturnType<typeof flakyTimeline>, running = true) => photosView(record(running), t.timeline);

  it('reads on past an empty first page that points on, saying more may come, at pauses that grow', async () => {
    const t = flakyTimeline();
    t.state.emptyFirst = true;
    await t.timeline.loadFirstPage();
    for (let i = 0; i < 6; i++) {
      expect([view(t).note, view(t).sentinel]).toEqual([null, translate('ui.photos_more_waiting')]);
      await t.timeline.loadNextPage(); // in reach during the pause: nothing asked
      t.time.pass();
      await t.timeline.loadNextPage();
    }
    expect(t.time.asked).toEqual([1_000, 2_000, 4_000, 8_000, 16_000, 30_000, 30_000]);
    t.state.emptyFirst = false;
    t.time.pass();
    await t.timeline.loadNextPage();
    expect([t.timeline.items.length, view(t).note, view(t).sentinel]).toEqual([60, null, '']);
  });

  it('says "No photos yet" only for a first page that ends the list', async () => {
    const t = flakyTimeline();
    t.state.emptyFirst = true;
    await t.timeline.loadFirstPage();
    expect(view(t).note).toBeNull();
    const empty = new TimelineState((async () => ({ items: [], next: null })) as unknown as DaemonCall);
    await empty.loadFirstPage();
    expect(photosView(record(), empty).note?.id).toBe('empty');
  });

  it('keeps a failed read\'s pauses growing while thumbnails answer', async () => {
    const t = flakyTimeline();
    await t.timeline.loadFirstPage();
    t.state.failing = true;
    for (let i = 0; i < 3; i++) {
      await t.timeline.loadNextPage();
      t.timeline.answered();
      await t.timeline.loadNextPage();
      t.timeline.answered();
      t.time.pass();
    }
    expect(t.time.asked).toEqual([1_000, 2_000, 4_000, 8_000, 16_000, 30_000]);
  });

  it('says "Trying again" only while a pause runs and the service runs, not when it returns', async () => {
    const t = flakyTimeline();
    await t.timeline.loadFirstPage();
    t.state.failing = true;
    await t.timeline.loadNextPage();
    expect(view(t).sentinel).toBe(translate('ui.photos_more_failed'));
    t.part.serviceState?.('stopped');
    expect(view(t, false).sentinel).toBe(translate('ui.photos_more_when_running'));
    t.state.failing = false;
    t.part.serviceState?.('running');
    t.part.serviceReturned?.();
    expect(view(t).sentinel).toBe('');
    await settle(t.timeline);
    expect(view(t).sentinel).toBe('');
  });

  it('says "Refreshing" for the first page after Refresh, not for the grid\'s next pages', async () => {
    const t = flakyTimeline();
    const first = t.timeline.loadFirstPage();
    expect(view(t).refreshLabel).toBe(translate('ui.photos_refreshing'));
    await first;
    const next = t.timeline.loadNextPage();
    expect([t.timeline.loading, view(t).refreshLabel]).toEqual([true, translate('ui.photos_refresh')]);
    await next;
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
