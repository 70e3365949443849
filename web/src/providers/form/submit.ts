// Submission of the provider form: hard errors (the first one stops the save), the soft issues
// shown together in one dialog, the record sent to add or update, the editor-save base and the
// live-edit conflict answer.
import type { TFunction } from "i18next";
import type { Problem } from "./toolRules";

export type { Problem };

export function problemText(t: TFunction, p: NonNullable<Problem>): string {
  const values: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(p.values ?? {})) {
    if (k.endsWith("Key") && typeof v === "string") values[k.slice(0, -3)] = t(v, values as any);
    else values[k] = v;
  }
  // The nested reason or error text may itself take the values.
  if (p.values?.reasonKey) values.reason = t(String(p.values.reasonKey), values as any);
  if (p.values?.errorKey) values.error = t(String(p.values.errorKey), { error: p.values.error });
  return t(p.key, values as any) as string;
}

export const OFFICIAL_CATEGORIES = new Set(["official"]);
export const GEMINI_FAMILY = new Set(["gemini", "agy"]);

// Hard checks in order; each returns a problem or null. The caller builds the list for its tool
// (only checks that apply are included) and the first problem stops the save.
export function firstProblem(checks: readonly (() => Problem)[]): Problem {
  for (const c of checks) {
    const p = c();
    if (p) return p;
  }
  return null;
}

export interface SoftContext {
  app: string;
  name: string;
  category?: string;
  endpoint: string;
  apiKey: string;
  // Labels of template values left empty.
  missingTemplateLabels?: readonly string[];
  managedAccount?: boolean;
  aggregation?: boolean;
  aggregationModels?: number;
}

export function softIssues(c: SoftContext): NonNullable<Problem>[] {
  const out: NonNullable<Problem>[] = [];
  for (const label of c.missingTemplateLabels ?? []) out.push({ key: "providerForm.soft.fillTemplate", values: { label } });
  if (c.name.trim() === "") out.push({ key: "providerForm.soft.name" });
  const family = c.app === "claude" || c.app === "codex" || GEMINI_FAMILY.has(c.app);
  const apiCard = c.category !== "official" && c.category !== "cloud_provider";
  if (family && apiCard) {
    if (c.app !== "agy" && c.endpoint.trim() === "") out.push({ key: "providerForm.soft.endpoint" });
    if (!c.managedAccount && c.apiKey.trim() === "") out.push({ key: "providerForm.soft.apiKey" });
  }
  if (c.aggregation && (c.aggregationModels ?? 0) === 0) out.push({ key: "providerForm.soft.emptyStack" });
  return out;
}

// ---- the record sent ------------------------------------------------------------------------

export interface CommonValues {
  name: string;
  websiteUrl: string;
  notes: string;
  icon: string;
  iconColor: string;
}

export interface PresetChoice {
  id?: string;
  category?: string;
  isPartner?: boolean;
  suggestedDefaults?: unknown;
  providerKey?: string;
}

function dropEmpty(o: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(o)) {
    if (v === undefined || v === null || v === "") continue;
    if (Array.isArray(v) && v.length === 0) continue;
    if (typeof v === "object" && !Array.isArray(v) && Object.keys(v as object).length === 0) continue;
    out[k] = v;
  }
  return out;
}

export function buildProvider(opts: {
  id?: string;
  values: CommonValues;
  settingsConfig: Record<string, unknown>;
  preset?: PresetChoice | null;
  meta?: Record<string, unknown>;
  adding: boolean;
}): Record<string, unknown> {
  const v = opts.values;
  const base = dropEmpty({
    name: v.name.trim(),
    notes: v.notes.trim(),
    websiteUrl: v.websiteUrl.trim(),
    icon: v.icon.trim(),
    iconColor: v.iconColor.trim(),
    category: opts.preset?.category,
  });
  const p: Record<string, unknown> = { ...(opts.id ? { id: opts.id } : {}), ...base, name: v.name.trim(), settingsConfig: opts.settingsConfig };
  const meta = opts.meta ? dropEmpty(opts.meta) : undefined;
  if (meta && !opts.adding) delete meta.custom_endpoints;
  if (meta && Object.keys(meta).length) p.meta = meta;
  if (opts.adding && opts.preset) {
    Object.assign(p, dropEmpty({
      presetId: opts.preset.id,
      providerKey: opts.preset.providerKey,
      isPartner: opts.preset.isPartner || undefined,
      suggestedDefaults: opts.preset.suggestedDefaults as any,
    }));
  }
  return p;
}

export type ConflictPolicy = "refuse" | "keepMine" | "keepTheirs";

export interface EditorSave {
  base: unknown;
  onConflict: ConflictPolicy;
}

// Editor saves go with add and update for tools with an editor view, and for new Claude cards.
export function usesEditorSave(editorView: boolean, app: string, adding: boolean): boolean {
  return editorView || (adding && app === "claude");
}

// A refused save because the tool's file changed: the changed keys, or null for other errors.
export function parseLiveEditConflict(text: string): string[] | null {
  if (!text.includes("LIVE_EDIT_CONFLICT")) return null;
  const tryParse = (s: string) => {
    try {
      const v = JSON.parse(s);
      return v && typeof v === "object" && !Array.isArray(v) ? v : null;
    } catch {
      return null;
    }
  };
  const a = text.indexOf("{"), b = text.lastIndexOf("}");
  const o = tryParse(text) ?? (a >= 0 && b > a ? tryParse(text.slice(a, b + 1)) : null);
  if (!o || o.code !== "LIVE_EDIT_CONFLICT" || !Array.isArray(o.keys)) return null;
  return o.keys.filter((k: unknown): k is string => typeof k === "string");
}

// OpenClaw presets name their models "key/model" in the suggested defaults; a card saved under
// another key gets them renamed so the defaults point at it.
export function rewriteSuggestedDefaults(value: unknown, from: string, to: string): unknown {
  if (!from || !to || from === to) return value;
  const swap = (s: string) => (s === from ? to : s.startsWith(`${from}/`) ? `${to}${s.slice(from.length)}` : s);
  const walk = (v: unknown): unknown => {
    if (typeof v === "string") return swap(v);
    if (Array.isArray(v)) return v.map(walk);
    if (v && typeof v === "object") return Object.fromEntries(Object.entries(v).map(([k, x]) => [swap(k), walk(x)]));
    return v;
  };
  return walk(value);
}
