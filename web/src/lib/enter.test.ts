import { describe, expect, it } from 'vitest';
import { isCommitEnter } from './enter';

describe('Enter', () => {
  it('commits on Enter, but not on the Enter that ends a composition, whichever comes first', () => {
    const cases = [
      { press: { key: 'Enter', isComposing: false, keyCode: 13 }, commits: true },
      // The composition still runs as the key goes down.
      { press: { key: 'Enter', isComposing: true, keyCode: 229 }, commits: false },
      // The engine ended the composition before the key press arrived.
      { press: { key: 'Enter', isComposing: false, keyCode: 229 }, commits: false },
      { press: { key: '5', isComposing: false, keyCode: 53 }, commits: false },
    ];
    for (const c of cases) expect({ ...c, commits: isCommitEnter(c.press) }).toEqual(c);
  });
});
