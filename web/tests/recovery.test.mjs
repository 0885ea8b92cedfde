// A task that could not start, brought back from its card once what it
// missed is there: the real agent, a real folder created by the user.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launch, newPage, screenshot } from "./support/browser.mjs";
import { agentExe, eventually, haveAgent, startAgent, stopAgent } from "./support/realAgent.mjs";

let browser, home, agent;
before(async () => {
  if (haveAgent) browser = await launch();
});
after(async () => {
  await browser?.close();
  await stopAgent(agent);
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("Retry brings back a task whose folder was missing", { skip: haveAgent ? false : "no agent at " + agentExe }, async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "tulvo-web-")));
  const left = path.join(home, "left"), right = path.join(home, "right");
  fs.mkdirSync(left);
  fs.writeFileSync(path.join(left, "kept.txt"), "kept");
  // Configured before the agent starts, its right folder not there yet.
  const data = path.join(home, ".config/Dovra/tulvo-sync");
  fs.mkdirSync(data, { recursive: true });
  const task = { Uuid: "task-missing", Label: "Missing", LeftURI: "fs://" + left, RightURI: "fs://" + right, Direction: "Bi", Realtime: true };
  fs.writeFileSync(path.join(data, "config.json"), JSON.stringify({ Tasks: [task] }));
  agent = await startAgent(home);

  const page = await newPage(browser);
  try {
    await page.goto(`http://localhost:${agent.port}/tasks`);
    const card = page.locator('.task-card[data-uuid="task-missing"]');
    await card.locator(".task-status").getByText("Errors detected").waitFor({ timeout: 30000 });
    const retry = card.locator('.action-loop[aria-label="Retry Now"]');
    await retry.waitFor();
    assert.ok(await retry.isEnabled(), "Retry is usable while the task is in error");

    fs.mkdirSync(right);
    await retry.click();
    // Idle again, both sides connected: the main button is "Sync Now", enabled.
    await card.locator('.action-loop[aria-label="Sync Now"]:not([disabled])').waitFor({ timeout: 30000 });
    await eventually(() => fs.existsSync(path.join(right, "kept.txt")), "kept.txt on the right");
    assert.equal(fs.readFileSync(path.join(right, "kept.txt"), "utf8"), "kept");
    assert.equal(await card.locator(".task-status").getByText("Errors detected").count(), 0);
    await screenshot(page, "task-recovered.png");
  } catch (e) {
    console.error(agent.output());
    throw e;
  } finally {
    await page.context().close();
  }
});
