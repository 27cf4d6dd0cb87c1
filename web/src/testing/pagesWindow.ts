import { vi } from 'vitest';
import { AppState, type DeviceRecord } from '../lib/app.svelte';
import { DAEMON_METHODS, type DaemonCall } from '../lib/daemon';
import { FakeBridge, runningShellAnswers } from './fakeBridge';
import { TimelineState } from '../components/photos/timelineState.svelte';
import { photosView } from '../components/photos/photosView';
import { ViewerState } from '../components/viewer/viewerState.svelte';
import type { TimelineItem } from '../components/photos/timeline';

// The pages model's service and window: the page's own state (the root, the timeline, the viewer)
// wired as App.svelte wires it, against a stand-in service whose every answer is remembered, so
// that what the pages say can be held against what the service said.

export type Mode = 'answer' | 'fail';

const unresponsive = () => JSON.stringify({ key: 'ui.err_daemon_unresponsive', params: {} });

/** The service as the stand-in plays it: what it holds, and how each kind of call fares now. */
export class Service {
  up = true;
  status: Mode | 'hang' = 'answer';
  timeline: Mode | 'empty-next' = 'answer';
  thumbs: Mode = 'answer';
  originals: Mode = 'answer';
  /** A library move runs; only the status tells it. */
  moving = false;
  // Held status reads, each with the call that asked it.
  hung: { reject: (error: unknown) => void; at: number }[] = [];
  #statusAnswered = -1;
  // What it last answered: the oracle of what the pages may say.
  said: { photos: number; paired: number; moving: boolean } | null = null;
  saidDevices: DeviceRecord[] | null = null;
  // Whether it ever answered a first page whose list ends there.
  saidEmpty = false;
  /** Every call counted, so that what came first can be told. */
  calls = 0;
  /** When (fake clock) a status read last failed; null once one answered after it. */
  statusFailedAt: number | null = null;
  /** The last read of the timeline failed (or the service was down for it). */
  listFailed = false;
  /** The call at which a status read last answered after reads that failed, and the call that began those failures. */
  answeredAgainAt = -1;
  failedFrom = -1;
  /** The call after which the last empty page that points on was answered. */
  emptyAt = -1;
  #added = 0;

  constructor(
    public library: TimelineItem[],
    public devices: DeviceRecord[],
  ) {}

  get paired(): number {
    return this.devices.filter((d) => d.removal !== 'removed' && d.row_state !== 'disconnected').length;
  }

  #down(method: string): never {
    if (method === 'status') this.#statusFailed();
    if (method === 'timeline.page') this.listFailed = true;
    throw JSON.stringify({ key: 'ui.err_connect', params: {} });
  }

  handle(method: string, args: Record<string, unknown>): unknown {
    this.calls += 1;
    if (!this.up) this.#down(method);
    switch (method) {
      case 'status':
        if (this.status === 'fail') {
          this.#statusFailed();
          throw unresponsive();
        }
        if (this.status === 'hang') return new Promise((_, reject) => this.hung.push({ reject, at: this.calls }));
        if (this.statusFailedAt !== null) this.answeredAgainAt = this.calls;
        this.#statusAnswered = this.calls;
        this.statusFailedAt = null;
        this.said = { photos: this.library.length, paired: this.paired, moving: this.moving };
        return {
          version: '0.11.1',
          pending_pairs: 0,
          library_dir: this.moving ? '/old' : '/library',
          photo_count: this.library.length,
          photo_sources: 2,
          paired_devices: this.paired,
          disconnected_devices: this.devices.filter((d) => d.removal !== 'removed').length - this.paired,
          removed_devices: 0,
          ...(this.moving ? { relocating: true, relocate_to: '/new', relocate_done_bytes: 1, relocate_total_bytes: 4 } : {}),
        };
      case 'devices.list':
        this.saidDevices = this.devices.map((d) => ({ ...d }));
        return { devices: this.devices.map((d) => ({ ...d })), last_backup_overall: null };
      case 'pairing.pending':
        return { pending: [] };
      case 'device.watermarks':
        return { watermarks: [] };
      case 'audit.list':
        return { events: [] };
      case 'timeline.page': {
        this.listFailed = this.timeline === 'fail';
        if (this.timeline === 'fail') throw unresponsive();
        const start = args.cursor === null ? 0 : Number(args.cursor);
        if (this.timeline === 'empty-next') {
          this.emptyAt = this.calls;
          return { items: [], next: String(start) };
        }
        const items = this.library.slice(start, start + Number(args.limit));
        const end = start + items.length;
        if (start === 0 && items.length === 0) this.saidEmpty = true;
        return { items, next: end >= this.library.length ? null : String(end) };
      }
      case 'thumb.get':
        if (this.thumbs === 'fail') throw unresponsive();
        return { jpeg_base64: 'AAAA' };
      case 'asset.original':
        if (this.originals === 'fail') throw unresponsive();
        return { media_type: 'image/jpeg', data_base64: 'AAAA' };
      case 'asset.path':
        if (this.originals === 'fail') throw unresponsive();
        return { path: `/library/${String(args.hash)}.jpg` };
      default:
        throw new Error(`unexpected ${method}`);
    }
  }

  #statusFailed(): void {
    if (this.statusFailedAt === null) this.failedFrom = this.calls;
    this.statusFailedAt = Date.now();
  }

  timeOutHung(): void {
    for (const { reject, at } of this.hung.splice(0)) {
      // A read older than one that answered since tells nothing of the service now.
      if (at > this.#statusAnswered) this.#statusFailed();
      reject(unresponsive());
    }
  }

  /** A backup brings photos taken after every photo the library holds. */
  addPhotos(n: number): void {
    const top = this.library.length === 0 ? 2_000_000 : (this.library[0].taken_at as number);
    const added = Array.from({ length: n }, (_, i) => ({
      hash: `n${String(++this.#added).padStart(3, '0')}`,
      taken_at: top + (n - i) * 60,
      media_type: 'image',
    }));
    this.library = [...added, ...this.library];
  }

  deletePhotos(every: number): void {
    this.library = this.library.filter((_, i) => i % every !== 0);
  }

  pair(): void {
    const id = `p${++this.#added}`;
    this.devices = [...this.devices, { node_id: id, name: id, removal: 'none', row_state: 'idle', presence: 'online', connection: 'direct' }];
  }

  removeDevice(): void {
    const at = this.devices.findIndex((d) => d.removal !== 'removed');
    if (at >= 0) this.devices = this.devices.map((d, i) => (i === at ? { ...d, removal: 'removed' } : d));
  }
}

