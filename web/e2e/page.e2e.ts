import { describe, expect, it } from 'vitest';
import { CommandError, expectPoll, healthyScenario } from './fakeShell';
import { shot, useShell } from './fixture';

const { open } = useShell();

describe('the frame at the breakpoints', () => {
  const cases = [
    { width: 1079, sidebar: 64, labels: false, icons: true, brand: false, pillLabel: false, capped: false },
    { width: 1080, sidebar: 216, labels: true, icons: false, brand: true, pillLabel: true, capped: false },
    { width: 1439, sidebar: 216, labels: true, icons: false, brand: true, pillLabel: true, capped: false },
    { width: 1440, sidebar: 216, labels: true, icons: false, brand: true, pillLabel: true, capped: true },
    { width: 1920, sidebar: 216, labels: true, icons: false, brand: true, pillLabel: true, capped: true },
  ];
  for (const c of cases) {
    it(`${c.width} px`, async () => {
      const { page } = await open(healthyScenario(), { width: c.width, height: 800 });
      const sidebar = await page.locator('aside.sidebar').boundingBox();
      expect(sidebar?.width).toBe(c.sidebar);
      const nav = page.getByTestId('nav-overview');
      expect(await nav.locator('span').isVisible()).toBe(c.labels);
      expect(await nav.locator('svg').isVisible()).toBe(c.icons);
      const navBox = await nav.boundingBox();
      if (!c.labels) expect([navBox?.width, navBox?.height]).toEqual([44, 44]);
      expect(await nav.getAttribute('title')).toBe('Overview');
      expect(await page.locator('.brand').isVisible()).toBe(c.brand);
      expect(await page.locator('.service-label').isVisible()).toBe(c.pillLabel);
      expect(await page.getByTestId('service-pill').getAttribute('title')).toBe('Background service running');

      const content = (await page.locator('main.content').boundingBox())!;
      const overview = (await page.getByTestId('page-overview').boundingBox())!;
      const inner = content.width - 2 * 38;
      const maxWidth = await page.getByTestId('page-overview').evaluate((el) => getComputedStyle(el).maxWidth);
      expect(maxWidth).toBe(c.capped ? '1180px' : 'none');
      const width = Math.min(inner, c.capped ? 1180 : inner);
      expect(overview.width).toBe(width);
      expect(Math.round(overview.x - content.x - 38)).toBe(Math.round((inner - width) / 2));
      await page.getByTestId('nav-photos').click();
      const photos = (await page.getByTestId('page-photos').boundingBox())!;
      expect(photos.width).toBe(inner);
    });
  }

  it('scrolls only the content area; the sidebar stays', async () => {
    const { page } = await open(healthyScenario(), { width: 1280, height: 600 });
    await page.evaluate(() => {
      const filler = document.createElement('div');
      filler.style.height = '3000px';
      document.querySelector('[data-testid="page-overview"]')!.append(filler);
    });
    const overflow = await page.evaluate(() => ({
      doc: document.scrollingElement!.scrollHeight <= window.innerHeight,
      content: getComputedStyle(document.querySelector('main.content')!).overflowY,
    }));
    expect(overflow).toEqual({ doc: true, content: 'auto' });
    const before = await page.getByTestId('service-pill').boundingBox();
    await page.locator('main.content').evaluate((el) => el.scrollTo(0, 2000));
    expect(await page.getByTestId('service-pill').boundingBox()).toEqual(before);
  });
});

describe('navigation', () => {
  it('moves between the five pages by the sidebar and by the hash', async () => {
    const { page } = await open();
    const routes = ['photos', 'devices', 'log', 'settings', 'overview'];
    for (const route of routes) {
      await page.getByTestId(`nav-${route}`).click();
      await page.getByTestId(`page-${route}`).waitFor();
      expect(await page.locator('main.content').getAttribute('data-page')).toBe(route);
      expect(new URL(page.url()).hash).toBe(`#/${route}`);
      expect(await page.getByTestId(`nav-${route}`).getAttribute('aria-current')).toBe('page');
      expect(await page.locator('nav [aria-current="page"]').count()).toBe(1);
      expect(await page.locator('section.page').count()).toBe(1);
    }
    await page.evaluate(() => (location.hash = '#/log'));
    await page.getByTestId('page-log').waitFor();
  });

  const loads = [
    { hash: '#/photos', page: 'photos' },
    { hash: '#/nowhere', page: 'overview' },
    { hash: '#photos', page: 'overview' },
  ];
  for (const c of loads) {
    it(`opens ${c.page} for the hash ${c.hash} and leaves the hash as it is`, async () => {
      const { page } = await open(healthyScenario(), { hash: c.hash });
      await page.getByTestId(`page-${c.page}`).waitFor();
      expect(new URL(page.url()).hash).toBe(c.hash);
    });
  }

  it('does not navigate while the library is being moved, and the shell is inert', async () => {
    const scenario = healthyScenario();
    scenario.daemon_status = { ...(scenario.daemon_status as object), relocating: true, relocate_to: 'E:\\Photos' };
    const { page, shell } = await open(scenario);
    await expectPoll(() => shell.callsOf('daemon_status').length >= 1, 'a status call');
    await page.waitForFunction(() => document.querySelector('.shell')?.hasAttribute('inert'));
    await page.getByTestId('nav-devices').click({ force: true });
    await page.getByTestId('page-overview').waitFor();
    expect(await page.getByTestId('service-pill').textContent()).toContain('Paused: moving library');
  });
});

