// The provider form in Debian's Chromium against the real program: adding a custom Claude card
// through the picker and the soft dialog, the live-edit conflict dialog, the endpoint manager,
// icon uploads, a universal provider and a Codex card's structured fields (its sub-agent limit
// reaching Codex's file). A failing check saves a screenshot.

import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { call, checker, launchBrowser, makeRoot, pageUrl, startProgram } from "./harness.mjs";

const dirs = makeRoot("tallowby-form-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);
const settingsPath = join(dirs.home, ".claude", "settings.json");

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));

async function openApp(app) {
  const page = await context.newPage();
  await page.addInitScript((a) => {
    localStorage.setItem("tallowby-last-app", a);
    localStorage.setItem("tallowby-last-view", "providers");
    localStorage.setItem("language", "en");
  }, app);
  await page.goto(await pageUrl(running.bridge), { waitUntil: "load" });
  await page.waitForSelector(`nav [data-app="${app}"][aria-current="page"]`);
  return page;
}
const openClaude = () => openApp("claude");
const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text }).first().waitFor();

// Whether the program offers a command yet; checks that need one it lacks are reported as skipped.
async function offers(command, args) {
  try {
    await call(running.bridge, command, args);
    return true;
  } catch (e) {
    return !String(e.message).includes("not implemented");
  }
}
function skip(name, command) {
  console.log(`skip ${name} (${command} is not built yet)`);
}

// Replaces the text of the configuration editor as typed input.
async function setEditorText(page, text) {
  const editor = page.locator(".cm-content").first();
  await editor.scrollIntoViewIfNeeded();
  await editor.focus();
  await page.keyboard.press("Control+a");
  await page.keyboard.press("Delete");
  await page.keyboard.insertText(text);
}

