// Pure rules of the Apps page: the managed tools and their keys, which tools a version check
// covers, when a tool can be updated, the outcome and summary of an action, the manual install
// and uninstall scripts, and the sidebar order and visibility changes.
import { isNewerVersion } from "../app/updates";
import type { AppId } from "../app/tools";

export const TOOL_KEYS = [
  "claude", "codex", "gemini", "grok", "opencode", "openclaw", "hermes", "pi", "mcode", "kimi", "dsh", "agy",
  "omp", "copilot", "codebuddy", "qoder", "qodercn",
] as const;
export type ToolKey = (typeof TOOL_KEYS)[number];
export type QoderEdition = "global" | "cn";

export const TOOL_LABELS: Record<ToolKey, string> = {
  claude: "Claude Code", codex: "Codex", gemini: "Gemini CLI", grok: "Grok Build", opencode: "OpenCode", openclaw: "OpenClaw",
  hermes: "Hermes", pi: "Pi", mcode: "MiniMax Code", kimi: "Kimi Code", dsh: "DeepSeek Harness", agy: "Antigravity CLI",
  omp: "Oh My Pi", copilot: "GitHub Copilot CLI", codebuddy: "CodeBuddy", qoder: "Qoder", qodercn: "Qoder",
};

export function toolApp(tool: ToolKey): AppId {
  if (tool === "grok") return "grokbuild";
  if (tool === "qodercn") return "qoder";
  return tool as AppId;
}

export function appTool(app: AppId, edition: QoderEdition): ToolKey | null {
  if (app === "grokbuild") return "grok";
  if (app === "qoder") return edition === "cn" ? "qodercn" : "qoder";
  return (TOOL_KEYS as readonly string[]).includes(app) ? (app as ToolKey) : null;
}

// The tools the page shows: every managed tool with only the chosen Qoder edition.
export function shownTools(edition: QoderEdition): ToolKey[] {
  return TOOL_KEYS.filter((k) => (k === "qoder" ? edition === "global" : k === "qodercn" ? edition === "cn" : true));
}

// ---- records from the back end -----------------------------------------------------------------

export interface ToolVersion {
  name: string;
  version?: string | null;
  latest_version?: string | null;
  error?: string | null;
  env_type?: string;
  installed_but_broken?: boolean;
  update_blocked_by_node?: { required: string; current: string } | null;
  // Set here when the version request itself failed.
  checkFailed?: boolean;
}

export interface Install {
  path: string;
  source?: string;
  is_path_default?: boolean;
  version?: string | null;
  runnable?: boolean;
  error?: string | null;
}

export interface InstallReport {
  tool: string;
  installs: Install[];
  is_conflict?: boolean;
  is_wsl?: boolean;
  unmanaged?: boolean;
  needs_confirmation?: boolean;
  command?: string;
}

export type Action = "install" | "update" | "uninstall";

// ---- version checks ----------------------------------------------------------------------------

export const FULL_CHECK_AGE_MS = 10 * 60 * 1000;
export const FAILED_PROBE_AGE_MS = 30 * 1000;
export const PROBE_RETRY_MS = 2000;

export interface FailedProbe {
  at: number;
  retried: boolean;
}

// Which tools a check covers: a forced check every tool not busy; otherwise those without a
// cached version, all of them when the last full check is 10 minutes old, and those whose last
// probe failed 30 s ago or earlier.
export function toolsToCheck(opts: {
  tools: readonly ToolKey[];
  now: number;
  force: boolean;
  busy: Partial<Record<string, Action>>;
  versions: Partial<Record<string, ToolVersion>>;
  failed: Partial<Record<string, FailedProbe>>;
  lastFullCheck: number | null;
}): ToolKey[] {
  const { now } = opts;
  const stale = opts.lastFullCheck === null || now - opts.lastFullCheck >= FULL_CHECK_AGE_MS;
  return opts.tools.filter((tool) => {
    if (opts.busy[tool]) return false;
    if (opts.force || stale) return true;
    const failed = opts.failed[tool];
    if (failed) return now - failed.at >= FAILED_PROBE_AGE_MS;
    return !opts.versions[tool];
  });
}

export function defaultInstall(report: InstallReport | undefined): Install | undefined {
  if (!report) return undefined;
  return report.installs.find((i) => i.is_path_default) ?? report.installs[0];
}

// The OpenCode CLI that comes with OpenCode Desktop is updated with the desktop app.
export function bundledWithDesktop(tool: string, report: InstallReport | undefined): boolean {
  return tool === "opencode" && defaultInstall(report)?.source === "desktop";
}

export function isUpdatable(
  tool: ToolKey,
  v: ToolVersion | undefined,
  opts: { busy: boolean; report?: InstallReport; edition: QoderEdition },
): boolean {
  if (!v?.version || !isNewerVersion(v.latest_version, v.version)) return false;
  if (opts.busy || v.update_blocked_by_node) return false;
  if (bundledWithDesktop(tool, opts.report)) return false;
  if (tool === "qoder" && opts.edition !== "global") return false;
  if (tool === "qodercn" && opts.edition !== "cn") return false;
  return true;
}

