// The setup program's test build in Debian's Chromium, one fresh program and home per case:
// a first install with a key handed to both tools; the installed states "same" (with the key
// skipped), "newer" (with both sites down, then the backup back) and "older"; a failed install,
// its log and its retry; and the page's fallback when setup_info fails. The two sites' APIs are
// loopback mocks; links and the launched program reach a fake xdg-open on PATH.
// Started by ctest with TALLOWBY_SETUP (the program) and TALLOWBY_WEB_DIR (playwright-core).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { poll } from "./poll.mjs";

const setup = process.env.TALLOWBY_SETUP;
const webDir = process.env.TALLOWBY_WEB_DIR;
assert.ok(setup && webDir, "TALLOWBY_SETUP and TALLOWBY_WEB_DIR must be set");
const chromiumPath = process.env.TALLOWBY_CHROMIUM ?? "/usr/bin/chromium";
const { chromium } = createRequire(join(webDir, "package.json"))("playwright-core");

// The carried test package's identity (src/setup/test_product.json).
const PRODUCT_CODE = "{6B1F2C3A-7D4E-4F58-9A60-1B2C3D4E5F60}";
const UPGRADE_CODE = "{0E3C5A71-2B64-4D89-8F1A-6C7D8E9F0A1B}";
const GOOD_KEY = "sk-test-good-0123456789";
const WAIT = 30000;

// One site's API: `down` drops every connection unanswered; otherwise a request with the good
// key gets 200 and any other 401 (the probe counts either as an answer). `delayMs` holds every
// answer back, so one site is the slower one.
async function mockSite(delayMs = 0) {
  const site = { down: false, requests: 0 };
  site.server = createServer((req, res) => {
    site.requests++;
    if (site.down) {
      req.socket.destroy();
      return;
    }
    const status = req.headers.authorization === `Bearer ${GOOD_KEY}` ? 200 : 401;
    setTimeout(() => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end("{}");
    }, delayMs);
  });
  await new Promise((r) => site.server.listen(0, "127.0.0.1", r));
  site.base = `http://127.0.0.1:${site.server.address().port}`;
  return site;
}

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
});

// A setup program of its own with a temp home, its page open in a fresh browser context.
async function startSetup({ products = [], before = () => {}, mainDelay = 0, backupDelay = 0 } = {}) {
  const root = mkdtempSync(join(tmpdir(), "tallowby-setup-page-"));
  const home = join(root, "home");
  const work = join(home, ".cache", "QuillmarkTallowbySetup");
  const bin = join(root, "bin");
  mkdirSync(work, { recursive: true });
  chmodSync(work, 0o700);
  mkdirSync(bin);
  const openedFile = join(root, "opened.txt");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\necho "$1" >> "${openedFile}"\n`);
  writeFileSync(join(bin, "xdg-mime"), "#!/bin/sh\nexit 0\n");
  chmodSync(join(bin, "xdg-open"), 0o755);
  chmodSync(join(bin, "xdg-mime"), 0o755);
  const main = await mockSite(mainDelay);
  const backup = await mockSite(backupDelay);
  writeFileSync(join(work, "sites.json"), JSON.stringify({ main: { api_base: main.base }, backup: { api_base: backup.base } }));
  const productsDir = join(home, ".local", "share", "quillmark-tallowby", "products");
  for (const p of products) {
    mkdirSync(productsDir, { recursive: true });
    writeFileSync(join(productsDir, `${p.product_code}.json`), JSON.stringify({ upgrade_code: UPGRADE_CODE, ...p }));
  }
  before(home);

  const program = spawn(setup, ["--no-browser"], {
    env: { ...process.env, TALLOWBY_TEST_HOME: home, PATH: `${bin}:${process.env.PATH}` },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  program.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((r) => program.on("exit", (code) => r(code)));
  const bridge = await poll("bridge.json", () => {
    try { return JSON.parse(readFileSync(join(work, "bridge.json"), "utf8")); } catch { return null; }
  }, WAIT).catch((e) => { throw new Error(`${e.message}; the setup program said:\n${stderr}`); });
  const openUrl = async () => {
    const res = await fetch(`${bridge.url}/ipc/open-url?label=main`, { headers: { Authorization: `Bearer ${bridge.token}` } });
    return (await res.json()).url;
  };
  const context = await browser.newContext({ viewport: { width: 760, height: 520 } });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (/Content Security Policy/i.test(m.text())) problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  const s = {
    root, home, work, page, main, backup, exited, openUrl, context, problems,
    stderr: () => stderr,
    opened: () => (existsSync(openedFile) ? readFileSync(openedFile, "utf8").trim().split("\n") : []),
    async close() {
      await context.close();
      main.server.close();
      backup.server.close();
      program.kill("SIGKILL");
      rmSync(root, { recursive: true, force: true });
    },
  };
  await page.goto(await openUrl(), { waitUntil: "load" });
  return s;
}

// ---- Page helpers ---------------------------------------------------------------------------

const text = (page, sel) => page.locator(sel).first().innerText();
async function waitText(page, sel, wanted) {
  await page.waitForFunction(([s, w]) => {
    const el = document.querySelector(s);
    return el && el.innerText.includes(w);
  }, [sel, wanted], { timeout: WAIT });
}
const foot = (page, label) => page.locator("#foot .btn", { hasText: label });
const footLabels = async (page) => (await page.locator("#foot .btn").allInnerTexts()).map((t) => t.trim());
const isDisabled = (loc) => loc.evaluate((b) => b.disabled);
async function onStep(page, step) {
  await page.waitForSelector(`#page [data-page="${step}"]`, { timeout: WAIT });
}
const railSub = (page, step) => page.locator(`#steps [data-step="${step}"] .step-sub`).innerText();
async function waitOpened(s, n) {
  return poll(`${n} opened links`, () => (s.opened().length >= n ? s.opened() : null), WAIT);
}
async function waitFile(file) {
  await poll(file, () => existsSync(file), WAIT);
  return readFileSync(file, "utf8");
}
// From the tools step with the choice as it stands to the key step.
async function toKeyStep(page) {
  await foot(page, "继续").click();
  await onStep(page, "site");
  await foot(page, "用").click();
  await onStep(page, "key");
}

