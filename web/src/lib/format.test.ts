import { describe, expect, it } from 'vitest';
import { formatBytes } from './format';

describe('formatBytes', () => {
  const TiB = 1024 ** 4;
  const cases: [unknown, string][] = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [10199, '10.0 KB'],
    [10240, '10 KB'],
    [10752, '11 KB'],
    [10 * 1024 - 1, '10.0 KB'],
    [1024 * 1024 * 2.25, '2.3 MB'],
    [1024 ** 3 * 512.5, '513 GB'],
    [TiB * 1024, '1024 TB'],
    [TiB * 5000, '5000 TB'],
    [-1, ''],
    [Number.NaN, ''],
    [Number.POSITIVE_INFINITY, ''],
    ['1024', ''],
    [null, ''],
    [undefined, ''],
  ];
  for (const [value, want] of cases) it(`${String(value)} → ${JSON.stringify(want)}`, () => expect(formatBytes(value)).toBe(want));
});
