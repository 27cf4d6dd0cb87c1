import { describe, it } from 'vitest';
import fc from 'fast-check';
import { photo, TimelineDriver, type Cursors, type Step, type TimelineEvent } from '../../testing/timelineService';
import type { TimelineItem } from './timeline';

// A fixed number of runs for every test run; TOLVANE_MODEL_RUNS for a long one, TOLVANE_MODEL_SEED
// to replay a seed (the failure's report names the seed and the path of its shrunk case).
const RUNS = Number(process.env.TOLVANE_MODEL_RUNS ?? 200);
const SEED = Number(process.env.TOLVANE_MODEL_SEED ?? Math.floor(Math.random() * 0x7fffffff));

// Capture times in a small range, so that new photos land above, below, among and on the times of
// those the library holds.
const TIMES = 400;
let serial = 0;

const events = fc.constantFrom<TimelineEvent>('activity.appended', 'device.changed', 'timeline.invalidated');

// A batch of photos: newest first (a phone's backup), oldest first, at random times or all at one.
const batch = fc
  .tuple(
    fc.integer({ min: 1, max: 80 }),
    fc.constantFrom('newest first', 'oldest first', 'random', 'one time'),
    fc.integer({ min: 0, max: TIMES }),
    fc.integer({ min: 0, max: 3 }),
    fc.array(fc.integer({ min: 0, max: TIMES }), { minLength: 80, maxLength: 80 }),
  )
  .map(([count, order, start, step, random]): TimelineItem[] => {
    const id = serial++;
    const at = (i: number) =>
      order === 'newest first' ? start - i * step : order === 'oldest first' ? start + i * step : order === 'random' ? random[i] : start;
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
  fc.constant(new Do([{ refresh: true }], 'Refresh')),
  fc.constant(new Do([{ leave: true }], 'leave the page')),
  fc.constant(new Do([{ open: true }], 'open the page')),
  fc.nat(400).map((at) => new Do([{ scroll: at }], `scroll to ${at}`)),
];

describe('the timeline against a model of the service', () => {
  console.info(`timeline model: ${RUNS} runs a cursor kind, seed ${SEED} (TOLVANE_MODEL_RUNS, TOLVANE_MODEL_SEED)`);
  for (const cursors of ['position', 'key'] as const) {
    it(`holds every photo once and in order, and one scroll reads the rest (cursors by ${cursors})`, async () => {
      await fc.assert(
        fc.asyncProperty(
          fc.array(fc.integer({ min: 0, max: TIMES }), { maxLength: 200, size: 'max' }),
          fc.nat(3),
          fc.boolean(),
          fc.commands(commands, { maxCommands: 60, size: 'max' }),
          async (library, pages, early, cmds) => {
            const driver = new TimelineDriver(cursors);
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
        { numRuns: RUNS, seed: SEED + (cursors === 'key' ? 1 : 0), endOnFailure: false },
      );
    }, 600_000);
  }
});
