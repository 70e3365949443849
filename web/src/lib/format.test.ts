import { describe, expect, it } from "vitest";
import { compactCount, createMoneyFormatter, percent, relativeTime, resolveCurrency, throughput, tokenCountWords, integer, seconds } from "./format";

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
