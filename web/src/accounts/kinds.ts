// The account kinds of the sign-in centre: the service each signs in to, the tools it serves
// (which decide whether and where its group is shown), and how its status is refreshed.
import type { AppId } from "../app/tools";

export const KIND_IDS = [
  "claude_official", "github_copilot", "codex_oauth", "xai_oauth", "kimi_oauth",
  "dsh_account", "agy_oauth", "workbuddy_account", "codebuddy_oauth", "qoder_oauth",
] as const;
export type KindId = (typeof KIND_IDS)[number];

export interface Kind {
  id: KindId;
  service: string;
  tools: AppId[];
}

export const KINDS: Record<KindId, Kind> = {
  claude_official: { id: "claude_official", service: "Claude", tools: ["claude"] },
  github_copilot: { id: "github_copilot", service: "GitHub Copilot", tools: ["copilot", "claude", "claude-desktop", "codex"] },
  codex_oauth: { id: "codex_oauth", service: "ChatGPT", tools: ["codex", "claude", "claude-desktop"] },
  xai_oauth: { id: "xai_oauth", service: "xAI", tools: ["grokbuild", "claude", "claude-desktop", "codex"] },
  kimi_oauth: { id: "kimi_oauth", service: "Kimi", tools: ["kimi"] },
  dsh_account: { id: "dsh_account", service: "DeepSeek", tools: ["dsh"] },
  agy_oauth: { id: "agy_oauth", service: "Antigravity", tools: ["agy"] },
  workbuddy_account: { id: "workbuddy_account", service: "WorkBuddy", tools: ["workbuddy"] },
  codebuddy_oauth: { id: "codebuddy_oauth", service: "CodeBuddy", tools: ["codebuddy"] },
  qoder_oauth: { id: "qoder_oauth", service: "Qoder", tools: ["qoder"] },
};

export function isKindId(v: unknown): v is KindId {
  return typeof v === "string" && (KIND_IDS as readonly string[]).includes(v);
}

// The kinds whose sign-in runs through the shared start, poll and cancel commands.
export const MANAGED_KINDS: KindId[] = ["claude_official", "github_copilot", "codex_oauth", "xai_oauth", "agy_oauth", "codebuddy_oauth", "workbuddy_account"];
// The managed kinds whose running sign-in the back end can cancel.
export const CANCELLABLE: KindId[] = ["codex_oauth", "agy_oauth", "codebuddy_oauth", "claude_official"];

// The error the ChatGPT sign-in ends with when the account that signed in is already stored.
export const CODEX_DUPLICATE_ACCOUNT = "codex_oauth_duplicate_account";
export const isDuplicateAccount = (kind: KindId, message: string) => kind === "codex_oauth" && message.includes(CODEX_DUPLICATE_ACCOUNT);

// The groups of the page: a kind is shown when one of its tools is in the sidebar (`sidebar`
// is the visible tools in their order), or when the page was opened for it; groups follow the
// earliest sidebar position of their tools, a kind shown only because it was asked for last.
export function shownKinds(sidebar: AppId[], openedFor?: KindId | null): KindId[] {
  const position = (k: KindId) => {
    const at = KINDS[k].tools.map((t) => sidebar.indexOf(t)).filter((i) => i >= 0);
    return at.length ? Math.min(...at) : Infinity;
  };
  return KIND_IDS.filter((k) => position(k) !== Infinity || k === openedFor)
    .map((k, i) => ({ k, p: position(k), i }))
    .sort((a, b) => a.p - b.p || a.i - b.i)
    .map((x) => x.k);
}

// How often a kind's status is re-read while nothing polls (ms; false: only on demand).
export function statusRefresh(kind: KindId): number | false {
  if (kind === "workbuddy_account") return 5_000;
  if (kind === "xai_oauth" || kind === "codebuddy_oauth" || kind === "agy_oauth") return 15_000;
  if (kind === "kimi_oauth") return 30_000;
  return false;
}

// Seconds or milliseconds since the epoch, as the back ends send them, in milliseconds.
export function epochMs(v: unknown): number | undefined {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  if (!Number.isFinite(n) || n <= 0) return undefined;
  return n < 1e12 ? n * 1000 : n;
}

// The GitHub Enterprise host typed by the user: scheme and trailing slashes removed.
export function enterpriseDomain(input: string): string {
  return input.trim().replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").replace(/\/+$/, "");
}

// A CodeBuddy account's region from its domain: the China service runs under ".cn".
export function codebuddyRegion(domain: string | null | undefined): "cn" | "intl" | undefined {
  const d = (domain ?? "").trim().toLowerCase().replace(/\/+$/, "");
  if (!d) return undefined;
  return d.endsWith(".cn") ? "cn" : "intl";
}

// The label of a Claude subscription type with its rate-limit tier.
export function claudePlanLabel(plan: string | null | undefined, tier?: string | null): string | undefined {
  const p = (plan ?? "").trim().toLowerCase();
  if (!p) return undefined;
  if (p === "pro") return "Pro";
  if (p === "max") return tier === "default_claude_max_20x" ? "Max 20x" : tier === "default_claude_max_5x" ? "Max 5x" : "Max";
  if (p === "team") return tier === "default_claude_max_5x" ? "Team Premium" : "Team";
  if (p === "enterprise") return "Enterprise";
  return p.charAt(0).toUpperCase() + p.slice(1);
}
