// The Repositories sub-view: the cached discovery of the configured repositories, filters and
// the source popover with a switch per repository, and a virtualised list of 56-pixel rows
// whose state is installed, a folder-name conflict, installing, failed or installable.
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { skillsApi } from "../lib/api/bindings";
import { RepoFailures } from "./RepoFailures";
import { skillKeys, useCloseOnOutside, useRepos, useSkillErrors } from "./hooks";
import {
  discoverState, loadDiscovery, matchesDiscoverable, needsBranch, repoFingerprint, sourceOf, updateCachedRepo,
  type DiscoverableSkill, type DiscoveryResult, type InstalledSkill, type SkillRepo,
} from "./logic";

export const discoveryKey = (fingerprint: string) => ["skills", "discovery", fingerprint] as const;

// "Refresh repos" and imports ask for one forced discovery: the next load, whenever the view is
// open, goes to the back end even when the repositories are unchanged.
let forceNext = false;
export function refreshDiscovery(qc: QueryClient) {
  forceNext = true;
  return qc.invalidateQueries({ queryKey: ["skills", "discovery"] });
}
const ROW = 56;

export function DiscoverView({ installed, columns, busy, installing, failed, onInstall, onManageRepos }: {
  installed: InstalledSkill[];
  columns: string[];
  busy: boolean;
  installing: string | null;
  failed: Record<string, string>;
  onInstall: (d: DiscoverableSkill) => void;
  onManageRepos: () => void;
}) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const { skillErr, failuresText } = useSkillErrors();
  const repos = useRepos();
  const fingerprint = repos.data ? repoFingerprint(repos.data) : null;
  const discovery = useQuery({
    queryKey: discoveryKey(fingerprint ?? ""),
    enabled: fingerprint !== null,
    staleTime: Infinity,
    retry: false,
    queryFn: async () => {
      const force = forceNext;
      forceNext = false;
      const r = await loadDiscovery(repos.data ?? [], force, (f) => skillsApi.discoverAvailable(f) as Promise<DiscoveryResult>);
      if (needsBranch(repos.data ?? [])) void qc.invalidateQueries({ queryKey: skillKeys.repos() });
      return r;
    },
  });
  const [query, setQuery] = useState("");
  const [notInstalled, setNotInstalled] = useState(false);
  const [sourceOpen, setSourceOpen] = useState(false);
  const closeSources = useCallback(() => setSourceOpen(false), []);
  useCloseOnOutside(sourceOpen, closeSources);
  const [dismissed, setDismissed] = useState(false);

  const skills = discovery.data?.skills ?? [];
  const shown = useMemo(
    () => skills.filter((d) => matchesDiscoverable(d, query) && (!notInstalled || discoverState(d, installed, null, {}).kind !== "installed")),
    [skills, query, notInstalled, installed],
  );
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({ count: shown.length, getScrollElement: () => scroller.current, estimateSize: () => ROW, overscan: 8, initialRect: { width: 800, height: 600 } });

  const all = repos.data ?? [];
  const switchRepo = async (r: SkillRepo) => {
    try {
      const next = { ...r, enabled: !r.enabled };
      await skillsApi.addRepo(next);
      const fresh = await updateCachedRepo(next, () => skillsApi.getRepos() as Promise<SkillRepo[]>, (o, n) => skillsApi.discoverRepo(o, n) as Promise<DiscoveryResult>);
      await qc.invalidateQueries({ queryKey: skillKeys.repos() });
      await qc.invalidateQueries({ queryKey: ["skills", "discovery"] });
      if (fresh?.failures.length) toast.warning(t("skillsPage.repoFailures", { count: fresh.failures.length, repos: failuresText(fresh.failures) }));
    } catch (e) {
      toast.error(skillErr(e));
    }
  };

  const failures = discovery.data?.failures ?? [];
  const enabledCount = all.filter((r) => r.enabled).length;
  return (
    <div className="flex min-h-0 flex-1 flex-col gap-2 text-sm" data-testid="skills-discover">
      <div className="flex flex-wrap items-center gap-2">
        <input type="search" className="w-72 rounded-md border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900" placeholder={t("skillsPage.discover.search")} aria-label={t("skillsPage.discover.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
        <label className="flex items-center gap-1">
          <input type="checkbox" checked={notInstalled} onChange={(e) => setNotInstalled(e.target.checked)} />
          {t("skillsPage.discover.notInstalled")}
        </label>
        <div className="relative">
          <button className="btn btn-sm" aria-haspopup="dialog" onClick={() => setSourceOpen((v) => !v)}>{t("skillsPage.discover.source", { count: enabledCount, total: all.length })}</button>
          {sourceOpen && (
            <div role="dialog" aria-label={t("skillsPage.discover.sources")} className="absolute z-20 mt-1 w-72 rounded-md border border-zinc-200 bg-white p-2 shadow dark:border-zinc-700 dark:bg-zinc-900">
              <ul>
                {all.map((r) => (
                  <li key={`${r.host ?? ""}/${r.owner}/${r.name}`} className="flex items-center gap-2 py-1">
                    <input type="checkbox" role="switch" aria-label={t("skillsPage.discover.useRepo", { repo: `${r.owner}/${r.name}` })} checked={r.enabled} disabled={busy} onChange={() => void switchRepo(r)} />
                    <span className="flex-1 font-mono text-xs">{r.owner}/{r.name}</span>
                    {!r.enabled && <span className="text-xs text-zinc-400">{t("skillsPage.repos.off")}</span>}
                  </li>
                ))}
              </ul>
              <button className="btn btn-sm mt-1" onClick={() => { setSourceOpen(false); onManageRepos(); }}>{t("skillsPage.discover.manage")}</button>
            </div>
          )}
        </div>
        <span className="text-xs text-zinc-500">{shown.length === skills.length ? t("skillsPage.counter", { count: skills.length }) : t("skillsPage.counterFiltered", { shown: shown.length, count: skills.length })}</span>
      </div>
      {failures.length > 0 && !dismissed && <RepoFailures failures={failures} note={t("skillsPage.discover.incomplete")} onDismiss={() => setDismissed(true)} />}
      {discovery.isError ? (
        <div role="alert">
          <p>{skillErr(discovery.error)}</p>
          <button className="btn btn-sm" onClick={() => void discovery.refetch()}>{t("skillsPage.retry")}</button>
        </div>
      ) : discovery.isPending || repos.isPending ? (
        <p role="status" className="text-zinc-500">{t("common.loading")}</p>
      ) : (
        <div ref={scroller} className="min-h-0 flex-1 overflow-auto" data-testid="skills-discover-list">
          <div style={{ height: virtual.getTotalSize(), position: "relative" }}>
            {virtual.getVirtualItems().map((v) => {
              const d = shown[v.index];
              const st = discoverState(d, installed, installing, failed);
              return (
                <div key={d.key} data-testid={`discover-row-${d.key}`} className="absolute left-0 right-0 flex items-center gap-2 border-t border-zinc-200 px-1 dark:border-zinc-800" style={{ top: v.start, height: ROW }}>
                  <div className="min-w-0 flex-1">
                    <p className="truncate"><span className="font-medium">{d.name}</span> <span className="text-xs text-zinc-500">{sourceOf(d)}</span></p>
                    {d.description && <p className="truncate text-xs text-zinc-500">{d.description}</p>}
                  </div>
                  {st.kind === "installed" ? (
                    <span className="text-xs text-emerald-600" title={t("skillsPage.discover.installedIn", { name: st.skill.name, count: columns.filter((a) => st.skill.apps?.[a]).length })}>{t("skillsPage.discover.installed")}</span>
                  ) : st.kind === "conflict" ? (
                    <span className="max-w-[40%] text-xs text-amber-700 dark:text-amber-400">{t("skillsPage.discover.conflict", { name: st.skill.name, source: sourceOf(st.skill) === "Local" ? t("skillsPage.local") : sourceOf(st.skill) })}</span>
                  ) : st.kind === "installing" ? (
                    <span role="status" className="text-xs text-zinc-500">{t("skillsPage.discover.installing")}</span>
                  ) : st.kind === "failed" ? (
                    <span className="flex max-w-[50%] items-center gap-1 text-xs text-red-600">
                      <span className="truncate" title={st.reason}>{t("skillsPage.directory.installFailed", { reason: st.reason })}</span>
                      <button className="btn btn-sm" disabled={busy} onClick={() => onInstall(d)}>{t("skillsPage.retry")}</button>
                    </span>
                  ) : (
                    <button className="btn btn-sm" disabled={busy} aria-label={t("skillsPage.discover.installName", { name: d.name })} onClick={() => onInstall(d)}>{t("skillsPage.directory.install")}</button>
                  )}
                </div>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
