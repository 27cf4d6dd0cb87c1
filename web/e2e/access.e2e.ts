import { beforeAll, describe, expect, it } from 'vitest';
import { START_TIME, expectPoll, healthyScenario, sharedBrowser, type Scenario } from './fakeShell';
import { shot, useShell } from './fixture';
import { makeFixtures, makeItem, timelineScenario, type Fixtures } from './photoFixtures';

// The keyboard and a screen reader's view of the page: where the focus goes, and the names a
// screen reader reads out.
const { open } = useShell();
let fixtures: Fixtures;

beforeAll(async () => {
  fixtures = await makeFixtures(await sharedBrowser());
});

const HOUR = 3_600_000;

/** What has the focus: its tag and its accessible text. */
const focused = (page: Awaited<ReturnType<typeof open>>['page']) =>
  page.evaluate(() => {
    const e = document.activeElement as HTMLElement | null;
    return e ? `${e.tagName.toLowerCase()}: ${(e.getAttribute('aria-label') ?? e.textContent ?? '').trim()}` : null;
  });

function devices(names: string[]) {
  return names.map((name, i) => ({
    node_id: `node${i}abcdefgh`,
    name,
    presence: 'online',
    connection: 'direct',
    removal: 'none',
    last_activity_at: START_TIME - i * HOUR,
  }));
}

describe('the focus', () => {
  it('moves to the heading of each new step of the wizard', async () => {
    const scenario = healthyScenario();
    scenario.wizard_state = { show_wizard: true, default_dir: 'C:\\Users\\mei\\Pictures\\Tolvane Library', configured_library_dir: null, unconfigured: true };
    scenario.resident_hosting = 'scheduled_task';
    const { page } = await open(scenario);
    await page.getByTestId('wizard').waitFor();
    const steps: (string | null)[] = [];
    for (const title of ['Keep this computer from sleeping', 'Run as a background service']) {
      await page.getByRole('button', { name: 'Continue' }).focus();
      await page.keyboard.press('Enter');
      await page.getByRole('heading', { name: title }).waitFor();
      await expect.poll(() => focused(page)).toBe(`h2: ${title}`);
      steps.push(await page.locator('[aria-current="step"]').textContent());
      // The keyboard goes on from the new step, not from the top of the page.
      await page.keyboard.press('Tab');
      steps.push(await focused(page));
    }
    expect(steps).toEqual(['2. Sleep', 'button: ‹ Back', '3. Background service', 'button: ‹ Back']);
  });

  it('comes back to the banner after the code dialog, and to the next device after a removal', async () => {
    const scenario = healthyScenario();
    scenario.daemon_pairing_pending = { pending: [{ node_id: 'n-mei', name: 'Mei', requested_at: 1 }] };
    Object.assign(scenario.daemon_status as object, { pending_pairs: 1, paired_devices: 3 });
    let listed = devices(['Mei', 'Bo', 'Lin']);
    scenario.daemon_devices_list = () => ({ devices: listed });
    scenario.daemon_device_revoke = (args: Record<string, unknown>) => {
      listed = listed.filter((d) => d.node_id !== args.node_id);
      return null;
    };
    const { page, shell } = await open(scenario);
    // Opened by the refresh pass, closed unanswered: the banner's button that opens it again.
    const dialog = page.getByRole('dialog', { name: 'Mei wants to join' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => focused(page)).toBe('button: Enter code');
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => focused(page)).toBe('button: Enter code');

    await page.getByTestId('nav-devices').click();
    await page.getByTestId('device-row').first().waitFor();
    shell.dialogAnswers.push('Ok');
    await page.getByTestId('device-remove').nth(1).focus();
    await page.keyboard.press('Enter');
    await expectPoll(() => shell.callsOf('daemon_device_revoke').length === 1, 'the removal');
    await expect.poll(() => page.getByTestId('device-row').count()).toBe(2);
    // The row that took the removed one's place.
    await expect.poll(() => focused(page)).toBe('button: Lin');
  });
});

