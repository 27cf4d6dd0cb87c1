import { Channel, PushRouter, type Bridge, type EventRecord, type UpdateOffer } from '../lib/bridge';

export type Answer = (args: Record<string, unknown>) => unknown;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

/** What a shell with a configured library and its service running answers at the page's start (a fresh object each call). */
export function runningShellAnswers(): Record<string, unknown> {
  return {
      pending_shell_version: null,
      is_test_build: false,
      set_tray_locale: null,
      platform_ux: { close_to_tray_hint: true, overlay_titlebar: false, sleep_owner: 'daemon' },
      wizard_state: { show_wizard: false, configured_library_dir: null, unconfigured: false },
      kernel_convergence_phase: 'idle',
      service_state: { generation: 1, reason: 'event stream open', state: 'running' },
  };
}

/**
 * A bridge for unit tests: answers commands from a table of handlers (a handler that throws
 * rejects the call, one that returns a promise answers when it settles) and lets the test emit
 * events. Unknown commands are refused as the framework refuses them.
 */
export class FakeBridge implements Bridge {
  calls: Call[] = [];
  handlers = new Map<string, Answer>();
  version: string | Promise<string> = '0.11.1';
  listeners = new Map<string, Set<(record: EventRecord) => void>>();
  router = new PushRouter();
  confirmAnswer = true;

  constructor(handlers: Record<string, Answer | unknown> = {}) {
    for (const [command, answer] of Object.entries(handlers)) this.answer(command, answer);
  }

  answer(command: string, answer: Answer | unknown): this {
    this.handlers.set(command, typeof answer === 'function' ? (answer as Answer) : () => answer);
    return this;
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((call) => call.command === command);
  }

  async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const copy = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
    this.calls.push({ command, args: copy });
    const handler = this.handlers.get(command);
    if (!handler) throw `Command ${command} not allowed by ACL`;
    return (await handler(copy)) as T;
  }

  async listen<T>(event: string, handler: (record: EventRecord<T>) => void) {
    this.calls.push({ command: 'event:listen', args: { event } });
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler as (record: EventRecord) => void);
    this.listeners.set(event, set);
    return () => {
      set.delete(handler as (record: EventRecord) => void);
    };
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler({ event, id: 0, payload });
  }

  channel<T>(onmessage: (message: T) => void): Channel<T> {
    const channel = new Channel<T>(this.router.allocateId(), onmessage);
    this.router.addChannel(channel as Channel<unknown>);
    return channel;
  }

  async appVersion(): Promise<string> {
    this.calls.push({ command: 'app:version', args: {} });
    return this.version;
  }

  async message(): Promise<void> {}

  async confirm(): Promise<boolean> {
    return this.confirmAnswer;
  }

  async openUrl(url: string): Promise<void> {
    this.calls.push({ command: 'opener:open_url', args: { url } });
  }

  async checkUpdate(): Promise<UpdateOffer | null> {
    return null;
  }

  async startDragging(): Promise<void> {}

  mediaUrl(path: string): string {
    return `http://asset.localhost/${encodeURIComponent(path)}`;
  }
}
