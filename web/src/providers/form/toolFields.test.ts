// The structured fields shared by the smaller tools: each edit lands at the tool's own place in
// the stored configuration and reads back from it.
import { describe, expect, it } from "vitest";
import {
  addModel, applyPickedModels, presetLimits, cellValue, jsonFieldProblem, levelsText, parseLevels, setTomlValue, tomlValue, modelRows, readPairs, sectionFor, TOOL_SECTIONS, writeCell, writeModelRows, writePairs,
  type FieldSpec, type ModelTable,
} from "./toolFields";
import { codebuddyProblem, grokFieldsProblem, grokTomlProblem, hermesBuiltInKey, workbuddyKeyProblem } from "./toolRules";
import { groupModel, modelsUrlFor, RELAY_PREFERRED_CODEX_MODEL, usableKeyGroups } from "./models";
import { kimiFromToml, kimiToToml, remoteCompaction, withRemoteCompaction, grokConfig, grokGet, grokSet, readEndpoint, withCatalogDefault, writeEndpoint, writeKey } from "./configFields";

const table = (app: string) => TOOL_SECTIONS[app].models as ModelTable;
const column = (app: string, label: string) => table(app).columns.find((c) => c.label === `providerForm.fields.${label}`)!;
const field = (app: string, label: string, category?: string) =>
  sectionFor(app, category)!.fields.find((f) => f.label === `providerForm.fields.${label}`) as FieldSpec;

describe("model tables", () => {
  it.each([
    // tool, provider key, where the new model lands
    ["opencode", "", { models: { "glm-5": {} } }],
    ["zcode", "", { models: { "glm-5": {} } }],
    ["mcode", "", { models: { "glm-5": {} } }],
    ["openclaw", "", { models: [{ id: "glm-5" }] }],
    ["copilot", "", { models: [{ id: "glm-5" }] }],
    ["qoder", "", { models: [{ model: "glm-5" }] }],
    ["kimi", "moon", { models: { "moon/glm-5": { model: "glm-5" } } }],
  ])("%s keeps a new model in its own shape", (app, key, expected) => {
    const next = addModel({}, table(app), "  glm-5 ", key);
    expect(next).toEqual(expected);
    expect(modelRows(next, table(app)).map((r) => r.id)).toEqual(["glm-5"]);
    // The same id twice is refused.
    expect(addModel(next as any, table(app), "glm-5", key)).toBe(false);
  });

  it("cells write numbers, nested values, list members and flags, and read them back", () => {
    let m: Record<string, any> = { id: "a", input: ["text"] };
    m = writeCell(m, column("openclaw", "contextLength"), "128000");
    m = writeCell(m, column("openclaw", "costCacheRead"), "0.3");
    m = writeCell(m, column("openclaw", "imageInput"), true);
    m = writeCell(m, column("openclaw", "extendedThinking"), true);
    expect(m).toEqual({ id: "a", input: ["text", "image"], contextWindow: 128000, cost: { cacheRead: 0.3 }, reasoning: true });
    expect(cellValue(m, column("openclaw", "imageInput"))).toBe(true);
    // Text that is not a number stays as typed, for the tool's checks to name it.
    expect(writeCell(m, column("openclaw", "contextLength"), "12k").contextWindow).toBe("12k");
    // Emptying a value removes it, and the emptied parent with it.
    m = writeCell(m, column("openclaw", "costCacheRead"), "");
    m = writeCell(m, column("openclaw", "extendedThinking"), false);
    m = writeCell(m, column("openclaw", "imageInput"), false);
    expect(m).toEqual({ id: "a", input: ["text"], contextWindow: 128000 });
  });

  it("an OpenCode model's options take only JSON objects", () => {
    const c = column("opencode", "modelOptions");
    const m = writeCell({ name: "M" }, c, '{"reasoningEffort":"high"}');
    expect(m).toEqual({ name: "M", options: { reasoningEffort: "high" } });
    expect(writeCell(m, c, "[1]")).toBe(m);
    expect(writeCell(m, c, '{"a":')).toBe(m);
    expect(writeCell(m, c, "")).toEqual({ name: "M" });
  });

  it("an OpenCode model's properties are its members the other columns leave alone", () => {
    const c = column("opencode", "modelProperties");
    const m = { name: "M", limit: { context: 1 }, options: { a: 1 }, attachment: true, modalities: { input: ["text"] } };
    expect(cellValue(m, c)).toBe('{"attachment":true,"modalities":{"input":["text"]}}');
    expect(writeCell(m, c, '{"reasoning":true}')).toEqual({ name: "M", limit: { context: 1 }, options: { a: 1 }, reasoning: true });
    expect(writeCell(m, c, "")).toEqual({ name: "M", limit: { context: 1 }, options: { a: 1 } });
    // Members owned by other columns, non-objects and broken text are not written.
    for (const bad of ['{"name":"X"}', "[1]", '{"a":']) expect(writeCell(m, c, bad)).toBe(m);
    expect(cellValue({ name: "M" }, c)).toBe("");
  });

  it("Qoder's thinking mode is the one member of its mode list", () => {
    const c = column("qoder", "thinkingMode");
    const m = writeCell({}, c, "adaptive");
    expect(m).toEqual({ capabilities: { thinking: { modes: ["adaptive"] } } });
    expect(cellValue(m, c)).toBe("adaptive");
    expect(writeCell(m, c, "")).toEqual({ capabilities: { thinking: { modes: [] } } });
  });

  it("Kimi's models are renamed after a new provider key", () => {
    const cfg = { models: { "old/k2": { model: "k2", max_context_size: 9 }, "old/k3": { model: "k3" } } };
    const t = table("kimi");
    expect(Object.keys(writeModelRows(cfg, t, modelRows(cfg, t), "new").models)).toEqual(["new/k2", "new/k3"]);
  });

  it("rewriting a map keeps the order and the other members of each model", () => {
    const cfg = { models: { b: { name: "B", options: { x: 1 } }, a: { name: "A" } } };
    const rows = modelRows(cfg, table("opencode"));
    const next = writeModelRows(cfg, table("opencode"), [{ ...rows[0], value: { ...rows[0].value, name: "B2" } }, rows[1]]);
    expect(Object.keys(next.models)).toEqual(["b", "a"]);
    expect(next.models.b).toEqual({ name: "B2", options: { x: 1 } });
  });
});

