// The Installed sub-view: search and filters, the skills × tools matrix with its column menus,
// the selection bar, the rows and their menus.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { skillsApi, shellApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { safeWebUrl } from "../providers/logic";
import { invoke } from "../shell/bridge";
import { bulkPairs, cellState, columnStats, scopeOf, type CellFailures, type Pair } from "../shared/matrix/logic";
import { ColumnHeader, columnMenuItem, MatrixCell, useMatrixWrites } from "../shared/matrix/MatrixKit";
import { appName, skillKeys, useCloseOnOutside, useMovedAsideNotice, useSkillErrors } from "./hooks";
import {
  filterSkills, filtering, NO_FILTERS, pruneSelection, selectAllState, sourceCounts, sourceOf, type InstalledSkill, type SkillFilters,
} from "./logic";

export interface InstalledListProps {
  all: InstalledSkill[];
  columns: string[];
  query: string;
  setQuery: (q: string) => void;
  filters: SkillFilters;
  setFilters: (f: SkillFilters) => void;
  failures: CellFailures;
  setFailures: (fn: (f: CellFailures) => CellFailures) => void;
  busy: boolean;
  writing: <T>(fn: () => Promise<T>) => Promise<T | undefined>;
  updates: ReadonlySet<string>;
  highlight: string | null;
  onUpdate: (skills: InstalledSkill[]) => Promise<void>;
  onUninstall: (skills: InstalledSkill[]) => Promise<void>;
  onChangeSyncMethod: () => void;
}

