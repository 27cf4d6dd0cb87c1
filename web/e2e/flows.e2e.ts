import { describe, expect, it } from 'vitest';
import { CommandError, NEVER, expectPoll, healthyScenario, type FakeShell } from './fakeShell';
import { shot, useShell } from './fixture';

const { open } = useShell();

const toastTexts = (s: FakeShell) => s.page.locator('[data-sonner-toast]').allTextContents();

/** The shell's answer to update_failure_key: the locked-file key for OS errors 5 and 32. */
function failureKey(args: Record<string, unknown>): string {
  const text = String(args.message).trimEnd();
  return /\(os error (5|32)\)$/.test(text) ? 'ui.update_failed_file_locked' : 'ui.update_failed';
}

describe('the settings page', () => {
  it('moves the library after the question, and shows a refusal of the service', async () => {
    const scenario = healthyScenario();
    scenario.pick_library_dir = 'E:\\Photos';
    const runs: unknown[] = [];
    let refuse = true;
    scenario.relocate_library = (args: Record<string, unknown>) => {
      runs.push(args.dryRun);
      if (args.dryRun) return { to: 'E:\\Photos\\Tolvane Library', non_empty: true };
      if (refuse) {
        throw new CommandError(
          JSON.stringify({ key: 'ui.err_relocate_no_space', params: { need: '120 GB', free: '80 GB', short: '40 GB' } }),
        );
      }
      return { ok: true };
    };
    const { shell, page } = await open(scenario, { hash: '#/settings' });
    await page.getByTestId('page-settings').waitFor();
    shell.dialogAnswers = ['Ok'];
    await page.getByTestId('change-library').click();
    await page.locator('[data-sonner-toast][data-type="error"]').waitFor();
    expect(runs).toEqual([true, false]);
    expect(shell.dialogs[0]).toMatchObject({ title: 'Change library location', kind: 'warning', confirm: true });
    expect(shell.dialogs[0].message).toMatch(/^The photo library will move to: E:\\Photos\\Tolvane Library\n\n.*\n\nThis folder already has other files in it\./s);
    expect(shell.callsOf('pick_library_dir')[0].args).toEqual({ title: 'Change library location', fromDefault: false });
    expect((await toastTexts(shell)).join()).toContain(
      'Not enough space at the new location: the library needs about 120 GB, but only 80 GB is free — 40 GB short.',
    );
    expect((await toastTexts(shell)).join()).toContain('Error code: relocate_no_space');

    // Declined: no move. Accepted: the success toast names the folder.
    shell.dialogAnswers = ['Cancel'];
    await page.getByTestId('change-library').click();
    await expectPoll(() => runs.length === 3, 'the dry run');
    await shell.idle();
    expect(runs).toEqual([true, false, true]);
    refuse = false;
    shell.dialogAnswers = ['Ok'];
    await page.getByTestId('change-library').click();
    await page.getByText('Moving the photo library to E:\\Photos\\Tolvane Library — backup resumes when it\'s done.').waitFor();
  });

  it('shows the library, disk, leftover, encryption, versions and stop cards from the status', async () => {
    const scenario = healthyScenario();
    scenario.daemon_status = {
      ...(scenario.daemon_status as object),
      disk_free_bytes: 250 * 1024 ** 3,
      disk_total_bytes: 1024 ** 4,
      disk_encryption: 'off',
      relocate_leftover: 'C:\\Old Library',
      shell_relation: 'shell_newer',
      version: '0.11.0',
    };
    const { shell, page } = await open(scenario, { hash: '#/settings' });
    await page.getByTestId('disk-space').waitFor();
    expect(await page.getByTestId('disk-space').textContent()).toContain('250 GB free of 1 TB');
    expect(await page.locator('[data-testid="disk-space"] .bg-ink').evaluate((el) => el.style.width)).toBe('76%');
    expect(await page.getByTestId('relocate-leftover').textContent()).toContain('C:\\Old Library');
    await page.getByTestId('disk-encryption-off').waitFor();
    expect(await page.getByTestId('about-shell-version').textContent()).toBe('v0.11.1');
    expect((await page.getByTestId('about-service-version').textContent())?.replace(/\s+/g, ' ').trim()).toBe('Versions differ v0.11.0');
    const card = page.getByTestId('update-card');
    await card.getByText('The background service is still on the old version. Restart it to update.').waitFor();
    await shell.emit('kernel-convergence', 'deferred');
    await card.getByText('Photos are transferring. The background service will update automatically').waitFor();
    await shell.emit('kernel-convergence', 'restarting');
    await card.getByText('The background service is updating automatically.').waitFor();
    expect(await card.getByRole('button', { name: 'Restart now' }).count()).toBe(0);
    await page.getByTestId('stop-card').waitFor();
    shell.answer('stop_daemon', null);
    shell.dialogAnswers = ['Ok'];
    await page.getByTestId('stop-card').getByRole('button', { name: 'Stop background service' }).click();
    await expectPoll(() => shell.callsOf('stop_daemon').length === 1, 'the stop');
    expect(shell.dialogs.at(-1)).toMatchObject({ title: 'Stop background service', kind: 'warning', confirm: true });
    await shell.emit('service-state', { state: 'stopped', reason: 'user stopped', at_ms: 1 });
    await page.getByTestId('stop-card').waitFor({ state: 'detached' });
  });
});

