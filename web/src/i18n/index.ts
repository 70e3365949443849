// The page's one translation instance: the first language, bundles loaded on demand (at most one
// load per language in flight), English as the fallback, and the switch that follows the
// settings. Values are inserted unescaped: views render every text as text, never as markup.
import i18next, { type BackendModule, type FormatterModule } from "i18next";
import { initReactI18next } from "react-i18next";
import { decimal, setFormatLanguage } from "../lib/format";
import { applyDocumentLanguage, DEFAULT_LANGUAGE, firstLanguage, isSupportedLanguage, localeOf, type LanguageId } from "./languages";

type Bundle = Record<string, unknown>;
const loaders: Record<LanguageId, () => Promise<{ default: Bundle }>> = {
  zh: () => import("./locales/zh"),
  "zh-TW": () => import("./locales/zh-TW"),
  en: () => import("./locales/en"),
  de: () => import("./locales/de"),
  ja: () => import("./locales/ja"),
  ko: () => import("./locales/ko"),
  ru: () => import("./locales/ru"),
  tr: () => import("./locales/tr"),
};

const pending = new Map<string, Promise<Bundle>>();

export function loadBundle(lang: string): Promise<Bundle> {
  if (!isSupportedLanguage(lang)) return Promise.resolve({});
  let p = pending.get(lang);
  if (!p) {
    p = loaders[lang]()
      .then((m) => m.default)
      .finally(() => pending.delete(lang));
    pending.set(lang, p);
  }
  return p;
}

export const lazyBundleBackend: BackendModule = {
  type: "backend",
  init() {},
  read(language, _ns, callback) {
    loadBundle(language).then(
      (b) => callback(null, b),
      (e) => callback(e, false),
    );
  },
};

const i18n = i18next.createInstance();

// Counts inserted into texts ("{{count}} sessions") are written with the language's digits and
// grouping, as every other figure of the interface; other values go in as they are (a port or a
// year must not be grouped). No text names a format of its own.
export const countFormatter: FormatterModule = {
  type: "formatter",
  init() {},
  add() {},
  addCached() {},
  format: (value, _format, lng, options) =>
    options?.interpolationkey === "count" && typeof value === "number" && Number.isFinite(value) ? decimal(value, 2, localeOf(lng), true) : value,
};
i18n.use(countFormatter);

// The browser tests' probe of missing texts: with "tallowby-test-missing-texts" set in local
// storage, every lookup that is not answered from the current language's own bundle (English
// fallback, the lookup's default text, or the bare key) is appended to `window.__missingTexts`.
// Lookups made while that bundle is still loading are marked, not hidden.
export interface MissingText {
  lng: string;
  key: string;
  used: "en" | "default" | "key";
  loaded: boolean;
}
const PROBE = "missingTextProbe";
function probeRequested(): boolean {
  try {
    return typeof window !== "undefined" && window.localStorage.getItem("tallowby-test-missing-texts") === "1";
  } catch {
    return false;
  }
}
const probing = probeRequested();
if (probing) {
  const found: MissingText[] = [];
  (window as unknown as { __missingTexts: MissingText[] }).__missingTexts = found;
  i18n.use({
    type: "postProcessor",
    name: PROBE,
    process(value: string, key: string | string[], options: Record<string, unknown>) {
      const resolved = options.i18nResolved as { res?: unknown; usedLng?: string; usedKey?: string } | undefined;
      const lng = String(options.lng ?? i18n.language);
      const missing = resolved?.res === undefined;
      if (!missing && resolved?.usedLng === lng) return value;
      found.push({
        lng,
        key: resolved?.usedKey ?? (Array.isArray(key) ? key[key.length - 1] : key),
        used: !missing ? "en" : options.defaultValue !== undefined ? "default" : "key",
        loaded: i18n.hasResourceBundle(lng, "translation"),
      });
      return value;
    },
  });
}

function storedLanguage(): string | null {
  return window.localStorage.getItem("language");
}

const first = typeof window === "undefined" ? DEFAULT_LANGUAGE : firstLanguage(storedLanguage, navigator.language || navigator.languages?.[0]);

export async function ensureLocaleLoaded(lang: string) {
  if (!isSupportedLanguage(lang)) return;
  const existing = i18n.getResourceBundle(lang, "translation");
  if (existing && Object.keys(existing).length > 0) return;
  const bundle = await loadBundle(lang);
  i18n.addResourceBundle(lang, "translation", bundle, true, true);
}

i18n.on("languageChanged", (lng) => {
  setFormatLanguage(lng);
  applyDocumentLanguage(lng);
});
setFormatLanguage(first);
applyDocumentLanguage(first);

export const i18nReady: Promise<void> = i18n
  .use(initReactI18next)
  .init({
    lng: first,
    fallbackLng: "en",
    load: "currentOnly",
    partialBundledLanguages: true,
    resources: {},
    interpolation: { escapeValue: false, alwaysFormat: true },
    react: { useSuspense: false },
    returnNull: false,
    ...(probing ? { postProcess: [PROBE], postProcessPassResolved: true } : {}),
  })
  .then(async () => {
    await ensureLocaleLoaded(first);
    if (first !== "en") await ensureLocaleLoaded("en");
    await i18n.changeLanguage(first);
  });

export async function syncLanguageFromSettings(lang: unknown) {
  if (!isSupportedLanguage(lang)) return;
  await i18nReady;
  await ensureLocaleLoaded(lang);
  if (i18n.language !== lang) await i18n.changeLanguage(lang);
  try {
    if (window.localStorage.getItem("language") !== lang) window.localStorage.setItem("language", lang);
  } catch {
    console.warn("[i18n] Failed to persist language preference");
  }
}

export { lazyBundleBackend as backend };
export default i18n;