// The welcome step of an installed copy that needs no install: its notice, no folder box, and
// "开始配置" on to the tools step.
async function configureOnly(page, notice) {
  await waitText(page, "#page h1", "配置 Quillmark Tallowby");
  assert.equal(await text(page, "#existing-notice"), notice);
  assert.equal(await page.locator("#page .box").count(), 0);
  assert.ok((await text(page, "#page")).includes("接下来问你 3 件事："));
  await page.waitForFunction(() => !document.getElementById("next").disabled);
  await foot(page, "开始配置").click();
  await onStep(page, "tools");
}

// ---- Cases ----------------------------------------------------------------------------------

const cases = [];
const scenario = (name, fn) => cases.push({ name, fn });

scenario("a first install with a key hands the provider to both tools", async () => {
  // The backup answers later than the main site, so the main site is the faster one.
  const s = await startSetup({ backupDelay: 300 });
  try {
    const { page } = s;
    await waitText(page, "#page h1", "安装 Quillmark Tallowby");
    await page.waitForFunction(() => !document.getElementById("next").disabled);
    assert.equal(await page.locator("#tb-test").isVisible(), true, await page.evaluate(() => JSON.stringify([S.info, document.getElementById("tb-test").outerHTML, getComputedStyle(document.getElementById("tb-test")).display, document.getElementById("tb-test").getBoundingClientRect()])));
    assert.deepEqual(await footLabels(page), ["开始安装"]);
    assert.ok((await text(page, "#page")).includes("只装给当前 Linux 账户"));
    assert.equal(await page.locator("#page .btn", { hasText: "更改…" }).count(), 1);
    const dir = await page.getAttribute("#dir", "title");
    assert.ok(dir.endsWith("/.local/share/Quillmark Tallowby/"), dir);
    assert.ok((await text(page, "#dir")).startsWith("…/"), await text(page, "#dir"));
    assert.equal(await page.locator("#existing-notice").count(), 0);
    assert.equal(await page.locator('#steps [data-step="welcome"] .step-sub').count(), 0);

    await foot(page, "开始安装").click();
    await onStep(page, "tools");
    assert.equal(await railSub(page, "welcome"), "装到你的电脑");
    // Codex starts chosen; with no tool "继续" stays disabled.
    await page.click('[data-tool="codex"]');
    assert.equal(await isDisabled(foot(page, "继续")), true);
    await page.click('[data-tool="codex"]');
    await page.click('[data-tool="claude"]');
    assert.equal(await isDisabled(foot(page, "继续")), false);
    await foot(page, "继续").click();
    await onStep(page, "site");
    assert.equal(await railSub(page, "tools"), "Codex、Claude Code");
    await waitText(page, "#probe-summary", "两条都能连上，主站更快。");
    const pillText = await page.locator('[data-site="main"] .pill').textContent();
    assert.ok(/^能连上 · \d+ ms$/.test(pillText), pillText);
    assert.equal(await page.locator("#probe-summary .btn").count(), 0);
    assert.deepEqual(await footLabels(page), ["上一步", "用主站"]);
    await foot(page, "用主站").click();
    await onStep(page, "key");
    assert.equal(await railSub(page, "site"), "主站 · tallowby.quillmark.com");
    assert.equal(await page.getAttribute("#key", "placeholder"), "粘贴以 sk- 开头的密钥");
    // The field takes the focus shortly after the step is entered.
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === "key");
    assert.equal(await isDisabled(page.locator("#chk")), true);

    // A refused key, then the good one checked with Enter.
    await page.fill("#key", "sk-wrong");
    await page.click("#chk");
    await waitText(page, "#kst", "这个密钥用不了");
    assert.equal(await page.locator("#inp.bad").count(), 1);
    assert.equal(await isDisabled(foot(page, "继续")), true);
    await page.fill("#key", `  ${GOOD_KEY} `);
    assert.equal(await page.locator("#inp.bad").count(), 0);
    await page.press("#key", "Enter");
    await waitText(page, "#kst", "密钥可用，能连上 tallowby.quillmark.com");
    assert.equal(await isDisabled(foot(page, "继续")), false);
    // A verdict of one site does not count for the other.
    await foot(page, "上一步").click();
    await onStep(page, "site");
    await page.click('[data-site="backup"]');
    await foot(page, "用备用站").click();
    await onStep(page, "key");
    assert.equal(await isDisabled(foot(page, "继续")), true);
    await foot(page, "上一步").click();
    await page.click('[data-site="main"]');
    await foot(page, "用主站").click();
    await onStep(page, "key");
    // The key help links the chosen site's pages.
    await page.click('[data-act="help"]');
    assert.deepEqual(await page.locator("#key-help [data-open]").evaluateAll((els) => els.map((e) => e.dataset.open)),
      ["https://tallowby.quillmark.com/register", "https://tallowby.quillmark.com/purchase", "https://tallowby.quillmark.com/keys"]);
    await page.click("#chk");
    await waitText(page, "#kst", "密钥可用");
    await foot(page, "继续").click();
    await onStep(page, "finish");
    assert.equal(await railSub(page, "key"), "sk-tes••••••6789");

    await waitText(page, "#page h1", "装好了");
    const summary = await text(page, ".summary-list");
    for (const line of ["程序已装好", "Codex · Quillmark 主站", "Claude Code · Quillmark 主站", "已在桌面创建快捷方式", "以后从桌面或应用菜单打开"]) {
      assert.ok(summary.includes(line), `${line} in ${summary}`);
    }
    assert.equal(await page.locator("#import-hint").count(), 1);
    assert.deepEqual(await footLabels(page), ["关闭", "打开 Tallowby，导入 Codex"]);
    await foot(page, "打开 Tallowby，导入 Codex").click();
    await waitText(page, ".toast", "测试包：导入链接已写到临时文件夹");
    const codex = await waitFile(join(s.work, "import-codex.txt"));
    assert.ok(codex.startsWith("quillmark-tallowby://v1/import?resource=provider&app=codex&name=Quillmark+%E4%B8%BB%E7%AB%99&"), codex);
    assert.ok(codex.includes(`&apiKey=${GOOD_KEY}&`), codex);
    await page.waitForFunction(() => [...document.querySelectorAll("#foot .btn")].some((b) => b.innerText.includes("继续导入 Claude Code")));
    assert.equal(await page.locator("#import-hint").count(), 1);
    assert.ok((await text(page, ".summary-list")).includes("已交给 Tallowby，在它弹出的窗口里点「导入」"));
    await foot(page, "继续导入 Claude Code").click();
    const claude = await waitFile(join(s.work, "import-claude.txt"));
    assert.ok(claude.includes("&app=claude&"), claude);
    await page.waitForFunction(() => [...document.querySelectorAll("#foot .btn")].some((b) => b.innerText === "完成"));
    assert.deepEqual(await footLabels(page), ["完成"]);
    assert.equal(await page.locator("#import-hint").count(), 0);
    assert.ok(existsSync(join(s.home, ".local", "share", "Quillmark Tallowby", "quillmark-tallowby")));
    assert.deepEqual(s.problems, []);
    await foot(page, "完成").click();
    assert.equal(await s.exited, 0);
  } finally {
    await s.close();
  }
});

