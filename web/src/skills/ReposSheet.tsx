// The "Manage Skill Repositories" sheet: add a repository from its address, list, switch and
// remove the added ones (each change also updates the cached discovery in place), and the
// access tokens per site.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { skillsApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { invoke } from "../shell/bridge";
import { Sheet } from "./Sheet";
import { skillKeys, useInstalled, useRepos, useSkillErrors } from "./hooks";
import {
  detectedCount, dropHostFromCache, parseRepoUrl, readDiscoveryCache, repoFailed, shownBranch, tokenSite, updateCachedRepo,
  type DiscoveryResult, type SkillRepo,
} from "./logic";

interface TokenHosts {
  hosts: string[];
  secureStorage: boolean;
}

export function ReposSheet({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const { skillErr, failuresText } = useSkillErrors();
  const repos = useRepos();
  const installed = useInstalled();
  const [url, setUrl] = useState("");
  const [branch, setBranch] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const failures = readDiscoveryCache()?.result.failures ?? [];
  const reloadRepos = async () => {
    await qc.invalidateQueries({ queryKey: skillKeys.repos() });
    await qc.invalidateQueries({ queryKey: ["skills", "discovery"] });
  };
  const inPlace = (repo: SkillRepo, removed = false) =>
    updateCachedRepo(repo, () => skillsApi.getRepos() as Promise<SkillRepo[]>, (o, n) => skillsApi.discoverRepo(o, n) as Promise<DiscoveryResult>, removed);

  const add = async () => {
    const parsed = parseRepoUrl(url);
    if (!parsed.ok) return setError(t(parsed.error === "httpRefused" ? "skillsPage.repos.httpRefused" : "skillsPage.repos.invalid"));
    setError(null);
    setBusy(true);
    try {
      const repo: SkillRepo = { owner: parsed.owner, name: parsed.name, branch: branch.trim() || "main", enabled: true, ...(parsed.host ? { host: parsed.host } : {}) };
      await skillsApi.addRepo(repo);
      setUrl("");
      setBranch("");
      const fresh = await inPlace(repo).catch((e: unknown) => ({ skills: [], failures: [{ owner: repo.owner, name: repo.name, error: errorText(e) }] }));
      if (fresh?.failures.length) toast.warning(t("skillsPage.repoFailures", { count: fresh.failures.length, repos: failuresText(fresh.failures) }));
      else toast.success(t("skillsPage.repos.added", { owner: parsed.owner, name: parsed.name, count: fresh?.skills.length ?? 0 }));
    } catch (e) {
      setError(skillErr(e));
    } finally {
      setBusy(false);
      await reloadRepos();
    }
  };

  const remove = async (r: SkillRepo) => {
    try {
      await skillsApi.removeRepo(r.owner, r.name);
      toast.success(t("skillsPage.repos.removed", { owner: r.owner, name: r.name }));
      await inPlace(r, true);
    } catch (e) {
      toast.error(skillErr(e));
    }
    await reloadRepos();
  };

  const toggle = async (r: SkillRepo) => {
    try {
      const next = { ...r, enabled: !r.enabled };
      await skillsApi.addRepo(next);
      await inPlace(next);
    } catch (e) {
      toast.error(skillErr(e));
    }
    await reloadRepos();
  };

  const open = (r: SkillRepo) => {
    const host = r.host || "github.com";
    void invoke("open_external", { url: `https://${host}/${r.owner.split("/").map(encodeURIComponent).join("/")}/${encodeURIComponent(r.name)}` }).catch((e) => toast.error(errorText(e)));
  };

  const input = "rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900";
  const list = installed.data ?? [];
  return (
    <Sheet title={t("skillsPage.repos.title")} onClose={onClose}>
      <section className="flex flex-col gap-1">
        <h3 className="font-medium">{t("skillsPage.repos.addTitle")}</h3>
        <label className="flex flex-col gap-1">{t("skillsPage.repos.url")}<input className={input} value={url} onChange={(e) => setUrl(e.target.value)} placeholder="owner/name" /></label>
        <label className="flex flex-col gap-1">{t("skillsPage.repos.branch")}<input className={input} value={branch} onChange={(e) => setBranch(e.target.value)} placeholder="main" /></label>
        {error && <p role="alert" className="whitespace-pre-line text-xs text-red-600">{error}</p>}
        <button className="btn btn-sm btn-primary self-start" disabled={busy || !url.trim()} onClick={() => void add()}>{t("skillsPage.repos.add")}</button>
      </section>
      <section>
        <h3 className="font-medium">{t("skillsPage.repos.listTitle")}</h3>
        <ul>
          {(repos.data ?? []).map((r) => (
            <li key={`${r.host ?? ""}/${r.owner}/${r.name}`} data-testid={`skill-repo-${r.owner}/${r.name}`} className="flex flex-wrap items-center gap-2 border-t border-zinc-200 py-1 dark:border-zinc-800">
              <input type="checkbox" role="switch" aria-label={`${r.owner}/${r.name}`} checked={r.enabled} onChange={() => void toggle(r)} />
              <span className="font-mono">{r.owner}/{r.name}</span>
              {r.host && r.host !== "github.com" && <span className="text-xs text-zinc-500">{r.host}</span>}
              <span className="text-xs text-zinc-500">{shownBranch(r, list)}</span>
              <span className="text-xs text-zinc-500">
                {!r.enabled ? t("skillsPage.repos.turnedOff") : repoFailed(r, failures) ? t("skillsPage.repos.readFailed") : t("skillsPage.repos.detected", { count: detectedCount(r, list) })}
              </span>
              <span className="flex-1" />
              <button className="btn btn-sm" onClick={() => open(r)}>{t("skillsPage.repos.open")}</button>
              <button className="btn btn-sm" onClick={() => void remove(r)}>{t("skillsPage.repos.remove")}</button>
            </li>
          ))}
        </ul>
      </section>
      <TokensSection />
    </Sheet>
  );
}

// Tokens per repository site; the token itself never comes back from the back end.
function TokensSection() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const { skillErr } = useSkillErrors();
  const tokens = useQuery({ queryKey: skillKeys.tokens(), queryFn: () => skillsApi.getRepoTokens() as Promise<TokenHosts> });
  const [site, setSite] = useState("");
  const [token, setToken] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const changed = async (host: string) => {
    dropHostFromCache(host);
    await qc.invalidateQueries({ queryKey: skillKeys.tokens() });
    await qc.invalidateQueries({ queryKey: ["skills", "discovery"] });
  };
  const save = async () => {
    const host = tokenSite(site);
    if (!host || !token.trim()) return setError(t("skillsPage.tokens.bothNeeded"));
    setError(null);
    setBusy(true);
    try {
      const stored = (await skillsApi.setRepoToken(host, token.trim())) as string;
      setSite("");
      setToken("");
      toast.success(t("skillsPage.tokens.saved", { host: stored || host }));
      await changed(stored || host);
    } catch (e) {
      setError(skillErr(e));
    } finally {
      setBusy(false);
    }
  };
  const remove = async (host: string) => {
    setError(null);
    try {
      await skillsApi.deleteRepoToken(host);
      toast.success(t("skillsPage.tokens.removed", { host }));
      await changed(host);
    } catch (e) {
      setError(skillErr(e));
    }
  };
  const input = "rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900";
  return (
    <section className="flex flex-col gap-1" aria-label={t("skillsPage.tokens.title")}>
      <h3 className="font-medium">{t("skillsPage.tokens.title")}</h3>
      <p className="text-xs text-zinc-500">{t("skillsPage.tokens.help")}</p>
      {tokens.data && !tokens.data.secureStorage && <p className="text-xs text-amber-700 dark:text-amber-400">{t("skillsPage.tokens.fileFallback")}</p>}
      <ul>
        {(tokens.data?.hosts ?? []).map((h) => (
          <li key={h} data-testid={`skill-token-${h}`} className="flex items-center gap-2 border-t border-zinc-200 py-1 dark:border-zinc-800">
            <span className="flex-1 font-mono">{h}</span>
            <button className="btn btn-sm" aria-label={t("skillsPage.tokens.removeFor", { host: h })} onClick={() => void remove(h)}>{t("skillsPage.repos.remove")}</button>
          </li>
        ))}
      </ul>
      <label className="flex flex-col gap-1">{t("skillsPage.tokens.site")}<input className={input} value={site} onChange={(e) => setSite(e.target.value)} placeholder="gitlab.example.com" /></label>
      <label className="flex flex-col gap-1">{t("skillsPage.tokens.token")}<input className={input} type="password" autoComplete="off" value={token} onChange={(e) => setToken(e.target.value)} /></label>
      {error && <p role="alert" className="whitespace-pre-line text-xs text-red-600">{error}</p>}
      <button className="btn btn-sm self-start" disabled={busy} onClick={() => void save()}>{t("skillsPage.tokens.save")}</button>
    </section>
  );
}
