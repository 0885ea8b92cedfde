// The frame of the interface against a fake agent: first contact, the
// disconnection dialog and its reconnection rule, routes and languages.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeAgent } from "./support/fakeAgent.mjs";
import { launch, newPage, taskState } from "./support/browser.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

async function withAgent(fn, setup = () => {}) {
  const agent = await new FakeAgent().start();
  setup(agent);
  const page = await newPage(browser);
  try {
    await fn(agent, page);
  } finally {
    await page.context().close();
    await agent.stop();
  }
}

const dialog = (page) => page.locator(".agent-modal");
const connected = (page) => dialog(page).waitFor({ state: "detached" });
// Counts the page's websocket opens and closes.
async function countSockets(page) {
  await page.addInitScript(() => {
    const W = window.WebSocket;
    window.__opens = 0;
    window.__closes = 0;
    window.WebSocket = class extends W {
      constructor(...args) {
        super(...args);
        this.addEventListener("open", () => window.__opens++);
        this.addEventListener("close", () => window.__closes++);
      }
    };
  });
}
async function until(page, expr, value, what) {
  const end = Date.now() + 15000;
  while ((await page.evaluate(expr)) !== value) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}
// A clock that moves only when the test says so.
async function stillClock(page) {
  await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
  await page.clock.pauseAt(new Date("2026-01-01T00:00:01Z"));
}

