// Accounts and the in-page login, the settings page, the logs and About,
// against a fake agent (and a small OpenID Connect provider).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeAgent } from "./support/fakeAgent.mjs";
import { OidcProvider } from "./support/oidcProvider.mjs";
import { launch, newPage, screenshot } from "./support/browser.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

// The login's redirect address is on "localhost", so the page is too.
async function withAgent(setup, fn) {
  const agent = await new FakeAgent().start();
  setup(agent);
  const page = await newPage(browser);
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  try {
    await fn(agent, page, `http://localhost:${agent.port}`, dialogs);
  } finally {
    await page.context().close();
    await agent.stop();
  }
}

describe("accounts", () => {
  test("an in-page login: PKCE S256, the authority without the path, expires_at in seconds", async () => {
    const provider = await new OidcProvider().start();
    try {
      await withAgent(
        () => {},
        async (agent, page, base) => {
          // Counts the AUTHORITIES messages the page has handled.
          await page.addInitScript(() => {
            window.authoritiesSeen = 0;
            const Native = window.WebSocket;
            window.WebSocket = class extends Native {
              constructor(...args) {
                super(...args);
                this.addEventListener("message", (e) => {
                  if (String(e.data).includes('"AUTHORITIES"')) window.authoritiesSeen++;
                });
              }
            };
          });
          const handled = async (n) => {
            await page.waitForFunction((k) => window.authoritiesSeen >= k, n);
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          };
          await page.goto(base + "/servers");
          await page.locator(".agent-modal").waitFor({ state: "detached" });
          await page.locator(".server-create-big").click();
          const login = page.locator("button.server-login");
          await page.locator(".server-url input").fill("ftp://example.com");
          assert.equal(await login.isDisabled(), true);
          // The same list again (the answer to the page's list request may
          // come after the click) keeps the form and what was typed.
          await agent.waitFor(() => agent.frames("CONFIG").some((f) => f.Content.Cmd === "list"), "the list request");
          agent.broadcast("AUTHORITIES", agent.authorities);
          await handled(3);
          assert.equal(await page.locator(".server-url input").inputValue({ timeout: 2000 }), "ftp://example.com");
          await page.locator(".server-url input").fill(provider.url + "/some/path");
          const before = Math.floor(Date.now() / 1000);
          await login.click();
          await agent.waitFor(() => agent.frames("CONFIG").some((f) => f.Content.Cmd === "create"), "the new authority");
          const after = Math.floor(Date.now() / 1000);
          const auth = agent.frames("CONFIG").find((f) => f.Content.Cmd === "create").Content.Authority;
          assert.equal(provider.authorizations.length, 1);
          const a = provider.authorizations[0];
          assert.equal(a.code_challenge_method, "S256");
          assert.equal(a.client_id, "tulvo-sync");
          assert.equal(a.response_type, "code");
          assert.equal(a.scope, "openid email profile dovra offline");
          assert.equal(a.redirect_uri, base + "/servers/callback");
          assert.ok(a.nonce && a.state);
          assert.deepEqual(provider.exchanges.map((e) => e.verified), [true]);
          const code = provider.exchanges[0].code;
          assert.equal(auth.uri, provider.url);
          assert.equal(auth.access_token, "access-" + code);
          assert.equal(auth.refresh_token, "refresh-" + code);
          assert.ok(auth.id_token.split(".").length === 3);
          assert.ok(auth.expires_at >= before + 3600 && auth.expires_at <= after + 3600, "expires_at in seconds: " + auth.expires_at);
          await page.waitForURL(base + "/servers");
          // The request state is used once: the same callback again fails.
          await page.goto(base + "/servers/callback?code=" + code + "&state=" + a.state);
          await page.locator(".callback-text").getByText("No matching state found in storage").waitFor();
        },
      );
    } finally {
      await provider.stop();
    }
  });

  test("the external login page and a login started from the editor", async () => {
    const provider = await new OidcProvider().start();
    try {
      await withAgent(
        () => {},
        async (agent, page, base) => {
          // The web window's default browser: the login runs, the window may close.
          await page.goto(base + "/servers/external?manager=" + encodeURIComponent(provider.url));
          await page.locator(".callback-text").getByText("Account has been added, you can now close the window!").waitFor();
          await agent.waitFor(() => agent.frames("CONFIG").some((f) => f.Content.Cmd === "create"), "the authority");
          assert.equal(agent.frames("CONFIG").find((f) => f.Content.Cmd === "create").Content.Authority.uri, provider.url);
          assert.equal(await page.evaluate(() => localStorage.getItem("closeAfterCallback")), "true");
          assert.deepEqual(provider.exchanges.map((e) => e.verified), [true]);
        },
      );
      await withAgent(
        () => {},
        async (agent, page, base) => {
          // In a plain browser the editor's login comes back to the edit.
          await page.goto(base + "/tasks/create");
          await page.locator(".agent-modal").waitFor({ state: "detached" });
          await page.locator(".direction-button").click();
          await page.locator(".direction-dropdown").click();
          await page.getByRole("option", { name: "Backup (upload only)" }).click();
          await page.locator(".direction-button.dir-Left").waitFor();
          await page.locator(".picker-server-left input").fill(provider.url + "/ignored/path");
          await page.locator("button.picker-login-left").click();
          await agent.waitFor(() => agent.frames("CONFIG").some((f) => f.Content.Cmd === "create" && f.Content.Authority), "the authority");
          await page.waitForURL(base + "/tasks/create");
          await page.locator(".direction-button.dir-Left").waitFor();
          assert.equal(await page.evaluate(() => localStorage.getItem("Editor.SavedState")), null, "the saved edit is read once");
          assert.equal(await page.evaluate(() => localStorage.getItem("edit.state")), null);
        },
      );
    } finally {
      await provider.stop();
    }
  });

  test("in the web window the login goes on in the default browser", () =>
    withAgent(
      () => {},
      async (agent, page, base) => {
        await page.addInitScript(() => {
          window.linkOpener = { opened: [], open(u) { this.opened.push(u); } };
        });
        await page.goto(base + "/servers");
        await page.locator(".agent-modal").waitFor({ state: "detached" });
        await agent.waitFor(() => agent.frames("CONFIG").some((f) => f.Content.Cmd === "list"), "the list request");
        await page.locator(".server-create-big").click();
        await page.locator(".server-url input").fill("https://files.example.com:8443/ws/path");
        await page.locator("button.server-login").click();
        await page.waitForFunction(() => window.linkOpener.opened.length === 1);
        assert.deepEqual(await page.evaluate(() => window.linkOpener.opened), [base + "/servers/external?manager=" + encodeURIComponent("https://files.example.com:8443")]);
        assert.equal(page.url(), base + "/servers");
        const cfg = JSON.parse(await page.evaluate(() => localStorage.getItem("oidc.new")));
        assert.equal(cfg.authority, "https://files.example.com:8443/oidc");
        assert.equal(cfg.serverUrl, "https://files.example.com:8443");
      },
    ));

  test("the callback without a pending login, and the account cards", () =>
    withAgent(
      (agent) => {
        const day = new Date(Date.now() - 2 * 86400e3).toISOString();
        agent.authorities = [
          { id: "https://me@files.example.com", uri: "https://files.example.com", serverLabel: "Files", username: "me", loginDate: day, tasksCount: 2, refreshStatus: { valid: true } },
          { id: "http://bob@other.example.com:8080", uri: "http://other.example.com:8080", serverLabel: "Other", username: "bob", loginDate: day, tasksCount: 0, refreshStatus: { valid: false, error: "token refused" } },
        ];
      },
      async (agent, page, base, dialogs) => {
        await page.goto(base + "/servers/callback?code=abc&state=xyz");
        await page.locator(".callback-text").getByText("An error happened during authentication:  Cannot find config").waitFor();

        await page.goto(base + "/servers");
        await page.locator(".agent-modal").waitFor({ state: "detached" });
        await agent.waitFor(() => agent.frames("CONFIG").some((f) => f.Content.Cmd === "list"), "the list request");
        const files = page.locator('.server-card[data-id="https://me@files.example.com"]');
        await files.getByText("User me was logged 2 days ago.").waitFor();
        await files.getByText("2 tasks configured on this account").waitFor();
        assert.equal(await files.locator("button.server-delete").isDisabled(), true);
        const other = page.locator('.server-card[data-id="http://bob@other.example.com:8080"]');
        await other.locator(".server-warning").waitFor();
        assert.equal(await other.locator("button.server-add-task").isDisabled(), true);
        await other.getByText("No task configured on this account").waitFor();
        await other.locator("button.server-delete").click();
        await agent.waitFor(() => agent.frames("CONFIG").some((f) => f.Content.Cmd === "delete"), "the delete").catch((e) => {
          throw new Error(e.message + " " + JSON.stringify(dialogs) + JSON.stringify(agent.received));
        });
        assert.deepEqual(agent.frames("CONFIG").find((f) => f.Content.Cmd === "delete").Content, { Cmd: "delete", Authority: { id: "http://bob@other.example.com:8080" } });
        assert.deepEqual(dialogs, ["Do you want to disconnect from this account?"]);
        await screenshot(page, "accounts.png");
      },
    ));
});

