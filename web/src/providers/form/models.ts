// Model fetching: the format id sent to the back end and the texts its failures map onto.

export function fetchFormat(app: string, apiFormat: string | undefined, apiKeyField: string | undefined): string | undefined {
  if (apiFormat === "gemini_native") return "google-generative-ai";
  if (app === "claude" && (apiFormat ?? "anthropic") === "anthropic" && apiKeyField === "ANTHROPIC_API_KEY") return "anthropic-messages";
  return apiFormat;
}

export function fetchErrorKey(text: string): string {
  if (["HTTP 401", "HTTP 403", "API_KEY_INVALID"].some((s) => text.includes(s))) return "providerForm.models.invalidKey";
  if (["All candidates failed", "HTTP 404", "HTTP 405"].some((s) => text.includes(s))) return "providerForm.models.noEndpoint";
  if (/timeout|timed out/i.test(text)) return "providerForm.models.timeout";
  if (text.includes("Failed to parse")) return "providerForm.models.unsupported";
  return "providerForm.models.failed";
}

export function fetchPrerequisite(endpoint: string, key: string): string | null {
  const e = endpoint.trim() === "", k = key.trim() === "";
  if (e && k) return "providerForm.models.needBoth";
  if (k) return "providerForm.models.needKey";
  if (e) return "providerForm.models.needEndpoint";
  return null;
}

// The vendor whose model list lives at its own path: its origin or its "/v1" path get the list's
// address filled in; a preset's own models URL always wins.
const DEDICATED_LISTS: { origin: string; modelsUrl: string }[] = [
  { origin: "https://api.githubcopilot.com", modelsUrl: "https://api.githubcopilot.com/models" },
];

export function modelsUrlFor(endpoint: string, presetModelsUrl?: string): string | undefined {
  if (presetModelsUrl) return presetModelsUrl;
  const e = endpoint.trim().replace(/\/+$/, "").toLowerCase();
  return DEDICATED_LISTS.find((d) => e === d.origin || e === `${d.origin}/v1`)?.modelsUrl;
}

// ---- limits from the public model catalogue --------------------------------------------------

// A catalogue model id reduced to the form the cards use: the part after the last "/", cut at the
// first ":", "@" as "-", lower case, without a trailing "[1m]".
export function catalogueModelId(id: string): string {
  let s = id.slice(id.lastIndexOf("/") + 1);
  const colon = s.indexOf(":");
  if (colon >= 0) s = s.slice(0, colon);
  s = s.trim().replace(/@/g, "-").toLowerCase();
  if (s.endsWith("[1m]")) s = s.slice(0, -4).trim();
  return s;
}

// The context window and output limit of every catalogue model (vendor id → { models: { id →
// { limit: { context, output } } } }), by normalised id; the first vendor listing a model wins.
export function catalogueLimits(doc: unknown): Record<string, { contextWindow?: number; maxOutput?: number }> {
  const out: Record<string, { contextWindow?: number; maxOutput?: number }> = {};
  const obj = (v: unknown): v is Record<string, any> => !!v && typeof v === "object" && !Array.isArray(v);
  const n = (v: unknown) => (typeof v === "number" && Number.isSafeInteger(v) && v > 0 ? v : undefined);
  if (!obj(doc)) return out;
  for (const vendor of Object.values(doc)) {
    if (!obj(vendor) || !obj(vendor.models)) continue;
    for (const [rawId, m] of Object.entries(vendor.models)) {
      if (!obj(m) || !obj(m.limit)) continue;
      const id = catalogueModelId(rawId);
      const l = { contextWindow: n(m.limit.context), maxOutput: n(m.limit.output) };
      if (id && !out[id] && (l.contextWindow || l.maxOutput)) out[id] = l;
    }
  }
  return out;
}

// Picked models look their limits up in the provider's answer, then the preset, then the catalogue
// (by normalised id). Returns the merged limits and where each model's came from.
export function mergeLimits(
  ids: readonly string[],
  sources: readonly [source: string, limits: Readonly<Record<string, { contextWindow?: number; maxOutput?: number }>>, byCatalogueId?: boolean][],
): { limits: Record<string, { contextWindow?: number; maxOutput?: number }>; from: Record<string, string> } {
  const limits: Record<string, { contextWindow?: number; maxOutput?: number }> = {};
  const from: Record<string, string> = {};
  for (const id of ids) {
    for (const [source, table, byCatalogueId] of sources) {
      const l = table[byCatalogueId ? catalogueModelId(id) : id];
      if (l && (l.contextWindow || l.maxOutput)) {
        limits[id] = l;
        from[id] = source;
        break;
      }
    }
  }
  return { limits, from };
}

// ---- the relay's key groups -----------------------------------------------------------------

export interface KeyGroup {
  id: string;
  name: string;
  models: string[];
}

// The model the relay recommends for Codex, chosen when a group offers it.
export const RELAY_PREFERRED_CODEX_MODEL = "gpt-6.2-sol";

// The groups of a catalogue answer, only while it has not expired.
export function usableKeyGroups(answer: unknown, now: number): KeyGroup[] {
  const a = answer as any;
  const expires = Date.parse(a?.expiresAt ?? a?.expires_at ?? "");
  if (!Number.isFinite(expires) || expires <= now || !Array.isArray(a?.groups)) return [];
  return a.groups
    .map((g: any) => ({ id: String(g?.id ?? ""), name: String(g?.name ?? "").trim(), models: Array.isArray(g?.models ?? g?.codex_models) ? (g.models ?? g.codex_models).filter((m: unknown) => typeof m === "string") : [] }))
    .filter((g: KeyGroup) => g.id !== "" && g.name !== "" && g.models.length > 0);
}

export function groupModel(g: KeyGroup): string {
  return g.models.includes(RELAY_PREFERRED_CODEX_MODEL) ? RELAY_PREFERRED_CODEX_MODEL : g.models[0];
}
