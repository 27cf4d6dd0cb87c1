import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import fc from 'fast-check';
import type { DeviceRecord } from './app.svelte';
import { translate } from './i18n';
import { STATUS_RETRY_MOST_MS } from './timing';
import { photosView } from '../components/photos/photosView';
import { overviewView } from '../components/overview/overviewView';
import { devicesPageView, disconnectedCountText } from '../components/devices/deviceView';
import { libraryButtonsEnabled } from '../components/settings/settings';
import { failureLines, isVideoItem } from '../components/viewer/viewerState.svelte';
import type { TimelineItem } from '../components/photos/timeline';
import { Service, Window, type Route } from '../testing/pagesWindow';

// What every page says, checked after every step of random runs of the service's events and the
// user's acts, through the page's own state (the root, the timeline, the viewer) and view functions:
// Overview, Devices, Photos (next pages only through the sentinel or the note in its place),
// Settings' library buttons, the viewer, and the move's lock with the pill beside it. The service
// adds and removes photos and devices, moves the library, and fails its status, its list, its
// thumbnails and its originals apart. The orders tried: any sequence of the commands below, up to
// 40 long; a status read that hangs ends only when the held reads time out (a command), every other
// call is answered at once, in the order it was made, by the service as it is at that moment. Not
// tried: answers of one pass's calls overtaking another's, which app.svelte.test.ts and the
// timeline's own model cover.
//
// A fixed number of runs, each run with its seed printed; TOLVANE_PAGES_MODEL_RUNS for a long
// one, TOLVANE_PAGES_MODEL_SEED to replay one (a failure prints its seed, its path and its shrunk
// steps).
const RUNS = Number(process.env.TOLVANE_PAGES_MODEL_RUNS ?? 150);
const SEED = Number(process.env.TOLVANE_PAGES_MODEL_SEED ?? Math.floor(Math.random() * 0x7fffffff));

type Model = { stopped: boolean };
type Run = (w: Window, m: Model) => unknown;

const event = (w: Window, name: string) => w.bridge.emit('daemon-event', { event: name });

/** Everything answers and runs; the user scrolls to the grid's end until nothing more comes. */
async function scrollThrough(w: Window): Promise<void> {
  const { service } = w;
  Object.assign(service, { up: true, status: 'answer', timeline: 'answer', thumbs: 'answer', originals: 'answer', moving: false });
  service.timeOutHung();
  if (w.told !== 'running') w.tell('running');
  // The move's end is read within the second; until then the lock keeps Photos out of reach.
  await vi.advanceTimersByTimeAsync(1_000);
  w.go('photos');
  for (let i = 0; i < 12; i++) {
    w.atEnd = true;
    await w.settle();
    await vi.advanceTimersByTimeAsync(30_000);
  }
  await w.settle();
  const listed = w.timeline.items.map((item) => item.hash);
  if (listed.join() !== service.library.map((item) => item.hash).join()) {
    expect.fail(`reach every photo: ${listed.length} of ${service.library.length}, cursor ${String(w.timeline.cursor)}`);
  }
}

// Every step by its name, so that a shrunk failure's steps replay as a row of the table below.
const ACTS: Record<string, Run> = {
  // The service's events.
  'status reads answer': (w) => void (w.service.status = 'answer'),
  'status reads fail': (w) => void (w.service.status = 'fail'),
  'status reads hang': (w) => void (w.service.status = 'hang'),
  'held reads time out': (w) => w.service.timeOutHung(),
  'a service event': (w) => event(w, 'device.changed'),
  'a backup adds photos': (w) => (w.service.addPhotos(3), event(w, 'activity.appended')),
  'photos are deleted': (w) => (w.service.deletePhotos(4), event(w, 'timeline.invalidated')),
  'a phone pairs': (w) => (w.service.pair(), event(w, 'device.changed')),
  'a device is removed': (w) => (w.service.removeDevice(), event(w, 'device.changed')),
  'a library move starts': (w) => void (w.service.moving = true),
  'the library move ends': (w) => void (w.service.moving = false),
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
  'open overview': (w) => w.go('overview'),
  'open devices': (w) => w.go('devices'),
  'open photos': (w) => w.go('photos'),
  'open settings': (w) => w.go('settings'),
  'scroll to the end': (w) => void (w.atEnd = w.route === 'photos'),
  'close the viewer': (w) => w.viewer.close(),
  Refresh: (w) => void (w.route === 'photos' && (w.timeline.reset(), (w.atEnd = false))),
  'everything answers and the user scrolls through': scrollThrough,
};

