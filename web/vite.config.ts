import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { FILES } from "./scripts/files.mjs";

// The agent serves fixed file names (its box and the service worker's
// precache list name them), so the bundler's hashing is replaced by them.
const fonts: Record<string, string> = {
  "roboto-latin-300-normal.woff": FILES.fontLight,
  "roboto-latin-400-normal.woff": FILES.fontRegular,
  "roboto-latin-500-normal.woff": FILES.fontMedium,
};

export default defineConfig({
  plugins: [react()],
  base: "/",
  server: { port: 3000 },
  build: {
    outDir: "build",
    emptyOutDir: true,
    sourcemap: true,
    cssCodeSplit: false,
    modulePreload: false,
    target: "es2020",
    chunkSizeWarningLimit: 4096,
    // Only the logo goes inline (into the style sheet); fonts stay files.
    assetsInlineLimit: (file: string) => file.endsWith(".png"),
    rollupOptions: {
      input: "src/main.tsx",
      output: {
        entryFileNames: FILES.main,
        chunkFileNames: FILES.vendor,
        manualChunks(id: string) {
          return id.includes("node_modules") ? "vendor" : undefined;
        },
        assetFileNames(info) {
          const name = (info.names && info.names[0]) || "";
          if (name.endsWith(".css")) return FILES.css;
          if (fonts[name]) return fonts[name];
          throw new Error("unexpected asset " + name);
        },
      },
    },
  },
});
