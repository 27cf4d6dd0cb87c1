import { describe, expect, it, vi } from 'vitest';
import type { DaemonCall } from '../../lib/daemon';
import { TimelineState } from './timelineState.svelte';
import { createThumbLoader, type ThumbEnv } from './thumbLoader';
import type { TimelineItem } from './timeline';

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

  it('refreshes the loaded count plus a page, merges, and drops a second refresh', async () => {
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
    void timeline.refresh();
    await service.release();
    await refresh;
    expect(service.requests).toEqual([null, null, 60]);
    expect(timeline.items[0].hash).toBe('new');
    expect(timeline.items[1]).toBe(before[0]);
    // The window reaches a page beyond the loaded items, and what it brings is inserted too.
    expect(timeline.items.length).toBe(120);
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
  function harness(answers: (() => unknown)[]) {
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
});
