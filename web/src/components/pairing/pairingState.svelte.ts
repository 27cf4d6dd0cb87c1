import type { Bridge } from '../../lib/bridge';
import type { DaemonCall } from '../../lib/daemon';
import { describeError, errorKeyOf, type DescribedError } from '../../lib/errors';
import type { AppPart, DeviceRecord, PendingRequest } from '../../lib/app.svelte';
import { translate } from '../../lib/i18n';
import type { ShowErrorToast, ShowToast } from '../../lib/toasts';
import {
  confirmName,
  confirmNotice,
  dropRow,
  mergePendingRows,
  pendingRowId,
  qrState,
  QR_TICK_MS,
  setRowPhase,
  type PendingRow,
} from './pairing';

const EXPIRED = { key: 'ui.pair_qr_expired', params: {} };

/** What pairing needs of the page's root state. */
export interface PairingHost {
  refreshAll(): Promise<void>;
}

export interface PairingDeps {
  bridge: Pick<Bridge, 'invoke'>;
  call: DaemonCall;
  showToast: ShowToast;
  showErrorToast: ShowErrorToast;
  now?: () => number;
  clipboard?: () => Pick<Clipboard, 'writeText'> & Partial<Pick<Clipboard, 'write'>>;
  clipboardItem?: typeof ClipboardItem;
  doc?: Pick<Document, 'addEventListener' | 'removeEventListener'>;
}

export class PairingState implements AppPart {
  qrOpen = $state(false);
  codeDialogOpen = $state(false);
  pendingRows = $state<PendingRow[]>([]);
  /** The listed requests still open to the user: those the page has not seen end. */
  waiting = $state.raw<PendingRequest[]>([]);
  /** False when the last pass could not read the requests; the banner then goes by the status's count. */
  listKnown = $state(true);
  /** Why the last pass could not read the requests. */
  #listFailure: unknown = null;
  /** The banner's "Enter code" is reading the requests again. */
  reading = $state(false);
  codeEntries = $state<Record<string, string>>({});
  qrString = $state('');
  qrImage = $state('');
  qrExpiresAt = $state<number | null>(null);
  qrNow = $state(0);
  qrAutoRefreshes = $state(0);
  qrError = $state<DescribedError | null>(null);
  qrBusy = false;

  qrState = $derived(qrState({ now: this.qrNow, expiresAt: this.qrExpiresAt, autoRefreshes: this.qrAutoRefreshes }));

  #host: PairingHost;
  #deps: PairingDeps;
  #now: () => number;
  #ticker: ReturnType<typeof setInterval> | null = null;
  // Requests ever listed, so one listed again is never taken for new (which would bring the dialog
  // up by itself), and requests answered or refused by a wrong code, which the service may still
  // list for a while.
  #known = new Set<string>();
  #ended = new Set<string>();
  #onVisibility = () => this.qrTick();
  // Phones the service said still had to confirm, until a device list shows them joined.
  #verifying = new Map<string, { name: string; toast: string }>();

  constructor(host: PairingHost, deps: PairingDeps) {
    this.#host = host;
    this.#deps = deps;
    this.#now = deps.now ?? Date.now;
    this.qrNow = this.#now();
  }

