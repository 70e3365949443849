// The interface languages and the rules that pick one.

export const SUPPORTED_LANGUAGES = [
  { id: "zh", labelKey: "settings.languageOptionChinese", locale: "zh-CN" },
  { id: "zh-TW", labelKey: "settings.languageOptionTraditionalChinese", locale: "zh-TW" },
  { id: "en", labelKey: "settings.languageOptionEnglish", locale: "en-US" },
  { id: "de", labelKey: "settings.languageOptionGerman", locale: "de-DE" },
  { id: "ja", labelKey: "settings.languageOptionJapanese", locale: "ja-JP" },
  { id: "ko", labelKey: "settings.languageOptionKorean", locale: "ko-KR" },
  { id: "ru", labelKey: "settings.languageOptionRussian", locale: "ru-RU" },
  { id: "tr", labelKey: "settings.languageOptionTurkish", locale: "tr-TR" },
] as const;
export type LanguageId = (typeof SUPPORTED_LANGUAGES)[number]["id"];
export const DEFAULT_LANGUAGE: LanguageId = "zh";

export function isSupportedLanguage(v: unknown): v is LanguageId {
  return SUPPORTED_LANGUAGES.some((l) => l.id === v);
}

export function isTraditionalChineseTag(tag: string): boolean {
  const t = tag.toLowerCase();
  return ["zh-tw", "zh-hk", "zh-mo", "zh-hant"].some((p) => t === p || t.startsWith(p + "-"));
}

export function pickLanguageFromLocale(tag: string | null | undefined): LanguageId {
  const t = (tag ?? "").toLowerCase();
  if (t === "") return "zh";
  if (isTraditionalChineseTag(t)) return "zh-TW";
  const base = t.split("-")[0];
  return isSupportedLanguage(base) ? base : "en";
}

export function applyDocumentLanguage(id: string) {
  if (!isSupportedLanguage(id)) return;
  document.documentElement.lang = id === "zh" ? "zh-CN" : id;
}

// The formatting locale of a language; the input is first normalised to a supported id.
export function localeOf(language: string | null | undefined): string {
  if (!language) return "en-US";
  const t = language.toLowerCase().replace(/_/g, "-");
  let id: LanguageId = "en";
  if (isTraditionalChineseTag(t)) id = "zh-TW";
  else {
    const base = t.split("-")[0];
    if (isSupportedLanguage(base)) id = base;
  }
  return SUPPORTED_LANGUAGES.find((l) => l.id === id)!.locale;
}

export function firstLanguage(storage: () => string | null, systemLocale: string | undefined): LanguageId {
  try {
    const stored = storage();
    if (isSupportedLanguage(stored)) return stored;
  } catch {
    console.warn("[i18n] Failed to read stored language preference");
  }
  return pickLanguageFromLocale(systemLocale ?? "");
}
