// A headless program's way back in, in Debian's Chromium: the address the first start prints
// opens the interface once; opened again it shows a page (in the browser's language) that says
// to run the program again; a second start in the same home prints a fresh address, exits 0,
// and that address opens the interface too.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { binary, checker, chromium, chromiumPath, makeRoot, poll } from "./harness.mjs";

const checks = checker(process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots"));
const kLine = "Open this URL in a browser: ";

// Starts the program headless in `dirs`' home; its standard output is collected.
function start(dirs) {
  const child = spawn(binary, ["--headless"], {
    env: { ...process.env, TALLOWBY_TEST_HOME: dirs.home, TALLOWBY_TEST_SERVICE_ENDPOINTS: "1", XDG_RUNTIME_DIR: dirs.runtimeDir },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const run = { child, out: "", err: "" };
  child.stdout.on("data", (d) => (run.out += d));
  child.stderr.on("data", (d) => (run.err += d));
  run.exited = new Promise((r) => child.once("exit", (code) => r(code)));
  return run;
}

function printedUrl(run) {
  const at = run.out.indexOf(kLine);
  if (at < 0) return null;
  const end = run.out.indexOf("\n", at);
  return end < 0 ? null : run.out.slice(at + kLine.length, end);
}

// Opens `url` in a context of its own (no cookies of an earlier visit); the final answer's
// status and whether the interface started in it.
async function open(browser, url, locale = "en-US") {
  const context = await browser.newContext({ locale });
  const page = await context.newPage();
  const response = await page.goto(url, { waitUntil: "load" });
  let interfaceRan = false;
  if (response.status() === 200) {
    interfaceRan = await page
      .waitForFunction(() => document.documentElement.dataset.entry !== undefined, null, { timeout: 30_000 })
      .then(() => true, () => false);
  }
  const text = await page.evaluate(() => document.body?.innerText ?? "");
  return { status: response.status(), interfaceRan, text, context };
}

const dirs = makeRoot("tallowby-second-start-");
const first = start(dirs);
const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
});
try {
  const url1 = await poll("the first start's address", () => printedUrl(first), 30_000);

  await checks.check("the first start's address opens the interface", async () => {
    const seen = await open(browser, url1);
    assert.equal(seen.status, 200);
    assert.ok(seen.interfaceRan, "the interface did not start");
    await seen.context.close();
  });

  await checks.check("opened again, the address says to run the program again", async () => {
    const en = await open(browser, url1);
    assert.equal(en.status, 401);
    assert.match(en.text, /Run quillmark-tallowby again/);
    assert.ok(!en.interfaceRan);
    await en.context.close();
    // Every interface language, as the browser asks for it.
    for (const [locale, text] of [
      ["zh-CN", /请再次运行 quillmark-tallowby/], ["zh-TW", /請再次執行 quillmark-tallowby/], ["de-DE", /Führen Sie quillmark-tallowby erneut aus/],
      ["ja-JP", /quillmark-tallowby をもう一度実行してください/], ["ko-KR", /quillmark-tallowby를 다시 실행하세요/],
      ["ru-RU", /Запустите quillmark-tallowby снова/], ["tr-TR", /quillmark-tallowby'ı yeniden çalıştırın/], ["fr-FR", /Run quillmark-tallowby again/],
    ]) {
      const seen = await open(browser, url1, locale);
      assert.equal(seen.status, 401, locale);
      assert.match(seen.text, text, locale);
      await seen.context.close();
    }
  });

  await checks.check("a second start prints a fresh address that opens the interface", async () => {
    const second = start(dirs);
    let timer;
    const code = await Promise.race([second.exited, new Promise((r) => (timer = setTimeout(() => r("timeout"), 30_000)))]);
    clearTimeout(timer);
    assert.equal(code, 0, `second start: ${code}\n${second.err}`);
    const url2 = printedUrl(second);
    assert.ok(url2, `the second start printed no address:\n${second.out}`);
    assert.notEqual(url2, url1);
    assert.equal(new URL(url2).origin, new URL(url1).origin);
    const seen = await open(browser, url2);
    assert.equal(seen.status, 200);
    assert.ok(seen.interfaceRan, "the interface did not start");
    await seen.context.close();
    assert.equal(first.child.exitCode, null, "the first instance must keep running");
  });
} finally {
  await browser.close().catch(() => {});
  first.child.kill("SIGTERM");
  await first.exited;
}
if (checks.failures === 0) dirs.cleanup();
else {
  console.log(`${checks.failures} check(s) failed; home kept at ${dirs.home}`);
  process.exitCode = 1;
}
