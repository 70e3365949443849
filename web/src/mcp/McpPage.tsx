// The MCP servers view: one list for every tool as a matrix of servers × tools, the add and
// edit sheet, import from the tools, rewriting their files and connectivity checks.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { mcpApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { createChannel, invoke } from "../shell/bridge";
import { useConfirm } from "../shell/confirm";
import { WindowControls } from "../shell/WindowControls";
import { APP_NAMES, type AppId } from "../app/tools";
import { safeWebUrl } from "../providers/logic";
import { bulkPairs, cellState, clearFailures, columnStats, failedApps, scopeOf, type CellFailures, type Pair } from "../shared/matrix/logic";
import { ColumnHeader, columnMenuItem, MatrixCell, useMatrixWrites } from "../shared/matrix/MatrixKit";
import {
  connectionSummary, connectivityOf, enabledApps, IMPORT_FILES, matchesServer, mcpColumns, mcpServersJson, newIds,
  PER_ENTRY_APPS, readableError, resultStatus, specKey, templates, toCheck, type CheckRecord, type McpServer,
} from "./logic";
import { McpSheet } from "./McpSheet";
import { useOneAtATime } from "../shared/oneAtATime";
import { useDelayedFlag } from "../shared/delayedFlag";
import { HelpMark } from "../shared/icons";

export const mcpKeys = { all: () => ["mcp", "all"] as const, unreadable: () => ["mcp", "unreadable"] as const };

const appName = (a: string) => APP_NAMES[a as AppId] ?? a;
// Oh My Pi's own documentation, linked from its column menu.
const OMP_DOCS = "https://ohmypi.dev/";

