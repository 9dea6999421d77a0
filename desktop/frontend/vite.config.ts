// The front end's build and development server.
//
// `vite build` writes dist/ (or the folder given with --outDir): index.html
// and every other file under assets/ as <stem>-<8-character hash>.<ext>,
// the form the program's asset table takes. `npm run dev` serves the
// sources; with CORVANTA_BRIDGE set to a running desktop_bridge_host
// (http://127.0.0.1:PORT) the page gets that host's window.__corvanta and
// its /invoke and /events, so a plain browser reaches the real commands.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

const bridge = process.env.CORVANTA_BRIDGE;

// In the development server only: the bridge host's shim before any module.
function bridgeShim(): Plugin {
  return {
    name: "corvanta-bridge-shim",
    apply: "serve",
    transformIndexHtml: () => (bridge ? [{ tag: "script", attrs: { src: "/bridge-shim.js" }, injectTo: "head-prepend" }] : []),
  };
}

// The markdown renderer's build, which the answers the page keeps for the
// next start are kept for (src/markdown/kept.ts): named by the renderer's
// sources and the packages' exact versions, so that it is known without
// loading the renderer (a later start draws the kept answers before it is
// loaded), and a renderer that draws otherwise reads none of another's.
function markdownRenderer(): string {
  const hash = createHash("sha256");
  for (const file of ["src/markdown/render.ts", "src/markdown/blocks.ts", "src/markdown/purify.ts", "package-lock.json"])
    hash.update(readFileSync(new URL(file, import.meta.url)));
  return hash.digest("hex").slice(0, 16);
}

export default defineConfig({
  plugins: [react(), bridgeShim()],
  base: "/",
  define: { __MARKDOWN_RENDERER__: JSON.stringify(markdownRenderer()) },
  build: {
    assetsDir: "assets",
    // fonts stay files, never data addresses inside the style sheet
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 600,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
      },
    },
  },
  // the terminals' worker: a module, its files named as the others
  worker: {
    format: "es",
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
      },
    },
  },
  server: {
    port: 5599,
    strictPort: true,
    proxy: bridge ? { "/invoke": bridge, "/events": bridge, "/bridge-shim.js": bridge } : undefined,
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    testTimeout: 20000,
    // Worker threads start in a fraction of a forked process's time, and the
    // files of a worker share its modules (a fresh module graph for each
    // file was two thirds of the run's CPU): a test that needs a module
    // loaded afresh loads it after vi.resetModules(), and one that changes
    // a store or a global puts it back.
    pool: "threads",
    isolate: false,
  },
});
