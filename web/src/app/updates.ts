// The update checks' timing (the update provider checks 1 s after start, then every 6 hours,
// never overlapping) and the version comparison.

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
