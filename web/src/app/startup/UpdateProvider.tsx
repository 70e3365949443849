// The update provider: the background check (1 s after start, then every 6 hours), the automatic
// download, the dismissal of the update notice, and the install prompt at the bottom right.
import { useQueryClient } from "@tanstack/react-query";
import { createContext, useCallback, useContext, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { settingsApi, shellApi } from "../../lib/api/bindings";
import { errorText } from "../../lib/api/errors";
import { listen } from "../../shell/bridge";
import { readStored, writeStored } from "../../shell/storage";
import { startUpdateChecks } from "../updates";
import { raiseTaskNotice } from "./backgroundTasks";

export const DISMISSED_KEY = "tallowby:update:dismissedVersion";
export const PROMPT_DISMISSED_KEY = "tallowby:autoUpdate:promptDismissedVersion";

export interface AutoUpdateStatus {
  supported?: boolean;
  enabled?: boolean;
  downloading?: boolean;
  ready?: { version: string; notes?: string | null } | null;
  routingInUse?: boolean;
}

export interface UpdateState {
  hasUpdate: boolean;
  updateInfo: { currentVersion?: string; availableVersion: string; notes?: string | null } | null;
  isChecking: boolean;
  error: string | null;
  isDismissed: boolean;
  readyUpdate: AutoUpdateStatus["ready"];
  autoUpdateSupported: boolean;
  routingInUse: boolean;
  autoUpdateDownloading: boolean;
  checkUpdate(): Promise<void>;
  dismissUpdate(): void;
  resetDismiss(): void;
  refreshAutoUpdateStatus(): Promise<void>;
  startDownload(): Promise<void>;
}

const UpdateContext = createContext<UpdateState | null>(null);
export const useUpdate = () => useContext(UpdateContext);

// The sidebar's dot: a check found a newer version, or an update is ready.
export function useAppUpdate(): { hasUpdate: boolean; version: string | null } {
  const u = useUpdate();
  return { hasUpdate: !!u?.hasUpdate, version: u?.updateInfo?.availableVersion ?? null };
}

export function UpdateProvider({ children }: { children: React.ReactNode }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [available, setAvailable] = useState<string | null>(null);
  const [isChecking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [isDismissed, setDismissed] = useState(false);
  const [status, setStatus] = useState<AutoUpdateStatus>({});
  const latest = useRef({ t, qc });
  latest.current = { t, qc };

  const refreshAutoUpdateStatus = useCallback(async () => {
    try {
      setStatus(((await settingsApi.getAutoUpdateStatus()) as AutoUpdateStatus) ?? {});
    } catch (e) {
      console.error("读取自动更新状态失败:", e);
    }
  }, []);

  const runCheck = useCallback(async () => {
    setChecking(true);
    try {
      const v = await shellApi.checkAppUpdateAvailable();
      const version = typeof v === "string" && v ? v : null;
      setAvailable(version);
      setError(null);
      setDismissed(!!version && readStored(DISMISSED_KEY) === version);
    } catch (e) {
      console.error("检查更新失败:", e);
      setError(errorText(e) || "检查更新失败");
      setAvailable(null);
      raiseTaskNotice("updateCheck", e, latest.current.t, latest.current.qc);
    } finally {
      setChecking(false);
    }
  }, []);

  const checks = useRef<ReturnType<typeof startUpdateChecks> | null>(null);
  useEffect(() => {
    void refreshAutoUpdateStatus();
    const c = startUpdateChecks(runCheck);
    checks.current = c;
    let off: (() => void) | null = null;
    let disposed = false;
    listen("app-update-ready", () => void refreshAutoUpdateStatus()).then(
      (f) => (disposed ? f() : (off = f)),
      (e) => console.error("监听自动更新事件失败:", e),
    );
    return () => {
      disposed = true;
      off?.();
      c.stop();
    };
  }, [refreshAutoUpdateStatus, runCheck]);
  const checkUpdate = useCallback(() => checks.current?.runNow() ?? runCheck(), [runCheck]);

  // A ready version the last check did not report gets one check of its own.
  const checkedForReady = useRef<string | null>(null);
  const ready = status.ready ?? null;
  useEffect(() => {
    if (!ready?.version || ready.version === available || checkedForReady.current === ready.version) return;
    checkedForReady.current = ready.version;
    void checkUpdate();
  }, [ready?.version, available, checkUpdate]);

  // One background download per available version.
  const downloadedFor = useRef<string | null>(null);
  const startDownload = useCallback(async () => {
    try {
      await settingsApi.downloadAppUpdate();
    } catch (e) {
      console.error("后台下载更新失败:", e);
    }
    await refreshAutoUpdateStatus();
  }, [refreshAutoUpdateStatus]);
  useEffect(() => {
    if (!available || !status.enabled || !status.supported || status.ready || status.downloading) return;
    if (downloadedFor.current === available) return;
    downloadedFor.current = available;
    void startDownload();
  }, [available, status.enabled, status.supported, status.ready, status.downloading, startDownload]);

  const dismissUpdate = useCallback(() => {
    if (available) writeStored(DISMISSED_KEY, available);
    setDismissed(true);
  }, [available]);
  const resetDismiss = useCallback(() => {
    writeStored(DISMISSED_KEY, null);
    setDismissed(false);
  }, []);

  const version = ready?.version ?? available;
  const value: UpdateState = {
    hasUpdate: !!available || !!ready,
    updateInfo: version ? { availableVersion: version, notes: ready?.notes ?? null } : null,
    isChecking,
    error,
    isDismissed,
    readyUpdate: ready,
    autoUpdateSupported: status.supported === true,
    routingInUse: status.routingInUse === true,
    autoUpdateDownloading: status.downloading === true,
    checkUpdate,
    dismissUpdate,
    resetDismiss,
    refreshAutoUpdateStatus,
    startDownload,
  };
  return <UpdateContext.Provider value={value}>{children}</UpdateContext.Provider>;
}

// The install prompt: shown for a ready or available version the user has not put off.
export function InstallPrompt() {
  const { t } = useTranslation();
  const u = useUpdate();
  const [putOff, setPutOff] = useState(() => readStored(PROMPT_DISMISSED_KEY));
  const [installing, setInstalling] = useState(false);
  const readyVersion = u?.readyUpdate?.version ?? null;
  const version = readyVersion ?? u?.updateInfo?.availableVersion ?? null;
  const shown = !!u && !!version && version !== putOff;
  const refresh = u?.refreshAutoUpdateStatus;
  useEffect(() => {
    if (!shown || !refresh) return;
    const id = setInterval(() => void refresh(), 5000);
    return () => clearInterval(id);
  }, [shown, refresh]);
  if (!shown || !u || !version) return null;

  const later = () => {
    writeStored(PROMPT_DISMISSED_KEY, version);
    setPutOff(version);
  };
  const install = async () => {
    setInstalling(true);
    u.resetDismiss();
    try {
      const ok = await shellApi.installUpdateAndRestart(version);
      if (ok === false) {
        await u.checkUpdate();
        await u.refreshAutoUpdateStatus();
      }
    } catch (e) {
      console.error("[AutoUpdatePrompt] Install failed", e);
      toast.error(t("autoUpdate.installFailed"), { description: errorText(e) });
    } finally {
      setInstalling(false);
    }
  };
  return (
    <div role="dialog" aria-label={t("autoUpdate.promptLabel")} className="fixed bottom-4 right-4 z-[40] w-[320px] rounded-lg border border-zinc-200 bg-white p-4 shadow-lg dark:border-zinc-700 dark:bg-zinc-900" data-testid="install-prompt">
      <h2 className="font-semibold">{version === readyVersion ? t("autoUpdate.downloadedTitle", { version }) : t("autoUpdate.availableTitle", { version })}</h2>
      <p className="mt-1 text-sm text-zinc-600 dark:text-zinc-300">{u.routingInUse ? t("autoUpdate.bodyRouting") : t("autoUpdate.body")}</p>
      <div className="mt-3 flex justify-end gap-2">
        <button className="btn" onClick={later} disabled={installing}>{t("autoUpdate.later")}</button>
        <button className="btn btn-primary" onClick={() => void install()} disabled={installing}>
          {installing ? t("autoUpdate.updating") : t("autoUpdate.installAndRestart")}
        </button>
      </div>
    </div>
  );
}
