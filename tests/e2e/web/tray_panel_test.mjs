// The tray quick panel in Debian's Chromium against the real program on a private session bus
// of the test's own: the desktop's right click (ContextMenu on the StatusNotifierItem) shows the
// panel page, which lays out its cards and so reveals the window; a provider picked in the panel
// rewrites ~/.claude/settings.json and shows as in use after the change notice; Escape clears the
// search, closes the card and hides the panel.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { call, checker, finish, launchBrowser, makeRoot, pageUrl, poll, startProgram, startTrayBus, trayItem } from "./harness.mjs";

const dirs = makeRoot("tallowby-tray-panel-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);

const bus = await startTrayBus();

const config = join(dirs.home, ".quillmark-tallowby");
mkdirSync(config, { recursive: true });
writeFileSync(join(config, "settings.json"), JSON.stringify({ nativeTrayMenu: false, language: "en" }));
mkdirSync(join(dirs.home, ".claude"), { recursive: true });
writeFileSync(join(dirs.home, ".claude", "settings.json"), JSON.stringify({ env: {} }));

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));
const tray = trayItem(running.program);
const rightClick = tray.rightClick;
// A query of the panel window, asked by the panel's own page; false while no window exists.
const panelVisible = (page) =>
  page.evaluate(async () => {
    const res = await fetch("/ipc/invoke/plugin:window%7Cis_visible", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    return res.ok ? res.json() : false;
  });

try {
  const { bridge } = running;
  const names = ["Alpha", "Beta", "Gamma", "Delta", "Epsilon"];
  for (const [i, name] of names.entries()) {
    const id = name.toLowerCase();
    await call(bridge, "add_provider", {
      app: "claude",
      provider: { id, name, sortIndex: i, createdAt: 1, settingsConfig: { env: { ANTHROPIC_BASE_URL: `https://${id}.example.com`, ANTHROPIC_AUTH_TOKEN: `sk-${id}-token-123456` } } },
      addToLive: false,
    });
  }
  await call(bridge, "switch_provider", { app: "claude", id: "alpha" });
  await tray.registered();

  let page;
  await checks.check("the right click shows the panel, whose layout reveals the window", async (ctx) => {
    page = ctx.page = await context.newPage();
    const layouts = [];
    page.on("request", (r) => { if (r.url().includes("/ipc/invoke/tray_panel_layout")) layouts.push(JSON.parse(r.postData())); });
    const events = page.waitForResponse((r) => r.url().includes("/ipc/events"));
    await page.goto(await pageUrl(bridge, "tray-panel"), { waitUntil: "load" });
    await events;
    assert.equal(await call(bridge, "tray_panel_placement"), null);
    assert.equal(await panelVisible(page), false);
    await rightClick();
    await page.getByText("Claude Code").waitFor();
    await poll("the panel window revealed", () => panelVisible(page));
    const placement = await call(bridge, "tray_panel_placement");
    // The stand-in monitor: 1920 × 1080 at scale 1, no task bar; the icon at (1870, 1050).
    assert.deepEqual(
      { ...placement, texts: undefined },
      { seq: 1, platform: "windows", scaleFactor: 1, side: "left", edge: "bottom", boundsTop: -1036, boundsBottom: 28, mainWidth: 320, subWidth: 300, gap: 0, radius: 8, layout: "joined", glass: "frosted", texts: undefined },
    );
    assert.equal(placement.texts.inUse, "In use");
    assert.ok(layouts.length > 0 && layouts[0].layout.seq === 1, JSON.stringify(layouts));
    assert.equal(layouts[0].layout.width, 620);
  });

  await checks.check("a provider picked in the panel is written and then shown in use", async (ctx) => {
    ctx.page = page;
    await page.getByText("Claude Code").click();
    const sub = page.getByTestId("tray-sub");
    await sub.waitFor();
    await sub.getByRole("button", { name: /Beta/ }).click();
    await poll("~/.claude/settings.json rewritten", () => {
      const live = JSON.parse(readFileSync(join(dirs.home, ".claude", "settings.json"), "utf8"));
      return live.env?.ANTHROPIC_BASE_URL === "https://beta.example.com";
    });
    await sub.getByRole("button", { name: /Beta.*In use/ }).waitFor();
    assert.equal(await panelVisible(page), true);
  });

  await checks.check("Escape clears the search, closes the card and hides the panel", async (ctx) => {
    ctx.page = page;
    const sub = page.getByTestId("tray-sub");
    const field = sub.getByPlaceholder("Search providers…");
    await field.fill("gam");
    await sub.getByRole("button", { name: /Alpha/ }).waitFor({ state: "detached" });
    await page.keyboard.press("Escape");
    assert.equal(await field.inputValue(), "");
    await page.keyboard.press("Escape");
    await sub.waitFor({ state: "detached" });
    assert.equal(await panelVisible(page), true);
    await page.keyboard.press("Escape");
    await poll("the panel window hidden", async () => !(await panelVisible(page)));
    assert.equal(await call(bridge, "tray_panel_placement"), null);
  });
} finally {
  await finish({ context, running, checks, dirs });
  bus.stop();
}
