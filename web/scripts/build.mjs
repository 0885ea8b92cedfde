// The C++ build's step for the web interface: installs the locked packages
// from the local npm cache when they are missing or stale, and rebuilds only
// when an input changed (every build folder of the project shares web/build).
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { ALL_FILES } from "./files.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const modules = path.join(root, "node_modules");
const stampFile = path.join(modules, ".tulvo-web-build");
const lockDir = path.join(root, ".build-lock");
const npm = process.platform === "win32" ? "npm.cmd" : "npm";

function run(args) {
  execFileSync(npm, args, { cwd: root, stdio: "inherit" });
}

function inputsHash() {
  const h = crypto.createHash("sha256");
  const add = (rel) => {
    const p = path.join(root, rel);
    const st = fs.statSync(p);
    if (st.isDirectory()) {
      for (const e of fs.readdirSync(p).sort()) add(rel + "/" + e);
      return;
    }
    h.update(rel + "\0");
    h.update(fs.readFileSync(p));
  };
  ["package.json", "package-lock.json", "tsconfig.json", "vite.config.ts", "scripts", "src", "../src/tulvo-sync/i18n/files"].forEach(add);
  return h.digest("hex");
}

function lock() {
  const until = Date.now() + 10 * 60 * 1000;
  for (;;) {
    try {
      fs.mkdirSync(lockDir);
      return;
    } catch (e) {
      if (e.code !== "EEXIST") throw e;
      // A lock older than the longest build is left over from a killed one.
      const age = Date.now() - fs.statSync(lockDir).mtimeMs;
      if (age > 10 * 60 * 1000) fs.rmSync(lockDir, { recursive: true, force: true });
      if (Date.now() > until) throw new Error("web build: " + lockDir + " is held by another build");
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200);
    }
  }
}

lock();
try {
  const installed = path.join(modules, ".package-lock.json");
  const lockFile = path.join(root, "package-lock.json");
  if (!fs.existsSync(installed) || fs.statSync(installed).mtimeMs < fs.statSync(lockFile).mtimeMs) {
    try {
      run(["ci", "--offline", "--no-audit", "--no-fund"]);
    } catch {
      throw new Error("web build: the locked npm packages are not in the local cache; run scripts/setup");
    }
  }
  const hash = inputsHash();
  const built = ALL_FILES.every((f) => fs.existsSync(path.join(root, "build", f)));
  const previous = fs.existsSync(stampFile) ? fs.readFileSync(stampFile, "utf8") : "";
  // No process.exit() inside the try: it would skip the finally and leave
  // the lock to hold up the next build folder's step.
  if (!(built && previous === hash)) {
    run(["run", "build"]);
    fs.writeFileSync(stampFile, hash);
  }
} finally {
  fs.rmSync(lockDir, { recursive: true, force: true });
}
