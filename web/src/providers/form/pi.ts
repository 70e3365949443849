// Readiness of a Pi or Oh My Pi card: the form's submit waits until every rule holds.
import type { Problem } from "./toolRules";

function absoluteHttp(u: unknown): boolean {
  if (typeof u !== "string" || u.trim() === "") return false;
  try {
    const p = new URL(u.trim());
    return p.protocol === "http:" || p.protocol === "https:";
  } catch {
    return false;
  }
}

const positive = (v: unknown) => v === undefined || v === null || v === "" || (typeof v === "number" && v > 0 && Number.isFinite(v));

// `chosen`: a preset or the custom configuration was picked (always, when editing).
export function piProblem(cfg: Record<string, any>, ctx: { key: string; taken: readonly string[]; fromPreset: boolean; chosen?: boolean }): Problem {
  if (ctx.chosen === false) return { key: "providerForm.pi.chooseFirst" };
  const key = ctx.key.trim();
  if (key === "") return { key: "providerForm.pi.keyRequired" };
  if (ctx.taken.includes(key)) return { key: "providerForm.pi.keyDuplicate" };
  if (typeof cfg.name !== "string" || cfg.name.trim() === "") return { key: "providerForm.pi.nameRequired" };
  if (ctx.fromPreset && (typeof cfg.apiKey !== "string" || cfg.apiKey.trim() === "")) return { key: "providerForm.pi.apiKeyRequired" };
  if (cfg.baseUrl !== undefined && cfg.baseUrl !== "" && !absoluteHttp(cfg.baseUrl)) return { key: "providerForm.pi.url", values: { label: "Base URL" } };
  const models: any[] = Array.isArray(cfg.models) ? cfg.models : [];
  if (models.length === 0) return { key: "providerForm.pi.needModel" };
  const seen = new Set<string>();
  for (const [i, m] of models.entries()) {
    const index = i + 1;
    const id = typeof m?.id === "string" ? m.id.trim() : "";
    if (id === "") return { key: "providerForm.pi.modelId", values: { index } };
    if (m.name !== undefined && (typeof m.name !== "string" || m.name.trim() === "")) return { key: "providerForm.pi.modelName", values: { index } };
    if (seen.has(id)) return { key: "providerForm.pi.modelDuplicate", values: { id } };
    seen.add(id);
    for (const [field, label] of [["contextWindow", "Context window"], ["maxTokens", "Max output"]] as const)
      if (!positive(m[field])) return { key: "providerForm.pi.positive", values: { label } };
    if (m.baseUrl !== undefined && m.baseUrl !== "" && !absoluteHttp(m.baseUrl)) return { key: "providerForm.pi.url", values: { label: "Base URL" } };
    if (!(m.api ?? cfg.api)) return { key: "providerForm.pi.modelApi", values: { id } };
    if (!(m.baseUrl ?? cfg.baseUrl)) return { key: "providerForm.pi.modelBaseUrl", values: { id } };
  }
  return null;
}