describe('the names a screen reader reads', () => {
  it('tell the photo tiles of a burst, each folder and each removal apart, and name the viewer of a photo or a video', async () => {
    const taken = (iso: string) => Date.parse(iso) / 1000;
    const items = [
      makeItem('h1', taken('2026-12-13T09:30:00Z')),
      // A burst: three photos within one minute, the last two in one second (in the service's
      // order: by hash).
      makeItem('b3', taken('2026-12-12T18:05:41Z')),
      makeItem('b1', taken('2026-12-12T18:05:40Z')),
      makeItem('b2', taken('2026-12-12T18:05:40Z')),
      makeItem('v1', taken('2026-12-11T07:00:00Z'), 'video'),
      makeItem('h3', null),
      makeItem('h4', null),
    ];
    const scenario = timelineScenario(healthyScenario(), items, fixtures.jpegs);
    scenario.daemon_devices_list = { devices: devices(['Mei', 'Bo']) };
    const { page } = await open(scenario, { hash: '#/photos' });
    await page.getByTestId('photos-grid').waitFor();
    const names = await page.locator('.photo-tile').evaluateAll((tiles) => tiles.map((t) => t.getAttribute('aria-label')));
    expect(names).toEqual([
      'View full size, taken 2026-12-13 09:30',
      'View full size, taken 2026-12-12 18:05 (photo 3)',
      'View full size, taken 2026-12-12 18:05 (photo 2)',
      'View full size, taken 2026-12-12 18:05 (photo 1)',
      'View full size, taken 2026-12-11 07:00',
      'View full size (photo 1)',
      'View full size (photo 2)',
    ]);
    for (const [hash, name] of [['b2', 'Photo taken 2026-12-12 18:05'], ['v1', 'Video taken 2026-12-11 07:00']]) {
      await page.locator(`.photo-tile[data-hash="${hash}"]`).click();
      await page.getByRole('dialog', { name }).waitFor();
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
    }

    await page.getByTestId('nav-devices').click();
    await page.getByTestId('device-row').first().waitFor();
    const label = (id: string) => page.getByTestId(id).evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
    expect(await label('device-open-folder')).toEqual(['Open the folder of Mei', 'Open the folder of Bo']);
    expect(await label('device-remove')).toEqual(['Remove Mei', 'Remove Bo']);
  });

  it('leave the focus on the name of a device once its rename is saved or given up', async () => {
    const scenario = healthyScenario();
    let listed = devices(['Mei', 'Bo']);
    scenario.daemon_devices_list = () => ({ devices: listed });
    scenario.daemon_device_rename = (args: Record<string, unknown>) => {
      listed = listed.map((d) => (d.node_id === args.node_id ? { ...d, name: String(args.name) } : d));
      return { name: args.name };
    };
    const { page, shell } = await open(scenario, { hash: '#/devices' });
    const field = page.getByTestId('rename-input');
    for (const [keys, name] of [['Enter', 'Gran'], ['Escape', 'Gran']] as const) {
      await page.getByTestId('device-name').nth(1).focus();
      await page.keyboard.press('Enter');
      await field.waitFor();
      await field.fill(keys === 'Enter' ? 'Gran' : 'Never sent');
      await page.keyboard.press(keys);
      await field.waitFor({ state: 'detached' });
      await expect.poll(() => focused(page)).toBe(`button: ${name}`);
    }
    expect(shell.callsOf('daemon_device_rename')).toHaveLength(1);
  });
});

describe('a pairing request over the viewer', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    it(`comes on top with the focus in its code field (${locale})`, async () => {
      const items = [makeItem('h1', Date.parse('2026-12-13T09:30:00Z') / 1000), makeItem('h2', Date.parse('2026-12-12T18:05:00Z') / 1000)];
      const scenario: Scenario = timelineScenario(healthyScenario(), items, fixtures.jpegs);
      Object.assign(scenario.daemon_status as object, { desktop_fingerprint: 'K7QF-22XA' });
      const { page, shell } = await open(scenario, { hash: '#/photos', locale, width: 1280, height: 860 });
      await page.locator('.photo-tile[data-hash="h1"]').click();
      await page.locator('.photo-viewer-img').waitFor();
      shell.answer('daemon_pairing_pending', { pending: [{ node_id: 'n-mei', name: 'Mei', requested_at: 1 }] });
      shell.answer('daemon_status', { ...(scenario.daemon_status as object), pending_pairs: 1 });
      await shell.emit('daemon-event', { event: 'pairing.requested' });
      const input = page.getByTestId('pair-code-input');
      await input.waitFor();
      await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true);
      const onTop = await input.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === el;
      });
      expect(onTop).toBe(true);
      await shot(page, `dialogs-code-over-viewer-${locale.slice(0, 2)}`);
      await page.keyboard.press('Escape');
      await input.waitFor({ state: 'detached' });
      expect(await page.getByTestId('photo-viewer').count()).toBe(1);
    });
  }
});

describe("an input method's Enter", () => {
  it('neither confirms a code nor saves a name, whether the composition ends before the key press or with it', async () => {
    const scenario = healthyScenario();
    scenario.daemon_pairing_pending = { pending: [{ node_id: 'n-mei', name: 'Mei', requested_at: 1 }] };
    scenario.daemon_pairing_confirm = { device: 'Mei' };
    scenario.daemon_devices_list = { devices: devices(['Bo']) };
    scenario.daemon_device_rename = (args: Record<string, unknown>) => ({ name: args.name });
    const { page, shell } = await open(scenario);
    // The engine's two orders: the key press while composing, and the composition ended first.
    const composedEnter = (css: string) =>
      page.evaluate((selector) => {
        const field = document.querySelector(selector)!;
        for (const isComposing of [true, false]) {
          field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', keyCode: 229, isComposing, bubbles: true, cancelable: true }));
        }
      }, css);
    const code = page.getByTestId('pair-code-input');
    await code.waitFor();
    await code.fill('246810');
    await composedEnter('[data-testid=pair-code-input]');
    await shell.idle();
    expect(shell.callsOf('daemon_pairing_confirm')).toHaveLength(0);
    await code.press('Enter');
    await expectPoll(() => shell.callsOf('daemon_pairing_confirm').length === 1, 'the confirmation');

    await page.getByTestId('nav-devices').click();
    await page.getByTestId('device-name').click();
    const field = page.getByTestId('rename-input');
    await field.fill('奶奶');
    await composedEnter('[data-testid=rename-input]');
    await shell.idle();
    expect([await field.count(), shell.callsOf('daemon_device_rename').length]).toEqual([1, 0]);
    await field.press('Enter');
    await expectPoll(() => shell.callsOf('daemon_device_rename').length === 1, 'the rename');
  });
});