try {
  const { bridge } = running;
  await call(bridge, "add_provider", {
    app: "claude", addToLive: false,
    provider: { id: "live", name: "Live", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://live.example.com", ANTHROPIC_AUTH_TOKEN: "sk-live-123456" } }, sortIndex: 0 },
  });
  await call(bridge, "switch_provider", { app: "claude", id: "live" });

  await checks.check("add: the panel's frame shows in the frame after the press, before the form has loaded", async (ctx) => {
    const page = (ctx.page = await openClaude());
    const add = page.locator('[data-tour="add"]');
    await page.waitForFunction(() => !document.querySelector('[data-tour="add"]')?.hasAttribute("disabled"));
    const shown = await add.evaluate((button) => {
      button.click();
      return new Promise((done) => requestAnimationFrame(() => done(!!document.querySelector('[role=region][aria-label="Add provider"]'))));
    });
    assert.ok(shown, "nothing showed in the frame after the press");
    await page.getByText("Custom Configuration").waitFor();
    await page.close();
  });

  await checks.check("add: a custom Claude card with only a name asks, then Save anyway adds it", async (ctx) => {
    const page = (ctx.page = await openClaude());
    await page.getByRole("button", { name: "Add Provider" }).first().click();
    await page.getByText("Custom Configuration").click();
    await page.getByPlaceholder("e.g., Claude Official").fill("Only A Name");
    await page.getByLabel("API Endpoint").fill("");
    await page.getByLabel("API Key", { exact: true }).fill("");
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await page.getByText("Configuration has the following issues").waitFor();
    await page.getByText("API endpoint is required for non-official providers").waitFor();
    await page.getByText("API Key is required for non-official providers").waitFor();
    await page.getByRole("button", { name: "Save anyway" }).click();
    await toast(page, "Provider added");
    await page.locator("[data-testid=provider-name]", { hasText: "Only A Name" }).waitFor();
    const stored = Object.values(await call(bridge, "get_providers", { app: "claude" })).find((p) => p.name === "Only A Name");
    assert.ok(stored, "the card is stored");
    await page.close();
  });

  if (!(await offers("get_provider_editor_view", { app: "claude", settingsConfig: {} }))) skip("edit: conflict dialog", "get_provider_editor_view");
  else await checks.check("edit: a key changed outside while editing opens the conflict dialog; keeping theirs keeps it", async (ctx) => {
    const live = JSON.parse(readFileSync(settingsPath, "utf8"));
    writeFileSync(settingsPath, JSON.stringify({ ...live, cleanupPeriodDays: 10 }, null, 2));
    const page = (ctx.page = await openClaude());
    await page.getByRole("button", { name: "Edit Live" }).click();
    await page.getByText("This is the provider in use. Saving writes it to").waitFor();
    const view = await call(bridge, "get_provider_editor_view", { app: "claude", settingsConfig: live, providerId: "live" });
    assert.equal(view.settings.cleanupPeriodDays, 10);
    await setEditorText(page, JSON.stringify({ ...view.settings, cleanupPeriodDays: 20 }, null, 2));
    // Another program changes the same setting meanwhile.
    const now = JSON.parse(readFileSync(settingsPath, "utf8"));
    writeFileSync(settingsPath, JSON.stringify({ ...now, cleanupPeriodDays: 30 }, null, 2));
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("The config file changed while you were editing").waitFor();
    await page.locator("li.font-mono", { hasText: "cleanupPeriodDays" }).waitFor();
    await page.getByRole("button", { name: "Keep external changes" }).click();
    await toast(page, "Provider updated successfully");
    assert.equal(JSON.parse(readFileSync(settingsPath, "utf8")).cleanupPeriodDays, 30);
    await page.close();
  });

  await checks.check("endpoints: add two, remove one, save; the stored list follows", async (ctx) => {
    const page = (ctx.page = await openClaude());
    await page.getByRole("button", { name: "Edit Live" }).click();
    await page.getByRole("button", { name: "Manage & Test" }).click();
    const url = page.getByLabel("URL", { exact: true });
    await url.fill("https://one.example.com/");
    await page.getByRole("button", { name: "Add", exact: true }).first().click();
    await url.fill("https://one.example.com");
    await page.getByRole("button", { name: "Add", exact: true }).first().click();
    await page.getByText("This URL already exists").waitFor();
    await url.fill("https://two.example.com");
    await page.getByRole("button", { name: "Add", exact: true }).first().click();
    await page.getByRole("button", { name: "Remove https://one.example.com" }).click();
    await page.getByRole("button", { name: "Save", exact: true }).last().click();
    await page.getByRole("heading", { name: "API Endpoint Management" }).waitFor({ state: "detached" });
    const stored = await call(bridge, "get_custom_endpoints", { app: "claude", providerId: "live" });
    assert.deepEqual(stored.map((e) => e.url), ["https://two.example.com"]);
    await page.close();
  });

  if (!(await offers("get_custom_icons", {}))) skip("icons", "get_custom_icons");
  else await checks.check("icons: an opaque square fills 96 × 96; a wide logo is boxed", async (ctx) => {
    const page = (ctx.page = await openClaude());
    await page.getByRole("button", { name: "Edit Live" }).click();
    const makePng = (w, h) =>
      page.evaluate(([w, h]) => {
        const c = document.createElement("canvas");
        c.width = w;
        c.height = h;
        const g = c.getContext("2d");
        g.fillStyle = "#3366cc";
        g.fillRect(0, 0, w, h);
        return c.toDataURL("image/png").split(",")[1];
      }, [w, h]);
    for (const [name, w, h] of [["square", 300, 300], ["wide", 400, 100]]) {
      await page.getByRole("button", { name: /Click to (select|change) icon/ }).click();
      await page.getByTestId("icon-file").setInputFiles({ name: `${name}.png`, mimeType: "image/png", buffer: Buffer.from(await makePng(w, h), "base64") });
      await page.getByText("Name this icon").waitFor();
      await page.getByRole("button", { name: "Save and Use" }).click();
      await page.getByRole("heading", { name: "Choose an icon" }).waitFor({ state: "detached" });
    }
    const icons = await call(bridge, "get_custom_icons", {});
    const pixels = await page.evaluate(async (list) => {
      const out = {};
      for (const icon of list) {
        const img = new Image();
        img.src = icon.data;
        await img.decode();
        const c = document.createElement("canvas");
        c.width = img.width;
        c.height = img.height;
        const g = c.getContext("2d");
        g.drawImage(img, 0, 0);
        out[icon.name] = { w: img.width, h: img.height, corner: g.getImageData(0, 0, 1, 1).data[3], centre: g.getImageData(48, 48, 1, 1).data[3] };
      }
      return out;
    }, icons);
    assert.deepEqual(pixels.square, { w: 96, h: 96, corner: 255, centre: 255 });
    assert.deepEqual(pixels.wide, { w: 96, h: 96, corner: 0, centre: 255 });
    await page.close();
  });

  if (!(await offers("get_universal_providers", {}))) skip("universal providers", "get_universal_providers");
  else await checks.check("universal: add one for Claude from the picker and sync it", async (ctx) => {
    const page = (ctx.page = await openClaude());
    await page.getByRole("button", { name: "Add Provider" }).first().click();
    await page.getByRole("button", { name: "Universal providers" }).click();
    await page.getByRole("button", { name: "Add Universal Provider" }).click();
    await page.getByLabel("Name", { exact: true }).fill("My Gateway");
    await page.getByLabel("API URL").fill("https://gw.example.com/v1/");
    await page.getByLabel("API Key", { exact: true }).last().fill("sk-gw-123456");
    await page.getByTestId("preview-codex").filter({ hasText: 'base_url = "https://gw.example.com/v1"' }).waitFor();
    await page.getByRole("button", { name: "Add", exact: true }).last().click();
    await page.locator("[data-sonner-toast]", { hasText: /Universal provider added/ }).first().waitFor();
    const list = await call(bridge, "get_universal_providers", {});
    const stored = Object.values(list).find((u) => u.name === "My Gateway");
    assert.ok(stored, "the universal provider is stored");
    const cards = Object.values(await call(bridge, "get_providers", { app: "claude" }));
    assert.ok(cards.some((p) => JSON.stringify(p.settingsConfig ?? {}).includes("gw.example.com")), "synced into Claude's cards");
    await page.close();
  });

  await checks.check("codex: the model table and the Chat options of a new card are stored with it", async (ctx) => {
    const page = (ctx.page = await openApp("codex"));
    await page.getByRole("button", { name: "Add Provider" }).first().click();
    await page.getByText("Custom Configuration").click();
    await page.getByPlaceholder("e.g., Claude Official").fill("Table Card");
    await page.getByLabel("API Endpoint").fill("https://table.example.com/v1");
    await page.getByLabel("API Key", { exact: true }).fill("sk-table-123456");
    await page.getByLabel("Upstream Format").selectOption("openai_chat");
    await page.getByLabel("Supports Thinking Mode").check();
    await page.getByLabel("New model ID").fill("table-model");
    await page.getByRole("button", { name: "Add model" }).click();
    await page.getByLabel("Context window").fill("200000");
    await page.getByLabel("Sub-agent concurrency limit").fill("4");
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await toast(page, "Provider added");
    // The card is Codex's first, so it is in use: its sub-agent limit is in Codex's own file.
    assert.match(readFileSync(join(dirs.home, ".codex", "config.toml"), "utf8"), /^\[agents\]\nmax_threads = 4$/m);
    const stored = Object.values(await call(bridge, "get_providers", { app: "codex" })).find((p) => p.name === "Table Card");
    assert.ok(stored, "the card is stored");
    assert.deepEqual(stored.settingsConfig.modelCatalog, { models: [{ model: "table-model", contextWindow: 200000 }] });
    assert.match(stored.settingsConfig.config, /^model = "table-model"$/m);
    assert.equal(stored.meta.apiFormat, "openai_chat");
    assert.deepEqual(stored.meta.codexChatReasoning, { supportsThinking: true });
    await page.close();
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
