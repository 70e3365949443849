// The maker's own relay: two sites whose addresses are build settings (VITE_RELAY_* in the
// environment of the web build), and the maker's source-code page beside them. With no origins
// set, a site's presets and its About card are not offered; with no source page, About has no
// source button.

export interface RelaySite {
  id: "main" | "backup";
  label: string;
  webOrigin: string;
  apiOrigin: string;
  // The site's guide page; "" when the build sets none.
  guide: string;
}

type Vars = Record<string, string | undefined>;
const env: Vars = (import.meta as any).env ?? {};
const isWeb = (v: string | undefined): v is string => typeof v === "string" && /^https?:\/\//.test(v.trim());
const web = (v: string | undefined) => (isWeb(v) ? v.trim() : "");

export function relaySites(vars: Vars = env): RelaySite[] {
  const sites: RelaySite[] = [
    { id: "main", label: "主站", webOrigin: web(vars.VITE_RELAY_MAIN_WEB), apiOrigin: web(vars.VITE_RELAY_MAIN_API), guide: web(vars.VITE_RELAY_MAIN_GUIDE) },
    { id: "backup", label: "备用站", webOrigin: web(vars.VITE_RELAY_BACKUP_WEB), apiOrigin: web(vars.VITE_RELAY_BACKUP_API), guide: web(vars.VITE_RELAY_BACKUP_GUIDE) },
  ];
  return sites.filter((s) => s.webOrigin !== "" && s.apiOrigin !== "");
}

// The maker's source-code page, or "" when the build sets none.
export function relaySourcePage(vars: Vars = env): string {
  return web(vars.VITE_RELAY_SOURCE_PAGE);
}
