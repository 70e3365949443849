// The usage view's rules: the all-apps sums, the chart axes, the heatmap spans and shading,
// request-log columns, cells and paging, and the tray tab's merged bars. Pure functions over
// what the usage commands answer.
import { decimal, genericSpeed, percentOf, throughput, type LogRow } from "../lib/format";

export const USAGE_APPS = [
  "claude", "codex", "gemini", "grokbuild", "opencode", "pi", "mcode", "kimi", "dsh", "agy", "omp",
  "copilot", "workbuddy", "codebuddy", "zcode", "qoder",
] as const;
export const NO_CACHE_WRITES = new Set(["gemini", "grokbuild"]);
export const PARTIAL_CACHE_WRITES = new Set(["pi", "omp", "mcode", "kimi", "workbuddy", "codebuddy"]);

export interface Summary {
  totalRequests: number;
  totalCost: string;
  totalInputTokens: number;
  totalOutputTokens: number;
  totalCacheCreationTokens: number;
  totalCacheReadTokens: number;
  successRate: number;
  realTotalTokens?: number;
  cacheHitRate?: number | null;
}

const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : Number(v) || 0);

export function hitRate(fresh: number, writes: number, reads: number): number | null {
  const all = fresh + writes + reads;
  return all > 0 ? reads / all : null;
}

// The figures of the chosen app, or the sum over all apps: counts and costs add up, the success
// rate is weighted by requests, the hit rate is taken from the summed tokens.
export function combineSummaries(list: { appType: string; summary: Summary }[], app: string | null): Summary | null {
  if (app) return list.find((x) => x.appType === app)?.summary ?? null;
  if (list.length === 0) return null;
  let requests = 0, cost = 0, fresh = 0, out = 0, writes = 0, reads = 0, ok = 0;
  for (const { summary: s } of list) {
    const r = n(s.totalRequests);
    requests += r;
    cost += n(s.totalCost);
    fresh += n(s.totalInputTokens);
    out += n(s.totalOutputTokens);
    writes += n(s.totalCacheCreationTokens);
    reads += n(s.totalCacheReadTokens);
    ok += Math.round((r * n(s.successRate)) / 100);
  }
  return {
    totalRequests: requests,
    totalCost: cost.toFixed(6),
    totalInputTokens: fresh,
    totalOutputTokens: out,
    totalCacheCreationTokens: writes,
    totalCacheReadTokens: reads,
    successRate: requests > 0 ? (ok / requests) * 100 : 0,
    realTotalTokens: fresh + out + writes + reads,
    cacheHitRate: hitRate(fresh, writes, reads),
  };
}

// The lowest value of the hit-rate axis.
export function hitRateFloor(rates: number[]): number {
  if (rates.length === 0) return 0;
  const m = Math.min(...rates);
  const raw = m - Math.max((1 - m) / 2, 0.02);
  const floored = Math.floor(raw / 0.05 + 1e-9) * 0.05;
  return floored < 0.5 ? 0 : Math.round(floored * 100) / 100;
}

// The value axis in compact notation with one decimal; Chinese and Japanese write the ranges the
// platform leaves in plain 万 and 亿 with 千万 and 千亿.
export function compactAxis(value: number, language: string): string {
  const zhTW = language === "zh-TW";
  const cjk = language.startsWith("zh") || language === "ja";
  const one = (x: number) => (Math.round(x * 10) / 10).toString();
  if (cjk && value >= 1e7 && value < 1e8) return `${one(value / 1e7)}${zhTW ? "千萬" : "千万"}`;
  if (cjk && value >= 1e11 && value < 1e12) return `${one(value / 1e11)}${zhTW || language === "ja" ? "千億" : "千亿"}`;
  const locale = language === "zh" ? "zh-CN" : language;
  return new Intl.NumberFormat(locale, { notation: "compact", maximumFractionDigits: 1 }).format(value);
}

// ---- heatmap -----------------------------------------------------------------------------

export const SPAN_DAYS = 371;
const DAY = 86_400_000;

const midnight = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate());
const addDays = (d: Date, k: number) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + k);
const dayDiff = (a: Date, b: Date) => Math.round((midnight(a).getTime() - midnight(b).getTime()) / DAY);
export const isoDay = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
export function parseDay(s: string): Date {
  const [y, m, d] = s.split("-").map(Number);
  return new Date(y, m - 1, d);
}