describe("name/value fields", () => {
  it("OpenCode's extra options parse numbers and booleans and leave the endpoint and key alone", () => {
    const f = field("opencode", "extraOptions") as Extract<FieldSpec, { kind: "pairs" }>;
    const cfg = { options: { baseURL: "https://h", apiKey: "k", timeout: 30 } };
    expect(readPairs(cfg, f)).toEqual([["timeout", "30"]]);
    const next = writePairs(cfg, f, [["timeout", "60"], ["setCacheKey", "true"], ["region", "eu"], [" ", "dropped"]]);
    expect(next.options).toEqual({ baseURL: "https://h", apiKey: "k", timeout: 60, setCacheKey: true, region: "eu" });
  });

  it("OMO agents keep their model under `model` and other members of the agent", () => {
    const f = field("opencode", "omoAgents", "omo") as Extract<FieldSpec, { kind: "pairs" }>;
    const cfg = { agents: { oracle: { model: "a", temperature: 0.2 } } };
    expect(readPairs(cfg, f)).toEqual([["oracle", "a"]]);
    expect(writePairs(cfg, f, [["oracle", "b"], ["librarian", "c"]]).agents).toEqual({
      oracle: { model: "b", temperature: 0.2 }, librarian: { model: "c" },
    });
  });

  it("Other Config must be a JSON object", () => {
    expect(jsonFieldProblem("", "Other Config")).toBeNull();
    expect(jsonFieldProblem('{"a":1}', "Other Config")).toBeNull();
    expect(jsonFieldProblem("[1]", "Other Config")).toEqual({ key: "providerForm.fields.notObject", values: { field: "Other Config" } });
    expect(jsonFieldProblem("{a:", "Other Config")).toEqual({ key: "providerForm.fields.invalidJson" });
  });
});

describe("keys of the smaller tools", () => {
  it.each([
    ["my-work-1", null],
    ["My-Work", "providerForm.fields.workbuddyKey"],
    ["a_b", "providerForm.fields.workbuddyKey"],
    ["", "providerForm.key.required"],
  ])("WorkBuddy key %j", (key, expected) => {
    expect(workbuddyKeyProblem(key)?.key ?? null).toBe(expected);
  });

  it("a CodeBuddy card's id is a model id: no blanks around it, not owned by another card", () => {
    const cfg = { url: "https://h/v1/chat/completions" };
    expect(codebuddyProblem(cfg, ["taken"], "mine")).toBeNull();
    expect(codebuddyProblem(cfg, ["taken"], "taken")?.key).toBe("providerForm.codebuddy.modelTaken");
    expect(codebuddyProblem(cfg, [], " mine")?.key).toBe("providerForm.codebuddy.modelSpace");
  });

  it("Hermes built-in provider ids are recognised whatever their case", () => {
    expect(hermesBuiltInKey("OpenRouter ")).toBe(true);
    expect(hermesBuiltInKey("tallowby-openrouter")).toBe(false);
  });
});

