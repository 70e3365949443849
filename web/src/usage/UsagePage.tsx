// The Usage view: range, app and provider/model filters, four headline figures, the trend chart
// or the all-time heatmap, and the request log, provider and model tables with the request detail.
import i18n from "../i18n";
import { keepPreviousData, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { Area, AreaChart, Bar, BarChart, CartesianGrid, ResponsiveContainer, Tooltip, XAxis, YAxis } from "recharts";
import { proxyApi, usageApi } from "../lib/api/bindings";
import { saveSettingsShown } from "../lib/api/settingsSave";
import { errorText } from "../lib/api/errors";
import { useSettings, usageRange, type UsagePreset } from "../lib/api/queries";
import { useConfirm } from "../shell/confirm";
import { compactCount, createMoneyFormatter, decimal, integer, percent, percentOf, relativeTime, seconds, speedText, usdAmount } from "../lib/format";
import { listen, invoke } from "../shell/bridge";
import { readStored, writeStored } from "../shell/storage";
import { WindowControls } from "../shell/WindowControls";
import { APP_NAMES, resolveAppOrder, type AppId } from "../app/tools";
import {
  USAGE_APPS, NO_CACHE_WRITES, GROUP_STARTS, PAGE_SIZES, arrivedRows, clampPage, combineSummaries, compactAxis, heatmapSpans,
  hitRate, hitRateCell, hitRateFloor, isUnpriced, isoDay, level, pointTokens, trendLabels, providerLabel, resizedPage,
  rollupOnly, selectionRange, speedNote, thresholds, toggleColumn, visibleColumns, LOG_COLUMNS, type LogColumn, type RequestLog, type Summary,
  type TrendPoint, monthGrid, dayDisabled, clickDay, initialDraft, clampToUsage, type RangeDraft, cacheWriteReporting, sumDays, daysBetween,
  timingTip, monthLabels, menuEntries, statsSpeed, statsFirstToken,
} from "./logic";
import { PricingPanel } from "./pricing/PricingPanel";
import { DisplaySettings, useRateRefreshOnOpen } from "./pricing/DisplaySettings";
import { CopyIcon } from "../shared/icons";

const PRESETS = ["today", "1d", "7d", "14d", "30d", "all"] as const;
const METRICS = ["cost", "requests", "tokens", "hitRate"] as const;
type Metric = (typeof METRICS)[number];
const STATUS_CODES = [200, 400, 401, 403, 404, 429, 500, 502, 503, 504, 520, 529];

const stored = <T extends string>(key: string, allowed: readonly T[], fallback: T): T => {
  const v = readStored(key);
  return allowed.includes(v as T) ? (v as T) : fallback;
};

const appName = (id: string) => APP_NAMES[id as AppId] ?? id;
const num = (v: unknown) => Number(v) || 0;

const prefersReducedMotion = () => typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

// The last manual sync of this page's life, shared by every instance of the view.
let lastManualSync = 0;
let runningSync: Promise<unknown> | null = null;

function metricValue(p: TrendPoint, m: Metric): number | null {
  if (m === "cost") return num(p.totalCost);
  if (m === "requests") return num(p.requestCount);
  if (m === "tokens") return pointTokens(p);
  return hitRate(num(p.totalInputTokens), num(p.totalCacheCreationTokens), num(p.totalCacheReadTokens));
}

export function UsagePage({ initialApp, onOpenPage }: { initialApp?: string; onOpenPage?: (view: "settings", section?: string) => void }) {
  const { t, i18n } = useTranslation();
  const qc = useQueryClient();
  const settings = useSettings();
  useRateRefreshOnOpen();
  const display = settings.data?.usageDisplay;
  const money = createMoneyFormatter(display);
  const [preset, setPreset] = useState<UsagePreset>(() => stored("tallowby.usage.rangePreset", PRESETS, "today"));
  const [app, setApp] = useState<string | null>(initialApp && (USAGE_APPS as readonly string[]).includes(initialApp) ? initialApp : null);
  const [provider, setProvider] = useState<string | null>(null);
  const [model, setModel] = useState<string | null>(null);
  // The app filter came with the page (the tool last opened) rather than from a choice here.
  const [inherited, setInherited] = useState(app !== null);
  const [metric, setMetric] = useState<Metric>(() => stored("tallowby.usage.trendMetric", METRICS, "tokens"));
  const [tab, setTab] = useState(() => stored("tallowby.usage.tab", ["logs", "providers", "models"] as const, "logs"));
  const [custom, setCustom] = useState<{ start: number; end: number; liveEnd?: boolean } | null>(null);
  const [pricingOpen, setPricingOpen] = useState(false);
  const [sheetOpen, setSheetOpen] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const [moreMetrics, setMoreMetrics] = useState(false);

  const range = usageRange(preset, new Date(), custom ?? undefined);
  const rangeKey = [preset, Math.floor(range.startDate / 60), preset === "custom" ? range.endDate : 0];
  const filters = { appType: app, providerName: provider, model };
  const base = { startDate: range.startDate, endDate: range.endDate, ...filters };

  // Routed requests refresh every usage figure.
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    listen("usage-log-recorded", () => void qc.invalidateQueries({ queryKey: ["usage"] })).then((f) => (gone ? f() : (off = f)), () => {});
    return () => { gone = true; off?.(); };
  }, [qc]);
  // Preset ranges move with the clock.
  useEffect(() => {
    const id = setInterval(() => { if (document.hasFocus()) void qc.invalidateQueries({ queryKey: ["usage"] }); }, 60_000);
    return () => clearInterval(id);
  }, [qc]);

  const overall = useQuery({ queryKey: ["usage", "summary", "overall"], queryFn: () => usageApi.getUsageSummary(null, null, null, null, null) as Promise<Summary> });
  const empty = overall.data !== undefined && num(overall.data.totalRequests) === 0;
  const enabled = (overall.data !== undefined && !empty) || overall.isError;

  const byApp = useQuery({
    queryKey: ["usage", "byApp", ...rangeKey, provider, model],
    enabled,
    placeholderData: keepPreviousData,
    queryFn: () => usageApi.getUsageSummaryByApp(range.startDate, range.endDate, provider, model) as Promise<{ appType: string; summary: Summary }[]>,
  });
  const summary = useMemo(() => (byApp.data ? combineSummaries(byApp.data, app) : null), [byApp.data, app]);

  const trends = useQuery({
    queryKey: ["usage", "trends", ...rangeKey, app, provider, model],
    enabled: enabled && preset !== "all",
    placeholderData: keepPreviousData,
    queryFn: () => usageApi.getUsageTrends(range.startDate, range.endDate, app, provider, model) as Promise<TrendPoint[]>,
  });
  const providerStats = useQuery({
    queryKey: ["usage", "providerStats", ...rangeKey, app],
    enabled,
    placeholderData: keepPreviousData,
    queryFn: () => usageApi.getProviderStats(range.startDate, range.endDate, app, null, null) as Promise<any[]>,
  });
  const modelStats = useQuery({
    queryKey: ["usage", "modelStats", ...rangeKey, app, provider],
    enabled,
    placeholderData: keepPreviousData,
    queryFn: () => usageApi.getModelStats(range.startDate, range.endDate, app, provider, null) as Promise<any[]>,
  });

  const log = useRequestLogs(range, rangeKey, filters, enabled);

  // Automatic scans of the session logs: once on opening, then at the chosen interval and when
  // the window regains focus; never while another scan or a Codex rebuild runs.
  const [rebuilding, setRebuilding] = useState(false);
  const autoScan = settings.data !== undefined && settings.data.sessionAutoSyncEnabled !== false && !rebuilding;
  const intervalMs = [5000, 10000, 30000, 60000].includes(Number(settings.data?.usageDashboardRefreshIntervalMs)) ? Number(settings.data?.usageDashboardRefreshIntervalMs) : 60000;
  useEffect(() => {
    if (!autoScan) return;
    const scan = () => {
      if (runningSync || !document.hasFocus()) return;
      runningSync = usageApi.syncSessionUsage().finally(() => (runningSync = null));
      runningSync.then(() => qc.invalidateQueries({ queryKey: ["usage"] }), (e) => console.warn("[usage] automatic scan failed", e));
    };
    scan();
    const id = setInterval(scan, intervalMs);
    window.addEventListener("focus", scan);
    return () => { clearInterval(id); window.removeEventListener("focus", scan); };
  }, [autoScan, intervalMs, qc]);

  const lastSync = useQuery({ queryKey: ["usage", "lastSync"], queryFn: () => usageApi.getSessionUsageLastSync() as Promise<number | null>, refetchInterval: 30_000 });
  const syncedAt = Math.max(lastManualSync, num(lastSync.data));

  const syncNow = async () => {
    setSyncing(true);
    try {
      runningSync ??= usageApi.syncSessionUsage().finally(() => (runningSync = null));
      const r = (await runningSync) as { imported: number; filesScanned: number; errors: unknown[] };
      lastManualSync = Date.now();
      await qc.invalidateQueries({ queryKey: ["usage"] });
      const text = t("usage.syncDone", { imported: r?.imported ?? 0, files: r?.filesScanned ?? 0, errors: r?.errors?.length ?? 0 });
      if (r?.errors?.length) toast.warning(text);
      else toast.success(text);
    } catch (e) {
      toast.error(t("usage.syncFailed", { error: errorText(e) }));
    } finally {
      setSyncing(false);
    }
  };

  const chooseApp = (a: string | null) => {
    setApp(a);
    setInherited(false);
    setProvider(null);
    setModel(null);
  };
  const choosePreset = (p: UsagePreset) => {
    setPreset(p);
    setCustom(null);
    if (p !== "custom") writeStored("tallowby.usage.rangePreset", p);
  };

  const order = resolveAppOrder(settings.data?.appOrder);
  const visible = settings.data?.visibleApps as Record<string, boolean> | undefined;
  const apps = order.filter((a) => (USAGE_APPS as readonly string[]).includes(a) && (a === app || !visible || visible[a] !== false || (a === "claude" && visible["claude-desktop"] !== false)));

  if (pricingOpen) return <PricingPanel onClose={() => setPricingOpen(false)} />;

  const localTime = (sec: number) => new Date(sec * 1000).toLocaleString(i18n.language, { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
  const rangeLabel = preset !== "custom" ? t(`usage.range.${preset}`)
    : custom?.liveEnd ? `${localTime(range.startDate)} → ${t("usage.rangeNow")}` : `${localTime(range.startDate)} - ${localTime(range.endDate)}`;
  const rel = syncedAt ? relativeTime(syncedAt, Date.now()) : null;
  const syncLabel = syncing ? t("usage.syncing") : rel ? (rel.key === "common.justNow" ? t("usage.syncedJustNow") : t("usage.syncedAgo", { count: Math.max(1, Math.floor((Date.now() - syncedAt) / 60_000)) })) : t("usage.syncNow");
  const dash = "—";
  const loading = byApp.isLoading;
  const none = !summary || num(summary.totalRequests) === 0;
  const figure = (v: string) => (loading ? "…" : none ? dash : v);
  const tokensTotal = summary ? num(summary.totalInputTokens) + num(summary.totalOutputTokens) + num(summary.totalCacheCreationTokens) + num(summary.totalCacheReadTokens) : 0;
  const writes = cacheWriteReporting(app ? [app] : (byApp.data ?? []).filter((x) => num(x.summary.totalRequests) > 0).map((x) => x.appType));
  const rate = summary ? hitRate(num(summary.totalInputTokens), num(summary.totalCacheCreationTokens), num(summary.totalCacheReadTokens)) : null;

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="usage-page">
      <header className="flex h-[52px] items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <h1 className="text-base font-semibold" title={t("usage.help")}>{t("usage.title")}</h1>
        <div className="flex-1" />
        <button className="btn btn-sm" onClick={() => void syncNow()} disabled={syncing} title={t(settings.data?.sessionAutoSyncEnabled === false ? "usage.syncTooltipOff" : "usage.syncTooltip")} data-testid="usage-sync">{syncLabel}</button>
        <button className="btn btn-sm" onClick={() => setSheetOpen(!sheetOpen)} aria-expanded={sheetOpen} data-testid="usage-settings">{t("usage.settings.title")}</button>
        <button className="btn btn-sm" onClick={() => setPricingOpen(true)} data-testid="open-pricing">{t("usage.managePricing")}</button>
        <WindowControls />
      </header>
      {sheetOpen && (
        <UsageSettings
          intervalMs={intervalMs}
          lastSync={syncedAt}
          onSync={() => void syncNow()}
          onRebuilding={setRebuilding}
          onOpenPricing={() => setPricingOpen(true)}
          onOpenRouting={() => { setSheetOpen(false); onOpenPage?.("settings", "routing"); }}
        />
      )}
      <div className="flex flex-wrap items-center gap-2 border-b border-zinc-200 px-4 py-2 text-xs dark:border-zinc-800">
        <RangePicker
          preset={preset}
          range={range}
          liveEnd={!!custom?.liveEnd}
          label={rangeLabel}
          onPreset={choosePreset}
          onApply={(start, end, live) => { setCustom({ start, end, liveEnd: live }); setPreset("custom"); }}
        />
        <span className="mx-2 h-4 border-l border-zinc-300" />
        <button className={`btn btn-sm ${app === null ? "btn-primary" : ""}`} onClick={() => chooseApp(null)}>{t("usage.allApps")}</button>
        {apps.map((a) => (
          <button key={a} className={`btn btn-sm ${app === a ? "btn-primary" : ""}`} aria-pressed={app === a} onClick={() => chooseApp(a)}>{appName(a)}</button>
        ))}
        <ProviderModelMenu
          range={range}
          rangeKey={rangeKey}
          app={app}
          provider={provider}
          model={model}
          providers={providerStats.data ?? []}
          onChoose={(p, m) => { setProvider(p); setModel(m); }}
        />
      </div>
      <div className="min-h-0 flex-1 overflow-auto p-4">
        {empty ? (
          <div className="text-center text-sm" data-testid="usage-empty">
            <p className="font-medium">{t("usage.emptyTitle")}</p>
            <p className="text-zinc-500">{t("usage.emptyText")}</p>
            <button className="btn btn-sm mt-2" onClick={() => void syncNow()}>{t("usage.syncNow")}</button>
            <button className="btn btn-sm ml-2 mt-2" onClick={() => setPricingOpen(true)}>{t("usage.configurePricing")}</button>
          </div>
        ) : !enabled ? (
          <p role="status" className="text-sm text-zinc-500">{t("common.loading")}</p>
        ) : (
          <>
            {app !== null && none && !loading && (
              <p className="mb-2 flex flex-wrap items-center gap-2 text-sm text-zinc-600 dark:text-zinc-400" data-testid="usage-filter-note">
                {t(inherited ? "usage.filterNote.kept" : "usage.filterNote.chosen", { app: appName(app) })}
                <button className="btn btn-sm" onClick={() => chooseApp(null)}>{t("usage.filterNote.showAll")}</button>
              </p>
            )}
            <div className="grid grid-cols-4 gap-2">
              <MetricCard id="cost" active={metric} label={t("usage.totalCost")} value={figure(money.money(summary?.totalCost, 2))} title={summary ? money.money(summary.totalCost, 6) : undefined} onSelect={(m) => { setMetric(m); writeStored("tallowby.usage.trendMetric", m); }} />
              <MetricCard id="requests" active={metric} label={t("usage.totalRequests")} value={figure(integer(summary?.totalRequests))} onSelect={(m) => { setMetric(m); writeStored("tallowby.usage.trendMetric", m); }} />
              <MetricCard id="tokens" active={metric} label={t("usage.tokensProcessed")} value={figure(compactCount(tokensTotal))} title={t("usage.tokensHelp")} onSelect={(m) => { setMetric(m); writeStored("tallowby.usage.trendMetric", m); }} />
              <MetricCard id="hitRate" active={metric} label={t("usage.cacheHitRate")} value={figure(percentOf(rate, undefined, dash))} title={t("usage.hitRateHelp")} onSelect={(m) => { setMetric(m); writeStored("tallowby.usage.trendMetric", m); }} />
            </div>
            <button className="btn btn-sm mt-2" aria-expanded={moreMetrics} onClick={() => setMoreMetrics(!moreMetrics)} data-testid="more-metrics-toggle">{t("usage.moreMetrics")}</button>
            {moreMetrics && (
              <div className="mt-2 grid grid-cols-4 gap-2 text-xs" data-testid="more-metrics">
                <Figure label={t("usage.freshInput")} value={figure(compactCount(summary?.totalInputTokens))} testId="figure-fresh" />
                <Figure label={t("usage.output")} value={figure(compactCount(summary?.totalOutputTokens))} testId="figure-output" />
                <Figure
                  label={t("usage.cacheWrite")}
                  value={writes === "none" ? t("usage.notApplicable") : figure(compactCount(summary?.totalCacheCreationTokens))}
                  title={writes === "none" ? t("usage.cacheWriteNone") : writes === "partial" ? t("usage.cacheWritePartial") : undefined}
                  testId="figure-cacheWrite"
                />
                <Figure label={t("usage.cacheHit")} value={figure(compactCount(summary?.totalCacheReadTokens))} testId="figure-cacheHit" />
              </div>
            )}
            <section className="mt-4">
              {preset === "all" ? (
                <Heatmap metric={metric} filters={filters} money={money} language={i18n.language} chartType={display?.trendChartType === "area" ? "area" : "bar"} onApply={(start, end) => { setCustom({ start, end }); setPreset("custom"); }} />
              ) : (
                <>
                  <h2 className="text-sm font-medium">{t("usage.chartTitle", { metric: t(`usage.metric.${metric}`), granularity: t(range.endDate - range.startDate <= 86_400 ? "usage.hourly" : "usage.daily") })}</h2>
                  <TrendChart points={trends.data ?? []} range={range} metric={metric} language={i18n.language} chartType={display?.trendChartType === "area" ? "area" : "bar"} money={money} />
                </>
              )}
            </section>
            <section className="mt-4" aria-labelledby="usage-details">
              <h2 id="usage-details" className="mb-1 text-sm font-medium">{t("usage.details")}</h2>
              <div role="tablist" aria-labelledby="usage-details" className="flex gap-1">
                {(["logs", "providers", "models"] as const).map((k) => {
                  // Each tab with its row count: the log's total for its filters, the table's rows.
                  const count = k === "logs" ? (log.logs.data ? log.total : undefined) : (k === "providers" ? providerStats.data : modelStats.data)?.length;
                  return (
                    <button key={k} role="tab" aria-selected={tab === k} className={`btn btn-sm ${tab === k ? "btn-primary" : ""}`} onClick={() => { setTab(k); writeStored("tallowby.usage.tab", k); }} data-testid={`tab-${k}`}>
                      {t(`usage.tab.${k}`)}
                      {count !== undefined && <span className="ml-1 rounded bg-zinc-200 px-1 text-[11px] tabular-nums text-zinc-600 dark:bg-zinc-800 dark:text-zinc-300" data-testid="tab-count">{integer(count)}</span>}
                    </button>
                  );
                })}
              </div>
              {tab === "logs" ? (
                <RequestLogTable log={log} money={money} />
              ) : (
                <StatsTable rows={(tab === "providers" ? providerStats.data : modelStats.data) ?? []} kind={tab} money={money} />
              )}
            </section>
          </>
        )}
      </div>
    </div>
  );
}

