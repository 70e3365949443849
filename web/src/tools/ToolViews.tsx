// The views only OpenClaw and Hermes have: OpenClaw's workspace files and daily memories, its
// configuration sections (env, tool permissions, agent defaults) with the warnings banner, and
// Hermes' two memory files. Everything is read and written through the back end's commands.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Suspense, lazy, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { errorText } from "../lib/api/errors";
import { useProviders } from "../lib/api/queries";
import { invoke } from "../shell/bridge";
import { useConfirm } from "../shell/confirm";
import { WindowControls } from "../shell/WindowControls";
import {
  MEMORY_DEFAULT_LIMITS, MEMORY_FILES, TOOL_PROFILES, WORKSPACE_FILES, agentsForm, buildAgentsDefaults, buildToolsSection, envErrorCode, envText,
  fallbackOptions, formatSize, hasLegacyTimeout, hermesMemoryPath, isSupportedProfile, memoryMeter, modelChoices, parseEnvText, todayMemoryFile,
  type AgentsDefaults, type AgentsForm, type MemoryKind, type ToolsSection,
} from "./logic";

import { STALE, oc } from "./Warnings";
import { openHermesWebUi } from "./hermesWebUi";
import { CalendarIcon, HelpMark, SearchIcon } from "../shared/icons";

// The code editor loads with the env panel, so the views themselves stay light.
const JsonEditor = lazy(() => import("../providers/form/JsonEditor").then((m) => ({ default: m.JsonEditor })));

function Header({ title, children }: { title: string; children?: React.ReactNode }) {
  return (
    <header className="flex h-[52px] shrink-0 items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
      <h1 className="text-base font-semibold">{title}</h1>
      <div className="flex-1" />
      {children}
      <WindowControls />
    </header>
  );
}

// ---- workspace ----------------------------------------------------------------------------------

// The full-screen editor of one Markdown file; "Save" writes the whole text with `command`.
function FileEditor({ file, command, onChange, onBack }: { file: { name: string; text: string }; command: "write_workspace_file" | "write_daily_memory_file"; onChange(v: string): void; onBack(): void }) {
  const { t } = useTranslation();
  const [saving, setSaving] = useState(false);
  const title = t("workspace.edit", { filename: file.name });
  const filename = file.name;
  const value = file.text;
  const onSave = async () => {
    setSaving(true);
    try {
      await invoke(command, { filename: file.name, content: file.text });
      toast.success(t("workspace.saved"));
    } catch (e) {
      toast.error(t("workspace.saveFailed"), { description: errorText(e) });
    } finally {
      setSaving(false);
    }
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const el = document.activeElement as HTMLElement | null;
      if (e.key === "Escape" && !(el && ["INPUT", "TEXTAREA"].includes(el.tagName))) onBack();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onBack]);
  return (
    <div className="fixed inset-0 z-40 flex flex-col bg-white dark:bg-zinc-950" role="dialog" aria-label={title} data-testid="file-editor">
      <Header title={title}>
        <button className="btn btn-sm" onClick={onBack}>{t("workspace.back")}</button>
      </Header>
      <textarea
        className="min-h-0 flex-1 resize-none p-4 font-mono text-sm outline-none dark:bg-zinc-950"
        aria-label={title}
        placeholder={`# ${filename}\n...`}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        wrap="soft"
      />
      <footer className="flex justify-end border-t border-zinc-200 p-3 dark:border-zinc-800">
        <button className="btn btn-primary" disabled={saving} onClick={() => void onSave()}>{saving ? t("workspace.saving") : t("common.save")}</button>
      </footer>
    </div>
  );
}

