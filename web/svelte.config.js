import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The page is served from the executable's embedded file table, so the build
// is a plain folder of static files. CMake points VANTREL_WEB_OUT at the
// build tree; a bare `npm run build` writes ./build.
const out = process.env.VANTREL_WEB_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, precompress: false, strict: true }),
    // Scripts load one another by absolute path: the window serves the page
    // from the custom scheme's root and the test bridge from its own root.
    paths: { relative: false },
    // Nothing polls for a newer build: the page ships inside the executable.
    version: { pollInterval: 0 }
  }
};
