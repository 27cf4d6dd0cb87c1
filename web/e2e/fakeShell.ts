import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { extname, join, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page, type Request, type Route } from 'playwright-core';

export const DIST = resolve(__dirname, '../dist');
export const ARTIFACTS = resolve(__dirname, '../../artifacts');
const PAGE_ORIGIN = 'http://app.localhost';
const IPC_ORIGIN = 'http://ipc.localhost';
const ASSET_ORIGIN = 'http://asset.localhost';
// The headless shell renders with the same engine as the browser without the browser around it: a
// context costs a third of the processor time the full browser's headless mode spends on it.
const CHROMIUM = process.env.TOLVANE_CHROMIUM ?? '/usr/bin/chromium-headless-shell';

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** The 54 commands the page window may invoke, and the framework operations it is granted. */
export const PERMITTED = new Set([
  'allow_media_scope', 'clear_update_failure', 'daemon_asset_original', 'daemon_asset_path', 'daemon_audit_list',
  'daemon_device_folder', 'daemon_device_rename', 'daemon_device_revoke', 'daemon_device_watermarks',
  'daemon_devices_list', 'daemon_library_recheck', 'daemon_low_space_ack', 'daemon_pairing_confirm',
  'daemon_pairing_pending', 'daemon_pairing_start', 'daemon_pairing_stop', 'daemon_startup_error', 'daemon_status',
  'daemon_thumb_get', 'daemon_timeline_page', 'disable_auto_sleep', 'export_logs_bundle', 'is_test_build',
  'kernel_convergence_phase', 'notify_system', 'open_power_settings', 'pair_qr_svg', 'pause_daemon_for_update',
  'pending_shell_version', 'pick_library_dir', 'platform_ux', 'power_hint', 'relaunch_shell', 'relocate_library',
  'resident_hosting', 'restart_daemon_process', 'resume_after_failed_update', 'reveal_asset', 'reveal_device_folder',
  'reveal_library', 'self_heal_daemon', 'service_state', 'set_library_alert', 'set_library_dir', 'set_tray_locale',
  'start_daemon', 'stop_daemon', 'update_download', 'update_failure_key', 'update_failure_state', 'update_install',
  'use_default_library_dir', 'wizard_state', 'write_config',
  'app:version', 'event:listen', 'event:unlisten', 'dialog:message', 'opener:open_url', 'updater:check',
  'window:start_dragging',
]);

/** The opener's one scope rule, read from the shell's permission set: the releases page and a "/". */
export function releasesScope(): string {
  const header = readFileSync(resolve(__dirname, '../../config/permissions.h'), 'utf8');
  const found = /kReleasesPage\s*=\s*"([^"]+)"/.exec(header);
  if (!found) throw new Error('no kReleasesPage in config/permissions.h');
  return `${found[1]}/`;
}

let browser: Promise<Browser> | null = null;

/** One browser per test file (Playwright gives it a fresh profile); each test gets its own context. */
export function sharedBrowser(): Promise<Browser> {
  browser ??= chromium.launch({ executablePath: CHROMIUM, headless: true, chromiumSandbox: false, args: CHROMIUM_FLAGS });
  return browser;
}

export async function closeBrowser(): Promise<void> {
  const running = browser;
  browser = null;
  if (running) await (await running).close();
}

/** Thrown by a scenario answer to fail the command with this error value. */
export class CommandError {
  constructor(readonly value: string) {}
}

export type Answer = (args: Record<string, unknown>, shell: FakeShell) => unknown;
export type Scenario = Record<string, Answer | unknown>;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

/** A service that is up, configured and has a small family; tests override single commands. */
export function healthyScenario(): Scenario {
  return {
    'app:version': '0.11.1',
    pending_shell_version: null,
    is_test_build: false,
    set_tray_locale: null,
    platform_ux: { close_to_tray_hint: true, overlay_titlebar: false, sleep_owner: 'daemon' },
    wizard_state: {
      configured_library_dir: 'D:\\Tolvane Library',
      default_dir: 'C:\\Users\\mei\\Pictures\\Tolvane Library',
      show_wizard: false,
      unconfigured: false,
    },
    kernel_convergence_phase: 'idle',
    update_failure_state: { failed: false, version: null, service_restored: false },
    service_state: { reason: 'event stream open', since_ms: 1_765_000_000_000, state: 'running' },
    self_heal_daemon: false,
    'updater:check': null,
    daemon_status: {
      version: '0.11.1',
      shell_relation: 'same',
      library_missing: false,
      library_dir: 'D:\\Tolvane Library',
      relocating: false,
      pending_pairs: 0,
      paired_devices: 2,
      disconnected_devices: 0,
      photo_count: 1284,
      photo_sources: 2,
      disk_free_bytes: 412 * 1024 ** 3,
      disk_total_bytes: 931 * 1024 ** 3,
      disk_encryption: 'on',
    },
    daemon_pairing_pending: { pending: [] },
    daemon_devices_list: { devices: [], last_backup_overall: null },
    daemon_device_watermarks: { watermarks: [] },
    daemon_audit_list: { events: [] },
  };
}