export function WorkspaceView() {
  const { t } = useTranslation();
  const [exists, setExists] = useState<Record<string, boolean>>({});
  const [open, setOpen] = useState<{ name: string; text: string } | null>(null);
  const [daily, setDaily] = useState(false);
  const check = async () => {
    const found = await Promise.all(WORKSPACE_FILES.map((f) => invoke<string | null>("read_workspace_file", { filename: f }).then((v) => v !== null && v !== undefined, () => false)));
    setExists(Object.fromEntries(WORKSPACE_FILES.map((f, i) => [f, found[i]])));
  };
  useEffect(() => void check(), []);
  const openFile = async (name: string) => {
    try {
      const text = await invoke<string | null>("read_workspace_file", { filename: name });
      setOpen({ name, text: text ?? "" });
    } catch {
      toast.error(t("workspace.loadFailed"));
    }
  };
  const openDir = (subdir: string) => invoke("open_workspace_directory", { subdir }).catch((e) => toast.error(errorText(e)));
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="workspace-view">
      <Header title={t("workspace.title")} />
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        <button className="mb-3 font-mono text-xs text-sky-600" title={t("workspace.openInFileManager")} onClick={() => void openDir("workspace")}>~/.openclaw/workspace/</button>
        <div className="grid grid-cols-1 gap-2 sm:grid-cols-2 lg:grid-cols-3">
          {WORKSPACE_FILES.map((f) => (
            <button key={f} className="rounded-lg border border-zinc-200 p-3 text-left hover:bg-zinc-50 dark:border-zinc-800 dark:hover:bg-zinc-900" onClick={() => void openFile(f)} data-testid={`workspace-file-${f}`}>
              <div className="flex items-center gap-2 text-sm font-medium">
                <span aria-label={exists[f] ? t("workspace.exists") : t("workspace.missing")} role="img">{exists[f] ? "✔" : "○"}</span>
                {f}
              </div>
              <div className="text-xs text-zinc-500">{t(`workspace.files.${f.replace(".md", "")}`)}</div>
            </button>
          ))}
          <button className="rounded-lg border border-dashed border-zinc-300 p-3 text-left dark:border-zinc-700" onClick={() => setDaily(true)}>
            <div className="text-sm font-medium">{t("workspace.dailyFiles")}</div>
          </button>
        </div>
      </div>
      {open && (
        <FileEditor
          file={open}
          command="write_workspace_file"
          onChange={(text) => setOpen((o) => (o ? { ...o, text } : o))}
          onBack={() => { setOpen(null); void check(); }}
        />
      )}
      {daily && <DailyMemoryPanel onClose={() => setDaily(false)} openDir={openDir} />}
    </div>
  );
}

interface DailyFile {
  filename: string;
  date: string;
  sizeBytes: number;
  preview?: string;
  matchCount?: number;
  snippet?: string;
}

