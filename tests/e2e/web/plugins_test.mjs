// The Plugins view in Debian's Chromium against the real program, with a fake `claude` on PATH
// that answers the plugin subcommands from files under a state folder: the installed list,
// switching a plugin off, installing from Discover, adding and removing a marketplace, and
// uninstalling after the confirmation. A tool whose program is missing says it is not installed.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { checker, finish, launchBrowser, makeRoot, pageUrl, startProgram } from "./harness.mjs";

const dirs = makeRoot("tallowby-plugins-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);
mkdirSync(join(dirs.home, ".claude"), { recursive: true });

// The fake program's state: one JSON file per installed plugin, per catalog entry and per
// marketplace; every call is logged one line each.
const state = join(dirs.root, "claude-state");
for (const d of ["installed", "catalog", "markets"]) mkdirSync(join(state, d), { recursive: true });
const put = (dir, name, value) => writeFileSync(join(state, dir, `${name}.json`), JSON.stringify(value));
put("installed", "fmt@acme", { id: "fmt@acme", version: "1.0.0", enabled: true, scope: "user" });
put("catalog", "fmt@acme", { pluginId: "fmt@acme", name: "fmt", description: "Formats your code" });
put("catalog", "lint@acme", { pluginId: "lint@acme", name: "lint", description: "Finds mistakes" });
put("markets", "acme", { name: "acme", repo: "acme/plugins" });

const bin = join(dirs.root, "bin");
mkdirSync(bin);
const q = (s) => `'${s.replace(/'/g, "'\\''")}'`;
writeFileSync(join(bin, "claude"), `#!/bin/sh
S=${q(state)}
echo "$*" >> "$S/calls.log"
join() { first=1; printf '['; for f in "$S/$1"/*.json; do [ -e "$f" ] || continue; [ $first = 1 ] || printf ','; cat "$f"; first=0; done; printf ']'; }
ok() { echo '{"outcome":"ok"}'; }
case "$1 $2 $3" in
  "plugin list --json") printf '{"installed":'; join installed; echo '}' ;;
  "plugin list --available") printf '{"installed":'; join installed; printf ',"available":'; join catalog; echo '}' ;;
  "plugin marketplace list") join markets; echo ;;
  "plugin marketplace add") name=\${4##*/}; printf '{"name":"%s","repo":"%s"}' "$name" "$4" > "$S/markets/$name.json"; ok ;;
  "plugin marketplace remove") rm -f "$S/markets/$4.json"; ok ;;
  "plugin marketplace update") ok ;;
  plugin\\ install\\ *) printf '{"id":"%s","version":"2.0.0","enabled":true,"scope":"user"}' "$3" > "$S/installed/$3.json"; ok ;;
  plugin\\ uninstall\\ *) rm -f "$S/installed/$3.json"; ok ;;
  plugin\\ disable\\ *) sed -i 's/"enabled":true/"enabled":false/' "$S/installed/$3.json"; ok ;;
  plugin\\ enable\\ *) sed -i 's/"enabled":false/"enabled":true/' "$S/installed/$3.json"; ok ;;
  *) echo "unexpected: $*" >&2; exit 2 ;;
esac
`);
chmodSync(join(bin, "claude"), 0o755);
// Only the fake and the system's own programs: no other tool's command line is found.
process.env.PATH = `${bin}:/usr/bin:/bin`;

const calls = () => (existsSync(join(state, "calls.log")) ? readFileSync(join(state, "calls.log"), "utf8") : "");
const installedFile = (id) => join(state, "installed", `${id}.json`);

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));

async function openPlugins() {
  const page = await context.newPage();
  await page.addInitScript(() => {
    localStorage.setItem("tallowby-last-app", "claude");
    localStorage.setItem("tallowby-last-view", "plugins");
  });
  await page.goto(await pageUrl(running.bridge), { waitUntil: "load" });
  await page.getByTestId("plugins-page").waitFor();
  return page;
}
const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text });

