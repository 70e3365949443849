import { describe, expect, it } from "vitest";
import { countdown, creditsLine, inlineRows, subscriptionLines, tierLine, usageScriptLines, type T } from "./quota";
import { copilotQuota } from "./accountQuota";
import en from "../i18n/locales/en";

// The English texts with their placeholders filled, as the interface shows them.
const t: T = (key, values = {}) => {
  const text = key.split(".").reduce((o: any, k) => o?.[k], en) as string | undefined;
  return (text ?? key).replace(/\{\{(\w+)\}\}/g, (_, k) => String(values[k]));
};
const NOW = Date.UTC(2026, 0, 10, 12, 0, 0);
const opts = { used: false, inline: true, now: NOW, locale: "en-US" };

describe("tier lines", () => {
  it.each([
    [80.4, "5-hour 20% left", "normal"],
    [80.6, "5-hour 19% left", "warning"],
    [100, "5-hour used up", "danger"],
    [130, "5-hour used up", "danger"],
  ])("utilization %s reads %s", (u, text, tone) => {
    const l = tierLine(t, { name: "five_hour", utilization: u }, false);
    expect([l.text, l.tone]).toEqual([text, tone]);
  });

  it("shows used figures when asked", () => {
    const l = tierLine(t, { name: "seven_day", utilization: 30 }, true);
    expect([l.text, l.short, l.value]).toEqual(["Weekly 30% used", "Wk 30%", "30% used"]);
  });
});

describe("inline rows", () => {
  it("first the smallest window, then the two lowest joined by short text", () => {
    const lines = subscriptionLines(t, {
      success: true,
      tiers: [
        { name: "five_hour", utilization: 30 },
        { name: "seven_day", utilization: 90 },
        { name: "seven_day_opus", utilization: 50 },
      ],
    }, opts);
    const rows = inlineRows(lines);
    expect(rows[0].lines[0].text).toBe("5-hour 70% left");
    expect(rows[1].lines.map((l) => l.short).join(" · ")).toBe("Wk 10% · Opus 50%");
  });

  it("merges grouped tiers: the five-hour window wins in Gemini, the higher use in the Kimi months", () => {
    const lines = subscriptionLines(t, {
      success: true,
      tiers: [
        { name: "agy_gemini_weekly", utilization: 90 },
        { name: "agy_gemini_five_hour", utilization: 10 },
        { name: "kimi_monthly_total", utilization: 20 },
        { name: "kimi_monthly_code", utilization: 60 },
        { name: "seven_day_sonnet", utilization: 99 },
        { name: "made_up", utilization: 99 },
      ],
    }, opts);
    expect(lines.map((l) => l.key)).toEqual(["agy_gemini_five_hour", "kimi_monthly_code"]);
    expect(lines[0].short).toBe("Gemini 90%");
    expect(lines[0].breakdown?.items.map((i) => i.label)).toEqual(["Gemini weekly", "Gemini 5-hour", "Monthly total", "Monthly coding", "Weekly Sonnet"]);
  });

  it("shows credits inline only when a limit is used up", () => {
    const base = { success: true, creditsBalance: 100, resetCredits: { expiresAt: [null] } };
    const open = subscriptionLines(t, { ...base, tiers: [{ name: "five_hour", utilization: 10 }] }, opts);
    expect(open.map((l) => l.key)).toEqual(["five_hour", "resets"]);
    expect(open[1].breakdown?.footer?.[0].label).toBe("Credits ≈ $4");
    const out = subscriptionLines(t, { ...base, tiers: [{ name: "five_hour", utilization: 100 }] }, opts);
    expect(out.map((l) => l.key)).toEqual(["five_hour", "credits-balance", "resets"]);
  });

  it("keeps the lowest lines when one has no short text", () => {
    const lines = [
      { key: "a", text: "a", short: "a", left: 50, tone: "normal", window: 0 },
      { key: "b", text: "b", left: 5, tone: "warning", window: 1 },
      { key: "c", text: "c", short: "c", left: 10, tone: "warning", window: 2 },
    ] as any;
    expect(inlineRows(lines).map((r) => r.lines[0].key)).toEqual(["b", "c"]);
  });
});

