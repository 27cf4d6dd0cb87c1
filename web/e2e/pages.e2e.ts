import { describe, expect, it } from 'vitest';
import { CommandError, NEVER, START_TIME, expectPoll, healthyScenario, type Scenario } from './fakeShell';
import { shot, useShell } from './fixture';

// The page's clock stands at this time until a test moves it.
const NOW = START_TIME + 1_000;
const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

const { open, close } = useShell();

function status(scenario: Scenario): Record<string, unknown> {
  return scenario.daemon_status as Record<string, unknown>;
}

const ROW_STATES = ['disconnected', 'needs_attention', 'transferring', undefined] as const;
const PRESENCES = ['online', 'recent', 'offline'] as const;
const CONNECTIONS = ['direct', 'relay', undefined] as const;
const FLOWS: Record<string, string> = { direct: 'direct', relay: 'relay', none: 'unknown' };

/** Every combination of row state, presence and connection, one device each, newest first. */
function deviceMatrix() {
  const devices: Record<string, unknown>[] = [];
  let n = 0;
  for (const rowState of ROW_STATES) {
    for (const presence of PRESENCES) {
      for (const connection of CONNECTIONS) {
        n += 1;
        const id = `${String(n).padStart(2, '0')}${(rowState ?? 'none').slice(0, 4)}${presence.slice(0, 3)}${connection ?? 'none'}xxxxxxxx`;
        devices.push({
          node_id: id,
          name: `Phone ${n}`,
          row_state: rowState,
          presence,
          connection,
          flow_connection: rowState === 'transferring' ? FLOWS[connection ?? 'none'] : undefined,
          last_seen: NOW - 90 * MIN,
          departed_at: NOW - 2 * DAY,
          departed_by: n % 2 === 0 ? 'identity' : 'user',
          removal: 'none',
          needs_attention: rowState === 'needs_attention',
          last_activity_at: NOW - n * MIN,
        });
      }
    }
  }
  return devices;
}

function expectedRow(d: Record<string, unknown>): { dot: string; sub: string; right: string } {
  const backup = 'Last backup Today 08:00';
  if (d.row_state === 'disconnected') {
    return {
      dot: 'idle',
      sub: 'Disconnected · Sat 09:00',
      right: d.departed_by === 'identity' ? 'Pairing info on this computer changed. Scan the QR code again' : 'Scan the QR code again to restore',
    };
  }
  if (d.row_state === 'needs_attention') return { dot: 'act', sub: 'No backup for 0 days. Open Tolvane on that phone to resume.', right: 'Needs attention' };
  if (d.row_state === 'transferring') {
    const flow = { direct: ['safe', 'Transferring directly'], relay: ['wait', "Transferring via relay (encrypted, the relay can't read it)"], unknown: ['wait', 'Connecting or transferring'] }[d.flow_connection as 'direct'];
    return { dot: flow[0], sub: flow[1], right: backup };
  }
  if (d.presence === 'online') {
    const conn = d.connection === 'direct' ? ['safe', 'Connected directly'] : d.connection === 'relay' ? ['wait', "Connected via relay (encrypted; the relay can't read it)"] : ['safe', 'Online'];
    return { dot: conn[0], sub: conn[1], right: backup };
  }
  if (d.presence === 'recent') return { dot: 'idle', sub: 'Online 1 hr ago', right: backup };
  return { dot: 'idle', sub: 'Offline, last online Today 07:30', right: backup };
}

function familyScenario(): Scenario {
  const scenario = healthyScenario();
  const devices = deviceMatrix();
  scenario.daemon_devices_list = {
    devices: [...devices, { node_id: 'gone0001', name: 'Old tablet', removal: 'removed' }],
    last_backup_overall: { at: NOW - HOUR, name: 'Phone 1' },
  };
  scenario.daemon_device_watermarks = { watermarks: devices.map((d) => ({ node_id: d.node_id, last_backup_at: NOW - HOUR })) };
  Object.assign(status(scenario), { paired_devices: devices.length, disconnected_devices: 9, removed_devices: 1 });
  return scenario;
}

