import { afterAll, describe, expect, it } from 'vitest';
import {
  compareTimelineItems,
  insertTimelineItem,
  photoGroups,
  tileLabel,
  viewerLabel,
  type TimelineItem,
} from './timeline';
import { GridLayout, anchoredScrollTop } from './gridLayout';

// A zone with daylight saving, so the 24-hour steps and local midnights part ways; set before the
// case tables below turn local times into instants.
const savedTz = process.env.TZ;
process.env.TZ = 'Europe/Berlin';
afterAll(() => {
  process.env.TZ = savedTz;
});

const item = (hash: string, taken_at?: number | null, extra: Partial<TimelineItem> = {}): TimelineItem => ({
  hash,
  taken_at,
  media_type: 'image',
  bytes: 10,
  ...extra,
});
const local = (text: string) => new Date(text).getTime();
const at = (text: string) => Math.floor(local(text) / 1000);
const hashes = (list: TimelineItem[]) => list.map((i) => i.hash);

describe('timeline order', () => {
  const cases: [string, TimelineItem, TimelineItem, number][] = [
    ['newer first', item('z', 200), item('a', 100), -1],
    ['older second', item('a', 100), item('z', 200), 1],
    ['same time: hash ascending', item('a', 100), item('b', 100), -1],
    ['hash by code unit, not locale', item('B', 100), item('a', 100), -1],
    ['undated after dated', item('a', null), item('b', 1), 1],
    ['absent counts as 0', item('a'), item('b', 0), -1],
    ['same time and hash', item('a', 5), item('a', 5, { bytes: 99 }), 0],
  ];
  it.each(cases)('%s', (_name, a, b, sign) => {
    expect(Math.sign(compareTimelineItems(a, b))).toBe(sign);
  });

  it('inserts in place by binary search', () => {
    const list = [item('a', 300), item('b', 200), item('c', 100)];
    insertTimelineItem(list, item('x', 250));
    insertTimelineItem(list, item('0', 100));
    insertTimelineItem(list, item('n', null));
    insertTimelineItem(list, item('y', 400));
    expect(hashes(list)).toEqual(['y', 'a', 'x', 'b', '0', 'c', 'n']);
  });
});

describe('day-range groups', () => {
  const group = (now: string, taken: (number | undefined)[]) =>
    photoGroups(
      taken.map((t, i) => item(`h${i}`, t)),
      local(now),
    ).map((g) => [g.key, g.items.length]);

  const cases: { name: string; now: string; taken: (number | undefined)[]; groups: [string, number][] }[] = [
    {
      name: 'on a Monday this week is empty; Sunday is yesterday',
      now: '2026-12-14T10:00:00',
      taken: [at('2026-12-14T00:00:00'), at('2026-12-13T23:59:59'), at('2026-12-12T12:00:00'), at('2026-12-01T00:00:00')],
      groups: [['today', 1], ['yesterday', 1], ['month', 2]],
    },
    {
      name: 'on a Thursday the week reaches back to Monday',
      now: '2026-12-17T08:00:00',
      taken: [at('2026-12-16T09:00:00'), at('2026-12-15T09:00:00'), at('2026-12-14T00:00:00'), at('2026-12-13T23:00:00')],
      groups: [['yesterday', 1], ['week', 2], ['month', 1]],
    },
    {
      name: 'a time in the future is today; undated is earlier',
      now: '2026-12-17T08:00:00',
      taken: [at('2027-05-01T00:00:00'), undefined, 0],
      groups: [['today', 1], ['earlier', 2]],
    },
    {
      name: 'across the year boundary the week holds last year\'s days and the month starts on the first',
      now: '2027-01-01T12:00:00',
      taken: [at('2026-12-31T20:00:00'), at('2026-12-29T10:00:00'), at('2026-12-28T00:00:00'), at('2026-12-27T23:59:00')],
      groups: [['yesterday', 1], ['week', 2], ['earlier', 1]],
    },
    {
      name: 'on the first day of a month this month is empty',
      now: '2026-10-01T09:00:00',
      taken: [at('2026-09-30T09:00:00'), at('2026-09-29T09:00:00'), at('2026-09-27T09:00:00')],
      groups: [['yesterday', 1], ['week', 1], ['earlier', 1]],
    },
    {
      // Spring forward on 29 March: the day before lasted 23 hours, so 24 hours before today's
      // midnight is 23:00 of the 28th.
      name: 'after the spring change yesterday starts at 23:00 of the day before',
      now: '2026-03-30T09:00:00',
      taken: [at('2026-03-29T00:30:00'), at('2026-03-28T23:30:00'), at('2026-03-28T22:30:00')],
      groups: [['yesterday', 2], ['month', 1]],
    },
    {
      // Fall back on 25 October: the day before lasted 25 hours, so 24 hours before midnight is 01:00.
      name: 'after the autumn change yesterday starts at 01:00 of the day before',
      now: '2026-10-26T09:00:00',
      taken: [at('2026-10-25T01:30:00'), at('2026-10-25T00:30:00')],
      groups: [['yesterday', 1], ['month', 1]],
    },
  ];
  it.each(cases)('$name', ({ now, taken, groups }) => {
    expect(group(now, taken)).toEqual(groups);
  });
});

