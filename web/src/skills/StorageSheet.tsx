// The "Storage and sync" sheet: where the master copies live (moved with the skills) and how
// they reach each tool, with a re-sync on demand.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { skillsApi } from "../lib/api/bindings";
import { saveSettingsChange } from "../lib/api/settingsSave";
import { errorText } from "../lib/api/errors";
import { qk, useSettings } from "../lib/api/queries";
import { useConfirm } from "../shell/confirm";
import { Sheet } from "./Sheet";
import { appName, skillKeys, useMovedAsideNotice, useSkillErrors } from "./hooks";
import { resyncFailures, type ResyncResult, type StorageLocation, type SyncMethod } from "./logic";

// Re-syncs every tool and reports the tools that did not fully sync.
export function useResync() {
  const { t } = useTranslation();
  const { skillErr } = useSkillErrors();
  const movedAside = useMovedAsideNotice();
  return async () => {
    try {
      const results = movedAside(((await skillsApi.resyncToApps()) ?? []) as ResyncResult[]);
      const bad = resyncFailures(results);
      if (!bad.length) return void toast.success(t("skillsPage.storage.resynced"));
      const lines = bad.flatMap((r) =>
        r.error || !r.failedSkills?.length
          ? [`${appName(r.app)}: ${r.error ?? ""}`]
          : r.failedSkills.map((f) => `${appName(r.app)} · ${t("skillsPage.storage.skillFailed", { directory: f.directory, error: f.error })}`),
      );
      toast.warning(t("skillsPage.storage.resyncFailed", { count: bad.length, apps: bad.map((r) => appName(r.app)).join(", ") }), { description: lines.join("\n"), duration: 10000 });
    } catch (e) {
      toast.error(skillErr(e));
    }
  };
}

export function StorageSheet({ count, busy, writing, onClose }: { count: number; busy: boolean; writing: <T>(fn: () => Promise<T>) => Promise<T | undefined>; onClose: () => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const settings = useSettings();
  const resync = useResync();
  const dir = useQuery({ queryKey: skillKeys.dir(), queryFn: () => skillsApi.getTallowbySkillsDir() as Promise<string>, staleTime: Infinity, retry: false });
  const current: StorageLocation = (settings.data as { skillStorageLocation?: StorageLocation } | undefined)?.skillStorageLocation === "unified" ? "unified" : "tallowby";
  const method: SyncMethod = ((settings.data as { skillSyncMethod?: SyncMethod } | undefined)?.skillSyncMethod ?? "auto") as SyncMethod;
  const [target, setTarget] = useState<StorageLocation | null>(null);
  const chosen = target ?? current;
  const [moving, setMoving] = useState(false);

  const saveSetting = async (patch: Record<string, unknown>) => {
    await saveSettingsChange(patch);
    await qc.invalidateQueries({ queryKey: qk.settings() });
  };

  const move = async () => {
    if (count > 0 && !(await confirm({ title: t("skillsPage.storage.move"), message: t("skillsPage.storage.moveHint", { count }), confirmText: t("skillsPage.storage.move") }))) return;
    await writing(async () => {
      setMoving(true);
      try {
        const r = (await skillsApi.migrateStorage(chosen)) as { migratedCount: number; errors?: string[] };
        const errors = r.errors?.length ?? 0;
        if (errors) toast.warning(t("skillsPage.storage.movedSome", { migrated: r.migratedCount, errors }));
        else toast.success(t("skillsPage.storage.moved", { count: r.migratedCount, path: chosen === "unified" ? "~/.agents/skills" : dir.data ?? "" }));
        await saveSetting({ skillStorageLocation: chosen });
        setTarget(null);
      } catch (e) {
        toast.error(errorText(e));
      } finally {
        setMoving(false);
        await qc.invalidateQueries({ queryKey: ["skills"] });
      }
    });
  };

  const setMethod = (m: SyncMethod) =>
    void saveSetting({ skillSyncMethod: m }).catch((e: unknown) => toast.error(errorText(e)));

  const openDir = () => void skillsApi.openTallowbySkillsDir().catch((e: unknown) => toast.error(errorText(e)));
  return (
    <Sheet title={t("skillsPage.storage.title")} onClose={onClose}>
      <fieldset className="flex flex-col gap-1">
        <legend className="font-medium">{t("skillsPage.storage.location")}</legend>
        <label className="flex items-center gap-2">
          <input type="radio" name="skill-location" checked={chosen === "tallowby"} onChange={() => setTarget("tallowby")} />
          {t("skillsPage.storage.tallowby")}
          <span className="font-mono text-xs text-zinc-500">{dir.data}</span>
          <button className="btn btn-sm" onClick={openDir}>{t("skillsPage.repos.open")}</button>
        </label>
        <label className="flex items-center gap-2">
          <input type="radio" name="skill-location" checked={chosen === "unified"} onChange={() => setTarget("unified")} />
          {t("skillsPage.storage.shared")} <span className="font-mono text-xs text-zinc-500">~/.agents/skills</span>
        </label>
        {chosen === "unified" && <p className="text-xs text-amber-700 dark:text-amber-400">{t("skillsPage.storage.sharedWarning")}</p>}
        {chosen !== current && (
          <>
            <p className="text-xs text-zinc-500">{t("skillsPage.storage.moveHint", { count })}</p>
            <button className="btn btn-sm btn-primary self-start" disabled={busy || moving} onClick={() => void move()}>{moving ? t("skillsPage.storage.moving") : t("skillsPage.storage.move")}</button>
          </>
        )}
      </fieldset>
      <fieldset className="flex flex-col gap-1">
        <legend className="font-medium">{t("skillsPage.storage.method")}</legend>
        {(["auto", "symlink", "copy"] as const).map((m) => (
          <label key={m} className="flex flex-col">
            <span className="flex items-center gap-2">
              <input type="radio" name="skill-method" checked={method === m} disabled={settings.isPending} onChange={() => setMethod(m)} />
              {t(`skillsPage.storage.methods.${m}`)}
            </span>
            {m !== "auto" && <span className="pl-6 text-xs text-zinc-500">{t(`skillsPage.storage.methods.${m}Help`)}</span>}
          </label>
        ))}
      </fieldset>
      <button className="btn btn-sm self-start" disabled={busy} onClick={() => void writing(resync)}>{t("skillsPage.storage.resync")}</button>
    </Sheet>
  );
}
