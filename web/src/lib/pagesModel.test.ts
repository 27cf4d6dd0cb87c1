import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import fc from 'fast-check';
import { AppState, type DeviceRecord } from './app.svelte';
import { DAEMON_METHODS, type DaemonCall } from './daemon';
import { translate } from './i18n';
import { FakeBridge } from '../testing/fakeBridge';
import { TimelineState } from '../components/photos/timelineState.svelte';
import { photosView } from '../components/photos/photosView';
import { overviewView } from '../components/overview/overviewView';
import { ViewerState, failureLines, isVideoItem } from '../components/viewer/viewerState.svelte';
import type { TimelineItem } from '../components/photos/timeline';

// What every page says, checked after every step of random runs of the service's events and the
// user's acts, through the page's own state (the root, the timeline, the viewer) and view functions.
// The orders tried: any sequence of the commands below, up to 40 long; a status read that hangs
// ends only when the held reads time out (a command), every other call is answered at once, in the
// order it was made, by the service as it is at that moment. Not tried: answers of one pass's
// calls overtaking another's, which app.svelte.test.ts and the timeline's own model cover.
//
// A fixed number of runs; TOLVANE_PAGES_MODEL_RUNS for a long one, TOLVANE_PAGES_MODEL_SEED to
// replay one (a failure prints its seed, its path and its shrunk steps).
const RUNS = Number(process.env.TOLVANE_PAGES_MODEL_RUNS ?? 150);
const SEED = Number(process.env.TOLVANE_PAGES_MODEL_SEED ?? Math.floor(Math.random() * 0x7fffffff));

type Mode = 'answer' | 'fail';

/** The service as the stand-in plays it: what it holds, and how each kind of call fares now. */
class Service {
  up = true;
  status: Mode | 'hang' = 'answer';
  timeline: Mode | 'empty-next' = 'answer';
  thumbs: Mode = 'answer';
  originals: Mode = 'answer';
  hung: ((error: unknown) => void)[] = [];
  // What it last answered: the oracle of what the pages may say.
  said: { photos: number; paired: number } | null = null;
  saidDevices: DeviceRecord[] | null = null;
  // Whether it ever answered a first page whose list ends there.
  saidEmpty = false;

  constructor(
    readonly library: TimelineItem[],
    readonly devices: DeviceRecord[],
  ) {}

  get paired(): number {
    return this.devices.filter((d) => d.row_state !== 'disconnected').length;
  }

  #down(): never {
    throw JSON.stringify({ key: 'ui.err_connect', params: {} });
  }

  handle(method: string, args: Record<string, unknown>): unknown {
    if (!this.up) this.#down();
    switch (method) {
      case 'status':
        if (this.status === 'fail') throw JSON.stringify({ key: 'ui.err_daemon_unresponsive', params: {} });
        if (this.status === 'hang') return new Promise((_, reject) => this.hung.push(reject));
        this.said = { photos: this.library.length, paired: this.paired };
        return {
          version: '0.11.1',
          pending_pairs: 0,
          photo_count: this.library.length,
          photo_sources: 2,
          paired_devices: this.paired,
          disconnected_devices: this.devices.length - this.paired,
          removed_devices: 0,
        };
      case 'devices.list':
        this.saidDevices = this.devices;
        return { devices: this.devices.map((d) => ({ ...d })), last_backup_overall: null };
      case 'pairing.pending':
        return { pending: [] };
      case 'device.watermarks':
        return { watermarks: [] };
      case 'audit.list':
        return { events: [] };
      case 'timeline.page': {
        if (this.timeline === 'fail') throw JSON.stringify({ key: 'ui.err_daemon_unresponsive', params: {} });
        const start = args.cursor === null ? 0 : Number(args.cursor);
        if (this.timeline === 'empty-next') return { items: [], next: String(start) };
        const items = this.library.slice(start, start + Number(args.limit));
        const end = start + items.length;
        if (start === 0 && items.length === 0) this.saidEmpty = true;
        return { items, next: end >= this.library.length ? null : String(end) };
      }
      case 'thumb.get':
        if (this.thumbs === 'fail') throw JSON.stringify({ key: 'ui.err_daemon_unresponsive', params: {} });
        return { jpeg_base64: 'AAAA' };
      case 'asset.original':
        if (this.originals === 'fail') throw JSON.stringify({ key: 'ui.err_daemon_unresponsive', params: {} });
        return { media_type: 'image/jpeg', data_base64: 'AAAA' };
      case 'asset.path':
        if (this.originals === 'fail') throw JSON.stringify({ key: 'ui.err_daemon_unresponsive', params: {} });
        return { path: `/library/${String(args.hash)}.jpg` };
      default:
        throw new Error(`unexpected ${method}`);
    }
  }

  timeOutHung(): void {
    for (const reject of this.hung.splice(0)) reject(JSON.stringify({ key: 'ui.err_daemon_unresponsive', params: {} }));
  }
}

