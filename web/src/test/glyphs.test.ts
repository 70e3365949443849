// Every character the interface's sources can put on a page is one the fonts it names draw on a
// default Linux desktop (see glyphRanges.json); a symbol outside them is drawn as a line icon
// from shared/icons instead. The browser tour checks the rendered pages against the same list.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import glyphs from "./glyphRanges.json";

const ranges = glyphs.ranges.map(([a, b]) => [parseInt(a, 16), parseInt(b, 16)] as const);
const drawn = (c: number) => ranges.some(([a, b]) => c >= a && c <= b);

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(tsx?|css)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

describe("characters the interface shows", () => {
  it("are all in the ranges the named fonts draw", () => {
    const root = join(__dirname, "..");
    const found: string[] = [];
    for (const path of sources(root)) {
      readFileSync(path, "utf8").split("\n").forEach((line, i) => {
        for (const ch of line) {
          const c = ch.codePointAt(0)!;
          if (c > 0x7e && !drawn(c)) found.push(`${relative(root, path)}:${i + 1} U+${c.toString(16).toUpperCase()} ${ch}`);
        }
      });
    }
    expect(found).toEqual([]);
  });
});
