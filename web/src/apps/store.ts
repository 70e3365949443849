// The tools' page state, one store for the whole interface (the Apps page and the settings view
// read the same): cached versions with the time of the last full check, failed probes and their
// one retry, the newest request per tool, busy tools with their progress, the installation
// reports, and the running batch action.
import { useSyncExternalStore } from "react";
import { invoke, listen } from "../shell/bridge";
import { errorText } from "../lib/api/errors";
import { isNewerVersion } from "../app/updates";
import {
  PROBE_RETRY_MS, TOOL_KEYS, toolsToCheck,
  type Action, type FailedProbe, type InstallReport, type ToolKey, type ToolVersion,
} from "./logic";

export interface Progress {
  stage: "queued" | "running";
  startedAt: number;
  line?: string;
}

export interface ToolsState {
  versions: Partial<Record<ToolKey, ToolVersion>>;
  lastFullCheck: number | null;
  failed: Partial<Record<ToolKey, FailedProbe>>;
  pending: Partial<Record<ToolKey, boolean>>;
  busy: Partial<Record<ToolKey, Action>>;
  progress: Partial<Record<ToolKey, Progress>>;
  reports: Partial<Record<ToolKey, InstallReport>>;
  batch: Action | null;
  checking: boolean;
}

const initial = (): ToolsState => ({
  versions: {}, lastFullCheck: null, failed: {}, pending: {}, busy: {}, progress: {}, reports: {}, batch: null, checking: false,
});

let state: ToolsState = initial();
const listeners = new Set<() => void>();
const versionGen: Partial<Record<ToolKey, number>> = {};
const reportGen: Partial<Record<ToolKey, number>> = {};
let fullCheck: Promise<void> | null = null;
let listedOnce = false;
let progressOff: Promise<() => void> | null = null;
const retryTimers = new Map<ToolKey, ReturnType<typeof setTimeout>>();

function set(patch: Partial<ToolsState> | ((s: ToolsState) => Partial<ToolsState>)) {
  state = { ...state, ...(typeof patch === "function" ? patch(state) : patch) };
  listeners.forEach((l) => l());
}

export const toolsStore = {
  get: () => state,
  subscribe(fn: () => void) {
    listeners.add(fn);
    return () => listeners.delete(fn);
  },
  set,
  // Back to the start (tests).
  reset() {
    retryTimers.forEach((t) => clearTimeout(t));
    retryTimers.clear();
    for (const k of Object.keys(versionGen)) delete versionGen[k as ToolKey];
    for (const k of Object.keys(reportGen)) delete reportGen[k as ToolKey];
    fullCheck = null;
    listedOnce = false;
    startupChecked = false;
    void progressOff?.then((off) => off(), () => undefined);
    progressOff = null;
    state = initial();
    listeners.forEach((l) => l());
  },
};

export function useToolsState(): ToolsState {
  return useSyncExternalStore(toolsStore.subscribe, toolsStore.get);
}

const isVisible = () => typeof document === "undefined" || document.visibilityState !== "hidden";

// ---- installation reports ------------------------------------------------------------------------

// Reports carry a generation per tool: an older answer never replaces a newer one, and a tool
// without installations loses its report.
export function applyReports(reports: InstallReport[], gens: Partial<Record<ToolKey, number>>) {
  set((s) => {
    const next = { ...s.reports };
    for (const r of reports) {
      const tool = r.tool as ToolKey;
      if (gens[tool] !== undefined && gens[tool] !== reportGen[tool]) continue;
      if (!r.installs || r.installs.length === 0) delete next[tool];
      else next[tool] = { ...r };
    }
    return { reports: next };
  });
}

function nextGens(tools: readonly ToolKey[]) {
  const gens: Partial<Record<ToolKey, number>> = {};
  for (const t of tools) gens[t] = reportGen[t] = (reportGen[t] ?? 0) + 1;
  return gens;
}

export async function listInstallations(tools: readonly ToolKey[]): Promise<void> {
  if (tools.length === 0) return;
  const gens = nextGens(tools);
  try {
    const reports = await invoke<InstallReport[]>("list_tool_installations", { tools });
    applyReports(Array.isArray(reports) ? reports : [], gens);
  } catch (e) {
    console.warn("[apps] listing installations failed", errorText(e));
  }
}

export async function probeInstallations(tools: readonly ToolKey[]): Promise<InstallReport[]> {
  if (tools.length === 0) return [];
  const gens = nextGens(tools);
  const reports = await invoke<InstallReport[]>("probe_tool_installations", { tools });
  const list = Array.isArray(reports) ? reports : [];
  applyReports(list, gens);
  return list;
}

// ---- versions --------------------------------------------------------------------------------------

