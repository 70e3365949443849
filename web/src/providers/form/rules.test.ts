// The form's rules as tables: soft issues, key rules, tool limits, aggregation rows, endpoint
// checks and order, model-fetch errors, conflict answers and outside text changes.
import { describe, expect, it } from "vitest";
import { accountProblem, cardAuthProvider } from "./accounts";
import { piProblem } from "./pi";
import { desktopDirectProblem, desktopRoutesProblem, routesFromMeta, routesToMeta } from "./claudeDesktop";
import { normaliseStackRows, withAuthField, withRoleModel } from "./claudeEnv";
import { envToText, qoderEdition, readEndpoint, textToEnv, withWireApiResponses, writeEndpoint } from "./configFields";
import { applyResults, checkNewUrl, endpointDiff, fastest, latencyTone, sortByLatency } from "./endpoints";
import { catalogueLimits, catalogueModelId, fetchErrorKey, fetchFormat, mergeLimits } from "./models";
import { buildProvider, parseLiveEditConflict, rewriteSuggestedDefaults, softIssues } from "./submit";
import { mapByAnchor, middleChange } from "./textSync";
import { agyModelProblem, agyModelsProblem, codebuddyProblem, kimiProblem, workbuddyProblem, copilotModelsProblem, opencodeNewProblem, zcodeProblem, costMultiplierProblem, grokTomlProblem, overridesProblem, providerKeyProblem } from "./toolRules";

const keys = (ps: { key: string }[]) => ps.map((p) => p.key);

describe("soft issues", () => {
  it.each([
    ["a Claude card with only a name misses endpoint and key", { app: "claude", name: "x", endpoint: "", apiKey: "" }, ["providerForm.soft.endpoint", "providerForm.soft.apiKey"]],
    ["no name comes after template values", { app: "codex", name: " ", endpoint: "u", apiKey: "k", missingTemplateLabels: ["Region"] }, ["providerForm.soft.fillTemplate", "providerForm.soft.name"]],
    ["official cards need neither", { app: "claude", name: "x", category: "official", endpoint: "", apiKey: "" }, []],
    ["cloud cards need neither", { app: "gemini", name: "x", category: "cloud_provider", endpoint: "", apiKey: "" }, []],
    ["agy needs no endpoint", { app: "agy", name: "x", endpoint: "", apiKey: "" }, ["providerForm.soft.apiKey"]],
    ["a managed account needs no key", { app: "claude", name: "x", endpoint: "u", apiKey: "", managedAccount: true }, []],
    ["other tools are not asked", { app: "opencode", name: "x", endpoint: "", apiKey: "" }, []],
    ["an aggregation card without models", { app: "claude", name: "x", endpoint: "u", apiKey: "k", aggregation: true, aggregationModels: 0 }, ["providerForm.soft.emptyStack"]],
  ])("%s", (_n, ctx, expected) => {
    expect(keys(softIssues(ctx as any))).toEqual(expected);
  });
});

describe("provider keys", () => {
  it.each([
    ["opencode", "my-provider-2", [], null],
    ["opencode", "my--provider", [], "providerForm.key.invalid"],
    ["opencode", "-provider", [], "providerForm.key.invalid"],
    ["opencode", "provider-", [], "providerForm.key.invalid"],
    ["openclaw", "My-Provider", [], "providerForm.key.invalid"],
    ["hermes", "", [], "providerForm.key.required"],
    ["hermes", "taken", ["taken"], "providerForm.key.duplicate"],
    ["zcode", "team:east_1", [], null],
    ["zcode", "team east", [], "providerForm.key.invalidZcode"],
  ])("%s key %j", (app, key, taken, expected) => {
    expect(providerKeyProblem(app, { key, taken })?.key ?? null).toBe(expected);
  });

  it("a key in the tool's file cannot change, and the loading state comes first", () => {
    expect(providerKeyProblem("opencode", { key: "new", taken: [], locked: true, original: "old" })?.key).toBe("providerForm.key.locked");
    expect(providerKeyProblem("opencode", { key: "old", taken: [], locked: true, original: "old" })).toBeNull();
    expect(providerKeyProblem("opencode", { key: "-", taken: [], loading: true })?.key).toBe("providerForm.key.loading");
  });
});

