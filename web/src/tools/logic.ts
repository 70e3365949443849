// Pure rules of the OpenClaw and Hermes views: the workspace files, daily-memory names and
// sizes, the env, tools and agents sections as they are checked and saved, the model choices,
// and the Hermes memory paths and meters.
import { byteSize as formatSize } from "../lib/format";

export const WORKSPACE_FILES = [
  "AGENTS.md", "SOUL.md", "USER.md", "IDENTITY.md", "TOOLS.md", "MEMORY.md", "HEARTBEAT.md", "BOOTSTRAP.md", "BOOT.md",
] as const;

export function todayMemoryFile(now = new Date()): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}.md`;
}

// Sizes are written by the shared formatter, in the interface language.
export { formatSize };

// ---- env section -------------------------------------------------------------------------------

export type EnvCheck = { ok: true; env: Record<string, unknown> } | { ok: false; code: "OPENCLAW_ENV_EMPTY" | "OPENCLAW_ENV_INVALID_JSON" | "OPENCLAW_ENV_OBJECT_REQUIRED" };

export function parseEnvText(text: string): EnvCheck {
  if (text.trim() === "") return { ok: false, code: "OPENCLAW_ENV_EMPTY" };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, code: "OPENCLAW_ENV_INVALID_JSON" };
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return { ok: false, code: "OPENCLAW_ENV_OBJECT_REQUIRED" };
  return { ok: true, env: value as Record<string, unknown> };
}

export function envText(env: unknown): string {
  if (!env || typeof env !== "object" || Object.keys(env as object).length === 0) return "{}";
  return JSON.stringify(env, null, 2);
}

const ENV_CODES = ["OPENCLAW_ENV_EMPTY", "OPENCLAW_ENV_INVALID_JSON", "OPENCLAW_ENV_OBJECT_REQUIRED"] as const;
export function envErrorCode(text: string): (typeof ENV_CODES)[number] | null {
  return ENV_CODES.find((c) => text.includes(c)) ?? null;
}

// ---- tools section -----------------------------------------------------------------------------

export const TOOL_PROFILES = ["minimal", "coding", "messaging", "full"] as const;

export interface ToolsSection {
  profile?: string;
  allow?: string[];
  deny?: string[];
  [key: string]: unknown;
}

// The section to send: the loaded one with the chosen profile ("" removes it) and the non-blank
// rows of both lists, as typed.
export function buildToolsSection(loaded: ToolsSection | null | undefined, profile: string, allow: string[], deny: string[]): ToolsSection {
  const out: ToolsSection = { ...(loaded ?? {}) };
  if (profile === "") delete out.profile;
  else out.profile = profile;
  out.allow = allow.filter((r) => r.trim() !== "");
  out.deny = deny.filter((r) => r.trim() !== "");
  return out;
}

export const isSupportedProfile = (p: unknown) => typeof p === "string" && (TOOL_PROFILES as readonly string[]).includes(p);

// ---- agents defaults ---------------------------------------------------------------------------

export interface AgentsDefaults {
  model?: { primary?: string; fallbacks?: string[]; [k: string]: unknown };
  workspace?: string;
  timeoutSeconds?: number;
  timeout?: number;
  contextTokens?: number;
  maxConcurrent?: number;
  [key: string]: unknown;
}

export interface AgentsForm {
  primary: string;
  fallbacks: string[];
  workspace: string;
  timeout: string;
  contextTokens: string;
  maxConcurrent: string;
}

export function agentsForm(d: AgentsDefaults | null | undefined): AgentsForm {
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? String(v) : "");
  return {
    primary: typeof d?.model?.primary === "string" ? d.model.primary : "",
    fallbacks: Array.isArray(d?.model?.fallbacks) ? d!.model!.fallbacks!.filter((f) => typeof f === "string") : [],
    workspace: typeof d?.workspace === "string" ? d.workspace : "",
    timeout: num(d?.timeoutSeconds) || num(d?.timeout),
    contextTokens: num(d?.contextTokens),
    maxConcurrent: num(d?.maxConcurrent),
  };
}

export const hasLegacyTimeout = (d: AgentsDefaults | null | undefined) => typeof d?.timeout === "number" && typeof d?.timeoutSeconds !== "number";

export function buildAgentsDefaults(loaded: AgentsDefaults | null | undefined, f: AgentsForm): AgentsDefaults {
  const out: AgentsDefaults = { ...(loaded ?? {}) };
  const fallbacks = f.fallbacks.filter((x) => x !== "");
  if (f.primary) out.model = { primary: f.primary, ...(fallbacks.length > 0 ? { fallbacks } : {}) };
  else if (fallbacks.length > 0) out.model = { primary: "", fallbacks };
  const ws = f.workspace.trim();
  if (ws) out.workspace = ws;
  else delete out.workspace;
  const setNum = (key: "timeoutSeconds" | "contextTokens" | "maxConcurrent", text: string) => {
    const n = text.trim() === "" ? NaN : Number(text);
    if (Number.isFinite(n)) out[key] = n;
    else delete out[key];
  };
  setNum("timeoutSeconds", f.timeout);
  setNum("contextTokens", f.contextTokens);
  setNum("maxConcurrent", f.maxConcurrent);
  delete out.timeout;
  return out;
}

export interface ModelChoice {
  value: string;
  label: string;
}

// One choice per model of every OpenClaw provider whose settings hold a models list; the first
// occurrence of a value wins; sorted by label with Chinese collation.
export function modelChoices(providers: { id: string; name?: string; settingsConfig?: unknown }[]): ModelChoice[] {
  const seen = new Map<string, ModelChoice>();
  for (const p of providers) {
    let cfg: any = p.settingsConfig;
    if (typeof cfg === "string") {
      try {
        cfg = JSON.parse(cfg);
      } catch {
        continue;
      }
    }
    if (!cfg || !Array.isArray(cfg.models)) continue;
    for (const m of cfg.models) {
      if (!m || typeof m.id !== "string" || m.id === "") continue;
      const value = `${p.id}/${m.id}`;
      if (seen.has(value)) continue;
      seen.set(value, { value, label: `${p.name || p.id} / ${typeof m.name === "string" && m.name ? m.name : m.id}` });
    }
  }
  const collator = new Intl.Collator("zh-CN");
  return [...seen.values()].sort((a, b) => collator.compare(a.label, b.label));
}

// A fallback row offers the choices minus the default model and the other rows' values.
export function fallbackOptions(choices: ModelChoice[], primary: string, rows: string[], index: number): ModelChoice[] {
  const taken = new Set([primary, ...rows.filter((_, i) => i !== index)].filter(Boolean));
  return choices.filter((c) => !taken.has(c.value));
}

// ---- Hermes memory -----------------------------------------------------------------------------

export type MemoryKind = "memory" | "user";
export const MEMORY_FILES: Record<MemoryKind, string> = { memory: "MEMORY.md", user: "USER.md" };
export const MEMORY_DEFAULT_LIMITS: Record<MemoryKind, number> = { memory: 2200, user: 1375 };

// The home folder shown as "~"; "\" joins when the folder uses only backslashes.
export function hermesMemoryPath(configDir: string | null | undefined, file: string): string {
  let dir = configDir && configDir.trim() ? configDir : "~/.hermes";
  dir = dir.replace(/^\/(?:Users|home)\/[^/]+/, "~").replace(/^[A-Za-z]:\\Users\\[^\\]+/, "~");
  dir = dir.replace(/[\\/]+$/, "");
  const sep = dir.includes("\\") && !dir.includes("/") ? "\\" : "/";
  return [dir, "memories", file].join(sep);
}

export interface Meter {
  used: number;
  remaining: number;
  over: number;
  // The remaining share, 0 to 100.
  percent: number;
  tone: "normal" | "warning" | "error";
}

// Characters are UTF-16 code units, as the text's length.
export function memoryMeter(text: string, limit: number): Meter {
  const used = text.length;
  const remaining = Math.max(0, limit - used);
  const over = Math.max(0, used - limit);
  const percent = limit > 0 ? Math.min(100, Math.max(0, (remaining / limit) * 100)) : 0;
  const tone = over > 0 ? "error" : used > limit * 0.9 ? "warning" : "normal";
  return { used, remaining, over, percent, tone };
}
