// The picker's search, families, order and version selector; the preset tables; the universal
// preview.
import { describe, expect, it } from "vitest";
import { compareNames } from "./collate";
import { buildRows, filterRows, groupOf, loginKind, selectorKind, trimmedHost } from "./picker";
import { relaySites } from "./relay";
import { presetsFor } from "./tables";
import { grokTomlProblem } from "../form/toolRules";
import type { ProviderPreset } from "./types";
import { codexBaseUrl, duplicateUniversal, newUniversal, universalPreview, UNIVERSAL_PRESETS } from "./universal";

describe("search", () => {
  const rows = buildRows(presetsFor("claude"));

  it("kimi coding keeps the Kimi family row and marks the two coding versions", () => {
    const found = filterRows(rows, "kimi coding");
    const kimi = found.find((r) => r.family === "kimi")!;
    expect(kimi).toBeTruthy();
    expect(kimi.matched!.map((v) => v.name)).toEqual(["Kimi For Coding", "Kimi For Coding Global"]);
  });

  it("a family matched by its name is listed whole", () => {
    const kimi = filterRows(rows, "kimi").find((r) => r.family === "kimi")!;
    expect(kimi.matched).toBeUndefined();
    expect(kimi.versions.map((v) => [v.planKey, v.regionKey])).toEqual([["payg", "cn"], ["payg", "intl"], ["coding", "cn"], ["coding", "intl"]]);
  });

  it.each([
    ["openrouter", "OpenRouter"], ["深度求索", "DeepSeek"], ["bigmodel", "Zhipu GLM"], ["openrouter.ai", "OpenRouter"],
  ])("%j finds %s", (q, name) => {
    expect(filterRows(rows, q).some((r) => r.name === name || r.versions.some((v) => v.name === name))).toBe(true);
  });

  it("terms without a dot do not match top-level suffixes", () => {
    expect(trimmedHost("api.platform.deepseek.com")).toBe("deepseek");
    expect(filterRows(rows, "com").map((r) => r.name)).not.toContain("DeepSeek");
  });
});

describe("order", () => {
  it("weight first, then names with Chinese filed by pinyin initial, numbers by value", () => {
    const names = ["Zeta", "火山", "alpha", "千问", "Beta", "模力方舟", "api10", "api9"];
    expect([...names].sort(compareNames)).toEqual(["alpha", "api9", "api10", "Beta", "火山", "模力方舟", "千问", "Zeta"]);
    const rows = buildRows([{ name: "Aaa" }, { name: "FastAIToken", weight: 100 }]);
    expect(rows.map((r) => r.name)).toEqual(["FastAIToken", "Aaa"]);
  });
});

describe("version selector", () => {
  const v = (planKey?: string, regionKey?: "cn" | "intl"): ProviderPreset => ({ name: `${planKey}-${regionKey}`, planKey, regionKey });
  it.each([
    ["every plan × region once", [v("a", "cn"), v("a", "intl"), v("b", "cn"), v("b", "intl")], "grid"],
    ["one combination missing", [v("a", "cn"), v("a", "intl"), v("b", "cn")], "plain"],
    ["only plans vary", [v("a", "cn"), v("b", "cn")], "plan"],
    ["only plans, no region", [v("a"), v("b")], "plan"],
    ["only regions vary", [v(undefined, "cn"), v(undefined, "intl")], "region"],
    ["nothing to tell them by", [v(), v()], "plain"],
  ])("%s", (_n, versions, kind) => {
    expect(selectorKind(versions)).toBe(kind);
  });
});