describe("Antigravity model limits", () => {
  it.each([
    [{ id: "m", contextWindow: 12000, maxOutput: 8000 }, "providerForm.agy.contextTwice"],
    [{ id: "m", contextWindow: 16000, maxOutput: 8000 }, null],
    [{ id: "m", maxOutput: 8000 }, "providerForm.agy.outputNeedsContext"],
    [{ id: "m", contextWindow: "1.5" }, "providerForm.agy.positive"],
    [{ id: "m", contextWindow: 0 }, "providerForm.agy.positive"],
    [{ id: "unknown-model" }, "providerForm.agy.unknownNeedsContext"],
  ])("%j", (model, reason) => {
    const p = agyModelProblem(model as any);
    expect(p?.values?.reasonKey ?? null).toBe(reason);
    if (p) expect(p.values?.model).toBe(model.id);
  });
});

describe("Antigravity gateway models", () => {
  it.each([
    [{ models: ["m"], modelOptions: { m: { maxTokens: 12000, maxOutputTokens: 8000 } } }, "providerForm.agy.contextTwice"],
    [{ models: ["gemini-4-argon"] }, null],
    [{ models: ["custom-x"] }, "providerForm.agy.unknownNeedsContext"],
    [{ models: [] }, null],
  ])("%j", (gateway, reason) => {
    expect(agyModelsProblem({ gateway })?.values?.reasonKey ?? null).toBe(reason);
  });
});

describe("Grok Build config.toml", () => {
  const good = `[models]\ndefault = "g"\n[model.g]\nmodel = "grok"\nbase_url = "https://x"\nname = "G"\napi_backend = "chat"\nenv_key = "K"\ncontext_window = 1000\n`;
  it.each([
    ["valid", good, null],
    ["empty", "  ", "providerForm.grok.empty"],
    ["syntax", "[models", "providerForm.grok.syntax"],
    ["no default", good.replace('default = "g"', 'default = "h"'), "providerForm.grok.noDefault"],
    ["missing field", good.replace('api_backend = "chat"\n', ""), "providerForm.grok.missing"],
    ["no key", good.replace('env_key = "K"\n', ""), "providerForm.grok.noKey"],
    ["zero window", good.replace("1000", "0"), "providerForm.grok.contextWindow"],
    ["text window", good.replace("1000", '"1000"'), "providerForm.grok.contextWindow"],
  ])("%s", (_n, text, expected) => {
    expect(grokTomlProblem(text)?.key ?? null).toBe(expected);
  });
  it("names the missing field", () => {
    expect(grokTomlProblem(good.replace('base_url = "https://x"\n', ""))?.values).toEqual({ field: "base_url" });
  });
});

describe("local routing values", () => {
  it.each([["", null], ["0", null], ["1000", null], ["0.5", null], ["1000.1", "x"], ["-1", "x"], ["abc", "x"], ["1e3", "x"]])("multiplier %j", (v, bad) => {
    expect(!!costMultiplierProblem(v)).toBe(!!bad);
  });
  it("overrides must be JSON objects; the header error is named", () => {
    expect(overridesProblem('{"a":1}', "")).toBeNull();
    expect(overridesProblem("{", "")?.values?.errorKey).toBe("providerForm.routing.headersError");
    expect(overridesProblem("", "[1]")?.values?.errorKey).toBe("providerForm.routing.bodyError");
  });
});

