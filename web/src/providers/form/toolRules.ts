// The per-tool rules checked before a save: provider keys, Antigravity model limits, the Grok
// Build config.toml and the Hermes endpoint. Each returns a text key and its values, or null.
import { parse as parseToml } from "smol-toml";

export type Problem = { key: string; values?: Record<string, string | number> } | null;

const KEBAB = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;
const ZCODE = /^[A-Za-z0-9:_-]+$/;

export interface KeyContext {
  key: string;
  // Keys of other stored cards and of the tool's live file (the card's own key excluded).
  taken: readonly string[];
  // The card is already in the tool's file: its key is fixed.
  locked?: boolean;
  original?: string;
  loading?: boolean;
}

export function providerKeyProblem(app: string, ctx: KeyContext): Problem {
  if (ctx.loading) return { key: "providerForm.key.loading" };
  const key = ctx.key.trim();
  if (ctx.locked && ctx.original !== undefined && key !== ctx.original) return { key: "providerForm.key.locked" };
  if (key === "") return { key: "providerForm.key.required" };
  const pattern = app === "zcode" ? ZCODE : KEBAB;
  if (!pattern.test(key)) return { key: app === "zcode" ? "providerForm.key.invalidZcode" : "providerForm.key.invalid" };
  if (ctx.taken.includes(key)) return { key: "providerForm.key.duplicate" };
  return null;
}

export const KEYED_TOOLS = new Set(["opencode", "openclaw", "hermes", "zcode"]);
// Tools whose card id is the key typed in the form (the tool's own name for the entry).
export const ID_FROM_KEY = new Set([...KEYED_TOOLS, "copilot", "pi", "omp", "mcode", "dsh", "workbuddy", "kimi", "qoder", "codebuddy"]);

// Provider ids Hermes resolves by itself: a custom entry under one of these names is ignored.
export const HERMES_BUILT_IN = new Set([
  "openrouter", "nous", "openai", "anthropic", "gemini", "deepseek", "kimi", "moonshot", "zai", "minimax", "xai", "ollama", "huggingface",
]);

export function hermesBuiltInKey(key: string): boolean {
  return HERMES_BUILT_IN.has(key.trim().toLowerCase());
}

export function workbuddyKeyProblem(key: string): Problem {
  const k = key.trim();
  if (k === "") return { key: "providerForm.key.required" };
  return /^[a-z0-9-]+$/.test(k) ? null : { key: "providerForm.fields.workbuddyKey" };
}

export function copilotIdProblem(id: string): Problem {
  return /^[A-Za-z0-9._-]{1,64}$/.test(id.trim()) ? null : { key: "providerForm.key.invalidCopilot" };
}

// ---- Antigravity models ----------------------------------------------------------------

export interface AgyModel {
  id: string;
  contextWindow?: string | number | null;
  maxOutput?: string | number | null;
}

// Model ids Antigravity knows the limits of by itself (the back end's gateway keeps the same
// list); every other model needs a context window.
export const AGY_KNOWN_MODELS = new Set<string>(["gemini-4-argon", "gemini-4-carbon", "gemini-4-hydrogen", "gemini-4-neon"]);

function limit(v: string | number | null | undefined): number | null | "bad" {
  if (v === undefined || v === null || String(v).trim() === "") return null;
  const s = String(v).trim();
  if (!/^\d+$/.test(s)) return "bad";
  const n = Number(s);
  return n > 0 && Number.isSafeInteger(n) ? n : "bad";
}

// The models of an Antigravity card's gateway: ids in `gateway.models`, limits in
// `gateway.modelOptions` (`maxTokens` is the context window, `maxOutputTokens` the output).
export function agyModelsOf(cfg: Record<string, any>): AgyModel[] {
  const g = cfg?.gateway;
  const ids: unknown[] = Array.isArray(g?.models) ? g.models : [];
  return ids
    .filter((id): id is string => typeof id === "string" && id.trim() !== "")
    .map((id) => ({ id, contextWindow: g?.modelOptions?.[id]?.maxTokens, maxOutput: g?.modelOptions?.[id]?.maxOutputTokens }));
}

