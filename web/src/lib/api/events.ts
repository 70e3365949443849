// The application root's reactions to the back end's events.
import type { QueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { invoke, listen } from "../../shell/bridge";
import { APP_NAMES, CAPS, isAppId } from "../../app/tools";
import { qk } from "./queries";

type T = (key: string, values?: Record<string, unknown>) => string;
export interface RootEventOptions {
  t: T;
  onTrayNavigate: (r: { section?: string; app?: string; intent?: string; providerId?: string } | null) => void;
}

const obj = (p: unknown) => (p && typeof p === "object" ? (p as Record<string, any>) : {});

export function handlers(qc: QueryClient, o: RootEventOptions): Record<string, (p: unknown) => void> {
  const takeTray = () =>
    invoke<any>("take_tray_navigation")
      .then((r) => o.onTrayNavigate(r && typeof r === "object" ? r : null))
      .catch((e) => console.warn("Failed to take tray navigation", e));
  const syncStatus = (toastKey: string) => (p: unknown) => {
    const { source, status, error } = obj(p);
    qc.invalidateQueries({ queryKey: qk.settings() });
    if (source === "auto" && status === "error") toast.error(o.t(toastKey, { error: error || o.t("common.unknown") }));
  };
  return {
    "provider-switched": (p) => {
      const app = obj(p).appType;
      if (typeof app !== "string") return;
      qc.invalidateQueries({ queryKey: qk.providers(app) });
      if (isAppId(app) && CAPS[app].additive) qc.invalidateQueries({ queryKey: qk.liveIds(app) });
      if (app === "claude") {
        qc.invalidateQueries({ queryKey: qk.subscriptionQuota("claude") });
        qc.invalidateQueries({ queryKey: qk.managedAuthStatus("claude_official") });
        qc.invalidateQueries({ queryKey: ["claude_official", "default_plan"] });
      } else if (app === "agy") {
        qc.invalidateQueries({ queryKey: qk.managedAuthStatus("agy_oauth") });
        void qc.invalidateQueries({ queryKey: ["agy_oauth"] });
      } else if (app === "grokbuild") {
        qc.invalidateQueries({ queryKey: qk.managedAuthStatus("xai_oauth") });
        qc.invalidateQueries({ queryKey: qk.subscriptionQuota("grokbuild") });
      }
      qc.invalidateQueries({
        queryKey: ["codex_oauth", "quota"],
        predicate: (q) => q.state.status === "error" || (q.state.data as any)?.success === false,
      });
    },
    "universal-provider-synced": () => {
      qc.invalidateQueries({ queryKey: ["providers"] });
      invoke("update_tray_menu").catch((e) => console.warn("[App] Failed to update tray menu", e));
    },
    "codex-unify-migration-finished": (p) => {
      const { error, migratedStateRows, migratedJsonlFiles } = obj(p);
      if (error) {
        toast.error(o.t("notifications.codexHistorySplit.migrationFailed", { error }), { duration: 10_000, closeButton: true });
        return;
      }
      const count = Number(migratedStateRows) || Number(migratedJsonlFiles) || 0;
      if (count > 0) toast.success(o.t("notifications.codexHistorySplit.migrationFinished", { count }), { duration: 10_000, closeButton: true });
    },
    "profile-applied": () => {
      for (const key of [qk.profiles(), ["mcp", "all"], ["skills"], qk.proxyTakeoverStatus(), qk.proxyStatus(), qk.providers("claude-desktop")])
        qc.invalidateQueries({ queryKey: key });
    },
    "webdav-sync-status-updated": syncStatus("settings.webdavSync.autoSyncFailedToast"),
    "s3-sync-status-updated": syncStatus("settings.s3Sync.autoSyncFailedToast"),
    "proxy-official-warning": (p) => {
      toast.warning(o.t("notifications.proxyOfficialWarning", { name: obj(p).providerName }), { duration: 8000 });
    },
    "proxy-loopback-hijacked": (p) => {
      const { appType, origin } = obj(p);
      const app = isAppId(appType) ? APP_NAMES[appType] : appType;
      toast.warning(o.t("notifications.proxyLoopbackHijacked", { app, origin }), { duration: 15_000 });
    },
    "usage-cache-updated": (p) => {
      const { kind, appType, providerId, data } = obj(p);
      if (kind === "script") qc.setQueryData(qk.usageScript(providerId, appType), data);
      else if (kind === "subscription") qc.setQueryData(qk.subscriptionQuota(appType), data);
    },
    "tray-navigate": () => void takeTray(),
  };
}

// Subscriptions whose failure has a text of its own.
const SUBSCRIBE_FAILED: Record<string, string> = {
  "provider-switched": "[App] Failed to subscribe provider switch event",
};

export async function subscribeRootEvents(qc: QueryClient, o: RootEventOptions): Promise<(() => void)[]> {
  const table = handlers(qc, o);
  const offs: (() => void)[] = [];
  for (const [name, h] of Object.entries(table)) {
    try {
      offs.push(await listen(name, h));
    } catch (e) {
      console.error(SUBSCRIBE_FAILED[name] ?? `Failed to subscribe ${name} event`, e);
    }
  }
  // A tray request made before the page was ready is not lost.
  table["tray-navigate"](null);
  return offs;
}