describe("Claude env", () => {
  it.each([
    ["glm-5[1M] ", [{ model: "glm-5[1M] " }], [{ model: "glm-5", oneM: true }]],
    ["m and m[1m] merge with 1M", [{ model: "m", displayName: "" }, { model: "m[1m]", displayName: "M" }], [{ model: "m", displayName: "M", oneM: true }]],
    ["empty rows go", [{ model: "  " }, { model: "a", displayName: " A " }], [{ model: "a", displayName: "A", oneM: false }]],
    ["first display name wins", [{ model: "a", displayName: "A" }, { model: "a", displayName: "B" }], [{ model: "a", displayName: "A", oneM: false }]],
  ])("aggregation rows: %s", (_n, rows, expected) => {
    expect(normaliseStackRows(rows as any)).toEqual(expected);
  });

  it("role models write their variable and _NAME, empty deletes, small-fast always goes", () => {
    let env: Record<string, unknown> = { ANTHROPIC_SMALL_FAST_MODEL: "old" };
    env = withRoleModel(env, "sonnet", "s-1", "Sonnet X");
    expect(env).toEqual({ ANTHROPIC_DEFAULT_SONNET_MODEL: "s-1", ANTHROPIC_DEFAULT_SONNET_MODEL_NAME: "Sonnet X" });
    env = withRoleModel(env, "sonnet", "", "");
    expect(env).toEqual({});
    expect(withRoleModel({}, "subagent", "x")).toEqual({ CLAUDE_CODE_SUBAGENT_MODEL: "x" });
  });

  it("changing the auth field moves the key", () => {
    expect(withAuthField({ ANTHROPIC_AUTH_TOKEN: "k", X: 1 }, "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY")).toEqual({ ANTHROPIC_API_KEY: "k", X: 1 });
  });

  it("the Codex endpoint lives in config.toml's base_url", () => {
    const cfg = { config: 'model = "m"\n[model_providers.custom]\nbase_url = "https://a"\nwire_api = "responses"\n' };
    const next = writeEndpoint("codex", cfg, "https://b/v1");
    expect(readEndpoint("codex", next)).toBe("https://b/v1");
    expect(next.config).toContain('wire_api = "responses"');
  });
});

describe("endpoints", () => {
  const listed = ["https://a.example/v1"];
  it.each([
    ["", "empty"],
    ["not a url", "invalid"],
    ["ftp://a.example", "scheme"],
    ["https://a.example/v1/", "exists"],
    ["  https://a.example/v1//  ", "exists"],
    ["https://b.example", null],
  ])("adding %j", (url, problem) => {
    expect(checkNewUrl(url, listed)).toBe(problem);
  });

  it("sorts by latency with untested last, then by URL; colours by threshold", () => {
    const sorted = sortByLatency([
      { url: "https://c" }, { url: "https://b", latency: 500 }, { url: "https://a" }, { url: "https://d", latency: 120 },
    ]);
    expect(sorted.map((e) => e.url)).toEqual(["https://d", "https://b", "https://a", "https://c"]);
    expect([299, 300, 799, 800].map(latencyTone)).toEqual(["green", "amber", "amber", "red"]);
  });

  it("applies results: rounded, missing ones marked, fastest chosen", () => {
    const next = applyResults([{ url: "https://a" }, { url: "https://b" }, { url: "https://c" }], [
      { url: "https://a/", latency: 410.6 }, { url: "https://b", latency: 90.2 },
    ], "No result returned");
    expect(next.map((e) => [e.latency, e.error])).toEqual([[411, null], [90, null], [null, "No result returned"]]);
    expect(fastest(next)).toBe("https://b");
  });

  it("saves only the difference", () => {
    expect(endpointDiff(["https://a", "https://b/"], ["https://b", "https://c"])).toEqual({ add: ["https://a"], remove: ["https://c"] });
  });
});

describe("model fetching", () => {
  it.each([
    ["HTTP 401 Unauthorized", "invalidKey"], ["API_KEY_INVALID", "invalidKey"], ["HTTP 403", "invalidKey"],
    ["All candidates failed", "noEndpoint"], ["HTTP 404", "noEndpoint"], ["HTTP 405", "noEndpoint"],
    ["operation timed out", "timeout"], ["Timeout after 10s", "timeout"], ["Failed to parse body", "unsupported"], ["boom", "failed"],
  ])("%j maps to %s", (text, key) => {
    expect(fetchErrorKey(text)).toBe(`providerForm.models.${key}`);
  });
  it("format ids", () => {
    expect(fetchFormat("claude", "gemini_native", undefined)).toBe("google-generative-ai");
    expect(fetchFormat("claude", "anthropic", "ANTHROPIC_API_KEY")).toBe("anthropic-messages");
    expect(fetchFormat("claude", "anthropic", "ANTHROPIC_AUTH_TOKEN")).toBe("anthropic");
  });
});