describe('devices page', () => {
  it('shows every combination of row state, presence and connection', async () => {
    const scenario = familyScenario();
    const { page } = await open(scenario, { hash: '#/devices', width: 1440, height: 900 });
    const rows = page.getByTestId('device-row');
    await expect.poll(() => rows.count()).toBe(36);
    const shown = await rows.evaluateAll((items) =>
      items.map((li) => ({
        node: li.getAttribute('data-node'),
        dot: li.querySelector('[data-dot]')?.getAttribute('data-dot'),
        sub: li.querySelector('[data-testid="device-sub"]')?.textContent?.trim(),
        right: li.querySelector('[data-testid="device-right"]')?.textContent?.trim(),
      })),
    );
    const devices = deviceMatrix();
    expect(shown).toEqual(devices.map((d) => ({ node: d.node_id, ...expectedRow(d) })));
    expect(await page.locator('.lede p').textContent()).toBe('Paired devices: 36 (9 disconnected)');
    expect(await page.getByTestId('removed-devices').locator('summary').textContent()).toContain('1 removed devices');
  });

  it.each([
    { locale: 'en-US', paired: 'Paired devices: 3 (1 disconnected)', marked: "The background service isn't running. This is what it last reported.", was: 'Online when last reported', live: 'Connected directly' },
    { locale: 'zh-CN', paired: '已配对设备 3 台（另有 1 台已断开）', marked: '后台服务没有运行，以下是它上次报告的情况。', was: '上次报告时在线', live: '已直连' },
  ])('shows what the service last reported, marked so and with no live link, once it stopped ($locale)', async (c) => {
    const scenario = healthyScenario();
    const device = (id: string, extra: Record<string, unknown>) => ({ node_id: id, name: id, removal: 'none', last_activity_at: NOW - MIN, ...extra });
    scenario.daemon_devices_list = {
      devices: [
        device('mei-phone', { presence: 'online', connection: 'direct' }),
        device('bo-phone', { presence: 'recent', last_seen: NOW - 2 * MIN }),
        device('old-phone', { row_state: 'disconnected' }),
      ],
      last_backup_overall: null,
    };
    Object.assign(status(scenario), { paired_devices: 3, disconnected_devices: 1 });
    const { page, shell } = await open(scenario, { hash: '#/devices', locale: c.locale });
    const subs = () => page.getByTestId('device-sub').allTextContents();
    await expect.poll(subs).toContain(c.live);
    expect(await page.getByTestId('devices-last-known').count()).toBe(0);
    // The user stops the service: the next pass's status read fails.
    shell.answer('daemon_status', () => {
      throw new CommandError('{"key":"ui.err_no_daemon","params":{}}');
    });
    await shell.emit('service-state', { state: 'stopped', reason: 'user stopped', generation: 2 });
    await shell.runFor(60_000);
    await shell.idle();
    await expect.poll(() => page.getByTestId('devices-last-known').textContent()).toBe(c.marked);
    expect(await page.locator('.lede p').first().textContent()).toBe(c.paired);
    expect(await subs()).toEqual([c.was, expect.any(String), expect.any(String)]);
    expect(await page.locator('[data-testid=device-row] [data-dot=safe], [data-testid=device-row] [data-dot=wait]').count()).toBe(0);
  });

  it('renames by Enter, by leaving the field and not at all by Escape', async () => {
    const scenario = familyScenario();
    scenario.daemon_device_rename = (args: Record<string, unknown>) => ({ name: `${args.name}` });
    const { page, shell } = await open(scenario, { hash: '#/devices' });
    const first = page.getByTestId('device-row').first();
    await first.getByTestId('device-name').click();
    const field = page.getByTestId('rename-input');
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    await field.fill('  Grandma  ');
    await field.press('Enter');
    await expectPoll(() => shell.callsOf('daemon_device_rename').length === 1, 'one rename');
    expect(shell.callsOf('daemon_device_rename')[0].args).toEqual({ node_id: (deviceMatrix()[0].node_id), name: 'Grandma' });
    await page.getByText('Renamed to Grandma').waitFor();

    await first.getByTestId('device-name').click();
    await field.fill('By blur');
    await page.locator('.lede h2').click();
    await expectPoll(() => shell.callsOf('daemon_device_rename').length === 2, 'the rename on blur');
    expect(shell.callsOf('daemon_device_rename')[1].args.name).toBe('By blur');

    await first.getByTestId('device-name').click();
    await field.fill('Never sent');
    await field.press('Escape');
    await field.waitFor({ state: 'detached' });
    await page.locator('.lede h2').click();
    // Unchanged text is not sent either.
    await first.getByTestId('device-name').click();
    await field.press('Enter');
    await shell.idle();
    expect(shell.callsOf('daemon_device_rename')).toHaveLength(2);
  });

  it('keeps a name being typed when a refresh moves its row, and sends it whole once', async () => {
    const scenario = familyScenario();
    scenario.daemon_device_rename = (args: Record<string, unknown>) => ({ name: `${args.name}` });
    const { page, shell } = await open(scenario, { hash: '#/devices' });
    const row = page.getByTestId('device-row').last();
    const node = await row.getAttribute('data-node');
    await row.getByTestId('device-name').click();
    await page.keyboard.type('Gran');
    // The device becomes the most active one: sorted anew, its row would move to the top.
    const lists = shell.callsOf('daemon_devices_list').length;
    const moved = deviceMatrix().map((d) => (d.node_id === node ? { ...d, last_activity_at: NOW } : d));
    shell.answer('daemon_devices_list', { devices: moved, last_backup_overall: null });
    await shell.emit('daemon-event', { event: 'device.changed' });
    await expectPoll(() => shell.callsOf('daemon_devices_list').length > lists, 'the refresh');
    await shell.idle();
    await page.keyboard.type('dma');
    await page.keyboard.press('Enter');
    await expectPoll(() => shell.callsOf('daemon_device_rename').length === 1, 'the rename');
    await shell.idle();
    expect(shell.callsOf('daemon_device_rename').map((c) => c.args)).toEqual([{ node_id: node, name: 'Grandma' }]);
    await expect.poll(() => page.getByTestId('device-row').first().getAttribute('data-node')).toBe(node);
  });

  it('draws every row when the service repeats a device id, and ellipsizes a long name', async () => {
    const scenario = familyScenario();
    const [one, two] = deviceMatrix();
    const long = 'Grandmother\'s brand new tablet in the living room by the window';
    scenario.daemon_devices_list = { devices: [one, { ...one, name: long }, two], last_backup_overall: null };
    Object.assign(status(scenario), { paired_devices: 3, disconnected_devices: 0, removed_devices: 0 });
    const { page } = await open(scenario, { width: 920, height: 600 });
    await expect.poll(() => page.getByTestId('overview-device').count()).toBe(3);
    await page.getByTestId('nav-devices').click();
    await expect.poll(() => page.getByTestId('device-row').count()).toBe(3);
    const name = page.getByTestId('device-name').filter({ hasText: 'Grandmother' }).locator('span');
    const cut = await name.evaluate((el) => {
      const button = el.closest('button')!.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      return { ellipsis: getComputedStyle(el).textOverflow, cut: el.scrollWidth > el.clientWidth, startsInside: box.left >= button.left };
    });
    expect(cut).toEqual({ ellipsis: 'ellipsis', cut: true, startsInside: true });
    await shot(page, 'devices-long-name-920');
  });

  it('renames, opens the folder and removes by keyboard only; a link failure offers the restart', async () => {
    const scenario = familyScenario();
    scenario.daemon_device_rename = () => {
      throw new CommandError('{"key":"ui.err_connect","params":{}}');
    };
    scenario.reveal_device_folder = null;
    scenario.daemon_device_revoke = null;
    scenario.restart_daemon_process = { old_version: '0.11.1', new_version: '0.11.1', changed: false, still_starting: false };
    const { page, shell } = await open(scenario, { hash: '#/devices' });
    await page.getByTestId('device-row').first().waitFor();
    await page.getByTestId('device-name').first().focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('ControlOrMeta+A');
    await page.keyboard.type('Keyboard');
    await page.keyboard.press('Enter');
    await expectPoll(() => shell.callsOf('daemon_device_rename').length === 1, 'the rename');
    const toast = page.locator('[data-sonner-toast][data-type="error"]');
    await toast.waitFor();
    expect(await toast.textContent()).toContain("Couldn't reach the background service");
    shell.dialogAnswers.push('Ok');
    await toast.getByRole('button', { name: 'Restart background service' }).click();
    await expectPoll(() => shell.callsOf('restart_daemon_process').length === 1, 'the restart');
    await page.getByText('The background service is back.').waitFor();

    await page.getByTestId('device-open-folder').first().focus();
    await page.keyboard.press('Enter');
    await expectPoll(() => shell.callsOf('reveal_device_folder').length === 1, 'the folder');
    shell.dialogAnswers.push('Ok');
    await page.getByTestId('device-remove').first().focus();
    await page.keyboard.press('Enter');
    await expectPoll(() => shell.callsOf('daemon_device_revoke').length === 1, 'the removal');
    expect(shell.dialogs.at(-1)).toMatchObject({ message: 'Remove device "Phone 1"? It will lose access immediately.', title: 'Remove device', kind: 'warning' });
    await page.getByText('Removed "Phone 1"').waitFor();
  });
});

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29"><rect width="29" height="29" fill="#fff"/><path d="M4 4h7v7H4zM18 4h7v7h-7zM4 18h7v7H4zM14 14h2v2h-2z"/></svg>';

