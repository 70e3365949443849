// The settings view in Debian's Chromium against the real program: choices that survive a
// restart, an auto-save that keeps what another caller stored meanwhile, the data-folder
// override's restart prompt, a changed Claude folder rewriting the current card there, a
// database backup created, renamed and restored, a bad SQL file refused, the routing service
// and failover values, the outbound proxy
// tested through a small CONNECT proxy, and WebDAV and S3 sync against apache2 with mod_dav
// and s3rver started here on loopback.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer, connect } from "node:net";
import { join, resolve } from "node:path";
import { call, checker, launchBrowser, makeRoot, pageUrl, startProgram } from "./harness.mjs";

const dirs = makeRoot("tallowby-settings-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);
const sourceDir = resolve(import.meta.dirname, "..", "..", "..");

let running = await startProgram(dirs);
let context = await launchBrowser(join(dirs.root, "profile"));
let contextClosed = false;
const stops = [];

async function openSettings(ctx, section, { before } = {}) {
  const page = (ctx.page = await context.newPage());
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    localStorage.setItem("tallowby-last-app", "claude");
    localStorage.setItem("tallowby-last-view", "settings");
    // Every toast shown, for the failure message of a check that waited for another one.
    window.__toasts = [];
    new MutationObserver(() => {
      for (const t of document.querySelectorAll("[data-sonner-toast]")) {
        const text = t.textContent ?? "";
        if (!window.__toasts.includes(text)) window.__toasts.push(text);
      }
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });
  if (before) await page.addInitScript(before);
  await page.goto(await pageUrl(running.bridge), { waitUntil: "load" });
  // Settings open at General; the sidebar leads to the other sections.
  await page.getByTestId("settings-view").waitFor();
  if (section !== "general") await page.locator("nav").getByRole("button", { name: sectionName[section], exact: true }).click();
  await page.getByTestId(`settings-${section}`).waitFor();
  return page;
}
const claudeCard = (id) => ({
  id,
  name: id[0].toUpperCase() + id.slice(1),
  settingsConfig: { env: { ANTHROPIC_BASE_URL: `https://${id}.example.com`, ANTHROPIC_AUTH_TOKEN: `sk-${id}-token-123456` } },
  createdAt: 1,
});
const sectionName = { general: "General", appConfig: "App config", routing: "Local routing", network: "Network", data: "Data", about: "About" };
async function done(page) {
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  await page.close();
}
// Waits for a toast; a timeout names the toasts that did show.
async function toast(page, text) {
  try {
    await page.locator("[data-sonner-toast]", { hasText: text }).first().waitFor({ timeout: 20_000 });
  } catch (e) {
    const shown = await page.evaluate(() => window.__toasts);
    throw new Error(`no toast ${text}; shown: ${JSON.stringify(shown)}`);
  }
}
// Waits for a dialog; a timeout names the toasts shown instead.
async function dialog(page, locator) {
  try {
    await locator.waitFor({ timeout: 20_000 });
  } catch {
    throw new Error(`no dialog; toasts: ${JSON.stringify(await page.evaluate(() => window.__toasts))}`);
  }
  return locator;
}
const until = async (fn, what) => {
  for (let i = 0; i < 200; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
};

// A CONNECT proxy on a loopback port of its own, counting the tunnels it opened.
function startConnectProxy() {
  const seen = [];
  const server = createServer((client) => {
    client.once("data", (head) => {
      const line = head.toString("latin1").split("\r\n")[0];
      const m = /^CONNECT ([^:\s]+):(\d+) HTTP/.exec(line);
      if (!m) return client.end("HTTP/1.1 405 Method Not Allowed\r\n\r\n");
      seen.push(`${m[1]}:${m[2]}`);
      const upstream = connect(Number(m[2]), m[1], () => {
        client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
        upstream.pipe(client);
        client.pipe(upstream);
      });
      upstream.on("error", () => client.destroy());
      client.on("error", () => upstream.destroy());
    });
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r({ port: server.address().port, seen, close: () => server.close() })));
}

// A plain HTTP origin the proxy test can reach through the tunnel.
function startOrigin() {
  const server = createServer((s) => s.once("data", () => s.end("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")));
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r({ port: server.address().port, close: () => server.close() })));
}

