import { describe, expect, it } from 'vitest';
import { formatDateTime, libraryButtonsEnabled, usedPercent } from './settings';

describe('disk use and log times', () => {
  it.each([
    [250 * 1024 ** 3, 1024 ** 4, 76],
    [0, 100, 100],
    [100, 100, 0],
    [150, 100, 0],
    [-1, 100, null],
    [10, 0, null],
    [undefined, 100, null],
    [Number.NaN, 100, null],
  ])('free %s of %s is %s percent used', (free, total, used) => {
    expect(usedPercent(free, total)).toBe(used);
  });

  it.each([
    [new Date(2024, 4, 7, 9, 5).getTime(), '2024-05-07 09:05'],
    [0, ''],
    [-5, ''],
    [Number.POSITIVE_INFINITY, ''],
    ['1700000000000', ''],
  ])('%s shows as "%s"', (ms, text) => {
    expect(formatDateTime(ms)).toBe(text);
  });
});

describe("the library's buttons", () => {
  const said = { version: '0.11.1', library_dir: '/p' };
  const cases: [string, { running: boolean; status: Record<string, unknown> | null }, boolean][] = [
    ['offered while the service runs and told where the library is', { running: true, status: said }, true],
    ['not while the service is not running', { running: false, status: said }, false],
    ['not before the service said anything', { running: true, status: null }, false],
    ['not while the service told of a move', { running: true, status: { ...said, relocating: true } }, false],
  ];
  for (const [name, record, enabled] of cases) {
    it(name, () => expect(libraryButtonsEnabled(record)).toBe(enabled));
  }
});
