// The usage and quota area of a card: the tool's subscription quota on the current official
// card, otherwise the provider's usage-script result, as at most two inline rows. Transient
// failures keep showing the last good result while it is fresh.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../shell/bridge";
import { errorText } from "../lib/api/errors";
import { afterQueryFailure, qk, resolveLastGood, useSettings, type LastGood, type Outcome } from "../lib/api/queries";
import { relativeTime } from "../lib/format";
import { localeOf } from "../i18n/languages";
import type { Provider } from "../lib/api/types";
import { CAPS, type AppId } from "../app/tools";
import { isOfficialLike } from "./logic";
import { countdown, inlineRows, subscriptionLines, usageScriptLines, type QuotaLine } from "./quota";
import { accountQuotaSource, readAccountQuota } from "./accountQuota";
import type { LineStatus } from "./accountLine";
import { ClockIcon } from "../shared/icons";

const lastGood = new Map<string, LastGood<Outcome>>();

// The shown value of a usage or quota query under the last-good rules.
function useStable(key: readonly unknown[], data: Outcome | undefined, error: unknown, updatedAt: number) {
  const id = JSON.stringify(key);
  if (error) {
    const r = afterQueryFailure(lastGood.get(id) ?? null, errorText(error), Date.now());
    return { shown: r.shown, at: r.shownAt };
  }
  if (!data) return { shown: undefined, at: 0 };
  const r = resolveLastGood(data, updatedAt, lastGood.get(id) ?? null);
  if (r.keep) lastGood.set(id, r.keep);
  else lastGood.delete(id);
  return { shown: r.shown, at: r.shownAt };
}

// Whether a card has a usage or quota area at all (most cards have none).
export function wantsQuota(app: AppId, p: Provider, isCurrent: boolean) {
  return !!accountQuotaSource(app, p) || p.meta?.usage_script?.enabled === true || (isCurrent && CAPS[app].officialSubscription && isOfficialLike(app, p));
}