describe('the settings page at the smallest window', () => {
  const overlaps = (a: { x: number; y: number; width: number; height: number }, b: typeof a) =>
    a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

  it('shows the library card whole and keeps the footer off the cards', async () => {
    const { page } = await open(healthyScenario(), { hash: '#/settings', width: 920, height: 600 });
    const card = page.getByTestId('library-card');
    await page.getByTestId('disk-space').waitFor();
    for (const part of [page.getByTestId('library-path'), page.getByTestId('open-library'), page.getByTestId('change-library'), page.getByTestId('disk-space')]) {
      const [box, outer] = [await part.boundingBox(), await card.boundingBox()];
      expect(box!.height).toBeGreaterThan(0);
      expect(box!.y + box!.height).toBeLessThanOrEqual(outer!.y + outer!.height);
    }
    const footer = (await page.getByTestId('version-footer').boundingBox())!;
    for (const scroll of [0, 5_000]) {
      await page.locator('main.content').evaluate((el, y) => el.scrollTo(0, y), scroll);
      const content = (await page.locator('main.content').boundingBox())!;
      for (const box of await page.locator('[data-slot="card"]').evaluateAll((cards) => cards.map((c) => c.getBoundingClientRect().toJSON()))) {
        // Only what shows inside the scrolling area counts.
        const top = Math.max(box.y, content.y);
        const bottom = Math.min(box.y + box.height, content.y + content.height);
        if (bottom <= top) continue;
        expect(overlaps({ x: box.x, y: top, width: box.width, height: bottom - top }, footer)).toBe(false);
      }
    }
  });

  it('disables the library buttons while the service is stopped', async () => {
    const scenario = healthyScenario();
    scenario.service_state = { state: 'stopped', reason: 'user stopped', since_ms: 1 };
    scenario.daemon_status = () => {
      throw new CommandError('{"key":"ui.err_connect","params":{}}');
    };
    const { page, shell } = await open(scenario, { hash: '#/settings', width: 920, height: 600 });
    await page.getByTestId('page-settings').waitFor();
    await shell.idle();
    expect(await page.getByTestId('library-path').count()).toBe(0);
    expect([await page.getByTestId('open-library').isDisabled(), await page.getByTestId('change-library').isDisabled()]).toEqual([true, true]);
  });

  for (const locale of ['en-US', 'zh-CN']) {
    it(`every page in ${locale}`, async () => {
      const { page } = await open(healthyScenario(), { locale, width: 920, height: 600 });
      for (const route of ['overview', 'photos', 'devices', 'log', 'settings']) {
        await page.getByTestId(`nav-${route}`).click();
        await page.getByTestId(`page-${route}`).waitFor();
        await shot(page, `smallest-${route}-${locale.slice(0, 2)}`);
      }
    });
  }
});

