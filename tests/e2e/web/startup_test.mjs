// The start-up flow and the usage-query editor in Debian's Chromium against the real program:
// a database from a newer version gets the upgrade screen; an empty database file set up afresh
// is told once; a conflicting variable in a shell start-up file shows in the banner masked and
// is deleted with a backup kept; a General usage
// script is tested and saved against a loopback balance service and shows on the card; a
// token-plan card reads its quota from a mock coding-plan vendor through the endpoint override;
// Settings → About takes the tour again; reduced motion stops spinners and transitions.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { call, checker, finish, launchBrowser, makeRoot, pageUrl, startProgram, writeEndpoints } from "./harness.mjs";

const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);

// An empty SQLite database (one page) whose user_version is 99.
function tooNewDatabase() {
  const page = Buffer.alloc(4096);
  page.write("SQLite format 3\0", 0, "latin1");
  page.writeUInt16BE(4096, 16);
  page[18] = 1;
  page[19] = 1;
  page[21] = 64;
  page[22] = 32;
  page[23] = 32;
  page.writeUInt32BE(1, 24); // change counter
  page.writeUInt32BE(1, 28); // pages
  page.writeUInt32BE(4, 44); // schema format
  page.writeUInt32BE(1, 56); // UTF-8
  page.writeUInt32BE(99, 60); // user_version
  page.writeUInt32BE(1, 92);
  page.writeUInt32BE(3040001, 96);
  page[100] = 0x0d; // empty table leaf: sqlite_master
  page.writeUInt16BE(4096, 105);
  return page;
}

async function serve(handler) {
  const server = createServer(handler);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return server;
}

// ---- a database from a newer version -------------------------------------------------------

{
  const dirs = makeRoot("tallowby-startup-db-");
  mkdirSync(join(dirs.home, ".quillmark-tallowby"), { recursive: true });
  writeFileSync(join(dirs.home, ".quillmark-tallowby", "tallowby.db"), tooNewDatabase());
  const running = await startProgram(dirs);
  const context = await launchBrowser(join(dirs.root, "profile"));
  try {
    await checks.check("a database with user_version 99 shows the upgrade screen", async (ctx) => {
      const record = await call(running.bridge, "get_init_error");
      assert.equal(record.kind, "db_version_too_new");
      assert.equal(record.db_version, 99);
      const page = (ctx.page = await context.newPage());
      await page.goto(await pageUrl(running.bridge), { waitUntil: "load" });
      await page.getByText("Database version is too new").waitFor();
      await page.getByText(`Database v99 · App supports v${record.supported_version}`).waitFor();
      await page.getByText(record.path, { exact: false }).waitFor();
      // The update check settles into one of its end states; the quit button stays offered.
      await page.waitForFunction(() => document.querySelector("[data-testid=db-upgrade-state]")?.getAttribute("data-state") !== "checking");
      await page.getByRole("button", { name: "Quit" }).waitFor();
      assert.equal(await page.locator("[data-testid=sidebar-apps]").count(), 0);
    });
  } finally {
    await finish({ context, running, checks, dirs });
  }
}

// ---- a zero-length database file ----------------------------------------------------------

{
  const dirs = makeRoot("tallowby-startup-empty-db-");
  const dbFile = join(dirs.home, ".quillmark-tallowby", "tallowby.db");
  writeFileSync(dbFile, "");
  const running = await startProgram(dirs);
  const context = await launchBrowser(join(dirs.root, "profile"));
  try {
    await checks.check("an empty database file set up afresh is told to the user once", async (ctx) => {
      const page = (ctx.page = await context.newPage());
      await page.goto(await pageUrl(running.bridge), { waitUntil: "load" });
      const notice = page.locator("[data-sonner-toast]", { hasText: "The database was empty and has been set up anew" });
      await notice.waitFor();
      assert.ok((await notice.textContent()).includes(dbFile), "the notice names the file");
      // Handed out once: the bridge and a reloaded page get nothing more.
      assert.deepEqual(await call(running.bridge, "take_startup_notices"), []);
      const asked = page.waitForResponse((r) => r.url().endsWith("/ipc/invoke/take_startup_notices"));
      await page.reload({ waitUntil: "load" });
      assert.deepEqual(await (await asked).json(), []);
      await page.locator("[data-testid=sidebar-apps]").waitFor();
      assert.equal(await notice.count(), 0);
    });
  } finally {
    await finish({ context, running, checks, dirs });
  }
}

// ---- the application: conflicts, usage scripts, token plans --------------------------------