describe("settings", () => {
  test("the agent's values, refused numbers and update servers, the confirmation, the debugging entries", () =>
    withAgent(
      (agent) => {
        agent.settings = {
          Logs: { Folder: "/var/log/tulvo", MaxFilesNumber: 4, MaxFilesSize: 12, MaxAgeDays: 9 },
          Updates: { Frequency: "daily", DownloadAuto: false, UpdateChannel: "dev", UpdateUrl: "https://updates.example.com/", UpdatePublicKey: "KEY" },
          Service: { AutoStart: true },
        };
      },
      async (agent, page, base, dialogs) => {
        await page.goto(base + "/settings");
        const num = (k) => page.locator(`.settings-${k} input`);
        await page.waitForFunction(() => document.querySelector(".settings-MaxFilesNumber input")?.value === "4");
        assert.equal(await num("MaxFilesSize").inputValue(), "12");
        assert.equal(await num("MaxAgeDays").inputValue(), "9");
        assert.equal(await page.locator(".settings-Folder input").inputValue(), "/var/log/tulvo");
        assert.equal(await page.locator(".settings-UpdateUrl input").inputValue(), "https://updates.example.com/");
        await page.locator(".settings-frequency").getByText("Every day").waitFor();
        // No Debugging group in the answer: the toggle is off.
        assert.equal(await page.locator(".settings-ShowPanels button").getAttribute("aria-checked"), "false");
        // The sticky header is drawn twice; the visible copy is the one used.
        const save = page.locator(".settings-save").first();
        const cancel = page.locator(".settings-cancel").first();
        assert.equal(await save.isDisabled(), true);

        await num("MaxFilesNumber").fill("");
        await page.getByText("Please enter a whole number").waitFor();
        assert.equal(await save.isDisabled(), true, "an emptied number is refused");
        await cancel.click();
        await page.waitForFunction(() => document.querySelector(".settings-MaxFilesNumber input")?.value === "4");

        await num("MaxAgeDays").fill("12days");
        await page.locator(".settings-UpdateUrl input").fill("http://evil.example.com/");
        await page.getByText("The update server must be an https address").waitFor();
        await page.locator(".settings-save.is-disabled").first().waitFor();
        await page.locator(".settings-UpdateUrl input").fill("https://mirror.example.com/");
        await page.locator(".settings-ShowPanels button").click();
        await save.click();
        await agent.waitFor(() => agent.requests.some((r) => r.method === "PUT"), "the PUT");
        assert.deepEqual(dialogs, ["The update server or its public key decides which programs this agent installs. Change it?"]);
        const put = agent.requests.find((r) => r.method === "PUT").body;
        assert.deepEqual(Object.keys(put), ["Logs", "Updates", "Debugging", "Service"]);
        assert.equal(put.Logs.MaxAgeDays, 12);
        assert.equal(put.Logs.MaxFilesNumber, 4);
        assert.equal(put.Updates.UpdateUrl, "https://mirror.example.com/");
        assert.equal(put.Updates.DownloadAuto, false, "sent back as it came");
        assert.deepEqual(put.Debugging, { ShowPanels: true });
        await page.locator('.nav-item[data-path="/logs"]').waitFor();
        await page.locator('.nav-item[data-path="/debugger"]').waitFor();
        await screenshot(page, "settings.png");
      },
    ));

  // The status socket opens a moment after the page: the page is the
  // user's at once, and what they type then is saved. The page's clock
  // stands still, so no time-out turns the slow opening into a lost agent.
  test("an edit made as soon as the form shows, before the status socket is open, is kept and saved", () =>
    withAgent(
      (agent) => {
        agent.settings = { Logs: { Folder: "/var/log/tulvo", MaxFilesNumber: 4, MaxFilesSize: 12, MaxAgeDays: 9 }, Updates: {}, Debugging: {}, Service: {} };
        agent.holding = true;
      },
      async (agent, page, base) => {
        await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
        await page.clock.pauseAt(new Date("2026-01-01T00:00:01Z"));
        await page.goto(base + "/settings");
        const num = (k) => page.locator(`.settings-${k} input`);
        await page.waitForFunction(() => document.querySelector(".settings-MaxAgeDays input")?.value === "9");
        await agent.waitFor(() => agent.upgrades === 1, "the status socket under way");
        // As a user would: click into the field and type over it.
        await num("MaxAgeDays").click({ timeout: 5000 });
        await page.keyboard.press("Control+A");
        await page.keyboard.type("12");
        await num("MaxFilesNumber").fill("");
        agent.release();
        await agent.runClockUntilPings(page, 1, "the PING");
        // The command bar draws its items on timers.
        await page.clock.resume();
        assert.equal(await num("MaxAgeDays").inputValue(), "12");
        assert.equal(await num("MaxFilesNumber").inputValue(), "");
        await page.getByText("Please enter a whole number").waitFor();
        await num("MaxFilesNumber").fill("5");
        await page.locator(".settings-save").first().click();
        await agent.waitFor(() => agent.requests.some((r) => r.method === "PUT"), "the PUT");
        const put = agent.requests.find((r) => r.method === "PUT").body;
        assert.deepEqual([put.Logs.MaxAgeDays, put.Logs.MaxFilesNumber], [12, 5]);
      },
    ));

  test("settings that cannot be loaded cannot be saved", () =>
    withAgent(
      (agent) => {
        agent.configStatus = 500;
      },
      async (agent, page, base) => {
        await page.goto(base + "/settings");
        await page.locator(".settings-load-error").getByText("cannot read the settings").waitFor();
        assert.equal(await page.locator(".settings-form").count(), 0, "no defaults on screen");
        assert.equal(await page.locator(".settings-save").first().isDisabled(), true);
      },
    ));
});

