import { afterEach, describe, expect, it, vi } from 'vitest';
import { Channel, PushRouter, createShellBridge, shellOrigins } from './bridge';
import { DAEMON_METHODS, createDaemonCall } from './daemon';
import { FakeBridge } from '../testing/fakeBridge';

type Part = { i: number; msg?: unknown; end?: true };

describe('channel order', () => {
  const cases: { name: string; parts: Part[]; want: unknown[]; ended: boolean }[] = [
    { name: 'in order', parts: [{ i: 0, msg: 'a' }, { i: 1, msg: 'b' }], want: ['a', 'b'], ended: false },
    { name: '1, 3, 2 arrive as 1, 2, 3', parts: [{ i: 0, msg: 1 }, { i: 2, msg: 3 }, { i: 1, msg: 2 }], want: [1, 2, 3], ended: false },
    { name: 'fully reversed', parts: [{ i: 2, msg: 'c' }, { i: 1, msg: 'b' }, { i: 0, msg: 'a' }], want: ['a', 'b', 'c'], ended: false },
    { name: 'duplicates are delivered once', parts: [{ i: 0, msg: 'a' }, { i: 0, msg: 'a' }, { i: 1, msg: 'b' }, { i: 1, msg: 'x' }], want: ['a', 'b'], ended: false },
    { name: 'end waits for earlier messages', parts: [{ i: 0, msg: 'a' }, { i: 2, end: true }, { i: 1, msg: 'b' }], want: ['a', 'b'], ended: true },
    { name: 'nothing after the end', parts: [{ i: 0, end: true }, { i: 1, msg: 'late' }], want: [], ended: true },
    { name: 'a gap holds everything behind it', parts: [{ i: 1, msg: 'b' }, { i: 2, msg: 'c' }], want: [], ended: false },
    { name: 'indices that are no whole numbers are ignored', parts: [{ i: 0.5, msg: 'x' }, { i: -1, msg: 'y' }, { i: 0, msg: 'a' }], want: ['a'], ended: false },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got: unknown[] = [];
      const channel = new Channel<unknown>(7, (message) => got.push(message));
      let ended = false;
      for (const part of c.parts) ended = channel.accept(part.i, part.end ? { end: true } : { message: part.msg });
      expect(got).toEqual(c.want);
      expect(ended).toBe(c.ended);
      expect(channel.ended).toBe(c.ended);
    });
  }

  it('a throwing handler does not stop later messages', async () => {
    const got: unknown[] = [];
    const uncaught: unknown[] = [];
    const original = globalThis.queueMicrotask;
    globalThis.queueMicrotask = (fn) => original(() => {
      try {
        fn();
      } catch (error) {
        uncaught.push(error);
      }
    });
    try {
      const channel = new Channel<number>(1, (message) => {
        got.push(message);
        if (message === 1) throw new Error('handler broke');
      });
      channel.accept(1, { message: 2 });
      channel.accept(0, { message: 1 });
      await Promise.resolve();
    } finally {
      globalThis.queueMicrotask = original;
    }
    expect(got).toEqual([1, 2]);
    expect(uncaught).toHaveLength(1);
  });

  it('serialises as a channel reference in a command argument', () => {
    expect(JSON.stringify({ on_event: new Channel(3, () => {}) })).toBe('{"on_event":{"$channel":3}}');
  });
});

describe('PushRouter', () => {
  it('routes events and channel messages by id and ignores unknown or inherited ids', () => {
    const router = new PushRouter();
    const events: unknown[] = [];
    const messages: unknown[] = [];
    const id = router.allocateId();
    router.addListener(id, (record) => events.push(record));
    const channel = new Channel(router.allocateId(), (message) => messages.push(message));
    router.addChannel(channel);
    const pushes: unknown[] = [
      { t: 'event', event: 'service-state', id, payload: { state: 'running' } },
      JSON.stringify({ t: 'event', event: 'hidden-to-tray', id }),
      { t: 'event', event: 'x', id: 'toString', payload: 1 },
      { t: 'event', event: 'x', id: '__proto__', payload: 1 },
      { t: 'chan', id: 'constructor', i: 0, msg: 'nope' },
      { t: 'chan', id: channel.id, i: 1, msg: 'second' },
      { t: 'chan', id: channel.id, i: 0, msg: 'first' },
      { t: 'chan', id: channel.id, i: 2, end: true },
      { t: 'chan', id: channel.id, i: 3, msg: 'after end' },
      'not json',
      null,
      42,
    ];
    for (const push of pushes) router.deliver(push);
    expect(events).toEqual([
      { event: 'service-state', id, payload: { state: 'running' } },
      { event: 'hidden-to-tray', id, payload: null },
    ]);
    expect(messages).toEqual(['first', 'second']);
  });

  it('forgets a removed listener', () => {
    const router = new PushRouter();
    const seen: unknown[] = [];
    const id = router.allocateId();
    router.addListener(id, (record) => seen.push(record.payload));
    router.removeListener(id);
    router.deliver({ t: 'event', event: 'e', id, payload: 1 });
    expect(seen).toEqual([]);
  });
});

