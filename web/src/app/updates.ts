// The update signals behind the sidebar's dots: the application's own update check (run by the
// update provider: 1 s after start, then every 6 hours, never overlapping) and, when the settings
// ask for it, one check of the command-line tools' versions at start.
import { useQueries } from "@tanstack/react-query";
import { invoke } from "../shell/bridge";
import { useSettings } from "../lib/api/queries";
import { useUpdate } from "./startup/UpdateProvider";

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

export const FIRST_CHECK_MS = 1000;
export const CHECK_INTERVAL_MS = 6 * 60 * 60 * 1000;

// The periodic check: first after 1 s, then every 6 hours; a run while one is in flight is
// skipped, so checks never overlap.
export function startUpdateChecks(run: () => Promise<void>): { runNow(): Promise<void>; stop(): void } {
  let busy: Promise<void> | null = null;
  const runNow = () => {
    if (busy) return busy;
    busy = run().finally(() => (busy = null));
    return busy;
  };
  let interval: ReturnType<typeof setInterval> | undefined;
  const first = setTimeout(() => {
    void runNow();
    interval = setInterval(() => void runNow(), CHECK_INTERVAL_MS);
  }, FIRST_CHECK_MS);
  return {
    runNow,
    stop() {
      clearTimeout(first);
      clearInterval(interval);
    },
  };
}

// The sidebar's dot: a check found a newer version, or an update is ready.
export function useAppUpdate(): { hasUpdate: boolean; version: string | null } {
  const u = useUpdate();
  return { hasUpdate: !!u?.hasUpdate, version: u?.updateInfo?.availableVersion ?? null };
}

// Desktop-only tools have no command-line version to compare.
const VERSIONED_TOOLS = ["claude", "codex", "gemini", "grokbuild", "opencode", "openclaw", "hermes", "pi", "mcode", "kimi", "dsh", "agy", "omp", "copilot", "codebuddy", "qoder"];

export function useToolUpdates(): boolean {
  const settings = useSettings();
  const on = settings.data?.checkToolUpdatesOnStartup === true;
  const results = useQueries({
    queries: VERSIONED_TOOLS.map((tool) => ({
      queryKey: ["tool-versions", "startup", tool],
      queryFn: () => invoke<any[]>("get_tool_versions", { tools: [tool] }),
      enabled: on,
      staleTime: Infinity,
      refetchOnWindowFocus: false,
      retry: false,
    })),
  });
  return results.some((r) =>
    (Array.isArray(r.data) ? r.data : []).some((v: any) => isNewerVersion(v?.latest_version, v?.version) && !v?.update_blocked_by_node),
  );
}
