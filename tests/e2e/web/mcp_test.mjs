// The MCP view in Debian's Chromium against the real program: a server added through the form
// is written into Claude Code's and Codex's files (their other entries kept) and shown on in
// both cells; a stdio server started on this machine reports a successful connection, one whose
// command does not exist reports its failure; a tool file that does not parse is reported in the
// page's own words.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { call, checker, finish, launchBrowser, makeRoot, pageUrl, startProgram } from "./harness.mjs";

const dirs = makeRoot("tallowby-mcp-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);
const echoServer = join(dirname(fileURLToPath(import.meta.url)), "fixtures", "stdio_mcp_server.mjs");

// The tools' own files, with entries the MCP writers must leave alone.
mkdirSync(join(dirs.home, ".claude"), { recursive: true });
writeFileSync(join(dirs.home, ".claude.json"), JSON.stringify({ numStartups: 7, projects: { "/work/demo": { allowedTools: [] } } }, null, 2));
mkdirSync(join(dirs.home, ".codex"), { recursive: true });
writeFileSync(join(dirs.home, ".codex", "config.toml"), 'model = "o3"\n\n[profiles.fast]\nmodel = "o4-mini"\n');

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));

async function openMcp() {
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    localStorage.setItem("tallowby-last-app", "claude");
    localStorage.setItem("tallowby-last-view", "mcp");
  });
  await page.goto(await pageUrl(running.bridge), { waitUntil: "load" });
  await page.getByTestId("mcp-page").waitFor();
  return page;
}
async function done(page) {
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  await page.close();
}
const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text }).first().waitFor();
const dot = (page, id, status) => page.locator(`[data-testid="mcp-dot-${id}"][data-status="${status}"]`).waitFor({ timeout: 20000 });

try {
  const { bridge } = running;
  // Two columns keep the matrix small.
  const settings = await call(bridge, "get_settings", {});
  const hidden = Object.fromEntries(
    ["claude-desktop", "gemini", "grokbuild", "opencode", "openclaw", "hermes", "pi", "mcode", "kimi", "dsh", "agy", "omp", "copilot", "workbuddy", "codebuddy", "zcode", "qoder"].map((a) => [a, false]),
  );
  await call(bridge, "save_settings", { settings: { ...settings, visibleApps: hidden } });

  await checks.check("a server added through the form is written to both tools' files and shown on", async (ctx) => {
    const page = (ctx.page = await openMcp());
    await page.getByTestId("mcp-empty").waitFor();
    await page.getByTestId("mcp-empty").getByRole("button", { name: "Add MCP" }).click();
    const sheet = page.getByRole("dialog", { name: "Add MCP" });
    await sheet.getByPlaceholder("e.g. context7").fill("echo");
    await sheet.getByPlaceholder(/Just the program/).fill(process.execPath);
    await sheet.getByRole("button", { name: "Add argument" }).click();
    await sheet.getByLabel("Arguments 1").fill(echoServer);
    await sheet.getByRole("button", { name: "Save" }).click();
    await toast(page, "Added echo");

    const claude = JSON.parse(readFileSync(join(dirs.home, ".claude.json"), "utf8"));
    assert.equal(claude.numStartups, 7);
    assert.deepEqual(claude.projects, { "/work/demo": { allowedTools: [] } });
    assert.equal(claude.mcpServers.echo.command, process.execPath);
    assert.deepEqual(claude.mcpServers.echo.args, [echoServer]);
    const codex = readFileSync(join(dirs.home, ".codex", "config.toml"), "utf8");
    assert.match(codex, /^model = "o3"/m);
    assert.match(codex, /\[profiles\.fast\]/);
    assert.match(codex, /\[mcp_servers\.echo\]/);

    for (const app of ["Claude Code", "Codex"])
      await page.locator(`[role=switch][aria-label="echo · ${app}"][data-state="on"]`).waitFor();
    await done(page);
  });

  await checks.check("a running stdio server connects and a missing command fails", async (ctx) => {
    await call(bridge, "upsert_mcp_server", {
      server: { id: "ghost", name: "ghost", server: { type: "stdio", command: join(dirs.root, "no-such-program") }, apps: { claude: true } },
    });
    const page = (ctx.page = await openMcp());
    await page.getByTestId("mcp-row-ghost").waitFor();
    await page.getByRole("button", { name: "Check connectivity" }).click();
    await dot(page, "echo", "connected");
    await dot(page, "ghost", "disconnected");
    assert.equal(await page.getByTestId("mcp-dot-echo").getAttribute("title"), "Connection successful");
    assert.equal(await page.getByTestId("mcp-dot-ghost").getAttribute("title"), "Connection failed");
    await done(page);
  });

  await checks.check("a tool file that does not parse is reported in the page's words, not the back end's", async (ctx) => {
    writeFileSync(join(dirs.home, ".codex", "config.toml"), 'model = "o3"\n[profiles.fast\n');
    const page = (ctx.page = await openMcp());
    // Adding to a file that does not parse is refused; removing from one is skipped.
    await page.locator('[role=switch][aria-label="ghost · Codex"]').click();
    await page.getByText("Invalid TOML format").first().waitFor();
    assert.equal(await page.getByText("解析 config.toml 失败").count(), 0);
    await done(page);
  });
} finally {
  await finish({ context, running, checks, dirs });
}
