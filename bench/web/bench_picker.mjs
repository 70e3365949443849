// The preset picker's filter time per keystroke over the Claude table: from the input event
// until the filtered list is committed and laid out, for each prefix of a few queries typed
// one character at a time. Target: under 10 ms.
//   TALLOWBY_BINARY=build/src/app/quillmark-tallowby TALLOWBY_WEB_DIR=web node bench/web/bench_picker.mjs
import { join } from "node:path";
import { launchBrowser, makeRoot, pageUrl, startProgram } from "../../tests/e2e/web/harness.mjs";

const QUERIES = ["kimi coding", "openrouter", "zhipu", "tencent token plan", "千问", "api.deepseek.com", "x"];
const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const dirs = makeRoot("tallowby-bench-picker-");
const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));

try {
  const page = await context.newPage();
  await page.addInitScript(() => {
    localStorage.setItem("tallowby-last-app", "claude");
    localStorage.setItem("tallowby-last-view", "providers");
    localStorage.setItem("language", "en");
  });
  await page.goto(await pageUrl(running.bridge), { waitUntil: "load" });
  await page.getByRole("button", { name: "Add Provider" }).first().click();
  await page.getByText("Custom Configuration").waitFor();
  const label = "Search name or URL, e.g. kimi, zhipu, openrouter";
  const times = await page.evaluate(
    ({ queries, runs, label }) => {
      const input = document.querySelector(`input[aria-label="${label}"]`);
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      const type = (value) => {
        const t0 = performance.now();
        setter.call(input, value);
        input.dispatchEvent(new Event("input", { bubbles: true }));
        void document.body.offsetHeight; // style and layout of the new list
        return performance.now() - t0;
      };
      const out = [];
      for (let r = 0; r < runs; r++)
        for (const q of queries) {
          for (let i = 1; i <= q.length; i++) out.push(type(q.slice(0, i)));
          type("");
        }
      return out;
    },
    { queries: QUERIES, runs: RUNS, label },
  );
  times.sort((a, b) => a - b);
  const pct = (p) => times[Math.min(times.length - 1, Math.floor(times.length * p))];
  const load = (await import("node:os")).loadavg()[0];
  console.log(`picker keystrokes: ${times.length} over ${QUERIES.length} queries × ${RUNS} runs, load average ${load.toFixed(1)}`);
  console.log(`per keystroke: median ${pct(0.5).toFixed(2)} ms, p95 ${pct(0.95).toFixed(2)} ms, worst ${times.at(-1).toFixed(2)} ms (target < 10 ms)`);
  await page.close();
} finally {
  await context.close();
  await running.stop();
  dirs.cleanup();
}
