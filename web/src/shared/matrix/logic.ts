// The rules of the item × tool matrix shared by the MCP and Skills views: which pairs a bulk
// action changes, running them one by one grouped by tool, the Undo of exactly the successful
// pairs, cell states with their recorded write failures, and a column's counts in scope.

export interface Pair {
  id: string;
  app: string;
  enabled: boolean;
}

export type CellState = "on" | "off" | "fail";

// Per item and tool: the state the user asked for and the readable error of the failed write.
export type CellFailures = Record<string, Record<string, { desired: boolean; error: string }>>;

export interface MatrixItem {
  id: string;
  apps: Record<string, boolean | undefined>;
}

export function cellState(item: MatrixItem, app: string, failures: CellFailures): CellState {
  if (failures[item.id]?.[app]) return "fail";
  return item.apps[app] ? "on" : "off";
}

// The state a click on the cell sends: a failed cell retries what was asked, else it toggles.
export function clickTarget(item: MatrixItem, app: string, failures: CellFailures): boolean {
  const f = failures[item.id]?.[app];
  return f ? f.desired : !item.apps[app];
}

// The (item, tool) pairs that differ from the target, grouped by tool in the given tool order.
export function bulkPairs(items: MatrixItem[], apps: string[], enabled: boolean): Pair[] {
  const out: Pair[] = [];
  for (const app of apps) for (const item of items) if (!!item.apps[app] !== enabled) out.push({ id: item.id, app, enabled });
  return out;
}

export interface BulkResult {
  ok: Pair[];
  failed: { pair: Pair; error: string }[];
}

// Sends each pair after the previous one settled, so the tools' files are written one at a time.
export async function runPairs(pairs: Pair[], send: (p: Pair) => Promise<unknown>, errorOf: (e: unknown) => string): Promise<BulkResult> {
  const result: BulkResult = { ok: [], failed: [] };
  for (const pair of pairs) {
    try {
      await send(pair);
      result.ok.push(pair);
    } catch (e) {
      result.failed.push({ pair, error: errorOf(e) });
    }
  }
  return result;
}

// The reverse of exactly the pairs that were written.
export const undoPairs = (ok: Pair[]): Pair[] => ok.map((p) => ({ ...p, enabled: !p.enabled }));

// Records a bulk run's outcomes: failures marked with their desired state, successes cleared.
export function recordResults(failures: CellFailures, result: BulkResult): CellFailures {
  const next: CellFailures = Object.fromEntries(Object.entries(failures).map(([k, v]) => [k, { ...v }]));
  for (const p of result.ok) if (next[p.id]) delete next[p.id][p.app];
  for (const { pair, error } of result.failed) (next[pair.id] ??= {})[pair.app] = { desired: pair.enabled, error };
  for (const k of Object.keys(next)) if (Object.keys(next[k]).length === 0) delete next[k];
  return next;
}

// Drops every failure of the given tool (after its whole file was rewritten) or of an item.
export function clearFailures(failures: CellFailures, match: { app?: string; id?: string }): CellFailures {
  const next: CellFailures = {};
  for (const [id, row] of Object.entries(failures)) {
    if (match.id === id) continue;
    const kept = Object.fromEntries(Object.entries(row).filter(([app]) => app !== match.app));
    if (Object.keys(kept).length) next[id] = kept;
  }
  return next;
}

// The tools with at least one failed cell, each with its first error.
export function failedApps(failures: CellFailures): Record<string, string> {
  const out: Record<string, string> = {};
  for (const row of Object.values(failures)) for (const [app, f] of Object.entries(row)) out[app] ??= f.error;
  return out;
}

export interface ColumnStats {
  on: number;
  total: number;
  failed: number;
}

export function columnStats(items: MatrixItem[], app: string, failures: CellFailures): ColumnStats {
  return {
    on: items.filter((i) => i.apps[app]).length,
    total: items.length,
    failed: items.filter((i) => failures[i.id]?.[app]).length,
  };
}

// Which scope text a column menu shows.
export type Scope = { kind: "search" | "filter" | "all"; count: number };
export function scopeOf(shown: number, searching: boolean, filtering: boolean): Scope {
  return { kind: searching ? "search" : filtering ? "filter" : "all", count: shown };
}