function DailyMemoryPanel({ onClose, openDir }: { onClose(): void; openDir(s: string): void }) {
  const { t } = useTranslation();
  const confirm = useConfirm();
  const [files, setFiles] = useState<DailyFile[] | null>(null);
  const [listError, setListError] = useState(false);
  const [searching, setSearching] = useState(false);
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<DailyFile[] | null>(null);
  const [searchState, setSearchState] = useState<"idle" | "running" | "failed">("idle");
  const [open, setOpen] = useState<{ name: string; text: string } | null>(null);
  const readSeq = useRef(0);
  const searchSeq = useRef(0);
  const field = useRef<HTMLInputElement>(null);
  const alive = useRef(true);
  useEffect(() => () => {
    alive.current = false;
    readSeq.current++;
  }, []);

  const load = async () => {
    try {
      const list = await invoke<DailyFile[]>("list_daily_memory_files");
      setFiles(Array.isArray(list) ? list : []);
      setListError(false);
    } catch {
      setListError(true);
      setFiles([]);
    }
  };
  const runSearch = async (q: string) => {
    const mine = ++searchSeq.current;
    if (q.trim() === "") {
      setResults(null);
      setSearchState("idle");
      return;
    }
    setSearchState("running");
    try {
      const r = await invoke<DailyFile[]>("search_daily_memory_files", { query: q.trim() });
      if (mine !== searchSeq.current) return;
      setResults(Array.isArray(r) ? r : []);
      setSearchState("idle");
    } catch {
      if (mine === searchSeq.current) setSearchState("failed");
    }
  };
  useEffect(() => void load(), []);
  // The search runs 300 ms after the last key stroke.
  useEffect(() => {
    if (!searching) return;
    const id = setTimeout(() => void runSearch(query), 300);
    return () => clearTimeout(id);
  }, [query, searching]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f" && !open) {
        e.preventDefault();
        if (searching) field.current?.focus();
        else setSearching(true);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });
  const closeSearch = () => {
    setSearching(false);
    setQuery("");
    setResults(null);
    setSearchState("idle");
    searchSeq.current++;
  };
  // Only the newest read is shown.
  const openFile = async (name: string) => {
    const mine = ++readSeq.current;
    try {
      const text = await invoke<string | null>("read_daily_memory_file", { filename: name });
      if (mine !== readSeq.current || !alive.current) return;
      setOpen({ name, text: text ?? "" });
    } catch {
      if (mine === readSeq.current) toast.error(t("workspace.loadFailed"));
    }
  };
  const addToday = () => {
    const name = todayMemoryFile();
    if (files?.some((f) => f.filename === name)) return void openFile(name);
    readSeq.current++;
    setOpen({ name, text: "" });
  };
  const refresh = () => {
    void load();
    if (searching && query.trim()) void runSearch(query);
  };
  const remove = async (f: DailyFile) => {
    const date = f.filename.replace(/\.md$/, "");
    const ok = await confirm({ title: t("workspace.deleteTitle"), message: t("workspace.deleteMessage", { date }), confirmText: t("common.delete") });
    if (!ok) return;
    try {
      await invoke("delete_daily_memory_file", { filename: f.filename });
      toast.success(t("workspace.deleted"));
      if (open?.name === f.filename) setOpen(null);
      refresh();
    } catch (e) {
      toast.error(t("workspace.deleteFailed"), { description: errorText(e) });
    }
  };
  const shown = searching && query.trim() ? results : files;
  return (
    <div className="fixed inset-0 z-30 flex flex-col bg-white dark:bg-zinc-950" role="dialog" aria-label={t("workspace.dailyTitle")} data-testid="daily-memory">
      <Header title={t("workspace.dailyTitle")}>
        <button className="btn btn-sm" title={t("workspace.searchHint")} aria-label={t("workspace.searchHint")} onClick={() => (searching ? field.current?.focus() : setSearching(true))}><SearchIcon /></button>
        <button className="btn btn-sm btn-primary" onClick={addToday}>{t("workspace.addMemory")}</button>
        <button className="btn btn-sm" onClick={() => { closeSearch(); readSeq.current++; setOpen(null); onClose(); }}>{t("workspace.back")}</button>
      </Header>
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        <button className="mb-3 font-mono text-xs text-sky-600" title={t("workspace.openInFileManager")} onClick={() => openDir("memory")}>~/.openclaw/workspace/memory/</button>
        {searching && (
          <div className="mb-3 flex items-center gap-2">
            <input
              ref={field}
              autoFocus
              className="input flex-1"
              placeholder={t("workspace.searchPlaceholder")}
              aria-label={t("workspace.searchPlaceholder")}
              value={query}
              onChange={(e) => setQuery(e.target.value)}
              onKeyDown={(e) => { if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); closeSearch(); } }}
            />
            <button className="btn btn-sm" onClick={closeSearch}>{t("workspace.escToClose")}</button>
          </div>
        )}
        {searching && query.trim() && searchState === "running" ? (
          <p role="status" className="text-sm text-zinc-500">{t("workspace.searching")}</p>
        ) : searching && query.trim() && searchState === "failed" ? (
          <p className="text-sm text-red-600">{t("workspace.searchFailed")}</p>
        ) : files === null ? (
          <p role="status" className="text-sm text-zinc-500">{t("common.loading")}</p>
        ) : listError && !(searching && query.trim()) ? (
          <p className="text-sm text-red-600">{t("workspace.listFailed")}</p>
        ) : shown && shown.length === 0 ? (
          <p className="text-sm text-zinc-500">{searching && query.trim() ? t("workspace.noMatches") : t("workspace.noDaily")}</p>
        ) : (
          <ul className="flex flex-col gap-1" data-testid="daily-list">
            {(shown ?? []).map((f) => (
              <li key={f.filename} className="flex items-center gap-2 rounded border border-zinc-200 p-2 dark:border-zinc-800">
                <button className="min-w-0 flex-1 text-left" onClick={() => void openFile(f.filename)}>
                  <div className="flex items-center gap-2 text-sm">
                    <CalendarIcon />
                    <span className="font-medium">{f.date}</span>
                    <span className="text-xs text-zinc-500">{formatSize(f.sizeBytes)}</span>
                    {(f.matchCount ?? 0) > 0 && <span className="text-xs text-sky-600">{t("workspace.matches", { count: f.matchCount })}</span>}
                  </div>
                  <div className="truncate text-xs text-zinc-500">{f.snippet ?? f.preview}</div>
                </button>
                <button className="btn btn-sm" aria-label={`${t("common.delete")} ${f.date}`} onClick={() => void remove(f)}>{t("common.delete")}</button>
              </li>
            ))}
          </ul>
        )}
      </div>
      {open && (
        <FileEditor
          file={open}
          command="write_daily_memory_file"
          onChange={(text) => setOpen((o) => (o ? { ...o, text } : o))}
          onBack={() => { setOpen(null); refresh(); }}
        />
      )}
    </div>
  );
}

