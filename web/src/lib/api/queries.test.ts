import { describe, expect, it } from "vitest";
import { installFakeBridge } from "../../test/fakeBridge";
import { fetchAppMode, fetchProviderList, fetchProxyStatus, isTransientError, resolveLastGood, afterQueryFailure, usageRange } from "./queries";

describe("usage ranges", () => {
  const at0030 = new Date(2026, 2, 10, 0, 30, 0);
  const midnight = (daysBack: number) => Math.floor(new Date(2026, 2, 10 - daysBack).getTime() / 1000);
  it.each([
    ["today", midnight(0)],
    ["7d", midnight(6)],
    ["30d", midnight(29)],
    ["1d", Math.floor(at0030.getTime() / 1000) - 86_400],
    ["all", 0],
  ] as const)("%s at 00:30", (preset, start) => {
    expect(usageRange(preset, at0030)).toEqual({ startDate: start, endDate: Math.floor(at0030.getTime() / 1000) });
  });
  it("a custom range ends now when its end is live", () => {
    expect(usageRange("custom", at0030, { start: 5, end: 10, liveEnd: true }).endDate).toBe(Math.floor(at0030.getTime() / 1000));
    expect(usageRange("custom", at0030, { start: 5, end: 10 })).toEqual({ startDate: 5, endDate: 10 });
  });
});

describe("last good value", () => {
  const good = { success: true, tiers: [1] };
  const MIN = 60_000;
  it.each([
    ["network error", true], ["HTTP 503 from upstream", true], ["http status 429", true], ["请求失败", true],
    ["HTTP 401 unauthorized", false], ["bad key", false], [undefined, false],
  ])("%s is transient: %s", (text, transient) => {
    expect(isTransientError(text)).toBe(transient);
  });

  it("a transient failure five minutes later keeps the good result with its time; fifteen minutes later it shows", () => {
    const last = { value: good as any, at: 0 };
    const failure = { success: false, error: "HTTP 503" };
    expect(resolveLastGood(failure, 5 * MIN, last)).toMatchObject({ shown: good, shownAt: 0 });
    expect(resolveLastGood(failure, 15 * MIN, last)).toMatchObject({ shown: failure, shownAt: 15 * MIN });
  });

  it("a lasting failure drops the last good result", () => {
    const r = resolveLastGood({ success: false, error: "HTTP 401" }, MIN, { value: good as any, at: 0 });
    expect(r.keep).toBeNull();
    expect(r.shown.success).toBe(false);
  });

  it("a failed query shows a fresh cached success, else a failure record", () => {
    expect(afterQueryFailure({ value: good as any, at: 0 }, "x", 3 * MIN).shown).toBe(good);
    expect(afterQueryFailure({ value: good as any, at: 0 }, "x", 11 * MIN).shown).toEqual({ success: false, error: "x" });
  });
});

describe("provider list and unbuilt commands", () => {
  it("a list that cannot be read fails rather than reading as an empty catalogue", async () => {
    installFakeBridge({ get_providers: () => { throw "database disk image is malformed"; }, get_current_provider: () => "a" });
    await expect(fetchProviderList("claude")).rejects.toBe("database disk image is malformed");
    // Only the current provider unread: the list stands, with none current.
    installFakeBridge({ get_providers: () => ({ a: { id: "a", name: "A" } }), get_current_provider: () => { throw "db"; } });
    expect(await fetchProviderList("claude")).toMatchObject({ providers: [{ id: "a" }], currentProviderId: "" });
  });

  it("orders the map's providers", async () => {
    installFakeBridge({
      get_providers: () => ({ b: { id: "b", name: "B", sortIndex: 2 }, a: { id: "a", name: "A" }, c: { id: "c", name: "C", sortIndex: 1 } }),
      get_current_provider: () => "b",
    });
    const l = await fetchProviderList("claude");
    expect(l.providers.map((p) => p.id)).toEqual(["c", "b", "a"]);
    expect(l.currentProviderId).toBe("b");
  });

  it("a mode or status that is not built counts as direct and not running", async () => {
    installFakeBridge({});
    expect(await fetchAppMode("claude")).toEqual({ mode: "direct" });
    expect(await fetchProxyStatus()).toEqual({ running: false });
  });

  it("other failures of the mode query stay failures", async () => {
    installFakeBridge({ get_app_mode: () => { throw "database is locked"; } });
    await expect(fetchAppMode("claude")).rejects.toBe("database is locked");
  });
});
