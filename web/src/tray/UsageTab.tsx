// The quick panel's usage tab. It is the only part of the panel that uses the interface's own
// texts, so the localisation loads with it, in the language stored under "language".
import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { Area, AreaChart, Bar, BarChart, ResponsiveContainer, Tooltip, XAxis } from "recharts";
import { readStored, writeStored } from "../shell/storage";
import { invoke } from "../shell/bridge";
import { usageRange } from "../lib/api/queries";
import { compactCount, createMoneyFormatter, integer, percentOf } from "../lib/format";
import { hitRate, mergeBars, trayAllStart, type Summary, type TrendPoint } from "../usage/logic";

const RANGES = ["today", "7d", "30d", "all"] as const;
const METRICS = ["tokens", "requests", "cost"] as const;
type Range = (typeof RANGES)[number];
type Metric = (typeof METRICS)[number];
const REFRESH_MS = 60_000;

const pick = <T extends string>(key: string, allowed: readonly T[]): T => {
  const v = readStored(key);
  return allowed.includes(v as T) ? (v as T) : allowed[0];
};

export default function UsageTab(props: { active: boolean; refresh: number }) {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let live = true;
    void import("../i18n").then(async (m) => {
      await m.i18nReady.catch(() => {});
      const stored = readStored("language");
      if (stored) await m.syncLanguageFromSettings(stored).catch(() => {});
      if (live) setReady(true);
    });
    return () => { live = false; };
  }, []);
  if (!ready) return <div className="tray-spinner" role="status" aria-busy="true" />;
  return <TrayUsage {...props} />;
}

function TrayUsage({ active, refresh }: { active: boolean; refresh: number }) {
  const { t } = useTranslation();
  const [range, setRange] = useState<Range>(() => pick("tallowby-tray-usage-range", RANGES));
  const [metric, setMetric] = useState<Metric>(() => pick("tallowby-tray-usage-metric", METRICS));
  const settings = useQuery({ queryKey: ["settings"], queryFn: () => invoke<any>("get_settings") });
  const money = createMoneyFormatter(settings.data?.usageDisplay);
  const first = useQuery({
    queryKey: ["usage", "tray", "first", refresh],
    placeholderData: (previous) => previous,
    enabled: range === "all",
    queryFn: () => invoke<string | null>("get_usage_first_date", { appType: null, providerName: null, model: null }),
  });
  // The range is worked out when each fetch runs, so every refresh moves its end to now.
  const span = (): { startDate: number; endDate: number } | null => {
    const r = usageRange(range, new Date());
    if (range !== "all") return r;
    const start = trayAllStart(first.data ?? null, r.endDate);
    return start === null ? null : { startDate: start, endDate: r.endDate };
  };
  const ready = range !== "all" || (first.isSuccess && first.data != null);
  const interval = active ? REFRESH_MS : false;
  const ask = <T,>(command: string) => () => invoke<T>(command, { ...span()!, appType: null, providerName: null, model: null });
  const summary = useQuery({
    queryKey: ["usage", "tray", "summary", range, first.data ?? null, refresh],
    enabled: ready,
    refetchInterval: interval,
    refetchIntervalInBackground: true,
    placeholderData: (previous) => previous,
    queryFn: ask<Summary>("get_usage_summary"),
  });
  const trends = useQuery({
    queryKey: ["usage", "tray", "trends", range, first.data ?? null, refresh],
    enabled: ready,
    refetchInterval: interval,
    refetchIntervalInBackground: true,
    placeholderData: (previous) => previous,
    queryFn: ask<TrendPoint[]>("get_usage_trends"),
  });
  const bars = useMemo(() => mergeBars(trends.data ?? []), [trends.data]);
  const s = ready ? summary.data : undefined;
  const none = !s || !Number(s.totalRequests);
  const tokens = s ? Number(s.totalInputTokens) + Number(s.totalOutputTokens) + Number(s.totalCacheCreationTokens) + Number(s.totalCacheReadTokens) : 0;
  const rate = s ? hitRate(Number(s.totalInputTokens), Number(s.totalCacheCreationTokens), Number(s.totalCacheReadTokens)) : null;
  const data = bars.map((b) => ({ label: b.first === b.last ? b.first : `${b.first} – ${b.last}`, value: metric === "cost" ? (b.cost ?? 0) * money.rate : metric === "requests" ? b.requests : b.tokens }));
  const Chart = settings.data?.usageDisplay?.trendChartType === "area" ? AreaChart : BarChart;
  return (
    <div className="p-2 text-xs" data-testid="tray-usage">
      <div className="flex gap-1">
        {RANGES.map((r) => (
          <button key={r} className={`tray-chip ${range === r ? "tray-chip-on" : ""}`} aria-pressed={range === r} onClick={() => { setRange(r); writeStored("tallowby-tray-usage-range", r); }}>{t(`usage.tray.range.${r}`)}</button>
        ))}
      </div>
      {none ? (
        <p className="tray-muted p-3" data-testid="tray-usage-empty">{t("usage.tray.noData")}</p>
      ) : (
        <>
          <div className="mt-2 grid grid-cols-2 gap-1">
            <div><div className="tray-muted">{t("usage.totalCost")}</div><div data-testid="tray-usage-cost">{money.money(s!.totalCost, 2)}</div></div>
            <div><div className="tray-muted">{t("usage.totalRequests")}</div><div data-testid="tray-usage-requests">{integer(s!.totalRequests)}</div></div>
            <div>
              <div className="tray-muted">{t("usage.tokensProcessed")}</div>
              <div data-testid="tray-usage-tokens">{compactCount(tokens)}</div>
              <div className="tray-muted">{t("usage.tray.inOut", { input: compactCount(s!.totalInputTokens), output: compactCount(s!.totalOutputTokens) })}</div>
            </div>
            <div>
              <div className="tray-muted">{t("usage.cacheHitRate")}</div>
              <div>{percentOf(rate)}</div>
              <div className="tray-muted">{t("usage.tray.writeRead", { write: compactCount(s!.totalCacheCreationTokens), read: compactCount(s!.totalCacheReadTokens) })}</div>
            </div>
          </div>
          <div className="mt-2 flex items-center gap-1">
            <span>{t("usage.tray.trend", { range: t(`usage.tray.range.${range}`) })}</span>
            <div className="flex-1" />
            {METRICS.map((m) => (
              <button key={m} className={`tray-chip ${metric === m ? "tray-chip-on" : ""}`} aria-pressed={metric === m} onClick={() => { setMetric(m); writeStored("tallowby-tray-usage-metric", m); }}>{t(`usage.tray.metric.${m}`)}</button>
            ))}
          </div>
          <div style={{ height: 96 }} data-testid="tray-usage-trend" data-bars={bars.length}>
            <ResponsiveContainer width="100%" height="100%">
              <Chart data={data}>
                <XAxis dataKey="label" hide />
                <Tooltip />
                {Chart === AreaChart ? <Area dataKey="value" type="monotone" fillOpacity={0.3} /> : <Bar dataKey="value" fill="#3b82f6" />}
              </Chart>
            </ResponsiveContainer>
          </div>
        </>
      )}
    </div>
  );
}
