import { describe, expect, it } from "vitest";
import {
  arrivedRows, clampPage, combineSummaries, compactAxis, heatmapSpans, hitRateCell, hitRateFloor, isUnpriced, level,
  mergeBars, monthLabels, providerLabel, resizedPage, rollupOnly, selectionRange, speedNote, thresholds, toggleColumn,
  trayAllStart, visibleColumns, type RequestLog, type Summary, type TrendPoint,
  statsSpeed, statsFirstToken, isoDay, monthGrid, clickDay, dayDisabled, initialDraft, clampToUsage, menuEntries, cacheWriteReporting, timingTip, sumDays, daysBetween, trendLabels,
} from "./logic";

const summary = (o: Partial<Summary>): Summary => ({
  totalRequests: 0, totalCost: "0", totalInputTokens: 0, totalOutputTokens: 0, totalCacheCreationTokens: 0,
  totalCacheReadTokens: 0, successRate: 100, ...o,
});

describe("all-apps figures", () => {
  const list = [
    { appType: "claude", summary: summary({ totalRequests: 3, totalCost: "1.5", totalInputTokens: 100, totalCacheReadTokens: 300, totalCacheCreationTokens: 100, successRate: 66.67 }) },
    { appType: "codex", summary: summary({ totalRequests: 1, totalCost: "0.25", totalInputTokens: 500, totalOutputTokens: 20, successRate: 0 }) },
  ];
  it("adds counts and costs, weights the success rate and takes the hit rate from the sums", () => {
    const s = combineSummaries(list, null)!;
    expect([s.totalRequests, Number(s.totalCost), s.totalInputTokens, s.totalOutputTokens]).toEqual([4, 1.75, 600, 20]);
    expect(s.successRate).toBe(50);
    expect(s.cacheHitRate).toBeCloseTo(300 / 1000);
  });
  it("gives the chosen app's own figures, nothing when it has none", () => {
    expect(combineSummaries(list, "codex")?.totalRequests).toBe(1);
    expect(combineSummaries(list, "gemini")).toBeNull();
  });
});

describe("chart axes", () => {
  it.each([
    [[0.9, 0.95], 0.85],
    [[0.55, 0.9], 0],
    [[0.99], 0.95],
    [[0.7], 0.55],
    [[], 0],
  ])("hit rates %j start the axis at %s", (rates, floor) => expect(hitRateFloor(rates)).toBeCloseTo(floor));

  it.each([
    ["zh", 15_000_000, "1.5千万"],
    ["zh-TW", 15_000_000, "1.5千萬"],
    ["ja", 15_000_000, "1.5千万"],
    ["zh", 250_000_000_000, "2.5千亿"],
    ["zh-TW", 250_000_000_000, "2.5千億"],
    ["ja", 250_000_000_000, "2.5千億"],
    ["zh", 120_000, "12万"],
    ["en", 15_000_000, "15M"],
  ])("%s writes %s as %s", (lang, value, text) => expect(compactAxis(value, lang)).toBe(text));
});

describe("trend labels", () => {
  // Hourly points as the back end writes them: local time with its offset.
  const hour = (y: number, m: number, d: number, h: number) => {
    const at = new Date(y, m - 1, d, h);
    const off = -at.getTimezoneOffset();
    const p = (x: number) => String(Math.abs(x)).padStart(2, "0");
    return `${y}-${p(m)}-${p(d)}T${p(h)}:00:00${off < 0 ? "-" : "+"}${p(Math.trunc(off / 60))}:${p(off % 60)}`;
  };
  const secs = (y: number, m: number, d: number, h = 0) => new Date(y, m - 1, d, h).getTime() / 1000;
  it.each([
    ["hours of one day, midnight included", [hour(2026, 12, 30, 0), hour(2026, 12, 30, 1)], [secs(2026, 12, 30), secs(2026, 12, 30, 12)],
      [["00:00", "2026-12-30 00:00"], ["01:00", "2026-12-30 01:00"]]],
    ["the midnight of a range over two days reads its date", [hour(2026, 12, 30, 23), hour(2026, 12, 31, 0), hour(2026, 12, 31, 1)], [secs(2026, 12, 30, 14), secs(2026, 12, 31, 14)],
      [["23:00", "2026-12-30 23:00"], ["12-31", "2026-12-31 00:00"], ["01:00", "2026-12-31 01:00"]]],
    ["the midnight of a range into a new year has the year", [hour(2027, 1, 1, 0)], [secs(2026, 12, 31, 14), secs(2027, 1, 1, 14)],
      [["27-01-01", "2027-01-01 00:00"]]],
    ["days of one year", ["2026-12-30", "2026-12-31"], [secs(2026, 12, 1), secs(2026, 12, 31, 12)],
      [["12-30", "2026-12-30"], ["12-31", "2026-12-31"]]],
    ["days across years", ["2026-12-31", "2027-01-01"], [secs(2026, 12, 2), secs(2027, 1, 1, 12)],
      [["26-12-31", "2026-12-31"], ["27-01-01", "2027-01-01"]]],
  ] as const)("%s", (_name, dates, [startDate, endDate], out) => {
    expect(trendLabels([...dates], { startDate, endDate }).map((l) => [l.label, l.full])).toEqual(out);
  });
});

