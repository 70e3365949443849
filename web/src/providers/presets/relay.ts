// The maker's own relay: two sites whose origins are build settings. With no origins set, their
// presets are not offered.

export interface RelaySite {
  id: "main" | "backup";
  label: string;
  webOrigin: string;
  apiOrigin: string;
}

const env = (import.meta as any).env ?? {};

export function relaySites(vars: Record<string, string | undefined> = env): RelaySite[] {
  const sites: RelaySite[] = [
    { id: "main", label: "主站", webOrigin: vars.VITE_RELAY_MAIN_WEB ?? "", apiOrigin: vars.VITE_RELAY_MAIN_API ?? "" },
    { id: "backup", label: "备用站", webOrigin: vars.VITE_RELAY_BACKUP_WEB ?? "", apiOrigin: vars.VITE_RELAY_BACKUP_API ?? "" },
  ];
  return sites.filter((s) => /^https?:\/\//.test(s.webOrigin) && /^https?:\/\//.test(s.apiOrigin));
}
