import type { Bridge, UnlistenFn } from './bridge';
import type { DaemonCall } from './daemon';
import { describeError, errorText, type DescribedError, type UiError } from './errors';
import { currentLanguage, translate } from './i18n';
import type { AskPlatformUx, PlatformUx } from './platformUx';
import { NAV_ITEMS, hashOf, routeFromHash, type Route } from './routes';
import {
  parseServiceState,
  pillView,
  serviceBlocker,
  type ServiceRecord,
  type ServiceState,
  type ServiceStatus,
} from './serviceState';
import {
  REFRESH_INTERVAL_MS,
  RELOCATION_REFRESH_MS,
  SELF_HEAL_SPACING_MS,
  STATUS_RETRY_MOST_MS,
  STATUS_RETRY_MS,
} from './timing';
import type { ShowErrorToast, ShowToast } from './toasts';

export interface WizardState {
  configured_library_dir?: string | null;
  default_dir?: string;
  show_wizard?: boolean;
  unconfigured?: boolean;
}

export interface PendingRequest {
  name?: string;
  node_id?: string;
  [member: string]: unknown;
}

export interface DeviceRecord {
  node_id?: string;
  [member: string]: unknown;
}

export interface DeviceWatermark {
  node_id: string;
  last_backup_at?: number;
  [member: string]: unknown;
}

export interface AuditEvent {
  ts?: number;
  [member: string]: unknown;
}

/** A notice the shell raises for the whole window. */
export type ShellNotice = 'hidden-to-tray' | 'service-stopped' | 'export-logs-requested';

/**
 * What a part of the page that lives beside the root state (service actions, pairing, photos,
 * update flow) hears from it. A part implements the members it needs and is attached once.
 */
export interface AppPart {
  /** The root mounted; `firstPass` settles when its first refresh pass has ended. */
  mounted?(firstPass: Promise<void>): void;
  /** A refresh pass read this status. */
  status?(status: ServiceStatus): void;
  /** A refresh pass read these pending pairing requests; null, with the failure, when they could not be read. */
  pending?(list: PendingRequest[] | null, failure?: unknown): void;
  /** A refresh pass read this device list (departed and removed devices included). */
  devices?(list: DeviceRecord[]): void;
  /** A service event that may have changed the photos; `event` is its name. */
  timelineChanged?(event: string): void;
  /** The shell told the service's state; heard before the return it may make. */
  serviceState?(state: ServiceState): void;
  /** The service runs again after any state but running (stopped, unreachable, starting). */
  serviceReturned?(): void;
  notice?(notice: ShellNotice, payload: unknown): void;
}

export interface AppDeps {
  bridge: Bridge;
  call: DaemonCall;
  win: Pick<Window, 'addEventListener' | 'removeEventListener'> & { location: { hash: string } };
  showToast: ShowToast;
  showErrorToast: ShowErrorToast;
  now?: () => number;
  platformUx: AskPlatformUx;
}

const TIMELINE_EVENTS = new Set(['activity.appended', 'device.changed', 'timeline.invalidated']);

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** The shell's generation number of a service state (event or snapshot); null when it carries none. */
function generationOf(record: unknown): number | null {
  return isObject(record) && typeof record.generation === 'number' ? record.generation : null;
}

function present(value: unknown): value is string {
  return typeof value === 'string' && value !== '';
}

/**
 * The failure of a reveal as the error layer should see it: a UiError stays one; anything else,
 * such as the file manager's own text, means the library could not be located.
 */
export function toRevealError(failure: unknown): UiError {
  if (isObject(failure) && typeof failure.key === 'string') return failure as unknown as UiError;
  if (typeof failure === 'string' && failure.startsWith('{')) {
    try {
      const parsed: unknown = JSON.parse(failure);
      if (isObject(parsed) && typeof parsed.key === 'string') return parsed as unknown as UiError;
    } catch {
      // Not JSON: a plain text like any other.
    }
  }
  return { key: 'ui.library_dir_unknown', params: {} };
}

export async function runReveal<T>(operation: Promise<T>): Promise<T> {
  try {
    return await operation;
  } catch (failure) {
    throw toRevealError(failure);
  }
}

