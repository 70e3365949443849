import { describe, expect, it } from "vitest";
import type { Provider } from "../../lib/api/types";
import {
  EMPTY_DRAFT, chooseTemplate, fixInterval, fixTimeout, initialDraft, offeredTemplates, resultLine, saveProblem, scriptTemplate,
  startingCredentials, tiersAsPlans, toStored, withPlanVendor, type Draft,
} from "./logic";

const words = { defaultPlan: "Default Plan", queryFailed: "Query failed" };
const t = (k: string) => ({ "usageScript.used": "Used:", "usageScript.remaining": "Remaining:", "usageScript.expired": "Expired" })[k] ?? k;
const provider = (settingsConfig: Record<string, unknown>, meta: Record<string, unknown> = {}, extra: Partial<Provider> = {}): Provider => ({ id: "p1", name: "P", settingsConfig, meta, ...extra });

// The extractor of a template, run here only to check its arithmetic; the program runs scripts
// in the back end's engine.
function extract(code: string, response: unknown) {
  // eslint-disable-next-line no-new-func
  const config = new Function(`return ${code.replaceAll("{{baseUrl}}", "https://relay.example/v1/")};`)();
  return { url: config.request.url, result: config.extractor(response) };
}

describe("timeout and interval fields", () => {
  it.each([
    ["2.7", 2, "usageScript.timeoutInteger"],
    ["-1", 10, "usageScript.timeoutNegative"],
    ["", 10, undefined],
    ["abc", 10, undefined],
    ["30", 30, undefined],
  ])("timeout %j → %i (%s)", (raw, value, key) => {
    const f = fixTimeout(raw);
    expect(f.value).toBe(value);
    expect(f.notice?.key).toBe(key);
  });

  it.each([
    ["2000", 1440, "usageScript.intervalAdjusted"],
    ["-5", 0, "usageScript.intervalNegative"],
    ["7.9", 7, "usageScript.intervalInteger"],
    ["", 0, undefined],
    ["0", 0, undefined],
  ])("interval %j → %i (%s)", (raw, value, key) => {
    const f = fixInterval(raw);
    expect(f.value).toBe(value);
    expect(f.notice?.key).toBe(key);
    if (key === "usageScript.intervalAdjusted") expect(f.notice?.values).toEqual({ value: 1440 });
  });
});

describe("script templates", () => {
  it("NewAPI: quota 1000000 and used_quota 500000 give remaining 2, used 1, total 3 USD", () => {
    const { result } = extract(scriptTemplate("newapi", words), { success: true, data: { quota: 1_000_000, used_quota: 500_000 } });
    expect(result).toEqual({ planName: "Default Plan", remaining: 2, used: 1, total: 3, unit: "USD" });
    expect(extract(scriptTemplate("newapi", { ...words, queryFailed: "查询失败" }), { success: false }).result).toEqual({ isValid: false, invalidMessage: "查询失败" });
  });

  it("Sub2API asks the base URL without a trailing /v1 and reads quota limits", () => {
    const { url, result } = extract(scriptTemplate("sub2api", words), { planName: "pro", remaining: 4, quota: { used: 6, limit: 10 } });
    expect(url).toBe("https://relay.example/v1/usage");
    expect(result).toEqual({ isValid: true, unit: "USD", planName: "pro", remaining: 4, used: 6, total: 10 });
    expect(extract(scriptTemplate("sub2api", words), { isValid: false, status: 403 }).result).toMatchObject({ isValid: false, invalidMessage: "403" });
  });

  it("General reads balance and is_active", () => {
    expect(extract(scriptTemplate("general", words), { balance: 12.5, is_active: false }).result).toEqual({ isValid: false, remaining: 12.5, unit: "USD" });
  });
});

