/// <reference types="vitest" />
import { defineConfig } from 'vite';
import { readFileSync } from 'node:fs';

// The build number compiled into the code is the one the manifest ships with (bundle_ack). The
// update tests build a next version of the page from a manifest of their own.
const manifestFile = process.env.TEVRA_BUNDLE_MANIFEST || new URL('./public/bundle-manifest.json', import.meta.url);
const manifest = JSON.parse(readFileSync(manifestFile, 'utf8')) as {
  version: string;
  build: number;
};

export default defineConfig({
  define: {
    __TEVRA_BUILD__: JSON.stringify(manifest.build),
    __TEVRA_VERSION__: JSON.stringify(manifest.version),
  },
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  resolve: { dedupe: ['preact'] },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsDir: 'static',
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'happy-dom',
    environmentOptions: {
      happyDOM: {
        settings: {
          disableIframePageLoading: true,
          disableCSSFileLoading: true,
          handleDisabledFileLoadingAsSuccess: true,
          disableJavaScriptFileLoading: true,
          disableJavaScriptEvaluation: true,
          disableComputedStyleRendering: true,
        },
      },
    },
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // Component tests render whole screens; on a machine busy with a build a screen can take
    // seconds to mount, so the bound sits far above an unloaded run's tens of milliseconds.
    testTimeout: 60_000,
  },
});