// The labels of trend points and the full date (and time) their tooltips show. Hourly points
// ("YYYY-MM-DDTHH:mm:ss" with an offset) read "HH:mm", except that a midnight point of a range
// over several days reads its date; daily points ("YYYY-MM-DD") read "MM-DD". A date gets a
// two-digit year in front ("YY-MM-DD") when the range spans years. The range is the one asked
// for, in epoch seconds; without it the points' own first and last dates stand for it.
export function trendLabels(dates: string[], range?: { startDate: number; endDate: number }): { label: string; full: string }[] {
  const p = (x: number) => String(x).padStart(2, "0");
  const at = dates.map((d) => (d.length <= 10 ? parseDay(d) : new Date(d)));
  const hourly = dates.some((d) => d.length > 10);
  const known = at.filter((d) => !Number.isNaN(d.getTime()));
  const [first, last] = range
    ? [new Date(range.startDate * 1000), new Date(range.endDate * 1000)]
    : [known[0], known[known.length - 1]];
  const manyDays = !!first && !!last && isoDay(first) !== isoDay(last);
  const manyYears = !!first && !!last && first.getFullYear() !== last.getFullYear();
  const day = (d: Date) => `${manyYears ? `${p(d.getFullYear() % 100)}-` : ""}${p(d.getMonth() + 1)}-${p(d.getDate())}`;
  return at.map((d, i) => {
    if (Number.isNaN(d.getTime())) return { label: dates[i], full: dates[i] };
    const clock = `${p(d.getHours())}:${p(d.getMinutes())}`;
    if (!hourly) return { label: day(d), full: isoDay(d) };
    const midnight = d.getHours() === 0 && d.getMinutes() === 0;
    return { label: midnight && manyDays ? day(d) : clock, full: `${isoDay(d)} ${clock}` };
  });
}

export interface Span { start: Date; end: Date }

// The 53-week spans, newest first: the newest ends with the current week (weeks start on Monday).
export function heatmapSpans(firstDate: string | null, now: Date): Span[] {
  const monday = addDays(midnight(now), -((now.getDay() + 6) % 7));
  const weekEnd = addDays(monday, 6);
  const newestStart = addDays(monday, -52 * 7);
  let count = 1;
  if (firstDate) {
    const days = dayDiff(newestStart, parseDay(firstDate));
    count = Math.max(1, 1 + Math.ceil(days / SPAN_DAYS));
  }
  return Array.from({ length: count }, (_, i) => ({ start: addDays(newestStart, -i * SPAN_DAYS), end: addDays(weekEnd, -i * SPAN_DAYS) }));
}

export function thresholds(values: number[]): [number, number, number] | null {
  const v = values.filter((x) => x > 0).sort((a, b) => a - b);
  if (v.length === 0) return null;
  const at = (q: number) => v[Math.min(Math.floor(v.length * q), v.length - 1)];
  return [at(0.25), at(0.5), at(0.75)];
}

export function level(value: number | null | undefined, t: [number, number, number] | null): 0 | 1 | 2 | 3 | 4 {
  if (!value || value <= 0 || !t) return 0;
  return value <= t[0] ? 1 : value <= t[1] ? 2 : value <= t[2] ? 3 : 4;
}

// Month labels by week column: the first week holding the 1st of a month carries it; the first
// column carries its own month unless the next label comes within 3 weeks.
export function monthLabels(spanStart: Date, weeks = 53): (number | null)[] {
  const labels: (number | null)[] = Array(weeks).fill(null);
  for (let w = 0; w < weeks; w++) {
    for (let d = 0; d < 7; d++) {
      const day = addDays(spanStart, w * 7 + d);
      if (day.getDate() === 1) labels[w] = day.getMonth();
    }
  }
  if (labels[0] === null) {
    const next = labels.findIndex((x) => x !== null);
    if (next === -1 || next > 3) labels[0] = spanStart.getMonth();
  }
  return labels;
}

export const ROLLUP_DAYS = 30;
// A single selected day at least 30 days old has only its daily rollup.
export function rollupOnly(first: string, last: string, now: Date): boolean {
  return first === last && dayDiff(now, parseDay(first)) >= ROLLUP_DAYS;
}

export function selectionRange(first: string, last: string): { start: number; end: number } {
  const [a, b] = first <= last ? [first, last] : [last, first];
  const s = parseDay(a), e = parseDay(b);
  return { start: Math.floor(s.getTime() / 1000), end: Math.floor(new Date(e.getFullYear(), e.getMonth(), e.getDate(), 23, 59, 59).getTime() / 1000) };
}

// ---- request log -------------------------------------------------------------------------

