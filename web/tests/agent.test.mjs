// Smoke test against the real agent: two folder tasks in temporary folders,
// driven from the interface the agent itself serves.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launch, newPage, screenshot } from "./support/browser.mjs";
import { agentExe, configure, eventually, haveAgent, startAgent, stopAgent } from "./support/realAgent.mjs";

// Every file of that name below a folder.
function findFiles(dir, name, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) findFiles(p, name, out);
    else if (e.name === name) out.push(p);
  }
  return out;
}

// The synced files of a folder, without the agent's own hidden ones.
const files = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => !n.startsWith(".")) : []);

describe("real agent", { skip: haveAgent ? false : "no agent at " + agentExe }, () => {
  let browser, home, agent, url;
  const dirs = {};
  before(async () => {
    browser = await launch();
    home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "tulvo-web-")));
    for (const d of ["a-left", "a-right", "b-left", "b-right"]) {
      dirs[d] = path.join(home, d);
      fs.mkdirSync(dirs[d]);
    }
    agent = await startAgent(home);
    url = `http://localhost:${agent.port}`;
    const task = (label, l, r) => ({ Label: label, LeftURI: "fs://" + dirs[l], RightURI: "fs://" + dirs[r], Direction: "Bi", Realtime: false, SelectiveRoots: [] });
    await configure(agent.port, [task("alpha", "a-left", "a-right"), task("beta", "b-left", "b-right")]);
  });
  after(async () => {
    await browser?.close();
    await stopAgent(agent);
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test("cards, Sync Now, the activities of both tasks and the paged dialog", async () => {
    const page = await newPage(browser);
    try {
      await page.goto(url + "/tasks");
      const cards = page.locator(".task-card");
      await cards.nth(1).waitFor({ timeout: 30000 });
      const alpha = cards.filter({ hasText: "a-left" });
      const beta = cards.filter({ hasText: "b-left" });
      await alpha.locator(".action-loop:not([disabled])").waitFor({ timeout: 30000 });
      await beta.locator(".action-loop:not([disabled])").waitFor({ timeout: 30000 });

      // 25 new files in a new folder, synced by the button.
      fs.mkdirSync(path.join(dirs["a-left"], "big"));
      for (let i = 0; i < 25; i++) fs.writeFileSync(path.join(dirs["a-left"], "big", `f${String(i).padStart(2, "0")}.txt`), "x".repeat(i + 1));
      await alpha.locator(".action-loop").click();
      await eventually(() => files(path.join(dirs["a-right"], "big")).length === 25, "the 25 files on the right");

      // Six rounds on beta, one new file each, for more than one dialog page.
      for (let i = 0; i < 6; i++) {
        fs.writeFileSync(path.join(dirs["b-left"], `round${i}.txt`), String(i));
        await beta.locator(".action-loop:not([disabled])").waitFor({ timeout: 30000 });
        await beta.locator(".action-loop").click();
        await eventually(() => files(dirs["b-right"]).includes(`round${i}.txt`), "round " + i);
        // Patches keyed by whole seconds: keep rounds in seconds of their own.
        await new Promise((r) => setTimeout(r, 1100));
      }

      await page.locator('.nav-item[data-path="/"]').click();
      const sections = page.locator(".activity-section");
      await sections.nth(1).waitFor({ timeout: 30000 });
      const alphaSection = sections.filter({ hasText: "a-left" });
      await alphaSection.getByText("... showing 20 out of 25 operations.").waitFor({ timeout: 30000 });
      assert.equal(await alphaSection.getByText(/^f\d\d\.txt$/).count(), 20);
      await sections.filter({ hasText: "b-left" }).getByText("round5.txt").waitFor();

      // A file moved to another folder and one renamed in place.
      fs.mkdirSync(path.join(dirs["a-left"], "other"));
      fs.renameSync(path.join(dirs["a-left"], "big", "f00.txt"), path.join(dirs["a-left"], "other", "f00.txt"));
      fs.renameSync(path.join(dirs["a-left"], "big", "f01.txt"), path.join(dirs["a-left"], "big", "renamed.txt"));
      await page.locator('.nav-item[data-path="/tasks"]').click();
      await alpha.locator(".action-loop:not([disabled])").waitFor({ timeout: 30000 });
      await alpha.locator(".action-loop").click();
      await eventually(() => files(path.join(dirs["a-right"], "other")).includes("f00.txt") && files(path.join(dirs["a-right"], "big")).includes("renamed.txt"), "the moves on the right");
      await page.locator('.nav-item[data-path="/"]').click();
      await alphaSection.locator(".patch-label", { hasText: "f00.txt → other/" }).waitFor({ timeout: 30000 });
      await alphaSection.locator(".patch-label", { hasText: "f01.txt → renamed.txt" }).waitFor();
      await screenshot(page, "activities-real-agent.png");

      await page.locator('.nav-item[data-path="/tasks"]').click();
      await beta.locator(".last-ops").click();
      const dialog = page.locator(".patch-dialog");
      const entries = dialog.locator(".patch-entry");
      await entries.nth(4).waitFor({ timeout: 30000 });
      assert.equal(await entries.count(), 5);
      await entries.nth(0).getByText("round5.txt").waitFor();
      await dialog.getByText("Load more").click();
      await entries.nth(5).waitFor();
      assert.ok((await entries.count()) >= 6);
    } finally {
      await page.context().close();
    }
  });

  test("the editor: the folder browser on real folders, a folder made on disk, and the saved task syncs", async () => {
    fs.mkdirSync(path.join(home, ".hidden-dir"));
    fs.mkdirSync(path.join(home, "visible-dir"));
    const page = await newPage(browser);
    try {
      await page.goto(url + "/tasks/create");
      await page.locator(".agent-modal").waitFor({ state: "detached" });
      await page.waitForFunction(() => !!document.querySelector(".picker-path-right input")?.value, null, { timeout: 30000 });
      const target = await page.locator(".picker-path-right input").inputValue();
      assert.ok(target.startsWith(home + "/"), "the default folder is in the home: " + target);

      await page.locator(".editor-left .kind-link").click();
      await page.locator(".picker-kind-left").click();
      await page.getByRole("option", { name: "Your Computer" }).click();
      await page.locator(".picker-path-left input").click();
      const dialog = page.locator(".tree-dialog");
      // Down to the home, one folder at a time.
      const segments = home.split("/").filter((x) => x);
      for (let i = 1; i <= segments.length; i++) {
        const p = "/" + segments.slice(0, i).join("/");
        const node = dialog.locator(`.tree-node[data-path="${p}"]`);
        await node.waitFor({ timeout: 30000 });
        if (i < segments.length || (await node.getAttribute("aria-expanded")) !== "true") await node.locator(".tree-expand").click();
      }
      await dialog.locator(`.tree-node[data-path="${home}/visible-dir"]`).waitFor({ timeout: 30000 });
      const listed = await dialog.locator(`.tree-group[data-path="${home}"] > .tree-group`).evaluateAll((els) => els.map((e) => e.dataset.path));
      assert.ok(listed.includes(home + "/a-left"), listed.join(" "));
      assert.deepEqual(listed.filter((p) => path.basename(p).startsWith(".")), [], "no dot-entries");
      assert.ok(fs.existsSync(path.join(home, ".hidden-dir")));

      await dialog.locator(`.tree-group[data-path="${home}"] > .tree-create`).click();
      await dialog.locator(".tree-create-name input").fill("made-here");
      await dialog.locator("button.tree-create-confirm").click();
      const made = dialog.locator(`.tree-node[data-path="${home}/made-here"]`);
      await made.waitFor({ timeout: 30000 });
      assert.ok(fs.statSync(path.join(home, "made-here")).isDirectory());
      await made.locator(".tree-title").click();
      await dialog.locator("button.tree-select").click();
      await page.waitForFunction((want) => document.querySelector(".picker-path-left input")?.value === want, home + "/made-here");

      fs.writeFileSync(path.join(home, "made-here", "hello.txt"), "hello from the editor");
      await page.locator("button.editor-save").click();
      await page.waitForURL(url + "/");
      await eventually(() => fs.existsSync(path.join(target, "hello.txt")), "the file on the other side", 60000);
      assert.equal(fs.readFileSync(path.join(target, "hello.txt"), "utf8"), "hello from the editor");
      await page.locator('.nav-item[data-path="/tasks"]').click();
      await page.locator(".task-card").filter({ hasText: "made-here" }).waitFor({ timeout: 30000 });
    } finally {
      await page.context().close();
    }
  });

  test("settings saved from the page reach config.json; the logs page shows coloured agent lines; About shows the version", async () => {
    const page = await newPage(browser);
    page.on("dialog", (d) => d.accept());
    try {
      await page.goto(url + "/settings");
      const maxAge = page.locator(".settings-MaxAgeDays input");
      await page.waitForFunction(() => !!document.querySelector(".settings-MaxAgeDays input")?.value, null, { timeout: 30000 });
      await maxAge.fill("12");
      await page.locator(".settings-MaxFilesNumber input").fill("3");
      await page.locator(".settings-save").first().click();
      await eventually(() => {
        for (const f of findFiles(home, "config.json")) {
          try {
            const c = JSON.parse(fs.readFileSync(f, "utf8"));
            if (c.Logs && c.Logs.MaxAgeDays === 12 && c.Logs.MaxFilesNumber === 3) return true;
          } catch {
            // being written
          }
        }
        return false;
      }, "the settings in config.json").catch((e) => {
        throw new Error(e.message + ": " + findFiles(home, "config.json").map((f) => f + " " + fs.readFileSync(f, "utf8")).join("\n"));
      });

      await page.goto(url + "/logs");
      const info = page.locator(".log-block").getByText("INFO", { exact: true }).first();
      await info.waitFor({ timeout: 30000 });
      assert.equal(await info.evaluate((e) => getComputedStyle(e).color), "rgb(0, 0, 170)");
      assert.equal(await page.locator(".log-block").evaluate((e) => e.textContent.includes("\x1b")), false, "no raw escape sequences");

      const version = /\((\d+\.\d+\.\d+[^)]*)\)/.exec(execFileSync(agentExe, ["version"], { encoding: "utf8" }))[1];
      await page.locator('.nav-item[data-path="/about"]').click();
      await page.locator(".about-version-text").getByText("TulvoSync - " + version).waitFor({ timeout: 30000 });
      await screenshot(page, "about-real-agent.png");
    } finally {
      await page.context().close();
    }
  });
});
