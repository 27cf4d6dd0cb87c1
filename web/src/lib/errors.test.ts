import { beforeEach, describe, expect, it, vi } from 'vitest';
import { codeOf, describeError, errorCodeText, errorKeyOf, errorText, isTransportError, startupErrorKey } from './errors';
import { translate } from './i18n';

const ui = (key: string, params: Record<string, unknown> = {}) => JSON.stringify({ key, params });

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('describeError', () => {
  const cases: {
    name: string;
    value: unknown;
    defaultKey?: string;
    key: string;
    text?: string;
    warning: string | null;
  }[] = [
    {
      name: 'innermost known error of a nested UiError text',
      value: ui('ui.err_daemon_unresponsive', { err: ui('ui.err_connect', { err: 'os error 2' }), path: 'tvx-svc' }),
      key: 'ui.err_connect',
      text: "Couldn't reach the background service, so this didn't finish.",
      warning: '[err]',
    },
    {
      name: 'plain time-out text falls back to the default',
      value: 'ipc timeout: status > 10s',
      defaultKey: 'ui.stop_failed',
      key: 'ui.stop_failed',
      text: "Backup couldn't be stopped. Try again.",
      warning: '[err] shown as',
    },
    {
      name: 'ui.err_generic never wins over the default',
      value: ui('ui.err_generic', { reason: 'boom' }),
      defaultKey: 'ui.revoke_failed',
      key: 'ui.revoke_failed',
      warning: '[err] shown as',
    },
    {
      name: 'a bare known key is shown without a warning',
      value: 'ui.wizard_daemon_not_started',
      key: 'ui.wizard_daemon_not_started',
      warning: null,
    },
    {
      name: 'a default key outside the table gives the generic text',
      value: new Error('daemon method not exposed to the webview: foo'),
      defaultKey: 'ui.not_a_key',
      key: 'ui.err_generic',
      text: "Something went wrong and the operation didn't finish. Try again.",
      warning: '[err] shown as',
    },
    {
      name: 'an unknown nested key is inserted as its JSON text',
      value: ui('ui.err_library_private_failed', { err: ui('ui.err_nobody_knows', {}) }),
      key: 'ui.err_library_private_failed',
      text: `Couldn't make this folder private to you, so the photo library location wasn't changed: ${ui('ui.err_nobody_knows', {})}. Choose a folder you created.`,
      warning: '[err]',
    },
    {
      name: 'parameters of the shown key are filled',
      value: ui('ui.err_relocate_no_space', { free: '1 GB', need: '5 GB', short: '4 GB' }),
      key: 'ui.err_relocate_no_space',
      text: 'Not enough space at the new location: the library needs about 5 GB, but only 1 GB is free — 4 GB short. Choose another location or free up space first.',
      warning: '[err]',
    },
    {
      name: 'a nested generic error is translated as a parameter',
      value: ui('ui.relocate_failed', { err: ui('ui.err_generic', {}) }),
      key: 'ui.relocate_failed',
      text: "The photo library didn't move and is still in its old location: Something went wrong and the operation didn't finish. Try again.",
      warning: '[err]',
    },
    {
      name: 'a UiError object, not only its text',
      value: { key: 'err.not_paired', params: { reason: 'not_paired' } },
      key: 'err.not_paired',
      warning: '[err]',
    },
    {
      name: 'a parameter that is a bare known key counts as nested',
      value: ui('ui.err_respawn', { err: 'ui.err_sidecar_missing' }),
      key: 'ui.err_sidecar_missing',
      warning: '[err]',
    },
    {
      name: 'first sibling wins',
      value: ui('ui.err_generic', { a: ui('ui.err_send'), b: ui('ui.err_not_json') }),
      key: 'ui.err_send',
      warning: '[err]',
    },
    {
      name: 'JSON-looking text that does not parse is plain',
      value: '{not json',
      key: 'ui.err_generic',
      warning: '[err] shown as',
    },
    {
      name: 'blanks before the brace make a plain text',
      value: ` ${ui('ui.err_connect')}`,
      defaultKey: 'ui.open_failed',
      key: 'ui.open_failed',
      warning: '[err] shown as',
    },
    {
      name: 'an inherited member name is no key',
      value: 'constructor',
      key: 'ui.err_generic',
      warning: '[err] shown as',
    },
    { name: 'null', value: null, key: 'ui.err_generic', warning: '[err] shown as' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = describeError(c.value, c.defaultKey);
      expect(got.key).toBe(c.key);
      expect(got.code).toBe(codeOf(c.key));
      if (c.text !== undefined) expect(got.text).toBe(c.text);
      if (c.warning === null) {
        expect(warn).not.toHaveBeenCalled();
      } else {
        expect(warn).toHaveBeenCalledTimes(1);
        expect(warn.mock.calls[0][0]).toBe(c.warning);
        expect(warn.mock.calls[0][2]).toBe('raw:');
        expect(warn.mock.calls[0][3]).toBe(c.value);
      }
    });
  }

  it('errorText and errorCodeText', () => {
    expect(errorText('ui.err_update_none')).toBe('No update is available. Check for updates again.');
    expect(errorCodeText(describeError(ui('ui.err_connect')))).toBe('Error code: connect');
  });
});

