// The form's counted texts resolve in each language's own bundle. The translation library picks
// a plural variant ("_few", "_many", …) by the language's rules whenever a count is passed, so a
// key carrying such a suffix cannot exist in every bundle and would fall back to English.
import { beforeAll, describe, expect, it } from "vitest";
import i18n, { ensureLocaleLoaded, i18nReady } from "../../i18n";
import { SUPPORTED_LANGUAGES } from "../../i18n/languages";
import { endpointTestEn, iconPickerEn, providerFormEn, providerPresetEn, universalProviderEn } from "./locale.en";

const PLURAL_SUFFIX = /_(zero|one|two|few|many|other)$/;
const others = SUPPORTED_LANGUAGES.map((l) => l.id).filter((id) => id !== "en");

function keys(o: Record<string, unknown>, prefix = ""): string[] {
  return Object.entries(o).flatMap(([k, v]) => (v && typeof v === "object" ? keys(v as Record<string, unknown>, `${prefix}${k}.`) : [`${prefix}${k}`]));
}

beforeAll(async () => {
  await i18nReady;
  for (const id of others) await ensureLocaleLoaded(id);
});

describe("provider form texts with counts", () => {
  it("carry no plural-variant keys", () => {
    const plural = [
      ...keys(providerFormEn, "providerForm."), ...keys(providerPresetEn, "providerPreset."), ...keys(iconPickerEn, "iconPicker."),
      ...keys(endpointTestEn, "endpointTest."), ...keys(universalProviderEn, "universalProvider."),
    ].filter((k) => PLURAL_SUFFIX.test(k));
    expect(plural).toEqual([]);
  });

  it.each(others.flatMap((lang) => [0, 1, 2, 5, 21, 1.5].map((count) => [lang, count] as const)))(
    "the model fill notice in %s with count %s is the language's own text",
    (lang, count) => {
      const t = i18n.getFixedT(lang);
      const english = i18n.getFixedT("en");
      for (const key of ["providerForm.models.filledOne", "providerForm.models.filledMany", "providerForm.models.found"]) {
        const values = { count, model: "m", source: "s" };
        expect(t(key, values), `${lang} ${key}`).not.toBe(english(key, values));
      }
    },
  );
});