try {
  await checks.check("the installed list comes from claude and a plugin is switched off", async (ctx) => {
    const page = (ctx.page = await openPlugins());
    const row = page.getByTestId("plugin-row-fmt@acme");
    await row.getByText("Formats your code").waitFor();
    await row.getByText("@acme").waitFor();
    const sw = row.getByRole("switch", { name: "Enable fmt" });
    assert.equal(await sw.isChecked(), true);
    await sw.click();
    await toast(page, "Disabled fmt").waitFor();
    assert.match(calls(), /^plugin disable fmt@acme --scope user --json$/m);
    assert.match(readFileSync(installedFile("fmt@acme"), "utf8"), /"enabled":false/);
    await page.waitForFunction(() => !document.querySelector('[role="switch"][aria-label="Enable fmt"]')?.checked);
    await page.close();
  });

  await checks.check("installing from Discover runs claude without asking and lists the plugin", async (ctx) => {
    const page = (ctx.page = await openPlugins());
    await page.getByRole("tab", { name: "Discover · 1" }).click();
    const row = page.getByTestId("plugin-row-lint@acme");
    await row.getByRole("button", { name: "Install" }).click();
    await toast(page, "Installed lint").waitFor();
    assert.equal(await page.getByRole("alertdialog").count(), 0);
    assert.match(calls(), /^plugin install lint@acme --scope user --json$/m);
    assert.ok(existsSync(installedFile("lint@acme")));
    await page.getByRole("tab", { name: "Installed · 2" }).click();
    await page.getByTestId("plugin-row-lint@acme").getByText("2.0.0").waitFor();
    await page.close();
  });

  await checks.check("a marketplace is added through the dialog and removed after asking", async (ctx) => {
    const page = (ctx.page = await openPlugins());
    await page.getByRole("tab", { name: "Marketplaces" }).click();
    await page.getByTestId("marketplace-row-acme").getByText("acme/plugins").waitFor();
    await page.getByRole("button", { name: "Add marketplace" }).first().click();
    const dialog = page.getByRole("dialog", { name: "Add a Claude Code marketplace" });
    await dialog.getByPlaceholder("owner/repo").fill("acme/extra");
    await dialog.getByRole("button", { name: "Add" }).click();
    await toast(page, "Added marketplace acme/extra").waitFor();
    await dialog.waitFor({ state: "detached" });
    assert.match(calls(), /^plugin marketplace add acme\/extra --json$/m);
    const row = page.getByTestId("marketplace-row-extra");
    await row.getByText("acme/extra").waitFor();

    await row.getByRole("button", { name: "Remove" }).click();
    const ask = page.getByRole("alertdialog");
    await ask.getByText("Remove marketplace extra?").waitFor();
    await ask.getByRole("button", { name: "Remove" }).click();
    await toast(page, "Removed marketplace extra").waitFor();
    await row.waitFor({ state: "detached" });
    assert.match(calls(), /^plugin marketplace remove extra --json$/m);
    await page.close();
  });

  await checks.check("uninstalling asks first, then removes the plugin", async (ctx) => {
    const page = (ctx.page = await openPlugins());
    const row = page.getByTestId("plugin-row-lint@acme");
    await row.getByRole("button", { name: "More actions for lint" }).click();
    await row.getByRole("menuitem", { name: "Uninstall" }).click();
    const ask = page.getByRole("alertdialog");
    await ask.getByText("Uninstall lint?").waitFor();
    await ask.getByText(/keeps its data directory/).waitFor();
    await ask.getByRole("button", { name: "Uninstall" }).click();
    await toast(page, "Uninstalled lint").waitFor();
    await row.waitFor({ state: "detached" });
    assert.match(calls(), /^plugin uninstall lint@acme --scope user --keep-data --json$/m);
    assert.ok(!existsSync(installedFile("lint@acme")));
    await page.close();
  });

  await checks.check("a tool whose program is missing says it is not installed", async (ctx) => {
    const page = (ctx.page = await openPlugins());
    await page.getByTestId("plugin-row-fmt@acme").waitFor();
    await page.getByRole("button", { name: "App: Claude Code" }).click();
    await page.getByRole("listbox").getByRole("option", { name: "Codex" }).click();
    await page.getByText("Codex is not installed").waitFor();
    await page.getByText("Plugins are managed through the Codex CLI. Install it on the Apps page, then come back.").waitFor();
    assert.equal(await page.getByRole("tab", { name: "Marketplaces" }).isVisible(), true);
    await page.close();
  });
} finally {
  await finish({ context, running, checks, dirs });
}