// ---- actions -----------------------------------------------------------------------------------

export const ACTION_IN_PROGRESS = "TOOL_ACTION_IN_PROGRESS";

// npm's "EEXIST" failure names the file that is in the way.
export function existingFilePath(text: string): string | null {
  if (!/EEXIST|file already exists/i.test(text)) return null;
  const m = text.match(/(?:File exists|file already exists)[:\s]+(?:at\s+)?['"]?([^\s'"]+)/i) ?? text.match(/\bpath\s+['"]?([^\s'"]+)/i);
  return m ? m[1] : null;
}

export type Problem =
  | { kind: "failed"; detail: string }
  | { kind: "unchanged"; version: string; latest: string }
  | { kind: "notRunnable" }
  | { kind: "unverified" };

export interface Outcome {
  tool: ToolKey;
  ok: boolean;
  // A soft problem: the command ran, but the result is not what was asked for.
  soft: boolean;
  problem?: Problem;
  note?: "othersRemain";
}

// What happened to one tool, from the versions before and after the action.
export function judgeOutcome(
  tool: ToolKey,
  action: Action,
  before: ToolVersion | undefined,
  after: ToolVersion | undefined | null,
  error: string | null,
): Outcome {
  if (error !== null) return { tool, ok: false, soft: false, problem: { kind: "failed", detail: error } };
  if (action === "uninstall") {
    if (after === null) return { tool, ok: false, soft: true, problem: { kind: "unverified" } };
    if (after?.version) return { tool, ok: true, soft: false, note: "othersRemain" };
    return { tool, ok: true, soft: false };
  }
  if (!after?.version) return { tool, ok: false, soft: true, problem: { kind: "notRunnable" } };
  if (action === "update" && before?.version && after.version === before.version) {
    const latest = after.latest_version ?? before.latest_version;
    if (latest && isNewerVersion(latest, after.version))
      return { tool, ok: false, soft: true, problem: { kind: "unchanged", version: after.version, latest } };
  }
  return { tool, ok: true, soft: false };
}

export type Summary =
  | { tone: "success"; key: "completed"; values: { count: number } }
  | { tone: "warning"; key: "softUninstall" | "softUnchanged" | "softNotRunnable" }
  | { tone: "error"; key: "uninstallFailed" | "actionFailed" }
  | { tone: "error"; key: "mixed"; values: { succeeded: number; failed: number } };

export function summarize(action: Action, outcomes: Outcome[]): Summary | null {
  if (outcomes.length === 0) return null;
  const good = outcomes.filter((o) => o.ok).length;
  if (good === outcomes.length) return { tone: "success", key: "completed", values: { count: good } };
  if (good > 0) return { tone: "error", key: "mixed", values: { succeeded: good, failed: outcomes.length - good } };
  if (outcomes.every((o) => o.soft)) {
    if (action === "uninstall") return { tone: "warning", key: "softUninstall" };
    if (outcomes.some((o) => o.problem?.kind === "unchanged")) return { tone: "warning", key: "softUnchanged" };
    return { tone: "warning", key: "softNotRunnable" };
  }
  return { tone: "error", key: action === "uninstall" ? "uninstallFailed" : "actionFailed" };
}

const lastLine = (text: string) => text.trim().split(/\r?\n/).filter((l) => l.trim()).pop() ?? text.trim();

// The description under the summary: several tools give one line per problem ("label: last
// line of the detail"), one tool its first detail.
export function summaryDescription(details: { label: string; detail: string }[], several: boolean): string | undefined {
  if (details.length === 0) return undefined;
  if (!several) return details[0].detail;
  return details.map((d) => `${d.label}: ${lastLine(d.detail)}`).join("\n");
}

// ---- manual commands ---------------------------------------------------------------------------

// The vendors' published install scripts (the same addresses the back end runs).
export const INSTALL_SCRIPTS: Partial<Record<ToolKey, string>> = {
  claude: "https://claude.ai/install.sh",
  grok: "https://x.ai/cli/install.sh",
  opencode: "https://opencode.ai/install",
  hermes: "https://raw.githubusercontent.com/NousResearch/hermes-agent/main/scripts/install.sh",
  mcode: "https://code.minimax.io/install.sh",
  kimi: "https://code.kimi.com/install.sh",
  agy: "https://antigravity.google/cli/install.sh",
  qoder: "https://qoder.com/install",
  qodercn: "https://qoder.cn/install",
};

// The npm packages, with the extra install arguments the back end passes.
export const NPM_PACKAGES: Partial<Record<ToolKey, { name: string; args?: string }>> = {
  claude: { name: "@anthropic-ai/claude-code", args: "--ignore-scripts=false --include=optional --allow-scripts=@anthropic-ai/claude-code" },
  codex: { name: "@openai/codex" },
  gemini: { name: "@google/gemini-cli" },
  grok: { name: "@xai-official/grok", args: "--ignore-scripts=false --include=optional --allow-scripts=@xai-official/grok" },
  opencode: { name: "opencode-ai", args: "--ignore-scripts=false --include=optional --allow-scripts=opencode-ai" },
  openclaw: { name: "openclaw" },
  pi: { name: "@earendil-works/pi-coding-agent" },
  mcode: { name: "@minimax-ai/code", args: "--ignore-scripts=false --include=optional \"--allow-scripts=@minimax-ai/code,better-sqlite3\"" },
  kimi: { name: "@moonshot-ai/kimi-code" },
  dsh: { name: "@deepseek-ai/dsh", args: "--engine-strict" },
  omp: { name: "@oh-my-pi/pi-coding-agent" },
  copilot: { name: "@github/copilot" },
  codebuddy: { name: "@tencent-ai/codebuddy-code" },
  qoder: { name: "@qoder-ai/qodercli" },
  qodercn: { name: "@qodercn-ai/qoderclicn" },
};

const NPM_FALLBACK: ToolKey[] = ["claude", "opencode", "mcode"];
const NPM_ONLY: ToolKey[] = ["codex", "gemini", "openclaw", "pi", "dsh", "copilot", "codebuddy"];

export function npmInstallLine(tool: ToolKey): string | null {
  const p = NPM_PACKAGES[tool];
  return p ? `npm i -g ${p.name}@latest${p.args ? " " + p.args : ""}` : null;
}

function scriptLine(url: string, extra = ""): string {
  return `tmp="$(mktemp)" && curl -fsSL --proto '=https' ${url} -o "$tmp" && bash "$tmp"${extra}; status=$?; rm -f "$tmp"; (exit $status)`;
}

// How a tool is installed by hand: its install script, npm, or Bun.
export function installHint(tool: ToolKey): "script" | "scriptOrNpm" | "npm" | "bun" {
  if (tool === "omp") return "bun";
  if (NPM_FALLBACK.includes(tool)) return "scriptOrNpm";
  if (NPM_ONLY.includes(tool) || !INSTALL_SCRIPTS[tool]) return "npm";
  return "script";
}

export function manualInstallCommand(tool: ToolKey): string {
  if (tool === "omp") return `bun install -g ${NPM_PACKAGES.omp!.name}`;
  const url = INSTALL_SCRIPTS[tool];
  const npm = npmInstallLine(tool);
  if (NPM_ONLY.includes(tool) || !url) return npm ?? "";
  const script = scriptLine(url, tool === "qoder" || tool === "qodercn" ? " --force" : "");
  return NPM_FALLBACK.includes(tool) && npm ? `${script} || ${npm}` : script;
}

// One commented section per tool, the chosen Qoder edition's installer last.
export function manualInstallScript(tools: readonly ToolKey[]): string {
  const qoder = tools.filter((t) => t === "qoder" || t === "qodercn");
  const rest = tools.filter((t) => t !== "qoder" && t !== "qodercn");
  return [...rest, ...qoder].map((t) => `# ${TOOL_LABELS[t]}\n${manualInstallCommand(t)}`).join("\n\n") + "\n";
}

export function manualUninstallScript(tools: readonly ToolKey[]): string {
  return (
    tools
      .map((t) => {
        const lines = [`# ${TOOL_LABELS[t]}`];
        const p = NPM_PACKAGES[t];
        if (t === "omp") lines.push("# Bun", `bun remove -g ${p!.name}`);
        if (p) lines.push("# npm", `npm uninstall -g ${p.name}`);
        if (INSTALL_SCRIPTS[t] && !NPM_ONLY.includes(t)) {
          const cmd = t === "qoder" ? "qodercli" : t === "qodercn" ? "qoderclicn" : t;
          lines.push("# install script", `rm -f "$(command -v ${cmd})"`);
        }
        return lines.join("\n");
      })
      .join("\n\n") + "\n"
  );
}

// ---- sidebar order and visibility ----------------------------------------------------------------

// The full order with `moved` placed where `target` is (before it when moving up, after it when
// moving down).
export function reorder(order: readonly AppId[], moved: AppId, target: AppId): AppId[] {
  const from = order.indexOf(moved);
  const to = order.indexOf(target);
  if (from < 0 || to < 0 || from === to) return [...order];
  const next = order.filter((a) => a !== moved);
  next.splice(to, 0, moved);
  return next;
}

// The visibility map after a switch, or null when the change would hide the last visible tool.
export function toggleVisible(
  order: readonly AppId[],
  visible: Record<string, boolean> | undefined,
  app: AppId,
  show: boolean,
): Record<string, boolean> | null {
  const next = { ...(visible ?? {}), [app]: show };
  if (!show && order.every((a) => next[a] === false)) return null;
  return next;
}

// ---- progress ------------------------------------------------------------------------------------

export function elapsedText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
