import { describe, expect, it } from "vitest";
import { bulkPairs, cellState, clearFailures, clickTarget, recordResults, runPairs, undoPairs, type CellFailures } from "./logic";

const items = [
  { id: "a", apps: { claude: true, codex: false } },
  { id: "b", apps: { claude: false, codex: false } },
  { id: "c", apps: { claude: false, codex: true } },
];

describe("matrix bulk actions", () => {
  it("takes only the pairs that differ from the target, grouped by tool", () => {
    expect(bulkPairs(items, ["claude", "codex"], true)).toEqual([
      { id: "b", app: "claude", enabled: true },
      { id: "c", app: "claude", enabled: true },
      { id: "a", app: "codex", enabled: true },
      { id: "b", app: "codex", enabled: true },
    ]);
    expect(bulkPairs(items, ["claude"], false)).toEqual([{ id: "a", app: "claude", enabled: false }]);
  });

  it("sends one at a time and undoes exactly the successes", async () => {
    const order: string[] = [];
    let inFlight = 0;
    const pairs = bulkPairs(items, ["claude"], true);
    const result = await runPairs(
      pairs,
      async (p) => {
        expect(inFlight++).toBe(0);
        order.push(p.id);
        await Promise.resolve();
        inFlight--;
        if (p.id === "b") throw "disk full";
      },
      String,
    );
    expect(order).toEqual(["b", "c"]);
    expect(result.failed).toEqual([{ pair: { id: "b", app: "claude", enabled: true }, error: "disk full" }]);
    expect(undoPairs(result.ok)).toEqual([{ id: "c", app: "claude", enabled: false }]);
  });

  it("marks failures with the desired state until the cell succeeds or its tool is rewritten", () => {
    let f: CellFailures = recordResults({}, { ok: [], failed: [{ pair: { id: "b", app: "claude", enabled: true }, error: "x" }] });
    expect(cellState(items[1], "claude", f)).toBe("fail");
    expect(clickTarget(items[1], "claude", f)).toBe(true);
    expect(clickTarget(items[0], "claude", f)).toBe(false);
    expect(clearFailures(f, { app: "codex" })).toEqual(f);
    expect(clearFailures(f, { app: "claude" })).toEqual({});
    f = recordResults(f, { ok: [{ id: "b", app: "claude", enabled: true }], failed: [] });
    expect(f).toEqual({});
  });
});
