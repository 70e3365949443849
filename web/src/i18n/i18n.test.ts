import i18next from "i18next";
import { describe, expect, it } from "vitest";
import de from "./locales/de";
import en from "./locales/en";
import ru from "./locales/ru";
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
    // English's plural forms ("found_one" beside "found"): Chinese writes one text for all counts.
    const all = new Set(keys(en));
    const plainEn = keys(en).filter((k) => !(/_(one|other)$/.test(k) && all.has(k.replace(/_(one|other)$/, ""))));
    expect(keys(zh).sort()).toEqual(plainEn.sort());
    const get = (o: any, k: string) => k.split(".").reduce((x, p) => x[p], o) as string;
    const holes = (s: string) => (s.match(/\{\{\w+\}\}/g) ?? []).sort();
    for (const k of plainEn) expect(holes(get(zh, k)), k).toEqual(holes(get(en, k)));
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

describe("counted texts", () => {
  // Each language's own plural rules pick the form; a language without one for a count uses its
  // plain text, never the English form.
  it.each([
    ["en", 1, "1 session found", "vor 1 Tag"],
    ["en", 5, "5 sessions found", ""],
    ["de", 1, "1 Sitzung gefunden", "vor 1 Tag"],
    ["de", 5, "5 Sitzungen gefunden", "vor 5 Tagen"],
    ["zh", 1, "找到 1 个会话", ""],
    ["ru", 1, "Найдено сессий: 1", ""],
  ])("%s with %s", async (lng, count, found, daysAgoDe) => {
    const t = i18next.createInstance();
    await t.init({ lng, fallbackLng: "en", resources: { en: { translation: en }, de: { translation: de }, zh: { translation: zh }, ru: { translation: ru } }, interpolation: { escapeValue: false } });
    expect(t.t("sessionManager.found", { count })).toBe(found);
    if (daysAgoDe) expect(t.t("common.daysAgo", { count, lng: "de" })).toBe(daysAgoDe);
    expect(t.t("common.daysAgo", { count: 2, lng: "en" })).toBe("2 days ago");
  });

  it("writes the count in the language's digits", async () => {
    const { countFormatter } = await import("./index");
    const t = i18next.createInstance().use(countFormatter);
    await t.init({ lng: "de", fallbackLng: "en", resources: { en: { translation: en }, de: { translation: de } }, interpolation: { escapeValue: false, alwaysFormat: true } });
    expect(t.t("sessionManager.found", { count: 1234 })).toBe("1.234 Sitzungen gefunden");
    expect(t.t("sessionManager.found", { count: 1234, lng: "en" })).toBe("1,234 sessions found");
  });
});