describe('the update flow', () => {
  it('downloads with the progress of shuffled channel messages, then fails on a locked file', async () => {
    const scenario = healthyScenario();
    scenario['updater:check'] = { version: '0.12.0', notes: '' };
    let finish: (value: unknown) => void = () => {};
    let channel = -1;
    scenario.update_download = (args: Record<string, unknown>) => {
      channel = (args.on_event as { $channel: number }).$channel;
      return new Promise((resolve) => (finish = resolve));
    };
    scenario.pause_daemon_for_update = null;
    scenario.resume_after_failed_update = null;
    scenario.update_install = () => {
      throw new CommandError('failed to replace C:\\Program Files\\Tolvane\\tvx-daemon.exe (os error 32)');
    };
    scenario.update_failure_key = failureKey;
    const { shell, page } = await open(scenario, { hash: '#/settings' });
    shell.dialogAnswers = ['Download and install'];
    await expectPoll(() => channel >= 0, 'the download');
    expect(shell.dialogs[0]).toMatchObject({
      message: 'Version 0.12.0 is available. Download and install?',
      title: 'Tolvane',
      confirm: true,
      buttons: { ok: 'Download and install', cancel: 'Cancel' },
    });
    expect(shell.callsOf('update_download')[0].args).toEqual({ expected_version: '0.12.0', on_event: { $channel: channel } });
    const bar = page.getByTestId('update-progress');
    const msgs = [
      { event: 'Started', data: { contentLength: 4000 } },
      { event: 'Progress', data: { chunkLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 1000 } },
    ];
    // Sent out of order: the page applies them in index order once the gap fills.
    await shell.sendChannel(channel, [{ i: 2, msg: msgs[2] }, { i: 1, msg: msgs[1] }]);
    await shell.idle();
    expect(await bar.count()).toBe(0);
    await shell.sendChannel(channel, [{ i: 0, msg: msgs[0] }]);
    await expect.poll(() => bar.getAttribute('aria-valuenow')).toBe('50');
    expect(await page.getByTestId('update-status').textContent()).toContain('Downloading update… 50%');
    await shell.sendChannel(channel, [{ i: 3, msg: msgs[3] }]);
    await expect.poll(() => bar.getAttribute('aria-valuenow')).toBe('75');
    expect(await bar.locator('div').evaluate((el) => el.style.width)).toBe('75%');
    await shot(page, 'settings-update-en');
    await shell.sendChannel(channel, [{ i: 5, end: true }, { i: 4, msg: { event: 'Finished' } }]);
    await page.getByText('Installing update…').waitFor();
    finish(null);
    const text = "Update failed: Tolvane is still running in the background. Right-click the tray icon, choose \"Stop background service\", then try again.";
    await expect.poll(() => page.getByTestId('update-error').locator('[data-slot="error-text"]').textContent()).toBe(text);
    expect((await toastTexts(shell)).join()).toContain(text);
    expect(shell.callsOf('update_failure_key')[0].args.message).toMatch(/\(os error 32\)$/);
    expect(shell.calls.map((c) => c.command).filter((c) => /update|pause|resume/.test(c))).toEqual([
      'update_failure_state',
      'updater:check',
      'update_download',
      'pause_daemon_for_update',
      'update_install',
      'resume_after_failed_update',
      'update_failure_key',
    ]);
    expect(await page.getByTestId('check-update').isEnabled()).toBe(true);
  });

  it('shows the failure banner of the last start and follows the service state', async () => {
    const scenario = healthyScenario();
    scenario.update_failure_state = { failed: true, version: '1.2.3', service_restored: true };
    scenario.service_state = { state: 'unreachable', reason: null, since_ms: 1 };
    scenario.self_heal_daemon = NEVER;
    scenario.clear_update_failure = null;
    const { shell, page } = await open(scenario, { hash: '#/log' });
    const banner = page.getByTestId('update-failure-banner');
    await banner.waitFor();
    expect(await banner.getAttribute('role')).toBe('alert');
    await expect.poll(() => banner.textContent()).toContain(
      'Tried to update to 1.2.3; you\'re still on the current version. The background service is restarting.',
    );
    await shell.emit('service-state', { state: 'running', reason: null, at_ms: 2 });
    await expect.poll(() => banner.textContent()).toContain('The background service is running again; backups continue.');
    await banner.getByRole('button', { name: 'Close' }).click();
    await banner.waitFor({ state: 'detached' });
    expect(shell.callsOf('clear_update_failure')).toHaveLength(1);
  });
});

