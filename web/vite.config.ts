import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';
import { pageAssets } from './scripts/page-assets.js';

export default defineConfig({
  plugins: [sveltekit(), pageAssets()],
  build: {
    // The page runs offline from the executable: no module preload polyfill
    // reaching for anything, and one style sheet per node.
    modulePreload: { polyfill: false }
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node'
  }
});
