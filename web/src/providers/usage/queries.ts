// The editor's test of each query kind, and the save of the configuration. Scripts run only in
// the back end; the page sends the draft and reads back the result.
import type { QueryClient } from "@tanstack/react-query";
import type { AppId } from "../../app/tools";
import { CAPS } from "../../app/tools";
import { piApi, providersApi, shellApi, subscriptionApi, usageApi } from "../../lib/api/bindings";
import { qk } from "../../lib/api/queries";
import type { Provider } from "../../lib/api/types";
import { errorText } from "../../lib/api/errors";
import { invoke } from "../../shell/bridge";
import { copilotCliAccount } from "../accountQuota";
import { boundAccountOf, fixTimeout, resolvedCredentials, resultLine, tiersAsPlans, tiersSummary, toStored, type Draft, type Tier, type UsageData, type UsageScript } from "./logic";

type T = (key: string, values?: Record<string, unknown>) => string;

export type TestOutcome = { ok: true; summary: string } | { ok: false; error: string };

interface UsageAnswer { success?: boolean; data?: UsageData[]; error?: string }
interface QuotaAnswer { success?: boolean; tiers?: Tier[]; error?: string }

const ACCOUNT_QUOTA: Partial<Record<AppId, string>> = {
  codex: "get_codex_oauth_quota",
  claude: "get_claude_account_quota",
  grokbuild: "get_xai_oauth_quota",
};

const usageOutcome = (t: T, r: UsageAnswer | null | undefined): TestOutcome =>
  r?.success && Array.isArray(r.data) && r.data.length > 0
    ? { ok: true, summary: r.data.map((d) => resultLine(t, d)).join("\n") }
    : { ok: false, error: errorText(r?.error) || t("usageScript.noResult") };

export async function testQuery(args: {
  t: T;
  qc: QueryClient;
  app: AppId;
  provider: Provider;
  draft: Draft;
  start: { apiKey: string; baseUrl: string };
}): Promise<TestOutcome> {
  const { t, qc, app, provider, draft: d } = args;
  const creds = resolvedCredentials(d, args.start);
  const cacheKey = qk.usageScript(provider.id, app);
  const account = boundAccountOf(provider);
  switch (d.templateType) {
    case "official_subscription": {
      const command = account ? ACCOUNT_QUOTA[app] : undefined;
      const r = (command ? await invoke(command, { accountId: account }) : await subscriptionApi.getQuota(app)) as QuotaAnswer;
      if (!r?.success) return { ok: false, error: errorText(r?.error) || t("usageScript.noResult") };
      qc.setQueryData(qk.subscriptionQuota(app), r);
      return { ok: true, summary: tiersSummary(r.tiers ?? []) };
    }
    case "balance": {
      const r = (await subscriptionApi.getBalance(creds.baseUrl, creds.apiKey)) as UsageAnswer;
      if (r?.success) qc.setQueryData(cacheKey, r);
      return usageOutcome(t, r);
    }
    case "token_plan": {
      const zenmux = d.codingPlanProvider === "zenmux";
      const plan = resolvedCredentials(zenmux ? d : { ...d, apiKey: "", baseUrl: "" }, args.start);
      const r = (await subscriptionApi.getCodingPlanQuota(
        plan.baseUrl, plan.apiKey,
        d.accessKeyId.trim() || null, d.secretAccessKey.trim() || null,
        d.codingPlanProvider || null,
        d.teamOrganizationId.trim() || null, d.teamProjectId.trim() || null,
      )) as QuotaAnswer;
      if (!r?.success) return { ok: false, error: errorText(r?.error) || t("usageScript.noResult") };
      qc.setQueryData(cacheKey, { success: true, data: tiersAsPlans(r.tiers ?? []) });
      return { ok: true, summary: tiersSummary(r.tiers ?? []) };
    }
    case "github_copilot": {
      // The bound account; else a Copilot card reads the CLI's signed-in account and a card of
      // another tool the default GitHub account, as the card's own quota does.
      let id = account;
      if (!id && app === "copilot") {
        const cli = await copilotCliAccount(t);
        if ("error" in cli) return { ok: false, error: cli.error ?? t("usageScript.noResult") };
        id = cli.accountId;
      }
      const u = (id ? await shellApi.copilotGetUsageForAccount(id) : await shellApi.copilotGetUsage()) as any;
      const premium = u?.quota_snapshots?.premium_interactions ?? {};
      const plan: UsageData = { planName: u?.copilot_plan, remaining: premium.remaining, total: premium.entitlement, unit: "Credits" };
      qc.setQueryData(cacheKey, { success: true, data: [plan] });
      const reset = u?.quota_reset_date ? ` (${t("usageScript.resetDate")} ${u.quota_reset_date})` : "";
      return { ok: true, summary: `${plan.planName ? `[${plan.planName}] ` : ""}${t("usageScript.remaining")} ${premium.remaining ?? "?"}/${premium.entitlement ?? "?"}${reset}` };
    }
    default: {
      const r = (await usageApi.testScript(
        provider.id, app, d.code, fixTimeout(d.timeout).value,
        creds.apiKey || null, creds.baseUrl || null,
        d.accessToken.trim() || null, d.userId.trim() || null, d.templateType,
      )) as UsageAnswer;
      if (r?.success) qc.setQueryData(cacheKey, r);
      return usageOutcome(t, r);
    }
  }
}

// The provider with its usage query replaced, saved the tool's way; the list and the queries
// reloaded.
export async function saveUsageScript(qc: QueryClient, app: AppId, provider: Provider, script: UsageScript) {
  const meta = { ...(provider.meta ?? {}), usage_script: script };
  if (CAPS[app].piFamily) await piApi.updateProviderUsageScript(app, provider.id, script);
  else await providersApi.update({ ...provider, meta }, app, provider.id);
  await Promise.all([
    qc.invalidateQueries({ queryKey: qk.providers(app) }),
    qc.invalidateQueries({ queryKey: qk.usageScript(provider.id, app) }),
    qc.invalidateQueries({ queryKey: qk.subscriptionQuota(app) }),
  ]);
}

export { toStored };