/** The wizard's own status attempts; the refresh passes send the shell version along. */
const wizardPolls = (s: FakeShell) => s.callsOf('daemon_status').filter((c) => c.args.shell_version === undefined).length;

/** Moves the page clock 500 ms per attempt, waiting for each attempt to reach the shell. */
async function pollAttempts(s: FakeShell, attempts: number) {
  for (let attempt = 1; attempt <= attempts; attempt++) {
    expect(wizardPolls(s)).toBe(attempt - 1);
    await s.runFor(500);
    await expectPoll(() => wizardPolls(s) === attempt, `status attempt ${attempt}`);
  }
}

describe('the download page', () => {
  it('opens the releases page the shell admits from the failure banner', async () => {
    const scenario = healthyScenario();
    scenario.update_failure_state = { failed: true, version: '0.11.2', service_restored: true };
    const { shell, page } = await open(scenario, { hash: '#/log' });
    const banner = page.getByTestId('update-failure-banner');
    await banner.getByRole('button', { name: 'Open download page' }).click();
    await expectPoll(() => shell.callsOf('opener:open_url').length === 1, 'the opener');
    await shell.idle();
    expect(shell.opened).toEqual([shell.callsOf('opener:open_url')[0].args.url]);
    expect(await banner.isVisible()).toBe(true);
  });
});

describe('the failure banner and a failed check in each language', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    it(locale, async () => {
      const scenario = healthyScenario();
      scenario.update_failure_state = { failed: true, version: '0.11.2', service_restored: false };
      scenario['updater:check'] = () => {
        throw new CommandError('update check did not complete within 30 s; aborted');
      };
      const { shell, page } = await open(scenario, { hash: '#/settings', locale });
      await page.getByTestId('update-failure-banner').waitFor();
      // The check the page makes by itself fails without a word: nobody asked it anything.
      await expectPoll(() => shell.callsOf('updater:check').length === 1, 'the check at start');
      await shell.idle();
      expect(await page.getByTestId('update-error').count()).toBe(0);
      // The user's own check tells its failure.
      await page.getByTestId('check-update').click();
      await page.getByTestId('update-error').waitFor();
      expect(await page.getByTestId('update-error').locator('[data-slot="error-text"]').textContent()).toBe(
        locale === 'en-US' ? "The update didn't finish. Try again." : '更新没有完成。请再试一次。',
      );
      expect(await page.locator('[data-sonner-toast]').count()).toBe(0);
      const heights = await page
        .getByTestId('update-failure-banner')
        .locator('button')
        .evaluateAll((buttons) => buttons.map((b) => b.getBoundingClientRect().height));
      expect(heights.slice(0, 2)).toEqual([44, 44]);
      await shot(page, `update-banner-${locale.slice(0, 2)}`);
      expect(shell.callsOf('updater:check')[0].args).toEqual({ timeout_ms: 30_000 });
    });
  }
});

