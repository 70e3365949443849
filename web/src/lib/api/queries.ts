// The shared query keys and their policies: intervals, retries, staleness, what keeps its
// previous value, and the pure rules the views rely on (provider order, usage ranges, the
// last good value of usage and quota queries).
import { QueryClient, keepPreviousData, useQuery, useQueryClient } from "@tanstack/react-query";
import { invoke, shellOps } from "../../shell/bridge";
import { isNotImplemented } from "./errors";
import type { AppModeState, Provider, ProviderList, ProxyStatus, Settings } from "./types";
import { CAPS, type AppId } from "../../app/tools";

export const qk = {
  settings: () => ["settings"] as const,
  providers: (app: string) => ["providers", app] as const,
  appMode: (app: string) => ["providers", app, "mode"] as const,
  stack: (app: string) => ["providers", app, "stack"] as const,
  proxyStatus: () => ["proxyStatus"] as const,
  proxyTakeoverStatus: () => ["proxyTakeoverStatus"] as const,
  failoverQueue: (app: string) => ["failoverQueue", app] as const,
  autoFailoverEnabled: (app: string) => ["autoFailoverEnabled", app] as const,
  providerHealth: (providerId: string, app: string) => ["providerHealth", providerId, app] as const,
  managedAuthStatus: (authProvider: string) => ["managed-auth-status", authProvider] as const,
  subscriptionQuota: (tool: string) => ["subscription", "quota", tool] as const,
  usageScript: (providerId: string, app: string) => ["usage", providerId, app] as const,
  profiles: () => ["profiles"] as const,
  unreadable: (app: string) => ["providers", app, "unreadable"] as const,
  liveIds: (app: string) => [app, "live-provider-ids"] as const,
  appVersion: () => ["app-version"] as const,
  modelsDev: () => ["models-dev"] as const,
  home: () => ["home"] as const,
};

export function createQueryClient() {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: 1, refetchOnWindowFocus: true, staleTime: 0 },
      mutations: { retry: false },
    },
  });
}

// ---- provider order -----------------------------------------------------------------------

const collators = new Map<string, Intl.Collator>();
function collator(locale: string) {
  let c = collators.get(locale);
  if (!c) collators.set(locale, (c = new Intl.Collator(locale)));
  return c;
}

// Names are compared in the collation of the interface language. Creating a collator loads its
// rules, which is slow the first time: the page warms it while it waits for its first data.
let sortLocale = "zh-CN";
export function setSortLocale(locale: string, warm = false) {
  sortLocale = locale;
  if (warm) setTimeout(() => collator(locale).compare("a", "b"), 0);
}

// Sort index ascending (a provider without one after all that have one), then creation time
// when both are known and differ, then name in the given collation.
export function compareProviders(a: Provider, b: Provider, locale = sortLocale): number {
  const ai = typeof a.sortIndex === "number", bi = typeof b.sortIndex === "number";
  if (ai && bi && a.sortIndex !== b.sortIndex) return a.sortIndex! - b.sortIndex!;
  if (ai !== bi) return ai ? -1 : 1;
  const ac = a.createdAt ?? 0, bc = b.createdAt ?? 0;
  if (ac && bc && ac !== bc) return ac - bc;
  return collator(locale).compare(a.name ?? "", b.name ?? "");
}

export function sortProviders(providers: Provider[], locale = sortLocale) {
  return [...providers].sort((a, b) => compareProviders(a, b, locale));
}

// Both reads are independent; a failure of either is logged and replaced by an empty value, so
// the list still renders.
export async function fetchProviderList(app: string): Promise<ProviderList> {
  const [map, current] = await Promise.all([
    // A list that could not be read is a failure, never an empty catalogue.
    invoke<Record<string, Provider>>("get_providers", { app }),
    invoke<string>("get_current_provider", { app }).catch((e) => {
      console.error(`[providers] get_current_provider ${app} failed`, e);
      return "";
    }),
  ]);
  const providers = Object.entries(map ?? {}).map(([id, p]) => ({ ...p, id: p?.id ?? id }));
  return { providers: sortProviders(providers), currentProviderId: typeof current === "string" ? current : "" };
}

// ---- commands that are not built yet ----------------------------------------------------

const loggedOnce = new Set<string>();
function logOnce(key: string, e: unknown) {
  if (loggedOnce.has(key)) return;
  loggedOnce.add(key);
  console.warn(`[api] ${key} unavailable, using the fallback`, e);
}

// A mode the back end cannot report (not built) counts as direct.
export async function fetchAppMode(app: string): Promise<AppModeState> {
  if (!CAPS[app as AppId]?.routeMode) return { mode: "direct" };
  try {
    const m = await invoke<AppModeState>("get_app_mode", { appType: app });
    return m && typeof m === "object" ? m : { mode: "direct" };
  } catch (e) {
    if (isNotImplemented(e)) {
      logOnce("get_app_mode", e);
      return { mode: "direct" };
    }
    throw e;
  }
}

export async function fetchProxyStatus(): Promise<ProxyStatus> {
  try {
    const s = await invoke<ProxyStatus>("get_proxy_status");
    return s && typeof s === "object" ? s : { running: false };
  } catch (e) {
    if (isNotImplemented(e)) {
      logOnce("get_proxy_status", e);
      return { running: false };
    }
    throw e;
  }
}