describe('the shell bridge over HTTP', () => {
  afterEach(() => {
    delete (window as unknown as Record<string, unknown>).__tvIpc;
  });

  function respond(status: number, body: string) {
    return vi.fn(async (_url: string, _init?: RequestInit) => new Response(body, { status }));
  }

  function makeWindow(fetch: typeof globalThis.fetch, protocol = 'http:') {
    const win = { location: { protocol }, fetch } as unknown as Window & typeof globalThis;
    return { win, bridge: createShellBridge(win) };
  }

  it('posts the argument object without undefined members and answers the JSON result', async () => {
    const fetch = respond(200, '{"ok":1}');
    const { bridge } = makeWindow(fetch as unknown as typeof globalThis.fetch);
    await expect(bridge.invoke('daemon_pairing_confirm', { accept: true, node_id: undefined, code: null })).resolves.toEqual({ ok: 1 });
    expect(fetch).toHaveBeenCalledWith('http://ipc.localhost/daemon_pairing_confirm', expect.objectContaining({ method: 'POST', body: '{"accept":true,"code":null}' }));
  });

  const failures = [
    { name: 'a 400 rejects with the error text', status: 400, body: JSON.stringify('{"key":"ui.err_connect","params":{}}'), want: '{"key":"ui.err_connect","params":{}}' },
    { name: 'the framework refusal', status: 400, body: JSON.stringify('Command nope not allowed by ACL'), want: 'Command nope not allowed by ACL' },
    { name: 'another status', status: 500, body: '', want: 'nope: HTTP 500' },
  ];
  for (const c of failures) {
    it(c.name, async () => {
      const { bridge } = makeWindow(respond(c.status, c.body) as unknown as typeof globalThis.fetch);
      await expect(bridge.invoke('nope')).rejects.toBe(c.want);
    });
  }

  it('answers null for an empty body and sends an empty object without arguments', async () => {
    const fetch = respond(200, '');
    const { bridge } = makeWindow(fetch as unknown as typeof globalThis.fetch);
    await expect(bridge.invoke('stop_daemon')).resolves.toBeNull();
    expect(fetch.mock.calls[0][1]).toMatchObject({ body: '{}' });
  });

  it('listens, delivers pushes through __tvIpc and unlistens', async () => {
    const fetch = respond(200, 'null');
    const { win, bridge } = makeWindow(fetch as unknown as typeof globalThis.fetch);
    const seen: unknown[] = [];
    const stop = await bridge.listen('service-state', (record) => seen.push(record.payload));
    const listenBody = JSON.parse(String(fetch.mock.calls[0][1]?.body));
    expect(listenBody.event).toBe('service-state');
    const deliver = (win as unknown as { __tvIpc: { deliver(m: unknown): void } }).__tvIpc.deliver;
    deliver({ t: 'event', event: 'service-state', id: listenBody.id, payload: { state: 'running' } });
    stop();
    deliver({ t: 'event', event: 'service-state', id: listenBody.id, payload: { state: 'stopped' } });
    expect(seen).toEqual([{ state: 'running' }]);
    expect(fetch.mock.calls[1][0]).toBe('http://ipc.localhost/event:unlisten');
  });

  const confirms = [
    { name: 'framework buttons, OK pressed', okLabel: undefined, pressed: 'Ok', want: true },
    { name: 'framework buttons, Cancel pressed', okLabel: undefined, pressed: 'Cancel', want: false },
    { name: 'own OK label pressed', okLabel: 'Download and install', pressed: 'Download and install', want: true },
    { name: 'own labels, framework Ok does not count', okLabel: 'Download and install', pressed: 'Ok', want: false },
    { name: 'dialog closed', okLabel: 'Stop', pressed: null, want: false },
  ];
  for (const c of confirms) {
    it(`confirm: ${c.name}`, async () => {
      const { bridge } = makeWindow(respond(200, JSON.stringify(c.pressed)) as unknown as typeof globalThis.fetch);
      await expect(bridge.confirm('Sure?', { title: 't', kind: 'warning', okLabel: c.okLabel, cancelLabel: c.okLabel && 'Cancel' })).resolves.toBe(c.want);
    });
  }

  it('picks the origins by the page protocol', () => {
    expect(shellOrigins({ protocol: 'tv:' })).toEqual({ ipc: 'ipc://localhost', asset: 'asset://localhost' });
    expect(shellOrigins({ protocol: 'http:' })).toEqual({ ipc: 'http://ipc.localhost', asset: 'http://asset.localhost' });
    const { bridge } = makeWindow(respond(200, 'null') as unknown as typeof globalThis.fetch, 'tv:');
    expect(bridge.mediaUrl('/home/a b/x#1.mp4')).toBe('asset://localhost/%2Fhome%2Fa%20b%2Fx%231.mp4');
  });
});

