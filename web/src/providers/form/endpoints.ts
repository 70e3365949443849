// The endpoint manager's rules: URL checks, the merged candidate list, latency order and colour,
// Auto Select and the difference written back for a stored card.

export function normaliseUrl(url: string): string {
  return url.trim().replace(/\/+$/, "");
}

export type UrlProblem = "empty" | "invalid" | "scheme" | "exists";

export function checkNewUrl(input: string, listed: readonly string[]): UrlProblem | null {
  const url = normaliseUrl(input);
  if (url === "") return "empty";
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return "invalid";
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return "scheme";
  if (listed.some((u) => normaliseUrl(u) === url)) return "exists";
  return null;
}

export function mergeCandidates(...lists: (readonly (string | undefined | null)[])[]): string[] {
  const out: string[] = [];
  for (const list of lists)
    for (const raw of list) {
      if (!raw) continue;
      const u = normaliseUrl(raw);
      if (u !== "" && !out.includes(u)) out.push(u);
    }
  return out;
}

export interface EndpointEntry {
  url: string;
  latency?: number | null;
  error?: string | null;
  custom?: boolean;
}

// By latency (untested or failed last), then by URL.
export function sortByLatency<T extends EndpointEntry>(entries: readonly T[]): T[] {
  const lat = (e: EndpointEntry) => (typeof e.latency === "number" ? e.latency : Number.POSITIVE_INFINITY);
  return [...entries].sort((a, b) => lat(a) - lat(b) || (a.url < b.url ? -1 : a.url > b.url ? 1 : 0));
}

export function latencyTone(latency: number): "green" | "amber" | "red" {
  return latency < 300 ? "green" : latency < 800 ? "amber" : "red";
}

export function fastest(entries: readonly EndpointEntry[]): string | null {
  const withLatency = entries.filter((e) => typeof e.latency === "number");
  return withLatency.length ? sortByLatency(withLatency)[0].url : null;
}

export function testTimeoutSecs(app: string): number {
  return app === "codex" || app === "grokbuild" ? 12 : 8;
}

export interface TestResult {
  url: string;
  latency?: number | null;
  status?: number | null;
  error?: string | null;
}

// Applies a test answer to the list: rounded latencies; a URL the answer left out shows
// "No result returned".
export function applyResults(entries: readonly EndpointEntry[], results: readonly TestResult[], noResult: string): EndpointEntry[] {
  const by = new Map(results.map((r) => [normaliseUrl(r.url), r]));
  return entries.map((e) => {
    const r = by.get(e.url);
    if (!r) return { ...e, latency: null, error: noResult };
    return { ...e, latency: typeof r.latency === "number" ? Math.round(r.latency) : null, error: r.error ?? null };
  });
}

export function endpointDiff(custom: readonly string[], stored: readonly string[]) {
  const c = new Set(custom.map(normaliseUrl));
  const s = new Set(stored.map(normaliseUrl));
  return { add: [...c].filter((u) => !s.has(u)), remove: [...s].filter((u) => !c.has(u)) };
}

// Endpoint candidates stored with a new card: the preset's list and the configured endpoint,
// when it begins with the letters http.
export function candidatesOnAdd(presetCandidates: readonly string[], configured: string | undefined, now: number) {
  const list = mergeCandidates(presetCandidates, [configured && /^http/i.test(configured.trim()) ? configured : null]);
  return Object.fromEntries(list.map((url) => [url, { url, addedAt: now, lastUsed: null }]));
}
