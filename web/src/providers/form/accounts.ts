// Cards backed by a managed account (GitHub Copilot, ChatGPT, xAI, Claude): which sign-in a card
// needs and the hard errors its account state gives.
import type { Problem } from "./toolRules";

export interface ManagedAuthAccount {
  id: string;
  login: string;
  is_default?: boolean;
  reauth_required?: boolean;
  requires_reauth?: boolean;
}
export interface ManagedAuthStatus {
  authenticated?: boolean;
  default_account_id?: string | null;
  accounts?: ManagedAuthAccount[];
  // A sign-in of the tool that is not among the accounts yet (its login).
  uncollected_login?: string;
}

export type AuthProvider = "github_copilot" | "codex_oauth" | "xai_oauth" | "claude_official" | "agy_oauth" | "codebuddy_oauth" | "workbuddy_account";

export const COPILOT_API_HOST = "api.githubcopilot.com";

function isCopilotHost(url: string): boolean {
  try {
    const h = new URL(url.trim()).hostname.toLowerCase();
    return h === COPILOT_API_HOST || h.endsWith(`.${COPILOT_API_HOST}`);
  } catch {
    return false;
  }
}

export function cardAuthProvider(app: string, providerType: string | undefined, official: boolean, endpoint: string): AuthProvider | null {
  if (providerType === "github_copilot" || (app === "claude" && isCopilotHost(endpoint))) return "github_copilot";
  if (providerType === "codex_oauth") return "codex_oauth";
  if (providerType === "xai_oauth") return "xai_oauth";
  if (official && app === "codex") return "codex_oauth";
  if (official && app === "claude") return "claude_official";
  // Official Antigravity and Grok Build cards may bind an account or follow the tool's own login.
  if (official && app === "agy") return "agy_oauth";
  if (official && app === "grokbuild") return "xai_oauth";
  if (official && app === "codebuddy") return "codebuddy_oauth";
  if (official && app === "workbuddy") return "workbuddy_account";
  return null;
}

export interface AccountState {
  loading: boolean;
  error: boolean;
  status?: ManagedAuthStatus;
}

const needsReauth = (a: ManagedAuthAccount) => !!(a.reauth_required || a.requires_reauth);

// `binding`: the chosen account id, "" for following the tool's own login, undefined when no
// choice was made.
export function accountProblem(app: string, provider: AuthProvider, state: AccountState, binding: string | undefined): Problem {
  if (provider === "github_copilot" && (app === "claude" || app === "codex")) {
    if (state.error) return { key: "providerForm.accounts.copilotFailed" };
    if (state.loading) return { key: "providerForm.accounts.loading" };
    if (!state.status?.authenticated || !(state.status.accounts ?? []).length) return { key: "providerForm.accounts.copilotSignedOut" };
    if (binding) {
      const a = state.status.accounts!.find((x) => x.id === binding);
      if (!a || needsReauth(a)) return { key: "providerForm.accounts.copilotMissing" };
    }
    return null;
  }
  if (provider === "codex_oauth" && app === "codex") {
    if (binding === undefined) return { key: "providerForm.accounts.chooseMethod" };
    if (state.error) return { key: "providerForm.accounts.chatgptFailed" };
    if (state.loading) return { key: "providerForm.accounts.loading" };
    if (!state.status?.authenticated || !(state.status.accounts ?? []).length) return { key: "providerForm.accounts.chatgptSignedOut" };
    const accounts = state.status.accounts!;
    // Without a bound account the default one, else the first, is the one used.
    const used = binding ? accounts.find((x) => x.id === binding) : accounts.find((x) => x.id === state.status!.default_account_id) ?? accounts[0];
    if (!used || needsReauth(used)) return { key: "providerForm.accounts.missing" };
    return null;
  }
  // A card following the tool's own login needs nothing here; a bound account must still exist.
  if (provider === "agy_oauth" || provider === "codebuddy_oauth" || provider === "workbuddy_account" || (provider === "xai_oauth" && app === "grokbuild")) {
    if (!binding || state.loading || state.error) return null;
    const a = (state.status?.accounts ?? []).find((x) => x.id === binding);
    return !a || needsReauth(a) ? { key: "providerForm.accounts.missing" } : null;
  }
  if (provider === "xai_oauth") {
    if (state.loading) return { key: "providerForm.accounts.loading" };
    if (state.error || !state.status?.authenticated || !(state.status.accounts ?? []).length) return { key: "providerForm.accounts.xaiSignedOut" };
    if (binding) {
      const a = state.status.accounts!.find((x) => x.id === binding);
      if (!a || needsReauth(a)) return { key: "providerForm.accounts.missing" };
    }
    return null;
  }
  return null;
}

// A chosen account that has gone from the list since the form last read it (removed in the
// sign-in centre while the form is open). One the form never saw listed is not "gone": the card's
// missing-account error still names it.
export function vanishedChoice(before: ManagedAuthAccount[] | undefined, after: ManagedAuthAccount[] | undefined, binding: string | undefined): boolean {
  if (!binding || !before || !after) return false;
  return before.some((a) => a.id === binding) && !after.some((a) => a.id === binding);
}

export function authBinding(provider: AuthProvider, binding: string | undefined) {
  return binding ? { source: "managed_account", authProvider: provider, accountId: binding } : undefined;
}