export const LOG_COLUMNS = [
  ["app", true], ["provider", true], ["model", true], ["cost", true], ["freshInput", true], ["output", true],
  ["cacheHit", true], ["cacheWrite", false], ["hitRate", false], ["speed", true], ["firstToken", true],
  ["totalTime", false], ["statusCode", false],
] as const;
export type LogColumn = (typeof LOG_COLUMNS)[number][0];
export const GROUP_STARTS = new Set<LogColumn>(["cost", "freshInput", "speed"]);

export function visibleColumns(stored: Record<string, boolean> | undefined): LogColumn[] {
  return LOG_COLUMNS.filter(([c, d]) => (stored?.[c] ?? d)).map(([c]) => c);
}

// The stored choices hold only the columns that differ from their default.
export function toggleColumn(stored: Record<string, boolean> | undefined, column: LogColumn, on: boolean): Record<string, boolean> {
  const def = LOG_COLUMNS.find(([c]) => c === column)![1];
  const next = { ...(stored ?? {}) };
  if (on === def) delete next[column];
  else next[column] = on;
  return next;
}

export interface RequestLog extends LogRow {
  requestId: string;
  createdAt: number;
  appType: string;
  providerId?: string;
  providerName?: string;
  model?: string;
  requestModel?: string;
  pricingModel?: string;
  inputTokens?: number;
  freshInputTokens?: number;
  outputTokens?: number;
  cacheReadTokens?: number;
  cacheCreationTokens?: number;
  inputCostUsd?: string;
  outputCostUsd?: string;
  cacheReadCostUsd?: string;
  cacheCreationCostUsd?: string;
  totalCostUsd?: string;
  costMultiplier?: string;
  errorMessage?: string | null;
}

const ok2xx = (code?: number | null) => code == null || (code >= 200 && code <= 299);

export function isUnpriced(r: RequestLog): boolean {
  const tokens = n(r.inputTokens) + n(r.outputTokens) + n(r.cacheReadTokens) + n(r.cacheCreationTokens);
  const multiplier = r.costMultiplier === undefined ? 1 : n(r.costMultiplier);
  return ok2xx(r.statusCode) && tokens > 0 && n(r.totalCostUsd) === 0 && multiplier !== 0;
}

// Hit rate with one decimal rounded down; "100%" only at the top.
export function hitRateCell(r: RequestLog): string | null {
  const rate = hitRate(n(r.freshInputTokens ?? r.inputTokens), n(r.cacheCreationTokens), n(r.cacheReadTokens));
  if (rate === null) return null;
  if (rate >= 1) return "100%";
  return percentOf(Math.floor(rate * 1000) / 1000);
}

export type SpeedReason = "noFirstToken" | "fewTokens" | "burst" | "fewTokensEstimate" | "noTiming";
export function speedNote(r: RequestLog): { speed: number; estimated: boolean } | { reason: SpeedReason } {
  const proxy = !r.dataSource || r.dataSource === "proxy";
  const t = throughput(r);
  if (t.kind === "speed") return { speed: t.tokensPerSecond, estimated: !proxy };
  if (!proxy) return { reason: n(r.latencyMs) > 0 ? "fewTokensEstimate" : "noTiming" };
  if (t.kind === "tooFast") return { reason: "burst" };
  if (n(r.outputTokens) < 100) return { reason: "fewTokens" };
  return { reason: "noFirstToken" };
}

export const PAGE_SIZES = [10, 20, 50] as const;

// The page after new data: beyond the last page moves to the last one.
export function clampPage(page: number, total: number, size: number): number {
  const last = Math.max(0, Math.ceil(total / size) - 1);
  return Math.min(page, last);
}
// Changing the page size keeps the first shown row on the new page.
export const resizedPage = (page: number, oldSize: number, newSize: number) => Math.floor((page * oldSize) / newSize);

// Rows that were not on the previous first page, for the arrival highlight.
export function arrivedRows(previous: string[] | null, current: string[]): Set<string> {
  if (!previous) return new Set();
  const old = new Set(previous);
  return new Set(current.filter((id) => !old.has(id)));
}

// ---- session-log provider names ----------------------------------------------------------