function pairingScenario(): Scenario {
  const scenario = healthyScenario();
  let n = 0;
  // Each code is valid until 100 s after the one before, so refreshes fall 100 s apart.
  scenario.daemon_pairing_start = () => {
    n += 1;
    return { qr: `tvx-pair:${n}`, expires_at_ms: NOW + n * 100_000 };
  };
  scenario.daemon_pairing_stop = null;
  // The code travels in the image, so a test can tell when the page shows a new one.
  scenario.pair_qr_svg = (args: Record<string, unknown>) => SVG.replace('<rect', `<desc>${String(args.text)}</desc><rect`);
  Object.assign(status(scenario), { desktop_name: 'MEI-DESKTOP', desktop_fingerprint: 'K7QF-22XA' });
  return scenario;
}

describe('pairing', () => {
  it('refreshes the QR three times before its expiry, then shows it expired until asked', async () => {
    const { page, shell } = await open(pairingScenario());
    await page.getByTestId('generate-qr').click();
    await page.getByTestId('pair-qr').waitFor();
    expect(await page.getByRole('dialog', { name: 'Pairing QR code' }).isVisible()).toBe(true);
    expect(await page.getByTestId('desktop-name').textContent()).toBe('Computer name: MEI-DESKTOP');
    const starts = () => shell.callsOf('daemon_pairing_start').length;
    const shownCode = () => page.getByTestId('pair-qr').getAttribute('src');
    expect(starts()).toBe(1);
    await shell.runFor(69_000);
    expect(starts()).toBe(1);
    for (const [step, count] of [[1_000, 2], [100_000, 3], [100_000, 4]] as const) {
      await shell.runFor(step);
      await expectPoll(() => starts() === count, `automatic refresh ${count - 1}`);
      // The clock moves on only once the page holds the new code and its expiry, as it would in
      // real time: moved earlier, the page's ticks would all fall while the refresh is in flight.
      await expect.poll(shownCode).toContain(encodeURIComponent(`tvx-pair:${count}`));
    }
    // The fourth code expires at 400 s after opening; nothing is started on its own any more.
    await shell.runFor(129_000);
    expect(await page.getByTestId('pair-qr').isVisible()).toBe(true);
    await shell.runFor(2_000);
    await page.getByTestId('pair-qr-expired').waitFor();
    expect(starts()).toBe(4);
    await page.getByRole('button', { name: 'Refresh QR code' }).click();
    await page.getByTestId('pair-qr').waitFor();
    expect(starts()).toBe(5);
    await page.keyboard.press('Escape');
    await page.getByTestId('pair-qr').waitFor({ state: 'detached' });
    await expectPoll(() => shell.callsOf('daemon_pairing_stop').length === 1, 'pairing.stop');
  });

  it('shows a failed start with its code and retry, and the restart for a link failure', async () => {
    const scenario = pairingScenario();
    scenario.daemon_pairing_start = () => {
      throw new CommandError('{"key":"ui.err_connect","params":{}}');
    };
    const { page } = await open(scenario);
    await page.getByTestId('generate-qr').click();
    const error = page.getByTestId('pair-qr-error');
    await error.waitFor();
    expect(await error.textContent()).toContain('Error code: connect');
    expect(await page.getByRole('dialog').getByRole('button', { name: 'Restart background service' }).isVisible()).toBe(true);
    expect(await page.getByTestId('desktop-name').count()).toBe(0);
  });

  it('opens the code dialog for a request pushed by an event, refuses a wrong code and pairs by keyboard', async () => {
    const scenario = pairingScenario();
    const { page, shell } = await open(scenario);
    // By keyboard: the button takes Enter, and focus moves into the dialog.
    await page.getByTestId('generate-qr').focus();
    await page.keyboard.press('Enter');
    await page.getByTestId('pair-qr').waitFor();
    expect(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'))).toBe(true);
    let codes = 0;
    shell.answer('daemon_pairing_confirm', (args: Record<string, unknown>) => {
      codes += 1;
      if (args.code !== '246810') throw new CommandError('{"key":"ui.err_pair_code_wrong","params":{}}');
      return { device: 'Mei', verifying: false };
    });
    shell.answer('daemon_pairing_pending', { pending: [{ node_id: 'n-mei', name: 'Mei', requested_at: 1, known: false }] });
    shell.answer('daemon_status', { ...status(scenario), pending_pairs: 1 });
    await shell.emit('daemon-event', { event: 'pairing.requested' });
    const dialog = page.getByRole('dialog', { name: 'Mei wants to join' });
    await dialog.waitFor();
    expect(await page.getByTestId('pair-qr').count()).toBe(0);
    expect(shell.callsOf('daemon_pairing_stop')).toHaveLength(0);
    expect(await page.getByTestId('desktop-fingerprint').textContent()).toBe('Computer ID K7QF-22XA');
    // Focus is in the dialog: the code field is its first control.
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('pair-code-input');
    await page.keyboard.type('12a345');
    expect(await page.getByTestId('pair-code-confirm').isDisabled()).toBe(true);
    await page.keyboard.press('Enter');
    await page.keyboard.type('6');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="pending-request"][data-phase="failed"]').waitFor();
    expect(codes).toBe(1);
    expect(await dialog.textContent()).toContain('The code was incorrect, so pairing was cancelled.');
    // Tab stays inside the dialog.
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press('Tab');
      expect(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'))).toBe(true);
    }
    await page.getByTestId('pair-show-qr-again').focus();
    await page.keyboard.press('Enter');
    await page.getByTestId('pair-qr').waitFor();

    // The service lists the request again; this time the right code pairs it.
    shell.answer('daemon_pairing_pending', { pending: [{ node_id: 'n-mei', name: 'Mei', requested_at: 2, known: false }] });
    await shell.emit('daemon-event', { event: 'pairing.requested' });
    await dialog.waitFor();
    await page.keyboard.type('246810');
    await page.keyboard.press('Enter');
    await page.getByText('Allowed "Mei" to join').waitFor();
    expect(shell.callsOf('daemon_pairing_confirm').at(-1)?.args).toEqual({ accept: true, node_id: 'n-mei', device_name: 'Mei', code: '246810' });
  });
});

