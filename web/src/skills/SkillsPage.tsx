// The Skills view: the header with its menus, the Installed, Repositories and directory
// sub-views, install targets, installs from Discover, the directory and ZIP files, updates,
// uninstalls with their backups, imports and restores.
import i18n from "../i18n";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { skillsApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { relativeTime } from "../lib/format";
import { useConfirm } from "../shell/confirm";
import { readStored, writeStored } from "../shell/storage";
import { WindowControls } from "../shell/WindowControls";
import { recordResults, type CellFailures } from "../shared/matrix/logic";
import { useOneAtATime } from "../shared/oneAtATime";
import { useDelayedFlag } from "../shared/delayedFlag";
import { DirectorySearch } from "./DirectorySearch";
import { DiscoverView, refreshDiscovery } from "./DiscoverView";
import { appName, skillKeys, useBackupDir, useCloseOnOutside, useInstalled, useMovedAsideNotice, useSkillErrors } from "./hooks";
import { ImportDialog } from "./ImportDialog";
import { InstalledList } from "./InstalledList";
import {
  effectiveTargets, installToTargets, NO_FILTERS, pendingUpdates, readInstallTargets, skillColumns, UPDATE_CHECK_TTL, writeInstallTargets,
  type DiscoverableSkill, type InstalledSkill, type SkillFilters, type UnmanagedSkill, type UpdateCheck,
} from "./logic";
import { RepoFailures } from "./RepoFailures";
import { ReposSheet } from "./ReposSheet";
import { StorageSheet, useResync } from "./StorageSheet";
import { HelpMark } from "../shared/icons";

const IGNORED_KEY = "tallowby:skills:unmanaged-ignored";
type Tab = "installed" | "repos" | "directory";

interface Backup {
  backupId: string;
  skill: { name: string; directory: string; description?: string };
  createdAt: number;
  backupPath: string;
}

// Local metadata is refreshed once while the interface runs.
let metadataRefreshed = false;

export function SkillsPage({ visibleApps }: { visibleApps: readonly string[] }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const { skillErr } = useSkillErrors();
  const movedAside = useMovedAsideNotice();
  const columns = useMemo(() => skillColumns(visibleApps), [visibleApps]);
  const installed = useInstalled();
  const backupDir = useBackupDir();
  const resync = useResync();
  const [query, setQuery] = useState("");
  const [filters, setFilters] = useState<SkillFilters>(NO_FILTERS);
  const [failures, setFailures] = useState<CellFailures>({});
  const { busy: writingNow, run: writing } = useOneAtATime();
  // Writing actions grey out only once a write has lasted a moment; a click before then is ignored.
  const busy = useDelayedFlag(writingNow, 300);
  const [stored, setStored] = useState(readInstallTargets);
  const [pickTargets, setPickTargets] = useState(false);
  const [menu, setMenu] = useState<"add" | "more" | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  useCloseOnOutside(menu !== null, closeMenu);
  const [sheet, setSheet] = useState<"restore" | "repos" | "storage" | null>(null);
  const [tab, setTab] = useState<Tab>("installed");
  const [unmanaged, setUnmanaged] = useState<UnmanagedSkill[] | null>(null);
  const scan = useQuery({ queryKey: ["skills", "unmanaged"], queryFn: () => skillsApi.scanUnmanaged() as Promise<UnmanagedSkill[]>, staleTime: 60000, retry: false });
  const [bannerHidden, setBannerHidden] = useState(false);
  const [ignoredCount, setIgnoredCount] = useState(() => Number(readStored(IGNORED_KEY) ?? "-1"));
  const unmanagedCount = scan.data?.length ?? 0;
  const [highlight, setHighlight] = useState<string | null>(null);
  const [installing, setInstalling] = useState<string | null>(null);
  const [installFailed, setInstallFailed] = useState<Record<string, string>>({});
  const [refreshDirectory, setRefreshDirectory] = useState(0);
  const [checkDismissed, setCheckDismissed] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const targets = effectiveTargets(stored, columns);
  const all = useMemo(() => installed.data ?? [], [installed.data]);

  const updateQuery = { queryKey: skillKeys.updates(), queryFn: () => skillsApi.checkUpdates() as Promise<UpdateCheck>, staleTime: UPDATE_CHECK_TTL };
  const updateCheck = useQuery({ ...updateQuery, enabled: false, gcTime: Infinity });
  const updates = useMemo(() => pendingUpdates(updateCheck.data, all), [updateCheck.data, all]);

  // The update check, discovery and directory pages keep their own lifetimes.
  const reload = () => qc.invalidateQueries({ queryKey: ["skills"], predicate: (q) => !["updates", "discovery", "directory"].includes(String(q.queryKey[1])) });

  useEffect(() => {
    if (metadataRefreshed) return;
    metadataRefreshed = true;
    skillsApi
      .refreshLocalMetadata()
      .then((n) => {
        if (Number(n) > 0) void qc.invalidateQueries({ queryKey: skillKeys.installed() });
      })
      .catch((e: unknown) => console.warn("[skills] metadata refresh failed", e));
  }, [qc]);
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(id);
  }, []);
  // Escape outside a text field returns to Installed.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const el = e.target as HTMLElement | null;
      if (e.key !== "Escape" || el?.closest?.("input,textarea,select,[contenteditable=true]") || document.querySelector("[role=menu],[role=dialog],[role=alertdialog]")) return;
      setTab("installed");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const appsText = (apps: readonly string[]) => apps.map(appName).join(", ");
  const targetText = targets.length > 2 ? t("skillsPage.targets.more", { first: appName(targets[0]), count: targets.length - 1 }) : appsText(targets);
  const showInstalled = (id: string) => {
    setTab("installed");
    setQuery("");
    setFilters(NO_FILTERS);
    setHighlight(id);
  };
  const enableRest = async (skill: InstalledSkill) => {
    const { rest } = await installToTargets(targets, async () => skill, async (p) => movedAside(await skillsApi.toggleApp(p.id, p.app, p.enabled)), skillErr);
    setFailures((f) => recordResults(f, rest));
    if (rest.failed.length) toast.warning(t("skillsPage.targets.enableFailed", { apps: appsText(rest.failed.map((f) => f.pair.app)) }));
    return rest.failed.length === 0;
  };

  const installZip = () =>
    writing(async () => {
      setMenu(null);
      let path: string | null;
      try {
        path = (await skillsApi.openZipFileDialog()) as string | null;
      } catch (e) {
        toast.error(skillErr(e));
        return;
      }
      if (!path) return;
      try {
        const res = movedAside((await skillsApi.installFromZip(path, targets[0])) as { installed: InstalledSkill[]; skipped: { directory: string; existingName: string }[] });
        let allEnabled = true;
        for (const skill of res.installed) allEnabled = (await enableRest(skill)) && allEnabled;
        if (res.skipped.length) {
          const list = res.skipped.map((s) => t("skillsPage.zip.usedBy", { directory: s.directory, name: s.existingName })).join(", ");
          toast.warning(res.installed.length ? t("skillsPage.zip.skipped", { count: res.skipped.length }) : t("skillsPage.zip.nothing", { count: res.skipped.length }), { description: t("skillsPage.zip.skippedHint", { list }), duration: 8000 });
        }
        if (allEnabled && res.installed.length === 1) toast.success(t("skillsPage.zip.installedOne", { name: res.installed[0].name, apps: appsText(targets) }));
        else if (allEnabled && res.installed.length > 1) toast.success(t("skillsPage.zip.installedMany", { count: res.installed.length, apps: appsText(targets) }));
        else if (!res.installed.length && !res.skipped.length) toast.error(t("skillsPage.zip.none"));
        if (res.installed[0]) showInstalled(res.installed[0].id);
      } catch (e) {
        toast.error(skillErr(e));
      }
      await reload();
    });

  // An install from Discover stays there and shows its state; one from the directory switches
  // to Installed and highlights the new row.
  const installOne = (d: DiscoverableSkill, from: "repos" | "directory") =>
    writing(async () => {
      setInstalling(d.key);
      setInstallFailed(({ [d.key]: _, ...rest }) => rest);
      try {
        const skill = movedAside((await skillsApi.installUnified(d, targets[0])) as InstalledSkill);
        await qc.invalidateQueries({ queryKey: skillKeys.installed() });
        if (await enableRest(skill)) toast.success(t("skillsPage.zip.installedOne", { name: skill.name, apps: appsText(targets) }));
        if (from === "directory") showInstalled(skill.id);
      } catch (e) {
        const reason = skillErr(e);
        setInstallFailed((f) => ({ ...f, [d.key]: reason }));
        toast.error(t("skillsPage.directory.installFailed", { reason }));
      } finally {
        setInstalling(null);
      }
      await reload();
    });

  const scanUnmanaged = async () => {
    setMenu(null);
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
        const r = movedAside((await skillsApi.importFromApps(imports)) as unknown[]);
        toast.success(t("skillsPage.import.done", { count: r?.length ?? imports.length }));
      } catch (e) {
        toast.error(skillErr(e));
      }
      void refreshDiscovery(qc);
      await reload();
    }).then(() => undefined);

  // Updates the given skills one after another, after a confirmation listing them.
  const runUpdates = async (due: InstalledSkill[]) => {
    const path = await backupDir();
    const ok = await confirm({ title: t("skillsPage.updates.confirmTitle", { count: due.length }), message: `${due.map((s) => s.name).join("\n")}\n\n${t("skillsPage.updates.confirmBody", { path })}`, confirmText: t("skillsPage.updates.confirmAction", { count: due.length }) });
    if (!ok) return;
    await writing(async () => {
      let done = 0;
      let failed = 0;
      const progress = toast.loading(t("skillsPage.updates.progress", { done, total: due.length }));
      for (const s of due) {
        try {
          const fresh = (await skillsApi.updateSkill(s.id)) as InstalledSkill;
          qc.setQueryData<InstalledSkill[]>(skillKeys.installed(), (old) => old?.map((x) => (x.id === s.id ? { ...x, ...fresh } : x)));
          const at = qc.getQueryState(skillKeys.updates())?.dataUpdatedAt;
          qc.setQueryData<UpdateCheck>(skillKeys.updates(), (old) => (old ? { ...old, updates: old.updates.filter((u) => u.id !== s.id) } : old), { updatedAt: at });
        } catch (e) {
          failed++;
          toast.error(t("skillsPage.updates.failed"), { description: `${s.name}: ${skillErr(e)}` });
        }
        done++;
        toast.loading(t("skillsPage.updates.progress", { done, total: due.length }), { id: progress });
      }
      if (failed === 0) toast.success(due.length === 1 ? t("skillsPage.updates.doneOne", { name: due[0].name }) : t("skillsPage.updates.doneMany", { count: due.length }), { id: progress });
      else toast.dismiss(progress);
      await reload();
    });
  };

  // A check within five minutes of the last one answers from its result.
  const checkUpdates = async () => {
    let r: UpdateCheck | undefined;
    await writing(async () => {
      try {
        r = await qc.fetchQuery(updateQuery);
      } catch (e) {
        toast.error(skillErr(e));
      }
    });
    if (!r) return;
    setCheckDismissed(false);
    const due = all.filter((s) => pendingUpdates(r, all).has(s.id));
    if (!due.length) {
      if (r.failures?.length) toast.info(t("skillsPage.updates.noneButFailures", { count: r.failures.length }));
      else toast.success(t("skillsPage.updates.upToDate"));
      return;
    }
    await runUpdates(due);
  };

  const uninstall = async (list: InstalledSkill[]) => {
    const one = list.length === 1;
    const path = await backupDir();
    const answer = await confirm({
      title: one ? t("skillsPage.uninstall.title", { name: list[0].name }) : t("skillsPage.uninstall.titleMany", { count: list.length }),
      message: t("skillsPage.uninstall.body", { path }),
      confirmText: one ? t("skillsPage.uninstall.action") : t("skillsPage.uninstall.actionMany", { count: list.length }),
      variant: "destructive",
    });
    if (!answer) return;
    await writing(async () => {
      const done: { name: string; backupPath?: string }[] = [];
      for (const s of list) {
        try {
          const r = (await skillsApi.uninstallUnified(s.id)) as { backupPath?: string; preservedPiPath?: string; piCleanupIncomplete?: boolean };
          done.push({ name: s.name, backupPath: r?.backupPath });
          if (r?.preservedPiPath) toast.warning(t("skillsPage.uninstall.piPreserved", { path: r.preservedPiPath }));
          if (r?.piCleanupIncomplete) toast.warning(t("skillsPage.uninstall.piIncomplete"));
        } catch (e) {
          toast.error(t("skillsPage.error"), { description: `${s.name}: ${skillErr(e)}` });
        }
      }
      if (done.length === 1) toast.success(t("skillsPage.uninstall.done", { name: done[0].name }), done[0].backupPath ? { description: t("skillsPage.uninstall.backupAt", { path: done[0].backupPath }) } : undefined);
      else if (done.length > 1) toast.success(t("skillsPage.uninstall.doneMany", { count: done.length }), { description: t("skillsPage.uninstall.backedUpTo", { path }) });
      await reload();
    });
  };

  const lastChecked = updateCheck.dataUpdatedAt ? relativeTime(updateCheck.dataUpdatedAt, now) : null;
  const checkFailures = updateCheck.data?.failures ?? [];
  const item = "block w-full rounded px-2 py-1 text-left text-sm hover:bg-zinc-100 disabled:opacity-50 dark:hover:bg-zinc-800";
  const menuBox = "absolute right-0 z-20 mt-1 w-64 rounded-md border border-zinc-200 bg-white p-1 shadow dark:border-zinc-700 dark:bg-zinc-900";
  const openSheet = (s: typeof sheet) => {
    setMenu(null);
    setSheet(s);
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="skills-page">
      <header className="flex h-[52px] shrink-0 items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <h1 className="text-base font-semibold">{t("skillsPage.title")}</h1>
        <HelpMark title={t("skillsPage.help")} />
        <div className="flex-1" />
        {tab === "installed" ? (
          <>
            {lastChecked && <span className="text-xs text-zinc-500" data-testid="skills-last-checked">{t("skillsPage.updates.lastChecked", { when: t(lastChecked.key, { count: lastChecked.count }) })}</span>}
            <button className="btn btn-sm" disabled={busy || all.length === 0} onClick={() => void checkUpdates()}>{t("skillsPage.updates.check")}</button>
          </>
        ) : tab === "repos" ? (
          <button className="btn btn-sm" disabled={busy} onClick={() => { void refreshDiscovery(qc); void qc.invalidateQueries({ queryKey: skillKeys.repos() }); }}>{t("skillsPage.discover.refresh")}</button>
        ) : (
          <button className="btn btn-sm" onClick={() => setRefreshDirectory((n) => n + 1)}>{t("skillsPage.directory.refresh")}</button>
        )}
        <button className="btn btn-sm" onClick={() => setPickTargets((v) => !v)} data-testid="skills-targets">{t("skillsPage.targets.label", { apps: targetText })}</button>
        <div className="relative">
          <button className="btn btn-sm btn-primary" aria-haspopup="menu" onClick={() => setMenu(menu === "add" ? null : "add")}>{t("skillsPage.add.action")}</button>
          {menu === "add" && (
            <div role="menu" className={menuBox}>
              <button role="menuitem" className={item} onClick={() => { setMenu(null); setTab("repos"); }}>{t("skillsPage.add.discover")}</button>
              <button role="menuitem" className={item} disabled={busy} onClick={() => void installZip()}>{t("skillsPage.zip.action")}</button>
              <button role="menuitem" className={item} disabled={busy} onClick={() => void scanUnmanaged()}>{t("skillsPage.add.import", { count: unmanagedCount })}</button>
            </div>
          )}
        </div>
        <div className="relative">
          <button className="iconbtn" aria-label={t("skillsPage.more")} aria-haspopup="menu" onClick={() => setMenu(menu === "more" ? null : "more")}>⋯</button>
          {menu === "more" && (
            <div role="menu" className={menuBox}>
              <button role="menuitem" className={item} disabled={busy} onClick={() => openSheet("restore")}>{t("skillsPage.restore.action")}</button>
              <button role="menuitem" className={item} onClick={() => openSheet("repos")}>{t("skillsPage.repos.manage")}</button>
              <button role="menuitem" className={item} disabled={busy} onClick={() => { setMenu(null); void writing(resync); }}>{t("skillsPage.storage.resync")}</button>
              <button role="menuitem" className={item} onClick={() => openSheet("storage")}>{t("skillsPage.storage.title")}</button>
            </div>
          )}
        </div>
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
        {([["installed", t("skillsPage.tabInstalled", { count: all.length })], ["repos", t("skillsPage.discover.tab")], ["directory", t("skillsPage.directory.tab")]] as const).map(([id, label]) => (
          <button key={id} role="tab" aria-selected={tab === id} className={`btn btn-sm ${tab === id ? "btn-primary" : ""}`} onClick={() => setTab(id)}>{label}</button>
        ))}
      </div>
      <div className="flex min-h-0 flex-1 flex-col overflow-auto p-4">
        {tab === "installed" && unmanagedCount > 0 && !bannerHidden && ignoredCount !== unmanagedCount && (
          <div role="status" className="mb-2 flex items-center gap-2 rounded-md border border-sky-300 bg-sky-50 p-2 text-sm dark:border-sky-800 dark:bg-sky-950">
            <span className="flex-1">{t("skillsPage.banner.text", { count: unmanagedCount })}</span>
            <button className="btn btn-sm" onClick={() => setUnmanaged(scan.data ?? [])}>{t("skillsPage.banner.review")}</button>
            <button className="btn btn-sm" onClick={() => { writeStored(IGNORED_KEY, String(unmanagedCount)); setIgnoredCount(unmanagedCount); }}>{t("skillsPage.banner.ignore")}</button>
            <button className="btn btn-sm" onClick={() => setBannerHidden(true)}>{t("skillsPage.banner.dismiss")}</button>
          </div>
        )}
        {tab === "installed" && checkFailures.length > 0 && !checkDismissed && (
          <RepoFailures failures={checkFailures} note={t("skillsPage.updates.incomplete")} onDismiss={() => setCheckDismissed(true)} />
        )}
        {tab === "directory" ? (
          <DirectorySearch installedDirs={new Set(all.map((s) => s.directory))} onInstall={(d) => void installOne(d, "directory")} busy={busy} refreshToken={refreshDirectory} />
        ) : tab === "repos" ? (
          <DiscoverView installed={all} columns={columns} busy={busy} installing={installing} failed={installFailed} onInstall={(d) => void installOne(d, "repos")} onManageRepos={() => setSheet("repos")} />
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
          <div className="flex flex-col items-center gap-2 p-10 text-center" data-testid="skills-empty">
            <p className="font-semibold">{t("skillsPage.empty.title")}</p>
            <p className="text-sm text-zinc-500">{t("skillsPage.empty.body")}</p>
            <div className="flex gap-2">
              <button className="btn btn-sm btn-primary" onClick={() => setTab("repos")}>{t("skillsPage.empty.discover")}</button>
              <button className="btn btn-sm" disabled={busy} onClick={() => void scanUnmanaged()}>{t("skillsPage.add.import", { count: unmanagedCount })}</button>
            </div>
          </div>
        ) : (
          <InstalledList
            all={all} columns={columns} query={query} setQuery={setQuery} filters={filters} setFilters={setFilters}
            failures={failures} setFailures={setFailures} busy={busy} writing={writing} updates={updates} highlight={highlight}
            onUpdate={runUpdates} onUninstall={uninstall} onChangeSyncMethod={() => setSheet("storage")}
          />
        )}
      </div>
      {unmanaged && <ImportDialog found={unmanaged} columns={columns} onImport={importSkills} onClose={() => setUnmanaged(null)} />}
      {sheet === "repos" && <ReposSheet onClose={() => setSheet(null)} />}
      {sheet === "storage" && <StorageSheet count={all.length} busy={busy} writing={writing} onClose={() => setSheet(null)} />}
      {sheet === "restore" && <RestoreDialog current={targets[0]} onRestored={enableRest} onClose={() => setSheet(null)} onChanged={reload} errorOf={skillErr} />}
    </div>
  );
}

function RestoreDialog({ current, onRestored, onClose, onChanged, errorOf }: { current: string; onRestored: (s: InstalledSkill) => Promise<boolean>; onClose: () => void; onChanged: () => Promise<void>; errorOf: (e: unknown) => string }) {
  const { t } = useTranslation();
  const confirm = useConfirm();
  const movedAside = useMovedAsideNotice();
  const backups = useQuery({ queryKey: skillKeys.backups(), queryFn: () => skillsApi.getBackups() as Promise<Backup[]> });
  const restore = async (b: Backup) => {
    try {
      const skill = movedAside((await skillsApi.restoreBackup(b.backupId, current)) as InstalledSkill);
      await onRestored(skill);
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
              <p className="text-xs text-zinc-500">{t("skillsPage.restore.backedUpAt")}: {new Date(b.createdAt * 1000).toLocaleString(i18n.language)}</p>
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
