// Claude Desktop cards: direct mode with optional Claude model ids, or model mapping where each
// row puts an upstream model behind one of Claude Desktop's own model ids.
import type { Problem } from "./toolRules";

export const DESKTOP_ROLES = [
  { role: "sonnet", id: "claude-sonnet-5", env: "ANTHROPIC_DEFAULT_SONNET_MODEL" },
  { role: "opus", id: "claude-opus-5", env: "ANTHROPIC_DEFAULT_OPUS_MODEL" },
  { role: "haiku", id: "claude-haiku-4-5", env: "ANTHROPIC_DEFAULT_HAIKU_MODEL" },
  { role: "fable", id: "claude-fable-5", env: "ANTHROPIC_DEFAULT_FABLE_MODEL" },
] as const;

export interface DesktopRouteRow {
  routeId: string;
  model: string;
  label?: string;
  oneM?: boolean;
}

export function isDesktopModelId(id: string): boolean {
  return /^claude-(sonnet|opus|haiku|fable)-\S+$/.test(id.trim().toLowerCase());
}

export function desktopDirectProblem(env: Record<string, unknown>): Problem {
  for (const r of DESKTOP_ROLES.slice(0, 3)) {
    const v = env[r.env];
    if (typeof v === "string" && v.trim() !== "" && !isDesktopModelId(v)) return { key: "providerForm.desktop.directIds" };
  }
  return null;
}

export function desktopRoutesProblem(rows: readonly DesktopRouteRow[]): Problem {
  const filled = rows.filter((r) => r.routeId.trim() !== "" || r.model.trim() !== "");
  if (filled.length === 0) return { key: "providerForm.desktop.needOne" };
  if (filled.some((r) => r.routeId.trim() === "" || r.model.trim() === "")) return { key: "providerForm.desktop.rowIncomplete" };
  return null;
}

export function routesToMeta(rows: readonly DesktopRouteRow[]) {
  const out: Record<string, { model: string; labelOverride?: string; supports1m?: boolean }> = {};
  for (const r of rows) {
    if (!r.routeId.trim() || !r.model.trim()) continue;
    out[r.routeId.trim()] = {
      model: r.model.trim(), ...(r.label?.trim() ? { labelOverride: r.label.trim() } : {}), ...(r.oneM ? { supports1m: true } : {}),
    };
  }
  return out;
}

export function routesFromMeta(map: unknown): DesktopRouteRow[] {
  if (!map || typeof map !== "object") return [];
  return Object.entries(map as Record<string, any>).map(([routeId, r]) => ({
    routeId, model: String(r?.model ?? ""), label: r?.labelOverride ?? "", oneM: !!r?.supports1m,
  }));
}
