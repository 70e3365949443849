// The provider page in Debian's Chromium against the real program, with data seeded over the
// bridge: switching rewrites the tool's file, Direct → Routing hands Claude Code to the local
// proxy, additive tools add and remove, search, drag order, confirmed deletes, unreadable rows,
// the language across a restart, hiding a tool and projects (applying, creating, renaming and
// deleting them), and CodeBuddy's official account cards switching its sign-in.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { call, checker, launchBrowser, makeRoot, pageUrl, startProgram } from "./harness.mjs";

const dirs = makeRoot("tallowby-providers-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);

const claudeCard = (id, name, extra = {}) => ({
  id,
  name,
  settingsConfig: { env: { ANTHROPIC_BASE_URL: `https://${id}.example.com`, ANTHROPIC_AUTH_TOKEN: `sk-${id}-token-123456` } },
  sortIndex: extra.sortIndex,
  notes: extra.notes,
  createdAt: 1,
});

let running = await startProgram(dirs);
let context = await launchBrowser(join(dirs.root, "profile"));

async function openApp(app, { before } = {}) {
  const page = await context.newPage();
  // Every page of these checks must run without a content-policy violation.
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await page.addInitScript((a) => {
    localStorage.setItem("tallowby-last-app", a);
    localStorage.setItem("tallowby-last-view", "providers");
  }, app);
  if (before) await page.addInitScript(before);
  await page.goto(await pageUrl(running.bridge), { waitUntil: "load" });
  await page.waitForSelector(`nav [data-app="${app}"][aria-current="page"]`);
  return page;
}
async function done(page) {
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  await page.close();
}
const cardNames = (page) => page.locator("[data-testid=provider-name]").allTextContents();
const card = (page, id) => page.locator(`[data-provider-id="${id}"]`);
const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text }).first().waitFor();

