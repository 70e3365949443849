// Money, number, size, percentage, time and throughput formats: pure functions. Costs are US
// dollars; the display currency and rate come from the settings' `usageDisplay`. Digits, grouping
// and the decimal mark follow the interface language, which the translation instance hands to
// `setFormatLanguage` on every switch, so a number reads as the dates beside it do.
import { localeOf } from "../i18n/languages";

export const CURRENCIES = ["USD", "CNY", "EUR", "JPY", "TWD", "TRY", "KRW", "THB"] as const;
export type Currency = (typeof CURRENCIES)[number];
const SYMBOLS: Record<Currency, string> = { USD: "$", CNY: "¥", EUR: "€", JPY: "¥", TWD: "NT$", TRY: "₺", KRW: "₩", THB: "฿" };
export const DEFAULT_RATES: Record<Exclude<Currency, "USD">, number> = {
  CNY: 6.8, EUR: 0.87, JPY: 158, TWD: 32, TRY: 48, KRW: 1325, THB: 33.5,
};
const DASH = "--";

let current = "en-US";
// The locale every formatter uses when the caller names none.
export function setFormatLanguage(language: string | null | undefined) {
  current = localeOf(language);
}
export const formatLocale = () => current;

// Building a number format loads the locale's rules; the few shapes in use are kept.
const formats = new Map<string, Intl.NumberFormat>();
function numberFormat(locale: string, options: Intl.NumberFormatOptions): Intl.NumberFormat {
  const key = locale + JSON.stringify(options);
  let f = formats.get(key);
  if (!f) formats.set(key, (f = new Intl.NumberFormat(locale, options)));
  return f;
}

// A number with exactly `digits` decimals (or up to `digits` with `trim`), grouped.
export function decimal(value: number, digits: number, locale = current, trim = false): string {
  return numberFormat(locale, { minimumFractionDigits: trim ? 0 : digits, maximumFractionDigits: digits }).format(value);
}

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

// An amount in the language's currency pattern (where the sign goes, the space, the grouping and
// the decimal mark) with the interface's own symbol: "$1,234.50" in English, "1.234,50 $" in
// German.
function currencyText(amount: number, code: Currency, options: Intl.NumberFormatOptions, locale: string): string {
  const f = numberFormat(locale, { style: "currency", currency: code, currencyDisplay: "narrowSymbol", ...options });
  return f.formatToParts(amount).map((p) => (p.type === "currency" ? SYMBOLS[code] : p.value)).join("");
}
// US dollars with `min` to `max` decimals, for figures a tool reports in dollars itself.
export function usdAmount(value: number, min: number, max: number, locale = current): string {
  return currencyText(value, "USD", { minimumFractionDigits: min, maximumFractionDigits: max }, locale);
}
const fixed = (d: number): Intl.NumberFormatOptions => ({ minimumFractionDigits: d, maximumFractionDigits: d });
const upTo = (d: number): Intl.NumberFormatOptions => ({ minimumFractionDigits: 0, maximumFractionDigits: d });