describe("public catalogue limits", () => {
  it.each([
    ["openai/gpt-4o:free", "gpt-4o"], ["GPT-4O", "gpt-4o"], ["claude-sonnet-4[1M]", "claude-sonnet-4"], ["vendor/model@2025", "model-2025"], [" m ", "m"],
  ])("%j reads as %j", (raw, id) => expect(catalogueModelId(raw)).toBe(id));
  it("takes positive whole limits, the first vendor's entry winning, and skips malformed members", () => {
    const doc = {
      a: { models: { "X-1": { limit: { context: 1000, output: 100 } }, y: { limit: { context: -1, output: 1.5 } }, z: { cost: {} } } },
      b: { models: { "x-1": { limit: { context: 5 } }, w: { limit: { output: 50 } } } },
      c: null, d: { models: [1] },
    };
    expect(catalogueLimits(doc)).toEqual({ "x-1": { contextWindow: 1000, maxOutput: 100 }, w: { contextWindow: undefined, maxOutput: 50 } });
    expect(catalogueLimits("not json")).toEqual({});
  });
  it("prefers the provider, then the preset, then the catalogue by normalised id", () => {
    const r = mergeLimits(["a", "b", "C:free", "d"], [
      ["provider", { a: { contextWindow: 1 } }], ["preset", { a: { contextWindow: 2 }, b: { maxOutput: 3 } }], ["catalogue", { a: { contextWindow: 9 }, c: { contextWindow: 4 } }, true],
    ]);
    expect(r.limits).toEqual({ a: { contextWindow: 1 }, b: { maxOutput: 3 }, "C:free": { contextWindow: 4 } });
    expect(r.from).toEqual({ a: "provider", b: "preset", "C:free": "catalogue" });
  });
});

describe("Qoder edition", () => {
  it.each([
    [{ qoderEdition: "cn", language: "en" }, "en", "cn"], [{ qoderEdition: "global", language: "zh" }, "zh", "global"],
    [{ language: "zh-TW" }, "en", "cn"], [{ language: "ja" }, "zh", "global"], [{}, "zh", "cn"], [undefined, "en", "global"],
    [{ qoderEdition: "other", language: "en" }, "en", "global"],
  ])("%j with interface %s → %s", (settings, ui, edition) => expect(qoderEdition(settings as any, ui)).toBe(edition));
});

describe("submission", () => {
  it("trims, drops empty values and keeps custom endpoints only on add", () => {
    const values = { name: " N ", websiteUrl: " ", notes: " n ", icon: "", iconColor: "" };
    const meta = { custom_endpoints: { u: { url: "u" } }, apiFormat: "", stackModels: [] };
    expect(buildProvider({ id: "i", values, settingsConfig: {}, meta, adding: false })).toEqual({ id: "i", name: "N", notes: "n", settingsConfig: {} });
    expect(buildProvider({ id: "i", values, settingsConfig: {}, meta, adding: true, preset: { id: "P", category: "aggregator" } })).toMatchObject({
      category: "aggregator", presetId: "P", meta: { custom_endpoints: { u: { url: "u" } } },
    });
  });

  it.each([
    ['{"code":"LIVE_EDIT_CONFLICT","keys":["env.A","model"]}', ["env.A", "model"]],
    ['Error: {"code":"LIVE_EDIT_CONFLICT","keys":["x"]}', ["x"]],
    ["LIVE_EDIT_CONFLICT but not JSON", null],
    ['{"code":"OTHER","keys":["x"]}', null],
    ['{"code":"LIVE_EDIT_CONFLICT"}', null],
    ["some other failure", null],
  ])("conflict answer %j", (text, expected) => {
    expect(parseLiveEditConflict(text)).toEqual(expected);
  });
});

