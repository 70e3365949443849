// The Skills view's Installed list: skills × tools, install targets, install from ZIP,
// uninstall with its backup, and restore from backups.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { APP_NAMES, type AppId } from "../app/tools";
import { skillsApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { useConfirm } from "../shell/confirm";
import { WindowControls } from "../shell/WindowControls";
import { cellState, clickTarget, recordResults, type CellFailures } from "../shared/matrix/logic";
import {
  effectiveTargets, installToTargets, matchesSkill, parseSkillError, readInstallTargets, skillColumns, sourceOf, writeInstallTargets,
  type DiscoverableSkill, type InstalledSkill, type UnmanagedSkill,
} from "./logic";
import { useOneAtATime } from "../shared/oneAtATime";
import { readStored, writeStored } from "../shell/storage";
import { ReposSheet } from "./ReposSheet";
import { DirectorySearch } from "./DirectorySearch";
import { ImportDialog } from "./ImportDialog";

const appName = (a: string) => APP_NAMES[a as AppId] ?? a;
// Backups land in the application folder's "skill-backups".
const BACKUP_DIR = "~/.quillmark-tallowby/skill-backups";
const skillKeys = { installed: () => ["skills", "installed"] as const, backups: () => ["skills", "backups"] as const };

interface Backup {
  backupId: string;
  skill: { name: string; directory: string; description?: string };
  createdAt: number;
  backupPath: string;
}

export function SkillsPage({ visibleApps }: { visibleApps: readonly string[] }) {
  const { t, i18n } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const columns = useMemo(() => skillColumns(visibleApps), [visibleApps]);
  const installed = useQuery({ queryKey: skillKeys.installed(), queryFn: () => skillsApi.getInstalled() as Promise<InstalledSkill[]>, staleTime: Infinity });
  const [query, setQuery] = useState("");
  const [failures, setFailures] = useState<CellFailures>({});
  const { busy, run: writing } = useOneAtATime();
  const [stored, setStored] = useState(readInstallTargets);
  const [pickTargets, setPickTargets] = useState(false);
  const [restoreOpen, setRestoreOpen] = useState(false);
  const [reposOpen, setReposOpen] = useState(false);
  const [tab, setTab] = useState<"installed" | "directory">("installed");
  const [unmanaged, setUnmanaged] = useState<UnmanagedSkill[] | null>(null);
  const scan = useQuery({ queryKey: ["skills", "unmanaged"], queryFn: () => skillsApi.scanUnmanaged() as Promise<UnmanagedSkill[]>, staleTime: 60000, retry: false });
  const [bannerHidden, setBannerHidden] = useState(false);
  const ignoredCount = Number(readStored("tallowby:skills:unmanaged-ignored") ?? "-1");
  const unmanagedCount = scan.data?.length ?? 0;
  const [highlight, setHighlight] = useState<string | null>(null);
  const targets = effectiveTargets(stored, columns);

  const skillErr = (e: unknown) => {
    const parsed = parseSkillError(errorText(e));
    if ("text" in parsed) return parsed.text || t("skillsPage.errors.unknown");
    const base = i18n.exists(`skillsPage.errors.${parsed.code}`) ? t(`skillsPage.errors.${parsed.code}`, parsed.context) : t("skillsPage.errors.unknown");
    const hint = parsed.suggestion && i18n.exists(`skillsPage.suggestions.${parsed.suggestion}`) ? t(`skillsPage.suggestions.${parsed.suggestion}`) : "";
    return hint ? `${base}\n${hint}` : base;
  };
  const reload = () => qc.invalidateQueries({ queryKey: ["skills"] });

  const all = installed.data ?? [];
  const shown = all.filter((s) => matchesSkill(s, query));
  const targetText = targets.length > 2 ? t("skillsPage.targets.more", { first: appName(targets[0]), count: targets.length - 1 }) : targets.map(appName).join(", ");

  const toggleCell = (s: InstalledSkill, app: string) =>
    writing(async () => {
      const enabled = clickTarget(s, app, failures);
      const before = qc.getQueryData(skillKeys.installed());
      qc.setQueryData<InstalledSkill[]>(skillKeys.installed(), (old) => old?.map((x) => (x.id === s.id ? { ...x, apps: { ...x.apps, [app]: enabled } } : x)));
      try {
        await skillsApi.toggleApp(s.id, app, enabled);
        setFailures((f) => recordResults(f, { ok: [{ id: s.id, app, enabled }], failed: [] }));
      } catch (e) {
        qc.setQueryData(skillKeys.installed(), before);
        setFailures((f) => recordResults(f, { ok: [], failed: [{ pair: { id: s.id, app, enabled }, error: skillErr(e) }] }));
      }
      await reload();
    });

  const installZip = () =>
    writing(async () => {
      let path: string | null;
      try {
        path = (await skillsApi.openZipFileDialog()) as string | null;
      } catch (e) {
        toast.error(skillErr(e));
        return;
      }
      if (!path) return;
      try {
        const res = (await skillsApi.installFromZip(path, targets[0])) as { installed: InstalledSkill[]; skipped: { directory: string; existingName: string }[] };
        for (const skill of res.installed) {
          const { rest } = await installToTargets(targets, async () => skill, (p) => skillsApi.toggleApp(p.id, p.app, p.enabled), skillErr);
          setFailures((f) => recordResults(f, rest));
          if (rest.failed.length) toast.warning(t("skillsPage.targets.enableFailed", { apps: rest.failed.map((f) => appName(f.pair.app)).join(", ") }));
        }
        if (res.skipped.length) {
          const list = res.skipped.map((s) => t("skillsPage.zip.usedBy", { directory: s.directory, name: s.existingName })).join(", ");
          toast.warning(res.installed.length ? t("skillsPage.zip.skipped", { count: res.skipped.length }) : t("skillsPage.zip.nothing", { count: res.skipped.length }), { description: t("skillsPage.zip.skippedHint", { list }), duration: 8000 });
        }
        if (res.installed.length === 1) toast.success(t("skillsPage.zip.installedOne", { name: res.installed[0].name, apps: targets.map(appName).join(", ") }));
        else if (res.installed.length > 1) toast.success(t("skillsPage.zip.installedMany", { count: res.installed.length, apps: targets.map(appName).join(", ") }));
        else if (!res.skipped.length) toast.error(t("skillsPage.zip.none"));
        if (res.installed[0]) setHighlight(res.installed[0].id);
      } catch (e) {
        toast.error(skillErr(e));
      }
      await reload();
    });

  const installOne = (d: DiscoverableSkill) =>
    writing(async () => {
      try {
        const { skill, rest } = await installToTargets(targets, (app) => skillsApi.installUnified(d, app) as Promise<InstalledSkill>, (p) => skillsApi.toggleApp(p.id, p.app, p.enabled), skillErr);
        setFailures((f) => recordResults(f, rest));
        if (rest.failed.length) toast.warning(t("skillsPage.targets.enableFailed", { apps: rest.failed.map((f) => appName(f.pair.app)).join(", ") }));
        else toast.success(t("skillsPage.zip.installedOne", { name: skill.name, apps: targets.map(appName).join(", ") }));
        setHighlight(skill.id);
        setTab("installed");
        setQuery("");
      } catch (e) {
        toast.error(t("skillsPage.directory.installFailed", { reason: skillErr(e) }));
      }
      await reload();
    });

  const scanUnmanaged = async () => {
    try {
      const found = (await skillsApi.scanUnmanaged()) as UnmanagedSkill[];
      if (found.length === 0) toast.info(t("skillsPage.import.nothing"));
      else setUnmanaged(found);
    } catch (e) {
      toast.error(skillErr(e));
    }
  };
  const importSkills = (imports: { directory: string; apps: Record<string, boolean> }[]) =>
    writing(async () => {
      try {
        const r = (await skillsApi.importFromApps(imports)) as unknown[];
        toast.success(t("skillsPage.import.done", { count: r?.length ?? imports.length }));
      } catch (e) {
        toast.error(skillErr(e));
      }
      await reload();
    }).then(() => undefined);

  const checkUpdates = () =>
    writing(async () => {
      let r: { updates: { id: string }[]; failures: { owner: string; name: string; error: string }[] };
      try {
        r = (await skillsApi.checkUpdates()) as typeof r;
      } catch (e) {
        toast.error(skillErr(e));
        return;
      }
      const ids = new Set(all.map((s) => s.id));
      const due = all.filter((s) => r.updates?.some((u) => u.id === s.id) && ids.has(s.id));
      if (r.failures?.length) toast.warning(t("skillsPage.updates.repoFailures", { count: r.failures.length, repos: r.failures.map((f) => `${f.owner}/${f.name}`).join(", ") }), { description: t("skillsPage.updates.incomplete") });
      if (!due.length) {
        if (r.failures?.length) toast.info(t("skillsPage.updates.noneButFailures", { count: r.failures.length }));
        else toast.success(t("skillsPage.updates.upToDate"));
        return;
      }
      const ok = await confirm({ title: t("skillsPage.updates.confirmTitle", { count: due.length }), message: `${due.map((s) => s.name).join("\n")}\n\n${t("skillsPage.updates.confirmBody", { path: BACKUP_DIR })}`, confirmText: t("skillsPage.updates.confirmAction", { count: due.length }) });
      if (!ok) return;
      let done = 0;
      const progress = toast.loading(t("skillsPage.updates.progress", { done, total: due.length }));
      for (const s of due) {
        try {
          await skillsApi.updateSkill(s.id);
        } catch (e) {
          toast.error(t("skillsPage.updates.failed"), { description: `${s.name}: ${skillErr(e)}` });
        }
        done++;
        toast.loading(t("skillsPage.updates.progress", { done, total: due.length }), { id: progress });
      }
      toast.success(due.length === 1 ? t("skillsPage.updates.doneOne", { name: due[0].name }) : t("skillsPage.updates.doneMany", { count: due.length }), { id: progress });
      await reload();
    });

  const uninstall = async (s: InstalledSkill) => {
    const answer = await confirm({ title: t("skillsPage.uninstall.title", { name: s.name }), message: t("skillsPage.uninstall.body", { path: BACKUP_DIR }), confirmText: t("skillsPage.uninstall.action"), variant: "destructive" });
    if (!answer) return;
    await writing(async () => {
      try {
        const r = (await skillsApi.uninstallUnified(s.id)) as { backupPath?: string; preservedPiPath?: string; piCleanupIncomplete?: boolean };
        toast.success(t("skillsPage.uninstall.done", { name: s.name }), r?.backupPath ? { description: t("skillsPage.uninstall.backupAt", { path: r.backupPath }) } : undefined);
        if (r?.preservedPiPath) toast.warning(t("skillsPage.uninstall.piPreserved", { path: r.preservedPiPath }));
        if (r?.piCleanupIncomplete) toast.warning(t("skillsPage.uninstall.piIncomplete"));
      } catch (e) {
        toast.error(t("skillsPage.error"), { description: `${s.name}: ${skillErr(e)}` });
      }
      await reload();
    });
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="skills-page">
      <header className="flex h-[52px] shrink-0 items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <h1 className="text-base font-semibold">{t("skillsPage.title")}</h1>
        <span className="cursor-help text-xs text-zinc-400" title={t("skillsPage.help")}>ⓘ</span>
        <div className="flex-1" />
        <button className="btn btn-sm" onClick={() => setPickTargets((v) => !v)} data-testid="skills-targets">{t("skillsPage.targets.label", { apps: targetText })}</button>
        <button className="btn btn-sm" disabled={busy || all.length === 0} onClick={() => void checkUpdates()}>{t("skillsPage.updates.check")}</button>
        <button className="btn btn-sm" disabled={busy} onClick={() => void installZip()}>{t("skillsPage.zip.action")}</button>
        <button className="btn btn-sm" disabled={busy} onClick={() => setRestoreOpen(true)}>{t("skillsPage.restore.action")}</button>
        <button className="btn btn-sm" onClick={() => setReposOpen(true)}>{t("skillsPage.repos.manage")}</button>
        <button className="btn btn-sm" disabled={busy} onClick={() => void scanUnmanaged()}>{t("skillsPage.import.open")}</button>
        <WindowControls />
      </header>
      {pickTargets && (
        <fieldset className="border-b border-zinc-200 p-3 text-sm dark:border-zinc-800">
          <legend className="font-medium">{t("skillsPage.targets.title")}</legend>
          <p className="text-xs text-zinc-500">{t("skillsPage.targets.help")}</p>
          <div className="flex flex-wrap gap-2">
            {columns.map((a) => (
              <label key={a} className="flex items-center gap-1">
                <input type="checkbox" checked={targets.includes(a)} onChange={() => {
                  const next = targets.includes(a) ? targets.filter((x) => x !== a) : [...targets, a];
                  setStored(next);
                  writeInstallTargets(next);
                }} />
                {appName(a)}
              </label>
            ))}
          </div>
        </fieldset>
      )}
      <div role="tablist" className="flex gap-1 border-b border-zinc-200 px-4 pt-2 dark:border-zinc-800">
        <button role="tab" aria-selected={tab === "installed"} className={`btn btn-sm ${tab === "installed" ? "btn-primary" : ""}`} onClick={() => setTab("installed")}>{t("skillsPage.tabInstalled", { count: all.length })}</button>
        <button role="tab" aria-selected={tab === "directory"} className={`btn btn-sm ${tab === "directory" ? "btn-primary" : ""}`} onClick={() => setTab("directory")}>{t("skillsPage.directory.tab")}</button>
      </div>
      <div className="min-h-0 flex-1 overflow-auto p-4">
        {tab === "installed" && unmanagedCount > 0 && !bannerHidden && ignoredCount !== unmanagedCount && (
          <div role="status" className="mb-2 flex items-center gap-2 rounded-md border border-sky-300 bg-sky-50 p-2 text-sm dark:border-sky-800 dark:bg-sky-950">
            <span className="flex-1">{t("skillsPage.banner.text", { count: unmanagedCount })}</span>
            <button className="btn btn-sm" onClick={() => setUnmanaged(scan.data ?? [])}>{t("skillsPage.banner.review")}</button>
            <button className="btn btn-sm" onClick={() => { writeStored("tallowby:skills:unmanaged-ignored", String(unmanagedCount)); setBannerHidden(true); }}>{t("skillsPage.banner.ignore")}</button>
            <button className="btn btn-sm" onClick={() => setBannerHidden(true)}>{t("skillsPage.banner.dismiss")}</button>
          </div>
        )}
        {tab === "directory" ? (
          <DirectorySearch installedDirs={new Set(all.map((s) => s.directory))} onInstall={(d) => void installOne(d)} busy={busy} />
        ) : installed.isError ? (
          <div role="alert" className="text-sm">
            <p className="font-semibold">{t("skillsPage.loadFailed")}</p>
            <p className="font-mono text-xs">{errorText(installed.error)}</p>
            <p>{t("skillsPage.noChange")}</p>
            <button className="btn btn-sm" onClick={() => void installed.refetch()}>{t("skillsPage.retry")}</button>
          </div>
        ) : installed.isPending ? (
          <p role="status" className="text-sm text-zinc-500">{t("common.loading")}</p>
        ) : all.length === 0 ? (
          <div className="p-10 text-center" data-testid="skills-empty">
            <p className="font-semibold">{t("skillsPage.empty.title")}</p>
            <p className="text-sm text-zinc-500">{t("skillsPage.empty.body")}</p>
          </div>
        ) : (
          <>
            <div className="mb-2 flex items-center gap-2">
              <input type="search" className="w-72 rounded-md border border-zinc-300 px-2 py-1 text-sm dark:border-zinc-700 dark:bg-zinc-900" placeholder={t("skillsPage.search")} aria-label={t("skillsPage.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
              <span className="text-xs text-zinc-500">{shown.length === all.length ? t("skillsPage.counter", { count: all.length }) : t("skillsPage.counterFiltered", { shown: shown.length, count: all.length })}</span>
            </div>
            <table className="w-full text-sm" role="grid">
              <thead>
                <tr>
                  <th />
                  {columns.map((a) => <th key={a} className="px-1 text-xs font-normal">{appName(a)} <span className="text-zinc-500">{all.filter((s) => s.apps?.[a]).length}</span></th>)}
                  <th />
                </tr>
              </thead>
              <tbody>
                {shown.map((s) => {
                  const fails = Object.entries(failures[s.id] ?? {});
                  return (
                    <tr key={s.id} data-testid={`skill-row-${s.directory}`} className={`border-t border-zinc-200 dark:border-zinc-800 ${highlight === s.id ? "bg-sky-50 dark:bg-sky-950" : ""}`}>
                      <td className="py-1">
                        <span className="font-medium">{s.name}</span>
                        {!columns.some((a) => s.apps?.[a]) && <span className="ml-1 text-xs text-zinc-400">{t("skillsPage.notEnabled")}</span>}
                        <span className="ml-2 text-xs text-zinc-500">{sourceOf(s) === "Local" ? t("skillsPage.local") : sourceOf(s)}</span>
                        {s.description && <div className="text-xs text-zinc-500">{s.description}</div>}
                        {fails.map(([app, f]) => <div key={app} className="text-xs text-red-600">{t("skillsPage.enableFailed", { app: appName(app), error: f.error })}</div>)}
                      </td>
                      {columns.map((app) => {
                        const st = cellState(s, app, failures);
                        return (
                          <td key={app} className="text-center">
                            <button role="switch" aria-checked={st === "on"} data-state={st} aria-label={`${s.name} · ${appName(app)}`} disabled={busy} onClick={() => void toggleCell(s, app)} className={`h-5 w-5 rounded ${st === "on" ? "bg-sky-600" : st === "fail" ? "bg-red-500" : "border border-zinc-300 dark:border-zinc-600"}`} />
                          </td>
                        );
                      })}
                      <td className="text-right"><button className="btn btn-sm" disabled={busy} onClick={() => void uninstall(s)}>{t("skillsPage.uninstall.action")}</button></td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </>
        )}
      </div>
      {unmanaged && <ImportDialog found={unmanaged} columns={columns} onImport={importSkills} onClose={() => setUnmanaged(null)} />}
      {reposOpen && <ReposSheet onClose={() => setReposOpen(false)} />}
      {restoreOpen && <RestoreDialog targets={targets} onClose={() => setRestoreOpen(false)} onChanged={reload} errorOf={skillErr} />}
    </div>
  );
}

function RestoreDialog({ targets, onClose, onChanged, errorOf }: { targets: string[]; onClose: () => void; onChanged: () => Promise<void>; errorOf: (e: unknown) => string }) {
  const { t } = useTranslation();
  const confirm = useConfirm();
  const backups = useQuery({ queryKey: skillKeys.backups(), queryFn: () => skillsApi.getBackups() as Promise<Backup[]> });
  const restore = async (b: Backup) => {
    try {
      await skillsApi.restoreBackup(b.backupId, targets[0]);
      toast.success(t("skillsPage.restore.done", { name: b.skill.name }));
      await onChanged();
    } catch (e) {
      toast.error(t("skillsPage.restore.failed"), { description: errorOf(e) });
    }
  };
  const remove = async (b: Backup) => {
    if (!(await confirm({ title: t("skillsPage.restore.deleteTitle"), message: b.skill.name, variant: "destructive" }))) return;
    try {
      await skillsApi.deleteBackup(b.backupId);
      toast.success(t("skillsPage.restore.deleted", { name: b.skill.name }));
      await onChanged();
    } catch (e) {
      toast.error(t("skillsPage.restore.deleteFailed"), { description: errorOf(e) });
    }
  };
  return (
    <div role="dialog" aria-label={t("skillsPage.restore.title")} className="fixed inset-0 z-30 flex items-center justify-center bg-black/30">
      <div className="max-h-[80vh] w-[560px] overflow-auto rounded-lg bg-white p-4 text-sm shadow dark:bg-zinc-900">
        <h2 className="font-semibold">{t("skillsPage.restore.title")}</h2>
        {(backups.data ?? []).length === 0 && !backups.isPending && <p className="text-zinc-500">{t("skillsPage.restore.none")}</p>}
        <ul>
          {(backups.data ?? []).map((b) => (
            <li key={b.backupId} className="border-t border-zinc-200 py-2 dark:border-zinc-800" data-testid="skill-backup">
              <p className="font-medium">{b.skill.name} <span className="font-mono text-xs text-zinc-500">{b.skill.directory}</span></p>
              {b.skill.description && <p className="text-xs">{b.skill.description}</p>}
              <p className="text-xs text-zinc-500">{t("skillsPage.restore.backedUpAt")}: {new Date(b.createdAt * 1000).toLocaleString()}</p>
              <p className="font-mono text-xs text-zinc-500">{t("skillsPage.restore.path")}: {b.backupPath}</p>
              <button className="btn btn-sm" onClick={() => void restore(b)}>{t("skillsPage.restore.restore")}</button>{" "}
              <button className="btn btn-sm" onClick={() => void remove(b)}>{t("skillsPage.restore.delete")}</button>
            </li>
          ))}
        </ul>
        <div className="mt-3 text-right"><button className="btn btn-sm" onClick={onClose}>{t("skillsPage.close")}</button></div>
      </div>
    </div>
  );
}
