// Debian's chromium driven by playwright-core: no browser is downloaded.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", "command -v " + name], { encoding: "utf8" }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error("chromium is not on PATH; run scripts/setup");
}

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    // The sandbox cannot start as root; anyone else keeps it.
    chromiumSandbox: process.getuid ? process.getuid() !== 0 : true,
    args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}

// A context with the browser's defaults, service workers included, as a
// user's browser has them.
export function newContext(browser, opts = {}) {
  return browser.newContext({ viewport: { width: 900, height: 600 }, ...opts });
}

export async function newPage(browser, opts = {}) {
  const context = await newContext(browser, opts);
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  return page;
}

export const artefacts = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../build/test-artefacts");

export async function screenshot(page, name) {
  fs.mkdirSync(artefacts, { recursive: true });
  const file = path.join(artefacts, name);
  await page.screenshot({ path: file });
  return file;
}

// A published task state with every field the page reads.
export function taskState(uuid, label, over = {}) {
  const base = {
    UUID: uuid,
    Config: { Uuid: uuid, Label: label, LeftURI: "fs:///home/me/" + label, RightURI: "fs:///backup/" + label, Direction: "Bi", Realtime: true, RealtimePaused: false, LoopInterval: "", HardInterval: "" },
    Status: 0,
    LastSyncTime: "0001-01-01T00:00:00Z",
    LastOpsTime: "0001-01-01T00:00:00Z",
    LeftInfo: { Connected: true, WatcherActive: false, LastConnection: "0001-01-01T00:00:00Z" },
    RightInfo: { Connected: true, WatcherActive: false, LastConnection: "0001-01-01T00:00:00Z" },
  };
  return { ...base, ...over, Config: { ...base.Config, ...(over.Config || {}) } };
}
