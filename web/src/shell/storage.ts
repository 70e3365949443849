// Guarded local storage: a failing store (blocked site data) falls back to the default.
export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
export function writeStored(key: string, value: string | null) {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // Device-local preferences are best effort.
  }
}

export const ZOOM_STEPS = [0.9, 1, 1.1, 1.25] as const;
export type Theme = "system" | "dark" | "light";
export type Density = "comfortable" | "compact";

export const readTheme = (): Theme => {
  const v = readStored("tallowby-theme");
  return v === "dark" || v === "light" || v === "system" ? v : "system";
};
export const readDensity = (): Density => (readStored("tallowby-density") === "comfortable" ? "comfortable" : "compact");
export const readZoom = (): number => {
  const v = Number(readStored("tallowby-zoom"));
  return (ZOOM_STEPS as readonly number[]).includes(v) ? v : 1;
};
export function zoomStep(current: number, dir: 1 | -1): number {
  const i = ZOOM_STEPS.indexOf(current as (typeof ZOOM_STEPS)[number]);
  const j = Math.min(ZOOM_STEPS.length - 1, Math.max(0, (i < 0 ? 1 : i) + dir));
  return ZOOM_STEPS[j];
}

export const TOOL_VIEWS = ["providers", "workspace", "openclawConfig", "hermesMemory"] as const;
export const PAGE_VIEWS = ["usage", "auth", "mcp", "skills", "skillsDiscovery", "plugins", "prompts", "sessions", "apps"] as const;
export type View = (typeof TOOL_VIEWS)[number] | (typeof PAGE_VIEWS)[number] | "settings";

export function readLastView(): View {
  const v = readStored("tallowby-last-view");
  if (v === "openclawEnv" || v === "openclawTools" || v === "openclawAgents") return "openclawConfig";
  if ((TOOL_VIEWS as readonly string[]).includes(v ?? "") || (PAGE_VIEWS as readonly string[]).includes(v ?? "") || v === "settings")
    return v as View;
  return "providers";
}

// A tool view the tool does not have falls back to the providers view.
export function validViewFor(app: string, view: View): View {
  if ((view === "workspace" || view === "openclawConfig") && app !== "openclaw") return "providers";
  if (view === "hermesMemory" && app !== "hermes") return "providers";
  return view;
}
