import { describe, expect, it } from "vitest";
import { checkFailoverForm, chooseSubagentModel, claudeDesktopProblems, failoverFormValues, staleClientNotice, subagentModelOptions } from "./modeLogic";
import { profileHoldsScope } from "./ProjectSwitcher";

describe("Claude Desktop status problems", () => {
  it.each([
    [{ supported: false, staleRawModels: true }, ["claudeDesktop.notice.unsupported"]],
    [{ supported: true, mode: "proxy", gatewayTokenConfigured: false }, ["claudeDesktop.notice.noGatewayToken"]],
    [{ mode: "proxy", gatewayTokenConfigured: true, staleRawModels: true, missingRouteMappings: true }, ["claudeDesktop.notice.staleRawModels", "claudeDesktop.notice.missingRouteMappings"]],
    // Trailing slashes do not count as a difference; a missing actual address is not a mismatch.
    [{ mode: "direct", expectedBaseUrl: "http://127.0.0.1:15721/claude-desktop/", actualBaseUrl: "http://127.0.0.1:15721/claude-desktop" }, []],
    [{ mode: "direct", expectedBaseUrl: "https://a.example", actualBaseUrl: null }, []],
    [{ mode: "direct", expectedBaseUrl: "https://a.example", actualBaseUrl: "https://b.example/" }, ["claudeDesktop.notice.baseUrlMismatch"]],
    [null, []],
  ])("%j gives %j", (status, keys) => {
    expect(claudeDesktopProblems(status as any).map((p) => p.key)).toEqual(keys);
  });

  it("names both addresses without their trailing slashes", () => {
    expect(claudeDesktopProblems({ expectedBaseUrl: "https://a.example//", actualBaseUrl: "https://b.example/" })[0].values).toEqual({
      expected: "https://a.example",
      actual: "https://b.example",
    });
  });
});

describe("Codex stale-client notice", () => {
  it.each([
    [null, null],
    [{ daemon: false, others: false }, null],
    [{ daemon: true, others: true }, { lines: ["codex.stale.daemon", "codex.stale.others"], restart: true, acknowledge: false }],
    [{ daemon: false, others: true, auth: true, unverified: true }, { lines: ["codex.stale.othersAuth", "codex.stale.unverified"], restart: false, acknowledge: true }],
  ])("%j", (stale, expected) => {
    expect(staleClientNotice(stale as any)).toEqual(expected);
  });
});

describe("failover form", () => {
  const label = (k: string) => k;
  it("shows the error rate as a percentage and sends it back as a fraction", () => {
    const values = failoverFormValues({ maxRetries: 4, circuitErrorRateThreshold: 0.6 });
    expect(values.maxRetries).toBe("4");
    expect(values.circuitErrorRateThreshold).toBe("60");
    expect(values.circuitMinRequests).toBe("10");
    const r = checkFailoverForm(values, label, { enabled: true, autoFailoverEnabled: false }, "codex");
    expect(r.outOfRange).toEqual([]);
    expect(r.config).toMatchObject({ appType: "codex", enabled: true, autoFailoverEnabled: false, maxRetries: 4, circuitErrorRateThreshold: 0.6 });
  });

  it("names every field out of range or not a whole number and sends nothing", () => {
    const values = { ...failoverFormValues(null), maxRetries: "11", streamingIdleTimeout: "+0", nonStreamingTimeout: "59.5", circuitMinRequests: "abc" };
    const r = checkFailoverForm(values, label, null, "claude");
    expect(r.config).toBeUndefined();
    expect(r.outOfRange).toEqual(["maxRetries: 0-10", "nonStreamingTimeout: 60-1200", "circuitMinRequests: 5-100"]);
  });
});

describe("sub-agent pickers", () => {
  const models = [
    { id: "a/m1", displayName: "M1", efforts: ["low", "high"], defaultEffort: "high" },
    { id: "b/m2", efforts: ["medium"] },
  ];
  it("lists a stored model that is no longer aggregated", () => {
    expect(subagentModelOptions(models, "gone/x").map((o) => [o.value, o.stale])).toEqual([["a/m1", false], ["b/m2", false], ["gone/x", true]]);
    expect(subagentModelOptions(models, "a/m1")).toHaveLength(2);
  });
  it("drops an effort the new model lacks", () => {
    expect(chooseSubagentModel(models, { model: "a/m1", effort: "high" }, "b/m2")).toEqual({ model: "b/m2", effort: null });
    expect(chooseSubagentModel(models, { model: "b/m2", effort: "low" }, "a/m1")).toEqual({ model: "a/m1", effort: "low" });
    expect(chooseSubagentModel(models, { model: "a/m1", effort: "low" }, null)).toEqual({ model: null, effort: null });
  });
});

describe("projects", () => {
  it("a project holds a tool when any of its parts names it", () => {
    const p = { id: "1", name: "x", payload: { providers: { claude: null, codex: "c1" }, mcp: { claude: null }, skills: {}, prompts: null } as any };
    expect(profileHoldsScope(p, "codex")).toBe(true);
    expect(profileHoldsScope(p, "claude")).toBe(false);
    expect(profileHoldsScope({ id: "2", name: "y" }, "claude")).toBe(false);
  });
});
