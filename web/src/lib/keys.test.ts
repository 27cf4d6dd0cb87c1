import { describe, expect, it } from 'vitest';
import { keyed } from './keys';

describe('keyed', () => {
  it('keeps first ids, makes repeated and missing ones unique by position', () => {
    const items = [{ id: 6 }, { id: '6' }, {}, { id: null }, { id: 6 }, { id: 'a' }];
    const keys = keyed(items, (item) => (item as { id?: unknown }).id).map((row) => row.key);
    expect(keys).toEqual(['6', '6#1', '#2', '#3', '6#4', 'a']);
    expect(new Set(keys).size).toBe(keys.length);
  });

  it('gives unique keys also where an id looks like a key made from a repeated one', () => {
    const lists = [['x#2', 'x', 'x'], ['x', 'x', 'x#1', 'x#1'], ['#1', null, '#1#1', null], ['a', 'a#1', 'a#1#1', 'a', 'a']];
    for (const ids of lists) {
      const keys = keyed(ids, (id) => id).map((row) => row.key);
      expect(new Set(keys).size, ids.join(' ')).toBe(keys.length);
      expect(keys[0]).toBe(ids[0] ?? '#0');
    }
  });
});
