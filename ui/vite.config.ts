import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { resolve } from 'node:path';

// The application build goes to dist/, which the client embeds. The component gallery is a
// separate build (GALLERY=1) so it never ships inside the client.
const gallery = process.env.GALLERY === '1';

export default defineConfig({
  plugins: [svelte({ configFile: resolve(__dirname, 'svelte.config.js') })],
  base: './',
  root: gallery ? resolve(__dirname, 'gallery') : __dirname,
  // The application icon is served as /favicon.png; the gallery has no use for it.
  publicDir: gallery ? false : resolve(__dirname, 'public'),
  resolve: { alias: { $lib: resolve(__dirname, 'src/lib') } },
  build: {
    outDir: gallery ? resolve(__dirname, 'build-gallery') : resolve(__dirname, 'dist'),
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    // Neither page preloads modules, so a shared polyfill chunk would be a request for nothing.
    modulePreload: { polyfill: false },
    // The main page, and the page of the small floating speed window (shipped, not opened).
    rollupOptions: gallery
      ? undefined
      : { input: { index: resolve(__dirname, 'index.html'), speed: resolve(__dirname, 'speed.html') } },
  },
  // Tests also read what they share with the native side (fixtures, the native sources' message keys).
  server: process.env.VITEST ? { fs: { allow: [resolve(__dirname, '..')] } } : undefined,
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/setup.ts'],
  },
});
