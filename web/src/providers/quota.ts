// The quota and usage line model: subscription quotas, balances and usage-script results become
// `QuotaLine`s, and the inline widget picks which of them fit its two rows. Pure functions; the
// texts come through `t` so both languages share the rules.

import { errorText } from "../lib/api/errors";
import { decimal } from "../lib/format";

export type Tone = "normal" | "muted" | "warning" | "danger" | "plain";
export type T = (key: string, values?: Record<string, unknown>) => string;

export interface BreakdownItem { label: string; hint?: string; value: string; tone?: Tone }
export interface QuotaLine {
  key: string;
  text: string;
  short?: string;
  value?: string;
  label?: string;
  caption?: string;
  detail?: string;
  emphasis?: string;
  resetsAt?: number;
  left: number; // remaining percent; Infinity without one; -1 expired plan; -2 failure
  bar?: number;
  tone: Tone;
  window: number;
  breakdown?: { title: string; openLabel: string; items: BreakdownItem[]; footer?: BreakdownItem[] };
}

// Copilot entries also carry what is left of how much (`remaining` of `entitlement`) and whether
// the plan includes them at all.
export interface Tier { name: string; utilization: number; resetsAt?: string | number | null; remaining?: number; entitlement?: number; included?: boolean }

const TIERS: Record<string, [string, string | undefined, number]> = {
  five_hour: ["5-hour", "5h", 0],
  agy_gemini_five_hour: ["Gemini 5-hour", "Gemini 5h", 0],
  agy_third_party_five_hour: ["Claude 5-hour", "Claude 5h", 0],
  gemini_pro: ["Pro", "Pro", 1],
  gemini_flash: ["Flash", "Flash", 1],
  gemini_flash_lite: ["Flash Lite", "Lite", 1],
  seven_day: ["Weekly", "Wk", 2],
  weekly_limit: ["Weekly", "Wk", 2],
  seven_day_fable: ["Fable", "Fable", 2],
  seven_day_opus: ["Weekly Opus", "Opus", 2],
  seven_day_sonnet: ["Weekly Sonnet", "Sonnet", 2],
  agy_gemini_argon_weekly: ["Argon weekly", "Argon Wk", 2],
  agy_gemini_weekly: ["Gemini weekly", "Gemini Wk", 9],
  agy_third_party_weekly: ["Claude weekly", "Claude Wk", 9],
  "30_day": ["30-day", "30d", 3],
  monthly: ["Monthly", "Mo", 3],
  kimi_monthly_total: ["Monthly total", "Mo total", 3],
  kimi_monthly_code: ["Monthly coding", "Mo code", 3],
  credits: ["Credits", "Credits", 3],
  premium: ["Credits", "Credits", 3],
  completions: ["Completions", "Compl.", 3],
  chat: ["Chat", "Chat", 3],
};
export const isKnownTier = (name: string) => name in TIERS;

// Inline merge groups: in Gemini and Claude the five-hour window wins, otherwise the higher use.
const GROUPS: Record<string, [string, string, boolean]> = {
  agy_gemini_five_hour: ["Gemini", "Gemini", true],
  agy_gemini_weekly: ["Gemini", "Gemini", true],
  agy_gemini_argon_weekly: ["Gemini", "Gemini", true],
  agy_third_party_five_hour: ["Claude", "Claude", true],
  agy_third_party_weekly: ["Claude", "Claude", true],
  kimi_monthly_total: ["Monthly", "Monthly", false],
  kimi_monthly_code: ["Monthly", "Monthly", false],
};

export function toMillis(v: string | number | null | undefined): number | undefined {
  if (v === null || v === undefined || v === "") return undefined;
  const n = typeof v === "number" ? (v < 1e12 ? v * 1000 : v) : Date.parse(v);
  return Number.isFinite(n) ? n : undefined;
}

export function countdown(resetsAt: number | undefined, now: number): string | undefined {
  if (resetsAt === undefined || !Number.isFinite(resetsAt) || resetsAt <= now) return undefined;
  const mins = Math.floor((resetsAt - now) / 60_000);
  const h = Math.floor(mins / 60), m = mins % 60;
  if (mins > 24 * 60) return `${Math.floor(h / 24)}d${String(h % 24).padStart(2, "0")}h`;
  if (h >= 1) return `${h}h${String(m).padStart(2, "0")}m`;
  return `${m}m`;
}