// ---- hooks ----------------------------------------------------------------------------------

export function useSettings() {
  return useQuery({ queryKey: qk.settings(), queryFn: () => invoke<Settings>("get_settings") });
}

// The user's home folder, or "" when the shell cannot tell.
export function useHomeDir() {
  return useQuery({
    queryKey: qk.home(),
    queryFn: () => shellOps.homeDir().catch((e) => (console.warn("[shell] home directory unavailable", e), "")),
    staleTime: Infinity,
  });
}

export function useProxyStatus() {
  return useQuery({
    queryKey: qk.proxyStatus(),
    queryFn: fetchProxyStatus,
    placeholderData: keepPreviousData,
    refetchInterval: (q) => (q.state.data?.running ? 2000 : false),
  });
}

export function useProviders(app: string) {
  const proxy = useProxyStatus();
  const routeCapable = !!CAPS[app as AppId]?.routeMode;
  return useQuery({
    queryKey: qk.providers(app),
    queryFn: () => fetchProviderList(app),
    gcTime: Infinity,
    // A failed read is asked again once after a second, then only on the user's action.
    refetchInterval: (query) => (query.state.status !== "error" && routeCapable && proxy.data?.running ? 10_000 : false),
  });
}

export function useAppMode(app: string) {
  return useQuery({
    queryKey: qk.appMode(app),
    queryFn: () => fetchAppMode(app),
    staleTime: 30_000,
    placeholderData: keepPreviousData,
  });
}

export function useInvalidateProviders() {
  const qc = useQueryClient();
  return async (app: string) => {
    await qc.invalidateQueries({ queryKey: qk.providers(app), exact: true });
    await qc.invalidateQueries({ queryKey: qk.liveIds(app) });
    invoke("update_tray_menu").catch((e) => console.warn("[App] Failed to update tray menu", e));
  };
}

// ---- usage ranges -------------------------------------------------------------------------

export type UsagePreset = "today" | "1d" | "7d" | "14d" | "30d" | "all" | "custom";

function localMidnight(d: Date, daysBack = 0) {
  const m = new Date(d.getFullYear(), d.getMonth(), d.getDate() - daysBack);
  return Math.floor(m.getTime() / 1000);
}

// Seconds since the epoch, computed at fetch time.
export function usageRange(
  preset: UsagePreset,
  now: Date,
  custom?: { start?: number; end?: number; liveEnd?: boolean },
): { startDate: number; endDate: number } {
  const nowS = Math.floor(now.getTime() / 1000);
  switch (preset) {
    case "today":
      return { startDate: localMidnight(now), endDate: nowS };
    case "1d":
      return { startDate: nowS - 86_400, endDate: nowS };
    case "7d":
    case "14d":
    case "30d":
      return { startDate: localMidnight(now, parseInt(preset, 10) - 1), endDate: nowS };
    case "all":
      return { startDate: 0, endDate: nowS };
    case "custom":
      return {
        startDate: custom?.start ?? nowS - 86_400,
        endDate: custom?.liveEnd || custom?.end === undefined ? nowS : custom.end,
      };
  }
}

// ---- last good value ----------------------------------------------------------------------

export interface Outcome {
  success?: boolean;
  error?: string;
  [extra: string]: unknown;
}
export interface LastGood<T> {
  value: T;
  at: number;
}

const LAST_GOOD_MS = 10 * 60 * 1000;

export function isTransientError(text: string | undefined): boolean {
  const t = (text ?? "").toLowerCase();
  if (["network error", "request failed", "请求失败", "failed to read response", "读取响应失败"].some((s) => t.includes(s)))
    return true;
  const m = /http\D{0,12}?(\d{3})/g;
  let x: RegExpExecArray | null;
  while ((x = m.exec(t))) {
    const s = Number(x[1]);
    if ((s >= 500 && s <= 599) || s === 429) return true;
  }
  return false;
}

// What to show for a new outcome, given the last good one. Returns the shown value, its time,
// and the last good value to keep.
export function resolveLastGood<T extends Outcome>(
  outcome: T,
  outcomeAt: number,
  last: LastGood<T> | null,
): { shown: T; shownAt: number; keep: LastGood<T> | null } {
  if (outcome.success !== false) return { shown: outcome, shownAt: outcomeAt, keep: { value: outcome, at: outcomeAt } };
  if (isTransientError(outcome.error)) {
    if (last && outcomeAt - last.at < LAST_GOOD_MS) return { shown: last.value, shownAt: last.at, keep: last };
    return { shown: outcome, shownAt: outcomeAt, keep: last };
  }
  return { shown: outcome, shownAt: outcomeAt, keep: null };
}

// A query that failed outright: its cached success is shown only while it is fresh enough.
export function afterQueryFailure<T extends Outcome>(
  cached: LastGood<T> | null,
  error: string,
  now: number,
): { shown: T | Outcome; shownAt: number } {
  if (cached && cached.value.success !== false && now - cached.at < LAST_GOOD_MS)
    return { shown: cached.value, shownAt: cached.at };
  return { shown: { success: false, error }, shownAt: now };
}