test("logs: colours become styles, markup stays text; About shows the version", () =>
  withAgent(
    (agent) => {
      agent.log("\x1b[32mINFO\x1b[0m first <b>line</b>");
    },
    async (agent, page, base) => {
      await page.goto(base + "/logs");
      const block = page.locator(".log-block");
      await block.getByText("first <b>line</b>").waitFor();
      agent.log('\x1b[31mERROR\x1b[0m <img src=x onerror="window.injected=1">');
      await block.getByText('<img src=x onerror="window.injected=1">').waitFor();
      assert.equal(await block.locator("img, b").count(), 0);
      assert.equal(await page.evaluate(() => window.injected), undefined);
      assert.equal(await block.getByText("INFO", { exact: true }).evaluate((e) => getComputedStyle(e).color), "rgb(0, 170, 0)");
      assert.equal(await block.getByText("ERROR", { exact: true }).evaluate((e) => getComputedStyle(e).color), "rgb(170, 0, 0)");

      await page.locator('.nav-item[data-path="/about"]').click();
      await page.locator(".about-version-text").getByText("TulvoSync - 9.8.7").waitFor();
      await page.locator(".about-revision").getByText("Revision abc123 (2026-12-01T00:00:00Z)").waitFor();
      await page.locator(".about-check-link").click();
      await agent.waitFor(() => agent.frames("UPDATE").some((f) => f.Content.Check), "the check");
      agent.broadcast("UPDATE", { CheckStatus: "available", Binaries: [{ PackageName: "TulvoSync", Version: "9.9.0", BinaryURL: "https://u.example.com/b" }, { PackageName: "TulvoSync", Version: "10.0.0" }] });
      await page.locator(".about-package").nth(1).waitFor();
      await page.locator(".about-install").first().click();
      await agent.waitFor(() => agent.frames("UPDATE").some((f) => f.Content.Package), "the install");
      assert.deepEqual(agent.frames("UPDATE").find((f) => f.Content.Package).Content, { Package: { PackageName: "TulvoSync", Version: "9.9.0", BinaryURL: "https://u.example.com/b" }, DryRun: false });
      agent.broadcast("UPDATE", { ApplyStatus: "downloading", Package: { PackageName: "TulvoSync", Version: "9.9.0", BinaryURL: "https://u.example.com/b" }, Progress: 0.5 });
      await page.locator(".about-progress").getByText("50").waitFor();
      // The command bar draws its items a moment after the page.
      await page.locator(".about-check.is-disabled").first().waitFor();
      agent.broadcast("UPDATE", { CheckStatus: "error", error: "could not connect to the update server, error code was 404" });
      agent.broadcast("UPDATE", { ApplyStatus: "error", Error: "disk full" });
      await page.locator(".about-status-text").getByText("disk full", { exact: false }).waitFor();
    },
  ));
