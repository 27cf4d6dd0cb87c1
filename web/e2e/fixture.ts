import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, expect } from 'vitest';
import { ARTIFACTS, FakeShell, closeBrowser, healthyScenario, type Scenario } from './fakeShell';

export type OpenOptions = NonNullable<Parameters<FakeShell['open']>[0]>;

/**
 * The fixture of one end-to-end file: `open` starts the page against a fake shell and waits until
 * it has mounted. After each test the fatal-error guard must have shown nothing, and the shell is
 * closed; after the file, the browser.
 */
export function useShell() {
  let current: FakeShell | null = null;

  async function close(): Promise<void> {
    const shell = current;
    current = null;
    if (!shell) return;
    try {
      expect(await shell.fatalBlocks()).toEqual([]);
    } finally {
      await shell.close();
    }
  }

  afterEach(close);
  afterAll(() => closeBrowser());

  return {
    async open(scenario: Scenario = healthyScenario(), options: OpenOptions = {}) {
      await close();
      const shell = new FakeShell(scenario);
      current = shell;
      const page = await shell.open(options);
      // The frame or the wizard: either is a main element, present once the page has mounted.
      await page.locator('main').first().waitFor();
      return { shell, page };
    },
    /** Ends the current test's shell early, with the same check as after the test. */
    close,
  };
}

/** Saves a screenshot to the artifacts folder (not committed). */
export async function shot(page: Page, name: string): Promise<void> {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}