describe('grid layout', () => {
  it('places rows by height and returns only the rows in range', () => {
    const items = Array.from({ length: 100_000 }, (_, i) => item(`h${i}`, 1_000_000 - i));
    const groups = photoGroups(items, local('2026-12-14T10:00:00'));
    const layout = new GridLayout(groups, 116 * 8 - 6);
    expect([layout.columns, layout.tile]).toEqual([8, 110]);
    expect(layout.height).toBe(20 + 8 + 12_500 * 110 + 12_499 * 6);
    const shown = layout.visible(50_000, 50_800);
    expect(shown.tiles.length).toBeLessThanOrEqual(8 * 8);
    expect(shown.tiles[0].item.hash).toBe(`h${Math.floor((50_000 - 28) / 116) * 8}`);
  });

  it('hands a tile still in range the same object on the next call, placed as a fresh layout places it', () => {
    const items = Array.from({ length: 2_000 }, (_, i) => item(`h${i}`, 1_000_000 - i));
    const groups = photoGroups(items, local('2026-12-14T10:00:00'));
    const layout = new GridLayout(groups, 116 * 8 - 6);
    const fresh = (from: number, to: number) => new GridLayout(groups, 116 * 8 - 6).visible(from, to);
    const first = layout.visible(10_000, 10_800);
    const next = layout.visible(10_100, 10_900);
    expect(next).toEqual(fresh(10_100, 10_900));
    expect(next.tiles.filter((tile) => first.tiles.includes(tile)).length).toBeGreaterThanOrEqual(6 * 8);
    // Far away and back: nothing of the far range is left over.
    layout.visible(0, 800);
    expect(layout.visible(10_100, 10_900)).toEqual(fresh(10_100, 10_900));
  });

  // The view stays on the tile the user looks at (the first row reaching below the view's top).
  const library = Array.from({ length: 400 }, (_, i) => item(`h${i}`, 1_000_000 - i * 10));
  const anchoring = [
    { name: '16 arriving above the view', scrollTop: 2_000, after: [...Array.from({ length: 16 }, (_, i) => item(`n${i}`, 2_000_000 - i)), ...library], moves: true },
    { name: 'arriving below the view', scrollTop: 2_000, after: [...library, item('old', 1)], moves: false },
    { name: 'arriving while the view is at the top', scrollTop: 0, after: [item('new', 2_000_000), ...library], moves: false },
    { name: 'the tile at the top of the view deleted', scrollTop: 2_030, after: library.filter((x) => x.hash !== 'h136'), moves: false },
  ];
  it.each(anchoring)('keeps the tile in view where it was: $name', ({ scrollTop, after, moves }) => {
    const now = local('2026-12-14T10:00:00');
    const before = new GridLayout(photoGroups(library, now), 116 * 8 - 6);
    const next = new GridLayout(photoGroups(after, now), 116 * 8 - 6);
    const anchored = anchoredScrollTop(before, next, scrollTop);
    expect(anchored !== scrollTop).toBe(moves);
    if (!moves) return;
    const anchor = before.anchorAt(scrollTop)!;
    expect(next.topOf(anchor.hash)! - anchored).toBe(before.topOf(anchor.hash)! - scrollTop);
    expect(anchored - scrollTop).toBe(2 * 116);
  });
});

describe('names for assistive technology', () => {
  it('tells apart the photos of a burst, numbered in the order they were taken, and names a video a video', () => {
    // Newest first: a burst of three in one minute between two photos of their own minutes.
    const items = [
      item('later', at('2026-05-04T09:31:10')),
      item('burst-3', at('2026-05-04T09:30:59')),
      item('burst-2', at('2026-05-04T09:30:20')),
      item('burst-1', at('2026-05-04T09:30:20')),
      item('earlier', at('2026-05-04T09:29:00')),
      item('undated-a', null),
      item('undated-b', null),
    ];
    expect(items.map((_, i) => tileLabel(items, i))).toEqual([
      'View full size, taken 2026-05-04 09:31',
      'View full size, taken 2026-05-04 09:30 (photo 3)',
      'View full size, taken 2026-05-04 09:30 (photo 2)',
      'View full size, taken 2026-05-04 09:30 (photo 1)',
      'View full size, taken 2026-05-04 09:29',
      'View full size (photo 1)',
      'View full size (photo 2)',
    ]);
    // The grid hands each tile its name.
    const groups = photoGroups(items, local('2026-05-05T10:00:00'));
    const tiles = new GridLayout(groups, 116 * 8 - 6).visible(0, 1_000).tiles;
    expect(new Set(tiles.map((tile) => tile.label)).size).toBe(items.length);

    const cases = [
      { shown: item('p', at('2026-05-04T09:30:00')), name: 'Photo taken 2026-05-04 09:30' },
      { shown: item('v', at('2026-05-04T09:30:00'), { media_type: 'video' }), name: 'Video taken 2026-05-04 09:30' },
      { shown: item('v', null, { media_type: 'video' }), name: 'Video' },
      { shown: null, name: 'Photo' },
    ];
    for (const c of cases) expect({ ...c, name: viewerLabel(c.shown) }).toEqual(c);
  });
});