describe('requests that could not be read', () => {
  it('leave "Enter code" on the banner, which reads them again and opens the dialog', async () => {
    const scenario = pairingScenario();
    Object.assign(status(scenario), { pending_pairs: 1 });
    let readable = false;
    scenario.daemon_pairing_pending = () => {
      if (!readable) throw new CommandError('{"key":"ui.err_connect","params":{}}');
      return { pending: [{ node_id: 'n-mei', name: 'Mei', requested_at: 1 }] };
    };
    const { page } = await open(scenario);
    const banner = page.getByTestId('pending-banner');
    await banner.waitFor();
    expect(await banner.textContent()).toContain('1 pairing request(s) awaiting confirmation');
    // Nothing to refuse while no request is known; the code can be asked for.
    expect(await banner.getByRole('button', { name: 'Deny' }).isDisabled()).toBe(true);
    readable = true;
    await banner.getByRole('button', { name: 'Enter code' }).click();
    await page.getByRole('dialog', { name: 'Mei wants to join' }).waitFor();
  });
});

describe('a wrong pairing code', () => {
  it('ends the request: no banner, no dialog by itself later; the next request comes by the banner', async () => {
    const scenario = pairingScenario();
    const mei = { node_id: 'n-mei', name: 'Mei', requested_at: 1, known: false };
    scenario.daemon_pairing_pending = { pending: [mei] };
    Object.assign(status(scenario), { pending_pairs: 1 });
    scenario.daemon_pairing_confirm = () => {
      throw new CommandError('{"key":"ui.err_pair_code_wrong","params":{}}');
    };
    const { page, shell } = await open(scenario);
    const dialog = page.getByRole('dialog', { name: 'Mei wants to join' });
    await dialog.waitFor();
    await page.keyboard.type('111111');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="pending-request"][data-phase="failed"]').waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    // The service still lists the cancelled request for a while; passes come and go.
    for (let pass = 0; pass < 3; pass += 1) {
      const before = shell.callsOf('daemon_pairing_pending').length;
      await shell.runFor(60_000);
      await expectPoll(() => shell.callsOf('daemon_pairing_pending').length > before, 'a refresh pass');
      await shell.idle();
      expect(await page.getByRole('dialog').count()).toBe(0);
      expect(await page.getByTestId('pending-banner').count()).toBe(0);
    }
    // A new request opens the dialog; closed unanswered, it waits in the banner, whose button opens it.
    shell.answer('daemon_pairing_pending', { pending: [mei, { node_id: 'n-bo', name: 'Bo', requested_at: 2 }] });
    shell.answer('daemon_status', { ...status(scenario), pending_pairs: 2 });
    await shell.emit('daemon-event', { event: 'pairing.requested' });
    const bo = page.getByRole('dialog', { name: 'Bo wants to join' });
    await bo.waitFor();
    await page.keyboard.press('Escape');
    const banner = page.getByTestId('pending-banner');
    await banner.waitFor();
    expect(await banner.textContent()).toContain('Bo');
    const before = shell.callsOf('daemon_pairing_pending').length;
    await shell.runFor(60_000);
    await expectPoll(() => shell.callsOf('daemon_pairing_pending').length > before, 'a refresh pass');
    await shell.idle();
    expect(await page.getByRole('dialog').count()).toBe(0);
    await banner.getByTestId('pending-enter-code').click();
    await bo.waitFor();
    expect(await page.getByTestId('pending-request').count()).toBe(1);
  });
});