// ---- configuration panels -------------------------------------------------------------------------

let configTab: "env" | "tools" | "agents" = "env";

export function OpenClawConfigView() {
  const { t } = useTranslation();
  const [tab, setTab] = useState(configTab);
  const choose = (v: typeof tab) => setTab((configTab = v));
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="openclaw-config">
      <Header title={t("openclawConfig.title")} />
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        <div role="radiogroup" aria-label={t("openclawConfig.title")} className="mb-4 flex gap-1">
          {(["env", "tools", "agents"] as const).map((v) => (
            <button key={v} role="radio" aria-checked={tab === v} className={`btn btn-sm ${tab === v ? "btn-primary" : ""}`} onClick={() => choose(v)}>{t(`openclawConfig.tab.${v}`)}</button>
          ))}
        </div>
        {tab === "env" ? <EnvPanel /> : tab === "tools" ? <ToolsPanel /> : <AgentsPanel />}
      </div>
    </div>
  );
}

function useSection<T>(key: readonly string[], command: string) {
  return useQuery({ queryKey: key, queryFn: () => invoke<T>(command), staleTime: STALE, retry: false });
}

// A form filled from a loaded section after the render that shows the data: false until the
// form holds the loaded version, so a save cannot write the blank fields of that one render.
function useFormFilled(q: { isSuccess: boolean; dataUpdatedAt: number }, fill: () => void) {
  const [filled, setFilled] = useState(0);
  useEffect(() => {
    if (!q.isSuccess) return;
    fill();
    setFilled(q.dataUpdatedAt);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [q.isSuccess, q.dataUpdatedAt]);
  return !q.isSuccess || filled === q.dataUpdatedAt;
}

function EnvPanel() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const q = useSection<Record<string, unknown> | null>(oc.env, "get_openclaw_env");
  const [text, setText] = useState("{}");
  const [saving, setSaving] = useState(false);
  const filled = useFormFilled(q, () => setText(envText(q.data)));
  const fail = (code: string | null, detail: string) =>
    toast.error(t("openclawConfig.envSaveFailed"), { description: code ? t(`openclawConfig.envError.${code}`) : detail });
  const save = async () => {
    const parsed = parseEnvText(text);
    if (!parsed.ok) return fail(parsed.code, "");
    setSaving(true);
    try {
      await invoke("set_openclaw_env", { env: parsed.env });
      toast.success(t("openclawConfig.envSaved"));
      await Promise.all([qc.invalidateQueries({ queryKey: oc.env }), qc.invalidateQueries({ queryKey: oc.health })]);
    } catch (e) {
      const detail = errorText(e);
      fail(envErrorCode(detail), detail);
    } finally {
      setSaving(false);
    }
  };
  if (q.isLoading) return <p role="status" className="text-sm text-zinc-500">{t("common.loading")}</p>;
  return (
    <div data-testid="env-panel">
      <p className="mb-2 text-xs text-zinc-500">{t("openclawConfig.envHint")}</p>
      {q.isError && <p className="mb-2 text-xs text-red-600">{t("openclawConfig.envLoadFailed")}</p>}
      <Suspense fallback={<p role="status" className="text-sm text-zinc-500">{t("common.loading")}</p>}>
        <JsonEditor value={text} onChange={setText} rows={18} validate showFormat label={t("openclawConfig.tab.env")} />
      </Suspense>
      <div className="mt-3 flex justify-end">
        <button className="btn btn-primary" disabled={saving || !filled} onClick={() => void save()}>{saving ? t("workspace.saving") : t("common.save")}</button>
      </div>
    </div>
  );
}

