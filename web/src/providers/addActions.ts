// What the add and update actions do around the provider save itself: a coding-plan quota query
// attached to a new card whose address belongs to a known vendor, and the OpenClaw model catalog
// kept in step with the cards (a preset's suggested models on add, the live models on edit).
import { toast } from "sonner";
import i18n from "../i18n";
import { openclawApi } from "../lib/api/bindings";
import { codingPlanVendorOf } from "./codingPlans";

type Json = Record<string, any>;

const isObject = (v: unknown): v is Json => !!v && typeof v === "object" && !Array.isArray(v);

// A new card without a usage query gets the coding-plan query of the vendor its address belongs
// to. Volcengine's needs an account key pair the card does not hold, so it starts switched off;
// ZenMux quotas are only queried for Claude cards.
export function withCodingPlanScript(app: string, provider: Json, endpoint: string): Json {
  if (isObject(provider.meta) && provider.meta.usage_script != null) return provider;
  const vendor = codingPlanVendorOf(endpoint);
  if (!vendor || (vendor === "zenmux" && app !== "claude")) return provider;
  const usage_script = {
    enabled: vendor !== "volcengine",
    language: "javascript",
    code: "",
    timeout: 10,
    autoQueryInterval: 5,
    templateType: "token_plan",
    codingPlanProvider: vendor,
  };
  return { ...provider, meta: { ...(isObject(provider.meta) ? provider.meta : {}), usage_script } };
}

// The preset's catalog merged into OpenClaw's: an entry is written when it carries fields or the
// catalog lacks it, so an empty suggestion never wipes what the user set for a model.
export function mergeModelCatalog(current: unknown, suggested: unknown): Json {
  const out: Json = isObject(current) ? { ...current } : {};
  if (!isObject(suggested)) return out;
  for (const [key, entry] of Object.entries(suggested)) {
    const fields = isObject(entry) ? entry : {};
    if (Object.keys(fields).length > 0 || !(key in out)) out[key] = fields;
  }
  return out;
}

// Catalog keys ("<provider>/<model>") of the live provider's models the catalog lacks.
export function missingCatalogKeys(providerId: string, live: unknown, catalog: unknown): string[] {
  const models = isObject(live) && Array.isArray(live.models) ? live.models : [];
  const have = isObject(catalog) ? catalog : {};
  const out: string[] = [];
  for (const m of models) {
    const id = isObject(m) && typeof m.id === "string" ? m.id.trim() : "";
    const key = `${providerId}/${id}`;
    if (id && !(key in have) && !out.includes(key)) out.push(key);
  }
  return out;
}

// After an OpenClaw card was added from a preset with suggested defaults: register its models
// and, while OpenClaw has no primary model, make the preset's the default. Nothing here fails the
// add: problems are only logged.
export async function registerOpenClawDefaults(suggestedDefaults: unknown): Promise<void> {
  if (!isObject(suggestedDefaults)) return;
  const catalog = suggestedDefaults.modelCatalog;
  const model = suggestedDefaults.model;
  const primary = isObject(model) && typeof model.primary === "string" ? model.primary.trim() : "";
  if (!isObject(catalog) && !primary) return;
  try {
    if (isObject(catalog)) {
      const current = await openclawApi.getModelCatalog();
      await openclawApi.setModelCatalog(mergeModelCatalog(current, catalog));
    }
    if (primary) {
      const existing = (await openclawApi.getDefaultModel()) as Json | null;
      const has = isObject(existing) && typeof existing.primary === "string" && existing.primary.trim() !== "";
      if (!has) await openclawApi.setDefaultModel({ ...model, primary });
    }
    toast.success(i18n.t("openclaw.modelsRegistered"));
  } catch (e) {
    console.warn("[OpenClaw] Failed to register the preset's models", e);
  }
}

// After an OpenClaw card was edited: every model of its live entry is listed in the catalog.
export async function registerOpenClawLiveModels(providerId: string): Promise<void> {
  try {
    const live = await openclawApi.getLiveProvider(providerId);
    if (!isObject(live)) return;
    const current = await openclawApi.getModelCatalog();
    const missing = missingCatalogKeys(providerId, live, current);
    if (missing.length === 0) return;
    const next: Json = isObject(current) ? { ...current } : {};
    for (const key of missing) next[key] = {};
    await openclawApi.setModelCatalog(next);
  } catch (e) {
    console.warn("[OpenClaw] Failed to add the provider's models to the catalog", e);
  }
}