describe('overview', () => {
  const running = { state: 'running', reason: 'event stream open', at_ms: 1 };
  const matrix = [
    { state: { state: 'starting', reason: 'user start' }, headline: 'ui.blocked_service_starting', tone: 'rgb(201, 118, 30)', role: 'status', line: 'Starting…', button: null, hint: false },
    { state: { state: 'stopped', reason: 'stopped outside' }, headline: 'ui.blocked_service_stopped_outside', tone: 'rgb(23, 21, 18)', role: 'status', line: null, button: 'Start background service', hint: false },
    { state: { state: 'stopped', reason: 'user stopped' }, headline: 'ui.blocked_service_down', tone: 'rgb(181, 52, 31)', role: 'alert', line: "Backup stopped. It won't start automatically with the computer.", button: 'Start background service', hint: true },
    { state: { state: 'unreachable', reason: null }, headline: 'ui.blocked_service_unreachable', tone: 'rgb(181, 52, 31)', role: 'alert', line: 'Backup and pairing are unavailable.', button: 'Restart background service', hint: false },
    { state: { state: 'not_configured', reason: null }, headline: 'ui.blocked_service_down', tone: 'rgb(181, 52, 31)', role: 'alert', line: 'Backup and pairing are unavailable.', button: null, hint: false },
  ];

  it('shows the blocker card for each state and reason', async () => {
    const scenario = healthyScenario();
    scenario.self_heal_daemon = NEVER;
    const { page, shell } = await open(scenario);
    const catalog = {
      ...((await import('../src/i18n/en.json')).default as Record<string, string>),
      ...((await import('../src/i18n/page.en.json')).default as Record<string, string>),
    };
    for (const c of matrix) {
      await shell.emit('service-state', { ...c.state, at_ms: 2 });
      const headline = page.getByTestId('blocker-headline');
      await expect.poll(() => headline.textContent({ timeout: 500 }).catch(() => '')).toContain(catalog[c.headline]);
      const card = page.getByTestId('service-blocker');
      const view = await card.evaluate((el) => ({
        role: el.getAttribute('role'),
        line: el.querySelector('[data-testid="blocker-status"]')?.textContent?.trim() ?? null,
        button: el.querySelector('button')?.textContent?.trim() ?? null,
        hint: !!el.querySelector('[data-testid="blocker-hint"]'),
      }));
      expect({ state: c.state, ...view }).toEqual({ state: c.state, role: c.role, line: c.line, button: c.button, hint: c.hint });
      expect(await headline.evaluate((el) => getComputedStyle(el).color)).toBe(c.tone);
    }
    await shell.emit('service-state', running);
    await page.getByTestId('overview-title').waitFor();
  });

  it('starts the service from the blocker: the button holds 3 s and passes follow every 3 s', async () => {
    const scenario = healthyScenario();
    scenario.service_state = { state: 'stopped', reason: 'user stopped', since_ms: 1 };
    scenario.start_daemon = 'started';
    const { page, shell } = await open(scenario);
    const button = page.getByTestId('blocker-start');
    await button.waitFor();
    const passes = () => shell.callsOf('daemon_status').length;
    await expectPoll(() => passes() >= 2, 'the start-up passes');
    await button.click();
    await expectPoll(() => shell.callsOf('start_daemon').length === 1, 'start_daemon');
    await expect.poll(() => button.textContent()).toContain('Starting…');
    expect(await button.isDisabled()).toBe(true);
    // Counted once every answer so far has been acted on: a start-up pass still under way on a busy
    // machine is not the watch pass.
    await shell.settled();
    const before = passes();
    await shell.runFor(3_000);
    await expectPoll(() => passes() === before + 1, 'the first watch pass');
    await expect.poll(() => button.isDisabled()).toBe(false);
    await shell.emit('service-state', { state: 'running', reason: 'user start', at_ms: 9 });
    await page.getByTestId('overview-title').waitFor();
    await shell.idle();
    const afterRunning = passes();
    await shell.runFor(30_000);
    await shell.idle();
    // The round under way ends in its pass; no round begins after "running".
    expect(passes()).toBeLessThanOrEqual(afterRunning + 1);
  });

  it('puts relocation before a missing library, and locks the frame while the library moves', async () => {
    const scenario = healthyScenario();
    Object.assign(status(scenario), { relocating: true, relocate_to: 'E:\\Photos', relocate_total_bytes: 0, library_missing: true });
    const { page, shell } = await open(scenario);
    const lock = page.getByTestId('relocate-lock');
    await lock.waitFor();
    expect(await lock.getByRole('status').textContent()).toContain('Moving to: E:\\Photos');
    expect(await page.getByTestId('blocker-headline').textContent()).toContain('Moving the photo library');
    expect(await page.getByTestId('relocating').textContent()).toContain('Moving to: E:\\Photos');
    expect(await page.getByTestId('library-missing').count()).toBe(0);
    // Nothing under the lock can be reached by keyboard or pointer.
    for (let i = 0; i < 5; i += 1) {
      await page.keyboard.press('Tab');
      expect(await page.evaluate(() => !!document.activeElement?.closest('.shell'))).toBe(false);
    }
    const hit = await page.evaluate(() => document.elementFromPoint(100, 200)?.closest('[data-testid="relocate-lock"]') !== null);
    expect(hit).toBe(true);

    shell.answer('daemon_status', { ...status(scenario), relocate_done_bytes: 5 * 1024 ** 3, relocate_total_bytes: 20 * 1024 ** 3 });
    await shell.emit('daemon-event', { event: 'relocate.progress' });
    await expect.poll(() => lock.textContent()).toContain('Moved 5 GB of 20 GB. Moving to: E:\\Photos');

    shell.answer('daemon_status', { ...status(scenario), relocating: false, library_missing: true, library_dir: 'D:\\Tolvane Library', library_missing_picked: 4 });
    shell.answer('daemon_library_recheck', { found: false });
    await shell.emit('daemon-event', { event: 'relocate.done' });
    await lock.waitFor({ state: 'detached' });
    const missing = page.getByTestId('library-missing');
    await missing.waitFor();
    expect(await missing.textContent()).toContain('Original location: D:\\Tolvane Library');
    expect(await page.getByTestId('library-missing-picked').textContent()).toContain('(4)');
    await page.getByTestId('library-recheck').click();
    await page.getByText('Photo library still not found.').waitFor();
    await expectPoll(() => shell.callsOf('set_library_alert').length === 1, 'the library alert');
    expect(shell.callsOf('set_library_alert')[0].args).toEqual({ active: true, lang: 'en' });
  });

  it('lets no key reach the code dialog beneath the lock while the library moves', async () => {
    const scenario = healthyScenario();
    scenario.daemon_pairing_pending = { pending: [{ node_id: 'n-mei', name: 'Mei', requested_at: 1 }] };
    Object.assign(status(scenario), { pending_pairs: 1 });
    const { page, shell } = await open(scenario);
    const dialog = page.getByRole('dialog', { name: 'Mei wants to join' });
    await dialog.waitFor();
    await page.getByTestId('pair-code-input').focus();
    shell.answer('daemon_status', { ...status(scenario), relocating: true, relocate_to: 'E:\\Photos', relocate_total_bytes: 0 });
    await shell.emit('daemon-event', { event: 'relocate.progress' });
    const lock = page.getByTestId('relocate-lock');
    await lock.waitFor();
    await page.keyboard.press('Escape');
    await page.keyboard.type('123456');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    await shell.idle();
    expect(await page.evaluate(() => !!document.activeElement?.closest('.shell'))).toBe(false);

    shell.answer('daemon_status', status(scenario));
    await shell.emit('daemon-event', { event: 'relocate.done' });
    await lock.waitFor({ state: 'detached' });
    await shell.idle();
    expect(await dialog.isVisible()).toBe(true);
    expect(await page.getByTestId('pair-code-input').inputValue()).toBe('');
    expect(shell.callsOf('daemon_pairing_confirm')).toHaveLength(0);
  });

  it('keeps saying what it knew of the library once the service stops, and says when it never knew the count', async () => {
    const scenario = healthyScenario();
    scenario.daemon_timeline_page = { items: [], next: null };
    const { page, shell } = await open(scenario, { hash: '#/photos' });
    const count = page.getByTestId('photos-count');
    const known = '1284 photos · original files stored in D:\\Tolvane Library';
    await expect.poll(() => count.textContent()).toBe(known);

    shell.answer('daemon_status', () => {
      throw new CommandError('{"key":"ui.err_connect","params":{}}');
    });
    const asked = shell.callsOf('daemon_status').length;
    await shell.emit('service-state', { state: 'stopped', reason: 'user stopped', at_ms: 2 });
    await shell.runFor(60_000);
    await expectPoll(() => shell.callsOf('daemon_status').length > asked, 'a status call that fails');
    await shell.idle();
    expect(await page.getByTestId('service-pill').textContent()).toContain('Stopped');
    expect(await count.textContent()).toBe(known);
    await page.getByTestId('nav-settings').click();
    await page.getByTestId('page-settings').waitFor();
    expect(await page.getByTestId('library-path').textContent()).toBe('D:\\Tolvane Library');
    expect(await page.getByTestId('about-service-version').textContent()).toContain('v0.11.1');
    expect(await page.getByTestId('open-library').isDisabled()).toBe(true);
    await close();

    const stopped = healthyScenario();
    stopped.service_state = { reason: 'user stopped', since_ms: 1_765_000_000_000, state: 'stopped' };
    stopped.daemon_status = () => {
      throw new CommandError('{"key":"ui.err_connect","params":{}}');
    };
    stopped.daemon_timeline_page = () => {
      throw new CommandError('{"key":"ui.err_connect","params":{}}');
    };
    const again = await open(stopped, { hash: '#/photos', locale: 'zh-CN' });
    await expectPoll(() => again.shell.callsOf('daemon_status').length >= 1, 'a status call');
    await again.shell.idle();
    expect(await again.page.getByTestId('photos-count').textContent()).toBe('照片数量暂时未知');
  });

  it('counts as disconnected only the devices whose rows say so, and draws repeated activity ids', async () => {
    const scenario = healthyScenario();
    const seen = { node_id: 'a1b2c3d4e5f6', name: 'Mei', presence: 'recent', last_seen: NOW - 2 * MIN, removal: 'none', last_activity_at: NOW - 2 * MIN };
    scenario.daemon_devices_list = { devices: [seen], last_backup_overall: null };
    // The service counts every device that is not connected now.
    Object.assign(status(scenario), { paired_devices: 1, disconnected_devices: 1 });
    scenario.daemon_audit_list = {
      events: [
        { id: 7, kind: 'pair.code_failed', ts: NOW - 30_000, payload: { deviceName: 'Bo' } },
        { id: 7, kind: 'pair.requested', ts: NOW - 40_000, payload: { deviceName: 'Bo' } },
      ],
    };
    const { page } = await open(scenario);
    await expect.poll(() => page.getByTestId('activity-line').count()).toBe(2);
    const subline = await page.getByTestId('overview-subline').textContent();
    expect(subline).toContain('Paired devices: 1');
    expect(subline).not.toContain('disconnected');
    const lines = await page.getByTestId('activity-line').allTextContents();
    expect(lines.map((l) => l.replace(/\s+/g, ' ').trim())).toEqual([
      'Bo Wrong verification code. Not joined · Just now',
      'Bo Requested to join · Just now',
    ]);
    await page.getByTestId('nav-devices').click();
    expect(await page.getByTestId('device-sub').textContent()).toBe('Online 2 min ago');
    expect(await page.locator('.lede p').textContent()).toBe('Paired devices: 1');
  });

  it('shows the banners, backup status, activity and the footer of a normal day', async () => {
    const scenario = familyScenario();
    Object.assign(status(scenario), { pending_pairs: 2, shell_relation: 'shell_newer', version: '0.11.0' });
    scenario.daemon_pairing_pending = () => {
      throw new CommandError('{"key":"ui.err_connect","params":{}}');
    };
    scenario.is_test_build = true;
    scenario.daemon_audit_list = {
      events: [
        { id: 1, kind: 'asset.removed_external', ts: NOW - 23 * HOUR, payload: { relPath: '2026/IMG_1.jpg' } },
        { id: 2, kind: 'asset.removed_external', ts: NOW - 25 * HOUR, payload: { relPath: '2026/IMG_0.jpg' } },
        { id: 3, kind: 'flow.round.finished', ts: NOW - 2 * MIN, actor: deviceMatrix()[0].node_id, counts: { backedUp: 5, skipped: 2 } },
        { id: 4, kind: 'pair.requested', ts: NOW - 5 * MIN, actor: 'ffffffffeeeeeeee', payload: { deviceName: 'Bo' } },
      ],
    };
    const { page } = await open(scenario, { width: 1280, height: 900 });
    const banner = page.getByTestId('pending-banner');
    await banner.waitFor();
    expect(await banner.textContent()).toContain('2 pairing request(s) awaiting confirmation');
    expect(await banner.getByRole('button', { name: 'Deny' }).isDisabled()).toBe(true);
    expect(await page.getByTestId('removed-banner').textContent()).toContain('1 photo(s) were deleted');
    await page.getByRole('button', { name: 'Got it' }).click();
    await page.getByTestId('removed-banner').waitFor({ state: 'detached' });
    expect(await page.getByTestId('overview-subline').textContent()).toBe('Last backup: Today 08:00 · from Phone 1  (9 disconnected) (1 more removed)');
    const rows = await page.getByTestId('overview-device').allTextContents();
    expect(rows).toHaveLength(9);
    // Of the 27 left out, the 9 disconnected ones are not OK: the line above counts them.
    expect(await page.getByRole('button', { name: /more devices OK/ }).textContent()).toContain('18 more devices OK ›');
    const lines = await page.getByTestId('activity-line').allTextContents();
    expect(lines.map((l) => l.replace(/\s+/g, ' ').trim())).toEqual([
      `Phone 1 · #${String(deviceMatrix()[0].node_id).slice(0, 8)} Backed up 5 photos; 2 skipped · Today 08:58`,
      'Bo Requested to join · Today 08:55',
      'This computer Deleted outside Tolvane (IMG_1.jpg) · Yesterday 10:00',
    ]);
    const footer = page.getByTestId('version-footer');
    expect((await footer.textContent())?.replace(/\s+/g, ' ').trim()).toBe(
      'Tolvane v0.11.1 Desktop app v0.11.1 / Background service v0.11.0 (versions differ) Test build',
    );
  });
});