describe("TOML values edited in place", () => {
  const text = `model_provider = "custom"\nmodel = "a" # chosen\n\n[model_providers.custom]\nname = "custom"\nbase_url = ""\n`;
  it.each([
    ["replaces a value and keeps its comment", "", "model", '"b"', `model_provider = "custom"\nmodel = "b" # chosen\n\n[model_providers.custom]\nname = "custom"\nbase_url = ""\n`],
    ["removes a line", "", "model", null, `model_provider = "custom"\n\n[model_providers.custom]\nname = "custom"\nbase_url = ""\n`],
    ["sets a key of a table only", "model_providers.custom", "name", '"x"', text.replace('name = "custom"', 'name = "x"')],
    ["adds a key at the head of its table", "model_providers.custom", "wire_api", '"responses"', text.replace("[model_providers.custom]\n", '[model_providers.custom]\nwire_api = "responses"\n')],
    ["adds a missing table at the end", "model.default", "context_window", "5", `${text}[model.default]\ncontext_window = 5\n`],
  ])("%s", (_what, table, key, raw, expected) => {
    expect(setTomlValue(text, table, key, raw)).toBe(expected);
  });

  it("reads strings unquoted and other values as written; a key of another table is not the top level's", () => {
    expect(tomlValue(text, "", "model")).toBe("a");
    expect(tomlValue(text, "", "name")).toBe("");
    expect(tomlValue("[t]\nn = 12 # x\n", "t", "n")).toBe("12");
  });

  it("Codex: remote compaction names the active model provider \"OpenAI\" and gives its id back when off", () => {
    const toml = 'model_provider = "relay"\n\n[model_providers.other]\nname = "x"\n[model_providers.relay]\nname = "relay"\n';
    const on = withRemoteCompaction(toml, true);
    expect(remoteCompaction(on)).toBe(true);
    expect(tomlValue(on, "model_providers.other", "name")).toBe("x");
    expect(withRemoteCompaction(on, false)).toBe(toml);
    expect(withRemoteCompaction("[p]\n", true)).toBe("[p]\n");
  });

  it("Codex: the first listed model becomes the default only when the file has none", () => {
    const catalog = { models: [{ model: " " }, { model: "gpt-x " }, { model: "gpt-y" }] };
    expect(tomlValue(withCatalogDefault('model = ""\n[p]\n', catalog), "", "model")).toBe("gpt-x");
    expect(tomlValue(withCatalogDefault('model = "mine"\n', catalog), "", "model")).toBe("mine");
    expect(withCatalogDefault("[p]\n", undefined)).toBe("[p]\n");
  });

  it("Grok Build: the common fields fill the default model table, and the checks pass once the model is named", () => {
    let cfg: Record<string, any> = { config: grokConfig("") };
    cfg = writeEndpoint("grokbuild", cfg, "https://api.example/v1");
    cfg = writeKey("grokbuild", cfg, "k", "ANTHROPIC_AUTH_TOKEN");
    expect(readEndpoint("grokbuild", cfg)).toBe("https://api.example/v1");
    const fields = () => ({ endpoint: grokGet(cfg, "base_url"), key: grokGet(cfg, "api_key"), model: grokGet(cfg, "model"), contextWindow: grokGet(cfg, "context_window") });
    expect(grokFieldsProblem("Mine", fields())).toEqual({ key: "providerForm.grok.fillAll" });
    cfg = grokSet(cfg, "model", '"grok-x"');
    expect(grokFieldsProblem("Mine", fields())).toBeNull();
    expect(grokTomlProblem(cfg.config)).toBeNull();
    cfg = grokSet(cfg, "context_window", '"12k"');
    expect(grokFieldsProblem("Mine", fields())).toEqual({ key: "providerForm.grok.fieldContextWindow" });
  });
});

