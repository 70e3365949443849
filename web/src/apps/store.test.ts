// The shared tool state against a fake bridge: the one retry of a failed probe, the newest
// answer per tool, and progress applied only to busy tools.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";
import { applyProgress, applyReports, checkVersions, listenProgress, markBusy, probeVersion, toolsStore } from "./store";

beforeEach(() => toolsStore.reset());
afterEach(() => {
  vi.useRealTimers();
  toolsStore.reset();
});

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe("version probes", () => {
  it("retries a failed probe once at t + 2 s and not again until 30 s have passed", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const bridge = installFakeBridge({
      get_tool_versions: () => [{ name: "gemini", version: null, error: "not found" }],
      list_tool_installations: () => [],
    });
    const geminiCalls = () => bridge.named("get_tool_versions").length;
    await checkVersions({ tools: ["gemini"] });
    expect(geminiCalls()).toBe(1);
    expect(toolsStore.get().failed.gemini).toEqual({ at: 1_000_000, retried: false });

    await vi.advanceTimersByTimeAsync(1999);
    expect(geminiCalls()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(geminiCalls()).toBe(2);
    expect(toolsStore.get().failed.gemini).toMatchObject({ at: 1_002_000, retried: true });

    // No third try on its own, and a check 29 s after the retry leaves it alone.
    await vi.advanceTimersByTimeAsync(27_000);
    await checkVersions({ tools: ["gemini"] });
    expect(geminiCalls()).toBe(2);
    await vi.advanceTimersByTimeAsync(3_000);
    await checkVersions({ tools: ["gemini"] });
    expect(geminiCalls()).toBe(3);
  });

  it("does not retry while the page is hidden", async () => {
    vi.useFakeTimers({ now: 5_000 });
    const bridge = installFakeBridge({ get_tool_versions: () => [{ name: "pi", version: null }] });
    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await probeVersion("pi");
    await vi.advanceTimersByTimeAsync(2500);
    expect(bridge.named("get_tool_versions")).toHaveLength(1);
    hidden.mockRestore();
  });

  it("keeps only the answer to the newest request of a tool", async () => {
    const answers: ((v: unknown) => void)[] = [];
    installFakeBridge({ get_tool_versions: () => new Promise((r) => answers.push(r)) });
    const first = probeVersion("codex");
    const second = probeVersion("codex");
    await flush();
    answers[1]([{ name: "codex", version: "2.0.0" }]);
    await second;
    answers[0]([{ name: "codex", version: "1.0.0" }]);
    expect(await first).toBeNull();
    expect(toolsStore.get().versions.codex?.version).toBe("2.0.0");
  });

  it("lets callers of a running check wait for it instead of starting another", async () => {
    let answer!: (v: unknown) => void;
    const bridge = installFakeBridge({ get_tool_versions: () => new Promise((r) => (answer = r)), list_tool_installations: () => [] });
    const a = checkVersions({ tools: ["codex"] });
    const b = checkVersions({ tools: ["codex"], force: true });
    expect(b).toBe(a);
    await flush();
    answer([{ name: "codex", version: "1.0.0" }]);
    await a;
    expect(bridge.named("get_tool_versions")).toHaveLength(1);
    expect(toolsStore.get().lastFullCheck).not.toBeNull();
  });
});

describe("installation reports and progress", () => {
  it("drops a stale report and the report of an uninstalled tool", () => {
    applyReports([{ tool: "codex", installs: [{ path: "/a/codex" }] }], {});
    expect(toolsStore.get().reports.codex?.installs).toHaveLength(1);
    applyReports([{ tool: "codex", installs: [] }], {});
    expect(toolsStore.get().reports.codex).toBeUndefined();
  });

  it("turns progress events into queued and running rows for busy tools only", () => {
    vi.useFakeTimers({ now: 10_000 });
    markBusy(["codex"], "install");
    applyProgress({ tools: ["codex", "pi"], stage: "queued" });
    expect(toolsStore.get().progress).toEqual({ codex: { stage: "queued", startedAt: 10_000 } });
    vi.setSystemTime(12_000);
    applyProgress({ tools: ["codex"], stage: "running" });
    vi.setSystemTime(13_000);
    applyProgress({ tools: ["codex"], stage: "output", line: "added 1 package" });
    expect(toolsStore.get().progress.codex).toEqual({ stage: "running", startedAt: 12_000, line: "added 1 package" });
    applyProgress({ tools: ["codex"], stage: "output", line: "" });
    expect(toolsStore.get().progress.codex?.line).toBe("added 1 package");
    // Output while still queued starts the running clock.
    applyProgress({ tools: ["codex"], stage: "queued" });
    vi.setSystemTime(20_000);
    applyProgress({ tools: ["codex"], stage: "output", line: "fetching" });
    expect(toolsStore.get().progress.codex).toEqual({ stage: "running", startedAt: 20_000, line: "fetching" });
  });

  it("subscribes to progress once and again after a failed subscription", async () => {
    let fail = true;
    let subscriptions = 0;
    const { useBridge } = await import("../shell/bridge");
    useBridge({
      invoke: async () => null,
      listen: async () => {
        subscriptions++;
        if (fail) throw new Error("no events");
        return () => {};
      },
    });
    await listenProgress();
    fail = false;
    await listenProgress();
    await listenProgress();
    expect(subscriptions).toBe(2);
  });
});