describe("heatmap", () => {
  const now = new Date(2026, 0, 14, 12); // a Wednesday
  it("ends the newest span with the current week and adds a span per 371 days", () => {
    const [newest] = heatmapSpans(null, now);
    expect([newest.end.getDay(), newest.end.getDate(), newest.start.getDay()]).toEqual([0, 18, 1]);
    expect(heatmapSpans("2025-06-01", now)).toHaveLength(1);
    expect(heatmapSpans("2024-12-01", now)).toHaveLength(2);
    expect(heatmapSpans("2022-01-01", now)).toHaveLength(4);
  });

  it("shades by the quartile thresholds of the non-empty values", () => {
    const t = thresholds([0, 4, 1, 3, 2, 0, 8, 5]);
    expect(t).toEqual([2, 4, 5]);
    expect([0, 1, 2, 3, 4, 5, 8].map((v) => level(v, t))).toEqual([0, 1, 1, 2, 2, 3, 4]);
    expect(thresholds([0, 0])).toBeNull();
  });

  it("labels months over the week holding the 1st, the first column only when no label is near", () => {
    const far = monthLabels(new Date(2024, 11, 2));
    expect([far[0], far[4], far[1]]).toEqual([11, 0, null]);
    const near = monthLabels(new Date(2025, 0, 13));
    expect([near[0], near[2]]).toEqual([null, 1]);
  });

  it("shows the rollup notice only for one day at least 30 days old", () => {
    expect(rollupOnly("2025-12-01", "2025-12-01", now)).toBe(true);
    expect(rollupOnly("2026-01-10", "2026-01-10", now)).toBe(false);
    expect(rollupOnly("2025-11-01", "2025-12-01", now)).toBe(false);
    const r = selectionRange("2026-01-10", "2026-01-08");
    expect(r.end - r.start).toBe(3 * 86_400 - 1);
  });
});

describe("request log", () => {
  it("stores only the columns that differ from their defaults", () => {
    let stored = toggleColumn(undefined, "cacheWrite", true);
    stored = toggleColumn(stored, "app", false);
    expect(stored).toEqual({ cacheWrite: true, app: false });
    expect(toggleColumn(stored, "cacheWrite", false)).toEqual({ app: false });
    expect(visibleColumns(stored)).toContain("cacheWrite");
    expect(visibleColumns(stored)).not.toContain("app");
  });

  it.each([
    [{ page: 4, total: 45, size: 20 }, 2],
    [{ page: 1, total: 0, size: 20 }, 0],
    [{ page: 1, total: 45, size: 20 }, 1],
  ])("clamps %j to %s", ({ page, total, size }, out) => expect(clampPage(page, total, size)).toBe(out));

  it("keeps the first shown row when the page size changes", () => {
    expect(resizedPage(2, 20, 50)).toBe(0);
    expect(resizedPage(3, 20, 50)).toBe(1);
    expect(resizedPage(1, 50, 10)).toBe(5);
  });

  const row = (o: Partial<RequestLog>): RequestLog => ({ requestId: "r", createdAt: 0, appType: "claude", statusCode: 200, ...o });
  it.each([
    [row({ outputTokens: 99, latencyMs: 5000, firstTokenMs: 500 }), { reason: "fewTokens" }],
    [row({ outputTokens: 1000, latencyMs: 550, firstTokenMs: 500 }), { reason: "burst" }],
    [row({ outputTokens: 1000, latencyMs: 2500, firstTokenMs: 500 }), { speed: 500, estimated: false }],
    [row({ outputTokens: 1000, dataSource: "session", latencyMs: 0 }), { reason: "noTiming" }],
    [row({ outputTokens: 400, dataSource: "session", latencyMs: 2000 }), { speed: 200, estimated: true }],
  ])("speed of %j", (r, out) => expect(speedNote(r)).toEqual(out));

  it.each([
    [row({ inputTokens: 10, totalCostUsd: "0" }), true],
    [row({ inputTokens: 10, totalCostUsd: "0", costMultiplier: "0" }), false],
    [row({ inputTokens: 10, totalCostUsd: "0.01" }), false],
    [row({ inputTokens: 10, totalCostUsd: "0", statusCode: 500 }), false],
    [row({ totalCostUsd: "0" }), false],
  ])("unpriced %#", (r, out) => expect(isUnpriced(r)).toBe(out));

  it("rounds the hit rate down to one decimal", () => {
    expect(hitRateCell(row({ freshInputTokens: 1, cacheReadTokens: 999 }))).toBe("99.9%");
    expect(hitRateCell(row({ freshInputTokens: 0, cacheReadTokens: 5 }))).toBe("100%");
    expect(hitRateCell(row({}))).toBeNull();
  });

  it("marks only rows new to the first page", () => {
    expect([...arrivedRows(["a", "b"], ["c", "a", "b"])]).toEqual(["c"]);
    expect(arrivedRows(null, ["a"]).size).toBe(0);
  });

  it.each([
    ["Claude (Session)", { kind: "session", app: "claude" }],
    ["Qoder CLI CN (Session)", { kind: "session", app: "qoder" }],
    ["DeepSeek Harness (OAuth)", { kind: "oauth", app: "dsh" }],
    ["", { kind: "unknown" }],
    ["My relay", { kind: "name", name: "My relay" }],
  ])("provider name %j", (name, label) => expect(providerLabel(name)).toEqual(label));
});

