// The account lists the official cards of CodeBuddy, Qoder and WorkBuddy are laid out from,
// read (and polled) only while the page shows such a card. The queries share their cache
// entries with the cards' account lines and the sign-in centre, so a switch made in either
// shows in both.
import { useQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { invoke } from "../../shell/bridge";
import { qk } from "../../lib/api/queries";
import type { Provider } from "../../lib/api/types";
import type { AppId } from "../../app/tools";
import { adapterFor, type KindStatus, type ManagedStatus } from "../../accounts/adapters";
import { accountsKey } from "../../accounts/status";
import { fromManaged, fromQoder, officialPollMs, type AccountsState } from "./logic";

// WorkBuddy's live state, as the sign-in centre's WorkBuddy group reads it.
export const WORKBUDDY_LIVE_KEY = ["workbuddy-live"] as const;

export function useOfficialAccounts(app: AppId, providers: Provider[]): { state: AccountsState | null; pollMs: number | false } {
  const pollMs = officialPollMs(app, providers);
  const on = pollMs !== false;
  const managedKind = app === "codebuddy" ? "codebuddy_oauth" : app === "workbuddy" ? "workbuddy_account" : null;
  const managed = useQuery({
    queryKey: qk.managedAuthStatus(managedKind ?? "none"),
    queryFn: () => invoke<ManagedStatus>("auth_get_status", { authProvider: managedKind }),
    enabled: on && managedKind !== null,
    refetchInterval: pollMs,
    staleTime: 30_000,
    retry: false,
  });
  const qoder = useQuery<KindStatus>({
    queryKey: accountsKey("qoder_oauth"),
    queryFn: () => adapterFor("qoder_oauth").status({ remote: false }),
    enabled: on && app === "qoder",
    refetchInterval: pollMs,
    staleTime: 30_000,
    retry: false,
  });
  const live = useQuery({
    queryKey: WORKBUDDY_LIVE_KEY,
    queryFn: () => invoke<{ running?: boolean }>("workbuddy_account_live_state"),
    enabled: on && app === "workbuddy",
    refetchInterval: pollMs,
    retry: false,
  });
  // One object per change of the answers, so the page lays its cards out again only then.
  const state = useMemo((): AccountsState | null => {
    if (!on) return null;
    if (app === "qoder") return fromQoder({ loading: qoder.isLoading, error: qoder.isError, data: qoder.data });
    const s = fromManaged({ loading: managed.isLoading, error: managed.isError, data: managed.data });
    if (app === "workbuddy") s.running = live.data?.running;
    return s;
  }, [on, app, qoder.isLoading, qoder.isError, qoder.data, managed.isLoading, managed.isError, managed.data, live.data]);
  return { state, pollMs };
}