describe('the service pill follows "service-state"', () => {
  it('starts as Starting and follows each state', async () => {
    const scenario = healthyScenario();
    scenario.service_state = () => {
      throw new CommandError('not yet');
    };
    const { page, shell } = await open(scenario);
    const pill = page.getByTestId('service-pill');
    const read = () => pill.evaluate((el) => ({ classes: [...el.classList].filter((c) => ['ok', 'bad', 'wait'].includes(c)), text: el.textContent?.trim(), title: el.getAttribute('title') }));
    expect(await read()).toEqual({ classes: ['wait'], text: 'Starting', title: 'Starting' });
    const steps = [
      { payload: { state: 'running', reason: 'event stream open', at_ms: 1 }, classes: ['ok'], text: 'Background service running' },
      { payload: { state: 'stopped', reason: 'stopped outside', at_ms: 2 }, classes: [], text: 'Stopped' },
      { payload: { state: 'stopped', reason: 'user stopped', at_ms: 3 }, classes: ['bad'], text: 'Stopped' },
      { payload: { state: 'paused', reason: null, at_ms: 4 }, classes: ['bad'], text: 'Stopped' },
      { payload: { state: 'starting', reason: 'user start', at_ms: 5 }, classes: ['wait'], text: 'Starting' },
      { payload: { state: 'unreachable', reason: null, at_ms: 6 }, classes: ['bad'], text: 'Not answering' },
      { payload: { state: 'running', reason: null, at_ms: 7 }, classes: ['ok'], text: 'Background service running' },
    ];
    for (const step of steps) {
      await shell.emit('service-state', step.payload);
      await expect.poll(read, { timeout: 5_000 }).toEqual({ classes: step.classes, text: step.text, title: step.text });
    }
    expect(shell.callsOf('self_heal_daemon')).toHaveLength(1);
  });
});

describe('refresh passes', () => {
  it('run on mount, on the version, on events and on the 60 s timer', async () => {
    const { page, shell } = await open();
    const passes = () => shell.callsOf('daemon_status').length;
    // Mount, the arriving shell version and the "running" snapshot each start one.
    await expectPoll(() => passes() === 3 && shell.callsOf('daemon_audit_list').length === 3, 'the three start-up passes');
    expect(shell.callsOf('daemon_status').map((c) => c.args.shell_version)).toContain('0.11.1');

    const steps: { event: string; payload: unknown; more: number }[] = [
      { event: 'daemon-event', payload: { event: 'activity.appended', node_id: 'n1' }, more: 1 },
      { event: 'daemon-event', payload: { name: 'no event member' }, more: 0 },
      { event: 'daemon-event', payload: { event: 'transfer.progress' }, more: 1 },
      { event: 'kernel-convergence', payload: 'restarting', more: 0 },
      { event: 'kernel-convergence', payload: 'done', more: 1 },
      { event: 'hidden-to-tray', payload: null, more: 0 },
      { event: 'service-stopped', payload: null, more: 1 },
      { event: 'service-state', payload: { state: 'starting', reason: 'user start', at_ms: 1 }, more: 0 },
      { event: 'service-state', payload: { state: 'running', reason: null, at_ms: 2 }, more: 1 },
    ];
    // Counts are cumulative, so a pass that a "0" step started late still fails a later step.
    let expected = passes();
    for (const step of steps) {
      expected += step.more;
      await shell.emit(step.event, step.payload);
      await expectPoll(() => passes() === expected, `${step.event} ${JSON.stringify(step.payload)} giving ${step.more} pass(es)`);
    }
    await shell.runFor(59_000);
    expect(passes()).toBe(expected);
    await shell.runFor(1_000);
    await expectPoll(() => passes() === expected + 1, 'the timer pass');
  });
});

