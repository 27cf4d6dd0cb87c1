import { readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { DAEMON_METHODS } from './daemon';
import { PERMITTED, healthyScenario, releasesScope } from '../../e2e/fakeShell';
import { RELEASES_PAGE_URL } from '../components/update/updateFlow.svelte';

const ROOT = resolve(__dirname, '../..');

/** The shell's own command table, read from the header that the permission set is built from. */
function shellCommands(): string[] {
  const header = readFileSync(resolve(ROOT, '../config/permissions.h'), 'utf8');
  const table = /kCommands\s*=\s*\{([^}]*)\}/.exec(header);
  if (!table) throw new Error('no kCommands table in config/permissions.h');
  return [...table[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
}

const FRAMEWORK = ['app:version', 'event:listen', 'event:unlisten', 'dialog:message', 'opener:open_url', 'updater:check', 'window:start_dragging'];

function sources(dir: string, pattern: RegExp): string[] {
  return readdirSync(dir, { recursive: true, encoding: 'utf8' })
    .filter((name) => pattern.test(name) && !name.includes('node_modules'))
    .map((name) => readFileSync(join(dir, name), 'utf8'));
}

function named(texts: string[], pattern: RegExp): Set<string> {
  const found = new Set<string>();
  for (const text of texts) for (const m of text.matchAll(pattern)) found.add(m[1]);
  return found;
}

describe('the fake shell speaks the shell command table', () => {
  const commands = shellCommands();

  it('permits exactly the 54 shell commands and the framework operations', () => {
    expect(commands).toHaveLength(54);
    expect([...PERMITTED].sort()).toEqual([...commands, ...FRAMEWORK].sort());
  });

  it('has scenario answers, test answers and page calls only for commands the shell has', () => {
    const allowed = new Set([...commands, ...FRAMEWORK]);
    const e2e = sources(join(ROOT, 'e2e'), /\.ts$/);
    const page = sources(join(ROOT, 'src'), /\.(ts|svelte)$/).filter((t) => !t.includes("from 'vitest'"));
    const used = new Set([
      ...Object.keys(healthyScenario()),
      ...named(e2e, /\b(?:answer|callsOf)\(\s*'([^']+)'/g),
      ...named(e2e, /\bscenario\.([a-z_]+)\s*=/g),
      ...named(page, /\binvoke(?:<[^>]*>)?\(\s*'([^']+)'/g),
      ...Object.values(DAEMON_METHODS),
    ]);
    expect([...used].filter((name) => !allowed.has(name))).toEqual([]);
  });
});

describe('the releases page', () => {
  it('is an address below the one the shell\'s opener admits', () => {
    expect(RELEASES_PAGE_URL.startsWith(releasesScope())).toBe(true);
    expect(RELEASES_PAGE_URL).toBe(`${releasesScope()}latest`);
  });
});
