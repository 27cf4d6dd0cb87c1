// The photos timeline with 1,000, 10,000 and 100,000 loaded items: frames per second while the
// whole list scrolls past, and the page's JS heap and DOM node count. Runs the built page in
// Debian's chromium headless shell against the fake shell, on the real clock. A measurement, not a test.
//
//   tools/bench/run_page_timeline_bench.sh        (builds web/dist first when it is missing)

import type { CDPSession, Page } from 'playwright-core';
import { FakeShell, closeBrowser, healthyScenario, sharedBrowser } from '../../web/e2e/fakeShell';
import { makeFixtures, makeItem, timelineScenario, type Item } from '../../web/e2e/photoFixtures';

const SIZES = (process.env.BENCH_SIZES ?? '1000,10000,100000').split(',').map(Number);
// The service may answer more than the 60 asked for and the page appends what it gets; large pages
// only shorten the loading, which is not what is measured.
const BENCH_PAGE = 2_000;
// A fling through the whole list (72,000 px/s), then a steady scroll (6,000 px/s) of 600 frames
// from the top, which loads the thumbnail of every tile it passes.
const FLING_STEP_PX = 1_200;
const STEADY_STEP_PX = 100;
const STEADY_FRAMES = 600;
const REPEATS = Number(process.env.BENCH_REPEATS ?? 3);

interface Run {
  frames: number;
  fps: number;
  p95FrameMs: number;
  worstFrameMs: number;
}

function summary(frames: number[]): Run {
  const sorted = [...frames].sort((a, b) => a - b);
  const total = frames.reduce((a, b) => a + b, 0);
  return {
    frames: frames.length,
    fps: (frames.length * 1000) / total,
    p95FrameMs: sorted[Math.floor(sorted.length * 0.95)] ?? 0,
    worstFrameMs: sorted.at(-1) ?? 0,
  };
}

function median(runs: Run[]): Run {
  return [...runs].sort((a, b) => a.fps - b.fps)[Math.floor(runs.length / 2)];
}

