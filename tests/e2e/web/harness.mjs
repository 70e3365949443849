// Shared pieces of the browser tests: the real program headless in a temp home, its bridge,
// page addresses with one-time codes, Debian's Chromium through playwright-core, and named
// checks that save a screenshot when they fail.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, chmodSync, existsSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";

import { poll } from "./poll.mjs";

export const binary = process.env.TALLOWBY_BINARY;
export const webDir = process.env.TALLOWBY_WEB_DIR;
assert.ok(binary && webDir, "TALLOWBY_BINARY and TALLOWBY_WEB_DIR must be set");
export const chromiumPath = process.env.TALLOWBY_CHROMIUM ?? "/usr/bin/chromium";
assert.ok(existsSync(chromiumPath), `${chromiumPath} is missing (scripts/bootstrap.sh installs it)`);
export const { chromium } = createRequire(resolve(webDir, "package.json"))("playwright-core");

// Every outside address the program reaches on its own (the price catalogue, exchange rates,
// updates, the maker's notices and documentation, package registries) points at a closed
// loopback port, so no browser test leaves the machine. A test adds its own servers with
// `writeEndpoints`.
const CLOSED = "http://127.0.0.1:9";
export const OFFLINE_ENDPOINTS = {
  model_catalogue: CLOSED, exchange_rates_latest: CLOSED, exchange_rates_daily: CLOSED,
  update_main_site: CLOSED, update_backup_site: CLOSED, update_download_server: CLOSED,
  notice_pin_first: "127.0.0.1", notice_pin_second: "127.0.0.1",
  docs_main_site: CLOSED, docs_backup_site: CLOSED,
  npm_registry: CLOSED, pypi_api: CLOSED, antigravity_manifests: CLOSED,
};

// Writes the home's endpoint override: the offline defaults with `fields` on top.
export function writeEndpoints(home, fields = {}) {
  mkdirSync(join(home, ".quillmark-tallowby"), { recursive: true });
  writeFileSync(join(home, ".quillmark-tallowby", "service-endpoints.json"),
                JSON.stringify({ ...OFFLINE_ENDPOINTS, ...fields }));
}

// The home starts with the first-run tour and the release notes already seen, so they do not
// cover the views under test; `firstRun` leaves the settings file out.
export function makeRoot(prefix, { firstRun = false } = {}) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const home = join(root, "home");
  const runtimeDir = join(root, "run");
  mkdirSync(home);
  mkdirSync(runtimeDir);
  chmodSync(runtimeDir, 0o700);
  writeEndpoints(home);
  if (!firstRun) {
    const seen = { onboardingTourSeen: true, firstRunNoticeConfirmed: true, newLayoutNoticeConfirmed: true, whatsNewSeenVersion: "9999.0.0" };
    writeFileSync(join(home, ".quillmark-tallowby", "settings.json"), JSON.stringify(seen));
  }
  return { root, home, runtimeDir, cleanup: () => rmSync(root, { recursive: true, force: true }) };
}

