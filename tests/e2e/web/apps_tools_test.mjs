// The Apps page and the OpenClaw views in Debian's Chromium against the real program. Fake tool
// programs on PATH and an npm registry on loopback give the versions; a fake npm installs a
// tool with progress lines; dragging a row and the "Show" switches save the sidebar settings. OpenClaw's workspace file
// and env section edits land in ~/.openclaw with the file's other keys kept.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { call, checker, finish, launchBrowser, makeRoot, pageUrl, startProgram } from "./harness.mjs";

const dirs = makeRoot("tallowby-apps-tools-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);

// Fake tool programs: an installed Codex 1.0.0, and an npm whose global install of Gemini CLI
// prints a line, waits for the test's go-ahead file (so the running row can be seen), then writes a `gemini` program beside it.
const bin = join(dirs.root, "bin");
mkdirSync(bin);
const script = (name, body) => {
  writeFileSync(join(bin, name), `#!/bin/sh\n${body}\n`);
  chmodSync(join(bin, name), 0o755);
};
script("codex", 'echo "codex-cli 1.0.0"');
script(
  "npm",
  `case "$*" in
  *@google/gemini-cli*) echo "fetching @google/gemini-cli"; while [ ! -e "${bin}/go" ]; do sleep 0.05; done; printf '#!/bin/sh\\necho 0.9.0\\n' > "${bin}/gemini"; chmod +x "${bin}/gemini"; echo "added 1 package"; exit 0;;
  *) echo "npm: unexpected $*" >&2; exit 1;;
esac`,
);
process.env.PATH = `${bin}:${process.env.PATH}`;

// The npm registry: Codex's newest version is 1.1.0, Gemini CLI's 0.9.0, nothing else exists.
const LATEST = { "@openai/codex": "1.1.0", "@google/gemini-cli": "0.9.0" };
const registry = createServer((req, res) => {
  const json = (status, body) => res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(body));
  const tags = (req.url ?? "").match(/^\/-\/package\/([^/]+)\/dist-tags$/);
  const doc = (req.url ?? "").match(/^\/([^/]+)(?:\/([^/]+))?$/);
  const name = decodeURIComponent((tags ?? doc)?.[1] ?? "");
  const latest = LATEST[name];
  if (!latest) return json(404, {});
  if (tags) return json(200, { latest });
  const v = { name, version: latest, engines: { node: ">=1" } };
  json(200, doc[2] ? v : { name, "dist-tags": { latest }, versions: { [latest]: v } });
});
await new Promise((r) => registry.listen(0, "127.0.0.1", r));
const closed = "http://127.0.0.1:1";
mkdirSync(join(dirs.home, ".quillmark-tallowby"), { recursive: true });
writeFileSync(
  join(dirs.home, ".quillmark-tallowby", "service-endpoints.json"),
  JSON.stringify({ npm_registry: `http://127.0.0.1:${registry.address().port}`, github_api: closed, pypi_api: closed, antigravity_manifests: closed }),
);

// OpenClaw's configuration with keys the views do not edit.
const openclawDir = join(dirs.home, ".openclaw");
mkdirSync(join(openclawDir, "workspace"), { recursive: true });
writeFileSync(join(openclawDir, "openclaw.json"), JSON.stringify({ env: { vars: { KEEP_ME: "1" } }, gateway: { port: 18789 }, tools: { profile: "coding" } }, null, 2));
writeFileSync(join(openclawDir, "workspace", "SOUL.md"), "# Soul\nCalm.\n");

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));
const { bridge } = running;

async function openView(app, view) {
  const page = await context.newPage();
  await page.addInitScript(({ a, v }) => {
    localStorage.setItem("tallowby-last-app", a);
    localStorage.setItem("tallowby-last-view", v);
  }, { a: app, v: view });
  await page.goto(await pageUrl(bridge), { waitUntil: "load" });
  return page;
}
const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text }).first().waitFor();

