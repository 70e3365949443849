// The picker's name order: Chinese names are filed by the pinyin initial of their first character
// among the Latin names; case is ignored and numbers compare by value.

// The first character of each pinyin initial in the Chinese collation (no names start with i, u
// or v in pinyin).
const BOUNDARIES: [string, string][] = [
  ["a", "阿"], ["b", "八"], ["c", "嚓"], ["d", "哒"], ["e", "妸"], ["f", "发"], ["g", "旮"], ["h", "哈"],
  ["j", "讥"], ["k", "咔"], ["l", "垃"], ["m", "妈"], ["n", "拏"], ["o", "噢"], ["p", "妑"], ["q", "七"],
  ["r", "呥"], ["s", "仨"], ["t", "他"], ["w", "屲"], ["x", "夕"], ["y", "丫"], ["z", "帀"],
];
const zh = new Intl.Collator("zh-Hans-CN-u-co-pinyin");
const latin = new Intl.Collator("en", { sensitivity: "base", numeric: true });
const HAN = /\p{Script=Han}/u;

export function pinyinInitial(ch: string): string | null {
  if (!HAN.test(ch)) return null;
  let letter: string | null = null;
  for (const [l, first] of BOUNDARIES) {
    if (zh.compare(ch, first) >= 0) letter = l;
    else break;
  }
  return letter;
}

export function sortKey(name: string): string {
  const first = [...name][0] ?? "";
  const initial = pinyinInitial(first);
  return initial ? initial + name : name;
}

export function compareNames(a: string, b: string): number {
  return latin.compare(sortKey(a), sortKey(b)) || latin.compare(a, b);
}
