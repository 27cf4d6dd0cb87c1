import type { Bridge } from '../../lib/bridge';
import type { DaemonCall } from '../../lib/daemon';
import { formatBytes } from '../../lib/format';
import { currentLanguage, translate, type Params } from '../../lib/i18n';
import type { AppPart, ShellNotice } from '../../lib/app.svelte';
import { shouldShowTrayHint, TRAY_HINT_KEY, type AskPlatformUx } from '../../lib/platformUx';
import type { ServiceStatus } from '../../lib/serviceState';
import type { ShowErrorToast, ShowToast } from '../../lib/toasts';

export const START_HOLD_MS = 3_000;
export const START_WATCH_ROUND_MS = 3_000;
export const START_WATCH_ROUNDS = 10;

export type RestartMode = 'update' | 'recover';

export interface RestartReport {
  old_version?: string | null;
  new_version?: string | null;
  changed?: boolean;
  still_starting?: boolean;
  /** A later decision of the user's (a stop) superseded the restart: it did not fail. */
  superseded?: boolean;
}

/** What a stop answers: null, or that the user's later start superseded it. */
export type StopAnswer = { superseded?: boolean } | null;

export interface RestartOutcome {
  key: string;
  params?: Params;
  tone: 'success' | 'warning';
}

export function restartOutcome(report: RestartReport | null | undefined, mode: RestartMode): RestartOutcome {
  const r = report ?? {};
  if (r.still_starting === true) return { key: 'ui.restart_service_still_starting', tone: 'warning' };
  if (mode === 'recover') return { key: 'ui.restart_service_recovered', tone: 'success' };
  if (r.changed === true && typeof r.old_version === 'string' && r.old_version !== '') {
    return { key: 'ui.restart_service_ok', params: { from: r.old_version, to: r.new_version ?? '' }, tone: 'success' };
  }
  if (r.changed === true) return { key: 'ui.restart_service_started', params: { version: r.new_version ?? '' }, tone: 'success' };
  const version = typeof r.new_version === 'string' && r.new_version !== '' ? r.new_version : '?';
  return { key: 'ui.restart_service_no_change', params: { version }, tone: 'warning' };
}

/** What the actions need of the page's root state. */
export interface ServiceHost {
  readonly serviceState: string;
  refreshAll(): Promise<void>;
  loadWizardState(): Promise<void>;
}

export interface ServiceDeps {
  bridge: Pick<Bridge, 'invoke' | 'confirm' | 'message'>;
  call: DaemonCall;
  showToast: ShowToast;
  showErrorToast: ShowErrorToast;
  platformUx: AskPlatformUx;
  storage?: () => Pick<Storage, 'getItem' | 'setItem'>;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Stop, start and restart of the service and the notices the shell raises for the whole window. */
export class ServiceActions implements AppPart {
  startBusy = $state(false);
  restartBusy = $state(false);
  recheckBusy = $state(false);
  #lowSpaceGuard = false;
  #lowSpaceShown = false;
  #exportGuard = false;
  #alertSent = false;
  #host: ServiceHost;
  #deps: ServiceDeps;

  constructor(host: ServiceHost, deps: ServiceDeps) {
    this.#host = host;
    this.#deps = deps;
  }

  status(status: ServiceStatus): void {
    void this.showLowSpaceNotice(status.low_space_notice ?? null);
    this.syncLibraryAlert(status.library_missing === true);
  }

  notice(notice: ShellNotice, payload: unknown): void {
    if (notice === 'service-stopped') this.onServiceStopped(payload);
    else if (notice === 'hidden-to-tray') void this.showTrayHint();
    else void this.exportLogs();
  }

  async #afterStop(): Promise<void> {
    await this.#host.loadWizardState().catch(() => {});
    await this.#host.refreshAll();
  }

  stopService = async (): Promise<void> => {
    const { bridge, showToast, showErrorToast } = this.#deps;
    const ok = await bridge.confirm(translate('ui.stop_confirm_body'), { title: translate('ui.stop_confirm_title'), kind: 'warning' });
    if (!ok) return;
    try {
      const answer = await bridge.invoke<StopAnswer>('stop_daemon');
      // Superseded by the user's start: nothing to tell, the window shows what the start made.
      if (answer?.superseded !== true) showToast(translate('ui.service_stopped'), 'warning');
    } catch (error) {
      showErrorToast(error, 'ui.stop_failed');
    }
    await this.#afterStop();
  };