describe('the setup wizard', () => {
  it('goes from first run to a running service', async () => {
    const scenario = healthyScenario();
    let configured = false;
    scenario.wizard_state = () => ({
      show_wizard: !configured,
      default_dir: 'C:\\Users\\mei\\Pictures\\Tolvane Library',
      configured_library_dir: configured ? 'D:\\Family Photos' : null,
      unconfigured: !configured,
    });
    scenario.pick_library_dir = 'D:\\Family Photos';
    scenario.use_default_library_dir = null;
    scenario.resident_hosting = 'windows_service';
    scenario.write_config = () => {
      configured = true;
      return null;
    };
    scenario.start_daemon = 'started';
    const status = scenario.daemon_status;
    scenario.daemon_status = (args: Record<string, unknown>) => {
      if (!configured || (wizardPolls(shell!) < 3 && args.shell_version === undefined)) {
        throw new CommandError('{"key":"ui.err_connect","params":{}}');
      }
      return status;
    };
    const { shell, page } = await open(scenario);
    const wizard = page.getByTestId('wizard');
    await wizard.waitFor();
    expect(await page.getByTestId('wizard-library-dir').textContent()).toBe('C:\\Users\\mei\\Pictures\\Tolvane Library');
    expect(await page.getByTestId('wizard-use-default').count()).toBe(0);
    await shot(page, 'wizard-en');
    await page.getByRole('button', { name: 'Change…' }).click();
    await expect.poll(() => page.getByTestId('wizard-library-dir').textContent()).toBe('D:\\Family Photos');
    await page.getByTestId('wizard-use-default').waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('While Tolvane is running and the computer is plugged in').waitFor();
    expect(shell.callsOf('power_hint')).toHaveLength(0);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('Run at startup (registered as a Windows system service').waitFor();
    await page.getByText('Tolvane registers as a system background service. It starts automatically with the computer').waitFor();
    await page.getByTestId('wizard-finish').click();
    await expectPoll(() => shell.callsOf('start_daemon').length === 1, 'the start');
    expect(await page.getByTestId('wizard-finish').textContent()).toContain('Starting…');
    expect(shell.calls.map((c) => c.command).filter((c) => ['write_config', 'start_daemon'].includes(c))).toEqual([
      'write_config',
      'start_daemon',
    ]);
    await pollAttempts(shell, 3);
    await page.locator('.shell').waitFor();
    expect(await page.getByTestId('wizard').count()).toBe(0);
  });

  it('shows the error of the service log when the service does not come up', async () => {
    const scenario = healthyScenario();
    scenario.wizard_state = { show_wizard: true, default_dir: 'C:\\Lib', configured_library_dir: null, unconfigured: true };
    scenario.resident_hosting = () => {
      throw new CommandError('no');
    };
    scenario.write_config = null;
    scenario.start_daemon = 'started';
    scenario.daemon_status = () => {
      throw new CommandError('{"key":"ui.err_connect","params":{}}');
    };
    scenario.daemon_startup_error = { key: 'ui.err_library_nested', detail: 'nested library' };
    const { shell, page } = await open(scenario, { locale: 'zh-CN' });
    await page.getByTestId('wizard').waitFor();
    await shot(page, 'wizard-zh');
    await page.getByRole('button', { name: '继续' }).click();
    await page.getByRole('button', { name: '继续' }).click();
    // The shell did not say how the service is kept running: the lead claims neither way.
    await page.getByText('Tolvane 后台服务在关闭窗口后继续接收备份。可随时在「设置」中停止。').waitFor();
    expect(await page.getByText('随电脑自动启动').count()).toBe(0);
    await page.getByTestId('wizard-finish').click();
    await expectPoll(() => shell.callsOf('start_daemon').length === 1, 'the start');
    await pollAttempts(shell, 20);
    await page.getByTestId('wizard-error').waitFor();
    expect(await page.getByTestId('wizard-error').textContent()).toContain('错误代码：library_nested');
    expect(await page.getByTestId('wizard-finish').textContent()).toContain('完成');
  });
});

