// The Usage and Sessions views in Debian's Chromium against the real program. Requests sent
// through the program's local proxy to a mock upstream on loopback write the routed usage rows;
// a Claude Code session in the tool's own JSONL form under ~/.claude/projects is the session
// browsed and, through the start-up import of session logs, adds its own rows. Figures, trend,
// log rows and the routed row's detail match the commands' answers; a price added and then edited
// reprices the rows, a refused one keeps the stored price; the session is listed, searched,
// opened, exported as its copy, and deleted from disk; the tray panel, shown by the tray icon's
// right click on a private session bus, shows the dashboard's totals on its usage tab; the price
// sync and `fetch_models_dev` read a model catalogue on loopback.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { call, checker, glyphsOutsideFonts, launchBrowser, makeRoot, pageUrl, startProgram, startTrayBus, trayItem, writeEndpoints } from "./harness.mjs";

const dirs = makeRoot("tallowby-usage-sessions-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);

const MODEL = "acme-model-1";
// The session's lines are from an hour ago, but never from before today's midnight: the usage
// page's figures are today's, and in the first hour of a day the session would fall outside them.
const since = Math.max(Date.now() - 3_600_000, new Date().setHours(0, 0, 0, 0));
const stamp = (s) => new Date(since + s * 1000).toISOString();
const usage = (out) => ({ input_tokens: 1000, output_tokens: out, cache_read_input_tokens: 200, cache_creation_input_tokens: 0 });
const line = (o) => ({ parentUuid: null, sessionId: "sess-web", cwd: "/work/demo", ...o });
// A 1 × 1 PNG the user attached to the question.
const PIXEL = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const sessionFile = join(dirs.home, ".claude", "projects", "-work-demo", "sess-web.jsonl");
mkdirSync(join(sessionFile, ".."), { recursive: true });
writeFileSync(
  sessionFile,
  [
    line({ type: "user", uuid: "u1", timestamp: stamp(1), message: { role: "user", content: [{ type: "text", text: "List the files please" }, { type: "image", source: { type: "base64", media_type: "image/png", data: PIXEL } }] } }),
    line({ type: "assistant", uuid: "a1", timestamp: stamp(2), message: { id: "msg_1", role: "assistant", model: MODEL, stop_reason: "tool_use", content: [{ type: "tool_use", id: "toolu_1", name: "Bash", input: { command: "ls" } }], usage: usage(30) } }),
    line({ type: "user", uuid: "u2", timestamp: stamp(3), message: { role: "user", content: [{ type: "tool_result", tool_use_id: "toolu_1", content: "a.txt\nb.txt" }] } }),
    line({ type: "assistant", uuid: "a2", timestamp: stamp(4), message: { id: "msg_2", role: "assistant", model: MODEL, stop_reason: "end_turn", content: [{ type: "text", text: "There are **two** files. <img src=x onerror=\"window.__hit=1\"> [run](javascript:window.__hit=2)" }], usage: usage(12) } }),
  ].map((l) => JSON.stringify(l)).join("\n") + "\n",
);

// The public model catalogue, served on a port the system picks.
const CATALOGUE = { acme: { name: "Acme", models: { "acme/Acme-Model-2:free": { name: "Acme Model 2", release_date: "2026-01-01", cost: { input: 2, output: 8, cache_read: 0.5 } } } } };
const catalogue = createServer((req, res) => {
  if (req.url !== "/api.json") return res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(CATALOGUE));
});
await new Promise((r) => catalogue.listen(0, "127.0.0.1", r));
mkdirSync(join(dirs.home, ".quillmark-tallowby"), { recursive: true });
writeEndpoints(dirs.home, { model_catalogue: `http://127.0.0.1:${catalogue.address().port}` });