describe("tray tab", () => {
  const p = (i: number, cost: string | null): TrendPoint => ({ date: `d${i}`, requestCount: 1, totalCost: cost, totalInputTokens: 2, totalOutputTokens: 1, totalCacheCreationTokens: 0, totalCacheReadTokens: 0 });
  it("merges more than 31 points into groups of ceil(n/31)", () => {
    const bars = mergeBars(Array.from({ length: 64 }, (_, i) => p(i, i < 3 ? null : "0.5")));
    expect(bars).toHaveLength(22);
    expect(bars[0]).toEqual({ first: "d0", last: "d2", tokens: 9, requests: 3, cost: null });
    expect(bars[1]).toMatchObject({ first: "d3", last: "d5", cost: 1.5 });
    expect(mergeBars([p(0, "1")])).toHaveLength(1);
  });
  it("starts the all range at the first day, at most a day and a second before the end", () => {
    const end = Math.floor(new Date(2026, 0, 14, 0, 30).getTime() / 1000);
    expect(trayAllStart(null, end)).toBeNull();
    expect(trayAllStart("2026-01-01", end)).toBe(Math.floor(new Date(2026, 0, 1).getTime() / 1000));
    expect(trayAllStart("2026-01-14", end)).toBe(end - 86_401);
  });
});

describe("custom range calendar", () => {
  it("lays out six weeks from the Sunday on or before the 1st", () => {
    const grid = monthGrid(2026, 4); // May 2026 starts on a Friday
    expect(grid).toHaveLength(42);
    expect([isoDay(grid[0]), grid[0].getDay(), isoDay(grid[41])]).toEqual(["2026-04-26", 0, "2026-06-06"]);
  });
  const s = (y: number, m: number, d: number, h = 0, mi = 0, se = 0) => Math.floor(new Date(y, m - 1, d, h, mi, se).getTime() / 1000);
  const day = (d: number) => new Date(2026, 4, d);
  it.each([
    ["start sets the whole day and moves to the end", { start: s(2026, 5, 1, 9), end: s(2026, 5, 1, 10), editing: "start", live: false }, 10, false, { start: s(2026, 5, 10), end: s(2026, 5, 10, 23, 59, 59), editing: "end" }],
    ["start keeps the end of a range already spanning days", { start: s(2026, 5, 1), end: s(2026, 5, 20), editing: "start", live: false }, 10, true, { start: s(2026, 5, 10), end: s(2026, 5, 20), editing: "end" }],
    ["end sets the day's last second", { start: s(2026, 5, 10), end: s(2026, 5, 10, 23, 59, 59), editing: "end", live: false }, 14, false, { start: s(2026, 5, 10), end: s(2026, 5, 14, 23, 59, 59), editing: "end" }],
    ["an end before the start becomes the start", { start: s(2026, 5, 10), end: s(2026, 5, 10, 23, 59, 59), editing: "end", live: false }, 3, false, { start: s(2026, 5, 3), end: s(2026, 5, 10, 23, 59, 59), editing: "end" }],
    ["a live end changes only the start's date", { start: s(2026, 5, 1, 8, 30), end: 0, editing: "end", live: true }, 7, false, { start: s(2026, 5, 7, 8, 30), end: 0, editing: "end" }],
  ] as const)("%s", (_, draft, d, spans, want) => {
    expect(clickDay({ ...draft }, day(d), spans)).toMatchObject(want);
  });
  it("disables days before the first usage day and after today; all opens on the last 720 hours", () => {
    const now = new Date(2026, 4, 15, 12);
    expect([dayDisabled(new Date(2026, 4, 16), null, now), dayDisabled(new Date(2026, 4, 15), null, now), dayDisabled(new Date(2026, 4, 1), "2026-05-02", now)]).toEqual([true, false, true]);
    expect(initialDraft("all", { startDate: 0, endDate: 1_000_000 }, false).start).toBe(1_000_000 - 720 * 3600);
    expect(clampToUsage(s(2026, 5, 30), null, now)).toBe(s(2026, 5, 15, 23, 59));
  });
});

