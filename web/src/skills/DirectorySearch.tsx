// The public skills directory: search (two characters, Enter), 20 results a page with Load
// More, and installs into the chosen targets.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { skillsApi } from "../lib/api/bindings";
import { DIRECTORY_PAGE, mergePage, searchable, type DirectorySkill } from "./logic";

// Pages are kept five minutes; "Refresh" reads the shown query again.
const PAGE_TTL = 5 * 60_000;
const pageKey = (query: string, offset: number) => ["skills", "directory", query, offset] as const;

export function DirectorySearch({ installedDirs, onInstall, busy, refreshToken }: { installedDirs: Set<string>; onInstall: (s: DirectorySkill) => void; busy: boolean; refreshToken: number }) {
  const { t, i18n } = useTranslation();
  const qc = useQueryClient();
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<{ query: string; skills: DirectorySkill[]; total: number } | null>(null);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const fetchPage = async (q: string, offset: number, fresh = false) => {
    setLoading(true);
    setFailed(null);
    try {
      const r = await qc.fetchQuery({
        queryKey: pageKey(q, offset),
        queryFn: () => skillsApi.searchSkillsSh(q, DIRECTORY_PAGE, offset) as Promise<{ skills: DirectorySkill[]; totalCount: number }>,
        staleTime: fresh ? 0 : PAGE_TTL,
        retry: false,
      });
      setResults((old) => ({ query: q, skills: offset && old ? mergePage(old.skills, r.skills) : r.skills, total: r.totalCount }));
    } catch (e) {
      setFailed(q);
    } finally {
      setLoading(false);
    }
  };
  const refreshed = useRef(refreshToken);
  useEffect(() => {
    if (refreshed.current === refreshToken) return;
    refreshed.current = refreshToken;
    if (results) {
      qc.removeQueries({ queryKey: ["skills", "directory", results.query] });
      void fetchPage(results.query, 0, true);
    }
    // Only a new refresh request reloads, not a new page of results.
  }, [refreshToken]);
  const compact = new Intl.NumberFormat(i18n.language, { notation: "compact" });
  return (
    <div className="text-sm" data-testid="skills-directory">
      <input type="search" className="w-80 rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900" placeholder={t("skillsPage.directory.search")} aria-label={t("skillsPage.directory.search")} value={query} onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => { if (e.key === "Enter" && searchable(query)) void fetchPage(query.trim(), 0); }} />
      {failed !== null && <p role="alert" className="text-red-600">{t("skillsPage.directory.failed")} <button className="btn btn-sm" onClick={() => void fetchPage(failed, results?.skills.length ?? 0)}>{t("skillsPage.retry")}</button></p>}
      <ul>
        {(results?.skills ?? []).map((s) => (
          <li key={s.key} className="flex items-center gap-2 border-t border-zinc-200 py-1 dark:border-zinc-800">
            <span className="font-medium">{s.name}</span>
            <span className="text-xs text-zinc-500">{s.repoOwner}/{s.repoName}</span>
            {s.installs !== undefined && <span className="text-xs text-zinc-400">{t("skillsPage.directory.installs", { count: compact.format(s.installs) })}</span>}
            <span className="flex-1" />
            {installedDirs.has(s.directory) ? <span className="text-xs text-emerald-600">{t("skillsPage.directory.installed")}</span>
              : <button className="btn btn-sm" disabled={busy} onClick={() => onInstall(s)}>{t("skillsPage.directory.install")}</button>}
          </li>
        ))}
      </ul>
      {results && results.skills.length < results.total && (
        <button className="btn btn-sm mt-2" disabled={loading} onClick={() => void fetchPage(results.query, results.skills.length)}>{t("skillsPage.directory.loadMore")}</button>
      )}
    </div>
  );
}