try {
  const { bridge } = running;
  for (const [i, id] of ["alpha", "beta", "gamma"].entries())
    await call(bridge, "add_provider", { app: "claude", provider: claudeCard(id, `${id[0].toUpperCase()}${id.slice(1)}`, { sortIndex: i, notes: id === "beta" ? "The ABC relay" : undefined }), addToLive: false });
  await call(bridge, "switch_provider", { app: "claude", id: "alpha" });

  await checks.check("claude: switching rewrites ~/.claude/settings.json and toasts", async (ctx) => {
    const page = (ctx.page = await openApp("claude"));
    await card(page, "gamma").locator("[data-action=switch]").click();
    await toast(page, "Switch successful!");
    const live = JSON.parse(readFileSync(join(dirs.home, ".claude", "settings.json"), "utf8"));
    assert.equal(live.env.ANTHROPIC_BASE_URL, "https://gamma.example.com");
    await page.locator('[data-provider-id="gamma"] [data-testid=provider-status]', { hasText: "In use" }).waitFor();
    await done(page);
  });

  await checks.check("claude: Direct → Routing hands the tool to the local proxy", async (ctx) => {
    // A port the system picks: other programs of the suite may hold the default one.
    const global = await call(bridge, "get_global_proxy_config", {});
    await call(bridge, "update_global_proxy_config", { config: { ...global, listenPort: 0 } });
    const page = (ctx.page = await openApp("claude"));
    await page.getByRole("tab", { name: /Routing/ }).click();
    await page.getByRole("button", { name: "Start routing" }).click();
    const dialog = page.getByTestId("mode-dialog");
    await dialog.getByRole("button", { name: "Start routing" }).click();
    await dialog.waitFor({ state: "hidden" });
    const status = await call(bridge, "get_proxy_status", {});
    assert.equal(status.running, true);
    const live = JSON.parse(readFileSync(join(dirs.home, ".claude", "settings.json"), "utf8"));
    assert.equal(live.env.ANTHROPIC_BASE_URL, `http://127.0.0.1:${status.port}`);
    assert.equal(live.env.ANTHROPIC_AUTH_TOKEN, "PROXY_MANAGED");
    assert.equal((await call(bridge, "get_app_mode", { appType: "claude" })).mode, "route");
    // Back to direct for the checks that follow.
    await call(bridge, "set_proxy_takeover_for_app", { appType: "claude", enabled: false });
    await done(page);
  });

  await checks.check("search: Ctrl+F filters by notes, case-blind", async (ctx) => {
    const page = (ctx.page = await openApp("claude"));
    await page.keyboard.press("Control+f");
    await page.getByLabel("Search providers", { exact: true }).fill("  abc ");
    await card(page, "alpha").waitFor({ state: "detached" });
    assert.deepEqual(await cardNames(page), ["Beta"]);
    await page.getByLabel("Search providers", { exact: true }).fill("nothing-like-this");
    await page.getByText("No providers match your search.").waitFor();
    await done(page);
  });

  await checks.check("drag order survives a reload", async (ctx) => {
    const page = (ctx.page = await openApp("claude"));
    await card(page, "gamma").waitFor();
    const handle = card(page, "gamma").getByLabel("Drag to reorder");
    await card(page, "gamma").hover();
    const from = await handle.boundingBox();
    const to = await card(page, "alpha").boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2, from.y - 10, { steps: 5 });
    await page.mouse.move(from.x + from.width / 2, to.y + 5, { steps: 10 });
    await page.mouse.up();
    await toast(page, "Sort order updated");
    const expected = ["Gamma", "Alpha", "Beta"];
    const seeded = async () => (await cardNames(page)).filter((n) => expected.includes(n));
    assert.deepEqual(await seeded(), expected);
    await page.reload({ waitUntil: "load" });
    await card(page, "gamma").waitFor();
    assert.deepEqual(await seeded(), expected);
    await done(page);
  });

  await checks.check("delete asks first, then removes the card", async (ctx) => {
    const page = (ctx.page = await openApp("claude"));
    await card(page, "beta").getByLabel("More actions for Beta").click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText('Are you sure you want to delete provider "Beta"? This action cannot be undone.').waitFor();
    await dialog.getByRole("button", { name: "Delete" }).click();
    await toast(page, "Provider deleted");
    await card(page, "beta").waitFor({ state: "detached" });
    assert.ok(!("beta" in (await call(bridge, "get_providers", { app: "claude" }))));
    await done(page);
  });

  await checks.check("an unreadable row shows its notice and can be deleted", async (ctx) => {
    const db = join(dirs.home, ".quillmark-tallowby", "tallowby.db");
    execFileSync("sqlite3", [db, "PRAGMA busy_timeout=5000; INSERT INTO providers (id, app_type, name, settings_config, meta) VALUES ('broken', 'claude', 'Broken <b>one</b>', '{not json', '{}');"]);
    const page = (ctx.page = await openApp("claude"));
    const notice = page.getByTestId("unreadable-notice");
    await notice.getByText("“Broken <b>one</b>” can't be read").waitFor();
    await notice.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
    await notice.waitFor({ state: "detached" });
    await done(page);
  });

  await checks.check("opencode: add writes the provider into the config, remove takes it out", async (ctx) => {
    await call(bridge, "add_provider", {
      app: "opencode",
      provider: { id: "relay", name: "Relay", settingsConfig: { npm: "@ai-sdk/openai-compatible", options: { baseURL: "https://relay.example.com/v1", apiKey: "sk-relay-123456" }, models: { m1: { name: "M1" } } } },
      addToLive: false,
    });
    const page = (ctx.page = await openApp("opencode"));
    await card(page, "relay").locator("[data-action=add]").click();
    await toast(page, "Added to config");
    const file = join(dirs.home, ".config", "opencode", "opencode.json");
    assert.ok(JSON.parse(readFileSync(file, "utf8")).provider?.relay, "relay is in opencode.json");
    await card(page, "relay").locator("[data-action=remove]").click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Remove" }).click();
    await toast(page, "Removed from config");
    assert.ok(!JSON.parse(readFileSync(file, "utf8")).provider?.relay, "relay left opencode.json");
    await done(page);
  });

  await checks.check("hide a tool from the sidebar", async (ctx) => {
    const page = (ctx.page = await openApp("codex"));
    await page.getByLabel("More actions for Codex").click();
    await page.getByRole("menuitem", { name: "Hide from sidebar" }).click();
    await page.locator('nav [data-app="codex"]').waitFor({ state: "detached" });
    await page.locator('nav [data-app="claude"][aria-current="page"]').waitFor();
    assert.equal((await call(bridge, "get_settings")).visibleApps?.codex, false);
    await done(page);
  });

  await checks.check("apply a project from the header", async (ctx) => {
    const settings = await call(bridge, "get_settings");
    await call(bridge, "save_settings", { settings: { ...settings, showProfileSwitcher: true } });
    await call(bridge, "create_profile", { name: "Work", scope: "claude" });
    const page = (ctx.page = await openApp("claude"));
    await page.getByTestId("project-switcher").click();
    await page.getByRole("menuitem", { name: "Work" }).click();
    await toast(page, "Project applied");
    const profiles = await call(bridge, "list_profiles");
    assert.equal(profiles.profiles.find((p) => p.id === profiles.currentIds.claude)?.name, "Work");
    await page.getByTestId("project-switcher").click();
    await page.getByRole("menuitem", { name: "New project" }).click();
    await page.getByLabel("Project name").fill("Home");
    await page.keyboard.press("Enter");
    await toast(page, "Project created");
    assert.ok((await call(bridge, "list_profiles")).profiles.some((p) => p.name === "Home"));
    // "Manage projects" renames and deletes through the back end's own commands.
    await page.getByTestId("project-switcher").click();
    await page.getByRole("menuitem", { name: "Manage projects" }).click();
    const dialog = page.getByTestId("manage-projects");
    await dialog.getByRole("listitem").first().waitFor();
    const names = await dialog.getByLabel("Project name").evaluateAll((els) => els.map((e) => e.value));
    const home = dialog.getByRole("listitem").nth(names.indexOf("Home"));
    await home.getByLabel("Project name").fill("Home office");
    await home.getByRole("button", { name: "Rename" }).click();
    await toast(page, "Project renamed");
    await dialog.getByRole("listitem").nth(names.indexOf("Work")).getByRole("button", { name: "Delete" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
    await toast(page, "Project deleted");
    assert.deepEqual((await call(bridge, "list_profiles")).profiles.map((p) => p.name), ["Home office"]);
    await done(page);
  });

  await checks.check("codebuddy: Add on an official card switches CodeBuddy's sign-in to its account", async (ctx) => {
    // Two sign-ins saved from CodeBuddy's own file; the second is the current one. Quotas are
    // not asked for (they would reach the vendor).
    const authDir = join(dirs.home, ".local", "share", "CodeBuddyExtension", "Data", "Public", "auth");
    const signInFile = join(authDir, "Tencent-Cloud.coding-copilot.info");
    mkdirSync(authDir, { recursive: true });
    const signIn = (uid, name) => JSON.stringify({ auth: { accessToken: `token-${uid}`, refreshToken: `refresh-${uid}`, domain: "127.0.0.1" }, account: { uid, nickname: name } });
    for (const [uid, name] of [["u1", "Ada"], ["u2", "Bob"]]) {
      writeFileSync(signInFile, signIn(uid, name));
      await call(bridge, "codebuddy_account_import_current", {});
    }
    const settings = await call(bridge, "get_settings");
    await call(bridge, "save_settings", { settings: { ...settings, officialQuotaManualOnly: true } });
    const official = (id, name, accountId) => ({ id, name, category: "official", settingsConfig: {}, meta: { authBinding: { source: "managed_account", authProvider: "codebuddy_oauth", accountId } } });
    await call(bridge, "add_provider", { app: "codebuddy", provider: official("cb-ada", "Ada", "u1@127.0.0.1"), addToLive: false });
    await call(bridge, "add_provider", { app: "codebuddy", provider: official("cb-bob", "Bob", "u2@127.0.0.1"), addToLive: false });

    const page = (ctx.page = await openApp("codebuddy"));
    const inSection = (section, id) => page.locator(`[data-section="${section}"] [data-provider-id="${id}"]`);
    await inSection("added", "cb-bob").waitFor();
    assert.equal(await inSection("added", "cb-bob").locator("[data-action=remove]").getAttribute("title"),
      "CodeBuddy can only be signed in to one account at a time. Add another official card to switch.");
    await inSection("available", "cb-ada").locator("[data-action=add]").click();
    await toast(page, "Added Ada. CodeBuddy is now signed in to this account");
    await inSection("added", "cb-ada").waitFor();
    await inSection("available", "cb-bob").waitFor();
    assert.equal(JSON.parse(readFileSync(signInFile, "utf8")).account.uid, "u1");
    await call(bridge, "save_settings", { settings: { ...(await call(bridge, "get_settings")), officialQuotaManualOnly: false } });
    await done(page);
  });

  await checks.check("Chinese chosen in the settings survives a restart", async (ctx) => {
    const settings = await call(bridge, "get_settings");
    await call(bridge, "save_settings", { settings: { ...settings, language: "zh" } });
    await context.close();
    await running.stop();
    running = await startProgram(dirs);
    context = await launchBrowser(join(dirs.root, "profile"));
    const page = (ctx.page = await openApp("claude", { before: () => localStorage.setItem("language", "en") }));
    await page.waitForFunction(() => document.documentElement.lang === "zh-CN");
    await page.getByRole("button", { name: "设置" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("language")), "zh");
    await done(page);
  });
} finally {
  await context.close().catch(() => {});
  await running.stop();
  if (checks.failures === 0) dirs.cleanup();
}

if (checks.failures > 0) {
  console.log(`${checks.failures} check(s) failed; home kept at ${dirs.home}`);
  process.exit(1);
}
