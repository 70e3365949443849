import { describe, expect, it } from "vitest";
import { checkPrice, enterAction, formatPrice, parseRate, searchPrices, todayItemDisabled, toggleTodayItem } from "./prices";
import { buildCandidates, selectCandidates, toEntries, type ModelsDevSyncConfig } from "./sync";

const price = (modelId: string, displayName = modelId) => ({
  modelId, displayName, inputCostPerMillion: "1", outputCostPerMillion: "2", cacheReadCostPerMillion: "0", cacheCreationCostPerMillion: "0",
});

describe("price editor", () => {
  it.each([
    ["1e-3", "priceInvalid"],
    ["-1", "priceInvalid"],
    ["", "priceInvalid"],
    [".5", "priceInvalid"],
    ["0.0015", null],
    ["2", null],
  ])("price %j → %s", (text, problem) => expect(checkPrice({ modelId: "m", prices: [text, "0", "0", "0"] })).toBe(problem));
  it("requires a model id", () => expect(checkPrice({ modelId: "  ", prices: ["1"] })).toBe("modelIdRequired"));

  it.each([
    ["0.0015", "$0.0015"],
    ["2", "$2.00"],
    ["3.5", "$3.50"],
    ["0.123456", "$0.1235"],
    ["abc", "$abc"],
  ])("shows %s as %s", (text, shown) => expect(formatPrice(text)).toBe(shown));
});

describe("price search", () => {
  const list = [price("gpt-4o-mini"), price("claude-sonnet-4", "Claude Sonnet 4"), price("gpt-4o"), price("xmini")];
  it("matches at word starts and moves the exact id to the top", () => {
    expect(searchPrices(list, "mini").map((p) => p.modelId)).toEqual(["gpt-4o-mini"]);
    expect(searchPrices(list, "GPT-4O").map((p) => p.modelId)).toEqual(["gpt-4o", "gpt-4o-mini"]);
    expect(searchPrices(list, "sonnet").map((p) => p.modelId)).toEqual(["claude-sonnet-4"]);
  });
  it("opens the first match on Enter, else adds the query", () => {
    expect(enterAction(list, "gpt-4o")).toMatchObject({ kind: "edit", price: { modelId: "gpt-4o" } });
    expect(enterAction(list, " new-model ")).toEqual({ kind: "add", modelId: "new-model" });
    expect(enterAction(list, "gpt", true)).toBeNull();
  });
});

describe("catalogue", () => {
  const doc = {
    acme: {
      name: "Acme",
      models: {
        "acme/Model@2025-01-01:free": { name: "Model", release_date: "2025-01-01", cost: { input: 1, output: 2 } },
        "model@2025-01-01": { name: "Model newer", release_date: "2025-06-01", cost: { input: 3, output: 4 } },
        "big[1m]": { name: "Big", cost: { input: 5 } },
      },
    },
  };
  it("normalises prefixes, @, : and [1m] and sends a shared id once, the newer entry", () => {
    const c = buildCandidates(doc);
    expect(c.map((x) => x.normalizedId)).toEqual(["model-2025-01-01", "model-2025-01-01", "big"]);
    const config: ModelsDevSyncConfig = { autoSyncEnabled: true, includeCommonModels: false, selectedModelKeys: c.map((x) => x.key), excludedCommonModelKeys: [], lastSyncAt: null, lastSyncError: null };
    const entries = toEntries(selectCandidates(c, config));
    expect(entries.map((e) => [e.modelId, e.displayName])).toEqual([["model-2025-01-01", "Model newer"], ["big", "Big"]]);
  });
});

describe("display settings", () => {
  it("keeps at most two Today items, in the list's order", () => {
    expect(toggleTodayItem(["cost"], "requests")).toEqual(["cost", "requests"]);
    expect(toggleTodayItem(["requests", "cost"], "tokens")).toEqual(["cost", "requests"]);
    expect(todayItemDisabled(["cost", "requests"], "tokens")).toBe(true);
    expect(todayItemDisabled(["cost", "requests"], "cost")).toBe(false);
    expect(toggleTodayItem(["cost"], "cost")).toEqual([]);
  });
  it.each([["7.2", 7.2], ["0", null], ["-1", null], ["x", null], ["", null]])("rate %j → %s", (text, rate) => expect(parseRate(text)).toBe(rate));
});
