import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PairingState } from './pairingState.svelte';
import { FakeBridge } from '../../testing/fakeBridge';
import { DAEMON_METHODS, type DaemonCall } from '../../lib/daemon';

function harness(handlers: Record<string, unknown> = {}) {
  const bridge = new FakeBridge({ daemon_pairing_stop: null, pair_qr_svg: '<svg/>', ...handlers });
  const call: DaemonCall = (method, args = {}) => bridge.invoke(DAEMON_METHODS[method], args);
  const host = { refreshAll: vi.fn(async () => {}) };
  const toasts: [string, string | undefined][] = [];
  const errors: [unknown, string][] = [];
  const written: string[] = [];
  const doc = { addEventListener: vi.fn(), removeEventListener: vi.fn() };
  const pairing = new PairingState(host, {
    bridge,
    call,
    showToast: (m, t) => toasts.push([m, t]),
    showErrorToast: (e, k) => errors.push([e, k]),
    now: () => Date.now(),
    clipboard: () => ({ writeText: async (t: string) => void written.push(t) }),
    doc,
  });
  return { bridge, host, pairing, toasts, errors, written, doc };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_800_000_000_000);
});
afterEach(() => vi.useRealTimers());

describe('pairing state', () => {
  it('keeps the old code on a failed automatic refresh and clears it on a failed start by the user', async () => {
    let fail = false;
    const h = harness({
      daemon_pairing_start: () => (fail ? Promise.reject('{"key":"ui.err_connect"}') : { qr: 'tvx:1', expires_at_ms: Date.now() + 100_000 }),
    });
    await h.pairing.openPairingQr();
    expect([h.pairing.qrOpen, h.pairing.qrImage, h.pairing.qrString]).toEqual([true, 'data:image/svg+xml;charset=utf-8,%3Csvg%2F%3E', 'tvx:1']);
    fail = true;
    await h.pairing.openPairingQr({ auto: true });
    expect([h.pairing.qrImage !== '', h.pairing.qrError]).toEqual([true, null]);
    await h.pairing.openPairingQr();
    expect([h.pairing.qrImage, h.pairing.qrString, h.pairing.qrError?.key]).toEqual(['', '', 'ui.err_connect']);
    await h.pairing.closePairingQr();
    h.pairing.syncTicker();
    expect(h.bridge.callsOf('daemon_pairing_stop')).toHaveLength(1);
    expect(h.doc.removeEventListener).toHaveBeenCalled();
  });

  it('copies a held string until it expires, else starts one without opening the dialog', async () => {
    let expires = Date.now() + 100_000;
    const h = harness({ daemon_pairing_start: () => ({ qr: `tvx:${h.bridge.callsOf('daemon_pairing_start').length}`, expires_at_ms: expires }) });
    await h.pairing.copyPairingString();
    expect([h.written, h.pairing.qrOpen, h.pairing.qrImage]).toEqual([['tvx:1'], false, '']);
    await h.pairing.copyPairingString();
    expect(h.bridge.callsOf('daemon_pairing_start')).toHaveLength(1);
    // Past its expiry the held code is of no use to a phone: a new one is asked for.
    vi.setSystemTime(expires);
    expires = Date.now() + 100_000;
    await h.pairing.copyPairingString();
    expect(h.written).toEqual(['tvx:1', 'tvx:1', 'tvx:2']);
    expect(h.toasts).toEqual(Array(3).fill(['Pairing code copied', 'success']));
    // A code that is expired as it comes, and the QR dialog's copy of a code that ran out since its
    // last tick: nothing copied, and the toast says so and why, and what to do where the user is
    // (no QR code to refresh beside the overview's copy); the dialog shows the code expired at
    // once, with its refresh.
    expires = Date.now() - 1;
    vi.setSystemTime(Date.now() + 100_000);
    await h.pairing.copyPairingString();
    h.pairing.qrString = 'tvx:old';
    h.pairing.qrExpiresAt = Date.now() - 1;
    h.pairing.qrAutoRefreshes = 3;
    expect(h.pairing.qrState).toBe('show');
    await h.pairing.copyQrString();
    expect(h.written).toHaveLength(3);
    expect(h.errors).toEqual([]);
    expect(h.toasts.slice(3)).toEqual([
      ['The pairing code had already expired, so nothing was copied. Copy again for a new code.', 'warning'],
      ['QR code expired, so nothing was copied. Refresh the QR code, then copy again.', 'warning'],
    ]);
    expect(h.pairing.qrState).toBe('expired');
  });

  // The web view behind the real window: it writes what the item's promise settles with, a
  // rejection's text included (as WebKitGTK does), and refuses to write anything else.
  function webViewClipboard(denied = false) {
    const written: string[] = [];
    class Item {
      constructor(readonly data: Record<string, Promise<unknown>>) {}
    }
    const clipboard = {
      writeText: vi.fn(async (text: string) => void written.push(text)),
      write: vi.fn(async (list: ClipboardItems) => {
        const settled = await Promise.allSettled([(list[0] as unknown as Item).data['text/plain']]);
        if (denied) throw new DOMException('denied', 'NotAllowedError');
        const value = settled[0].status === 'fulfilled' ? settled[0].value : settled[0].reason;
        if (typeof value === 'string') written.push(value);
        else if (value instanceof Blob) written.push(await value.text());
        else throw new DOMException('not a text', 'NotAllowedError');
      }),
    };
    return { written, clipboard, Item: Item as unknown as typeof ClipboardItem };
  }

  it('copies nothing when the service refuses a code, through a clipboard item as the window does, and says why', async () => {
    const refusal = '{"key":"ui.err_generic","params":{"detail":"internal"}}';
    const cases = [
      { name: 'refused', start: () => Promise.reject(refusal), denied: false, error: [refusal, 'ui.pair_copy_refused'], held: '' },
      { name: 'no string', start: () => ({ qr: '' }), denied: false, error: ['no pairing string', 'ui.pair_copy_refused'], held: '' },
      // The code came, but the clipboard would not take it.
      { name: 'clipboard refuses', start: () => ({ qr: 'tvx:1' }), denied: true, error: ['denied', 'ui.pair_copy_failed'], held: 'tvx:1' },
    ];
    for (const c of cases) {
      const h = harness({ daemon_pairing_start: c.start });
      const web = webViewClipboard(c.denied);
      const pairing = new PairingState(h.host, {
        bridge: h.bridge,
        call: (method, args = {}) => h.bridge.invoke(DAEMON_METHODS[method], args),
        showToast: (m, t) => h.toasts.push([m, t]),
        showErrorToast: (e, k) => {
          const message = typeof e === 'object' && e !== null && 'message' in e ? String(e.message) : null;
          h.errors.push([message === null ? e : (message.match(/no pairing string/)?.[0] ?? message), k]);
        },
        clipboard: () => web.clipboard,
        clipboardItem: web.Item,
        doc: h.doc,
      });
      await pairing.copyPairingString();
      expect({ case: c.name, written: web.written, toasts: h.toasts, errors: h.errors, held: pairing.qrString }).toEqual({
        case: c.name,
        written: [],
        toasts: [],
        errors: [c.error],
        held: c.held,
      });
      expect(web.clipboard.write).toHaveBeenCalledTimes(1);
    }
  });

  it('hands the clipboard an item within the click, filled in once the service gave the string', async () => {
    let answer: (value: unknown) => void = () => {};
    const h = harness({ daemon_pairing_start: () => new Promise((resolve) => (answer = resolve)) });
    const items: Record<string, Promise<Blob>>[] = [];
    class Item {
      constructor(data: Record<string, Promise<Blob>>) {
        items.push(data);
      }
    }
    const clipboard = { writeText: vi.fn(async () => {}), write: vi.fn(async (list: Item[]) => void list) };
    const pairing = new PairingState(h.host, {
      bridge: h.bridge,
      call: (method, args = {}) => h.bridge.invoke(DAEMON_METHODS[method], args),
      showToast: (m, t) => h.toasts.push([m, t]),
      showErrorToast: () => {},
      clipboard: () => clipboard,
      clipboardItem: Item as unknown as typeof ClipboardItem,
      doc: h.doc,
    });
    const copied = pairing.copyPairingString();
    // Before the service has answered: the click's own turn.
    expect(clipboard.write).toHaveBeenCalledTimes(1);
    answer({ qr: 'tvx:fresh' });
    await copied;
    const blob = await items[0]['text/plain'];
    vi.useRealTimers();
    const text = await new Promise((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.readAsText(blob);
    });
    expect([text, blob.type]).toEqual(['tvx:fresh', 'text/plain']);
    expect([h.toasts, pairing.qrString, clipboard.writeText.mock.calls.length]).toEqual([[['Pairing code copied', 'success']], 'tvx:fresh', 0]);
  });

  it('tells a phone that still has to confirm as joined once a device list shows it joined', async () => {
    const mei = { node_id: 'n-mei', name: 'Mei', requested_at: 1 };
    const joined = [{ node_id: 'n-mei', name: 'Mei', removal: 'none' }];
    for (const c of [
      { name: 'joined by the pass after the code', listed: joined, later: [] },
      { name: 'joined by a later pass', listed: [{ node_id: 'n-mei', removal: 'none', row_state: 'disconnected' }], later: joined },
    ]) {
      const h = harness({ daemon_pairing_confirm: { device: 'Mei', verifying: true } });
      const toasts: [string, string | undefined, string | undefined][] = [];
      const pairing = new PairingState(h.host, {
        bridge: h.bridge,
        call: (method, args = {}) => h.bridge.invoke(DAEMON_METHODS[method], args),
        showToast: (m, t, _d, _a, id) => toasts.push([m, t, id]),
        showErrorToast: () => {},
        doc: h.doc,
      });
      h.host.refreshAll.mockImplementation(async () => pairing.devices(c.listed));
      pairing.pending([mei]);
      await pairing.confirmPendingRequest(true, mei, '246810');
      pairing.devices(c.later);
      const id = 'pair-verifying-n-mei';
      const expected: [string, string, string][] =
        c.listed === joined
          ? [['Allowed "Mei" to join', 'success', id]]
          : [['Code sent. Waiting for "Mei" to confirm.', 'info', id], ['Allowed "Mei" to join', 'success', id]];
      expect({ case: c.name, toasts }).toEqual({ case: c.name, toasts: expected });
    }
  });

  it('confirms: a wrong code fails the row, other errors put it back with a toast, a refusal of a plain name', async () => {
    const h = harness({ daemon_pairing_confirm: () => Promise.reject('{"key":"ui.err_pair_code_wrong","params":{}}') });
    h.pairing.pending([{ node_id: 'n1', name: 'Mei' }, { name: 'Bo' }]);
    h.pairing.setCode('n1:', '123456');
    await h.pairing.confirmPendingRequest(true, { node_id: 'n1', name: 'Mei' }, '123456');
    expect(h.pairing.pendingRows.map((r) => r.phase)).toEqual(['failed', 'input']);
    expect([h.errors, h.pairing.codeEntries['n1:']]).toEqual([[], '']);
    // A failed row is not confirmed again.
    await h.pairing.confirmPendingRequest(true, { node_id: 'n1', name: 'Mei' }, '123456');
    expect(h.bridge.callsOf('daemon_pairing_confirm')).toHaveLength(1);

    h.bridge.answer('daemon_pairing_confirm', () => Promise.reject('{"key":"ui.err_pair_code_wrong","params":{}}'));
    await h.pairing.confirmPendingRequest(false, { name: 'Bo' });
    expect(h.bridge.callsOf('daemon_pairing_confirm')[1].args).toEqual({ accept: false, device_name: 'Bo', code: null });
    expect(h.errors).toEqual([['{"key":"ui.err_pair_code_wrong","params":{}}', 'ui.confirm_failed']]);
    expect(h.pairing.pendingRows.map((r) => r.phase)).toEqual(['failed', 'input']);

    h.pairing.codeDialogOpen = true;
    h.pairing.closeCodeDialog();
    expect([h.pairing.codeDialogOpen, h.pairing.pendingRows.map((r) => r.id)]).toEqual([false, ['Bo:']]);
    expect(h.host.refreshAll).toHaveBeenCalledTimes(2);
  });

  it('after a wrong code: no banner, no dialog by itself for the same request, and the banner opens the dialog', async () => {
    const h = harness({ daemon_pairing_confirm: () => Promise.reject('{"key":"ui.err_pair_code_wrong","params":{}}') });
    const mei = { node_id: 'n-mei', name: 'Mei', requested_at: 1 };
    h.pairing.pending([mei]);
    expect([h.pairing.codeDialogOpen, h.pairing.codeDialogShown]).toEqual([true, true]);
    await h.pairing.confirmPendingRequest(true, mei, '111111');
    h.pairing.closeCodeDialog();
    // The service still lists the cancelled request for a while.
    h.pairing.pending([mei]);
    expect([h.pairing.codeDialogOpen, h.pairing.bannerShown(1), h.pairing.pendingRows]).toEqual([false, false, []]);

    // A request closed unanswered is not new on the next pass either; the banner brings it back.
    const bo = { node_id: 'n-bo', name: 'Bo', requested_at: 2 };
    h.pairing.pending([mei, bo]);
    expect(h.pairing.codeDialogShown).toBe(true);
    h.pairing.closeCodeDialog();
    h.pairing.pending([mei, bo]);
    expect([h.pairing.codeDialogOpen, h.pairing.bannerShown(2), h.pairing.waiting]).toEqual([false, true, [bo]]);
    h.pairing.pendingRows = [];
    h.pairing.openCodeDialog();
    expect([h.pairing.codeDialogShown, h.pairing.pendingRows.map((r) => r.id)]).toEqual([true, ['n-bo:2']]);
  });

  it('shows the banner by the status count only while the requests cannot be read', () => {
    const h = harness();
    h.pairing.pending(null);
    expect([h.pairing.bannerShown(2), h.pairing.bannerShown(0)]).toEqual([true, false]);
    h.pairing.pending([]);
    expect(h.pairing.bannerShown(2)).toBe(false);
  });

  it('"Enter code" reads the requests again, opens the dialog once they came, and says why when they still cannot be read', async () => {
    const refusal = '{"key":"ui.err_read_response","params":{}}';
    const mei = { node_id: 'n-mei', name: 'Mei', requested_at: 1 };
    const cases = [
      { name: 'read by the new pass', next: () => [mei], dialog: true, errors: [] },
      { name: 'still unreadable', next: () => null, dialog: false, errors: [[refusal, 'ui.pending_read_failed']] },
    ];
    for (const c of cases) {
      const h = harness();
      h.pairing.pending(null, refusal);
      expect(h.pairing.bannerShown(1)).toBe(true);
      h.host.refreshAll.mockImplementation(async () => {
        expect(h.pairing.reading).toBe(true);
        h.pairing.pending(c.next(), refusal);
      });
      await h.pairing.enterCode();
      expect({ case: c.name, dialog: h.pairing.codeDialogShown, errors: h.errors, reading: h.pairing.reading }).toEqual({
        case: c.name,
        dialog: c.dialog,
        errors: c.errors,
        reading: false,
      });
    }
  });

  it('ticks only while the dialog is open and begins at most three automatic refreshes', async () => {
    const h = harness({ daemon_pairing_start: () => Promise.reject('down') });
    h.pairing.qrImage = 'data:old';
    h.pairing.qrExpiresAt = Date.now() + 10_000;
    h.pairing.qrOpen = true;
    h.pairing.syncTicker();
    await vi.advanceTimersByTimeAsync(12_000);
    expect([h.pairing.qrAutoRefreshes, h.bridge.callsOf('daemon_pairing_start').length]).toEqual([3, 3]);
    expect(h.pairing.qrState).toBe('expired');
    expect(h.pairing.qrImage).toBe('data:old');
    h.pairing.qrOpen = false;
    h.pairing.syncTicker();
    const before = h.pairing.qrNow;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.pairing.qrNow).toBe(before);
  });
});
