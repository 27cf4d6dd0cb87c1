import type { AppPart } from '../../lib/app.svelte';
import type { Bridge, UpdateOffer } from '../../lib/bridge';
import { describeError, type DescribedError } from '../../lib/errors';
import { translate } from '../../lib/i18n';
import type { ServiceState } from '../../lib/serviceState';
import type { ShowErrorToast, ShowToast } from '../../lib/toasts';

export const UPDATE_CHECK_TIMEOUT_MS = 30_000;
/** The latest release on the project's releases page, the one address the window may open. */
export const RELEASES_PAGE_URL = 'https://github.com/quenby/tolvane-desktop/releases/latest';

export type UpdatePhase =
  | 'idle'
  | 'checking'
  | 'up-to-date'
  | 'available'
  | 'downloading'
  | 'installing'
  | 'installed'
  | 'relaunching'
  | 'failed';

const BUSY: ReadonlySet<UpdatePhase> = new Set(['checking', 'downloading', 'installing', 'relaunching']);

export interface UpdateFailureState {
  failed: boolean;
  version?: string | null;
  service_restored?: boolean;
}

export interface DownloadEvent {
  event: 'Started' | 'Progress' | 'Finished' | string;
  data?: { contentLength?: number | null; chunkLength?: number };
}

export interface UpdateAdapter {
  download(onEvent: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
}

export interface RunUpdateHooks {
  pause: () => Promise<unknown>;
  resume: () => Promise<unknown>;
  onPhase: (phase: UpdatePhase) => void;
  onProgress: (percent: number | null) => void;
  warn: (label: string, error: unknown) => void;
}

/** Download (progress from the ordered channel), pause the service, install; on failure resume. */
export async function runUpdate(adapter: UpdateAdapter, hooks: RunUpdateHooks): Promise<void> {
  try {
    hooks.onPhase('downloading');
    let total = 0;
    let received = 0;
    await adapter.download((message) => {
      if (message?.event === 'Started') {
        total = typeof message.data?.contentLength === 'number' ? message.data.contentLength : 0;
        received = 0;
        hooks.onProgress(total > 0 ? 0 : null);
      } else if (message?.event === 'Progress') {
        received += typeof message.data?.chunkLength === 'number' ? message.data.chunkLength : 0;
        hooks.onProgress(total > 0 ? Math.min(100, Math.round((received / total) * 100)) : null);
      } else if (message?.event === 'Finished') {
        hooks.onPhase('installing');
        hooks.onProgress(100);
      }
    });
    try {
      await hooks.pause();
    } catch (error) {
      hooks.warn('pause_daemon_for_update failed (continuing anyway):', error);
    }
    await adapter.install();
  } catch (error) {
    await hooks.resume().catch(() => {});
    throw error;
  }
}

export function shellUpdateAdapter(bridge: Bridge, offer: UpdateOffer): UpdateAdapter {
  return {
    async download(onEvent) {
      const channel = bridge.channel<DownloadEvent>(onEvent);
      await bridge.invoke('update_download', { expected_version: offer.version, on_event: channel });
    },
    async install() {
      await bridge.invoke('update_install');
    },
  };
}

export function failureBodyKey(record: UpdateFailureState): { key: string; params?: Record<string, unknown> } {
  return typeof record.version === 'string' && record.version !== ''
    ? { key: 'ui.update_failed_banner_body_version', params: { version: record.version } }
    : { key: 'ui.update_failed_banner_body' };
}

export function failureServiceKey(record: UpdateFailureState, state: ServiceState): string {
  if (record.service_restored !== true) return 'ui.update_failed_service_stopped';
  return state === 'running' ? 'ui.update_failed_service_restored' : 'ui.update_failed_service_pending';
}

function errorString(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** The check-and-install sequence, the update card's state and the failure banner's record. */
export class UpdateFlow implements AppPart {
  phase = $state<UpdatePhase>('idle');
  progress = $state<number | null>(null);
  error = $state<DescribedError | null>(null);
  offeredVersion = $state('');
  failure = $state.raw<UpdateFailureState | null>(null);
  busy = $derived(BUSY.has(this.phase));
  #bridge: Bridge;
  #showToast: ShowToast;
  #showErrorToast: ShowErrorToast;

  constructor(deps: { bridge: Bridge; showToast: ShowToast; showErrorToast: ShowErrorToast }) {
    this.#bridge = deps.bridge;
    this.#showToast = deps.showToast;
    this.#showErrorToast = deps.showErrorToast;
  }

  /** The failure record of the last start at once; the update check after the first pass. */
  mounted(firstPass: Promise<void>): void {
    void this.loadUpdateFailure();
    void firstPass.then(() => this.checkForUpdate({ asked: false }));
  }

  /**
   * `asked` is false for the check the page makes by itself at start: a failure of that one is
   * nobody's question, and a machine without a network would otherwise meet it on every start.
   */
  checkForUpdate = async ({ asked = true }: { asked?: boolean } = {}): Promise<void> => {
    if (this.busy) return;
    this.error = null;
    this.progress = null;
    this.phase = 'checking';
    let offer: UpdateOffer | null;
    try {
      offer = await this.#bridge.checkUpdate(UPDATE_CHECK_TIMEOUT_MS);
    } catch (error) {
      console.warn('[updater] check failed:', error);
      if (!asked) {
        this.phase = 'idle';
        return;
      }
      this.phase = 'failed';
      this.error = describeError(error, 'ui.update_failed');
      return;
    }
    if (!offer) {
      this.phase = 'up-to-date';
      return;
    }
    this.offeredVersion = String(offer.version);
    this.phase = 'available';
    const yes = await this.#bridge.confirm(translate('ui.update_available', { version: offer.version }), {
      title: 'Tolvane',
      okLabel: translate('ui.update_install_btn'),
      cancelLabel: translate('ui.update_cancel_btn'),
    });
    if (!yes) {
      this.phase = 'idle';
      return;
    }
    try {
      await runUpdate(shellUpdateAdapter(this.#bridge, offer), {
        pause: () => this.#bridge.invoke('pause_daemon_for_update'),
        resume: () => this.#bridge.invoke('resume_after_failed_update'),
        onPhase: (phase) => (this.phase = phase),
        onProgress: (percent) => (this.progress = percent),
        warn: (label, error) => console.warn('[updater]', label, error),
      });
    } catch (error) {
      const text = errorString(error);
      console.warn('[updater] update failed:', error);
      this.phase = 'failed';
      this.error = describeError('ui.update_failed', 'ui.update_failed');
      let key: unknown = 'ui.update_failed';
      try {
        key = await this.#bridge.invoke<string>('update_failure_key', { message: text });
      } catch {
        key = 'ui.update_failed';
      }
      this.error = describeError(key, 'ui.update_failed');
      this.#showErrorToast(key, 'ui.update_failed');
      return;
    }
    await this.#bridge.message(translate('ui.update_installed'), {
      title: 'Tolvane',
      kind: 'info',
      okLabel: translate('ui.update_restart_btn'),
    });
    this.phase = 'installed';
    await this.relaunchAfterUpdate();
  };

  relaunchAfterUpdate = async (): Promise<void> => {
    this.error = null;
    this.phase = 'relaunching';
    try {
      await this.#bridge.invoke('relaunch_shell');
    } catch (error) {
      this.phase = 'installed';
      this.#showToast(translate('ui.update_relaunch_failed'), 'warning');
      console.warn('[updater] relaunch_shell failed:', error);
    }
  };

  loadUpdateFailure = async (): Promise<void> => {
    try {
      const record = await this.#bridge.invoke<UpdateFailureState | null>('update_failure_state');
      if (record && record.failed === true) this.failure = record;
    } catch (error) {
      console.warn('[updater] update_failure_state failed:', error);
    }
  };

  async #clearFailure(): Promise<void> {
    try {
      await this.#bridge.invoke('clear_update_failure');
    } catch (error) {
      console.warn('[updater] clear_update_failure failed:', error);
    }
    this.failure = null;
  }

  retryFailedUpdate = async (): Promise<void> => {
    await this.#clearFailure();
    await this.checkForUpdate();
  };

  dismissFailedUpdate = async (): Promise<void> => {
    await this.#clearFailure();
  };

  openReleasesPage = async (): Promise<void> => {
    try {
      await this.#bridge.openUrl(RELEASES_PAGE_URL);
    } catch (error) {
      console.warn('[updater] open releases page failed:', error);
    }
  };
}