function releasePolicy(scriptHashes: string[]): string {
  const media = 'asset: http://asset.localhost';
  return [
    "base-uri 'self'",
    `connect-src ipc: ${IPC_ORIGIN}`,
    "default-src 'self'",
    "font-src 'self'",
    "form-action 'none'",
    "frame-ancestors 'none'",
    `img-src 'self' data: ${media}`,
    `media-src 'self' ${media}`,
    "object-src 'none'",
    `script-src 'self' ${scriptHashes.join(' ')}`,
    "style-src 'self' 'unsafe-inline'",
  ].join('; ');
}

function scriptHash(text: Buffer | string): string {
  return `'sha256-${createHash('sha256').update(text).digest('base64')}'`;
}

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

/**
 * The shell as the page sees it: serves the built page under the release policy, answers commands
 * from the scenario, refuses what the window may not invoke, pushes events and channel messages
 * through __tvIpc.deliver, and answers the native dialogs from a script of pressed labels.
 */
export class FakeShell {
  calls: Call[] = [];
  dialogs: Record<string, unknown>[] = [];
  dialogAnswers: (string | null)[] = [];
  /** Addresses the opener opened. */
  opened: string[] = [];
  listeners: { event: string; id: number }[] = [];
  consoleErrors: string[] = [];
  context!: BrowserContext;
  page!: Page;
  /** Files the media protocol serves, by path; a path the page was not granted is not served. */
  media = new Map<string, { body: Buffer; contentType: string }>();
  #answers = new Map<string, Answer>();
  #files = new Map<string, Buffer>();
  #policy: string;
  #answered = 0;
  #unanswered = 0;
  #received = 0;
  #filesLoading = 0;

  constructor(scenario: Scenario = healthyScenario()) {
    for (const [command, answer] of Object.entries(scenario)) this.answer(command, answer);
    const assets = readdirSync(join(DIST, 'assets'));
    const scripts = assets.filter((name) => name.endsWith('.js'));
    if (scripts.length === 0) throw new Error(`no page script in ${DIST}; run the build first`);
    for (const name of assets) this.#files.set(`/assets/${name}`, readFileSync(join(DIST, 'assets', name)));
    this.#files.set('/index.html', readFileSync(join(DIST, 'index.html')));
    const guard = readFileSync(join(DIST, 'fatal-guard.js'));
    this.#files.set('/fatal-guard.js', guard);
    // As the shell's embedder: the hash of every script under assets/ (the entry and its chunks).
    this.#policy = releasePolicy([
      ...scripts.map((name) => scriptHash(this.#files.get(`/assets/${name}`)!)),
      scriptHash(guard.toString('utf8').replaceAll('\r\n', '\n')),
    ]);
  }

  answer(command: string, answer: Answer | unknown): this {
    this.#answers.set(command, typeof answer === 'function' ? (answer as Answer) : () => answer);
    return this;
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((call) => call.command === command);
  }