// The upstream the proxy forwards to: an Anthropic Messages answer naming the asked model.
const upstreamBodies = [];
const upstream = createServer((req, res) => {
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    upstreamBodies.push(body);
    const asked = JSON.parse(body || "{}");
    const answer = {
      id: `msg_up_${upstreamBodies.length}`, type: "message", role: "assistant", model: asked.model ?? "m",
      content: [{ type: "text", text: "hi" }], stop_reason: "end_turn",
      usage: { input_tokens: 2000, output_tokens: 500, cache_read_input_tokens: 600, cache_creation_input_tokens: 0 },
    };
    res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(answer));
  });
});
await new Promise((r) => upstream.listen(0, "127.0.0.1", r));

// The tray icon lives on a session bus of the test's own; its right click shows the panel page.
// No desktop browser may be started by the program: the test opens its pages itself.
const bus = await startTrayBus();
const settingsFile = join(dirs.home, ".quillmark-tallowby", "settings.json");
writeFileSync(settingsFile, JSON.stringify({ ...JSON.parse(readFileSync(settingsFile, "utf8")), nativeTrayMenu: false }));

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));
const { bridge } = running;

async function openView(view, label = "main", extra = {}) {
  const page = await context.newPage();
  await page.addInitScript(({ v, e }) => {
    localStorage.setItem("tallowby-last-app", "claude");
    localStorage.setItem("tallowby-last-view", v);
    for (const [k, val] of Object.entries(e)) localStorage.setItem(k, val);
  }, { v: view, e: extra });
  await page.goto(await pageUrl(bridge, label), { waitUntil: "load" });
  return page;
}
const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text }).first().waitFor();

// Waits until the request log holds `n` rows matching `pick`.
async function logRows(n, pick = () => true) {
  for (let i = 0; i < 300; i++) {
    const logs = await call(bridge, "get_request_logs", { filters: {}, page: 0, pageSize: 20 });
    if (logs.data.filter(pick).length >= n) return logs;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the request log never held ${n} such rows`);
}
const routed = (r) => !r.dataSource || r.dataSource === "proxy";

// Two requests through the program's proxy, answered by the mock upstream.
async function seedThroughProxy() {
  await call(bridge, "add_provider", {
    app: "claude",
    addToLive: false,
    provider: { id: "upstream", name: "Mock Upstream", settingsConfig: { env: { ANTHROPIC_BASE_URL: `http://127.0.0.1:${upstream.address().port}`, ANTHROPIC_AUTH_TOKEN: "sk-e2e-0123456789" } } },
  });
  await call(bridge, "switch_provider", { app: "claude", id: "upstream" });
  // A port the system picks: other programs of the suite may hold the default one.
  const global = await call(bridge, "get_global_proxy_config", {});
  await call(bridge, "update_global_proxy_config", { config: { ...global, listenPort: 0, enableLogging: true } });
  const { port } = await call(bridge, "start_proxy_server", {});
  for (let i = 0; i < 2; i++) {
    const answer = await fetch(`http://127.0.0.1:${port}/v1/messages`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" },
      body: JSON.stringify({ model: MODEL, max_tokens: 8, messages: [{ role: "user", content: `hello ${i}` }] }),
    });
    assert.equal(answer.status, 200, await answer.text());
  }
  assert.equal(upstreamBodies.length, 2);
}