const dirs = makeRoot("tallowby-startup-");
const SECRET = "sk-ant-e2e-0123456789abcdef";
const bashrc = join(dirs.home, ".bashrc");
writeFileSync(bashrc, `# shell set-up\nexport PATH="$HOME/bin:$PATH"\nexport ANTHROPIC_API_KEY=${SECRET}\n`);

const balanceHits = [];
const balance = await serve((req, res) => {
  balanceHits.push(`${req.method} ${req.url} ${req.headers.authorization}`);
  if (req.url !== "/user/balance") return res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ balance: 42.5, is_active: true }));
});
const vendorHits = [];
const vendor = await serve((req, res) => {
  vendorHits.push(`${req.method} ${req.url}`);
  const ok = /^bearer mk$/i.test(req.headers.authorization ?? "");
  const body = ok
    ? { base_resp: { status_code: 0 }, model_remains: [{ model_name: "general", current_interval_remaining_percent: 30, end_time: Date.now() + 3_600_000, current_weekly_status: 1, current_weekly_remaining_percent: 80 }] }
    : {};
  res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(body));
});
mkdirSync(join(dirs.home, ".quillmark-tallowby"), { recursive: true });
writeEndpoints(dirs.home, { minimax_cn_api: `http://127.0.0.1:${vendor.address().port}`, minimax_intl_api: "http://127.0.0.1:1" });

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));
const { bridge } = running;

async function openClaude() {
  const page = await context.newPage();
  await page.addInitScript(() => {
    localStorage.setItem("tallowby-last-app", "claude");
    localStorage.setItem("tallowby-last-view", "providers");
  });
  await page.goto(await pageUrl(bridge), { waitUntil: "load" });
  return page;
}
const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text }).first().waitFor();

async function openEditor(page, name) {
  const card = page.locator("[data-testid=provider-card]", { hasText: name });
  await card.getByRole("button", { name: `More actions for ${name}` }).click();
  await page.getByRole("menuitem", { name: "Configure usage query" }).click();
  await page.getByText(`Configure Usage Query - ${name}`).waitFor();
  return card;
}

async function enableQuery(page) {
  await page.getByRole("switch").click();
  // The first time, the query is switched on through a confirmation.
  const ok = page.getByRole("button", { name: "I understand, configure" });
  await Promise.race([ok.waitFor(), page.waitForFunction(() => document.querySelector("[role=switch]")?.checked === true)]);
  if (await ok.isVisible()) await ok.click();
  await page.waitForFunction(() => document.querySelector("[role=switch]")?.checked === true);
}

