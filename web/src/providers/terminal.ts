// The remembered choices of the open-terminal dialog: recent folders (at most five, newest
// first, no repeats) and, per tool, the skip-permissions flag and the extra arguments.
import { readStored, writeStored } from "../shell/storage";
import type { Provider } from "../lib/api/types";
import { isOfficialLike, needsRoutingReason } from "./logic";

const RECENT = "tallowby:terminal:recent-dirs";
const SKIP = "tallowby:terminal:skip-permissions:";
const EXTRA = "tallowby:terminal:extra-args:";

export function readRecentDirs(): string[] {
  try {
    const v = JSON.parse(readStored(RECENT) ?? "[]");
    return Array.isArray(v) ? v.filter((x) => typeof x === "string" && x !== "") : [];
  } catch {
    return [];
  }
}

export function rememberDir(dir: string, current = readRecentDirs()): string[] {
  const next = [dir, ...current.filter((d) => d !== dir)].slice(0, 5);
  writeStored(RECENT, JSON.stringify(next));
  return next;
}

export function forgetDir(dir: string): string[] {
  const next = readRecentDirs().filter((d) => d !== dir);
  writeStored(RECENT, JSON.stringify(next));
  return next;
}

export const readSkip = (app: string) => readStored(SKIP + app) === "1";
export const writeSkip = (app: string, on: boolean) => writeStored(SKIP + app, on ? "1" : null);
export const readExtra = (app: string) => readStored(EXTRA + app) ?? "";
export const writeExtra = (app: string, text: string) => writeStored(EXTRA + app, text === "" ? null : text);

export const SKIP_FLAG: Record<string, string> = {
  codex: "--dangerously-bypass-approvals-and-sandbox",
  grokbuild: "--always-approve",
  copilot: "--allow-all",
};
export const TERMINAL_APP_NAMES: Record<string, string> = {
  claude: "Claude Code", codex: "Codex", agy: "Antigravity CLI", grokbuild: "Grok Build", copilot: "GitHub Copilot CLI",
};

const tomlSetsBaseUrl = (p: Provider) =>
  typeof p.settingsConfig?.config === "string" && /^base_url\s*=/m.test(p.settingsConfig.config);

// Whether the card offers the terminal button at all, and why it is disabled.
export function terminalOffer(app: string, p: Provider, isCurrent: boolean, added: boolean):
  { offered: boolean; disabledKey?: string; isolated: boolean } {
  const official = isOfficialLike(app, p);
  const routed = needsRoutingReason(app, p) !== null;
  let offered = false;
  if (app === "claude" || app === "agy") offered = true;
  else if (app === "grokbuild") offered = isCurrent;
  else if (app === "codex") offered = isCurrent || routed || (!official && tomlSetsBaseUrl(p));
  else if (app === "copilot") offered = !(p.category === "official");
  if (!offered) return { offered, isolated: false };
  let disabledKey: string | undefined;
  if ((app === "claude" || app === "codex") && routed) disabledKey = "provider.terminal.needsRouting";
  else if (app === "copilot" && !added) disabledKey = "provider.terminal.addFirst";
  const env = (p.settingsConfig?.env ?? {}) as Record<string, string>;
  const isolated =
    app === "codex" ? !official && tomlSetsBaseUrl(p)
    : app === "copilot" ? true
    : app === "agy" ? !official && !!env.GEMINI_API_KEY
    : app === "claude" ? (official && p.meta?.authBinding?.authProvider === "claude_official") ||
        (!!env.ANTHROPIC_BASE_URL && !!(env.ANTHROPIC_AUTH_TOKEN || env.ANTHROPIC_API_KEY))
    : false;
  return { offered, disabledKey, isolated };
}

// A folder shown as its last part with its parent beneath.
export function splitFolder(path: string): { name: string; parent: string } {
  const trimmed = path.replace(/\/+$/, "") || "/";
  const i = trimmed.lastIndexOf("/");
  if (i <= 0) return { name: trimmed === "/" ? "/" : trimmed.slice(i + 1), parent: i === 0 && trimmed !== "/" ? "/" : "" };
  return { name: trimmed.slice(i + 1), parent: trimmed.slice(0, i) };
}
