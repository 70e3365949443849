// Pure rules of the switch-mode panel's notices and settings sheets: which Claude Desktop status
// problems to show, what the Codex stale-client notice says, the failover form's ranges, and the
// sub-agent pickers' options.

export interface ClaudeDesktopStatus {
  supported?: boolean;
  mode?: string | null;
  expectedBaseUrl?: string | null;
  actualBaseUrl?: string | null;
  staleRawModels?: boolean;
  missingRouteMappings?: boolean;
  gatewayTokenConfigured?: boolean;
  profilePath?: string;
}

export interface NoticeText {
  key: string;
  values?: Record<string, string>;
}

const trimSlashes = (s: string) => s.replace(/\/+$/, "");

// The problems worth telling the user about, in display order. An unsupported installation
// makes the rest meaningless.
export function claudeDesktopProblems(s: ClaudeDesktopStatus | null | undefined): NoticeText[] {
  if (!s || typeof s !== "object") return [];
  if (s.supported === false) return [{ key: "claudeDesktop.notice.unsupported" }];
  const out: NoticeText[] = [];
  if (s.staleRawModels) out.push({ key: "claudeDesktop.notice.staleRawModels" });
  if (s.missingRouteMappings) out.push({ key: "claudeDesktop.notice.missingRouteMappings" });
  if (s.mode === "proxy" && !s.gatewayTokenConfigured) out.push({ key: "claudeDesktop.notice.noGatewayToken" });
  const expected = typeof s.expectedBaseUrl === "string" ? trimSlashes(s.expectedBaseUrl) : "";
  const actual = typeof s.actualBaseUrl === "string" ? trimSlashes(s.actualBaseUrl) : "";
  if (expected && actual && expected !== actual)
    out.push({ key: "claudeDesktop.notice.baseUrlMismatch", values: { expected, actual } });
  return out;
}

export interface StaleClients {
  daemon?: boolean;
  others?: boolean;
  auth?: boolean;
  unverified?: boolean;
}

// The lines of the Codex stale-client notice and the actions it offers; null when nothing is
// stale. `auth` says the login changed too, so the texts name the login instead of the models.
export function staleClientNotice(s: StaleClients | null | undefined): { lines: string[]; restart: boolean; acknowledge: boolean } | null {
  if (!s || typeof s !== "object") return null;
  const what = s.auth ? "Auth" : "";
  const lines: string[] = [];
  if (s.daemon) lines.push(`codex.stale.daemon${what}`);
  if (s.others) lines.push(`codex.stale.others${what}`);
  if (s.unverified) lines.push("codex.stale.unverified");
  if (lines.length === 0) return null;
  return { lines, restart: !!s.daemon, acknowledge: !!s.unverified };
}

// ---- failover and circuit-breaker form --------------------------------------------------------

export interface FailoverField {
  key: string;
  def: number;
  min: number;
  max: number;
  step?: number;
  group: "retry" | "timeout" | "circuit";
}

export const FAILOVER_FIELDS: FailoverField[] = [
  { key: "maxRetries", def: 3, min: 0, max: 10, group: "retry" },
  { key: "circuitFailureThreshold", def: 5, min: 1, max: 20, group: "retry" },
  { key: "streamingFirstByteTimeout", def: 60, min: 1, max: 120, group: "timeout" },
  { key: "streamingIdleTimeout", def: 120, min: 0, max: 600, group: "timeout" },
  { key: "nonStreamingTimeout", def: 600, min: 60, max: 1200, group: "timeout" },
  { key: "circuitSuccessThreshold", def: 2, min: 1, max: 10, group: "circuit" },
  { key: "circuitTimeoutSeconds", def: 60, min: 0, max: 300, group: "circuit" },
  { key: "circuitErrorRateThreshold", def: 50, min: 0, max: 100, step: 5, group: "circuit" },
  { key: "circuitMinRequests", def: 10, min: 5, max: 100, group: "circuit" },
];

// The form shows the error rate as a whole percentage; the record holds a fraction.
export function failoverFormValues(config: Record<string, unknown> | null | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  for (const f of FAILOVER_FIELDS) {
    const v = config?.[f.key];
    if (typeof v !== "number") out[f.key] = String(f.def);
    else out[f.key] = String(f.key === "circuitErrorRateThreshold" ? Math.round(v * 100) : v);
  }
  return out;
}

// Every field must be an optionally signed whole number within its range; the failures are named
// as "label: min-max". Without failures, the record to send.
export function checkFailoverForm(
  values: Record<string, string>,
  label: (key: string) => string,
  loaded: Record<string, unknown> | null | undefined,
  appType: string,
): { outOfRange: string[]; config?: Record<string, unknown> } {
  const outOfRange: string[] = [];
  const numbers: Record<string, number> = {};
  for (const f of FAILOVER_FIELDS) {
    const text = (values[f.key] ?? "").trim();
    const n = /^[+-]?\d+$/.test(text) ? Number(text) : NaN;
    if (!Number.isFinite(n) || n < f.min || n > f.max) outOfRange.push(`${label(f.key)}: ${f.min}-${f.max}`);
    else numbers[f.key] = n;
  }
  if (outOfRange.length) return { outOfRange };
  return {
    outOfRange,
    config: {
      appType,
      enabled: loaded?.enabled === true,
      autoFailoverEnabled: loaded?.autoFailoverEnabled === true,
      ...numbers,
      circuitErrorRateThreshold: numbers.circuitErrorRateThreshold / 100,
    },
  };
}

// ---- Codex sub-agent pickers -------------------------------------------------------------------

export interface SubagentModel {
  id: string;
  displayName?: string;
  providerId?: string;
  efforts?: string[];
  defaultEffort?: string | null;
}

export interface SubagentChoice {
  model: string | null;
  effort: string | null;
}

// The model options: the aggregated models, and a stored model that is no longer aggregated so
// the user sees what is set.
export function subagentModelOptions(models: SubagentModel[], stored: string | null | undefined) {
  const opts = models.map((m) => ({ value: m.id, label: m.displayName || m.id, stale: false }));
  if (stored && !models.some((m) => m.id === stored)) opts.push({ value: stored, label: stored, stale: true });
  return opts;
}

// A new model keeps the chosen effort only when it offers it.
export function chooseSubagentModel(models: SubagentModel[], choice: SubagentChoice, model: string | null): SubagentChoice {
  const m = models.find((x) => x.id === model);
  const effort = choice.effort && m?.efforts?.includes(choice.effort) ? choice.effort : null;
  return { model, effort };
}

// What a switch or a route change that moved the route says, by the `kind` of its result. Tools
// that read their configuration at start say when that configuration changed with it.
const RESTART_ON_CONFIG_CHANGE = ["codex", "gemini", "grokbuild", "claude-desktop", "agy"];
export function routeMessage(
  t: (key: string, values?: Record<string, unknown>) => string,
  app: string,
  appName: string,
  route: { kind?: string; clientConfigChanged?: boolean },
  provider: string,
): string {
  const kind = route.kind;
  const lead =
    kind === "remembered" ? t("mode.routeRemembered", { provider })
    : kind === "stack" ? t("mode.stackDefaultSet", { provider })
    : route.clientConfigChanged ? t("mode.routeTargetSet", { provider })
    : t("mode.routeSwitched", { provider });
  if (kind !== "remembered" && route.clientConfigChanged && RESTART_ON_CONFIG_CHANGE.includes(app)) return lead + t("mode.clientConfigChanged", { app: appName });
  if (kind === "route" && app === "agy") return lead + t("mode.agyDesktopRestart");
  return lead;
}
