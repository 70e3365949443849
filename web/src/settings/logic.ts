// Pure rules of the settings view: the language id, the tools' configuration folders and how
// their shown values are found, the record an auto-save or an explicit save sends, byte sizes
// and the Codex quota thresholds.
import { isSupportedLanguage, isTraditionalChineseTag, type LanguageId } from "../i18n/languages";
import type { Settings } from "../lib/api/types";
import { byteSize as formatBytes } from "../lib/format";

// ---- language ---------------------------------------------------------------------------------

export function normalizeLanguage(value: unknown): LanguageId {
  if (typeof value !== "string") return "zh";
  const v = value.toLowerCase().replace(/_/g, "-");
  if (isTraditionalChineseTag(v)) return "zh-TW";
  // Ids are compared case-insensitively: "zh-TW" is the one id with capitals.
  const exact = ["zh", "en", "de", "ja", "ko", "ru", "tr"].find((id) => id === v);
  return exact ? (exact as LanguageId) : "zh";
}

// The record's language, else the stored choice when it is one of ours (or any Chinese tag),
// else the interface's current language.
export function initialLanguage(recordValue: unknown, stored: string | null, current: string): LanguageId {
  if (typeof recordValue === "string" && recordValue.trim() !== "") return normalizeLanguage(recordValue);
  if (stored && (isSupportedLanguage(normalizeLanguage(stored)) && (normalizeLanguage(stored) !== "zh" || stored.toLowerCase().startsWith("zh"))))
    return normalizeLanguage(stored);
  return normalizeLanguage(current);
}

// ---- configuration folders --------------------------------------------------------------------

export interface ConfigDir {
  app: string;
  field: string;
  folder: string;
  live: boolean;
}

export const CONFIG_DIRS: ConfigDir[] = [
  { app: "claude", field: "claudeConfigDir", folder: ".claude", live: true },
  { app: "claude-desktop", field: "claudeDesktopConfigDir", folder: "", live: true },
  { app: "codex", field: "codexConfigDir", folder: ".codex", live: true },
  { app: "gemini", field: "geminiConfigDir", folder: ".gemini", live: true },
  { app: "grokbuild", field: "grokConfigDir", folder: ".grok", live: true },
  { app: "opencode", field: "opencodeConfigDir", folder: ".config/opencode", live: true },
  { app: "openclaw", field: "openclawConfigDir", folder: ".openclaw", live: true },
  { app: "hermes", field: "hermesConfigDir", folder: ".hermes", live: true },
  { app: "pi", field: "piConfigDir", folder: ".pi/agent", live: false },
  { app: "mcode", field: "mcodeConfigDir", folder: ".minimax", live: false },
  { app: "kimi", field: "kimiConfigDir", folder: ".kimi-code", live: false },
  { app: "dsh", field: "dshConfigDir", folder: ".dsh", live: false },
  { app: "agy", field: "agyConfigDir", folder: ".gemini", live: true },
  { app: "omp", field: "ompConfigDir", folder: ".omp/agent", live: false },
  { app: "copilot", field: "copilotConfigDir", folder: ".copilot", live: false },
  { app: "workbuddy", field: "workbuddyConfigDir", folder: ".workbuddy", live: true },
  { app: "codebuddy", field: "codebuddyConfigDir", folder: ".codebuddy", live: false },
  { app: "zcode", field: "zcodeConfigDir", folder: ".zcode", live: true },
  { app: "qoder", field: "qoderConfigDir", folder: ".qoder", live: false },
];

export const DIR_FIELDS = [...CONFIG_DIRS.map((d) => d.field), "qoderCnConfigDir"];

export function claudeDesktopFolder(home: string): string {
  if (home.includes("\\")) return "AppData/Local/Claude-3p/configLibrary";
  if (home.startsWith("/Users/")) return "Library/Application Support/Claude-3p/configLibrary";
  return ".config/Claude-3p/configLibrary";
}

// The Qoder edition: the record's, else Chinese interfaces use the cn one. The provider form
// derives it the same way.
export { qoderEdition } from "../providers/form/configFields";
export type QoderEdition = "cn" | "global";

// The unsaved folder edits after the Qoder edition changed: an edit of the old edition's field
// moves to the new edition's field, so the Qoder card keeps showing (and Save stores) what the
// user typed. Saved folders stay with their editions.
export function moveQoderEdit(edits: Record<string, string>, from: QoderEdition, to: QoderEdition): Record<string, string> {
  const a = dirOf("qoder", from, "").field;
  const b = dirOf("qoder", to, "").field;
  if (a === b || !(a in edits)) return edits;
  const next = { ...edits, [b]: edits[a] };
  delete next[a];
  return next;
}

// The field and default folder of a tool, with Qoder's edition taken into account.
export function dirOf(app: string, edition: QoderEdition, home: string): { field: string; folder: string } {
  if (app === "qoder") return edition === "cn" ? { field: "qoderCnConfigDir", folder: ".qoder-cn" } : { field: "qoderConfigDir", folder: ".qoder" };
  if (app === "claude-desktop") return { field: "claudeDesktopConfigDir", folder: claudeDesktopFolder(home) };
  const d = CONFIG_DIRS.find((x) => x.app === app)!;
  return { field: d.field, folder: d.folder };
}

