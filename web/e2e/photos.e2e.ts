import { beforeAll, describe, expect, it } from 'vitest';
import { CommandError, expectPoll, healthyScenario, sharedBrowser, type FakeShell } from './fakeShell';
import { shot, useShell, type OpenOptions } from './fixture';
import { drawnHashes, makeFixtures, makeItem, timelineScenario, type Fixtures, type Item } from './photoFixtures';

// UTC−11: the fake clock's Monday morning is Sunday evening there, so "This week" has days in it.
const TIMEZONE = 'Pacific/Pago_Pago';
const localMidnight = (day: string) => Date.parse(`${day}T11:00:00Z`) / 1000;

/** 200 items over the five day ranges, newest first. */
function library(): Item[] {
  const ranges: [string, number][] = [
    ['2026-12-13', 30], // today
    ['2026-12-12', 30], // yesterday
    ['2026-12-10', 50], // this week (from Monday the 7th)
    ['2026-12-04', 40], // this month
    ['2026-11-20', 50], // earlier
  ];
  const items: Item[] = [];
  for (const [day, count] of ranges) {
    for (let i = 0; i < count; i++) {
      const hash = `${day.replaceAll('-', '')}-${String(i).padStart(3, '0')}`;
      items.push(makeItem(hash, localMidnight(day) + 20 * 3600 - i * 300, i % 9 === 4 ? 'video' : 'image/jpeg'));
    }
  }
  return items;
}

let fixtures: Fixtures;
const { open } = useShell();

beforeAll(async () => {
  fixtures = await makeFixtures(await sharedBrowser());
});

async function openPhotos(items: Item[], change: (s: ReturnType<typeof healthyScenario>) => void = () => {}, options: OpenOptions = {}) {
  const scenario = timelineScenario(healthyScenario(), items, fixtures.jpegs);
  change(scenario);
  const { shell, page } = await open(scenario, { hash: '#/photos', timezoneId: TIMEZONE, ...options });
  await page.getByTestId('photos-grid').waitFor();
  return { shell, page };
}

const scroller = (s: FakeShell) => s.page.getByTestId('photos-scroll');

