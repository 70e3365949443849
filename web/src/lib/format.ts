// Money, number, percentage, time and throughput formats: pure functions. Costs are US dollars;
// the display currency and rate come from the settings' `usageDisplay`.

export const CURRENCIES = ["USD", "CNY", "EUR", "JPY", "TWD", "TRY", "KRW", "THB"] as const;
export type Currency = (typeof CURRENCIES)[number];
const SYMBOLS: Record<Currency, string> = { USD: "$", CNY: "¥", EUR: "€", JPY: "¥", TWD: "NT$", TRY: "₺", KRW: "₩", THB: "฿" };
export const DEFAULT_RATES: Record<Exclude<Currency, "USD">, number> = {
  CNY: 6.8, EUR: 0.87, JPY: 158, TWD: 32, TRY: 48, KRW: 1325, THB: 33.5,
};
const DASH = "--";

export function readNumber(v: unknown): number | null {
  if (typeof v === "number") return Number.isFinite(v) ? v : null;
  if (typeof v === "string") {
    const n = parseFloat(v);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

const positive = (v: unknown) => {
  const n = readNumber(v);
  return n !== null && n > 0 ? n : null;
};

export interface UsageDisplay {
  currency?: string;
  exchangeRates?: Record<string, unknown>;
  autoExchangeRates?: Record<string, unknown>;
  rateSource?: string;
  rateFetchedAt?: number;
}

export function resolveCurrency(d: UsageDisplay | undefined): { currency: Currency; rate: number } {
  const currency = (CURRENCIES as readonly string[]).includes(d?.currency ?? "") ? (d!.currency as Currency) : "USD";
  if (currency === "USD") return { currency, rate: 1 };
  const manual = positive(d?.exchangeRates?.[currency]);
  const auto = positive(d?.autoExchangeRates?.[currency]);
  const rate = (d?.rateSource === "auto" ? auto ?? manual : manual) ?? DEFAULT_RATES[currency];
  return { currency, rate };
}

export function needsRateRefresh(d: UsageDisplay | undefined, now: number): boolean {
  if (d?.rateSource !== "auto") return false;
  const at = d.rateFetchedAt;
  return typeof at !== "number" || !Number.isFinite(at) || now - at >= 12 * 3600 * 1000;
}

export function fractionDigits(currency: Currency, requested: number): number {
  if (currency === "USD") return requested;
  const d = requested - (currency === "JPY" || currency === "KRW" ? 2 : 0);
  return Math.min(2, Math.max(0, d));
}

export function group(text: string): string {
  const neg = text.startsWith("-");
  const body = neg ? text.slice(1) : text;
  const [int, frac] = body.split(".");
  const g = int.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  return (neg ? "-" : "") + g + (frac !== undefined ? "." + frac : "");
}

const trimZeros = (s: string) => (s.includes(".") ? s.replace(/0+$/, "").replace(/\.$/, "") : s);

export function createMoneyFormatter(display: UsageDisplay | undefined) {
  const { currency, rate } = resolveCurrency(display);
  const symbol = SYMBOLS[currency];
  const usdFull = (value: unknown, digits: number) => {
    const n = readNumber(value);
    return n === null ? DASH : "$" + group(n.toFixed(digits));
  };
  const money = (value: unknown, digits = 2, fallback = DASH) => {
    const n = readNumber(value);
    if (n === null) return fallback;
    const amount = n * rate;
    const d = fractionDigits(currency, digits);
    const text = amount.toFixed(d);
    if (d < digits && amount !== 0 && Number(text) === 0) return symbol + String(Number(amount.toPrecision(2)));
    return symbol + group(text);
  };
  return {
    currency,
    rate,
    symbol,
    money,
    moneyCompact(value: unknown) {
      const n = readNumber(value);
      if (n === null) return DASH;
      const amount = n * rate;
      const abs = Math.abs(amount);
      if (abs < 0.01) return symbol + trimZeros(amount.toFixed(4));
      if (abs < 1) return symbol + trimZeros(amount.toFixed(3));
      return symbol + group(amount.toFixed(2));
    },
    moneyShort(value: unknown) {
      const n = readNumber(value);
      if (n === null) return DASH;
      return money(n, Math.abs(n * rate) >= 100 ? 0 : 2);
    },
    moneyTick(value: unknown) {
      return symbol + group(String(readNumber(value) ?? 0));
    },
    usdHint(value: unknown, digits = 6) {
      return currency === "USD" ? undefined : usdFull(value, digits);
    },
    moneyTitle(value: unknown, digits = 2) {
      const local = money(value, digits);
      return currency === "USD" ? local : `${local} (${usdFull(value, digits)})`;
    },
  };
}

export function percent(share: number): string {
  const p = Math.min(100, Math.max(0, share * 100));
  return (p >= 99.95 ? Math.round(p).toString() : p.toFixed(1)) + "%";
}

export function integer(value: unknown, locale = "en-US", fallback = DASH): string {
  const n = readNumber(value);
  if (n === null) return fallback;
  return Math.trunc(n).toLocaleString(locale);
}

export function compactCount(value: unknown, locale = "en-US"): string {
  const n = readNumber(value);
  if (n === null) return DASH;
  const abs = Math.abs(n);
  if (abs < 10_000) return Math.round(n).toLocaleString(locale);
  const units: [number, string][] = [[1e9, "B"], [1e6, "M"], [1e3, "K"]];
  for (let i = 0; i < units.length; i++) {
    const [size, suffix] = units[i];
    if (abs < size) continue;
    const v = Number((n / size).toPrecision(3));
    if (Math.abs(v) >= 1000 && i > 0) {
      const [bigger, biggerSuffix] = units[i - 1];
      return String(Number((n / bigger).toPrecision(3))) + biggerSuffix;
    }
    return String(v) + suffix;
  }
  return String(n);
}

export function tokenCountWords(count: number, language: string, digits = 1): string {
  if (!Number.isFinite(count) || count <= 0) return "0";
  const lang = language.toLowerCase();
  const trad = ["zh-tw", "zh-hk", "zh-mo", "zh-hant"].some((p) => lang === p || lang.startsWith(p + "-"));
  if (trad) {
    if (count >= 1e8) return (count / 1e8).toFixed(2) + " 億";
    if (count >= 1e4) return (count / 1e4).toFixed(digits) + " 萬";
    return count.toLocaleString("zh-TW");
  }
  if (lang.startsWith("zh") || lang.startsWith("ja")) {
    if (count >= 1e8) return (count / 1e8).toFixed(2) + " 亿";
    if (count >= 1e4) return (count / 1e4).toFixed(digits) + " 万";
    return count.toLocaleString(language);
  }
  if (lang.startsWith("ko")) {
    if (count >= 1e8) return (count / 1e8).toFixed(2) + "억";
    if (count >= 1e4) return (count / 1e4).toFixed(digits) + "만";
    return count.toLocaleString("ko-KR");
  }
  if (count >= 1e9) return (count / 1e9).toFixed(2) + "B";
  if (count >= 1e6) return (count / 1e6).toFixed(2) + "M";
  if (count >= 1e3) return (count / 1e3).toFixed(digits) + "K";
  return count.toLocaleString("en-US");
}

export function listSeparators(language: string) {
  const l = language.toLowerCase();
  return l.startsWith("zh") || l.startsWith("ja") ? { item: "、", clause: "；" } : { item: ", ", clause: "; " };
}

// A key and count for the texts "Just now", "{{count}} min ago", "{{count}} hr ago" and
// "{{count}} day ago".
export function relativeTime(time: number, now: number): { key: string; count: number } {
  const minutes = Math.max(0, Math.floor((now - time) / 60_000));
  if (minutes < 1) return { key: "common.justNow", count: 0 };
  if (minutes < 60) return { key: "common.minutesAgo", count: minutes };
  if (minutes < 24 * 60) return { key: "common.hoursAgo", count: Math.floor(minutes / 60) };
  return { key: "common.daysAgo", count: Math.floor(minutes / 1440) };
}

export function seconds(ms: number | null | undefined): string | undefined {
  return typeof ms === "number" && ms >= 0 ? (ms / 1000).toFixed(1) + "s" : undefined;
}

export interface LogRow {
  statusCode?: number | null;
  outputTokens?: number | null;
  latencyMs?: number | null;
  firstTokenMs?: number | null;
  dataSource?: string | null;
}

export type Throughput = { kind: "speed"; tokensPerSecond: number } | { kind: "tooFast" } | { kind: "none" };

export function throughput(row: LogRow): Throughput {
  const ok = row.statusCode == null || (row.statusCode >= 200 && row.statusCode <= 299);
  const proxy = !(typeof row.dataSource === "string" && row.dataSource !== "" && row.dataSource !== "proxy");
  const out = row.outputTokens ?? 0;
  if (proxy) {
    if (!ok || out < 100 || row.firstTokenMs == null || row.firstTokenMs < 0) return { kind: "none" };
    const gen = row.latencyMs != null ? row.latencyMs - row.firstTokenMs : null;
    if (gen == null || gen <= 0 || gen < 100 || out * 1000 > 10_000 * gen) return { kind: "tooFast" };
    return { kind: "speed", tokensPerSecond: out / (gen / 1000) };
  }
  const lat = row.latencyMs ?? 0;
  if (!ok || out < 200 || lat < 1000 || out * 1000 > 10_000 * lat) return { kind: "none" };
  return { kind: "speed", tokensPerSecond: out / (lat / 1000) };
}

export function genericSpeed(tokens: number, ms: number): number | undefined {
  return tokens > 0 && ms > 0 ? tokens / (ms / 1000) : undefined;
}

export function speedText(v: number): string {
  return v >= 1 ? Math.round(v).toString() : v.toFixed(1);
}
