import { describe, expect, it } from "vitest";
import { PARITY_GROUPS } from "./parityGroups";
import { SUPPORTED_LANGUAGES } from "./languages";
import en from "./locales/en";
import zh from "./locales/zh";
import zhTW from "./locales/zh-TW";
import ja from "./locales/ja";
import ko from "./locales/ko";
import de from "./locales/de";
import ru from "./locales/ru";
import tr from "./locales/tr";

const BUNDLES: Record<string, Record<string, unknown>> = { en, zh, "zh-TW": zhTW, ja, ko, de, ru, tr };

function leaves(o: unknown, prefix = ""): Record<string, string> {
  if (!o || typeof o !== "object") return {};
  return Object.fromEntries(
    Object.entries(o as Record<string, unknown>).flatMap(([k, v]) =>
      v && typeof v === "object" ? Object.entries(leaves(v, `${prefix}${k}.`)) : [[`${prefix}${k}`, String(v)]]),
  );
}
const holes = (s: string) => (s.match(/\{\{\w+\}\}/g) ?? []).sort();

describe("text groups held by every bundle", () => {
  it("covers the eight languages", () => {
    expect(Object.keys(BUNDLES).sort()).toEqual(SUPPORTED_LANGUAGES.map((l) => l.id).sort());
  });

  it.each(PARITY_GROUPS.flatMap((g) => Object.keys(BUNDLES).map((lang) => [g, lang] as const)))(
    "%s in %s has the English keys, placeholders and no empty text",
    (group, lang) => {
      const base = leaves((en as any)[group]);
      const mine = leaves((BUNDLES[lang] as any)[group]);
      expect(Object.keys(mine).sort()).toEqual(Object.keys(base).sort());
      for (const [k, v] of Object.entries(base)) {
        expect(holes(mine[k]), `${group}.${k}`).toEqual(holes(v));
        expect(mine[k].trim(), `${group}.${k}`).not.toBe("");
      }
    },
  );
});