describe('the photos timeline', () => {
  it('pages through 200 items in every group by scrolling, drawing only what is near the view', async () => {
    const items = library();
    const { shell, page } = await openPhotos(items);
    const seen = new Set<string>();
    const groups = new Set<string>();
    for (let round = 0; round < 200; round++) {
      for (const hash of await drawnHashes(shell)) seen.add(hash);
      for (const key of await page.$$eval('.photos-heading', (hs) => hs.map((h) => h.getAttribute('data-group')))) {
        groups.add(String(key));
      }
      const atEnd = await scroller(shell).evaluate((el) => {
        el.scrollTop += el.clientHeight * 0.8;
        return el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
      });
      if (atEnd && (await page.getByTestId('photos-sentinel').count()) === 0 && seen.size === items.length) break;
      await shell.idle();
    }
    expect(seen.size).toBe(200);
    expect([...groups]).toEqual(['today', 'yesterday', 'week', 'month', 'earlier']);
    expect(shell.callsOf('daemon_timeline_page').map((c) => c.args)).toEqual([
      { cursor: null, limit: 60 },
      { cursor: 60, limit: 60 },
      { cursor: 120, limit: 60 },
      { cursor: 180, limit: 60 },
    ]);
    expect((await drawnHashes(shell)).length).toBeLessThan(120);
    const headings = await page.$$eval('.photos-heading', (hs) => hs.map((h) => h.textContent));
    expect(headings.at(-1)).toBe('Earlier');
    expect(await page.locator('.photo-tile .video-badge').count()).toBeGreaterThan(0);
  });

  it('asks for a placeholder again once, after its delay, and only for tiles in view', async () => {
    const items = library().slice(0, 60);
    const answers = new Map<string, number>();
    const { shell, page } = await openPhotos(items, (s) => {
      s.daemon_thumb_get = (args: Record<string, unknown>) => {
        const hash = String(args.hash);
        answers.set(hash, (answers.get(hash) ?? 0) + 1);
        return { jpeg_base64: fixtures.jpegs[answers.get(hash)! % fixtures.jpegs.length], placeholder: true, retry_after_ms: 1500 };
      };
    }, { height: 700 });
    await expectPoll(() => answers.size > 0, 'thumbnail requests');
    await shell.idle();
    const first = new Map(answers);
    expect([...first.values()].every((n) => n === 1)).toBe(true);
    expect(first.size).toBeLessThan(60);
    await shell.runFor(1_499);
    await shell.idle();
    expect(answers).toEqual(first);
    // Tiles in view are asked again; those only within the 200 px look-ahead wait until they show.
    const inView = await page.$$eval('.photo-tile', (tiles) => {
      const box = document.querySelector('[data-testid="photos-scroll"]')!.getBoundingClientRect();
      return tiles
        .filter((t) => {
          const r = t.getBoundingClientRect();
          return r.bottom > box.top && r.top < box.bottom;
        })
        .map((t) => t.getAttribute('data-hash')!);
    });
    expect(inView.length).toBeGreaterThan(8);
    await shell.runFor(1);
    await expectPoll(() => inView.every((h) => answers.get(h) === 2), 'one retry of each tile in view');
    expect([...first.keys()].filter((h) => !inView.includes(h)).every((h) => answers.get(h) === 1)).toBe(true);
    await shell.runFor(5_000);
    await shell.idle();
    expect([...answers.values()].every((n) => n <= 2)).toBe(true);
    expect(shell.callsOf('daemon_thumb_get').every((c) => c.args.size === 256)).toBe(true);
  });

  it('reads the top of the timeline again on "timeline.invalidated", keeping the drawn tiles', async () => {
    const items = library().slice(0, 90);
    const { shell, page } = await openPhotos(items);
    const firstTile = page.locator('.photo-tile').first();
    expect(await firstTile.getAttribute('data-hash')).toBe(items[0].hash);
    await page.locator('.photo-tile img').first().waitFor();
    const before = await firstTile.elementHandle();
    items.splice(1, 1);
    items.unshift(makeItem('fresh-from-phone', localMidnight('2026-12-13') + 22 * 3600));
    const pages = shell.callsOf('daemon_timeline_page').length;
    await shell.emit('daemon-event', { event: 'timeline.invalidated' });
    await expect.poll(() => firstTile.getAttribute('data-hash'), { timeout: 5_000 }).toBe('fresh-from-phone');
    // Read from the top through the last tile drawn, which the first page holds.
    const refresh = shell.callsOf('daemon_timeline_page').slice(pages).map((c) => c.args.cursor);
    expect(refresh).toEqual([null]);
    expect(await drawnHashes(shell)).not.toContain(library()[1].hash);
    // The item that was first before keeps its tile (same element), now second.
    expect(await page.locator('.photo-tile').nth(1).getAttribute('data-hash')).toBe(library()[0].hash);
    expect(await before?.evaluate((el) => el.isConnected)).toBe(true);
  });

  it('keeps the tile the user looks at in place while photos arrive above it', async () => {
    const items = library().slice(0, 110);
    const { shell, page } = await openPhotos(items, () => {}, { height: 700 });
    await scroller(shell).evaluate((el) => (el.scrollTop = 700));
    await shell.idle();
    // The first tile whose top is in view, and how far below the view's top it stands.
    const looked = () =>
      page.evaluate(() => {
        const top = document.querySelector('[data-testid="photos-scroll"]')!.getBoundingClientRect().top;
        const tiles = [...document.querySelectorAll('.photo-tile')]
          .map((t) => [t.getAttribute('data-hash'), Math.round(t.getBoundingClientRect().top - top)] as const)
          .filter(([, y]) => y >= 0);
        return tiles.sort((a, b) => a[1] - b[1] || 0)[0];
      });
    const [hash, y] = await looked();
    const where = (h: string) =>
      page.evaluate((h) => {
        const top = document.querySelector('[data-testid="photos-scroll"]')!.getBoundingClientRect().top;
        const tile = document.querySelector(`.photo-tile[data-hash="${h}"]`);
        return tile === null ? null : Math.round(tile.getBoundingClientRect().top - top);
      }, h);
    const pages = shell.callsOf('daemon_timeline_page').length;
    items.unshift(...Array.from({ length: 16 }, (_, i) => makeItem(`new-${i}`, localMidnight('2026-12-13') + 23 * 3600 - i)));
    await shell.emit('daemon-event', { event: 'activity.appended' });
    await expectPoll(() => shell.callsOf('daemon_timeline_page').length > pages, 'the refresh');
    await shell.idle();
    expect(await where(hash!)).toBe(y);
    await scroller(shell).evaluate((el) => (el.scrollTop = 0));
    await shell.idle();
    expect(await drawnHashes(shell)).toContain('new-0');
  });

  it('asks nothing for tiles a fling passes, and loads where it stops once it settles', async () => {
    const items = library().slice(0, 180);
    const { shell, page } = await openPhotos(items, () => {}, { height: 700 });
    await expectPoll(() => shell.callsOf('daemon_thumb_get').length > 0, 'the first thumbnails');
    await shell.idle();
    const before = new Set(shell.callsOf('daemon_thumb_get').map((c) => String(c.args.hash)));
    const passed = new Set<string>();
    for (let step = 0; step < 6; step++) {
      await scroller(shell).evaluate((el) => (el.scrollTop += el.clientHeight));
      await shell.idle();
      for (const hash of await drawnHashes(shell)) if (!before.has(hash)) passed.add(hash);
    }
    const requested = () => shell.callsOf('daemon_thumb_get').map((c) => String(c.args.hash)).filter((h) => !before.has(h));
    expect(passed.size).toBeGreaterThan(60);
    expect(requested()).toEqual([]);
    // Drawn tiles reach 600 px beyond the view; only those within the 200 px look-ahead load.
    const near = await page.$$eval('.photo-tile', (tiles) => {
      const box = document.querySelector('[data-testid="photos-scroll"]')!.getBoundingClientRect();
      return tiles
        .filter((t) => {
          const r = t.getBoundingClientRect();
          return r.bottom >= box.top - 200 && r.top <= box.bottom + 200;
        })
        .map((t) => t.getAttribute('data-hash')!);
    });
    expect((await drawnHashes(shell)).length).toBeGreaterThan(near.length);
    await shell.runFor(150);
    await expectPoll(() => requested().length > 0, 'thumbnails where the fling stopped');
    await shell.idle();
    expect(requested().sort()).toEqual(near.sort());
  });

  it('draws thumbnails shown before again without asking, after scrolling away and back', async () => {
    const items = library().slice(0, 180);
    const { shell, page } = await openPhotos(items, () => {}, { height: 700 });
    await page.locator('.photo-tile img').nth(8).waitFor();
    await shell.idle();
    const top = await drawnHashes(shell);
    const asked = (hash: string) => shell.callsOf('daemon_thumb_get').filter((c) => c.args.hash === hash).length;
    const shown = top.filter((hash) => asked(hash) === 1);
    expect(shown.length).toBeGreaterThan(8);
    // Far enough down that the first tiles are no longer drawn, then back, a screen at a time.
    for (const to of [1_000, 2_000, 3_000, 2_000, 1_000, 0]) {
      await scroller(shell).evaluate((el, y) => el.scrollTo(0, y), to);
      await shell.runFor(150);
      await shell.idle();
      if (to === 3_000) expect(await drawnHashes(shell)).not.toContain(shown[0]);
    }
    await expect.poll(() => page.locator(`.photo-tile[data-hash="${shown[0]}"] img`).count()).toBe(1);
    expect(shown.filter((hash) => asked(hash) !== 1)).toEqual([]);
  });

  it('asks again for failed thumbnails in view when the service comes back, and refreshes the list', async () => {
    const items = library().slice(0, 120);
    let down = true;
    const { shell, page } = await openPhotos(items, (s) => {
      const grid = s.daemon_thumb_get as (args: Record<string, unknown>) => unknown;
      s.daemon_thumb_get = (args: Record<string, unknown>) => {
        if (down) throw new CommandError('{"key":"ui.err_connect","params":{}}');
        return grid(args);
      };
    }, { height: 700 });
    await page.locator('.thumb-fail').first().waitFor();
    await shell.idle();
    const failed = shell.callsOf('daemon_thumb_get').length;
    expect(await page.locator('.photo-tile img').count()).toBe(0);
    down = false;
    const pages = shell.callsOf('daemon_timeline_page').length;
    await shell.emit('service-state', { state: 'unreachable', reason: null, at_ms: 1 });
    await shell.emit('service-state', { state: 'running', reason: null, at_ms: 2 });
    await page.locator('.photo-tile img').first().waitFor();
    await shell.idle();
    // Only the tiles in view ask again; the list is re-read from the top since it held items.
    const again = shell.callsOf('daemon_thumb_get').length - failed;
    expect(again).toBeGreaterThan(0);
    expect(again).toBeLessThan(failed);
    expect(await page.locator('.thumb-fail').count()).toBeGreaterThan(0);
    expect(shell.callsOf('daemon_timeline_page').slice(pages)[0].args).toEqual({ cursor: null, limit: 60 });
  });

  it('says the photos cannot be shown while the first page fails, and draws them once the service started, without Refresh', async () => {
    for (const c of [
      { locale: 'en-US', unavailable: "Photos can't be shown until the background service is running." },
      { locale: 'zh-CN', unavailable: '后台服务运行后才能显示照片。' },
    ]) {
      let fail = true;
      const items = library().slice(0, 5);
      const scenario = timelineScenario(healthyScenario(), items, fixtures.jpegs);
      const page0 = scenario.daemon_timeline_page as (args: Record<string, unknown>) => unknown;
      scenario.daemon_timeline_page = (args: Record<string, unknown>) => {
        if (fail) throw new CommandError('{"key":"ui.err_connect","params":{}}');
        return page0(args);
      };
      scenario.service_state = { generation: 1, reason: 'user stopped', since_ms: 1, state: 'stopped' };
      const { shell, page } = await open(scenario, { hash: '#/photos', timezoneId: TIMEZONE, locale: c.locale });
      await page.getByText(c.unavailable).waitFor();
      expect(await page.locator('.photos-note').allTextContents()).not.toContain(
        c.locale === 'en-US' ? "No photos yet. They'll appear here after a phone backup." : '还没有照片。手机备份完成后会出现在这里。',
      );
      // The user starts the service: the shell tells it starting, then running.
      fail = false;
      await shell.emit('service-state', { state: 'starting', reason: null, generation: 2 });
      await shell.emit('service-state', { state: 'running', reason: null, generation: 3 });
      await page.locator('.photo-tile').nth(4).waitFor();
    }
  });

  it('asks a next page that failed again by itself, saying meanwhile that more could not be loaded yet', async () => {
    const items = library();
    let fail = false;
    const { shell, page } = await openPhotos(items, (s) => {
      const pages = s.daemon_timeline_page as (args: Record<string, unknown>) => unknown;
      s.daemon_timeline_page = (args: Record<string, unknown>) => {
        if (fail && args.cursor !== null) throw new CommandError('{"key":"ui.err_daemon_unresponsive","params":{}}');
        return pages(args);
      };
    });
    fail = true;
    await scroller(shell).evaluate((el) => (el.scrollTop = el.scrollHeight));
    const sentinel = page.getByTestId('photos-sentinel');
    await expect.poll(() => sentinel.textContent()).toBe("More photos couldn't be loaded yet. Trying again…");
    const height = await scroller(shell).evaluate((el) => el.scrollHeight);
    fail = false;
    // Nothing is asked again during the pause; after it, the sentinel still in reach, the page goes
    // on: no Refresh, no event.
    await shell.idle();
    expect(shell.callsOf('daemon_timeline_page')).toHaveLength(2);
    await shell.runFor(1_000);
    await expect.poll(() => scroller(shell).evaluate((el) => el.scrollHeight), { timeout: 10_000 }).toBeGreaterThan(height);
    const cursors = shell.callsOf('daemon_timeline_page').map((c) => c.args.cursor);
    expect(cursors.slice(0, 2)).toEqual([null, 60]);
    expect(cursors.filter((cursor) => cursor === 60).length).toBeGreaterThan(1);
    expect(cursors.lastIndexOf(null)).toBe(0);
  });

  // Reads that fail while the service runs, and while it is stopped, in each language the page speaks.
  const languages = [
    {
      locale: 'en-US',
      notLoaded: "The photos couldn't be loaded yet. Tolvane will ask the background service again.",
      unavailable: "Photos can't be shown until the background service is running.",
      whenRunning: 'More photos will load once the background service is running.',
      tryingAgain: "More photos couldn't be loaded yet. Trying again…",
    },
    {
      locale: 'zh-CN',
      notLoaded: '照片暂时没能加载，Tolvane 会再向后台服务请求。',
      unavailable: '后台服务运行后才能显示照片。',
      whenRunning: '后台服务运行后会继续加载更多照片。',
      tryingAgain: '更多照片暂时没能加载，稍后会再试…',
    },
  ];

  /** The library's pages, failing while `state.fail` says so (`next`: only pages after the first). */
  function failingPages(s: ReturnType<typeof healthyScenario>, state: { fail: boolean; next?: boolean }) {
    const pages = s.daemon_timeline_page as (args: Record<string, unknown>) => unknown;
    s.daemon_timeline_page = (args: Record<string, unknown>) => {
      if (state.fail && (!state.next || args.cursor !== null)) throw new CommandError('{"key":"ui.err_daemon_unresponsive","params":{}}');
      return pages(args);
    };
  }

  it.each(languages)(
    'says a first page that failed while the service runs will be asked again, and draws it on the next answer of the service ($locale)',
    async (c) => {
      const state = { fail: true };
      const scenario = timelineScenario(healthyScenario(), library().slice(0, 5), fixtures.jpegs);
      failingPages(scenario, state);
      // The first page fails once the window's first status read was answered, as a service that
      // answers all but its timeline does.
      let release: () => void = () => {};
      const gate = new Promise<void>((resolve) => (release = resolve));
      const pages = scenario.daemon_timeline_page as (args: Record<string, unknown>) => unknown;
      scenario.daemon_timeline_page = async (args: Record<string, unknown>) => {
        await gate;
        return pages(args);
      };
      const { shell, page } = await open(scenario, { hash: '#/photos', timezoneId: TIMEZONE, locale: c.locale });
      await expectPoll(() => shell.callsOf('daemon_timeline_page').length === 1 && shell.callsOf('daemon_status').length >= 1, 'the first reads');
      await shell.idle();
      release();
      await expect.poll(() => page.getByTestId('page-photos').locator('.photos-note').first().textContent()).toBe(c.notLoaded);
      expect(await page.getByText(c.unavailable).count()).toBe(0);
      // The service answers again: a refresh pass's status read, with the page's clock standing still.
      state.fail = false;
      await shell.emit('daemon-event', { event: 'pairing.requested' });
      await page.locator('.photo-tile').nth(4).waitFor();
    },
  );

  it.each(languages)(
    'says the rest comes once the service runs while it is stopped, asks nothing meanwhile, and goes on once it runs ($locale)',
    async (c) => {
      const state = { fail: false, next: true };
      const { shell, page } = await openPhotos(library(), (s) => failingPages(s, state), { locale: c.locale });
      state.fail = true;
      await scroller(shell).evaluate((el) => (el.scrollTop = el.scrollHeight));
      const sentinel = page.getByTestId('photos-sentinel');
      await expect.poll(() => sentinel.textContent()).toBe(c.tryingAgain);
      await shell.emit('service-state', { state: 'stopped', reason: 'user stopped', generation: 2 });
      await expect.poll(() => sentinel.textContent()).toBe(c.whenRunning);
      const asked = shell.callsOf('daemon_timeline_page').length;
      // A minute and more of the service away: nothing is asked again.
      for (let i = 0; i < 4; i++) await shell.runFor(30_000);
      await shell.idle();
      expect(shell.callsOf('daemon_timeline_page')).toHaveLength(asked);
      const height = await scroller(shell).evaluate((el) => el.scrollHeight);
      state.fail = false;
      await shell.emit('service-state', { state: 'starting', reason: null, generation: 3 });
      await shell.emit('service-state', { state: 'running', reason: null, generation: 4 });
      await scroller(shell).evaluate((el) => (el.scrollTop = el.scrollHeight));
      await expect.poll(() => scroller(shell).evaluate((el) => el.scrollHeight)).toBeGreaterThan(height);
    },
  );

  it('ends the pause of a failed next page on the first thumbnail that comes, with the clock standing still', async () => {
    const state = { fail: false, next: true };
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const { shell, page } = await openPhotos(library(), (s) => {
      failingPages(s, state);
      const thumbs = s.daemon_thumb_get as (args: Record<string, unknown>) => unknown;
      s.daemon_thumb_get = async (args: Record<string, unknown>) => {
        await gate;
        return thumbs(args);
      };
    });
    state.fail = true;
    await scroller(shell).evaluate((el) => (el.scrollTop = el.scrollHeight));
    const sentinel = page.getByTestId('photos-sentinel');
    await expect.poll(() => sentinel.textContent()).toBe("More photos couldn't be loaded yet. Trying again…");
    const height = await scroller(shell).evaluate((el) => el.scrollHeight);
    state.fail = false;
    release();
    await expect.poll(() => scroller(shell).evaluate((el) => el.scrollHeight)).toBeGreaterThan(height);
  });

  it('asks an empty page that points on again only after a pause', async () => {
    const items = library().slice(0, 60);
    const { shell, page } = await openPhotos(items, (s) => {
      const pages = s.daemon_timeline_page as (args: Record<string, unknown>) => unknown;
      s.daemon_timeline_page = (args: Record<string, unknown>) => (args.cursor === null ? { ...(pages(args) as object), next: 'on' } : { items: [], next: 'on' });
    });
    await scroller(shell).evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.getByTestId('photos-sentinel').waitFor();
    await expectPoll(() => shell.callsOf('daemon_timeline_page').length >= 2, 'the next page');
    await shell.idle();
    expect(shell.callsOf('daemon_timeline_page')).toHaveLength(2);
    await shell.runFor(1_000);
    await expectPoll(() => shell.callsOf('daemon_timeline_page').length === 3, 'the page after the pause');
    await shell.idle();
    expect(shell.callsOf('daemon_timeline_page')).toHaveLength(3);
  });

  it('opens the viewer from a tile whose picture comes while the button is pressed', async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const { shell, page } = await openPhotos(library().slice(0, 10), (s) => {
      const thumbs = s.daemon_thumb_get as (args: Record<string, unknown>) => unknown;
      s.daemon_thumb_get = async (args: Record<string, unknown>) => {
        await gate;
        return thumbs(args);
      };
    });
    const tile = page.locator('.photo-tile').first();
    await tile.locator('.thumb-skeleton').waitFor();
    const box = (await tile.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    release();
    await tile.locator('img.thumb').waitFor();
    await page.mouse.up();
    await page.getByTestId('photo-viewer').waitFor();
    expect(await shell.fatalBlocks()).toEqual([]);
  });

  it('shows the empty text for a library that answered with nothing', async () => {
    const { page } = await open(timelineScenario(healthyScenario(), [], fixtures.jpegs), { hash: '#/photos', timezoneId: TIMEZONE });
    await page.getByText("No photos yet. They'll appear here after a phone backup.").waitFor();
  });
});

