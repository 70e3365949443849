// The secondary line of cards backed by a sign-in centre account: which account kind a card
// reads, and what its line says for the kind's account list.
import type { Provider } from "../lib/api/types";
import type { AppId } from "../app/tools";
import { claudePlanLabel, codebuddyRegion, epochMs } from "../accounts/kinds";
import type { ManagedAccount, ManagedStatus } from "../accounts/adapters";
import { isOfficialLike } from "./logic";

export type AccountCardKind = "codebuddy_oauth" | "workbuddy_account" | "codex_oauth" | "xai_oauth" | "claude_official" | "agy_oauth" | "github_copilot";

type LineAccount = ManagedAccount;
type LineStatus = Pick<ManagedStatus, "default_account_id" | "accounts">;
export type { LineStatus };

export type AccountLine =
  | { kind: "loading" }
  | { kind: "notes"; text: string }
  | { kind: "text"; key: string; values?: Record<string, unknown>; tone?: "muted" | "danger"; choose?: boolean }
  | { kind: "account"; login: string; label?: { key: string; values?: Record<string, unknown> }; extra?: string; region?: "cn" | "intl"; reauth?: string };

export const typeOf = (p: Provider) => (p.meta?.providerType ?? p.providerType) as string | undefined;
// The account a card is bound to (Copilot cards keep theirs apart).
export const boundId = (p: Provider): string | undefined => p.meta?.authBinding?.accountId || p.meta?.githubAccountId || undefined;

// The account kind whose line a card shows, or null for cards with an address line.
export function accountCardKind(app: AppId, p: Provider): AccountCardKind | null {
  const official = isOfficialLike(app, p);
  const type = typeOf(p);
  if (app === "codebuddy" && official) return "codebuddy_oauth";
  if (app === "workbuddy" && official) return "workbuddy_account";
  if (app === "codex" && p.meta?.authBinding?.source === "managed_account") return "codex_oauth";
  if (type === "codex_oauth") return "codex_oauth";
  if (official && boundId(p)) {
    if (app === "grokbuild") return "xai_oauth";
    if (app === "claude") return "claude_official";
    if (app === "agy") return "agy_oauth";
  }
  if (type === "github_copilot") return "github_copilot";
  if (type === "xai_oauth") return "xai_oauth";
  return null;
}

const reauthOf = (a: LineAccount, kind: AccountCardKind, now: number) =>
  !!(a.reauth_required || a.requires_reauth) || (kind === "claude_official" && (epochMs(a.login_expires_at) ?? Infinity) <= now);

// What the card's line says, from the kind's account list (`error`: the list could not be read).
export function accountLine(app: AppId, p: Provider, kind: AccountCardKind, q: { loading: boolean; error: boolean; status?: LineStatus }, now = Date.now()): AccountLine {
  const notes = (p.notes ?? "").trim();
  const id = boundId(p);
  const accounts = q.status?.accounts ?? [];
  const service = kind === "codebuddy_oauth" ? "CodeBuddy" : "WorkBuddy";

  if (kind === "codebuddy_oauth" || kind === "workbuddy_account") {
    if (q.loading) return { kind: "loading" };
    if (q.error) return { kind: "text", key: "authCenter.card.readFailed", values: { service }, tone: "danger" };
    const a = id ? accounts.find((x) => x.id === id) : undefined;
    if (a) {
      return {
        kind: "account", login: a.login || a.id,
        region: kind === "codebuddy_oauth" ? codebuddyRegion(a.github_domain) : undefined,
        extra: kind === "workbuddy_account" ? (a.plan || a.account_kind || undefined) ?? undefined : undefined,
        reauth: reauthOf(a, kind, now) ? "authCenter.reauth" : undefined,
      };
    }
    if (notes) return { kind: "notes", text: notes };
    return { kind: "text", key: id ? "authCenter.card.deleted" : "authCenter.card.unbound", tone: "danger", choose: true };
  }

  if (kind === "codex_oauth") {
    if (notes) return { kind: "notes", text: notes };
    if (q.loading) return { kind: "loading" };
    if (q.error) return { kind: "text", key: "authCenter.card.detailsFailed", tone: "danger" };
    const a = id ? accounts.find((x) => x.id === id) : accounts.find((x) => x.id === q.status?.default_account_id) ?? accounts.find((x) => x.is_default) ?? accounts[0];
    if (!a) return { kind: "text", key: "authCenter.card.unavailable", tone: "danger", choose: true };
    const login = a.login || a.id;
    const name = (p.name ?? "").trim();
    const generic = name === login || name === `OpenAI Official (${login})`;
    return {
      kind: "account", login,
      label: generic ? { key: "authCenter.card.openaiAccount" } : undefined,
      extra: a.plan ?? undefined,
      reauth: reauthOf(a, kind, now) ? "authCenter.card.reloginRequired" : undefined,
    };
  }

  // Official Grok Build, Claude and Antigravity cards bound to an account, and Copilot and xAI
  // providers in the other tools.
  if (q.loading) return { kind: "loading" };
  const foreign = kind === "github_copilot" || (kind === "xai_oauth" && app !== "grokbuild");
  const a = id ? accounts.find((x) => x.id === id) : foreign ? accounts.find((x) => x.id === q.status?.default_account_id) ?? accounts.find((x) => x.is_default) ?? accounts[0] : undefined;
  if (q.error || !a) return { kind: "text", key: "authCenter.card.statusUnavailable", tone: "danger", choose: !!id };
  const login = a.login || a.id;
  const generic = foreign && !!login && (p.name ?? "").includes(login);
  return {
    kind: "account", login,
    label: generic ? { key: kind === "github_copilot" ? "authCenter.card.githubAccount" : "authCenter.card.xaiAccount" } : undefined,
    extra: (kind === "claude_official" ? claudePlanLabel(a.plan, a.rate_limit_tier) : a.plan) ?? undefined,
    reauth: reauthOf(a, kind, now) ? "authCenter.reauth" : undefined,
  };
}
