import { describe, expect, it } from "vitest";
import { localeOf } from "../i18n/languages";
import { byteSize, compactCount, createMoneyFormatter, decimal, percent, percentOf, relativeTime, resolveCurrency, setFormatLanguage, throughput, tokenCountWords, integer, seconds } from "./format";

describe("money", () => {
  it.each([
    ["a tiny yen amount keeps two significant digits", { currency: "JPY", exchangeRates: { JPY: 158 }, rateSource: "manual" }, 0.0004, 2, "¥0.063"],
    ["dollars are grouped with two digits", { currency: "USD" }, 1234.5, 2, "$1,234.50"],
    ["yen drop two digits", { currency: "JPY" }, 10, 2, "¥1,580"],
    ["no value gives the fallback", { currency: "USD" }, "abc", 2, "--"],
    ["a numeric string counts", { currency: "EUR", exchangeRates: { EUR: 1 } }, "2.5", 2, "€2.50"],
  ])("%s", (_n, display, value, digits, expected) => {
    expect(createMoneyFormatter(display).money(value, digits)).toBe(expected);
  });

  it.each([
    ["a manual rate of 0 falls back to the default", { currency: "CNY", exchangeRates: { CNY: 0 } }, 6.8],
    ["a negative manual rate falls back", { currency: "CNY", exchangeRates: { CNY: -2 } }, 6.8],
    ["auto prefers the fetched rate", { currency: "CNY", rateSource: "auto", autoExchangeRates: { CNY: 7.1 }, exchangeRates: { CNY: 7 } }, 7.1],
    ["auto without a fetched rate uses the manual one", { currency: "CNY", rateSource: "auto", exchangeRates: { CNY: 7 } }, 7],
    ["an unknown source reads as manual", { currency: "CNY", rateSource: "x", autoExchangeRates: { CNY: 7.1 } }, 6.8],
    ["an unknown currency is dollars", { currency: "GBP" }, 1],
  ])("%s", (_n, display, rate) => {
    expect(resolveCurrency(display).rate).toBe(rate);
  });

  it("moneyShort drops decimals from 100 up", () => {
    const m = createMoneyFormatter({ currency: "CNY", exchangeRates: { CNY: 1 } });
    expect(m.moneyShort(150)).toBe("¥150");
    expect(m.moneyShort(99)).toBe("¥99.00");
  });

  it("moneyCompact, moneyTick and the dollar hints", () => {
    const usd = createMoneyFormatter({ currency: "USD" });
    expect(usd.moneyCompact(0.00123)).toBe("$0.0012");
    expect(usd.moneyCompact(0.5)).toBe("$0.5");
    expect(usd.moneyCompact(1234)).toBe("$1,234.00");
    expect(usd.usdHint(1)).toBeUndefined();
    const cny = createMoneyFormatter({ currency: "CNY", exchangeRates: { CNY: 2 } });
    expect(cny.moneyTick(1000)).toBe("¥1,000");
    expect(cny.moneyTitle(1)).toBe("¥2.00 ($1.00)");
  });
});

describe("numbers", () => {
  it.each([
    [0.9996, "100%"], [0.5, "50.0%"], [1.5, "100%"], [-1, "0.0%"],
  ])("percent(%s) = %s", (v, e) => expect(percent(v)).toBe(e));

  it.each([
    [12_345, "12.3K"], [9_999, "9,999"], [999_999_999, "1B"], [999_999, "1M"], [2_500_000_000, "2.5B"], ["x", "--"],
  ])("compactCount(%s) = %s", (v, e) => expect(compactCount(v, "en-US")).toBe(e));

  it.each([
    [123_456, "zh", "12.3 万"], [123_456, "ko", "12.3만"], [123_456, "en", "123.5K"], [123_456, "zh-HK", "12.3 萬"],
    [250_000_000, "ja", "2.50 亿"], [0, "en", "0"], [NaN, "en", "0"],
  ])("tokenCountWords(%s, %s) = %s", (v, lang, e) => expect(tokenCountWords(v, lang)).toBe(e));

  it("integer truncates toward zero", () => {
    expect(integer(-12345.9)).toBe("-12,345");
    expect(integer(undefined)).toBe("--");
  });

  it.each([
    [0, "common.justNow", 0], [59_000, "common.justNow", 0], [5 * 60_000, "common.minutesAgo", 5],
    [3 * 3600_000, "common.hoursAgo", 3], [49 * 3600_000, "common.daysAgo", 2], [-60_000, "common.justNow", 0],
  ])("relativeTime after %s ms", (elapsed, key, count) => {
    expect(relativeTime(1_000_000_000 - elapsed, 1_000_000_000)).toEqual({ key, count });
  });

  it("seconds", () => {
    expect(seconds(1234)).toBe("1.2s");
    expect(seconds(-1)).toBeUndefined();
  });
});