describe("outside text changes", () => {
  it("replace only the differing middle", () => {
    expect(middleChange('{"a": 1, "b": 2}', '{"a": 1, "b": 3}')).toEqual({ from: 14, to: 15, insert: "3" });
    expect(middleChange("same", "same")).toBeNull();
  });
  it("map the cursor by unique text after it, else before it", () => {
    const old = '{\n  "key": "abc",\n  "other": 1\n}';
    const pos = old.indexOf('"other"');
    const next = '{\n  "key": "a much longer value",\n  "other": 1\n}';
    expect(mapByAnchor(old, next, pos)).toBe(next.indexOf('"other"'));
    // Text after the cursor repeats, so the text before it decides.
    expect(mapByAnchor("A-x-x", "BB A-x-x-x-x", 1)).toBe(4);
    expect(mapByAnchor("aaaa", "aaaaaa", 2)).toBeNull();
  });
});

describe("Claude Desktop", () => {
  it.each([
    [[], "providerForm.desktop.needOne"],
    [[{ routeId: "", model: "" }], "providerForm.desktop.needOne"],
    [[{ routeId: "claude-sonnet-5", model: "" }], "providerForm.desktop.rowIncomplete"],
    [[{ routeId: "", model: "glm-5" }], "providerForm.desktop.rowIncomplete"],
    [[{ routeId: "claude-sonnet-5", model: "glm-5" }, { routeId: "", model: "" }], null],
  ])("mapping rows %j", (rows, expected) => {
    expect(desktopRoutesProblem(rows)?.key ?? null).toBe(expected);
  });
  it("direct models must be Claude Desktop's own ids", () => {
    expect(desktopDirectProblem({ ANTHROPIC_DEFAULT_SONNET_MODEL: "claude-sonnet-5" })).toBeNull();
    expect(desktopDirectProblem({ ANTHROPIC_DEFAULT_OPUS_MODEL: "glm-5" })?.key).toBe("providerForm.desktop.directIds");
  });
  it("rows become the route map and back", () => {
    const rows = [{ routeId: " claude-opus-5 ", model: " m ", label: "", oneM: true }, { routeId: "claude-haiku-4-5", model: "" }];
    const meta = routesToMeta(rows);
    expect(meta).toEqual({ "claude-opus-5": { model: "m", supports1m: true } });
    expect(routesFromMeta(meta)).toEqual([{ routeId: "claude-opus-5", model: "m", label: "", oneM: true }]);
  });
});

describe(".env text", () => {
  it("parses KEY=VALUE lines, skipping comments and blanks, unquoting values", () => {
    expect(textToEnv('# c\nGEMINI_API_KEY="k=1"\n\nGOOGLE_GEMINI_BASE_URL = https://g\nbad line\n=x')).toEqual({ GEMINI_API_KEY: "k=1", GOOGLE_GEMINI_BASE_URL: "https://g" });
    expect(textToEnv(envToText({ A: "1", B: "two" }))).toEqual({ A: "1", B: "two" });
  });
});

