import { describe, expect, it } from "vitest";
import { NOT_YET_TRANSLATED } from "./parityGroups";
import { SAME_AS_ENGLISH } from "./sameAsEnglish";
import { BUNDLE_GROUP_ORDER, inBundleOrder } from "./groupOrder";
import { localeOf, SUPPORTED_LANGUAGES } from "./languages";
import en from "./locales/en";
import zh from "./locales/zh";
import zhTW from "./locales/zh-TW";
import ja from "./locales/ja";
import ko from "./locales/ko";
import de from "./locales/de";
import ru from "./locales/ru";
import tr from "./locales/tr";

type Tree = Record<string, unknown>;
const BUNDLES: Record<string, Tree> = { en, zh, "zh-TW": zhTW, ja, ko, de, ru, tr };
const OTHERS = Object.keys(BUNDLES).filter((l) => l !== "en");

function leaves(o: unknown, prefix = ""): Record<string, string> {
  if (!o || typeof o !== "object") return {};
  return Object.fromEntries(
    Object.entries(o as Tree).flatMap(([k, v]) =>
      v && typeof v === "object" ? Object.entries(leaves(v, `${prefix}${k}.`)) : [[`${prefix}${k}`, String(v)]]),
  );
}
const holes = (s: string) => [...new Set(s.match(/\{\{\w+\}\}/g) ?? [])].sort();
const pending = (g: string) => NOT_YET_TRANSLATED.includes(g);
const translatedGroups = Object.keys(en).filter((g) => !pending(g));

// A counted text's plural forms: "found_one" next to "found" is the form for a count the
// language calls "one"; the plain text serves every count without a form of its own. Each
// language writes only the forms its plural rules have (Chinese none, Russian "few" and "many").
const PLURAL = /^(.*)_(zero|one|two|few|many|other)$/;
const pluralOf = (k: string, texts: Record<string, string>) => {
  const m = PLURAL.exec(k);
  return m && m[1] in texts ? { stem: m[1], form: m[2] } : null;
};
const pluralForms = (lang: string) => new Intl.PluralRules(localeOf(lang)).resolvedOptions().pluralCategories as string[];

// Differences between one group of a bundle and the English group: missing or extra keys,
// placeholders that differ, empty texts, plural forms the language does not have.
function parityFaults(group: string, lang: string): string[] {
  const base = leaves((en as Tree)[group]);
  const mine = leaves(BUNDLES[lang][group]);
  const faults: string[] = [];
  for (const [k, v] of Object.entries(base)) {
    const key = `${group}.${k}`;
    if (pluralOf(k, base)) continue;
    if (!(k in mine)) faults.push(`missing ${key}`);
    else if (mine[k].trim() === "") faults.push(`empty ${key}`);
    else if (holes(mine[k]).join() !== holes(v).join()) faults.push(`placeholders of ${key}: ${holes(mine[k])} vs ${holes(v)}`);
  }
  for (const [k, v] of Object.entries(mine)) {
    const plural = pluralOf(k, base);
    if (!plural && !(k in base)) faults.push(`extra ${group}.${k}`);
    else if (plural && !pluralForms(lang).includes(plural.form)) faults.push(`${group}.${k}: ${lang} has no "${plural.form}" form`);
    else if (plural && holes(v).join() !== holes(base[plural.stem]).join()) faults.push(`placeholders of ${group}.${k}: ${holes(v)} vs ${holes(base[plural.stem])}`);
  }
  return faults;
}