const SESSION_NAMES: Record<string, string> = {
  "Claude (Session)": "claude", "Codex (Session)": "codex", "Gemini (Session)": "gemini", "OpenCode (Session)": "opencode",
  "Grok Build (Session)": "grokbuild", "MiniMax Code (Session)": "mcode", "Kimi Code (Session)": "kimi",
  "WorkBuddy (Session)": "workbuddy", "CodeBuddy (Session)": "codebuddy", "Pi (Session)": "pi", "Oh My Pi (Session)": "omp",
  "Antigravity (Session)": "agy", "Copilot CLI (Session)": "copilot", "DeepSeek Harness (Session)": "dsh",
  "ZCode (Session)": "zcode", "Qoder CLI (Session)": "qoder", "Qoder CLI CN (Session)": "qoder",
};
export type ProviderLabel = { kind: "session" | "oauth"; app: string } | { kind: "unknown" } | { kind: "name"; name: string };
export function providerLabel(name: string | null | undefined): ProviderLabel {
  if (!name) return { kind: "unknown" };
  if (name === "DeepSeek Harness (OAuth)") return { kind: "oauth", app: "dsh" };
  const app = SESSION_NAMES[name];
  return app ? { kind: "session", app } : { kind: "name", name };
}

// ---- tray tab ----------------------------------------------------------------------------

export interface TrendPoint {
  date: string;
  requestCount: number;
  totalCost?: string | null;
  totalInputTokens: number;
  totalOutputTokens: number;
  totalCacheCreationTokens: number;
  totalCacheReadTokens: number;
}
export interface Bar { first: string; last: string; tokens: number; requests: number; cost: number | null }

export const pointTokens = (p: TrendPoint) => n(p.totalInputTokens) + n(p.totalOutputTokens) + n(p.totalCacheCreationTokens) + n(p.totalCacheReadTokens);

export function mergeBars(points: TrendPoint[], max = 31): Bar[] {
  const size = points.length > max ? Math.ceil(points.length / max) : 1;
  const out: Bar[] = [];
  for (let i = 0; i < points.length; i += size) {
    const g = points.slice(i, i + size);
    const costs = g.map((p) => (p.totalCost == null || p.totalCost === "" ? null : n(p.totalCost)));
    out.push({
      first: g[0].date,
      last: g[g.length - 1].date,
      tokens: g.reduce((a, p) => a + pointTokens(p), 0),
      requests: g.reduce((a, p) => a + n(p.requestCount), 0),
      cost: costs.every((c) => c === null) ? null : costs.reduce<number>((a, c) => a + (c ?? 0), 0),
    });
  }
  return out;
}

// The tray's "all" range starts at the first usage day, but never later than a day and a second
// before the end.
export function trayAllStart(firstDate: string | null, endS: number): number | null {
  if (!firstDate) return null;
  return Math.min(Math.floor(parseDay(firstDate).getTime() / 1000), endS - 86_401);
}

// ---- the custom range's calendar ---------------------------------------------------------

// Six weeks of seven days, starting on the Sunday on or before the 1st of the month.
export function monthGrid(year: number, month: number): Date[] {
  const first = new Date(year, month, 1);
  return Array.from({ length: 42 }, (_, i) => addDays(first, i - first.getDay()));
}

const sec = (d: Date) => Math.floor(d.getTime() / 1000);
const dayStart = (d: Date) => sec(midnight(d));
const dayEnd = (d: Date) => sec(new Date(d.getFullYear(), d.getMonth(), d.getDate(), 23, 59, 59));

// Days before the first usage day or after today cannot be picked.
export function dayDisabled(day: Date, firstDate: string | null, now: Date): boolean {
  if (midnight(day) > midnight(now)) return true;
  return firstDate !== null && midnight(day) < parseDay(firstDate);
}

export interface RangeDraft { start: number; end: number; editing: "start" | "end"; live: boolean }

// A click on a calendar day. Editing the start sets it to the day's 00:00 and, unless the range
// being edited already spans several days, the end to its 23:59:59, then moves on to the end;
// editing the end sets it to the day's 23:59:59, or makes the day the new start when it lies
// before the start. With a live end only the start's date changes.
export function clickDay(d: RangeDraft, day: Date, spansDays: boolean): RangeDraft {
  if (d.live) {
    const s = new Date(d.start * 1000);
    return { ...d, start: sec(new Date(day.getFullYear(), day.getMonth(), day.getDate(), s.getHours(), s.getMinutes())) };
  }
  if (d.editing === "start") return { ...d, start: dayStart(day), end: spansDays ? d.end : dayEnd(day), editing: "end" };
  if (dayEnd(day) < d.start) return { ...d, start: dayStart(day) };
  return { ...d, end: dayEnd(day) };
}

// The draft a picker opens with: the current range, or the last 720 hours for "all".
export function initialDraft(preset: string, range: { startDate: number; endDate: number }, liveEnd: boolean): RangeDraft {
  const start = preset === "all" ? range.endDate - 720 * 3600 : range.startDate;
  return { start, end: range.endDate, editing: "start", live: liveEnd };
}