describe('the page under the release policy', () => {
  it('runs every page and dialog with a frozen Object.prototype', async () => {
    const scenario = healthyScenario();
    scenario.daemon_pairing_start = { qr: 'tvx-pair:1', expires_at_ms: Date.now() + 600_000 };
    scenario.daemon_pairing_stop = null;
    scenario.pair_qr_svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"/>';
    const { page, shell } = await open(scenario);
    expect(await page.evaluate(() => Object.isFrozen(Object.prototype))).toBe(true);
    await page.getByTestId('generate-qr').click();
    await page.getByTestId('pair-qr').waitFor();
    await page.keyboard.press('Escape');
    for (const route of ['photos', 'devices', 'log', 'settings', 'overview']) {
      await page.getByTestId(`nav-${route}`).click();
      await page.getByTestId(`page-${route}`).waitFor();
    }
    await shell.idle();
    expect(await shell.fatalBlocks()).toEqual([]);
  });

  it('shows a command the shell refuses as a failure of its action, not as a fault of the page', async () => {
    const scenario = healthyScenario();
    scenario.reveal_library = () => {
      throw new CommandError('Command reveal_library not allowed by ACL');
    };
    const { page } = await open(scenario, { hash: '#/settings' });
    await page.getByTestId('open-library').click();
    const toast = page.locator('[data-sonner-toast][data-type="error"]');
    await toast.waitFor();
    expect(await toast.textContent()).toContain('Error code: library_dir_unknown');
  });

  it('shows a blocked inline script and an unhandled rejection in the guard', async () => {
    const { page, shell } = await open();
    await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__inline = 1';
      document.body.append(script);
      void Promise.reject('{"key":"ui.err_connect","params":{}}');
    });
    await expect.poll(() => shell.fatalBlocks(), { timeout: 5_000 }).toHaveLength(2);
    const blocks = await shell.fatalBlocks();
    expect(blocks).toContain('前端错误：{"key":"ui.err_connect","params":{}}');
    expect(blocks.some((b) => b.startsWith('前端错误：CSP 拦截 script-src-elem：inline'))).toBe(true);
    expect(await page.evaluate(() => (window as unknown as { __inline?: number }).__inline)).toBeUndefined();
    await page.evaluate(() => document.querySelectorAll('body > pre').forEach((b) => b.remove()));
  });

  it('replaces the shell frame with the wizard frame while the wizard is due', async () => {
    const scenario = healthyScenario();
    scenario.wizard_state = { show_wizard: true, default_dir: 'C:\\Users\\mei\\Pictures\\Tolvane Library', configured_library_dir: null, unconfigured: true };
    const { page } = await open(scenario);
    await page.locator('main.wizard-shell h1').waitFor();
    expect(await page.locator('.shell').count()).toBe(0);
    const box = await page.locator('main.wizard-shell').evaluate((el) => getComputedStyle(el).paddingTop);
    expect(box).toBe('44px');
  });
});

