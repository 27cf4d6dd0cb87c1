import { afterEach, describe, expect, it, vi } from 'vitest';
import { chooseLanguage, fill } from './i18n';

describe('chooseLanguage', () => {
  const cases: { name: string; stored: string | null | Error; tag: string; want: 'zh' | 'en' }[] = [
    { name: 'stored en wins over a Chinese web view', stored: 'en', tag: 'zh-CN', want: 'en' },
    { name: 'stored zh wins over an English web view', stored: 'zh', tag: 'en-US', want: 'zh' },
    { name: 'stored zh-CN counts as system', stored: 'zh-CN', tag: 'en-US', want: 'en' },
    { name: 'stored ZH counts as system', stored: 'ZH', tag: 'ja-JP', want: 'en' },
    { name: 'stored system follows the tag', stored: 'system', tag: 'zh-TW', want: 'zh' },
    { name: 'empty stored value follows the tag', stored: '', tag: 'ZH-hk', want: 'zh' },
    { name: 'nothing stored, tag zh-Hans-CN', stored: null, tag: 'zh-Hans-CN', want: 'zh' },
    { name: 'nothing stored, tag ja-JP', stored: null, tag: 'ja-JP', want: 'en' },
    { name: 'nothing stored, empty tag', stored: null, tag: '', want: 'en' },
    { name: 'unreadable storage follows the tag', stored: new Error('denied'), tag: 'zh-CN', want: 'zh' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const read = () => {
        if (c.stored instanceof Error) throw c.stored;
        return c.stored;
      };
      expect(chooseLanguage(read, c.tag)).toBe(c.want);
    });
  }
});

describe('fill', () => {
  const cases = [
    { name: 'every occurrence', text: '{n} and {n}', params: { n: 3 }, want: '3 and 3' },
    { name: 'missing parameter keeps its placeholder', text: '{from} → {to}', params: { from: '1.0' }, want: '1.0 → {to}' },
    { name: 'parameter without placeholder', text: 'plain', params: { n: 1 }, want: 'plain' },
    { name: 'values as text', text: '{a}|{b}|{c}|{d}', params: { a: 1.5, b: true, c: false, d: null }, want: '1.5|true|false|null' },
    { name: 'dollar patterns are inserted as they are', text: 'x {v} y', params: { v: "$& $1 $$ $'" }, want: "x $& $1 $$ $' y" },
    { name: 'a value holding a later placeholder is not filled again', text: '{from} → {to}', params: { from: '{to}', to: '2' }, want: '{to} → 2' },
    { name: 'braces in a value', text: 'Renamed to {name}', params: { name: '{weird}' }, want: 'Renamed to {weird}' },
  ];
  for (const c of cases) {
    it(c.name, () => expect(fill(c.text, c.params)).toBe(c.want));
  }
});

describe('translate in each language', () => {
  afterEach(() => {
    localStorage.clear();
    vi.resetModules();
  });

  async function load(language: 'zh' | 'en') {
    localStorage.setItem('tolvane.ui_language', language);
    vi.resetModules();
    return import('./i18n');
  }

  const cases = [
    { lang: 'en', key: 'ui.paired_count', params: { n: 3 }, want: 'Paired devices: 3' },
    { lang: 'zh', key: 'ui.paired_count', params: { n: 3 }, want: '已配对设备 3 台' },
    { lang: 'en', key: 'ui.restart_service_ok', params: { from: '0.9.0' }, want: 'Background service restarted: 0.9.0 → {to}' },
    { lang: 'zh', key: 'ui.nav_devices', params: {}, want: '家人与设备' },
    { lang: 'en', key: 'err.disk_full', params: {}, want: "The computer's disk is full. Backup is paused." },
    { lang: 'zh', key: 'diag.pairing', params: {}, want: '正在配对…' },
    { lang: 'en', key: 'ui.no_such_key', params: { n: 1 }, want: 'ui.no_such_key' },
    { lang: 'en', key: 'toString', params: {}, want: 'toString' },
    { lang: 'en', key: 'ui.tray_hint_body', params: {}, want: 'Closing the window doesn\'t stop backups.\n\nTo quit Tolvane, right-click the Tolvane icon at the bottom right of the taskbar and choose "Quit App".' },
  ] as const;
  for (const c of cases) {
    it(`${c.lang} ${c.key}`, async () => {
      const i18n = await load(c.lang);
      expect(i18n.currentLanguage()).toBe(c.lang);
      expect(i18n.translate(c.key, c.params)).toBe(c.want);
    });
  }

  it('hasKey takes only own keys of the current table', async () => {
    const i18n = await load('en');
    const cases: [unknown, boolean][] = [
      ['ui.err_connect', true],
      ['err.not_paired', true],
      ['constructor', false],
      ['__proto__', false],
      [42, false],
      [null, false],
    ];
    for (const [value, want] of cases) expect({ value, has: i18n.hasKey(value) }).toEqual({ value, has: want });
  });
});
