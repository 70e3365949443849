// The Sessions view: the tools' conversations on this computer, searched, grouped and listed in a
// virtual list, and the reader that shows one conversation turn by turn.
import i18n from "../i18n";
import { ListReadFailed } from "../shared/ListReadFailed";
import { DotIcon } from "../shared/icons";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import { createContext, Fragment, useContext, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { piApi, sessionBrowserApi, sessionsApi, shellApi, usageApi } from "../lib/api/bindings";
import { saveSettingsShown } from "../lib/api/settingsSave";
import { errorText } from "../lib/api/errors";
import { useHomeDir, useSettings } from "../lib/api/queries";
import { APP_NAMES, type AppId } from "../app/tools";
import { readStored, writeStored } from "../shell/storage";
import { listen } from "../shell/bridge";
import { useConfirm } from "../shell/confirm";
import { WindowControls } from "../shell/WindowControls";
import { compactCount, createMoneyFormatter, decimal, integer } from "../lib/format";
import {
  SESSION_APPS, ROW_HEIGHT, batchResult, buildTurns, displayTitle, exportFileName, filterSessions, groupByProject,
  groupByTime, hitFor, hitsBySession, isArchived, isDeletable, deleteRestriction, lastMessagePreview, searchTexts,
  sessionKey, sessionMarkdown, stepMeta, stepsView, turnMarkdown, type ContentHit, type DeleteOutcome, type Message,
  type Block, type SessionSummary, type Step, type Turn, type TurnSummary, GLYPHS, RECORD_DOT, styleOf, turnSummary, formatDuration, findMatches, findSnippets, turnOfMatch, outlinePreview,
  rowAge, SESSION_LOCATIONS, formatTokens, blocksOf, turnHeight, previewOf, homeShort, toolCounts, highlightParts, wordRanges,
  type TextRange,
} from "./logic";
import { loadTranscript, readBlockContent, streamFromBridge } from "./transcript";
import { SafeMarkdown } from "./SafeMarkdown";
import { Modal } from "../settings/controls";

const LIST_KEY = ["sessions"] as const;
const transcriptKey = (s: SessionSummary) => ["sessions", "transcript", sessionKey(s)] as const;
const GROUP_MODE = "tallowby.sessionManager.groupMode";
const EXPANDED = "tallowby.sessionManager.expandedProjects";
const SEARCH_DEBOUNCE_MS = 250;

const appName = (id: string) => APP_NAMES[id as AppId] ?? id;

function readExpanded(): Set<string> {
  try {
    const v = JSON.parse(readStored(EXPANDED) ?? "[]");
    return new Set(Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

type Row =
  | { kind: "header"; key: string; label: string; path: string; count: number; latest: number; expanded: boolean; time: boolean; tools: [string, number][] }
  | { kind: "session"; session: SessionSummary; hit?: ContentHit };

export function SessionsPage({ initialApp, onOpenPage }: { initialApp?: string; onOpenPage?: (view: "settings", section?: string) => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const settings = useSettings();
  const confirm = useConfirm();
  const start = initialApp === "claude-desktop" ? "claude" : SESSION_APPS.includes(initialApp as any) ? initialApp! : "claude";
  const [app, setAppState] = useState<string>(start);
  // The tool came with the page (the one last opened) rather than from the menu here.
  const [inherited, setInherited] = useState(start !== "all");
  const setApp = (a: string) => {
    setAppState(a);
    setInherited(false);
  };
  const [query, setQuery] = useState("");
  const [settled, setSettled] = useState("");
  const [groupMode, setGroupMode] = useState<"project" | "time">(readStored(GROUP_MODE) === "time" ? "time" : "project");
  const [expanded, setExpanded] = useState(readExpanded);
  const [openKey, setOpenKey] = useState<string | null>(null);
  const [openAt, setOpenAt] = useState<{ query: string; messageIndex: number } | null>(null);
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [menuOpen, setMenuOpen] = useState(false);
  const [archive, setArchive] = useState<"all" | "archived" | "unarchived">("all");
  const [storesOpen, setStoresOpen] = useState(false);

  const home = useHomeDir().data ?? "";
  const list = useQuery({ queryKey: LIST_KEY, queryFn: async () => ((await sessionsApi.list()) as SessionSummary[]) ?? [], staleTime: 30_000 });
  const sessions = list.data ?? [];
  const contentSearch = settings.data?.sessionContentSearchEnabled === true;
  const setContentSearch = async (on: boolean) => {
    try {
      await saveSettingsShown(qc, { sessionContentSearchEnabled: on });
      if (!on) await sessionsApi.clearContentIndex();
    } catch (e) {
      toast.error(t("sessionManager.searchSettingFailed", { error: errorText(e) }));
    }
  };
  const pi = useQuery({
    queryKey: ["sessions", "piDiscovery"],
    enabled: app === "pi",
    retry: false,
    queryFn: () => piApi.getSessionDiscovery() as Promise<{ status?: string; configuredPath?: string; reason?: string } | null>,
  });

  // The index follows each loaded list; its failures are only logged.
  useEffect(() => {
    if (contentSearch && list.dataUpdatedAt) sessionsApi.syncContentIndex().catch((e) => console.warn("[sessions] index sync failed", e));
  }, [contentSearch, list.dataUpdatedAt]);

  // The index status while content search is on; a status change refreshes the search.
  const [index, setIndex] = useState<{ running?: boolean; processed?: number; total?: number } | null>(null);
  useEffect(() => {
    if (!contentSearch) return;
    let off: (() => void) | null = null;
    let gone = false;
    listen("session-index-status", (p) => {
      setIndex(p as typeof index);
      void qc.invalidateQueries({ queryKey: ["sessions", "content"] });
    }).then((f) => (gone ? f() : (off = f)), () => {});
    return () => { gone = true; off?.(); };
  }, [contentSearch, qc]);

  useEffect(() => {
    const id = setTimeout(() => setSettled(query.trim()), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(id);
  }, [query]);

  const visibleApps = useMemo(() => {
    const v = settings.data?.visibleApps as Record<string, boolean> | undefined;
    return SESSION_APPS.filter((a) => a === app || !v || v[a] !== false || (a === "claude" && v["claude-desktop"] !== false));
  }, [settings.data?.visibleApps, app]);
  const chosen = useMemo(() => (app === "all" ? [...visibleApps] : [app]).sort(), [app, visibleApps]);

  const hits = useQuery({
    queryKey: ["sessions", "content", settled, chosen.join(",")],
    enabled: contentSearch && settled !== "",
    retry: false,
    queryFn: ({ signal }) => sessionsApi.searchContent(settled, chosen, signal) as Promise<{ hits: ContentHit[]; index?: "off" | "notBuilt" | "ready" }>,
  });

  const counts = useMemo(() => {
    const c = new Map<string, number>();
    for (const s of sessions) c.set(s.providerId, (c.get(s.providerId) ?? 0) + 1);
    return c;
  }, [sessions]);
  // Sessions of the other tools the menu offers: what an empty single-tool list hides.
  const elsewhere = visibleApps.reduce((n, a) => (a === app ? n : n + (counts.get(a) ?? 0)), 0);
  const menuApps = useMemo(
    () => [...visibleApps].sort((a, b) => (counts.get(b) ?? 0) - (counts.get(a) ?? 0) || SESSION_APPS.indexOf(a) - SESSION_APPS.indexOf(b)),
    [visibleApps, counts],
  );

  const texts = useMemo(() => searchTexts(sessions), [sessions]);
  const hitList = hits.data?.hits;
  const shown = useMemo(() => filterSessions(sessions, { apps: chosen, query, hits: settled === query.trim() ? hitList : undefined, texts, archive: app === "codex" ? archive : "all" }), [sessions, chosen, query, hitList, settled, texts, app, archive]);
  const hitMap = useMemo(() => hitsBySession(hitList), [hitList]);

  const rows = useMemo<Row[]>(() => {
    const groups = groupMode === "time" ? groupByTime(shown, new Date()) : groupByProject(shown);
    return groups.flatMap((g) => {
      const open = groupMode === "time" || query.trim() !== "" || expanded.has(g.key);
      const header: Row = { kind: "header", key: g.key, label: g.label, path: g.path, count: g.sessions.length, latest: g.latest, expanded: open, time: groupMode === "time", tools: app === "all" ? toolCounts(g.sessions) : [] };
      return [header, ...(open ? g.sessions.map((s) => ({ kind: "session" as const, session: s, hit: hitFor(hitMap, s) })) : [])];
    });
  }, [shown, groupMode, expanded, query, hitMap, app]);

  const scroller = useRef<HTMLDivElement>(null);

  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => {
      const r = rows[i];
      if (r.kind === "header") return r.time ? ROW_HEIGHT.timeHeader : ROW_HEIGHT.projectHeader;
      return ROW_HEIGHT.session + Math.max(0, (r.hit?.snippets.length ?? 0) - 1) * ROW_HEIGHT.snippet + ROW_HEIGHT.padding;
    },
    overscan: 10,
    initialRect: { width: 800, height: 600 },
  });


  const toggleGroup = (key: string) => {
    const next = new Set(expanded);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    setExpanded(next);
    writeStored(EXPANDED, JSON.stringify([...next]));
  };

  const open = openKey ? sessions.find((s) => sessionKey(s) === openKey) ?? null : null;
  useEffect(() => {
    if (openKey && list.data && !open) closeReader();
  });

  // Closing the reader returns focus to the session's row, scrolled into view, or, when the row
  // is no longer listed, to the search field.
  const searchField = useRef<HTMLInputElement>(null);
  const [returnTo, setReturnTo] = useState<string | null>(null);
  const closeReader = () => {
    setReturnTo(openKey);
    setOpenKey(null);
  };
  useEffect(() => {
    if (returnTo === null || openKey) return;
    const at = rows.findIndex((r) => r.kind === "session" && sessionKey(r.session) === returnTo);
    setReturnTo(null);
    if (at < 0) {
      searchField.current?.focus();
      return;
    }
    virtual.scrollToIndex(at, { align: "auto" });
    let frames = 0;
    const reach = () => {
      const el = scroller.current?.querySelector<HTMLElement>(`[data-index="${at}"] [data-open-session]`);
      if (el) el.focus();
      else if (++frames < 30) requestAnimationFrame(reach);
      else searchField.current?.focus();
    };
    reach();
  }, [returnTo, openKey, rows, virtual]);
  // Selections of sessions that left the list are dropped.
  useEffect(() => {
    const keys = new Set(sessions.map(sessionKey));
    setSelected((sel) => (([...sel].every((k) => keys.has(k))) ? sel : new Set([...sel].filter((k) => keys.has(k)))));
  }, [sessions]);

  const shownKeys = useMemo(() => new Set(shown.map(sessionKey)), [shown]);
  const hiddenSelected = [...selected].filter((k) => !shownKeys.has(k)).length;
  useEffect(() => {
    if (!selecting || openKey) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !document.querySelector("[role=dialog],[role=alertdialog]")) {
        setSelecting(false);
        setSelected(new Set());
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [selecting, openKey]);

  const copy = async (text: string, done: string) => {
    try {
      await shellApi.copyTextToClipboard(text);
      toast.success(done);
    } catch (e) {
      toast.error(errorText(e) || t("sessionManager.error"));
    }
  };

  const resume = (s: SessionSummary) => {
    if (!s.resumeCommand) return;
    void copy(s.resumeCommand, t("sessionManager.resumeCopiedElsewhere"));
  };

  const removeFromList = (keys: Set<string>) => {
    qc.setQueryData<SessionSummary[]>(LIST_KEY, (old) => (old ?? []).filter((s) => !keys.has(sessionKey(s))));
    for (const s of sessions) if (keys.has(sessionKey(s))) qc.removeQueries({ queryKey: transcriptKey(s) });
  };

  const consequence = (providerId: string) =>
    ["claude", "codex", "grokbuild"].includes(providerId)
      ? t(`sessionManager.deleteConsequence.${providerId}`)
      : t("sessionManager.deleteConsequence.other", { app: appName(providerId) });

  const deleteOne = async (s: SessionSummary) => {
    const title = displayTitle(s);
    const answer = await confirm({
      title: t("sessionManager.deleteOneTitle", { title }),
      message: `${t("sessionManager.deleteWarning")}\n${consequence(s.providerId)}`,
      confirmText: t("sessionManager.deleteSession"),
      cancelText: t("common.cancel"),
    });
    if (!answer) return;
    try {
      await sessionsApi.delete({ providerId: s.providerId, sessionId: s.sessionId, sourcePath: s.sourcePath ?? "" });
      removeFromList(new Set([sessionKey(s)]));
      toast.success(t("sessionManager.deletedOne", { title }));
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  const deleteSelected = async () => {
    const items = sessions.filter((s) => selected.has(sessionKey(s)));
    if (items.length === 0) return;
    const byApp = new Map<string, number>();
    items.forEach((s) => byApp.set(s.providerId, (byApp.get(s.providerId) ?? 0) + 1));
    const lines = [...byApp].map(([p, n]) => `${t("sessionManager.appCount", { app: appName(p), count: n })}: ${consequence(p)}`);
    // For Codex sessions: the archive status filtered by, the query and how many of each kind.
    const codex = items.filter((s) => s.providerId === "codex");
    if (codex.length) {
      const status = app === "codex" ? archive : "all";
      const archived = codex.filter(isArchived).length;
      lines.push([
        t("sessionManager.deleteCodexStatus", { status: t(status === "all" ? "sessionManager.archiveAll" : `sessionManager.${status}`) }),
        query.trim() ? t("sessionManager.deleteCodexQuery", { query: query.trim() }) : "",
        t("sessionManager.deleteCodexCounts", { archived, unarchived: codex.length - archived }),
      ].filter(Boolean).join(" · "));
    }
    const answer = await confirm({
      title: t("sessionManager.deleteManyTitle", { count: items.length }),
      message: [t("sessionManager.deleteWarning"), ...lines].join("\n"),
      confirmText: t("sessionManager.deleteMany", { count: items.length }),
      cancelText: t("common.cancel"),
    });
    if (!answer) return;
    try {
      const outcomes = (await sessionsApi.deleteMany(items.map((s) => ({ providerId: s.providerId, sessionId: s.sessionId, sourcePath: s.sourcePath ?? "" })))) as DeleteOutcome[];
      const r = batchResult(outcomes ?? []);
      removeFromList(r.removed);
      setSelected((sel) => new Set([...sel].filter((k) => !r.removed.has(k))));
      if (r.removed.size) toast.success(t("sessionManager.deletedMany", { count: r.removed.size }));
      if (r.failed) toast.error(t("sessionManager.deleteSomeFailed", { failed: r.failed }), { description: r.firstError ?? undefined });
    } catch {
      toast.error(t("sessionManager.batchDeleteFailed"));
    }
  };

  if (open) {
    // Previous and next follow the list as shown; a session of a collapsed group steps through
    // the results in their order.
    const listed = rows.flatMap((r) => (r.kind === "session" ? [r.session] : []));
    const order = listed.some((x) => sessionKey(x) === openKey) ? listed : shown;
    const at = order.findIndex((x) => sessionKey(x) === openKey);
    const go = (d: 1 | -1) => {
      const to = at >= 0 ? order[at + d] : undefined;
      if (!to) return undefined;
      return () => { setOpenAt(null); setOpenKey(sessionKey(to)); };
    };
    return (
      <Reader
        key={openKey!}
        session={open}
        openAt={openAt}
        onPrevious={go(-1)}
        onNext={go(1)}
        onBack={closeReader}
        onDelete={() => void deleteOne(open)}
        onResume={() => resume(open)}
        onCopy={copy}
      />
    );
  }

  const notFound = query.trim() !== "" && shown.length === 0;
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="sessions-page">
      <header className="flex h-[52px] items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <h1 className="text-base font-semibold">{t("nav.sessions")}</h1>
        <select aria-label={t("sessionManager.appMenu")} className="input input-sm" value={app} onChange={(e) => setApp(e.target.value)} data-testid="session-app">
          <option value="all">{t("sessionManager.allApps")} ({sessions.length})</option>
          {menuApps.map((a) => (
            <option key={a} value={a}>{appName(a)} ({counts.get(a) ?? t("sessionManager.none")})</option>
          ))}
        </select>
        {app === "codex" && (
          <select aria-label={t("sessionManager.archiveStatus")} className="input input-sm" value={archive} onChange={(e) => setArchive(e.target.value as typeof archive)} data-testid="archive-status">
            <option value="all">{t("sessionManager.archiveAll")}</option>
            <option value="archived">{t("sessionManager.archived")}</option>
            <option value="unarchived">{t("sessionManager.unarchived")}</option>
          </select>
        )}
        <input
          ref={searchField}
          type="search"
          className="input input-sm flex-1"
          placeholder={t(contentSearch ? "sessionManager.searchPlaceholderContent" : "sessionManager.searchPlaceholder")}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          data-testid="session-search"
        />
        <button className="btn btn-sm" onClick={() => { const m = groupMode === "project" ? "time" : "project"; setGroupMode(m); writeStored(GROUP_MODE, m); }}>
          {t(groupMode === "project" ? "sessionManager.byTime" : "sessionManager.byProject")}
        </button>
        <button className="btn btn-sm" onClick={() => { setSelecting(!selecting); setSelected(new Set()); }} data-testid="select-multiple">
          {t(selecting ? "sessionManager.doneSelecting" : "sessionManager.selectMultiple")}
        </button>
        <button className="btn btn-sm" onClick={() => void list.refetch().then(() => toast.success(t("sessionManager.refreshed")))}>{t("sessionManager.refresh")}</button>
        <span className="relative">
          <button className="btn btn-sm" aria-haspopup="menu" aria-expanded={menuOpen} aria-label={t("sessionManager.moreMenu")} onClick={() => setMenuOpen(!menuOpen)} data-testid="sessions-menu">⋯</button>
          {menuOpen && (
            <div role="menu" className="absolute right-0 top-8 z-30 grid w-56 gap-1 rounded border border-zinc-200 bg-white p-1 text-sm shadow dark:border-zinc-800 dark:bg-zinc-950">
              <button role="menuitem" className="px-2 py-1 text-left hover:bg-zinc-100 dark:hover:bg-zinc-900" onClick={() => { setMenuOpen(false); onOpenPage?.("settings", "general"); }}>{t("sessionManager.preferredTerminal")}</button>
              <button role="menuitemcheckbox" aria-checked={contentSearch} className="px-2 py-1 text-left hover:bg-zinc-100 dark:hover:bg-zinc-900" onClick={() => { setMenuOpen(false); void setContentSearch(!contentSearch); }} data-testid="toggle-content-search">
                {contentSearch ? "✓ " : ""}{t("sessionManager.searchMessageText")}
              </button>
              <button role="menuitem" className="px-2 py-1 text-left hover:bg-zinc-100 dark:hover:bg-zinc-900" onClick={() => { setMenuOpen(false); setStoresOpen(true); }} data-testid="where-stored">{t("sessionManager.whereStored")}</button>
            </div>
          )}
        </span>
        <WindowControls />
      </header>
      {storesOpen && <StoresDialog onClose={() => setStoresOpen(false)} />}
      {initialApp === "claude-desktop" && app === "claude" && <p className="px-4 py-1 text-xs text-zinc-500" data-testid="sessions-note">{t("sessionManager.claudeDesktopNote")}</p>}
      {app === "hermes" && <p className="px-4 py-1 text-xs text-zinc-500" data-testid="sessions-note">{t("sessionManager.hermesLimit")}</p>}
      {app === "dsh" && <p className="px-4 py-1 text-xs text-zinc-500" data-testid="sessions-note">{t("sessionManager.dshShared")}</p>}
      {app === "pi" && pi.data?.status === "requires_project_context" && (
        <p role="alert" className="px-4 py-1 text-xs text-amber-600" data-testid="sessions-note">{t("sessionManager.piNeedsProject", { path: pi.data.configuredPath ?? "" })}</p>
      )}
      {app === "pi" && pi.data?.status === "unavailable" && (
        <p role="alert" className="px-4 py-1 text-xs text-amber-600" data-testid="sessions-note">{t("sessionManager.piUnavailable", { error: pi.data.reason ?? "" })}</p>
      )}
      {query.trim() !== "" && <p className="sr-only" role="status">{t("sessionManager.found", { count: shown.length })}</p>}
      {contentSearch && index?.running && <p role="status" className="px-4 py-1 text-xs text-zinc-500" data-testid="index-status">{t("sessionManager.indexing", { processed: index.processed ?? 0, total: index.total ?? 0 })}</p>}
      {hits.isError && (
        <p role="alert" className="px-4 py-1 text-xs text-amber-600">
          {t("sessionManager.contentSearchFailed")}{" "}
          <button className="btn btn-sm" onClick={() => { void hits.refetch(); sessionsApi.syncContentIndex().catch((e) => console.warn("[sessions] index sync failed", e)); }}>{t("sessionManager.retry")}</button>
        </p>
      )}
      {selecting && (
        <div className="flex items-center gap-2 border-b border-zinc-200 px-4 py-1 text-xs dark:border-zinc-800" data-testid="selection-bar">
          <span>
            {selected.size ? t("sessionManager.selected", { count: selected.size }) : t("sessionManager.noneSelected")}
            {hiddenSelected > 0 && t("sessionManager.notInResults", { count: hiddenSelected })}
          </span>
          <button className="btn btn-sm" onClick={() => setSelected(new Set(shown.filter(isDeletable).map(sessionKey)))}>{t("sessionManager.selectAll")}</button>
          <button className="btn btn-sm" onClick={() => setSelected(new Set())}>{t("common.clear")}</button>
          <button className="btn btn-sm btn-danger" disabled={!selected.size} onClick={() => void deleteSelected()}>{t("sessionManager.deleteMany", { count: selected.size })}</button>
        </div>
      )}
      {list.isLoading ? (
        <p role="status" className="p-6 text-sm text-zinc-500">{t("common.loading")}</p>
      ) : list.isError && !list.data ? (
        <div className="p-6"><ListReadFailed testId="sessions-read-failed" error={list.error} retrying={list.isFetching} onRetry={() => void list.refetch()} onOpenData={onOpenPage && (() => onOpenPage("settings", "data"))} /></div>
      ) : shown.length === 0 ? (
        <div className="p-6 text-sm text-zinc-500" data-testid="sessions-empty">
          {notFound ? (
            <>
              {contentSearch && hits.data?.index === "notBuilt" ? (
                // The index holds nothing yet: the empty answer is not "nothing found".
                <p data-testid="sessions-index-not-built">
                  {t("sessionManager.indexNotBuilt", { query: query.trim() })}{" "}
                  <button className="btn btn-sm" onClick={() => void sessionsApi.syncContentIndex().catch((e) => console.warn("[sessions] index sync failed", e))}>{t("sessionManager.buildIndex")}</button>
                </p>
              ) : (
                <p>{t(contentSearch ? "sessionManager.noMatchContent" : "sessionManager.noMatch", { query: query.trim() })}</p>
              )}
              {!contentSearch && (
                <p className="mt-1" data-testid="sessions-content-search-off">
                  {t("sessionManager.contentSearchOff")} {t("sessionManager.indexHint")}{" "}
                  <button className="btn btn-sm" onClick={() => void setContentSearch(true)}>{t("sessionManager.searchMessageText")}</button>
                </p>
              )}
              <button className="btn btn-sm mt-2" onClick={() => setQuery("")}>{t("sessionManager.clearSearch")}</button>
            </>
          ) : app === "codex" && archive !== "all" && sessions.some((x) => x.providerId === "codex") ? (
            <p>{t("sessionManager.noArchiveMatch")}</p>
          ) : (
            <>
              <p>{app === "all" ? t("sessionManager.noSessions") : t("sessionManager.noAppSessions", { app: appName(app) })}</p>
              {app !== "all" && SESSION_LOCATIONS[app as keyof typeof SESSION_LOCATIONS] && (
                <p className="mt-1">{t("sessionManager.readsFrom", { path: SESSION_LOCATIONS[app as keyof typeof SESSION_LOCATIONS][0] })}</p>
              )}
              {app !== "all" && elsewhere > 0 && (
                <p className="mt-2" data-testid="sessions-filter-note">
                  {inherited && <>{t("sessionManager.filterNote.kept", { app: appName(app) })} </>}
                  {t("sessionManager.filterNote.elsewhere", { count: elsewhere })}{" "}
                  <button className="btn btn-sm" onClick={() => setApp("all")}>{t("sessionManager.filterNote.showAll")}</button>
                </p>
              )}
              <button className="btn btn-sm mt-2" onClick={() => void list.refetch()}>{t("sessionManager.refreshShort")}</button>
            </>
          )}
        </div>
      ) : (
        <div ref={scroller} className="relative min-h-0 flex-1 overflow-auto" data-testid="session-list">
          {(() => {
            // The header of the group under the top edge stays pinned while its sessions scroll.
            const first = virtual.getVirtualItems().find((v) => v.end > virtual.scrollOffset!);
            if (!first || groupMode === "time") return null;
            let h = first.index;
            while (h > 0 && rows[h].kind !== "header") h--;
            const head = rows[h];
            if (head.kind !== "header" || (h === first.index && first.start >= (virtual.scrollOffset ?? 0))) return null;
            return (
              <div className="sticky top-0 z-10 bg-zinc-50 dark:bg-zinc-950" data-testid="pinned-group">
                <GroupHeader row={head} home={home} onToggle={() => toggleGroup(head.key)} />
              </div>
            );
          })()}
          <div style={{ height: virtual.getTotalSize(), position: "relative" }}>
            {virtual.getVirtualItems().map((v) => {
              const r = rows[v.index];
              return (
                <div key={v.key} data-index={v.index} ref={virtual.measureElement} style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${v.start}px)` }}>
                  {r.kind === "header" ? (
                    <GroupHeader row={r} home={home} onToggle={() => toggleGroup(r.key)} />
                  ) : (
                    <SessionRow
                      s={r.session}
                      hit={r.hit}
                      showApp={app === "all"}
                      showFolder={groupMode === "time"}
                      query={query}
                      selecting={selecting}
                      checked={selected.has(sessionKey(r.session))}
                      onCheck={(on) => setSelected((sel) => { const n = new Set(sel); if (on) n.add(sessionKey(r.session)); else n.delete(sessionKey(r.session)); return n; })}
                      onOpen={(messageIndex) => { setOpenAt(messageIndex !== undefined ? { query: query.trim(), messageIndex } : null); setOpenKey(sessionKey(r.session)); }}
                      onResume={() => resume(r.session)}
                      onCopy={copy}
                      onDelete={() => void deleteOne(r.session)}
                    />
                  )}
                </div>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}

// The tools' default session folders.
function StoresDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <Modal open title={t("sessionManager.whereStored")} onClose={onClose} testId="stores-dialog">
      <dl className="grid max-h-[60vh] grid-cols-[7rem_1fr] gap-x-2 gap-y-1 overflow-auto text-xs">
        {SESSION_APPS.map((a) => (
          <Fragment key={a}>
            <dt className="font-medium">{appName(a)}</dt>
            <dd className="break-all font-mono">{SESSION_LOCATIONS[a].map((l) => <div key={l}>{l}</div>)}</dd>
          </Fragment>
        ))}
      </dl>
      <p className="mt-2 text-xs text-zinc-500">{t("sessionManager.customDirNote")}</p>
    </Modal>
  );
}

function GroupHeader({ row, home, onToggle }: { row: Extract<Row, { kind: "header" }>; home: string; onToggle: () => void }) {
  const { t } = useTranslation();
  if (row.time) return <div className="px-4 pt-2 text-xs font-semibold uppercase text-zinc-500" style={{ height: ROW_HEIGHT.timeHeader }}>{t(`sessionManager.bucket.${row.label}`)}</div>;
  const label = row.key === "__unknown__" ? t("sessionManager.unknownDir") : row.label === "codexChats" ? t("sessionManager.codexChats") : row.label;
  return (
    <button className="flex w-full items-center gap-2 px-4 text-left text-sm" style={{ height: ROW_HEIGHT.projectHeader }} aria-expanded={row.expanded} onClick={onToggle} data-testid="session-group">
      <span>{row.expanded ? "▾" : "▸"}</span>
      <span className="font-medium">{label}</span>
      <span className="truncate text-xs text-zinc-500" title={row.path} data-testid="group-path">{homeShort(row.path, home)}</span>
      <span className="ml-auto shrink-0 text-xs text-zinc-500" data-testid="group-count">
        {row.tools.length
          ? row.tools.map(([id, n]) => `${appName(id)} ${n}`).join(" · ")
          : t("sessionManager.groupCount", { count: row.count, time: row.latest ? ageText(row.latest, Date.now(), t) : "—" })}
      </span>
    </button>
  );
}

// A session's or a group's time: "Just now", minutes, hours, days up to 6, else the date.
function ageText(at: number, now: number, t: (k: string, o?: Record<string, unknown>) => string): string {
  const r = rowAge(at, now);
  return r.kind === "justNow" ? t("common.justNow") : r.kind === "minutes" ? t("common.minutesAgo", { count: r.count })
    : r.kind === "hours" ? t("common.hoursAgo", { count: r.count }) : r.kind === "days" ? t("sessionManager.daysAgo", { count: r.count })
    : new Date(at).toLocaleDateString(i18n.language);
}

function When({ at }: { at?: number | null }) {
  const { t } = useTranslation();
  if (!at) return null;
  return <span className="text-xs text-zinc-500" data-testid="session-time">{ageText(at, Date.now(), t)}</span>;
}

// A text with its matched ranges marked; built as elements, the text never read as markup.
function Marked({ text, ranges }: { text: string; ranges?: TextRange[] | null }) {
  return (
    <>
      {highlightParts(text, ranges).map((p, i) => (p.hit ? <mark key={i} data-testid="hit">{p.text}</mark> : <Fragment key={i}>{p.text}</Fragment>))}
    </>
  );
}

function SessionRow(p: {
  s: SessionSummary; hit?: ContentHit; showApp: boolean; showFolder: boolean; query: string; selecting: boolean; checked: boolean;
  onCheck: (on: boolean) => void; onOpen: (messageIndex?: number) => void; onResume: () => void; onCopy: (text: string, done: string) => Promise<void>; onDelete: () => void;
}) {
  const { t } = useTranslation();
  const { s } = p;
  const restriction = deleteRestriction(s);
  const preview = lastMessagePreview(s);
  const snippet = p.hit?.snippets[0];
  return (
    <div className="flex items-center gap-2 border-b border-zinc-100 px-4 py-1 dark:border-zinc-900" data-testid="session-row" style={{ minHeight: ROW_HEIGHT.session }}>
      {p.selecting && <input type="checkbox" aria-label={displayTitle(s)} disabled={!isDeletable(s)} checked={p.checked} onChange={(e) => p.onCheck(e.target.checked)} />}
      <button className="min-w-0 flex-1 text-left" onClick={() => p.onOpen(snippet?.messageIndex)} data-open-session="">
        <div className="flex items-center gap-2">
          {p.showApp && <span className="text-xs text-zinc-500">{appName(s.providerId)}</span>}
          <span className="truncate text-sm font-medium" data-testid="session-title"><Marked text={displayTitle(s)} ranges={wordRanges(displayTitle(s), p.query)} /></span>
          {isArchived(s) && <span className="text-xs text-zinc-500">{t("sessionManager.archived")}</span>}
        </div>
        <div className="truncate text-xs text-zinc-500">
          {p.showFolder && s.projectDir ? `${s.projectDir} · ` : ""}
          {snippet ? (() => {
            // The snippet goes where the text names it, as marked elements.
            const [before, after = ""] = t("sessionManager.textHit", { text: "\u0000", count: p.hit!.matchCount }).split("\u0000");
            return <>{before}<Marked text={snippet.text} ranges={snippet.highlights} />{after}</>;
          })() : preview ? t("sessionManager.last", { text: preview }) : ""}
        </div>
        {p.hit?.snippets.slice(1).map((x, i) => (
          <span
            key={i}
            role="link"
            tabIndex={0}
            className="block truncate text-xs text-zinc-500 hover:underline"
            onClick={(e) => { e.stopPropagation(); p.onOpen(x.messageIndex); }}
            onKeyDown={(e) => { if (e.key === "Enter") { e.stopPropagation(); p.onOpen(x.messageIndex); } }}
            data-testid="more-snippet"
          >
            <Marked text={x.text} ranges={x.highlights} />
          </span>
        ))}
      </button>
      <When at={s.lastActiveAt ?? s.createdAt} />
      {s.resumeCommand && <button className="btn btn-sm" onClick={() => void p.onCopy(s.resumeCommand!, t("sessionManager.resumeCommandCopied"))}>{t("sessionManager.copyResume")}</button>}
      <button className="btn btn-sm" onClick={() => void p.onCopy(s.sessionId, t("sessionManager.idCopied"))}>{t("sessionManager.copyId")}</button>
      {s.sourcePath && <button className="btn btn-sm" onClick={() => void p.onCopy(s.sourcePath!, t("sessionManager.pathCopied"))}>{t("sessionManager.copySourcePath")}</button>}
      <button
        className="btn btn-sm"
        disabled={!isDeletable(s)}
        title={restriction ? t(`sessionManager.restricted.${restriction}`) : undefined}
        onClick={p.onDelete}
        data-testid="session-delete"
      >
        {t("common.delete")}
      </button>
    </div>
  );
}

type Filter = "all" | "chat" | "changes";

function Reader({ session, openAt, onPrevious, onNext, onBack, onDelete, onResume, onCopy }: {
  session: SessionSummary; openAt?: { query: string; messageIndex: number } | null; onPrevious?: () => void; onNext?: () => void;
  onBack: () => void; onDelete: () => void; onResume: () => void; onCopy: (text: string, done: string) => Promise<void>;
}) {
  const { t } = useTranslation();
  const [progress, setProgress] = useState<{ loaded: number; total: number | null; messages: Message[] } | null>(null);
  const [filter, setFilter] = useState<Filter>("all");
  const [expandAll, setExpandAll] = useState(readStored("tallowby.sessionReader.expandTimelines") === "1");
  const [toggled, setToggled] = useState<Record<string, boolean>>({});
  const money = createMoneyFormatter(useSettings().data?.usageDisplay);
  const [showInjected, setShowInjected] = useState(false);
  const [withThinking, setWithThinking] = useState(false);
  const [optionsOpen, setOptionsOpen] = useState(false);
  // The session's usage from the usage records, refreshed every 30 s.
  const usage = useQuery({
    queryKey: ["usage", "session", session.providerId, session.sessionId],
    refetchInterval: 30_000,
    retry: false,
    queryFn: () => usageApi.getSessionUsageSummary(session.providerId, session.sessionId) as Promise<SessionUsage | null>,
  });
  const transcript = useQuery({
    queryKey: transcriptKey(session),
    staleTime: 30_000,
    gcTime: 30_000,
    retry: false,
    queryFn: () => loadTranscript(streamFromBridge(session.providerId, session.sourcePath ?? ""), (p) => setProgress({ loaded: p.messages.length, total: p.total, messages: p.messages })),
  });
  // While the first load runs, the partial transcript is shown; processing works on a deferred
  // copy so that streamed chunks never block input.
  const live: Message[] = transcript.data ?? progress?.messages ?? [];
  const messages = useDeferredValue(live);
  const turns = useMemo(() => buildTurns(messages, session.providerId, { project: session.projectDir }), [messages, session.providerId, session.projectDir]);
  const title = displayTitle(session);
  const name = appName(session.providerId);
  const markdown = () => sessionMarkdown(title, turns, session.providerId, name, { thinking: withThinking });

  const exportFile = async () => {
    try {
      const path = await sessionsApi.exportMarkdown(exportFileName(session), markdown());
      if (path) toast.success(t("sessionManager.exported", { path }));
    } catch (e) {
      toast.error(t("sessionManager.exportFailed", { error: errorText(e) }));
    }
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !document.querySelector("[role=dialog],[role=alertdialog]")) onBack();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onBack]);

  // Find in session, the j and k turn jumps, and "Latest".
  const [outline, setOutline] = useState(readStored("tallowby.sessionReader.outline") !== "false");
  // Opened from a text-search snippet: the find starts with the list's query at that message.
  const [find, setFind] = useState(openAt?.query ?? "");
  const [current, setCurrent] = useState(0);
  const found = useMemo(() => findMatches(turns, find), [turns, find]);
  const body = useRef<HTMLDivElement>(null);
  const [atBottom, setAtBottom] = useState(true);
  const shownTurns = useMemo(
    () => (filter === "changes" ? turns.filter((tn) => tn.steps.some((s) => s.callKind === "edit" || s.callKind === "write" || s.call?.diff)) : turns),
    [turns, filter],
  );
  const turnIndex = useMemo(() => new Map(turns.map((tn, i) => [tn, i])), [turns]);
  const rows = useVirtualizer({
    count: shownTurns.length,
    getScrollElement: () => body.current,
    estimateSize: (i) => turnHeight(shownTurns[i], { first: i === 0, filter, expandAll, toggled: toggled[shownTurns[i].key], showInjected }),
    getItemKey: (i) => shownTurns[i].key,
    overscan: 8,
    initialRect: { width: 800, height: 600 },
  });
  const topItem = rows.getVirtualItems().find((v) => v.end > (rows.scrollOffset ?? 0) + 1);
  const topTurn = topItem ? turnIndex.get(shownTurns[topItem.index]) ?? -1 : -1;
  // A jump scrolls its turn into view, then the part of it asked for (the question, the final
  // reply or a chapter) once that is rendered; the row reached flashes for 2 s.
  const flash = (turnIdx: number, part?: JumpTarget) => {
    let frames = 0;
    const reach = () => {
      const turnEl = body.current?.querySelector<HTMLElement>(`[data-turn-index="${turnIdx}"]`);
      const el = part && turnEl ? turnEl.querySelector<HTMLElement>(`[data-anchor="${part}"]`) : turnEl;
      if (!el) {
        if (++frames < 30) requestAnimationFrame(reach);
        return;
      }
      if (part) el.scrollIntoView?.({ block: "center" });
      el.dataset.flash = "";
      setTimeout(() => delete el.dataset.flash, 2000);
    };
    requestAnimationFrame(reach);
  };
  const jumpTo = (turnIdx: number, part?: JumpTarget) => {
    const at = shownTurns.indexOf(turns[turnIdx]);
    if (at < 0) return;
    rows.scrollToIndex(at, { align: part ? "start" : "center" });
    flash(turnIdx, part);
  };
  const step = (d: 1 | -1) => {
    if (!found.total) return;
    const next = (current + d + found.total) % found.total;
    setCurrent(next);
    jumpTo(turnOfMatch(found.perTurn, next));
  };
  useEffect(() => { setCurrent(0); }, [find]);
  const openedAt = useRef(false);
  useEffect(() => {
    if (!openAt || openedAt.current || transcript.isLoading) return;
    const at = turns.findIndex((tn) => tn.messageIndices.includes(openAt.messageIndex));
    if (at < 0) return;
    openedAt.current = true;
    setCurrent(found.perTurn.slice(0, at).reduce((a, b) => a + b, 0));
    jumpTo(at);
  });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const el = document.activeElement as HTMLElement | null;
      if (e.ctrlKey || e.metaKey || e.altKey || (el && (el.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName)))) return;
      if (e.key !== "j" && e.key !== "k") return;
      const offset = rows.scrollOffset ?? 0;
      const at = rows.getVirtualItems().find((v) => v.end > offset + 1)?.index ?? 0;
      const target = Math.max(0, Math.min(rows.options.count - 1, at + (e.key === "j" ? 1 : -1)));
      rows.scrollToIndex(target, { align: "start" });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [rows]);
  const onScroll = () => {
    const el = body.current;
    if (el) setAtBottom(el.scrollHeight - el.scrollTop - el.clientHeight <= 24);
  };

  return (
    <ReaderSession.Provider value={session}>
    <FindText.Provider value={find}>
    <div className="flex min-h-0 flex-1 flex-col" data-testid="session-reader">
      <header className="flex h-[52px] items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <button className="btn btn-sm" onClick={onBack} aria-label={t("nav.back")}>←</button>
        <button className="btn btn-sm" disabled={!onPrevious} onClick={onPrevious} aria-label={t("sessionManager.previousSession")} title={t("sessionManager.previousSession")} data-testid="reader-previous">‹</button>
        <button className="btn btn-sm" disabled={!onNext} onClick={onNext} aria-label={t("sessionManager.nextSession")} title={t("sessionManager.nextSession")} data-testid="reader-next">›</button>
        <h1 className="truncate text-base font-semibold" data-testid="reader-title">{title}</h1>
        <span className="text-xs text-zinc-500">{name}</span>
        <div className="flex-1" />
        {session.resumeCommand ? <button className="btn btn-sm" onClick={onResume}>{t("sessionManager.resume")}</button>
          : session.providerId === "openclaw" || session.providerId === "hermes" ? <span className="text-xs text-zinc-500" data-testid="no-resume">{t(`sessionManager.noResume.${session.providerId}`)}</span> : null}
        <button className="btn btn-sm" onClick={() => void onCopy(markdown(), t("sessionManager.conversationCopied"))} data-testid="copy-conversation">{t("common.copy")}</button>
        <button className="btn btn-sm" onClick={() => void exportFile()} data-testid="export-markdown">{t("sessionManager.export")}</button>
        <button className="btn btn-sm" onClick={() => void transcript.refetch().then(() => toast.success(t("sessionManager.reloaded")))}>{t("sessionManager.reload")}</button>
        {isDeletable(session) && <button className="btn btn-sm btn-danger" onClick={onDelete} data-testid="reader-delete">{t("common.delete")}</button>}
        <WindowControls />
      </header>
      <div className="flex flex-wrap items-center gap-2 whitespace-nowrap border-b border-zinc-200 px-4 py-1 text-xs dark:border-zinc-800">
        {session.projectDir && (
          <>
            <span className="truncate text-zinc-500">{session.projectDir}</span>
            <button className="btn btn-sm" onClick={() => void onCopy(session.projectDir!, t("sessionManager.pathCopied"))}>{t("sessionManager.copyPath")}</button>
            <button className="btn btn-sm" onClick={() => sessionBrowserApi.revealSessionPath(session.projectDir).catch((e: unknown) => toast.error(errorText(e)))}>{t("sessionManager.showInFolder")}</button>
          </>
        )}
        <span data-testid="reader-counts">{t("sessionManager.turnsMessages", { turns: turns.length, messages: messages.length })}</span>
        {messages.find((m) => m.meta?.model)?.meta?.model && <span className="text-zinc-500" data-testid="reader-model">{messages.find((m) => m.meta?.model)!.meta!.model}</span>}
        {usage.data && Number(usage.data.totalRequests) > 0 && (
          <span data-testid="reader-usage" title={sessionUsageTooltip(usage.data, t)}>
            {t("sessionManager.sessionTokens", { tokens: compactCount(sessionUsageTokens(usage.data)) })} · {money.money(usage.data.totalCost, 2)}
          </span>
        )}
        <div className="flex-1" />
        {(["all", "chat", "changes"] as Filter[]).map((f) => (
          <button key={f} className={`btn btn-sm ${filter === f ? "btn-primary" : ""}`} aria-pressed={filter === f} onClick={() => setFilter(f)}>{t(`sessionManager.filter.${f}`)}</button>
        ))}
        <span className="relative">
          <button className="btn btn-sm" aria-expanded={optionsOpen} onClick={() => setOptionsOpen(!optionsOpen)} data-testid="reader-options">{t("sessionManager.viewOptions")}</button>
          {optionsOpen && (
            <div className="absolute right-0 top-8 z-30 grid w-56 gap-1 rounded border border-zinc-200 bg-white p-2 shadow dark:border-zinc-800 dark:bg-zinc-950">
              <label className="flex items-center gap-1">
                <input type="checkbox" checked={expandAll} onChange={(e) => { setExpandAll(e.target.checked); setToggled({}); writeStored("tallowby.sessionReader.expandTimelines", e.target.checked ? "1" : null); }} />
                {t("sessionManager.expandAll")}
              </label>
              <label className="flex items-center gap-1">
                <input type="checkbox" checked={showInjected} onChange={(e) => setShowInjected(e.target.checked)} data-testid="show-injected" />
                {t("sessionManager.showInjected")}
              </label>
              <label className="flex items-center gap-1">
                <input type="checkbox" checked={withThinking} onChange={(e) => setWithThinking(e.target.checked)} data-testid="include-thinking" />
                {t("sessionManager.includeThinking")}
              </label>
            </div>
          )}
        </span>
        <button className={`btn btn-sm ${outline ? "btn-primary" : ""}`} aria-pressed={outline} onClick={() => { setOutline(!outline); writeStored("tallowby.sessionReader.outline", String(!outline)); }}>{t("sessionManager.outline")}</button>
        <input
          type="search"
          className="input input-sm w-40"
          placeholder={t("sessionManager.find")}
          value={find}
          onChange={(e) => setFind(e.target.value)}
          onKeyDown={(e) => { if (e.key === "Enter") step(e.shiftKey ? -1 : 1); }}
          data-testid="reader-find"
        />
        {find.trim() && <span data-testid="find-count">{found.total ? `${current + 1} / ${found.total}` : "0 / 0"}</span>}
        {find.trim() && <button className="btn btn-sm" onClick={() => step(-1)} aria-label={t("sessionManager.findPrevious")}>↑</button>}
        {find.trim() && <button className="btn btn-sm" onClick={() => step(1)} aria-label={t("sessionManager.findNext")}>↓</button>}
      </div>
      {!atBottom && messages.length >= 8 && (
        <button className="btn btn-sm fixed bottom-6 right-6 z-30" onClick={() => rows.scrollToIndex(shownTurns.length - 1, { align: "end" })} data-testid="reader-latest">{t("sessionManager.latest")}</button>
      )}
      <div className="flex min-h-0 flex-1">
      {outline && turns.length > 0 && <Outline turns={turns} topTurn={topTurn} onJump={jumpTo} />}
      <div ref={body} onScroll={onScroll} className="min-h-0 flex-1 overflow-auto px-4 py-2" data-testid="transcript">
        {transcript.isError ? (
          <div role="alert">
            <p>{t("sessionManager.readFailed")}</p>
            <p className="text-xs text-zinc-500">{errorText(transcript.error)}</p>
            <button className="btn btn-sm" onClick={() => void transcript.refetch()}>{t("sessionManager.retry")}</button>
            {session.sourcePath && <button className="btn btn-sm ml-2" onClick={() => void onCopy(session.sourcePath!, t("sessionManager.pathCopied"))}>{t("sessionManager.copySourcePath")}</button>}
          </div>
        ) : transcript.isLoading && messages.length === 0 ? (
          <p role="status">{progress?.total ? t("sessionManager.loadedOf", { loaded: progress.loaded, total: progress.total }) : t("sessionManager.loadingTranscript")}</p>
        ) : messages.length === 0 ? (
          <p>{t("sessionManager.noMessages")}</p>
        ) : filter === "changes" && shownTurns.length === 0 ? (
          <p>{t("sessionManager.noChanges")}</p>
        ) : (
          <>
          {transcript.isLoading && progress?.total ? <p role="status" className="text-xs text-zinc-500">{t("sessionManager.loadedOf", { loaded: progress.loaded, total: progress.total })}</p> : null}
          <div style={{ height: rows.getTotalSize(), position: "relative" }}>
          {rows.getVirtualItems().map((v) => {
            const turn = shownTurns[v.index];
            const i = v.index;
            const index = turnIndex.get(turn) ?? i;
            return (
            <div key={v.key} data-index={v.index} ref={rows.measureElement} style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${v.start}px)` }}>
            <TurnView
              key={turn.key}
              turn={turn}
              index={index}
              findMatch={found.perTurn[index] > 0}
              messages={messages}
              first={i === 0}
              providerId={session.providerId}
              filter={filter}
              expandAll={expandAll}
              toggled={toggled[turn.key]}
              onToggle={() => setToggled((x) => ({ ...x, [turn.key]: !(x[turn.key] ?? stepsExpanded(turn, expandAll)) }))}
              showInjected={showInjected}
              onCopyTurn={() => void onCopy(turnMarkdown(turn, session.providerId, name, { thinking: withThinking }), t("sessionManager.turnCopied"))}
            />
            </div>
            );
          })}
          </div>
          </>
        )}
      </div>
      </div>
    </div>
    </FindText.Provider>
    </ReaderSession.Provider>
  );
}

// The conversation outline, virtualised like the reader: one entry per turn with a question,
// which jumps to the question and offers a jump to the final reply, then one entry per chapter.
type JumpTarget = "question" | "reply" | `chapter-${number}`;
type OutlineEntry = { turn: Turn; index: number; chapter?: number };
function Outline({ turns, topTurn, onJump }: { turns: Turn[]; topTurn: number; onJump: (turnIndex: number, part: JumpTarget) => void }) {
  const { t } = useTranslation();
  const entries = useMemo(
    () => turns.flatMap((tn, i): OutlineEntry[] => (tn.question ? [{ turn: tn, index: i }, ...tn.chapters.map((_, c) => ({ turn: tn, index: i, chapter: c }))] : [])),
    [turns],
  );
  const box = useRef<HTMLElement>(null);
  const list = useVirtualizer({ count: entries.length, getScrollElement: () => box.current, estimateSize: () => 20, overscan: 8, initialRect: { width: 224, height: 600 } });
  return (
    <nav ref={box} aria-label={t("sessionManager.outline")} className="w-56 shrink-0 overflow-auto border-r border-zinc-200 p-2 text-xs dark:border-zinc-800" data-testid="reader-outline">
      <h2 className="mb-1 font-medium">{t("sessionManager.outline")}</h2>
      <div style={{ height: list.getTotalSize(), position: "relative" }}>
        {list.getVirtualItems().map((v) => {
          const { turn: tn, index, chapter } = entries[v.index];
          const place = { top: 0, height: 20, transform: `translateY(${v.start}px)` };
          if (chapter !== undefined) {
            const c = tn.chapters[chapter];
            return (
              <button key={`${tn.key}:${chapter}`} className="absolute left-0 right-0 block truncate pl-3 text-left text-zinc-500 hover:underline" style={place} title={c.summary || c.title} onClick={() => onJump(index, `chapter-${chapter}`)} data-testid="outline-chapter">
                § {c.title}
              </button>
            );
          }
          // Step count (merged steps by their members), failures and a missing reply.
          const flat = tn.steps.flatMap((x) => x.children ?? [x]);
          const failures = flat.filter((x) => x.status === "error" || x.status === "interrupted").length;
          return (
            <div key={tn.key} className="absolute left-0 right-0 flex items-center" style={place}>
              <button
                className={`min-w-0 flex-1 truncate text-left hover:underline ${index === topTurn ? "font-semibold" : ""}`}
                onClick={() => onJump(index, "question")}
                title={tn.question!.text}
                aria-current={index === topTurn ? "true" : undefined}
                data-testid="outline-entry"
              >
                {outlinePreview(tn.question!.text) || t("sessionManager.imagesOnly")}
                <span className="ml-1 text-zinc-500">
                  {flat.length ? ` ${flat.length}` : ""}
                  {failures ? <span className="text-red-600"> ✗{failures}</span> : null}
                  {!tn.finalReply && !tn.interrupted ? " ·" : ""}
                </span>
              </button>
              {tn.finalReply && (
                <button className="shrink-0 px-1 text-zinc-500 hover:text-zinc-900 dark:hover:text-zinc-100" aria-label={t("sessionManager.outlineReply")} title={t("sessionManager.outlineReply")} onClick={() => onJump(index, "reply")} data-testid="outline-reply">↳</button>
              )}
            </div>
          );
        })}
      </div>
    </nav>
  );
}

// Where the find matches a final reply, up to three snippets around the matches.
function ReplySnippets({ text }: { text: string }) {
  const find = useContext(FindText);
  const snippets = useMemo(() => findSnippets(text, find), [text, find]);
  if (!snippets.length) return null;
  return (
    <ul className="mt-1 grid gap-0.5 text-xs text-zinc-500" data-testid="reply-snippets">
      {snippets.map((x, i) => (
        <li key={i} className="truncate">
          {x.cutStart ? "…" : ""}{x.before}<mark>{x.match}</mark>{x.after}{x.cutEnd ? "…" : ""}
        </li>
      ))}
    </ul>
  );
}

const stepsExpanded = (turn: Turn, expandAll: boolean) => {
  const v = stepsView(turn, { expandAll });
  return v.kind === "timeline" && v.expanded;
};

function LongText({ text }: { text: string }) {
  const { t } = useTranslation();
  const [full, setFull] = useState(false);
  // Markdown is rendered only up to 64 KiB of text; longer texts stay plain.
  if (full && text.length > 65_536) return <pre className="whitespace-pre-wrap text-sm" data-testid="plain-text">{text}</pre>;
  if (text.length <= 3000 || full) return <SafeMarkdown text={text} />;
  return (
    <>
      <SafeMarkdown text={text.slice(0, 1500)} />
      <button className="btn btn-sm" onClick={() => setFull(true)}>{t("sessionManager.showFull", { size: decimal(text.length / 1000, 1) + "k" })}</button>
    </>
  );
}

const ReaderSession = createContext<SessionSummary | null>(null);
const FindText = createContext("");

function FullContent({ contentRef }: { contentRef: string }) {
  const { t } = useTranslation();
  const session = useContext(ReaderSession);
  const [state, setState] = useState<{ text?: string; tooLarge?: boolean; failed?: boolean } | null>(null);
  const load = async () => {
    if (!session) return;
    try {
      const r = await readBlockContent((offset, limit) =>
        sessionsApi.getBlockContent(session.providerId, session.sourcePath ?? "", contentRef, offset, limit) as Promise<{ text: string; truncated?: boolean; nextOffset?: number | null }>);
      setState(r);
    } catch {
      setState({ failed: true });
    }
  };
  if (!state) return <button className="btn btn-sm ml-4" onClick={() => void load()}>{t("sessionManager.showFullBlock")}</button>;
  if (state.failed) return <p className="ml-4 text-xs text-red-600">{t("sessionManager.fullFailed")}</p>;
  return (
    <>
      <pre className="ml-4 max-h-96 overflow-auto whitespace-pre-wrap text-xs">{state.text}</pre>
      {state.tooLarge && <p className="ml-4 text-xs text-zinc-500">{t("sessionManager.tooLarge")}</p>}
    </>
  );
}

// An image of the session (inline data or a local file), read through the back end and shown
// fitted to the reader; a click toggles its actual size. A failed read shows its alternative text.
type ImageRef = Extract<Block, { type: "image" }>["image"];
function SessionImage({ image }: { image: ImageRef }) {
  const session = useContext(ReaderSession);
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [actual, setActual] = useState(false);
  useEffect(() => {
    if (!session) return;
    let live = true;
    // Shown as a data address (the page's policy admits no other local image source), and only
    // with an image type.
    const type = image?.mediaType?.startsWith("image/") ? image.mediaType : null;
    (sessionsApi.getImage(session.providerId, session.sourcePath ?? "", image) as Promise<unknown>)
      .then((data) => {
        if (!(data instanceof Blob) || !type) throw new Error("not an image");
        return new Promise<string>((done, fail) => {
          const reader = new FileReader();
          reader.onload = () => done(String(reader.result));
          reader.onerror = () => fail(reader.error);
          reader.readAsDataURL(new Blob([data], { type }));
        });
      })
      .then((address) => live && setUrl(address), () => live && setFailed(true));
    return () => {
      live = false;
    };
    // The reference's content, not its identity: rebuilt turns hold equal copies.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session, JSON.stringify(image)]);
  const alt = image?.alt || "image";
  if (failed || !url) return <span className="text-xs text-zinc-500" data-testid="session-image-alt">[{alt}]</span>;
  return (
    <img
      src={url}
      alt={alt}
      className={actual ? "max-w-none cursor-zoom-out" : "max-h-80 max-w-full cursor-zoom-in"}
      onClick={() => setActual(!actual)}
      data-testid="session-image"
    />
  );
}

// A transcript mark: Claude Code's record dot is drawn, the other tools' marks are characters
// every font has.
function Glyph({ mark }: { mark: string }) {
  if (!mark) return null;
  return <>{mark === RECORD_DOT ? <DotIcon size={9} /> : mark}{" "}</>;
}

function StepLine({ step, style }: { step: Step; style: ReturnType<typeof styleOf> }) {
  const find = useContext(FindText);
  const glyph = GLYPHS[style].step[step.status];
  const meta = stepMeta(step, style);
  return (
    <li className={step.status === "error" || step.status === "interrupted" ? "text-red-600" : ""} data-testid="step">
      <span className="font-mono"><Glyph mark={glyph} />{step.kind === "thinking" ? GLYPHS[style].thinkingLabel : step.title}</span>
      {meta && <span className="ml-2 text-xs text-zinc-500">{meta}</span>}
      {step.kind === "note" && step.text && <SafeMarkdown text={step.text} />}
      {step.kind === "image" && step.block?.type === "image" && <div className="ml-4"><SessionImage image={step.block.image} /></div>}
      {step.result?.preview && (() => {
        const p = previewOf(step, find);
        return (
          <details open={p.open} className="ml-4 text-xs text-zinc-500" data-testid="step-preview">
            <summary className="cursor-pointer truncate">{p.lines[0]}</summary>
            <pre className="max-h-60 overflow-auto whitespace-pre-wrap">{p.lines.join("\n")}{p.hidden ? "\n…" : ""}</pre>
          </details>
        );
      })()}
      {step.result?.truncated && step.result.contentRef && <FullContent contentRef={step.result.contentRef} />}
      {step.children && <ul className="ml-4">{step.children.map((c, i) => <StepLine key={i} step={c} style={style} />)}</ul>}
    </li>
  );
}

function TurnView({ turn, index, findMatch, messages, first, providerId, filter, expandAll, toggled, onToggle, onCopyTurn, showInjected }: {
  turn: Turn; index: number; findMatch: boolean; messages: Message[]; first: boolean; providerId: string; filter: Filter; expandAll: boolean; toggled?: boolean; onToggle: () => void; onCopyTurn: () => void; showInjected?: boolean;
}) {
  const { t } = useTranslation();
  const style = styleOf(providerId);
  const view = stepsView(turn, { expandAll, toggled, findMatch });
  const steps = filter === "changes" ? turn.steps.filter((s) => s.callKind === "edit" || s.callKind === "write" || s.call?.diff) : turn.steps;
  // Chapters stand before the step they head while every step is listed; otherwise together
  // after the steps.
  const inline = filter === "all" && (view.kind === "single" || (view.kind === "timeline" && view.expanded));
  const chaptersAt = (i: number) => turn.chapters.map((c, j) => (c.beforeStep === i ? <li key={`c${j}`} className="list-none"><ChapterHead chapter={c} index={j} /></li> : null));
  return (
    <section className="py-2 data-[flash]:bg-amber-50 dark:data-[flash]:bg-amber-950" data-testid="turn" data-turn-index={index}>
      {!first && <hr className="my-2 border-zinc-200 dark:border-zinc-800" />}
      {showInjected && filter === "all" && turn.injected.map((i) => (
        <details key={i} className="text-xs text-zinc-500" data-testid="injected">
          <summary>{t("sessionManager.injected")}</summary>
          <pre className="whitespace-pre-wrap">{blocksOf(messages[i], i).map((b) => (b.type === "text" ? b.text : "")).join("\n") || messages[i].content}</pre>
        </details>
      ))}
      {turn.question && (
        <div className="rounded bg-zinc-100 p-2 data-[flash]:bg-amber-50 dark:bg-zinc-900" data-testid="question" data-anchor="question">
          <span className="font-mono text-zinc-500">{GLYPHS[style].user} </span>
          <LongText text={turn.question.text} />
          {blocksOf(messages[turn.question.index], turn.question.index).map((b, i) => (b.type === "image" ? <SessionImage key={i} image={b.image} /> : null))}
        </div>
      )}
      {filter === "chat" ? null : filter === "changes" ? (
        <ul className="my-1">{steps.map((s, i) => <StepLine key={i} step={s} style={style} />)}</ul>
      ) : view.kind === "single" ? (
        <ul className="my-1">{chaptersAt(0)}<StepLine step={view.step} style={style} /></ul>
      ) : view.kind === "timeline" ? (
        <div className="my-1">
          {(() => {
            const sum = turnSummaryText(turnSummary(turn, messages), t);
            return <button className="text-xs text-zinc-500" aria-expanded={view.expanded} onClick={onToggle} data-testid="timeline">{sum}</button>;
          })()}
          {view.expanded ? (
            <ul>{turn.steps.map((s, i) => <Fragment key={i}>{chaptersAt(i)}<StepLine step={s} style={style} /></Fragment>)}</ul>
          ) : (
            <ul>
              {view.failures.map((s, i) => <StepLine key={i} step={s} style={style} />)}
              {view.moreFailed > 0 && <li className="text-xs text-zinc-500">{t("sessionManager.moreFailed", { count: view.moreFailed })}</li>}
            </ul>
          )}
        </div>
      ) : null}
      {filter !== "changes" && turn.chapters.map((c, i) => (inline && c.beforeStep < turn.steps.length ? null : <ChapterHead key={i} chapter={c} index={i} />))}
      {turn.finalReply ? (
        <div className="data-[flash]:bg-amber-50" data-testid="final-reply" data-anchor="reply">
          <span className="font-mono"><Glyph mark={GLYPHS[style].assistant} /></span><LongText text={turn.finalReply.text} />
          <ReplySnippets text={turn.finalReply.text} />
        </div>
      ) : !turn.interrupted && filter === "all" ? (
        <p className="text-xs text-zinc-500">{t("sessionManager.noFinalReply")}</p>
      ) : null}
      <button className="btn btn-sm mt-1" onClick={onCopyTurn}>{t("sessionManager.copyTurn")}</button>
    </section>
  );
}

function ChapterHead({ chapter, index }: { chapter: Turn["chapters"][number]; index: number }) {
  return (
    <div className="mt-2 data-[flash]:bg-amber-50" data-anchor={`chapter-${index}`} data-testid="chapter">
      <h3 className="font-semibold">{chapter.title}</h3>
      {chapter.summary && <p className="text-xs text-zinc-500">{chapter.summary}</p>}
    </div>
  );
}

function turnSummaryText(sum: TurnSummary, t: (k: string, o?: Record<string, unknown>) => string) {
  return [
    t("sessionManager.stepsLabel", { steps: sum.steps }),
    sum.commands ? t("sessionManager.commands", { count: sum.commands }) : "",
    sum.filesChanged ? t("sessionManager.filesChanged", { count: sum.filesChanged }) : "",
    sum.failures ? t("sessionManager.failedCount", { count: sum.failures }) : "",
    sum.durationMs ? formatDuration(sum.durationMs) : "",
    sum.tokens ? t("sessionManager.turnTokens", { tokens: formatTokens(sum.tokens) }) : "",
  ].filter(Boolean).join(" · ");
}

interface SessionUsage {
  totalRequests: number; totalCost: string; totalInputTokens: number; totalOutputTokens: number;
  totalCacheCreationTokens: number; totalCacheReadTokens: number;
}
const sessionUsageTokens = (u: SessionUsage) =>
  (Number(u.totalInputTokens) || 0) + (Number(u.totalOutputTokens) || 0) + (Number(u.totalCacheCreationTokens) || 0) + (Number(u.totalCacheReadTokens) || 0);
function sessionUsageTooltip(u: SessionUsage, t: (k: string, o?: Record<string, unknown>) => string) {
  return t("sessionManager.sessionUsageTip", {
    requests: integer(u.totalRequests), input: integer(u.totalInputTokens), output: integer(u.totalOutputTokens),
    cacheRead: integer(u.totalCacheReadTokens), cacheWrite: integer(u.totalCacheCreationTokens),
  });
}