describe("saving", () => {
  const draft = (patch: Partial<Draft>): Draft => ({ ...EMPTY_DRAFT, enabled: true, ...patch });
  it.each([
    [draft({ templateType: "general", code: "({ request: {}, extractor: function (r) { r; } })" }), "usageScript.mustHaveReturn"],
    [draft({ templateType: "custom", code: "  " }), "usageScript.scriptEmpty"],
    [draft({ templateType: "general", code: "({ extractor: function (r) { return r; } })" }), null],
    [draft({ templateType: "general", code: "", enabled: false }), null],
    [draft({ templateType: "token_plan", code: "" }), null],
  ])("%j → %s", (d, problem) => {
    expect(saveProblem(d)).toBe(problem);
  });

  it("stores fixed numbers and only the credentials given, trimmed", () => {
    expect(toStored(draft({ templateType: "newapi", code: "return 1", timeout: "2.7", interval: "2000", accessToken: " tok ", baseUrl: "https://a.example//", codingPlanProvider: "kimi" }))).toEqual({
      enabled: true, language: "javascript", code: "return 1", timeout: 2, autoQueryInterval: 1440, templateType: "newapi", accessToken: "tok", baseUrl: "https://a.example",
    });
  });
});

describe("starting credentials", () => {
  it.each([
    ["claude", provider({ env: { ANTHROPIC_API_KEY: "k2", OPENROUTER_API_KEY: "k3", ANTHROPIC_BASE_URL: "https://c.example/" } }), "k2", "https://c.example"],
    ["claude", provider({ env: { ANTHROPIC_AUTH_TOKEN: "k1", ANTHROPIC_API_KEY: "k2" } }), "k1", ""],
    ["codex", provider({ auth: { OPENAI_API_KEY: "ck" }, config: 'model_provider = "x"\nbase_url = "https://x.example/v1/"\n' }), "ck", "https://x.example/v1"],
    ["gemini", provider({ env: { GOOGLE_API_KEY: "g", GOOGLE_GEMINI_BASE_URL: "https://g.example" } }), "g", "https://g.example"],
    ["hermes", provider({ api_key: "h", base_url: "https://h.example/" }), "h", "https://h.example"],
    ["kimi", provider({ provider: { api_key: "ki", base_url: "https://k.example" } }), "ki", "https://k.example"],
    ["pi", provider({ apiKey: "pk", baseUrl: "https://p.example", models: [{ baseUrl: "https://m.example/" }] }), "pk", "https://m.example"],
    ["workbuddy", provider({ models: [{ apiKey: "wk" }], url: "https://w.example/v1/chat/completions" }), "wk", "https://w.example/v1"],
    ["opencode", provider({ options: { apiKey: "ok", baseURL: "https://o.example" } }), "ok", "https://o.example"],
  ] as const)("%s", (app, p, apiKey, baseUrl) => {
    expect(startingCredentials(app, p)).toEqual({ apiKey, baseUrl });
  });
});

