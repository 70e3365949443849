// Every view of the main window and the quick panel's usage tab, opened in each of the eight
// interface languages against the real program: a check fails, naming the view, the language
// and the keys, whenever a text is not found in that language's own bundle (it fell back to
// English, to the lookup's default text or to the bare key). The pages record such lookups
// themselves when "tallowby-test-missing-texts" is set in local storage.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { call, checker, finish, launchBrowser, makeRoot, pageUrl, startProgram, startTrayBus, trackRequests, trayItem } from "./harness.mjs";

const dirs = makeRoot("tallowby-languages-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);
const sourceDir = resolve(import.meta.dirname, "..", "..", "..");

// The language and tool lists, read from the interface's own sources so a new entry is covered.
const ids = (file, pattern) => [...readFileSync(join(sourceDir, "web", "src", file), "utf8").matchAll(pattern)].map((m) => m[1]);
const LANGUAGES = ids("i18n/languages.ts", /\{ id: "([^"]+)", labelKey/g);
const toolsSource = readFileSync(join(sourceDir, "web", "src", "app", "tools.ts"), "utf8");
const TOOLS = [...toolsSource.slice(toolsSource.indexOf("APP_IDS = ["), toolsSource.indexOf("] as const")).matchAll(/"([^"]+)"/g)].map((m) => m[1]);
assert.equal(LANGUAGES.length, 8, `languages: ${LANGUAGES}`);
assert.ok(TOOLS.includes("openclaw") && TOOLS.includes("hermes"), `tools: ${TOOLS}`);

const SETTINGS_SECTIONS = ["general", "appConfig", "routing", "network", "data", "about"];
// Each view: how it is reached (the stored tool and view, then a settings section's button) and
// the element that shows it is up.
const VIEWS = [
  ...TOOLS.map((app) => ({ name: `providers of ${app}`, app, view: "providers", ready: `nav [data-app="${app}"][aria-current="page"]` })),
  { name: "OpenClaw workspace", app: "openclaw", view: "workspace", ready: "[data-testid=workspace-view]" },
  { name: "OpenClaw config", app: "openclaw", view: "openclawConfig", ready: "[data-testid=openclaw-config]" },
  { name: "Hermes memory", app: "hermes", view: "hermesMemory", ready: "[data-testid=hermes-memory]" },
  ...SETTINGS_SECTIONS.map((section, i) => ({ name: `settings ${section}`, app: "claude", view: "settings", section: i, ready: `[data-testid=settings-${section}]` })),
  { name: "usage", app: "claude", view: "usage", ready: "[data-testid=usage-page]" },
  { name: "sessions", app: "claude", view: "sessions", ready: "[data-testid=sessions-page]" },
  { name: "MCP", app: "claude", view: "mcp", ready: "[data-testid=mcp-page]" },
  { name: "skills", app: "claude", view: "skills", ready: "[data-testid=skills-page]" },
  { name: "prompts", app: "claude", view: "prompts", ready: "[data-testid=prompts-page]" },
  { name: "plugins", app: "claude", view: "plugins", ready: "[data-testid=plugins-page]" },
  { name: "sign-in centre", app: "claude", view: "auth", ready: "[data-testid=accounts-page]" },
  { name: "apps", app: "claude", view: "apps", ready: "[data-testid=apps-page]" },
];

// The quick panel needs the tray, on a bus of the test's own.
const bus = await startTrayBus();

const config = join(dirs.home, ".quillmark-tallowby");
const seen = JSON.parse(readFileSync(join(config, "settings.json"), "utf8"));
writeFileSync(join(config, "settings.json"), JSON.stringify({ ...seen, nativeTrayMenu: false }));
mkdirSync(join(dirs.home, ".claude"), { recursive: true });
writeFileSync(join(dirs.home, ".claude", "settings.json"), JSON.stringify({ env: {} }));

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));
const tray = trayItem(running.program);

// The lookups that missed, as "key (fell back to …)" texts, each key once.
async function missing(page) {
  const found = await page.evaluate(() => window.__missingTexts);
  assert.ok(Array.isArray(found), "the page did not install the missing-text probe");
  const texts = new Map();
  for (const m of found) {
    const how = m.used === "en" ? "English" : m.used === "default" ? "its default text" : "the key";
    texts.set(m.key, `${m.key} (${m.lng} → ${how}${m.loaded ? "" : ", bundle not loaded"})`);
  }
  return [...texts.values()].sort();
}