export function tierLine(t: T, tier: Tier, used: boolean, labelOverride?: { label: string; short: string }): QuotaLine {
  const [label0, short0, window] = TIERS[tier.name] ?? [tier.name, undefined, 9];
  const label = labelOverride?.label ?? label0;
  const shortLabel = labelOverride?.short ?? short0;
  const left = Math.max(0, Math.round(100 - tier.utilization));
  const shown = used ? 100 - left : left;
  const tone: Tone = left <= 0 ? "danger" : left < 20 ? "warning" : "normal";
  const usedUp = left <= 0;
  const value = usedUp ? t("quota.usedUp") : t(used ? "quota.valueUsed" : "quota.valueLeft", { value: shown });
  const text = usedUp ? t("quota.lineUsedUp", { label }) : t(used ? "quota.lineUsed" : "quota.lineLeft", { label, value: shown });
  const counted = tier.entitlement !== undefined && tier.remaining !== undefined;
  return {
    key: tier.name,
    label,
    ...(counted ? { detail: `${text} · ${t("quota.remainingOfTotal", { remaining: tier.remaining, total: tier.entitlement })}` } : {}),
    text,
    short: shortLabel === undefined ? undefined : `${shortLabel} ${shown}%`,
    value,
    emphasis: usedUp ? undefined : `${shown}%`,
    resetsAt: toMillis(tier.resetsAt),
    left,
    bar: used ? 100 - left : left,
    tone,
    window,
  };
}

export function failureLines(t: T, reason?: string): QuotaLine[] {
  const lines: QuotaLine[] = [{ key: "failure", text: t("quota.unavailable"), left: -2, tone: "danger", window: 0 }];
  if (reason) lines.push({ key: "failure-reason", text: reason, left: Infinity, tone: "muted", window: 0 });
  return lines;
}

export function creditsLine(t: T, balance: unknown, locale: string): QuotaLine | null {
  if (typeof balance !== "number" || !Number.isFinite(balance) || balance <= 0) return null;
  const n = Math.round(balance * 0.04);
  const usd = n === 0 ? "<$1" : `$${n}`;
  return {
    key: "credits-balance",
    text: t("quota.creditsText", { usd }),
    value: `≈ ${usd}`,
    short: usd,
    caption: balance.toLocaleString(locale, { maximumFractionDigits: 2 }),
    detail: t("quota.creditsDetail", { balance: balance.toLocaleString(locale, { maximumFractionDigits: 2 }), usd }),
    left: Infinity,
    tone: "plain",
    window: 11,
  };
}

export function resetsLine(t: T, expiresAt: (string | number | null)[] | null | undefined, now: number, locale: string): QuotaLine | null {
  if (!Array.isArray(expiresAt)) return null;
  const live = expiresAt.map((e) => (e === null ? null : toMillis(e) ?? NaN)).filter((e) => e === null || (e as number) > now) as (number | null)[];
  if (live.length === 0) return null;
  const first = live[0];
  const soon = first !== null && first - now <= 72 * 3600_000;
  const date = (ms: number) => {
    const d = new Date(ms);
    const sameYear = d.getFullYear() === new Date(now).getFullYear();
    return d.toLocaleDateString(locale, sameYear ? { month: "short", day: "numeric" } : { year: "numeric", month: "short", day: "numeric" });
  };
  const count = live.length;
  const line: QuotaLine = {
    key: "resets",
    text: t("quota.resetsLeft", { count }),
    value: t("quota.resetsValue", { count }),
    short: t("quota.resetsShort", { count }),
    caption: first === null ? t("quota.noExpiry") : t("quota.expires", { date: date(first) }),
    detail: first === null ? t("quota.resetsDetailNoExpiry", { count }) : t("quota.resetsDetail", { count, date: date(first) }),
    left: Infinity,
    tone: soon ? "warning" : "plain",
    window: 10,
  };
  if (count > 1) {
    const byDate = new Map<string, { n: number; ms: number | null }>();
    for (const e of live) {
      const k = e === null ? t("quota.noExpiry") : date(e);
      const cur = byDate.get(k);
      byDate.set(k, { n: (cur?.n ?? 0) + 1, ms: e });
    }
    line.breakdown = {
      title: t("quota.resetsTitle"),
      openLabel: t("quota.resetsOpen", { count }),
      items: [...byDate].map(([label, { n, ms }]) => ({
        label,
        hint: ms === null ? undefined : t("quota.inTime", { time: countdown(ms, now) ?? "" }),
        value: `×${n}`,
        tone: ms !== null && ms - now <= 72 * 3600_000 ? "warning" : undefined,
      })),
    };
  }
  return line;
}