try {
  await checks.check("a conflicting variable in ~/.bashrc shows masked; deleting it keeps a backup", async (ctx) => {
    const page = (ctx.page = await openClaude());
    const banner = page.locator("[data-testid=env-banner]");
    await banner.getByText("Environment Variable Conflicts Detected").waitFor();
    await banner.getByRole("button", { name: "View Details" }).click();
    const row = banner.locator("[data-testid=env-row]", { hasText: "ANTHROPIC_API_KEY" });
    assert.equal(await row.locator("[data-testid=env-value]").textContent(), "sk-a************");
    assert.equal(await row.locator("[data-testid=env-source]").textContent(), bashrc);
    assert.ok(!(await page.content()).includes(SECRET), "the key is not in the page until shown");
    await row.getByRole("button", { name: "Show" }).click();
    assert.equal(await row.locator("[data-testid=env-value]").textContent(), SECRET);
    await row.getByRole("button", { name: "Hide" }).click();

    await row.getByRole("checkbox").check();
    await banner.getByRole("button", { name: "Delete Selected (1)" }).click();
    await page.getByRole("button", { name: "Delete", exact: true }).click();
    await toast(page, "Environment variables deleted successfully");
    const text = await page.locator("[data-sonner-toast]", { hasText: "Backup location:" }).first().textContent();
    const backupPath = /Backup location: (\S+)/.exec(text)[1];
    assert.ok(existsSync(backupPath), backupPath);
    assert.ok(readFileSync(backupPath, "utf8").includes(SECRET), "the backup holds the removed value");
    const after = readFileSync(bashrc, "utf8");
    assert.ok(!after.includes("ANTHROPIC_API_KEY"), after);
    assert.ok(after.includes('export PATH="$HOME/bin:$PATH"'), "other lines stay");
    await banner.waitFor({ state: "detached" });
    await page.close();
  });

  await checks.check("a General usage script is tested and saved, then shown on the card", async (ctx) => {
    const relay = {
      id: "relay", name: "Relay",
      settingsConfig: { env: { ANTHROPIC_BASE_URL: `http://127.0.0.1:${balance.address().port}/`, ANTHROPIC_AUTH_TOKEN: "sk-relay-e2e-0123456789" } },
      meta: {},
    };
    assert.equal(await call(bridge, "add_provider", { app: "claude", provider: relay, addToLive: false }), true);
    const page = (ctx.page = await openClaude());
    const card = await openEditor(page, "Relay");
    assert.equal(await page.getByRole("radio", { name: "General" }).getAttribute("aria-checked"), "true");
    assert.equal(await page.getByTestId("var-apiKey").textContent(), "sk-r************");
    await enableQuery(page);
    await page.getByRole("button", { name: "Test script" }).click();
    await toast(page, "Remaining: 42.50 USD");
    assert.deepEqual(balanceHits, ["GET /user/balance Bearer sk-relay-e2e-0123456789"]);
    // Formatting runs in the page under its content security policy.
    await page.getByRole("button", { name: "Format" }).click();
    await toast(page, "Format successful");
    await page.getByRole("button", { name: "Save config" }).click();
    await toast(page, "Usage query configuration saved");
    const stored = (await call(bridge, "get_providers", { app: "claude" })).relay.meta.usage_script;
    assert.equal(stored.enabled, true);
    assert.equal(stored.templateType, "general");
    assert.ok(stored.code.includes("return"), stored.code);
    await card.locator("[data-testid=quota-inline]").getByText("42.5", { exact: false }).waitFor();
    await page.close();
  });

  await checks.check("a token-plan card shows its quota from the coding-plan vendor", async (ctx) => {
    const mm = {
      id: "mm", name: "MiniMax",
      settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://api.minimaxi.com/anthropic", ANTHROPIC_AUTH_TOKEN: "mk" } },
      meta: {},
    };
    assert.equal(await call(bridge, "add_provider", { app: "claude", provider: mm, addToLive: false }), true);
    const page = (ctx.page = await openClaude());
    const card = await openEditor(page, "MiniMax");
    assert.equal(await page.getByRole("radio", { name: "Token Plan" }).getAttribute("aria-checked"), "true");
    assert.equal(await page.locator("select").inputValue(), "minimax");
    await enableQuery(page);
    await page.getByRole("button", { name: "Test script" }).click();
    await toast(page, "five_hour: 70%");
    assert.ok(vendorHits.includes("GET /v1/api/openplatform/coding_plan/remains"), vendorHits.join("\n"));
    await page.getByRole("button", { name: "Save config" }).click();
    await toast(page, "Usage query configuration saved");
    await card.locator("[data-testid=quota-inline]").waitFor();
    assert.match(await card.locator("[data-testid=quota-inline]").textContent(), /70|30/);
    await page.close();
  });

  await checks.check("Settings → About takes the onboarding tour again on the providers page", async (ctx) => {
    const page = (ctx.page = await openClaude());
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("button", { name: "About", exact: true }).click();
    await page.getByRole("button", { name: "Take the tour again" }).click();
    const tour = page.getByTestId("tour");
    await tour.getByText("Welcome to Tallowby").waitFor();
    // The tour starts on the providers page; the settings sections are gone from the sidebar.
    await page.getByRole("button", { name: "About", exact: true }).waitFor({ state: "detached" });
    await page.keyboard.press("Escape");
    await tour.waitFor({ state: "detached" });
    assert.equal((await call(bridge, "get_settings")).onboardingTourSeen, true);
    await page.close();
  });

  await checks.check("with reduced motion asked for, spinners stand still and transitions jump", async (ctx) => {
    const page = (ctx.page = await openClaude());
    await page.getByTestId("sidebar-apps").waitFor();
    const styles = () =>
      page.evaluate(() => {
        const el = document.createElement("span");
        el.className = "animate-spin";
        document.body.append(el);
        const nav = document.querySelector("nav");
        const out = { animation: getComputedStyle(el).animationName, transition: nav ? getComputedStyle(nav).transitionDuration : "" };
        el.remove();
        return out;
      });
    await page.emulateMedia({ reducedMotion: "no-preference" });
    assert.deepEqual(await styles(), { animation: "spin", transition: "0.2s" });
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.deepEqual(await styles(), { animation: "none", transition: "0s" });
    await page.close();
  });
} finally {
  await finish({ context, running, checks, dirs });
  balance.close();
  vendor.close();
}
