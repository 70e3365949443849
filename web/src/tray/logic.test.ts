import { describe, expect, it } from "vitest";
import { computeLayout, filterRows, gauge, labelColumn, menuAimTest, resetCountdown, singleHighlight, storedTab, type PanelPlacement } from "./logic";

const texts = { resetsIn: "resets in {when}", durationDays: "{n} days", durationHours: "{n} h", durationMinutes: "{n} min", durationSep: " " };
const placement = (over: Partial<PanelPlacement> = {}): PanelPlacement => ({
  seq: 1, platform: "windows", scaleFactor: 2, side: "right", edge: "bottom", boundsTop: -2000, boundsBottom: 0,
  mainWidth: 600, subWidth: 520, gap: 8, texts: {} as any, ...over,
});

describe("tray panel layout", () => {
  it("a panel rising from the anchor: band limited to 760 page pixels, cards at the band's bottom", () => {
    // device pixel ratio 2 on a monitor of scale 2: one back-end unit per page pixel.
    const { main, sub, layout, window } = computeLayout(placement(), 1, 300, true, null);
    expect(window).toEqual({ width: 1128, height: 760 });
    expect(main).toEqual({ x: 0, y: 460, width: 600, height: 300 });
    expect(sub).toEqual({ x: 608, y: 460, width: 520, height: 300 });
    expect(layout).toMatchObject({ width: 1128, height: 760, offsetX: 0, offsetY: -760, dark: null });
  });

  it("a panel hanging down with the sub-menu on the left, scaled back to back-end units", () => {
    const { main, layout } = computeLayout(placement({ edge: "top", side: "left", boundsTop: 0, boundsBottom: 400 }), 0.5, 200, false, true);
    expect(main.x).toBe(1056); // (520 + 8) / 0.5
    expect(layout).toMatchObject({ width: 1128, height: 400, offsetX: 528, offsetY: 0, dark: true });
    expect(layout.cards).toEqual([{ x: 528, y: 0, width: 600, height: 100 }]);
  });
});

describe("tray panel layout on every edge and side", () => {
  // One back-end unit per page pixel; a 200-high main card.
  it.each([
    ["top", "right", 0, 0, 0],
    ["top", "left", 528, 0, 0],
    ["bottom", "right", 0, -500, 300],
    ["bottom", "left", 528, -500, 300],
  ] as const)("edge %s, side %s", (edge, side, offsetX, offsetY, cardY) => {
    const p = placement({ edge, side, boundsTop: -500, boundsBottom: 500, mainWidth: 600, subWidth: 520, gap: 8 });
    const { layout } = computeLayout(p, 1, 200, true, false);
    const subX = side === "left" ? 0 : 608;
    expect(layout).toEqual({
      seq: 1, width: 1128, height: 500, offsetX, offsetY, dark: false,
      cards: [{ x: offsetX, y: cardY, width: 600, height: 200 }, { x: subX, y: cardY, width: 520, height: 200 }],
    });
  });
});

describe("menu aim", () => {
  const right = { left: 200, top: 0, right: 400, bottom: 100 };
  const left = { left: 0, top: 0, right: 400, bottom: 100 };
  it.each([
    ["towards a card on the right", { x: 100, y: 50 }, { x: 150, y: 50 }, right, "right", true],
    ["not moving", { x: 100, y: 50 }, { x: 100, y: 50 }, right, "right", false],
    ["falling away below it", { x: 100, y: 50 }, { x: 110, y: 200 }, right, "right", false],
    ["already past its edge", { x: 100, y: 50 }, { x: 210, y: 50 }, right, "right", false],
    ["towards a card on the left", { x: 500, y: 50 }, { x: 450, y: 52 }, left, "left", true],
    ["away from a card on the left", { x: 450, y: 50 }, { x: 500, y: 50 }, left, "left", false],
  ] as const)("%s", (_name, a, b, card, side, expected) => {
    expect(menuAimTest(a, b, card, side)).toBe(expected);
  });
});

describe("reset countdown", () => {
  const now = Date.parse("2026-12-18T00:00:00Z");
  it.each([
    [90 * 60_000, "1h30m", "resets in 1 h 30 min"],
    [25 * 3_600_000, "1d1h", "resets in 1 days 1 h"],
    [30_000, "1m", "resets in 1 min"],
    [2 * 86_400_000, "2d", "resets in 2 days"],
    [3 * 3_600_000, "3h", "resets in 3 h"],
    // Whole minutes: a second short of 90 minutes is 89.
    [90 * 60_000 - 1000, "1h29m", "resets in 1 h 29 min"],
  ])("in %d ms: ↻%s", (ms, short, long) => {
    expect(resetCountdown(now + ms, now, texts)).toEqual({ short, long });
  });
  it.each([[now - 1], ["not a date"], [null]])("past or unreadable %s gives nothing", (at) => {
    expect(resetCountdown(at as any, now, texts)).toBeNull();
  });
});

describe("rows and quotas", () => {
  const rows = [
    { id: "label", kind: "label", text: "Providers" },
    { id: "p:a", kind: "provider", text: "Alpha", provider: { name: "Alpha", hint: "relay.example" } },
    { id: "p:a:quota", kind: "provider", text: "quota", provider: { name: "Alpha" } },
    { id: "sep", kind: "separator", text: "" },
    { id: "p:b", kind: "provider", text: "Beta", provider: { name: "Beta", hint: null } },
  ];
  it("quota rows never show; a search lists only matching provider rows", () => {
    expect(filterRows(rows, "").map((r) => r.id)).toEqual(["label", "p:a", "sep", "p:b"]);
    expect(filterRows(rows, "  RELAY ").map((r) => r.id)).toEqual(["p:a"]);
    expect(filterRows(rows, "providers")).toEqual([]);
  });

  it.each([
    [{ left: 30 }, true, 70, 70, "normal"],
    [{ left: 0 }, false, 0, 2, "danger"],
    [{ left: 40.4, warn: true }, false, 40, 40.4, "warning"],
  ])("gauge of %j (used %s)", (line, used, percent, bar, tone) => {
    expect(gauge({ text: "", ...line }, used)).toEqual({ percent, bar, tone });
  });

  it("the label column fits the longest short label of the quotas shown together", () => {
    expect(labelColumn([{ lines: [{ text: "", shortLabel: "5h" }] }, null])).toBe("max(50px, 3ch)");
    expect(labelColumn([{ lines: [{ text: "", shortLabel: "weekly opus" }] }])).toBe("max(50px, 12ch)");
  });

  it("only \"usage\" selects the usage tab", () => {
    expect(["usage", "config", "other", null].map(storedTab)).toEqual(["usage", "config", "config", "config"]);
  });

  it("a single highlight needs one gauge-less line with an emphasis and nothing else", () => {
    const line = { text: "Balance $12", emphasis: "$12", left: null };
    expect(singleHighlight({ lines: [line] })).toBe(line);
    expect(singleHighlight({ lines: [line], note: "low" })).toBeNull();
    expect(singleHighlight({ lines: [line], resetCredits: 1 })).toBeNull();
    expect(singleHighlight({ lines: [{ ...line, left: 50 }] })).toBeNull();
    expect(singleHighlight({ lines: [line, line] })).toBeNull();
  });
});