export interface SubscriptionQuota {
  success?: boolean;
  credentialStatus?: string;
  tiers?: Tier[];
  resetCredits?: { expiresAt?: (string | number | null)[] | null } | null;
  creditsBalance?: number | null;
  extraUsage?: { isEnabled?: boolean; monthlyLimit?: number | null; usedCredits?: number | null; currency?: string | null } | null;
  planName?: string | null;
  error?: string | null;
  queriedAt?: number | null;
}

// A line for an entry the plan does not include (panel only).
function notInPlanLine(t: T, tier: Tier): QuotaLine {
  const label = TIERS[tier.name]?.[0] ?? tier.name;
  const value = t("quota.notInPlan");
  return { key: tier.name, label, text: `${label} · ${value}`, value, caption: "", left: Infinity, tone: "muted", window: TIERS[tier.name]?.[2] ?? 9 };
}

// The panel's footer line of paid usage beyond the plan, when it is turned on.
function extraUsageLine(t: T, e: SubscriptionQuota["extraUsage"]): QuotaLine | null {
  if (e?.isEnabled !== true) return null;
  const money = (n: number | null | undefined) => `${e.currency === "USD" ? "$" : ""}${(n ?? 0).toFixed(2)}`;
  const value = `${money(e.usedCredits)} / ${money(e.monthlyLimit)}`;
  return { key: "extra-usage", label: t("quota.extraUsage"), text: `${t("quota.extraUsage")}: ${value}`, value, caption: "", left: Infinity, tone: "plain", window: 12 };
}

export function subscriptionLines(
  t: T,
  q: SubscriptionQuota | undefined,
  // `tool`: the command whose login the panel asks to refresh; `account`: the result is an
  // account row's of the sign-in centre.
  o: { used: boolean; inline: boolean; now: number; locale: string; manualIdle?: boolean; tool?: string; account?: boolean },
): QuotaLine[] {
  if (!q) return o.manualIdle ? [{ key: "idle", text: t("quota.clickToQuery"), left: Infinity, tone: "muted", window: 0 }] : [];
  if (q.credentialStatus === "not_found" || q.credentialStatus === "parse_error") return [];
  if (q.success === false) {
    const credential = q.credentialStatus === "expired" || q.credentialStatus === "refresh_pending";
    if (!o.inline && credential) {
      const hint = o.account ? t("quota.signInAgainInAccounts") : t("quota.runToRefresh", { tool: o.tool === "grokbuild" ? "grok" : o.tool ?? "" });
      return failureLines(t, hint);
    }
    const reason =
      q.credentialStatus === "expired" ? t("quota.signInExpired")
      : q.credentialStatus === "refresh_pending" ? t("quota.refreshPending")
      : errorText(q.error) || t("quota.queryFailed");
    return failureLines(t, reason);
  }
  const known = (q.tiers ?? []).filter((x) => isKnownTier(x.name));
  // Entries outside the plan are said so in the panel only; inline shows included entries.
  const tiers = known.filter((x) => x.included !== false);
  let lines: QuotaLine[];
  let merged = false;
  if (o.inline) {
    const kept: Tier[] = [];
    const groupWinner = new Map<string, Tier>();
    for (const tier of tiers) {
      if (tier.name === "seven_day_sonnet") { merged = true; continue; }
      const g = GROUPS[tier.name];
      if (!g) { kept.push(tier); continue; }
      const cur = groupWinner.get(g[0]);
      if (!cur) { groupWinner.set(g[0], tier); kept.push(tier); continue; }
      merged = true;
      const curFive = cur.name.endsWith("five_hour"), newFive = tier.name.endsWith("five_hour");
      const better = g[2] ? (newFive && !curFive) || (newFive === curFive && tier.utilization > cur.utilization) : tier.utilization > cur.utilization;
      if (better) { kept[kept.indexOf(cur)] = tier; groupWinner.set(g[0], tier); }
    }
    lines = kept.map((tier) => {
      const g = GROUPS[tier.name];
      return tierLine(t, tier, o.used, g && g[2] ? { label: g[0], short: g[1] } : undefined);
    });
  } else lines = known.map((tier) => (tier.included === false ? notInPlanLine(t, tier) : tierLine(t, tier, o.used)));
  const credits = creditsLine(t, q.creditsBalance, o.locale);
  const resets = resetsLine(t, q.resetCredits?.expiresAt, o.now, o.locale);
  if (o.inline) {
    const anyUsedUp = lines.some((l) => l.left <= 0);
    if (credits && anyUsedUp) lines.push(credits);
    if (resets) {
      if (credits && !anyUsedUp) {
        resets.breakdown ??= { title: t("quota.resetsTitle"), openLabel: t("quota.resetsOpen", { count: 1 }), items: [] };
        resets.breakdown.footer = [{ label: credits.text, value: credits.value ?? "" }];
      }
      lines.push(resets);
    }
    if (merged && lines.length > 0) {
      lines[0] = {
        ...lines[0],
        breakdown: lines[0].breakdown ?? {
          title: t("quota.allLimits"),
          openLabel: t("quota.showAllLimits"),
          items: tiers.map((x) => {
            const l = tierLine(t, x, o.used);
            return { label: l.label ?? x.name, hint: countdown(l.resetsAt, o.now), value: l.value ?? "", tone: l.tone };
          }),
        },
      };
    }
  } else {
    if (resets) lines.push(resets);
    if (credits) lines.push(credits);
    const extra = extraUsageLine(t, q.extraUsage);
    if (extra) lines.push(extra);
  }
  return lines;
}