describe('the frame around the pages', () => {
  it('sets the document language and announces service changes, not by colour alone when narrow', async () => {
    for (const [locale, lang] of [['zh-CN', 'zh-CN'], ['en-US', 'en']] as const) {
      const { page, shell: current } = await open(healthyScenario(), { locale, width: 1000 });
      expect(await page.evaluate(() => document.documentElement.lang)).toBe(lang);
      if (lang === 'en') {
        const announcer = page.getByTestId('service-announcer');
        expect(await announcer.getAttribute('aria-live')).toBe('polite');
        const glyph = () => page.locator('.service-pill svg').evaluate((el) => [getComputedStyle(el).display, el.getAttribute('class')]);
        await expect.poll(() => announcer.textContent()).toBe('Background service running');
        const running = await glyph();
        await current.emit('service-state', { state: 'unreachable', reason: null, at_ms: 3 });
        await expect.poll(() => announcer.textContent()).toBe('Not answering');
        const down = await glyph();
        expect(running[0]).toBe('block');
        expect(down[1]).not.toBe(running[1]);
        await shot(page, 'pill-narrow-unreachable');
      }
      await close();
    }
  });

  it('shows the guard block over the frame, inside the viewport', async () => {
    const { page } = await open();
    await page.evaluate(() => setTimeout(() => Promise.reject('injected fault'), 0));
    await page.clock.runFor(10);
    const block = page.locator('body > pre');
    await block.waitFor();
    const seen = await block.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const top = document.elementFromPoint(box.left + 20, box.top + 10);
      return { inView: box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0, onTop: el.contains(top), text: el.textContent };
    });
    expect(seen).toEqual({ inView: true, onTop: true, text: '前端错误：injected fault' });
    await page.evaluate(() => document.querySelectorAll('body > pre').forEach((b) => b.remove()));
  });

  it('keeps every guard block inside the window, each dismissable, and the page usable after', async () => {
    // Half the window's height holds the six.
    const { page, shell } = await open(healthyScenario(), { width: 920, height: 800 });
    await page.evaluate(() => {
      for (let i = 1; i <= 6; i += 1) setTimeout(() => Promise.reject(`fault ${i}\n${'line\n'.repeat(i * 4)}`), 0);
    });
    await page.clock.runFor(10);
    await expect.poll(() => shell.fatalBlocks()).toHaveLength(6);
    const placed = await page.$$eval('body > pre', (blocks) =>
      blocks.map((el) => {
        const box = el.getBoundingClientRect();
        const close = el.querySelector('button')!.getBoundingClientRect();
        const hit = document.elementFromPoint(close.left + close.width / 2, close.top + close.height / 2);
        return { inView: box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0, closeOnTop: el.contains(hit) };
      }),
    );
    expect(placed).toEqual(Array(6).fill({ inView: true, closeOnTop: true }));
    for (let left = 6; left > 0; left -= 1) {
      await page.locator('body > pre').last().getByRole('button', { name: '关闭' }).click();
      await expect.poll(() => shell.fatalBlocks()).toHaveLength(left - 1);
    }
    await page.getByTestId('nav-log').click();
    await page.getByTestId('page-log').waitFor();
  });

  it('shows as many guard blocks as the window holds, the rest in turn, and a flood costs no layout per block', async () => {
    const { page, shell } = await open(healthyScenario(), { width: 920, height: 600 });
    // Every read of a block's height forces the page to be laid out again.
    await page.evaluate(() => {
      const own = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetHeight')!;
      const counted = window as unknown as { __heightReads: number };
      counted.__heightReads = 0;
      Object.defineProperty(HTMLElement.prototype, 'offsetHeight', {
        configurable: true,
        get() {
          counted.__heightReads += 1;
          return own.get!.call(this);
        },
      });
    });
    const FAULTS = 400;
    await page.evaluate((n) => {
      for (let i = 1; i <= n; i += 1) setTimeout(() => Promise.reject(`fault ${i}`), 0);
    }, FAULTS);
    await page.clock.runFor(10);
    await expect.poll(() => shell.fatalBlocks()).toHaveLength(FAULTS);
    const shown = () =>
      page.$$eval('body > pre', (blocks) =>
        blocks
          .filter((el) => el.getClientRects().length > 0)
          .map((el) => {
            const box = el.getBoundingClientRect();
            return { inView: box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0, text: el.textContent };
          }),
      );
    const first = await shown();
    // Half of 600 px, less the bar, holds five blocks of 48 px: the first five show, all inside.
    expect(first.map((b) => b.inView)).toEqual(Array(5).fill(true));
    expect(first[0].text).toBe('前端错误：fault 1');
    // Well under one read per block for each new one (which would be 80,200 reads for 400 blocks).
    expect(await page.evaluate(() => (window as unknown as { __heightReads: number }).__heightReads)).toBeLessThan(2_000);
    // Closing the first lets the sixth take its place at the end.
    await page.locator('body > pre').first().getByRole('button', { name: '关闭' }).click();
    await expect.poll(async () => (await shown()).map((b) => b.text).at(-1)).toBe('前端错误：fault 6');
    expect((await shown()).every((b) => b.inView)).toBe(true);
    await page.evaluate(() => document.querySelectorAll('body > pre').forEach((b) => b.remove()));
  });

  for (const c of [
    { locale: 'en-US', waiting: (n: number) => `${n} more faults waiting`, all: 'Close all' },
    { locale: 'zh-CN', waiting: (n: number) => `另有 ${n} 条错误等待显示`, all: '全部关闭' },
  ]) {
    it(`tells how many of 1,000 faults wait, closes them all at once and leaves the navigation in reach (${c.locale})`, async () => {
      const { page, shell } = await open(healthyScenario(), { width: 920, height: 600, locale: c.locale });
      const FAULTS = 1_000;
      await page.evaluate((n) => {
        for (let i = 1; i <= n; i += 1) setTimeout(() => Promise.reject(`fault ${i}`), 0);
      }, FAULTS);
      await page.clock.runFor(10);
      await expect.poll(() => shell.fatalBlocks()).toHaveLength(FAULTS);
      const seen = await page.evaluate(() => {
        const nav = document.querySelector('nav')!.getBoundingClientRect();
        const shown = [...document.querySelectorAll('body > pre, [data-fatal-summary]')].filter((el) => el.getClientRects().length > 0);
        return {
          shown: shown.length - 1,
          clearOfNav: shown.every((el) => el.getBoundingClientRect().top >= nav.bottom),
          inside: shown.every((el) => el.getBoundingClientRect().bottom <= window.innerHeight),
          bar: document.querySelector('[data-fatal-summary]')?.textContent,
        };
      });
      expect(seen).toEqual({ shown: 5, clearOfNav: true, inside: true, bar: `${c.waiting(FAULTS - 5)}${c.all}` });
      // Every item of the navigation takes a pointer click.
      for (const route of ['log', 'devices', 'settings', 'photos', 'overview']) {
        await page.getByTestId(`nav-${route}`).click();
        await page.locator(`main.content[data-page="${route}"]`).waitFor();
      }
      await shot(page, `fault-flood-${c.locale.slice(0, 2)}`);
      // One click closes all of them.
      await page.getByRole('button', { name: c.all }).click();
      await expect.poll(() => shell.fatalBlocks()).toHaveLength(0);
      expect(await page.locator('[data-fatal-summary]').count()).toBe(0);
    });
  }

  it('runs the tray requests: logs export, tray hint and a stop from the tray', async () => {
    const scenario = healthyScenario();
    scenario.export_logs_bundle = { zip: 'C:\\Users\\mei\\Desktop\\tvx-logs.zip' };
    const { page, shell } = await open(scenario);
    await shell.emit('export-logs-requested', null);
    await page.getByText('Diagnostics exported: C:\\Users\\mei\\Desktop\\tvx-logs.zip').waitFor();
    await shell.emit('hidden-to-tray', null);
    await shell.emit('hidden-to-tray', null);
    await expectPoll(() => shell.dialogs.length >= 1, 'the tray hint');
    await shell.idle();
    expect(shell.dialogs).toHaveLength(1);
    expect(shell.dialogs[0]).toMatchObject({ title: 'Tolvane is still running in the background', kind: 'info' });
    await shell.emit('service-stopped', null);
    await page.getByText("Backup stopped. It won't start automatically with the computer.").waitFor();
  });
});

