import { describe, expect, it } from "vitest";
import en from "./locales/en";
import zh from "./locales/zh";
import { applyDocumentLanguage, firstLanguage, localeOf, pickLanguageFromLocale } from "./languages";

function keys(o: Record<string, unknown>, prefix = ""): string[] {
  return Object.entries(o).flatMap(([k, v]) => (v && typeof v === "object" ? keys(v as Record<string, unknown>, `${prefix}${k}.`) : [`${prefix}${k}`]));
}

describe("languages", () => {
  it.each([
    ["zh-HK", "zh-TW"], ["zh-Hant-TW", "zh-TW"], ["zh-CN", "zh"], ["zh-SG", "zh"], ["ja-JP", "ja"],
    ["pt-BR", "en"], ["", "zh"], ["ZH-MO", "zh-TW"], ["zh-hantx", "zh"],
  ])("the system locale %s gives %s", (tag, lang) => {
    expect(pickLanguageFromLocale(tag)).toBe(lang);
  });

  it("a stored language must be an exact id; otherwise the system decides", () => {
    expect(firstLanguage(() => "ko", "en-US")).toBe("ko");
    expect(firstLanguage(() => "fr", "de-DE")).toBe("de");
    expect(firstLanguage(() => "zh-tw", "en-US")).toBe("en");
    expect(firstLanguage(() => { throw new Error("blocked"); }, "ja")).toBe("ja");
  });

  it("sets the document language, zh as zh-CN", () => {
    applyDocumentLanguage("zh");
    expect(document.documentElement.lang).toBe("zh-CN");
    applyDocumentLanguage("zh-TW");
    expect(document.documentElement.lang).toBe("zh-TW");
    applyDocumentLanguage("xx");
    expect(document.documentElement.lang).toBe("zh-TW");
  });

  it.each([["zh_hk", "zh-TW"], ["de-AT", "de-DE"], ["xx", "en-US"], [undefined, "en-US"]])("locale of %s", (l, loc) => {
    expect(localeOf(l)).toBe(loc);
  });

  it("English and Chinese hold the same keys with the same placeholders", () => {
    expect(keys(zh).sort()).toEqual(keys(en).sort());
    const get = (o: any, k: string) => k.split(".").reduce((x, p) => x[p], o) as string;
    const holes = (s: string) => (s.match(/\{\{\w+\}\}/g) ?? []).sort();
    for (const k of keys(en)) expect(holes(get(zh, k)), k).toEqual(holes(get(en, k)));
  });
});

describe("bundle loading", () => {
  it("shares one pending load per language and answers unknown languages with nothing", async () => {
    const { loadBundle } = await import("./index");
    const a = loadBundle("ja");
    const b = loadBundle("ja");
    expect(a).toBe(b);
    expect(await loadBundle("fr")).toEqual({});
    await a;
    // A finished load is forgotten, so a later request loads again.
    expect(loadBundle("ja")).not.toBe(a);
  });

  it("shows the language's own texts and falls back to English for a key it lacks", async () => {
    const { default: i18n, syncLanguageFromSettings } = await import("./index");
    await syncLanguageFromSettings("de");
    expect(i18n.language).toBe("de");
    expect(i18n.t("provider.addProvider")).toBe("Anbieter hinzufügen");
    i18n.addResource("en", "translation", "probe.onlyInEnglish", "Only in English");
    expect(i18n.t("probe.onlyInEnglish")).toBe("Only in English");
    expect(document.documentElement.lang).toBe("de");
    await syncLanguageFromSettings("en");
  });
});