describe('the wizard where the user owns sleep', () => {
  it('checks the power settings before step 2 and turns auto sleep off', async () => {
    const scenario = healthyScenario();
    scenario.platform_ux = { close_to_tray_hint: false, overlay_titlebar: true, sleep_owner: 'user' };
    scenario.wizard_state = { show_wizard: true, default_dir: '/Users/mei/Pictures/Tolvane Library', configured_library_dir: '/Volumes/Photos', unconfigured: true };
    let fixed = false;
    let refuse = true;
    scenario.power_hint = () => (fixed ? { kind: 'never' } : { kind: 'sleeps', minutes: 10 });
    scenario.disable_auto_sleep = () => {
      if (refuse) throw new CommandError('{"key":"ui.err_sleep_fix_unsupported","params":{}}');
      fixed = true;
      return null;
    };
    const { shell, page } = await open(scenario);
    await page.getByTestId('wizard').waitFor();
    // A configured folder other than the default offers the way back from the start.
    await page.getByTestId('wizard-use-default').waitFor();
    expect(await page.getByText('Avoid "Desktop" and "Documents".', { exact: false }).count()).toBe(1);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('This computer sleeps after 10 minutes idle').waitFor();
    await page.getByRole('button', { name: 'Turn off auto sleep' }).click();
    await page.getByText("This computer doesn't support turning off auto sleep here.", { exact: false }).waitFor();
    await shot(page, 'wizard-sleep-en');
    refuse = false;
    await page.getByRole('button', { name: 'Turn off auto sleep' }).click();
    await page.getByText('✓ Check passed').waitFor();
    expect(shell.callsOf('power_hint')).toHaveLength(2);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('Background Items Added', { exact: false }).waitFor();
    await page.getByRole('button', { name: '‹ Back' }).click();
    await page.getByText('✓ Check passed').waitFor();
  });
});

describe('log and settings in each language', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    it(locale, async () => {
      const scenario = healthyScenario();
      const now = Date.parse('2026-12-14T09:00:00Z');
      scenario.daemon_devices_list = { devices: [{ node_id: 'a1b2c3d4e5f6', name: 'Mei\'s phone' }], last_backup_overall: null };
      scenario.daemon_audit_list = {
        events: [
          { id: 1, kind: 'flow.round.finished', ts: now - 30_000, actor: 'a1b2c3d4e5f6', counts: { backedUp: 42, skipped: 2 } },
          { id: 2, kind: 'device.renamed', ts: now - 3 * 3600_000, actor: 'a1b2c3d4e5f6', payload: { oldName: 'iPhone', newName: 'Mei\'s phone' } },
          { id: 3, kind: 'pair.accepted', ts: now - 26 * 3600_000, actor: 'ffee0011', payload: { deviceName: 'Grandpa' } },
          { id: 4, kind: 'asset.removed_external', ts: now - 4 * 86_400_000, payload: { relPath: 'Mei/2026/IMG_0042.HEIC' } },
          { id: 5, kind: 'device.revoked', ts: now - 40 * 86_400_000 },
          { id: 6, kind: 'something.new' },
          { id: 6, kind: 'device.unpaired' },
        ],
      };
      scenario.pending_shell_version = '0.12.0';
      const lang = locale.slice(0, 2);
      const { page } = await open(scenario, { hash: '#/log', locale });
      await page.getByTestId('log-list').waitFor();
      const rows = await page.locator('.log-row').count();
      // A repeated id (here 6) still draws its row.
      expect(rows).toBe(7);
      if (lang === 'en') {
        expect(await page.locator('.log-row').first().textContent()).toMatch(/Mei's phone · #a1b2c3d4\s+Backed up 42 photos; 2 skipped\s*Just now/);
        expect(await page.locator('.log-row .log-time').nth(4).getAttribute('title')).toMatch(/^2026-11-04 \d\d:\d\d$/);
      }
      await shot(page, `log-${lang}`);
      await page.getByTestId('nav-settings').click();
      await page.getByTestId('about-card').waitFor();
      await page.getByTestId('disk-space').waitFor();
      await shot(page, `settings-${lang}`);
    });
  }
});
