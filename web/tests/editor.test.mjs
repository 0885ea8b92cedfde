// The task editor, its endpoint pickers, folder browser and schedules
// against a fake agent: the CONFIG frames that Save sends.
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

async function open(address, setup, fn, opts = {}) {
  const agent = await new FakeAgent().start();
  setup(agent);
  const page = await newPage(browser, opts);
  agent.dialogs = [];
  page.on("dialog", (d) => {
    agent.dialogs.push(d.message());
    d.accept();
  });
  try {
    await page.goto(agent.url + address);
    await page.locator(".agent-modal").waitFor({ state: "detached" });
    await fn(agent, page);
  } finally {
    await page.context().close();
    await agent.stop();
  }
}

const lastConfig = (agent) => agent.frames("CONFIG").filter((f) => f.Content.Task).at(-1);
const account = { id: "http://admin@files.example.com:8080", uri: "http://files.example.com:8080", serverLabel: "Files", username: "admin", loginDate: new Date().toISOString(), tasksCount: 0 };

async function chooseOption(page, dropdown, name) {
  await page.locator(dropdown).click();
  await page.getByRole("option", { name }).click();
}

describe("task editor", () => {
  test("a new task on an account: default folder, folder browser, daily resync, CONFIG create", () =>
    open(
      "/tasks/create?id=" + encodeURIComponent(account.id),
      (agent) => {
        agent.authorities = [account];
        agent.folders[account.id + "|/"] = ["personal", "common"];
        agent.folders[account.id + "|personal"] = ["personal/docs"];
      },
      async (agent, page) => {
        const right = page.locator(".picker-path-right input");
        await page.waitForFunction(() => document.querySelector(".picker-path-right input")?.value === "/C:/Users/me/Sync");
        assert.equal(await right.inputValue(), "/C:/Users/me/Sync");
        const save = page.locator("button.editor-save");
        assert.equal(await save.isDisabled(), true, "the left side has no folder yet");
        // The account is selected in the left picker.
        await page.locator(".picker-account-left").getByText("files.example.com:8080 (admin)").waitFor();

        await page.locator(".picker-path-left input").click();
        const dialog = page.locator(".tree-dialog");
        await dialog.locator('.tree-node[data-path="/personal"]').waitFor();
        await dialog.locator('.tree-node[data-path="/personal"] .tree-expand').click();
        await dialog.locator('.tree-node[data-path="/personal/docs"]').waitFor();
        // Folders below the root can get a new folder.
        await dialog.locator('.tree-group[data-path="/personal"] .tree-create').waitFor();
        await dialog.locator('.tree-node[data-path="/personal/docs"] .tree-title').click();
        await dialog.locator("button.tree-select").click();
        await dialog.waitFor({ state: "detached" });
        await page.waitForFunction(() => document.querySelector(".picker-path-left input")?.value === "/personal/docs");
        await save.and(page.locator(":not([disabled])")).waitFor();

        await page.locator(".advanced-separator [role=button]").click();
        await page.locator(".hard-toggle button").click();
        await page.locator(".hard-toggle").getByText("Enabled (Every day at 9:00)").waitFor();
        await screenshot(page, "editor-new-task.png");
        await save.click();
        await agent.waitFor(() => lastConfig(agent), "the CONFIG frame");
        const today = new Date(Date.now() + 3600e3).toISOString().slice(0, 10);
        assert.deepEqual(lastConfig(agent).Content, {
          Cmd: "create",
          Task: {
            Uuid: "",
            Label: "files.example.com:8080 <> Sync",
            LeftURI: "http://admin@files.example.com:8080/personal/docs",
            RightURI: "fs:///C:/Users/me/Sync",
            Direction: "Bi",
            Realtime: true,
            SelectiveRoots: null,
            LoopInterval: "",
            HardInterval: `R/${today}T08:00:00.000Z/PT24H`,
          },
        });
        await page.waitForURL(agent.url + "/");
      },
      { timezoneId: "Etc/GMT-1" },
    ));

  test("editing keeps Uuid and RealtimePaused, selective off drops SelectiveRoots, a loop schedule refuses zero", () =>
    open(
      "/tasks/edit/t1",
      (agent) => {
        agent.states = [taskState("t1", "docs", { Config: { SelectiveRoots: ["/a"], RealtimePaused: true, Realtime: false, LoopInterval: "R/2012-01-01T07:00:00.828Z/PT1H30M" } })];
      },
      async (agent, page) => {
        await page.locator(".editor-uuid input").waitFor();
        assert.equal(await page.locator(".editor-uuid input").inputValue(), "t1");
        const loop = page.locator(".loop-schedule input");
        assert.equal(await loop.inputValue(), "Every 1H30mn");
        await loop.click();
        const dialog = page.locator(".schedule-dialog");
        const minutes = dialog.locator(".schedule-minutes input");
        await minutes.fill("0");
        await dialog.getByText("The period must be a whole number of minutes, at least 1").first().waitFor();
        assert.equal(await dialog.locator("button.schedule-select").isDisabled(), true);
        await minutes.fill("");
        assert.equal(await dialog.locator("button.schedule-select").isDisabled(), true);
        await minutes.fill("45");
        await dialog.locator(".schedule-iso").getByText("ISO8601: R/2012-01-01T07:00:00.828Z/PT45M").waitFor();
        await dialog.locator("button.schedule-select").click();
        await page.waitForFunction(() => document.querySelector(".loop-schedule input")?.value === "Every 45mn");

        assert.equal(await page.locator(".selective-row").count(), 1);
        await page.locator(".selective-toggle button").click();
        await page.locator(".selective-row").waitFor({ state: "detached" });
        await page.locator("button.editor-save").click();
        await agent.waitFor(() => lastConfig(agent), "the CONFIG frame");
        const { Cmd, Task } = lastConfig(agent).Content;
        assert.equal(Cmd, "edit");
        assert.equal(Task.Uuid, "t1");
        assert.equal(Task.RealtimePaused, true);
        assert.equal(Task.LoopInterval, "R/2012-01-01T07:00:00.828Z/PT45M");
        assert.equal("SelectiveRoots" in Task, false);
        assert.equal(Task.Label, "docs <> docs");
      },
    ));

  test("S3: the storage kinds give their URIs and the secret is never shown after saving", () =>
    open(
      "/tasks/create",
      () => {},
      async (agent, page) => {
        await page.waitForFunction(() => document.querySelector(".picker-path-right input")?.value === "/C:/Users/me/Sync");
        await page.locator(".editor-left .kind-link").click();
        await chooseOption(page, ".picker-kind-left", "S3 Service");
        const host = page.locator(".picker-s3-host-left input");
        assert.equal(await host.inputValue(), "s3.amazonaws.com");
        assert.equal(await host.isDisabled(), true);
        await page.locator(".picker-s3-bucket-left input").fill("my-bucket");
        await page.locator(".picker-s3-key-left input").fill("AKIAKEY");
        const secret = "s3cr3t/+x@y";
        await page.locator(".picker-s3-secret-left input").fill(secret);
        assert.equal(await page.locator(".picker-s3-secret-left input").getAttribute("type"), "password");
        await page.locator("button.editor-save").click();
        await agent.waitFor(() => lastConfig(agent), "the create frame");
        assert.equal(lastConfig(agent).Content.Task.LeftURI, "s3://AKIAKEY:s3cr3t%2F%2Bx%40y@s3.amazonaws.com/my-bucket");
        assert.equal(lastConfig(agent).Content.Task.Label, "my-bucket <> Sync");

        // The published task carries the masked secret only.
        await page.goto(agent.url + "/tasks/edit/task-1");
        await page.locator(".picker-s3-secret-left input").waitFor();
        assert.equal(await page.locator(".picker-s3-secret-left input").inputValue(), "xxxxx");
        await chooseOption(page, ".picker-s3-storage-left", "S3 Compatible Storage (https)");
        assert.equal(await host.inputValue(), "");
        assert.equal(await host.isDisabled(), false);
        await host.fill("objects.local:9000");
        const shown = await page.evaluate(() => document.body.innerHTML + [...document.querySelectorAll("input")].map((i) => i.value).join(" "));
        assert.equal(shown.includes("s3cr3t"), false);
        await page.locator("button.editor-save").click();
        await agent.waitFor(() => lastConfig(agent).Content.Cmd === "edit", "the edit frame");
        assert.equal(lastConfig(agent).Content.Task.LeftURI, "s3://AKIAKEY:xxxxx@objects.local:9000/my-bucket?secure=true");

        await page.goto(agent.url + "/tasks/edit/task-1");
        await chooseOption(page, ".picker-s3-storage-left", "S3 Compatible Storage (http)");
        await page.locator("button.editor-save").click();
        await agent.waitFor(() => lastConfig(agent).Content.Task.LeftURI === "s3://AKIAKEY:xxxxx@/my-bucket", "the plain-http form");
      },
    ));

  test("selective folders over both sides: merged tree, one-sided folders created on the other side", () =>
    open(
      "/tasks/edit/t2",
      (agent) => {
        agent.states = [taskState("t2", "pics", { Config: { SelectiveRoots: [] } })];
        agent.folders["fs:///home/me/pics|/"] = ["Both", "leftonly"];
        agent.folders["fs:///backup/pics|/"] = ["both", "Both", "RightOnly"];
      },
      async (agent, page) => {
        await page.locator("button.selective-add").click();
        const dialog = page.locator(".tree-dialog");
        await dialog.locator(".tree-node").nth(4).waitFor();
        const order = await dialog.locator(".tree-node .tree-label").allTextContents();
        // By path whatever the case; equal ones keep the left side first.
        assert.deepEqual(order, ["Select folders", "Both", "both", "leftonly", "RightOnly"]);
        await dialog.locator('.tree-node[data-path="/leftonly"] .tree-title').click();
        await dialog.locator('.tree-node[data-path="/RightOnly"] .tree-title').click();
        await dialog.locator('.tree-node[data-path="/Both"] .tree-title').click();
        await dialog.locator('.tree-node[data-path="/leftonly"]').getByText("will be created on your computer").waitFor();
        assert.equal(await dialog.locator('.tree-node[data-path="/Both"] .tree-will-create').count(), 0);
        await dialog.locator("button.tree-select").click();
        await page.locator(".selective-row").nth(2).waitFor();
        await agent.waitFor(() => agent.requests.filter((r) => r.method === "PUT").length === 2, "both creations");
        const puts = agent.requests.filter((r) => r.method === "PUT").map((r) => r.body.EndpointURI + " " + r.body.Path).sort();
        assert.deepEqual(puts, ["fs:///backup/pics /leftonly", "fs:///home/me/pics /RightOnly"]);
        await page.locator("button.editor-save").click();
        await agent.waitFor(() => lastConfig(agent), "the CONFIG frame");
        assert.deepEqual(lastConfig(agent).Content.Task.SelectiveRoots, ["/leftonly", "/RightOnly", "/Both"]);
      },
    ));

  test("the folder browser: empty server root, creating a folder, the root refused", () =>
    open(
      "/tasks/create?id=" + encodeURIComponent(account.id),
      (agent) => {
        agent.authorities = [account];
        agent.folders["fs://|/"] = ["C:", "D:"];
        agent.folders["fs://|C:"] = ["C:/Users", "C:/notes.txt"];
      },
      async (agent, page) => {
        await page.locator(".picker-path-left input").click();
        const dialog = page.locator(".tree-dialog");
        await dialog.locator(".tree-error").getByText("No workspaces detected! You may not be allowed to sync on your workspaces.").waitFor();
        // Nothing chosen and no folder before: Select asks for one.
        await dialog.locator("button.tree-select").click();
        await agent.waitFor(() => agent.dialogs.length === 1, "the alert");
        assert.deepEqual(agent.dialogs, ["Please select a folder!"]);
        await dialog.locator("button.tree-cancel").click();
        await dialog.waitFor({ state: "detached" });

        await page.locator(".editor-right .kind-link").click();
        await chooseOption(page, ".picker-kind-right", "Your Computer");
        await page.locator(".editor-right").getByText("Please select a location target").waitFor();
        await page.locator(".picker-path-right input").click();
        await dialog.locator('.tree-node[data-path="/C:"] .tree-expand').click();
        await dialog.locator('.tree-node[data-path="/C:/Users"]').waitFor();
        assert.equal(await dialog.locator('.tree-node[data-path="/C:/notes.txt"]').count(), 0, "files are not folders");
        await dialog.locator('.tree-group[data-path="/C:"] .tree-create').click();
        await dialog.locator(".tree-create-name input").fill("New One");
        await dialog.locator("button.tree-create-confirm").click();
        await dialog.locator('.tree-node[data-path="/C:/New One"]').waitFor();
        assert.equal(agent.requests.find((r) => r.method === "PUT").body.Path, "/C:/New One");
        await dialog.locator('.tree-node[data-path="/C:/New One"] .tree-title').click();
        await dialog.locator("button.tree-select").click();
        await page.waitForFunction(() => document.querySelector(".picker-path-right input")?.value === "/C:/New One");
      },
    ));
});