/** Frame intervals while the grid scrolls by `step` each frame, until the end or `limit` frames. */
function scrollFrames(page: Page, step: number, limit: number): Promise<number[]> {
  return page.evaluate(
    async ([stepPx, max]) => {
      const scroller = document.querySelector<HTMLElement>('[data-testid="photos-scroll"]')!;
      const times: number[] = [];
      await new Promise<void>((done) => {
        const tick = (t: number) => {
          times.push(t);
          const end = scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1;
          if (end || times.length > max) return done();
          scroller.scrollTop += stepPx;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
      return times.slice(1).map((t, i) => t - times[i]);
    },
    [step, limit] as const,
  );
}

interface Figures {
  items: number;
  loadedIn: number;
  fling: Run;
  steady: Run;
  heapLoadedMb: number;
  heapAfterScrollMb: number;
  domNodes: number;
  tiles: number;
  thumbRequests: number;
}

function library(count: number): Item[] {
  const start = Date.parse('2026-12-14T08:00:00Z') / 1000;
  return Array.from({ length: count }, (_, i) =>
    makeItem(`b${String(i).padStart(6, '0')}`, start - i * 1_800, i % 11 === 5 ? 'video' : 'image/jpeg'),
  );
}

/** Where the profiled time went, by function, for looking into a slow run (BENCH_PROFILE=1). */
async function topFunctions(cdp: CDPSession): Promise<string> {
  const { profile } = await cdp.send('Profiler.stop');
  const self = new Map<string, number>();
  const deltas = profile.timeDeltas ?? [];
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  (profile.samples ?? []).forEach((id, i) => {
    const frame = byId.get(id)!.callFrame;
    const key = `${frame.functionName || '(anonymous)'} ${frame.url.split('/').pop()}:${frame.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + (deltas[i] ?? 0));
  });
  return [...self]
    .sort((a, b) => b[1] - a[1])
    .slice(0, 20)
    .map(([key, us]) => `${(us / 1000).toFixed(0).padStart(6)} ms  ${key}`)
    .join('\n');
}

/**
 * From here on the page's thumbnail requests are answered inside the page, as the fake shell's
 * scenario would answer them: a request routed out of the browser costs a round trip through the
 * driver, on this machine's shared cores, which the real shell's answer does not, and the measured
 * frames are to be the page's own.
 */
async function answerThumbsInPage(page: Page, jpegs: string[]): Promise<void> {
  await page.evaluate((list) => {
    // The answers' texts are made once; each request gets only the little the bridge reads.
    const bodies = list.map((jpeg) => JSON.stringify({ jpeg_base64: jpeg, placeholder: false }));
    const bodyOf = (hash: string) => bodies[[...hash].reduce((sum, c) => sum + c.charCodeAt(0), 0) % bodies.length];
    const fetch = window.fetch;
    const counter = { thumbs: 0 };
    Object.defineProperty(window, '__benchThumbs', { get: () => counter.thumbs });
    window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = String(input instanceof Request ? input.url : input);
      if (!url.endsWith('/daemon_thumb_get')) return fetch(input, init);
      counter.thumbs += 1;
      const body = bodyOf((JSON.parse(String(init?.body ?? '{}')) as { hash: string }).hash);
      return { status: 200, text: async () => body } as Response;
    };
  }, jpegs);
}

async function metrics(cdp: CDPSession): Promise<{ heap: number; nodes: number }> {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  const get = (name: string) => list.find((m) => m.name === name)?.value ?? 0;
  return { heap: get('JSHeapUsedSize'), nodes: get('Nodes') };
}

async function measure(count: number, jpegs: string[]): Promise<Figures> {
  const items = library(count);
  const scenario = timelineScenario(healthyScenario(), items, jpegs);
  const page0 = scenario.daemon_timeline_page as (args: Record<string, unknown>) => unknown;
  scenario.daemon_timeline_page = (args: Record<string, unknown>) => page0({ ...args, limit: BENCH_PAGE });
  const shell = new FakeShell(scenario);
  try {
    const page = await shell.open({ hash: '#/photos', width: 1280, height: 800, realClock: true });
    await page.getByTestId('photos-grid').waitFor();
    const cdp = await shell.context.newCDPSession(page);
    await cdp.send('Performance.enable');

    const loadStart = Date.now();
    await page.evaluate(async () => {
      const scroller = document.querySelector<HTMLElement>('[data-testid="photos-scroll"]')!;
      while (document.querySelector('[data-testid="photos-sentinel"]')) {
        scroller.scrollTop = scroller.scrollHeight;
        await new Promise((r) => setTimeout(r, 30));
      }
      scroller.scrollTop = 0;
      await new Promise((r) => setTimeout(r, 300));
    });
    const loadedIn = Date.now() - loadStart;
    const loaded = await metrics(cdp);
    await answerThumbsInPage(page, jpegs);

    // Each kind of scroll runs REPEATS times from the top; the run with the median rate is kept,
    // so that a burst of load from elsewhere on the machine does not decide the figure.
    const fromTop = async () => {
      await page.evaluate(() => {
        document.querySelector<HTMLElement>('[data-testid="photos-scroll"]')!.scrollTop = 0;
      });
      await page.waitForTimeout(500);
    };
    const flings: Run[] = [];
    const steadies: Run[] = [];
    for (let round = 0; round < REPEATS; round++) {
      flings.push(summary(await scrollFrames(page, FLING_STEP_PX, Number.POSITIVE_INFINITY)));
      await fromTop();
      if (process.env.BENCH_PROFILE && round === 0) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.start');
      }
      steadies.push(summary(await scrollFrames(page, STEADY_STEP_PX, STEADY_FRAMES)));
      if (process.env.BENCH_PROFILE && round === 0) console.log(await topFunctions(cdp));
      await fromTop();
    }
    await page.waitForTimeout(500);
    const after = await metrics(cdp);
    const tiles = await page.locator('.photo-tile').count();
    return {
      items: count,
      loadedIn,
      fling: median(flings),
      steady: median(steadies),
      heapLoadedMb: loaded.heap / 2 ** 20,
      heapAfterScrollMb: after.heap / 2 ** 20,
      domNodes: after.nodes,
      tiles,
      thumbRequests:
        shell.callsOf('daemon_thumb_get').length +
        (await page.evaluate(() => (window as unknown as { __benchThumbs: number }).__benchThumbs)),
    };
  } finally {
    await shell.close();
  }
}

async function main(): Promise<void> {
  const { jpegs } = await makeFixtures(await sharedBrowser(), 24);
  const rows: Figures[] = [];
  try {
    for (const size of SIZES) rows.push(await measure(size, jpegs));
  } finally {
    await closeBrowser();
  }
  const fixed = (n: number, d = 1) => n.toFixed(d);
  const run = (r: Run) => `${fixed(r.fps).padStart(5)} ${fixed(r.p95FrameMs).padStart(6)} ${fixed(r.worstFrameMs).padStart(6)} ${String(r.frames).padStart(6)}`;
  console.log('         fling (whole list)         steady (600 frames)');
  console.log(' items   fps    p95  worst frames   fps    p95  worst frames  heap loaded  heap after  DOM nodes  tiles  thumbs  load s');
  for (const r of rows) {
    console.log(
      [
        String(r.items).padStart(6),
        run(r.fling),
        run(r.steady),
        `${fixed(r.heapLoadedMb)} MB`.padStart(12),
        `${fixed(r.heapAfterScrollMb)} MB`.padStart(11),
        String(r.domNodes).padStart(10),
        String(r.tiles).padStart(6),
        String(r.thumbRequests).padStart(7),
        fixed(r.loadedIn / 1000).padStart(7),
      ].join(' '),
    );
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exit(1);
});
