import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";

// Two pages share one origin: the main window's and the tray quick panel's. Every emitted
// file carries an 8-character content hash, so a changed module gets a new name (and a new
// entry in the content policy's script hashes).
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        "tray-panel": resolve(import.meta.dirname, "tray-panel.html"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // ctest runs these beside the C++ suites on a busy machine: tests and their set-up hooks
    // (some load every language's bundle) get the same room.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
