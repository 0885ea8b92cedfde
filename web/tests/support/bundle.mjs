// The page's own TypeScript modules for unit tables: bundled by esbuild
// (the bundler under Vite) into one ES module and imported.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build } from "esbuild";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

export async function importSources(files) {
  const entry = files.map((f) => `export * from ${JSON.stringify("./" + f)};`).join("\n");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tulvo-web-unit-"));
  const out = path.join(dir, "bundle.mjs");
  try {
    await build({ stdin: { contents: entry, resolveDir: path.join(web, "src"), loader: "ts" }, bundle: true, format: "esm", platform: "node", outfile: out, logLevel: "error" });
    return await import(pathToFileURL(out).href);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