scenario('installed "same" with the key skipped: configure only, then launch and the key page', async () => {
  const s = await startSetup({ products: [{ product_code: PRODUCT_CODE, version: "4.0.5001" }] });
  try {
    const { page } = s;
    await configureOnly(page, "电脑上已经是这个版本，不用重装。接下来帮你配好线路和 API 密钥。");
    assert.equal(await railSub(page, "welcome"), "已经装好");
    assert.equal(await text(page, "#ic"), "已经是这个版本\n这次不用重新安装");
    await page.click('[data-tool="claude"]');
    await toKeyStep(page);
    await foot(page, "先跳过").click();
    await onStep(page, "finish");
    await waitText(page, "#page h1", "可以用了");
    assert.equal(await railSub(page, "key"), "稍后再填");
    const summary = await text(page, ".summary-list");
    assert.ok(summary.includes("电脑上已经是这个版本") && summary.includes("这次没有重新安装"), summary);
    assert.ok(summary.includes("Codex · 还差 API 密钥") && summary.includes("Claude Code · 还差 API 密钥"), summary);
    assert.ok(!summary.includes("已在桌面创建快捷方式"), summary);
    assert.equal(await page.locator(".summary-list [data-open]").count(), 2);
    assert.deepEqual(await footLabels(page), ["关闭", "打开 Tallowby"]);
    await page.locator(".summary-list [data-open]").first().click();
    await foot(page, "打开 Tallowby").click();
    await waitText(page, ".toast", "正在打开 Tallowby…");
    const opened = await waitOpened(s, 2);
    assert.equal(opened[0], "https://tallowby.quillmark.com/keys");
    assert.ok(opened[1].endsWith("/.local/share/Quillmark Tallowby/quillmark-tallowby"), opened[1]);
    assert.deepEqual(s.problems, []);
    await foot(page, "关闭").click();
    assert.equal(await s.exited, 0);
  } finally {
    await s.close();
  }
});

