// The Sessions view with 10,000 Claude Code sessions on disk and one 20,000-message transcript:
// the time from opening the view until its first session rows are on screen, and the time from
// opening the long transcript until its first screen of turns is there. Target: each under 1 s.
//   TALLOWBY_BINARY=build/src/app/quillmark-tallowby TALLOWBY_WEB_DIR=web node bench/web/bench_sessions.mjs
import { mkdirSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { call, launchBrowser, makeRoot, pageUrl, startProgram } from "../../tests/e2e/web/harness.mjs";

const SESSIONS = 10_000;
const MESSAGES = 20_000;
const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const dirs = makeRoot("tallowby-bench-sessions-");

const projects = join(dirs.home, ".claude", "projects");
const base = Date.now() - 86_400_000;
const stamp = (ms) => new Date(ms).toISOString();
const line = (sessionId, cwd, o) => JSON.stringify({ parentUuid: null, sessionId, cwd, ...o });
const user = (sessionId, cwd, uuid, at, text) => line(sessionId, cwd, { type: "user", uuid, timestamp: stamp(at), message: { role: "user", content: text } });
const reply = (sessionId, cwd, uuid, at, text) =>
  line(sessionId, cwd, { type: "assistant", uuid, timestamp: stamp(at), message: { id: `msg_${uuid}`, role: "assistant", model: "bench-model", stop_reason: "end_turn", content: [{ type: "text", text }] } });

for (let i = 0; i < SESSIONS; i++) {
  const cwd = `/work/project-${i % 100}`;
  const dir = join(projects, cwd.replaceAll("/", "-"));
  if (i < 100) mkdirSync(dir, { recursive: true });
  const id = `sess-${String(i).padStart(5, "0")}`;
  const at = base + i * 1000;
  writeFileSync(join(dir, `${id}.jsonl`), `${user(id, cwd, `u${i}`, at, `Question number ${i} about the parser`)}\n${reply(id, cwd, `a${i}`, at + 500, `Answer ${i}`)}\n`);
}
const LONG = "sess-long-transcript";
{
  const cwd = "/work/long";
  const dir = join(projects, "-work-long");
  mkdirSync(dir, { recursive: true });
  const lines = [];
  for (let i = 0; i < MESSAGES / 2; i++) {
    const at = base + SESSIONS * 1000 + i * 2000;
    lines.push(user(LONG, cwd, `lu${i}`, at, `Turn ${i}: please look at module ${i % 50} and explain what it does`));
    lines.push(reply(LONG, cwd, `la${i}`, at + 1000, `Module ${i % 50} reads the input, **checks** it and writes the result.`));
  }
  writeFileSync(join(dir, `${LONG}.jsonl`), lines.join("\n") + "\n");
}

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  const t0 = performance.now();
  const listed = await call(running.bridge, "list_sessions", {});
  const listMs = performance.now() - t0;
  if (listed.length < SESSIONS + 1) throw new Error(`only ${listed.length} sessions listed`);

  const listTimes = [];
  const readerTimes = [];
  for (let run = 0; run < RUNS; run++) {
    const page = await context.newPage();
    await page.addInitScript(() => {
      localStorage.setItem("tallowby-last-app", "claude");
      localStorage.setItem("tallowby-last-view", "sessions");
      localStorage.setItem("language", "en");
      localStorage.setItem("tallowby.sessionManager.groupMode", "time");
      new MutationObserver((_, obs) => {
        if (document.querySelector("[data-testid=session-row]")) {
          window.__rowsAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(await pageUrl(running.bridge), { waitUntil: "load" });
    await page.waitForFunction(() => window.__rowsAt !== undefined, null, { timeout: 60_000 });
    listTimes.push(await page.evaluate(() => window.__rowsAt));

    // The long transcript, from the click on its row until the first turns are on screen.
    await page.getByTestId("session-search").fill("long transcript");
    const row = page.getByTestId("session-title").filter({ hasText: "Turn 0:" }).first();
    await row.waitFor();
    await page.evaluate(() => {
      window.__turnsAt = undefined;
      document.addEventListener("click", () => (window.__clickAt = performance.now()), { capture: true, once: true });
      new MutationObserver((_, obs) => {
        const body = document.querySelector("[data-testid=transcript]");
        if (body && body.querySelectorAll("[data-testid=turn]").length > 0 && body.querySelector("[data-testid=final-reply]")) {
          window.__turnsAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await row.click();
    await page.waitForFunction(() => window.__turnsAt !== undefined, null, { timeout: 120_000 });
    readerTimes.push(await page.evaluate(() => window.__turnsAt - window.__clickAt));
    await page.close();
  }
  const fmt = (xs) => `median ${median(xs).toFixed(0)} ms, best ${Math.min(...xs).toFixed(0)} ms, worst ${Math.max(...xs).toFixed(0)} ms`;
  console.log(`sessions: ${SESSIONS + 1} listed, transcript: ${MESSAGES} messages, runs: ${RUNS}, load average ${loadavg()[0].toFixed(1)}`);
  console.log(`list_sessions alone: ${listMs.toFixed(0)} ms (first call, reads every file)`);
  console.log(`navigation → first session rows: ${fmt(listTimes)} (target < 1000 ms)`);
  console.log(`open transcript → first screen of turns: ${fmt(readerTimes)} (target < 1000 ms)`);
} finally {
  await context.close();
  await running.stop();
  dirs.cleanup();
}
