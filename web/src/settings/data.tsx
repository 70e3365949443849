// The Data section: the data folder, SQL import and export, backups, cloud sync, the privacy
// filter and the diagnostic log.
import { FileIcon, TrashIcon } from "../shared/icons";
import { liveText } from "../shared/liveText";
import i18n from "../i18n";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { backupsApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { invoke } from "../shell/bridge";
import { useConfirm } from "../shell/confirm";
import { DirectoryField } from "./app-config";
import { Group, Row, Select, SwitchRow, useToggledConfig } from "./controls";
import { useFrame } from "./hooks";
import { useHomeDir } from "../lib/api/queries";
import { formatBytes, joinPath } from "./logic";
import { BACKUP_INTERVALS, BACKUP_LIMIT_GB, BACKUP_RETAIN, backupDisplayName, exportFileName, lastSegment, localDateTime, restoreOutcome } from "./dataLogic";
import { CloudSync } from "./sync";

type T = (k: string, v?: Record<string, unknown>) => string;
function useD(): T {
  const { t } = useTranslation();
  return (k, v) => t(`settings.data.${k}`, v);
}

function Location() {
  const d = useD();
  const f = useFrame();
  const home = useHomeDir();
  const loaded = f.override.loaded;
  const value = f.override.edit ?? loaded ?? "";
  const dirty = loaded !== undefined && f.override.edit !== undefined && f.override.edit.trim() !== (loaded ?? "");
  const fallback = home.data ? joinPath(home.data, ".quillmark-tallowby") : "";
  return (
    <Group title={d("location")} action={dirty ? <button className="btn btn-primary btn-sm" onClick={() => void f.explicitSave()}>{d("save")}</button> : undefined} testId="data-location">
      <div className="py-1">
        <div className="text-sm">{d("configDir")}</div>
        <div className="text-xs text-zinc-500">{d("configDirHelp")}</div>
        <DirectoryField label={d("configDir")} value={value} placeholder={fallback} onChange={(v) => f.override.set(v)} testId="data-dir-field" />
      </div>
    </Group>
  );
}

type ImportStatus = { state: "idle" } | { state: "importing" } | { state: "success"; backupId?: string } | { state: "partial"; backupId?: string; warning: string } | { state: "error"; message: string };

function Sql() {
  const d = useD();
  const qc = useQueryClient();
  const [file, setFile] = useState<string | null>(null);
  const [status, setStatus] = useState<ImportStatus>({ state: "idle" });
  const choose = async () => {
    try {
      const p = await invoke<string | null>("open_file_dialog");
      if (p) {
        setFile(p);
        setStatus({ state: "idle" });
      }
    } catch (e) {
      console.warn("[settings] open_file_dialog failed", e);
      toast.error(d("chooseValidFile"));
    }
  };
  const runImport = async () => {
    if (!file) return;
    setStatus({ state: "importing" });
    try {
      const r = await invoke<{ success?: boolean; message?: string; backupId?: string; warning?: string }>("import_config_from_file", { filePath: file });
      if (!r || r.success === false) {
        const message = r?.message || d("importCorrupt");
        setStatus({ state: "error", message });
        toast.error(message);
        return;
      }
      await qc.invalidateQueries({ queryKey: ["providers"] });
      invoke("update_tray_menu").catch((e) => console.warn("[settings] update_tray_menu failed", e));
      if (r.warning && r.warning.trim()) {
        setStatus({ state: "partial", backupId: r.backupId, warning: r.warning });
        toast.warning(`${d("importPartial")}\n${r.warning}`);
      } else {
        setStatus({ state: "success", backupId: r.backupId });
        toast.success(d("importSuccess"));
      }
    } catch (e) {
      const message = d("importFailedDetail", { message: errorText(e) });
      setStatus({ state: "error", message });
      toast.error(message);
    }
  };
  const runExport = async () => {
    try {
      const path = await invoke<string | null>("save_file_dialog", { defaultName: exportFileName(new Date()) });
      if (!path) return void toast.error(d("chooseValidFile"));
      const r = await invoke<{ success?: boolean; filePath?: string; message?: string }>("export_config_to_file", { filePath: path });
      if (r?.success === false) toast.error(r.message ? `${d("exportFailed")}: ${r.message}` : d("exportFailed"));
      else toast.success(`${d("exported")}\n${r?.filePath || path}`);
    } catch (e) {
      toast.error(d("exportFailedThrown"), { description: errorText(e) });
    }
  };
  const busy = status.state === "importing";
  return (
    <Group title={d("management")} help={d("managementHelp")} testId="data-sql">
      <div className="flex flex-col gap-2 py-2.5">
        <div className="text-sm">{d("sql")}</div>
        <div className="text-xs text-zinc-500">{d("sqlHint")}</div>
        <div className="flex flex-wrap items-center gap-2">
          <button className="btn btn-sm" disabled={busy} onClick={() => void (file ? runImport() : choose())}>
            {busy ? d("importing") : file ? d("import") : d("selectFile")}
          </button>
          {file && (
            <>
              <span className="inline-flex items-center gap-1 text-xs" data-testid="sql-file"><FileIcon size={12} />{lastSegment(file)}</span>
              <button className="iconbtn" aria-label={d("clearFile")} title={d("clearFile")} disabled={busy} onClick={() => { setFile(null); setStatus({ state: "idle" }); }}>×</button>
            </>
          )}
          <button className="btn btn-sm" disabled={busy} onClick={() => void runExport()}>{d("export")}</button>
        </div>
        {status.state !== "idle" && (
          <div className="rounded-md border border-zinc-200 p-2 text-xs dark:border-zinc-800" data-testid="sql-status" role="status">
            {status.state === "importing" && <><div>{d("importing")}</div><div>{d("loading")}</div></>}
            {status.state === "success" && (
              <><div>{d("importSuccess")}</div>{status.backupId && <div>{d("backupId")}: {status.backupId}</div>}<div>{d("refreshed")}</div></>
            )}
            {status.state === "partial" && (
              <><div>{d("importPartial")}</div>{status.backupId && <div>{d("backupId")}: {status.backupId}</div>}<div>{status.warning}</div><div>{d("reselect")}</div></>
            )}
            {status.state === "error" && <><div className="font-medium">{d("importFailed")}</div><div>{status.message}</div></>}
          </div>
        )}
      </div>
    </Group>
  );
}

interface DbBackup { filename: string; createdAt?: string; sizeBytes?: number }
interface BackupLocation { id: string; path: string; sizeBytes: number; itemCount: number; deletable: boolean }

function BackupSettings() {
  const d = useD();
  const { settings: s, autoSave } = useFrame();
  const interval = typeof s.backupIntervalHours === "number" ? s.backupIntervalHours : 24;
  const retain = typeof s.backupRetainCount === "number" ? s.backupRetainCount : 10;
  const limit = typeof s.backupMaxTotalMb === "number" ? s.backupMaxTotalMb : 0;
  const intervalLabel = (h: number) => (h === 0 ? d("disabled") : h === 168 ? d("days7") : d("hours", { count: h }));
  return (
    <>
      <Row label={d("interval")}>
        <Select label={d("interval")} value={interval} options={BACKUP_INTERVALS.map((h) => [h, intervalLabel(h)])} onChange={(v) => void autoSave({ backupIntervalHours: v })} />
      </Row>
      <Row label={d("retention")}>
        <Select label={d("retention")} value={retain} options={BACKUP_RETAIN.map((n) => [n, String(n)])} onChange={(v) => void autoSave({ backupRetainCount: v })} />
      </Row>
      <Row label={d("sizeLimit")} help={d("sizeLimitNote")}>
        <Select label={d("sizeLimit")} value={limit} options={BACKUP_LIMIT_GB.map((g) => [g * 1024, g === 0 ? d("noLimit") : `${g} GB`])} onChange={(v) => void autoSave({ backupMaxTotalMb: v })} />
      </Row>
    </>
  );
}

function DbBackups() {
  const d = useD();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const list = useQuery({ queryKey: ["dbBackups"], queryFn: () => invoke<DbBackup[]>("list_db_backups") });
  const [creating, setCreating] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [renamingBusy, setRenamingBusy] = useState(false);
  const [renaming, setRenaming] = useState<{ filename: string; name: string } | null>(null);
  const reload = async () => {
    await qc.invalidateQueries({ queryKey: ["dbBackups"] });
    await qc.invalidateQueries({ queryKey: ["backupLocations"] });
  };
  const create = async () => {
    setCreating(true);
    try {
      await invoke("create_db_backup");
      toast.success(d("backupCreated"));
    } catch (e) {
      toast.error(errorText(e) || d("backupFailed"));
    } finally {
      setCreating(false);
      await reload();
    }
  };
  const rename = async () => {
    if (!renaming || !renaming.name.trim()) return;
    setRenamingBusy(true);
    try {
      await invoke("rename_db_backup", { oldFilename: renaming.filename, newName: renaming.name.trim() });
      toast.success(d("renamed"));
      setRenaming(null);
      await reload();
    } catch (e) {
      toast.error(errorText(e) || d("renameFailed"));
    } finally {
      setRenamingBusy(false);
    }
  };
  const remove = async (b: DbBackup) => {
    const ok = await confirm({ title: d("confirmDelete"), message: d("confirmDeleteMessage"), confirmText: d("delete"), cancelText: d("cancel") });
    if (!ok) return;
    setDeleting(true);
    try {
      await invoke("delete_db_backup", { filename: b.filename });
      toast.success(d("deleted"));
      await reload();
    } catch (e) {
      toast.error(errorText(e) || d("deleteFailed"));
    } finally {
      setDeleting(false);
    }
  };
  const restore = async (b: DbBackup) => {
    // Over a database known to be damaged no safety backup can be made: the file is set aside.
    const damaged = await backupsApi.getDatabaseDamage().then((x) => x != null, () => false);
    const ok = await confirm({ title: d("confirmRestore"), message: d(damaged ? "confirmRestoreOverDamaged" : "confirmRestoreMessage"), confirmText: d("restore"), cancelText: d("cancel"), variant: "info" });
    if (!ok) return;
    setRestoring(true);
    try {
      const done = restoreOutcome(await invoke<unknown>("restore_db_backup", { filename: b.filename }));
      // The database is sound again: the damage notice has done its work.
      toast.dismiss("database-damaged");
      if (done.setAside)
        toast.success(liveText("settings.data.restoredOverDamaged"), { duration: Infinity, closeButton: true, description: <>{liveText("settings.data.damagedKeptAt")}: {done.setAside}</> });
      else if (done.safetyId) toast.success(d("restored"), { duration: 6000, closeButton: true, description: `${d("safetyId")}: ${done.safetyId}` });
      else toast.success(d("restoredNoSafety"), { duration: 6000, closeButton: true });
      await qc.invalidateQueries();
    } catch (e) {
      toast.error(errorText(e) || d("restoreFailed"));
    } finally {
      setRestoring(false);
    }
  };
  const entries = list.data ?? [];
  const locked = restoring || deleting;
  return (
    <div className="flex flex-col gap-2 py-2.5" data-testid="db-backups">
      <div className="flex items-center">
        <span className="text-sm">{d("dbBackups")}</span>
        <button className="btn btn-sm ml-auto" disabled={creating} onClick={() => void create()}>{creating ? d("backingUp") : d("backupNow")}</button>
      </div>
      {list.isLoading && <p className="text-xs text-zinc-500">{d("loading")}</p>}
      {list.isError && <p className="text-xs text-red-600">{errorText(list.error)}</p>}
      {list.isSuccess && entries.length === 0 && <p className="text-xs text-zinc-500">{d("noBackups")}</p>}
      {entries.map((b) => (
        <div key={b.filename} className="flex items-center gap-2 text-sm" data-testid="db-backup" data-filename={b.filename}>
          {renaming?.filename === b.filename ? (
            <>
              <input
                className="input flex-1"
                autoFocus
                aria-label={d("newName")}
                placeholder={d("newName")}
                value={renaming.name}
                onChange={(e) => setRenaming({ ...renaming, name: e.target.value })}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void rename();
                  if (e.key === "Escape") setRenaming(null);
                }}
              />
              <button className="iconbtn" aria-label={d("confirmRename")} disabled={!renaming.name.trim() || renamingBusy} onClick={() => void rename()}>✓</button>
              <button className="iconbtn" aria-label={d("cancel")} onClick={() => setRenaming(null)}>×</button>
            </>
          ) : (
            <>
              <div className="min-w-0 flex-1">
                <div data-testid="db-backup-name">{backupDisplayName(b.filename)}</div>
                <div className="text-xs text-zinc-500">{[localDateTime(b.createdAt, i18n.language), formatBytes(b.sizeBytes ?? 0)].filter(Boolean).join(" · ")}</div>
              </div>
              <button className="iconbtn" title={d("rename")} aria-label={d("rename")} disabled={locked || renamingBusy} onClick={() => setRenaming({ filename: b.filename, name: backupDisplayName(b.filename) })}>✎</button>
              <button className="iconbtn" title={d("delete")} aria-label={d("delete")} disabled={locked} onClick={() => void remove(b)}><TrashIcon /></button>
              <button className="btn btn-sm" disabled={locked} onClick={() => void restore(b)}>{restoring ? d("restoring") : d("restore")}</button>
            </>
          )}
        </div>
      ))}
    </div>
  );
}