try {
  await logRows(2, (r) => !routed(r));
  await seedThroughProxy();
  const logs = await logRows(2, routed);

  await checks.check("usage: figures, trend, log row and detail match the commands", async (ctx) => {
    const page = (ctx.page = await openView("usage"));
    await page.getByTestId("usage-page").waitFor();
    const now = Math.floor(Date.now() / 1000);
    const midnight = Math.floor(new Date(new Date().setHours(0, 0, 0, 0)).getTime() / 1000);
    const [byApp] = await call(bridge, "get_usage_summary_by_app", { startDate: midnight, endDate: now });
    const requests = page.getByTestId("metric-requests").getByTestId("metric-value");
    await page.waitForFunction((n) => document.querySelector("[data-testid=metric-requests] [data-testid=metric-value]")?.textContent === n, String(byApp.summary.totalRequests));
    assert.equal(await requests.textContent(), String(logs.total));
    const s = byApp.summary;
    const tokens = s.totalInputTokens + s.totalOutputTokens + s.totalCacheCreationTokens + s.totalCacheReadTokens;
    assert.equal(await page.getByTestId("metric-tokens").getByTestId("metric-value").textContent(), tokens.toLocaleString("en-US"));
    const cacheable = s.totalInputTokens + s.totalCacheCreationTokens + s.totalCacheReadTokens;
    assert.equal(await page.getByTestId("metric-hitRate").getByTestId("metric-value").textContent(), `${((s.totalCacheReadTokens / cacheable) * 100).toFixed(1)}%`);
    const trends = await call(bridge, "get_usage_trends", { startDate: midnight, endDate: now });
    await page.waitForFunction((n) => document.querySelector("[data-testid=trend-chart]")?.getAttribute("data-points") === String(n), trends.length);
    const rows = page.getByTestId("log-row");
    await rows.first().waitFor();
    assert.equal(await rows.count(), logs.total);
    // The newest row is a routed one: the mock upstream's usage, priced by nothing yet.
    const top = logs.data[0];
    assert.ok(routed(top), JSON.stringify(top));
    assert.deepEqual([top.providerName, top.model, top.outputTokens, top.cacheReadTokens], ["Mock Upstream", MODEL, 500, 600]);
    // Rows of one second may come in either order: the routed row is found by its id.
    const row = page.locator(`[data-testid=log-row][data-request-id="${top.requestId}"]`);
    assert.equal(await row.locator("[data-col=provider]").textContent(), "Mock Upstream");
    assert.equal(await row.locator("[data-col=model]").textContent(), top.model);
    assert.equal(await row.locator("[data-col=output]").textContent(), "500");
    assert.equal(await row.locator("[data-col=cost]").textContent(), "Unpriced");
    await row.click();
    const detail = page.getByTestId("request-detail");
    await detail.getByTestId("detail-request-id").waitFor();
    assert.equal(await detail.getByTestId("detail-request-id").textContent(), top.requestId);
    assert.equal(await detail.getByTestId("detail-output").textContent(), String(top.outputTokens));
    assert.equal(await detail.getByTestId("detail-provider-id").textContent(), "upstream");
    await detail.getByText(`Routing service · status ${top.statusCode}`).waitFor();
    // The request-id copy button and the rest of the page draw with the page's own fonts.
    assert.deepEqual(await glyphsOutsideFonts(page), [], "characters without a glyph on the usage page");
    await page.close();
  });

  await checks.check("pricing: a price edited reprices the rows; a refused one keeps the stored price", async (ctx) => {
    const page = (ctx.page = await openView("usage"));
    await page.getByTestId("log-row").first().waitFor();
    const firstCost = () => page.locator("[data-testid=log-row] [data-col=cost]").first().textContent();
    // Added at the editor's zero prices, the model stays unpriced.
    await page.getByTestId("open-pricing").click();
    await page.getByTestId("pricing-search").fill(MODEL);
    await page.getByTestId("pricing-search").press("Enter");
    await page.getByTestId("price-modelId").waitFor();
    assert.equal(await page.getByTestId("price-modelId").inputValue(), MODEL);
    await page.getByTestId("price-save").click();
    await toast(page, "Pricing added");
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByTestId("log-row").first().waitFor();
    assert.equal(await firstCost(), "Unpriced");
    // Edited to real prices, the rows are priced and the cost column follows.
    await page.getByTestId("open-pricing").click();
    await page.getByTestId("pricing-search").fill(MODEL);
    await page.getByRole("button", { name: `Edit pricing for ${MODEL}` }).click();
    await page.getByTestId("price-input").fill("10");
    await page.getByTestId("price-output").fill("20");
    await page.getByTestId("price-cacheRead").fill("1");
    await page.getByTestId("price-save").click();
    await toast(page, "Pricing updated");
    // A refused price: the editor says why and the stored one stays.
    await page.getByTestId("pricing-search").fill(MODEL);
    await page.getByTestId("pricing-search").press("Enter");
    await page.getByTestId("price-input").fill("1e-3");
    await page.getByTestId("price-save").click();
    await page.getByTestId("price-problem").filter({ hasText: "Price must be non-negative" }).waitFor();
    const stored = (await call(bridge, "get_model_pricing", {})).find((p) => p.modelId === MODEL);
    assert.deepEqual([stored.inputCostPerMillion, stored.outputCostPerMillion].map(Number), [10, 20]);
    // Leaving the editor with the refused text asks first.
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Discard and leave" }).click();
    await page.getByRole("button", { name: "Back" }).click();
    const repriced = await call(bridge, "get_request_logs", { filters: {}, page: 0, pageSize: 20 });
    const want = `$${Number(repriced.data[0].totalCostUsd).toFixed(4)}`;
    assert.notEqual(want, "$0.0000");
    await page.waitForFunction((w) => document.querySelector("[data-testid=log-row] [data-col=cost]")?.textContent === w, want);
    await page.close();
  });

  await checks.check("pricing: the catalogue on loopback answers fetch_models_dev and Sync now imports the chosen model", async (ctx) => {
    assert.deepEqual(JSON.parse(await call(bridge, "fetch_models_dev", {})), CATALOGUE);
    const { config } = await call(bridge, "get_models_dev_sync_config", {});
    await call(bridge, "save_models_dev_sync_config", { config: { ...config, includeCommonModels: false, selectedModelKeys: ["acme/acme/Acme-Model-2:free"] } });
    const page = (ctx.page = await openView("usage"));
    await page.getByTestId("open-pricing").click();
    await page.getByRole("button", { name: "Sync now" }).click();
    await toast(page, "Pricing sync complete: 1 models checked");
    const imported = (await call(bridge, "get_model_pricing", {})).find((p) => p.modelId === "acme-model-2");
    assert.deepEqual([imported?.displayName, Number(imported?.inputCostPerMillion), Number(imported?.cacheReadCostPerMillion)], ["Acme Model 2", 2, 0.5]);
    await page.getByTestId("pricing-search").fill("acme-model-2");
    await page.getByTestId("price-row").filter({ hasText: "$2.00" }).waitFor();
    await page.close();
  });

  await checks.check("tray: the usage tab shows the dashboard's totals", async (ctx) => {
    const page = (ctx.page = await openView("usage"));
    await page.getByTestId("log-row").first().waitFor();
    const dashboard = await page.getByTestId("metric-requests").getByTestId("metric-value").textContent();
    const cost = await page.getByTestId("metric-cost").getByTestId("metric-value").textContent();
    await page.close();
    // The real panel page: shown by the tray icon's right click, opened on its usage tab.
    const tray = (ctx.page = await openView("usage", "tray-panel", { "tallowby-tray-tab": "usage", "language": "en" }));
    const item = trayItem(running.program);
    await item.registered();
    await item.rightClick();
    await tray.getByRole("tab", { name: "Usage", selected: true }).waitFor();
    await tray.getByRole("button", { name: "Today", pressed: true }).waitFor();
    await tray.getByTestId("tray-usage-requests").waitFor();
    assert.equal(await tray.getByTestId("tray-usage-requests").textContent(), dashboard);
    assert.equal(await tray.getByTestId("tray-usage-cost").textContent(), cost);
    await tray.close();
  });

  await checks.check("sessions: listed, searched, opened; the export is the copy", async (ctx) => {
    const page = (ctx.page = await openView("sessions"));
    const bodies = {};
    page.on("request", (r) => {
      const m = /\/ipc\/invoke\/(export_session_markdown|copy_text_to_clipboard)$/.exec(r.url());
      if (m) bodies[m[1]] = JSON.parse(r.postData() ?? "{}");
    });
    await page.getByTestId("session-group").first().waitFor();
    await page.getByTestId("session-search").fill("files demo");
    await page.getByTestId("session-title").filter({ hasText: "List the files please" }).click();
    const transcript = page.getByTestId("transcript");
    await transcript.getByTestId("final-reply").waitFor();
    assert.match(await transcript.getByTestId("step").first().textContent(), /Bash\(ls\)/);
    assert.match(await transcript.getByTestId("question").textContent(), /List the files please/);
    assert.deepEqual(await glyphsOutsideFonts(page), [], "characters without a glyph in the transcript");
    // The attached image is read through the back end and decodes; model output renders inert:
    // no image element of its own, no script link.
    const pixel = transcript.getByTestId("session-image");
    await pixel.waitFor();
    await page.waitForFunction(() => document.querySelector("[data-testid=session-image]")?.naturalWidth === 1);
    assert.equal(await transcript.locator("img:not([data-testid=session-image])").count(), 0);
    assert.equal(await transcript.locator("a").count(), 0);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    await page.getByTestId("copy-conversation").click();
    await page.getByTestId("export-markdown").click();
    await page.waitForFunction(() => true);
    for (let i = 0; i < 100 && !(bodies.export_session_markdown && bodies.copy_text_to_clipboard); i++) await page.waitForTimeout(50);
    assert.equal(bodies.export_session_markdown.defaultName, "List the files please.md");
    assert.equal(bodies.export_session_markdown.content, bodies.copy_text_to_clipboard.text);
    assert.match(bodies.export_session_markdown.content, /^# List the files please\n\n---\n\n\*\*You\*\* /);
    await page.close();
  });

  await checks.check("a tool filter kept from the last visit says so and offers all tools", async (ctx) => {
    // The last tool was Codex, which has neither usage nor sessions here.
    const usage = (ctx.page = await openView("usage", "main", { "tallowby-last-app": "codex" }));
    const note = usage.getByTestId("usage-filter-note");
    await note.getByText("Only Codex is shown, the tool you last opened, and it has no usage in this range.").waitFor();
    await note.getByRole("button", { name: "Show all tools" }).click();
    await usage.waitForFunction(() => document.querySelector("[data-testid=metric-requests] [data-testid=metric-value]")?.textContent !== "—");
    assert.equal(await note.count(), 0);
    // The empty request log keeps its headers apart.
    await usage.getByRole("combobox", { name: "Status code" }).selectOption("529");
    await usage.getByTestId("request-logs").getByText("No data").waitFor();
    const head = (name) => usage.getByTestId("request-logs").locator("th", { hasText: new RegExp(`^${name}$`) }).boundingBox();
    const [app, provider] = [await head("App"), await head("Provider")];
    assert.ok(app && provider && app.x + app.width <= provider.x + 0.5, `"App" ${JSON.stringify(app)} covers "Provider" ${JSON.stringify(provider)}`);
    await usage.close();

    const sessions = (ctx.page = await openView("sessions", "main", { "tallowby-last-app": "codex" }));
    const hint = sessions.getByTestId("sessions-filter-note");
    await hint.getByText("Only Codex is shown, the tool you last opened. Other tools have 1 session.", { exact: false }).waitFor();
    await hint.getByRole("button", { name: "Show all tools" }).click();
    await sessions.getByTestId("session-group").filter({ hasText: "demo" }).waitFor();
    assert.equal(await sessions.getByTestId("session-app").inputValue(), "all");
    await sessions.close();
  });

  await checks.check("sessions: deletion removes the file", async (ctx) => {
    const page = (ctx.page = await openView("sessions"));
    await page.getByTestId("session-search").fill("files");
    await page.getByTestId("session-row").first().getByTestId("session-delete").click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete session" }).click();
    await toast(page, "Deleted session");
    assert.equal(existsSync(sessionFile), false);
    await page.getByTestId("sessions-empty").waitFor();
    await page.close();
  });
} finally {
  await context.close();
  await running.stop();
  catalogue.close();
  upstream.close();
  bus.stop();
  if (checks.failures === 0) dirs.cleanup();
}
process.exit(checks.failures === 0 ? 0 : 1);
