import { describe, it } from 'vitest';
import fc from 'fast-check';
import { photo, TimelineDriver, type Cursors, type ServiceOrder, type Step, type TimelineEvent } from '../../testing/timelineService';
import type { TimelineItem } from './timeline';

// A fixed number of runs for every test run; TOLVANE_MODEL_RUNS for a long one, TOLVANE_MODEL_SEED
// to replay a seed (the failure's report names the seed and the path of its shrunk case).
const RUNS = Number(process.env.TOLVANE_MODEL_RUNS ?? 200);
const SEED = Number(process.env.TOLVANE_MODEL_SEED ?? Math.floor(Math.random() * 0x7fffffff));

// Capture times in a small range, so that new photos land above, below, among and on the times of
// those the library holds; some before 1970, some undated.
const TIMES = 400;
const time = fc.oneof(
  { weight: 8, arbitrary: fc.integer({ min: 0, max: TIMES }) },
  { weight: 1, arbitrary: fc.integer({ min: -TIMES, max: -1 }) },
  { weight: 1, arbitrary: fc.constant(null) },
);
let serial = 0;

const events = fc.constantFrom<TimelineEvent>('activity.appended', 'device.changed', 'timeline.invalidated');

// A batch of photos: newest first (a phone's backup), oldest first, at random times or all at one.
const batch = fc
  .tuple(
    fc.integer({ min: 1, max: 80 }),
    fc.constantFrom('newest first', 'oldest first', 'random', 'one time'),
    time,
    fc.integer({ min: 0, max: 3 }),
    fc.array(time, { minLength: 80, maxLength: 80 }),
  )
  .map(([count, order, start, step, random]): TimelineItem[] => {
    const id = serial++;
    const at = (i: number) =>
      start === null || order === 'one time'
        ? start
        : order === 'newest first'
          ? start - i * step
          : order === 'oldest first'
            ? start + i * step
            : random[i];
    return Array.from({ length: count }, (_, i) => photo(`p${id}-${String(i).padStart(2, '0')}`, at(i)));
  });

type Model = { cursors: Cursors };

class Do implements fc.AsyncCommand<Model, TimelineDriver> {
  constructor(readonly steps: Step[], readonly name: string) {}
  check = () => true;
  async run(_m: Model, driver: TimelineDriver): Promise<void> {
    for (const step of this.steps) await driver.step(step);
  }
  toString = () => this.name;
}

class RemoveCommand implements fc.AsyncCommand<Model, TimelineDriver> {
  #hashes: string[] = [];
  constructor(
    readonly count: number,
    readonly from: number,
  ) {}
  check = () => true;
  async run(_m: Model, driver: TimelineDriver): Promise<void> {
    const all = driver.service.all;
    const start = all.length === 0 ? 0 : this.from % all.length;
    this.#hashes = all.slice(start, start + this.count).map((item) => item.hash);
    await driver.step({ remove: this.#hashes });
  }
  toString = () => `remove ${this.count} from ${this.from} (${this.#hashes.join(' ')})`;
}

// The commands reach the list through the driver, which knows what it holds.
const removal = fc.tuple(fc.integer({ min: 1, max: 5 }), fc.integer({ min: 0, max: 1000 }));

const commands = [
  fc.tuple(batch, fc.option(events, { freq: 4 })).map(
    ([items, tell]) => new Do([{ add: items, tell }], `add ${items.length} [${items.map((i) => i.taken_at).join(' ')}] tell ${tell}`),
  ),
  removal.map(([count, from]) => new RemoveCommand(count, from)),
  events.map((event) => new Do([{ tell: event }], `tell ${event}`)),
  fc.constant(new Do([{ away: true }], 'service away')),
  fc.constant(new Do([{ back: true }], 'service back')),
  fc.nat(8).map((i) => new Do([{ answer: i }], `answer held call ${i}`)),
  fc.nat(8).map((i) => new Do([{ answer: i }, { answer: i }, { answer: 0 }], `answer held calls ${i}, ${i}, 0`)),
  // A call that times out once, or one after another (the pauses between them waited out).
  fc.nat(8).map((i) => new Do([{ timeOut: i }], `time out held call ${i}`)),
  fc.nat(8).map(
    (i) => new Do([{ timeOut: i }, { wait: true }, { timeOut: 0 }, { wait: true }, { timeOut: 0 }], `time out held call ${i}, then the next two`),
  ),
  fc.constant(new Do([{ wait: true }], 'a pause ends')),
  fc.constant(new Do([{ refresh: true }], 'Refresh')),
  fc.constant(new Do([{ leave: true }], 'leave the page')),
  fc.constant(new Do([{ open: true }], 'open the page')),
  fc.nat(400).map((at) => new Do([{ scroll: at }], `scroll to ${at}`)),
];

describe('the timeline against a model of the service', () => {
  console.info(`timeline model: ${RUNS} runs a cursor kind and order, seed ${SEED} (TOLVANE_MODEL_RUNS, TOLVANE_MODEL_SEED)`);
  const kinds: [Cursors, ServiceOrder][] = [
    ['position', 'page'],
    ['key', 'page'],
    ['position', 'service'],
    ['key', 'service'],
  ];
  for (const [cursors, order] of kinds) {
    it(`holds every photo once and in order, and one scroll reads the rest (cursors by ${cursors}, the ${order}'s order)`, async () => {
      await fc.assert(
        fc.asyncProperty(
          fc.array(time, { maxLength: 200, size: 'max' }),
          fc.nat(3),
          fc.boolean(),
          fc.commands(commands, { maxCommands: 60, size: 'max' }),
          async (library, pages, early, cmds) => {
            const driver = new TimelineDriver(cursors, order);
            driver.service.early = early;
            driver.service.add(library.map((t, i) => photo(`lib-${String(i).padStart(3, '0')}`, t)));
            // Open with a few pages read, as a user who scrolled a little.
            await driver.settle();
            for (let p = 0; p < pages; p++) await driver.step({ scroll: (p + 1) * 60 });
            await driver.settle();
            await driver.step({ scroll: 0 });
            await fc.asyncModelRun(() => ({ model: { cursors }, real: driver }), cmds);
            await driver.scrollFromTheTop();
          },
        ),
        { numRuns: RUNS, seed: SEED + kinds.findIndex(([c, o]) => c === cursors && o === order), endOnFailure: false },
      );
    }, 600_000);
  }
});
