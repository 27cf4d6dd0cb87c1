import { describe, expect, it } from 'vitest';
import {
  applyDigits,
  confirmName,
  confirmNotice,
  isValidPairCode,
  mergePendingRows,
  onCodeInput,
  onCodePaste,
  pendingHistory,
  pendingRowId,
  pendingTitle,
  qrState,
  toRequests,
  type CodeField,
  type PendingRow,
} from './pairing';

function field(value: string, start: number | null = value.length, end: number | null = start): CodeField & { caret: number } {
  return {
    value,
    selectionStart: start,
    selectionEnd: end,
    caret: -1,
    setSelectionRange(s: number) {
      this.caret = s;
    },
  };
}

describe('qrState', () => {
  const cases: [string, number, number | null, number, string][] = [
    ['no expiry', 10_000_000, null, 0, 'show'],
    ['well before', 0, 100_000, 0, 'show'],
    ['at the lead', 70_000, 100_000, 0, 'refresh'],
    ['after expiry with refreshes left', 200_000, 100_000, 2, 'refresh'],
    ['refreshes used, not yet expired', 90_000, 100_000, 3, 'show'],
    ['refreshes used, at expiry', 100_000, 100_000, 3, 'show'],
    ['refreshes used, past expiry', 100_001, 100_000, 3, 'expired'],
  ];
  for (const [name, now, expiresAt, autoRefreshes, expected] of cases) {
    it(name, () => expect(qrState({ now, expiresAt, autoRefreshes })).toBe(expected));
  }
});

describe('pending rows', () => {
  it('forms the id from identity or name and the request mark', () => {
    expect(pendingRowId({ node_id: 'n1', name: 'Mei', requested_at: 17 })).toBe('n1:17');
    expect(pendingRowId({ name: 'Mei' })).toBe('Mei:');
    expect(pendingRowId({ node_id: '', name: 'Mei', requested_at: null })).toBe(':');
    expect(pendingRowId({})).toBe(':');
    expect(toRequests(['Mei', { node_id: 'n' }])).toEqual([{ name: 'Mei' }, { node_id: 'n' }]);
    expect(toRequests({ not: 'a list' })).toEqual([]);
  });

  it('keeps busy and failed rows that left the list, drops input rows, and reports new ones', () => {
    const rows: PendingRow[] = [
      { id: 'a:', item: { node_id: 'a' }, phase: 'input' },
      { id: 'b:', item: { node_id: 'b' }, phase: 'busy' },
      { id: 'c:', item: { node_id: 'c' }, phase: 'failed' },
      { id: 'd:', item: { node_id: 'd', name: 'old' }, phase: 'failed' },
    ];
    const { rows: merged, added } = mergePendingRows(rows, [{ node_id: 'd', name: 'new' }, { node_id: 'e' }, { node_id: 'e' }]);
    expect(merged.map((r) => [r.id, r.phase, r.item.name])).toEqual([
      ['d:', 'failed', 'new'],
      ['e:', 'input', undefined],
      ['b:', 'busy', undefined],
      ['c:', 'failed', undefined],
    ]);
    expect(added).toEqual(['e:']);
    expect(mergePendingRows(rows, 'not a list').rows.map((r) => r.id)).toEqual(['b:', 'c:', 'd:']);
  });
});

describe('code field', () => {
  it('takes digits only, at most six, keeping the caret after what was typed', () => {
    const typed = field('12a3', 4);
    expect(onCodeInput(typed)).toBe('123');
    expect(typed.caret).toBe(3);
    const middle = field('1x2345678', 2);
    expect(onCodeInput(middle)).toBe('123456');
    expect(middle.caret).toBe(1);
  });

  it('filters a paste and puts it at the selection', () => {
    const empty = field('', 0);
    expect(onCodePaste(empty, '123 456 789')).toBe('123456');
    expect(empty.caret).toBe(6);
    const inside = field('1256', 2);
    expect(onCodePaste(inside, '34')).toBe('123456');
    expect(inside.caret).toBe(4);
    const replace = field('999999', 1, 5);
    expect(onCodePaste(replace, 'a12b3')).toBe('91239');
    expect(replace.caret).toBe(4);
    const plain = field('12', null, null);
    expect(applyDigits(plain, '12x3', 4, 6)).toBe('123');
  });

  it('accepts exactly six digits', () => {
    expect(['12345', '123456', ' 123456 ', '1234567', '12345a', ''].map(isValidPairCode)).toEqual([false, true, true, false, false, false]);
  });
});

describe('request texts', () => {
  it('titles one, a known one and several requests', () => {
    expect(pendingTitle([])).toBe('');
    expect(pendingTitle([{ name: 'Mei' }])).toBe('Mei wants to join');
    expect(pendingTitle([{ name: 'Mei', known: true }])).toBe('Mei wants to rejoin');
    expect(pendingTitle([{ name: 'Mei' }, { name: 'Bo' }])).toBe('2 devices want to join');
  });

  it('tells the history of a known request only', () => {
    expect(pendingHistory({ name: 'Mei' }, 'Today 10:00')).toBeNull();
    expect(pendingHistory({ known: true, photo_count: 0 }, 'Today 10:00')).toBe('First paired Today 10:00');
    expect(pendingHistory({ known: true, photo_count: 12 }, '03-01')).toBe('First paired 03-01 · 12 photos stored');
    expect(pendingHistory({ known: true }, null)).toBe('Has connected to this computer before');
  });

  it('names the notice after the request, else after the answer', () => {
    expect(confirmName({ name: ' Mei ' }, { device: 'Other' })).toBe('Mei');
    expect(confirmName({ name: '  ' }, { device: ' Bo ' })).toBe('Bo');
    expect(confirmName({}, null)).toBe('');
    expect(confirmNotice(true, { verifying: true }, 'Mei')).toEqual({ text: 'Code sent. Waiting for "Mei" to confirm.', tone: 'info' });
    expect(confirmNotice(true, {}, 'Mei')).toEqual({ text: 'Allowed "Mei" to join', tone: 'success' });
    expect(confirmNotice(false, { verifying: true }, 'Mei')).toEqual({ text: 'Denied "Mei"', tone: 'warning' });
  });
});