export interface UsageData {
  planName?: string;
  extra?: string;
  isValid?: boolean;
  invalidMessage?: string;
  total?: number;
  used?: number;
  remaining?: number;
  unit?: string;
}
export interface UsageResult { success?: boolean; data?: UsageData[]; error?: string }

const amount = (v: number, unit?: string) => (v === -1 ? "∞" : decimal(v, 2)) + (unit ? ` ${unit}` : "");

export function usageScriptLines(t: T, r: UsageResult | undefined, o: { used: boolean; inline: boolean; now: number; templateType?: string }): QuotaLine[] {
  if (!r) return [];
  if (r.success === false) return failureLines(t, errorText(r.error) || t("quota.queryFailed"));
  const data = r.data ?? [];
  if (o.templateType === "token_plan" && data.length > 0 && data.every((d) => d.unit === "%")) {
    const tiers: Tier[] = data.map((d) => {
      let resetsAt: string | undefined = d.extra;
      try {
        const x = JSON.parse(d.extra ?? "");
        if (x && typeof x === "object") resetsAt = x.resetsAt;
      } catch {
        // `extra` is the reset time itself.
      }
      return { name: d.planName ?? "", utilization: d.used ?? 0, resetsAt };
    });
    return tiers.map((x) => tierLine(t, x, o.used));
  }
  const lines: QuotaLine[] = [];
  data.forEach((d, i) => {
    const key = `${i}-${d.planName ?? ""}`;
    const parts = [d.planName, d.total !== undefined ? `${t("quota.total")} ${amount(d.total, d.unit)}` : undefined,
      d.used !== undefined ? `${t("quota.used")} ${amount(d.used, d.unit)}` : undefined, d.extra].filter((x) => x);
    const detail = parts.join(" · ");
    if (d.isValid === false) {
      lines.push({ key, text: t("quota.planExpired"), tone: "danger", left: -1, detail: d.invalidMessage || detail, window: 9 });
    } else if (d.remaining !== undefined && d.remaining !== null) {
      const total = d.total === -1 ? undefined : d.total;
      const left = d.remaining <= 0 ? 0 : total && total > 0 ? (d.remaining / total) * 100 : Infinity;
      lines.push({
        key,
        label: d.planName,
        text: t("quota.balance", { value: amount(d.remaining, d.unit) }),
        value: amount(d.remaining, d.unit),
        left,
        bar: Number.isFinite(left) ? left : undefined,
        tone: d.remaining <= 0 ? "danger" : "normal",
        detail,
        window: 9,
      });
    } else if (d.used !== undefined && d.used !== null) {
      lines.push({ key, text: `${t("quota.used")} ${amount(d.used, d.unit)}`, tone: "plain", left: Infinity, detail, window: 9 });
    }
  });
  return lines;
}

// The inline widget's rows (at most two): each a list of lines joined on one row.
export function inlineRows(lines: QuotaLine[], max = 2): { lines: QuotaLine[]; joined: boolean }[] {
  if (lines.length <= max) return lines.map((l) => ({ lines: [l], joined: false }));
  const byLeft = (ls: QuotaLine[], n: number) =>
    ls.map((l, i) => ({ l, i })).sort((a, b) => a.l.left - b.l.left || a.i - b.i).slice(0, n).sort((a, b) => a.i - b.i).map((x) => x.l);
  if (lines.some((l) => l.short === undefined)) return byLeft(lines, max).map((l) => ({ lines: [l], joined: false }));
  let first = 0;
  lines.forEach((l, i) => { if (l.window < lines[first].window) first = i; });
  const rest = lines.filter((_, i) => i !== first);
  return [{ lines: [lines[first]], joined: false }, { lines: byLeft(rest, 2), joined: true }];
}
