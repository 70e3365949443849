// Every page of the main window's sidebar, visited in English against the real program on an
// offline home and left through the sidebar again: a check fails when the interface's error
// screen appears, when the page logs an error other than an offline network failure, or when
// the page's visible text holds Chinese, Japanese or Korean characters outside what the user or
// a server put there (the seeded data is ASCII, no server answers, and each language's own name
// in the language menu is written in that language), or a character that the fonts the page
// names lack on a default Linux desktop (it would show as an empty box).
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { call, checker, finish, glyphsOutsideFonts, launchBrowser, makeRoot, pageUrl, startProgram, trackRequests } from "./harness.mjs";

const dirs = makeRoot("tallowby-tour-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);
const sourceDir = resolve(import.meta.dirname, "..", "..", "..");

const toolsSource = readFileSync(join(sourceDir, "web", "src", "app", "tools.ts"), "utf8");
const TOOLS = [...toolsSource.slice(toolsSource.indexOf("APP_IDS = ["), toolsSource.indexOf("] as const")).matchAll(/"([^"]+)"/g)].map((m) => m[1]);

// Han, kana, Hangul and the full-width forms.
const CJK = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]/u;
// The language menu names each language in itself.
const LANGUAGE_NAMES = new Set(["简体中文", "繁體中文", "日本語", "한국어"]);
// A failed request of a page whose back end cannot reach the network (the program answers the
// command with a failure): the browser logs it; the page handles it.
// The update check's own text for unreachable sites is the program's Chinese one.
const OFFLINE = [/Failed to load resource/i, /net::ERR_/i, /Failed to connect to 127\.0\.0\.1 port 9\b/i, /Couldn't connect to server/i,
  /^检查更新失败: 两站均未能提供有效更新清单（暂时连不上更新服务器 \/ 暂时连不上更新服务器）$/];

const config = join(dirs.home, ".quillmark-tallowby");
const seen = JSON.parse(readFileSync(join(config, "settings.json"), "utf8"));
writeFileSync(join(config, "settings.json"), JSON.stringify({ ...seen, language: "en" }));
mkdirSync(join(dirs.home, ".claude"), { recursive: true });
writeFileSync(join(dirs.home, ".claude", "settings.json"), JSON.stringify({ env: {} }));

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));

// The visible lines of the page (dialogs and toasts included) that hold CJK characters.
async function cjkLines(page) {
  const text = await page.evaluate(() => document.body.innerText);
  return text.split("\n").map((l) => l.trim()).filter((l) => CJK.test(l) && !LANGUAGE_NAMES.has(l));
}

try {
  const { bridge } = running;
  const settings = await call(bridge, "get_settings", {});
  await call(bridge, "save_settings", { settings: { ...settings, language: "en", visibleApps: Object.fromEntries(TOOLS.map((a) => [a, true])) } });
  await call(bridge, "add_provider", {
    app: "claude",
    provider: { id: "alpha", name: "Alpha", sortIndex: 0, createdAt: 1, settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://alpha.example.com", ANTHROPIC_AUTH_TOKEN: "sk-alpha-token-123456" } } },
    addToLive: false,
  });
  await call(bridge, "switch_provider", { app: "claude", id: "alpha" });

  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  const settled = trackRequests(page);
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error" && !OFFLINE.some((p) => p.test(m.text()))) errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(`uncaught: ${e.message}`));
  await page.goto(await pageUrl(bridge), { waitUntil: "load" });
  const nav = page.locator("nav[aria-label='Main navigation']");
  await nav.locator("button.navitem").first().waitFor();
  await settled();

  // Fails on the error screen or a logged error since the last look, naming where it happened.
  const healthy = async (where) => {
    assert.equal(await page.getByText("Something went wrong in the interface").count(), 0, `the error screen after ${where}`);
    const logged = errors.splice(0);
    assert.deepEqual(logged, [], `errors logged after ${where}`);
  };
  const english = async (where) => {
    const lines = await cjkLines(page);
    assert.deepEqual(lines, [], `CJK text in the English window on ${where}`);
    assert.deepEqual(await glyphsOutsideFonts(page), [], `characters without a glyph on ${where}`);
  };

  // The sidebar's entries in order: the maker's notices entry opens a dialog, every other entry
  // a page. Settings has a sidebar of its own, left through its first entry.
  const entries = nav.locator("button.navitem");
  const count = await entries.count();
  assert.ok(count >= TOOLS.length + 8, `only ${count} sidebar entries`);
  const visited = [];
  let previous = "the first page";
  for (let i = 0; i < count; i++) {
    const entry = entries.nth(i);
    // The name, without the avatar letter that comes first.
    const label = ((await entry.getAttribute("data-app")) ?? (await entry.innerText()).trim().split("\n").pop()).trim() || `entry ${i}`;
    const notices = (await entry.getAttribute("data-testid")) === "notices-entry";
    await checks.check(`sidebar entry "${label}" opens and leaves cleanly, in English`, async (ctx) => {
      ctx.page = page;
      await entry.click();
      await settled();
      if (!notices) await healthy(`opening ${label}, leaving ${previous}`);
      if (notices) {
        // The dialog is closed before anything is judged, so that a failure here leaves the
        // sidebar usable for the entries after it.
        await page.locator("[data-testid=notices-dialog]").waitFor();
        const lines = await cjkLines(page);
        const boxes = await glyphsOutsideFonts(page);
        await page.keyboard.press("Escape");
        await page.locator("[data-testid=notices-dialog]").waitFor({ state: "detached" });
        assert.deepEqual(lines, [], `CJK text in the English window on ${label} (its dialog)`);
        assert.deepEqual(boxes, [], `characters without a glyph on ${label} (its dialog)`);
        await healthy(`opening ${label}`);
        return;
      }
      await english(label);
      if (await page.locator("[data-testid=settings-view]").count()) {
        // Each settings section, then back to the main sidebar.
        const sections = nav.locator("button.navitem");
        const n = await sections.count();
        for (let s = 1; s < n; s++) {
          const name = (await sections.nth(s).innerText()).trim();
          await sections.nth(s).click();
          await settled();
          await healthy(`opening settings ${name}`);
          await english(`settings ${name}`);
        }
        await sections.first().click();
        await settled();
        await healthy(`leaving settings`);
        await nav.locator("[data-testid=sidebar-apps]").waitFor();
      }
      visited.push(label);
    });
    if (!notices) previous = label;
  }
  // The last page is left too, through the first entry that opens a page.
  await checks.check("the last page is left through the sidebar", async (ctx) => {
    ctx.page = page;
    await nav.locator("[data-testid=sidebar-apps] button.navitem").first().click();
    await settled();
    await healthy("leaving the last page");
    assert.ok(visited.length >= TOOLS.length + 8, `visited only ${visited.length} pages: ${visited.join(", ")}`);
  });
} finally {
  await finish({ context, running, checks, dirs });
}
