// The Prompts view's library: the tool chooser, the target file line, the list with enable,
// disable, delete and import (each with one toast and its undo), and the editor.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { APP_NAMES, CAPS, type AppId } from "../app/tools";
import { promptsApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { invoke, listen } from "../shell/bridge";
import { readStored, writeStored } from "../shell/storage";
import { WindowControls } from "../shell/WindowControls";
import {
  buildPrompt, codePoints, copyOf, copyPreticked, detailLine, enableUndo, formatSize, importReason, matchesPrompt, MCODE_LIMIT, newBackup, saveProblem, targetFile,
  utf8Bytes, type Prompt,
} from "./logic";
import { useOneAtATime } from "../shared/oneAtATime";
import { PiTemplates } from "./PiTemplates";

const TOAST = "prompts-result";
const cacheKey = (app: string) => `tallowby-cache:prompts.${app}.v1`;
const appName = (a: string) => APP_NAMES[a as AppId] ?? a;

function readCache(app: string): Record<string, Prompt> | null {
  try {
    return JSON.parse(readStored(cacheKey(app)) ?? "null");
  } catch {
    return null;
  }
}

export function promptApps(visible: readonly string[], current: string): string[] {
  const out = visible.filter((a) => CAPS[a as AppId]?.prompts);
  if (visible.includes("claude-desktop") && !out.includes("claude")) out.unshift("claude");
  if (CAPS[current as AppId]?.prompts && !out.includes(current)) out.push(current);
  return out;
}

export function PromptsPage({ visibleApps, initialApp }: { visibleApps: readonly string[]; initialApp: string }) {
  const { t } = useTranslation();
  const apps = promptApps(visibleApps, initialApp === "claude-desktop" ? "claude" : initialApp);
  const [app, setApp] = useState(() => (apps.includes(initialApp) ? initialApp : apps[0] ?? "claude"));
  const [prompts, setPrompts] = useState<Record<string, Prompt> | null>(() => readCache(app));
  const [file, setFile] = useState<string | null>(null);
  const [location, setLocation] = useState<{ path: string; displayPath: string } | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [query, setQuery] = useState("");
  const [editing, setEditing] = useState<Prompt | "new" | null>(null);
  const [copying, setCopying] = useState<Prompt | null>(null);
  const [piKind, setPiKind] = useState<"library" | "templates">("library");
  const { busy, run: op, isRunning } = useOneAtATime();
  const seq = useRef(0);
  const file_ = targetFile(app);
  const path = location?.displayPath ?? file_;
  const list = Object.values(prompts ?? {});

  const load = useCallback(async () => {
    const mine = ++seq.current;
    try {
      const got = (await promptsApi.getPrompts(app)) as Record<string, Prompt>;
      if (mine !== seq.current) return got;
      setPrompts(got);
      setLoadError(false);
      writeStored(cacheKey(app), JSON.stringify(got));
      const content = (await promptsApi.getCurrentFileContent(app).catch(() => null)) as string | null;
      if (mine === seq.current) setFile(content);
      return got;
    } catch {
      if (mine === seq.current) setLoadError(true);
      return null;
    }
  }, [app]);

  useEffect(() => {
    setPrompts(readCache(app));
    setQuery("");
    setEditing(null);
    void load();
    promptsApi.getFileLocation(app).then((l) => setLocation(l as any), () => setLocation(null));
  }, [app, load]);

  // Reloads on "prompt-imported" for this tool, on profile changes and on focus.
  useEffect(() => {
    const onImported = (e: Event) => {
      if ((e as CustomEvent).detail?.app === app && !isRunning()) void load();
    };
    const onFocus = () => !isRunning() && void load();
    window.addEventListener("prompt-imported", onImported);
    window.addEventListener("focus", onFocus);
    let off: (() => void) | null = null;
    let gone = false;
    listen("profile-applied", () => void load()).then((f) => (gone ? f() : (off = f)), () => {});
    return () => {
      gone = true;
      off?.();
      window.removeEventListener("prompt-imported", onImported);
      window.removeEventListener("focus", onFocus);
    };
  }, [app, load]);

  const note = (enabling: boolean) =>
    app === "hermes" ? t(enabling ? "promptsPage.note.hermesOn" : "promptsPage.note.hermesOff") : app === "pi" ? t("promptsPage.note.pi") : undefined;
  const result = (title: string, description?: string, undo?: () => Promise<string | void>) =>
    toast.success(title, {
      id: TOAST,
      description,
      closeButton: true,
      duration: undo ? 10000 : 4000,
      action: undo
        ? {
            label: t("promptsPage.undo"),
            onClick: () =>
              void op(async () => {
                try {
                  const done = await undo();
                  await load();
                  if (done) toast.success(done, { id: TOAST });
                  else toast.dismiss(TOAST);
                } catch (e) {
                  toast.error(t("promptsPage.undoFailed", { reason: errorText(e) || t("promptsPage.unknown") }), { id: TOAST });
                }
              }),
          }
        : undefined,
    });

  const enable = (p: Prompt) =>
    op(async () => {
      const before = prompts ?? {};
      const previous = list.find((x) => x.enabled && x.id !== p.id)?.id ?? null;
      const blank = file === null || !file.trim();
      if (app !== "pi") setPrompts(Object.fromEntries(Object.entries(before).map(([k, x]) => [k, { ...x, enabled: x.id === p.id }])));
      try {
        await promptsApi.enablePrompt(app, p.id);
      } catch (e) {
        setPrompts(before);
        toast.error(t("promptsPage.enableFailed"), { id: TOAST, description: errorText(e) });
        return;
      }
      const after = (await load()) ?? {};
      const backup = newBackup(before, after);
      const undo = enableUndo(previous, blank, !!backup);
      const desc = [backup ? t("promptsPage.backupSaved", { name: backup.name }) : "", note(true) ?? ""].filter(Boolean).join(". ");
      result(
        app === "pi" ? t("promptsPage.enabledPi", { name: p.name }) : t("promptsPage.enabled", { name: p.name, path }),
        desc || undefined,
        undo
          ? async () => {
              if (undo.kind === "enable") {
                await promptsApi.enablePrompt(app, undo.id);
                return t("promptsPage.restored", { name: after[undo.id]?.name ?? undo.id });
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
        toast.error(t("promptsPage.disableFailed"), { id: TOAST, description: errorText(e) });
        return;
      }
      await load();
      result(app === "pi" ? t("promptsPage.disabledPi", { name: p.name }) : t("promptsPage.disabled", { name: p.name, path }), note(false), async () => {
        await promptsApi.enablePrompt(app, p.id);
      });
    });

  const remove = (p: Prompt) =>
    op(async () => {
      try {
        await promptsApi.deletePrompt(app, p.id);
      } catch (e) {
        toast.error(t("promptsPage.deleteFailed"), { id: TOAST, description: errorText(e) });
        return;
      }
      await load();
      result(t("promptsPage.deleted", { name: p.name }), t("promptsPage.deletedDetail", { path }), async () => {
        await promptsApi.upsertPrompt(app, p.id, p);
      });
    });

  const importFile = () =>
    op(async () => {
      let id: string;
      try {
        id = (await promptsApi.importFromFile(app)) as string;
      } catch (e) {
        toast.error(t("promptsPage.importFailed"), { id: TOAST, description: errorText(e) });
        return;
      }
      await load();
      if (app === "pi") result(t("promptsPage.importedPi"), note(true));
      else result(t("promptsPage.imported", { path }), undefined, async () => { await promptsApi.deletePrompt(app, id); });
    });

  const reason = importReason(app, file, list);
  const shown = list.filter((p) => matchesPrompt(p, query));

  if (editing) return <PromptEditor app={app} prompt={editing === "new" ? null : editing} path={path} onClose={() => setEditing(null)} onSaved={load} />;

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="prompts-page">
      <header className="flex h-[52px] shrink-0 items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <h1 className="text-base font-semibold">{t("promptsPage.title")}</h1>
        <span className="cursor-help text-xs text-zinc-400" title={t(app === "hermes" ? "promptsPage.helpHermes" : "promptsPage.help")}>ⓘ</span>
        <div className="flex-1" />
        <button className="btn btn-sm" disabled={busy || reason !== null} title={reason ? t(`promptsPage.importReason.${reason.key}`, { file: file_, name: reason.key === "duplicate" ? reason.name : "" }) : undefined} onClick={() => void importFile()}>
          {t("promptsPage.importCurrent", { file: file_ })}
        </button>
        <button className="btn btn-sm" onClick={() => void invoke("open_config_folder", { app }).catch((e) => toast.error(t("promptsPage.openFolderFailed"), { description: errorText(e) }))}>{t("promptsPage.openFolder")}</button>
        <button className="btn btn-sm" disabled={!location} onClick={() => void navigator.clipboard.writeText(location!.path).then(() => toast.success(t("promptsPage.copiedPath", { path: location!.path })), () => toast.error(t("promptsPage.copyFailed")))}>{t("promptsPage.copyPath")}</button>
        <button className="btn btn-sm btn-primary" disabled={busy} onClick={() => setEditing("new")}>{t("promptsPage.add")}</button>
        <WindowControls />
      </header>
      <div className="flex items-center gap-3 border-b border-zinc-200 px-4 py-2 text-sm dark:border-zinc-800">
        <label className="flex items-center gap-1">
          {t("promptsPage.app")}
          <select aria-label={t("promptsPage.app")} value={app} disabled={busy} onChange={(e) => setApp(e.target.value)} className="rounded border border-zinc-300 px-1 dark:border-zinc-700 dark:bg-zinc-900">
            {apps.map((a) => <option key={a} value={a}>{appName(a)}</option>)}
          </select>
        </label>
        <span className="text-xs text-zinc-500" data-testid="prompts-target">
          {t("promptsPage.targetFile")}: {path} · {file === null ? t("promptsPage.fileMissing") : !file.trim() ? t("promptsPage.fileEmpty") : formatSize(utf8Bytes(file))}
        </span>
        {list.length > 0 && (
          <input type="search" className="ml-auto w-[220px] rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900" placeholder={t("promptsPage.search")} aria-label={t("promptsPage.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
        )}
      </div>
      {app === "pi" && (
        <div role="tablist" aria-label={t("promptsPage.pi.kind")} className="flex gap-1 px-4 pt-2">
          <button role="tab" aria-selected={piKind === "library"} className={`btn btn-sm ${piKind === "library" ? "btn-primary" : ""}`} onClick={() => setPiKind("library")}>{t("promptsPage.pi.library")}</button>
          <button role="tab" aria-selected={piKind === "templates"} className={`btn btn-sm ${piKind === "templates" ? "btn-primary" : ""}`} onClick={() => setPiKind("templates")}>{t("promptsPage.pi.templates")}</button>
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-auto p-4">
        {app === "pi" && piKind === "templates" ? <PiTemplates /> : <>
        {loadError && <p role="alert" className="text-sm text-red-600">{t("promptsPage.loadFailed")}</p>}
        {prompts === null ? (
          <p role="status" className="text-sm text-zinc-500">{t("promptsPage.loading")}</p>
        ) : list.length === 0 ? (
          <div className="p-8 text-center text-sm" data-testid="prompts-empty">
            <p className="font-semibold">{t("promptsPage.empty.title", { app: appName(app) })}</p>
            <p className="text-zinc-500">{t("promptsPage.empty.body", { path })}</p>
            {file?.trim() && <p className="mt-2">{t("promptsPage.empty.existing", { path, size: formatSize(utf8Bytes(file)) })}</p>}
            <div className="mt-2 flex justify-center gap-2">
              {file?.trim() && <button className="btn btn-sm" disabled={busy} onClick={() => void importFile()}>{t("promptsPage.empty.import")}</button>}
              <button className="btn btn-sm btn-primary" disabled={busy} onClick={() => setEditing("new")}>{t("promptsPage.add")}</button>
            </div>
          </div>
        ) : shown.length === 0 ? (
          <p className="text-sm">{t("promptsPage.noMatch", { query })} <button className="btn btn-sm" onClick={() => setQuery("")}>{t("promptsPage.clearSearch")}</button></p>
        ) : (
          <ul>
            {shown.map((p) => (
              <li key={p.id} data-testid={`prompt-row-${p.id}`} className="flex items-center gap-2 border-t border-zinc-200 py-2 text-sm dark:border-zinc-800">
                <div className="min-w-0 flex-1">
                  <span className="font-medium">{p.name}</span>
                  {p.enabled && <span className="ml-2 rounded bg-emerald-100 px-1 text-xs text-emerald-800">{t("promptsPage.enabledBadge")}</span>}
                  <div className="truncate text-xs text-zinc-500">{[detailLine(p) || t("promptsPage.emptyContent"), formatSize(utf8Bytes(p.content))].join(" · ")}</div>
                </div>
                {p.enabled ? (
                  <button className="btn btn-sm" disabled={busy} aria-label={t("promptsPage.disableNamed", { name: p.name })} onClick={() => void disable(p)}>{t("promptsPage.disable")}</button>
                ) : (
                  <button className="btn btn-sm" disabled={busy} aria-label={t("promptsPage.enableNamed", { name: p.name })} onClick={() => void enable(p)}>{t("promptsPage.enable")}</button>
                )}
                <button className="btn btn-sm" disabled={busy} aria-label={t("promptsPage.editNamed", { name: p.name })} onClick={() => setEditing(p)}>{t("promptsPage.edit")}</button>
                {apps.length > 1 && <button className="btn btn-sm" disabled={busy} onClick={() => setCopying(p)}>{t("promptsPage.copy.action")}</button>}
                <button className="btn btn-sm" disabled={busy || p.enabled} title={p.enabled ? t("promptsPage.disableFirst") : undefined} onClick={() => void remove(p)}>{t("promptsPage.delete")}</button>
              </li>
            ))}
          </ul>
        )}
        </>}
      </div>
      {copying && (
        <CopyDialog prompt={copying} apps={apps.filter((a) => a !== app)} onClose={() => setCopying(null)}
          onCopied={(title, undo) => result(title, undefined, undo)} run={op} />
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
      if (!ticked.length) return setError(t("promptsPage.copy.none"));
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
      if (failed.length) toast.error(t("promptsPage.copy.failed", { apps: failed.join(", ") }), { id: TOAST });
      if (done.length)
        onCopied(t("promptsPage.copy.done", { name: prompt.name, apps: done.map(([a]) => appName(a)).join(", ") }), async () => {
          for (const [a, id] of done) await promptsApi.deletePrompt(a, id);
        });
      onClose();
    });
  return (
    <div role="dialog" aria-label={t("promptsPage.copy.title", { name: prompt.name })} className="fixed inset-0 z-30 flex items-center justify-center bg-black/30">
      <div className="w-[440px] rounded-lg bg-white p-4 text-sm shadow dark:bg-zinc-900">
        <h2 className="font-semibold">{t("promptsPage.copy.title", { name: prompt.name })}</h2>
        <p className="text-zinc-500">{t("promptsPage.copy.body")}</p>
        <fieldset className="mt-2">
          <legend className="font-medium">{t("promptsPage.copy.apps")}</legend>
          {byApp === null ? <p role="status">{t("promptsPage.loading")}</p> : apps.map((a) => (
            <label key={a} className="flex items-center gap-2">
              <input type="checkbox" checked={ticked.includes(a)} onChange={() => setTicked((x) => (x.includes(a) ? x.filter((y) => y !== a) : [...x, a]))} />
              {appName(a)}
              {a === "hermes" ? <span className="text-xs text-zinc-500">{t("promptsPage.copy.persona")}</span>
                : byApp[a]?.some((p) => p.name === prompt.name) && <span className="text-xs text-zinc-500">{t("promptsPage.copy.hasOne")}</span>}
            </label>
          ))}
        </fieldset>
        {error && <p role="alert" className="text-xs text-red-600">{error}</p>}
        <div className="mt-3 flex justify-end gap-2">
          <button className="btn btn-sm" onClick={onClose}>{t("promptsPage.copy.cancel")}</button>
          <button className="btn btn-sm btn-primary" disabled={byApp === null} onClick={() => void copy()}>{ticked.length ? t("promptsPage.copy.to", { count: ticked.length }) : t("promptsPage.copy.plain")}</button>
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
      await onSaved();
      toast.success(!prompt ? t("promptsPage.added", { name: p.name }) : p.enabled ? t("promptsPage.savedEnabled", { name: p.name, path }) : t("promptsPage.saved", { name: p.name }), { id: TOAST });
      onClose();
    } catch (e) {
      toast.error(t("promptsPage.saveFailed"), { id: TOAST, description: errorText(e) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col p-4" data-editor-area="prompt-editor" data-testid="prompt-editor" onKeyDown={(e) => e.key === "Escape" && !saving && onClose()}>
      <div className="mb-2 flex items-center gap-2">
        <button className="btn btn-sm" disabled={saving} onClick={onClose}>{t("promptsPage.back")}</button>
        <h2 className="font-semibold">{prompt ? t("promptsPage.editTitle") : t("promptsPage.addTitle", { appName: appName(app) })}</h2>
        <span className="text-xs text-zinc-500">{t("promptsPage.editSubtitle", { file })}</span>
      </div>
      <label className="flex flex-col gap-1 text-sm">
        {t("promptsPage.name")}
        <input ref={nameRef} className="rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900" placeholder={t(app === "hermes" ? "promptsPage.namePlaceholderHermes" : "promptsPage.namePlaceholder")} value={name} onChange={(e) => setName(e.target.value)} />
        {attempted && problem?.field === "name" && <span className="text-xs text-red-600">{t(`promptsPage.${problem.key}`)}</span>}
      </label>
      <label className="mt-2 flex flex-col gap-1 text-sm">
        {t("promptsPage.note.label")}
        <input className="rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900" placeholder={t("promptsPage.note.placeholder")} value={note} onChange={(e) => setNote(e.target.value)} />
      </label>
      <label className="mt-2 flex min-h-0 flex-1 flex-col gap-1 text-sm">
        {t("promptsPage.text")}
        <textarea ref={textRef} className="min-h-[200px] flex-1 rounded border border-zinc-300 p-2 font-mono text-xs dark:border-zinc-700 dark:bg-zinc-900" value={content} onChange={(e) => setContent(e.target.value)} />
        <span className="text-xs text-zinc-500">{app === "mcode" ? `${size} / ${formatSize(MCODE_LIMIT).replace(".0", "")}` : t("promptsPage.counter", { chars: codePoints(content), size })}</span>
        {attempted && problem?.field === "content" && <span role="alert" className="text-xs text-red-600">{t(`promptsPage.${problem.key}`, problem.values)}</span>}
      </label>
      <div className="mt-2 flex justify-end">
        <button className="btn btn-primary" disabled={saving} onClick={() => void save()}>
          {saving ? t("promptsPage.saving") : !prompt ? t("promptsPage.addButton") : prompt.enabled ? t("promptsPage.saveOverwrite", { file }) : t("promptsPage.save")}
        </button>
      </div>
    </div>
  );
}
