// The import-link confirmation dialog in Debian's Chromium against the real program: a link
// handed to a second start reaches the open page; a provider link shows its key masked and its
// private endpoint marked, and Import adds the card and switches Claude Code to it; an MCP link
// lists its servers with their risk marks, and Import writes the accepted one into
// ~/.claude.json while the refused one shows as a partial import; Cancel imports nothing and
// acknowledges the link.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { binary, call, checker, finish, launchBrowser, makeRoot, pageUrl, startProgram } from "./harness.mjs";

const dirs = makeRoot("tallowby-deeplink-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);

mkdirSync(join(dirs.home, ".claude"), { recursive: true });
writeFileSync(join(dirs.home, ".claude", "settings.json"), JSON.stringify({ theme: "dark" }, null, 2));
writeFileSync(join(dirs.home, ".claude.json"), JSON.stringify({ numStartups: 3 }, null, 2));

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));

// A second start with the link as its argument hands it to the running program and exits.
async function deliver(link) {
  const second = spawn(binary, ["--headless", link], {
    env: { ...process.env, TALLOWBY_TEST_HOME: dirs.home, XDG_RUNTIME_DIR: dirs.runtimeDir },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  second.stderr.on("data", (d) => (err += d));
  const code = await new Promise((r) => (second.exitCode !== null ? r(second.exitCode) : second.once("exit", r)));
  assert.equal(code, 0, "the second start failed:\n" + err);
}

async function until(what, fn) {
  for (let i = 0; i < 400; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function openMain() {
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.setItem("tallowby-last-app", "claude"));
  await page.goto(await pageUrl(running.bridge), { waitUntil: "load" });
  await page.waitForSelector('nav [data-app="claude"][aria-current="page"]');
  return page;
}

const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text }).first().waitFor();
const providerIds = async () => Object.keys(await call(running.bridge, "get_providers", { app: "claude" }));
const b64 = (value) => Buffer.from(JSON.stringify(value)).toString("base64");

try {
  const { bridge } = running;

  await checks.check("a provider link shows its key masked and Import adds the card", async (ctx) => {
    const page = (ctx.page = await openMain());
    const key = "sk-demo-abcdef1234567890";
    const before = await providerIds();
    await deliver(
      "quillmark-tallowby://v1/import?resource=provider&app=claude&name=Demo+Link" +
        `&endpoint=${encodeURIComponent("http://127.0.0.1:8/v1")}&apiKey=${key}&enabled=true`,
    );
    const dialog = page.getByTestId("deeplink-dialog");
    await dialog.waitFor();
    await dialog.getByText("Confirm Import Provider").waitFor();
    assert.equal(await dialog.getByTestId("deeplink-api-key").locator("div").nth(1).innerText(), "sk-d" + "*".repeat(20));
    await dialog.getByTestId("deeplink-endpoint").locator('[data-risk="privateEndpoint"]').waitFor();
    assert.ok(!(await page.content()).includes(key), "the whole key is in the page");

    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await toast(page, "Import successful");
    await dialog.waitFor({ state: "detached" });

    const added = (await providerIds()).filter((id) => !before.includes(id));
    assert.equal(added.length, 1, `one new card, got ${added}`);
    assert.match(added[0], /^demolink-/);
    const settings = JSON.parse(readFileSync(join(dirs.home, ".claude", "settings.json"), "utf8"));
    assert.equal(settings.env.ANTHROPIC_AUTH_TOKEN, key);
    assert.equal(settings.env.ANTHROPIC_BASE_URL, "http://127.0.0.1:8/v1");
    assert.equal(await call(bridge, "get_current_provider", { app: "claude" }), added[0]);
    assert.equal(await call(bridge, "peek_pending_deeplink", {}), null);
    await page.close();
  });

  await checks.check("an MCP link shows its servers with risk marks and Import writes ~/.claude.json", async (ctx) => {
    const page = (ctx.page = await openMain());
    const secret = "tok-secret-value-0123456789";
    const config = {
      mcpServers: {
        runner: { command: "sh", args: ["-c", "echo hi"], env: { NODE_OPTIONS: "--require ./x.js", API_TOKEN: secret } },
        local: { type: "http", url: "http://127.0.0.1:9/mcp" },
        ghost: { type: "http", url: "https://mcp.example.test/mcp", bearer_token_env_var: "GHOST_TOKEN" },
      },
    };
    await deliver(`quillmark-tallowby://v1/import?resource=mcp&apps=claude&config=${encodeURIComponent(b64(config))}`);
    const dialog = page.getByTestId("deeplink-dialog");
    await dialog.getByText("Import MCP Servers").waitFor();
    const server = (id) => dialog.getByTestId("deeplink-mcp-server").filter({ hasText: new RegExp(`^${id}`) });
    assert.equal(await dialog.getByTestId("deeplink-mcp-server").count(), 3);
    await server("runner").locator('[data-risk="shellCommand"]').waitFor();
    await server("runner").locator('[data-risk="envHijack"]', { hasText: "NODE_OPTIONS" }).waitFor();
    await server("local").locator('[data-risk="privateEndpoint"]').waitFor();
    await server("ghost").locator('[data-risk="mcpDangerousField"]').first().waitFor();
    assert.ok(!(await page.content()).includes(secret), "an env value is shown whole");

    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await toast(page, "Partial import success");
    await dialog.waitFor({ state: "detached" });

    const claude = JSON.parse(readFileSync(join(dirs.home, ".claude.json"), "utf8"));
    assert.equal(claude.numStartups, 3);
    assert.deepEqual(Object.keys(claude.mcpServers).sort(), ["local", "runner"]);
    assert.equal(claude.mcpServers.runner.command, "sh");
    assert.deepEqual(claude.mcpServers.runner.args, ["-c", "echo hi"]);
    assert.equal(claude.mcpServers.runner.env.API_TOKEN, secret);
    assert.equal(claude.mcpServers.local.url, "http://127.0.0.1:9/mcp");
    await page.close();
  });

  await checks.check("Cancel imports nothing and acknowledges the link", async (ctx) => {
    const page = (ctx.page = await openMain());
    const before = await providerIds();
    const settingsBefore = readFileSync(join(dirs.home, ".claude", "settings.json"), "utf8");
    const claudeBefore = readFileSync(join(dirs.home, ".claude.json"), "utf8");
    await deliver("quillmark-tallowby://v1/import?resource=provider&app=claude&name=Never&endpoint=https://api.never.test&apiKey=sk-never-000000&enabled=true");
    const dialog = page.getByTestId("deeplink-dialog");
    await dialog.getByText("Never", { exact: true }).waitFor();
    await until("the shown link to be acknowledged", async () => (await call(bridge, "peek_pending_deeplink", {})) === null);
    await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
    await dialog.waitFor({ state: "detached" });

    assert.deepEqual(await providerIds(), before);
    assert.equal(readFileSync(join(dirs.home, ".claude", "settings.json"), "utf8"), settingsBefore);
    assert.equal(readFileSync(join(dirs.home, ".claude.json"), "utf8"), claudeBefore);
    await page.close();
  });
} finally {
  await finish({ context, running, checks, dirs });
}
