// The seven lists derived from the Pi table, over a small table that exercises each filter.
import { describe, expect, it } from "vitest";
import { copilotKey, deriveFor, mcodeKnows, ompCompat, type DerivedTool, type PiPreset } from "./derive";

const row = (name: string, key: string, api: string, extra: Partial<PiPreset["settingsConfig"]> = {}, more: Partial<PiPreset> = {}): PiPreset => ({
  name, providerKey: key, category: "third_party", websiteUrl: `https://${key}.example`,
  settingsConfig: { name, baseUrl: `https://${key}.example/api`, api, apiKey: "", models: [{ id: "m", contextWindow: 1000, maxTokens: 100 }], ...extra },
  ...more,
});

const PI: PiPreset[] = [
  row("Kimi For Coding", "tallowby-kimi-for-coding", "anthropic-messages", {
    models: [{ id: "k2", name: "K2", reasoning: true, input: ["text", "image"], thinkingLevelMap: { off: null, medium: "on" }, compat: { deferredToolsMode: "kimi" } }],
  }, { family: "kimi", planKey: "coding", regionKey: "cn" }),
  row("Mistral AI", "tallowby-mistral", "openai-completions"),
  row("AWS Bedrock", "tallowby-bedrock", "bedrock-converse-stream"),
  row("Local LM", "tallowby-local lm/Ω", "openai-completions", { models: [{ id: "m", contextWindow: 1000, maxTokens: 1000 }] }, { category: "local" }),
  row("Headered", "tallowby-headered", "openai-responses", { headers: { X: "1" }, models: [{ id: "h", compat: { unknownFlag: true } }] }),
  row("Empty", "tallowby-empty", "openai-completions", { models: [] }),
];

describe("derived preset lists", () => {
  it.each([
    ["omp", ["Kimi For Coding", "AWS Bedrock", "Local LM", "Headered", "Empty"]],
    ["kimi", ["Kimi Code official sign-in", "Kimi For Coding", "Local LM", "Headered"]],
    ["qoder", ["Qoder Account", "Kimi For Coding", "Mistral AI", "Local LM", "Empty"]],
    ["copilot", ["GitHub Copilot", "Kimi For Coding", "Mistral AI", "Local LM", "Headered"]],
    ["mcode", ["Mistral AI", "Local LM"]],
    ["dsh", ["DeepSeek official sign-in", "Kimi For Coding", "Mistral AI", "Local LM", "Headered", "Empty"]],
    ["workbuddy", ["WorkBuddy Official Sign-in", "Mistral AI", "Local LM", "Empty"]],
  ])("%s takes its rows", (tool, names) => {
    expect(deriveFor(tool as DerivedTool, PI).map((p) => p.name)).toEqual(names);
  });

  it("keys: prefixes dropped for kimi, qoder, copilot and mcode; kept for omp, dsh and workbuddy; Copilot sanitised", () => {
    const keyOf = (tool: DerivedTool, name: string) => deriveFor(tool, PI).find((p) => p.name === name)?.providerKey;
    expect(keyOf("kimi", "Kimi For Coding")).toBe("kimi-for-coding");
    expect(keyOf("qoder", "Mistral AI")).toBe("mistral");
    expect(keyOf("mcode", "Mistral AI")).toBe("mistral");
    expect(keyOf("copilot", "Local LM")).toBe("locallm");
    expect(keyOf("omp", "Local LM")).toBe("tallowby-local lm/Ω");
    expect(keyOf("dsh", "Mistral AI")).toBe("tallowby-mistral");
    expect(copilotKey(`tallowby-${"a".repeat(80)}`)).toHaveLength(64);
  });

  it("keeps the descriptive fields and converts the settings", () => {
    const kimi = deriveFor("kimi", PI)[1];
    expect(kimi).toMatchObject({ family: "kimi", planKey: "coding", regionKey: "cn", websiteUrl: "https://tallowby-kimi-for-coding.example" });
    expect(kimi.settingsConfig!.provider).toMatchObject({ type: "kimi", base_url: "https://tallowby-kimi-for-coding.example/api/v1" });
    expect(kimi.settingsConfig!.models["kimi-for-coding/k2"].capabilities).toEqual(["tool_use", "image_in", "thinking", "always_thinking", "dynamically_loaded_tools"]);
    const local = deriveFor("copilot", PI).find((p) => p.name === "Local LM")!;
    expect(local.settingsConfig!.provider).toMatchObject({ type: "openai", wireApi: "completions", apiKey: "local" });
    expect(local.settingsConfig!.models).toEqual([{ id: "m", maxContextWindowTokens: 1000 }]);
    const wb = deriveFor("workbuddy", PI).find((p) => p.name === "Mistral AI")!;
    expect(wb.settingsConfig!.url).toBe("https://tallowby-mistral.example/api/chat/completions");
  });

  it.each([
    [{ forceAdaptiveThinking: true, deferredToolsMode: "kimi" }, undefined],
    [{ thinkingFormat: "deepseek" }, { thinkingFormat: "zai" }],
    [{ requiresReasoningContentOnAssistantMessages: true }, {
      reasoningContentField: "reasoning_content", requiresReasoningContentForToolCalls: true,
      requiresReasoningContentForAllAssistantTurns: true, allowsSyntheticReasoningContentForToolCalls: false,
    }],
  ])("omp compatibility %j", (input, expected) => {
    expect(ompCompat(input)).toEqual(expected);
  });

  it.each([
    [{ supportsStore: true, maxTokensField: "max_tokens" }, true],
    [{ maxTokensField: "max_output" }, false],
    [{ supportsStore: "yes" }, false],
    [{ deferredToolsMode: "kimi" }, false],
  ])("mcode knows %j: %s", (compat, known) => {
    expect(mcodeKnows(compat)).toBe(known);
  });
});
