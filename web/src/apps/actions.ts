// Install, update and uninstall of a set of tools: busy marks, the update's installation probe
// with its skips and confirmations, one back-end run per tool, the version read afterwards, and
// the summary.
import { invoke } from "../shell/bridge";
import { errorText } from "../lib/api/errors";
import {
  ACTION_IN_PROGRESS, TOOL_LABELS, bundledWithDesktop, existingFilePath, judgeOutcome, summarize, summaryDescription,
  type Action, type InstallReport, type Outcome, type ToolKey, type ToolVersion,
} from "./logic";
import { markBusy, probeInstallations, probeVersion, release, toolsStore } from "./store";

type T = (key: string, values?: Record<string, unknown>) => string;

export interface ActionUi {
  t: T;
  info(title: string, description?: string): void;
  warning(title: string, description?: string): void;
  success(title: string, description?: string): void;
  error(title: string, description?: string): void;
  // The "Confirm upgrade target" dialog for these tools; true to go on.
  confirmUpgrade(reports: InstallReport[]): Promise<boolean>;
}

// Confirmations are answered one at a time, in the order they were asked for.
let confirmChain: Promise<unknown> = Promise.resolve();
function queued<R>(fn: () => Promise<R>): Promise<R> {
  const next = confirmChain.then(fn, fn);
  confirmChain = next.catch(() => undefined);
  return next;
}

function problemText(t: T, o: Outcome): string | null {
  const p = o.problem;
  if (!p) return o.note === "othersRemain" ? t("appsPage.othersRemain") : null;
  if (p.kind === "failed") {
    const path = existingFilePath(p.detail);
    return path ? t("appsPage.fileExists", { path }) : p.detail;
  }
  if (p.kind === "unchanged") return t("appsPage.stillOn", { version: p.version, latest: p.latest });
  if (p.kind === "notRunnable") return t("appsPage.notRunnable");
  return t("appsPage.unverified");
}

export async function runToolAction(tools: readonly ToolKey[], action: Action, ui: ActionUi, plan?: unknown): Promise<Outcome[]> {
  const { t } = ui;
  const todo = tools.filter((tool) => !toolsStore.get().busy[tool]);
  if (todo.length === 0) return [];
  markBusy(todo, action);
  toolsStore.set({ batch: action });
  try {
    let run: ToolKey[] = [...todo];
    if (action === "update") {
      let reports: InstallReport[] = [];
      try {
        reports = await probeInstallations(todo);
      } catch (e) {
        console.warn("[apps] probing before the update failed", errorText(e));
      }
      const byTool = new Map(reports.map((r) => [r.tool as ToolKey, r]));
      const skipped: string[] = [];
      const confirmable: InstallReport[] = [];
      run = [];
      for (const tool of todo) {
        const r = byTool.get(tool);
        const path = r?.installs.find((i) => i.is_path_default)?.path ?? r?.installs[0]?.path ?? "";
        if (bundledWithDesktop(tool, r)) skipped.push(`${TOOL_LABELS[tool]}: ${t("appsPage.bundledDesktop")}`);
        else if (r?.unmanaged) skipped.push(t("appsPage.unmanaged", { tool: TOOL_LABELS[tool], path }));
        else if (r?.needs_confirmation) confirmable.push(r);
        else run.push(tool);
      }
      const left = todo.filter((tool) => !run.includes(tool) && !confirmable.some((r) => r.tool === tool));
      release(left);
      if (skipped.length > 0) ui.warning(t("appsPage.skippedTitle"), skipped.join("\n"));
      if (confirmable.length > 0) {
        const ok = await queued(() => ui.confirmUpgrade(confirmable));
        const tools = confirmable.map((r) => r.tool as ToolKey);
        if (ok) run.push(...tools);
        else release(tools);
      }
    }
    const before = toolsStore.get().versions;
    const outcomes = await Promise.all(run.map((tool) => runOne(tool, action, before[tool], plan)));
    const counted = outcomes.filter((o): o is Outcome => o !== "busy");
    outcomes.forEach((o, i) => {
      if (o === "busy") ui.info(t("appsPage.stillRunningTitle"), t("appsPage.stillRunning", { tool: TOOL_LABELS[run[i]] }));
    });
    report(ui, action, counted);
    if (action !== "uninstall") {
      const done = counted.map((o) => o.tool);
      if (done.length > 0) void probeInstallations(done).catch(() => undefined);
    }
    return counted;
  } finally {
    release(todo);
    toolsStore.set({ batch: null });
  }
}

async function runOne(tool: ToolKey, action: Action, before: ToolVersion | undefined, plan: unknown): Promise<Outcome | "busy"> {
  let error: string | null = null;
  try {
    await invoke("run_tool_lifecycle_action", { tools: [tool], action, ...(action === "uninstall" && plan ? { uninstallPlan: plan } : {}) });
  } catch (e) {
    error = errorText(e);
    if (error.includes(ACTION_IN_PROGRESS)) return "busy";
  }
  const after = await probeVersion(tool).catch(() => null);
  // After an uninstall, a re-check that itself failed leaves the result unknown.
  return judgeOutcome(tool, action, before, action === "uninstall" && (!after || after.checkFailed) ? null : after, error);
}

function report(ui: ActionUi, action: Action, outcomes: Outcome[]) {
  const { t } = ui;
  const s = summarize(action, outcomes);
  if (!s) return;
  const actionLabel = t(`appsPage.action.${action}`);
  const details = outcomes
    .map((o) => ({ label: TOOL_LABELS[o.tool], detail: problemText(t, o) }))
    .filter((d): d is { label: string; detail: string } => !!d.detail);
  const description = summaryDescription(details, outcomes.length > 1);
  const title = t(`appsPage.summary.${s.key}`, { action: actionLabel, ...("values" in s ? s.values : {}) });
  if (s.tone === "success") ui.success(title, description);
  else if (s.tone === "warning") ui.warning(title, description);
  else ui.error(title, description);
}
