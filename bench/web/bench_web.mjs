// Interface start-up with a long provider list: the time from navigation until a list of 300
// Claude providers is on screen and answers input, and the bytes (brotli as served) the main
// page loads at start. Target: interactive in under 1 s.
//   TALLOWBY_BINARY=build/src/app/quillmark-tallowby TALLOWBY_WEB_DIR=web node bench/web/bench_web.mjs
import { join } from "node:path";
import { call, launchBrowser, makeRoot, pageUrl, startProgram } from "../../tests/e2e/web/harness.mjs";

const COUNT = 300;
const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const dirs = makeRoot("tallowby-bench-web-");
const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));

try {
  for (let i = 0; i < COUNT; i++) {
    await call(running.bridge, "add_provider", {
      app: "claude",
      addToLive: false,
      provider: {
        id: `p${i}`,
        name: `Provider ${String(i).padStart(3, "0")}`,
        sortIndex: i,
        notes: i % 3 === 0 ? `Relay number ${i}` : undefined,
        websiteUrl: `https://p${i}.example.com`,
        settingsConfig: { env: { ANTHROPIC_BASE_URL: `https://api${i}.example.com`, ANTHROPIC_AUTH_TOKEN: `sk-bench-${i}-000000` } },
      },
    });
  }

  const times = [];
  let bytes = null;
  for (let run = 0; run < RUNS; run++) {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    const encoding = new Map();
    const sizes = new Map();
    cdp.on("Network.responseReceived", (e) => encoding.set(e.requestId, { url: e.response.url, enc: e.response.headers["content-encoding"] ?? e.response.headers["Content-Encoding"] ?? "" }));
    cdp.on("Network.loadingFinished", (e) => sizes.set(e.requestId, e.encodedDataLength));
    await page.addInitScript((count) => {
      localStorage.setItem("tallowby-last-app", "claude");
      localStorage.setItem("tallowby-last-view", "providers");
      localStorage.setItem("language", "en");
      const seen = () => document.querySelectorAll("[data-testid=provider-card]").length >= count;
      new MutationObserver((_, obs) => {
        if (!window.__listShownAt && seen()) {
          window.__listShownAt = performance.now();
          obs.disconnect();
          // Interactive: the page answers an input event on the next task.
          setTimeout(() => {
            const start = performance.now();
            document.querySelector("[data-testid=provider-card] button")?.dispatchEvent(new FocusEvent("focus"));
            window.__interactiveAt = performance.now();
            window.__inputDelay = window.__interactiveAt - start;
          }, 0);
        }
      }).observe(document, { childList: true, subtree: true });
    }, COUNT);
    const url = await pageUrl(running.bridge);
    await page.goto(url, { waitUntil: "load" });
    await page.waitForFunction(() => window.__interactiveAt !== undefined, null, { timeout: 30_000 });
    const at = await page.evaluate(() => window.__interactiveAt);
    times.push(at);
    if (run === 0) {
      let total = 0, br = 0, files = 0;
      for (const [id, { url: u, enc }] of encoding) {
        if (!u.startsWith(running.bridge.url) || u.includes("/ipc/")) continue;
        const n = sizes.get(id) ?? 0;
        total += n;
        files++;
        if (enc === "br") br += n;
      }
      bytes = { files, total, br };
    }
    await page.close();
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`providers: ${COUNT}, runs: ${RUNS}`);
  console.log(`navigation → interactive: median ${median.toFixed(0)} ms, best ${times[0].toFixed(0)} ms, worst ${times.at(-1).toFixed(0)} ms (target < 1000 ms)`);
  console.log(`bytes at start: ${bytes.files} files, ${bytes.total} bytes on the wire, of which brotli ${bytes.br}`);
} finally {
  await context.close();
  await running.stop();
  dirs.cleanup();
}