function freePort() {
  const s = createServer();
  return new Promise((r) => s.listen(0, "127.0.0.1", () => {
    const p = s.address().port;
    s.close(() => r(p));
  }));
}
const adminProgram = (name) => ["/usr/sbin", "/usr/bin"].map((d) => join(d, name)).find((p) => existsSync(p));

// apache2 with mod_dav behind Basic authentication (user "me", password "pw").
async function startApacheDav(root) {
  const apache = adminProgram("apache2"), htpasswd = adminProgram("htpasswd");
  assert.ok(apache && htpasswd, "apache2 or htpasswd is missing: run scripts/bootstrap.sh");
  const htdocs = join(root, "htdocs");
  mkdirSync(join(htdocs, "dav"), { recursive: true });
  mkdirSync(join(root, "logs"));
  execFileSync(htpasswd, ["-bc", join(root, "htpasswd"), "me", "pw"], { stdio: "ignore" });
  const port = await freePort();
  const asRoot = process.getuid?.() === 0;
  const mods = ["mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic", "dav", "dav_fs"];
  const conf = [
    `ServerRoot "${root}"`, `PidFile "${root}/httpd.pid"`, `DefaultRuntimeDir "${root}"`, `Listen 127.0.0.1:${port}`, "ServerName 127.0.0.1",
    ...mods.map((m) => `LoadModule ${m}_module /usr/lib/apache2/modules/mod_${m}.so`),
    ...(asRoot ? ["User nobody", "Group nogroup"] : []),
    `ErrorLog "${root}/logs/error.log"`, `DAVLockDB "${root}/DAVLock"`, `DocumentRoot "${htdocs}"`,
    `<Directory "${htdocs}">`, "  Dav On", "  AuthType Basic", '  AuthName "sync"', `  AuthUserFile "${root}/htpasswd"`, "  Require valid-user", "</Directory>",
  ].join("\n");
  writeFileSync(join(root, "httpd.conf"), conf + "\n");
  if (asRoot) {
    // The workers run as nobody and must reach the DAV folder, the lock database and the passwords.
    const uid = Number(execFileSync("id", ["-u", "nobody"]).toString().trim());
    const walk = (p) => {
      chownSync(p, uid, -1);
      for (const e of readdirSync(p, { withFileTypes: true })) e.isDirectory() ? walk(join(p, e.name)) : chownSync(join(p, e.name), uid, -1);
    };
    walk(root);
  }
  execFileSync(apache, ["-f", join(root, "httpd.conf"), "-k", "start"], { stdio: "ignore" });
  stops.push(() => {
    try {
      execFileSync(apache, ["-f", join(root, "httpd.conf"), "-k", "stop"], { stdio: "ignore" });
    } catch {
      // Already gone.
    }
  });
  await until(() => new Promise((r) => connect(port, "127.0.0.1").on("connect", function () { this.end(); r(true); }).on("error", () => r(false))), "apache2");
  return { url: `http://127.0.0.1:${port}/dav/`, htdocs };
}

// s3rver from tests/s3rver on a port of its own, which its preload writes to a file.
async function startS3rver(root) {
  const program = join(sourceDir, "tests", "s3rver", "node_modules", ".bin", "s3rver");
  assert.ok(existsSync(program), "s3rver is missing: run scripts/bootstrap.sh");
  const portFile = join(root, "listen.port");
  mkdirSync(join(root, "data"), { recursive: true });
  const child = spawn(program, ["-d", join(root, "data"), "-a", "127.0.0.1", "-p", "0", "-s", "--configure-bucket", "tallowby"], {
    env: { ...process.env, TALLOWBY_LISTEN_PORT_FILE: portFile, NODE_OPTIONS: `--require ${join(sourceDir, "tests", "mcp_everything", "loopback_only.cjs")}` },
    stdio: "ignore",
  });
  stops.push(() => child.kill("SIGTERM"));
  await until(() => existsSync(portFile) && readFileSync(portFile, "utf8").trim() !== "", "s3rver's port");
  return { endpoint: `http://127.0.0.1:${readFileSync(portFile, "utf8").trim()}`, data: join(root, "data") };
}

