import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const here = resolve(__dirname);
const webRoot = resolve(here, '../..');
const repoRoot = resolve(webRoot, '..');

function raw(name: string): Buffer {
  return readFileSync(join(here, name));
}

function keysInOrder(text: string): string[] {
  return Object.keys(JSON.parse(text) as Record<string, string>);
}

function placeholders(text: string): string[] {
  return [...new Set(text.match(/\{[^{}]+\}/g) ?? [])].sort();
}

const desktop = {
  en: JSON.parse(raw('en.json').toString('utf8')) as Record<string, string>,
  zh: JSON.parse(raw('zh.json').toString('utf8')) as Record<string, string>,
};
const page = {
  en: JSON.parse(raw('page.en.json').toString('utf8')) as Record<string, string>,
  zh: JSON.parse(raw('page.zh.json').toString('utf8')) as Record<string, string>,
};

// Keys the shell looks up for itself, and those it names inside the errors it sends the page.
const SHELL_KEYS = [
  'ui.tray_open', 'ui.tray_export_logs', 'ui.stop_service', 'ui.tray_quit',
  'ui.install_location_required_title', 'ui.install_location_required_win', 'ui.library_missing_title',
  'ui.library_dir_unknown', 'ui.update_failed', 'ui.update_failed_file_locked',
  'ui.err_no_daemon', 'ui.err_daemon_unresponsive', 'ui.err_socket_name', 'ui.err_connect', 'ui.err_send',
  'ui.err_read_response', 'ui.err_not_json', 'ui.err_ipc_thread_spawn', 'ui.err_ipc_thread_exit',
  'ui.err_daemon_other_account', 'ui.err_daemon_not_ours', 'ui.err_worker_thread', 'ui.err_generic',
  'ui.err_sleep_fix_unsupported', 'ui.err_set_library', 'ui.err_library_private_failed',
  'ui.err_stop_while_relocating', 'ui.err_stop_mark_write', 'ui.err_stop_mark_clear', 'ui.err_stop_thread',
  'ui.err_respawn', 'ui.err_register_and_spawn', 'ui.err_kill_old', 'ui.err_restart',
  'ui.err_update_none', 'ui.err_update_version_changed', 'ui.err_update_publisher_rejected',
  'ui.err_update_not_downloaded', 'ui.err_pair_code_wrong', 'ui.err_phone_outdated', 'ui.err_desktop_outdated',
  'err.not_paired', 'err.not_authorized', 'err.unsupported', 'err.backup_failed', 'err.disk_full',
  'ui.err_sidecar_not_daemon', 'ui.err_sidecar_exit_code', 'ui.err_sidecar_version_timeout', 'ui.err_sidecar_spawn',
  'ui.err_sidecar_wait', 'ui.err_sidecar_args', 'ui.err_sidecar_killed', 'ui.err_sidecar_exited_early',
  'ui.err_sidecar_no_answer', 'ui.err_sidecar_read', 'ui.err_sidecar_missing',
];

function sourceFiles(dir: string, extensions: string[]): string[] {
  if (!existsSync(dir)) return [];
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    if (name === 'node_modules' || name === 'dist' || name.startsWith('.')) continue;
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sourceFiles(path, extensions));
    // Tests may name a missing key on purpose (the key-itself fallback), so only shipped sources count.
    else if (extensions.some((ext) => name.endsWith(ext)) && !/\.test\.|_test\./.test(name)) out.push(path);
  }
  return out;
}

