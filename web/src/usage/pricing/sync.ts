// The model catalogue sync: the catalogue's usable models as candidates, the built-in family
// picks, the user's selection, the price entries handed to `update_model_pricing_batch`, and the
// automatic and forced runs. Pure logic over the commands it is given; the usage screen's dialog
// and the start-up warning draw on it.

export interface ModelsDevSyncConfig {
  autoSyncEnabled: boolean;
  includeCommonModels: boolean;
  selectedModelKeys: string[];
  excludedCommonModelKeys: string[];
  lastSyncAt: number | null;
  lastSyncError: string | null;
}

export interface ModelPricingInfo {
  modelId: string;
  displayName: string;
  inputCostPerMillion: string;
  outputCostPerMillion: string;
  cacheReadCostPerMillion: string;
  cacheCreationCostPerMillion: string;
}

export interface Candidate {
  key: string;
  vendorId: string;
  vendorName: string;
  modelId: string;
  normalizedId: string;
  modelName: string;
  releaseDate: string;
  input: number;
  output: number;
  cacheRead: number;
  cacheWrite: number;
}

export interface SyncRunResult {
  skipped: boolean;
  selected: number;
  imported: number;
  changed: number;
  syncedAt: number | null;
}

export const AUTO_SYNC_INTERVAL_MS = 21_600_000;
export const MAX_FAMILY_PICKS = 6;
export const CATALOGUE_CACHE_MS = 3_600_000;
export const LIST_LIMIT = 80;
export const FILTERED_LIST_LIMIT = 300;
export const WARNING_MAX_CHARS = 300;

export const FAMILIES: ReadonlyArray<{ family: string; vendor: string; prefixes: string[] }> = [
  { family: "claude", vendor: "anthropic", prefixes: ["claude-"] },
  { family: "gpt", vendor: "openai", prefixes: ["gpt-", "o1-", "o3-", "o4-"] },
  { family: "gemini", vendor: "google", prefixes: ["gemini-"] },
  { family: "grok", vendor: "xai", prefixes: ["grok-"] },
  { family: "deepseek", vendor: "deepseek", prefixes: ["deepseek-"] },
  { family: "qwen", vendor: "alibaba", prefixes: ["qwen"] },
  { family: "mimo", vendor: "xiaomi", prefixes: ["mimo-"] },
  { family: "longcat", vendor: "longcat", prefixes: ["longcat-"] },
  { family: "kimi", vendor: "moonshotai", prefixes: ["kimi-"] },
  { family: "minimax", vendor: "minimax-cn", prefixes: ["minimax-m"] },
  { family: "glm", vendor: "zai", prefixes: ["glm-"] },
];

const SKIP_WORDS = ["audio", "deprecated", "embedding", "image", "moderation", "realtime", "transcribe", "tts", "video"];
const NETWORK_PATTERNS = ["error sending request", "connect", "tunnel", "dns error", "timed out", "timeout"];

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number | undefined => (typeof v === "number" ? v : undefined);

// The part after the last "/", cut at the first ":", "@" as "-", lower case, without "[1m]".
export function normalizeModelId(id: string): string {
  let s = id.slice(id.lastIndexOf("/") + 1);
  const colon = s.indexOf(":");
  if (colon >= 0) s = s.slice(0, colon);
  s = s.trim().replaceAll("@", "-").toLowerCase();
  if (s.endsWith("[1m]")) s = s.slice(0, -4).trim();
  return s;
}

function skippedModel(modelId: string, model: Json): boolean {
  if (typeof model.status === "string" && model.status.toLowerCase() === "deprecated") return true;
  const modalities = isObject(model.modalities) ? model.modalities : undefined;
  const output = Array.isArray(modalities?.output)
    ? (modalities.output as unknown[]).filter((m): m is string => typeof m === "string").map((m) => m.toLowerCase())
    : [];
  if (output.length > 0 && (!output.includes("text") || output.some((m) => m === "audio" || m === "image" || m === "video"))) {
    return true;
  }
  const words = `${modelId} ${typeof model.name === "string" ? model.name : ""}`.toLowerCase();
  return SKIP_WORDS.some((w) => words.includes(w));
}

