import { describe, expect, it } from "vitest";
import type { Provider } from "../lib/api/types";
import { installFakeBridge } from "../test/fakeBridge";
import { accountQuotaSource, copilotQuota, creditsQuota, readAccountQuota } from "./accountQuota";

const card = (over: Record<string, any>): Provider => ({ id: "p", name: "Card", settingsConfig: {}, ...over }) as Provider;
const usage = { usage_script: { enabled: true } };

describe("account-backed quota sources", () => {
  it.each([
    ["copilot", card({ category: "official", meta: { githubAccountId: "g1" } }), "copilot_get_usage_for_account", { accountId: "g1" }],
    ["copilot", card({ category: "official", meta: usage }), "copilot_cli_account_usage", {}],
    ["copilot", card({ category: "official" }), null, null],
    ["claude", card({ meta: { providerType: "github_copilot", githubAccountId: "g2" } }), "copilot_get_usage_for_account", { accountId: "g2" }],
    ["codex", card({ meta: { authBinding: { source: "managed_account", accountId: "c1" } } }), null, null],
    ["codex", card({ meta: { ...usage, authBinding: { source: "managed_account", accountId: "c1" } } }), "get_codex_oauth_quota", { accountId: "c1" }],
    ["claude", card({ meta: { providerType: "codex_oauth" } }), "get_codex_oauth_quota", { accountId: null }],
    ["grokbuild", card({ category: "official", meta: { ...usage, authBinding: { accountId: "x1" } } }), "get_xai_oauth_quota", { accountId: "x1" }],
    ["codex", card({ meta: { providerType: "xai_oauth", authBinding: { accountId: "x2" } } }), "get_xai_oauth_quota", { accountId: "x2" }],
    ["claude", card({ category: "official", meta: { ...usage, authBinding: { accountId: "cl" } } }), "get_claude_account_quota", { accountId: "cl" }],
    ["agy", card({ category: "official", meta: { ...usage, authBinding: { accountId: "ag" } } }), "agy_account_quota", { accountId: "ag", force: false }],
    ["workbuddy", card({ category: "official", meta: { authBinding: { accountId: "w1" } } }), "workbuddy_account_quota", { accountId: "w1", force: false }],
    ["codebuddy", card({ category: "official", meta: { authBinding: { accountId: "c1" } } }), "codebuddy_account_quota", { accountId: "c1", lang: null, force: false }],
    ["codebuddy", card({ category: "official" }), null, null],
    ["kimi", card({ id: "kimi-code", meta: { providerType: "kimi" }, settingsConfig: { oauthKey: "oauth/kimi-code" } }), "kimi_oauth_quota", { accountId: "kimi-code" }],
    ["claude", card({ category: "custom", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://x" } } }), null, null],
  ] as const)("%s card %# reads %s", (app, p, command, args) => {
    const s = accountQuotaSource(app, p);
    expect(s?.command ?? null).toBe(command);
    if (args) expect(s?.args).toEqual(args);
  });

  it("turns Copilot usage into the credits tier with the plan", () => {
    expect(copilotQuota({ copilot_plan: "individual", access_type_sku: "plus_monthly", quota_reset_date: "2027-01-01", quota_snapshots: {
      premium_interactions: { entitlement: 300, remaining: 120 }, chat: { unlimited: true },
    } })).toEqual({ success: true, tiers: [{ name: "premium", utilization: 60, resetsAt: "2027-01-01", remaining: 120, entitlement: 300, included: true }], planName: "Pro" });
    expect(copilotQuota({ copilot_plan: "individual", quota_snapshots: { premium_interactions: { entitlement: 0, remaining: 0 } } })).toEqual({ success: true, tiers: [], planName: null });
    expect(copilotQuota({ access_type_sku: "free_limited_copilot", copilot_plan: "business", quota_snapshots: { premium_interactions: { has_quota: false, entitlement: 50 } } }))
      .toMatchObject({ tiers: [{ name: "premium", included: false }], planName: "Free" });
  });

  it.each([
    [{ success: true, planName: "Pro", total: 1000, remaining: 250 }, { success: true, tiers: [{ name: "credits", utilization: 75 }], planName: "Pro" }],
    [{ success: true, planName: "Enterprise", unlimited: true, total: 0, remaining: 0 }, { success: true, tiers: [], planName: "Enterprise" }],
    [{ success: false, error: "sign-in expired", credentialStatus: "expired" }, { success: false, error: "sign-in expired", credentialStatus: "expired" }],
  ])("credit figures %j read as %j", (q, out) => expect(creditsQuota(q)).toEqual(out));

  it.each([
    [null, { success: false, error: "copilotCliSignedOut" }],
    [{ login: "octo", accountId: null }, { success: false, error: "copilotCliUnknown octo" }],
    [{ login: "octo", accountId: "g1" }, { success: true, tiers: [{ name: "premium", utilization: 50 }] }],
  ])("the Copilot CLI's account %j reads as %j", async (cli, out) => {
    const bridge = installFakeBridge({
      copilot_cli_signed_in_account: () => cli,
      copilot_get_usage_for_account: () => ({ copilot_plan: "business", quota_snapshots: { premium_interactions: { entitlement: 10, remaining: 5 } } }),
    });
    const t = (k: string, v?: Record<string, unknown>) => [k.split(".").pop(), ...Object.values(v ?? {})].join(" ");
    expect(await readAccountQuota("copilot_cli_account_usage", {}, t)).toMatchObject(out);
    expect(bridge.named("copilot_get_usage_for_account").map((c) => c.args)).toEqual(cli?.accountId ? [{ accountId: "g1" }] : []);
  });
});