function keyLiterals(files: string[]): Map<string, string> {
  const found = new Map<string, string>();
  for (const file of files) {
    for (const match of readFileSync(file, 'utf8').matchAll(/["'`]((?:ui|err|diag)\.[a-z0-9_.]*[a-z0-9])["'`]/g)) {
      found.set(match[1], file);
    }
  }
  return found;
}

describe('language catalogs', () => {
  it('hold the same 360 keys in the same order in both languages', () => {
    const en = keysInOrder(raw('en.json').toString('utf8'));
    const zh = keysInOrder(raw('zh.json').toString('utf8'));
    expect(en).toHaveLength(360);
    expect(zh).toEqual(en);
    expect(en[0]).toBe('diag.desktop.pairing');
    expect(en.filter((key) => key.startsWith('ui.'))).toHaveLength(359);
  });

  it('keep the families of keys at their sizes', () => {
    const keys = Object.keys({ ...desktop.en, ...page.en });
    const families: [RegExp, number][] = [
      [/^ui\.err_/, 62], [/^ui\.wizard_/, 41], [/^ui\.update_/, 23], [/^ui\.audit_/, 21], [/^ui\.pair_/, 18],
      [/^ui\.photos_/, 20], [/^ui\.library(_|$)/, 12], [/^ui\.restart_/, 12], [/^ui\.pending_/, 11],
      [/^ui\.blocked_/, 11], [/^ui\.device_/, 12], [/^ui\.time_/, 7], [/^ui\.weekday_/, 7], [/^err\./, 5],
      [/^ui\.tray_/, 5], [/^diag\./, 3],
    ];
    for (const [family, size] of families) {
      expect({ family: family.source, size: keys.filter((key) => family.test(key)).length }).toEqual({ family: family.source, size });
    }
    expect(keys).toHaveLength(399);
  });

  it('add the page table without overlapping the desktop catalog', () => {
    expect(Object.keys(page.zh)).toEqual(Object.keys(page.en));
    expect(Object.keys(page.en).sort()).toEqual(
      ['diag.online_direct', 'diag.pairing', 'err.backup_failed', 'err.disk_full', 'err.not_authorized',
        'err.not_paired', 'err.unsupported', 'ui.device_open_folder_of', 'ui.photo_view_large_at',
        'ui.photo_viewer_at', 'ui.photo_viewer', 'ui.photo_view_large_at_nth', 'ui.photo_view_large_nth', 'ui.video_viewer_at', 'ui.video_viewer',
        'ui.device_remove_of', 'ui.pair_copy_failed', 'ui.pair_copy_refused', 'ui.pending_read_failed', 'ui.faults_waiting',
        'ui.faults_close_all', 'ui.pair_copy_expired', 'ui.err_update_unreachable', 'ui.photos_count_unknown',
        'ui.wizard_service_body_task', 'ui.wizard_service_body_unknown', 'ui.photos_unavailable', 'ui.photos_more_failed', 'ui.pair_copy_expired_again', 'ui.photos_not_loaded',
        'ui.photos_more_when_running', 'ui.devices_last_known', 'ui.device_was_online',
        'ui.photo_load_failed', 'ui.viewer_service_stopped', 'ui.photos_more_waiting', 'ui.blocked_service_unreachable',
        'ui.blocked_service_unreachable_pill', 'ui.thumb_service_stopped'].sort(),
    );
    for (const key of Object.keys(page.en)) expect(desktop.en).not.toHaveProperty([key]);
  });

  it('name the same placeholders for a key in both languages', () => {
    for (const table of [desktop, page]) {
      for (const key of Object.keys(table.en)) {
        expect({ key, names: placeholders(table.zh[key]) }).toEqual({ key, names: placeholders(table.en[key]) });
      }
    }
  });

  it('are flat texts, UTF-8 without a byte-order mark, two-blank indent and CR LF line ends', () => {
    const cases = [
      { name: 'en.json', bytes: 27_417 },
      { name: 'zh.json', bytes: 25_865 },
    ];
    for (const c of cases) {
      const bytes = raw(c.name);
      expect({ name: c.name, size: bytes.length }).toEqual({ name: c.name, size: c.bytes });
      expect(bytes[0]).toBe(0x7b);
      const text = bytes.toString('utf8');
      expect(text.endsWith('}\r\n')).toBe(true);
      const lines = text.slice(0, -2).split('\r\n');
      expect(lines.some((line) => line.includes('\n'))).toBe(false);
      expect(lines.slice(1, -1).every((line) => /^ {2}"[^"]+": ".*",?$/.test(line))).toBe(true);
      for (const value of Object.values(JSON.parse(text) as Record<string, unknown>)) {
        expect(typeof value).toBe('string');
      }
    }
  });

  it('hold every key that the page and the shell name', () => {
    const all = { ...desktop.en, ...page.en };
    const pageKeys = keyLiterals(sourceFiles(join(webRoot, 'src'), ['.ts', '.svelte']));
    const shellKeys = keyLiterals(
      ['shell', 'framework', 'config'].flatMap((dir) => sourceFiles(join(repoRoot, dir), ['.cpp', '.h'])),
    );
    for (const key of SHELL_KEYS) shellKeys.set(key, 'the shell');
    const missing = [...pageKeys, ...shellKeys].filter(([key]) => !(key in all)).map(([key, where]) => `${key} (${where})`);
    expect(missing).toEqual([]);
    expect(pageKeys.size).toBeGreaterThan(20);
  });
});