export function agyModelsProblem(cfg: Record<string, any>): Problem {
  for (const m of agyModelsOf(cfg)) {
    const p = agyModelProblem(m);
    if (p) return p;
  }
  return null;
}

export function agyModelProblem(m: AgyModel): Problem {
  const model = m.id.trim();
  const reason = (key: string, values?: Record<string, string | number>) => ({
    key: "providerForm.agy.modelError",
    values: { model, reasonKey: key, ...values },
  });
  const ctx = limit(m.contextWindow), out = limit(m.maxOutput);
  if (ctx === "bad" || out === "bad") return reason("providerForm.agy.positive");
  if (out !== null && ctx === null) return reason("providerForm.agy.outputNeedsContext");
  if (out !== null && ctx !== null && ctx < out * 2) return reason("providerForm.agy.contextTwice");
  if (ctx === null && !AGY_KNOWN_MODELS.has(model)) return reason("providerForm.agy.unknownNeedsContext");
  return null;
}

// ---- Grok Build config.toml -------------------------------------------------------------

export function grokTomlProblem(text: string): Problem {
  if (text.trim() === "") return { key: "providerForm.grok.empty" };
  let doc: Record<string, any>;
  try {
    doc = parseToml(text) as Record<string, any>;
  } catch (e) {
    return { key: "providerForm.grok.syntax", values: { error: (e as Error).message.split("\n")[0] } };
  }
  const name = doc.models?.default;
  const entry = typeof name === "string" && name.trim() !== "" ? doc.model?.[name] : undefined;
  if (!entry || typeof entry !== "object" || Array.isArray(entry)) return { key: "providerForm.grok.noDefault" };
  for (const f of ["model", "base_url", "name", "api_backend"]) {
    if (typeof entry[f] !== "string" || entry[f].trim() === "") return { key: "providerForm.grok.missing", values: { field: f } };
  }
  const has = (f: string) => typeof entry[f] === "string" && entry[f].trim() !== "";
  if (!has("api_key") && !has("env_key")) return { key: "providerForm.grok.noKey" };
  const w = entry.context_window;
  if (!((typeof w === "bigint" && w > 0n) || (typeof w === "number" && Number.isInteger(w) && w > 0)))
    return { key: "providerForm.grok.contextWindow" };
  return null;
}

// The structured fields above the file: all four are needed, and the context window is a count.
export function grokFieldsProblem(name: string, f: { endpoint: string; key: string; model: string; contextWindow: string }): Problem {
  if ([name, f.endpoint, f.key, f.model].some((v) => v.trim() === "")) return { key: "providerForm.grok.fillAll" };
  const w = f.contextWindow.trim();
  if (w !== "" && !(/^\d+$/.test(w) && Number(w) > 0)) return { key: "providerForm.grok.fieldContextWindow" };
  return null;
}

// ---- Hermes ------------------------------------------------------------------------------

