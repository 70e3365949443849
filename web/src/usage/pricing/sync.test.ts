import { describe, expect, it, vi } from "vitest";
import {
  buildCandidates,
  familyPicks,
  normalizeModelId,
  priceText,
  runModelsDevSync,
  selectCandidates,
  startupWarningText,
  toEntries,
  toggleCandidate,
  visibleCandidates,
  listCandidates,
  IMPORT_LIMITS,
  vendorsOf,
  type ModelsDevSyncConfig,
  type SyncCommands,
} from "./sync";

const config = (over: Partial<ModelsDevSyncConfig> = {}): ModelsDevSyncConfig => ({
  autoSyncEnabled: true,
  includeCommonModels: true,
  selectedModelKeys: [],
  excludedCommonModelKeys: [],
  lastSyncAt: null,
  lastSyncError: null,
  ...over,
});

const model = (name: string, date: string, cost: Record<string, number> | null = { input: 1, output: 2 }, extra = {}) => ({
  name,
  release_date: date,
  ...(cost ? { cost } : {}),
  ...extra,
});

describe("catalogue candidates", () => {
  it.each([
    ["openai/gpt-4o:free", "gpt-4o"],
    ["GPT-4O", "gpt-4o"],
    ["claude-sonnet-4[1m]", "claude-sonnet-4"],
    ["vendor/model@2025 ", "model-2025"],
    ["a/:x", ""],
  ])("normalises %s to %s", (id, normalized) => {
    expect(normalizeModelId(id)).toBe(normalized);
  });

  it("skips modalities, words, deprecations and models without prices", () => {
    const doc = {
      openai: {
        name: "OpenAI",
        models: {
          "gpt-x": model("GPT X", "2025-01-01"),
          "gpt-img": model("GPT Img", "2025-01-01", null, { modalities: { output: ["text", "image"] } }),
          "gpt-e": model("Text Embedding Large", "2025-01-01"),
          "gpt-old": model("Old", "2025-01-01", { input: 1 }, { status: "Deprecated" }),
          "gpt-free": model("Free", "2025-01-01", null),
          "gpt-out": model("Out only", "2025-01-01", { output: 4 }),
        },
      },
      broken: 3,
    };
    const c = buildCandidates(doc);
    expect(c.map((x) => x.modelId).sort()).toEqual(["gpt-out", "gpt-x"]);
    expect(c.find((x) => x.modelId === "gpt-out")).toMatchObject({ input: 0, output: 4, vendorName: "OpenAI", key: "openai/gpt-out" });
  });

  it("picks the six newest of a family, honours exclusions and keeps one entry per id", () => {
    const models: Record<string, unknown> = {};
    for (let i = 1; i <= 8; i++) models[`claude-m${i}`] = model(`Claude ${i}`, `2025-0${i}-01`);
    models["gpt-4o"] = model("GPT-4o", "2024-05-01");
    const doc = { anthropic: { name: "Anthropic", models }, openai: { models: { "gpt-4o": model("GPT-4o", "2024-05-01") } }, other: { models: { "GPT-4O": model("Twin", "2023-01-01") } } };
    const candidates = buildCandidates(doc);
    const picks = familyPicks(candidates);
    expect(picks.filter((p) => p.vendorId === "anthropic").map((p) => p.modelId)).toEqual([
      "claude-m8", "claude-m7", "claude-m6", "claude-m5", "claude-m4", "claude-m3",
    ]);
    const chosen = selectCandidates(candidates, config({ excludedCommonModelKeys: ["anthropic/claude-m8"], selectedModelKeys: ["other/GPT-4O"] }));
    expect(chosen.map((c) => c.key)).not.toContain("anthropic/claude-m8");
    const entries = toEntries(chosen);
    // openai/gpt-4o (newer) wins over the twin that normalises to the same id.
    expect(entries.filter((e) => e.modelId === "gpt-4o")).toEqual([
      expect.objectContaining({ displayName: "GPT-4o", inputCostPerMillion: "1", outputCostPerMillion: "2" }),
    ]);
    // An excluded pick comes back when the user selected it.
    expect(selectCandidates(candidates, config({ excludedCommonModelKeys: ["anthropic/claude-m8"], selectedModelKeys: ["anthropic/claude-m8"] })).map((c) => c.key)).toContain("anthropic/claude-m8");
  });

  it.each([
    [0.0000004, "0"],
    [3, "3"],
    [1.25, "1.25"],
    [-1, "0"],
    [Number.NaN, "0"],
    [1e12, "0"],
    [0.1234567, "0.123457"],
  ])("price %s is %s", (n, text) => {
    expect(priceText(n)).toBe(text);
  });
});