// Usable models of the catalogue document, newest release first, then by name.
export function buildCandidates(doc: unknown): Candidate[] {
  const out: Candidate[] = [];
  if (!isObject(doc)) return out;
  for (const [vendorId, vendor] of Object.entries(doc)) {
    if (!isObject(vendor) || !isObject(vendor.models)) continue;
    const vendorName = typeof vendor.name === "string" ? vendor.name : vendorId;
    for (const [modelId, model] of Object.entries(vendor.models)) {
      if (!isObject(model) || skippedModel(modelId, model)) continue;
      const cost = isObject(model.cost) ? model.cost : {};
      const input = num(cost.input);
      const output = num(cost.output);
      if (input === undefined && output === undefined) continue;
      const normalizedId = normalizeModelId(modelId);
      if (!normalizedId) continue;
      out.push({
        key: `${vendorId}/${modelId}`,
        vendorId,
        vendorName,
        modelId,
        normalizedId,
        modelName: typeof model.name === "string" ? model.name : modelId,
        releaseDate: typeof model.release_date === "string" ? model.release_date : "",
        input: input ?? 0,
        output: output ?? 0,
        cacheRead: num(cost.cache_read) ?? 0,
        cacheWrite: num(cost.cache_write) ?? 0,
      });
    }
  }
  return out.sort((a, b) => b.releaseDate.localeCompare(a.releaseDate) || a.modelName.localeCompare(b.modelName));
}

// At most six per family, in the family table's order, from the sorted candidates.
export function familyPicks(candidates: Candidate[]): Candidate[] {
  const picks: Candidate[] = [];
  for (const f of FAMILIES) {
    let n = 0;
    for (const c of candidates) {
      if (n >= MAX_FAMILY_PICKS) break;
      const id = c.modelId.toLowerCase();
      if (c.vendorId === f.vendor && f.prefixes.some((p) => id.startsWith(p))) {
        picks.push(c);
        n++;
      }
    }
  }
  return picks;
}

// The user's keys and the family picks not excluded, in the candidates' order.
export function selectCandidates(candidates: Candidate[], config: ModelsDevSyncConfig): Candidate[] {
  const selected = new Set(config.selectedModelKeys);
  const excluded = new Set(config.excludedCommonModelKeys);
  const picks = new Set(config.includeCommonModels ? familyPicks(candidates).map((c) => c.key) : []);
  return candidates.filter((c) => selected.has(c.key) || (picks.has(c.key) && !excluded.has(c.key)));
}

// "0" for prices that are not finite, not above 0 or from 10^12; else six decimals, trimmed.
export function priceText(n: number): string {
  if (!Number.isFinite(n) || n <= 0 || n >= 1e12) return "0";
  const fixed = n.toFixed(6).replace(/0+$/, "").replace(/\.$/, "");
  return fixed === "" || Number(fixed) === 0 ? "0" : fixed;
}

// The stored price of a catalogue entry: its normalised id, its name and the prices as text.
export const entryOf = (c: Candidate): ModelPricingInfo => ({
  modelId: c.normalizedId,
  displayName: c.modelName,
  inputCostPerMillion: priceText(c.input),
  outputCostPerMillion: priceText(c.output),
  cacheReadCostPerMillion: priceText(c.cacheRead),
  cacheCreationCostPerMillion: priceText(c.cacheWrite),
});

// One entry per normalised id: the first of the selection.
export function toEntries(selection: Candidate[]): ModelPricingInfo[] {
  const seen = new Set<string>();
  const out: ModelPricingInfo[] = [];
  for (const c of selection) {
    if (seen.has(c.normalizedId)) continue;
    seen.add(c.normalizedId);
    out.push(entryOf(c));
  }
  return out;
}

// What a run needs of the back end.
export interface SyncCommands {
  getConfig(): Promise<ModelsDevSyncConfig>;
  fetchCatalogue(): Promise<string>;
  saveBatch(entries: ModelPricingInfo[]): Promise<number>;
  recordResult(syncedAt: number | null, error: string | null): Promise<void>;
  now(): number;
  warn?(message: string): void;
}

const errorMessage = (e: unknown): string => (e instanceof Error ? e.message : String(e));

// The automatic run (skipped while off or within six hours of the last success) or a forced one.
export async function runModelsDevSync(
  commands: SyncCommands,
  options: { force: boolean; config?: ModelsDevSyncConfig },
): Promise<SyncRunResult> {
  const first = options.force && options.config ? options.config : await commands.getConfig();
  const skipped = (c: ModelsDevSyncConfig): SyncRunResult => ({ skipped: true, selected: 0, imported: 0, changed: 0, syncedAt: c.lastSyncAt });
  if (!options.force) {
    if (!first.autoSyncEnabled) return skipped(first);
    if (first.lastSyncAt !== null && commands.now() - first.lastSyncAt < AUTO_SYNC_INTERVAL_MS) return skipped(first);
  }
  try {
    const doc: unknown = JSON.parse(await commands.fetchCatalogue());
    const config = await commands.getConfig();
    if (!options.force && !config.autoSyncEnabled) return skipped(config);
    const selection = selectCandidates(buildCandidates(doc), config);
    const entries = toEntries(selection);
    const changed = entries.length > 0 ? await commands.saveBatch(entries) : 0;
    const syncedAt = commands.now();
    await commands.recordResult(syncedAt, null);
    return { skipped: false, selected: selection.length, imported: entries.length, changed, syncedAt };
  } catch (e) {
    const message = errorMessage(e);
    try {
      await commands.recordResult(null, message);
    } catch (recordError) {
      (commands.warn ?? console.warn)(`record_models_dev_sync_result failed: ${errorMessage(recordError)}`);
    }
    throw e;
  }
}

