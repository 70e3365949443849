// The update signals behind the sidebar's dots: the application's own update check (1 s after
// start, then every 6 hours, never overlapping) and, when the settings ask for it, one check of
// the command-line tools' versions at start.
import { useQueries, useQuery } from "@tanstack/react-query";
import { invoke } from "../shell/bridge";
import { useSettings } from "../lib/api/queries";

// Numeric comparison of dotted versions; a leading "v" and anything after "-" or "+" are ignored.
export function isNewerVersion(latest: string | null | undefined, installed: string | null | undefined): boolean {
  const parts = (v: string) => v.trim().replace(/^v/i, "").split(/[-+\s]/)[0].split(".").map((x) => parseInt(x, 10));
  if (!latest || !installed) return false;
  const a = parts(latest), b = parts(installed);
  if (a.some(Number.isNaN) || b.some(Number.isNaN)) return false;
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0, y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

const SIX_HOURS = 6 * 60 * 60 * 1000;

export function useAppUpdate(): { hasUpdate: boolean; version: string | null } {
  const q = useQuery({
    queryKey: ["app-update", "available"],
    queryFn: async () => {
      await new Promise((r) => setTimeout(r, 1000));
      const v = await invoke<string | null>("check_app_update_available");
      return typeof v === "string" && v ? v : null;
    },
    staleTime: SIX_HOURS,
    refetchInterval: SIX_HOURS,
    refetchOnWindowFocus: false,
    retry: false,
  });
  return { hasUpdate: !!q.data, version: q.data ?? null };
}
