// The logo next to the titles of the pages and panels, at a desktop and a
// phone width: checked on the boxes the browser laid out, with a screenshot
// of each page kept for a look.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeAgent } from "./support/fakeAgent.mjs";
import { launch, newPage, screenshot, taskState } from "./support/browser.mjs";

let browser, agent;
before(async () => {
  browser = await launch();
  agent = await new FakeAgent().start();
  agent.states = [taskState("t1", "docs")];
});
after(async () => {
  await agent.stop();
  await browser.close();
});

// The boxes of every logo (the navigation column's and the panels'
// background picture) and of every title's text.
function boxes() {
  const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
  const logos = [...document.querySelectorAll(".logo")].map((e) => box(e.getBoundingClientRect()));
  for (const nav of document.querySelectorAll(".ms-Panel-navigation")) {
    const r = nav.getBoundingClientRect();
    const cs = getComputedStyle(nav);
    const [w, h] = cs.backgroundSize.split(" ").map(parseFloat);
    const x = r.left + parseFloat(cs.backgroundPositionX);
    const y = r.top + (r.height - h) * (parseFloat(cs.backgroundPositionY) / 100);
    logos.push({ left: x, top: y, right: x + w, bottom: y + h });
  }
  const titles = [];
  for (const e of document.querySelectorAll(".page-header, .ms-Panel-headerText, .ms-Dialog-title, [role=heading]")) {
    const range = document.createRange();
    range.selectNodeContents(e);
    for (const r of range.getClientRects()) if (r.width && r.height) titles.push({ text: e.textContent.trim(), ...box(r) });
  }
  return { logos, titles };
}

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

const views = [
  ["tasks", "/tasks", ".task-card"],
  ["editor", "/tasks/edit/t1", ".ms-Panel-headerText"],
  ["create", "/tasks/create", ".ms-Panel-headerText"],
  ["settings", "/settings", ".settings-save"],
];

for (const width of [1280, 420]) {
  describe(`at ${width}×800`, () => {
    for (const [name, address, marker] of views) {
      test(`${name}: no title under a logo`, async () => {
        const page = await newPage(browser, { viewport: { width, height: 800 } });
        try {
          await page.goto(agent.url + address);
          await page.locator(marker).first().waitFor();
          await page.locator(".agent-modal").waitFor({ state: "detached" });
          // A panel slides in: its boxes count once it stands still.
          await page.waitForFunction(() => [...document.querySelectorAll(".ms-Panel-main")].every((e) => e.getAnimations().every((a) => a.playState !== "running")));
          const { logos, titles } = await page.evaluate(boxes);
          await screenshot(page, `layout-${name}-${width}.png`);
          assert.ok(logos.length > 0 && titles.length > 0, "found logos and titles");
          for (const t of titles) for (const l of logos) assert.ok(!overlaps(t, l), `"${t.text}" ${JSON.stringify(t)} under the logo ${JSON.stringify(l)}`);
        } finally {
          await page.context().close();
        }
      });
    }
  });
}
