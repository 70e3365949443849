import { readFileSync, existsSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "../../test/fakeBridge";
import { allApis, providersApi, proxyApi, sessionsApi, piApi, hermesApi, modelsApi, settingsApi, subscriptionApi } from "./bindings";
import type { Wrapper } from "./bind";

// The names the build lists from the back end's command table.
function tableNames(): string[] {
  const file = process.env.TALLOWBY_COMMAND_NAMES ?? resolve(import.meta.dirname, "../../../../build/web-command-names.json");
  if (!existsSync(file)) throw new Error(`${file} is missing: build the web_command_names target first`);
  return JSON.parse(readFileSync(file, "utf8"));
}

const wrappers = () =>
  Object.entries(allApis).flatMap(([group, api]) =>
    Object.entries(api as Record<string, unknown>).map(([method, fn]) => ({ group, method, fn: fn as Wrapper })),
  );

describe("command bindings", () => {
  let bridge: ReturnType<typeof installFakeBridge>;
  beforeEach(() => {
    bridge = installFakeBridge(new Proxy({}, { get: () => () => null }) as any);
  });

  it("call exactly the commands of the back end's table, each of them", async () => {
    const names = new Set(tableNames());
    expect(names.size).toBe(378);
    for (const { fn } of wrappers()) {
      const args = ((fn as Wrapper).keys ?? []).map((_, i) => `v${i}`);
      await fn(...(args.length ? args : ["v0", [], undefined])).catch(() => {});
    }
    // The cancel of the session search is reached through the search itself.
    const ac = new AbortController();
    const pending = sessionsApi.searchContent("q", [], ac.signal);
    ac.abort();
    await pending.catch(() => {});
    await piApi.getCurrentState("omp");
    const called = new Set(bridge.calls.map((c) => c.command));
    expect([...called].filter((c) => !names.has(c))).toEqual([]);
    expect([...names].filter((c) => !called.has(c))).toEqual([]);
  });

  it("send every argument under its key, in the order the wrapper takes them", async () => {
    for (const { group, method, fn } of wrappers()) {
      const keys = (fn as Wrapper).keys;
      if (!keys) continue;
      bridge.calls.length = 0;
      await fn(...keys.map((_, i) => `v${i}`));
      const sent = bridge.calls[0].args ?? {};
      const expected = Object.fromEntries(keys.map((k, i) => [k.replace(/[?~]$/, ""), `v${i}`]));
      expect(sent, `${group}.${method}`).toEqual(keys.length ? expected : {});
    }
  });

  it.each([
    ["optional keys are left out", () => providersApi.add({ id: "p" }, "claude", true), { provider: { id: "p" }, app: "claude", addToLive: true }],
    ["optional keys are sent when given", () => providersApi.add({ id: "p" }, "claude", true, { base: 1 }), { provider: { id: "p" }, app: "claude", addToLive: true, editorSave: { base: 1 } }],
    ["nullable keys are sent as null", () => hermesApi.openWebUI(), { path: null }],
    ["an empty nullable key is null", () => modelsApi.getAgyModels("", "https://x"), { apiKey: null, baseUrl: "https://x" }],
    ["a takeover without stack sends stack false and route null", () => proxyApi.setProxyTakeoverForApp("claude", true), { appType: "claude", enabled: true, stack: false, route: null }],
    ["the database-upgrade install sends no version", () => settingsApi.installUpdateAndRestart(), {}],
    ["the forced quota flag only when forced", () => subscriptionApi.getAgyAccountQuota("a1"), { accountId: "a1" }],
    ["the terminal leaves out absent extras", () => providersApi.openTerminal("p", "claude", "/w", false), { providerId: "p", app: "claude", cwd: "/w", skipPermissions: false }],
  ])("%s", async (_name, call, expected) => {
    await call();
    expect(bridge.calls.at(-1)!.args ?? {}).toEqual(expected);
  });

  it("pick the Pi or Oh My Pi state command by tool", async () => {
    await piApi.getCurrentState();
    await piApi.getCurrentState("omp");
    expect(bridge.calls.map((c) => c.command)).toEqual(["get_pi_current_state", "get_omp_current_state"]);
  });
});

describe("session content search", () => {
  it("never reaches the back end when cancelled before it starts", async () => {
    const bridge = installFakeBridge({ search_session_content: () => [] });
    const ac = new AbortController();
    ac.abort();
    await expect(sessionsApi.searchContent("q", ["claude"], ac.signal)).rejects.toThrow("cancelled");
    expect(bridge.calls).toEqual([]);
  });

  it("sends exactly one cancel with the same request id and fails even when a result arrives", async () => {
    let release!: (v: unknown) => void;
    const bridge = installFakeBridge({
      search_session_content: () => new Promise((r) => (release = r)),
      cancel_session_content_search: () => null,
    });
    const ac = new AbortController();
    const p = sessionsApi.searchContent("q", ["claude"], ac.signal);
    await Promise.resolve();
    ac.abort();
    ac.abort();
    release([{ hit: 1 }]);
    await expect(p).rejects.toThrow("cancelled");
    const search = bridge.named("search_session_content")[0].args!;
    const cancels = bridge.named("cancel_session_content_search");
    expect(cancels).toHaveLength(1);
    expect(cancels[0].args).toEqual({ requestId: search.requestId });
    expect(search.requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