describe('toasts and the colour scheme', () => {
  it('keep the token colours with the system in dark mode', async () => {
    const scenario = healthyScenario();
    scenario.daemon_status = {
      ...(scenario.daemon_status as object),
      relocate_error: JSON.stringify({ key: 'ui.err_relocate_changed', params: {} }),
      relocate_leftover: 'D:\\Old Library',
    };
    const { page } = await open(scenario, { colorScheme: 'dark' });
    const read = (type: string) =>
      page.locator(`[data-sonner-toast][data-type="${type}"]`).first().evaluate((el) => {
        const style = getComputedStyle(el);
        return { background: style.backgroundColor, border: style.borderTopColor, color: style.color, text: el.textContent?.trim() };
      });
    await page.locator('[data-sonner-toast][data-type="error"]').first().waitFor();
    expect(await read('error')).toEqual({
      background: 'rgb(247, 226, 222)',
      border: 'rgb(181, 52, 31)',
      color: 'rgb(181, 52, 31)',
      text: "The photo library didn't move and is still in its old location: The photo library was changed during the move, so the move was cancelled. Please try again later.",
    });
    await page.locator('[data-sonner-toast][data-type="warning"]').first().waitFor();
    expect(await read('warning')).toMatchObject({ background: 'rgb(247, 235, 218)', border: 'rgb(201, 118, 30)', color: 'rgb(201, 118, 30)' });
    const root = await page.evaluate(() => ({
      scheme: document.documentElement.style.colorScheme,
      classes: document.documentElement.className,
      paper: getComputedStyle(document.body).backgroundColor,
    }));
    expect(root).toEqual({ scheme: 'dark', classes: '', paper: 'rgb(251, 248, 242)' });
    // Three passes at start-up saw the same values: each toast shows once.
    expect(await page.locator('[data-sonner-toast]').count()).toBe(2);
    await shot(page, 'toasts-dark');
  });

  // A warning toast at start-up: the folder an earlier move left behind.
  async function openWithAToast(size: { width: number; height: number }) {
    const scenario = healthyScenario();
    scenario.daemon_status = { ...(scenario.daemon_status as object), relocate_leftover: 'D:\\Old Library' };
    const { page } = await open(scenario, size);
    await page.locator('[data-sonner-toast][data-mounted="true"]').first().waitFor();
    return page;
  }

  it("stand clear of the page's title and of the version footer, at the window's size and at its smallest", async () => {
    for (const size of [{ width: 1140, height: 720 }, { width: 920, height: 600 }]) {
      const page = await openWithAToast(size);
      expect(await page.locator('main.content h2').textContent()).toBe('1284 family photos, saved on this computer');
      const layout = () =>
        page.evaluate(() => {
          const box = (selector: string) => document.querySelector(selector)!.getBoundingClientRect();
          const apart = (a: DOMRect, b: DOMRect) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
          // The title's text, not its block, which spans the whole column.
          const range = document.createRange();
          range.selectNodeContents(document.querySelector('main.content h2')!);
          const toast = box('[data-sonner-toast]');
          return {
            title: apart(toast, range.getBoundingClientRect()),
            footer: apart(toast, box('.version-footer')),
            inside: toast.top >= 0 && toast.bottom <= window.innerHeight && toast.right <= window.innerWidth,
          };
        });
      await expect.poll(layout).toEqual({ title: true, footer: true, inside: true });
      await shot(page, `toast-${size.width}`);
    }
  });
  it("stand above the fault guard's blocks, both in sight, at the sizes of a laptop's window", async () => {
    for (const size of [{ width: 1366, height: 768 }, { width: 1280, height: 800 }]) {
      const page = await openWithAToast(size);
      // Two faults of the same moment: two blocks and the bar above them.
      await page.evaluate(() => {
        void Promise.reject('first fault');
        void Promise.reject('second fault');
      });
      const layout = () =>
        page.evaluate(() => {
          const toast = document.querySelector('[data-sonner-toast]')!.getBoundingClientRect();
          const faults = [...document.querySelectorAll('body > pre[data-fatal], [data-fatal-summary]')].map((e) => e.getBoundingClientRect());
          const top = Math.min(...faults.map((r) => r.top));
          // What the user sees at each one's middle is that one.
          const seen = (r: DOMRect, selector: string) =>
            !!document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest(selector);
          return {
            faults: faults.length,
            above: toast.bottom <= top,
            toast: seen(toast, '[data-sonner-toast]'),
            blocks: faults.every((r) => seen(r, 'pre[data-fatal], [data-fatal-summary]')),
          };
        });
      await expect.poll(layout).toEqual({ faults: 3, above: true, toast: true, blocks: true });
      await shot(page, `toast-over-faults-${size.width}`);
      await page.evaluate(() => document.querySelectorAll('[data-fatal-close-all]').forEach((b) => (b as HTMLElement).click()));
    }
  });
});

describe('overview in each language', () => {
  const cases = [
    { name: 'en', options: { locale: 'en-US' }, nav: ['Overview', 'Photos', 'Family & devices', 'Activity', 'Settings'], tray: 'en' },
    { name: 'zh', options: { locale: 'zh-CN' }, nav: ['总览', '照片', '家人与设备', '活动记录', '设置'], tray: 'zh' },
    { name: 'zh-stored', options: { locale: 'en-US', storage: { 'tolvane.ui_language': 'zh' } }, nav: ['总览', '照片', '家人与设备', '活动记录', '设置'], tray: 'zh' },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { page, shell } = await open(healthyScenario(), { width: 1280, height: 800, ...c.options });
      expect(await page.locator('nav button span').allTextContents()).toEqual(c.nav);
      await expectPoll(() => shell.callsOf('set_tray_locale').length === 1, 'the tray locale');
      expect(shell.callsOf('set_tray_locale')[0].args).toEqual({ lang: c.tray });
      if (c.name !== 'zh-stored') await shot(page, `overview-${c.name}`);
    });
  }
});