// Dates are kept between the first usage day's midnight and 23:59 today.
export function clampToUsage(s: number, firstDate: string | null, now: Date): number {
  const lo = firstDate ? sec(parseDay(firstDate)) : -Infinity;
  const hi = sec(new Date(now.getFullYear(), now.getMonth(), now.getDate(), 23, 59));
  return Math.min(Math.max(s, lo), hi);
}

// ---- the "More metrics" cache-write figure ------------------------------------------------

// "N/A" when no selected app reports cache writes; a partial note when some don't or only partly.
export function cacheWriteReporting(apps: string[]): "none" | "partial" | "full" {
  if (apps.length === 0) return "full";
  if (apps.every((a) => NO_CACHE_WRITES.has(a))) return "none";
  return apps.some((a) => NO_CACHE_WRITES.has(a) || PARTIAL_CACHE_WRITES.has(a)) ? "partial" : "full";
}

// ---- heatmap selection ---------------------------------------------------------------------

// The days of a selection up to today, summed: tokens, requests, cost and the hit rate.
export function sumDays(points: TrendPoint[], first: string, last: string, today: string) {
  let tokens = 0, requests = 0, cost = 0, fresh = 0, writes = 0, reads = 0;
  for (const p of points) {
    const d = p.date.slice(0, 10);
    if (d < first || d > last || d > today) continue;
    tokens += pointTokens(p);
    requests += n(p.requestCount);
    cost += n(p.totalCost);
    fresh += n(p.totalInputTokens);
    writes += n(p.totalCacheCreationTokens);
    reads += n(p.totalCacheReadTokens);
  }
  return { tokens, requests, cost, hitRate: hitRate(fresh, writes, reads) };
}

export function daysBetween(first: string, last: string): number {
  return dayDiff(parseDay(last), parseDay(first)) + 1;
}

// ---- request-log timing tooltips -----------------------------------------------------------

export type TimingTip =
  | { kind: "routed"; duration: string; ttft: string }
  | { kind: "estimated"; duration: string; ttft: string }
  | { kind: "estimatedNoTtft"; duration: string }
  | null;
export function timingTip(r: RequestLog): TimingTip {
  const one = (ms: unknown) => decimal(n(ms) / 1000, 1);
  if (r.latencyMs == null || n(r.latencyMs) <= 0) return null;
  const proxy = !r.dataSource || r.dataSource === "proxy";
  if (proxy) return { kind: "routed", duration: one(r.latencyMs), ttft: r.firstTokenMs != null ? one(r.firstTokenMs) : "—" };
  return r.firstTokenMs != null && n(r.firstTokenMs) > 0
    ? { kind: "estimated", duration: one(r.latencyMs), ttft: one(r.firstTokenMs) }
    : { kind: "estimatedNoTtft", duration: one(r.latencyMs) };
}

// ---- the provider and model menu -----------------------------------------------------------

export interface StatEntry { name: string; count: number }
// Entries by request count, descending; the chosen one stays listed (with 0) when absent.
export function menuEntries(rows: { requestCount?: unknown }[], nameOf: (r: any) => string | null | undefined, selected: string | null): StatEntry[] {
  const out = rows.map((r) => ({ name: nameOf(r) ?? "", count: n(r.requestCount) })).sort((a, b) => b.count - a.count);
  if (selected !== null && !out.some((e) => e.name === selected)) out.push({ name: selected, count: 0 });
  return out;
}

// ---- provider and model statistics ---------------------------------------------------------

export interface StatsTiming {
  speedOutputTokens?: number; speedGenerationMs?: number; estSpeedOutputTokens?: number; estSpeedDurationMs?: number;
  firstTokenMedianMs?: number | null; estFirstTokenMedianMs?: number | null;
}
// Speed over the routed rows, else the estimate from session logs; the same for first tokens.
export function statsSpeed(r: StatsTiming): { value: number; estimated: boolean } | null {
  const measured = genericSpeed(n(r.speedOutputTokens), n(r.speedGenerationMs));
  if (measured !== undefined) return { value: measured, estimated: false };
  const est = genericSpeed(n(r.estSpeedOutputTokens), n(r.estSpeedDurationMs));
  return est !== undefined ? { value: est, estimated: true } : null;
}
export function statsFirstToken(r: StatsTiming): { ms: number; estimated: boolean } | null {
  if (n(r.firstTokenMedianMs) > 0) return { ms: n(r.firstTokenMedianMs), estimated: false };
  return n(r.estFirstTokenMedianMs) > 0 ? { ms: n(r.estFirstTokenMedianMs), estimated: true } : null;
}
