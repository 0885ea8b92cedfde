// The task list against a fake agent: what each status shows, which
// buttons are enabled, and the frames the buttons send.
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

const minutesAgo = (m) => new Date(Date.now() - m * 60000).toISOString();

async function open(states, fn) {
  const agent = await new FakeAgent().start();
  agent.states = states;
  const page = await newPage(browser);
  try {
    await page.goto(agent.url + "/tasks");
    await page.locator(".agent-modal").waitFor({ state: "detached" });
    await fn(agent, page);
  } finally {
    await page.context().close();
    await agent.stop();
  }
}

const card = (page, uuid) => page.locator(`.task-card[data-uuid="${uuid}"]`);
const disconnected = { Connected: false, LastConnection: minutesAgo(5) };

describe("task card", () => {
  // One card per status; labels sort them, so the table's order is the page's.
  const cases = [
    { uuid: "s0", over: { Status: 0, LastProcessStatus: { StatusString: "Idle" }, LastSyncTime: minutesAgo(3), LastOpsTime: minutesAgo(10) }, text: "Last check : 3 minutes ago - Last operations : 10 minutes ago", absent: "Idle", loop: "Sync Now", loopEnabled: true, resyncEnabled: true },
    { uuid: "s1", over: { Status: 1 }, text: "Paused", loop: "Sync Now", loopEnabled: true, resume: true, resyncEnabled: true },
    { uuid: "s2", over: { Status: 2, LastProcessStatus: { StatusString: "Task is disabled" } }, text: "Task is disabled", loop: "Sync Now", loopEnabled: true, resyncEnabled: true },
    { uuid: "s3a", over: { Status: 3, LastProcessStatus: { StatusString: "Transferring 42 files", Progress: 0.42 } }, progress: 0.42, loop: "Stop Sync", loopEnabled: true, resyncEnabled: false },
    { uuid: "s3b", over: { Status: 3 }, text: "Processing", loop: "Stop Sync", loopEnabled: true, resyncEnabled: false },
    { uuid: "s4", over: { Status: 4, LastOpsTime: minutesAgo(1) }, text: "Errors detected - Display errors", loop: "Retry Now", loopEnabled: true, resyncEnabled: true },
    // A side not connected (a task that could not be set up): Retry stays usable.
    { uuid: "s4b", over: { Status: 4, RightInfo: disconnected }, text: "Errors detected", loop: "Retry Now", loopEnabled: true, resyncEnabled: false, warning: true },
    { uuid: "s5", over: { Status: 5, RightInfo: disconnected }, text: "Restarting...", loop: "Sync Now", loopEnabled: false, resyncEnabled: false, warning: true },
    { uuid: "s6", over: { Status: 6 }, text: "Stopping...", loop: "Sync Now", loopEnabled: true, resyncEnabled: true },
  ];
  const states = cases.map((c) => taskState(c.uuid, c.uuid, c.over));

  test("every status shows its texts and enables its buttons", () =>
    open(states, async (agent, page) => {
      await page.locator(".task-card").nth(cases.length - 1).waitFor();
      for (const c of cases) {
        const el = card(page, c.uuid);
        const status = el.locator(".task-status");
        if (c.text) await status.getByText(c.text).waitFor();
        if (c.absent) assert.equal(await status.getByText(c.absent).count(), 0, c.uuid + " hides " + c.absent);
        if (c.progress) {
          const bar = status.locator(".task-progress");
          await bar.getByText("Processing").waitFor();
          await bar.getByText("Transferring 42 files").waitFor();
          assert.equal(await bar.locator(".ms-ProgressIndicator-progressBar").evaluate((e) => e.style.width), "42%");
        }
        const main = el.locator(".action-bar button").first();
        assert.equal(await main.getAttribute("aria-label"), c.loop, c.uuid);
        assert.equal(await main.isEnabled(), c.loopEnabled, c.uuid + " main button");
        assert.equal(await el.locator(".action-resume").count(), c.resume ? 1 : 0, c.uuid + " resume");
        assert.equal(await el.locator(".disconnected-icon").count(), c.warning ? 1 : 0, c.uuid + " warning");
        await el.locator(".action-more").click();
        const resync = page.getByRole("menuitem", { name: "Full Resync" });
        assert.equal(await resync.isDisabled(), !c.resyncEnabled, c.uuid + " resync");
        await el.locator(".action-more").click(); // closes the menu again
        await resync.waitFor({ state: "detached" });
      }
      await page.locator(".ms-ScrollablePane--contentContainer").evaluate((e) => e.scrollTo(0, 0));
      await screenshot(page, "task-list.png");

      // A removed task's card goes; a second removal changes nothing.
      agent.broadcast("STATE", { ...states[0], Status: 7 });
      await card(page, "s0").waitFor({ state: "detached" });
      agent.broadcast("STATE", { ...states[0], Status: 7 });
      agent.broadcast("STATE", { ...states[1], Status: 0 });
      await card(page, "s1").locator(".action-resume").waitFor({ state: "detached" });
      assert.equal(await page.locator(".task-card").count(), cases.length - 1);
      // No task left at all: the big create button.
      agent.broadcast("STATE", null);
      await page.locator(".create-task").getByText("Create Task").waitFor();
    }));

  test("buttons send their commands for the task", () =>
    open([taskState("p", "paused", { Status: 1 }), taskState("r", "running", { Status: 3 })], async (agent, page) => {
      page.on("dialog", (d) => d.accept());
      await card(page, "r").waitFor();
      const clicks = [
        [() => card(page, "p").locator(".action-loop").click(), { UUID: "p", Cmd: "loop" }],
        [() => card(page, "p").locator(".action-resume").click(), { UUID: "p", Cmd: "resume" }],
        [() => card(page, "r").locator(".action-interrupt").click(), { UUID: "r", Cmd: "interrupt" }],
        [async () => { await card(page, "p").locator(".action-more").click(); await page.getByRole("menuitem", { name: "Full Resync" }).click(); }, { UUID: "p", Cmd: "resync" }],
        [async () => { await card(page, "r").locator(".action-more").click(); await page.getByRole("menuitem", { name: "Pause", exact: true }).click(); }, { UUID: "r", Cmd: "pause" }],
        [async () => { await card(page, "p").locator(".action-more").click(); await page.getByRole("menuitem", { name: "Resume", exact: true }).click(); }, { UUID: "p", Cmd: "resume" }],
        [() => page.locator(".page-header").getByRole("menuitem", { name: "Pause all" }).click(), { Cmd: "pause" }],
      ];
      for (const [click, content] of clicks) {
        const before = agent.frames("CMD").length;
        await click();
        await agent.waitFor(() => agent.frames("CMD").length === before + 1, JSON.stringify(content));
        assert.deepEqual(agent.frames("CMD").at(-1).Content, content);
      }
      // "Resync all" is off while a task processes.
      assert.equal(await page.locator(".page-header").getByRole("menuitem", { name: "Resync all" }).isDisabled(), true);

      await card(page, "p").locator(".action-more").click();
      await page.getByRole("menuitem", { name: "Delete" }).click();
      await agent.waitFor(() => agent.frames("CONFIG").length === 1, "the deletion");
      assert.deepEqual(agent.frames("CONFIG")[0].Content, { Cmd: "delete", Task: taskState("p", "paused").Config });

      await card(page, "p").locator(".action-more").click();
      await page.getByRole("menuitem", { name: "Parameters" }).click();
      await page.waitForURL(agent.url + "/tasks/edit/p");
    }));

  test("all-task commands follow the tasks' statuses", () =>
    open([taskState("a", "a", { Status: 1 }), taskState("b", "b", { Status: 1 })], async (agent, page) => {
      const header = page.locator(".page-header");
      await header.getByRole("menuitem", { name: "Resume all" }).click();
      await agent.waitFor(() => agent.frames("CMD").length === 1, "resume all");
      assert.deepEqual(agent.frames("CMD")[0].Content, { Cmd: "resume" });
      await header.getByRole("menuitem", { name: "Resync all" }).click();
      await agent.waitFor(() => agent.frames("CMD").length === 2, "resync all");
      assert.deepEqual(agent.frames("CMD")[1].Content, { Cmd: "loop" });
      agent.broadcast("STATE", taskState("b", "b", { Status: 0 }));
      await header.getByRole("menuitem", { name: "Pause all" }).waitFor();
      agent.broadcast("STATE", { ...taskState("a", "a"), Status: 7 });
      await header.getByRole("menuitem", { name: "Pause all" }).waitFor({ state: "detached" });
      assert.equal(await header.getByRole("menuitem", { name: "Resync all" }).count(), 0);
      await header.getByRole("menuitem", { name: "Create Task" }).click();
      await page.waitForURL(agent.url + "/tasks/create");
    }));

  test("endpoint labels: kinds, statistics and links", () =>
    open(
      [
        taskState("x", "x", {
          Config: { LeftURI: "db://memory", RightURI: "https://user:secret@files.example.com/ws/docs?x=1", Direction: "Right" },
          LeftInfo: { Connected: true, Stats: { HasChildrenInfo: true, Folders: 3, Files: 12 } },
          RightInfo: { Connected: true, Stats: { HasSizeInfo: true, Size: 1536 } },
        }),
      ],
      async (agent, page) => {
        const el = card(page, "x");
        await el.getByText("[unrecognized?]").waitFor();
        await el.getByText("files.example.com/ws/docs").waitFor();
        assert.equal(await el.getByText("secret").count(), 0);
        await el.locator(".task-stats").getByText("Total Size : 1.50 KB - Folders : 3, Files : 12").waitFor();
        assert.equal(await el.locator(".direction-icon").getAttribute("class"), "direction-icon dir-Right");
        // A web side opens in the browser; a local one only in the web window.
        await page.evaluate(() => {
          window.__opened = [];
          window.open = (u, target) => window.__opened.push([u, target]);
        });
        await el.locator(".endpoint-label.kind-http").hover();
        await el.locator(".open-link").click();
        assert.deepEqual(await page.evaluate(() => window.__opened), [["https://files.example.com/ws/docs", "_blank"]]);
      },
    ));

  test("a local folder opens through the web window's link opener only", () =>
    open([taskState("l", "l")], async (agent, page) => {
      assert.equal(await card(page, "l").locator(".open-link").count(), 0);
      await page.evaluate(() => {
        window.__opened = [];
        window.linkOpener = { open: (u) => window.__opened.push(u) };
      });
      agent.broadcast("STATE", taskState("l", "l", { Status: 1 }));
      await card(page, "l").locator(".action-resume").waitFor();
      await card(page, "l").locator(".endpoint-label").first().hover();
      await card(page, "l").locator(".open-link").first().click();
      assert.deepEqual(await page.evaluate(() => window.__opened), ["/home/me/l"]);
    }));
});