export function hermesEndpointProblem(url: string): Problem {
  const u = url.trim();
  if (u === "") return { key: "providerForm.hermes.endpointRequired" };
  let parsed: URL;
  try {
    parsed = new URL(u);
  } catch {
    return { key: "providerForm.hermes.invalidUrl" };
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return { key: "providerForm.hermes.httpOnly" };
  return null;
}

// ---- local routing -----------------------------------------------------------------------

export function costMultiplierProblem(text: string): Problem {
  const s = text.trim();
  if (s === "") return null;
  const n = Number(s);
  return /^\d+(\.\d+)?$/.test(s) && n >= 0 && n <= 1000 ? null : { key: "providerForm.routing.multiplierInvalid" };
}

export function overridesProblem(headers: string, body: string): Problem {
  for (const [text, which] of [[headers, "providerForm.routing.headersError"], [body, "providerForm.routing.bodyError"]] as const) {
    if (text.trim() === "") continue;
    let v: unknown;
    try {
      v = JSON.parse(text);
    } catch (e) {
      return { key: "providerForm.routing.overridesError", values: { errorKey: which, error: (e as Error).message } };
    }
    if (!v || typeof v !== "object" || Array.isArray(v))
      return { key: "providerForm.routing.overridesError", values: { errorKey: which, error: "not a JSON object" } };
  }
  return null;
}

export function userAgentIgnored(ua: string): boolean {
  return /[\u0000-\u001f\u007f]/.test(ua);
}

// ---- model lists and addresses of the smaller tools ------------------------------------------

function httpUrl(u: unknown): boolean {
  if (typeof u !== "string") return false;
  try {
    const p = new URL(u.trim());
    return p.protocol === "http:" || p.protocol === "https:";
  } catch {
    return false;
  }
}

const ids = (models: unknown): string[] =>
  Array.isArray(models) ? models.map((m) => (typeof m === "string" ? m : m?.id ?? m?.model ?? "")).map(String)
  : models && typeof models === "object" ? Object.keys(models) : [];

// A card that leaves the package and models to OpenCode's own definition of the provider: only a
// provider id OpenCode's configuration already has can do that.
export function opencodeDefaultsProblem(key: string, liveKeys: readonly string[] | undefined): Problem {
  return liveKeys?.includes(key) ? null : { key: "providerForm.opencode.defaultsNeedLive" };
}

// A card uses OpenCode's built-in definition when it names neither a package nor a model.
export function usesOpencodeDefaults(cfg: Record<string, any>): boolean {
  return (typeof cfg.npm !== "string" || cfg.npm.trim() === "") && ids(cfg.models).length === 0;
}

export function withoutOpencodeDefinition(cfg: Record<string, any>): Record<string, any> {
  const { npm: _npm, models: _models, ...rest } = cfg;
  return rest;
}

export function opencodeNewProblem(cfg: Record<string, any>): Problem {
  if (typeof cfg.npm !== "string" || cfg.npm.trim() === "") return { key: "providerForm.opencode.needPackage" };
  if (ids(cfg.models).length === 0) return { key: "providerForm.opencode.needModel" };
  return null;
}

export function copilotModelsProblem(cfg: Record<string, any>): Problem {
  const list = ids(cfg.models);
  if (list.length === 0) return { key: "providerForm.copilot.needModel" };
  const seen = new Set<string>();
  for (const id of list) {
    if (seen.has(id)) return { key: "providerForm.copilot.duplicateModel", values: { model: id } };
    seen.add(id);
  }
  return null;
}

// `taken`: model ids the other CodeBuddy cards already use.
// A CodeBuddy card is one entry of the tool's model list: its id is the model id.
export function codebuddyProblem(cfg: Record<string, any>, taken: readonly string[] = [], cardId?: string): Problem {
  if (!httpUrl(cfg.url)) return { key: "providerForm.codebuddy.url" };
  const seen = new Set<string>();
  for (const id of [...(cardId ? [cardId] : []), ...ids(cfg.models)]) {
    if (id !== id.trim()) return { key: "providerForm.codebuddy.modelSpace" };
    if (seen.has(id) || taken.includes(id)) return { key: "providerForm.codebuddy.modelTaken" };
    seen.add(id);
  }
  return null;
}

export function zcodeProblem(cfg: Record<string, any>, kindNeedsKey: boolean): Problem {
  const o = cfg.options ?? {};
  if (typeof o.baseURL !== "string" || o.baseURL.trim() === "") return { key: "providerForm.zcode.baseUrl" };
  if (kindNeedsKey && (typeof o.apiKey !== "string" || o.apiKey.trim() === "")) return { key: "providerForm.zcode.apiKey" };
  return null;
}

export function kimiProblem(cfg: Record<string, any>): Problem {
  const bad = { key: "providerForm.kimi.incomplete" };
  if (typeof cfg.provider?.type !== "string" || cfg.provider.type.trim() === "") return bad;
  const models = cfg.models && typeof cfg.models === "object" ? Object.values(cfg.models) : [];
  for (const m of models as any[]) {
    if (typeof m?.model !== "string" || m.model.trim() === "") return bad;
    if (!Number.isInteger(m.max_context_size) || m.max_context_size <= 0) return bad;
  }
  return null;
}

// `owners`: model id → the name of the card (or "WorkBuddy") that already has it.
export function workbuddyProblem(cfg: Record<string, any>, owners: Readonly<Record<string, string>>): Problem {
  for (const id of ids(cfg.models)) {
    const owner = owners[id];
    if (owner !== undefined) return { key: "providerForm.workbuddy.modelOwned", values: { owner } };
  }
  return null;
}