export function InstalledList(p: InstalledListProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const { skillErr } = useSkillErrors();
  const movedAside = useMovedAsideNotice();
  const { all, columns, failures, busy, writing, updates, filters } = p;
  const [openMenu, setOpenMenu] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [pickFor, setPickFor] = useState<"on" | "off" | null>(null);
  const closeMenus = useCallback(() => {
    setOpenMenu(null);
    setPickFor(null);
  }, []);
  useCloseOnOutside(openMenu !== null || pickFor !== null, closeMenus);
  const shown = useMemo(() => filterSkills(all, p.query, filters, columns, updates), [all, p.query, filters, columns, updates]);
  const sources = useMemo(() => sourceCounts(all), [all]);
  const highlighted = useRef<HTMLTableRowElement | null>(null);

  // Skills that left the list leave the selection; the updates filter ends with the last update.
  useEffect(() => { setSelected((s) => (([...s].every((id) => all.some((x) => x.id === id))) ? s : pruneSelection(s, all))); }, [all]);
  const { setFilters } = p;
  useEffect(() => {
    if (filters.status.kind === "updates" && updates.size === 0) setFilters({ ...filters, status: { kind: "all" } });
  }, [filters, updates, setFilters]);
  useEffect(() => {
    if (p.highlight) highlighted.current?.scrollIntoView?.({ block: "nearest" });
  }, [p.highlight, all]);

  const reload = () => qc.invalidateQueries({ queryKey: skillKeys.installed() });
  const { toggleCell, bulkWithUndo } = useMatrixWrites({
    texts: "skillsPage", queryKey: skillKeys.installed(), failures, setFailures: p.setFailures,
    send: async (pair: Pair) => movedAside(await skillsApi.toggleApp(pair.id, pair.app, pair.enabled)), errorOf: skillErr,
    setLocal: (pairs) =>
      qc.setQueryData<InstalledSkill[]>(skillKeys.installed(), (old) =>
        old?.map((x) => {
          const mine = pairs.filter((q) => q.id === x.id);
          return mine.length ? { ...x, apps: { ...x.apps, ...Object.fromEntries(mine.map((q) => [q.app, q.enabled])) } } : x;
        })),
    reload, writing, appName,
  });
  const bulk = (items: InstalledSkill[], app: string, enabled: boolean) => {
    setOpenMenu(null);
    return bulkWithUndo(items, app, enabled);
  };

  const chosen = all.filter((s) => selected.has(s.id));
  const selectionTo = (app: string, enabled: boolean) => {
    setPickFor(null);
    if (!bulkPairs(chosen, [app], enabled).length) {
      toast.info(t(enabled ? "skillsPage.selection.alreadyOn" : "skillsPage.selection.noneOn", { count: chosen.length, app: appName(app) }));
      return;
    }
    void bulk(chosen, app, enabled);
  };
  const updateSelection = () => {
    const due = chosen.filter((s) => updates.has(s.id));
    if (!due.length) toast.info(t("skillsPage.selection.noUpdates"));
    else void p.onUpdate(due);
  };

  const copyName = async (s: InstalledSkill) => {
    setOpenMenu(null);
    try {
      await shellApi.copyTextToClipboard(s.name);
      toast.success(t("skillsPage.row.copied", { name: s.name }));
    } catch (e) {
      toast.error(errorText(e));
    }
  };
  const openDocs = (s: InstalledSkill) => {
    setOpenMenu(null);
    const page = s.repoOwner && s.repoName ? `https://${s.repoHost || "github.com"}/${s.repoOwner}/${s.repoName}` : undefined;
    const url = safeWebUrl(s.readmeUrl) ?? safeWebUrl(page);
    if (url) void invoke("open_external", { url }).catch((e) => toast.error(errorText(e)));
  };
  const openFolder = async (s: InstalledSkill) => {
    setOpenMenu(null);
    try {
      await skillsApi.openSkillDir(s.directory);
    } catch (e) {
      toast.error(t("skillsPage.row.openFolderFailed"), { description: errorText(e) });
    }
  };

  const menu = "absolute z-20 mt-1 w-64 rounded-md border border-zinc-200 bg-white p-1 text-left text-sm font-normal shadow dark:border-zinc-700 dark:bg-zinc-900";
  const item = columnMenuItem;
  const scope = scopeOf(shown.length, p.query.trim() !== "", filtering(filters));
  const allState = selectAllState(shown, selected);

  return (
    <>
      <div className="mb-2 flex flex-wrap items-center gap-2">
        <input type="search" className="w-72 rounded-md border border-zinc-300 px-2 py-1 text-sm dark:border-zinc-700 dark:bg-zinc-900" placeholder={t("skillsPage.search")} aria-label={t("skillsPage.search")} value={p.query} onChange={(e) => p.setQuery(e.target.value)} />
        <div className="relative">
          <button className="btn btn-sm" aria-haspopup="menu" onClick={() => setOpenMenu(openMenu === "filter" ? null : "filter")}>
            {t("skillsPage.filter.label")}{filtering(filters) ? " •" : ""}
          </button>
          {openMenu === "filter" && (
            <div role="menu" aria-label={t("skillsPage.filter.label")} className={menu}>
              <p className="px-2 pt-1 text-xs font-semibold text-zinc-500">{t("skillsPage.filter.status")}</p>
              {([
                [{ kind: "all" }, t("skillsPage.filter.all")],
                [{ kind: "updates" }, t("skillsPage.filter.updates")],
                [{ kind: "nowhere" }, t("skillsPage.filter.nowhere")],
                ...columns.map((app) => [{ kind: "app", app }, t("skillsPage.filter.enabledIn", { app: appName(app) })] as const),
              ] as const).map(([status, label]) => (
                <button key={label} role="menuitemradio" aria-checked={JSON.stringify(filters.status) === JSON.stringify(status)} className={item} onClick={() => { p.setFilters({ ...filters, status: status as SkillFilters["status"] }); setOpenMenu(null); }}>
                  {label}
                </button>
              ))}
              <p className="px-2 pt-1 text-xs font-semibold text-zinc-500">{t("skillsPage.filter.source")}</p>
              {sources.map(({ source, count }) => (
                <button key={source} role="menuitemradio" aria-checked={filters.source === source} className={item} onClick={() => { p.setFilters({ ...filters, source: filters.source === source ? null : source }); setOpenMenu(null); }}>
                  {source === "Local" ? t("skillsPage.local") : source} <span className="text-zinc-500">{count}</span>
                </button>
              ))}
              <button role="menuitem" className={item} disabled={!filtering(filters)} onClick={() => { p.setFilters(NO_FILTERS); setOpenMenu(null); }}>{t("skillsPage.filter.clear")}</button>
            </div>
          )}
        </div>
        <span className="text-xs text-zinc-500" data-testid="skills-counter">
          {shown.length === all.length ? t("skillsPage.counter", { count: all.length }) : t("skillsPage.counterFiltered", { shown: shown.length, count: all.length })}
        </span>
      </div>
      {chosen.length > 0 && (
        <div role="toolbar" aria-label={t("skillsPage.selection.bar")} className="mb-2 flex flex-wrap items-center gap-2 rounded-md border border-sky-300 bg-sky-50 p-2 text-sm dark:border-sky-800 dark:bg-sky-950">
          <span className="font-medium">{t("skillsPage.selection.count", { count: chosen.length })}</span>
          {(["on", "off"] as const).map((dir) => (
            <div key={dir} className="relative">
              <button className="btn btn-sm" aria-haspopup="menu" disabled={busy} onClick={() => setPickFor(pickFor === dir ? null : dir)}>{t(dir === "on" ? "skillsPage.selection.enableIn" : "skillsPage.selection.turnOffIn")}</button>
              {pickFor === dir && (
                <div role="menu" className={menu}>
                  {columns.map((app) => <button key={app} role="menuitem" className={item} onClick={() => selectionTo(app, dir === "on")}>{appName(app)}</button>)}
                </div>
              )}
            </div>
          ))}
          <button className="btn btn-sm" disabled={busy} onClick={updateSelection}>{t("skillsPage.row.update")}</button>
          <button className="btn btn-sm" disabled={busy} onClick={() => void p.onUninstall(chosen)}>{t("skillsPage.uninstall.action")}</button>
          <button className="btn btn-sm" onClick={() => setSelected(new Set())}>{t("skillsPage.selection.clear")}</button>
        </div>
      )}
      {shown.length === 0 ? (
        <p className="p-4 text-sm">
          {t("skillsPage.noMatch")}{" "}
          <button className="btn btn-sm" onClick={() => { p.setQuery(""); p.setFilters(NO_FILTERS); }}>{t("skillsPage.filter.clear")}</button>
        </p>
      ) : (
        <table className="w-full text-sm" role="grid">
          <thead>
            <tr>
              <th className="w-6 text-left">
                <input
                  type="checkbox"
                  aria-label={t("skillsPage.selection.all")}
                  checked={allState === "checked"}
                  ref={(el) => { if (el) el.indeterminate = allState === "indeterminate"; }}
                  onChange={() => setSelected(allState === "checked" ? new Set([...selected].filter((id) => !shown.some((s) => s.id === id))) : new Set([...selected, ...shown.map((s) => s.id)]))}
                />
              </th>
              <th />
              {columns.map((app) => {
                const only = filters.status.kind === "app" && filters.status.app === app;
                return (
                  <ColumnHeader
                    key={app} texts="skillsPage" label={appName(app)} count={all.filter((s) => s.apps?.[app]).length}
                    stats={columnStats(shown, app, failures)} scope={scope}
                    open={openMenu === `col:${app}`} onToggleMenu={() => setOpenMenu(openMenu === `col:${app}` ? null : `col:${app}`)}
                    busy={busy} onBulk={(enabled) => void bulk(shown, app, enabled)}
                  >
                    <button role="menuitem" className={item} onClick={() => { p.setFilters({ ...filters, status: only ? { kind: "all" } : { kind: "app", app } }); setOpenMenu(null); }}>
                      {only ? t("skillsPage.column.showAll") : t("skillsPage.column.showOnly", { app: appName(app) })}
                    </button>
                    {app === "pi" && <p className="text-xs text-zinc-500">{t("skillsPage.column.piHelp")}</p>}
                  </ColumnHeader>
                );
              })}
              <th />
            </tr>
          </thead>
          <tbody>
            {shown.map((s) => {
              const fails = Object.entries(failures[s.id] ?? {});
              const source = sourceOf(s);
              return (
                <tr key={s.id} ref={p.highlight === s.id ? highlighted : undefined} data-testid={`skill-row-${s.directory}`} className={`border-t border-zinc-200 dark:border-zinc-800 ${p.highlight === s.id ? "bg-sky-50 dark:bg-sky-950" : ""}`}>
                  <td>
                    <input type="checkbox" aria-label={t("skillsPage.selection.one", { name: s.name })} checked={selected.has(s.id)} onChange={() => setSelected((x) => { const n = new Set(x); if (n.has(s.id)) n.delete(s.id); else n.add(s.id); return n; })} />
                  </td>
                  <td className="py-1">
                    <span className="font-medium">{s.name}</span>
                    {!columns.some((a) => s.apps?.[a]) && <span className="ml-1 text-xs text-zinc-400">{t("skillsPage.notEnabled")}</span>}
                    <span className="ml-2 text-xs text-zinc-500">{source === "Local" ? t("skillsPage.local") : source}</span>
                    {updates.has(s.id) && <button className="ml-2 rounded bg-amber-100 px-1 text-xs text-amber-800 disabled:opacity-50 dark:bg-amber-900 dark:text-amber-100" disabled={busy} onClick={() => void p.onUpdate([s])}>{t("skillsPage.row.update")}</button>}
                    {s.description && <div className="text-xs text-zinc-500">{s.description}</div>}
                    {fails.map(([app, f]) => (
                      <div key={app} className="text-xs text-red-600">
                        {t("skillsPage.enableFailed", { app: appName(app), error: f.error })}{" "}
                        <button className="underline" onClick={p.onChangeSyncMethod}>{t("skillsPage.row.changeSync")}</button>
                      </div>
                    ))}
                  </td>
                  {columns.map((app) => (
                    <MatrixCell key={app} state={cellState(s, app, failures)} label={`${s.name} · ${appName(app)}`} busy={busy} onClick={() => void toggleCell(s, app)} />
                  ))}
                  <td className="relative text-right">
                    <button className="iconbtn" aria-haspopup="menu" aria-label={t("skillsPage.row.menu", { name: s.name })} onClick={() => setOpenMenu(openMenu === `row:${s.id}` ? null : `row:${s.id}`)}>⋯</button>
                    {openMenu === `row:${s.id}` && (
                      <div role="menu" className={`${menu} right-0`}>
                        {updates.has(s.id) && <button role="menuitem" className={item} disabled={busy} onClick={() => { setOpenMenu(null); void p.onUpdate([s]); }}>{t("skillsPage.row.update")}</button>}
                        {(s.readmeUrl || (s.repoOwner && s.repoName)) && <button role="menuitem" className={item} onClick={() => openDocs(s)}>{t("skillsPage.row.docs")}</button>}
                        <button role="menuitem" className={item} onClick={() => void openFolder(s)}>{t("skillsPage.row.openFolder")}</button>
                        <button role="menuitem" className={item} onClick={() => void copyName(s)}>{t("skillsPage.row.copyName")}</button>
                        <button role="menuitem" className={item} disabled={busy} onClick={() => { setOpenMenu(null); void p.onUninstall([s]); }}>{t("skillsPage.uninstall.action")}</button>
                      </div>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </>
  );
}