function ListRows({ rows, setRows, addLabel, label }: { rows: string[]; setRows(r: string[]): void; addLabel: string; label: string }) {
  const { t } = useTranslation();
  return (
    <fieldset className="mb-4">
      <legend className="mb-1 text-sm font-medium">{label}</legend>
      {rows.map((r, i) => (
        <div key={i} className="mb-1 flex gap-2">
          <input className="input flex-1" aria-label={`${label} ${i + 1}`} placeholder={t("openclawConfig.toolPattern")} value={r} onChange={(e) => setRows(rows.map((x, j) => (j === i ? e.target.value : x)))} />
          <button className="btn btn-sm" onClick={() => setRows(rows.filter((_, j) => j !== i))}>{t("common.delete")}</button>
        </div>
      ))}
      <button className="btn btn-sm" onClick={() => setRows([...rows, ""])}>{addLabel}</button>
    </fieldset>
  );
}

function ToolsPanel() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const q = useSection<ToolsSection | null>(oc.tools, "get_openclaw_tools");
  const [profile, setProfile] = useState("");
  const [allow, setAllow] = useState<string[]>([]);
  const [deny, setDeny] = useState<string[]>([]);
  const [saving, setSaving] = useState(false);
  const filled = useFormFilled(q, () => {
    setProfile(typeof q.data?.profile === "string" ? q.data.profile : "");
    setAllow(Array.isArray(q.data?.allow) ? q.data!.allow!.map(String) : []);
    setDeny(Array.isArray(q.data?.deny) ? q.data!.deny!.map(String) : []);
  });
  const stored = typeof q.data?.profile === "string" ? q.data.profile : "";
  const unsupported = stored !== "" && !isSupportedProfile(stored) ? stored : null;
  const save = async () => {
    setSaving(true);
    try {
      await invoke("set_openclaw_tools", { tools: buildToolsSection(q.data, profile, allow, deny) });
      toast.success(t("openclawConfig.toolsSaved"));
      await Promise.all([qc.invalidateQueries({ queryKey: oc.tools }), qc.invalidateQueries({ queryKey: oc.health })]);
    } catch (e) {
      toast.error(t("openclawConfig.toolsSaveFailed"), { description: errorText(e) });
    } finally {
      setSaving(false);
    }
  };
  if (q.isLoading) return <p role="status" className="text-sm text-zinc-500">{t("common.loading")}</p>;
  return (
    <div data-testid="tools-panel">
      {q.isError && <p className="mb-2 text-xs text-red-600">{t("openclawConfig.toolsLoadFailed")}</p>}
      {unsupported && (
        <div className="notice notice-warning mb-3 text-sm">
          <p className="font-medium">{t("openclawConfig.unsupportedTitle")}</p>
          <p>{t("openclawConfig.unsupportedBody", { value: unsupported })}</p>
        </div>
      )}
      <label className="mb-4 block text-sm">
        <span className="mb-1 block font-medium">{t("openclawConfig.profile")}</span>
        <select className="input" value={profile} onChange={(e) => setProfile(e.target.value)}>
          {unsupported && <option value={unsupported} disabled>{t("openclawConfig.unsupportedOption", { value: unsupported })}</option>}
          <option value="">{t("openclawConfig.notSet")}</option>
          {TOOL_PROFILES.map((p) => <option key={p} value={p}>{t(`openclawConfig.profiles.${p}`)}</option>)}
        </select>
      </label>
      <ListRows rows={allow} setRows={setAllow} label={t("openclawConfig.allowList")} addLabel={t("openclawConfig.addAllow")} />
      <ListRows rows={deny} setRows={setDeny} label={t("openclawConfig.denyList")} addLabel={t("openclawConfig.addDeny")} />
      <div className="flex justify-end">
        <button className="btn btn-primary" disabled={saving || !filled} onClick={() => void save()}>{saving ? t("workspace.saving") : t("common.save")}</button>
      </div>
    </div>
  );
}