function act(name: string): Run {
  const photo = /^open photo (\d+)$/.exec(name);
  if (photo === null) return ACTS[name];
  const at = Number(photo[1]);
  return (w) => {
    // A tile still drawn: the grid keeps what it read while the service is away.
    const items = w.timeline.items;
    if (items.length === 0 || w.app.relocating) return;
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

// The acts that reach the viewer's failures, a stopped service and a move come more often than the rest.
const acts = fc.oneof(
  { weight: Object.keys(ACTS).length, arbitrary: fc.constantFrom(...Object.keys(ACTS)) },
  { weight: 3, arbitrary: fc.nat(400).map((at) => `open photo ${at}`) },
  { weight: 3, arbitrary: fc.constantFrom('the service stops', 'originals fail', 'a library move starts', 'status reads fail') },
);

const AGAIN = () => [translate('ui.photos_more_failed'), translate('ui.photos_not_loaded')];
const LIVE = () =>
  ['ui.conn_direct', 'ui.conn_relay', 'ui.presence_online', 'ui.flow_direct', 'ui.flow_relay', 'ui.flow_unknown'].map((k) => translate(k));

/** The rules of what the window says, each a name a failure reports. */
function expectSaid(w: Window, m: Model): void {
  const { app, timeline, viewer, service } = w;
  const overview = overviewView(app.record, app.lastBackupOverall, app.refreshedAt, app.watermarkMap);
  const photos = photosView(app.record, timeline);
  const devices = devicesPageView(app.record, app.refreshedAt, app.watermarkMap);
  const broken: string[] = [];
  const fail = (rule: string, detail: unknown) => broken.push(`${rule}: ${JSON.stringify(detail)}`);
  const running = w.told === 'running';

  // 1. No count that disagrees with the rows it heads, or with what the service last said.
  const said = service.said;
  const title = said === null ? translate('ui.overview_title') : translate('ui.overview_title_count', { n: said.photos });
  if (overview.title !== title) fail('counts', { title: overview.title, said });
  if (said !== null && !said.moving && photos.countLine !== translate('ui.photos_count_path', { n: said.photos, path: '/library' })) {
    fail('counts', { line: photos.countLine, said });
  }
  const listed = (service.saidDevices ?? []).filter((d) => d.removal !== 'removed');
  if (service.saidDevices !== null && overview.devices.kind === 'rows') {
    const active = listed.filter((d) => d.removal === 'none').length;
    if (overview.devices.rows.shown.length !== Math.min(3, active)) fail('counts', { rows: overview.devices.rows.shown.length, active });
  }
  // While the status cannot be read, the list may be newer than the count it last gave; while the
  // list's reads come empty and point on, the list read before them stands until one tells more.
  const statusReads = service.statusFailedAt === null && service.hung.length === 0 && !timeline.emptyPause;
  if (statusReads && photos.note === null && timeline.items.length > 0 && said !== null && said.photos === 0) {
    fail('counts', 'tiles under 0 photos');
  }
  if (devices.rows.map((r) => r.device.node_id).sort().join() !== listed.map((d) => d.node_id).sort().join()) {
    fail('counts', { devicesRows: devices.rows.length, listed: listed.length });
  }
  if (said !== null) {
    const gone = listed.filter((d) => d.row_state === 'disconnected').length;
    const line = translate('ui.devices_paired_line', { n: said.paired }) + disconnectedCountText(gone);
    if (service.saidDevices !== null && devices.countLine !== line) fail('counts', { devices: devices.countLine, line });
  }

  // 2. "No photos yet" only when the service said the library is empty.
  if (photos.note?.id === 'empty' && !service.saidEmpty) fail('no photos', { library: service.library.length });

  // 3. A video's text only for a video, a photo's only for a photo.
  if (viewer.failed && viewer.imageSrc === null && viewer.videoSrc === null) {
    const lines = failureLines(viewer.item, app.record.running);
    const video = viewer.item !== null && isVideoItem(viewer.item);
    if (lines.includes(translate('ui.video_load_failed')) !== video) fail('media text', { item: viewer.item, lines });
  }

  // 4. "Trying again" only while the service runs, and only after a read of the list failed: a
  // thumbnail's failure is not the list's.
  const again = AGAIN().includes(photos.note?.text ?? '') || AGAIN().includes(photos.sentinel ?? '');
  if (again && !running) fail('asked again', { told: w.told, note: photos.note, sentinel: photos.sentinel });
  if (again && !service.listFailed) fail('asked again while the list answers', { note: photos.note, sentinel: photos.sentinel });

  // 5. No "no devices" while the last status or list named a paired device.
  const named = Math.max(said?.paired ?? 0, listed.filter((d) => d.row_state !== 'disconnected').length);
  if (overview.devices.kind === 'none' && named > 0) fail('no devices', { named, text: overview.devices.text });

  // 6. A stopped service said where a read fails because of it, once the shell told the stop.
  if (m.stopped && w.told === 'stopped') {
    if (app.blocker === null) fail('stopped said', 'overview');
    if (photos.note?.id === 'not-loaded') fail('stopped said', photos.note);
    if (viewer.failed && !failureLines(viewer.item, app.record.running).includes(translate('ui.viewer_service_stopped'))) {
      fail('stopped said', 'viewer');
    }
  }

  // 7. Devices: while the service is not running, what it last reported, marked so, and no live link.
  if (devices.lastKnown !== (!running && app.status !== null)) fail('devices last known', { told: w.told, lastKnown: devices.lastKnown });
  if (!running && devices.rows.some((r) => LIVE().includes(r.view.sub))) fail('devices live while not running', devices.rows.map((r) => r.view.sub));

  // 8. The move: the lock, the pill, the overview's blocker and Settings' buttons read what the
  // service last said, whatever a read since could not see.
  const moving = running && said?.moving === true;
  const pillMoving = app.pill.labelKey === 'ui.blocked_relocating_pill';
  if (app.relocating !== moving || pillMoving !== moving || (app.blocker?.id === 'relocating') !== moving) {
    fail('move lock', { moving, lock: app.relocating, pill: app.pill.labelKey, blocker: app.blocker?.id, readFailed: app.readFailed });
  }
  if (libraryButtonsEnabled(app.record) !== (running && said !== null && !said.moving)) {
    fail('library buttons', { told: w.told, said, readFailed: app.readFailed });
  }

  // 9. A failed status read of a service that runs and answers is read again within seconds (a
  // read that hangs ends at the shell's time-out, a step of its own).
  const failedAt = service.statusFailedAt;
  if (running && service.up && service.status === 'answer' && service.hung.length === 0 && failedAt !== null && Date.now() - failedAt > STATUS_RETRY_MOST_MS + 1_000) {
    fail('read again', { failedFor: Date.now() - failedAt });
  }

  // 10. The page hears the service is back when it answers a status read after reads that failed,
  // and an empty page's pause from before it hears that is over.
  if (running && service.answeredAgainAt > service.failedFrom && w.returnedAt < service.failedFrom) {
    fail('answer after failed reads unheard', { failedFrom: service.failedFrom, answered: service.answeredAgainAt });
  }
  if (timeline.held && timeline.emptyPause && w.returnedAt > service.emptyAt) fail('empty pause outlives the return', w.returnedAt);

  // 11. The viewer shows what the service serves: a photo that failed while the service was down is
  // asked for again once the page hears the service is back.
  const serves = running && service.up && service.originals === 'answer' && service.thumbs === 'answer';
  if (viewer.failed && w.viewerFailedDown !== null && w.returns > w.viewerFailedDown && serves) {
    fail('viewer after a return', { item: viewer.item?.hash });
  }
  if (!viewer.failed || (w.viewerFailedDown !== null && w.returns > w.viewerFailedDown)) w.viewerFailedDown = null;
  if (viewer.failed && !service.up && w.viewerFailedDown === null) w.viewerFailedDown = w.returns;

  // 12. "Stopped" only once the shell told a stop: a service it lost and heals is not said stopped.
  const saysStopped = [app.pill.labelKey, app.blocker?.headlineKey].some((key) => key === 'ui.blocked_service_down_pill' || key === 'ui.blocked_service_down');
  if (saysStopped && w.told !== 'stopped') fail('stopped before a stop is known', { told: w.told, pill: app.pill.labelKey });

  if (broken.length > 0) expect.fail(broken.join('\n'));
}

const library = (n: number): TimelineItem[] =>
  Array.from({ length: n }, (_, i) => ({
    hash: `h${String(i).padStart(3, '0')}`,
    taken_at: 2_000_000 - i * 60,
    media_type: i % 7 === 3 ? 'video' : 'image',
  }));
const device = (id: string, row_state: string, presence = 'offline'): DeviceRecord => ({
  node_id: id,
  name: id,
  removal: 'none',
  row_state,
  presence,
  connection: 'direct',
});

// Each shrunk failure stays here as a row, its steps replayed through the same rules.
const FOUND: { name: string; photos: number; devices: number; route: Route; steps: string[] }[] = [
  {
    name: 'an empty page that points on answers a failed first page',
    photos: 0,
    devices: 0,
    route: 'overview',
    steps: ['open photos', 'timeline pages fail', 'the service starts', 'timeline pages come empty with a next', 'a service event'],
  },
  {
    name: 'photos added while pages come empty with a next',
    photos: 0,
    devices: 0,
    route: 'overview',
    steps: ['open photos', 'timeline pages come empty with a next', 'a backup adds photos', 'everything answers and the user scrolls through'],
  },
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
  {
    name: 'a read fails during a move',
    photos: 150,
    devices: 4,
    route: 'settings',
    steps: ['a library move starts', 'a service event', 'status reads fail', '1 s passes', 'the library move ends', 'status reads answer', '10 s pass'],
  },
  {
    name: 'a photo opened while the service is down, then healed',
    photos: 150,
    devices: 0,
    route: 'photos',
    steps: ['the service dies untold', 'open photo 3', 'the shell tells unreachable', 'the service is healed'],
  },
  {
    name: 'empty pages while reads fail, then the service answers',
    photos: 150,
    devices: 0,
    route: 'overview',
    steps: [
      'status reads fail',
      'timeline pages come empty with a next',
      'open photos',
      '10 s pass',
      '10 s pass',
      'timeline pages answer',
      'status reads answer',
      '1 s passes',
      '1 s passes',
      '1 s passes',
    ],
  },
  {
    name: 'thumbnails fail while the list answers',
    photos: 150,
    devices: 0,
    route: 'photos',
    steps: ['thumbnails fail', 'scroll to the end', 'a tile asks its thumbnail', 'a tile asks its thumbnail'],
  },
  {
    name: 'a next page fails, then the user scrolls through',
    photos: 150,
    devices: 4,
    route: 'photos',
    steps: ['timeline pages fail', 'scroll to the end', 'everything answers and the user scrolls through'],
  },
  {
    name: 'a status read fails, then answers',
    photos: 150,
    devices: 4,
    route: 'overview',
    steps: ['status reads fail', 'a service event', 'status reads answer', '10 s pass'],
  },
  {
    name: 'a stop after a read failed, then a start',
    photos: 150,
    devices: 4,
    route: 'devices',
    steps: ['status reads fail', 'the service stops', 'the service starts', '10 s pass'],
  },
];

async function replay(photos: number, devices: number, route: Route, run: (w: Window) => Promise<void>) {
  const service = new Service(
    library(photos),
    devices === 0 ? [] : [device('a', 'idle', 'online'), device('b', 'idle'), device('c', 'transferring'), device('d', 'disconnected')],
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

  it('holds the rules of what the window says after every step', async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.constantFrom(0, 150),
        fc.constantFrom(0, 4),
        fc.constantFrom<Route>('overview', 'photos', 'devices', 'settings'),
        fc.commands([acts.map((name) => new Act(name))], { maxCommands: 40, size: 'max' }),
        (photos, devices, route, cmds) =>
          replay(photos, devices, route, (w) => fc.asyncModelRun(() => ({ model: { stopped: false }, real: w }), cmds)),
      ),
      { numRuns: RUNS, seed: SEED },
    );
  }, 240_000);

  for (const row of FOUND) {
    it(`holds them where a run failed once: ${row.name}`, async () => {
      const model = { stopped: false };
      await replay(row.photos, row.devices, row.route, async (w) => {
        for (const name of row.steps) await new Act(name).run(model, w);
      });
    });
  }
});