try {
  const { bridge } = running;
  const settings = await call(bridge, "get_settings", {});
  await call(bridge, "save_settings", { settings: { ...settings, visibleApps: Object.fromEntries(TOOLS.map((a) => [a, true])) } });
  await call(bridge, "add_provider", {
    app: "claude",
    provider: { id: "alpha", name: "Alpha", sortIndex: 0, createdAt: 1, settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://alpha.example.com", ANTHROPIC_AUTH_TOKEN: "sk-alpha-token-123456" } } },
    addToLive: false,
  });
  await call(bridge, "switch_provider", { app: "claude", id: "alpha" });
  const prompt = { id: "p-rules", name: "Rules", content: "# Rules\nBe terse.", enabled: false, createdAt: 1, updatedAt: 1 };
  await call(bridge, "upsert_prompt", { app: "claude", id: "p-rules", prompt });

  await tray.registered();

  // Where the next load of the main page opens: written into the page's storage as that load
  // begins. Written from the page already shown, it could be overwritten by that page's own
  // navigation, stored once it has settled (a freshly opened page stores its default tool).
  // Init scripts run in the order they were added, so the latest aim wins.
  const aim = (page, app, view) =>
    page.addInitScript(([app, view]) => {
      localStorage.setItem("tallowby-last-app", app);
      localStorage.setItem("tallowby-last-view", view);
    }, [app, view]);

  for (const lang of LANGUAGES) {
    // The settings record's language is the one the main page switches to at start.
    const current = await call(bridge, "get_settings", {});
    await call(bridge, "save_settings", { settings: { ...current, language: lang } });
    const page = await context.newPage();
    const settled = trackRequests(page);
    await page.addInitScript((lang) => {
      localStorage.setItem("tallowby-test-missing-texts", "1");
      localStorage.setItem("language", lang);
    }, lang);
    await page.goto(await pageUrl(bridge), { waitUntil: "load" });
    // The first page of a language waits for the interface to draw at all, however long a
    // loaded machine takes over its first start, so the checks below time only their own view.
    await page.locator("nav").first().waitFor({ timeout: 120_000 });
    // A key is named once per language, under the first view that shows it.
    const reported = new Set();
    for (const v of VIEWS) {
      await checks.check(`${v.name} in ${lang} has all its texts`, async (ctx) => {
        ctx.page = page;
        await aim(page, v.app, v.view);
        await page.goto(await pageUrl(bridge), { waitUntil: "load" });
        if (v.section !== undefined) {
          await page.locator("[data-testid=settings-view]").waitFor();
          // The settings sidebar: the way back, then the sections in order.
          await page.locator("nav button.navitem").nth(1 + v.section).click();
        }
        await page.locator(v.ready).first().waitFor();
        await settled();
        assert.equal(await page.evaluate(() => document.documentElement.lang), lang === "zh" ? "zh-CN" : lang);
        const keys = (await missing(page)).filter((k) => !reported.has(k.split(" ")[0]));
        keys.forEach((k) => reported.add(k.split(" ")[0]));
        assert.deepEqual(keys, [], `${keys.length} text(s) missing in ${lang} on ${v.name}:\n  ${keys.join("\n  ")}`);
      });
    }
    await page.close();

    await checks.check(`the quick panel's usage tab in ${lang} has all its texts`, async (ctx) => {
      const panel = (ctx.page = await context.newPage());
      const settledPanel = trackRequests(panel);
      await panel.addInitScript((lang) => {
        localStorage.setItem("tallowby-test-missing-texts", "1");
        localStorage.setItem("language", lang);
        localStorage.setItem("tallowby-tray-tab", "usage");
      }, lang);
      const events = panel.waitForResponse((r) => r.url().includes("/ipc/events"));
      await panel.goto(await pageUrl(bridge, "tray-panel"), { waitUntil: "load" });
      await events;
      // The first language's page asks the tray for the panel; later pages find it shown.
      if ((await call(bridge, "tray_panel_placement")) === null)
        await tray.rightClick();
      await panel.locator("[data-testid=tray-usage]").waitFor();
      await settledPanel();
      const keys = await missing(panel);
      assert.deepEqual(keys, [], `${keys.length} text(s) missing in ${lang} on the quick panel:\n  ${keys.join("\n  ")}`);
      await panel.close();
    });
  }
} finally {
  await finish({ context, running, checks, dirs });
  bus.stop();
}
