import { describe, expect, it } from "vitest";
import { linkSegments, parseStored, unseenNotices, validNotices } from "./notices";
import { isNewerVersion } from "./updates";

const n = (id: number, ends_at: string | null = null, updated_at = "2026-12-01T00:00:00Z") => ({ id, title: `t${id}`, content: "", updated_at, ends_at });

describe("maker's notices", () => {
  it("hides ended notices and reports the next end ahead", () => {
    const now = Date.parse("2026-12-10T00:00:00Z");
    const r = validNotices([n(1, "2026-12-09T00:00:00Z"), n(2, "2026-12-12T00:00:00Z"), n(3), n(4, "2026-12-11T00:00:00Z")], now);
    expect(r.valid.map((x) => x.id)).toEqual([2, 3, 4]);
    expect(r.nextEnd).toBe(Date.parse("2026-12-11T00:00:00Z"));
  });

  it("a notice updated after it was seen is unseen again", () => {
    const seen = ["1/2026-12-01T00:00:00Z", "2/2026-12-01T00:00:00Z"];
    expect(unseenNotices([n(1), n(2, null, "2026-12-05T00:00:00Z"), n(3)], seen).map((x) => x.id)).toEqual([2, 3]);
  });

  it.each([
    ['{"checked":1,"notices":[{"id":1,"title":"a","content":"b","updated_at":"x","ends_at":null}]}', true],
    ['{"checked":1,"notices":[{"id":"1","title":"a","content":"b","updated_at":"x"}]}', false],
    ['{"notices":[]}', false],
    ["not json", false],
    [null, false],
  ])("stored copy %s is used: %s", (text, ok) => {
    expect(parseStored(text) !== null).toBe(ok);
  });

  it("links only https addresses without user information", () => {
    const segs = linkSegments("see https://a.example/x?y=1. or http://b.example, https://u:p@c.example/ and https://d.example@e.example/ file:///etc");
    expect(segs.filter((s) => s.href).map((s) => s.href)).toEqual(["https://a.example/x?y=1"]);
    expect(segs.map((s) => s.text).join("")).toBe("see https://a.example/x?y=1. or http://b.example, https://u:p@c.example/ and https://d.example@e.example/ file:///etc");
  });
});

describe("version comparison", () => {
  it.each([
    ["1.2.10", "1.2.9", true],
    ["v2.0.0", "1.99.99", true],
    ["1.2.0", "1.2", false],
    ["1.2.0-beta", "1.2.0", false],
    ["1.3", "1.2.5 (build 7)", true],
    ["", "1.0.0", false],
    ["abc", "1.0.0", false],
  ])("%s newer than %s: %s", (latest, installed, expected) => {
    expect(isNewerVersion(latest, installed)).toBe(expected);
  });
});