  /** The tray has already stopped the service; this is the page's side of it. */
  onServiceStopped = (payload: unknown): void => {
    if (payload !== null && payload !== undefined) this.#deps.showErrorToast(payload, 'ui.stop_failed');
    else this.#deps.showToast(translate('ui.service_stopped'), 'warning');
  };

  startService = async (): Promise<void> => {
    this.startBusy = true;
    try {
      await this.#deps.bridge.invoke('start_daemon');
    } catch (error) {
      this.#deps.showErrorToast(error, 'ui.start_failed');
    }
    setTimeout(() => {
      this.startBusy = false;
    }, START_HOLD_MS);
    await this.#host.loadWizardState().catch(() => {});
    for (let round = 0; round < START_WATCH_ROUNDS; round += 1) {
      if (this.#host.serviceState === 'running') return;
      await wait(START_WATCH_ROUND_MS);
      await this.#host.refreshAll();
    }
  };

  restartService = async (mode: RestartMode): Promise<void> => {
    if (this.restartBusy) return;
    const { bridge, showToast, showErrorToast } = this.#deps;
    const ok = await bridge.confirm(translate('ui.restart_service_confirm_body'), {
      title: translate('ui.restart_service_confirm_title'),
      kind: 'warning',
    });
    if (!ok) return;
    this.restartBusy = true;
    try {
      const report = await bridge.invoke<RestartReport | null>('restart_daemon_process');
      // Superseded by the user's stop: nothing to tell, the window shows the stop.
      if (report?.superseded !== true) {
        const outcome = restartOutcome(report, mode);
        showToast(translate(outcome.key, outcome.params), outcome.tone);
      }
    } catch (error) {
      showErrorToast(error, 'ui.restart_service_failed');
    } finally {
      this.restartBusy = false;
    }
  };

  /**
   * One system notice per low-space condition: shown when the status first carries it, not again
   * while it stays; the acknowledgement is sent on every pass until one goes through.
   */
  showLowSpaceNotice = async (notice: unknown): Promise<void> => {
    if (notice === null || notice === undefined || notice === false) {
      this.#lowSpaceShown = false;
      return;
    }
    if (this.#lowSpaceGuard) return;
    this.#lowSpaceGuard = true;
    try {
      if (!this.#lowSpaceShown) {
        this.#lowSpaceShown = true;
        const free = formatBytes((notice as { free_bytes?: unknown }).free_bytes);
        await this.#deps.bridge
          .invoke('notify_system', { title: translate('ui.low_space_title'), body: translate('ui.low_space_body', { free }) })
          .catch(() => {});
      }
      await this.#deps.call('low_space.ack', {}).catch(() => {});
    } finally {
      this.#lowSpaceGuard = false;
    }
  };

  /** Tells the shell only changes of the library-missing alert, starting from "inactive". */
  syncLibraryAlert = (value: unknown): void => {
    const active = Boolean(value);
    if (active === this.#alertSent) return;
    this.#alertSent = active;
    this.#deps.bridge.invoke('set_library_alert', { active, lang: currentLanguage() }).catch(() => {});
  };

  recheckLibrary = async (): Promise<void> => {
    this.recheckBusy = true;
    try {
      const answer = await this.#deps.call<{ found?: unknown } | null>('library.recheck', {});
      if (answer?.found !== true) this.#deps.showToast(translate('ui.library_missing_still'), 'warning');
    } catch {
      // The service's events and the next pass tell what happened.
    } finally {
      this.recheckBusy = false;
    }
  };

  exportLogs = async (): Promise<void> => {
    if (this.#exportGuard) return;
    this.#exportGuard = true;
    try {
      const answer = await this.#deps.bridge.invoke<{ zip?: string } | null>('export_logs_bundle');
      if (answer !== null && answer !== undefined) {
        this.#deps.showToast(translate('ui.logs_exported', { path: answer.zip ?? '' }), 'success');
      }
    } catch (error) {
      this.#deps.showErrorToast(error, 'ui.export_failed');
    } finally {
      this.#exportGuard = false;
    }
  };

  showTrayHint = async (): Promise<void> => {
    const storage = this.#deps.storage ?? (() => window.localStorage);
    let flag: string | null = null;
    try {
      flag = storage().getItem(TRAY_HINT_KEY);
    } catch {
      flag = null;
    }
    if (!shouldShowTrayHint(await this.#deps.platformUx(), flag)) return;
    try {
      storage().setItem(TRAY_HINT_KEY, '1');
    } catch {
      // Unavailable storage: the hint may show again next time.
    }
    await this.#deps.bridge.message(translate('ui.tray_hint_body'), { title: translate('ui.tray_hint_title'), kind: 'info' });
  };
}