function AgentsPanel() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const q = useSection<AgentsDefaults | null>(oc.agents, "get_openclaw_agents_defaults");
  const providers = useProviders("openclaw");
  const [form, setForm] = useState<AgentsForm>(agentsForm(null));
  const [saving, setSaving] = useState(false);
  const filled = useFormFilled(q, () => setForm(agentsForm(q.data)));
  const choices = modelChoices(providers.data?.providers ?? []);
  const noModels = providers.isSuccess && choices.length === 0;
  const set = (patch: Partial<AgentsForm>) => setForm((f) => ({ ...f, ...patch }));
  const notConfigured = (v: string) => (v && !choices.some((c) => c.value === v) ? <option value={v}>{t("openclawConfig.notConfigured", { value: v })}</option> : null);
  const save = async () => {
    setSaving(true);
    try {
      await invoke("set_openclaw_agents_defaults", { defaults: buildAgentsDefaults(q.data, form) });
      toast.success(t("openclawConfig.agentsSaved"));
      await Promise.all([
        qc.invalidateQueries({ queryKey: oc.agents }),
        qc.invalidateQueries({ queryKey: oc.health }),
        qc.invalidateQueries({ queryKey: ["openclaw", "default-model"] }),
      ]);
    } catch (e) {
      toast.error(t("openclawConfig.agentsSaveFailed"), { description: errorText(e) });
    } finally {
      setSaving(false);
    }
  };
  if (q.isLoading) return <p role="status" className="text-sm text-zinc-500">{t("common.loading")}</p>;
  const num = (key: "timeout" | "contextTokens" | "maxConcurrent", label: string, placeholder: string) => (
    <label className="mb-3 block text-sm">
      <span className="mb-1 block">{label}</span>
      <input className="input w-48" type="number" placeholder={placeholder} value={form[key]} onChange={(e) => set({ [key]: e.target.value })} />
    </label>
  );
  return (
    <div data-testid="agents-panel">
      <p className="mb-3 text-xs text-zinc-500">{t("openclawConfig.agentsHint")}</p>
      {q.isError && <p className="mb-2 text-xs text-red-600">{t("openclawConfig.agentsLoadFailed")}</p>}
      {hasLegacyTimeout(q.data) && (
        <div className="notice notice-warning mb-3 text-sm">
          <p className="font-medium">{t("openclawConfig.legacyTitle")}</p>
          <p>{t("openclawConfig.legacyBody")}</p>
        </div>
      )}
      <h3 className="mb-2 text-sm font-semibold">{t("openclawConfig.modelSection")}</h3>
      {noModels ? (
        <p className="mb-3 text-sm text-zinc-500">{t("openclawConfig.noModels")}</p>
      ) : (
        <label className="mb-3 block text-sm">
          <span className="mb-1 block">{t("openclawConfig.defaultModel")}</span>
          <select className="input" value={form.primary} onChange={(e) => set({ primary: e.target.value })}>
            {notConfigured(form.primary)}
            <option value="">{t("openclawConfig.notSet")}</option>
            {choices.map((c) => <option key={c.value} value={c.value}>{c.label}</option>)}
          </select>
          <span className="mt-1 block text-xs text-zinc-500">{t("openclawConfig.defaultModelHint")}</span>
        </label>
      )}
      <div className="mb-4">
        <span className="mb-1 block text-sm">{t("openclawConfig.fallbacks")}</span>
        {form.fallbacks.length === 0 && <p className="text-xs text-zinc-500">{t("openclawConfig.fallbacksHint")}</p>}
        {form.fallbacks.map((f, i) => (
          <div key={i} className="mb-1 flex gap-2">
            <select className="input flex-1" aria-label={`${t("openclawConfig.fallbacks")} ${i + 1}`} value={f} onChange={(e) => set({ fallbacks: form.fallbacks.map((x, j) => (j === i ? e.target.value : x)) })}>
              {notConfigured(f)}
              <option value="">{t("openclawConfig.notSet")}</option>
              {fallbackOptions(choices, form.primary, form.fallbacks, i).map((c) => <option key={c.value} value={c.value}>{c.label}</option>)}
            </select>
            <button className="btn btn-sm" onClick={() => set({ fallbacks: form.fallbacks.filter((_, j) => j !== i) })}>{t("common.delete")}</button>
          </div>
        ))}
        {!noModels && <button className="btn btn-sm" onClick={() => set({ fallbacks: [...form.fallbacks, ""] })}>{t("openclawConfig.addFallback")}</button>}
      </div>
      <h3 className="mb-2 text-sm font-semibold">{t("openclawConfig.runtimeSection")}</h3>
      <label className="mb-3 block text-sm">
        <span className="mb-1 block">{t("openclawConfig.workspacePath")}</span>
        <input className="input w-full" placeholder="~/projects" value={form.workspace} onChange={(e) => set({ workspace: e.target.value })} />
      </label>
      {num("timeout", t("openclawConfig.timeout"), "300")}
      {num("contextTokens", t("openclawConfig.contextTokens"), "200000")}
      {num("maxConcurrent", t("openclawConfig.maxConcurrent"), "4")}
      <div className="flex justify-end">
        <button className="btn btn-primary" disabled={saving || !filled} onClick={() => void save()}>{saving ? t("workspace.saving") : t("common.save")}</button>
      </div>
    </div>
  );
}

