import { describe, expect, it } from 'vitest';
import { routeFromHash } from './routes';

describe('routeFromHash', () => {
  const cases: [string | undefined, string][] = [
    ['#/overview', 'overview'],
    ['#/photos', 'photos'],
    ['#/devices', 'devices'],
    ['#/log', 'log'],
    ['#/settings', 'settings'],
    ['', 'overview'],
    [undefined, 'overview'],
    ['#/', 'overview'],
    ['photos', 'overview'],
    ['#photos', 'overview'],
    ['#/photos/', 'overview'],
    ['#/Photos', 'overview'],
    ['#/photos?x=1', 'overview'],
    ['#/constructor', 'overview'],
  ];
  for (const [hash, want] of cases) it(JSON.stringify(hash), () => expect(routeFromHash(hash)).toBe(want));
});
