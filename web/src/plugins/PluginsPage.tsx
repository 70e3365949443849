// The Plugins view: per tool, the installed plugins (switch, update, uninstall) and the
// catalog to install from, through the tool's own command line.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useReducer, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { APP_NAMES, type AppId } from "../app/tools";
import { pluginsApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { useConfirm } from "../shell/confirm";
import { WindowControls } from "../shell/WindowControls";
import {
  completeInstalled, discoverList, initialApp, installedEntry, matchesPlugin, offeredApps, OperationRegistry, PAGE_SIZES, pageCount, parsePage,
  PLUGIN_CAPS, pluginErrorCode, rowKeys, samePlugin, shownName, loginCommand, type PluginEntry,
} from "./logic";

// One registry for the page's life: an operation outlasting a tool or view change still ends.
export const pluginOps = new OperationRegistry();
const appName = (a: string) => APP_NAMES[a as AppId] ?? a;
const pk = { installed: (app: string) => ["plugins", app, "installed"] as const, catalog: (app: string) => ["plugins", app, "catalog"] as const };

export function PluginsPage({ visibleApps, currentApp }: { visibleApps: readonly string[]; currentApp: string }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const offered = useMemo(() => offeredApps(visibleApps), [visibleApps]);
  const [app, setApp] = useState(() => initialApp(currentApp, offered));
  const [tab, setTab] = useState<"installed" | "discover">("installed");
  const [query, setQuery] = useState("");
  const [pageSize, setPageSize] = useState(50);
  const [page, setPage] = useState(1);
  const [pageText, setPageText] = useState("1");
  const [, tick] = useReducer((n: number) => n + 1, 0);
  useEffect(() => pluginOps.subscribe(tick), []);
  useEffect(() => { setPage(1); setPageText("1"); }, [app, query, pageSize]);

  const caps = PLUGIN_CAPS[app];
  const installed = useQuery({ queryKey: pk.installed(app), queryFn: () => pluginsApi.listInstalled(app) as Promise<PluginEntry[]>, staleTime: 15000, retry: false });
  const catalog = useQuery({ queryKey: pk.catalog(app), queryFn: () => pluginsApi.listCatalog(app) as Promise<PluginEntry[]>, staleTime: 300000, enabled: installed.isSuccess, refetchOnWindowFocus: false, retry: false });
  const inst = completeInstalled(installed.data ?? [], catalog.data ?? []);
  const disc = discoverList(installed.data ?? [], catalog.data ?? []);
  const list = (tab === "installed" ? inst : disc).filter((p) => matchesPlugin(p, query));
  const pages = pageCount(list.length, pageSize);
  const shown = tab === "discover" ? list.slice((page - 1) * pageSize, page * pageSize) : list;
  const keys = rowKeys(shown);
  const restartNote = caps.gateway ? t("pluginsPage.restartGateway", { app: appName(app) }) : t("pluginsPage.restartNote", { app: appName(app) });

  const failText = (e: unknown) => {
    const text = errorText(e);
    const code = pluginErrorCode(text);
    if (code === "PLUGIN_AUTH_REQUIRED") return t("pluginsPage.errors.auth", { app: appName(app), command: loginCommand(app) });
    if (code === "PLUGIN_IN_USE") return t("pluginsPage.errors.inUse", { app: appName(app), cli: caps.cli });
    if (code === "PLUGIN_UPDATE_NEEDS_REINSTALL") return t("pluginsPage.errors.reinstall");
    return text;
  };

  async function run(opts: {
    key: string;
    action: string;
    optimistic?: (l: PluginEntry[]) => PluginEntry[];
    exec: () => Promise<unknown>;
    onSuccess?: (r: any) => ((l: PluginEntry[]) => PluginEntry[]) | void;
    refresh: ("installed" | "catalog")[];
    success: (r: any) => { title: string; description?: string };
    failure: (e: unknown) => { title: string; description?: string };
  }) {
    const forApp = app;
    if (!pluginOps.begin(forApp, opts.key, opts.action)) return;
    const before = qc.getQueryData<PluginEntry[]>(pk.installed(forApp));
    if (opts.optimistic) {
      await qc.cancelQueries({ queryKey: pk.installed(forApp) });
      qc.setQueryData<PluginEntry[]>(pk.installed(forApp), (l) => opts.optimistic!(l ?? []));
    }
    try {
      const r = await opts.exec();
      const change = opts.onSuccess?.(r);
      if (change) qc.setQueryData<PluginEntry[]>(pk.installed(forApp), (l) => change(l ?? []));
      const s = opts.success(r);
      toast.success(s.title, { description: s.description ?? restartNote, closeButton: true });
    } catch (e) {
      if (opts.optimistic) qc.setQueryData(pk.installed(forApp), before);
      const f = opts.failure(e);
      toast.error(f.title, { description: f.description ?? failText(e), closeButton: true });
    } finally {
      for (const r of pluginOps.end(forApp, opts.key, opts.refresh)) void qc.invalidateQueries({ queryKey: r === "installed" ? pk.installed(forApp) : pk.catalog(forApp) });
    }
  }

  const toggle = (p: PluginEntry, enabled: boolean) =>
    run({
      key: p.id, action: "toggle", refresh: ["installed"],
      optimistic: (l) => l.map((x) => (samePlugin(x, p) ? { ...x, enabled } : x)),
      exec: () => pluginsApi.setEnabled(app, p.id, enabled),
      success: () => ({ title: t(enabled ? "pluginsPage.enabled" : "pluginsPage.disabled", { name: shownName(p) }) }),
      failure: () => ({ title: t("pluginsPage.changeFailed", { name: shownName(p) }) }),
    });

  const install = async (p: PluginEntry) => {
    if (caps.confirmInstall && !(await confirm({ title: t("pluginsPage.confirmInstall.title", { name: shownName(p) }), message: `${t("pluginsPage.confirmInstall.body", { app: appName(app) })}\n\n${p.id}`, confirmText: t("pluginsPage.install") }))) return;
    await run({
      key: p.id, action: "install", refresh: ["installed"],
      exec: () => pluginsApi.install(app, p.id),
      onSuccess: (r) => (l) => [...l, installedEntry(app, p, !!r?.needsConfiguration)],
      success: (r) => ({ title: t("pluginsPage.installed", { name: shownName(p) }), description: r?.needsConfiguration ? t("pluginsPage.needsConfiguration", { app: appName(app) }) : undefined }),
      failure: (e) => ({
        title: t("pluginsPage.installFailed", { name: shownName(p) }),
        description: pluginErrorCode(errorText(e)) === "PLUGIN_NEEDS_TERMINAL_CONFIRM" ? t("pluginsPage.errors.terminalConfirm", { command: `claude plugin install ${p.id}` }) : undefined,
      }),
    });
  };

  const uninstall = async (p: PluginEntry) => {
    if (!(await confirm({ title: t("pluginsPage.confirmUninstall.title", { name: shownName(p) }), message: t(app === "claude" ? "pluginsPage.confirmUninstall.claude" : "pluginsPage.confirmUninstall.other", { app: appName(app) }), variant: "destructive", confirmText: t("pluginsPage.uninstall") }))) return;
    await run({
      key: p.id, action: "uninstall", refresh: ["installed"],
      optimistic: (l) => l.filter((x) => !samePlugin(x, p)),
      exec: () => pluginsApi.uninstall(app, p.id),
      success: () => ({ title: t("pluginsPage.uninstalled", { name: shownName(p) }) }),
      failure: () => ({ title: t("pluginsPage.uninstallFailed", { name: shownName(p) }) }),
    });
  };

  const update = (p: PluginEntry) =>
    run({
      key: p.id, action: "update", refresh: ["installed"],
      exec: () => pluginsApi.update(app, p.id),
      success: (r) => ({ title: r?.changed === false ? t("pluginsPage.upToDate", { name: shownName(p) }) : t("pluginsPage.updated", { name: shownName(p) }) }),
      failure: () => ({ title: t("pluginsPage.updateFailed", { name: shownName(p) }) }),
    });

  const refresh = () =>
    run({
      key: "market:*", action: "refresh", refresh: ["catalog", "installed"],
      exec: () => pluginsApi.refreshMarketplaces(app),
      success: () => ({ title: t("pluginsPage.refreshed") }),
      failure: () => ({ title: t("pluginsPage.refreshFailed") }),
    });

  const errCode = installed.isError ? pluginErrorCode(errorText(installed.error)) : null;

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="plugins-page">
      <header className="flex h-[52px] shrink-0 items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <h1 className="text-base font-semibold">{t("pluginsPage.title")}</h1>
        <span className="cursor-help text-xs text-zinc-400" title={t("pluginsPage.help")}>ⓘ</span>
        {offered.length > 1 && (
          <select aria-label={t("pluginsPage.tool")} className="rounded border border-zinc-300 px-1 text-sm dark:border-zinc-700 dark:bg-zinc-900" value={app} onChange={(e) => { setApp(e.target.value); setQuery(""); }}>
            {offered.map((a) => <option key={a} value={a}>{appName(a)}</option>)}
          </select>
        )}
        <div className="flex-1" />
        {caps.refresh && (
          <button className="btn btn-sm" disabled={!installed.isSuccess || pluginOps.busy(app)} onClick={() => void refresh()}>
            {caps.marketplaces ? t("pluginsPage.refreshMarketplaces") : t("pluginsPage.refreshCatalog")}
          </button>
        )}
        <WindowControls />
      </header>
      <div className="flex items-center gap-2 border-b border-zinc-200 px-4 py-2 text-sm dark:border-zinc-800">
        <div role="tablist" aria-label={t("pluginsPage.views")} className="flex gap-1">
          <button role="tab" aria-selected={tab === "installed"} className={`btn btn-sm ${tab === "installed" ? "btn-primary" : ""}`} onClick={() => setTab("installed")}>
            {installed.isSuccess ? t("pluginsPage.tabInstalledCount", { count: inst.length }) : t("pluginsPage.tabInstalled")}
          </button>
          <button role="tab" aria-selected={tab === "discover"} className={`btn btn-sm ${tab === "discover" ? "btn-primary" : ""}`} onClick={() => setTab("discover")}>
            {catalog.isSuccess ? t("pluginsPage.tabDiscoverCount", { count: disc.length }) : t("pluginsPage.tabDiscover")}
          </button>
        </div>
        <input type="search" className="w-[320px] rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900" placeholder={t("pluginsPage.search")} aria-label={t("pluginsPage.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
        <span className="text-xs text-zinc-500">{query.trim() ? t("pluginsPage.countFiltered", { shown: list.length, count: (tab === "installed" ? inst : disc).length }) : t("pluginsPage.count", { count: list.length })}</span>
        <span className="ml-auto text-xs text-zinc-500">{restartNote}</span>
      </div>
      <div className="min-h-0 flex-1 overflow-auto p-4 text-sm">
        {installed.isPending ? (
          <p role="status">{t("pluginsPage.reading", { app: appName(app) })}</p>
        ) : installed.isError ? (
          errCode === "PLUGIN_CLI_NOT_INSTALLED" ? (
            <div role="alert"><p className="font-semibold">{t("pluginsPage.cliMissing.title", { app: appName(app) })}</p><p>{t("pluginsPage.cliMissing.body", { app: appName(app) })}</p></div>
          ) : (
            <div role="alert">
              <p className="font-semibold">{t("pluginsPage.readFailed", { app: appName(app) })}</p>
              <p className="font-mono text-xs">{errorText(installed.error)}</p>
              <button className="btn btn-sm" onClick={() => void installed.refetch()}>{t("pluginsPage.retry")}</button>
            </div>
          )
        ) : tab === "discover" && !catalog.isSuccess ? (
          catalog.isError ? (
            <div role="alert"><p>{t("pluginsPage.catalogFailed")}</p><p className="font-mono text-xs">{errorText(catalog.error)}</p><button className="btn btn-sm" onClick={() => void catalog.refetch()}>{t("pluginsPage.retry")}</button></div>
          ) : <p role="status">{t("pluginsPage.readingCatalog", { app: appName(app) })}</p>
        ) : list.length === 0 ? (
          query.trim() ? <p>{t("pluginsPage.noMatch", { query })}</p>
            : tab === "installed" ? (
              <div><p className="font-semibold">{t("pluginsPage.emptyInstalled.title")}</p><p>{t("pluginsPage.emptyInstalled.body", { app: appName(app) })}</p><button className="btn btn-sm" onClick={() => setTab("discover")}>{t("pluginsPage.emptyInstalled.browse")}</button></div>
            ) : <div><p className="font-semibold">{t("pluginsPage.emptyDiscover.title")}</p><p>{t(caps.marketplaces ? "pluginsPage.emptyDiscover.withMarkets" : "pluginsPage.emptyDiscover.plain")}</p></div>
        ) : (
          <>
            <ul>
              {shown.map((p, i) => {
                const running = pluginOps.action(app, p.id);
                const builtIn = p.installed && p.manageable && !p.removable;
                return (
                  <li key={keys[i]} data-testid={`plugin-row-${p.id}`} className="flex items-center gap-2 border-t border-zinc-200 py-2 dark:border-zinc-800">
                    <div className="min-w-0 flex-1">
                      <span className="font-medium">{shownName(p)}</span>
                      {p.marketplace && <span className="ml-1 text-xs text-zinc-500">@{p.marketplace}</span>}
                      {p.version && <span className="ml-1 text-xs text-zinc-500">{p.version}</span>}
                      {builtIn && <span className="ml-1 rounded bg-zinc-200 px-1 text-xs dark:bg-zinc-800" title={t("pluginsPage.builtInHelp")}>{t("pluginsPage.builtIn")}</span>}
                      {p.scope && p.scope !== "user" && <span className="ml-1 rounded bg-zinc-200 px-1 text-xs dark:bg-zinc-800" title={t("pluginsPage.scopeHelp", { scope: p.scope })}>{t("pluginsPage.scope", { scope: p.scope })}</span>}
                      {p.description && <div className="truncate text-xs text-zinc-500" title={p.description}>{p.description}</div>}
                      {p.projectPath && <div className="truncate font-mono text-xs text-zinc-400" title={p.projectPath}>{p.projectPath}</div>}
                    </div>
                    {running && p.manageable !== false && <span role="status" className="text-xs text-zinc-500">{t("pluginsPage.working")}</span>}
                    {tab === "installed" ? (
                      <>
                        <input type="checkbox" role="switch" aria-label={t("pluginsPage.enableNamed", { name: shownName(p) })} checked={!!p.enabled} disabled={!!running || !p.manageable} onChange={(e) => void toggle(p, e.target.checked)} />
                        {!builtIn && p.manageable && (
                          <>
                            {caps.update && <button className="btn btn-sm" disabled={!!running} onClick={() => void update(p)}>{t("pluginsPage.update")}</button>}
                            <button className="btn btn-sm" disabled={!!running} onClick={() => void uninstall(p)}>{t("pluginsPage.uninstall")}</button>
                          </>
                        )}
                      </>
                    ) : p.installable !== false ? (
                      <button className="btn btn-sm" disabled={!!running} onClick={() => void install(p)}>{running ? t("pluginsPage.installing") : t("pluginsPage.install")}</button>
                    ) : <span className="text-xs text-zinc-400">{t("pluginsPage.notAvailable")}</span>}
                  </li>
                );
              })}
            </ul>
            {tab === "discover" && (pages > 1 || list.length > 20) && (
              <div className="mt-2 flex items-center gap-2 text-xs" data-testid="plugins-pager">
                <span>{t("pluginsPage.total", { total: list.length })}</span>
                {list.length > 20 && (
                  <select aria-label={t("pluginsPage.rowsPerPage")} value={pageSize} onChange={(e) => setPageSize(Number(e.target.value))}>
                    {PAGE_SIZES.map((n) => <option key={n} value={n}>{t("pluginsPage.perPage", { count: n })}</option>)}
                  </select>
                )}
                <button className="btn btn-sm" aria-label={t("pluginsPage.prevPage")} disabled={page <= 1} onClick={() => { setPage(page - 1); setPageText(String(page - 1)); }}>‹</button>
                <input className="w-10 rounded border px-1" aria-label={t("pluginsPage.pageField")} value={pageText} onChange={(e) => setPageText(e.target.value)}
                  onKeyDown={(e) => { if (e.key === "Enter") { const n = parsePage(pageText, page, pages); setPage(n); setPageText(String(n)); } if (e.key === "Escape") setPageText(String(page)); }}
                  onBlur={() => { const n = parsePage(pageText, page, pages); setPage(n); setPageText(String(n)); }} />
                <span>/ {pages}</span>
                <button className="btn btn-sm" aria-label={t("pluginsPage.nextPage")} disabled={page >= pages} onClick={() => { setPage(page + 1); setPageText(String(page + 1)); }}>›</button>
              </div>
            )}
          </>
        )}
      </div>
    </div>
  );
}
