// What each account kind's group reads and does through the back end: its status as uniform
// rows, its sign-in flow, and the row actions it offers.
import { invoke } from "../shell/bridge";
import type { AppId } from "../app/tools";
import { CANCELLABLE, MANAGED_KINDS, claudePlanLabel, codebuddyRegion, epochMs, type KindId } from "./kinds";
import type { FlowOps } from "./flow";

export interface AccountRow {
  id: string;
  login: string;
  isDefault?: boolean;
  // The tool currently signed in with this account.
  inUseBy?: AppId;
  needsReauth?: boolean;
  // When the account was signed in (managed kinds) or added (saved copies), in ms.
  signedInAt?: number;
  addedAt?: number;
  expiresAt?: number;
  plan?: string;
  region?: string;
  note?: string;
  // Kimi Code's own sign-in: hidden from the list rather than removed.
  primary?: boolean;
}

// The saved accounts cannot be opened in this session: the reason's key and the back end's text.
export interface AccountsLocked {
  key: string;
  message: string;
}

export interface KindStatus {
  rows: AccountRow[];
  migrationError?: string;
  locked?: AccountsLocked;
  // A sign-in of the tool that is not in the list yet (its login).
  uncollected?: string;
  raw?: any;
}

export interface SignedIn {
  id: string;
  login: string;
}

export interface StartOptions {
  githubDomain?: string | null;
  loginMethod?: string;
  region?: string;
}

// Texts a kind's flow needs from the page.
export interface FlowTexts {
  kimiEnded(word: string): string;
}

export interface KindAdapter {
  kind: KindId;
  status(opts: { remote: boolean }): Promise<KindStatus>;
  // Null: accounts of this kind are not signed in here.
  flow: ((opts: StartOptions, texts: FlowTexts) => FlowOps<SignedIn>) | null;
  setDefault?(id: string): Promise<unknown>;
  remove?(id: string): Promise<unknown>;
  // The tool whose own sign-in the default account is ("Switch {{app}} to this account").
  switchesTool?: AppId;
  hasDefault: boolean;
}

const str = (v: unknown) => (typeof v === "string" && v.trim() !== "" ? v : undefined);

// ---- the managed kinds ------------------------------------------------------------------------

// One account of the shared status answer (`auth_get_status`).
export interface ManagedAccount {
  id: string;
  login: string;
  is_default?: boolean;
  authenticated_at?: number;
  reauth_required?: boolean;
  requires_reauth?: boolean;
  login_expires_at?: number | null;
  plan?: string | null;
  rate_limit_tier?: string | null;
  account_kind?: string | null;
  github_domain?: string;
}
export interface ManagedStatus {
  accounts?: ManagedAccount[];
  default_account_id?: string | null;
  migration_error?: string | null;
  uncollected_login?: string;
  accounts_locked?: AccountsLocked;
}
interface ManagedStart {
  device_code: string;
  user_code?: string;
  verification_uri?: string;
  expires_in?: number;
  interval?: number;
  browser_opened?: boolean;
  login_surface?: string | null;
}

// CodeBuddy's own sign-in: "collected" when saved here, "uncollected" when not yet.
interface CodebuddyLive {
  state?: "none" | "logged_out" | "unrecognized" | "collected" | "uncollected";
  account_id?: string | null;
  label?: string | null;
}

const SAVED_COPIES: KindId[] = ["claude_official", "agy_oauth", "codebuddy_oauth", "workbuddy_account"];
const SWITCHES: Partial<Record<KindId, AppId>> = { agy_oauth: "agy", codebuddy_oauth: "codebuddy", workbuddy_account: "workbuddy" };

export function managedRows(kind: KindId, s: ManagedStatus | null | undefined): KindStatus {
  const rows = (s?.accounts ?? []).map((a): AccountRow => {
    const isDefault = a.is_default === true || (!!s?.default_account_id && s.default_account_id === a.id);
    return {
      id: a.id,
      login: a.login || a.id,
      isDefault: isDefault && !SWITCHES[kind],
      inUseBy: isDefault ? SWITCHES[kind] : undefined,
      needsReauth: a.reauth_required === true || a.requires_reauth === true,
      // Saved copies of a tool's own sign-in were added here; the others were signed in here.
      ...(SAVED_COPIES.includes(kind) ? { addedAt: epochMs(a.authenticated_at) } : { signedInAt: epochMs(a.authenticated_at) }),
      expiresAt: epochMs(a.login_expires_at),
      plan: kind === "claude_official" ? claudePlanLabel(a.plan, a.rate_limit_tier) : str(a.plan),
      region: kind === "codebuddy_oauth" ? codebuddyRegion(a.github_domain) : undefined,
    };
  });
  return { rows, migrationError: str(s?.migration_error), uncollected: str(s?.uncollected_login), locked: s?.accounts_locked ?? undefined, raw: s };
}

