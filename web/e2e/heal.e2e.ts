import { beforeAll, describe, expect, it } from 'vitest';
import { CommandError, NEVER, expectPoll, healthyScenario, sharedBrowser } from './fakeShell';
import { shot, useShell } from './fixture';
import { makeFixtures, makeItem, timelineScenario, type Fixtures, type Item } from './photoFixtures';

// What the window says through a read that fails and the service's answer after it: the move's
// lock, Settings' library buttons, the viewer across a heal and an empty page's pause, each as the
// service last said, in each language the page speaks.

let fixtures: Fixtures;
const { open } = useShell();

beforeAll(async () => {
  fixtures = await makeFixtures(await sharedBrowser());
});

const languages = [
  {
    locale: 'en-US',
    moving: 'Paused: moving library',
    running: 'Background service running',
    waiting: 'Looking for more photos…',
    stopped: 'Stopped',
    unreachable: 'Not answering',
    tile: 'Shown once the service runs',
    renameFailed: "The name wasn't changed. Try again.",
  },
  {
    locale: 'zh-CN',
    moving: '已暂停：正在搬迁',
    running: '后台服务运行中',
    waiting: '正在查找更多照片…',
    stopped: '已停止',
    unreachable: '无响应',
    tile: '服务运行后显示',
    renameFailed: '名称没有修改。请再试一次。',
  },
];

const unresponsive = () => {
  throw new CommandError('{"key":"ui.err_daemon_unresponsive","params":{}}');
};

function photos(count: number): Item[] {
  const top = Date.parse('2026-12-13T08:00:00Z') / 1000;
  return Array.from({ length: count }, (_, i) => makeItem(`h${String(i).padStart(3, '0')}`, top - i * 600, 'image/jpeg'));
}

describe('after a failed read, what the window says is what the service last said', () => {
  it.each(languages)('keeps the move lock through a failed read, and lifts it within a second of the move ending ($locale)', async (c) => {
    const state = { fail: false, moving: true };
    const scenario = healthyScenario();
    const base = scenario.daemon_status as object;
    scenario.daemon_status = () => {
      if (state.fail) unresponsive();
      return state.moving
        ? { ...base, relocating: true, relocate_to: 'E:\\Photos', relocate_done_bytes: 1024 ** 3, relocate_total_bytes: 4 * 1024 ** 3 }
        : { ...base, library_dir: 'E:\\Photos' };
    };
    const { shell, page } = await open(scenario, { hash: '#/overview', locale: c.locale });
    const lock = page.getByTestId('relocate-lock');
    await lock.waitFor();
    state.fail = true;
    const asked = shell.callsOf('daemon_status').length;
    await shell.runFor(1_000);
    await expectPoll(() => shell.callsOf('daemon_status').length > asked, 'the failed read');
    await shell.idle();
    await shot(page, `heal-move-lock-failed-read-${c.locale}`);
    expect(await lock.count()).toBe(1);
    expect(await page.getByTestId('service-pill').innerText()).toContain(c.moving);
    // The move ended while the read failed: the first answer after it lifts the lock.
    state.fail = false;
    state.moving = false;
    await shell.runFor(1_000);
    await expect.poll(() => lock.count()).toBe(0);
    expect(await page.getByTestId('service-pill').innerText()).toContain(c.running);
  });

  it.each(languages)("leaves Settings' library buttons offered through a failed read ($locale)", async (c) => {
    const state = { fail: false };
    const scenario = healthyScenario();
    const status = scenario.daemon_status;
    scenario.daemon_status = () => (state.fail ? unresponsive() : status);
    const { shell, page } = await open(scenario, { hash: '#/settings', locale: c.locale });
    const buttons = [page.getByTestId('open-library'), page.getByTestId('change-library')];
    for (const button of buttons) await expect.poll(() => button.isEnabled()).toBe(true);
    state.fail = true;
    const asked = shell.callsOf('daemon_status').length;
    await shell.emit('daemon-event', { event: 'device.changed' });
    await expectPoll(() => shell.callsOf('daemon_status').length > asked, 'the failed read');
    await shell.idle();
    await shot(page, `heal-settings-failed-read-${c.locale}`);
    for (const button of buttons) expect(await button.isEnabled()).toBe(true);
  });

  it.each(languages)('shows the photo opened while the service was down once the heal brings it back ($locale)', async (c) => {
    const state = { down: false };
    const scenario = timelineScenario(healthyScenario(), photos(20), fixtures.jpegs);
    for (const command of ['daemon_thumb_get', 'daemon_asset_original', 'daemon_asset_path', 'daemon_status']) {
      const answer = scenario[command];
      scenario[command] = (args: Record<string, unknown>) =>
        state.down ? unresponsive() : typeof answer === 'function' ? answer(args) : answer;
    }
    const { shell, page } = await open(scenario, { hash: '#/photos', locale: c.locale });
    const tile = page.locator('.photo-tile').first();
    await tile.locator('img.thumb').waitFor();
    state.down = true;
    await shell.emit('service-state', { state: 'unreachable', reason: 'crashed', generation: 2 });
    await shell.idle();
    await tile.click();
    await page.getByTestId('viewer-failed').waitFor();
    state.down = false;
    await shell.emit('service-state', { state: 'starting', reason: 'healing', generation: 3 });
    await shell.emit('service-state', { state: 'running', reason: 'event stream open', generation: 4 });
    await page.locator('img.photo-viewer-img').waitFor();
    await shot(page, `heal-viewer-after-heal-${c.locale}`);
    expect(await page.getByTestId('viewer-failed').count()).toBe(0);
  });

  it.each(languages)("ends an empty page's pause once the service answers again ($locale)", async (c) => {
    const state = { busy: true };
    const scenario = timelineScenario(healthyScenario(), photos(20), fixtures.jpegs);
    const pages = scenario.daemon_timeline_page as (args: Record<string, unknown>) => unknown;
    const status = scenario.daemon_status;
    // A busy service: its status read fails and its pages come empty, pointing on.
    scenario.daemon_timeline_page = (args: Record<string, unknown>) =>
      state.busy ? { items: [], next: typeof args.cursor === 'number' ? args.cursor : 0 } : pages(args);
    scenario.daemon_status = () => (state.busy ? unresponsive() : status);
    const { shell, page } = await open(scenario, { hash: '#/photos', locale: c.locale });
    const sentinel = page.getByTestId('photos-sentinel');
    await expect.poll(() => sentinel.textContent()).toBe(c.waiting);
    // The empty pages' pauses grow, 1, 2, 4 and 8 s: the fifth page's, from the fifteenth second, is 16 s.
    const asked = () => shell.callsOf('daemon_timeline_page').length;
    for (const ms of [1_000, 2_000, 4_000, 8_000]) {
      const before = asked();
      await shell.runFor(ms);
      await expectPoll(() => asked() > before, 'the next empty page');
    }
    await shell.runFor(2_000);
    await shell.idle();
    expect(await page.locator('.photo-tile').count()).toBe(0);
    state.busy = false;
    // The status is read again within 8 s; its answer ends the pause, which would run to the 31st second.
    await shell.runFor(8_000);
    await expect.poll(() => page.locator('.photo-tile').count()).toBe(20);
    await shot(page, `heal-photos-empty-pause-${c.locale}`);
  });
});