function OtherBackups() {
  const d = useD();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const [open, setOpen] = useState(false);
  const locations = useQuery({ queryKey: ["backupLocations"], queryFn: () => invoke<BackupLocation[]>("list_backup_locations") });
  const total = (locations.data ?? []).reduce((n, l) => n + (l.sizeBytes ?? 0), 0);
  const nameOf = (id: string) => (d(`loc.${id}.name`) !== `settings.data.loc.${id}.name` ? d(`loc.${id}.name`) : id);
  const hintOf = (id: string) => (d(`loc.${id}.hint`) !== `settings.data.loc.${id}.hint` ? d(`loc.${id}.hint`) : "");
  const remove = async (l: BackupLocation) => {
    const name = nameOf(l.id);
    const ok = await confirm({
      title: d("deleteLocationTitle", { name }),
      message: [hintOf(l.id), d("deleteLocationMessage", { size: formatBytes(l.sizeBytes), path: l.path })].filter(Boolean).join("\n\n"),
      confirmText: d("delete"),
      cancelText: d("cancel"),
    });
    if (!ok) return;
    try {
      const freed = await invoke<number>("delete_backup_location", { id: l.id });
      toast.success(d("freed", { size: formatBytes(Number(freed ?? 0)) }));
      await qc.invalidateQueries({ queryKey: ["backupLocations"] });
      if (l.id === "skills") await qc.invalidateQueries({ queryKey: ["skills"] });
    } catch (e) {
      toast.error(errorText(e) || d("deleteFailed"));
    }
  };
  const reveal = async (id: string) => {
    try {
      await invoke("reveal_backup_location", { id });
    } catch (e) {
      toast.error(errorText(e) || d("openFolderFailed"));
    }
  };
  return (
    <div className="py-2.5" data-testid="other-backups">
      <button className="flex w-full items-center text-left text-sm" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {open ? "▾" : "▸"} {d("otherBackups")}
        {locations.isSuccess && (locations.data ?? []).length > 0 && <span className="ml-auto text-xs text-zinc-500">{d("total", { size: formatBytes(total) })}</span>}
      </button>
      {open && (
        <div className="mt-2 flex flex-col gap-2">
          {locations.isLoading && <p className="text-xs text-zinc-500">{d("loading")}</p>}
          {locations.isError && <p className="text-xs text-red-600">{d("usageFailed")}</p>}
          {(locations.data ?? []).map((l) => (
            <div key={l.id} className="flex items-center gap-2 text-xs" data-testid={`location-${l.id}`}>
              <div className="min-w-0 flex-1">
                <div className="text-sm">
                  {nameOf(l.id)}
                  {l.id.startsWith("legacy") && <span className="ml-1 rounded bg-zinc-200 px-1 text-xs dark:bg-zinc-800">{d("legacy")}</span>}
                </div>
                <div className="text-zinc-500">
                  {[l.path, formatBytes(l.sizeBytes), d("items", { count: l.itemCount })].join(" · ")}
                  {!l.deletable && ` · ${d("managedAbove")}`}
                </div>
              </div>
              <button className="btn btn-sm" onClick={() => void reveal(l.id)}>{d("reveal")}</button>
              {l.deletable && <button className="btn btn-sm" onClick={() => void remove(l)}>{d("delete")}</button>}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function Backups() {
  const d = useD();
  return (
    <Group title={d("backup")} help={d("backupHelp")} testId="data-backups">
      <BackupSettings />
      <DbBackups />
      <OtherBackups />
    </Group>
  );
}

function PrivacyFilter() {
  const d = useD();
  const c = useToggledConfig<{ enabled: boolean; filterToolResults: boolean }>("get_privacy_filter_config", "set_privacy_filter_config", { enabled: false, filterToolResults: false });
  return (
    <Group title={d("privacy")} help={d("privacyHelp")} testId="data-privacy">
      {c.loaded && (
        <>
          <SwitchRow label={d("privacyEnable")} checked={c.value.enabled} onChange={(enabled) => void c.change({ enabled })} />
          <SwitchRow label={d("privacyTools")} help={d("privacyToolsHelp")} checked={c.value.filterToolResults} disabled={!c.value.enabled} onChange={(filterToolResults) => void c.change({ filterToolResults })} />
        </>
      )}
    </Group>
  );
}

const LEVELS = ["error", "warn", "info", "debug", "trace"] as const;
function Logs() {
  const d = useD();
  const c = useToggledConfig<{ enabled: boolean; level: string }>("get_log_config", "set_log_config", { enabled: true, level: "info" });
  const reveal = async () => {
    try {
      await invoke("reveal_app_log_file");
    } catch (e) {
      toast.error(d("openLogFailed", { error: errorText(e) }));
    }
  };
  return (
    <Group title={d("logs")} help={d("logsHelp")} action={<button className="btn btn-sm" onClick={() => void reveal()}>{d("openLog")}</button>} testId="data-logs">
      <SwitchRow label={d("logsEnable")} help={d("logsEnableHelp")} checked={c.value.enabled} onChange={(enabled) => void c.change({ enabled })} />
      <Row label={d("logLevel")} help={LEVELS.map((l) => `${d(`level.${l}`)}: ${d(`levelHelp.${l}`)}`).join(" · ")}>
        <Select label={d("logLevel")} value={c.value.level} disabled={!c.value.enabled} options={LEVELS.map((l) => [l, d(`level.${l}`)])} onChange={(level) => void c.change({ level })} />
      </Row>
    </Group>
  );
}

export function DataSection() {
  return (
    <div data-testid="settings-data">
      <Location />
      <Sql />
      <Backups />
      <CloudSync />
      <PrivacyFilter />
      <Logs />
    </div>
  );
}