try {
  await checks.check("the Apps page shows the fake tools' versions and the newer one", async (ctx) => {
    const page = (ctx.page = await openView("claude", "apps"));
    const installed = page.getByTestId("apps-installed");
    const codex = installed.getByTestId("app-row-codex");
    await codex.getByTestId("app-version").filter({ hasText: "1.0.0" }).waitFor();
    await codex.getByText("1.1.0 available").waitFor();
    assert.match(await codex.getByTestId("app-row-line").innerText(), new RegExp(`${bin}/codex`));
    await page.getByTestId("apps-not-installed").getByTestId("app-row-gemini").getByText("Not detected").waitFor();
    await page.getByRole("button", { name: "Update All (1)" }).waitFor();
    await page.getByTestId("apps-last-checked").filter({ hasText: "Last checked" }).waitFor();
    await page.close();
  });

  await checks.check("installing through npm shows progress, then the version", async (ctx) => {
    const page = (ctx.page = await openView("claude", "apps"));
    const row = page.getByTestId("apps-not-installed").getByTestId("app-row-gemini");
    await row.getByRole("button", { name: "Install" }).click();
    await row.getByTestId("app-row-line").filter({ hasText: /\d+:\d\d elapsed · \S/ }).waitFor();
    writeFileSync(join(bin, "go"), "");
    await toast(page, "Install completed for 1 tool");
    const now = page.getByTestId("apps-installed").getByTestId("app-row-gemini");
    await now.getByTestId("app-version").filter({ hasText: "0.9.0" }).waitFor();
    assert.ok(existsSync(join(bin, "gemini")));
    await page.close();
  });

  await checks.check("dragging an installed row saves the new sidebar order", async (ctx) => {
    const page = (ctx.page = await openView("claude", "apps"));
    const installed = page.getByTestId("apps-installed");
    await installed.getByTestId("app-row-gemini").waitFor();
    const handle = await installed.getByRole("button", { name: "Drag to reorder Gemini CLI" }).boundingBox();
    const target = await installed.getByTestId("app-row-codex").boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(handle.x + handle.width / 2, target.y + target.height / 2, { steps: 8 });
    await page.mouse.up();
    await page.waitForFunction(() => {
      const names = [...document.querySelectorAll('[data-testid="sidebar-apps"] li')].map((li) => li.textContent ?? "");
      return names.findIndex((n) => n.includes("Gemini CLI")) < names.findIndex((n) => n.includes("Codex"));
    });
    const order = (await call(bridge, "get_settings", {})).appOrder;
    assert.ok(order.indexOf("gemini") < order.indexOf("codex"), JSON.stringify(order));
    await page.close();
  });

  await checks.check("hiding a tool saves the settings and takes it off the sidebar", async (ctx) => {
    const page = (ctx.page = await openView("claude", "apps"));
    await page.getByTestId("apps-installed").waitFor();
    await page.getByTestId("sidebar-apps").getByText("Pi", { exact: true }).waitFor();
    await page.getByRole("switch", { name: "Show Pi in the sidebar" }).click();
    await page.getByTestId("sidebar-apps").getByText("Pi", { exact: true }).waitFor({ state: "detached" });
    const settings = await call(bridge, "get_settings", {});
    assert.equal(settings.visibleApps.pi, false);
    await page.close();
  });

  await checks.check("OpenClaw workspace and env edits land in ~/.openclaw, other keys kept", async (ctx) => {
    const page = (ctx.page = await openView("openclaw", "workspace"));
    const soul = page.getByTestId("workspace-file-SOUL.md");
    await soul.getByRole("img", { name: "File exists" }).waitFor();
    await page.getByTestId("workspace-file-AGENTS.md").getByRole("img", { name: "File not created yet" }).waitFor();
    await page.getByTestId("workspace-file-AGENTS.md").click();
    const editor = page.getByRole("textbox", { name: "Edit AGENTS.md" });
    await editor.fill("# Agents\nBe brief.\n");
    await page.getByTestId("file-editor").getByRole("button", { name: "Save" }).click();
    await toast(page, "Saved successfully");
    assert.equal(readFileSync(join(openclawDir, "workspace", "AGENTS.md"), "utf8"), "# Agents\nBe brief.\n");
    await page.getByTestId("file-editor").getByRole("button", { name: "Back" }).click();
    await page.getByTestId("workspace-file-AGENTS.md").getByRole("img", { name: "File exists" }).waitFor();

    await page.getByRole("tab", { name: "Config" }).click();
    const env = page.getByTestId("env-panel").getByTestId("code-editor");
    await env.filter({ hasText: "KEEP_ME" }).waitFor();
    await env.click();
    await page.keyboard.press("Control+A");
    await page.keyboard.type('{"vars": {"ADDED": "2"}}');
    await page.getByTestId("env-panel").getByRole("button", { name: "Save" }).click();
    await toast(page, "Environment variables saved");
    const text = readFileSync(join(openclawDir, "openclaw.json"), "utf8");
    assert.match(text, /ADDED/);
    assert.doesNotMatch(text, /KEEP_ME/);
    assert.match(text, /18789/);
    assert.match(text, /"?profile"?\s*:\s*"coding"/);

    // "[]" is refused before anything is sent.
    await env.click();
    await page.keyboard.press("Control+A");
    await page.keyboard.type("[]");
    await page.getByTestId("env-panel").getByRole("button", { name: "Save" }).click();
    await toast(page, "OpenClaw env must be a JSON object.");
    assert.equal(readFileSync(join(openclawDir, "openclaw.json"), "utf8"), text);
    await page.close();
  });
} finally {
  await finish({ context, running, checks, dirs });
  registry.close();
}