describe('the viewer', () => {
  async function openTile(
    hash: string,
    items: Item[],
    change: (s: ReturnType<typeof healthyScenario>) => void = () => {},
    media: Record<string, { body: Buffer; contentType: string }> = {},
  ) {
    const { shell, page } = await openPhotos(items, change);
    for (const [path, file] of Object.entries(media)) shell.media.set(path, file);
    const tile = page.locator(`.photo-tile[data-hash="${hash}"]`);
    await tile.click();
    await page.getByTestId('photo-viewer').waitFor();
    return { shell, page, tile };
  }
  const items = () => library().slice(0, 40);

  it('shows the original, enables the reveal once the path came, steps by Tab and closes with Escape', async () => {
    const list = items();
    const { shell, page, tile } = await openTile(list[1].hash, list);
    const img = page.locator('.photo-viewer-img');
    await img.waitFor();
    expect(await img.getAttribute('src')).toMatch(/^data:image\/jpeg;base64,\/9j\//);
    expect(await img.getAttribute('data-img-hash')).toBe(list[1].hash);
    // The picture decodes after the element is attached; a loaded machine shows the gap.
    await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.naturalWidth)).toBe(256);
    const wrap = await page.locator('.photo-viewer-wrap').evaluate((el) => {
      const style = getComputedStyle(el);
      return [style.backgroundColor, style.minHeight, style.overflow, style.borderRadius];
    });
    expect(wrap).toEqual(['rgb(20, 16, 12)', '260px', 'hidden', '12px']);
    const panel = await page.getByRole('dialog').boundingBox();
    expect(panel?.width).toBe(880);
    const reveal = page.getByRole('button', { name: 'Show in file manager' });
    await expect.poll(() => reveal.isEnabled()).toBe(true);
    expect(shell.callsOf('daemon_asset_path').map((c) => c.args)).toEqual([{ hash: list[1].hash }]);
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
    await expect.poll(focused).toBe('Close');
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('Show in file manager');
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('Close');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await expectPoll(() => shell.callsOf('reveal_asset').length === 1, 'the reveal');
    expect(shell.callsOf('reveal_asset')[0].args).toEqual({ hash: list[1].hash });
    await shot(page, 'viewer-en');
    await page.keyboard.press('Escape');
    await page.getByTestId('photo-viewer').waitFor({ state: 'detached' });
    expect(await tile.evaluate((el) => el === document.activeElement)).toBe(true);
  });

  const fallbacks: {
    name: string;
    original: (args: Record<string, unknown>) => unknown;
    thumbFails: boolean;
    shows: 'thumb' | 'failed';
  }[] = [
    { name: 'a failed original shows the 1024 thumbnail', original: () => { throw new CommandError('gone'); }, thumbFails: false, shows: 'thumb' },
    { name: 'an original the web view cannot decode shows the 1024 thumbnail', original: () => ({ media_type: 'image/heic', data_base64: 'AAAA' }), thumbFails: false, shows: 'thumb' },
    { name: 'original and thumbnail failing end in the failure text', original: () => { throw new CommandError('gone'); }, thumbFails: true, shows: 'failed' },
  ];
  for (const c of fallbacks) {
    it(c.name, async () => {
      const list = items();
      const { shell, page } = await openTile(list[0].hash, list, (s) => {
        s.daemon_asset_original = c.original;
        const grid = s.daemon_thumb_get as (args: Record<string, unknown>) => unknown;
        s.daemon_thumb_get = (args: Record<string, unknown>) => {
          if (args.size === 1024 && c.thumbFails) throw new CommandError('no thumb');
          return grid(args);
        };
      });
      if (c.shows === 'thumb') {
        await expect.poll(() => page.locator('.photo-viewer-img').getAttribute('src')).toMatch(/^data:image\/jpeg;base64,\/9j\//);
        await expect.poll(() => page.locator('.photo-viewer-img').evaluate((el: HTMLImageElement) => el.naturalWidth)).toBe(256);
      } else {
        await page.getByText("Can't load this photo").waitFor();
        expect(await page.getByText("Can't load this video").count()).toBe(0);
        expect(await page.locator('.photo-viewer-img').count()).toBe(0);
      }
      expect(shell.callsOf('daemon_thumb_get').filter((x) => x.args.size === 1024).map((x) => x.args.hash)).toEqual([list[0].hash]);
      await page.getByRole('button', { name: 'Close' }).click();
      await page.getByTestId('photo-viewer').waitFor({ state: 'detached' });
    });
  }

  it('plays a granted video through the media protocol, and a second opening gets a fresh element', async () => {
    const list = items();
    const video = list.find((i) => i.media_type === 'video')!;
    const path = 'D:\\Tolvane Library\\clip one.webm';
    const { page } = await openTile(video.hash, list, (s) => (s.allow_media_scope = () => path), {
      [path]: { body: fixtures.webm, contentType: 'video/webm' },
    });
    const element = page.locator('video.photo-viewer-video');
    await element.waitFor();
    expect(await element.getAttribute('src')).toBe(`http://asset.localhost/${encodeURIComponent(path)}`);
    expect(await element.evaluate((v: HTMLVideoElement) => [v.muted, v.controls, v.autoplay])).toEqual([true, true, false]);
    await expect.poll(() => element.evaluate((v: HTMLVideoElement) => v.readyState >= 1 && v.videoWidth), { timeout: 10_000 }).toBe(160);
    expect(await page.getByRole('button', { name: 'Show in file manager' }).isEnabled()).toBe(true);
    expect(await element.getAttribute('data-video-gen')).toBe('1');
    await page.keyboard.press('Escape');
    await page.locator(`.photo-tile[data-hash="${video.hash}"]`).click();
    await expect.poll(() => element.getAttribute('data-video-gen')).toBe('2');
  });

  it('replaces a video the web view cannot play by its still picture, keeping the reveal', async () => {
    const list = items();
    const video = list.find((i) => i.media_type === 'video')!;
    const path = 'D:\\Tolvane Library\\broken.mp4';
    const { page } = await openTile(video.hash, list, (s) => (s.allow_media_scope = () => path), {
      [path]: { body: Buffer.from('not a video'), contentType: 'video/mp4' },
    });
    await page.locator('.photo-viewer-img').waitFor({ timeout: 10_000 });
    expect(await page.locator('video').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Show in file manager' }).isEnabled()).toBe(true);
  });

  it('shows the still picture when the video is not granted', async () => {
    const list = items();
    const video = list.find((i) => i.media_type === 'video')!;
    const { page } = await openTile(video.hash, list);
    await page.locator('.photo-viewer-img').waitFor();
    expect(await page.getByRole('button', { name: 'Show in file manager' }).isEnabled()).toBe(false);
  });
});

describe('photos in each language', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    it(locale, async () => {
      const { page } = await openPhotos(library(), () => {}, { locale, width: 1280, height: 800 });
      await page.locator('.photo-tile img').nth(20).waitFor();
      await page.locator('.photo-tile').first().hover();
      await shot(page, `photos-${locale.slice(0, 2)}`);
      await page.locator('.photo-tile').first().click();
      await page.locator('.photo-viewer-img').waitFor();
      if (locale === 'zh-CN') await shot(page, 'viewer-zh');
    });
  }
});