export function McpPage({ visibleApps }: { visibleApps: readonly string[] }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const list = useQuery({ queryKey: mcpKeys.all(), queryFn: () => mcpApi.getAllServers() as Promise<Record<string, McpServer>> });
  const unreadable = useQuery({ queryKey: mcpKeys.unreadable(), queryFn: () => mcpApi.getUnreadableServers() as Promise<{ id: string; name: string; error: string }[]> });
  const columns = useMemo(() => mcpColumns(visibleApps), [visibleApps]);
  const [query, setQuery] = useState("");
  const [failures, setFailures] = useState<CellFailures>({});
  const [fileErrors, setFileErrors] = useState<Record<string, string>>({});
  const [checks, setChecks] = useState<CheckRecord>({});
  const { busy: writingNow, run: writing } = useOneAtATime();
  // Write actions grey out only once a write has lasted a moment; a click before then is ignored.
  const busy = useDelayedFlag(writingNow, 300);
  const [sheet, setSheet] = useState<{ server: McpServer | null } | null>(null);
  const [importReport, setImportReport] = useState<{ added: string[]; hadServers: boolean; error?: string } | null>(null);
  const [openMenu, setOpenMenu] = useState<string | null>(null);
  const batch = useRef<{ id: string | null; waiting: Set<string>; cancelled: boolean } | null>(null);

  const servers = useMemo(() => Object.entries(list.data ?? {}).map(([key, s]) => ({ key, s: { ...s, id: s.id ?? key } })), [list.data]);
  const shown = servers.filter(({ key, s }) => matchesServer(key, s, query)).map((x) => x.s);
  const all = servers.map((x) => x.s);
  const reload = () => Promise.all([qc.invalidateQueries({ queryKey: mcpKeys.all() }), qc.invalidateQueries({ queryKey: mcpKeys.unreadable() })]);
  const readable = (e: unknown) => {
    const r = readableError(errorText(e));
    return "raw" in r ? r.raw : t(`mcpPage.${r.key}`, r.values);
  };

  const setLocal = (pairs: Pair[]) =>
    qc.setQueryData<Record<string, McpServer>>(mcpKeys.all(), (old) => {
      if (!old) return old;
      const next = { ...old };
      for (const p of pairs) for (const [k, s] of Object.entries(next)) if ((s.id ?? k) === p.id) next[k] = { ...s, apps: { ...s.apps, [p.app]: p.enabled } };
      return next;
    });

  const { runBulk, toggleCell, bulkWithUndo } = useMatrixWrites({
    texts: "mcpPage", queryKey: mcpKeys.all(), failures, setFailures,
    send: (p: Pair) => mcpApi.toggleApp(p.id, p.app, p.enabled), errorOf: readable, setLocal, reload, writing, appName,
  });

  const rowAction = (s: McpServer, enabled: boolean) =>
    writing(async () => {
      const result = await runBulk(bulkPairs([s], columns, enabled));
      if (!result.failed.length)
        toast.success(enabled ? t("mcpPage.bulk.rowOn", { id: s.id, count: columns.length }) : t("mcpPage.bulk.rowOff", { id: s.id }));
    });

  const retryApp = (app: string) =>
    writing(async () => {
      if (PER_ENTRY_APPS.includes(app)) {
        const pairs = Object.entries(failures).flatMap(([id, row]) => (row[app] ? [{ id, app, enabled: row[app].desired }] : []));
        const r = await runBulk(pairs);
        if (!r.failed.length) toast.success(t("mcpPage.notice.written", { app: appName(app) }));
        return;
      }
      const [res] = ((await mcpApi.resyncToApps([app]).catch((e: unknown) => [{ app, ok: false, error: readable(e) }])) ?? []) as { app: string; ok: boolean; error?: string }[];
      if (res?.ok) {
        setFailures((f) => clearFailures(f, { app }));
        setFileErrors((f) => Object.fromEntries(Object.entries(f).filter(([a]) => a !== app)));
        toast.success(t("mcpPage.notice.written", { app: appName(app) }));
      } else setFileErrors((f) => ({ ...f, [app]: res?.error ?? "" }));
      await reload();
    });

  const rewriteAll = () =>
    writing(async () => {
      setOpenMenu(null);
      try {
        const results = ((await mcpApi.resyncToApps(null)) ?? []) as { app: string; ok: boolean; error?: string }[];
        let f = failures;
        const errs = { ...fileErrors };
        for (const r of results) {
          if (r.ok) {
            delete errs[r.app];
            if (!PER_ENTRY_APPS.includes(r.app)) f = clearFailures(f, { app: r.app });
          } else errs[r.app] = r.error ?? "";
        }
        setFailures(f);
        setFileErrors(errs);
        const bad = results.filter((r) => !r.ok);
        if (bad.length) toast.warning(t("mcpPage.rewriteFailed", { count: bad.length, apps: bad.map((r) => appName(r.app)).join(", ") }));
        else toast.success(t("mcpPage.rewrote", { count: results.length }));
      } catch (e) {
        toast.error(readable(e));
      }
      await reload();
    });

  const copy = async (text: string, message: string) => {
    try {
      await navigator.clipboard.writeText(text);
      toast.success(message);
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  const remove = async (s: McpServer) => {
    const apps = enabledApps(s, columns).map(appName);
    const answer = await confirm({
      title: t("mcpPage.delete.title", { id: s.name || s.id }),
      message: apps.length ? t("mcpPage.delete.body", { apps: apps.join(", ") }) : t("mcpPage.delete.bodyNoApps"),
      variant: "destructive",
    });
    if (!answer) return;
    await writing(async () => {
      try {
        await mcpApi.deleteUnifiedServer(s.id);
        setFailures((f) => clearFailures(f, { id: s.id }));
        toast.success(t("mcpPage.deleted", { id: s.id }));
      } catch (e) {
        toast.error(readable(e));
      }
      await reload();
    });
  };

  const removeUnreadable = async (u: { id: string; name: string }) => {
    const answer = await confirm({ title: t("mcpPage.unreadable.deleteTitle"), message: t("mcpPage.unreadable.deleteBody", { name: u.name || u.id }), variant: "destructive" });
    if (!answer) return;
    await writing(async () => {
      try {
        await mcpApi.deleteUnifiedServer(u.id);
      } catch (e) {
        toast.error(readable(e));
      }
      await reload();
    });
  };

  const importFromApps = () =>
    writing(async () => {
      const before = all.map((s) => s.id);
      let error: string | undefined;
      try {
        await mcpApi.importFromApps();
      } catch (e) {
        error = errorText(e);
      }
      await reload();
      const after = Object.entries(qc.getQueryData<Record<string, McpServer>>(mcpKeys.all()) ?? {}).map(([k, s]) => s.id ?? k);
      setImportReport({ added: newIds(before, after), hadServers: before.length > 0, error });
    });

  // ---- connectivity ----
  const cancelBatch = () => {
    const b = batch.current;
    if (!b) return;
    b.cancelled = true;
    setChecks((c) => Object.fromEntries(Object.entries(c).filter(([id, r]) => !(b.waiting.has(id) && r.status === "checking"))));
    if (b.id) void mcpApi.cancelConnectivityChecks(b.id).catch(() => {});
    batch.current = null;
  };
  useEffect(() => () => cancelBatch(), []); // eslint-disable-line react-hooks/exhaustive-deps

  async function check(ids: string[]) {
    const chosen = all.filter((s) => ids.includes(s.id));
    if (!chosen.length) return;
    const keys = Object.fromEntries(chosen.map((s) => [s.id, specKey(s.server)]));
    const mine = { id: null as string | null, waiting: new Set(chosen.map((s) => s.id)), cancelled: false };
    batch.current = mine;
    setChecks((c) => ({ ...c, ...Object.fromEntries(chosen.map((s) => [s.id, { key: keys[s.id], status: "checking" as const }])) }));
    const channel = createChannel<{ serverId: string; status: string }>((m) => {
      if (mine.cancelled || !mine.waiting.delete(m.serverId)) return;
      setChecks((c) => ({ ...c, [m.serverId]: { key: keys[m.serverId], status: resultStatus(m.status) } }));
    });
    try {
      const id = (await mcpApi.startConnectivityChecks(chosen.map((s) => s.id), channel as any)) as string;
      mine.id = id;
      if (mine.cancelled) void mcpApi.cancelConnectivityChecks(id).catch(() => {});
    } catch {
      if (mine.cancelled) return;
      const left = [...mine.waiting];
      mine.waiting.clear();
      setChecks((c) => ({ ...c, ...Object.fromEntries(left.map((id) => [id, { key: keys[id], status: "disconnected" as const }])) }));
    }
  }
  const checkAll = () => {
    cancelBatch();
    const pending = Object.fromEntries(Object.entries(checks).filter(([, r]) => r.status !== "checking"));
    void check(toCheck(all, columns, pending));
  };

  // ---- rendering ----
  const failedByApp = { ...failedApps(failures), ...fileErrors };
  const docsOf = (s: McpServer) => s.docs || templates().find((tp) => tp.id === s.id)?.docs || s.homepage;
  const openLink = (url: string | undefined) => {
    const safe = safeWebUrl(url);
    if (safe) void invoke("open_external", { url: safe }).catch((e) => toast.error(errorText(e)));
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="mcp-page">
      <header className="flex h-[52px] shrink-0 items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <h1 className="text-base font-semibold">{t("mcpPage.title")}</h1>
        <HelpMark title={t("mcpPage.help")} />
        <div className="flex-1" />
        <button className="btn btn-sm" disabled={busy || all.length === 0} onClick={checkAll}>{t("mcpPage.checkConnectivity")}</button>
        <button className="btn btn-sm" disabled={busy} onClick={() => void importFromApps()}>{t("mcpPage.importFromApps")}</button>
        <button className="btn btn-sm btn-primary" disabled={busy} onClick={() => setSheet({ server: null })}>{t("mcpPage.add")}</button>
        <div className="relative">
          <button className="iconbtn" aria-label={t("mcpPage.more")} aria-haspopup="menu" onClick={() => setOpenMenu(openMenu === "header" ? null : "header")}>⋯</button>
          {openMenu === "header" && (
            <div role="menu" className="absolute right-0 z-20 mt-1 w-72 rounded-md border border-zinc-200 bg-white p-1 shadow dark:border-zinc-700 dark:bg-zinc-900">
              <button role="menuitem" className="block w-full px-2 py-1 text-left text-sm" disabled={busy} onClick={() => void rewriteAll()}>{t("mcpPage.rewriteAll")}</button>
              <button role="menuitem" className="block w-full px-2 py-1 text-left text-sm" onClick={() => { setOpenMenu(null); void copy(mcpServersJson(all), t("mcpPage.copiedAll", { count: all.length })); }}>{t("mcpPage.copyAll")}</button>
            </div>
          )}
        </div>
        <WindowControls />
      </header>
      <div className="min-h-0 flex-1 overflow-auto p-4">
        {Object.entries(failedByApp).map(([app, error]) => (
          <div key={app} role="alert" className="mb-2 rounded-md border border-amber-300 bg-amber-50 p-2 text-sm dark:border-amber-700 dark:bg-amber-950">
            <strong>{t("mcpPage.notice.title", { app: appName(app) })}</strong> {t("mcpPage.notice.body", { error })}{" "}
            <button className="btn btn-sm" disabled={busy} onClick={() => void retryApp(app)}>{t("mcpPage.retry")}</button>
          </div>
        ))}
        {(unreadable.data ?? []).map((u) => (
          <div key={u.id} role="alert" data-testid="mcp-unreadable" className="mb-2 rounded-md border border-red-300 p-2 text-sm dark:border-red-800">
            <strong>{t("mcpPage.unreadable.title", { name: u.name || u.id })}</strong>
            <p>{t("mcpPage.unreadable.body")}</p>
            <p className="font-mono text-xs text-zinc-500">{u.error}</p>
            <button className="btn btn-sm" disabled={busy} onClick={() => void removeUnreadable(u)}>{t("mcpPage.delete.action")}</button>
          </div>
        ))}
        {list.isError ? (
          <div role="alert" className="p-4 text-sm">
            <p className="font-semibold">{t("mcpPage.loadFailed")}</p>
            <p className="font-mono text-xs">{errorText(list.error)}</p>
            <p>{t("mcpPage.loadFailedNoChange")}</p>
            <button className="btn btn-sm" onClick={() => void list.refetch()}>{t("mcpPage.retry")}</button>
          </div>
        ) : list.isPending ? (
          <p role="status" className="text-sm text-zinc-500">{t("common.loading")}</p>
        ) : all.length === 0 ? (
          <div className="flex flex-col items-center gap-2 p-10 text-center" data-testid="mcp-empty">
            <p className="font-semibold">{t("mcpPage.empty.title")}</p>
            <p className="text-sm text-zinc-500">{t("mcpPage.empty.body")} <HelpMark className="cursor-help" title={t("mcpPage.empty.help")} /></p>
            <div className="flex gap-2">
              <button className="btn btn-sm" disabled={busy} onClick={() => void importFromApps()}>{t("mcpPage.importFromApps")}</button>
              <button className="btn btn-sm btn-primary" disabled={busy} onClick={() => setSheet({ server: null })}>{t("mcpPage.add")}</button>
            </div>
          </div>
        ) : (
          <>
            <div className="mb-2 flex items-center gap-2">
              <input type="search" className="input w-72 rounded-md border border-zinc-300 px-2 py-1 text-sm dark:border-zinc-700 dark:bg-zinc-900" placeholder={t("mcpPage.search")} aria-label={t("mcpPage.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
              <span className="text-xs text-zinc-500" data-testid="mcp-counter">
                {shown.length === all.length ? t("mcpPage.counter", { count: all.length }) : t("mcpPage.counterFiltered", { shown: shown.length, count: all.length })}
              </span>
              <span className="text-xs text-zinc-400">{t("mcpPage.overwriteNote")}</span>
            </div>
            {shown.length === 0 ? (
              <p className="p-4 text-sm">
                {t("mcpPage.noMatch", { query })} <button className="btn btn-sm" onClick={() => setQuery("")}>{t("mcpPage.clearSearch")}</button>
              </p>
            ) : (
              <table className="w-full text-sm" role="grid">
                <thead>
                  <tr>
                    <th className="text-left" />
                    {columns.map((app) => (
                      <ColumnHeader
                        key={app} texts="mcpPage" label={appName(app)} count={columnStats(shown, app, failures).on}
                        stats={columnStats(shown, app, failures)} scope={scopeOf(shown.length, !!query.trim(), false)}
                        open={openMenu === `col:${app}`} onToggleMenu={() => setOpenMenu(openMenu === `col:${app}` ? null : `col:${app}`)}
                        busy={busy} onBulk={(enabled) => { setOpenMenu(null); void bulkWithUndo(shown, app, enabled); }}
                      >
                        {app === "omp" && (
                          <>
                            <p className="text-xs text-zinc-500">{t("mcpPage.column.ompHelp")}</p>
                            <button role="menuitem" className={`${columnMenuItem} text-xs text-sky-700 underline dark:text-sky-400`} onClick={() => { setOpenMenu(null); openLink(OMP_DOCS); }}>{t("mcpPage.column.ompDocs")}</button>
                          </>
                        )}
                      </ColumnHeader>
                    ))}
                    <th />
                  </tr>
                </thead>
                <tbody>
                  {shown.map((s) => {
                    const conn = connectivityOf(s, columns, checks);
                    const rowFails = Object.keys(failures[s.id] ?? {});
                    return (
                      <tr key={s.id} data-testid={`mcp-row-${s.id}`} className="border-t border-zinc-200 dark:border-zinc-800">
                        <td className="py-1">
                          <span data-testid={`mcp-dot-${s.id}`} data-status={conn} title={t(`mcpPage.status.${conn}`)} aria-label={t(`mcpPage.status.${conn}`)} className={`mr-1 inline-block h-2 w-2 rounded-full ${conn === "connected" ? "bg-emerald-500" : conn === "disconnected" ? "bg-red-500" : conn === "authRequired" ? "bg-amber-500" : conn === "checking" ? "animate-pulse bg-sky-400" : "bg-zinc-300"}`} />
                          <span className="font-medium">{s.name || s.id}</span>
                          {s.name && s.name !== s.id && <span className="ml-1 text-xs text-zinc-500">{s.id}</span>}
                          {conn === "disabled" && <span className="ml-1 text-xs text-zinc-400">{t("mcpPage.status.disabled")}</span>}
                          <div className="font-mono text-xs text-zinc-500">{connectionSummary(s.server)}</div>
                          {rowFails.length > 0 && (
                            <div className="text-xs text-red-600">
                              {t("mcpPage.row.writeFailed", { apps: rowFails.map(appName).join(", ") })} ·{" "}
                              <button className="underline" disabled={busy} aria-label={t("mcpPage.row.retryLabel", { id: s.id, apps: rowFails.map(appName).join(", ") })} onClick={() => void writing(() => runBulk(rowFails.map((app) => ({ id: s.id, app, enabled: failures[s.id][app].desired }))))}>{t("mcpPage.retry")}</button>
                            </div>
                          )}
                        </td>
                        {columns.map((app) => {
                          const st = cellState(s, app, failures);
                          return <MatrixCell key={app} state={st} label={`${s.id} · ${appName(app)}`} busy={busy} title={st === "fail" ? failures[s.id][app].error : undefined} onClick={() => void toggleCell(s, app)} />;
                        })}
                        <td className="relative whitespace-nowrap text-right">
                          <button className="iconbtn" aria-label={t("mcpPage.row.edit")} disabled={busy} onClick={() => setSheet({ server: s })}>✎</button>
                          <button className="iconbtn" aria-label={t("mcpPage.more")} aria-haspopup="menu" onClick={() => setOpenMenu(openMenu === `row:${s.id}` ? null : `row:${s.id}`)}>⋯</button>
                          {openMenu === `row:${s.id}` && (
                            <div role="menu" className="absolute right-0 z-20 mt-1 w-56 rounded-md border border-zinc-200 bg-white p-1 text-left shadow dark:border-zinc-700 dark:bg-zinc-900">
                              {conn !== "disabled" && <button role="menuitem" className="block w-full px-2 py-1 text-left" onClick={() => { setOpenMenu(null); void check([s.id]); }}>{t("mcpPage.row.test")}</button>}
                              <button role="menuitem" className="block w-full px-2 py-1 text-left" onClick={() => { setOpenMenu(null); void copy(mcpServersJson([s]), t("mcpPage.copiedOne", { id: s.id })); }}>{t("mcpPage.row.copy")}</button>
                              {safeWebUrl(docsOf(s)) && <button role="menuitem" className="block w-full px-2 py-1 text-left" onClick={() => { setOpenMenu(null); openLink(docsOf(s)); }}>{t("mcpPage.row.openDocs")}</button>}
                              <button role="menuitem" className="block w-full px-2 py-1 text-left" disabled={busy} onClick={() => { setOpenMenu(null); void rowAction(s, true); }}>{t("mcpPage.row.enableAll")}</button>
                              <button role="menuitem" className="block w-full px-2 py-1 text-left" disabled={busy} onClick={() => { setOpenMenu(null); void rowAction(s, false); }}>{t("mcpPage.row.turnOffAll")}</button>
                              <button role="menuitem" className="block w-full px-2 py-1 text-left text-red-600" disabled={busy} onClick={() => { setOpenMenu(null); void remove(s); }}>{t("mcpPage.delete.action")}</button>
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
        )}
      </div>
      {sheet && (
        <McpSheet
          server={sheet.server}
          servers={all}
          columns={columns}
          onClose={() => setSheet(null)}
          save={(s) => writing(async () => { await mcpApi.upsertUnifiedServer(s); await reload(); return true; })}
          readable={readable}
        />
      )}
      {importReport && (
        <div role="dialog" aria-label={t("mcpPage.import.finished")} className="fixed inset-0 z-30 flex items-center justify-center bg-black/30">
          <div className="w-[520px] rounded-lg bg-white p-4 text-sm shadow dark:bg-zinc-900">
            <h2 className="font-semibold">{t("mcpPage.import.finished")}</h2>
            <p>{importReport.added.length ? t("mcpPage.import.added", { count: importReport.added.length, names: importReport.added.join(", ") }) : t("mcpPage.import.none")}</p>
            {importReport.hadServers && <p className="text-zinc-500">{t("mcpPage.import.existingNote")}</p>}
            {importReport.error && (<><p className="font-semibold text-red-600">{t("mcpPage.import.someFailed")}</p><p className="font-mono text-xs">{importReport.error}</p></>)}
            <details className="mt-2">
              <summary>{t("mcpPage.import.filesRead")}</summary>
              <ul className="font-mono text-xs">{columns.map((a) => <li key={a}>{appName(a)}: {IMPORT_FILES[a]}</li>)}</ul>
            </details>
            <div className="mt-3 text-right"><button className="btn btn-sm btn-primary" onClick={() => setImportReport(null)}>{t("mcpPage.import.gotIt")}</button></div>
          </div>
        </div>
      )}
    </div>
  );
}
