import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

export default defineConfig({
  plugins: [svelte()],
  resolve: { conditions: ['browser'] },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    testTimeout: 10_000,
    hookTimeout: 10_000,
    restoreMocks: true,
    // Each file renders its own components on state of its own, so the files a worker runs one after
    // another share its loaded modules: loading them afresh for every file took twenty times as long
    // as the tests themselves.
    isolate: false,
  },
});
