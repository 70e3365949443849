// Moving Claude Code and Codex cards off the maker's former site: which addresses still point at
// it and what they become. The former host and the two new origins are build settings; a build
// without them offers no migration.
import type { Provider } from "../lib/api/types";

export interface SiteMigration {
  formerHost: string;
  apiOrigin: string;
  webOrigin: string;
}

function fromBuild(): SiteMigration | null {
  const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};
  const formerHost = env.VITE_TALLOWBY_FORMER_SITE_HOST?.trim();
  const apiOrigin = env.VITE_TALLOWBY_NEW_SITE_API_ORIGIN?.trim().replace(/\/+$/, "");
  const webOrigin = env.VITE_TALLOWBY_NEW_SITE_WEB_ORIGIN?.trim().replace(/\/+$/, "");
  return formerHost && apiOrigin && webOrigin ? { formerHost, apiOrigin, webOrigin } : null;
}

export const BUILD_SITE_MIGRATION: SiteMigration | null = fromBuild();

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// The address on the new site, or null when the address is not on the former one. The path,
// query and fragment stay; a backslash anywhere disqualifies the address.
export function migrateUrl(url: unknown, cfg: SiteMigration, kind: "api" | "web"): string | null {
  if (typeof url !== "string" || url.includes("\\")) return null;
  const re = new RegExp(`^https?://(api\\.)?${escapeRe(cfg.formerHost)}(?::443)?(?=[/?#]|$)(.*)$`, "i");
  const m = re.exec(url.trim());
  if (!m) return null;
  const origin = kind === "api" || m[1] ? cfg.apiOrigin : cfg.webOrigin;
  return origin + m[2];
}

const MIGRATING_APPS = new Set(["claude", "codex"]);

// A tool's configuration with its API address moved; null when nothing in it points at the
// former site.
export function migrateSettings(app: string, settings: Record<string, any> | null | undefined, cfg: SiteMigration): Record<string, any> | null {
  if (!settings || typeof settings !== "object") return null;
  if (app === "claude") {
    const next = migrateUrl(settings.env?.ANTHROPIC_BASE_URL, cfg, "api");
    return next ? { ...settings, env: { ...settings.env, ANTHROPIC_BASE_URL: next } } : null;
  }
  if (app === "codex" && typeof settings.config === "string") {
    let changed = false;
    const config = (settings.config as string).replace(/^(\s*base_url\s*=\s*)(["'])([^"'\n]*)\2/gm, (line, head: string, q: string, url: string) => {
      const next = migrateUrl(url, cfg, "api");
      if (!next) return line;
      changed = true;
      return `${head}${q}${next}${q}`;
    });
    return changed ? { ...settings, config } : null;
  }
  return null;
}

// The card with every address on the former site moved; null when there is none (or the tool
// does not take part).
export function migrateProvider(app: string, p: Provider, cfg: SiteMigration | null, settings = p.settingsConfig): Provider | null {
  if (!cfg || !MIGRATING_APPS.has(app)) return null;
  let changed = false;
  const out: Provider = structuredClone({ ...p, settingsConfig: settings });
  const movedSettings = migrateSettings(app, settings, cfg);
  if (movedSettings) {
    out.settingsConfig = movedSettings;
    changed = true;
  }
  const web = migrateUrl(p.websiteUrl, cfg, "web");
  if (web) {
    out.websiteUrl = web;
    changed = true;
  }
  const script = out.meta?.usage_script;
  if (script && typeof script === "object") {
    for (const key of ["baseUrl", "url"]) {
      const next = migrateUrl(script[key], cfg, "api");
      if (next) {
        script[key] = next;
        changed = true;
      }
    }
    const reqUrl = migrateUrl(script.request?.url, cfg, "api");
    if (reqUrl) {
      script.request = { ...script.request, url: reqUrl };
      changed = true;
    }
  }
  const endpoints = out.meta?.custom_endpoints;
  if (endpoints && typeof endpoints === "object") {
    const moved: Record<string, any> = {};
    for (const [key, e] of Object.entries(endpoints as Record<string, any>)) {
      const next = migrateUrl(e?.url ?? key, cfg, "api");
      if (next) changed = true;
      moved[next ?? key] = next ? { ...e, url: next } : e;
    }
    out.meta!.custom_endpoints = moved;
  }
  return changed ? out : null;
}