// Joins keeping the base's separator style.
export function joinPath(base: string, tail: string): string {
  const sep = base.includes("\\") ? "\\" : "/";
  const b = base.replace(/[\\/]+$/, "");
  const t = tail.replace(/^[\\/]+/, "").replace(/[\\/]+/g, sep);
  if (!t) return b;
  return `${b}${sep}${t}`;
}

// The shown folder: the unsaved edit, the saved field, what the back end reports, the default.
export function shownDir(edit: string | undefined, saved: unknown, reported: string | undefined, home: string, folder: string): string {
  if (edit !== undefined) return edit;
  if (typeof saved === "string" && saved.trim() !== "") return saved;
  if (reported) return reported;
  return home ? joinPath(home, folder) : "";
}

// Trimmed directory fields; an empty one is left out.
export function normalizeDirs(record: Record<string, unknown>): Record<string, unknown> {
  const out = { ...record };
  for (const f of DIR_FIELDS) {
    const v = out[f];
    if (typeof v === "string" && v.trim() !== "") out[f] = v.trim();
    else delete out[f];
  }
  return out;
}

// Defaults for the fields the back end may leave out; folders trimmed; the language settled.
export function completeSettings(raw: Settings | null | undefined, language: LanguageId): Settings {
  const defaults = {
    showInTray: true, minimizeToTrayOnClose: true, useAppWindowControls: false, enableClaudePluginIntegration: false,
    silentStartup: false, skipClaudeOnboarding: false, preserveCodexOfficialAuthOnSwitch: false, unifyCodexSessionHistory: false,
    codexStackClassicTools: true,
  };
  const merged: Record<string, unknown> = { ...defaults };
  for (const [k, v] of Object.entries(raw ?? {})) if (v !== undefined && v !== null) merged[k] = v;
  return { ...normalizeDirs(merged), language } as Settings;
}

// A change as the view saves it: its folder fields trimmed, an emptied folder cleared. The
// record saved is the one stored right now with only these keys applied, so unsaved folder
// edits never ride along.
export function folderChange(change: Partial<Settings>): Partial<Settings> {
  const out: Record<string, unknown> = { ...change };
  for (const f of DIR_FIELDS) {
    if (!(f in out)) continue;
    const v = out[f];
    out[f] = typeof v === "string" && v.trim() !== "" ? v.trim() : undefined;
  }
  return out as Partial<Settings>;
}

// The directory fields an explicit save changes against the stored record (compared trimmed).
export function changedDirs(stored: Settings, edits: Record<string, string>): Record<string, string | undefined> {
  const out: Record<string, string | undefined> = {};
  for (const [field, value] of Object.entries(edits)) {
    const was = typeof stored[field] === "string" ? (stored[field] as string).trim() : "";
    if (value.trim() !== was) out[field] = value.trim() === "" ? undefined : value.trim();
  }
  return out;
}

// ---- byte sizes ---------------------------------------------------------------------------------

// Sizes are written by the shared formatter, in the interface language.
export { formatBytes };

// ---- Codex quota protection -----------------------------------------------------------------------

export interface QuotaProtection {
  enabled: boolean;
  fiveHourThreshold: number;
  weeklyThreshold: number;
}
export function quotaProtectionOf(s: Settings | undefined): QuotaProtection {
  const q = s?.codexQuotaProtection as Partial<QuotaProtection> | undefined;
  if (!q || typeof q !== "object") return { enabled: true, fiveHourThreshold: 95, weeklyThreshold: 98 };
  return {
    enabled: q.enabled !== false,
    fiveHourThreshold: typeof q.fiveHourThreshold === "number" ? q.fiveHourThreshold : 95,
    weeklyThreshold: typeof q.weeklyThreshold === "number" ? q.weeklyThreshold : 98,
  };
}

// A whole number from 1 to 99, else null.
export function parseThreshold(text: string): number | null {
  const v = text.trim();
  if (!/^\d+$/.test(v)) return null;
  const n = Number(v);
  return n >= 1 && n <= 99 ? n : null;
}

// ---- terminals --------------------------------------------------------------------------------

export const LINUX_TERMINALS: [string, string][] = [
  ["gnome-terminal", "GNOME Terminal"], ["konsole", "Konsole"], ["xfce4-terminal", "Xfce4 Terminal"], ["alacritty", "Alacritty"],
  ["kitty", "Kitty"], ["ghostty", "Ghostty"], ["ptyxis", "Ptyxis"], ["kgx", "GNOME Console"], ["terminator", "Terminator"],
  ["wezterm", "WezTerm"], ["foot", "foot"],
];

// Links leave the program only as http or https; the key names the refusal.
export function externalUrlProblem(url: string): "invalidUrl" | "unsupportedScheme" | null {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return "invalidUrl";
  }
  return u.protocol === "http:" || u.protocol === "https:" ? null : "unsupportedScheme";
}