describe('screenshots', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    for (const colorScheme of ['light', 'dark'] as const) {
      const tag = `${locale.slice(0, 2)}-${colorScheme}`;
      it(tag, async () => {
        const family = familyScenario();
        const scenario = { ...family, ...pairingScenario() };
        scenario.daemon_devices_list = family.daemon_devices_list;
        scenario.daemon_device_watermarks = family.daemon_device_watermarks;
        Object.assign(status(scenario), { paired_devices: 36, disconnected_devices: 9, removed_devices: 1, desktop_name: 'MEI-DESKTOP', desktop_fingerprint: 'K7QF-22XA' });
        scenario.daemon_audit_list = {
          events: [
            { id: 1, kind: 'flow.round.finished', ts: NOW - 2 * MIN, actor: deviceMatrix()[0].node_id, counts: { backedUp: 5, skipped: 2 } },
            { id: 2, kind: 'device.renamed', ts: NOW - 3 * HOUR, payload: { oldName: 'iPhone', newName: 'Phone 2' } },
            { id: 3, kind: 'pair.accepted', ts: NOW - 2 * DAY, payload: { deviceName: 'Phone 3' } },
          ],
        };
        const { page, shell } = await open(scenario, { locale, colorScheme, width: 1280, height: 860 });
        await page.getByTestId('overview-device').first().waitFor();
        await shot(page, `overview-page-${tag}`);
        await page.getByTestId('generate-qr').click();
        await page.getByTestId('pair-qr').waitFor();
        await shot(page, `pairing-qr-${tag}`);
        await page.keyboard.press('Escape');
        shell.answer('daemon_pairing_pending', {
          pending: [
            { node_id: 'n-mei', name: 'Mei', requested_at: 1, known: true, paired_at: NOW - 40 * DAY, photo_count: 1520 },
            { node_id: 'n-bo', name: 'Bo', requested_at: 2 },
          ],
        });
        await shell.emit('daemon-event', { event: 'pairing.requested' });
        await page.getByTestId('pending-request').nth(1).waitFor();
        await shot(page, `pairing-code-${tag}`);
        await page.keyboard.press('Escape');
        await page.getByTestId('nav-devices').click();
        await page.getByTestId('device-row').first().waitFor();
        await shot(page, `devices-${tag}`);
      });
    }
  }
});
