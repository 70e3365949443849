import { describe, expect, it } from "vitest";
import { claudePlanLabel, enterpriseDomain, epochMs, shownKinds } from "./kinds";
import { dshRows, kimiRows, managedRows, qoderRows } from "./adapters";

describe("account groups", () => {
  it.each([
    // Copilot, ChatGPT and xAI all serve Codex at position 0; Claude's own kind comes after.
    [["codex", "claude"], null, ["github_copilot", "codex_oauth", "xai_oauth", "claude_official"]],
    [["qoder", "grokbuild"], null, ["qoder_oauth", "xai_oauth"]],
    [["agy"], "codex_oauth", ["agy_oauth", "codex_oauth"]],
    [[], "kimi_oauth", ["kimi_oauth"]],
    [["gemini", "opencode"], null, []],
  ] as const)("sidebar %j opened for %s shows %j", (sidebar, opened, expected) => {
    expect(shownKinds([...sidebar], opened)).toEqual(expected);
  });

  it.each([
    [" https://ghe.example.com/ ", "ghe.example.com"],
    ["ghe.example.com//", "ghe.example.com"],
    ["HTTP://ghe.example.com", "ghe.example.com"],
    ["   ", ""],
  ])("enterprise domain %j is %j", (input, out) => expect(enterpriseDomain(input)).toBe(out));

  it.each([
    [1_700_000_000, 1_700_000_000_000],
    [1_700_000_000_000, 1_700_000_000_000],
    ["1700000000", 1_700_000_000_000],
    [0, undefined],
    [null, undefined],
  ])("time %j is %j ms", (v, ms) => expect(epochMs(v)).toBe(ms));
});

describe("status rows", () => {
  it("marks the default, the re-sign-in need and the tool that uses a switched account", () => {
    const status = { default_account_id: "b", accounts: [
      { id: "a", login: "ann", requires_reauth: true, authenticated_at: 1_700_000_000 },
      { id: "b", login: "bob", is_default: true },
    ] };
    expect(managedRows("github_copilot", status).rows).toMatchObject([
      { id: "a", needsReauth: true, isDefault: false, signedInAt: 1_700_000_000_000 },
      { id: "b", isDefault: true, inUseBy: undefined },
    ]);
    // For agy the default is the sign-in agy uses: no "Default" chip, "In use by Antigravity".
    expect(managedRows("agy_oauth", status).rows[1]).toMatchObject({ isDefault: false, inUseBy: "agy" });
    expect(managedRows("xai_oauth", { accounts: [], uncollected_login: "x@y", migration_error: "bad file" })).toMatchObject({ uncollected: "x@y", migrationError: "bad file" });
  });

  it("reads Kimi, DeepSeek and Qoder answers", () => {
    expect(kimiRows({ accounts: [{ id: "k1", name: "kimi-a", nickname: "Kay", primary: true, authenticated: false }], currentAccountId: "k1" }).rows)
      .toEqual([expect.objectContaining({ id: "k1", login: "Kay", inUseBy: "kimi", needsReauth: true, primary: true })]);
    expect(dshRows({ signedIn: false }).rows).toEqual([]);
    expect(dshRows({ signedIn: true, expired: true, profile: { contact: "me@ds" } }).rows).toEqual([expect.objectContaining({ login: "me@ds", needsReauth: true })]);
    expect(qoderRows({ accounts: [{ id: "q1", username: "qu", isCurrent: true }, { id: "q2", email: "e@q" }], uncollectedLogin: "new@q" }))
      .toMatchObject({ rows: [{ id: "q1", login: "qu", inUseBy: "qoder" }, { id: "q2", login: "e@q", inUseBy: undefined }], uncollected: "new@q" });
  });
});

describe("Claude plan labels", () => {
  it.each([
    ["pro", null, "Pro"], ["MAX", "default_claude_max_20x", "Max 20x"], ["max", "default_claude_max_5x", "Max 5x"], ["max", null, "Max"],
    ["team", "default_claude_max_5x", "Team Premium"], ["team", null, "Team"], ["enterprise", null, "Enterprise"], ["free", null, "Free"], ["", null, undefined],
  ])("%s with tier %s is %s", (plan, tier, label) => expect(claudePlanLabel(plan, tier)).toBe(label));
});
