import type { Bridge } from '../../lib/bridge';
import type { DaemonCall } from '../../lib/daemon';
import { describeError, startupErrorKey, type DescribedError } from '../../lib/errors';
import { translate } from '../../lib/i18n';

export const START_POLL_COUNT = 20;
export const START_POLL_INTERVAL_MS = 500;

export interface WizardFlowState {
  step: 1 | 2 | 3;
  libraryDir: string;
  busy: boolean;
  error: '' | DescribedError;
}

/** What App hands either wizard variant. */
export interface WizardProps {
  bridge: Pick<Bridge, 'invoke'>;
  call: DaemonCall;
  defaultDir: string;
  configuredLibraryDir: string | null | undefined;
  onDone: () => void | Promise<void>;
}

/**
 * Step 3's lead for how this machine keeps the service running: a system service starts with the
 * computer, a per-user task when the user signs in; until the shell has said which, neither.
 */
export function serviceBodyKey(residentHosting: string | null): string {
  if (residentHosting === 'windows_service') return 'ui.wizard_service_body';
  return residentHosting ? 'ui.wizard_service_body_task' : 'ui.wizard_service_body_unknown';
}

export interface WizardFlowOptions extends WizardProps {
  onChange: (change: Partial<WizardFlowState>) => void;
  beforeStep2?: () => Promise<void>;
}

export interface StepItem {
  n: 1 | 2 | 3;
  label: string;
  state: 'current' | 'done' | 'todo';
}

const STEP_LABELS = ['ui.wizard_step_library', 'ui.wizard_step_sleep', 'ui.wizard_step_service'];

export function wizardSteps(step: number): StepItem[] {
  return ([1, 2, 3] as const).map((n) => ({
    n,
    label: translate(STEP_LABELS[n - 1]),
    state: n === step ? 'current' : n < step ? 'done' : 'todo',
  }));
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The wizard's steps and its Finish: save the folder, start the service, wait until it answers. */
export function createWizardFlow(options: WizardFlowOptions) {
  const state: WizardFlowState = {
    step: 1,
    libraryDir:
      typeof options.configuredLibraryDir === 'string' && options.configuredLibraryDir !== ''
        ? options.configuredLibraryDir
        : options.defaultDir,
    busy: false,
    error: '',
  };
  const set = (change: Partial<WizardFlowState>) => {
    Object.assign(state, change);
    options.onChange(change);
  };
  const invoke = <T>(command: string, args?: Record<string, unknown>) => options.bridge.invoke<T>(command, args);

  return {
    snapshot: (): WizardFlowState => ({ ...state }),
    async chooseFolder() {
      const picked = await invoke<string | null>('pick_library_dir', {
        title: translate('ui.wizard_choose_folder_title'),
        fromDefault: true,
      });
      if (typeof picked === 'string' && picked !== '') set({ libraryDir: picked });
    },
    async useDefault() {
      await invoke('use_default_library_dir');
      set({ libraryDir: options.defaultDir });
    },
    async toStep2() {
      set({ error: '', busy: true });
      try {
        await options.beforeStep2?.();
        set({ step: 2 });
      } catch (failure) {
        set({ error: describeError(failure, 'ui.wizard_save_failed') });
      } finally {
        set({ busy: false });
      }
    },
    toStep3() {
      set({ step: 3 });
    },
    back() {
      set({ step: Math.max(1, state.step - 1) as 1 | 2 });
    },
    async finishSetup() {
      set({ error: '', busy: true });
      try {
        await invoke('write_config');
      } catch (failure) {
        set({ step: 1, busy: false, error: describeError(failure, 'ui.wizard_save_failed') });
        return;
      }
      let started = false;
      try {
        await invoke('start_daemon');
        let answered = false;
        for (let attempt = 0; attempt < START_POLL_COUNT && !answered; attempt++) {
          await sleep(START_POLL_INTERVAL_MS);
          try {
            await options.call('status');
            answered = true;
          } catch {
            // The service may still be starting; the next attempt asks again.
          }
        }
        if (!answered) {
          let log: { key?: unknown; detail?: unknown } | null = null;
          try {
            log = await invoke('daemon_startup_error');
          } catch {
            log = null;
          }
          throw startupErrorKey(log) ?? 'ui.wizard_daemon_not_started';
        }
        started = true;
      } catch (failure) {
        set({ error: describeError(failure, 'ui.wizard_start_failed') });
      } finally {
        set({ busy: false });
      }
      // What follows a start that worked is the page's; its failures are no failed start.
      if (started) await options.onDone();
    },
  };
}

export type WizardFlow = ReturnType<typeof createWizardFlow>;