export function QuotaArea({ app, provider, isCurrent }: { app: AppId; provider: Provider; isCurrent: boolean }) {
  const { t, i18n } = useTranslation();
  const settings = useSettings();
  const script = provider.meta?.usage_script as { enabled?: boolean; autoQueryInterval?: number; templateType?: string } | undefined;
  // A card backed by a sign-in centre account shows that account's quota.
  const account = accountQuotaSource(app, provider);
  const subscription = !account && isCurrent && CAPS[app].officialSubscription && isOfficialLike(app, provider);
  const manualOnly = settings.data?.officialQuotaManualOnly === true;
  const key = account ? account.key : subscription ? qk.subscriptionQuota(app) : qk.usageScript(provider.id, app);
  const interval = Math.max(1, Number(script?.autoQueryInterval ?? 5)) * 60_000;
  // CodeBuddy's quota is not asked for while the card's account must sign in again.
  const codebuddy = account?.command === "codebuddy_account_quota";
  const codebuddyAccounts = useQuery({
    queryKey: qk.managedAuthStatus("codebuddy_oauth"),
    queryFn: () => invoke<LineStatus>("auth_get_status", { authProvider: "codebuddy_oauth" }),
    enabled: codebuddy,
    staleTime: 30_000,
    retry: false,
  });
  const held = codebuddy && (!codebuddyAccounts.data || (codebuddyAccounts.data.accounts ?? []).some((a) => a.id === account!.args.accountId && (a.requires_reauth || a.reauth_required)));
  const q = useQuery<Outcome>({
    queryKey: key,
    queryFn: async () =>
      account
        ? ((await readAccountQuota(account.command, account.args, t)) as Outcome)
        : subscription
        ? invoke<Outcome>("get_subscription_quota", { tool: app })
        : invoke<Outcome>("queryProviderUsage", { providerId: provider.id, app }),
    enabled: ((subscription || !!account) && !held && !!settings.data && !manualOnly) || (!subscription && !account && script?.enabled === true),
    refetchInterval: subscription || account || (script?.autoQueryInterval ?? 0) > 0 ? interval : false,
    refetchIntervalInBackground: true,
    refetchOnWindowFocus: subscription || !!account,
    staleTime: subscription || account ? interval : 5 * 60_000,
    retry: 1,
    retryDelay: 1500,
  });
  const { shown, at } = useStable(key, q.data, q.error, q.dataUpdatedAt);
  const [, tick] = useState(0);
  useEffect(() => {
    const id = setInterval(() => tick((n) => n + 1), 30_000);
    return () => clearInterval(id);
  }, []);
  const [spin, setSpin] = useState<"idle" | "busy" | "ok" | "fail">("idle");
  const [expanded, setExpanded] = useState(true);
  const busySince = useRef(0);

  if ((!subscription && !account && script?.enabled !== true) || held) return null;
  const now = Date.now();
  const locale = localeOf(i18n.language);
  const used = settings.data?.quotaDisplay === "used";
  const lines: QuotaLine[] = subscription || account
    ? subscriptionLines(t, shown as any, { used, inline: true, now, locale, manualIdle: manualOnly && !shown })
    : usageScriptLines(t, shown as any, { used, inline: true, now, templateType: script?.templateType });
  if (lines.length === 0) return null;

  const refresh = async (e: React.MouseEvent) => {
    e.stopPropagation();
    if (spin === "busy") return;
    setSpin("busy");
    busySince.current = Date.now();
    const r = await q.refetch();
    const ok = !r.isError && (r.data as Outcome | undefined)?.success !== false;
    const wait = Math.max(0, 600 - (Date.now() - busySince.current));
    setTimeout(() => {
      setSpin(ok ? "ok" : "fail");
      setTimeout(() => setSpin("idle"), 1000);
    }, wait);
  };

  // A script that answered several plans shows a count and, expanded, the full panel.
  const plans = !subscription && !account && script?.templateType !== "token_plan" ? ((shown as any)?.data?.length ?? 0) : 0;
  if (plans > 1) {
    return (
      <div className="flex shrink-0 flex-col items-end text-xs">
        <button type="button" className="hover:underline" aria-expanded={expanded} onClick={(e) => { e.stopPropagation(); setExpanded((x) => !x); }}>
          {t("quota.plans", { count: plans })} · {expanded ? t("quota.collapse") : t("quota.expand")}
        </button>
        {expanded && <QuotaPanel title={t("quota.planUsage")} lines={lines} updatedAt={at} now={now} onRefresh={refresh} />}
      </div>
    );
  }

  const rows = inlineRows(lines);
  const updated = at ? relativeTime(at, now) : null;
  const title = [
    ...lines.map((l) => l.detail ?? (l.label && countdown(l.resetsAt, now) ? `${l.label} · ${t("quota.resetsIn", { time: countdown(l.resetsAt, now) })}` : l.text)),
    ...(updated ? [t("quota.updated", { time: t(updated.key, { count: updated.count }) })] : []),
    t("quota.clickToCheck"),
  ].join("\n");
  const toneClass = (tone: string) =>
    tone === "danger" ? "text-red-600" : tone === "warning" ? "text-amber-600" : tone === "muted" ? "text-zinc-400" : "";

  return (
    <button type="button" className="flex shrink-0 flex-col items-end text-right text-xs" title={title} onClick={refresh} data-testid="quota-inline">
      {rows.map((r, i) => {
        const soonest = Math.min(...r.lines.map((l) => l.resetsAt ?? Infinity));
        return (
          <span key={i} className="flex items-center gap-2">
            <span className={toneClass(r.lines[0].tone)}>{r.joined ? r.lines.map((l) => l.short).join(" · ") : r.lines[0].text}</span>
            {Number.isFinite(soonest) && countdown(soonest, now) && <span className="inline-flex items-center gap-0.5 text-zinc-400"><ClockIcon size={12} /> {countdown(soonest, now)}</span>}
          </span>
        );
      })}
      {spin !== "idle" && <span aria-live="polite">{spin === "busy" ? "…" : spin === "ok" ? "✓" : "✕"}</span>}
    </button>
  );
}

// The panel form: a title, when it was updated, and one row per line with a meter (or caption).
export function QuotaPanel(props: { title: string; lines: QuotaLine[]; updatedAt: number; now: number; onRefresh(e: React.MouseEvent): void }) {
  const { t } = useTranslation();
  const updated = props.updatedAt ? relativeTime(props.updatedAt, props.now) : null;
  const color = (tone: string) => (tone === "danger" ? "bg-red-500" : tone === "warning" ? "bg-amber-500" : "bg-emerald-500");
  return (
    <div className="mt-1 w-[320px] rounded-md border border-zinc-200 p-2 text-left dark:border-zinc-700" data-testid="quota-panel">
      <div className="flex items-center gap-2">
        <span className="flex-1 font-medium">{props.title}</span>
        {updated && <span className="text-zinc-400">{t("quota.updated", { time: t(updated.key, { count: updated.count }) })}</span>}
        <button type="button" className="btn btn-sm" onClick={props.onRefresh}>{t("quota.refresh")}</button>
      </div>
      {props.lines.map((l) => (
        <div key={l.key} className="mt-1 flex items-center gap-2">
          <span className="w-[72px] truncate" title={l.label}>{l.label ?? "—"}</span>
          {l.caption !== undefined || l.bar === undefined ? (
            <span className="w-[120px] truncate text-zinc-500">{l.caption ?? ""}</span>
          ) : (
            <span className="h-1.5 w-[120px] overflow-hidden rounded bg-zinc-200 dark:bg-zinc-700">
              <span className={`block h-full ${color(l.tone)}`} style={{ width: `${Math.max(0, Math.min(100, l.bar))}%` }} />
            </span>
          )}
          <span className="flex-1 text-right">{l.value ?? l.text}</span>
          {countdown(l.resetsAt, props.now) && <span className="text-zinc-400">{countdown(l.resetsAt, props.now)}</span>}
        </div>
      ))}
    </div>
  );
}
