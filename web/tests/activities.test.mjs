// The activities page and the last-operations dialog against a fake agent
// that answers the patch route with scripted journals.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeAgent } from "./support/fakeAgent.mjs";
import { launch, newPage, screenshot, taskState } from "./support/browser.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const now = Math.floor(Date.now() / 1000);
const file = (path, op) => ({ Base: path.split("/").pop(), Node: { Path: path, Type: 1 }, ...op });
const folder = (path, children, op = {}) => ({ Base: path.split("/").pop() || "", Node: { Path: path, Type: 2 }, Children: children, ...op });
const transfer = (dir = 0) => ({ DataOperation: { OpType: 0, Dir: dir } });
const patch = (children, extra = {}) => ({ Root: folder("", children), Stats: { Type: "TreePatch", Processed: { Total: children.length } }, ...extra });
// The agent's answer: an object keyed by whole seconds, written by hand so
// that a key may repeat as it does for patches of the same second.
const answer = (entries) => "{" + entries.map(([stamp, p]) => JSON.stringify(String(stamp)) + ":" + JSON.stringify(p)).join(",") + "}";

async function open(agent, path, fn) {
  const page = await newPage(browser);
  try {
    await page.goto(agent.url + path);
    await page.locator(".agent-modal").waitFor({ state: "detached" });
    await fn(page);
  } finally {
    await page.context().close();
  }
}

describe("activities", () => {
  test("the newest patch of every task, newest task first, in flat rows", async () => {
    const agent = await new FakeAgent().start();
    const older = taskState("older", "older");
    const newer = taskState("newer", "newer", { Config: { RightURI: "https://files.example.com/ws/newer", Direction: "Right" } });
    const broken = taskState("broken", "broken");
    agent.states = [older, newer, broken];
    // A patch made on the right side: its transfers go up.
    agent.patches.older = answer([[now - 3600, patch([file("from-right.txt", transfer(0))], { Stats: { Source: older.Config.RightURI, Processed: { Total: 1 } } })]]);
    const big = folder("big", Array.from({ length: 25 }, (_, i) => file(`big/f${String(i).padStart(2, "0")}.txt`, transfer())));
    const deep = folder("x", [folder("x/y", [folder("x/y/z", [file("x/y/z/file.txt", transfer())])])]);
    const moves = folder("a", [
      folder("a/b", [
        file("a/b/file.txt", { PathOperation: { OpType: 4 }, MoveTargetPath: "c/file.txt" }),
        file("a/b/file2.txt", { PathOperation: { OpType: 4 }, MoveTargetPath: "a/b/other.txt" }),
        file("a/b/gone.txt", { PathOperation: { OpType: 5 } }),
      ]),
    ]);
    agent.patches.newer = answer([[now - 60, patch([big, deep, moves])]]);
    agent.patches.broken = undefined; // the journal cannot be read
    try {
      await open(agent, "/", async (page) => {
        const sections = page.locator(".activity-section");
        await sections.nth(1).waitFor();
        assert.deepEqual(await sections.evaluateAll((els) => els.map((e) => e.dataset.uuid)), ["newer", "older"]);
        const newerSection = sections.nth(0);
        await newerSection.locator(".activity-header").getByText("files.example.com").waitFor();
        // 25 changed files: 20 rows and the rest counted.
        assert.equal(await newerSection.getByText(/^f\d\d\.txt$/).count(), 20);
        await newerSection.getByText("... showing 20 out of 25 operations.").waitFor();
        // Folders without operations of their own fold into one row.
        await newerSection.locator(".patch-label").getByText("x/y/z", { exact: true }).waitFor();
        assert.equal(await newerSection.locator(".patch-label").getByText("x/y", { exact: true }).count(), 0);
        // A move to another folder shows the folder; a rename the new name.
        await newerSection.locator(".patch-label", { hasText: "file.txt → c/" }).first().waitFor();
        await newerSection.locator(".patch-label", { hasText: "file2.txt → other.txt" }).waitFor();
        await newerSection.locator(".patch-row", { hasText: "gone.txt" }).getByText("Delete").waitFor();
        const up = sections.nth(1).locator(".patch-row", { hasText: "from-right.txt" });
        await up.locator(".dir-up").waitFor();
        await up.getByText("Transfer File").waitFor();
        await screenshot(page, "activities.png");

        // Paths open below the task's local folder.
        await page.evaluate(() => {
          window.__opened = [];
          window.open = (u) => window.__opened.push(u);
        });
        await up.locator(".patch-open").click();
        await newerSection.locator(".patch-label", { hasText: "file.txt → c/" }).first().locator(".patch-open").click();
        assert.deepEqual(await page.evaluate(() => window.__opened), ["/home/me/older/from-right.txt", "/home/me/newer/c/file.txt"]);
        assert.equal(await newerSection.locator(".patch-row", { hasText: "gone.txt" }).locator(".patch-open").count(), 0);
      });
    } finally {
      await agent.stop();
    }
  });

  test("the last-operations dialog lists every patch, five at a time, newest first", async () => {
    const agent = await new FakeAgent().start();
    const t = taskState("t", "t", { LastOpsTime: new Date().toISOString() });
    agent.states = [t];
    // Seven patches; the two newest were made in the same second.
    const journal = [
      [now - 600, patch([file("p1.txt", transfer())])],
      [now - 500, patch([file("p2.txt", transfer())])],
      [now - 400, patch([file("p3.txt", transfer())], { Stats: { Errors: { Total: 3 }, Processed: { Total: 1 } } })],
      [now - 300, patch([file("p4.txt", transfer())])],
      [now - 200, { Root: folder("", []), Error: "cannot open target", Stats: {} }],
      [now - 100, patch([file("p6.txt", transfer())])],
      [now - 100, patch([file("p7.txt", transfer())])],
    ];
    const requests = [];
    // Offset 0 holds the newest; each page is written oldest first.
    agent.patches.t = (offset, limit) => {
      requests.push([offset, limit]);
      const newestFirst = [...journal].reverse().slice(offset, offset + limit);
      return answer(newestFirst.reverse());
    };
    try {
      await open(agent, "/tasks", async (page) => {
        await page.locator(".last-ops").click();
        const dialog = page.locator(".patch-dialog");
        await dialog.getByText("Last Operations").waitFor();
        const entries = dialog.locator(".patch-entry");
        await entries.nth(4).waitFor();
        assert.equal(await entries.count(), 5);
        // Newest first; only the first is open.
        await entries.nth(0).getByText("p7.txt").waitFor();
        assert.equal(await entries.nth(1).getByText("p6.txt").count(), 0);
        await entries.nth(1).locator(".patch-row").first().click();
        await entries.nth(1).getByText("p6.txt").waitFor();
        await entries.nth(2).getByText("cannot open target").waitFor();
        await entries.nth(4).getByText("(3 errors)").waitFor();
        await dialog.getByText("Load more").click();
        await entries.nth(6).waitFor();
        assert.equal(await entries.count(), 7);
        await entries.nth(6).getByText(/\(1\)$/).waitFor();
        assert.equal(await dialog.getByText("Load more").count(), 0);
        assert.deepEqual(requests.filter(([o, l]) => l === 5), [[0, 5], [5, 5]]);
        await dialog.getByRole("button", { name: "Close" }).click();
        await dialog.waitFor({ state: "detached" });
      });
    } finally {
      await agent.stop();
    }
  });
});