// ---- the selection dialog ---------------------------------------------------------------------

export function isChosen(c: Candidate, config: ModelsDevSyncConfig, picks: Set<string>): boolean {
  return (
    config.selectedModelKeys.includes(c.key) ||
    (config.includeCommonModels && picks.has(c.key) && !config.excludedCommonModelKeys.includes(c.key))
  );
}

const without = (keys: string[], key: string) => keys.filter((k) => k !== key);
const withKey = (keys: string[], key: string) => (keys.includes(key) ? keys : [...keys, key]);

export function toggleCandidate(c: Candidate, config: ModelsDevSyncConfig, picks: Set<string>): ModelsDevSyncConfig {
  if (isChosen(c, config, picks)) {
    return {
      ...config,
      selectedModelKeys: without(config.selectedModelKeys, c.key),
      excludedCommonModelKeys:
        picks.has(c.key) && config.includeCommonModels ? withKey(config.excludedCommonModelKeys, c.key) : config.excludedCommonModelKeys,
    };
  }
  return {
    ...config,
    selectedModelKeys: withKey(config.selectedModelKeys, c.key),
    excludedCommonModelKeys: without(config.excludedCommonModelKeys, c.key),
  };
}

export function chooseAll(listed: Candidate[], config: ModelsDevSyncConfig): ModelsDevSyncConfig {
  const keys = listed.map((c) => c.key);
  return {
    ...config,
    selectedModelKeys: [...new Set([...config.selectedModelKeys, ...keys])],
    excludedCommonModelKeys: config.excludedCommonModelKeys.filter((k) => !keys.includes(k)),
  };
}

export function clearListed(listed: Candidate[], config: ModelsDevSyncConfig, picks: Set<string>): ModelsDevSyncConfig {
  const keys = listed.map((c) => c.key);
  const listedPicks = config.includeCommonModels ? keys.filter((k) => picks.has(k)) : [];
  return {
    ...config,
    selectedModelKeys: config.selectedModelKeys.filter((k) => !keys.includes(k)),
    excludedCommonModelKeys: [...new Set([...config.excludedCommonModelKeys, ...listedPicks])],
  };
}

// The listed candidates: a vendor and a search text (model id, normalised id, model name or
// vendor name) narrow them; the first `limits[0]`, or `limits[1]` when narrowed, are shown.
export function listCandidates(
  candidates: Candidate[], vendor: string | null, search: string, limits: [number, number] = [LIST_LIMIT, FILTERED_LIST_LIMIT],
): { shown: Candidate[]; total: number; narrowed: boolean } {
  const q = search.trim().toLowerCase();
  const all = candidates.filter(
    (c) =>
      (!vendor || c.vendorId === vendor) &&
      (!q ||
        c.modelId.toLowerCase().includes(q) ||
        c.normalizedId.includes(q) ||
        c.modelName.toLowerCase().includes(q) ||
        c.vendorName.toLowerCase().includes(q)),
  );
  const narrowed = !!vendor || !!q;
  return { shown: all.slice(0, narrowed ? limits[1] : limits[0]), total: all.length, narrowed };
}
export const visibleCandidates = (candidates: Candidate[], vendor: string | null, search: string) => listCandidates(candidates, vendor, search).shown;
// The import picker lists 50 recent models, or 200 matches.
export const IMPORT_LIMITS: [number, number] = [50, 200];

// The catalogue's vendors by name, for the vendor selectors.
export function vendorsOf(candidates: Candidate[]): { id: string; name: string }[] {
  const m = new Map<string, string>();
  for (const c of candidates) m.set(c.vendorId, c.vendorName);
  return [...m].map(([id, name]) => ({ id, name })).sort((a, b) => a.name.localeCompare(b.name));
}

// The record the dialog saves: both key lists sorted.
export function configToSave(config: ModelsDevSyncConfig): ModelsDevSyncConfig {
  return {
    ...config,
    selectedModelKeys: [...config.selectedModelKeys].sort(),
    excludedCommonModelKeys: [...config.excludedCommonModelKeys].sort(),
  };
}

// ---- the start-up warning ---------------------------------------------------------------------

// The failed start-up run's text: the error cut at 300 characters with "…", or none when it
// reads as a network failure (the caller shows its generic network text then).
export function startupWarningText(error: string): { network: boolean; text: string } {
  const lower = error.toLowerCase();
  if (NETWORK_PATTERNS.some((p) => lower.includes(p))) return { network: true, text: "" };
  const chars = Array.from(error);
  return { network: false, text: chars.length > WARNING_MAX_CHARS ? `${chars.slice(0, WARNING_MAX_CHARS).join("")}…` : error };
}