// Starts the program (with `args` after "--headless", a deep link say) and waits for a fresh
// bridge.json (the pid tells an old file apart).
export async function startProgram({ home, runtimeDir }, args = []) {
  const program = spawn(binary, ["--headless", ...args], {
    env: { ...process.env, TALLOWBY_TEST_HOME: home, TALLOWBY_TEST_SERVICE_ENDPOINTS: "1", XDG_RUNTIME_DIR: runtimeDir },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  program.stderr.on("data", (d) => (err += d));
  const file = join(home, ".quillmark-tallowby", "bridge.json");
  for (let i = 0; i < 400; i++) {
    try {
      const bridge = JSON.parse(readFileSync(file, "utf8"));
      if (bridge.pid === program.pid) {
        return {
          program,
          bridge,
          async stop() {
            program.kill("SIGTERM");
            await new Promise((r) => (program.exitCode !== null ? r() : program.once("exit", r)));
          },
        };
      }
    } catch {
      // Not written yet.
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  program.kill("SIGKILL");
  throw new Error("no bridge.json; program said:\n" + err);
}

// One command over the bridge, as tests seed data: resolves with the parsed answer, rejects
// with the failure text.
export async function call(bridge, command, args) {
  const res = await fetch(`${bridge.url}/ipc/invoke/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${bridge.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(args ?? {}),
  });
  const text = await res.text();
  const body = text ? JSON.parse(text) : null;
  if (!res.ok) throw new Error(`${command}: ${typeof body === "string" ? body : text}`);
  return body;
}

export async function pageUrl(bridge, label = "main") {
  const res = await fetch(`${bridge.url}/ipc/open-url?label=${label}`, {
    headers: { Authorization: `Bearer ${bridge.token}` },
  });
  assert.equal(res.status, 200);
  return (await res.json()).url;
}

// The update check and the model-price sync reach no network in tests: their failure notices
// are muted so they do not cover the views under test (a test may clear the keys again).
export async function launchBrowser(userDataDir) {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    locale: "en-US",
    viewport: { width: 1100, height: 650 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  await context.addInitScript(() => {
    for (const task of ["updateCheck", "modelsDevSync"]) localStorage.setItem(`tallowby:backgroundTaskNotice:muted:${task}`, "1");
  });
  return context;
}

// Runs named checks; a failing one logs its error and, when it has a page, a screenshot path.
export function checker(shotDir) {
  let failures = 0;
  return {
    async check(name, fn) {
      const ctx = { page: null };
      try {
        await fn(ctx);
        console.log(`ok   ${name}`);
      } catch (e) {
        failures++;
        let shot = "";
        if (ctx.page && shotDir) {
          mkdirSync(shotDir, { recursive: true });
          const path = join(shotDir, name.replace(/[^A-Za-z0-9]+/g, "-") + ".png");
          try {
            await ctx.page.screenshot({ path, fullPage: true });
            shot = `\n     screenshot: ${path}`;
          } catch {
            // The page may be gone.
          }
        }
        console.log(`FAIL ${name}\n${e.stack ?? e}${shot}`);
      }
    },
    get failures() {
      return failures;
    },
  };
}

// Ends a browser test: closes the browser and the program, keeps the temp home when a check
// failed (and says where), and sets the exit code.
export async function finish({ context, running, checks, dirs }) {
  await context.close().catch(() => {});
  await running.stop();
  if (checks.failures === 0) dirs.cleanup();
  else {
    console.log(`${checks.failures} check(s) failed; home kept at ${dirs.home}`);
    process.exitCode = 1;
  }
}

// Requests of a page still open, the event stream left out: a view has settled when its data
// and code have arrived and nothing new was asked for over a few polls.
export function trackRequests(page) {
  const open = new Set();
  const state = { last: Date.now() };
  const counted = (r) => !r.url().includes("/ipc/events");
  page.on("request", (r) => { if (counted(r)) { open.add(r); state.last = Date.now(); } });
  const end = (r) => { if (open.delete(r)) state.last = Date.now(); };
  page.on("requestfinished", end);
  page.on("requestfailed", end);
  return () => poll("the view's requests to finish", () => open.size === 0 && Date.now() - state.last >= 300, 20_000);
}

export { poll };

// The characters the fonts the pages name draw on a default Linux desktop: the list the
// interface's own unit test checks its sources against.
const GLYPH_RANGES = JSON.parse(readFileSync(resolve(import.meta.dirname, "..", "..", "..", "web", "src", "test", "glyphRanges.json"), "utf8")).ranges.map(([a, b]) => [parseInt(a, 16), parseInt(b, 16)]);

// The characters of the page's text nodes (dialogs and toasts included) that those fonts lack,
// each with the text it sits in: they would show as empty boxes.
export async function glyphsOutsideFonts(page) {
  return page.evaluate((ranges) => {
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || parent.closest("script,style,noscript")) continue;
      for (const ch of node.data) {
        const c = ch.codePointAt(0);
        if (c > 0x7e && !ranges.some(([a, b]) => c >= a && c <= b)) found.push(`U+${c.toString(16).toUpperCase()} ${ch} in "${node.data.trim().slice(0, 60)}"`);
      }
    }
    return [...new Set(found)];
  }, GLYPH_RANGES);
}

// A private session bus for the tray, started before the program: the program and dbus-send
// find it through DBUS_SESSION_BUS_ADDRESS, and no desktop browser may be started (the test
// opens the pages itself). `stop` ends the bus by its pid.
export async function startTrayBus() {
  const bus = spawn("/usr/bin/dbus-daemon", ["--session", "--nofork", "--print-address"], { stdio: ["ignore", "pipe", "inherit"] });
  process.env.DBUS_SESSION_BUS_ADDRESS = await new Promise((resolve, reject) => {
    let out = "";
    bus.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.split("\n")[0].trim());
    });
    bus.once("exit", (code) => reject(new Error(`dbus-daemon ended (${code})`)));
  });
  delete process.env.DISPLAY;
  delete process.env.WAYLAND_DISPLAY;
  return { stop: () => bus.kill("SIGTERM") };
}

// The program's tray icon on that bus: `registered` waits for it, `rightClick` is the desktop's
// right click at the icon's position (1870, 1050), which asks for the quick panel.
export function trayItem(program) {
  const run = promisify(execFile);
  const item = `org.kde.StatusNotifierItem-${program.pid}-1`;
  return {
    registered: () =>
      poll("the tray item on the bus", async () => {
        try {
          await run("dbus-send", ["--session", "--print-reply", `--dest=${item}`, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierItem", "string:Id"]);
          return true;
        } catch {
          return false;
        }
      }),
    rightClick: () =>
      run("dbus-send", ["--session", "--type=method_call", `--dest=${item}`, "/StatusNotifierItem", "org.kde.StatusNotifierItem.ContextMenu", "int32:1870", "int32:1050"]),
  };
}
