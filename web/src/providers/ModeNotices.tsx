// Notices of the switch-mode panel about the client side of routing: Claude Desktop's
// configuration problems, a system-wide Antigravity configuration, Codex's catalog notice, Codex
// clients still running on an outdated catalog or login, and Codex's paused official login.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../shell/bridge";
import { errorText } from "../lib/api/errors";
import { qk, useSettings } from "../lib/api/queries";
import type { AppId } from "../app/tools";
import { claudeDesktopProblems, staleClientNotice, type ClaudeDesktopStatus } from "./modeLogic";
import { saveSettingsChange } from "../lib/api/settingsSave";

// Claude Desktop's and Antigravity's own files, polled every 5 s while the page shows.
export function ClientFileNotices({ app }: { app: AppId }) {
  const { t } = useTranslation();
  const desktop = useQuery({
    queryKey: ["claude-desktop", "status"],
    queryFn: () => invoke<ClaudeDesktopStatus>("get_claude_desktop_status"),
    enabled: app === "claude-desktop",
    refetchInterval: 5000,
    retry: false,
  });
  const agyPath = useQuery({
    queryKey: ["agy", "admin-gateway-path"],
    queryFn: () => invoke<string | null>("get_agy_admin_gateway_path"),
    enabled: app === "agy",
    refetchInterval: 5000,
    retry: false,
  });
  const problems = app === "claude-desktop" ? claudeDesktopProblems(desktop.data) : [];
  return (
    <>
      {problems.length > 0 && (
        <div className="notice notice-warning" role="status" data-testid="claude-desktop-notice">
          {problems.map((p) => <div key={p.key}>{t(p.key, p.values)}</div>)}
          {desktop.data?.profilePath && <div className="mt-1 text-xs opacity-80">{desktop.data.profilePath}</div>}
        </div>
      )}
      {app === "agy" && typeof agyPath.data === "string" && agyPath.data !== "" && (
        <div className="notice notice-warning" role="status" data-testid="agy-admin-notice">
          <div>{t("agy.systemConfigOverrides")}</div>
          <div className="text-xs opacity-80">{agyPath.data}</div>
        </div>
      )}
    </>
  );
}

export function CodexNotices(props: { app: AppId; activeMode: string; viewMode: string; stack: any }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const settings = useSettings();
  const [dismissedRevision, setDismissedRevision] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const { app, stack } = props;
  const reloadStack = () => qc.invalidateQueries({ queryKey: qk.stack(app) });

  const notice = props.viewMode === "stack" && props.activeMode === "stack" && typeof stack?.notice === "string" ? (stack.notice as string) : null;
  const reasons: string[] = Array.isArray(stack?.noticeReasons) ? stack.noticeReasons : [];
  const stale = app === "codex" ? staleClientNotice(stack?.staleClients) : null;
  const revision = typeof stack?.staleRevision === "string" ? stack.staleRevision : null;
  const showStale = stale && !(revision !== null && revision === dismissedRevision);
  const paused = app === "codex" && props.activeMode !== "direct" && settings.data?.codexProxyWithoutOfficialLogin === true;

  const run = async (f: () => Promise<void>) => {
    setBusy(true);
    try {
      await f();
    } finally {
      setBusy(false);
    }
  };
  const adopt = () =>
    run(async () => {
      try {
        const key = await invoke<string | null>("adopt_codex_stack_catalog");
        if (typeof key === "string" && key) toast.warning(t(`provider.${key}`));
        else toast.success(t("codex.catalogAdopted"));
      } catch (e) {
        toast.error(errorText(e) || t("common.unknown"));
      }
      await reloadStack();
    });
  const restartDaemon = () =>
    run(async () => {
      try {
        const r = await invoke<string>("restart_codex_app_server_daemon");
        if (r === "notRunning") toast.info(t("codex.stale.daemonNotRunning"));
        else toast.success(t("codex.stale.daemonRestarted"));
      } catch (e) {
        toast.error(errorText(e) || t("common.unknown"));
      }
      await reloadStack();
    });
  const dismissStale = () =>
    run(async () => {
      setDismissedRevision(revision);
      if (stale?.acknowledge)
        await invoke("acknowledge_codex_stale_clients").catch((e) => console.warn("[App] Failed to acknowledge stale Codex clients", e));
      await reloadStack();
    });
  const resumeLogin = () =>
    run(async () => {
      try {
        await saveSettingsChange({ codexProxyWithoutOfficialLogin: false });
        toast.success(t("routingSettings.officialLoginResumed"));
      } catch (e) {
        toast.error(t("routingSettings.saveFailed", { error: errorText(e) || t("common.unknown") }));
      }
      await qc.invalidateQueries({ queryKey: qk.settings() });
    });

  return (
    <>
      {notice && (
        <div className="notice notice-warning" role="status" data-testid="stack-notice">
          <div>{t(`provider.${notice}`)}</div>
          {reasons.map((r) => <div key={r} className="text-xs opacity-80">{t(`provider.officialModelsReason.${r}`)}</div>)}
          {notice === "routeOwnsCatalog" && (
            <button className="btn btn-sm mt-2" disabled={busy} onClick={() => void adopt()}>{t("codex.useOwnCatalog")}</button>
          )}
        </div>
      )}
      {showStale && (
        <div className="notice notice-warning flex items-start gap-2" role="status" data-testid="stale-clients-notice">
          <div className="flex-1">
            {stale.lines.map((k) => <div key={k}>{t(k)}</div>)}
            {stale.restart && (
              <button className="btn btn-sm mt-2" disabled={busy} onClick={() => void restartDaemon()}>{t("codex.stale.restartDaemon")}</button>
            )}
          </div>
          <button className="iconbtn" aria-label={t("common.close")} disabled={busy} onClick={() => void dismissStale()}>✕</button>
        </div>
      )}
      {paused && (
        <div className="notice flex items-center gap-3" role="status" data-testid="official-login-paused">
          <span className="flex-1">{t("codex.officialLoginPaused")}</span>
          <button className="btn btn-sm" disabled={busy} onClick={() => void resumeLogin()}>{t("codex.resumeOfficialLogin")}</button>
        </div>
      )}
    </>
  );
}
