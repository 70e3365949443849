// The screen shown instead of the application when the database was written by a newer version:
// it looks for an update and offers to install it, or explains that upgrading will not help.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { shellApi, settingsApi } from "../../lib/api/bindings";
import { errorText } from "../../lib/api/errors";
import { shellOps } from "../../shell/bridge";
import { RELEASES_URL } from "./releaseNotes";
import type { InitError } from "./logic";

type State =
  | { kind: "checking" }
  | { kind: "upgradable"; version: string | null }
  | { kind: "incompatible" }
  | { kind: "updating" }
  | { kind: "error"; message: string };

export function DbUpgradeScreen({ record }: { record: InitError }) {
  const { t } = useTranslation();
  const [state, setState] = useState<State>({ kind: "checking" });
  const db = record.db_version, supported = record.supported_version;

  useEffect(() => {
    let live = true;
    shellApi.checkAppUpdateAvailable().then(
      (v) => live && setState(typeof v === "string" && v ? { kind: "upgradable", version: v } : { kind: "incompatible" }),
      () => live && setState({ kind: "upgradable", version: null }),
    );
    return () => {
      live = false;
    };
  }, []);

  const upgrade = async () => {
    setState({ kind: "updating" });
    try {
      const ok = await shellApi.installUpdateAndRestart();
      if (ok === false) setState({ kind: "incompatible" });
    } catch (e) {
      setState({ kind: "error", message: errorText(e) });
    }
  };
  const updating = state.kind === "updating";

  return (
    <div className="flex h-screen items-center justify-center bg-zinc-50 p-6 text-zinc-900 dark:bg-zinc-950 dark:text-zinc-100" data-testid="db-upgrade">
      <div className="w-[560px] max-w-full rounded-lg border border-zinc-200 bg-white p-6 shadow dark:border-zinc-800 dark:bg-zinc-900">
        <h1 className="text-lg font-semibold">{t("dbUpgrade.title")}</h1>
        <p className="mt-2 text-sm text-zinc-600 dark:text-zinc-300">{t("dbUpgrade.description")}</p>
        {db != null && supported != null && (
          <p className="mt-2 text-sm font-medium" data-testid="db-versions">{t("dbUpgrade.versions", { db, supported })}</p>
        )}
        <div className="mt-3 select-text rounded-md bg-zinc-100 p-3 font-mono text-xs dark:bg-zinc-800">
          {record.error && <div>{record.error}</div>}
          {record.path && (
            <div className="mt-1">
              {t("dbUpgrade.databaseFile")}: {record.path}
            </div>
          )}
        </div>
        <div className="mt-4 text-sm" role="status" data-testid="db-upgrade-state" data-state={state.kind}>
          {state.kind === "checking" && t("dbUpgrade.checking")}
          {state.kind === "upgradable" && (state.version ? t("dbUpgrade.available", { version: state.version }) : null)}
          {state.kind === "incompatible" && (
            <>
              <p className="font-medium">{t("dbUpgrade.incompatibleTitle")}</p>
              <p className="text-zinc-600 dark:text-zinc-300">{t("dbUpgrade.incompatibleDescription", { db: db ?? "?", supported: supported ?? "?" })}</p>
            </>
          )}
          {state.kind === "updating" && (
            <>
              <p>{t("dbUpgrade.preparing")}</p>
              <div className="mt-2 h-1 w-full overflow-hidden rounded bg-zinc-200 dark:bg-zinc-700" role="progressbar" aria-busy="true">
                <div className="h-1 w-1/3 animate-pulse bg-blue-500" />
              </div>
            </>
          )}
          {state.kind === "error" && <p className="text-red-600">{state.message}</p>}
        </div>
        <div className="mt-5 flex flex-wrap justify-end gap-2">
          {(state.kind === "upgradable" || state.kind === "error") && (
            <button className="btn btn-primary" onClick={() => void upgrade()}>
              {state.kind === "error" ? t("dbUpgrade.retry") : t("dbUpgrade.upgrade")}
            </button>
          )}
          {(state.kind === "incompatible" || state.kind === "error") && (
            <button className="btn" onClick={() => void shellApi.openExternal(RELEASES_URL).catch(() => {})}>{t("dbUpgrade.openReleases")}</button>
          )}
          <button className="btn" disabled={updating} onClick={() => void settingsApi.openAppConfigFolder().catch(() => {})}>{t("dbUpgrade.openConfigFolder")}</button>
          <button className="btn" disabled={updating} onClick={() => void shellOps.exit(0)}>{t("dbUpgrade.quit")}</button>
        </div>
      </div>
    </div>
  );
}