const METHOD_OF = Object.fromEntries(Object.entries(DAEMON_METHODS).map(([method, command]) => [command, method]));

async function flush(): Promise<void> {
  for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(0);
}

export type Route = 'overview' | 'devices' | 'photos' | 'settings';

/** The window: the root state, the photos and the viewer as App.svelte wires them, and where the user is. */
export class Window {
  readonly bridge: FakeBridge;
  readonly app: AppState;
  readonly timeline: TimelineState;
  readonly viewer: ViewerState;
  readonly thumbCall: DaemonCall;
  route: Route = 'overview';
  // The grid's end is in reach: the user scrolled there, or the grid is too short to scroll.
  atEnd = false;
  told: string = 'running';
  /** The call count when the page last heard the service came back. */
  returnedAt = -1;
  /** How many times the page heard the service came back. */
  returns = 0;
  /** The viewer's photo failed while the service was down, when `returns` was this. */
  viewerFailedDown: number | null = null;
  #generation = 1;

  constructor(readonly service: Service) {
    const bridge = new FakeBridge({
      ...runningShellAnswers(),
      self_heal_daemon: false,
      allow_media_scope: (args: Record<string, unknown>) => {
        if (!service.up || service.originals === 'fail') throw 'no path';
        return `/library/${String(args.hash)}.mp4`;
      },
    });
    for (const command of Object.values(DAEMON_METHODS)) {
      bridge.answer(command, (args: Record<string, unknown>) => service.handle(METHOD_OF[command], args));
    }
    this.bridge = bridge;
    const call: DaemonCall = (method, args = {}) => bridge.invoke(DAEMON_METHODS[method], args);
    this.app = new AppState({
      bridge,
      call,
      win: { location: { hash: '' }, addEventListener() {}, removeEventListener() {} },
      showToast() {},
      showErrorToast() {},
      platformUx: () => bridge.invoke('platform_ux'),
    });
    // Heard before the parts that read again, so that their reads count as after it.
    this.app.attach({
      serviceReturned: () => {
        this.returnedAt = service.calls;
        this.returns += 1;
      },
    });
    this.timeline = new TimelineState(call);
    this.viewer = new ViewerState({ bridge, call, showErrorToast() {} });
    for (const part of [this.timeline, this.viewer]) this.app.attach(part);
    this.thumbCall = this.timeline.heard(call);
  }

  tell(state: 'running' | 'stopped' | 'starting' | 'unreachable'): void {
    this.told = state;
    this.bridge.emit('service-state', { generation: ++this.#generation, state, reason: 'test' });
  }

  /** The user clicks a page in the navigation (which the move's lock keeps from answering). */
  go(route: Route): void {
    this.app.navigate(route);
    if (this.app.route === route) {
      this.route = route;
      this.atEnd = false;
    }
  }

  /**
   * What the Photos page's effects do after any change: the first page while it shows and nothing
   * is loaded, the next once the sentinel (or the note that stands for it) is drawn and in reach.
   */
  react(): void {
    const t = this.timeline;
    if (this.route !== 'photos') return;
    if (!t.loaded && !t.loading) void t.loadFirstPage();
    const view = photosView(this.app.record, t);
    const drawn = view.note?.id === 'unavailable' || view.note?.id === 'not-loaded' || (view.note === null && view.sentinel !== null);
    if (drawn && (this.atEnd || t.items.length === 0)) void t.loadNextPage();
  }

  async settle(): Promise<void> {
    await flush();
    this.react();
    await flush();
  }
}