describe('the library-move lock', () => {
  it('stands above every dialog, the second one over the viewer included', async () => {
    const list = library().slice(0, 10);
    let healthy: Record<string, unknown> = {};
    const { shell, page } = await openPhotos(list, (s) => (healthy = s.daemon_status as Record<string, unknown>));
    await page.locator(`.photo-tile[data-hash="${list[1].hash}"]`).click();
    await page.getByTestId('photo-viewer').waitFor();
    shell.answer('daemon_pairing_pending', { pending: [{ node_id: 'n-bo', name: 'Bo', requested_at: 2 }] });
    await shell.emit('daemon-event', { event: 'pairing.requested' });
    const code = page.getByTestId('pair-code-input');
    await code.waitFor();
    shell.answer('daemon_status', { ...healthy, relocating: true, relocate_to: 'E:\\Photos', relocate_total_bytes: 0 });
    await shell.emit('daemon-event', { event: 'relocate.progress' });
    await page.getByTestId('relocate-lock').waitFor();
    // What is drawn under the code field and under the viewer's edge is the lock. The frame beneath
    // is inert, which takes it out of hit testing whatever is drawn where: lifted for the look.
    const hits = await page.evaluate(() =>
      ['[data-testid=pair-code-input]', '[data-testid=photo-viewer]'].map((css) => {
        (document.querySelector('.shell') as HTMLElement).inert = false;
        const box = document.querySelector(css)!.getBoundingClientRect();
        return document.elementFromPoint(box.x + box.width / 2, box.y + 4)?.closest('[data-testid=relocate-lock]') !== null;
      }),
    );
    expect(hits).toEqual([true, true]);
  });
});
