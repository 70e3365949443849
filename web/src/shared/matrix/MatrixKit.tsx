// The item × tool matrix's writing actions and controls shared by the MCP and Skills views:
// the optimistic single toggle with roll-back, bulk changes with their 8-second Undo of the
// written pairs, the column header with its menu, and the cell switch.
// Texts come from the view's own group (`texts`), which holds `noun`, `undo`, `undone`,
// `undoFailed`, `bulk.*` and `column.*`.
import { useQueryClient, type QueryKey } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import {
  bulkPairs, clickTarget, recordResults, runPairs, undoPairs, type BulkResult, type CellFailures, type CellState, type ColumnStats,
  type MatrixItem, type Pair, type Scope,
} from "./logic";

export interface MatrixWritesDeps {
  texts: string;
  queryKey: QueryKey;
  failures: CellFailures;
  setFailures: (fn: (f: CellFailures) => CellFailures) => void;
  send: (p: Pair) => Promise<unknown>;
  errorOf: (e: unknown) => string;
  // Shows the pairs as written in the cached list before the back end answers.
  setLocal: (pairs: Pair[]) => void;
  reload: () => Promise<unknown>;
  writing: <T>(fn: () => Promise<T>) => Promise<T | undefined>;
  appName: (app: string) => string;
}

export function useMatrixWrites(d: MatrixWritesDeps) {
  const { t } = useTranslation();
  const qc = useQueryClient();

  async function runBulk(pairs: Pair[]): Promise<BulkResult> {
    const result = await runPairs(pairs, d.send, d.errorOf);
    d.setFailures((f) => recordResults(f, result));
    await d.reload();
    return result;
  }

  // One cell: shown at once, taken back when the write fails (the failure stays marked).
  const toggleCell = (item: MatrixItem, app: string) =>
    d.writing(async () => {
      const pair = { id: item.id, app, enabled: clickTarget(item, app, d.failures) };
      const before = qc.getQueryData(d.queryKey);
      d.setLocal([pair]);
      try {
        await d.send(pair);
        d.setFailures((f) => recordResults(f, { ok: [pair], failed: [] }));
      } catch (e) {
        qc.setQueryData(d.queryKey, before);
        d.setFailures((f) => recordResults(f, { ok: [], failed: [{ pair, error: d.errorOf(e) }] }));
      }
      await d.reload();
    });

  // One tool for the given items, reported with an Undo of exactly the pairs that were written.
  const bulkWithUndo = (items: MatrixItem[], app: string, enabled: boolean) =>
    d.writing(async () => {
      const result = await runBulk(bulkPairs(items, [app], enabled));
      const g = d.texts;
      let text = t(enabled ? `${g}.bulk.enabled` : `${g}.bulk.turnedOff`, { count: result.ok.length, noun: t(`${g}.noun`), app: d.appName(app) });
      if (result.failed.length) text += t(`${g}.bulk.someFailed`, { count: result.failed.length });
      const ok = result.ok;
      (result.failed.length ? toast.warning : toast.success)(text, {
        duration: 8000,
        action: ok.length
          ? {
              label: t(`${g}.undo`),
              onClick: () =>
                void d.writing(async () => {
                  const r = await runBulk(undoPairs(ok));
                  if (r.failed.length) toast.error(t(`${g}.undoFailed`, { count: r.failed.length }));
                  else toast.success(t(`${g}.undone`));
                }),
            }
          : undefined,
      });
    });

  return { runBulk, toggleCell, bulkWithUndo };
}

const SCOPE_TEXT: Record<Scope["kind"], string> = { search: "scopeSearch", filter: "scopeFilter", all: "scopeAll" };
const menuItem = "block w-full rounded px-2 py-1 text-left hover:bg-zinc-100 disabled:opacity-50 dark:hover:bg-zinc-800";

// A tool's column header: its name and count, and a menu with the counts in scope, "enable the
// rest" and "turn all off"; `children` adds the view's own entries above the scope line.
export function ColumnHeader(p: {
  texts: string;
  label: string;
  count: number;
  stats: ColumnStats;
  scope: Scope;
  open: boolean;
  onToggleMenu: () => void;
  busy: boolean;
  onBulk: (enabled: boolean) => void;
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  const { stats: st, texts: g } = p;
  return (
    <th className="relative px-1 text-xs font-normal">
      <button className="btn btn-sm" aria-haspopup="menu" aria-label={p.label} onClick={p.onToggleMenu}>
        {p.label} <span className="text-zinc-500">{p.count}</span>
      </button>
      {p.open && (
        <div role="menu" className="absolute z-20 mt-1 w-64 rounded-md border border-zinc-200 bg-white p-2 text-left text-sm font-normal shadow dark:border-zinc-700 dark:bg-zinc-900">
          <p className="font-semibold">{p.label}</p>
          <p>{t(`${g}.column.enabledFor`, { on: st.on, total: st.total, noun: t(`${g}.noun`) })}</p>
          {st.failed > 0 && <p className="text-red-600">{t(`${g}.column.failed`, { count: st.failed })}</p>}
          <button role="menuitem" className={menuItem} disabled={p.busy || st.on === st.total} onClick={() => p.onBulk(true)}>
            {st.on === st.total ? t(`${g}.column.enableAll`) : t(`${g}.column.enableOthers`, { count: st.total - st.on })}
          </button>
          <button role="menuitem" className={menuItem} disabled={p.busy || st.on === 0} onClick={() => p.onBulk(false)}>{t(`${g}.column.turnAllOff`)}</button>
          {p.children}
          <p className="text-xs text-zinc-500">{t(`${g}.column.${SCOPE_TEXT[p.scope.kind]}`, { count: p.scope.count })}</p>
        </div>
      )}
    </th>
  );
}

export const columnMenuItem = menuItem;

// One cell: on, off or failed (the failure's text as its title).
export function MatrixCell(p: { state: CellState; label: string; busy: boolean; title?: string; onClick: () => void }) {
  return (
    <td className="text-center">
      <button
        role="switch"
        aria-checked={p.state === "on"}
        data-state={p.state}
        aria-label={p.label}
        disabled={p.busy}
        title={p.title}
        onClick={p.onClick}
        className={`h-5 w-5 rounded ${p.state === "on" ? "bg-sky-600" : p.state === "fail" ? "bg-red-500" : "border border-zinc-300 dark:border-zinc-600"}`}
      />
    </td>
  );
}
