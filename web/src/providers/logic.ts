// Pure rules of the provider page: what a card is (official, needs routing, routable), search
// text, duplicate keys, the queue's sort indices and which links may be opened.
import type { Provider } from "../lib/api/types";

const env = (p: Provider) => (p.settingsConfig?.env ?? {}) as Record<string, unknown>;
const nonBlank = (v: unknown) => typeof v === "string" && v.trim() !== "";
const codexToml = (p: Provider) => (typeof p.settingsConfig?.config === "string" ? (p.settingsConfig.config as string) : "");
const MANAGED_OAUTH = ["github_copilot", "codex_oauth", "xai_oauth"];
const providerType = (p: Provider) => (p.meta?.providerType ?? p.providerType) as string | undefined;

export function isOfficialLike(app: string, p: Provider): boolean {
  if (app === "kimi") return providerType(p) === "kimi" && nonBlank(p.settingsConfig?.oauthKey ?? p.meta?.oauthKey);
  if (p.category === "official") return true;
  if (app === "copilot") return !p.meta?.copilotEndpoint;
  if (app === "claude") return !nonBlank(env(p).ANTHROPIC_BASE_URL);
  if (app === "codex") return !/^\s*base_url\s*=/m.test(codexToml(p)) && !nonBlank((p.settingsConfig?.auth as any)?.OPENAI_API_KEY);
  if (app === "gemini" || app === "agy") return !nonBlank(env(p).GEMINI_API_KEY) && !nonBlank(env(p).GOOGLE_GEMINI_BASE_URL);
  return false;
}

export function isCodexLogin(app: string, p: Provider): boolean {
  if (app !== "codex") return false;
  if (p.meta?.authBinding?.authProvider === "codex_oauth") return true;
  return p.category === "official" && !/^\s*base_url\s*=/m.test(codexToml(p)) && !nonBlank((p.settingsConfig?.auth as any)?.OPENAI_API_KEY);
}

const CHAT_ALIASES = ["chat", "chat_completions", "chat-completions", "openai_chat", "openai-chat", "openai_chat_completions"];
const ANTHROPIC_ALIASES = ["anthropic", "anthropic_messages", "anthropic-messages", "messages", "claude"];

// The wire_api of the active model provider table, else the top level, else the only table.
export function tomlWireApi(toml: string): string | undefined {
  const active = /^\s*model_provider\s*=\s*"([^"]+)"/m.exec(toml)?.[1];
  const tables = [...toml.matchAll(/^\s*\[model_providers\.("?)([^\]"]+)\1\]\s*$/gm)];
  const section = (start: number) => {
    const rest = toml.slice(start);
    const next = rest.search(/^\s*\[/m);
    return next < 0 ? rest : rest.slice(0, next);
  };
  const wire = (s: string) => /^\s*wire_api\s*=\s*"([^"]*)"/m.exec(s)?.[1];
  if (active) {
    const tb = tables.find((m) => m[2] === active);
    if (tb) {
      const w = wire(section(tb.index! + tb[0].length));
      if (w) return w;
    }
  }
  const top = wire(section(0).split(/^\s*\[/m)[0]);
  if (top) return top;
  if (tables.length === 1) return wire(section(tables[0].index! + tables[0][0].length));
  return undefined;
}

export function needsRoutingReason(app: string, p: Provider): string | null {
  if (isOfficialLike(app, p)) return null;
  const type = providerType(p);
  const fmt = p.meta?.apiFormat as string | undefined;
  if (app === "claude-desktop") {
    if (type && MANAGED_OAUTH.includes(type)) return "mode.reason.managedOauth";
    if (p.meta?.claudeDesktopMode === "proxy") return "mode.reason.desktopMapping";
    return null;
  }
  if (!["claude", "codex", "grokbuild"].includes(app)) return null;
  if (type && MANAGED_OAUTH.includes(type)) return app === "claude" && type === "github_copilot" ? "mode.reason.copilot" : "mode.reason.managedOauth";
  if (app === "claude") {
    if (p.meta?.isFullUrl === true) return "mode.reason.fullUrl";
    if (fmt && fmt !== "anthropic") return fmt === "openai_chat" ? "mode.reason.openaiChat" : fmt === "openai_responses" ? "mode.reason.openaiResponses" : "mode.reason.generic";
    return null;
  }
  if (p.meta?.isFullUrl === true) return "mode.reason.fullUrl";
  if (fmt === "openai_chat") return "mode.reason.openaiChat";
  if (fmt === "anthropic") return "mode.reason.anthropic";
  const w = tomlWireApi(codexToml(p));
  if (w && CHAT_ALIASES.includes(w)) return "mode.reason.openaiChat";
  if (w && ANTHROPIC_ALIASES.includes(w)) return "mode.reason.anthropic";
  return null;
}

// Why a card can never go through routing (null when it can).
export function unroutableReason(app: string, p: Provider): string | null {
  if (app === "agy") {
    if (isOfficialLike(app, p)) return "mode.unroutable.official";
    if (!nonBlank(env(p).GEMINI_API_KEY)) return "mode.unroutable.agyNoKey";
    if (nonBlank(p.settingsConfig?.gateway?.caCertPath)) return "mode.unroutable.agyCa";
    return null;
  }
  if (isOfficialLike(app, p) && !isCodexLogin(app, p)) return "mode.unroutable.official";
  return null;
}

// The protocol an Antigravity card's gateway speaks; a gateway speaks only one, so cards of
// another protocol cannot stand in for each other.
export function agyProtocol(p: Provider): "openai" | "genai" {
  return p.settingsConfig?.gateway?.wireProtocol === "openai" ? "openai" : "genai";
}

