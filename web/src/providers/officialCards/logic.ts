// The official account cards of CodeBuddy, Qoder and WorkBuddy: each stands for one saved
// sign-in of the tool, and the tool is signed in to one account at a time. A card is added
// while its account is the tool's current one; otherwise Add switches the tool to it.
import type { Provider } from "../../lib/api/types";
import type { AppId } from "../../app/tools";
import type { AccountsLocked, KindStatus, ManagedStatus } from "../../accounts/adapters";

export type OfficialTool = "codebuddy" | "qoder" | "workbuddy";
export type OfficialKind = "codebuddy_oauth" | "qoder_oauth" | "workbuddy_account";

export const OFFICIAL_KIND: Record<OfficialTool, OfficialKind> = {
  codebuddy: "codebuddy_oauth",
  qoder: "qoder_oauth",
  workbuddy: "workbuddy_account",
};

// How often the page re-reads the tool's accounts (and WorkBuddy's running state) while it
// shows at least one official card.
export const OFFICIAL_POLL_MS: Record<OfficialTool, number> = { codebuddy: 15_000, qoder: 30_000, workbuddy: 5_000 };

export const isOfficialTool = (app: string): app is OfficialTool => app === "codebuddy" || app === "qoder" || app === "workbuddy";
export const isOfficialCard = (app: string, p: Provider) => isOfficialTool(app) && p.category === "official";

// The polling period for this tool's list, or false when no official card is on it.
export function officialPollMs(app: AppId, providers: Provider[]): number | false {
  return isOfficialTool(app) && providers.some((p) => isOfficialCard(app, p)) ? OFFICIAL_POLL_MS[app] : false;
}

// The saved account a card stands for: a managed-account binding of the tool's sign-in kind.
export function boundAccountId(p: Provider, kind: OfficialKind): string | undefined {
  const b = p.meta?.authBinding;
  if (!b || b.source !== "managed_account" || b.authProvider !== kind) return undefined;
  const id = typeof b.accountId === "string" ? b.accountId.trim() : "";
  return id || undefined;
}

// What the page knows of a tool's saved accounts when it lays the cards out.
export interface AccountsState {
  loading: boolean;
  error: boolean;
  accounts: { id: string; needsReauth?: boolean }[];
  // The account the tool is signed in to now.
  currentId: string | null;
  // Qoder: the login of a sign-in that is not saved yet.
  unsaved?: string | null;
  // WorkBuddy: whether the app runs (undefined while unknown).
  running?: boolean;
  // The saved accounts cannot be opened in this session.
  locked?: AccountsLocked;
}

export const fromManaged = (q: { loading: boolean; error: boolean; data?: ManagedStatus | null }): AccountsState => {
  const accounts = q.data?.accounts ?? [];
  return {
    loading: q.loading,
    error: q.error,
    accounts: accounts.map((a) => ({ id: a.id, needsReauth: a.reauth_required === true || a.requires_reauth === true })),
    currentId: q.data?.default_account_id ?? accounts.find((a) => a.is_default)?.id ?? null,
    locked: q.data?.accounts_locked ?? undefined,
  };
};

export const fromQoder = (q: { loading: boolean; error: boolean; data?: KindStatus | null }): AccountsState => ({
  loading: q.loading,
  error: q.error,
  accounts: (q.data?.rows ?? []).map((r) => ({ id: r.id })),
  currentId: q.data?.rows.find((r) => r.inUseBy === "qoder")?.id ?? null,
  unsaved: q.data?.uncollected ?? null,
});

export interface Text { key: string; values?: Record<string, unknown> }
export interface OfficialChip { key: string; text: Text; tone: "outline" | "warning" }

export interface OfficialCardView {
  added: boolean;
  chips: OfficialChip[];
  // The card is the tool's default provider (Qoder).
  isDefault?: boolean;
  // Added cards: Remove stays disabled with this reason.
  removeReason?: Text;
  // Available cards: Add is disabled with this reason, when there is one.
  addReason?: Text;
  deleteReason?: Text;
  // Offer "Set as default" (Qoder).
  setDefault?: boolean;
}

const OFFICIAL_CHIP: OfficialChip = { key: "official", text: { key: "provider.official" }, tone: "outline" };
const text = (key: string, values?: Record<string, unknown>): Text => (values ? { key, values } : { key });