describe("fetched models", () => {
  it("a pick keeps listed rows with their settings, appends new ones and fills their known limits", () => {
    const cfg = { models: [{ id: "a", contextWindow: 5 }, { id: "b" }] };
    const r = applyPickedModels(cfg, table("openclaw"), ["b", "c", "d"], { c: { contextWindow: 200000, maxOutput: 8192 }, b: { contextWindow: 1 } });
    expect(r.cfg.models).toEqual([{ id: "b" }, { id: "c", contextWindow: 200000, maxTokens: 8192 }, { id: "d" }]);
    expect(r.filled).toEqual(["c"]);
    // A tool that keeps only a context size takes only that.
    expect(applyPickedModels({}, table("kimi"), ["k"], { k: { contextWindow: 9, maxOutput: 3 } }, "moon").cfg)
      .toEqual({ models: { "moon/k": { model: "k", max_context_size: 9 } } });
  });

  it("a preset's models give limits whatever the tool's shape", () => {
    expect(presetLimits([{ id: "a", contextWindow: 10, maxTokens: 2 }, { id: "b" }])).toEqual({ a: { contextWindow: 10, maxOutput: 2 } });
    expect(presetLimits({ "k/m": { model: "m", max_context_size: 5 } })).toEqual({ m: { contextWindow: 5, maxOutput: undefined } });
    expect(presetLimits({ x: { limit: { context: 7, output: 3 } } })).toEqual({ x: { contextWindow: 7, maxOutput: 3 } });
  });

  it.each([
    ["https://api.githubcopilot.com", undefined, "https://api.githubcopilot.com/models"],
    ["https://API.githubcopilot.com/v1/", undefined, "https://api.githubcopilot.com/models"],
    ["https://api.githubcopilot.com/other", undefined, undefined],
    ["https://api.githubcopilot.com", "https://preset/models", "https://preset/models"],
    ["https://elsewhere.example/v1", undefined, undefined],
  ])("models URL for %s", (endpoint, preset, expected) => {
    expect(modelsUrlFor(endpoint, preset)).toBe(expected);
  });

  it("key groups count only until the catalogue expires; a group prefers the relay's model", () => {
    const answer = { expiresAt: "2030-01-01T00:00:00Z", groups: [{ id: 1, name: "Pro", models: ["x", RELAY_PREFERRED_CODEX_MODEL] }, { id: 2, name: " ", models: ["y"] }, { id: 3, name: "Lite", codex_models: ["y", "z"] }] };
    const groups = usableKeyGroups(answer, Date.parse("2029-12-31T00:00:00Z"));
    expect(groups.map((g) => g.name)).toEqual(["Pro", "Lite"]);
    expect(groups.map(groupModel)).toEqual([RELAY_PREFERRED_CODEX_MODEL, "y"]);
    expect(usableKeyGroups(answer, Date.parse("2030-01-01T00:00:00Z"))).toEqual([]);
    expect(usableKeyGroups({ groups: answer.groups }, 0)).toEqual([]);
  });
});

describe("thinking-level maps", () => {
  it.each([
    ["high=max, off=-", { high: "max", off: null }],
    ["low = l ,bogus=x, medium=, minimal", { low: "l" }],
    ["", undefined],
  ])("%j", (text, expected) => {
    expect(parseLevels(text)).toEqual(expected);
    if (expected) expect(parseLevels(levelsText(expected))).toEqual(expected);
  });
});

describe("Kimi Code's TOML", () => {
  const cfg = { provider: { type: "kimi", base_url: "https://k.example/v1", api_key: "" }, models: { "moon/k2": { model: "k2", max_context_size: 262144, capabilities: ["tool_use"] } } };
  it("round-trips the card through its own tables", () => {
    const text = kimiToToml(cfg, "moon");
    expect(text).toContain("[providers.moon]");
    expect(text).toContain('[models."moon/k2"]');
    expect(kimiFromToml(text, "moon")).toEqual({ config: cfg });
  });

  it.each([
    ["another provider", '[providers.moon]\ntype = "kimi"\n[providers.other]\ntype = "x"\n'],
    ["a model of another provider", '[providers.moon]\ntype = "kimi"\n[models."other/k"]\nmodel = "k"\n'],
    ["a top-level setting", 'default_model = "x"\n[providers.moon]\ntype = "kimi"\n'],
  ])("refuses %s", (_what, text) => {
    expect(kimiFromToml(text, "moon")).toEqual({ scope: true });
  });

  it("reports a syntax error", () => {
    expect(kimiFromToml("[providers.moon\n", "moon")).toHaveProperty("error");
  });
});
