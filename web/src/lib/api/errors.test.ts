import { describe, expect, it } from "vitest";
import i18n, { ensureLocaleLoaded, i18nReady } from "../../i18n";
import { errorText, inLanguage, mapKimiError, mapPiError } from "./errors";

describe("error text", () => {
  it.each([
    ["a string as it is", "供应商不存在", "供应商不存在"],
    ["an object's message", { message: "boom", error: "other" }, "boom"],
    ["a blank message gives way to error", { message: "  ", error: "the error" }, "the error"],
    ["detail when nothing else", { detail: "the detail" }, "the detail"],
    ["a string payload", { payload: "from payload" }, "from payload"],
    ["a payload object's fields", { payload: { detail: "deep" } }, "deep"],
    ["nothing usable", { code: 3 }, ""],
    ["null", null, ""],
  ])("%s", (_n, input, expected) => {
    expect(errorText(input)).toBe(expected);
  });

  it.each([
    ["x omp.errors.keyTaken y", "omp.errors.keyTaken"],
    ["failed: omp.errors.duplicateProvider.", "omp.errors.duplicateProvider"],
    ["models.json changed on disk", "pi.provider.writeConflict"],
    ["Pi provider foo already exists", "pi.form.providerKeyDuplicate"],
    ["something else", null],
  ])("maps the Pi error %s", (text, key) => {
    expect(mapPiError(text)?.key ?? null).toBe(key);
  });

  it("shows an Oh My Pi key found anywhere in a failure as its text in the page's language", async () => {
    await i18nReady;
    await ensureLocaleLoaded("de");
    await i18n.changeLanguage("de");
    expect(errorText("Speichern: omp.errors.duplicateProvider")).toBe("Dieser Oh-My-Pi-Anbieterschlüssel existiert bereits.");
    await ensureLocaleLoaded("en");
    await i18n.changeLanguage("en");
    expect(errorText({ message: "omp.errors.invalidMcp" })).toBe("Invalid Oh My Pi MCP JSON. The root and mcpServers must be objects.");
    expect(errorText("omp.errors.notAKey")).toBe("omp.errors.notAKey");
  });

  it("maps the Kimi default-model error", () => {
    expect(mapKimiError("x. Select another default model in Kimi Code.")?.key).toBe("kimi.error.defaultModelInUse");
  });
});

describe("a failure worded in both languages", () => {
  it("shows its English half outside the two Chinese languages", () => {
    const cases: [string, string, string][] = [
      ["执行 extractor 失败: 超时 (Failed to run extractor: timed out)", "en", "Failed to run extractor: timed out"],
      ["Failed to delete session: 会话不存在 (Session not found)", "de", "Failed to delete session: Session not found"],
      ["无法读取文件: x (os error 2) (Cannot read file: x (os error 2))", "ja", "Cannot read file: x (os error 2)"],
      ["执行 extractor 失败: 超时 (Failed to run extractor: timed out)", "zh-CN", "执行 extractor 失败: 超时 (Failed to run extractor: timed out)"],
      ["执行 extractor 失败: 超时 (Failed to run extractor: timed out)", "zh-TW", "执行 extractor 失败: 超时 (Failed to run extractor: timed out)"],
      // Not a pair: kept as it came.
      ["Request failed (status 500)", "en", "Request failed (status 500)"],
      ["供应商不存在", "ko", "供应商不存在"],
      ["供应商不存在 (x)", "ru", "供应商不存在 (x)"],
      ["名称「默认」已存在 (名称重复)", "tr", "名称「默认」已存在 (名称重复)"],
    ];
    for (const [text, language, shown] of cases) expect(inLanguage(text, language), `${language}: ${text}`).toBe(shown);
  });

  it("errorText follows the page's language", () => {
    const before = document.documentElement.lang;
    try {
      document.documentElement.lang = "en";
      expect(errorText("base_url 不能为空 (base_url cannot be empty)")).toBe("base_url cannot be empty");
      document.documentElement.lang = "zh-CN";
      expect(errorText("base_url 不能为空 (base_url cannot be empty)")).toBe("base_url 不能为空 (base_url cannot be empty)");
    } finally {
      document.documentElement.lang = before;
    }
  });
});
