import { describe, expect, it } from "vitest";
import {
  buildAgentsDefaults, buildToolsSection, agentsForm, envText, fallbackOptions, formatSize, hermesMemoryPath, memoryMeter, modelChoices, parseEnvText,
  todayMemoryFile,
} from "./logic";

describe("env section check", () => {
  it.each([
    ["", "OPENCLAW_ENV_EMPTY"],
    ["   \n", "OPENCLAW_ENV_EMPTY"],
    ["[]", "OPENCLAW_ENV_OBJECT_REQUIRED"],
    ["null", "OPENCLAW_ENV_OBJECT_REQUIRED"],
    ['"text"', "OPENCLAW_ENV_OBJECT_REQUIRED"],
    ["{ vars: 1 }", "OPENCLAW_ENV_INVALID_JSON"],
  ])("%j is refused with %s", (text, code) => {
    expect(parseEnvText(text)).toEqual({ ok: false, code });
  });
  it("accepts an object with nested sections", () => {
    expect(parseEnvText('{"vars":{"A":"1"},"shellEnv":{}}')).toEqual({ ok: true, env: { vars: { A: "1" }, shellEnv: {} } });
  });
  it("starts from {} for an empty or missing section", () => {
    expect(envText(null)).toBe("{}");
    expect(envText({})).toBe("{}");
    expect(envText({ A: "1" })).toBe('{\n  "A": "1"\n}');
  });
});

describe("tools section", () => {
  it("sends an untouched unsupported profile back and keeps other keys", () => {
    expect(buildToolsSection({ profile: "legacy", extra: { x: 1 } }, "legacy", ["read", " "], [])).toEqual({ profile: "legacy", extra: { x: 1 }, allow: ["read"], deny: [] });
  });
  it("removes the profile for 'Not set'", () => {
    expect(buildToolsSection({ profile: "full", allow: ["a"] }, "", ["a"], ["b"])).toEqual({ allow: ["a"], deny: ["b"] });
  });
});

describe("agent defaults", () => {
  it("migrates timeout 120 to timeoutSeconds", () => {
    const loaded = { timeout: 120, other: true };
    expect(buildAgentsDefaults(loaded, agentsForm(loaded))).toEqual({ timeoutSeconds: 120, other: true });
  });
  it("an empty timeout removes both keys; blank or non-numbers remove the others", () => {
    const loaded = { timeout: 5, timeoutSeconds: 10, contextTokens: 1, maxConcurrent: 2, workspace: "~/w" };
    const out = buildAgentsDefaults(loaded, { ...agentsForm(loaded), timeout: "", contextTokens: "abc", maxConcurrent: " ", workspace: "  " });
    expect(out).toEqual({});
  });
  it.each([
    ["primary and fallbacks", { primary: "p/a", fallbacks: ["p/b", ""] }, { primary: "p/a", fallbacks: ["p/b"] }],
    ["primary only", { primary: "p/a", fallbacks: [] }, { primary: "p/a" }],
    ["fallbacks only", { primary: "", fallbacks: ["p/b"] }, { primary: "", fallbacks: ["p/b"] }],
    ["neither keeps the loaded model", { primary: "", fallbacks: [] }, { primary: "old/m", extra: 1 }],
  ])("model: %s", (_n, form, model) => {
    const loaded = { model: { primary: "old/m", extra: 1 } };
    expect(buildAgentsDefaults(loaded, { ...agentsForm(loaded), ...form }).model).toEqual(model);
  });
  it("offers model choices from parsable providers, first value wins, sorted by label", () => {
    const choices = modelChoices([
      { id: "b", name: "Beta", settingsConfig: { models: [{ id: "m1", name: "" }, { id: "" }] } },
      { id: "a", name: "", settingsConfig: JSON.stringify({ models: [{ id: "x", name: "X" }] }) },
      { id: "c", name: "Bad", settingsConfig: "{nope" },
      { id: "d", name: "No models", settingsConfig: {} },
    ]);
    expect(choices).toEqual([{ value: "a/x", label: "a / X" }, { value: "b/m1", label: "Beta / m1" }]);
  });
  it("a fallback row never offers the default model or another row's value", () => {
    const choices = ["p/a", "p/b", "p/c", "p/d"].map((value) => ({ value, label: value }));
    expect(fallbackOptions(choices, "p/a", ["p/b", "p/c"], 0).map((c) => c.value)).toEqual(["p/b", "p/d"]);
  });
});

describe("Hermes memory", () => {
  it.each([
    [null, "MEMORY.md", "~/.hermes/memories/MEMORY.md"],
    ["/home/octo/.hermes/", "USER.md", "~/.hermes/memories/USER.md"],
    ["/Users/octo/cfg/hermes", "MEMORY.md", "~/cfg/hermes/memories/MEMORY.md"],
    ["C:\\Users\\octo\\.hermes\\", "MEMORY.md", "~\\.hermes\\memories\\MEMORY.md"],
    ["/srv/hermes", "MEMORY.md", "/srv/hermes/memories/MEMORY.md"],
  ])("%s shows as %s", (dir, file, shown) => {
    expect(hermesMemoryPath(dir, file)).toBe(shown);
  });
  it("the limit exactly leaves 0 remaining; one more is 1 over", () => {
    expect(memoryMeter("a".repeat(2200), 2200)).toMatchObject({ remaining: 0, over: 0, percent: 0, tone: "warning" });
    expect(memoryMeter("a".repeat(2201), 2200)).toMatchObject({ remaining: 0, over: 1, tone: "error" });
    expect(memoryMeter("a".repeat(1980), 2200)).toMatchObject({ remaining: 220, tone: "normal" });
    expect(memoryMeter("a".repeat(1981), 2200).tone).toBe("warning");
  });
  it("counts UTF-16 code units", () => {
    expect(memoryMeter("😀§", 10).used).toBe(3);
  });
});

describe("daily memory", () => {
  it("names today's file from the local date", () => {
    expect(todayMemoryFile(new Date(2026, 0, 5, 23, 59))).toBe("2026-01-05.md");
  });
  it.each([[0, "0 B"], [1023, "1023 B"], [1536, "1.5 KB"], [5 * 1024 * 1024, "5.0 MB"]])("%i bytes is %s", (n, text) => {
    expect(formatSize(n)).toBe(text);
  });
});
