import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { installFakeBridge } from "../test/fakeBridge";
import {
  mergeModelCatalog, missingCatalogKeys, registerOpenClawDefaults, registerOpenClawLiveModels, withCodingPlanScript,
} from "./addActions";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(() => vi.restoreAllMocks());

describe("coding-plan query attached on add", () => {
  const card = { id: "p", name: "P", settingsConfig: {}, meta: { apiFormat: "anthropic" } };
  const script = (app: string, url: string, p: Record<string, any> = card) => withCodingPlanScript(app, p, url).meta?.usage_script;

  it.each([
    ["claude", "https://open.bigmodel.cn/api/anthropic", "zhipu", true],
    ["codex", "https://ark.cn-beijing.volces.com/api/coding/v3", "volcengine", false],
    ["claude", "https://zenmux.ai/api/anthropic", "zenmux", true],
  ])("%s %s gets %s (enabled %s)", (app, url, vendor, enabled) => {
    expect(script(app, url)).toMatchObject({ templateType: "token_plan", codingPlanProvider: vendor, enabled, language: "javascript", code: "" });
  });

  it("keeps the card's own meta and an existing query, and skips ZenMux outside Claude", () => {
    expect(withCodingPlanScript("claude", card, "https://api.z.ai/api").meta.apiFormat).toBe("anthropic");
    const own = { ...card, meta: { usage_script: { enabled: false, templateType: "general" } } };
    expect(withCodingPlanScript("claude", own, "https://api.z.ai/api")).toBe(own);
    expect(script("codex", "https://zenmux.ai/api/v1")).toBeUndefined();
    expect(script("claude", "https://api.example.com")).toBeUndefined();
  });
});

describe("OpenClaw catalog", () => {
  it("merges a preset's catalog: entries with fields or new ones are written", () => {
    const current = { "a/x": { alias: "mine" }, "a/y": { alias: "keep" } };
    const merged = mergeModelCatalog(current, { "a/x": { alias: "preset" }, "a/y": {}, "a/z": {} });
    expect(merged).toEqual({ "a/x": { alias: "preset" }, "a/y": { alias: "keep" }, "a/z": {} });
    expect(mergeModelCatalog(null, { "a/x": null })).toEqual({ "a/x": {} });
  });

  it("lists the live models the catalog lacks, once each", () => {
    const live = { models: [{ id: "m1" }, { id: "m2" }, { id: "m2" }, { id: " " }, { name: "no id" }] };
    expect(missingCatalogKeys("p", live, { "p/m1": {} })).toEqual(["p/m2"]);
    expect(missingCatalogKeys("p", null, null)).toEqual([]);
  });

  const suggested = { model: { primary: "p/m1", fallbacks: ["p/m2"] }, modelCatalog: { "p/m1": { alias: "M1" }, "p/m2": {} } };

  it("registers a preset's models and sets its default only while OpenClaw has none", async () => {
    const success = vi.spyOn(toast, "success").mockImplementation(() => 0);
    const bridge = installFakeBridge({
      get_openclaw_model_catalog: () => ({ "q/a": { alias: "A" }, "p/m2": { alias: "two" } }),
      set_openclaw_model_catalog: () => ({}),
      get_openclaw_default_model: () => null,
      set_openclaw_default_model: () => ({}),
    });
    await registerOpenClawDefaults(suggested);
    expect(bridge.named("set_openclaw_model_catalog")[0].args).toEqual({
      catalog: { "q/a": { alias: "A" }, "p/m1": { alias: "M1" }, "p/m2": { alias: "two" } },
    });
    expect(bridge.named("set_openclaw_default_model")[0].args).toEqual({ model: { primary: "p/m1", fallbacks: ["p/m2"] } });
    expect(success).toHaveBeenCalledWith("Models have been registered to /model list");

    bridge.answers.get_openclaw_default_model = () => ({ primary: "q/a" });
    await registerOpenClawDefaults(suggested);
    expect(bridge.named("set_openclaw_default_model")).toHaveLength(1);
  });

  it("only logs a failed registration", async () => {
    const success = vi.spyOn(toast, "success").mockImplementation(() => 0);
    const error = vi.spyOn(toast, "error").mockImplementation(() => 0);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const bridge = installFakeBridge({ get_openclaw_model_catalog: () => ({}), set_openclaw_model_catalog: () => { throw "disk full"; } });
    await registerOpenClawDefaults(suggested);
    expect(bridge.named("set_openclaw_default_model")).toHaveLength(0);
    expect(success).not.toHaveBeenCalled();
    expect(error).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalled();
  });

  it("adds the edited card's live models to the catalog with empty entries", async () => {
    const bridge = installFakeBridge({
      get_openclaw_live_provider: () => ({ models: [{ id: "m1" }, { id: "m2" }] }),
      get_openclaw_model_catalog: () => ({ "p/m1": { alias: "one" } }),
      set_openclaw_model_catalog: () => ({}),
    });
    await registerOpenClawLiveModels("p");
    expect(bridge.named("get_openclaw_live_provider")[0].args).toEqual({ providerId: "p" });
    expect(bridge.named("set_openclaw_model_catalog")[0].args).toEqual({ catalog: { "p/m1": { alias: "one" }, "p/m2": {} } });

    bridge.answers.get_openclaw_model_catalog = () => ({ "p/m1": {}, "p/m2": {} });
    await registerOpenClawLiveModels("p");
    expect(bridge.named("set_openclaw_model_catalog")).toHaveLength(1);
  });
});