/** All page state shared between components, with the refresh pass, events and self-heal loop. */
export class AppState {
  route = $state<Route>('overview');
  wizardState = $state<WizardState | null>(null);
  platformUx = $state<PlatformUx | null>(null);
  serviceState = $state<ServiceState>('starting');
  serviceReason = $state<string | null>(null);
  /**
   * What the service last said: the one record every page reads. The status, the device list and
   * when each was said; a failed read leaves all of them as they were and says so in `readFailed`,
   * so no page says less of the library or its devices than the service told a moment before.
   */
  status = $state<ServiceStatus | null>(null);
  statusAt = $state(0);
  /** The last refresh pass could not read the status (an error, a silence, an answer it could not take). */
  readFailed = $state(false);
  shellVersion = $state('');
  pendingShellVersion = $state('');
  testBuild = $state(false);
  refreshedAt = $state(0);
  lastRelocateError: string | null = null;
  lastRelocateLeftover: string | null = null;
  pendingCount = $state(0);
  deviceList = $state<DeviceRecord[]>([]);
  devicesAt = $state(0);
  lastBackupOverall = $state<unknown>(null);
  devicesError = $state<DescribedError | null>(null);
  watermarkMap = $state<Map<string, DeviceWatermark>>(new Map());
  auditEvents = $state<AuditEvent[]>([]);
  auditError = $state<DescribedError | null>(null);
  serviceEpoch = $state(0);
  convergencePhase = $state('idle');
  removalsDismissedAt = $state(0);

  readonly navItems: ReadonlyArray<{ id: Route; label: string }>;
  readonly showToast: ShowToast;
  readonly showErrorToast: ShowErrorToast;

  record = $derived<ServiceRecord>({
    status: this.status,
    statusAt: this.statusAt,
    running: this.serviceState === 'running',
    devices: this.deviceList,
    devicesAt: this.devicesAt,
    readFailed: this.readFailed,
  });
  blocker = $derived(serviceBlocker(this.serviceState, this.status, this.serviceReason));
  // The lock, the pill and the overview read the same words of the service: a move it said runs
  // runs until it says otherwise, whatever a read in between could not see.
  relocating = $derived(this.blocker?.id === 'relocating');
  pill = $derived(pillView(this.serviceState, this.blocker));

  #deps: AppDeps;
  #parts: AppPart[] = [];
  #now: () => number;
  #lastSelfHealAt = Number.NEGATIVE_INFINITY;
  #selfHealTimer: ReturnType<typeof setTimeout> | null = null;
  #refreshTimer: ReturnType<typeof setInterval> | null = null;
  #readTimer: ReturnType<typeof setTimeout> | null = null;
  // Status reads failed in a row while the service runs: the pause before the next grows with them.
  #readFailures = 0;
  #failedSinceResync = false; // a read failed since the page last read everything anew
  #passes = 0;
  #passNumber = 0;
  #written = new Map<string, number>();
  #passOwed = false;
  #lastPass: Promise<void> = Promise.resolve();
  #unlisten: UnlistenFn[] = [];
  #wizardRequests = 0;
  #mounted = false;
  #eventSeen = false;
  #eventGeneration: number | null = null;
  #eventPassRunning = false;
  // The last state the shell told, null before the first: the page's own first guess is none.
  #toldState: string | null = null;
  #eventPassOwed = false;
  #onHashChange = () => {
    this.route = routeFromHash(this.#deps.win.location.hash);
  };

  constructor(deps: AppDeps) {
    this.#deps = deps;
    this.#now = deps.now ?? Date.now;
    this.refreshedAt = this.#now();
    this.showToast = deps.showToast;
    this.showErrorToast = deps.showErrorToast;
    this.navItems = NAV_ITEMS.map((item) => ({ id: item.id, label: translate(item.labelKey) }));
    this.route = routeFromHash(deps.win.location.hash);
    deps.bridge.appVersion().then(
      (version) => {
        this.shellVersion = typeof version === 'string' ? version : '';
        void this.refreshAll();
      },
      () => {},
    );
    deps.bridge.invoke<string | null>('pending_shell_version').then(
      (version) => {
        this.pendingShellVersion = typeof version === 'string' ? version : '';
      },
      () => {},
    );
    deps.bridge.invoke<unknown>('is_test_build').then(
      (value) => {
        this.testBuild = value === true;
      },
      () => {},
    );
  }

  /** Adds a part; it hears everything from then on. */
  attach(part: AppPart): void {
    this.#parts.push(part);
  }

  #tell(signal: (part: AppPart) => void): void {
    for (const part of this.#parts) signal(part);
  }