function MetricCard({ id, active, label, value, title, onSelect }: { id: Metric; active: Metric; label: string; value: string; title?: string; onSelect: (m: Metric) => void }) {
  return (
    <button className={`rounded border p-3 text-left ${active === id ? "border-blue-500" : "border-zinc-200 dark:border-zinc-800"}`} aria-pressed={active === id} onClick={() => onSelect(id)} title={title} data-testid={`metric-${id}`}>
      <div className="text-xs text-zinc-500">{label}</div>
      <div className="text-lg font-semibold" data-testid="metric-value">{value}</div>
    </button>
  );
}

function Figure({ label, value, title, testId }: { label: string; value: string; title?: string; testId: string }) {
  return (
    <div className="rounded border border-zinc-200 p-2 dark:border-zinc-800" title={title} data-testid={testId}>
      <div className="text-zinc-500">{label}</div>
      <div className="font-medium" data-testid="figure-value">{value}</div>
    </div>
  );
}

// The provider menu: every provider of the range's statistics by request count, each opening
// the models of that provider; choosing applies both filters and closes the menu.
function ProviderModelMenu({ range, rangeKey, app, provider, model, providers, onChoose }: {
  range: { startDate: number; endDate: number }; rangeKey: unknown[]; app: string | null; provider: string | null; model: string | null;
  providers: any[]; onChoose: (provider: string | null, model: string | null) => void;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [sub, setSub] = useState<{ provider: string | null } | null>(null);
  const label = (name: string) => { const l = providerLabel(name); return l.kind === "name" ? l.name : l.kind === "unknown" ? t("usage.unknownProvider") : l.kind === "oauth" ? t("usage.oauthLabel", { app: appName(l.app) }) : t("usage.sessionLogsLabel", { app: appName(l.app) }); };
  const models = useQuery({
    queryKey: ["usage", "modelStats", ...rangeKey, app, sub?.provider ?? null],
    enabled: open && sub !== null,
    queryFn: () => usageApi.getModelStats(range.startDate, range.endDate, app, sub?.provider ?? null, null) as Promise<any[]>,
  });
  const entries = menuEntries(providers, (r) => r.providerName, provider);
  const choose = (p: string | null, m: string | null) => { onChoose(p, m); setOpen(false); setSub(null); };
  const row = (p: string | null, text: string, count?: number) => (
    <div key={p ?? "__all__"} className={`flex items-center ${sub && sub.provider === p ? "bg-zinc-100 dark:bg-zinc-900" : ""}`} onMouseEnter={() => setSub({ provider: p })}>
      <button role="menuitem" className="flex-1 px-2 py-1 text-left" onClick={() => choose(p, null)} data-testid="provider-entry">
        {p === provider ? "✓ " : ""}{text}{count !== undefined ? ` (${count})` : ""}
      </button>
      <button className="px-2" aria-label={t("usage.modelSubmenu")} onClick={() => setSub({ provider: p })} data-testid="provider-submenu">›</button>
    </div>
  );
  return (
    <span className="relative">
      <button className="btn btn-sm" aria-haspopup="menu" aria-expanded={open} onClick={() => { setOpen(!open); setSub(null); }} data-testid="provider-menu">
        {`${provider !== null ? label(provider) : t("usage.provider")} / ${model ?? t("usage.model")}`}
      </button>
      {open && (
        <div role="menu" className="absolute left-0 top-8 z-30 flex rounded border border-zinc-200 bg-white text-xs shadow dark:border-zinc-800 dark:bg-zinc-950">
          <div className="max-h-80 w-56 overflow-auto">
            {row(null, t("usage.allProviders"))}
            {entries.map((e) => row(e.name, label(e.name), e.count))}
          </div>
          {sub && (
            <div className="max-h-80 w-56 overflow-auto border-l border-zinc-200 dark:border-zinc-800" data-testid="model-submenu">
              <p className="px-2 py-1 text-zinc-500">{t("usage.modelSubmenu")}</p>
              <button role="menuitem" className="block w-full px-2 py-1 text-left" onClick={() => choose(sub.provider, null)}>{t("usage.allModels")}</button>
              {menuEntries(models.data ?? [], (r) => r.model, sub.provider === provider ? model : null).map((m) => (
                <button key={m.name} role="menuitem" className="block w-full px-2 py-1 text-left" onClick={() => choose(sub.provider, m.name)} data-testid="model-entry">
                  {sub.provider === provider && m.name === model ? "✓ " : ""}{m.name} ({m.count})
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </span>
  );
}

function TrendChart({ points, range, metric, language, chartType, money }: {
  points: TrendPoint[]; range?: { startDate: number; endDate: number }; metric: Metric; language: string; chartType: "bar" | "area"; money: ReturnType<typeof createMoneyFormatter>;
}) {
  const labels = trendLabels(points.map((p) => p.date), range);
  const data = points.map((p, i) => ({ ...labels[i], value: metric === "cost" ? num(p.totalCost) * money.rate : metricValue(p, metric) }));
  const rates = data.map((d) => d.value).filter((v): v is number => typeof v === "number");
  const domain: [number, number] | undefined = metric === "hitRate" ? [hitRateFloor(rates), 1] : undefined;
  const tick = (v: number) => (metric === "hitRate" ? percentOf(v, undefined, "—", 0) : compactAxis(v, language));
  const tip = (v: unknown) => (metric === "cost" ? money.money(num(v) / (money.rate || 1), 4) : metric === "hitRate" ? percentOf(num(v)) : integer(v));
  const Chart = chartType === "area" ? AreaChart : BarChart;
  return (
    <div style={{ height: 220 }} data-testid="trend-chart" data-points={points.length}>
      <ResponsiveContainer width="100%" height="100%">
        <Chart data={data}>
          <CartesianGrid strokeDasharray="3 3" vertical={false} />
          <XAxis dataKey="label" fontSize={11} />
          <YAxis fontSize={11} tickFormatter={tick} domain={domain} />
          <Tooltip formatter={(v) => tip(v)} labelFormatter={(label, items) => (items?.[0]?.payload as { full?: string } | undefined)?.full ?? label} />
          {chartType === "area" ? <Area dataKey="value" type="monotone" fillOpacity={0.3} /> : <Bar dataKey="value" fill="#3b82f6" />}
        </Chart>
      </ResponsiveContainer>
    </div>
  );
}

function Heatmap({ metric, filters, onApply, money, language, chartType }: {
  metric: Metric; filters: { appType: string | null; providerName: string | null; model: string | null }; onApply: (start: number, end: number) => void;
  money: ReturnType<typeof createMoneyFormatter>; language: string; chartType: "bar" | "area";
}) {
  const { t } = useTranslation();
  const now = new Date();
  const first = useQuery({ queryKey: ["usage", "firstDate", filters.appType, filters.providerName, filters.model], queryFn: () => usageApi.getUsageFirstDate(filters.appType, filters.providerName, filters.model) as Promise<string | null> });
  const spans = useMemo(() => heatmapSpans(first.data ?? null, now), [first.data, now.toDateString()]);
  const [more, setMore] = useState(false);
  const oldest = spans[spans.length - 1].start;
  const trends = useQuery({
    queryKey: ["usage", "heatmap", isoDay(oldest), filters.appType, filters.providerName, filters.model],
    enabled: first.isSuccess,
    queryFn: () => usageApi.getUsageTrends(Math.floor(oldest.getTime() / 1000), Math.floor(Date.now() / 1000), filters.appType, filters.providerName, filters.model) as Promise<TrendPoint[]>,
  });
  const points = trends.data ?? [];
  const byDay = useMemo(() => new Map(points.map((p) => [p.date.slice(0, 10), p])), [points]);
  const today = isoDay(now);
  const cells = useMemo(() => {
    const values: number[] = [];
    for (const [d, p] of byDay) if (d <= today) { const v = metricValue(p, metric); if (v && v > 0) values.push(v); }
    return thresholds(values);
  }, [byDay, metric, today]);
  const [sel, setSel] = useState<{ anchor: string; first: string; last: string } | null>(null);
  const [hover, setHover] = useState<string | null>(null);
  const [shift, setShift] = useState(false);
  const pressShift = useRef(false);
  const click = (day: string, withShift: boolean) => {
    if (withShift && sel) {
      const [a, b] = [sel.anchor, day].sort();
      return setSel({ anchor: sel.anchor, first: a, last: b });
    }
    if (sel && sel.first === day && sel.last === day) return setSel(null);
    setSel({ anchor: day, first: day, last: day });
  };
  useEffect(() => {
    const down = (e: KeyboardEvent) => { if (e.key === "Escape") setSel(null); if (e.key === "Shift") setShift(true); };
    const up = (e: KeyboardEvent) => { if (e.key === "Shift") setShift(false); };
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    return () => { window.removeEventListener("keydown", down); window.removeEventListener("keyup", up); };
  }, []);
  // Holding Shift while hovering previews the range from the anchor.
  const preview = shift && sel && hover ? ([sel.anchor, hover].sort() as [string, string]) : null;
  const shownSpans = more ? spans : spans.slice(0, 1);
  const weekdayNames = Array.from({ length: 7 }, (_, i) => new Intl.DateTimeFormat(language, { weekday: "short" }).format(new Date(2024, 0, 1 + i)));
  const monthName = (m: number) => new Intl.DateTimeFormat(language, { month: "short" }).format(new Date(2024, m, 1));
  const sum = sel ? sumDays(points, sel.first, sel.last, today) : null;
  const selRange = sel ? selectionRange(sel.first, sel.last) : null;
  const rollup = sel ? rollupOnly(sel.first, sel.last, now) : false;
  const detail = useQuery({
    queryKey: ["usage", "heatmapDetail", sel?.first, sel?.last, filters.appType, filters.providerName, filters.model],
    enabled: !!selRange && !rollup,
    queryFn: () => usageApi.getUsageTrends(selRange!.start, Math.min(selRange!.end, Math.floor(Date.now() / 1000)), filters.appType, filters.providerName, filters.model) as Promise<TrendPoint[]>,
  });
  const pct = (r: number | null) => percentOf(r);
  return (
    <div data-testid="heatmap" onMouseLeave={() => setHover(null)}>
      <h2 className="text-sm font-medium">{t("usage.heatmapTitle")}</h2>
      <p className="text-xs text-zinc-500">{t("usage.heatmapSubtitle")} · {t("usage.heatmapHint")}</p>
      {shownSpans.map((span) => {
        const labels = monthLabels(span.start);
        const total = sumDays(points, isoDay(span.start), isoDay(span.end), today);
        return (
          <div key={isoDay(span.start)} className="mt-2" data-testid="heatmap-span">
            <p className="text-xs text-zinc-500" data-testid="span-caption">
              {isoDay(span.start)} – {isoDay(span.end)} · {t("usage.spanTotals", { tokens: compactCount(total.tokens), requests: integer(total.requests), cost: money.money(total.cost, 2) })}
            </p>
            <div className="ml-8 flex gap-[2px] text-[10px] text-zinc-500" data-testid="month-labels">
              {labels.map((m, w) => <span key={w} className="w-2.5 overflow-visible whitespace-nowrap">{m === null ? "" : monthName(m)}</span>)}
            </div>
            <div className="flex gap-[2px]">
              <div className="flex w-8 flex-col gap-[2px] text-[10px] leading-[10px] text-zinc-500">
                {weekdayNames.map((w, i) => <span key={i} className="h-2.5">{i % 2 === 0 ? w : ""}</span>)}
              </div>
              {Array.from({ length: 53 }, (_, w) => (
                <div key={w} className="flex flex-col gap-[2px]">
                  {Array.from({ length: 7 }, (_, d) => {
                    const day = new Date(span.start.getFullYear(), span.start.getMonth(), span.start.getDate() + w * 7 + d);
                    const key = isoDay(day);
                    if (key > today) return <span key={d} className="h-2.5 w-2.5" />;
                    const p = byDay.get(key);
                    const lv = level(p ? metricValue(p, metric) : null, cells);
                    const picked = sel && key >= sel.first && key <= sel.last;
                    const previewed = preview && key >= preview[0] && key <= preview[1];
                    return (
                      <button
                        key={d}
                        className={`h-2.5 w-2.5 rounded-sm ${LEVEL_CLASSES[lv]} ${picked ? "ring-1 ring-orange-500" : previewed ? "ring-1 ring-orange-300" : ""}`}
                        data-day={key}
                        data-level={lv}
                        data-preview={previewed ? "" : undefined}
                        aria-label={key}
                        onMouseDown={(e) => (pressShift.current = e.shiftKey)}
                        onMouseEnter={() => setHover(key)}
                        onClick={(e) => click(key, e.shiftKey || pressShift.current)}
                      />
                    );
                  })}
                </div>
              ))}
            </div>
          </div>
        );
      })}
      <div className="mt-1 flex items-center gap-1 text-[10px] text-zinc-500">
        {t("usage.less")}
        {LEVEL_CLASSES.map((c, i) => <span key={i} className={`h-2.5 w-2.5 rounded-sm ${c}`} />)}
        {t("usage.more")}
      </div>
      {spans.length > 1 && <button className="btn btn-sm mt-1" onClick={() => setMore(!more)}>{t(more ? "usage.showLess" : "usage.showMore")}</button>}
      {sel && sum && (
        <div className="mt-2 rounded border border-zinc-200 p-2 text-xs dark:border-zinc-800" data-testid="heatmap-drawer">
          <div className="flex items-center gap-2">
            <span className="font-medium">{sel.first === sel.last ? sel.first : `${sel.first} – ${sel.last}`}</span>
            {sel.first !== sel.last && <span className="text-zinc-500">{t("usage.dayCount", { count: daysBetween(sel.first, sel.last) })}</span>}
            <button className="btn btn-sm" onClick={() => onApply(selRange!.start, selRange!.end)}>{t("usage.applyToFilter")}</button>
            <button className="btn btn-sm" onClick={() => setSel(null)} aria-label={t("common.close")}>×</button>
          </div>
          <dl className="mt-1 grid grid-cols-4 gap-2" data-testid="drawer-figures">
            <div><dt className="text-zinc-500">{t("usage.tokens")}</dt><dd data-testid="drawer-tokens">{compactCount(sum.tokens)}</dd></div>
            <div><dt className="text-zinc-500">{t("usage.requests")}</dt><dd data-testid="drawer-requests">{integer(sum.requests)}</dd></div>
            <div><dt className="text-zinc-500">{t("usage.col.cost")}</dt><dd data-testid="drawer-cost">{money.money(sum.cost, sum.cost > 0 && sum.cost < 0.01 ? 4 : 2)}</dd></div>
            <div><dt className="text-zinc-500">{t("usage.cacheHitRate")}</dt><dd data-testid="drawer-hitRate">{pct(sum.hitRate)}</dd></div>
          </dl>
          {rollup ? (
            <p data-testid="rollup-notice"><strong>{t("usage.rollupOnly")}</strong> {t("usage.rollupText", { days: 30 })}</p>
          ) : (
            <TrendChart points={detail.data ?? []} range={selRange ? { startDate: selRange.start, endDate: selRange.end } : undefined} metric={metric} language={language} chartType={chartType} money={money} />
          )}
        </div>
      )}
    </div>
  );
}

const LEVEL_CLASSES = ["bg-zinc-200 dark:bg-zinc-800", "bg-blue-200", "bg-blue-400", "bg-blue-600", "bg-blue-800"];

// The request log's status filter, page and page size, and the page of rows they ask for; kept
// by the view so that the log's tab shows its row count while another tab is open.
function useRequestLogs(range: { startDate: number; endDate: number }, rangeKey: unknown[], filters: Record<string, string | null>, enabled: boolean) {
  const [status, setStatus] = useState<number | null>(null);
  const [page, setPage] = useState(0);
  const [size, setSize] = useState<number>(() => Number(stored("tallowby.usage.logPageSize", ["10", "20", "50"] as const, "20")));
  const filterKey = JSON.stringify([rangeKey[0], filters, status]);
  useEffect(() => { setPage(0); }, [filterKey]);
  const logs = useQuery({
    queryKey: ["usage", "logs", ...rangeKey, filters, status, page, size],
    enabled,
    placeholderData: keepPreviousData,
    queryFn: () => usageApi.getRequestLogs({ ...filters, statusCode: status, startDate: range.startDate, endDate: range.endDate }, page, size) as Promise<{ data: RequestLog[]; total: number }>,
  });
  const total = logs.data?.total ?? 0;
  useEffect(() => {
    if (logs.data) {
      const p = clampPage(page, total, size);
      if (p !== page) setPage(p);
    }
  }, [logs.data, total, size, page]);
  return { status, setStatus, page, setPage, size, setSize, logs, total, filterKey };
}

function RequestLogTable({ log, money }: { log: ReturnType<typeof useRequestLogs>; money: ReturnType<typeof createMoneyFormatter> }) {
  const { t } = useTranslation();
  const settings = useSettings();
  const { status, setStatus, page, setPage, size, setSize, logs, total, filterKey } = log;
  const [detail, setDetail] = useState<string | null>(null);
  const cols = visibleColumns(settings.data?.usageDisplay?.requestLogColumns);
  const rows = logs.data?.data ?? [];
  const previous = useRef<{ key: string; ids: string[] } | null>(null);
  const viewKey = `${filterKey}:${size}`;
  const arrived = page === 0 && previous.current?.key === viewKey ? arrivedRows(previous.current.ids, rows.map((r) => r.requestId)) : new Set<string>();
  useEffect(() => {
    if (page === 0) previous.current = { key: viewKey, ids: rows.map((r) => r.requestId) };
  });
  // Rows that moved on the first page of an unchanged view slide from where they were.
  const rowEls = useRef(new Map<string, HTMLTableRowElement>());
  const tops = useRef<{ key: string; at: Map<string, number> } | null>(null);
  useLayoutEffect(() => {
    const now = new Map<string, number>();
    rowEls.current.forEach((el, id) => now.set(id, el.offsetTop));
    const before = tops.current;
    tops.current = { key: viewKey, at: now };
    if (!before || before.key !== viewKey || page !== 0 || prefersReducedMotion()) return;
    now.forEach((top, id) => {
      const old = before.at.get(id);
      const el = rowEls.current.get(id);
      if (old === undefined || old === top || !el) return;
      el.style.transition = "none";
      el.style.transform = `translateY(${old - top}px)`;
      requestAnimationFrame(() => {
        el.style.transition = "transform 320ms ease-out";
        el.style.transform = "";
      });
    });
  }, [rows, viewKey, page]);
  const pages = Math.max(1, Math.ceil(total / size));
  const timing = (r: RequestLog) => {
    const tip = timingTip(r);
    if (!tip) return undefined;
    if (tip.kind === "routed") return t("usage.timing.routed", { duration: tip.duration, ttft: tip.ttft });
    if (tip.kind === "estimated") return t("usage.timing.estimated", { duration: tip.duration, ttft: tip.ttft });
    return t("usage.timing.estimatedNoTtft", { duration: tip.duration });
  };
  const cell = (r: RequestLog, c: LogColumn) => {
    switch (c) {
      case "app": return appName(r.appType);
      case "provider": { const l = providerLabel(r.providerName); return l.kind === "name" ? l.name : l.kind === "unknown" ? t("usage.unknownProvider") : l.kind === "oauth" ? t("usage.oauthShort") : <span title={t("usage.sessionLogsHint")}>{t("usage.sessionLogsShort")}</span>; }
      case "model": return <span title={r.requestModel && r.requestModel !== r.model ? `${r.requestModel} → ${r.model}` : undefined}>{r.model}</span>;
      case "cost": {
        const mult = r.costMultiplier === undefined ? 1 : num(r.costMultiplier);
        const tip = [usdAmount(num(r.totalCostUsd), 6, 6), mult !== 1 ? `${t("usage.costMultiplier")} ×${decimal(mult, 2)}` : ""].filter(Boolean).join(" · ");
        return isUnpriced(r) ? <span data-testid="unpriced">{t("usage.unpriced")}</span> : <span title={tip}>{money.money(r.totalCostUsd, 4)}</span>;
      }
      case "freshInput": return <span title={r.inputTokens !== undefined && r.freshInputTokens !== undefined && r.inputTokens !== r.freshInputTokens ? `${t("usage.rawInput")} ${integer(r.inputTokens)}` : undefined}>{integer(r.freshInputTokens ?? r.inputTokens)}</span>;
      case "output": return integer(r.outputTokens);
      case "cacheHit": return num(r.cacheReadTokens) ? integer(r.cacheReadTokens) : "—";
      case "cacheWrite": return NO_CACHE_WRITES.has(r.appType) || !num(r.cacheCreationTokens) ? "—" : integer(r.cacheCreationTokens);
      case "hitRate": return hitRateCell(r) ?? "—";
      case "speed": { const s = speedNote(r); return <span title={timing(r)}>{"speed" in s ? `${s.estimated ? "≈" : ""}${speedText(s.speed)} tok/s` : "—"}</span>; }
      case "firstToken": return <span title={timing(r)}>{r.firstTokenMs != null ? `${r.dataSource && r.dataSource !== "proxy" ? "≈" : ""}${seconds(r.firstTokenMs)}` : "—"}</span>;
      case "totalTime": return r.latencyMs != null ? seconds(num(r.latencyMs)) ?? "—" : "—";
      case "statusCode": return String(r.statusCode ?? "");
    }
  };
  const fullTime = (at: number) => {
    const d = new Date(at * 1000);
    const p = (x: number) => String(x).padStart(2, "0");
    return `${isoDay(d)} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  };
  const time = (r: RequestLog) => {
    const d = new Date(r.createdAt * 1000);
    const p = (x: number) => String(x).padStart(2, "0");
    const clock = `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
    return isoDay(d) === isoDay(new Date()) ? clock : `${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
  };
  return (
    <div className="mt-2" data-testid="request-logs">
      <div className="mb-1 flex items-center gap-2 text-xs">
        <select className="input input-sm" aria-label={t("usage.statusFilter")} value={status ?? ""} onChange={(e) => setStatus(e.target.value ? Number(e.target.value) : null)}>
          <option value="">{t("usage.allStatusCodes")}</option>
          {STATUS_CODES.map((c) => <option key={c} value={c}>{c}</option>)}
        </select>
        <div className="flex-1" />
        <ColumnChooser />
      </div>
      <table className="w-full text-xs">
        <thead>
          <tr>
            <th className="sticky left-0 z-10 w-20 min-w-20 bg-white text-left dark:bg-zinc-950">{t("usage.col.time")}</th>
            {cols.map((c, i) => <th key={c} className={`text-left ${GROUP_STARTS.has(c) ? "pl-4" : ""} ${i === 0 && c === "app" ? "sticky left-20 z-10 bg-white dark:bg-zinc-950" : ""}`}>{t(`usage.col.${c}`)}</th>)}
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 ? (
            <tr><td colSpan={cols.length + 1} className="py-4 text-center text-zinc-500">{t("usage.noData")}</td></tr>
          ) : rows.map((r) => (
            <tr key={r.requestId} ref={(el) => { if (el) rowEls.current.set(r.requestId, el); else rowEls.current.delete(r.requestId); }} className={`cursor-pointer hover:bg-zinc-100 dark:hover:bg-zinc-900 ${arrived.has(r.requestId) ? "usage-row-new" : ""}`} onClick={() => setDetail(r.requestId)} data-testid="log-row" data-request-id={r.requestId}>
              <td className="sticky left-0 w-20 min-w-20 bg-white dark:bg-zinc-950" title={fullTime(r.createdAt)}>
                {time(r)}
                {!cols.includes("statusCode") && r.statusCode != null && (r.statusCode < 200 || r.statusCode > 299) && <span className="ml-1 text-red-600" title={r.errorMessage ?? undefined}>{r.statusCode}</span>}
              </td>
              {cols.map((c, i) => <td key={c} className={`${GROUP_STARTS.has(c) ? "pl-4" : ""} ${i === 0 && c === "app" ? "sticky left-20 bg-white dark:bg-zinc-950" : ""}`} data-col={c}>{cell(r, c)}</td>)}
            </tr>
          ))}
        </tbody>
      </table>
      <div className="mt-1 flex items-center gap-2 text-xs">
        <button className="btn btn-sm" disabled={page === 0} onClick={() => setPage(page - 1)}>‹</button>
        <span data-testid="log-page">{page + 1} / {pages}</span>
        <button className="btn btn-sm" disabled={page + 1 >= pages} onClick={() => setPage(page + 1)}>›</button>
        <select className="input input-sm" aria-label={t("usage.pageSize")} value={size} onChange={(e) => { const n = Number(e.target.value); setPage(resizedPage(page, size, n)); setSize(n); writeStored("tallowby.usage.logPageSize", String(n)); }}>
          {PAGE_SIZES.map((n) => <option key={n} value={n}>{n}</option>)}
        </select>
      </div>
      {detail && <RequestDetail requestId={detail} money={money} onClose={() => setDetail(null)} />}
    </div>
  );
}

function RequestDetail({ requestId, money, onClose }: { requestId: string; money: ReturnType<typeof createMoneyFormatter>; onClose: () => void }) {
  const { t } = useTranslation();
  const q = useQuery({ queryKey: ["usage", "detail", requestId], queryFn: () => usageApi.getRequestDetail(requestId) as Promise<RequestLog | null> });
  const r = q.data;
  const routed = r && (!r.dataSource || r.dataSource === "proxy");
  const copyId = () => invoke("copy_text_to_clipboard", { text: requestId }).then(() => toast.success(t("usage.requestIdCopied")), () => toast.error(t("usage.copyFailed")));
  const speed = r ? speedNote(r) : null;
  const multiplier = r?.costMultiplier !== undefined ? num(r.costMultiplier) : 1;
  return (
    <div role="dialog" aria-label={t("usage.requestDetail")} className="fixed inset-y-0 right-0 z-40 w-96 overflow-auto border-l border-zinc-200 bg-white p-4 text-xs dark:border-zinc-800 dark:bg-zinc-950" data-testid="request-detail">
      <div className="flex items-center">
        <h2 className="text-sm font-semibold">{t("usage.requestDetail")}</h2>
        <div className="flex-1" />
        <button className="btn btn-sm" onClick={onClose} aria-label={t("common.close")}>×</button>
      </div>
      {q.isError ? (
        <p role="alert">{t("usage.detailFailed")} <button className="btn btn-sm" onClick={() => void q.refetch()}>{t("usage.retry")}</button></p>
      ) : q.isLoading ? (
        <p role="status">{t("common.loading")}</p>
      ) : !r ? (
        <p>{t("usage.requestNotFound")}</p>
      ) : (
        <dl className="grid grid-cols-2 gap-1">
          <dt className="col-span-2 mt-2 font-medium">{t("usage.basicInfo")}</dt>
          <dt>{t("usage.col.time")}</dt><dd>{new Date(r.createdAt * 1000).toLocaleString(i18n.language)}</dd>
          <dt>{t("usage.col.app")}</dt><dd>{appName(r.appType)}</dd>
          <dt>{t("usage.col.provider")}</dt><dd data-testid="detail-provider">{r.providerName || t("usage.unknownProvider")}</dd>
          {routed && r.providerId && <><dt>{t("usage.providerId")}</dt><dd data-testid="detail-provider-id">{r.providerId}</dd></>}
          <dt>{t("usage.col.model")}</dt><dd data-testid="detail-model">{r.model}</dd>
          {routed && r.requestModel && r.requestModel !== r.model && <><dt>{t("usage.requestModel")}</dt><dd data-testid="detail-request-model">{r.requestModel}</dd></>}
          {routed && r.pricingModel && r.pricingModel !== r.model && <><dt>{t("usage.pricingModel")}</dt><dd data-testid="detail-pricing-model">{r.pricingModel}</dd></>}
          {routed && <><dt>{t("usage.source")}</dt><dd>{t("usage.sourceRouted", { code: r.statusCode })}</dd></>}
          <dt>{t("usage.requestId")}</dt><dd><span data-testid="detail-request-id">{r.requestId}</span> <button className="btn btn-sm" onClick={() => void copyId()} aria-label={t("usage.copyRequestId")}><CopyIcon /></button></dd>
          <dt className="col-span-2 mt-2 font-medium">{t("usage.tokenUsage")}</dt>
          <dt>{t("usage.freshInput")}</dt><dd data-testid="detail-input">{integer(r.freshInputTokens ?? r.inputTokens)}{r.inputTokens !== undefined && r.freshInputTokens !== undefined && r.inputTokens !== r.freshInputTokens ? ` (${integer(r.inputTokens)})` : ""}</dd>
          <dt>{t("usage.output")}</dt><dd data-testid="detail-output">{integer(r.outputTokens)}</dd>
          <dt>{t("usage.cacheHit")}</dt><dd>{integer(r.cacheReadTokens)}</dd>
          <dt>{t("usage.cacheWrite")}</dt><dd>{integer(r.cacheCreationTokens)}</dd>
          <dt className="col-span-2 mt-2 font-medium">{t("usage.costBreakdown", { currency: money.currency })}</dt>
          <dt>{t("usage.freshInput")}</dt><dd>{money.money(r.inputCostUsd, 4)}</dd>
          <dt>{t("usage.output")}</dt><dd>{money.money(r.outputCostUsd, 4)}</dd>
          <dt>{t("usage.cacheHit")}</dt><dd>{money.money(r.cacheReadCostUsd, 4)}</dd>
          <dt>{t("usage.cacheWrite")}</dt><dd>{money.money(r.cacheCreationCostUsd, 4)}</dd>
          {multiplier !== 1 && <><dt>{t("usage.costMultiplier")}</dt><dd data-testid="detail-multiplier">×{multiplier}</dd></>}
          <dt>{multiplier !== 1 ? `${t("usage.total")} (${t("usage.withMultiplier")})` : t("usage.total")}</dt>
          <dd data-testid="detail-total">{isUnpriced(r) ? t("usage.unpriced") : money.money(r.totalCostUsd, 4)}</dd>
          <dt className="col-span-2 mt-2 font-medium">{t("usage.performance")}</dt>
          <dd className="col-span-2" data-testid="detail-speed">
            {speed && "speed" in speed ? `${speed.estimated ? "≈ " : ""}${speedText(speed.speed)} tok/s` : speed ? t(`usage.speedReason.${speed.reason}`) : ""}
          </dd>
          {routed ? (
            <>
              {r.firstTokenMs != null && <><dt>{t("usage.col.firstToken")}</dt><dd data-testid="detail-first-token">{seconds(r.firstTokenMs)}</dd></>}
              {r.latencyMs != null && <><dt>{t("usage.duration")}</dt><dd data-testid="detail-duration">{seconds(r.latencyMs)}</dd></>}
            </>
          ) : num(r.latencyMs) > 0 ? (
            <>
              {num(r.firstTokenMs) > 0 && <><dt>{t("usage.firstTokenEstimated")}</dt><dd>{seconds(r.firstTokenMs)}</dd></>}
              <dt>{t("usage.durationEstimated")}</dt><dd>{seconds(r.latencyMs)}</dd>
            </>
          ) : null}
          {r.errorMessage && <><dt className="col-span-2 mt-2 font-medium">{t("usage.errorMessage")}</dt><dd className="col-span-2 whitespace-pre-wrap">{r.errorMessage}</dd></>}
        </dl>
      )}
    </div>
  );
}

function StatsTable({ rows, kind, money }: { rows: any[]; kind: "providers" | "models"; money: ReturnType<typeof createMoneyFormatter> }) {
  const { t } = useTranslation();
  const [page, setPage] = useState(0);
  const sorted = [...rows].sort((a, b) => num(b.requestCount) - num(a.requestCount));
  const shown = sorted.slice(page * 20, page * 20 + 20);
  const pct = (v: number) => percent(v / 100);
  const statsProvider = (name: string | null | undefined) => {
    const l = providerLabel(name);
    return l.kind === "name" ? l.name : l.kind === "unknown" ? t("usage.unknownProvider") : l.kind === "oauth" ? t("usage.oauthLabel", { app: appName(l.app) }) : t("usage.sessionLogsLabel", { app: appName(l.app) });
  };
  return (
    <div className="mt-2">
      <table className="w-full text-xs" data-testid={`${kind}-table`}>
        <thead>
          <tr>
            <th className="text-left">{t(kind === "providers" ? "usage.col.provider" : "usage.col.model")}</th>
            <th className="text-left">{t("usage.requests")} ↓</th>
            <th className="text-left">{t("usage.col.cost")}</th>
            <th className="text-left">{t("usage.tokens")}</th>
            <th className="text-left">{t("usage.col.hitRate")}</th>
            <th className="text-left">{t("usage.successRate")}</th>
            <th className="text-left">{t("usage.col.speed")}</th>
            <th className="text-left">{t("usage.col.firstToken")}</th>
          </tr>
        </thead>
        <tbody>
          {shown.length === 0 ? <tr><td colSpan={8} className="py-4 text-center text-zinc-500">{t("usage.noData")}</td></tr> : shown.map((r, i) => (
            <tr key={i}>
              <td title={kind === "providers" && providerLabel(r.providerName).kind === "session" ? t("usage.sessionLogsHint") : undefined}>{kind === "providers" ? statsProvider(r.providerName) : r.model}</td>
              <td>{integer(r.requestCount)}</td>
              <td title={[money.money(r.totalCost, 6), kind === "models" && r.avgCostPerRequest != null ? `${t("usage.averageCost")} ${money.money(r.avgCostPerRequest, 6)}` : ""].filter(Boolean).join(" · ")}>{money.money(r.totalCost, 2)}</td>
              <td>{compactCount(r.totalTokens)}</td>
              <td>{num(r.cacheableInputTokens) > 0 ? pct((num(r.cacheReadTokens) / num(r.cacheableInputTokens)) * 100) : "—"}</td>
              <td>{pct(num(r.successRate))}</td>
              <td data-col="speed">{(() => { const v = statsSpeed(r); return v ? `${v.estimated ? "≈" : ""}${speedText(v.value)} tok/s` : "—"; })()}</td>
              <td data-col="firstToken">{(() => { const v = statsFirstToken(r); return v ? `${v.estimated ? "≈" : ""}${seconds(v.ms)}` : "—"; })()}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {sorted.length > 20 && (
        <div className="mt-1 flex gap-2 text-xs">
          <button className="btn btn-sm" disabled={page === 0} onClick={() => setPage(page - 1)}>‹</button>
          <span>{page + 1} / {Math.ceil(sorted.length / 20)}</span>
          <button className="btn btn-sm" disabled={(page + 1) * 20 >= sorted.length} onClick={() => setPage(page + 1)}>›</button>
        </div>
      )}
    </div>
  );
}

function UsageSettings({ intervalMs, lastSync, onSync, onRebuilding, onOpenPricing, onOpenRouting }: {
  intervalMs: number; lastSync: number; onSync: () => void; onRebuilding: (on: boolean) => void; onOpenPricing: () => void; onOpenRouting: () => void;
}) {
  const { t, i18n } = useTranslation();
  const proxy = useQuery({ queryKey: ["usage", "proxyConfig"], queryFn: () => proxyApi.getGlobalProxyConfig() as Promise<{ enableLogging?: boolean }> });
  const qc = useQueryClient();
  const confirm = useConfirm();
  const settings = useSettings();
  const on = settings.data?.sessionAutoSyncEnabled !== false;
  const save = (patch: Record<string, unknown>) => saveSettingsShown(qc, patch).catch((e) => toast.error(errorText(e)));
  const rebuild = async () => {
    const ok = await confirm({
      title: t("usage.settings.rebuildTitle"),
      message: `${t("usage.settings.rebuildText")}\n${t("usage.settings.rebuildLoss")}`,
      confirmText: t("usage.settings.rebuildConfirm"),
      cancelText: t("common.cancel"),
    });
    if (!ok) return;
    onRebuilding(true);
    try {
      const r = (await usageApi.rebuildCodexUsage()) as { imported: number; errors: unknown[]; suspectedDuplicates: number; deferredFiles: number };
      await qc.invalidateQueries({ queryKey: ["usage"] });
      const text = t("usage.settings.rebuildDone", { imported: r?.imported ?? 0, errors: r?.errors?.length ?? 0, suspected: r?.suspectedDuplicates ?? 0, deferred: r?.deferredFiles ?? 0 });
      if (r?.errors?.length || r?.deferredFiles) toast.warning(text);
      else toast.success(text);
    } catch (e) {
      toast.error(t("usage.settings.rebuildFailed", { error: errorText(e) }));
    } finally {
      onRebuilding(false);
    }
  };
  const rel = lastSync ? relativeTime(lastSync, Date.now()) : null;
  return (
    <section className="grid gap-3 border-b border-zinc-200 p-4 text-xs dark:border-zinc-800" data-testid="usage-settings-sheet">
      <div className="grid gap-2">
        <h2 className="font-medium">{t("usage.sheet.dataSources")}</h2>
        <label className="flex items-center gap-2" title={t("usage.settings.scanHelp")}>
          <input type="checkbox" checked={on} onChange={(e) => void save({ sessionAutoSyncEnabled: e.target.checked })} />
          {t("usage.settings.scan")}
        </label>
        <p className="text-zinc-500" data-testid="usage-covers">
          {t("usage.sheet.covers", { total: USAGE_APPS.length, apps: new Intl.ListFormat(i18n.language, { type: "conjunction" }).format(USAGE_APPS.map(appName)) })}
        </p>
        <p className="text-zinc-500">
          {t(on ? "usage.settings.cadenceOn" : "usage.settings.cadenceOff")}
          {rel ? ` · ${t("usage.settings.lastSynced", { time: t(rel.key, { count: rel.count }) })}` : ""}
        </p>
        <p className="text-zinc-500">{t("usage.sheet.noUsageStats")}</p>
        {on && (
          <select className="input input-sm w-40" value={intervalMs} onChange={(e) => void save({ usageDashboardRefreshIntervalMs: Number(e.target.value) })}>
            {[5000, 10000, 30000, 60000].map((ms) => <option key={ms} value={ms}>{t("usage.settings.every", { seconds: ms / 1000 })}</option>)}
          </select>
        )}
        <div><button className="btn btn-sm" onClick={onSync}>{t("usage.syncNow")}</button></div>
      </div>
      <button className="flex w-72 items-center gap-2 text-left" onClick={onOpenRouting} data-testid="record-usage">
        <span className="font-medium">{t("usage.sheet.recordUsage")}</span>
        <span className="text-zinc-500">{proxy.data ? t(proxy.data.enableLogging === false ? "usage.sheet.off" : "usage.sheet.on") : "…"}</span>
        <span>›</span>
      </button>
      <div className="grid gap-1">
        <h2 className="font-medium">{t("usage.sheet.codexMaintenance")}</h2>
        <p className="text-zinc-500">{t("usage.sheet.codexMaintenanceText")}</p>
        <p className="text-zinc-500">{t("usage.settings.rebuildNote")}</p>
        <div><button className="btn btn-sm" onClick={() => void rebuild()}>{t("usage.settings.rebuild")}</button></div>
      </div>
      <DisplaySettings />
      <div className="grid gap-1">
        <h2 className="font-medium">{t("usage.sheet.pricingTitle")}</h2>
        <p className="text-zinc-500">{t("usage.sheet.pricingText")}</p>
        <div><button className="btn btn-sm" onClick={onOpenPricing}>{t("usage.managePricing")}</button></div>
      </div>
    </section>
  );
}

// The range picker: the six presets, and a custom range edited in date-time fields (minute
// steps) or on a month calendar, optionally with the end following the clock.
const toLocalInput = (s: number) => {
  const d = new Date(s * 1000);
  const p = (x: number) => String(x).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
};
const fromLocalInput = (v: string) => Math.floor(new Date(v).getTime() / 1000);

function RangePicker({ preset, range, liveEnd, label, onPreset, onApply }: {
  preset: UsagePreset; range: { startDate: number; endDate: number }; liveEnd: boolean; label: string;
  onPreset: (p: UsagePreset) => void; onApply: (start: number, end: number, live: boolean) => void;
}) {
  const { t, i18n } = useTranslation();
  const [open, setOpen] = useState(false);
  const [draft, setDraft] = useState<RangeDraft | null>(null);
  const [month, setMonth] = useState(() => { const d = new Date(); return { y: d.getFullYear(), m: d.getMonth() }; });
  const [problem, setProblem] = useState<string | null>(null);
  const [, tick] = useState(0);
  const first = useQuery({ queryKey: ["usage", "firstDate", null, null, null], enabled: open, queryFn: () => usageApi.getUsageFirstDate(null, null, null) as Promise<string | null> });
  const firstDate = first.data ?? null;
  // A live end shows the current time, refreshed every second.
  useEffect(() => {
    if (!open || !draft?.live) return;
    const id = setInterval(() => tick((x) => x + 1), 1000);
    return () => clearInterval(id);
  }, [open, draft?.live]);
  const toggle = () => {
    if (!open) {
      const d = initialDraft(preset, range, liveEnd);
      setDraft(d);
      const s = new Date(d.start * 1000);
      setMonth({ y: s.getFullYear(), m: s.getMonth() });
      setProblem(null);
    }
    setOpen(!open);
  };
  const now = new Date();
  const d = draft;
  const end = d?.live ? Math.floor(now.getTime() / 1000) : d?.end ?? 0;
  const spans = !!d && preset === "custom" && isoDay(new Date(d.start * 1000)) !== isoDay(new Date(d.end * 1000));
  const confirm = () => {
    if (!d) return;
    const s = clampToUsage(d.start, firstDate, now);
    const e = d.live ? Math.floor(Date.now() / 1000) : clampToUsage(d.end, firstDate, now);
    if (!Number.isFinite(s) || !Number.isFinite(e)) return;
    if (s > e) return setProblem(t("usage.customRange.startAfterEnd"));
    onApply(s, e, d.live);
    setOpen(false);
  };
  const days = monthGrid(month.y, month.m);
  const weekdays = Array.from({ length: 7 }, (_, i) => new Intl.DateTimeFormat(i18n.language, { weekday: "narrow" }).format(new Date(2023, 0, 1 + i)));
  const title = new Intl.DateTimeFormat(i18n.language, { year: "numeric", month: "long" }).format(new Date(month.y, month.m, 1));
  const inRange = (day: Date) => !!d && Math.floor(day.getTime() / 1000) + 86_399 >= d.start && Math.floor(day.getTime() / 1000) <= end;
  return (
    <span className="relative">
      <button className="btn btn-sm btn-primary" aria-expanded={open} onClick={toggle} data-testid="range-button">{label}</button>
      {open && d && (
        <div className="absolute left-0 top-8 z-30 grid w-80 gap-2 rounded border border-zinc-200 bg-white p-3 shadow dark:border-zinc-800 dark:bg-zinc-950" data-testid="range-popover">
          <div className="flex flex-wrap gap-1">
            {PRESETS.map((p) => (
              <button key={p} className={`btn btn-sm ${preset === p ? "btn-primary" : ""}`} aria-pressed={preset === p} onClick={() => { onPreset(p); setOpen(false); }} data-testid={`range-${p}`}>{t(`usage.range.${p}`)}</button>
            ))}
          </div>
          <div className="grid gap-2" data-testid="custom-range">
            <label className="grid gap-1">
              {t("usage.customRange.start")}
              <input type="datetime-local" step={60} className="input input-sm" value={toLocalInput(d.start)} onFocus={() => setDraft({ ...d, editing: "start" })} onChange={(e) => e.target.value && setDraft({ ...d, start: fromLocalInput(e.target.value) })} />
            </label>
            <label className="grid gap-1">
              {t("usage.customRange.end")}
              <input type="datetime-local" step={60} className="input input-sm" value={toLocalInput(end)} disabled={d.live} onFocus={() => setDraft({ ...d, editing: "end" })} onChange={(e) => e.target.value && setDraft({ ...d, end: fromLocalInput(e.target.value) })} />
            </label>
            <div data-testid="calendar">
              <div className="flex items-center">
                <button className="btn btn-sm" aria-label={t("usage.calPrevious")} onClick={() => setMonth(month.m === 0 ? { y: month.y - 1, m: 11 } : { y: month.y, m: month.m - 1 })}>‹</button>
                <button className="flex-1 text-center text-xs font-medium" onClick={() => setMonth({ y: now.getFullYear(), m: now.getMonth() })} data-testid="calendar-title">{title}</button>
                <button className="btn btn-sm" aria-label={t("usage.calNext")} onClick={() => setMonth(month.m === 11 ? { y: month.y + 1, m: 0 } : { y: month.y, m: month.m + 1 })}>›</button>
              </div>
              <div className="grid grid-cols-7 gap-[2px] text-center text-[11px]">
                {weekdays.map((w, i) => <span key={i} className="text-zinc-500">{w}</span>)}
                {days.map((day) => {
                  const off = dayDisabled(day, firstDate, now);
                  return (
                    <button
                      key={day.getTime()}
                      disabled={off}
                      className={`rounded py-0.5 ${day.getMonth() !== month.m ? "text-zinc-400" : ""} ${inRange(day) ? "bg-blue-100 dark:bg-blue-900" : ""} disabled:opacity-30`}
                      onClick={() => setDraft(clickDay(d, day, spans))}
                      data-day={isoDay(day)}
                    >
                      {day.getDate()}
                    </button>
                  );
                })}
              </div>
            </div>
            <label className="flex items-center gap-1"><input type="checkbox" checked={d.live} onChange={(e) => setDraft({ ...d, live: e.target.checked })} />{t("usage.customRange.live")}</label>
            {problem && <p role="alert" className="text-red-600">{problem}</p>}
            <div className="flex justify-end gap-2">
              <button className="btn btn-sm" onClick={() => setOpen(false)}>{t("common.cancel")}</button>
              <button className="btn btn-sm btn-primary" disabled={!first.isSuccess} onClick={confirm}>{t("common.confirm")}</button>
            </div>
          </div>
        </div>
      )}
    </span>
  );
}

// The request-log columns: the choices are stored as differences from the defaults.
function ColumnChooser() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const settings = useSettings();
  const [open, setOpen] = useState(false);
  const display = (settings.data?.usageDisplay ?? {}) as Record<string, any>;
  const stored = display.requestLogColumns as Record<string, boolean> | undefined;
  const shown = new Set(visibleColumns(stored));
  // The new choices follow from those stored when the save runs.
  const save = (choose: (columns: Record<string, boolean> | undefined) => Record<string, boolean>) =>
    saveSettingsShown(qc, (record) => {
      const usageDisplay = (record.usageDisplay ?? {}) as Record<string, any>;
      return { usageDisplay: { ...usageDisplay, requestLogColumns: choose(usageDisplay.requestLogColumns) } };
    }).catch((e) => toast.error(errorText(e)));
  return (
    <span className="relative">
      <button className="btn btn-sm" aria-expanded={open} onClick={() => setOpen(!open)} data-testid="log-columns">{t("usage.columns.title")}</button>
      {open && (
        <div className="absolute right-0 top-8 z-30 grid w-48 gap-1 rounded border border-zinc-200 bg-white p-2 shadow dark:border-zinc-800 dark:bg-zinc-950">
          {LOG_COLUMNS.map(([c]) => (
            <label key={c} className="flex items-center gap-1">
              <input type="checkbox" checked={shown.has(c)} onChange={(e) => { const on = e.target.checked; void save((columns) => toggleColumn(columns, c, on)); }} />
              {t(`usage.col.${c}`)}
            </label>
          ))}
          <button className="btn btn-sm" onClick={() => void save(() => ({}))}>{t("usage.columns.reset")}</button>
        </div>
      )}
    </span>
  );
}