// ---- Hermes memory -------------------------------------------------------------------------------

interface Drafts {
  active: MemoryKind;
  draft: Partial<Record<MemoryKind, string>>;
  saved: Partial<Record<MemoryKind, string>>;
}
let drafts: Drafts = { active: "memory", draft: {}, saved: {} };
const draftListeners = new Set<() => void>();
export const memoryDrafts = {
  get: () => drafts,
  set(patch: Partial<Drafts>) {
    drafts = { ...drafts, ...patch };
    draftListeners.forEach((l) => l());
  },
  reset() {
    memoryDrafts.set({ active: "memory", draft: {}, saved: {} });
  },
  subscribe(l: () => void) {
    draftListeners.add(l);
    return () => draftListeners.delete(l);
  },
  changed: (kind: MemoryKind) => drafts.draft[kind] !== undefined && drafts.draft[kind] !== drafts.saved[kind],
};

const KINDS: MemoryKind[] = ["memory", "user"];

export function HermesMemoryView() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const d = useSyncExternalStore(memoryDrafts.subscribe, memoryDrafts.get);
  const [saving, setSaving] = useState(false);
  const [readFailed, setReadFailed] = useState<Partial<Record<MemoryKind, boolean>>>({});
  const limits = useQuery({ queryKey: ["hermes", "memoryLimits"], queryFn: () => invoke<any>("get_hermes_memory_limits"), staleTime: 60_000, retry: false });
  const dir = useQuery({ queryKey: ["hermes", "configDir"], queryFn: () => invoke<string>("get_config_dir", { app: "hermes" }), staleTime: 60_000, retry: false });
  useEffect(() => () => memoryDrafts.reset(), []);
  const kind = d.active;
  useEffect(() => {
    if (memoryDrafts.get().draft[kind] !== undefined) return;
    let live = true;
    invoke<string>("get_hermes_memory", { kind }).then(
      (text) => {
        if (!live || memoryDrafts.get().draft[kind] !== undefined) return;
        const s = memoryDrafts.get();
        memoryDrafts.set({ draft: { ...s.draft, [kind]: text ?? "" }, saved: { ...s.saved, [kind]: text ?? "" } });
      },
      () => live && setReadFailed((f) => ({ ...f, [kind]: true })),
    );
    return () => {
      live = false;
    };
  }, [kind]);

  const name = t(`hermes.memory.kind.${kind}.name`);
  const file = MEMORY_FILES[kind];
  const enabled = limits.data?.[`${kind}Enabled`] !== false;
  const limit = typeof limits.data?.[kind] === "number" ? limits.data[kind] : MEMORY_DEFAULT_LIMITS[kind];
  const text = d.draft[kind];
  const meter = memoryMeter(text ?? "", limit);
  const changed = memoryDrafts.changed(kind);

  const toggle = async (on: boolean) => {
    try {
      await invoke("set_hermes_memory_enabled", { kind, enabled: on });
      toast.success(t(on ? "hermes.memory.enabled" : "hermes.memory.disabled", { name }));
    } catch (e) {
      toast.error(t("hermes.memory.toggleFailed"), { description: errorText(e) });
    }
    await qc.invalidateQueries({ queryKey: ["hermes", "memoryLimits"] });
  };
  const save = async () => {
    if (!changed) return void toast.info(t("hermes.memory.noChanges"));
    const content = d.draft[kind] ?? "";
    setSaving(true);
    try {
      await invoke("set_hermes_memory", { kind, content });
      memoryDrafts.set({ saved: { ...memoryDrafts.get().saved, [kind]: content } });
      toast.success(t("hermes.memory.saved"));
    } catch (e) {
      toast.error(t("hermes.memory.saveFailed"), { description: errorText(e) });
    } finally {
      setSaving(false);
    }
  };
  const openWebUi = () => openHermesWebUi("/config", t, confirm);
  const toneText = meter.tone === "error" ? "text-red-600" : meter.tone === "warning" ? "text-amber-600" : "text-zinc-500";
  const toneBar = meter.tone === "error" ? "bg-red-500" : meter.tone === "warning" ? "bg-amber-500" : "bg-sky-500";
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="hermes-memory">
      <Header title={t("hermes.memory.title")}>
        <button className="btn btn-sm btn-primary" disabled={saving} aria-disabled={!changed} title={changed ? undefined : t("hermes.memory.noChanges")} onClick={() => void save()}>
          {saving ? t("workspace.saving") : t("common.save")}
        </button>
      </Header>
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        <div role="tablist" aria-label={t("hermes.memory.files")} className="mb-3 flex items-center gap-1">
          {KINDS.map((k) => (
            <button key={k} role="tab" aria-selected={k === kind} className={`btn btn-sm ${k === kind ? "btn-primary" : ""}`} onClick={() => memoryDrafts.set({ active: k })}>
              {t(`hermes.memory.kind.${k}.name`)} ({MEMORY_FILES[k]})
              {memoryDrafts.changed(k) && <span className="ml-1 inline-block h-2 w-2 rounded-full bg-amber-500" role="img" aria-label={t("hermes.memory.unsaved")} />}
            </button>
          ))}
          <div className="flex-1" />
          <button className="btn btn-sm" onClick={() => void openWebUi()}>{t("hermes.memory.adjustLimits")}</button>
        </div>
        <div className="mb-2 flex items-center gap-3 text-sm">
          <label className="flex items-center gap-2">
            <input type="checkbox" role="switch" checked={enabled} onChange={(e) => void toggle(e.target.checked)} aria-label={t("hermes.memory.enable", { name })} />
            {t("hermes.memory.enable", { name })}
          </label>
          <HelpMark className="" title={t("hermes.memory.helpBody", { desc: t(`hermes.memory.kind.${kind}.desc`), rule: t("hermes.memory.rule") })} aria-label={t("hermes.memory.helpTitle", { name })} role="img" />
          <span className="font-mono text-xs text-zinc-500" data-testid="memory-path">
            {enabled ? hermesMemoryPath(dir.data, file) : t("hermes.memory.skipped")}
          </span>
        </div>
        {readFailed[kind] && text === undefined ? (
          <p className="text-sm text-red-600">{t("hermes.memory.readFailed")}</p>
        ) : (
          <textarea
            className="input h-72 w-full font-mono text-sm"
            aria-label={t("hermes.memory.contentLabel", { name, file })}
            disabled={text === undefined}
            placeholder={text === undefined ? t("common.loading") : t(`hermes.memory.kind.${kind}.placeholder`)}
            value={text ?? ""}
            onChange={(e) => memoryDrafts.set({ draft: { ...memoryDrafts.get().draft, [kind]: e.target.value } })}
          />
        )}
        <div className="mt-2" role="meter" aria-label={t("hermes.memory.remainingLabel")} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(meter.percent)}>
          <div className="h-1.5 w-full rounded bg-zinc-200 dark:bg-zinc-800">
            <div className={`h-1.5 rounded ${toneBar}`} style={{ width: `${meter.percent}%` }} />
          </div>
          <p className={`mt-1 text-xs ${toneText}`} data-testid="memory-meter">
            {meter.over > 0 ? t("hermes.memory.over", { over: meter.over }) : t("hermes.memory.remaining", { remaining: meter.remaining, limit })}
          </p>
        </div>
      </div>
    </div>
  );
}