describe("tables", () => {
  it("Claude has its stored rows, sign-in presets in their group, and the relay rows only with origins set", () => {
    const claude = presetsFor("claude");
    expect(relaySites({})).toEqual([]);
    expect(claude).toHaveLength(144 + relaySites().length);
    const signIn = claude.filter((p) => groupOf(p) === "signIn").map((p) => p.name);
    expect(signIn).toEqual(expect.arrayContaining(["Claude Official", "GitHub Copilot", "Codex", "xAI (Grok)"]));
    expect(claude.find((p) => p.name === "Gemini Native")!.apiFormat).toBe("gemini_native");
    expect(relaySites({ VITE_RELAY_MAIN_WEB: "https://w", VITE_RELAY_MAIN_API: "https://a" }).map((s) => s.label)).toEqual(["主站"]);
  });

  it("every address in the tables is http or https", () => {
    for (const app of ["claude", "codex", "gemini"])
      for (const p of presetsFor(app))
        for (const u of [p.websiteUrl, p.apiKeyUrl, p.settingsConfig?.env?.ANTHROPIC_BASE_URL].filter(Boolean))
          expect(String(u)).toMatch(/^https?:\/\//);
  });

  it.each([
    ["codex", 143], ["gemini", 52], ["claude-desktop", 134], ["grokbuild", 53], ["opencode", 114], ["openclaw", 126], ["hermes", 125],
    ["pi", 121], ["omp", 120], ["zcode", 8], ["codebuddy", 4],
  ])("%s has %i stored rows", (app, n) => {
    expect(presetsFor(app)).toHaveLength(n + (app === "codex" ? relaySites().length : 0));
  });

  it("Pi rows carry unique tallowby- keys and an API each derived list can read", () => {
    const pi = presetsFor("pi");
    const keys = pi.map((p) => p.providerKey!);
    expect(new Set(keys).size).toBe(keys.length);
    for (const k of keys) expect(k).toMatch(/^tallowby-[a-z0-9]+(-[a-z0-9]+)*$/);
    const apis = new Set(["openai-completions", "openai-responses", "anthropic-messages", "google-generative-ai", "bedrock-converse-stream"]);
    for (const p of pi) expect(apis).toContain(p.settingsConfig!.api);
    expect(presetsFor("omp").some((p) => p.name === "Mistral AI")).toBe(false);
  });

  it("each table keeps its telling rows: OMO presets last in OpenCode, the custom template last in ZCode, sign-in first", () => {
    expect(presetsFor("opencode").slice(-13, -11).map((p) => [p.name, p.category])).toEqual([
      ["Oh My OpenCode", "omo"], ["Oh My OpenCode Slim", "omo-slim"],
    ]);
    expect(presetsFor("zcode").at(-1)).toMatchObject({ name: "Custom OpenAI-Compatible", isCustomTemplate: true });
    for (const [app, first] of [["codebuddy", "CodeBuddy Official Sign-in"], ["workbuddy", "WorkBuddy Official Sign-in"], ["kimi", "Kimi Code official sign-in"], ["copilot", "GitHub Copilot"]])
      expect(presetsFor(app)[0]).toMatchObject({ name: first, category: "official" });
    // WorkBuddy's own rows follow the derived ones and send Chat Completions.
    const wb = presetsFor("workbuddy");
    expect(wb.at(-1)!.name).toBe("llama.cpp");
    expect(new Set(wb.map((p) => p.name)).size).toBe(wb.length);
    expect(wb.find((p) => p.name === "Together AI")!.settingsConfig!.url).toBe("https://api.together.xyz/v1/chat/completions");
    // Codex talks Responses to OpenAI's own API and converts for Chat-only vendors.
    const codex = presetsFor("codex");
    expect(codex.find((p) => p.name === "OpenAI API")!.apiFormat).toBeUndefined();
    expect(codex.find((p) => p.name === "Gemini")!.apiFormat).toBe("openai_chat");
    // Claude Desktop rows that need routing start in mapping mode.
    expect(presetsFor("claude-desktop").find((p) => p.name === "Gemini Native")!.mode).toBe("proxy");
  });

  it("every address in the other tables is empty or http(s), and Grok Build rows fail their checks until filled", () => {
    const urls = (p: any) => [p.websiteUrl, p.apiKeyUrl, p.settingsConfig?.baseUrl, p.settingsConfig?.base_url, p.settingsConfig?.options?.baseURL, p.settingsConfig?.url];
    for (const app of ["opencode", "openclaw", "hermes", "pi", "zcode", "codebuddy", "workbuddy", "kimi", "qoder", "copilot", "mcode", "dsh"])
      for (const p of presetsFor(app)) for (const u of urls(p).filter(Boolean)) expect(String(u)).toMatch(/^https?:\/\/[^/]/);
    expect(grokTomlProblem(presetsFor("grokbuild").find((p) => p.name === "xAI (Grok)")!.settingsConfig!.config)).toEqual({ key: "providerForm.grok.missing", values: { field: "model" } });
  });
});

describe("universal providers", () => {
  it.each([
    ["https://gw.example/v1/", "https://gw.example/v1"],
    ["https://gw.example/api", "https://gw.example/api/v1"],
    ["https://gw.example//", "https://gw.example/v1"],
  ])("Codex base_url of %s", (url, expected) => {
    expect(codexBaseUrl(url)).toBe(expected);
    const u = { ...newUniversal(UNIVERSAL_PRESETS[0], "id", 1), baseUrl: url, apiKey: "k" };
    expect(universalPreview(u).codex.config).toContain(`base_url = "${expected}"`);
  });

  it("the preview fills missing models with the defaults", () => {
    const u = { ...newUniversal(UNIVERSAL_PRESETS[0], "id", 1), baseUrl: "https://g/", apiKey: "k", models: { claude: { model: " " } } };
    const p = universalPreview(u);
    expect(p.claude.env).toMatchObject({ ANTHROPIC_BASE_URL: "https://g", ANTHROPIC_AUTH_TOKEN: "k", ANTHROPIC_MODEL: "claude-sonnet-5" });
    expect(p.gemini.env).toEqual({ GOOGLE_GEMINI_BASE_URL: "https://g", GEMINI_API_KEY: "k", GEMINI_MODEL: "gemini-3.6-flash" });
    expect(p.codex.config).toContain('model_reasoning_effort = "high"');
  });

  it("a duplicate gets a new id, \" copy\" and a new time", () => {
    const u = { ...newUniversal(UNIVERSAL_PRESETS[0], "a", 1), name: "N" };
    expect(duplicateUniversal(u, "b", 2)).toMatchObject({ id: "b", name: "N copy", createdAt: 2 });
  });
});

describe("sign-in presets", () => {
  it.each([
    [{ name: "x", providerType: "github_copilot" }, "claude", "github"],
    [{ name: "x", providerType: "codex_oauth" }, "claude", "chatgpt"],
    [{ name: "x", category: "official" }, "codex", "chatgpt"],
    [{ name: "x", category: "official" }, "agy", "google"],
    [{ name: "x", category: "official" }, "dsh", "deepseek"],
    [{ name: "x", category: "official" }, "claude-desktop", "claude"],
  ])("%j on %s signs in with %s", (p, app, kind) => {
    expect(loginKind(p as any, app)).toBe(kind);
  });
});