describe("connection", () => {
  test("the first frame is a PING with empty content, and the dialog goes once connected", () =>
    withAgent(async (agent, page) => {
      await page.goto(agent.url + "/tasks");
      await agent.waitFor(() => agent.received.length > 0, "a first frame");
      assert.deepEqual(agent.received[0], { Type: "PING", Content: "" });
      await page.getByText("Create Task").waitFor();
      await connected(page);
    }));

  test("before the first connection the dialog speaks of connecting; after a loss of reconnecting", () =>
    withAgent(async (agent, page) => {
      agent.accepting = false;
      await countSockets(page);
      await stillClock(page);
      await page.goto(agent.url + "/tasks");
      await dialog(page).getByText("Connection...").waitFor();
      await dialog(page).getByText("Application is not yet connected to agent. Please wait while we are trying to connect...").waitFor();
      await dialog(page).getByRole("button", { name: "Connect Now" }).waitFor();
      // An attempt under way shows on the button.
      await until(page, () => window.__closes, 1, "the first close");
      agent.holding = true;
      await page.clock.runFor(3000);
      await dialog(page).getByRole("button", { name: "Connecting..." }).waitFor();
      agent.accepting = true;
      agent.release();
      await until(page, () => window.__opens, 1, "the open");
      await page.clock.runFor(100); // the PING goes out on its first retry
      await page.getByText("Create Task").waitFor();
      await page.clock.runFor(1000); // the dialog's fade-out
      await connected(page);

      agent.accepting = false;
      agent.drop();
      await dialog(page).getByText("Disconnected", { exact: true }).waitFor();
      await dialog(page).getByText("Application is disconnected from agent. Please wait while we are trying to reconnect...").waitFor();
      await dialog(page).getByRole("button", { name: "Reconnect Now" }).waitFor();
    }));

  test("attempts come every 3000 ms, 60 of them, then the agent is called dead until Connect Now", () =>
    withAgent(async (agent, page) => {
      // The browser slows down connections after failed ones by seconds of
      // real time, so the refused attempts fail inside the page instead; the
      // forced one at the end reaches the agent.
      await page.addInitScript(() => {
        const Real = window.WebSocket;
        window.__attempts = [];
        window.__agentUp = false;
        function Refused(url, protocols) {
          window.__attempts.push(Date.now());
          if (window.__agentUp) return new Real(url, protocols);
          const ws = { readyState: 0, send() { throw new Error("not open"); }, close() {} };
          Promise.resolve().then(() => {
            ws.readyState = 3;
            ws.onerror && ws.onerror(new Event("error"));
            ws.onclose && ws.onclose({ code: 1006 });
          });
          return ws;
        }
        Object.assign(Refused, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
        window.WebSocket = Refused;
      });
      await stillClock(page);
      await page.goto(agent.url + "/tasks");
      await until(page, () => window.__attempts.length, 1, "the first open");
      await dialog(page).getByRole("button", { name: "Connect Now" }).waitFor();
      await page.clock.runFor(2999);
      assert.equal(await page.evaluate(() => window.__attempts.length), 1, "no attempt before 3000 ms");
      for (let i = 1; i <= 60; i++) {
        await page.clock.runFor(i === 1 ? 1 : 3000);
        await until(page, () => window.__attempts.length, i + 1, "attempt " + i);
      }
      const times = await page.evaluate(() => window.__attempts);
      assert.deepEqual(times.slice(1).map((t, i) => t - times[i]), Array(60).fill(3000));
      await dialog(page).getByText("Agent may be dead! Hit the button to force connection").waitFor();
      await page.clock.runFor(9000);
      assert.equal(await page.evaluate(() => window.__attempts.length), 61, "no attempt after the 60th");

      await page.evaluate(() => (window.__agentUp = true));
      await dialog(page).getByRole("button", { name: "Connect Now" }).click();
      await agent.waitFor(() => agent.upgrades === 1, "the forced connection");
      await agent.runClockUntilPings(page, 1, "the PING of the forced connection");
      await page.getByText("Create Task").waitFor();
      await page.clock.runFor(1000); // the dialog's fade-out
      await connected(page);
    }));

  test("a first attempt still under way leaves the page usable for 3000 ms, then the dialog covers it", () =>
    withAgent(async (agent, page) => {
      agent.holding = true;
      await stillClock(page);
      await page.goto(agent.url + "/tasks");
      await agent.waitFor(() => agent.upgrades === 1, "the attempt");
      await page.locator('.nav-item[data-path="/settings"]').click({ timeout: 5000 });
      await page.locator(".settings-form").waitFor();
      await page.clock.runFor(2900);
      assert.equal(await dialog(page).count(), 0, "no dialog while the first attempt may still succeed");
      await page.clock.runFor(100);
      await dialog(page).getByText("Connection...").waitFor();
      agent.release();
      await agent.runClockUntilPings(page, 1, "the PING");
      await page.clock.runFor(1000); // the dialog's fade-out
      await connected(page);
    }));

  test("on /about no dialog covers the page while the agent is away", () =>
    withAgent(async (agent, page) => {
      agent.accepting = false;
      await page.goto(agent.url + "/about");
      await agent.waitFor(() => agent.upgrades >= 1, "an attempt");
      await page.waitForTimeout(300);
      assert.equal(await dialog(page).count(), 0);
    }));

  test("a command that cannot be sent is reported to the user", () =>
    withAgent(
      async (agent, page) => {
        // A socket whose sends fail, as one that broke under the page would.
        await page.addInitScript(() => {
          const send = WebSocket.prototype.send;
          WebSocket.prototype.send = function (data) {
            if (window.__failSends) throw new Error("broken pipe");
            return send.call(this, data);
          };
        });
        await page.goto(agent.url + "/tasks");
        await connected(page);
        await page.locator(".task-card").waitFor();
        await page.evaluate(() => (window.__failSends = true));
        await page.locator(".action-loop").click();
        await page.locator(".send-failure").getByText("CMD loop").waitFor();
        assert.equal(agent.frames("CMD").length, 0);
        await page.locator(".send-failure").getByRole("button", { name: "Close" }).click();
        await page.locator(".send-failure").waitFor({ state: "detached" });
        await page.evaluate(() => (window.__failSends = false));
        await page.locator(".action-loop").click();
        await agent.waitFor(() => agent.frames("CMD").length === 1, "the CMD once sends work");
      },
      (agent) => {
        agent.states = [taskState("t1", "docs")];
      },
    ));

  test("a frame that is not JSON is reported as one that cannot be decoded, and the connection goes on", () =>
    withAgent(async (agent, page) => {
      const logged = [];
      const errors = [];
      page.on("console", (m) => logged.push(m.args()[0]?.jsonValue().catch(() => null)));
      page.on("pageerror", (e) => errors.push(e.message));
      await page.goto(agent.url + "/tasks");
      await connected(page);
      for (const frame of ["{not json", "null", "0"]) agent.broadcastRaw(frame);
      agent.broadcast("STATE", taskState("t1", "docs"));
      await page.locator(".task-card").waitFor();
      const values = await Promise.all(logged);
      for (const frame of ["{not json", "null", "0"]) {
        assert.ok(values.some((m) => m && m.Type === "ERROR" && m.Content === "Cannot decode " + frame), "logged: " + frame);
      }
      assert.deepEqual(errors, []);
    }));
});

describe("navigation", () => {
  test("a WEBVIEW_ROUTE from the agent navigates the page", () =>
    withAgent(async (agent, page) => {
      await page.goto(agent.url + "/tasks");
      await connected(page);
      agent.broadcast("WEBVIEW_ROUTE", "/about");
      await page.waitForURL(agent.url + "/about");
      agent.broadcast("WEBVIEW_ROUTE", "/");
      await page.waitForURL(agent.url + "/");
      await page.locator(".page-header").getByText("Last Activities").waitFor();
    }));

  test("routes drive the side panel, and the navigation column marks the current page", () =>
    withAgent(
      async (agent, page) => {
        await page.goto(agent.url + "/tasks/edit/no-such-task");
        await page.waitForURL(agent.url + "/");
        await page.goto(agent.url + "/tasks/create");
        await page.locator(".side-panel").getByText("Create a Sync task").waitFor();
        await page.keyboard.press("Escape");
        await page.waitForURL(agent.url + "/tasks");
        assert.equal(await page.locator(".nav-item.selected").getAttribute("data-path"), "/tasks");
        await page.goto(agent.url + "/tasks/edit/t1");
        await page.locator(".side-panel").getByText("Edit existing task").waitFor();
        // Debugging entries are hidden unless the settings ask for them.
        assert.equal(await page.locator('.nav-item[data-path="/logs"]').count(), 0);
        await page.keyboard.press("Escape");
        await page.locator(".side-panel").waitFor({ state: "detached" });
        // On a loaded machine the first click can come while the closed
        // panel's layer still takes the pointer; a user would click again.
        for (let i = 0; i < 5 && new URL(page.url()).pathname !== "/"; i++) {
          await page.locator('.nav-item[data-path="/"]').click();
          await page.waitForURL(agent.url + "/", { timeout: 5000 }).catch(() => {});
        }
        assert.equal(new URL(page.url()).pathname, "/");
      },
      (agent) => {
        agent.states = [taskState("t1", "docs")];
      },
    ));

  test("a reloaded editor waits for its task's state, which comes after the others", () =>
    withAgent(
      async (agent, page) => {
        await page.goto(agent.url + "/tasks/edit/t5");
        for (let i = 0; i < 20; i++) {
          if (i) await page.reload();
          await page.waitForFunction(() => document.querySelector(".picker-path-left input")?.value === "/home/me/five", null, { timeout: 15000 });
          assert.equal(new URL(page.url()).pathname, "/tasks/edit/t5", "reload " + i);
        }
        // A task the agent does not hold still leads back to the start,
        // once its states are all in.
        await page.goto(agent.url + "/tasks/edit/t9");
        await page.waitForURL(agent.url + "/");
      },
      (agent) => {
        agent.states = ["one", "two", "three", "four", "five"].map((l, i) => taskState("t" + (i + 1), l));
        agent.stateGap = 30;
      },
    ));

  test("the debugging entries follow the settings", () =>
    withAgent(
      async (agent, page) => {
        await page.goto(agent.url + "/tasks");
        await page.locator('.nav-item[data-path="/logs"]').waitFor();
        await page.locator('.nav-item[data-path="/debugger"]').waitFor();
      },
      (agent) => {
        agent.settings.Debugging.ShowPanels = true;
      },
    ));
});

describe("language", () => {
  const cases = [
    { query: "?lang=fr", stored: null, title: "Tâches" },
    { query: "?lang=fr", stored: "de", title: "Aufgaben" },
    { query: "?lang=pt-br", stored: null, title: "Tasks" },
    { query: "", stored: "it", title: "Task" },
    { query: "", stored: "xx", title: "Tasks" },
  ];
  for (const c of cases) {
    test(`query "${c.query}" with "${c.stored}" stored reads "${c.title}"`, () =>
      withAgent(async (agent, page) => {
        if (c.stored) await page.addInitScript((v) => window.localStorage.setItem("language", v), c.stored);
        await page.goto(agent.url + "/tasks" + c.query);
        await page.locator(".page-header").getByText(c.title, { exact: true }).waitFor();
      }));
  }

  test("choosing Español shows Spanish and stores es-es", () =>
    withAgent(async (agent, page) => {
      await page.goto(agent.url + "/tasks");
      await connected(page);
      await page.locator(".language-button").click();
      await page.locator(".ms-ContextualMenu-link", { hasText: "Español" }).click();
      await page.locator(".page-header").getByText("Tareas", { exact: true }).waitFor();
      await page.getByText("Crear Tarea").waitFor();
      assert.equal(await page.evaluate(() => window.localStorage.getItem("language")), "es-es");
      await page.reload();
      await page.getByText("Crear Tarea").waitFor();
    }));
});