describe('callDaemon', () => {
  // The service's methods and the shell commands that forward them, written out apart from the map.
  const METHODS: [string, string, Record<string, unknown>][] = [
    ['status', 'daemon_status', { shell_version: '0.11.1' }],
    ['low_space.ack', 'daemon_low_space_ack', {}],
    ['library.recheck', 'daemon_library_recheck', {}],
    ['pairing.start', 'daemon_pairing_start', {}],
    ['pairing.stop', 'daemon_pairing_stop', {}],
    ['pairing.pending', 'daemon_pairing_pending', {}],
    ['pairing.confirm', 'daemon_pairing_confirm', { accept: true, node_id: 'n1', device_name: 'Mei', code: '123456' }],
    ['devices.list', 'daemon_devices_list', { include_departed: true }],
    ['device.watermarks', 'daemon_device_watermarks', {}],
    ['device.revoke', 'daemon_device_revoke', { node_id: 'n1' }],
    ['device.rename', 'daemon_device_rename', { node_id: 'n1', name: 'Grandma' }],
    ['device.folder', 'daemon_device_folder', { node_id: 'n1' }],
    ['audit.list', 'daemon_audit_list', { limit: 500, visibility: 'user' }],
    ['timeline.page', 'daemon_timeline_page', { cursor: null, limit: 60 }],
    ['thumb.get', 'daemon_thumb_get', { hash: 'h1', size: 256 }],
    ['asset.original', 'daemon_asset_original', { hash: 'h1' }],
    ['asset.path', 'daemon_asset_path', { hash: 'h1' }],
  ];

  it('forwards each of the 17 methods to its command with the arguments unchanged', async () => {
    const fake = new FakeBridge();
    for (const command of Object.values(DAEMON_METHODS)) fake.answer(command, (args: unknown) => ({ command, echo: args }));
    const callDaemon = createDaemonCall(fake);
    expect(Object.keys(DAEMON_METHODS).sort()).toEqual(METHODS.map(([method]) => method).sort());
    for (const [method, command, args] of METHODS) {
      await expect(callDaemon(method, args), method).resolves.toEqual({ command, echo: args });
    }
    await expect(callDaemon('pairing.start')).resolves.toEqual({ command: 'daemon_pairing_start', echo: {} });
    expect(fake.calls).toEqual([...METHODS.map(([, command, args]) => ({ command, args })), { command: 'daemon_pairing_start', args: {} }]);
  });

  const refused = ['toString', 'constructor', '__proto__', 'hasOwnProperty', 'valueOf', 'config.set_library', 'daemon_status', ''];
  for (const method of refused) {
    it(`refuses ${JSON.stringify(method)} without invoking anything`, async () => {
      const fake = new FakeBridge();
      const result = createDaemonCall(fake)(method);
      await expect(result).rejects.toThrow(`daemon method not exposed to the webview: ${method}`);
      expect(fake.calls).toEqual([]);
    });
  }

  it('keeps the map frozen', () => {
    expect(Object.isFrozen(DAEMON_METHODS)).toBe(true);
    expect(() => {
      (DAEMON_METHODS as Record<string, unknown>)['toString'] = 'stop_daemon';
    }).toThrow();
  });
});