function managedAdapter(kind: KindId): KindAdapter {
  const withTarget = kind === "codex_oauth";
  return {
    kind,
    hasDefault: kind !== "claude_official",
    switchesTool: SWITCHES[kind],
    status: async () => {
      // CodeBuddy's status lists saved sign-ins only; its live status tells of one not saved yet.
      const [status, live] = await Promise.all([
        invoke<ManagedStatus>("auth_get_status", { authProvider: kind }),
        kind === "codebuddy_oauth" ? invoke<CodebuddyLive>("codebuddy_account_live").catch(() => null) : null,
      ]);
      const rows = managedRows(kind, status);
      if (live?.state === "uncollected") rows.uncollected = str(live.label) ?? str(live.account_id) ?? "CodeBuddy";
      return rows;
    },
    flow:
      kind === "workbuddy_account"
        ? null
        : (opts) => ({
            start: async (target) => {
              const r = await invoke<ManagedStart>("auth_start_login", {
                authProvider: kind,
                githubDomain: opts.githubDomain ?? null,
                targetAccountId: withTarget ? target ?? null : null,
                loginMethod: opts.loginMethod ?? null,
              });
              return {
                id: r.device_code,
                userCode: str(r.user_code),
                url: str(r.verification_uri),
                expiresIn: r.expires_in,
                interval: r.interval,
                browserOpened: r.browser_opened === true,
                surface: str(r.login_surface),
              };
            },
            poll: async (flow) => {
              const a = await invoke<ManagedAccount | null>("auth_poll_for_account", {
                authProvider: kind,
                deviceCode: flow.id,
                githubDomain: opts.githubDomain ?? null,
              });
              return a ? { account: { id: a.id, login: a.login || a.id } } : { pending: true };
            },
            cancel: CANCELLABLE.includes(kind)
              ? (flow) => invoke("auth_cancel_login", { authProvider: kind, deviceCode: flow.id })
              : undefined,
          }),
    setDefault: kind === "claude_official" ? undefined : (id) => invoke("auth_set_default_account", { authProvider: kind, accountId: id }),
    remove: (id) => invoke("auth_remove_account", { authProvider: kind, accountId: id }),
  };
}

// ---- Kimi ------------------------------------------------------------------------------------

interface KimiStatus {
  accounts?: { id: string; name?: string; nickname?: string | null; primary?: boolean; authenticated?: boolean; region?: string; expiresAt?: number | null; error?: string | null }[];
  currentAccountId?: string | null;
  primaryHidden?: boolean;
}

export function kimiRows(s: KimiStatus | null | undefined): KindStatus {
  return {
    rows: (s?.accounts ?? []).map((a) => ({
      id: a.id,
      login: str(a.nickname) ?? str(a.name) ?? a.id,
      inUseBy: s?.currentAccountId === a.id ? "kimi" : undefined,
      needsReauth: a.authenticated === false,
      expiresAt: epochMs(a.expiresAt),
      region: str(a.region),
      note: str(a.error),
      primary: a.primary === true,
    })),
    raw: s,
  };
}

const kimiAdapter: KindAdapter = {
  kind: "kimi_oauth",
  hasDefault: false,
  switchesTool: "kimi",
  status: async ({ remote }) => kimiRows(await invoke<KimiStatus>("kimi_oauth_status", { identify: remote })),
  flow: (opts, texts) => ({
    start: async (target) => {
      const r = await invoke<{ flowId: string; userCode?: string; verificationUri?: string; expiresIn?: number; interval?: number }>(
        "kimi_oauth_start", { region: opts.region ?? "mainland-cn", accountId: target ?? null });
      return { id: r.flowId, userCode: str(r.userCode), url: str(r.verificationUri), expiresIn: r.expiresIn, interval: r.interval };
    },
    poll: async (flow) => {
      const r = await invoke<{ authenticated?: boolean; interval?: number; ended?: string | null }>("kimi_oauth_poll", { flowId: flow.id });
      if (r.authenticated) return { account: { id: "", login: "" } };
      if (r.ended) return { ended: texts.kimiEnded(r.ended) };
      return { pending: true, interval: r.interval };
    },
    cancel: (flow) => invoke("kimi_oauth_cancel", { flowId: flow.id }),
    firstDelay: (flow) => Math.max(1, flow.interval ?? 1) * 1000,
    nextDelay: (flow, asked) => Math.max(1, asked ?? flow.interval ?? 5) * 1000,
  }),
  setDefault: (id) => invoke("kimi_oauth_use_account", { accountId: id }),
  remove: (id) => invoke("kimi_oauth_remove", { accountId: id }),
};