describe('the lesser lines of a service that is away', () => {
  it.each(languages)('says "stopped" only once a stop is known, not while the shell heals a lost service ($locale)', async (c) => {
    const scenario = healthyScenario();
    scenario.self_heal_daemon = NEVER;
    const { shell, page } = await open(scenario, { hash: '#/overview', locale: c.locale });
    const pill = page.getByTestId('service-pill');
    await expect.poll(() => pill.innerText()).toContain(c.running);
    await shell.emit('service-state', { state: 'unreachable', reason: null, generation: 2 });
    await expect.poll(() => pill.innerText()).toContain(c.unreachable);
    await shot(page, `heal-unreachable-${c.locale}`);
    expect(await pill.innerText()).not.toContain(c.stopped);
    await shell.emit('service-state', { state: 'stopped', reason: 'user stopped', generation: 3 });
    await expect.poll(() => pill.innerText()).toContain(c.stopped);
  });

  it.each(languages)('says on a tile that comes into view while the service is stopped why it stays empty ($locale)', async (c) => {
    const state = { down: false };
    const scenario = timelineScenario(healthyScenario(), photos(120), fixtures.jpegs);
    const thumbs = scenario.daemon_thumb_get as (args: Record<string, unknown>) => unknown;
    scenario.daemon_thumb_get = (args: Record<string, unknown>) => (state.down ? unresponsive() : thumbs(args));
    const { shell, page } = await open(scenario, { hash: '#/photos', locale: c.locale });
    await page.locator('.photo-tile img.thumb').first().waitFor();
    state.down = true;
    await shell.emit('service-state', { state: 'stopped', reason: 'user stopped', generation: 2 });
    await shell.idle();
    // Steps shorter than a fling, so each tile that comes near asks for its picture at once.
    const scroller = page.getByTestId('photos-scroll');
    for (let step = 0; step < 40; step++) {
      const atEnd = await scroller.evaluate((el) => {
        el.scrollTop += el.clientHeight * 0.4;
        return el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
      });
      await shell.idle();
      if (atEnd) break;
    }
    const word = page.getByTestId('thumb-stopped').first();
    await word.waitFor();
    await shot(page, `heal-tiles-stopped-${c.locale}`);
    expect(await word.textContent()).toBe(c.tile);
  });

  it.each(languages)("tells a failed rename in the user's words, with no code ($locale)", async (c) => {
    const scenario = healthyScenario();
    scenario.daemon_devices_list = {
      devices: [{ node_id: 'n1', name: 'Mei', removal: 'none', row_state: 'idle', presence: 'online', connection: 'direct' }],
      last_backup_overall: null,
    };
    scenario.daemon_device_rename = () => {
      throw new CommandError('{"key":"ui.err_not_json","params":{"err":"expected value at line 1 column 1"}}');
    };
    const { shell, page } = await open(scenario, { hash: '#/devices', locale: c.locale });
    await page.getByTestId('device-name').click();
    const field = page.getByTestId('rename-input');
    await field.fill('Gran');
    await page.keyboard.press('Enter');
    const toast = page.locator('[data-sonner-toast][data-type="error"]');
    await toast.waitFor();
    await shell.idle();
    await shot(page, `heal-rename-failed-${c.locale}`);
    const text = await toast.innerText();
    expect(text).toContain(c.renameFailed);
    expect(text).not.toContain('not_json');
  });
});
