// The Plugins view: per tool, the installed plugins (switch, update, uninstall), the catalog to
// install from and the marketplaces, through the tool's own command line.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useReducer, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { APP_NAMES, type AppId } from "../app/tools";
import { pluginsApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { readCached, writeCached } from "../shared/localCache";
import { useConfirm } from "../shell/confirm";
import { WindowControls } from "../shell/WindowControls";
import {
  chooserForm, completeInstalled, discoverList, initialApp, installedCacheName, installedEntry, matchesPlugin, offeredApps, OperationRegistry,
  PLUGIN_CAPS, pluginErrorCode, rowKeys, samePlugin, shownName, loginCommand, type Marketplace, type PluginEntry,
} from "./logic";
import { AddMarketplaceDialog, MarketplacesTab } from "./Marketplaces";
import { Pager } from "./Pager";
import { HelpMark } from "../shared/icons";

// One registry for the page's life: an operation outlasting a tool or view change still ends.
export const pluginOps = new OperationRegistry();
const appName = (a: string) => APP_NAMES[a as AppId] ?? a;
type ListName = "installed" | "catalog" | "marketplaces";
const pk = (app: string, list: ListName) => ["plugins", app, list] as const;
const ADD_KEY = "market:+";
const removeKey = (name: string) => `market:${name}`;

export function PluginsPage({ visibleApps, currentApp }: { visibleApps: readonly string[]; currentApp: string }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const offered = useMemo(() => offeredApps(visibleApps), [visibleApps]);
  const [app, setApp] = useState(() => initialApp(currentApp, offered));
  const [tab, setTab] = useState<"installed" | "discover" | "marketplaces">("installed");
  const [query, setQuery] = useState("");
  const [pageSize, setPageSize] = useState(50);
  const [page, setPage] = useState(1);
  const [chooserOpen, setChooserOpen] = useState(false);
  const [menu, setMenu] = useState<string | null>(null);
  const [addOpen, setAddOpen] = useState(false);
  const [addSource, setAddSource] = useState("");
  const scroller = useRef<HTMLDivElement>(null);
  const [, tick] = useReducer((n: number) => n + 1, 0);
  useEffect(() => { return pluginOps.subscribe(tick); }, []);
  useEffect(() => { setPage(1); }, [app, query, pageSize, tab]);
  useEffect(() => { scroller.current?.scrollTo?.({ top: 0 }); }, [page]);

  const caps = PLUGIN_CAPS[app];
  const label = appName(app);
  const installed = useQuery({
    queryKey: pk(app, "installed"),
    queryFn: async ({ queryKey }) => {
      const forApp = queryKey[1];
      const list = (await pluginsApi.listInstalled(forApp)) as PluginEntry[];
      // A list read while an operation runs may predate its change: it is shown, not kept.
      if (!pluginOps.busy(forApp)) writeCached(installedCacheName(forApp), list);
      return list;
    },
    initialData: () => readCached<PluginEntry[]>(installedCacheName(app)),
    initialDataUpdatedAt: 0,
    staleTime: 15000,
    retry: false,
    refetchOnMount: () => !pluginOps.busy(app),
    refetchOnWindowFocus: (q) => !pluginOps.busy(app) && pluginErrorCode(errorText(q.state.error ?? "")) !== "PLUGIN_CLI_NOT_INSTALLED",
  });
  const loaded = installed.isSuccess && installed.isFetched;
  const catalog = useQuery({
    queryKey: pk(app, "catalog"),
    queryFn: ({ queryKey }) => pluginsApi.listCatalog(queryKey[1]) as Promise<PluginEntry[]>,
    staleTime: 300000, enabled: loaded, refetchOnWindowFocus: false, retry: false,
  });
  const markets = useQuery({
    queryKey: pk(app, "marketplaces"),
    queryFn: ({ queryKey }) => pluginsApi.listMarketplaces(queryKey[1]) as Promise<Marketplace[]>,
    staleTime: 60000, enabled: caps.marketplaces && (tab === "marketplaces" || addOpen), refetchOnWindowFocus: false, retry: false,
  });
  const inst = completeInstalled(installed.data ?? [], catalog.data ?? []);
  const disc = discoverList(installed.data ?? [], catalog.data ?? []);
  const all = tab === "installed" ? inst : disc;
  const list = all.filter((p) => matchesPlugin(p, query));
  const shown = tab === "discover" ? list.slice((page - 1) * pageSize, page * pageSize) : list;
  const keys = rowKeys(shown);
  const restartNote = caps.gateway ? t("pluginsPage.restartGateway", { app: label }) : t("pluginsPage.restartNote", { app: label });
  const errCode = installed.isError ? pluginErrorCode(errorText(installed.error)) : null;
  const refetching = tab === "discover" ? catalog.isFetching && !!catalog.data : installed.isFetching && !!installed.data && !installed.isError;
  const anyBusy = pluginOps.busy(app);

  const chooseApp = (a: string) => {
    setChooserOpen(false);
    if (a === app) return;
    setApp(a);
    setQuery("");
    setMenu(null);
    if (tab === "marketplaces" && !PLUGIN_CAPS[a].marketplaces) setTab("installed");
  };

  const failText = (forApp: string, e: unknown) => {
    const text = errorText(e);
    const code = pluginErrorCode(text);
    if (code === "PLUGIN_AUTH_REQUIRED") return t("pluginsPage.errors.auth", { app: appName(forApp), command: loginCommand(forApp) });
    if (code === "PLUGIN_IN_USE") return t("pluginsPage.errors.inUse", { app: appName(forApp), cli: PLUGIN_CAPS[forApp].cli });
    if (code === "PLUGIN_UPDATE_NEEDS_REINSTALL") return t("pluginsPage.errors.reinstall");
    return text;
  };

  async function run(opts: {
    key: string;
    action: string;
    optimistic?: (l: PluginEntry[]) => PluginEntry[];
    exec: () => Promise<unknown>;
    onSuccess?: (r: any) => ((l: PluginEntry[]) => PluginEntry[]) | void;
    refresh: ListName[];
    success: (r: any) => { title: string; description?: string };
    failure: (e: unknown) => { title: string; description?: string };
  }): Promise<boolean> {
    const forApp = app;
    const note = PLUGIN_CAPS[forApp].gateway ? t("pluginsPage.restartGateway", { app: appName(forApp) }) : t("pluginsPage.restartNote", { app: appName(forApp) });
    if (!pluginOps.begin(forApp, opts.key, opts.action)) return false;
    const before = qc.getQueryData<PluginEntry[]>(pk(forApp, "installed"));
    let ok = false;
    if (opts.optimistic) {
      await qc.cancelQueries({ queryKey: pk(forApp, "installed") });
      qc.setQueryData<PluginEntry[]>(pk(forApp, "installed"), (l) => opts.optimistic!(l ?? []));
    }
    try {
      const r = await opts.exec();
      const change = opts.onSuccess?.(r);
      if (change) qc.setQueryData<PluginEntry[]>(pk(forApp, "installed"), (l) => change(l ?? []));
      const s = opts.success(r);
      toast.success(s.title, { description: s.description ?? note, closeButton: true });
      ok = true;
    } catch (e) {
      if (opts.optimistic) qc.setQueryData(pk(forApp, "installed"), before);
      const f = opts.failure(e);
      toast.error(f.title, { description: f.description ?? failText(forApp, e), closeButton: true });
    } finally {
      for (const r of pluginOps.end(forApp, opts.key, opts.refresh)) void qc.invalidateQueries({ queryKey: pk(forApp, r as ListName) });
    }
    return ok;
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
    if (caps.confirmInstall && !(await confirm({ title: t("pluginsPage.confirmInstall.title", { name: shownName(p) }), message: `${t("pluginsPage.confirmInstall.body", { app: label })}\n\n${p.id}`, confirmText: t("pluginsPage.install") }))) return;
    const forApp = app;
    await run({
      key: p.id, action: "install", refresh: ["installed"],
      exec: () => pluginsApi.install(forApp, p.id),
      onSuccess: (r) => (l) => [...l, installedEntry(forApp, p, !!r?.needsConfiguration)],
      success: (r) => ({ title: t("pluginsPage.installed", { name: shownName(p) }), description: r?.needsConfiguration ? t("pluginsPage.needsConfiguration", { app: appName(forApp) }) : undefined }),
      failure: (e) => ({
        title: t("pluginsPage.installFailed", { name: shownName(p) }),
        description: pluginErrorCode(errorText(e)) === "PLUGIN_NEEDS_TERMINAL_CONFIRM" ? t("pluginsPage.errors.terminalConfirm", { command: `claude plugin install ${p.id}` }) : undefined,
      }),
    });
  };

  const uninstall = async (p: PluginEntry) => {
    if (!(await confirm({ title: t("pluginsPage.confirmUninstall.title", { name: shownName(p) }), message: t(app === "claude" ? "pluginsPage.confirmUninstall.claude" : "pluginsPage.confirmUninstall.other", { app: label }), variant: "destructive", confirmText: t("pluginsPage.uninstall") }))) return;
    await run({
      key: p.id, action: "uninstall", refresh: ["installed"],
      // On failure the list as it was comes back, the entry at its old position.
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
      key: "market:*", action: "refresh", refresh: ["catalog", "marketplaces", "installed"],
      exec: () => pluginsApi.refreshMarketplaces(app),
      success: () => ({ title: t("pluginsPage.refreshed") }),
      failure: () => ({ title: t("pluginsPage.refreshFailed") }),
    });

  const addMarketplace = async () => {
    const source = addSource.trim();
    const ok = await run({
      key: ADD_KEY, action: "add", refresh: ["catalog", "marketplaces"],
      exec: () => pluginsApi.addMarketplace(app, source),
      success: () => ({ title: t("pluginsPage.markets.added", { source }) }),
      failure: () => ({ title: t("pluginsPage.markets.addFailed") }),
    });
    if (ok) {
      setAddOpen(false);
      setAddSource("");
    }
  };
  const closeAdd = () => {
    setAddOpen(false);
    if (!pluginOps.busy(app, ADD_KEY)) setAddSource("");
  };

  const removeMarketplace = async (m: Marketplace) => {
    if (!(await confirm({ title: t("pluginsPage.markets.confirmRemove.title", { name: m.name }), message: t("pluginsPage.markets.confirmRemove.body", { app: label }), variant: "destructive", confirmText: t("pluginsPage.markets.remove") }))) return;
    await run({
      key: removeKey(m.name), action: "remove", refresh: ["catalog", "marketplaces", "installed"],
      exec: () => pluginsApi.removeMarketplace(app, m.name),
      success: () => ({ title: t("pluginsPage.markets.removed", { name: m.name }) }),
      failure: () => ({ title: t("pluginsPage.markets.removeFailed", { name: m.name }) }),
    });
  };

  const form = chooserForm(offered.length);
  const tabButton = (id: typeof tab, text: string) => (
    <button role="tab" aria-selected={tab === id} className={`btn btn-sm ${tab === id ? "btn-primary" : ""}`} onClick={() => setTab(id)}>{text}</button>
  );

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="plugins-page">
      <header className="flex h-[52px] shrink-0 items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <h1 className="text-base font-semibold">{t("pluginsPage.title")}</h1>
        <HelpMark title={t("pluginsPage.help")} />
        {form === "segmented" && (
          <div role="radiogroup" aria-label={t("pluginsPage.tool")} className="flex gap-1">
            {offered.map((a) => (
              <button key={a} role="radio" aria-checked={a === app} className={`btn btn-sm ${a === app ? "btn-primary" : ""}`} onClick={() => chooseApp(a)}>{appName(a)}</button>
            ))}
          </div>
        )}
        {form === "list" && (
          <div className="relative">
            <button className="btn btn-sm" aria-haspopup="listbox" aria-expanded={chooserOpen} aria-label={`${t("pluginsPage.tool")}: ${label}`} onClick={() => setChooserOpen(!chooserOpen)}>{label} ▾</button>
            {chooserOpen && (
              <ul role="listbox" aria-label={t("pluginsPage.tool")} className="absolute left-0 z-20 mt-1 w-56 rounded-md border border-zinc-200 bg-white p-1 shadow dark:border-zinc-700 dark:bg-zinc-900">
                {offered.map((a) => (
                  <li key={a} role="option" aria-selected={a === app} tabIndex={0} className="cursor-pointer rounded px-2 py-1 text-sm hover:bg-zinc-100 dark:hover:bg-zinc-800"
                    onClick={() => chooseApp(a)} onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && chooseApp(a)}>{appName(a)}</li>
                ))}
              </ul>
            )}
          </div>
        )}
        <div className="flex-1" />
        {caps.refresh && (
          <button className="btn btn-sm" disabled={!loaded || anyBusy} onClick={() => void refresh()}>
            {caps.marketplaces ? t("pluginsPage.refreshMarketplaces") : t("pluginsPage.refreshCatalog")}
          </button>
        )}
        {caps.marketplaces && <button className="btn btn-sm" disabled={!loaded} onClick={() => setAddOpen(true)}>{t("pluginsPage.markets.add")}</button>}
        <WindowControls />
      </header>
      <div className="flex items-center gap-2 border-b border-zinc-200 px-4 py-2 text-sm dark:border-zinc-800">
        <div role="tablist" aria-label={t("pluginsPage.views")} className="flex gap-1">
          {tabButton("installed", loaded ? t("pluginsPage.tabInstalledCount", { count: inst.length }) : t("pluginsPage.tabInstalled"))}
          {tabButton("discover", catalog.isSuccess ? t("pluginsPage.tabDiscoverCount", { count: disc.length }) : t("pluginsPage.tabDiscover"))}
          {caps.marketplaces && tabButton("marketplaces", t("pluginsPage.tabMarketplaces"))}
        </div>
        {tab !== "marketplaces" && (
          <>
            <input type="search" className="w-[320px] rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900" placeholder={t("pluginsPage.search")} aria-label={t("pluginsPage.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
            <span className="text-xs text-zinc-500">{query.trim() ? t("pluginsPage.countFiltered", { shown: list.length, count: all.length }) : t("pluginsPage.count", { count: list.length })}</span>
          </>
        )}
        {refetching && <span role="status" className="text-xs text-zinc-500">{t("pluginsPage.refreshing")}</span>}
        <span className="ml-auto text-xs text-zinc-500">{restartNote}</span>
      </div>
      <div ref={scroller} className="min-h-0 flex-1 overflow-auto p-4 text-sm">
        {tab === "marketplaces" ? (
          <MarketplacesTab appLabel={label} state={markets} busy={anyBusy} removing={(name) => pluginOps.busy(app, removeKey(name))} onRemove={(m) => void removeMarketplace(m)}
            onAdd={() => setAddOpen(true)} onRetry={() => void markets.refetch()} page={page} pageSize={pageSize} onPage={setPage} onPageSize={setPageSize} />
        ) : installed.isPending || (installed.isError && installed.isFetching && errCode !== "PLUGIN_CLI_NOT_INSTALLED") ? (
          <p role="status">{t("pluginsPage.reading", { app: label })}</p>
        ) : installed.isError ? (
          errCode === "PLUGIN_CLI_NOT_INSTALLED" ? (
            <div role="alert"><p className="font-semibold">{t("pluginsPage.cliMissing.title", { app: label })}</p><p>{t("pluginsPage.cliMissing.body", { app: label })}</p></div>
          ) : (
            <div role="alert">
              <p className="font-semibold">{t("pluginsPage.readFailed", { app: label })}</p>
              <p className="font-mono text-xs">{errorText(installed.error)}</p>
              <button className="btn btn-sm" onClick={() => void installed.refetch()}>{t("pluginsPage.retry")}</button>
            </div>
          )
        ) : tab === "discover" && !catalog.isSuccess ? (
          catalog.isError ? (
            <div role="alert"><p>{t("pluginsPage.catalogFailed")}</p><p className="font-mono text-xs">{errorText(catalog.error)}</p><button className="btn btn-sm" onClick={() => void catalog.refetch()}>{t("pluginsPage.retry")}</button></div>
          ) : <p role="status">{t("pluginsPage.readingCatalog", { app: label })}</p>
        ) : list.length === 0 ? (
          query.trim() ? <p>{t("pluginsPage.noMatch", { query })}</p>
            : tab === "installed" ? (
              <div><p className="font-semibold">{t("pluginsPage.emptyInstalled.title")}</p><p>{t("pluginsPage.emptyInstalled.body", { app: label })}</p><button className="btn btn-sm" onClick={() => setTab("discover")}>{t("pluginsPage.emptyInstalled.browse")}</button></div>
            ) : <div><p className="font-semibold">{t("pluginsPage.emptyDiscover.title")}</p><p>{t(caps.marketplaces ? "pluginsPage.emptyDiscover.withMarkets" : "pluginsPage.emptyDiscover.plain")}</p></div>
        ) : (
          <>
            <ul>
              {shown.map((p, i) => {
                const running = pluginOps.action(app, p.id);
                const builtIn = p.installed && p.manageable && !p.removable;
                const name = shownName(p);
                return (
                  <li key={keys[i]} data-testid={`plugin-row-${p.id}`} className="flex items-center gap-2 border-t border-zinc-200 py-2 dark:border-zinc-800">
                    <div className="min-w-0 flex-1">
                      <span className="font-medium">{name}</span>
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
                        <input type="checkbox" role="switch" aria-label={t("pluginsPage.enableNamed", { name })} checked={!!p.enabled} disabled={!!running || !p.manageable} onChange={(e) => void toggle(p, e.target.checked)} />
                        {!builtIn && p.manageable && (
                          <div className="relative">
                            <button className="iconbtn" aria-haspopup="menu" aria-label={t("pluginsPage.moreActions", { name })} onClick={() => setMenu(menu === keys[i] ? null : keys[i])}>⋯</button>
                            {menu === keys[i] && (
                              <div role="menu" className="absolute right-0 z-20 mt-1 w-40 rounded-md border border-zinc-200 bg-white p-1 shadow dark:border-zinc-700 dark:bg-zinc-900">
                                {caps.update && <button role="menuitem" className="block w-full px-2 py-1 text-left" disabled={!!running} onClick={() => { setMenu(null); void update(p); }}>{t("pluginsPage.update")}</button>}
                                <button role="menuitem" className="block w-full px-2 py-1 text-left text-red-600" disabled={!!running} onClick={() => { setMenu(null); void uninstall(p); }}>{t("pluginsPage.uninstall")}</button>
                              </div>
                            )}
                          </div>
                        )}
                      </>
                    ) : p.installable !== false ? (
                      <button className="btn btn-sm" disabled={!!running} onClick={() => void install(p)}>{running ? t("pluginsPage.installing") : t("pluginsPage.install")}</button>
                    ) : <span className="text-xs text-zinc-400">{t("pluginsPage.notAvailable")}</span>}
                  </li>
                );
              })}
            </ul>
            {tab === "discover" && <Pager total={list.length} page={page} pageSize={pageSize} onPage={setPage} onPageSize={setPageSize} />}
          </>
        )}
      </div>
      {addOpen && caps.marketplaces && (
        <AddMarketplaceDialog appLabel={label} source={addSource} running={pluginOps.busy(app, ADD_KEY)} onSource={setAddSource} onClose={closeAdd} onAdd={() => void addMarketplace()} />
      )}
    </div>
  );
}