// Asks one tool for its version. Only the answer to the newest request counts; a tool without
// a version is a failed probe, retried once 2 s later while the page is visible.
export async function probeVersion(tool: ToolKey, opts: { retry?: boolean } = {}): Promise<ToolVersion | null> {
  const gen = (versionGen[tool] = (versionGen[tool] ?? 0) + 1);
  set((s) => ({ pending: { ...s.pending, [tool]: true } }));
  let answer: ToolVersion | null = null;
  let error: string | null = null;
  try {
    const list = await invoke<ToolVersion[]>("get_tool_versions", { tools: [tool] });
    answer = (Array.isArray(list) ? list.find((v) => v?.name === tool) ?? list[0] : null) ?? null;
  } catch (e) {
    error = errorText(e);
  }
  if (versionGen[tool] !== gen) return null;
  const before = state.versions[tool];
  const hadFailed = !!state.failed[tool];
  const now = Date.now();
  const got: ToolVersion = answer ?? { name: tool, version: null, error, checkFailed: error !== null };
  set((s) => {
    const pending = { ...s.pending };
    delete pending[tool];
    const failed = { ...s.failed };
    if (got.version) delete failed[tool];
    else failed[tool] = { at: now, retried: !!opts.retry };
    return { pending, failed, versions: { ...s.versions, [tool]: got } };
  });
  if (!got.version && !opts.retry) {
    clearTimeout(retryTimers.get(tool));
    retryTimers.set(
      tool,
      setTimeout(() => {
        retryTimers.delete(tool);
        if (isVisible() && !state.busy[tool]) void probeVersion(tool, { retry: true });
      }, PROBE_RETRY_MS),
    );
  }
  const gained = !!got.version && (hadFailed || !before?.version);
  const lost = !got.version && !!before?.version && !!state.reports[tool];
  const opencodeUpdate = tool === "opencode" && isNewerVersion(got.latest_version, got.version);
  if (before !== undefined && (gained || lost || opencodeUpdate)) void listInstallations([tool]);
  return got;
}

// One check at a time; a caller during a running check waits for it.
export function checkVersions(opts: { force?: boolean; tools?: readonly ToolKey[] } = {}): Promise<void> {
  if (fullCheck) return fullCheck;
  const tools = opts.tools ?? TOOL_KEYS;
  const run = (async () => {
    set({ checking: true });
    try {
      const due = toolsToCheck({
        tools, now: Date.now(), force: !!opts.force, busy: state.busy, versions: state.versions, failed: state.failed, lastFullCheck: state.lastFullCheck,
      });
      const listing = !listedOnce || opts.force ? listInstallations(tools) : Promise.resolve();
      listedOnce = true;
      await Promise.all([listing, ...due.map((t) => probeVersion(t))]);
      if (due.length > 0) set({ lastFullCheck: Date.now() });
    } finally {
      fullCheck = null;
      set({ checking: false });
    }
  })();
  fullCheck = run;
  return run;
}

// ---- busy tools and progress -----------------------------------------------------------------------

export function markBusy(tools: readonly ToolKey[], action: Action) {
  set((s) => {
    const busy = { ...s.busy };
    for (const t of tools) busy[t] = action;
    return { busy };
  });
}

export function release(tools: readonly ToolKey[]) {
  set((s) => {
    const busy = { ...s.busy };
    const progress = { ...s.progress };
    for (const t of tools) {
      delete busy[t];
      delete progress[t];
    }
    return { busy, progress };
  });
}

// The progress event: "queued" marks a busy tool queued; "running", or any other stage while the
// tool is not running yet, marks it running from now with the line; otherwise a non-empty line
// replaces the shown one. Tools not marked busy are ignored.
export function applyProgress(payload: unknown) {
  const p = payload as { tools?: unknown; stage?: unknown; line?: unknown } | null;
  if (!p || !Array.isArray(p.tools)) return;
  const now = Date.now();
  const line = typeof p.line === "string" && p.line !== "" ? p.line : undefined;
  set((s) => {
    const progress = { ...s.progress };
    for (const tool of p.tools as ToolKey[]) {
      if (!s.busy[tool]) continue;
      const cur = progress[tool];
      if (p.stage === "queued") progress[tool] = { stage: "queued", startedAt: now };
      else if (p.stage === "running" || cur?.stage !== "running") progress[tool] = { stage: "running", startedAt: now, line };
      else if (line) progress[tool] = { ...cur, line };
    }
    return { progress };
  });
}

// Subscribed once, on first use; a failed subscription is tried again on the next use.
export function listenProgress(): Promise<unknown> {
  if (!progressOff) {
    progressOff = listen("tool-lifecycle-progress", applyProgress);
    progressOff.catch((e) => {
      console.warn("[useToolManagement] Failed to listen for progress", e);
      progressOff = null;
    });
  }
  return progressOff.catch(() => undefined);
}

// The start-up check when the settings ask for it: once per run of the interface.
let startupChecked = false;
export function startupCheck(tools: readonly ToolKey[]) {
  if (startupChecked) return;
  startupChecked = true;
  void checkVersions({ tools });
}