  mount(): void {
    if (this.#mounted) return;
    this.#mounted = true;
    const { bridge, win } = this.#deps;
    bridge.invoke('set_tray_locale', { lang: currentLanguage() }).catch(() => {});
    this.#deps.platformUx().then(
      (ux) => {
        this.platformUx = ux;
      },
      (error: unknown) => console.warn('[platform_ux] unavailable:', error),
    );
    // A failure here is left to the fatal-error guard: the page cannot decide between wizard and shell.
    void this.loadWizardState();
    const firstPass = this.refreshAll();
    this.#refreshTimer = setInterval(() => void this.refreshAll(), REFRESH_INTERVAL_MS);
    this.#listen('daemon-event', (payload) => this.onDaemonEvent(payload));
    this.#listen('hidden-to-tray', (payload) => this.#tell((part) => part.notice?.('hidden-to-tray', payload)));
    this.#listen('service-stopped', (payload) => this.onServiceStopped(payload));
    this.#listen('export-logs-requested', (payload) =>
      this.#tell((part) => part.notice?.('export-logs-requested', payload)),
    );
    this.#listen('kernel-convergence', (payload) => this.onKernelConvergence(payload));
    bridge.invoke<unknown>('kernel_convergence_phase').then(
      (phase) => {
        this.convergencePhase = typeof phase === 'string' && phase !== '' ? phase : 'idle';
      },
      () => {},
    );
    this.#tell((part) => part.mounted?.(firstPass));
    this.#listen('service-state', (payload) => {
      const state = parseServiceState(payload);
      if (state === null) return;
      this.#eventSeen = true;
      this.#eventGeneration = generationOf(payload);
      this.onServiceState(state, isObject(payload) ? payload.reason : null);
    });
    bridge.invoke<unknown>('service_state').then(
      (snapshot) => {
        if (!isObject(snapshot)) return;
        // The answer may come after events that are newer than the state it read: it counts only
        // when no event came yet, or when the shell's generation of it is past the last event's.
        // Wall-clock times cannot order the two: the clock may step back between them.
        const generation = generationOf(snapshot);
        if (this.#eventSeen && (generation === null || this.#eventGeneration === null || generation <= this.#eventGeneration)) {
          return;
        }
        this.onServiceState(snapshot.state as string | null, snapshot.reason);
      },
      () => {},
    );
    win.addEventListener('hashchange', this.#onHashChange);
  }

  unmount(): void {
    if (this.#refreshTimer !== null) clearInterval(this.#refreshTimer);
    this.#refreshTimer = null;
    if (this.#readTimer !== null) clearTimeout(this.#readTimer);
    this.#readTimer = null;
    this.#cancelSelfHeal();
    for (const stop of this.#unlisten.splice(0)) stop();
    this.#deps.win.removeEventListener('hashchange', this.#onHashChange);
    this.#mounted = false;
  }

  #listen(event: string, handler: (payload: unknown) => void): void {
    this.#deps.bridge.listen(event, (record) => handler(record.payload)).then(
      (stop) => {
        if (this.#mounted) this.#unlisten.push(stop);
        else stop();
      },
      () => {},
    );
  }

  navigate = (route: Route): void => {
    if (this.relocating) return;
    this.route = route;
    this.#deps.win.location.hash = hashOf(route);
  };

  /** Shows the photo library folder in the file manager; a failure is an error toast. */
  openLibraryFolder = async (): Promise<void> => {
    try {
      await runReveal(this.#deps.bridge.invoke('reveal_library'));
    } catch (error) {
      this.showErrorToast(error, 'ui.open_failed');
    }
  };

  loadWizardState = async (): Promise<void> => {
    const request = ++this.#wizardRequests;
    const answer = await this.#deps.bridge.invoke<WizardState | null>('wizard_state');
    if (request === this.#wizardRequests) this.wizardState = answer;
  };

  /** After the wizard started the service: the wizard state again, and a pass whatever it says. */
  afterWizard = async (): Promise<void> => {
    await Promise.allSettled([this.loadWizardState(), this.refreshAll()]);
  };

  get showWizard(): boolean {
    return this.wizardState?.show_wizard === true;
  }

  /**
   * One refresh pass. Passes may overlap, the newest pass's answer winning for each piece of state; while
   * the library moves, though, they run one at a time: a pass asked for meanwhile is owed and runs
   * once the current one has ended, and the next look at the move comes a second after a pass.
   */
  refreshAll = (): Promise<void> => {
    if (this.relocating && this.#passes > 0) {
      this.#passOwed = true;
      return this.#lastPass;
    }
    this.#passes += 1;
    const pass = this.#pass().finally(() => {
      this.#passes -= 1;
      if (this.#passes > 0) return;
      if (this.#passOwed) {
        this.#passOwed = false;
        void this.refreshAll();
      } else if (this.#mounted) this.#readAgainLater();
    });
    this.#lastPass = pass;
    return pass;
  };

  // After each pass: a move tells its progress and end only in the status, read each second; a failed
  // read is read again after its pause while the service runs (it reads anew when it runs again).
  #readAgainLater(): void {
    if (this.#readTimer !== null) clearTimeout(this.#readTimer);
    this.#readTimer = null;
    let wait: number | null = null;
    if (this.readFailed && this.serviceState === 'running') {
      this.#readFailures += 1;
      wait = Math.min(STATUS_RETRY_MOST_MS, STATUS_RETRY_MS * 2 ** (this.#readFailures - 1));
    } else if (!this.readFailed) this.#readFailures = 0;
    if (this.relocating) wait = RELOCATION_REFRESH_MS;
    if (wait === null) return;
    this.#readTimer = setTimeout(() => {
      this.#readTimer = null;
      void this.refreshAll();
    }, wait);
  }

  /**
   * Whether pass `n` may put its answer for `piece` in place: not once a newer pass has put its
   * own. Overlapping passes answer in any order, and an older answer must not bring back what a
   * newer one read after a change (a device's old name after a rename).
   */
  #fresh(piece: 'status' | 'pending' | 'devices' | 'marks' | 'audit', n: number): boolean {
    if ((this.#written.get(piece) ?? 0) > n) return false;
    this.#written.set(piece, n);
    return true;
  }

  async #pass(): Promise<void> {
    const { call } = this.#deps;
    const n = ++this.#passNumber;
    try {
      let status: ServiceStatus;
      try {
        status = await call<ServiceStatus>('status', { shell_version: this.shellVersion });
      } catch {
        if (this.#fresh('status', n)) this.#failedRead();
        return;
      }
      // A newer pass read the status after this one: the rest of this pass is older than its too.
      if (!this.#fresh('status', n)) return;
      if (!isObject(status)) throw new Error('status answer is not an object');
      this.status = status;
      this.statusAt = this.#now();
      const back = this.#failedSinceResync && this.serviceState === 'running';
      this.readFailed = false;
      this.#tell((part) => part.status?.(status));
      // The service answers again after reads that failed: what waited on it is asked at once.
      if (back) this.resyncAfterServiceReturn();
      this.#relocateToasts(status);
      this.pendingCount = typeof status.pending_pairs === 'number' ? status.pending_pairs : 0;

      let pending: PendingRequest[] | null = null;
      let pendingFailure: unknown = null;
      try {
        const answer = await call<{ pending?: unknown[] } | null>('pairing.pending', {});
        const list = isObject(answer) && Array.isArray(answer.pending) ? answer.pending : [];
        pending = list.map((entry) => (typeof entry === 'string' ? { name: entry } : (entry as PendingRequest)));
      } catch (error) {
        pending = null;
        pendingFailure = error;
      }
      if (this.#fresh('pending', n)) this.#tell((part) => part.pending?.(pending, pendingFailure));

      try {
        const answer = await call<{ devices?: DeviceRecord[]; last_backup_overall?: unknown } | null>(
          'devices.list',
          { include_departed: true },
        );
        if (this.#fresh('devices', n)) {
          const list = isObject(answer) && Array.isArray(answer.devices) ? answer.devices : [];
          this.deviceList = list;
          this.devicesAt = this.#now();
          this.lastBackupOverall = isObject(answer) ? (answer.last_backup_overall ?? null) : null;
          this.devicesError = null;
          this.#tell((part) => part.devices?.(list));
        }
      } catch (error) {
        if (this.#fresh('devices', n)) this.devicesError = describeError(error);
      }
      this.refreshedAt = this.#now();

      // Only a failed call is absorbed here; a malformed entry escapes and ends the pass.
      let marks: { watermarks?: DeviceWatermark[] } | null = null;
      let marksAnswered = false;
      try {
        marks = await call<{ watermarks?: DeviceWatermark[] } | null>('device.watermarks', {});
        marksAnswered = true;
      } catch {
        // The devices page keeps the marks it had.
      }
      if (marksAnswered && this.#fresh('marks', n)) {
        const map = new Map<string, DeviceWatermark>();
        const list = isObject(marks) && Array.isArray(marks.watermarks) ? marks.watermarks : [];
        for (const entry of list) map.set(entry.node_id, entry);
        this.watermarkMap = map;
      }

      let audit: { events?: AuditEvent[] } | null;
      try {
        audit = await call<{ events?: AuditEvent[] } | null>('audit.list', { limit: 500, visibility: 'user' });
      } catch (error) {
        // The events the service listed stay: the overview's recent activity is not "none" for a failed read.
        if (!this.#fresh('audit', n)) return;
        this.auditError = describeError(error, 'ui.log_load_failed');
        return;
      }
      if (!this.#fresh('audit', n)) return;
      const events = isObject(audit) && Array.isArray(audit.events) ? [...audit.events] : [];
      events.sort((a, b) => (b.ts ?? 0) - (a.ts ?? 0));
      this.auditEvents = events;
      this.auditError = null;
    } catch {
      if ((this.#written.get('status') ?? 0) <= n) this.#failedRead();
    }
  }

  // Checked and remembered without an await in between, so overlapping passes toast a value once.
  #relocateToasts(status: ServiceStatus): void {
    const relocateError = present(status.relocate_error) ? status.relocate_error : null;
    if (relocateError !== null && relocateError !== this.lastRelocateError) {
      this.#deps.showToast(translate('ui.relocate_failed', { err: errorText(relocateError) }), 'error');
    }
    this.lastRelocateError = relocateError;
    const leftover = present(status.relocate_leftover) ? status.relocate_leftover : null;
    if (leftover !== null && leftover !== this.lastRelocateLeftover) {
      this.#deps.showToast(translate('ui.relocate_leftover', { dir: leftover }), 'warning');
    }
    this.lastRelocateLeftover = leftover;
  }

  onServiceState(state: string | null | undefined, reason: unknown): void {
    if (state === null || state === undefined || state === '') return;
    const previous = this.#toldState;
    this.#toldState = state;
    this.serviceState = state as ServiceState;
    this.serviceReason = typeof reason === 'string' ? reason : null;
    this.#tell((part) => part.serviceState?.(state as ServiceState));
    this.loadWizardState().catch(() => {});
    if (state === 'running') {
      this.#cancelSelfHeal();
      // Every road back counts, a start or a heal through "starting" as much as one straight from
      // "stopped": what the page read or failed to read before it is read again.
      if (previous !== null && previous !== 'running') this.resyncAfterServiceReturn();
      void this.refreshAll();
    } else if (state === 'unreachable') {
      void this.selfHealLoop();
    } else if (state === 'stopped') {
      this.#cancelSelfHeal();
    }
  }

  #failedRead(): void {
    this.readFailed = true;
    this.#failedSinceResync = true;
  }

  resyncAfterServiceReturn(): void {
    this.#failedSinceResync = false;
    this.#tell((part) => part.serviceReturned?.());
    this.serviceEpoch += 1;
  }

  onDaemonEvent(payload: unknown): void {
    const name = isObject(payload) ? payload.event : undefined;
    if (name === undefined || name === null) return;
    if (typeof name === 'string' && TIMELINE_EVENTS.has(name)) this.#tell((part) => part.timelineChanged?.(name));
    this.#eventPass();
  }

  // A flood of service events must cost bounded work: a pass already running when an event arrives
  // may have read the status before the change, so one more pass is owed and runs after it; any
  // further events before that pass starts are covered by it too.
  #eventPass(): void {
    if (this.#eventPassRunning) {
      this.#eventPassOwed = true;
      return;
    }
    this.#eventPassRunning = true;
    void this.refreshAll().finally(() => {
      this.#eventPassRunning = false;
      if (!this.#eventPassOwed) return;
      this.#eventPassOwed = false;
      this.#eventPass();
    });
  }

  onKernelConvergence(payload: unknown): void {
    const phase = typeof payload === 'string' && payload !== '' ? payload : 'idle';
    this.convergencePhase = phase;
    if (phase === 'done' || phase === 'failed') void this.refreshAll();
  }

  onServiceStopped(payload: unknown): void {
    this.#tell((part) => part.notice?.('service-stopped', payload));
    this.loadWizardState().catch(() => {});
    void this.refreshAll();
  }

  #cancelSelfHeal(): void {
    if (this.#selfHealTimer !== null) clearTimeout(this.#selfHealTimer);
    this.#selfHealTimer = null;
  }

  selfHealLoop = async (): Promise<void> => {
    if (this.serviceState !== 'unreachable') {
      this.#cancelSelfHeal();
      return;
    }
    this.#cancelSelfHeal();
    const wait = SELF_HEAL_SPACING_MS - (this.#now() - this.#lastSelfHealAt);
    if (wait > 0) {
      this.#selfHealTimer = setTimeout(() => void this.selfHealLoop(), wait);
      return;
    }
    this.#lastSelfHealAt = this.#now();
    try {
      await this.#deps.bridge.invoke('self_heal_daemon');
    } catch {
      // The next round tries again; the state events tell the outcome.
    }
    if (this.serviceState === 'unreachable') {
      this.#cancelSelfHeal();
      this.#selfHealTimer = setTimeout(() => void this.selfHealLoop(), SELF_HEAL_SPACING_MS);
    }
  };
}