export function apiAddress(p: Provider): string {
  const e = env(p);
  for (const k of ["ANTHROPIC_BASE_URL", "GOOGLE_GEMINI_BASE_URL", "OPENAI_BASE_URL"]) if (nonBlank(e[k])) return String(e[k]);
  const m = /^\s*base_url\s*=\s*"([^"]+)"/m.exec(codexToml(p));
  if (m) return m[1];
  const o = p.settingsConfig?.options?.baseURL ?? p.settingsConfig?.baseUrl ?? p.settingsConfig?.base_url;
  return typeof o === "string" ? o : "";
}

export function searchText(p: Provider): string {
  return [p.name, p.notes, p.websiteUrl, apiAddress(p)].filter((x) => x).join("\n").toLowerCase();
}

export function matchesSearch(p: Provider, query: string): boolean {
  const q = query.trim().toLowerCase();
  return q === "" || searchText(p).includes(q);
}

// Only web addresses may be handed to the system's opener; anything else is shown as text.
export function safeWebUrl(text: string | undefined | null): string | null {
  if (!text) return null;
  try {
    const u = new URL(text.trim());
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}

// The key of a copy: "<id>-copy", then "<id>-copy-2", "-3" … until free.
export function duplicateKey(id: string, taken: Iterable<string>): string {
  const set = new Set(taken);
  const base = `${id}-copy`;
  if (!set.has(base)) return base;
  for (let n = 2; ; n++) if (!set.has(`${base}-${n}`)) return `${base}-${n}`;
}

// Sort indices making room for a copy right after `index` in the display order.
export function duplicatePlacement(list: Provider[], source: Provider): { copyIndex: number; updates: { id: string; sortIndex: number }[] } {
  if (typeof source.sortIndex === "number") {
    const copyIndex = source.sortIndex + 1;
    const updates = list
      .filter((p) => p.id !== source.id && typeof p.sortIndex === "number" && p.sortIndex >= copyIndex)
      .map((p) => ({ id: p.id, sortIndex: p.sortIndex! + 1 }));
    return { copyIndex, updates };
  }
  const pos = list.findIndex((p) => p.id === source.id);
  const updates = list.map((p, i) => ({ id: p.id, sortIndex: i <= pos ? i : i + 1 }));
  return { copyIndex: pos + 1, updates };
}

// New sort indices after moving one queue member by one place: the members' current indices,
// sorted ascending, each raised to at least the previous plus one, assigned in the new order.
export function queueMoveIndices(
  queue: { providerId: string; sortIndex?: number | null }[],
  providerSortIndex: (id: string) => number | undefined,
  providerId: string,
  direction: -1 | 1,
): { id: string; sortIndex: number }[] | null {
  const from = queue.findIndex((q) => q.providerId === providerId);
  const to = from + direction;
  if (from < 0 || to < 0 || to >= queue.length) return null;
  const current = queue.map((q, i) => q.sortIndex ?? providerSortIndex(q.providerId) ?? i);
  const sorted = [...current].sort((a, b) => a - b);
  for (let i = 1; i < sorted.length; i++) sorted[i] = Math.max(sorted[i], sorted[i - 1] + 1);
  const order = queue.map((q) => q.providerId);
  [order[from], order[to]] = [order[to], order[from]];
  return order.map((id, i) => ({ id, sortIndex: sorted[i] }));
}

// The order after a drop: every card gets its new position; null when nothing moves.
export function dropOrder(list: Provider[], activeId: string, overId: string | null): { id: string; sortIndex: number }[] | null {
  if (!overId || activeId === overId) return null;
  const from = list.findIndex((p) => p.id === activeId);
  const to = list.findIndex((p) => p.id === overId);
  if (from < 0 || to < 0) return null;
  const next = [...list];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next.map((p, i) => ({ id: p.id, sortIndex: i }));
}

// The provider that owns a default model "provider/model": the slash must not be first.
export function defaultModelOwner(model: string | null | undefined): string | null {
  if (!model) return null;
  const i = model.indexOf("/");
  return i >= 1 ? model.slice(0, i) : null;
}

export function secondaryLine(p: Provider): { text: string; link: string | null; fallback: boolean } {
  const notes = (p.notes ?? "").trim();
  if (notes) return { text: notes, link: null, fallback: false };
  const text = (p.websiteUrl ?? "").trim() || apiAddress(p);
  if (!text) return { text: "", link: null, fallback: true };
  return { text, link: safeWebUrl(text), fallback: false };
}

// Why an OpenCode card can't be copied as it is (null when it can): it needs its package and
// at least one model.
export function opencodeDuplicateProblem(p: Provider): string | null {
  if (p.category === "omo" || p.category === "omo-slim") return null;
  const c = p.settingsConfig ?? {};
  const hasModels = c.models && typeof c.models === "object" && Object.keys(c.models).length > 0;
  const native = typeof c.package === "string" || c.format === "native";
  if (native) return typeof c.package === "string" && c.package !== "" && hasModels ? null : "provider.duplicateNativeMissing";
  return typeof c.npm === "string" && c.npm !== "" && hasModels ? null : "provider.duplicateNpmMissing";
}

// A Copilot key from a card id: letters, digits, ".", "_" and "-" only, at most 55 characters.
export function copilotKey(id: string): string {
  const k = id.replace(/[^A-Za-z0-9._-]/g, "").slice(0, 55);
  return k === "" ? "copilot" : k;
}
