// The GitHub Copilot test of the usage-query editor: which account's usage it reads, the texts
// when the Copilot CLI's account cannot be used, and what lands in the card's cache.
import { beforeAll, describe, expect, it } from "vitest";
import i18n, { i18nReady, syncLanguageFromSettings } from "../../i18n";
import { createQueryClient, qk } from "../../lib/api/queries";
import type { AppId } from "../../app/tools";
import { installFakeBridge } from "../../test/fakeBridge";
import { initialDraft } from "./logic";
import { testQuery } from "./queries";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});

const usage = { copilot_plan: "individual_pro", quota_reset_date: "2027-01-01", quota_snapshots: { premium_interactions: { entitlement: 300, remaining: 120 } } };
const SIGNED_OUT = "Copilot CLI isn't signed in. Run copilot and use /login, or bind an Auth Center account on this card.";
const UNKNOWN = "The Auth Center has no account for octo, which Copilot CLI is signed in with. Add it in the Auth Center, or bind an account on this card.";

function run(app: AppId, meta: Record<string, unknown>, cli: unknown) {
  const bridge = installFakeBridge({
    copilot_cli_signed_in_account: () => cli,
    copilot_get_usage_for_account: () => usage,
    copilot_get_usage: () => usage,
  });
  const qc = createQueryClient();
  const provider = { id: "p1", name: "Copilot", settingsConfig: {}, meta: { ...meta, providerType: app === "copilot" ? undefined : "github_copilot" } } as any;
  const draft = { ...initialDraft(app, provider, { defaultPlan: "Default Plan", queryFailed: "Query failed" }), templateType: "github_copilot" as const };
  const t = (k: string, v?: Record<string, unknown>) => i18n.t(k, v) as string;
  return { bridge, qc, outcome: testQuery({ t, qc, app, provider, draft, start: { apiKey: "", baseUrl: "" } }) };
}

describe("GitHub Copilot usage test", () => {
  it.each([
    // app, card meta, the CLI's account, command read (with its account), or the failure text
    ["copilot", { githubAccountId: "gh-1" }, null, ["copilot_get_usage_for_account", "gh-1"], null],
    ["copilot", {}, { login: "octo", accountId: "gh-2" }, ["copilot_get_usage_for_account", "gh-2"], null],
    ["copilot", {}, null, null, SIGNED_OUT],
    ["copilot", {}, { login: "octo", accountId: null }, null, UNKNOWN],
    ["claude", { authBinding: { accountId: "gh-3" } }, null, ["copilot_get_usage_for_account", "gh-3"], null],
    // Another tool's card without a bound account reads the default GitHub account.
    ["claude", {}, null, ["copilot_get_usage", undefined], null],
  ] as const)("%s card %j with CLI account %j", async (app, meta, cli, read, failure) => {
    const { bridge, qc, outcome } = run(app, meta, cli);
    const r = await outcome;
    const reads = bridge.calls.filter((c) => c.command.startsWith("copilot_get_usage"));
    if (failure) {
      expect(r).toEqual({ ok: false, error: failure });
      expect(reads).toEqual([]);
      expect(qc.getQueryData(qk.usageScript("p1", app))).toBeUndefined();
      return;
    }
    expect(reads.map((c) => [c.command, c.args?.accountId])).toEqual([read]);
    expect(r).toEqual({ ok: true, summary: "[individual_pro] Remaining: 120/300 (Reset date 2027-01-01)" });
    expect(qc.getQueryData(qk.usageScript("p1", app))).toEqual({ success: true, data: [{ planName: "individual_pro", remaining: 120, total: 300, unit: "Credits" }] });
  });
});
