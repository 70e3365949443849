// The interface pages in Debian's Chromium, served by the real program: the inline theme
// script runs under the content policy before the first frame, the entry modules load, and no
// policy violation is reported. Started by ctest with TALLOWBY_BINARY (the program) and
// TALLOWBY_WEB_DIR (the web project, whose node_modules hold playwright-core).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, chmodSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const binary = process.env.TALLOWBY_BINARY;
const webDir = process.env.TALLOWBY_WEB_DIR;
assert.ok(binary && webDir, "TALLOWBY_BINARY and TALLOWBY_WEB_DIR must be set");
const chromiumPath = process.env.TALLOWBY_CHROMIUM ?? "/usr/bin/chromium";
assert.ok(existsSync(chromiumPath), `${chromiumPath} is missing (scripts/bootstrap.sh installs it)`);
const { chromium } = createRequire(join(webDir, "package.json"))("playwright-core");

const root = mkdtempSync(join(tmpdir(), "tallowby-web-"));
const home = join(root, "home");
const runtimeDir = join(root, "run");
mkdirSync(home);
mkdirSync(runtimeDir);
chmodSync(runtimeDir, 0o700);

const program = spawn(binary, ["--headless"], {
  env: { ...process.env, TALLOWBY_TEST_HOME: home, TALLOWBY_TEST_SERVICE_ENDPOINTS: "1", XDG_RUNTIME_DIR: runtimeDir },
  stdio: ["ignore", "ignore", "pipe"],
});
let programErr = "";
program.stderr.on("data", (d) => (programErr += d));

async function bridgeInfo() {
  const file = join(home, ".quillmark-tallowby", "bridge.json");
  for (let i = 0; i < 400; i++) {
    try {
      return JSON.parse(readFileSync(file, "utf8"));
    } catch {
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  throw new Error("no bridge.json; program said:\n" + programErr);
}

// A page URL with a fresh one-time code, as the program hands one to a browser.
async function pageUrl(bridge, label) {
  const res = await fetch(`${bridge.url}/ipc/open-url?label=${label}`, {
    headers: { Authorization: `Bearer ${bridge.token}` },
  });
  assert.equal(res.status, 200);
  return (await res.json()).url;
}

// Collects what the page reports before any of its own scripts run: the root's class at the
// first animation frame (before the first paint) and every policy violation.
const probe = () => {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
  requestAnimationFrame(() => {
    window.__firstFrameDark = document.documentElement.classList.contains("dark");
  });
};

async function openPage(context, bridge, label, { stored, blockStorage, scheme }) {
  const page = await context.newPage();
  await page.emulateMedia({ colorScheme: scheme });
  const consoleErrors = [];
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  await page.addInitScript(probe);
  if (blockStorage) {
    // A profile that refuses site data: every access to local storage throws.
    await page.addInitScript(() => {
      Object.defineProperty(window, "localStorage", {
        get() {
          throw new DOMException("The operation is insecure.", "SecurityError");
        },
      });
    });
  } else {
    await page.addInitScript((value) => {
      if (value === null) localStorage.removeItem("tallowby-theme");
      else localStorage.setItem("tallowby-theme", value);
    }, stored);
  }
  await page.goto(await pageUrl(bridge, label), { waitUntil: "load" });
  await page.waitForFunction(() => window.__firstFrameDark !== undefined);
  await page.waitForFunction(() => document.documentElement.dataset.entry !== undefined);
  const state = await page.evaluate(() => ({
    firstFrameDark: window.__firstFrameDark,
    entry: document.documentElement.dataset.entry,
    lang: document.documentElement.lang,
    bodyClass: document.body.className,
    rootEmpty: document.getElementById("root")?.childElementCount === 0,
    violations: window.__violations,
  }));
  return { page, state, consoleErrors };
}

const userDataDir = join(root, "profile");
let context;
let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}\n${e.stack ?? e}`);
  }
}

try {
  const bridge = await bridgeInfo();
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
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

  for (const [label, entry, bodyClass] of [
    ["main", "main", ""],
    ["tray-panel", "tray-panel", "tray-panel"],
  ]) {
    await check(`${label}: a stored dark theme paints dark from the first frame`, async () => {
      const { page, state, consoleErrors } = await openPage(context, bridge, label, {
        stored: "dark",
        scheme: "light",
      });
      assert.equal(state.firstFrameDark, true);
      assert.equal(state.entry, entry, "the entry module ran");
      // The main page sets the language it starts in; the panel keeps the page's own.
      if (label === "tray-panel") assert.equal(state.lang, "zh-CN");
      else assert.ok(["zh-CN", "zh-TW", "en", "de", "ja", "ko", "ru", "tr"].includes(state.lang), state.lang);
      assert.equal(state.bodyClass, bodyClass);
      assert.deepEqual(state.violations, []);
      assert.deepEqual(
        consoleErrors.filter((t) => /Content Security Policy/i.test(t)),
        [],
      );
      await page.close();
    });

    await check(`${label}: with storage blocked it paints light`, async () => {
      const { page, state } = await openPage(context, bridge, label, {
        blockStorage: true,
        scheme: "dark",
      });
      assert.equal(state.firstFrameDark, false);
      assert.equal(state.entry, entry);
      assert.deepEqual(state.violations, []);
      await page.close();
    });

    await check(`${label}: without a stored theme it follows the system`, async () => {
      const { page, state } = await openPage(context, bridge, label, {
        stored: null,
        scheme: "dark",
      });
      assert.equal(state.firstFrameDark, true);
      await page.close();
    });
  }

  // The probe sees violations at all: a script the policy does not list is blocked and reported.
  await check("an inline script outside the policy is blocked and reported", async () => {
    const { page } = await openPage(context, bridge, "main", { stored: "light", scheme: "light" });
    const ran = await page.evaluate(async () => {
      window.__injected = false;
      const s = document.createElement("script");
      s.textContent = "window.__injected = true";
      document.head.appendChild(s);
      await new Promise((r) => setTimeout(r, 100));
      return { injected: window.__injected, violations: window.__violations };
    });
    assert.equal(ran.injected, false);
    assert.ok(ran.violations.some((v) => v.startsWith("script-src")), JSON.stringify(ran));
    await page.close();
  });
} finally {
  if (context) await context.close();
  program.kill("SIGTERM");
  await new Promise((r) => program.once("exit", r));
  rmSync(root, { recursive: true, force: true });
}

if (failures > 0) {
  console.log(`${failures} check(s) failed`);
  process.exit(1);
}
