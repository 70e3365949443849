// Interface start-up with a long provider list: the time from navigation until a list of 300
// Claude providers answers input (its first cards on screen, the page free for the next task),
// the time until all 300 cards are in the page, and the bytes (brotli as served) the main page
// loads at start. Target: interactive in under 1 s.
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
  const allTimes = [];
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
      const cards = () => document.querySelectorAll("[data-testid=provider-card]").length;
      new MutationObserver((_, obs) => {
        if (window.__interactiveAt === undefined && cards() > 0 && !window.__probing) {
          // Interactive: a card is there and the page runs the next task.
          window.__probing = true;
          setTimeout(() => (window.__interactiveAt = performance.now()), 0);
        }
        if (cards() >= count) {
          window.__allAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    }, COUNT);
    const url = await pageUrl(running.bridge);
    await page.goto(url, { waitUntil: "load" });
    await page.waitForFunction(() => window.__allAt !== undefined && window.__interactiveAt !== undefined, null, { timeout: 30_000 });
    const [at, all] = await page.evaluate(() => [window.__interactiveAt, window.__allAt]);
    times.push(at);
    allTimes.push(all);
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
  allTimes.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  const load = (await import("node:os")).loadavg()[0];
  console.log(`providers: ${COUNT}, runs: ${RUNS}, load average ${load.toFixed(1)}`);
  console.log(`navigation → interactive: median ${median.toFixed(0)} ms, best ${times[0].toFixed(0)} ms, worst ${times.at(-1).toFixed(0)} ms (target < 1000 ms)`);
  console.log(`navigation → all ${COUNT} cards in the page: median ${allTimes[Math.floor(allTimes.length / 2)].toFixed(0)} ms`);
  console.log(`bytes at start: ${bytes.files} files, ${bytes.total} bytes on the wire, of which brotli ${bytes.br}`);
} finally {
  await context.close();
  await running.stop();
  dirs.cleanup();
}
