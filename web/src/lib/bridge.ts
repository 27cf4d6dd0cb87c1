// The page's only way to the shell. Commands travel as POST <ipc>/<name> with the JSON argument
// object; the shell pushes events and channel messages by calling __tvIpc.deliver(message).

export type UnlistenFn = () => void;

export interface EventRecord<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface MessageOptions {
  title: string;
  kind: 'info' | 'warning';
  okLabel?: string;
}

export interface ConfirmOptions {
  title: string;
  kind?: 'warning';
  okLabel?: string;
  cancelLabel?: string;
}

export interface UpdateOffer {
  version: string;
  [key: string]: unknown;
}

/** An ordered message channel handed to one command as an argument value. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  onend: () => void = () => {};
  #next = 0;
  #held = new Map<number, { message?: T; end?: true }>();
  #ended = false;

  constructor(id: number, onmessage: (message: T) => void) {
    this.id = id;
    this.onmessage = onmessage;
  }

  get ended(): boolean {
    return this.#ended;
  }

  /** Takes one push of the shell; returns true once the channel has ended. */
  accept(index: number, part: { message?: T; end?: true }): boolean {
    if (this.#ended || !Number.isInteger(index) || index < this.#next || this.#held.has(index)) {
      return this.#ended;
    }
    this.#held.set(index, part);
    for (let held = this.#held.get(this.#next); held; held = this.#held.get(this.#next)) {
      this.#held.delete(this.#next);
      this.#next += 1;
      if (held.end) {
        this.#ended = true;
        this.#held.clear();
        runIsolated(() => this.onend());
        break;
      }
      const message = held.message as T;
      runIsolated(() => this.onmessage(message));
    }
    return this.#ended;
  }

  toJSON(): { $channel: number } {
    return { $channel: this.id };
  }
}

export interface Bridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (record: EventRecord<T>) => void): Promise<UnlistenFn>;
  channel<T = unknown>(onmessage: (message: T) => void): Channel<T>;
  appVersion(): Promise<string>;
  message(text: string, options: MessageOptions): Promise<void>;
  confirm(text: string, options: ConfirmOptions): Promise<boolean>;
  openUrl(url: string): Promise<void>;
  checkUpdate(timeoutMs: number): Promise<UpdateOffer | null>;
  startDragging(): Promise<void>;
  mediaUrl(path: string): string;
}

// A handler's exception must not stop the messages behind it; it still reaches the fatal-error
// guard as an uncaught error.
function runIsolated(fn: () => void): void {
  try {
    fn();
  } catch (error) {
    queueMicrotask(() => {
      throw error;
    });
  }
}

/** A press on an element with this attribute starts a window drag. */
export const DRAG_REGION_ATTRIBUTE = 'data-tv-drag-region';

/** Where commands and media go, by the page's own origin. */
export function shellOrigins(location: { protocol: string }): { ipc: string; asset: string } {
  if (location.protocol === 'tv:') return { ipc: 'ipc://localhost', asset: 'asset://localhost' };
  return { ipc: 'http://ipc.localhost', asset: 'http://asset.localhost' };
}

type Push =
  | { t: 'event'; event: string; id: number; payload: unknown }
  | { t: 'chan'; id: number; i: number; msg?: unknown; end?: boolean };

/** Routes the shell's pushes to listeners and channels; kept apart from transport for tests. */
export class PushRouter {
  #listeners = new Map<number, (record: EventRecord) => void>();
  #channels = new Map<number, Channel<unknown>>();
  #nextId = 1;

  allocateId(): number {
    return this.#nextId++;
  }

  addListener(id: number, handler: (record: EventRecord) => void): void {
    this.#listeners.set(id, handler);
  }

  removeListener(id: number): void {
    this.#listeners.delete(id);
  }

  addChannel(channel: Channel<unknown>): void {
    this.#channels.set(channel.id, channel);
  }

  deliver(raw: unknown): void {
    let push: Push;
    try {
      push = (typeof raw === 'string' ? JSON.parse(raw) : raw) as Push;
    } catch {
      return;
    }
    if (push === null || typeof push !== 'object') return;
    if (push.t === 'event') {
      const handler = this.#listeners.get(push.id);
      if (!handler) return;
      const record: EventRecord = { event: push.event, id: push.id, payload: push.payload ?? null };
      runIsolated(() => handler(record));
    } else if (push.t === 'chan') {
      const channel = this.#channels.get(push.id);
      if (!channel) return;
      const part = push.end === true ? { end: true as const } : { message: push.msg };
      if (channel.accept(push.i, part)) this.#channels.delete(push.id);
    }
  }
}

function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  return String(value);
}

/** The real bridge: HTTP to the shell's command origin, pushes through window.__tvIpc. */
export function createShellBridge(win: Window & typeof globalThis): Bridge {
  const origins = shellOrigins(win.location);
  const router = new PushRouter();
  Object.defineProperty(win, '__tvIpc', {
    value: Object.freeze({ deliver: (message: unknown) => router.deliver(message) }),
    configurable: false,
    writable: false,
    enumerable: false,
  });

  async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    let response: Response;
    try {
      response = await win.fetch(`${origins.ipc}/${command}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
    } catch (error) {
      throw errorText(error);
    }
    const text = await response.text();
    let body: unknown = null;
    if (text !== '') {
      try {
        body = JSON.parse(text);
      } catch {
        body = text;
      }
    }
    if (response.status === 200) return body as T;
    throw typeof body === 'string' ? body : `${command}: HTTP ${response.status}`;
  }

  win.document?.addEventListener('mousedown', (event) => {
    const target = event.target as Element | null;
    if (event.button !== 0 || !target?.closest?.(`[${DRAG_REGION_ATTRIBUTE}]`)) return;
    invoke('window:start_dragging').catch(() => {});
  });

  return {
    invoke,
    async listen<T>(event: string, handler: (record: EventRecord<T>) => void) {
      const id = router.allocateId();
      router.addListener(id, handler as (record: EventRecord) => void);
      try {
        await invoke('event:listen', { event, id });
      } catch (error) {
        router.removeListener(id);
        throw error;
      }
      return () => {
        router.removeListener(id);
        invoke('event:unlisten', { event, id }).catch(() => {});
      };
    },
    channel<T>(onmessage: (message: T) => void) {
      const channel = new Channel<T>(router.allocateId(), onmessage);
      router.addChannel(channel as Channel<unknown>);
      return channel;
    },
    appVersion: () => invoke<string>('app:version'),
    async message(text, options) {
      await invoke('dialog:message', {
        message: text,
        title: options.title,
        kind: options.kind,
        buttons: options.okLabel === undefined ? undefined : { ok: options.okLabel },
      });
    },
    async confirm(text, options) {
      const okLabel = options.okLabel ?? 'Ok';
      const buttons =
        options.okLabel === undefined && options.cancelLabel === undefined
          ? undefined
          : { ok: okLabel, cancel: options.cancelLabel ?? 'Cancel' };
      const pressed = await invoke<string | null>('dialog:message', {
        message: text,
        title: options.title,
        kind: options.kind,
        confirm: true,
        buttons,
      });
      return pressed === okLabel;
    },
    async openUrl(url) {
      await invoke('opener:open_url', { url });
    },
    checkUpdate: (timeoutMs) => invoke<UpdateOffer | null>('updater:check', { timeout_ms: timeoutMs }),
    async startDragging() {
      await invoke('window:start_dragging');
    },
    mediaUrl: (path) => `${origins.asset}/${encodeURIComponent(path)}`,
  };
}