export function createMoneyFormatter(display: UsageDisplay | undefined, locale = current) {
  const { currency, rate } = resolveCurrency(display);
  const symbol = SYMBOLS[currency];
  const usdFull = (value: unknown, digits: number) => {
    const n = readNumber(value);
    return n === null ? DASH : currencyText(n, "USD", fixed(digits), locale);
  };
  const money = (value: unknown, digits = 2, fallback = DASH) => {
    const n = readNumber(value);
    if (n === null) return fallback;
    const amount = n * rate;
    const d = fractionDigits(currency, digits);
    if (d < digits && amount !== 0 && Number(amount.toFixed(d)) === 0)
      return currencyText(amount, currency, { maximumSignificantDigits: 2 }, locale);
    return currencyText(amount, currency, fixed(d), locale);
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
      if (abs < 0.01) return currencyText(amount, currency, upTo(4), locale);
      if (abs < 1) return currencyText(amount, currency, upTo(3), locale);
      return currencyText(amount, currency, fixed(2), locale);
    },
    moneyShort(value: unknown) {
      const n = readNumber(value);
      if (n === null) return DASH;
      return money(n, Math.abs(n * rate) >= 100 ? 0 : 2);
    },
    moneyTick(value: unknown) {
      return currencyText(readNumber(value) ?? 0, currency, upTo(20), locale);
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

export function percent(share: number, locale = current): string {
  const s = Math.min(1, Math.max(0, share));
  return numberFormat(locale, { style: "percent", ...fixed(s >= 0.9995 ? 0 : 1) }).format(s);
}

// A share that may be unknown; `digits` decimals, floored by the caller where it must never
// round up to a full 100.
export function percentOf(share: number | null | undefined, locale = current, dash = "—", digits = 1): string {
  return share === null || share === undefined || !Number.isFinite(share) ? dash : numberFormat(locale, { style: "percent", ...fixed(digits) }).format(share);
}

export function integer(value: unknown, locale = current, fallback = DASH): string {
  const n = readNumber(value);
  if (n === null) return fallback;
  return numberFormat(locale, { maximumFractionDigits: 0 }).format(Math.trunc(n));
}

// Large counts in the language's short words ("12.3K", "4,16 Mio.", "416万") with three
// significant digits; a language that writes thousands in full (German) gets them grouped in full
// rather than rounded to "12.300".
export function compactCount(value: unknown, locale = current): string {
  const n = readNumber(value);
  if (n === null) return DASH;
  if (Math.abs(n) < 10_000) return numberFormat(locale, { maximumFractionDigits: 0 }).format(Math.round(n));
  const parts = numberFormat(locale, { notation: "compact", maximumSignificantDigits: 3 }).formatToParts(n);
  if (!parts.some((p) => p.type === "compact")) return numberFormat(locale, { maximumFractionDigits: 0 }).format(Math.round(n));
  return parts.map((p) => p.value).join("");
}

// A byte count in binary units, the figure in the interface language: "512 B", "1.5 KB",
// "3,2 MB". `trim` drops a zero fraction ("32 KB" for a limit).
export function byteSize(bytes: number, locale = current, trim = false): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${Math.max(0, Math.round(bytes || 0))} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${decimal(v, i >= 2 ? 2 : 1, locale, trim)} ${units[i]}`;
}

export function tokenCountWords(count: number, language: string, digits = 1): string {
  if (!Number.isFinite(count) || count <= 0) return "0";
  const lang = language.toLowerCase();
  const locale = localeOf(language);
  const trad = ["zh-tw", "zh-hk", "zh-mo", "zh-hant"].some((p) => lang === p || lang.startsWith(p + "-"));
  if (trad) {
    if (count >= 1e8) return decimal(count / 1e8, 2, locale) + " 億";
    if (count >= 1e4) return decimal(count / 1e4, digits, locale) + " 萬";
    return integer(count, locale);
  }
  if (lang.startsWith("zh") || lang.startsWith("ja")) {
    if (count >= 1e8) return decimal(count / 1e8, 2, locale) + " 亿";
    if (count >= 1e4) return decimal(count / 1e4, digits, locale) + " 万";
    return integer(count, locale);
  }
  if (lang.startsWith("ko")) {
    if (count >= 1e8) return decimal(count / 1e8, 2, locale) + "억";
    if (count >= 1e4) return decimal(count / 1e4, digits, locale) + "만";
    return integer(count, locale);
  }
  if (count >= 1e9) return decimal(count / 1e9, 2, locale) + "B";
  if (count >= 1e6) return decimal(count / 1e6, 2, locale) + "M";
  if (count >= 1e3) return decimal(count / 1e3, digits, locale) + "K";
  return integer(count, locale);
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

export function seconds(ms: number | null | undefined, locale = current): string | undefined {
  return typeof ms === "number" && ms >= 0 ? decimal(ms / 1000, 1, locale) + "s" : undefined;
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

export function speedText(v: number, locale = current): string {
  return v >= 1 ? integer(Math.round(v), locale) : decimal(v, 1, locale);
}