describe("throughput", () => {
  it.each([
    ["a proxy row", { outputTokens: 500, latencyMs: 2_100, firstTokenMs: 100 }, { kind: "speed", tokensPerSecond: 250 }],
    ["a failed row", { statusCode: 500, outputTokens: 500, latencyMs: 2_100, firstTokenMs: 100 }, { kind: "none" }],
    ["few tokens", { outputTokens: 99, latencyMs: 2_100, firstTokenMs: 100 }, { kind: "none" }],
    ["generation under 100 ms", { outputTokens: 500, latencyMs: 150, firstTokenMs: 100 }, { kind: "tooFast" }],
    ["over 10,000 tokens a second", { outputTokens: 5_000, latencyMs: 400, firstTokenMs: 100 }, { kind: "tooFast" }],
    ["no first token time", { outputTokens: 500, latencyMs: 2_000 }, { kind: "none" }],
    ["a session-log row", { dataSource: "session", outputTokens: 400, latencyMs: 2_000 }, { kind: "speed", tokensPerSecond: 200 }],
    ["a short session-log row", { dataSource: "session", outputTokens: 400, latencyMs: 900 }, { kind: "none" }],
  ])("%s", (_n, row, expected) => {
    expect(throughput(row)).toEqual(expected);
  });
});

describe("numbers in the interface language", () => {
  // One row per figure the pages show; the columns are English, German and Simplified Chinese.
  // German sets its units apart with a no-break space, so a figure never wraps from its unit.
  const money = (lang: string) => createMoneyFormatter({ currency: "USD" }, localeOf(lang));
  const yuan = (lang: string) => createMoneyFormatter({ currency: "CNY", exchangeRates: { CNY: 1 } }, localeOf(lang));
  const rows: [string, (lang: string) => string, string, string, string][] = [
    ["a count", (l) => integer(1_234_569, localeOf(l)), "1,234,569", "1.234.569", "1,234,569"],
    ["a compact millions count", (l) => compactCount(4_160_000, localeOf(l)), "4.16M", "4,16\u00a0Mio.", "416万"],
    ["a compact thousands count", (l) => compactCount(12_345, localeOf(l)), "12.3K", "12.345", "1.23万"],
    ["a small count", (l) => compactCount(9_999, localeOf(l)), "9,999", "9.999", "9,999"],
    ["dollars", (l) => money(l).money(1234.5, 2), "$1,234.50", "1.234,50\u00a0$", "$1,234.50"],
    ["a small amount", (l) => money(l).moneyCompact(0.00123), "$0.0012", "0,0012\u00a0$", "$0.0012"],
    ["yuan", (l) => yuan(l).money(13.64, 2), "¥13.64", "13,64\u00a0¥", "¥13.64"],
    ["a tooltip with the dollar figure", (l) => createMoneyFormatter({ currency: "EUR", exchangeRates: { EUR: 2 } }, localeOf(l)).moneyTitle(1.5), "€3.00 ($1.50)", "3,00\u00a0€ (1,50\u00a0$)", "€3.00 ($1.50)"],
    ["a share", (l) => percent(0.5, localeOf(l)), "50.0%", "50,0\u00a0%", "50.0%"],
    ["an unknown share", (l) => percentOf(null, localeOf(l)), "—", "—", "—"],
    ["a backup size", (l) => byteSize(3.25 * 1024 * 1024, localeOf(l)), "3.3 MB", "3,3 MB", "3.3 MB"],
    ["a size limit", (l) => byteSize(32 * 1024, localeOf(l), true), "32 KB", "32 KB", "32 KB"],
    ["a duration", (l) => seconds(1234, localeOf(l))!, "1.2s", "1,2s", "1.2s"],
    ["a decimal", (l) => decimal(1.5, 2, localeOf(l)), "1.50", "1,50", "1.50"],
  ];
  it.each(rows)("%s", (_name, render, en, de, zh) => {
    expect([render("en"), render("de"), render("zh")]).toEqual([en, de, zh]);
  });

  it("the formatters follow the language the interface switched to", () => {
    try {
      setFormatLanguage("de");
      expect([integer(1234), compactCount(4_160_000), byteSize(1536), createMoneyFormatter({ currency: "USD" }).money(2)]).toEqual(["1.234", "4,16\u00a0Mio.", "1,5 KB", "2,00\u00a0$"]);
      setFormatLanguage("zh");
      expect(compactCount(4_160_000)).toBe("416万");
    } finally {
      setFormatLanguage("en");
    }
  });
});