scenario('installed "newer" with both sites down, then the backup back', async () => {
  const s = await startSetup({ products: [{ product_code: "{11111111-2222-3333-4444-555555555555}", version: "4.1" }] });
  try {
    const { page, main, backup } = s;
    main.down = true;
    backup.down = true;
    await configureOnly(page, "电脑上的版本比这个新，不会覆盖。接下来帮你配好线路和 API 密钥。");
    assert.equal(await text(page, "#ic"), "保留电脑上的新版本\n这次不用重新安装");
    await foot(page, "继续").click();
    await onStep(page, "site");
    await waitText(page, "#probe-summary", "两条线路现在都连不上，请检查网络。也可以先继续，装好后再试。");
    assert.equal(await text(page, '[data-site="main"] .pill'), "连不上");
    assert.equal(await text(page, '[data-site="backup"] .pill'), "连不上");
    assert.deepEqual(await footLabels(page), ["上一步", "用主站"]);
    backup.down = false;
    await page.click('[data-act="reprobe"]');
    await waitText(page, "#probe-summary", "主站现在连不上，已为你选好备用站。");
    assert.equal(await page.getAttribute('[data-site="backup"]', "aria-checked"), "true");
    assert.deepEqual(await footLabels(page), ["上一步", "用备用站"]);
    await foot(page, "用备用站").click();
    await onStep(page, "key");
    await foot(page, "先跳过").click();
    await onStep(page, "finish");
    await waitText(page, "#page h1", "可以用了");
    assert.ok((await text(page, ".summary-list")).includes("保留电脑上的新版本"));
    assert.equal(await page.getAttribute(".summary-list [data-open]", "data-open"), "https://tallowby.quillmark.ai/keys");
    // Nothing was installed over the newer copy.
    assert.ok(!existsSync(join(s.home, ".local", "share", "Quillmark Tallowby", "quillmark-tallowby")));
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

scenario('installed "older": the upgrade keeps the folder and installs', async () => {
  const s = await startSetup({ products: [{ product_code: "{99999999-2222-3333-4444-555555555555}", version: "4.0.50" }] });
  try {
    const { page } = s;
    await waitText(page, "#page h1", "安装 Quillmark Tallowby");
    assert.equal(await text(page, "#existing-notice"), "电脑上已有旧版，这次会更新到新版，原来的设置都保留。");
    assert.ok((await text(page, "#page .box")).includes("沿用原来的位置"));
    assert.equal(await page.locator("#page .btn", { hasText: "更改…" }).count(), 0);
    // The shortcut toggle: off, so the finish step lists no shortcut.
    await page.click('[data-act="desktop"]');
    assert.equal(await page.getAttribute('[data-act="desktop"]', "aria-checked"), "false");
    await page.waitForFunction(() => !document.getElementById("next").disabled);
    await foot(page, "开始安装").click();
    await onStep(page, "tools");
    assert.equal(await railSub(page, "welcome"), "更新到新版本");
    await toKeyStep(page);
    await foot(page, "先跳过").click();
    await waitText(page, "#page h1", "装好了");
    assert.ok(!(await text(page, ".summary-list")).includes("已在桌面创建快捷方式"));
    assert.ok(existsSync(join(s.home, ".local", "share", "Quillmark Tallowby", "quillmark-tallowby")));
    assert.ok(!existsSync(join(s.home, ".local", "share", "quillmark-tallowby", "products", "{99999999-2222-3333-4444-555555555555}.json")));
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

scenario("a failed install shows its error, opens its log and succeeds on retry", async () => {
  // A file where the install folder goes makes the install fail.
  const blocker = (home) => join(home, ".local", "share", "Quillmark Tallowby");
  const s = await startSetup({
    before: (home) => {
      mkdirSync(join(home, ".local", "share"), { recursive: true });
      writeFileSync(blocker(home), "in the way");
    },
  });
  try {
    const { page } = s;
    await page.waitForFunction(() => !document.getElementById("next").disabled);
    await foot(page, "开始安装").click();
    await onStep(page, "tools");
    // The rail's card reports the failure while the user answers.
    await waitText(page, "#ic", "安装没成功");
    assert.ok((await text(page, "#ic")).includes("安装没有完成。点「重试」再试一次；还不行就把日志发给客服。"));
    assert.equal(await page.locator("#ic .btn", { hasText: "看日志" }).count(), 1);
    await toKeyStep(page);
    await foot(page, "先跳过").click();
    await onStep(page, "finish");
    await waitText(page, "#page h1", "安装没成功");
    assert.equal(await text(page, "#install-message"), "安装没有完成。点「重试」再试一次；还不行就把日志发给客服。");
    assert.deepEqual(await footLabels(page), ["关闭"]);
    await page.locator("#page .btn", { hasText: "看安装日志" }).click();
    const [log] = await waitOpened(s, 1);
    assert.ok(/\/install-\d+\.log$/.test(log), log);
    assert.ok(existsSync(log), log);

    // The retry: held at the command, the finish step shows the ring; then the install ends
    // and the page turns into the summary.
    rmSync(blocker(s.home));
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/ipc/invoke/start_install", async (route) => {
      await held;
      await route.continue();
    });
    await page.locator("#page .btn", { hasText: "重试" }).click();
    await page.waitForSelector("#ringfg");
    assert.equal(await text(page, "#ringpct"), "0%");
    assert.equal(await text(page, "#ringstage"), "准备安装");
    assert.equal(await text(page, "#page h1"), "还在安装，马上好");
    assert.deepEqual(await footLabels(page), ["打开 Tallowby"]);
    assert.equal(await isDisabled(foot(page, "打开 Tallowby")), true);
    release();
    await waitText(page, "#page h1", "装好了");
    assert.ok((await text(page, ".summary-list")).includes("程序已装好"));
    assert.ok(existsSync(join(blocker(s.home), "quillmark-tallowby")));
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

scenario("setup_info failing leaves a first install to offer, without the test badge", async () => {
  const s = await startSetup();
  try {
    const page = await s.context.newPage();
    await page.route("**/ipc/invoke/setup_info", (route) =>
      route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify("boom") }));
    await page.goto(await s.openUrl(), { waitUntil: "load" });
    await page.waitForFunction(() => !document.getElementById("next").disabled);
    assert.equal(await text(page, "#page h1"), "安装 Quillmark Tallowby");
    assert.equal(await page.locator("#tb-test").isVisible(), false);
    assert.deepEqual(await footLabels(page), ["开始安装"]);
    // Markup from the back end is shown as text.
    await page.route("**/ipc/invoke/check_key", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ state: "bad", message: "<b id=\"x\">no</b>" }) }));
    await foot(page, "开始安装").click();
    await toKeyStep(page);
    await page.fill("#key", "sk-x");
    await page.click("#chk");
    await waitText(page, "#kst", '<b id="x">no</b>');
    assert.equal(await page.locator("#x").count(), 0);
  } finally {
    await s.close();
  }
});

// ---- Run ------------------------------------------------------------------------------------

let failed = false;
for (const c of cases) {
  const began = Date.now();
  try {
    await c.fn();
    console.log(`ok   ${c.name} (${Date.now() - began} ms)`);
  } catch (e) {
    failed = true;
    console.log(`FAIL ${c.name}\n${e.stack ?? e}`);
  }
}
await browser.close();
process.exit(failed ? 1 : 0);