describe("offered and preselected templates", () => {
  it("Copilot cards offer only GitHub Copilot, official cards only the subscription", () => {
    expect(offeredTemplates("copilot", provider({}))).toEqual(["github_copilot"]);
    expect(offeredTemplates("claude", provider({}, { providerType: "github_copilot" }))).toEqual(["github_copilot"]);
    expect(offeredTemplates("claude", provider({}, {}, { category: "official" }))).toEqual(["official_subscription"]);
    expect(offeredTemplates("claude", provider({ env: { ANTHROPIC_BASE_URL: "https://r.example" } }))).toHaveLength(6);
  });

  it.each([
    [{}, { env: { ANTHROPIC_BASE_URL: "https://api.kimi.com/coding/" } }, "token_plan", "kimi"],
    [{}, { env: { ANTHROPIC_BASE_URL: "https://api.deepseek.com/anthropic" } }, "balance", ""],
    [{}, { env: { ANTHROPIC_BASE_URL: "https://relay.example" } }, "general", ""],
    [{ usage_script: { enabled: true, accessToken: "t", code: "" } }, { env: { ANTHROPIC_BASE_URL: "https://relay.example" } }, "newapi", ""],
    [{ usage_script: { enabled: true, templateType: "token_plan" } }, { env: { ANTHROPIC_BASE_URL: "https://relay.example" } }, "token_plan", "kimi"],
    [{ usage_script: { enabled: true, templateType: "token_plan" } }, { env: { ANTHROPIC_BASE_URL: "https://open.bigmodel.cn/api/anthropic" } }, "token_plan", "zhipu"],
  ])("meta %j with %j preselects %s %s", (meta, cfg, type, vendor) => {
    const d = initialDraft("claude", provider(cfg, meta), words);
    expect(d.templateType).toBe(type);
    expect(d.codingPlanProvider).toBe(vendor);
    if (type === "general") expect(d.code).toBe(scriptTemplate("general", words));
  });

  it("a stored script of another kind gives way to the subscription defaults, enabled for a bound account", () => {
    const meta = { usage_script: { enabled: true, templateType: "general", code: "return 1" }, authBinding: { source: "managed_account", accountId: "acc" } };
    expect(initialDraft("codex", provider({}, meta, { category: "official" }), words)).toMatchObject({ templateType: "official_subscription", enabled: true, code: "" });
    expect(initialDraft("codex", provider({}, { usage_script: meta.usage_script }, { category: "official" }), words).enabled).toBe(false);
  });

  it("choosing a template replaces the code and clears what it does not use", () => {
    const full: Draft = { ...EMPTY_DRAFT, code: "old", apiKey: "k", baseUrl: "u", accessToken: "a", userId: "i", accessKeyId: "ak", secretAccessKey: "sk", teamOrganizationId: "o", teamProjectId: "pr" };
    expect(chooseTemplate(full, "custom", words)).toMatchObject({ apiKey: "", baseUrl: "", accessToken: "", userId: "", code: scriptTemplate("custom", words) });
    expect(chooseTemplate(full, "general", words)).toMatchObject({ apiKey: "k", baseUrl: "u", accessToken: "", userId: "" });
    expect(chooseTemplate(full, "newapi", words)).toMatchObject({ apiKey: "", baseUrl: "u", accessToken: "a", userId: "i" });
    expect(chooseTemplate(full, "balance", words)).toMatchObject({ code: "", apiKey: "", accessKeyId: "" });
    const plan = chooseTemplate(full, "token_plan", words);
    expect(plan).toMatchObject({ code: "", codingPlanProvider: "kimi", apiKey: "", accessKeyId: "" });
    expect(withPlanVendor({ ...full, codingPlanProvider: "zenmux" })).toMatchObject({ apiKey: "k", baseUrl: "u", accessKeyId: "", teamProjectId: "" });
    expect(withPlanVendor({ ...full, codingPlanProvider: "volcengine" })).toMatchObject({ apiKey: "", accessKeyId: "ak", secretAccessKey: "sk" });
    expect(withPlanVendor({ ...full, codingPlanProvider: "zhipu_team" })).toMatchObject({ teamOrganizationId: "o", teamProjectId: "pr", accessKeyId: "" });
  });
});

describe("result lines", () => {
  it.each([
    [{ planName: "Pro", used: 1, total: 3, remaining: 2, unit: "USD" }, "[Pro] Used: 33.33% / Remaining: 2 USD"],
    [{ used: 40, total: 100, unit: "%" }, "Used: 40%"],
    [{ used: 1.5, unit: "USD", extra: "resets monthly" }, "Used: 1.50 USD / resets monthly"],
    [{ planName: "Old", isValid: false }, "[Old] Expired"],
    [{ isValid: false, invalidMessage: "Key revoked" }, "Key revoked"],
  ])("%j → %s", (d, line) => {
    expect(resultLine(t, d)).toBe(line);
  });

  it("coding-plan tiers become percentage plans", () => {
    expect(tiersAsPlans([{ name: "five_hour", utilization: 30 }])).toEqual([{ planName: "five_hour", unit: "%", used: 30, remaining: 70, total: 100 }]);
  });
});