describe('codeOf', () => {
  const cases = [
    ['ui.err_connect', 'connect'],
    ['err.disk_full', 'disk_full'],
    ['ui.update_failed', 'update_failed'],
    ['ui.err_generic', 'generic'],
    ['diag.pairing', 'diag.pairing'],
  ];
  for (const [key, code] of cases) it(key, () => expect(codeOf(key)).toBe(code));
});

describe('errorKeyOf, isTransportError, startupErrorKey', () => {
  it('errorKeyOf reads the key of a UiError it is or holds, nothing else', () => {
    const cases: [unknown, string | null][] = [
      [ui('ui.err_pair_code_wrong'), 'ui.err_pair_code_wrong'],
      [{ key: 'ui.err_x' }, 'ui.err_x'],
      ['ui.err_pair_code_wrong', null],
      ['{broken', null],
      [undefined, null],
    ];
    for (const [value, want] of cases) expect(errorKeyOf(value)).toBe(want);
  });

  it('isTransportError knows the eight link failures', () => {
    const transport = ['ui.err_socket_name', 'ui.err_connect', 'ui.err_send', 'ui.err_read_response',
      'ui.err_daemon_unresponsive', 'ui.err_ipc_thread_spawn', 'ui.err_ipc_thread_exit', 'ui.err_not_json'];
    for (const key of transport) expect(isTransportError(key)).toBe(true);
    for (const key of ['ui.err_no_daemon', 'ui.err_restart', 'ui.err_generic']) expect(isTransportError(key)).toBe(false);
  });

  it('startupErrorKey', () => {
    const cases: { value: { key?: unknown; detail?: unknown } | null; want: string | null; warns: boolean }[] = [
      { value: { key: 'ui.err_no_daemon', detail: '' }, want: 'ui.err_no_daemon', warns: false },
      { value: { key: 'ui.err_unknown_thing', detail: null }, want: null, warns: false },
      { value: { key: null, detail: '  panic: disk  ' }, want: null, warns: true },
      { value: null, want: null, warns: false },
    ];
    for (const c of cases) {
      warn.mockClear();
      expect(startupErrorKey(c.value)).toBe(c.want);
      expect(warn.mock.calls.length > 0).toBe(c.warns);
      if (c.warns) expect(warn.mock.calls[0]).toEqual(['[daemon startup] stderr:', 'panic: disk']);
    }
  });
});

describe('translate of the error code line', () => {
  it('uses the code placeholder', () => expect(translate('ui.err_code', { code: 'x' })).toBe('Error code: x'));
});