describe("sync runs", () => {
  const doc = JSON.stringify({ anthropic: { models: { "claude-a": model("A", "2025-01-01") } } });
  const commands = (stored: ModelsDevSyncConfig, over: Partial<SyncCommands> = {}) => {
    const recorded: Array<[number | null, string | null]> = [];
    const c: SyncCommands = {
      getConfig: vi.fn(async () => stored),
      fetchCatalogue: vi.fn(async () => doc),
      saveBatch: vi.fn(async (entries) => entries.length),
      recordResult: vi.fn(async (at, error) => {
        recorded.push([at, error]);
      }),
      now: () => 100_000_000,
      ...over,
    };
    return { c, recorded };
  };

  it("skips an automatic run five hours after the last success, not a forced one", async () => {
    const stored = config({ lastSyncAt: 100_000_000 - 5 * 3_600_000 });
    const auto = commands(stored);
    expect(await runModelsDevSync(auto.c, { force: false })).toEqual({ skipped: true, selected: 0, imported: 0, changed: 0, syncedAt: stored.lastSyncAt });
    expect(auto.c.fetchCatalogue).not.toHaveBeenCalled();
    const forced = commands(stored);
    expect(await runModelsDevSync(forced.c, { force: true })).toEqual({ skipped: false, selected: 1, imported: 1, changed: 1, syncedAt: 100_000_000 });
    expect(forced.recorded).toEqual([[100_000_000, null]]);
  });

  it("records a failed download and fails with it", async () => {
    const { c, recorded } = commands(config(), { fetchCatalogue: async () => Promise.reject(new Error("Request to models.dev failed: refused")) });
    await expect(runModelsDevSync(c, { force: false })).rejects.toThrow("refused");
    expect(recorded).toEqual([[null, "Request to models.dev failed: refused"]]);
    expect(c.saveBatch).not.toHaveBeenCalled();
  });

  it("stops when automatic sync was switched off during the download", async () => {
    const getConfig = vi.fn().mockResolvedValueOnce(config()).mockResolvedValueOnce(config({ autoSyncEnabled: false }));
    const { c } = commands(config(), { getConfig });
    expect((await runModelsDevSync(c, { force: false })).skipped).toBe(true);
    expect(c.saveBatch).not.toHaveBeenCalled();
  });
});

describe("selection dialog and warning", () => {
  it("toggles a pick into the exclusions and back into the selection", () => {
    const c = buildCandidates({ anthropic: { models: { "claude-a": model("A", "2025-01-01") } } });
    const picks = new Set(familyPicks(c).map((p) => p.key));
    const off = toggleCandidate(c[0], config(), picks);
    expect(off.excludedCommonModelKeys).toEqual(["anthropic/claude-a"]);
    const on = toggleCandidate(c[0], off, picks);
    expect(on).toMatchObject({ selectedModelKeys: ["anthropic/claude-a"], excludedCommonModelKeys: [] });
  });

  it("shows 80 candidates, 300 when narrowed", () => {
    const models: Record<string, unknown> = {};
    for (let i = 0; i < 400; i++) models[`m-${i}`] = model(`M ${i}`, "2025-01-01");
    const c = buildCandidates({ v: { models } });
    expect(visibleCandidates(c, null, "")).toHaveLength(80);
    expect(visibleCandidates(c, "v", "")).toHaveLength(300);
    expect(visibleCandidates(c, null, " M 39")).toHaveLength(11);
    // The import picker: 50 recent, 200 of the matches, with the match count.
    expect(listCandidates(c, null, "", IMPORT_LIMITS)).toMatchObject({ total: 400, narrowed: false });
    expect(listCandidates(c, null, "", IMPORT_LIMITS).shown).toHaveLength(50);
    const narrowed = listCandidates(c, null, "m-1", IMPORT_LIMITS);
    expect([narrowed.shown.length, narrowed.total]).toEqual([111, 111]);
    expect(listCandidates(c, "v", "", IMPORT_LIMITS).shown).toHaveLength(200);
  });

  it("lists the catalogue's vendors by name", () => {
    const c = buildCandidates({ b: { name: "Zeta", models: { x: model("X", "") } }, a: { models: { y: model("Y", "") } } });
    expect(vendorsOf(c)).toEqual([{ id: "a", name: "a" }, { id: "b", name: "Zeta" }]);
  });

  it("cuts the start-up warning at 300 characters and recognises network failures", () => {
    expect(startupWarningText("x".repeat(301)).text).toBe(`${"x".repeat(300)}…`);
    expect(startupWarningText("x".repeat(300)).text).toBe("x".repeat(300));
    expect(startupWarningText("Request failed: Connection TIMED OUT").network).toBe(true);
  });
});