// ---- DeepSeek --------------------------------------------------------------------------------

interface DshStatus {
  signedIn?: boolean;
  expired?: boolean;
  profile?: { id?: string | null; name?: string | null; contact?: string | null } | null;
  wallets?: { currency: string; balance: string }[];
  bonusWallets?: { currency: string; balance: string }[];
  error?: string | null;
}

export function dshRows(s: DshStatus | null | undefined): KindStatus {
  if (!s?.signedIn) return { rows: [], raw: s };
  const p = s.profile ?? {};
  return {
    rows: [{ id: str(p.id) ?? "deepseek", login: str(p.name) ?? str(p.contact) ?? "DeepSeek", needsReauth: s.expired === true, note: str(s.error) }],
    raw: s,
  };
}

const dshAdapter: KindAdapter = {
  kind: "dsh_account",
  hasDefault: false,
  status: async ({ remote }) => dshRows(await invoke<DshStatus>("dsh_account_status", { remote })),
  flow: () => ({
    start: async () => {
      const r = await invoke<{ flowId: string; authUrl?: string; expiresIn?: number }>("dsh_account_login_start");
      return { id: r.flowId, url: str(r.authUrl), expiresIn: r.expiresIn };
    },
    poll: async (flow) => ((await invoke<boolean>("dsh_account_login_poll", { flowId: flow.id })) ? { account: { id: "", login: "" } } : { pending: true }),
    cancel: (flow) => invoke("dsh_account_login_cancel", { flowId: flow.id }),
  }),
};

// ---- Qoder -----------------------------------------------------------------------------------

interface QoderStatus {
  installed?: boolean;
  loggedIn?: boolean;
  accounts?: { id: string; username?: string | null; email?: string | null; plan?: string | null; isCurrent?: boolean }[];
  currentAccountId?: string | null;
  uncollectedLogin?: string;
}

export function qoderRows(s: QoderStatus | null | undefined): KindStatus {
  return {
    rows: (s?.accounts ?? []).map((a) => ({
      id: a.id,
      login: str(a.email) ?? str(a.username) ?? a.id,
      inUseBy: a.isCurrent || s?.currentAccountId === a.id ? "qoder" : undefined,
      plan: str(a.plan),
    })),
    uncollected: str(s?.uncollectedLogin),
    raw: s,
  };
}

const qoderAdapter: KindAdapter = {
  kind: "qoder_oauth",
  hasDefault: false,
  switchesTool: "qoder",
  status: async () => qoderRows(await invoke<QoderStatus>("get_qoder_auth_status")),
  flow: () => ({
    start: async (target) => ({ id: await invoke<string>("start_qoder_login", { accountId: target ?? null }) }),
    poll: async (flow) => {
      const r = await invoke<{ authUrl?: string | null; complete?: boolean; error?: string | null; accountId?: string | null }>("poll_qoder_login", { flowId: flow.id });
      if (r.error) return { ended: r.error };
      if (r.complete) return { account: { id: r.accountId ?? "", login: "" } };
      return { pending: true, url: str(r.authUrl) };
    },
    cancel: (flow) => invoke("cancel_qoder_login", { flowId: flow.id }),
    nextDelay: () => 1500,
  }),
  setDefault: (id) => invoke("use_qoder_account", { accountId: id }),
  remove: (id) => invoke("delete_qoder_account", { accountId: id }),
};

export function adapterFor(kind: KindId): KindAdapter {
  if (kind === "kimi_oauth") return kimiAdapter;
  if (kind === "dsh_account") return dshAdapter;
  if (kind === "qoder_oauth") return qoderAdapter;
  if (MANAGED_KINDS.includes(kind)) return managedAdapter(kind);
  throw new Error(`no account kind ${kind}`);
}
