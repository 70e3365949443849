// Every text key written literally in the interface's code exists in the English bundle, so no
// view shows a bare key or a default text in place of a translation.
import { describe, expect, it } from "vitest";
import en from "./locales/en";

const sources = import.meta.glob(["../**/*.{ts,tsx}", "!../**/*.test.{ts,tsx}", "!../test/**", "!./locales/**"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

// A lookup of a literal dotted key: t("a.b"), i18n.t("a.b"), t('a.b', …) and labelKey: "a.b".
const LOOKUP = /(?:\bt|\bi18n\.t|labelKey:)\s*\(?\s*["']([A-Za-z][\w-]*(?:\.[\w-]+)+)["']/g;

function has(bundle: unknown, key: string): boolean {
  let node: unknown = bundle;
  for (const part of key.split(".")) {
    if (!node || typeof node !== "object" || !(part in node)) return false;
    node = (node as Record<string, unknown>)[part];
  }
  return node !== undefined;
}

describe("keys used by the interface's code", () => {
  it("are all in the English bundle", () => {
    const absent: string[] = [];
    const seen = new Set<string>();
    for (const [file, text] of Object.entries(sources)) {
      for (const m of text.matchAll(LOOKUP)) {
        seen.add(m[1]);
        if (!has(en, m[1])) absent.push(`${file}: ${m[1]}`);
      }
    }
    // The scan reaches the root view's own lookups and the language list.
    expect(seen).toContain("confirm.unsavedTitle");
    expect(seen).toContain("settings.languageOptionTurkish");
    expect(absent).toEqual([]);
  });
});
