// The setup program's test build in Debian's Chromium: the page installs the test package with
// the stage rail and percentage, probes a main site that is down, has a key refused and then
// accepted by the backup site, hands the provider over (import-claude.txt in the work folder),
// opens the key page through a fake xdg-open, and ends the program with its close button.
// Started by ctest with TALLOWBY_SETUP (the program) and TALLOWBY_WEB_DIR (playwright-core).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const setup = process.env.TALLOWBY_SETUP;
const webDir = process.env.TALLOWBY_WEB_DIR;
assert.ok(setup && webDir, "TALLOWBY_SETUP and TALLOWBY_WEB_DIR must be set");
const chromiumPath = process.env.TALLOWBY_CHROMIUM ?? "/usr/bin/chromium";
const { chromium } = createRequire(join(webDir, "package.json"))("playwright-core");

const root = mkdtempSync(join(tmpdir(), "tallowby-setup-page-"));
const home = join(root, "home");
const work = join(home, ".cache", "QuillmarkTallowbySetup");
const bin = join(root, "bin");
mkdirSync(work, { recursive: true });
chmodSync(work, 0o700);
mkdirSync(bin);
// The fake desktop opener records what it was asked to open.
writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\necho "$1" >> "${join(root, "opened.txt")}"\n`);
chmodSync(join(bin, "xdg-open"), 0o755);

// The backup site's API: 401 until the test lets the key pass.
let keyAccepted = false;
const api = createServer((req, res) => {
  res.writeHead(keyAccepted ? 200 : 401, { "Content-Type": "application/json" });
  res.end("{}");
});
await new Promise((r) => api.listen(0, "127.0.0.1", r));
writeFileSync(join(work, "sites.json"), JSON.stringify({
  main: { api_base: "http://127.0.0.1:1" },
  backup: { api_base: `http://127.0.0.1:${api.address().port}` },
}));

const program = spawn(setup, ["--no-browser"], {
  env: { ...process.env, TALLOWBY_TEST_HOME: home, PATH: `${bin}:${process.env.PATH}` },
  stdio: ["ignore", "ignore", "pipe"],
});
let programErr = "";
program.stderr.on("data", (d) => (programErr += d));
const exited = new Promise((r) => program.on("exit", (code) => r(code)));

async function bridgeInfo() {
  for (let i = 0; i < 400; i++) {
    try {
      return JSON.parse(readFileSync(join(work, "bridge.json"), "utf8"));
    } catch {
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  throw new Error("no bridge.json; the setup program said:\n" + programErr);
}

let context;
let page;
let failed = false;
try {
  const bridge = await bridgeInfo();
  const res = await fetch(`${bridge.url}/ipc/open-url?label=main`, {
    headers: { Authorization: `Bearer ${bridge.token}` },
  });
  const { url } = await res.json();
  context = await chromium.launchPersistentContext(join(root, "profile"), {
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
  });
  page = await context.newPage();
  const violations = [];
  page.on("console", (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); });
  // Every "install" event the page hears, as the rail and the percentage show them.
  await page.addInitScript(() => {
    window.__install = [];
    const Original = window.EventSource;
    window.EventSource = class extends Original {
      constructor(...a) {
        super(...a);
        this.addEventListener("install", (e) => window.__install.push(JSON.parse(e.data)));
      }
    };
  });
  await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector("#install");
  assert.equal(await page.textContent("#title"), "Quillmark Setup Test");

  // The command's answer is held until the worker's last event has reached the page: the finish
  // screen must stand even when the answer comes after it.
  await page.route("**/ipc/invoke/start_install", async (route) => {
    const answer = await route.fetch();
    await page.waitForFunction(() => window.__install.some((e) => e.done));
    await route.fulfill({ response: answer });
  });
  await page.click("#install");
  await page.waitForSelector("#result");
  assert.equal(await page.textContent("#result"), "程序已装好");
  const events = await page.evaluate(() => window.__install);
  assert.ok(events.length > 3, `install events: ${JSON.stringify(events)}`);
  for (let i = 1; i < events.length; i++) assert.ok(events[i].pct >= events[i - 1].pct);
  assert.deepEqual(events.at(-1), { pct: 100, stage: "程序已装好", done: true, ok: true, message: "" });
  assert.ok(events.some((e) => e.stage === "复制程序文件"));
  assert.ok(existsSync(join(home, ".local", "share", "Quillmark Tallowby", "quillmark-tallowby")));

  await page.click("#to-key");
  await page.waitForFunction(() => document.getElementById("probe")?.textContent === "连不上");
  await page.click("#site-backup");
  await page.fill("#key", "sk-test");
  await page.click("#check");
  await page.waitForFunction(() => document.getElementById("key-message")?.textContent.includes("这个密钥用不了"));
  keyAccepted = true;
  await page.fill("#key", "sk-test");
  await page.click("#check");
  await page.waitForFunction(() => document.getElementById("key-message")?.textContent.startsWith("密钥可用"));
  await page.click("#import-claude");
  await page.waitForFunction(() => !document.getElementById("toast").hidden);
  const link = readFileSync(join(work, "import-claude.txt"), "utf8");
  assert.ok(link.startsWith("quillmark-tallowby://v1/import?resource=provider&app=claude&"), link);
  assert.ok(link.includes("&apiKey=sk-test&"), link);

  await page.click("#key-page");
  for (let i = 0; i < 100 && !existsSync(join(root, "opened.txt")); i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(readFileSync(join(root, "opened.txt"), "utf8").trim(),
               "https://tallowby.quillmark.ai/console/token");
  assert.deepEqual(violations, []);

  await page.click("#close");
  assert.equal(await exited, 0);
  console.log("ok   the setup page installs, checks a key and hands the provider over");
} catch (e) {
  failed = true;
  const seen = page ? await page.evaluate(() => window.__install).catch(() => null) : null;
  console.log(`FAIL ${e.stack ?? e}\ninstall events: ${JSON.stringify(seen)}\n${programErr}`);
} finally {
  if (context) await context.close();
  api.close();
  program.kill("SIGKILL");
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
