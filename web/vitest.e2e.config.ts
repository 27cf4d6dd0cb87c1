import { defineConfig } from 'vitest/config';

// End-to-end runs drive the built page in Debian's chromium headless shell; each test has its own browser context.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 30_000,
    hookTimeout: 30_000,
    fileParallelism: false,
    // What a test polls for arrives in milliseconds; the patience is for a machine loaded many times over.
    expect: { poll: { timeout: 15_000 } },
  },
});
