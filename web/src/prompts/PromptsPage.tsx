// The Prompts view's library: the tool chooser, the target file line, the list with enable,
// disable, delete and import (each with one toast and its undo), and the editor.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { APP_IDS, APP_NAMES, CAPS, type AppId } from "../app/tools";
import { promptsApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { invoke, listen } from "../shell/bridge";
import { readCached, writeCached } from "../shared/localCache";
import { useDelayedFlag } from "../shared/delayedFlag";
import { blockNavigation } from "../shell/navigationBlock";
import { clearArea, useEditorArea } from "../shell/unsavedGuard";
import { WindowControls } from "../shell/WindowControls";
import {
  buildPrompt, codePoints, RESULT_TOAST, UNDO_OUTCOME, fileWasBlank, firstLines, updatedLabel, copyOf, copyPreticked, detailLine, enableUndo, formatSize, importReason, matchesPrompt, MCODE_LIMIT, newBackup, saveProblem, targetFile,
  utf8Bytes, type Prompt,
} from "./logic";
import { useOneAtATime } from "../shared/oneAtATime";
import { PiTemplates } from "./PiTemplates";
import { PiSystemFiles } from "./PiSystemFiles";
import { HelpMark } from "../shared/icons";

const TOAST = RESULT_TOAST;
const cacheName = (app: string) => `prompts.${app}.v1`;
const appName = (a: string) => APP_NAMES[a as AppId] ?? a;
const readCache = (app: string) => readCached<Record<string, Prompt>>(cacheName(app)) ?? null;
// The folder of a shown path, with its trailing slash.
const folderOf = (path: string) => path.slice(0, path.lastIndexOf("/") + 1);

// The header's help: its title, then how prompts take effect for this tool.
function helpText(t: (key: string) => string, app: string): string {
  if (app === "pi") return t("prompts.pi.help");
  return `${t(app === "hermes" ? "prompts.helpTitleHermes" : "prompts.helpTitle")}: ${t(app === "hermes" ? "prompts.helpHermes" : "prompts.help")}`;
}

export function promptApps(visible: readonly string[], current: string): string[] {
  const out = visible.filter((a) => CAPS[a as AppId]?.prompts);
  if (visible.includes("claude-desktop") && !out.includes("claude")) out.unshift("claude");
  if (CAPS[current as AppId]?.prompts && !out.includes(current)) out.push(current);
  return out;
}

export function PromptsPage({ visibleApps, initialApp }: { visibleApps: readonly string[]; initialApp: string }) {
  const { t, i18n } = useTranslation();
  const apps = promptApps(visibleApps, initialApp === "claude-desktop" ? "claude" : initialApp);
  const [app, setApp] = useState(() => (apps.includes(initialApp) ? initialApp : apps[0] ?? "claude"));
  const [prompts, setPrompts] = useState<Record<string, Prompt> | null>(() => readCache(app));
  const [file, setFile] = useState<string | null>(null);
  const [location, setLocation] = useState<{ path: string; displayPath: string } | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [query, setQuery] = useState("");
  const [editing, setEditing] = useState<Prompt | "new" | null>(null);
  const [copying, setCopying] = useState<Prompt | null>(null);
  const [piKind, setPiKind] = useState<"library" | "system" | "templates">("library");
  const [loading, setLoading] = useState(false);
  const [moreOpen, setMoreOpen] = useState(false);
  const { busy, run, isRunning } = useOneAtATime();
  const seq = useRef(0);
  const loadingRef = useRef(false);
  // Buttons wait 300 ms before showing a load or an operation, so quick ones don't flicker.
  const lateBusy = useDelayedFlag(busy || loading, 300);
  const disabled = lateBusy || !!copying;
  // An operation is refused while a load or another operation runs.
  const op = useCallback(<T,>(fn: () => Promise<T>) => (loadingRef.current && !isRunning() ? Promise.resolve(undefined) : run(fn)), [run, isRunning]);
  const file_ = targetFile(app);
  const path = location?.displayPath ?? file_;
  const list = Object.values(prompts ?? {});

  const load = useCallback(async () => {
    const mine = ++seq.current;
    loadingRef.current = true;
    setLoading(true);
    try {
      const got = (await promptsApi.getPrompts(app)) as Record<string, Prompt>;
      if (mine !== seq.current) return got;
      setPrompts(got);
      setLoadError(false);
      writeCached(cacheName(app), got);
      const content = (await promptsApi.getCurrentFileContent(app).catch(() => null)) as string | null;
      if (mine === seq.current) setFile(content);
      return got;
    } catch {
      if (mine === seq.current) setLoadError(true);
      return null;
    } finally {
      if (mine === seq.current) {
        loadingRef.current = false;
        setLoading(false);
      }
    }
  }, [app]);

  // A reload asked for while an operation runs or the editor or copy dialog is open waits, and
  // runs once when they are done.
  const held = useRef(false);
  const openRef = useRef(false);
  openRef.current = editing !== null || copying !== null;
  const requestReload = useCallback(() => {
    if (isRunning() || openRef.current) held.current = true;
    else void load();
  }, [isRunning, load]);
  useEffect(() => {
    if (!busy && editing === null && copying === null && held.current) {
      held.current = false;
      void load();
    }
  }, [busy, editing, copying, load]);
  // The copy dialog blocks navigation as an operation does.
  useEffect(() => { if (copying) return blockNavigation(); }, [copying]);

  useEffect(() => {
    setPrompts(readCache(app));
    setQuery("");
    setEditing(null);
    setCopying(null);
    setPiKind("library");
    held.current = false;
    void load();
    promptsApi.getFileLocation(app).then((l) => setLocation(l as any), () => setLocation(null));
  }, [app, load]);

  // Reloads on "prompt-imported" for this tool, on profile changes and (except for Pi) on focus.
  useEffect(() => {
    const onImported = (e: Event) => {
      if ((e as CustomEvent).detail?.app === app) requestReload();
    };
    const onFocus = () => app !== "pi" && requestReload();
    window.addEventListener("prompt-imported", onImported);
    window.addEventListener("focus", onFocus);
    let off: (() => void) | null = null;
    let gone = false;
    listen("profile-applied", () => requestReload()).then((f) => (gone ? f() : (off = f)), () => {});
    return () => {
      gone = true;
      off?.();
      window.removeEventListener("prompt-imported", onImported);
      window.removeEventListener("focus", onFocus);
    };
  }, [app, requestReload]);

  const note = (enabling: boolean) =>
    app === "hermes" ? t(enabling ? "prompts.note.hermesOn" : "prompts.note.hermesOff") : app === "pi" ? t("prompts.note.pi") : undefined;
  const result = (title: string, description?: string, undo?: () => Promise<string | void>) => {
    let undoing = false;
    return toast.success(title, {
      id: TOAST,
      description,
      closeButton: true,
      duration: undo ? 10000 : 4000,
      action: undo
        ? {
            label: t("prompts.undo"),
            onClick: (event) => {
              // The toast stays open while the undo runs and then shows its outcome in place:
              // closed by the click, an outcome arriving while it faded out would fade with it.
              event.preventDefault();
              if (undoing) return;
              undoing = true;
              void op(async () => {
                try {
                  const done = await undo();
                  await load();
                  if (done) toast.success(done, UNDO_OUTCOME);
                  else toast.dismiss(TOAST);
                } catch (e) {
                  toast.error(t("prompts.undoFailed", { reason: errorText(e) || t("prompts.unknown") }), UNDO_OUTCOME);
                }
              });
            },
          }
        : undefined,
    });
  };

  const enable = (p: Prompt) =>
    op(async () => {
      const before = prompts ?? {};
      const previous = list.find((x) => x.enabled && x.id !== p.id)?.id ?? null;
      const blank = fileWasBlank(app, file);
      const loadsBefore = seq.current;
      if (app !== "pi") setPrompts(Object.fromEntries(Object.entries(before).map(([k, x]) => [k, { ...x, enabled: x.id === p.id }])));
      try {
        await promptsApi.enablePrompt(app, p.id);
      } catch (e) {
        // A list loaded meanwhile is newer than the marks taken back here.
        if (seq.current === loadsBefore) setPrompts(before);
        toast.error(t("prompts.enableFailed"), { id: TOAST, description: errorText(e) });
        return;
      }
      const after = (await load()) ?? {};
      const backup = newBackup(before, after);
      const undo = enableUndo(previous, blank, !!backup);
      const desc = [backup ? t("prompts.backupSaved", { name: backup.name }) : "", note(true) ?? ""].filter(Boolean).join(". ");
      result(
        app === "pi" ? t("prompts.enabledPi", { name: p.name }) : t("prompts.enabled", { name: p.name, path }),
        desc || undefined,
        undo
          ? async () => {
              if (undo.kind === "enable") {
                await promptsApi.enablePrompt(app, undo.id);
                return t("prompts.restored", { name: after[undo.id]?.name ?? undo.id });
              }
              const latest = after[p.id] ?? p;
              await promptsApi.upsertPrompt(app, p.id, { ...latest, enabled: false });
            }
          : undefined,
      );
    });

  const disable = (p: Prompt) =>
    op(async () => {
      try {
        await promptsApi.upsertPrompt(app, p.id, { ...p, enabled: false });
      } catch (e) {
        toast.error(t("prompts.disableFailed"), { id: TOAST, description: errorText(e) });
        return;
      }
      await load();
      result(app === "pi" ? t("prompts.disabledPi", { name: p.name }) : t("prompts.disabled", { name: p.name, path }), note(false), async () => {
        await promptsApi.enablePrompt(app, p.id);
      });
    });

  const remove = (p: Prompt) =>
    op(async () => {
      try {
        await promptsApi.deletePrompt(app, p.id);
      } catch (e) {
        toast.error(t("prompts.deleteFailed"), { id: TOAST, description: errorText(e) });
        return;
      }
      await load();
      result(t("prompts.deleted", { name: p.name }), app === "pi" ? t("prompts.deletedDetailPi") : t("prompts.deletedDetail", { path }), async () => {
        await promptsApi.upsertPrompt(app, p.id, p);
      });
    });

  const importFile = () =>
    op(async () => {
      let id: string;
      try {
        id = (await promptsApi.importFromFile(app)) as string;
      } catch (e) {
        toast.error(t("prompts.importFailed"), { id: TOAST, description: errorText(e) });
        return;
      }
      await load();
      if (app === "pi") result(t("prompts.importedPi"), note(true));
      else result(t("prompts.imported", { path }), undefined, async () => { await promptsApi.deletePrompt(app, id); });
    });

  const reason = importReason(app, file, list);
  const shown = list.filter((p) => matchesPrompt(p, query));
  const library = app !== "pi" || piKind === "library";
  const updated = (at: number) => {
    const u = updatedLabel(at, new Date(), i18n.language);
    return u.key === "updatedToday" ? t("prompts.updatedToday", { time: u.time }) : t("prompts.updatedOn", { date: u.date });
  };
  // Pi's AGENTS.md holds text that no library prompt has, so none shows as enabled.
  const outsideChange = !!file?.trim() && list.length > 0 && !list.some((p) => p.enabled) && reason?.key !== "duplicate";

  if (editing) return <PromptEditor app={app} prompt={editing === "new" ? null : editing} path={path} onClose={() => setEditing(null)} onSaved={load} />;

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="prompts-page">
      <header className="flex h-[52px] shrink-0 items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <h1 className="text-base font-semibold">{t("prompts.title")}</h1>
        <HelpMark title={helpText(t, app)} />
        <div className="flex-1" />
        <div className="relative">
          <button className="iconbtn" aria-haspopup="menu" aria-expanded={moreOpen} aria-label={t("prompts.more")} onClick={() => setMoreOpen(!moreOpen)}>⋯</button>
          {moreOpen && (
            <div role="menu" className="absolute right-0 z-20 mt-1 w-72 rounded-md border border-zinc-200 bg-white p-1 text-sm shadow dark:border-zinc-700 dark:bg-zinc-900">
              <button role="menuitem" className="block w-full px-2 py-1 text-left" disabled={disabled || reason !== null} onClick={() => { setMoreOpen(false); void importFile(); }}>
                {t("prompts.importCurrent", { file: file_ })}
              </button>
              {reason && <p className="px-2 pb-1 text-xs text-zinc-500">{t(`prompts.importReason.${reason.key}`, { file: file_, name: reason.key === "duplicate" ? reason.name : "" })}</p>}
              <button role="menuitem" className="block w-full px-2 py-1 text-left" onClick={() => {
                setMoreOpen(false);
                void invoke("open_config_folder", { app }).catch((e) => toast.error(t("prompts.openFolderFailed"), { description: errorText(e) }));
              }}>{t("prompts.openFolder")}</button>
              <button role="menuitem" className="block w-full px-2 py-1 text-left" disabled={!location} onClick={() => {
                setMoreOpen(false);
                const copied = library ? location!.path : folderOf(location!.path) + (piKind === "templates" ? "prompts" : "");
                void navigator.clipboard.writeText(copied).then(() => toast.success(t("prompts.copiedPath", { path: copied })), () => toast.error(t("prompts.copyFailed")));
              }}>{t(library ? "prompts.copyPath" : "prompts.copyFolder")}</button>
            </div>
          )}
        </div>
        {library && <button className="btn btn-sm btn-primary" disabled={disabled} onClick={() => setEditing("new")}>{t("prompts.add")}</button>}
        <WindowControls />
      </header>
      <div className="flex items-center gap-3 border-b border-zinc-200 px-4 py-2 text-sm dark:border-zinc-800">
        <ToolChooser apps={apps} app={app} count={prompts ? list.length : null} visibleApps={visibleApps} disabled={busy || !!copying} onChoose={setApp} />
        <span className="text-xs text-zinc-500" data-testid="prompts-target">
          {library
            ? `${t("prompts.targetFile")}: ${path} · ${file === null ? t("prompts.fileMissing") : !file.trim() ? t("prompts.fileEmpty") : formatSize(utf8Bytes(file))}`
            : `${t("prompts.folder")}: ${folderOf(path)}${piKind === "templates" ? "prompts/" : ""}`}
        </span>
        {library && list.length > 0 && (
          <span className="ml-auto flex items-center gap-2">
            {query.trim() && <span role="status" className="text-xs text-zinc-500">{t("prompts.found", { count: shown.length })}</span>}
            <input type="search" className={`${app === "pi" ? "w-[168px]" : "w-[220px]"} rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900`} placeholder={t(app === "pi" ? "prompts.pi.searchLibrary" : "prompts.search")} aria-label={t(app === "pi" ? "prompts.pi.searchLibrary" : "prompts.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
          </span>
        )}
      </div>
      {app === "pi" && (
        <div role="tablist" aria-label={t("prompts.pi.kind")} className="flex gap-1 px-4 pt-2">
          {(["library", "system", "templates"] as const).map((k) => (
            <button key={k} role="tab" aria-selected={piKind === k} className={`btn btn-sm ${piKind === k ? "btn-primary" : ""}`} onClick={() => { setPiKind(k); setQuery(""); }}>{t(`prompts.pi.${k}`)}</button>
          ))}
        </div>
      )}
      {app === "pi" && library && outsideChange && (
        <div role="alert" className="mx-4 mt-2 rounded border border-amber-300 bg-amber-50 p-2 text-sm text-amber-900" data-testid="pi-outside-change">
          <p className="font-semibold">{t("prompts.pi.outsideTitle")}</p>
          <p>{t("prompts.pi.outsideBody", { size: formatSize(utf8Bytes(file ?? "")) })}</p>
          <button className="btn btn-sm mt-1" disabled={disabled} onClick={() => void importFile()}>{t("prompts.pi.saveToLibrary")}</button>
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-auto p-4">
        {app === "pi" && piKind === "templates" ? <PiTemplates /> : app === "pi" && piKind === "system" ? <PiSystemFiles run={op} disabled={disabled} /> : <>
        {loadError && <p role="alert" className="text-sm text-red-600">{t("prompts.loadFailed")}</p>}
        {prompts === null ? (
          <p role="status" className="text-sm text-zinc-500">{t("prompts.loading")}</p>
        ) : list.length === 0 ? (
          <div className="p-8 text-center text-sm" data-testid="prompts-empty">
            <p className="font-semibold">{t("prompts.empty.title", { app: appName(app) })}</p>
            <p className="text-zinc-500">{t("prompts.empty.body", { path })}</p>
            {file?.trim() && (
              <>
                <p className="mt-2">{t("prompts.empty.existing", { path, size: formatSize(utf8Bytes(file)) })}</p>
                <pre className="mx-auto mt-1 max-w-md whitespace-pre-wrap text-left font-mono text-xs text-zinc-500">{firstLines(file, 2).join("\n")}</pre>
              </>
            )}
            <div className="mt-2 flex justify-center gap-2">
              {file?.trim() && <button className="btn btn-sm" disabled={disabled} onClick={() => void importFile()}>{t("prompts.empty.import")}</button>}
              <button className="btn btn-sm btn-primary" disabled={disabled} onClick={() => setEditing("new")}>{t("prompts.add")}</button>
            </div>
          </div>
        ) : shown.length === 0 ? (
          <p className="text-sm">{t("prompts.noMatch", { query })} <button className="btn btn-sm" onClick={() => setQuery("")}>{t("prompts.clearSearch")}</button></p>
        ) : (
          <ul aria-label={app === "pi" ? t("prompts.pi.libraryLabel") : undefined}>
            {shown.map((p) => (
              <li key={p.id} data-testid={`prompt-row-${p.id}`} className="flex items-center gap-2 border-t border-zinc-200 py-2 text-sm dark:border-zinc-800">
                <div className="min-w-0 flex-1">
                  <span className="font-medium">{p.name}</span>
                  {p.enabled && <span className="ml-2 rounded bg-emerald-100 px-1 text-xs text-emerald-800">{t("prompts.enabledBadge")}</span>}
                  <div className="truncate text-xs text-zinc-500">{[detailLine(p) || t("prompts.emptyContent"), formatSize(utf8Bytes(p.content)), ...(p.updatedAt ? [updated(p.updatedAt)] : [])].join(" · ")}</div>
                </div>
                {p.enabled ? (
                  <button className="btn btn-sm" disabled={disabled} aria-label={t("prompts.disableNamed", { name: p.name })} onClick={() => void disable(p)}>{t("prompts.disable")}</button>
                ) : (
                  <button className="btn btn-sm" disabled={disabled} aria-label={t("prompts.enableNamed", { name: p.name })} onClick={() => void enable(p)}>{t("prompts.enable")}</button>
                )}
                <button className="btn btn-sm" disabled={disabled} aria-label={t("prompts.editNamed", { name: p.name })} onClick={() => setEditing(p)}>{t("prompts.edit")}</button>
                {(apps.length > 1 || app === "pi") && <button className="btn btn-sm" disabled={disabled} onClick={() => setCopying(p)}>{t("prompts.copy.action")}</button>}
                <button className="btn btn-sm" onClick={() => void navigator.clipboard.writeText(p.content).then(() => toast.success(t("prompts.copiedText", { name: p.name })), () => toast.error(t("prompts.copyFailed")))}>{t("prompts.copyText")}</button>
                <button className="btn btn-sm" disabled={disabled || p.enabled} title={p.enabled ? t("prompts.disableFirst") : undefined} onClick={() => void remove(p)}>{t("prompts.delete")}</button>
              </li>
            ))}
          </ul>
        )}
        </>}
      </div>
      {copying && (
        <CopyDialog prompt={copying} apps={(app === "pi" ? APP_IDS.filter((a) => CAPS[a].prompts && a !== "claude-desktop") : apps).filter((a) => a !== app)} onClose={() => setCopying(null)}
          onCopied={(title, undo) => result(title, undefined, undo)} run={op} />
      )}
    </div>
  );
}

// The tool chooser: "App:" with the tool and its prompt count; the list loads every offered
// tool's count when it opens.
function ToolChooser({ apps, app, count, visibleApps, disabled, onChoose }: {
  apps: string[];
  app: string;
  count: number | null;
  visibleApps: readonly string[];
  disabled: boolean;
  onChoose: (a: string) => void;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [counts, setCounts] = useState<Record<string, number>>({});
  useEffect(() => {
    if (!open) return;
    let live = true;
    for (const a of apps)
      promptsApi.getPrompts(a).then((m) => live && setCounts((c) => ({ ...c, [a]: Object.keys((m as object) ?? {}).length })), () => {});
    return () => {
      live = false;
    };
  }, [open]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  const shownCount = (a: string) => (a === app && count !== null ? count : counts[a]);
  return (
    <div className="relative">
      <button className="btn btn-sm" aria-haspopup="listbox" aria-expanded={open} disabled={disabled} onClick={() => setOpen(!open)}>
        {t("prompts.app")} {appName(app)}{count !== null && <span className="ml-1 rounded bg-zinc-200 px-1 text-xs dark:bg-zinc-800">{count}</span>}
      </button>
      {open && (
        <div className="absolute left-0 z-20 mt-1 w-64 rounded-md border border-zinc-200 bg-white p-1 text-sm shadow dark:border-zinc-700 dark:bg-zinc-900">
          <ul role="listbox" aria-label={t("prompts.app")}>
            {apps.map((a) => (
              <li key={a} role="option" aria-selected={a === app} tabIndex={0} className="flex cursor-pointer items-center rounded px-2 py-1 hover:bg-zinc-100 dark:hover:bg-zinc-800"
                onClick={() => { setOpen(false); onChoose(a); }} onKeyDown={(e) => { if (e.key === "Enter" || e.key === " ") { setOpen(false); onChoose(a); } }}>
                <span className="flex-1">{appName(a)}</span>
                {shownCount(a) !== undefined && <span className="text-xs text-zinc-500">{shownCount(a)}</span>}
              </li>
            ))}
          </ul>
          {visibleApps.includes("claude-desktop") && <p className="px-2 pt-1 text-xs text-zinc-500">{t("prompts.desktopNote")}</p>}
          {visibleApps.includes("openclaw") && <p className="px-2 pt-1 text-xs text-zinc-500">{t("prompts.openclawNote")}</p>}
        </div>
      )}
    </div>
  );
}

function CopyDialog({ prompt, apps, onClose, onCopied, run }: { prompt: Prompt; apps: string[]; onClose: () => void; onCopied: (title: string, undo: () => Promise<void>) => void; run: (fn: () => Promise<void>) => Promise<unknown> }) {
  const { t } = useTranslation();
  const [byApp, setByApp] = useState<Record<string, Prompt[]> | null>(null);
  const [ticked, setTicked] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    void Promise.all(apps.map(async (a) => [a, Object.values(((await promptsApi.getPrompts(a).catch(() => ({}))) ?? {}) as Record<string, Prompt>)] as const)).then((rows) => {
      const m = Object.fromEntries(rows);
      setByApp(m);
      setTicked(copyPreticked(prompt.name, m));
    });
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const copy = () =>
    run(async () => {
      if (!ticked.length) return setError(t("prompts.copy.none"));
      const now = Date.now();
      const done: [string, string][] = [];
      const failed: string[] = [];
      for (const [i, a] of ticked.entries()) {
        const c = copyOf(prompt, Math.floor(now / 1000), now, i);
        try {
          await promptsApi.upsertPrompt(a, c.id, c);
          done.push([a, c.id]);
        } catch {
          failed.push(appName(a));
        }
      }
      if (failed.length) toast.error(t("prompts.copy.failed", { apps: failed.join(", ") }), { id: TOAST });
      if (done.length)
        onCopied(t("prompts.copy.done", { name: prompt.name, apps: done.map(([a]) => appName(a)).join(", ") }), async () => {
          for (const [a, id] of done) await promptsApi.deletePrompt(a, id);
        });
      onClose();
    });
  return (
    <div role="dialog" aria-label={t("prompts.copy.title", { name: prompt.name })} className="fixed inset-0 z-30 flex items-center justify-center bg-black/30">
      <div className="w-[440px] rounded-lg bg-white p-4 text-sm shadow dark:bg-zinc-900">
        <h2 className="font-semibold">{t("prompts.copy.title", { name: prompt.name })}</h2>
        <p className="text-zinc-500">{t("prompts.copy.body")}</p>
        <fieldset className="mt-2">
          <legend className="font-medium">{t("prompts.copy.apps")}</legend>
          {byApp === null ? <p role="status">{t("prompts.loading")}</p> : apps.map((a) => (
            <label key={a} className="flex items-center gap-2">
              <input type="checkbox" checked={ticked.includes(a)} onChange={() => setTicked((x) => (x.includes(a) ? x.filter((y) => y !== a) : [...x, a]))} />
              {appName(a)}
              {a === "hermes" ? <span className="text-xs text-zinc-500">{t("prompts.copy.persona")}</span>
                : byApp[a]?.some((p) => p.name === prompt.name) && <span className="text-xs text-zinc-500">{t("prompts.copy.hasOne")}</span>}
            </label>
          ))}
        </fieldset>
        {error && <p role="alert" className="text-xs text-red-600">{error}</p>}
        <div className="mt-3 flex justify-end gap-2">
          <button className="btn btn-sm" onClick={onClose}>{t("prompts.copy.cancel")}</button>
          <button className="btn btn-sm btn-primary" disabled={byApp === null} onClick={() => void copy()}>{ticked.length ? t("prompts.copy.to", { count: ticked.length }) : t("prompts.copy.plain")}</button>
        </div>
      </div>
    </div>
  );
}

function PromptEditor({ app, prompt, path, onClose, onSaved }: { app: string; prompt: Prompt | null; path: string; onClose: () => void; onSaved: () => Promise<unknown> }) {
  const { t } = useTranslation();
  const [name, setName] = useState(prompt?.name ?? "");
  const [note, setNote] = useState(prompt?.description ?? "");
  const [content, setContent] = useState(prompt?.content ?? "");
  const [attempted, setAttempted] = useState(false);
  const [saving, setSaving] = useState(false);
  const nameRef = useRef<HTMLInputElement>(null);
  const textRef = useRef<HTMLTextAreaElement>(null);
  const problem = saveProblem(app, name, content);
  const file = targetFile(app);
  const size = formatSize(utf8Bytes(content));
  useEditorArea("prompt-editor");

  const save = async () => {
    if (saving) return;
    setAttempted(true);
    if (problem) {
      (problem.field === "name" ? nameRef : textRef).current?.focus();
      return;
    }
    setSaving(true);
    const now = Date.now();
    const p = buildPrompt(app, prompt, name, note, content, Math.floor(now / 1000), now);
    try {
      await promptsApi.upsertPrompt(app, p.id, p);
      clearArea("prompt-editor");
      await onSaved();
      const title = !prompt ? t("prompts.added", { name: p.name })
        : p.enabled ? (app === "pi" ? t("prompts.savedEnabledPi", { name: p.name }) : t("prompts.savedEnabled", { name: p.name, path }))
        : t("prompts.saved", { name: p.name });
      const toolNote = p.enabled && app === "hermes" ? t("prompts.note.hermesOn") : app === "pi" ? t("prompts.note.pi") : undefined;
      toast.success(title, { id: TOAST, description: toolNote, closeButton: true });
      onClose();
    } catch (e) {
      toast.error(t("prompts.saveFailed"), { id: TOAST, description: errorText(e) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col p-4" data-editor-area="prompt-editor" data-testid="prompt-editor" onKeyDown={(e) => e.key === "Escape" && !saving && onClose()}>
      <div className="mb-2 flex items-center gap-2">
        <button className="btn btn-sm" disabled={saving} onClick={onClose}>{t("prompts.back")}</button>
        <h2 className="font-semibold">{prompt ? t("prompts.editTitle") : t("prompts.addTitle", { appName: appName(app) })}</h2>
        <span className="text-xs text-zinc-500">{t("prompts.editSubtitle", { file })}</span>
      </div>
      <label className="flex flex-col gap-1 text-sm">
        {t("prompts.name")}
        <input ref={nameRef} className="rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900" placeholder={t(app === "hermes" ? "prompts.namePlaceholderHermes" : "prompts.namePlaceholder")} value={name} onChange={(e) => setName(e.target.value)} />
        {attempted && problem?.field === "name" && <span className="text-xs text-red-600">{t(`prompts.${problem.key}`)}</span>}
      </label>
      <label className="mt-2 flex flex-col gap-1 text-sm">
        {t("prompts.note.label")}
        <input className="rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900" placeholder={t("prompts.note.placeholder")} value={note} onChange={(e) => setNote(e.target.value)} />
      </label>
      <label className="mt-2 flex min-h-0 flex-1 flex-col gap-1 text-sm">
        {t("prompts.text")}
        <textarea ref={textRef} className="min-h-[200px] flex-1 rounded border border-zinc-300 p-2 font-mono text-xs dark:border-zinc-700 dark:bg-zinc-900" placeholder={app === "hermes" ? t("prompts.textPlaceholderHermes") : t("prompts.textPlaceholder", { filename: file, appName: appName(app) })} value={content} onChange={(e) => setContent(e.target.value)} />
        <span className="text-xs text-zinc-500">{app === "mcode" ? `${size} / ${formatSize(MCODE_LIMIT).replace(".0", "")}` : t("prompts.counter", { chars: codePoints(content), size })}</span>
        {attempted && problem?.field === "content" && <span role="alert" className="text-xs text-red-600">{t(`prompts.${problem.key}`, problem.values)}</span>}
      </label>
      <div className="mt-2 flex justify-end">
        <button className="btn btn-primary" disabled={saving} onClick={() => void save()}>
          {saving ? t("prompts.saving") : !prompt ? t("prompts.addButton") : prompt.enabled ? (app === "pi" ? t("prompts.saveWritePi") : t("prompts.saveOverwrite", { file })) : t("prompts.save")}
        </button>
      </div>
    </div>
  );
}
