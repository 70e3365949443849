// Rules every bundle keeps: the interface's own texts are in the bundle's language (no Chinese
// left in the languages that do not read it, apart from the language names), and the words are
// those of this system's desktop (a file manager, never Finder or Explorer).
import { describe, expect, it } from "vitest";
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

function leaves(o: unknown, prefix = ""): [string, string][] {
  if (!o || typeof o !== "object") return [];
  return Object.entries(o as Tree).flatMap(([k, v]) =>
    v && typeof v === "object" ? leaves(v, `${prefix}${k}.`) : [[`${prefix}${k}`, String(v)] as [string, string]]);
}

const HAN = /\p{Script=Han}/u;
// Each language's name is written in that language in every bundle.
const languageName = (key: string) => key.startsWith("settings.languageOption");

describe("bundle text rules", () => {
  it.each(["en", "de", "ko", "ru", "tr"])("%s holds no Chinese text", (lang) => {
    const chinese = leaves(BUNDLES[lang]).filter(([k, v]) => HAN.test(v) && !languageName(k)).map(([k, v]) => `${k}: ${v}`);
    expect(chinese).toEqual([]);
  });

  it.each(Object.keys(BUNDLES))("%s names the file manager, not another system's", (lang) => {
    const foreign = leaves(BUNDLES[lang]).filter(([, v]) => /Finder|Explorer|访达|資源管理器|资源管理器/.test(v)).map(([k, v]) => `${k}: ${v}`);
    expect(foreign).toEqual([]);
  });
});