try {
  const { bridge } = running;

  await checks.check("language and quota display survive a restart; zoom survives a reload", async (ctx) => {
    try {
      await languageSurvivesRestart(ctx);
    } finally {
      // The checks below read English labels in an open browser: a failure part-way through
      // must not leave them a German page or a closed context to time out on one by one.
      if (contextClosed) {
        if (running.program.exitCode !== null) running = await startProgram(dirs);
        context = await launchBrowser(join(dirs.root, "profile"));
        contextClosed = false;
      }
      const settings = await call(running.bridge, "get_settings");
      if (settings.language !== "en") await call(running.bridge, "save_settings", { settings: { ...settings, language: "en" } });
    }
  });
  async function languageSurvivesRestart(ctx) {
    let page = await openSettings(ctx, "general");
    await page.getByRole("radio", { name: "Used" }).click();
    await page.getByRole("radio", { name: "110%" }).click();
    await page.getByRole("combobox", { name: "Language" }).selectOption("de");
    await page.waitForFunction(() => document.documentElement.lang === "de");
    await until(async () => (await call(running.bridge, "get_settings")).language === "de", "the stored language");
    assert.equal((await call(running.bridge, "get_settings")).quotaDisplay, "used");
    // The zoom is the page's own preference: it lives in the origin's local storage.
    await page.reload({ waitUntil: "load" });
    await page.getByTestId("settings-general").waitFor();
    assert.equal(await page.getByRole("radio", { name: "110%" }).getAttribute("aria-checked"), "true");
    await page.close();
    contextClosed = true;
    await context.close();
    await running.stop();
    running = await startProgram(dirs);
    context = await launchBrowser(join(dirs.root, "profile"));
    contextClosed = false;
    // A new start serves on another port, so the browser's storage starts empty there: the
    // language and the quota display come back from the stored settings.
    page = await openSettings(ctx, "general", { before: () => localStorage.setItem("language", "en") });
    await page.waitForFunction(() => document.documentElement.lang === "de");
    // In German now: "Used" reads "Verbraucht".
    assert.equal(await page.getByRole("radio", { name: "Verbraucht" }).getAttribute("aria-checked"), "true");
    assert.equal(await page.evaluate(() => localStorage.getItem("language")), "de");
    // Back to English for the checks below.
    const settings = await call(running.bridge, "get_settings");
    await call(running.bridge, "save_settings", { settings: { ...settings, language: "en" } });
    await page.evaluate(() => localStorage.setItem("language", "en"));
    await done(page);
  }

  await checks.check("an auto-save keeps what another caller stored after the page read the record", async (ctx) => {
    const page = await openSettings(ctx, "general");
    await page.getByRole("switch", { name: "Show provider search" }).waitFor();
    // Another window (or the tray) changes the tray style and the window controls meanwhile.
    const stored = await call(running.bridge, "get_settings");
    await call(running.bridge, "save_settings", { settings: { ...stored, nativeTrayMenu: true, useAppWindowControls: true } });
    await page.getByRole("switch", { name: "Show provider search" }).click();
    await until(async () => (await call(running.bridge, "get_settings")).showProviderSearch === false, "the switch to be stored");
    const after = await call(running.bridge, "get_settings");
    assert.equal(after.nativeTrayMenu, true);
    assert.equal(after.useAppWindowControls, true);
    await done(page);
  });

  await checks.check("a changed data folder is stored and asks to restart", async (ctx) => {
    const page = await openSettings(ctx, "data");
    // An override is honoured only for a folder that exists.
    mkdirSync(join(dirs.root, "moved-data"));
    const field = page.getByTestId("data-dir-field").getByRole("textbox");
    await field.fill(join(dirs.root, "moved-data"));
    await page.getByTestId("data-location").getByRole("button", { name: "Save" }).click();
    const dialog = page.getByTestId("restart-dialog");
    await dialog.getByText("Modifying the Tallowby configuration directory requires restarting").waitFor();
    assert.equal(await call(running.bridge, "get_app_config_dir_override"), join(dirs.root, "moved-data"));
    await dialog.getByRole("button", { name: "Restart Later" }).click();
    await dialog.waitFor({ state: "hidden" });
    await call(running.bridge, "set_app_config_dir_override", { path: null });
    await done(page);
  });

  await checks.check("a changed Claude folder with Save rewrites the current card into the new folder", async (ctx) => {
    await call(running.bridge, "add_provider", { app: "claude", provider: claudeCard("gamma"), addToLive: false });
    await call(running.bridge, "switch_provider", { app: "claude", id: "gamma" });
    const page = await openSettings(ctx, "appConfig");
    const folder = join(dirs.root, "claude-elsewhere");
    const card = page.getByTestId("app-config-claude");
    await card.getByRole("textbox", { name: "Config directory" }).fill(folder);
    await card.getByRole("button", { name: "Save" }).click();
    await toast(page, "Settings saved");
    assert.equal((await call(running.bridge, "get_settings")).claudeConfigDir, folder);
    const file = join(folder, "settings.json");
    await until(() => existsSync(file), "the card written into the new folder");
    const env = JSON.parse(readFileSync(file, "utf8")).env;
    assert.equal(env.ANTHROPIC_BASE_URL, "https://gamma.example.com");
    assert.equal(env.ANTHROPIC_AUTH_TOKEN, "sk-gamma-token-123456");
    // Back to the default folder for the checks below.
    const settings = await call(running.bridge, "get_settings");
    delete settings.claudeConfigDir;
    await call(running.bridge, "save_settings", { settings });
    await done(page);
  });

  await checks.check("a database backup is created, renamed and restored", async (ctx) => {
    const page = await openSettings(ctx, "data");
    const backups = page.getByTestId("db-backups");
    const names = async () => (await call(running.bridge, "list_db_backups")).map((b) => b.filename);
    const earlier = await names();
    await backups.getByRole("button", { name: "Backup Now" }).click();
    await toast(page, "Backup created successfully");
    const [made] = (await names()).filter((n) => !earlier.includes(n));
    assert.match(made ?? "", /^db_backup_\d{8}_\d{6}(_\d+)?\.db$/);

    const row = (file) => backups.locator(`[data-testid="db-backup"][data-filename="${file}"]`);
    await row(made).getByRole("button", { name: "Rename" }).click();
    const name = row(made).getByRole("textbox", { name: "Enter new name" });
    await name.fill("  before delta  ");
    await name.press("Enter");
    await toast(page, "Backup renamed");
    await row("before delta.db").getByTestId("db-backup-name").getByText("before delta", { exact: true }).waitFor();
    assert.ok((await names()).includes("before delta.db"));
    assert.ok(!(await names()).includes(made));

    // A card added after the backup is gone once it is restored.
    await call(running.bridge, "add_provider", { app: "claude", provider: claudeCard("delta"), addToLive: false });
    await row("before delta.db").getByRole("button", { name: "Restore" }).click();
    const ask = page.getByRole("alertdialog");
    await dialog(page, ask);
    await ask.getByText("Restoring this backup will overwrite the current database.").waitFor();
    await ask.getByRole("button", { name: "Restore" }).click();
    await toast(page, "Restore successful! Safety backup created");
    const providers = await call(running.bridge, "get_providers", { app: "claude" });
    assert.ok(!("delta" in providers), "the card added after the backup is still there");
    assert.ok("gamma" in providers);
    await done(page);
  });

  await checks.check("a bad SQL file is refused with its message and nothing changes", async (ctx) => {
    const bad = join(dirs.root, "not-a-backup.sql");
    writeFileSync(bad, "DELETE FROM providers;\n");
    const providersBefore = await call(running.bridge, "get_providers", { app: "claude" });
    const backupsBefore = await call(running.bridge, "list_db_backups");
    const page = await openSettings(ctx, "data");
    // The native file dialog is the one piece the headless run cannot drive: it answers here.
    await page.route("**/ipc/invoke/open_file_dialog", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(bad) }));
    const sql = page.getByTestId("data-sql");
    await sql.getByRole("button", { name: "Select SQL File" }).click();
    await sql.getByTestId("sql-file").getByText("not-a-backup.sql").waitFor();
    await sql.getByRole("button", { name: "Import", exact: true }).click();
    const status = sql.getByTestId("sql-status");
    await status.getByText("Import Failed").waitFor();
    assert.match(await status.innerText(), /Only SQL backups exported by Tallowby are supported\.|仅支持导入由 Tallowby 导出的 SQL 备份文件。/);
    assert.deepEqual(await call(running.bridge, "get_providers", { app: "claude" }), providersBefore);
    assert.deepEqual(await call(running.bridge, "list_db_backups"), backupsBefore);
    await done(page);
  });

  await checks.check("the routing service starts and stops, and failover values are saved", async (ctx) => {
    const global = await call(running.bridge, "get_global_proxy_config");
    // A port the system picks: other programs of the suite may hold the default one.
    await call(running.bridge, "update_global_proxy_config", { config: { ...global, listenPort: 0 } });
    const page = await openSettings(ctx, "routing");
    const service = page.getByTestId("routing-service");
    await service.getByRole("button", { name: "Start" }).click();
    await toast(page, "Routing service started - ");
    await service.getByText(/^Running · up /).waitFor();
    assert.equal((await call(running.bridge, "get_proxy_status")).running, true);
    await service.getByRole("button", { name: "Stop" }).click();
    await toast(page, "Routing service stopped");
    await service.getByText("Stopped").waitFor();

    const panel = page.getByTestId("failover-panel");
    await panel.getByLabel("Max Retries").fill("-1");
    await panel.getByRole("button", { name: "Save" }).click();
    await panel.getByText("The following fields are out of valid range: Max Retries: 0-10").waitFor();
    await panel.getByLabel("Max Retries").fill("4");
    await panel.getByLabel("Error Rate Threshold (%)").fill("55");
    await panel.getByRole("button", { name: "Save" }).click();
    await toast(page, "Routing configuration saved");
    const saved = await call(running.bridge, "get_proxy_config_for_app", { appType: "claude" });
    assert.equal(saved.maxRetries, 4);
    assert.ok(Math.abs(saved.circuitErrorRateThreshold - 0.55) < 1e-9, String(saved.circuitErrorRateThreshold));
    await done(page);
  });

  await checks.check("the outbound proxy is tested through a CONNECT proxy and saved with its credentials", async (ctx) => {
    const proxy = await startConnectProxy();
    stops.push(proxy.close);
    const page = await openSettings(ctx, "network");
    await page.getByRole("textbox", { name: "Proxy address" }).fill(`http://127.0.0.1:${proxy.port}`);
    await page.getByRole("textbox", { name: "Username (optional)" }).fill("ann lee");
    await page.getByLabel("Password (optional)").fill("p@ss");
    await page.getByRole("button", { name: "Test Connection" }).click();
    await page.locator("[data-sonner-toast]", { hasText: /Connected! Latency \d+ms|Connection failed/ }).first().waitFor();
    assert.ok(proxy.seen.length > 0, "the test went through the proxy");
    await page.getByRole("button", { name: "Save" }).click();
    await toast(page, "Proxy settings saved");
    assert.equal(await call(running.bridge, "get_global_proxy_url"), `http://ann%20lee:p%40ss@127.0.0.1:${proxy.port}/`);
    await call(running.bridge, "set_global_proxy_url", { url: "" });
    await done(page);
  });

  await checks.check("WebDAV: test, save, upload and download against apache2", async (ctx) => {
    // A folder of its own: apache2's workers (nobody, when run as root) cannot pass the private home.
    const davRoot = mkdtempSync(join(tmpdir(), "tallowby-dav-"));
    chmodSync(davRoot, 0o755);
    stops.push(() => rmSync(davRoot, { recursive: true, force: true }));
    const dav = await startApacheDav(davRoot);
    const page = await openSettings(ctx, "data");
    const form = page.getByTestId("webdav-form");
    await form.getByRole("textbox", { name: "WebDAV Server URL" }).fill(dav.url);
    await form.getByRole("textbox", { name: "WebDAV Account" }).fill("me");
    await form.getByLabel("WebDAV Password").fill("pw");
    await form.getByRole("button", { name: "Test Connection" }).click();
    await toast(page, "Connection successful");
    await form.getByRole("button", { name: "Save Config" }).click();
    await toast(page, "Config saved, connection OK");
    await form.getByRole("button", { name: "Upload to Cloud" }).click();
    const plan = page.getByTestId("sync-plan");
    await plan.getByRole("button", { name: "Confirm Upload" }).click();
    await toast(page, "Uploaded to WebDAV");
    assert.ok(existsSync(join(dav.htdocs, "dav", "tallowby-sync", "v2", "db-v6", "default")), "the snapshot is on the server");
    await form.getByRole("button", { name: "Download from Cloud" }).click();
    await dialog(page, plan);
    await plan.getByRole("button", { name: "Confirm Restore" }).click();
    await toast(page, "Downloaded and restored from WebDAV");
    await done(page);
  });

  await checks.check("S3: test, save, upload and download against s3rver", async (ctx) => {
    const s3 = await startS3rver(join(dirs.root, "s3"));
    const page = await openSettings(ctx, "data");
    await page.getByRole("combobox", { name: "Sync Type" }).selectOption("s3");
    // WebDAV is configured above: leaving it asks first.
    await page.getByRole("button", { name: "Confirm" }).click();
    const form = page.getByTestId("s3-form");
    await form.waitFor();
    await form.getByRole("combobox", { name: "Provider" }).selectOption("s3-minio");
    await form.getByRole("textbox", { name: "Region" }).fill("us-east-1");
    await form.getByRole("textbox", { name: "Bucket" }).fill("tallowby");
    await form.getByRole("textbox", { name: "Access Key ID" }).fill("S3RVER");
    await form.getByLabel("Secret Access Key").fill("S3RVER");
    await form.getByRole("textbox", { name: "Endpoint (optional for AWS)" }).fill(s3.endpoint);
    await form.getByRole("switch", { name: "Enable S3 Sync" }).check();
    await form.getByRole("button", { name: "Test Connection" }).click();
    await toast(page, "S3 connection successful");
    await form.getByRole("button", { name: "Save Config" }).click();
    await toast(page, "Config saved, S3 connection OK");
    assert.equal((await call(running.bridge, "get_settings")).webdavSync?.enabled, false);
    await form.getByRole("button", { name: "Upload to Cloud" }).click();
    const plan = page.getByTestId("sync-plan");
    await plan.getByRole("button", { name: "Confirm Upload" }).click();
    await toast(page, "Uploaded to S3");
    await form.getByRole("button", { name: "Download from Cloud" }).click();
    await dialog(page, plan);
    await plan.getByRole("button", { name: "Confirm Restore" }).click();
    await toast(page, "Downloaded and restored from S3");
    await done(page);
  });
} finally {
  for (const stop of stops.reverse()) stop();
  await context.close().catch(() => {});
  await running.stop();
  if (checks.failures === 0) dirs.cleanup();
}

if (checks.failures > 0) {
  console.log(`${checks.failures} check(s) failed; home kept at ${dirs.home}`);
  process.exit(1);
}
