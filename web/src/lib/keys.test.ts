import { describe, expect, it } from 'vitest';
import { keyed } from './keys';

describe('keyed', () => {
  it('keeps first ids, makes repeated and missing ones unique by position', () => {
    const items = [{ id: 6 }, { id: '6' }, {}, { id: null }, { id: 6 }, { id: 'a' }];
    const keys = keyed(items, (item) => (item as { id?: unknown }).id).map((row) => row.key);
    expect(keys).toEqual(['6', '6#1', '#2', '#3', '6#4', 'a']);
    expect(new Set(keys).size).toBe(keys.length);
  });
});
