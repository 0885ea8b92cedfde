// Coming back to the interface once its offline cache is in place: the
// page must come from the cache for every address, against the fake agent
// and after the real agent restarted.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { FakeAgent } from "./support/fakeAgent.mjs";
import { launch, newContext } from "./support/browser.mjs";
import { agentExe, eventually, haveAgent, startAgent, stopAgent } from "./support/realAgent.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

// Each address with what only its page shows.
const addresses = [
  ["/", ".page-header"],
  ["/tasks", ".create-task"],
  ["/settings", ".settings-save"],
];

// Opens the interface the first time and waits for its worker to take over.
async function firstVisit(context, base) {
  const page = await context.newPage();
  await page.goto(base + "/");
  await page.locator(".page-header").waitFor({ timeout: 30000 });
  await page.waitForFunction(() => !!navigator.serviceWorker.controller, null, { timeout: 30000 });
  await page.close();
}

// A new visit in the same browser profile: every address loads its page,
// the page itself from the worker's cache.
async function everyAddress(context, base, what) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    for (const [address, marker] of addresses) {
      const res = await page.goto(base + address);
      assert.ok(res, what + ": no response for " + address);
      assert.equal(res.status(), 200, what + ": " + address);
      assert.ok(res.fromServiceWorker(), what + ": " + address + " did not come from the worker");
      await page.locator(marker).first().waitFor({ timeout: 30000 });
    }
    await page.reload();
    await page.locator(".settings-save").first().waitFor({ timeout: 30000 });
    assert.deepEqual(errors, [], what);
  } finally {
    await page.close();
  }
}

test("a second and a third visit get every page from the offline cache", async () => {
  const agent = await new FakeAgent().start();
  const context = await newContext(browser);
  try {
    await firstVisit(context, agent.url);
    await everyAddress(context, agent.url, "second visit");
    await everyAddress(context, agent.url, "third visit");
  } finally {
    await context.close();
    await agent.stop();
  }
});

// The worker of an older build: it kept the redirected answer of
// "/index.html" and served it to every navigation.
const olderWorker = `
self.addEventListener("install", (e) => e.waitUntil(caches.open("tulvo-precache-v1").then((c) => fetch("/index.html").then((r) => c.put("/index.html", r)))));
self.addEventListener("activate", (e) => e.waitUntil(self.clients.claim()));
self.addEventListener("fetch", (e) => {
  if (e.request.mode !== "navigate") return;
  e.respondWith(caches.open("tulvo-precache-v1").then((c) => c.match("/index.html")).then((hit) => hit || fetch(e.request)));
});
`;

test("a worker of an older build is replaced and its cache dropped", async () => {
  const agent = await new FakeAgent().start();
  agent.files["/service-worker.js"] = olderWorker;
  const context = await newContext(browser);
  try {
    await firstVisit(context, agent.url);
    // The agent was updated: its worker is this build's.
    delete agent.files["/service-worker.js"];
    const replaced = context.waitForEvent("serviceworker", { timeout: 30000 });
    const page = await context.newPage();
    // The older worker still answers this navigation (and fails it); the
    // browser looks for a newer worker as it goes.
    await page.goto(agent.url + "/tasks").catch(() => {});
    const worker = await replaced;
    await page.close();
    assert.ok(await worker.evaluate(() => Array.isArray(self.__precacheManifest)), "this build's worker");
    await eventually(async () => {
      const p = await context.newPage();
      try {
        const res = await p.goto(agent.url + "/").catch(() => null);
        return !!res && res.ok() && (await p.evaluate(async () => (await caches.keys()).join(","))) === "tulvo-precache-v2";
      } finally {
        await p.close();
      }
    }, "this build's worker in charge, alone with its cache");
    await everyAddress(context, agent.url, "after the update");
  } finally {
    await context.close();
    await agent.stop();
  }
});

describe("real agent", { skip: haveAgent ? false : "no agent at " + agentExe }, () => {
  let home, agent;
  after(async () => {
    await stopAgent(agent);
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test("the interface opens again after the agent restarted", async () => {
    home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "tulvo-web-")));
    agent = await startAgent(home);
    const context = await newContext(browser);
    try {
      const base = `http://localhost:${agent.port}`;
      await firstVisit(context, base);
      await everyAddress(context, base, "second visit");
      // The agent keeps its port in its configuration; one that had to take
      // another (a parallel run holds it) is a new origin, so it goes again.
      const port = agent.port;
      for (let i = 0; i < 5; i++) {
        await stopAgent(agent);
        agent = await startAgent(home);
        if (agent.port === port) break;
      }
      assert.equal(agent.port, port, "the agent came back on its port");
      await everyAddress(context, base, "after the restart");
    } finally {
      await context.close();
    }
  });
});