describe("text groups held by every bundle", () => {
  it("covers the eight languages", () => {
    expect(Object.keys(BUNDLES).sort()).toEqual(SUPPORTED_LANGUAGES.map((l) => l.id).sort());
  });

  it.each(OTHERS)("%s holds the English groups and no others", (lang) => {
    const mine = Object.keys(BUNDLES[lang]).filter((g) => !pending(g)).sort();
    expect(mine).toEqual([...translatedGroups].sort());
  });

  it.each(translatedGroups.flatMap((g) => OTHERS.map((lang) => [g, lang] as const)))(
    "%s in %s has the English keys, placeholders and no empty text",
    (group, lang) => {
      expect(parityFaults(group, lang)).toEqual([]);
    },
  );

  it("English writes only its own plural forms, each next to its plain text", () => {
    const faults = Object.keys(en).flatMap((g) => {
      const base = leaves((en as Tree)[g]);
      return Object.keys(base).filter((k) => PLURAL.test(k) && !(pluralOf(k, base) && pluralForms("en").includes(pluralOf(k, base)!.form))).map((k) => `${g}.${k}`);
    });
    expect(faults).toEqual([]);
  });

  it("lists as not yet translated only English groups that some bundle still lacks", () => {
    for (const g of NOT_YET_TRANSLATED) {
      expect(Object.keys(en), g).toContain(g);
      expect(parityFaults(g, "zh"), `${g} in zh`).toEqual([]);
      const complete = OTHERS.every((lang) => parityFaults(g, lang).length === 0);
      expect(complete, `${g} is translated everywhere: take it off NOT_YET_TRANSLATED`).toBe(false);
    }
  });
});

// A text with nothing to translate: only placeholders, digits, signs and spaces.
const nothingToTranslate = (s: string) => !/\p{L}/u.test(s.replace(/\{\{\w+\}\}/g, ""));

describe("texts left as the English ones", () => {
  const english = Object.fromEntries(
    translatedGroups.flatMap((g) => Object.entries(leaves((en as Tree)[g], `${g}.`))),
  );
  const kept = (key: string, lang: string) => {
    const langs = SAME_AS_ENGLISH[key];
    return langs === "all" || (Array.isArray(langs) && langs.includes(lang));
  };

  it.each(OTHERS)("%s has no English text outside the reviewed list", (lang) => {
    const mine = Object.fromEntries(translatedGroups.flatMap((g) => Object.entries(leaves(BUNDLES[lang][g], `${g}.`))));
    const untranslated = Object.entries(english)
      .filter(([k, v]) => mine[k] === v && !nothingToTranslate(v) && !kept(k, lang))
      .map(([k, v]) => `${k}: ${v}`);
    expect(untranslated).toEqual([]);
  });

  it("keeps only entries whose text is still the English one", () => {
    const stale: string[] = [];
    for (const [key, langs] of Object.entries(SAME_AS_ENGLISH)) {
      if (!(key in english)) { stale.push(`${key}: no such English text`); continue; }
      for (const lang of langs === "all" ? OTHERS : langs) {
        const mine = leaves(BUNDLES[lang]?.[key.split(".")[0]], `${key.split(".")[0]}.`)[key];
        if (mine !== english[key]) stale.push(`${key} in ${lang}`);
      }
    }
    expect(stale).toEqual([]);
  });
});

describe("bundle order", () => {
  it("the English bundle holds only the named groups, in the fixed order", () => {
    const groups = Object.keys(en);
    expect(groups.filter((g) => !BUNDLE_GROUP_ORDER.includes(g)), "groups outside the fixed list").toEqual([]);
    expect(groups).toEqual(BUNDLE_GROUP_ORDER.filter((g) => groups.includes(g)));
  });

  it("no group is written empty", () => {
    const empty = Object.entries(BUNDLES).flatMap(([lang, b]) =>
      Object.keys(b).filter((g) => Object.keys(leaves(b[g])).length === 0).map((g) => `${lang}: ${g}`));
    expect(empty).toEqual([]);
  });

  it("orders groups by the list and keeps the written order of the rest", () => {
    const ordered = inBundleOrder({ extraB: 1, nav: 2, extraA: 3, app: 4, qoder: 5 });
    expect(Object.keys(ordered)).toEqual(["app", "nav", "qoder", "extraB", "extraA"]);
  });
});