describe("other lines", () => {
  it.each([
    [25 * 3600_000, "1d01h"], [59 * 60_000, "59m"], [90 * 60_000, "1h30m"], [-1, undefined],
  ])("a reset %s ms ahead counts down as %s", (ahead, text) => {
    expect(countdown(NOW + ahead, NOW)).toBe(text);
  });

  it.each([
    [10, "≈ <$1"], [20, "≈ $1"], [100, "≈ $4"],
  ])("credits %s print %s", (b, v) => {
    expect(creditsLine(t, b, "en-US")?.value).toBe(v);
  });
  it("no credits line without a positive balance", () => {
    expect(creditsLine(t, 0, "en-US")).toBeNull();
  });

  it("saved resets: only live ones, warning within 72 hours, a breakdown per date", () => {
    const soon = new Date(NOW + 24 * 3600_000).toISOString();
    const lines = subscriptionLines(t, {
      success: true, tiers: [], resetCredits: { expiresAt: [soon, soon, new Date(NOW - 1000).toISOString(), null] },
    }, { ...opts, inline: false });
    expect(lines).toHaveLength(1);
    expect([lines[0].text, lines[0].tone]).toEqual(["Resets left: 3", "warning"]);
    expect(lines[0].breakdown?.items.map((i) => i.value)).toEqual(["×2", "×1"]);
  });

  it.each([
    ["expired", { success: false, credentialStatus: "expired" }, ["Quota unavailable", "Sign-in expired"]],
    ["refresh pending", { success: false, credentialStatus: "refresh_pending" }, ["Quota unavailable", "Token refresh pending"]],
    ["an error", { success: false, error: "HTTP 401" }, ["Quota unavailable", "HTTP 401"]],
    ["no credentials", { success: false, credentialStatus: "not_found" }, []],
  ])("a failed quota (%s)", (_n, q, texts) => {
    expect(subscriptionLines(t, q, opts).map((l) => l.text)).toEqual(texts);
  });

  it("the manual idle line without a result", () => {
    expect(subscriptionLines(t, undefined, { ...opts, manualIdle: true })[0].text).toBe("Click refresh to query quota");
  });

  it("usage-script entries: a balance without a percentage for an unlimited total, expired plans, used only", () => {
    const lines = usageScriptLines(t, {
      success: true,
      data: [
        { planName: "Pay", total: -1, remaining: 3, unit: "USD" },
        { planName: "Old", isValid: false, invalidMessage: "expired yesterday" },
        { planName: "Meter", used: 2.5, unit: "req" },
        { planName: "Nothing" },
      ],
    }, opts);
    expect(lines.map((l) => [l.text, l.left])).toEqual([
      ["Balance 3.00 USD", Infinity],
      ["Plan expired", -1],
      ["Used: 2.50 req", Infinity],
    ]);
    expect(lines[1].detail).toBe("expired yesterday");
  });

  it("token-plan entries become tiers", () => {
    const lines = usageScriptLines(t, { success: true, data: [{ planName: "five_hour", used: 40, unit: "%", extra: '{"resetsAt":"2026-01-10T13:00:00Z"}' }] }, { ...opts, templateType: "token_plan" });
    expect(lines[0].text).toBe("5-hour 60% left");
    expect(countdown(lines[0].resetsAt, NOW)).toBe("1h00m");
  });
});

describe("Copilot entries and the panel form", () => {
  const usage = {
    copilot_plan: "individual_pro", quota_reset_date: "2026-02-01",
    quota_snapshots: {
      premium_interactions: { entitlement: 300, remaining: 120 },
      completions: { has_quota: false, entitlement: 0 },
      chat: { entitlement: 50, remaining: 45 },
    },
  };

  it("shows premium requests and chat inline with what is left of how much; completions only in the panel, as not in the plan", () => {
    const q = copilotQuota(usage);
    const inline = subscriptionLines(t, q, opts);
    expect(inline.map((l) => [l.text, l.detail])).toEqual([
      ["Credits 40% left", "Credits 40% left · 120 of 300 left"],
      ["Chat 90% left", "Chat 90% left · 45 of 50 left"],
    ]);
    const panel = subscriptionLines(t, q, { ...opts, inline: false });
    expect(panel.map((l) => [l.label, l.value])).toEqual([["Credits", "40% left"], ["Completions", "Not in your plan"], ["Chat", "90% left"]]);
  });

  it.each([
    [{ isEnabled: true, usedCredits: 12.5, monthlyLimit: 50, currency: "USD" }, "Extra Usage: $12.50 / $50.00"],
    [{ isEnabled: true, usedCredits: 3, monthlyLimit: 10, currency: "EUR" }, "Extra Usage: 3.00 / 10.00"],
    [{ isEnabled: false, usedCredits: 3, monthlyLimit: 10, currency: "USD" }, null],
  ])("extra usage %j gives the panel footer %s", (extraUsage, footer) => {
    const panel = subscriptionLines(t, { success: true, tiers: [{ name: "five_hour", utilization: 10 }], extraUsage }, { ...opts, inline: false });
    expect(panel.find((l) => l.key === "extra-usage")?.text ?? null).toBe(footer);
    expect(subscriptionLines(t, { success: true, tiers: [], extraUsage }, opts).some((l) => l.key === "extra-usage")).toBe(false);
  });

  it.each([
    ["expired", { tool: "claude" }, "Run the claude command to refresh your login"],
    ["refresh_pending", { tool: "grokbuild" }, "Run the grok command to refresh your login"],
    ["expired", { account: true }, "Sign in to this account again in Accounts"],
  ])("a %s credential in the panel says how to sign in again (%j)", (credentialStatus, o, hint) => {
    const panel = subscriptionLines(t, { success: false, credentialStatus }, { ...opts, inline: false, ...o });
    expect(panel.map((l) => l.text)).toEqual(["Quota unavailable", hint]);
    expect(subscriptionLines(t, { success: false, credentialStatus }, opts)[1].text).toBe(credentialStatus === "expired" ? "Sign-in expired" : "Token refresh pending");
  });
});