const METHOD_OF = Object.fromEntries(Object.entries(DAEMON_METHODS).map(([method, command]) => [command, method]));

async function flush(): Promise<void> {
  for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(0);
}

/** The window: the root state, the photos and the viewer as App.svelte wires them, and where the user is. */
class Window {
  readonly bridge: FakeBridge;
  readonly app: AppState;
  readonly timeline: TimelineState;
  readonly viewer: ViewerState;
  readonly thumbCall: DaemonCall;
  route: 'overview' | 'devices' | 'photos' = 'overview';
  // The grid's sentinel (or the note in its place) is in reach.
  atEnd = false;
  told: string = 'running';
  #generation = 1;

  constructor(readonly service: Service) {
    const bridge = new FakeBridge({
      pending_shell_version: null,
      is_test_build: false,
      set_tray_locale: null,
      platform_ux: { close_to_tray_hint: true, overlay_titlebar: false, sleep_owner: 'daemon' },
      wizard_state: { show_wizard: false, configured_library_dir: null, unconfigured: false },
      kernel_convergence_phase: 'idle',
      service_state: { generation: 1, reason: 'event stream open', state: 'running' },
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
    this.timeline = new TimelineState(call);
    this.app.attach(this.timeline);
    this.viewer = new ViewerState({ bridge, call, showErrorToast() {} });
    this.thumbCall = this.timeline.heard(call);
  }

  tell(state: 'running' | 'stopped' | 'starting' | 'unreachable'): void {
    this.told = state;
    this.bridge.emit('service-state', { generation: ++this.#generation, state, reason: 'test' });
  }

  /** What the page's effects do after any change: the first page while Photos shows, the next in reach. */
  react(): void {
    const t = this.timeline;
    if (this.route !== 'photos') return;
    if (!t.loaded && !t.loading) void t.loadFirstPage();
    else if (this.atEnd || t.items.length === 0) void t.loadNextPage();
  }

  async settle(): Promise<void> {
    await flush();
    this.react();
    await flush();
  }
}

type Model = { stopped: boolean };
type Run = (w: Window, m: Model) => unknown;

// Every step by its name, so that a shrunk failure's steps replay as a row of the table below.
const ACTS: Record<string, Run> = {
  // The service's events.
  'status reads answer': (w) => void (w.service.status = 'answer'),
  'status reads fail': (w) => void (w.service.status = 'fail'),
  'status reads hang': (w) => void (w.service.status = 'hang'),
  'held reads time out': (w) => w.service.timeOutHung(),
  'a service event': (w) => w.bridge.emit('daemon-event', { event: 'device.changed' }),
  'the service stops': (w, m) => {
    w.service.up = false;
    m.stopped = true;
    w.tell('stopped');
  },
  'the service dies untold': (w, m) => void ((w.service.up = false), (m.stopped = true)),
  'the shell tells unreachable': (w) => w.tell('unreachable'),
  'the service starts': (w, m) => {
    w.tell('starting');
    w.service.up = true;
    m.stopped = false;
    w.tell('running');
  },
  'the service is healed': (w, m) => {
    w.service.up = true;
    m.stopped = false;
    w.tell('running');
  },
  'timeline pages answer': (w) => void (w.service.timeline = 'answer'),
  'timeline pages fail': (w) => void (w.service.timeline = 'fail'),
  'timeline pages come empty with a next': (w) => void (w.service.timeline = 'empty-next'),
  'thumbnails answer': (w) => void (w.service.thumbs = 'answer'),
  'thumbnails fail': (w) => void (w.service.thumbs = 'fail'),
  'originals answer': (w) => void (w.service.originals = 'answer'),
  'originals fail': (w) => void (w.service.originals = 'fail'),
  'a tile asks its thumbnail': (w) => void w.thumbCall('thumb.get', { hash: 'x', size: 256 }).catch(() => {}),
  '1 s passes': () => vi.advanceTimersByTimeAsync(1_000),
  '10 s pass': () => vi.advanceTimersByTimeAsync(10_000),
  '60 s pass': () => vi.advanceTimersByTimeAsync(60_000),
  // The user's acts.
  'open overview': (w) => void ((w.route = 'overview'), (w.atEnd = false)),
  'open devices': (w) => void ((w.route = 'devices'), (w.atEnd = false)),
  'open photos': (w) => void ((w.route = 'photos'), (w.atEnd = false)),
  'scroll to the end': (w) => void (w.atEnd = w.route === 'photos'),
  'close the viewer': (w) => w.viewer.close(),
  Refresh: (w) => void (w.route === 'photos' && (w.timeline.reset(), (w.atEnd = false))),
};

function act(name: string): Run {
  const photo = /^open photo (\d+)$/.exec(name);
  if (photo === null) return ACTS[name];
  const at = Number(photo[1]);
  return (w) => {
    // A tile still drawn: the grid keeps what it read while the service is away.
    const items = w.timeline.items;
    if (items.length === 0) return;
    w.route = 'photos';
    w.viewer.open(items[at % items.length]);
  };
}

class Act implements fc.AsyncCommand<Model, Window> {
  constructor(readonly name: string) {}
  check = () => true;
  async run(m: Model, w: Window): Promise<void> {
    await act(this.name)(w, m);
    await w.settle();
    expectSaid(w, m);
  }
  toString = () => this.name;
}

// The acts that reach the viewer's failures and a stopped service come more often than the rest.
const acts = fc.oneof(
  { weight: Object.keys(ACTS).length, arbitrary: fc.constantFrom(...Object.keys(ACTS)) },
  { weight: 3, arbitrary: fc.nat(400).map((at) => `open photo ${at}`) },
  { weight: 2, arbitrary: fc.constantFrom('the service stops', 'originals fail') },
);

/** The invariants of what the window says, each a name a failure reports. */
function expectSaid(w: Window, m: Model): void {
  const { app, timeline, viewer, service } = w;
  const overview = overviewView(app.record, app.lastBackupOverall, app.refreshedAt, app.watermarkMap);
  const photos = photosView(app.record, timeline);
  const broken: string[] = [];
  const fail = (rule: string, detail: unknown) => broken.push(`${rule}: ${JSON.stringify(detail)}`);

  // 1. No count that disagrees with the rows it heads, or with what the service last said.
  const said = service.said;
  const title = said === null ? translate('ui.overview_title') : translate('ui.overview_title_count', { n: said.photos });
  if (overview.title !== title) fail('counts', { title: overview.title, said });
  if (said !== null && photos.countLine !== translate('ui.photos_count', { n: said.photos, m: 2 })) {
    fail('counts', { line: photos.countLine, said });
  }
  if (service.saidDevices !== null && overview.devices.kind === 'rows') {
    const active = service.saidDevices.filter((d) => d.removal === 'none').length;
    if (overview.devices.rows.shown.length !== Math.min(3, active)) fail('counts', { rows: overview.devices.rows.shown.length, active });
  }
  if (photos.note === null && timeline.items.length > 0 && said !== null && said.photos === 0) fail('counts', 'tiles under 0 photos');

  // 2. "No photos yet" only when the service said the library is empty.
  if (photos.note?.id === 'empty' && !service.saidEmpty) fail('no photos', { library: service.library.length });

  // 3. A video's text only for a video, a photo's only for a photo.
  if (viewer.failed && viewer.imageSrc === null && viewer.videoSrc === null) {
    const lines = failureLines(viewer.item, app.record.running);
    const video = viewer.item !== null && isVideoItem(viewer.item);
    if (lines.includes(translate('ui.video_load_failed')) !== video) fail('media text', { item: viewer.item, lines });
  }

  // 4. Nothing says the service will be asked again while it is not running.
  const again = [translate('ui.photos_more_failed'), translate('ui.photos_not_loaded')];
  if (w.told !== 'running' && (again.includes(photos.note?.text ?? '') || again.includes(photos.sentinel ?? ''))) {
    fail('asked again', { told: w.told, note: photos.note, sentinel: photos.sentinel });
  }

  // 5. No "no devices" while the last status or list named a paired device.
  const named = Math.max(said?.paired ?? 0, (service.saidDevices ?? []).filter((d) => d.row_state !== 'disconnected').length);
  if (overview.devices.kind === 'none' && named > 0) fail('no devices', { named, text: overview.devices.text });

  // 6. A stopped service said where a read fails because of it, once the shell told the stop.
  if (m.stopped && w.told === 'stopped') {
    if (app.blocker === null) fail('stopped said', 'overview');
    if (photos.note?.id === 'not-loaded') fail('stopped said', photos.note);
    if (viewer.failed && !failureLines(viewer.item, app.record.running).includes(translate('ui.viewer_service_stopped'))) {
      fail('stopped said', 'viewer');
    }
  }
  if (broken.length > 0) expect.fail(broken.join('\n'));
}

const library = (n: number): TimelineItem[] =>
  Array.from({ length: n }, (_, i) => ({
    hash: `h${String(i).padStart(3, '0')}`,
    taken_at: 2_000_000 - i * 60,
    media_type: i % 7 === 3 ? 'video' : 'image',
  }));
const device = (id: string, row_state: string): DeviceRecord => ({ node_id: id, name: id, removal: 'none', row_state });

// Each shrunk failure stays here as a row, its steps replayed through the same rules.
const FOUND: { name: string; photos: number; devices: number; route: Window['route']; steps: string[] }[] = [
  { name: 'a 60 s pass after a stop', photos: 0, devices: 4, route: 'overview', steps: ['the service stops', '60 s pass'] },
  { name: 'a status read fails', photos: 150, devices: 4, route: 'overview', steps: ['status reads fail', 'a service event'] },
  { name: 'a tile opened after a stop', photos: 150, devices: 0, route: 'photos', steps: ['the service stops', 'open photo 0'] },
  {
    name: 'Refresh while pages come empty with a next',
    photos: 150,
    devices: 0,
    route: 'overview',
    steps: ['open photos', 'timeline pages come empty with a next', 'Refresh'],
  },
  { name: 'Photos opened after a stop', photos: 0, devices: 0, route: 'overview', steps: ['the service stops', 'open photos'] },
];

async function replay(photos: number, devices: number, route: Window['route'], run: (w: Window) => Promise<void>) {
  const service = new Service(
    library(photos),
    devices === 0 ? [] : [device('a', 'idle'), device('b', 'idle'), device('c', 'idle'), device('d', 'disconnected')],
  );
  const w = new Window(service);
  w.route = route;
  w.app.mount();
  await w.settle();
  try {
    await run(w);
  } finally {
    w.app.unmount();
    w.viewer.close();
    w.timeline.reset();
  }
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('what the pages say, in any order of the service and the user', () => {
  console.info(`pages model: ${RUNS} runs, seed ${SEED} (TOLVANE_PAGES_MODEL_RUNS, TOLVANE_PAGES_MODEL_SEED)`);

  it('holds the six rules of what the window says after every step', async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.constantFrom(0, 150),
        fc.constantFrom(0, 4),
        fc.constantFrom<Window['route']>('overview', 'photos'),
        fc.commands([acts.map((name) => new Act(name))], { maxCommands: 40, size: 'max' }),
        (photos, devices, route, cmds) =>
          replay(photos, devices, route, (w) => fc.asyncModelRun(() => ({ model: { stopped: false }, real: w }), cmds)),
      ),
      { numRuns: RUNS, seed: SEED },
    );
  }, 120_000);

  for (const row of FOUND) {
    it(`holds them where a run failed once: ${row.name}`, async () => {
      const model = { stopped: false };
      await replay(row.photos, row.devices, row.route, async (w) => {
        for (const name of row.steps) await new Act(name).run(model, w);
      });
    });
  }
});