describe("smaller tools", () => {
  it.each([
    ["opencode without a package", () => opencodeNewProblem({ models: { m: {} } }), "providerForm.opencode.needPackage"],
    ["opencode without models", () => opencodeNewProblem({ npm: "@ai-sdk/x", models: {} }), "providerForm.opencode.needModel"],
    ["opencode complete", () => opencodeNewProblem({ npm: "@ai-sdk/x", models: { m: {} } }), null],
    ["copilot without models", () => copilotModelsProblem({ models: [] }), "providerForm.copilot.needModel"],
    ["copilot duplicate", () => copilotModelsProblem({ models: [{ id: "a" }, { id: "a" }] }), "providerForm.copilot.duplicateModel"],
    ["codebuddy bad URL", () => codebuddyProblem({ url: "ftp://x", models: [] }), "providerForm.codebuddy.url"],
    ["codebuddy padded id", () => codebuddyProblem({ url: "https://x/v1/chat/completions", models: [{ id: " m" }] }), "providerForm.codebuddy.modelSpace"],
    ["codebuddy id of another card", () => codebuddyProblem({ url: "https://x", models: [{ id: "m" }] }, ["m"]), "providerForm.codebuddy.modelTaken"],
    ["zcode without base URL", () => zcodeProblem({ options: { apiKey: "k" } }, true), "providerForm.zcode.baseUrl"],
    ["zcode without key", () => zcodeProblem({ options: { baseURL: "https://z" } }, true), "providerForm.zcode.apiKey"],
    ["kimi without a type", () => kimiProblem({ provider: {}, models: {} }), "providerForm.kimi.incomplete"],
    ["kimi with a zero context", () => kimiProblem({ provider: { type: "openai" }, models: { "k/m": { model: "m", max_context_size: 0 } } }), "providerForm.kimi.incomplete"],
    ["kimi complete", () => kimiProblem({ provider: { type: "openai" }, models: { "k/m": { model: "m", max_context_size: 1000 } } }), null],
    ["workbuddy model of another card", () => workbuddyProblem({ models: [{ id: "m" }] }, { m: "Other" }), "providerForm.workbuddy.modelOwned"],
    ["workbuddy new model", () => workbuddyProblem({ models: [{ id: "n" }] }, { m: "Other" }), null],
  ])("%s", (_n, run, expected) => {
    expect(run()?.key ?? null).toBe(expected);
  });
});

describe("managed accounts", () => {
  const signedIn = { authenticated: true, default_account_id: "b", accounts: [{ id: "a", login: "a@x" }, { id: "b", login: "b@x", requires_reauth: true }] };
  const state = (o: Partial<{ loading: boolean; error: boolean; status: any }>) => ({ loading: false, error: false, ...o });
  it.each([
    ["claude", "github_copilot", state({ error: true }), "", "copilotFailed"],
    ["claude", "github_copilot", state({ loading: true }), "", "loading"],
    ["codex", "github_copilot", state({ status: { authenticated: false, accounts: [] } }), "", "copilotSignedOut"],
    ["claude", "github_copilot", state({ status: signedIn }), "gone", "copilotMissing"],
    ["claude", "github_copilot", state({ status: signedIn }), "a", null],
    ["codex", "codex_oauth", state({ status: signedIn }), undefined, "chooseMethod"],
    ["codex", "codex_oauth", state({ error: true }), "", "chatgptFailed"],
    ["codex", "codex_oauth", state({ status: { authenticated: false } }), "", "chatgptSignedOut"],
    // Following the Codex login uses the default account, which needs a new sign-in here.
    ["codex", "codex_oauth", state({ status: signedIn }), "", "missing"],
    ["codex", "codex_oauth", state({ status: signedIn }), "a", null],
    ["claude", "xai_oauth", state({ status: { authenticated: false } }), "", "xaiSignedOut"],
    ["claude", "claude_official", state({ error: true }), "", null],
    // Official Antigravity and Grok Build cards following the tool's login need no account here;
    // a bound one must still exist and be signed in.
    ["agy", "agy_oauth", state({ status: { authenticated: false } }), "", null],
    ["agy", "agy_oauth", state({ status: signedIn }), "b", "missing"],
    ["grokbuild", "xai_oauth", state({ status: { authenticated: false } }), "", null],
    ["grokbuild", "xai_oauth", state({ status: signedIn }), "gone", "missing"],
    ["codebuddy", "codebuddy_oauth", state({ status: signedIn }), "a", null],
    ["workbuddy", "workbuddy_account", state({ status: signedIn }), "gone", "missing"],
  ])("%s %s", (app, provider, st, binding, expected) => {
    expect(accountProblem(app, provider as any, st, binding as any)?.key ?? null).toBe(expected && `providerForm.accounts.${expected}`);
  });

  it.each([
    ["claude", undefined, false, "https://api.githubcopilot.com", "github_copilot"],
    ["claude", undefined, false, "https://x.example", null],
    ["codex", undefined, true, "", "codex_oauth"],
    ["claude", undefined, true, "", "claude_official"],
    ["codex", "xai_oauth", false, "", "xai_oauth"],
    ["agy", undefined, true, "", "agy_oauth"],
    ["grokbuild", undefined, true, "", "xai_oauth"],
    ["gemini", undefined, true, "", null],
  ])("%s card (%s, official %s, %s) signs in with %s", (app, type, official, endpoint, expected) => {
    expect(cardAuthProvider(app, type, official, endpoint)).toBe(expected);
  });
});

