import { beforeAll, describe, expect, it } from 'vitest';
import { CommandError, expectPoll, healthyScenario, sharedBrowser } from './fakeShell';
import { shot, useShell } from './fixture';
import { makeFixtures, makeItem, timelineScenario, type Fixtures, type Item } from './photoFixtures';

// What the window says after a read fails, a service stops or a page comes empty: each line as
// the service last said it, in each language the page speaks.

let fixtures: Fixtures;
const { open } = useShell();

beforeAll(async () => {
  fixtures = await makeFixtures(await sharedBrowser());
});

const languages = [
  {
    locale: 'en-US',
    noDevices: 'No devices paired yet',
    title: '1284 family photos, saved on this computer',
    photoFailed: "Can't load this photo",
    videoFailed: "Can't load this video",
    stopped: "The background service isn't running. Start it to see this again.",
    empty: "No photos yet. They'll appear here after a phone backup.",
    waiting: 'Looking for more photos…',
  },
  {
    locale: 'zh-CN',
    noDevices: '还没有配对的设备',
    title: '全家 1284 张照片，保存在这台电脑上',
    photoFailed: '无法加载此照片',
    videoFailed: '无法加载此视频',
    stopped: '后台服务没有运行。启动后即可再次查看。',
    empty: '还没有照片。手机备份完成后会出现在这里。',
    waiting: '正在查找更多照片…',
  },
];

const device = (id: string, name: string, row_state: string) => ({
  node_id: id,
  name,
  removal: 'none',
  row_state,
  presence: row_state === 'disconnected' ? 'offline' : 'online',
  connection: 'direct',
});

function photos(count: number): Item[] {
  const top = Date.parse('2026-12-13T08:00:00Z') / 1000;
  return Array.from({ length: count }, (_, i) => makeItem(`s${String(i).padStart(3, '0')}`, top - i * 600, 'image/jpeg'));
}

const unresponsive = () => {
  throw new CommandError('{"key":"ui.err_daemon_unresponsive","params":{}}');
};

describe('what the window says after a failed read', () => {
  it.each(languages)('keeps the paired devices on the overview when a status read fails ($locale)', async (c) => {
    const state = { fail: false };
    const scenario = healthyScenario();
    const status = { ...(scenario.daemon_status as object), paired_devices: 3, disconnected_devices: 1 };
    scenario.daemon_status = () => (state.fail ? unresponsive() : status);
    scenario.daemon_devices_list = {
      devices: [
        device('n1', "Mia's iPhone", 'idle'),
        device('n2', 'Pixel', 'idle'),
        device('n3', 'iPad', 'idle'),
        device('n4', 'Old phone', 'disconnected'),
      ],
      last_backup_overall: null,
    };
    const { shell, page } = await open(scenario, { hash: '#/overview', locale: c.locale });
    const rows = page.getByTestId('overview-device');
    await expect.poll(() => rows.count()).toBe(3);
    state.fail = true;
    const asked = shell.callsOf('daemon_status').length;
    await shell.emit('daemon-event', { event: 'device.changed' });
    await expectPoll(() => shell.callsOf('daemon_status').length > asked, 'the failed status read');
    await shell.idle();
    await shot(page, `said-overview-failed-read-${c.locale}`);
    expect(await page.getByText(c.noDevices).count()).toBe(0);
    expect(await rows.count()).toBe(3);
    expect(await page.getByTestId('overview-title').textContent()).toBe(c.title);
  });

  it.each(languages)('says a photo, not a video, could not be loaded, and that the service is stopped ($locale)', async (c) => {
    const state = { down: false };
    const scenario = timelineScenario(healthyScenario(), photos(20), fixtures.jpegs);
    const thumbs = scenario.daemon_thumb_get as (args: Record<string, unknown>) => unknown;
    scenario.daemon_thumb_get = (args: Record<string, unknown>) => (state.down ? unresponsive() : thumbs(args));
    scenario.daemon_asset_original = () => unresponsive();
    const { shell, page } = await open(scenario, { hash: '#/photos', locale: c.locale });
    const tile = page.locator('.photo-tile').first();
    await tile.locator('img.thumb').waitFor();
    state.down = true;
    await shell.emit('service-state', { state: 'stopped', reason: 'user stopped', generation: 2 });
    await shell.idle();
    await tile.click();
    const failed = page.getByTestId('viewer-failed');
    await failed.waitFor();
    await shot(page, `said-viewer-still-stopped-${c.locale}`);
    expect(await failed.innerText()).toContain(c.photoFailed);
    expect(await failed.innerText()).toContain(c.stopped);
    expect(await page.getByText(c.videoFailed).count()).toBe(0);
  });

  it.each(languages)('reads on past an empty first page that points on, never saying there are no photos ($locale)', async (c) => {
    const state = { empty: true };
    const scenario = timelineScenario(healthyScenario(), photos(20), fixtures.jpegs);
    const pages = scenario.daemon_timeline_page as (args: Record<string, unknown>) => unknown;
    scenario.daemon_timeline_page = (args: Record<string, unknown>) =>
      state.empty ? { items: [], next: typeof args.cursor === 'number' ? args.cursor : 0 } : pages(args);
    const { shell, page } = await open(scenario, { hash: '#/photos', locale: c.locale });
    await expectPoll(() => shell.callsOf('daemon_timeline_page').length === 1, 'the first page');
    await shell.idle();
    await shot(page, `said-photos-empty-first-page-${c.locale}`);
    expect(await page.getByText(c.empty).count()).toBe(0);
    expect(await page.getByTestId('photos-sentinel').textContent()).toBe(c.waiting);
    const asked = shell.callsOf('daemon_timeline_page').length;
    state.empty = false;
    // The empty page's pause ends; the page goes on from where the service pointed.
    await shell.runFor(1_000);
    await page.locator('.photo-tile').nth(19).waitFor();
    expect(shell.callsOf('daemon_timeline_page').length).toBe(asked + 1);
    expect(await page.getByText(c.empty).count()).toBe(0);
  });
});