// How an official card of `tool` is laid out. `switching`: an Add of this tool is running;
// `currentProviderId`: the tool's current provider.
export function officialCardView(
  tool: OfficialTool,
  p: Provider,
  s: AccountsState,
  o: { switching: boolean; currentProviderId: string },
): OfficialCardView {
  const id = boundAccountId(p, OFFICIAL_KIND[tool]);
  const ready = !s.loading && !s.error;
  const account = id ? s.accounts.find((a) => a.id === id) : undefined;
  const added = ready && !!account && s.currentId === id;
  const chips: OfficialChip[] = [OFFICIAL_CHIP];

  if (tool === "codebuddy") {
    const g = "codebuddy.official";
    if (ready && id && !account) chips.push({ key: "accountRemoved", text: text(`${g}.removedChip`), tone: "warning" });
    if (added) return { added, chips, removeReason: text(`${g}.removeLocked`) };
    const addReason =
      s.loading ? text(`${g}.loading`)
        : s.error ? text(`${g}.readFailed`)
          : !id ? text(`${g}.unbound`)
            : !account ? text(`${g}.removed`)
              : account.needsReauth ? text(`${g}.reauth`)
                : o.switching ? text(`${g}.adding`)
                  : undefined;
    return { added, chips, addReason };
  }

  if (tool === "qoder") {
    const g = "qoder.official";
    const deleteReason = text(`${g}.manageInCenter`);
    if (added) {
      const isDefault = p.id === o.currentProviderId;
      return { added, chips, isDefault, removeReason: text(`${g}.removeLocked`), deleteReason, setDefault: !isDefault };
    }
    const addReason =
      s.loading ? text(`${g}.loading`)
        : s.error ? text(`${g}.readFailed`)
          : !account ? text(`${g}.missing`)
            : o.switching ? text(`${g}.adding`)
              // Switching would write over a sign-in that exists nowhere else.
              : s.unsaved ? text(`${g}.unsaved`, { name: s.unsaved })
                : undefined;
    return { added, chips, addReason, deleteReason };
  }

  const g = "workbuddy.official";
  if (!id) chips.push({ key: "noAccount", text: text(`${g}.noAccountChip`), tone: "warning" });
  else if (ready && !account) chips.push({ key: "accountDeleted", text: text(`${g}.deletedChip`), tone: "warning" });
  if (added) return { added, chips, removeReason: text(`${g}.removeLocked`) };
  const addReason =
    !id ? text(`${g}.noAccount`)
      : ready && !account ? text(`${g}.deleted`)
        : s.running === true ? text(`${g}.quitFirst`)
          : o.switching ? text(`${g}.switching`)
            : undefined;
  return { added, chips, addReason };
}

// ---- Add ---------------------------------------------------------------------------------------

type T = (key: string, values?: Record<string, unknown>) => string;
export interface AddDeps {
  invoke<R = unknown>(command: string, args?: Record<string, unknown>): Promise<R>;
  t: T;
  toast: {
    success(message: string, o?: { duration?: number; action?: { label: string; onClick(): void } }): void;
    error(message: string, o?: { description?: string }): void;
  };
  errorText(e: unknown): string;
  // Re-reads the tool's accounts and providers once the switch is over, whatever its outcome.
  refresh(): Promise<void>;
}

// Add on an available official card: switches the tool's sign-in to the card's account.
// Resolves true when the tool was switched.
export async function addOfficialCard(tool: OfficialTool, p: Provider, d: AddDeps): Promise<boolean> {
  const error = (e: unknown) => d.errorText(e) || d.t("common.unknown");
  const name = p.name;
  try {
    if (tool === "codebuddy") {
      try {
        await d.invoke("codebuddy_account_switch_provider", { providerId: p.id });
      } catch (e) {
        d.toast.error(d.t("codebuddy.official.addFailed", { error: error(e) }));
        return false;
      }
      d.toast.success(d.t("codebuddy.official.added", { name }));
      return true;
    }

    const accountId = boundAccountId(p, OFFICIAL_KIND[tool]);
    if (tool === "qoder") {
      try {
        await d.invoke("use_qoder_account", { accountId });
      } catch (e) {
        d.toast.error(d.t("qoder.official.addFailed", { error: error(e) }));
        return false;
      }
      d.toast.success(d.t("qoder.official.added", { name }));
      return true;
    }

    // A running WorkBuddy writes its own sign-in back over the switched one: ask again now,
    // the last poll may be seconds old.
    const failed = (e: unknown) => d.toast.error(d.t("workbuddy.official.switchFailed"), { description: error(e) });
    try {
      const live = await d.invoke<{ running?: boolean } | null>("workbuddy_account_live_state");
      if (live?.running) {
        d.toast.error(d.t("workbuddy.official.quitFirst"), { description: d.t("workbuddy.official.quitHint") });
        return false;
      }
      await d.invoke("auth_set_default_account", { authProvider: "workbuddy_account", accountId });
    } catch (e) {
      failed(e);
      return false;
    }
    d.toast.success(d.t("workbuddy.official.switched", { name }), {
      duration: 8000,
      action: {
        label: d.t("workbuddy.official.openApp"),
        onClick: () => void d.invoke("workbuddy_account_open_app").catch((e) => d.toast.error(error(e))),
      },
    });
    return true;
  } finally {
    await d.refresh();
  }
}

// ---- Qoder's custom providers -----------------------------------------------------------------

export interface QoderModel { model: string; displayName?: string }

// The models a custom Qoder provider offers as its default: its `models` entries, or its single
// `model` when it lists none.
export function qoderModels(p: Provider): QoderModel[] {
  const cfg = p.settingsConfig ?? {};
  const listed = (Array.isArray(cfg.models) ? cfg.models : [])
    .filter((m: any) => typeof m?.model === "string" && m.model.trim() !== "")
    .map((m: any): QoderModel => ({ model: m.model, displayName: typeof m.displayName === "string" && m.displayName.trim() ? m.displayName : undefined }));
  if (listed.length > 0) return listed;
  return typeof cfg.model === "string" && cfg.model.trim() !== "" ? [{ model: cfg.model }] : [];
}