describe("Codex wire API", () => {
  it.each([
    ['wire_api = "chat"\n', 'wire_api = "responses"\n'],
    ['model_provider = "my.p"\n\n[model_providers."other"]\n[model_providers.my.p]\nname = "x"\n', 'model_provider = "my.p"\n\n[model_providers."other"]\n[model_providers.my.p]\nwire_api = "responses"\nname = "x"\n'],
    ['model = "m"\n', 'model = "m"\n'],
  ])("%j", (input, expected) => {
    expect(withWireApiResponses(input)).toBe(expected);
  });
});

describe("Pi readiness", () => {
  const ok = { name: "P", baseUrl: "https://p.example/v1", api: "openai-completions", apiKey: "k", models: [{ id: "m", name: "M", contextWindow: 1000 }] };
  const ctx = { key: "p", taken: ["q"], fromPreset: true };
  it.each([
    ["ready", ok, ctx, null],
    ["neither a preset nor the custom configuration picked", ok, { ...ctx, chosen: false }, "chooseFirst"],
    ["no key", ok, { ...ctx, key: " " }, "keyRequired"],
    ["taken key", ok, { ...ctx, key: "q" }, "keyDuplicate"],
    ["no name", { ...ok, name: "" }, ctx, "nameRequired"],
    ["preset without a key", { ...ok, apiKey: "" }, ctx, "apiKeyRequired"],
    ["custom without a key", { ...ok, apiKey: "" }, { ...ctx, fromPreset: false }, null],
    ["relative URL", { ...ok, baseUrl: "/v1" }, ctx, "url"],
    ["no models", { ...ok, models: [] }, ctx, "needModel"],
    ["model without id", { ...ok, models: [{ id: "" }] }, ctx, "modelId"],
    ["duplicate model", { ...ok, models: [{ id: "m" }, { id: "m" }] }, ctx, "modelDuplicate"],
    ["zero context", { ...ok, models: [{ id: "m", contextWindow: 0 }] }, ctx, "positive"],
    ["no API anywhere", { ...ok, api: undefined, models: [{ id: "m" }] }, ctx, "modelApi"],
    ["API from the model", { ...ok, api: undefined, models: [{ id: "m", api: "anthropic-messages" }] }, ctx, null],
    ["no base URL anywhere", { ...ok, baseUrl: undefined, models: [{ id: "m" }] }, ctx, "modelBaseUrl"],
  ])("%s", (_n, cfg, c, expected) => {
    expect(piProblem(cfg as any, c)?.key ?? null).toBe(expected && `providerForm.pi.${expected}`);
  });
});

describe("OpenClaw suggested defaults", () => {
  it("follow the key the card is saved under", () => {
    const sd = { model: { primary: "deepseek/deepseek-chat" }, modelCatalog: { "deepseek/deepseek-chat": { alias: "deepseek/x" }, "other/m": {} } };
    expect(rewriteSuggestedDefaults(sd, "deepseek", "ds-work")).toEqual({
      model: { primary: "ds-work/deepseek-chat" }, modelCatalog: { "ds-work/deepseek-chat": { alias: "ds-work/x" }, "other/m": {} },
    });
    expect(rewriteSuggestedDefaults(sd, "deepseek", "")).toBe(sd);
  });
});