  async open(
    options: {
      width?: number;
      height?: number;
      locale?: string;
      hash?: string;
      storage?: Record<string, string>;
      colorScheme?: 'light' | 'dark';
      timezoneId?: string;
      realClock?: boolean;
    } = {},
  ): Promise<Page> {
    this.context = await (await sharedBrowser()).newContext({
      viewport: { width: options.width ?? 1280, height: options.height ?? 800 },
      locale: options.locale ?? 'en-US',
      colorScheme: options.colorScheme ?? 'light',
      timezoneId: options.timezoneId ?? 'UTC',
      serviceWorkers: 'block',
    });
    this.page = await this.context.newPage();
    // The page's own files in flight: a chunk the page fetches on first use is waited for like a call.
    const own = (request: Request) => request.url().startsWith(`${PAGE_ORIGIN}/`);
    this.page.on('request', (request) => {
      if (own(request)) this.#filesLoading += 1;
    });
    const ended = (request: Request) => {
      if (own(request)) this.#filesLoading -= 1;
    };
    this.page.on('requestfinished', ended);
    this.page.on('requestfailed', ended);
    this.page.on('console', (message) => {
      if (message.type() === 'error') this.consoleErrors.push(message.text());
    });
    await this.page.addInitScript(
      ({ storage, ipc }: { storage: Record<string, string>; ipc: string }) => {
        for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
        // Counts the command answers the page has read, once the code awaiting each has run up to
        // its next wait: a message task comes after every microtask the answer set off.
        const counter = { sent: 0, read: 0 };
        Object.defineProperty(window, '__tvCalls', { get: () => ({ ...counter }) });
        const fetch = window.fetch.bind(window);
        window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
          const command = String(input instanceof Request ? input.url : input).startsWith(`${ipc}/`);
          // Counted before the request leaves, so a call still on its way to the shell is waited for.
          if (command) counter.sent += 1;
          const response = await fetch(input, init);
          if (!command) return response;
          const text = response.text.bind(response);
          Object.defineProperty(response, 'text', {
            value: async () => {
              try {
                return await text();
              } finally {
                const channel = new MessageChannel();
                channel.port1.onmessage = () => {
                  counter.read += 1;
                  channel.port1.close();
                };
                channel.port2.postMessage(null);
              }
            },
          });
          return response;
        };
        Object.freeze(Object.prototype);
      },
      { storage: options.storage ?? {}, ipc: IPC_ORIGIN },
    );
    // The page's clock stands still unless a test moves it, so its timers fire only when told.
    // A benchmark measures frames, so it keeps the real clock.
    if (!options.realClock) {
      // The installed clock runs until it is paused, and pausing can only move it forward: it starts
      // a minute early, which no loaded machine outruns; no page runs yet, so no timer fires meanwhile.
      await this.page.clock.install({ time: START_TIME - 60_000 });
      await this.page.clock.pauseAt(START_TIME + 1_000);
    }
    await this.context.route(`${PAGE_ORIGIN}/**`, (route) => this.#servePage(route));
    await this.context.route(`${IPC_ORIGIN}/**`, (route) => this.#serveCommand(route));
    await this.context.route(`${ASSET_ORIGIN}/**`, (route) => this.#serveMedia(route));
    await this.context.route(/^(?!http:\/\/(app|ipc|asset)\.localhost\/)/, (route) => route.abort());
    await this.page.goto(`${PAGE_ORIGIN}/${options.hash ?? ''}`);
    return this.page;
  }

  async close(): Promise<void> {
    await this.context?.close();
  }

  async #servePage(route: Route): Promise<void> {
    let path = decodeURIComponent(new URL(route.request().url()).pathname).replace(/\/$/, '');
    if (path === '') path = '/index.html';
    const found = [path, `${path}.html`, `${path}/index.html`, '/index.html'].find((p) => this.#files.has(p))!;
    const headers: Record<string, string> = { 'Content-Type': CONTENT_TYPES[extname(found)] ?? 'application/octet-stream' };
    if (found.endsWith('.html')) headers['Content-Security-Policy'] = this.#policy;
    await route.fulfill({ status: 200, headers, body: this.#files.get(found) });
  }

  async #serveMedia(route: Route): Promise<void> {
    const file = this.media.get(decodeURIComponent(new URL(route.request().url()).pathname.slice(1)));
    if (!file) {
      await route.fulfill({ status: 404, body: '' });
      return;
    }
    await route.fulfill({ status: 200, headers: { 'Content-Type': file.contentType }, body: file.body });
  }

  async #serveCommand(route: Route): Promise<void> {
    const request = route.request();
    const cors = {
      'Access-Control-Allow-Origin': PAGE_ORIGIN,
      'Access-Control-Allow-Methods': 'POST',
      'Access-Control-Allow-Headers': 'Content-Type',
    };
    if (request.method() === 'OPTIONS') {
      await route.fulfill({ status: 204, headers: cors });
      return;
    }
    this.#received += 1;
    const command = decodeURIComponent(new URL(request.url()).pathname.slice(1));
    let args: Record<string, unknown> = {};
    try {
      args = JSON.parse(request.postData() || '{}') as Record<string, unknown>;
    } catch {
      args = {};
    }
    const fulfil = (status: number, body: unknown) =>
      route.fulfill({ status, headers: { ...cors, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const reply = async (status: number, body: unknown) => {
      await fulfil(status, body);
      this.#answered += 1;
      this.#unanswered -= 1;
    };
    // Like the shell, answer only the page's own origin.
    const origin = (await request.allHeaders())['origin'];
    if (origin !== PAGE_ORIGIN) {
      await fulfil(400, `ipc: request from ${origin ?? 'no origin'} refused`);
      return;
    }
    this.calls.push({ command, args });
    this.#unanswered += 1;
    if (!PERMITTED.has(command)) {
      await reply(400, `Command ${command} not allowed by ACL`);
      return;
    }
    try {
      const value = await this.#run(command, args);
      if (value === NEVER) {
        this.#unanswered -= 1;
        return;
      }
      await reply(200, value ?? null);
    } catch (error) {
      await reply(400, error instanceof CommandError ? error.value : String(error));
    }
  }

  async #run(command: string, args: Record<string, unknown>): Promise<unknown> {
    if (command === 'event:listen') {
      this.listeners.push({ event: String(args.event), id: Number(args.id) });
      return null;
    }
    if (command === 'event:unlisten') {
      this.listeners = this.listeners.filter((l) => l.id !== Number(args.id));
      return null;
    }
    if (command === 'opener:open_url') {
      // As the shell's opener: only addresses below the releases page, and nothing opens otherwise.
      const url = String(args.url);
      if (!url.startsWith(releasesScope()) || /[\u0000-\u001f\u007f]/.test(url)) throw new CommandError(`Not allowed to open url ${url}`);
      this.opened.push(url);
      return null;
    }
    if (command === 'dialog:message') {
      this.dialogs.push(args);
      return this.dialogAnswers.length > 0 ? this.dialogAnswers.shift() : null;
    }
    const answer = this.#answers.get(command);
    if (!answer) throw new CommandError(`no scenario answer for ${command}`);
    return answer(args, this);
  }

  /**
   * Waits until every call the page has made so far reached the shell and is answered (but those
   * that never are), and the page has acted on each answer. A call reaching the shell does not
   * mean the page has its answer: a timer the page sets on the answer would start from a clock the
   * test has already moved on.
   */
  async settled(): Promise<void> {
    await this.#arrived(true);
  }

  /** Calls sent have reached the shell and answers given were read; `answered`: none is held back. */
  async #arrived(answered: boolean): Promise<void> {
    const calls = () => this.page.evaluate(() => (window as unknown as { __tvCalls: { sent: number; read: number } }).__tvCalls);
    const deadline = Date.now() + 10_000;
    const waiting = (seen: { sent: number; read: number }) =>
      (answered && this.#unanswered > 0) || seen.read < this.#answered || seen.sent > this.#received || this.#filesLoading > 0;
    for (let seen = await calls(); waiting(seen); seen = await calls()) {
      if (Date.now() > deadline) {
        throw new Error(`the page sent ${seen.sent} calls (${this.#received} arrived) and read ${seen.read} of ${this.#answered} answers, ${this.#filesLoading} page files loading`);
      }
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  /**
   * Waits until the page is quiet: every call it made has reached the shell and every answer given
   * was acted on (a call the test holds back may stay open), then two rendering updates drawn (the
   * page's own observers of visibility run in those), then the same for the calls they made. The
   * page's clock does not move. A check that something did not happen waits for this instead of a
   * fixed time.
   */
  async idle(): Promise<void> {
    await this.#arrived(false);
    for (let frame = 0; frame < 2; frame++) {
      await this.page.evaluate(
        () =>
          new Promise<void>((resolve) => {
            // An intersection observer reports first in the next rendering update; the fake clock
            // does not hold it back as it would an animation frame.
            const probe = document.createElement('div');
            document.body.append(probe);
            const observer = new IntersectionObserver(() => {
              observer.disconnect();
              probe.remove();
              resolve();
            });
            observer.observe(probe);
          }),
      );
    }
    await this.#arrived(false);
  }

  /** Moves the page's clock once the page has acted on every answer sent so far. */
  async runFor(ms: number): Promise<void> {
    await this.settled();
    await this.page.clock.runFor(ms);
  }

  /** Waits until the page listens to `event`; the page registers its listeners after it mounts. */
  async listening(event: string): Promise<void> {
    await expectPoll(() => this.listeners.some((l) => l.event === event), `a listener for ${event}`);
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await this.listening(event);
    for (const listener of this.listeners.filter((l) => l.event === event)) {
      await this.deliver({ t: 'event', event, id: listener.id, payload });
    }
  }

  async deliver(message: unknown): Promise<void> {
    await this.page.evaluate((m) => (window as unknown as { __tvIpc: { deliver(m: unknown): void } }).__tvIpc.deliver(m), message);
  }

  async sendChannel(id: number, messages: { i: number; msg?: unknown; end?: true }[]): Promise<void> {
    for (const m of messages) await this.deliver({ t: 'chan', id, ...m });
  }

  /** Texts the fatal-error guard has shown. */
  async fatalBlocks(): Promise<string[]> {
    return this.page.$$eval('body > pre', (blocks) =>
      blocks.map((b) => b.textContent ?? '').filter((t) => t.startsWith('前端错误：')),
    );
  }
}

export const NEVER = Symbol('never answers');
export const START_TIME = Date.parse('2026-12-14T09:00:00Z');

/** Polls a condition of the test process itself, bounded. */
export async function expectPoll(check: () => boolean, what: string, timeoutMs = 15_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
