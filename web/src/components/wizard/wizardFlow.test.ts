import { fireEvent, render, waitFor } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDaemonCall } from '../../lib/daemon';
import { FakeBridge } from '../../testing/fakeBridge';
import DaemonSleepWizard from './DaemonSleepWizard.svelte';
import { createWizardFlow, type WizardFlowState } from './wizardFlow';

let bridge: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  bridge = new FakeBridge({ write_config: null, start_daemon: 'ok', daemon_startup_error: null });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function flow(configured: string | null = null) {
  const changes: Partial<WizardFlowState>[] = [];
  const onDone = vi.fn();
  const controller = createWizardFlow({
    bridge,
    call: createDaemonCall(bridge),
    defaultDir: 'C:\\Default',
    configuredLibraryDir: configured,
    onDone,
    onChange: (change) => changes.push(change),
  });
  return { controller, onDone, changes };
}

describe('finishing the wizard', () => {
  it('polls the status every 500 ms until the service answers', async () => {
    let attempts = 0;
    bridge.answer('daemon_status', () => {
      attempts += 1;
      if (attempts < 3) throw 'not yet';
      return {};
    });
    const { controller, onDone } = flow();
    const done = controller.finishSetup();
    expect(controller.snapshot().busy).toBe(true);
    await vi.advanceTimersByTimeAsync(1_499);
    expect(attempts).toBe(2);
    expect(onDone).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(onDone).toHaveBeenCalledOnce();
    expect(controller.snapshot()).toMatchObject({ busy: false, error: '' });
  });

  it('does not call a failure after the start worked a failed start', async () => {
    bridge.answer('daemon_status', {});
    const { controller, onDone } = flow();
    onDone.mockRejectedValue('wizard_state: ipc timeout');
    const outcome = controller.finishSetup().then(() => 'done', (failure: unknown) => failure);
    await vi.advanceTimersByTimeAsync(500);
    expect(await outcome).toBe('wizard_state: ipc timeout');
    expect(onDone).toHaveBeenCalledOnce();
    expect(controller.snapshot()).toMatchObject({ busy: false, error: '' });
  });

  const failures: { name: string; log: unknown; code: string }[] = [
    { name: 'a known key from the error log', log: { key: 'ui.err_library_nested', detail: 'x' }, code: 'library_nested' },
    { name: 'an unknown key', log: { key: 'ui.err_never_heard_of', detail: '' }, code: 'wizard_daemon_not_started' },
    { name: 'no log', log: null, code: 'wizard_daemon_not_started' },
  ];
  it.each(failures)('gives up after 20 attempts with $name', async ({ log, code }) => {
    bridge.answer('daemon_status', () => {
      throw 'down';
    });
    bridge.answer('daemon_startup_error', log);
    const { controller, onDone } = flow();
    const done = controller.finishSetup();
    await vi.advanceTimersByTimeAsync(10_000);
    await done;
    expect(bridge.callsOf('daemon_status')).toHaveLength(20);
    expect(onDone).not.toHaveBeenCalled();
    const state = controller.snapshot();
    expect(state.busy).toBe(false);
    expect(state.error && state.error.code).toBe(code);
  });

  it('goes back to step 1 when the configuration is not saved', async () => {
    bridge.answer('write_config', () => {
      throw 'disk full';
    });
    const { controller } = flow();
    controller.toStep3();
    await controller.finishSetup();
    expect(controller.snapshot()).toMatchObject({ step: 1, busy: false, error: { key: 'ui.wizard_save_failed' } });
  });

  it('starts with the configured folder, else the default, and cancelling the picker changes nothing', async () => {
    expect(flow('D:\\Mine').controller.snapshot().libraryDir).toBe('D:\\Mine');
    expect(flow('').controller.snapshot().libraryDir).toBe('C:\\Default');
    bridge.answer('pick_library_dir', null);
    const { controller, changes } = flow();
    await controller.chooseFolder();
    expect(changes).toEqual([]);
  });
});

describe('the service step', () => {
  // The catalog's lead says a system service that starts with the computer: true of one hosting
  // only, and above a per-user task's "Run at sign-in" it said the opposite of what it asks for.
  const cases = [
    {
      hosting: () => 'windows_service',
      lead: 'Tolvane registers as a system background service. It starts automatically with the computer',
      asks: 'Run at startup',
    },
    { hosting: () => 'scheduled_task', lead: "Tolvane's background service starts when you sign in to this computer", asks: 'Run at sign-in' },
    {
      hosting: () => Promise.reject('no'),
      lead: "Tolvane's background service keeps receiving backups after you close the window.",
      asks: null,
    },
  ];
  it.each(cases)('says what this machine does: $lead', async ({ hosting, lead, asks }) => {
    vi.useRealTimers();
    bridge.answer('resident_hosting', hosting);
    const view = render(DaemonSleepWizard, {
      bridge,
      call: createDaemonCall(bridge),
      defaultDir: 'C:\\Default',
      configuredLibraryDir: null,
      onDone: () => {},
    });
    for (let step = 2; step <= 3; step += 1) {
      await fireEvent.click(view.getByRole('button', { name: 'Continue' }));
      await waitFor(() => expect(view.getByTestId('wizard').dataset.step).toBe(String(step)));
    }
    await waitFor(() => expect(bridge.callsOf('resident_hosting')).toHaveLength(1));
    await tick();
    expect(view.getByRole('heading', { name: 'Run as a background service' }).nextElementSibling?.textContent).toContain(lead);
    expect(view.getByTestId('wizard').textContent?.includes('Run at ')).toBe(asks !== null);
    if (asks !== null) expect(view.getByTestId('wizard').textContent).toContain(asks);
    view.unmount();
  });
});