describe("provider and model menu", () => {
  it("sorts by requests and keeps the chosen entry when absent", () => {
    const rows = [{ providerName: "a", requestCount: 1 }, { providerName: "b", requestCount: 5 }];
    expect(menuEntries(rows, (r) => r.providerName, "gone")).toEqual([{ name: "b", count: 5 }, { name: "a", count: 1 }, { name: "gone", count: 0 }]);
  });
});

describe("cache-write reporting and timing tooltips", () => {
  it.each([
    [["gemini"], "none"], [["gemini", "grokbuild"], "none"], [["gemini", "claude"], "partial"], [["pi"], "partial"], [["claude", "codex"], "full"],
  ] as const)("%j → %s", (apps, want) => expect(cacheWriteReporting([...apps])).toBe(want));
  it.each([
    [{ latencyMs: 2500, firstTokenMs: 400 }, { kind: "routed", duration: "2.5", ttft: "0.4" }],
    [{ latencyMs: 2500, firstTokenMs: 400, dataSource: "session_log" }, { kind: "estimated", duration: "2.5", ttft: "0.4" }],
    [{ latencyMs: 2500, dataSource: "session_log" }, { kind: "estimatedNoTtft", duration: "2.5" }],
    [{ latencyMs: 0, dataSource: "session_log" }, null],
  ])("%j", (r, want) => expect(timingTip({ requestId: "x", createdAt: 0, appType: "claude", ...r } as any)).toEqual(want));
});

describe("heatmap selection figures", () => {
  it("sums the days up to today and takes the hit rate from the summed tokens", () => {
    const p = (date: string, reqs: number, reads: number) => ({ date, requestCount: reqs, totalCost: "0.1", totalInputTokens: 10, totalOutputTokens: 0, totalCacheCreationTokens: 0, totalCacheReadTokens: reads });
    const sum = sumDays([p("2026-05-01", 1, 10), p("2026-05-02", 2, 30), p("2026-05-03", 9, 0)], "2026-05-01", "2026-05-05", "2026-05-02");
    expect(sum).toEqual({ tokens: 60, requests: 3, cost: 0.2, hitRate: 40 / 60 });
    expect(daysBetween("2026-02-27", "2026-03-02")).toBe(4);
  });
});

describe("provider and model table timing", () => {
  it.each([
    [{ speedOutputTokens: 1000, speedGenerationMs: 20_000, estSpeedOutputTokens: 1, estSpeedDurationMs: 1 }, { value: 50, estimated: false }],
    [{ speedOutputTokens: 0, speedGenerationMs: 0, estSpeedOutputTokens: 600, estSpeedDurationMs: 30_000 }, { value: 20, estimated: true }],
    [{}, null],
  ])("speed of %j", (r, want) => expect(statsSpeed(r)).toEqual(want));
  it.each([
    [{ firstTokenMedianMs: 800, estFirstTokenMedianMs: 100 }, { ms: 800, estimated: false }],
    [{ firstTokenMedianMs: null, estFirstTokenMedianMs: 1500 }, { ms: 1500, estimated: true }],
    [{ firstTokenMedianMs: 0 }, null],
  ])("first token of %j", (r, want) => expect(statsFirstToken(r)).toEqual(want));
});
