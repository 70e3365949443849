// Cards whose quota is their sign-in centre account's: which command reads it, for which
// account, and the Copilot usage answer in the shape of the other quota results.
import type { Provider } from "../lib/api/types";
import type { AppId } from "../app/tools";
import { isOfficialLike } from "./logic";
import { boundId, typeOf } from "./accountLine";
import { invoke } from "../shell/bridge";
import type { SubscriptionQuota, Tier } from "./quota";

export interface AccountQuotaSource {
  key: readonly unknown[];
  command: string;
  args: Record<string, unknown>;
}

const usageOn = (p: Provider) => p.meta?.usage_script?.enabled === true;

export function accountQuotaSource(app: AppId, p: Provider): AccountQuotaSource | null {
  const id = boundId(p);
  const official = isOfficialLike(app, p);
  const type = typeOf(p);
  const src = (command: string, args: Record<string, unknown>): AccountQuotaSource =>
    ({ key: ["account-quota", command, args.accountId ?? null], command, args });
  if (app === "copilot" && official && (usageOn(p) || id))
    return id ? src("copilot_get_usage_for_account", { accountId: id }) : src("copilot_cli_account_usage", {});
  if (type === "github_copilot" && app !== "copilot") return id ? src("copilot_get_usage_for_account", { accountId: id }) : src("copilot_get_usage", {});
  if (app === "workbuddy" && official && id) return src("workbuddy_account_quota", { accountId: id, force: false });
  if (app === "codebuddy" && official && id) return src("codebuddy_account_quota", { accountId: id, lang: null, force: false });
  if (app === "codex" && p.meta?.authBinding?.source === "managed_account") return usageOn(p) ? src("get_codex_oauth_quota", { accountId: id ?? null }) : null;
  if (type === "codex_oauth") return src("get_codex_oauth_quota", { accountId: id ?? null });
  if (app === "grokbuild" && official && id) return usageOn(p) ? src("get_xai_oauth_quota", { accountId: id }) : null;
  if (type === "xai_oauth" && app !== "grokbuild") return src("get_xai_oauth_quota", { accountId: id ?? null });
  // A Kimi official card is one of Kimi Code's signed-in accounts, under the account's key.
  if (app === "kimi" && official) return src("kimi_oauth_quota", { accountId: p.id });
  if (app === "claude" && official && id && usageOn(p)) return src("get_claude_account_quota", { accountId: id });
  if (app === "agy" && official && id && usageOn(p)) return src("agy_account_quota", { accountId: id, force: false });
  return null;
}

// The plan a card's quota source names: the newest result's, or, while the newest failed, the
// last successful one's (kept per source for the page's life).
const lastPlans = new Map<string, string | null>();
export function quotaPlan(source: AccountQuotaSource, result: SubscriptionQuota | undefined): string | null {
  const id = JSON.stringify(source.key);
  if (result && result.success !== false) {
    const plan = result.planName ?? null;
    lastPlans.set(id, plan);
    return plan;
  }
  return lastPlans.get(id) ?? null;
}

interface CopilotSnapshot { entitlement?: number; remaining?: number; unlimited?: boolean; has_quota?: boolean }
interface CopilotUsage { copilot_plan?: string; access_type_sku?: string; quota_reset_date?: string; quota_snapshots?: Record<string, CopilotSnapshot> }

const SKU_PLANS: Record<string, string> = { free_limited_copilot: "Free", free_educational_quota: "Student" };
const PLANS: Record<string, string> = { individual_pro: "Pro+", individual_max: "Max", individual_edu: "Student", business: "Business", enterprise: "Enterprise" };

// The Copilot usage entries shown as tiers, in this order.
const COPILOT_ENTRIES: [string, string][] = [["premium_interactions", "premium"], ["completions", "completions"], ["chat", "chat"]];

// GitHub's Copilot usage as a quota result: premium requests (the credits tier), completions and
// chat. Unlimited entries and entries without an allowance are left out; an entry the plan does
// not include is kept, marked, so the panel can say so.
export function copilotQuota(u: CopilotUsage | null | undefined): SubscriptionQuota {
  if (!u) return { success: false };
  const tiers: Tier[] = [];
  for (const [entry, name] of COPILOT_ENTRIES) {
    const s = u.quota_snapshots?.[entry];
    if (!s || s.unlimited) continue;
    if (s.has_quota === false) {
      tiers.push({ name, utilization: 0, included: false });
      continue;
    }
    const total = s.entitlement ?? 0;
    if (total <= 0) continue;
    const remaining = s.remaining ?? 0;
    tiers.push({ name, utilization: ((total - remaining) / total) * 100, resetsAt: u.quota_reset_date ?? null, remaining, entitlement: total, included: true });
  }
  const plan = (u.access_type_sku && SKU_PLANS[u.access_type_sku])
    ?? (u.copilot_plan === "individual" ? (u.access_type_sku ? "Pro" : undefined) : u.copilot_plan ? PLANS[u.copilot_plan] : undefined);
  return { success: true, tiers, planName: plan ?? null };
}

interface CreditsFigures { success?: boolean; planName?: string | null; total?: number; remaining?: number; unlimited?: boolean; error?: string | null; credentialStatus?: string }

// CodeBuddy's and WorkBuddy's credit figures as a quota result: the credits used as one tier
// (none when unlimited or without a total).
export function creditsQuota(q: CreditsFigures | null | undefined): SubscriptionQuota {
  if (!q) return { success: false };
  if (q.success === false) return { success: false, error: q.error ?? null, credentialStatus: q.credentialStatus };
  const total = q.total ?? 0;
  const tiers = !q.unlimited && total > 0 ? [{ name: "credits", utilization: ((total - (q.remaining ?? 0)) / total) * 100 }] : [];
  return { success: true, tiers, planName: q.planName ?? null };
}

type T = (key: string, values?: Record<string, unknown>) => string;

// The sign-in centre's account of the Copilot CLI's sign-in, or why there is none (`t` words it:
// the CLI is signed out, or signed in with an account the centre does not hold).
export async function copilotCliAccount(t?: T): Promise<{ accountId: string } | { error: string | null }> {
  const cli = await invoke<{ login?: string; accountId?: string | null } | null>("copilot_cli_signed_in_account");
  if (!cli) return { error: t ? t("authCenter.card.copilotCliSignedOut") : null };
  if (!cli.accountId) return { error: t ? t("authCenter.card.copilotCliUnknown", { login: cli.login ?? "" }) : null };
  return { accountId: cli.accountId };
}

// Reads a quota source and answers in the shape of the subscription quota results. The Copilot
// CLI's own account ("copilot_cli_account_usage") is read through the sign-in centre's copy of it.
export async function readAccountQuota(command: string, args: Record<string, unknown>, t?: T): Promise<SubscriptionQuota> {
  if (command === "copilot_cli_account_usage") {
    const cli = await copilotCliAccount(t);
    if ("error" in cli) return { success: false, error: cli.error };
    return copilotQuota(await invoke<any>("copilot_get_usage_for_account", { accountId: cli.accountId }));
  }
  const r = await invoke<any>(command, args);
  if (command === "copilot_get_usage" || command === "copilot_get_usage_for_account") return copilotQuota(r);
  if (command === "codebuddy_account_quota") return creditsQuota(r);
  if (command === "workbuddy_account_quota")
    return r?.snapshot ? creditsQuota({ success: true, ...r.snapshot }) : { success: false, error: r?.error ?? r?.unavailable ?? null };
  return r as SubscriptionQuota;
}