  /** The refresh pass's merge; a request never listed before brings the code dialog up in place of the QR code. */
  pending(list: PendingRequest[] | null, failure: unknown = null): void {
    this.listKnown = list !== null;
    this.#listFailure = list === null ? failure : null;
    if (list === null) return;
    const open = list.filter((item) => !this.#ended.has(pendingRowId(item)));
    const { rows, added } = mergePendingRows(this.pendingRows, open);
    this.pendingRows = rows;
    this.waiting = open;
    const fresh = added.filter((id) => !this.#known.has(id));
    for (const item of open) this.#known.add(pendingRowId(item));
    if (fresh.length === 0) return;
    this.qrOpen = false;
    this.codeDialogOpen = true;
  }

  /** Whether the overview's banner shows, given the count of waiting requests in the status. */
  bannerShown(statusCount: number): boolean {
    if (this.codeDialogOpen) return false;
    return this.waiting.length > 0 || (!this.listKnown && statusCount > 0);
  }

  #end(id: string): void {
    this.#ended.add(id);
    this.waiting = this.waiting.filter((item) => pendingRowId(item) !== id);
  }

  get codeDialogShown(): boolean {
    return this.codeDialogOpen && this.pendingRows.length > 0;
  }

  #startTicker(): void {
    if (this.#ticker !== null) return;
    this.#ticker = setInterval(() => this.qrTick(), QR_TICK_MS);
    (this.#deps.doc ?? document).addEventListener('visibilitychange', this.#onVisibility);
  }

  /** Called whenever the dialog may have closed; the ticker lives only while it is open. */
  syncTicker = (): void => {
    if (this.qrOpen) {
      this.#startTicker();
      return;
    }
    if (this.#ticker !== null) clearInterval(this.#ticker);
    this.#ticker = null;
    (this.#deps.doc ?? document).removeEventListener('visibilitychange', this.#onVisibility);
  };

  openPairingQr = async ({ auto = false }: { auto?: boolean } = {}): Promise<void> => {
    this.qrOpen = true;
    this.syncTicker();
    if (!auto) this.qrAutoRefreshes = 0;
    this.qrBusy = true;
    this.qrError = null;
    try {
      const answer = await this.#deps.call<{ qr?: unknown; expires_at_ms?: unknown }>('pairing.start');
      const qr = typeof answer?.qr === 'string' ? answer.qr : '';
      this.qrString = qr;
      const expires = answer?.expires_at_ms;
      this.qrExpiresAt = typeof expires === 'number' && Number.isFinite(expires) ? expires : null;
      this.qrNow = this.#now();
      const svg = await this.#deps.bridge.invoke<string>('pair_qr_svg', { text: answer?.qr });
      this.qrImage = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(String(svg))}`;
    } catch (error) {
      if (!auto) {
        this.qrImage = '';
        this.qrString = '';
        this.qrExpiresAt = null;
      }
      if (this.qrImage === '') this.qrError = describeError(error, 'ui.pair_failed');
    } finally {
      this.qrBusy = false;
    }
  };

  qrTick = (): void => {
    this.qrNow = this.#now();
    if (this.qrState === 'refresh' && !this.qrBusy) {
      this.qrAutoRefreshes += 1;
      void this.openPairingQr({ auto: true });
    }
  };

  closePairingQr = async (): Promise<void> => {
    this.qrOpen = false;
    this.syncTicker();
    this.qrError = null;
    this.qrImage = '';
    this.qrString = '';
    this.qrExpiresAt = null;
    await this.#deps.call('pairing.stop').catch(() => {});
  };

  /** A code the phone can still use: none once its expiry has passed. */
  #usable(code: string, expiresAt: number | null): boolean {
    return code !== '' && (expiresAt === null || this.#now() < expiresAt);
  }

  // The web views let a page write to the clipboard only within the click: a text that is still to
  // come is handed over as a clipboard item at once, which the web view fills in when it arrives.
  // The item must never settle with anything but the code: WebKitGTK writes whatever text a
  // rejected item carries, so a failure is handed over as an object it refuses to write, and the
  // failure itself is told from the text, whatever the clipboard made of it.
  #copy = async (text: Promise<string>, expired: string): Promise<void> => {
    const clipboard = (this.#deps.clipboard ?? (() => navigator.clipboard))();
    const Item = this.#deps.clipboardItem ?? globalThis.ClipboardItem;
    let written: Promise<unknown>;
    if (typeof Item === 'function' && typeof clipboard.write === 'function') {
      const blob = text.then(
        (t) => new Blob([t], { type: 'text/plain' }),
        () => Promise.reject(new TypeError('no pairing code')),
      );
      // Read by the web view; marked as handled here too, so a refusal is not also a page fault.
      blob.catch(() => {});
      written = clipboard.write([new Item({ 'text/plain': blob })]);
    } else {
      written = text.then((t) => clipboard.writeText(t));
    }
    const [code, write] = await Promise.allSettled([text, written]);
    if (code.status === 'rejected' && code.reason === EXPIRED) {
      // Nothing went wrong: the code had run out; the toast says what the user can do where they are.
      this.#deps.showToast(translate(expired), 'warning');
      return;
    }
    if (code.status === 'rejected') {
      this.#deps.showErrorToast(code.reason, 'ui.pair_copy_refused');
      return;
    }
    if (write.status === 'rejected') {
      this.#deps.showErrorToast(write.reason, 'ui.pair_copy_failed');
      return;
    }
    this.#deps.showToast(translate('ui.pair_string_copied'), 'success');
  };

  copyQrString = async (): Promise<void> => {
    if (this.qrString === '') return;
    const usable = this.#usable(this.qrString, this.qrExpiresAt);
    const text = usable ? Promise.resolve(this.qrString) : Promise.reject(EXPIRED);
    // Between two ticks the dialog still shows a code that has run out: it catches up, so that
    // it shows it expired with its refresh, as the toast says.
    if (!usable) this.qrTick();
    await this.#copy(text, 'ui.pair_copy_expired');
  };

  copyPairingString = async (): Promise<void> => {
    const held = this.#usable(this.qrString, this.qrExpiresAt) ? this.qrString : '';
    const text =
      held !== ''
        ? Promise.resolve(held)
        : this.#deps.call<{ qr?: unknown; expires_at_ms?: unknown }>('pairing.start').then((answer) => {
            const qr = typeof answer?.qr === 'string' ? answer.qr : '';
            const expires = answer?.expires_at_ms;
            const expiresAt = typeof expires === 'number' && Number.isFinite(expires) ? expires : null;
            if (qr === '') throw new Error('pairing.start gave no pairing string');
            if (!this.#usable(qr, expiresAt)) throw EXPIRED;
            this.qrString = qr;
            this.qrExpiresAt = expiresAt;
            return qr;
          });
    // No QR code is on screen here: the next copy asks for a new code.
    await this.#copy(text, 'ui.pair_copy_expired_again');
  };

  confirmPendingRequest = async (accept: boolean, item: PendingRequest, code: string | null = null): Promise<void> => {
    const id = pendingRowId(item);
    const row = this.pendingRows.find((r) => r.id === id);
    if (row && (row.phase === 'busy' || row.phase === 'failed')) return;
    this.pendingRows = setRowPhase(this.pendingRows, id, 'busy');
    try {
      const answer = await this.#deps.call('pairing.confirm', {
        accept,
        node_id: item.node_id,
        device_name: item.name,
        code: accept ? code : null,
      });
      const name = confirmName(item, answer);
      const notice = confirmNotice(accept, answer, name);
      if (notice.tone === 'info' && typeof item.node_id === 'string' && item.node_id !== '') {
        // Told once the pass below has read the devices: a phone that has confirmed meanwhile is
        // said to have joined, not to be awaited, beside lists that show it joined.
        this.#verifying.set(item.node_id, { name, toast: `pair-verifying-${item.node_id}` });
      } else {
        this.#deps.showToast(notice.text, notice.tone);
      }
      this.pendingRows = dropRow(this.pendingRows, id);
      this.#end(id);
    } catch (error) {
      if (accept && errorKeyOf(error) === 'ui.err_pair_code_wrong') {
        // The service cancels the request after a wrong code.
        this.pendingRows = setRowPhase(this.pendingRows, id, 'failed');
        this.#end(id);
      } else {
        this.#deps.showErrorToast(error, 'ui.confirm_failed');
        this.pendingRows = setRowPhase(this.pendingRows, id, 'input');
      }
    }
    this.codeEntries = { ...this.codeEntries, [id]: '' };
    const nodeId = typeof item.node_id === 'string' ? item.node_id : '';
    const awaited = this.#verifying.get(nodeId);
    await this.#host.refreshAll();
    // Not yet joined as far as the pass read: the phone is awaited, and the notice says so until
    // a later pass finds it joined.
    if (awaited !== undefined && this.#verifying.get(nodeId) === awaited) {
      this.#deps.showToast(translate('ui.pair_verifying', { name: awaited.name }), 'info', undefined, undefined, awaited.toast);
    }
  };

  /** A device list: a phone awaited that it shows joined turns its notice into the joined one. */
  devices(list: DeviceRecord[]): void {
    for (const device of list) {
      const nodeId = typeof device.node_id === 'string' ? device.node_id : '';
      const awaited = this.#verifying.get(nodeId);
      if (awaited === undefined || device.removal !== 'none' || device.row_state === 'disconnected') continue;
      this.#verifying.delete(nodeId);
      this.#deps.showToast(translate('ui.pair_allowed', { name: awaited.name }), 'success', undefined, undefined, awaited.toast);
    }
  }

  setCode = (id: string, code: string): void => {
    this.codeEntries = { ...this.codeEntries, [id]: code };
  };

  /**
   * The banner's "Enter code". While the requests could not be read the banner knows only their
   * number: they are read again and the dialog opens once they came; when they still cannot be
   * read, the user is told why rather than left with a button that did nothing.
   */
  enterCode = async (): Promise<void> => {
    if (this.waiting.length > 0) {
      this.openCodeDialog();
      return;
    }
    this.reading = true;
    try {
      await this.#host.refreshAll();
    } finally {
      this.reading = false;
    }
    if (this.waiting.length > 0) this.openCodeDialog();
    else if (!this.listKnown) this.#deps.showErrorToast(this.#listFailure, 'ui.pending_read_failed');
  };

  /** From the banner: the dialog with a row for every waiting request, whatever was closed before. */
  openCodeDialog = (): void => {
    this.pendingRows = mergePendingRows(this.pendingRows, this.waiting).rows;
    this.codeDialogOpen = true;
  };

  closeCodeDialog = (): void => {
    this.codeDialogOpen = false;
    this.pendingRows = this.pendingRows.filter((row) => row.phase !== 'failed');
  };

  showQrAgain = (id: string): void => {
    this.pendingRows = dropRow(this.pendingRows, id);
    this.codeDialogOpen = false;
    void this.openPairingQr();
  };

  dispose = (): void => {
    if (this.#ticker !== null) clearInterval(this.#ticker);
    this.#ticker = null;
    (this.#deps.doc ?? document).removeEventListener('visibilitychange', this.#onVisibility);
  };
}
