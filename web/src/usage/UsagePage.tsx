// The Usage view: range, app and provider/model filters, four headline figures, the trend chart
// or the all-time heatmap, and the request log, provider and model tables with the request detail.
import { keepPreviousData, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { Area, AreaChart, Bar, BarChart, CartesianGrid, ResponsiveContainer, Tooltip, XAxis, YAxis } from "recharts";
import { settingsApi, usageApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { qk, useSettings, usageRange, type UsagePreset } from "../lib/api/queries";
import { useConfirm } from "../shell/confirm";
import { compactCount, createMoneyFormatter, integer, relativeTime, seconds, speedText } from "../lib/format";
import { listen, invoke } from "../shell/bridge";
import { readStored, writeStored } from "../shell/storage";
import { WindowControls } from "../shell/WindowControls";
import { APP_NAMES, resolveAppOrder, type AppId } from "../app/tools";
import {
  USAGE_APPS, NO_CACHE_WRITES, GROUP_STARTS, PAGE_SIZES, arrivedRows, clampPage, combineSummaries, compactAxis, heatmapSpans,
  hitRate, hitRateCell, hitRateFloor, isUnpriced, isoDay, level, parseDay, pointTokens, providerLabel, resizedPage,
  rollupOnly, selectionRange, speedNote, thresholds, toggleColumn, visibleColumns, LOG_COLUMNS, type LogColumn, type RequestLog, type Summary,
  type TrendPoint,
} from "./logic";
import { PricingPanel } from "./pricing/PricingPanel";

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

// The last manual sync of this page's life, shared by every instance of the view.
let lastManualSync = 0;
let runningSync: Promise<unknown> | null = null;

function metricValue(p: TrendPoint, m: Metric): number | null {
  if (m === "cost") return num(p.totalCost);
  if (m === "requests") return num(p.requestCount);
  if (m === "tokens") return pointTokens(p);
  return hitRate(num(p.totalInputTokens), num(p.totalCacheCreationTokens), num(p.totalCacheReadTokens));
}

export function UsagePage({ initialApp }: { initialApp?: string }) {
  const { t, i18n } = useTranslation();
  const qc = useQueryClient();
  const settings = useSettings();
  const display = settings.data?.usageDisplay;
  const money = createMoneyFormatter(display);
  const [preset, setPreset] = useState<UsagePreset>(() => stored("tallowby.usage.rangePreset", PRESETS, "today"));
  const [app, setApp] = useState<string | null>(initialApp && (USAGE_APPS as readonly string[]).includes(initialApp) ? initialApp : null);
  const [provider, setProvider] = useState<string | null>(null);
  const [model, setModel] = useState<string | null>(null);
  const [metric, setMetric] = useState<Metric>(() => stored("tallowby.usage.trendMetric", METRICS, "tokens"));
  const [tab, setTab] = useState(() => stored("tallowby.usage.tab", ["logs", "providers", "models"] as const, "logs"));
  const [custom, setCustom] = useState<{ start: number; end: number; liveEnd?: boolean } | null>(null);
  const [pricingOpen, setPricingOpen] = useState(false);
  const [sheetOpen, setSheetOpen] = useState(false);
  const [syncing, setSyncing] = useState(false);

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

  const rel = syncedAt ? relativeTime(syncedAt, Date.now()) : null;
  const syncLabel = syncing ? t("usage.syncing") : rel ? (rel.key === "common.justNow" ? t("usage.syncedJustNow") : t("usage.syncedAgo", { count: Math.max(1, Math.floor((Date.now() - syncedAt) / 60_000)) })) : t("usage.syncNow");
  const dash = "—";
  const loading = byApp.isLoading;
  const none = !summary || num(summary.totalRequests) === 0;
  const figure = (v: string) => (loading ? "…" : none ? dash : v);
  const tokensTotal = summary ? num(summary.totalInputTokens) + num(summary.totalOutputTokens) + num(summary.totalCacheCreationTokens) + num(summary.totalCacheReadTokens) : 0;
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
      {sheetOpen && <UsageSettings intervalMs={intervalMs} lastSync={syncedAt} onSync={() => void syncNow()} onRebuilding={setRebuilding} onOpenPricing={() => setPricingOpen(true)} />}
      <div className="flex flex-wrap items-center gap-2 border-b border-zinc-200 px-4 py-2 text-xs dark:border-zinc-800">
        {PRESETS.map((p) => (
          <button key={p} className={`btn btn-sm ${preset === p ? "btn-primary" : ""}`} aria-pressed={preset === p} onClick={() => choosePreset(p)} data-testid={`range-${p}`}>{t(`usage.range.${p}`)}</button>
        ))}
        <CustomRange
          active={preset === "custom"}
          initial={range}
          onApply={(start, end, live) => { setCustom({ start, end, liveEnd: live }); setPreset("custom"); }}
        />
        <span className="mx-2 h-4 border-l border-zinc-300" />
        <button className={`btn btn-sm ${app === null ? "btn-primary" : ""}`} onClick={() => chooseApp(null)}>{t("usage.allApps")}</button>
        {apps.map((a) => (
          <button key={a} className={`btn btn-sm ${app === a ? "btn-primary" : ""}`} aria-pressed={app === a} onClick={() => chooseApp(a)}>{appName(a)}</button>
        ))}
        <select
          className="input input-sm"
          aria-label={t("usage.provider")}
          value={provider ?? ""}
          onChange={(e) => { setProvider(e.target.value || null); setModel(null); }}
          data-testid="provider-filter"
        >
          <option value="">{t("usage.allProviders")}</option>
          {[...(providerStats.data ?? [])].sort((a, b) => num(b.requestCount) - num(a.requestCount)).map((p) => (
            <option key={p.providerName ?? p.providerId} value={p.providerName ?? ""}>{p.providerName || t("usage.unknownProvider")} ({p.requestCount})</option>
          ))}
        </select>
        <select className="input input-sm" aria-label={t("usage.model")} value={model ?? ""} onChange={(e) => setModel(e.target.value || null)} data-testid="model-filter">
          <option value="">{t("usage.allModels")}</option>
          {[...(modelStats.data ?? [])].sort((a, b) => num(b.requestCount) - num(a.requestCount)).map((m) => (
            <option key={m.model} value={m.model}>{m.model} ({m.requestCount})</option>
          ))}
        </select>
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
            <div className="grid grid-cols-4 gap-2">
              <MetricCard id="cost" active={metric} label={t("usage.totalCost")} value={figure(money.money(summary?.totalCost, 2))} title={summary ? money.money(summary.totalCost, 6) : undefined} onSelect={(m) => { setMetric(m); writeStored("tallowby.usage.trendMetric", m); }} />
              <MetricCard id="requests" active={metric} label={t("usage.totalRequests")} value={figure(integer(summary?.totalRequests))} onSelect={(m) => { setMetric(m); writeStored("tallowby.usage.trendMetric", m); }} />
              <MetricCard id="tokens" active={metric} label={t("usage.tokensProcessed")} value={figure(compactCount(tokensTotal))} title={t("usage.tokensHelp")} onSelect={(m) => { setMetric(m); writeStored("tallowby.usage.trendMetric", m); }} />
              <MetricCard id="hitRate" active={metric} label={t("usage.cacheHitRate")} value={figure(rate === null ? dash : `${(rate * 100).toFixed(1)}%`)} title={t("usage.hitRateHelp")} onSelect={(m) => { setMetric(m); writeStored("tallowby.usage.trendMetric", m); }} />
            </div>
            <div className="mt-2 flex gap-4 text-xs text-zinc-500" data-testid="more-metrics">
              <span>{t("usage.freshInput")}: {figure(compactCount(summary?.totalInputTokens))}</span>
              <span>{t("usage.output")}: {figure(compactCount(summary?.totalOutputTokens))}</span>
              <span>{t("usage.cacheWrite")}: {app && NO_CACHE_WRITES.has(app) ? t("usage.notApplicable") : figure(compactCount(summary?.totalCacheCreationTokens))}</span>
              <span>{t("usage.cacheHit")}: {figure(compactCount(summary?.totalCacheReadTokens))}</span>
            </div>
            <section className="mt-4">
              {preset === "all" ? (
                <Heatmap metric={metric} filters={filters} onApply={(start, end) => { setCustom({ start, end }); setPreset("custom"); }} />
              ) : (
                <>
                  <h2 className="text-sm font-medium">{t("usage.chartTitle", { metric: t(`usage.metric.${metric}`), granularity: t(range.endDate - range.startDate <= 86_400 ? "usage.hourly" : "usage.daily") })}</h2>
                  <TrendChart points={trends.data ?? []} metric={metric} language={i18n.language} chartType={display?.trendChartType === "area" ? "area" : "bar"} money={money} />
                </>
              )}
            </section>
            <section className="mt-4">
              <div role="tablist" className="flex gap-1">
                {(["logs", "providers", "models"] as const).map((k) => (
                  <button key={k} role="tab" aria-selected={tab === k} className={`btn btn-sm ${tab === k ? "btn-primary" : ""}`} onClick={() => { setTab(k); writeStored("tallowby.usage.tab", k); }}>{t(`usage.tab.${k}`)}</button>
                ))}
              </div>
              {tab === "logs" ? (
                <RequestLogTable range={range} rangeKey={rangeKey} filters={filters} money={money} />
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

function pointLabel(date: string, hourly: boolean): string {
  const d = new Date(date.length <= 10 ? parseDay(date) : date);
  if (Number.isNaN(d.getTime())) return date;
  const p = (x: number) => String(x).padStart(2, "0");
  return hourly ? `${p(d.getHours())}:${p(d.getMinutes())}` : `${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

function TrendChart({ points, metric, language, chartType, money }: { points: TrendPoint[]; metric: Metric; language: string; chartType: "bar" | "area"; money: ReturnType<typeof createMoneyFormatter> }) {
  const hourly = points.some((p) => p.date.length > 10);
  const data = points.map((p) => ({ label: pointLabel(p.date, hourly), value: metric === "cost" ? num(p.totalCost) * money.rate : metricValue(p, metric) }));
  const rates = data.map((d) => d.value).filter((v): v is number => typeof v === "number");
  const domain: [number, number] | undefined = metric === "hitRate" ? [hitRateFloor(rates), 1] : undefined;
  const tick = (v: number) => (metric === "hitRate" ? `${Math.round(v * 100)}%` : compactAxis(v, language));
  const tip = (v: unknown) => (metric === "cost" ? money.money(num(v) / (money.rate || 1), 4) : metric === "hitRate" ? `${(num(v) * 100).toFixed(1)}%` : integer(v));
  const Chart = chartType === "area" ? AreaChart : BarChart;
  return (
    <div style={{ height: 220 }} data-testid="trend-chart" data-points={points.length}>
      <ResponsiveContainer width="100%" height="100%">
        <Chart data={data}>
          <CartesianGrid strokeDasharray="3 3" vertical={false} />
          <XAxis dataKey="label" fontSize={11} />
          <YAxis fontSize={11} tickFormatter={tick} domain={domain} />
          <Tooltip formatter={(v) => tip(v)} />
          {chartType === "area" ? <Area dataKey="value" type="monotone" fillOpacity={0.3} /> : <Bar dataKey="value" fill="#3b82f6" />}
        </Chart>
      </ResponsiveContainer>
    </div>
  );
}

function Heatmap({ metric, filters, onApply }: { metric: Metric; filters: { appType: string | null; providerName: string | null; model: string | null }; onApply: (start: number, end: number) => void }) {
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
  const byDay = useMemo(() => new Map((trends.data ?? []).map((p) => [p.date.slice(0, 10), p])), [trends.data]);
  const today = isoDay(now);
  const cells = useMemo(() => {
    const values: number[] = [];
    for (const [d, p] of byDay) if (d <= today) { const v = metricValue(p, metric); if (v && v > 0) values.push(v); }
    return thresholds(values);
  }, [byDay, metric, today]);
  const [sel, setSel] = useState<{ anchor: string; first: string; last: string } | null>(null);
  const click = (day: string, shift: boolean) => {
    if (shift && sel) {
      const [a, b] = [sel.anchor, day].sort();
      return setSel({ anchor: sel.anchor, first: a, last: b });
    }
    if (sel && sel.first === day && sel.last === day) return setSel(null);
    setSel({ anchor: day, first: day, last: day });
  };
  useEffect(() => {
    const k = (e: KeyboardEvent) => e.key === "Escape" && setSel(null);
    window.addEventListener("keydown", k);
    return () => window.removeEventListener("keydown", k);
  }, []);
  const shownSpans = more ? spans : spans.slice(0, 1);
  return (
    <div data-testid="heatmap">
      <h2 className="text-sm font-medium">{t("usage.heatmapTitle")}</h2>
      <p className="text-xs text-zinc-500">{t("usage.heatmapSubtitle")} · {t("usage.heatmapHint")}</p>
      {shownSpans.map((span) => (
        <div key={isoDay(span.start)} className="mt-2 flex gap-[2px]" data-testid="heatmap-span">
          {Array.from({ length: 53 }, (_, w) => (
            <div key={w} className="flex flex-col gap-[2px]">
              {Array.from({ length: 7 }, (_, d) => {
                const day = new Date(span.start.getFullYear(), span.start.getMonth(), span.start.getDate() + w * 7 + d);
                const key = isoDay(day);
                if (key > today) return <span key={d} className="h-2.5 w-2.5" />;
                const p = byDay.get(key);
                const lv = level(p ? metricValue(p, metric) : null, cells);
                const picked = sel && key >= sel.first && key <= sel.last;
                return (
                  <button
                    key={d}
                    className={`h-2.5 w-2.5 rounded-sm ${["bg-zinc-200", "bg-blue-200", "bg-blue-400", "bg-blue-600", "bg-blue-800"][lv]} ${picked ? "ring-1 ring-orange-500" : ""}`}
                    data-day={key}
                    data-level={lv}
                    aria-label={key}
                    onClick={(e) => click(key, e.shiftKey)}
                  />
                );
              })}
            </div>
          ))}
        </div>
      ))}
      {spans.length > 1 && <button className="btn btn-sm mt-1" onClick={() => setMore(!more)}>{t(more ? "usage.showLess" : "usage.showMore")}</button>}
      {sel && (
        <div className="mt-2 rounded border border-zinc-200 p-2 text-xs dark:border-zinc-800" data-testid="heatmap-drawer">
          <div className="flex items-center gap-2">
            <span className="font-medium">{sel.first === sel.last ? sel.first : `${sel.first} – ${sel.last}`}</span>
            <button className="btn btn-sm" onClick={() => { const r = selectionRange(sel.first, sel.last); onApply(r.start, r.end); }}>{t("usage.applyToFilter")}</button>
            <button className="btn btn-sm" onClick={() => setSel(null)} aria-label={t("common.close")}>×</button>
          </div>
          {rollupOnly(sel.first, sel.last, now) && (
            <p data-testid="rollup-notice"><strong>{t("usage.rollupOnly")}</strong> {t("usage.rollupText", { days: 30 })}</p>
          )}
        </div>
      )}
    </div>
  );
}

function RequestLogTable({ range, rangeKey, filters, money }: { range: { startDate: number; endDate: number }; rangeKey: unknown[]; filters: Record<string, string | null>; money: ReturnType<typeof createMoneyFormatter> }) {
  const { t } = useTranslation();
  const settings = useSettings();
  const [status, setStatus] = useState<number | null>(null);
  const [page, setPage] = useState(0);
  const [size, setSize] = useState<number>(() => Number(stored("tallowby.usage.logPageSize", ["10", "20", "50"] as const, "20")));
  const [detail, setDetail] = useState<string | null>(null);
  const filterKey = JSON.stringify([rangeKey[0], filters, status]);
  useEffect(() => setPage(0), [filterKey]);
  const logs = useQuery({
    queryKey: ["usage", "logs", ...rangeKey, filters, status, page, size],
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
  const cols = visibleColumns(settings.data?.usageDisplay?.requestLogColumns);
  const rows = logs.data?.data ?? [];
  const previous = useRef<{ key: string; ids: string[] } | null>(null);
  const viewKey = `${filterKey}:${size}`;
  const arrived = page === 0 && previous.current?.key === viewKey ? arrivedRows(previous.current.ids, rows.map((r) => r.requestId)) : new Set<string>();
  useEffect(() => {
    if (page === 0) previous.current = { key: viewKey, ids: rows.map((r) => r.requestId) };
  });
  const pages = Math.max(1, Math.ceil(total / size));
  const cell = (r: RequestLog, c: LogColumn) => {
    switch (c) {
      case "app": return appName(r.appType);
      case "provider": { const l = providerLabel(r.providerName); return l.kind === "name" ? l.name : l.kind === "unknown" ? t("usage.unknownProvider") : l.kind === "oauth" ? t("usage.oauthShort") : t("usage.sessionLogsShort"); }
      case "model": return <span title={r.requestModel && r.requestModel !== r.model ? `${r.requestModel} → ${r.model}` : undefined}>{r.model}</span>;
      case "cost": return isUnpriced(r) ? <span data-testid="unpriced">{t("usage.unpriced")}</span> : <span title={`$${num(r.totalCostUsd).toFixed(6)}`}>{money.money(r.totalCostUsd, 4)}</span>;
      case "freshInput": return integer(r.freshInputTokens ?? r.inputTokens);
      case "output": return integer(r.outputTokens);
      case "cacheHit": return num(r.cacheReadTokens) ? integer(r.cacheReadTokens) : "—";
      case "cacheWrite": return NO_CACHE_WRITES.has(r.appType) || !num(r.cacheCreationTokens) ? "—" : integer(r.cacheCreationTokens);
      case "hitRate": return hitRateCell(r) ?? "—";
      case "speed": { const s = speedNote(r); return "speed" in s ? `${s.estimated ? "≈" : ""}${speedText(s.speed)} tok/s` : "—"; }
      case "firstToken": return r.firstTokenMs != null ? `${r.dataSource && r.dataSource !== "proxy" ? "≈" : ""}${seconds(r.firstTokenMs)}` : "—";
      case "totalTime": return seconds(r.latencyMs) ?? "—";
      case "statusCode": return String(r.statusCode ?? "");
    }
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
        <span>{t("usage.rowCount", { count: total })}</span>
        <div className="flex-1" />
        <ColumnChooser />
      </div>
      <table className="w-full text-xs">
        <thead>
          <tr>
            <th className="text-left">{t("usage.col.time")}</th>
            {cols.map((c) => <th key={c} className={`text-left ${GROUP_STARTS.has(c) ? "pl-4" : ""}`}>{t(`usage.col.${c}`)}</th>)}
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 ? (
            <tr><td colSpan={cols.length + 1} className="py-4 text-center text-zinc-500">{t("usage.noData")}</td></tr>
          ) : rows.map((r) => (
            <tr key={r.requestId} className={`cursor-pointer hover:bg-zinc-100 dark:hover:bg-zinc-900 ${arrived.has(r.requestId) ? "usage-row-new" : ""}`} onClick={() => setDetail(r.requestId)} data-testid="log-row">
              <td title={new Date(r.createdAt * 1000).toLocaleString()}>
                {time(r)}
                {!cols.includes("statusCode") && r.statusCode != null && (r.statusCode < 200 || r.statusCode > 299) && <span className="ml-1 text-red-600" title={r.errorMessage ?? undefined}>{r.statusCode}</span>}
              </td>
              {cols.map((c) => <td key={c} className={GROUP_STARTS.has(c) ? "pl-4" : ""} data-col={c}>{cell(r, c)}</td>)}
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
          <dt>{t("usage.col.time")}</dt><dd>{new Date(r.createdAt * 1000).toLocaleString()}</dd>
          <dt>{t("usage.col.app")}</dt><dd>{appName(r.appType)}</dd>
          <dt>{t("usage.col.provider")}</dt><dd data-testid="detail-provider">{r.providerName}</dd>
          <dt>{t("usage.col.model")}</dt><dd data-testid="detail-model">{r.model}</dd>
          {routed && <><dt>{t("usage.source")}</dt><dd>{t("usage.sourceRouted", { code: r.statusCode })}</dd></>}
          <dt>{t("usage.requestId")}</dt><dd><span data-testid="detail-request-id">{r.requestId}</span> <button className="btn btn-sm" onClick={() => void copyId()} aria-label={t("usage.copyRequestId")}>⧉</button></dd>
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
          {multiplier !== 1 && <><dt>{t("usage.costMultiplier")}</dt><dd>×{multiplier}</dd></>}
          <dt>{multiplier !== 1 ? `${t("usage.total")} (${t("usage.withMultiplier")})` : t("usage.total")}</dt>
          <dd data-testid="detail-total">{isUnpriced(r) ? t("usage.unpriced") : money.money(r.totalCostUsd, 4)}</dd>
          <dt className="col-span-2 mt-2 font-medium">{t("usage.performance")}</dt>
          <dd className="col-span-2" data-testid="detail-speed">
            {speed && "speed" in speed ? `${speed.estimated ? "≈ " : ""}${speedText(speed.speed)} tok/s` : speed ? t(`usage.speedReason.${speed.reason}`) : ""}
          </dd>
          {r.firstTokenMs != null && <><dt>{t("usage.col.firstToken")}</dt><dd>{seconds(r.firstTokenMs)}</dd></>}
          {r.latencyMs != null && <><dt>{t("usage.duration")}</dt><dd>{seconds(r.latencyMs)}</dd></>}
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
  const pct = (v: number) => (v >= 99.95 ? `${Math.round(v)}%` : `${v.toFixed(1)}%`);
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
          </tr>
        </thead>
        <tbody>
          {shown.length === 0 ? <tr><td colSpan={6} className="py-4 text-center text-zinc-500">{t("usage.noData")}</td></tr> : shown.map((r, i) => (
            <tr key={i}>
              <td>{kind === "providers" ? r.providerName || t("usage.unknownProvider") : r.model}</td>
              <td>{integer(r.requestCount)}</td>
              <td title={money.money(r.totalCost, 6)}>{money.money(r.totalCost, 2)}</td>
              <td>{compactCount(r.totalTokens)}</td>
              <td>{num(r.cacheableInputTokens) > 0 ? pct((num(r.cacheReadTokens) / num(r.cacheableInputTokens)) * 100) : "—"}</td>
              <td>{pct(num(r.successRate))}</td>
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

function UsageSettings({ intervalMs, lastSync, onSync, onRebuilding, onOpenPricing }: {
  intervalMs: number; lastSync: number; onSync: () => void; onRebuilding: (on: boolean) => void; onOpenPricing: () => void;
}) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const settings = useSettings();
  const on = settings.data?.sessionAutoSyncEnabled !== false;
  const save = async (patch: Record<string, unknown>) => {
    const previous = qc.getQueryData(qk.settings());
    const next = { ...(settings.data ?? {}), ...patch };
    qc.setQueryData(qk.settings(), next);
    try {
      await settingsApi.save(next);
    } catch (e) {
      qc.setQueryData(qk.settings(), previous);
      toast.error(errorText(e));
    }
  };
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
    <section className="grid gap-2 border-b border-zinc-200 p-4 text-xs dark:border-zinc-800" data-testid="usage-settings-sheet">
      <label className="flex items-center gap-2" title={t("usage.settings.scanHelp")}>
        <input type="checkbox" checked={on} onChange={(e) => void save({ sessionAutoSyncEnabled: e.target.checked })} />
        {t("usage.settings.scan")}
      </label>
      <p className="text-zinc-500">
        {t(on ? "usage.settings.cadenceOn" : "usage.settings.cadenceOff")}
        {rel ? ` · ${t("usage.settings.lastSynced", { time: t(rel.key, { count: rel.count }) })}` : ""}
      </p>
      {on && (
        <select className="input input-sm w-40" value={intervalMs} onChange={(e) => void save({ usageDashboardRefreshIntervalMs: Number(e.target.value) })}>
          {[5000, 10000, 30000, 60000].map((ms) => <option key={ms} value={ms}>{t("usage.settings.every", { seconds: ms / 1000 })}</option>)}
        </select>
      )}
      <div className="flex gap-2">
        <button className="btn btn-sm" onClick={onSync}>{t("usage.syncNow")}</button>
        <button className="btn btn-sm" onClick={() => void rebuild()} title={t("usage.settings.rebuildNote")}>{t("usage.settings.rebuild")}</button>
        <button className="btn btn-sm" onClick={onOpenPricing}>{t("usage.managePricing")}</button>
      </div>
    </section>
  );
}

// The custom range: start and end in local date and time (minute steps), optionally with the
// end following the clock.
const toLocalInput = (s: number) => {
  const d = new Date(s * 1000);
  const p = (x: number) => String(x).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
};
const fromLocalInput = (v: string) => Math.floor(new Date(v).getTime() / 1000);

function CustomRange({ active, initial, onApply }: { active: boolean; initial: { startDate: number; endDate: number }; onApply: (start: number, end: number, live: boolean) => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [start, setStart] = useState("");
  const [end, setEnd] = useState("");
  const [live, setLive] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const toggle = () => {
    if (!open) {
      setStart(toLocalInput(initial.startDate));
      setEnd(toLocalInput(initial.endDate));
      setProblem(null);
    }
    setOpen(!open);
  };
  const confirm = () => {
    const s = fromLocalInput(start);
    const e = live ? Math.floor(Date.now() / 1000) : fromLocalInput(end);
    if (!Number.isFinite(s) || !Number.isFinite(e)) return;
    if (s > e) return setProblem(t("usage.customRange.startAfterEnd"));
    onApply(s, e, live);
    setOpen(false);
  };
  return (
    <span className="relative">
      <button className={`btn btn-sm ${active ? "btn-primary" : ""}`} aria-expanded={open} onClick={toggle} data-testid="range-custom">{t("usage.range.custom")}</button>
      {open && (
        <div className="absolute left-0 top-8 z-30 grid w-72 gap-2 rounded border border-zinc-200 bg-white p-3 shadow dark:border-zinc-800 dark:bg-zinc-950" data-testid="custom-range">
          <label className="grid gap-1">{t("usage.customRange.start")}<input type="datetime-local" className="input input-sm" value={start} onChange={(e) => setStart(e.target.value)} /></label>
          <label className="grid gap-1">{t("usage.customRange.end")}<input type="datetime-local" className="input input-sm" value={end} disabled={live} onChange={(e) => setEnd(e.target.value)} /></label>
          <label className="flex items-center gap-1"><input type="checkbox" checked={live} onChange={(e) => setLive(e.target.checked)} />{t("usage.customRange.live")}</label>
          {problem && <p role="alert" className="text-red-600">{problem}</p>}
          <div className="flex justify-end gap-2">
            <button className="btn btn-sm" onClick={() => setOpen(false)}>{t("common.cancel")}</button>
            <button className="btn btn-sm btn-primary" onClick={confirm}>{t("common.confirm")}</button>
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
  const save = async (requestLogColumns: Record<string, boolean>) => {
    const previous = qc.getQueryData(qk.settings());
    const next = { ...(settings.data ?? {}), usageDisplay: { ...display, requestLogColumns } };
    qc.setQueryData(qk.settings(), next);
    try {
      await settingsApi.save(next);
    } catch (e) {
      qc.setQueryData(qk.settings(), previous);
      toast.error(errorText(e));
    }
  };
  return (
    <span className="relative">
      <button className="btn btn-sm" aria-expanded={open} onClick={() => setOpen(!open)} data-testid="log-columns">{t("usage.columns.title")}</button>
      {open && (
        <div className="absolute right-0 top-8 z-30 grid w-48 gap-1 rounded border border-zinc-200 bg-white p-2 shadow dark:border-zinc-800 dark:bg-zinc-950">
          {LOG_COLUMNS.map(([c]) => (
            <label key={c} className="flex items-center gap-1">
              <input type="checkbox" checked={shown.has(c)} onChange={(e) => void save(toggleColumn(stored, c, e.target.checked))} />
              {t(`usage.col.${c}`)}
            </label>
          ))}
          <button className="btn btn-sm" onClick={() => void save({})}>{t("usage.columns.reset")}</button>
        </div>
      )}
    </span>
  );
}
