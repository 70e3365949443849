// The "Manage Skill Repositories" sheet: add a repository from its address, list, switch and
// remove the added ones.
import * as Dialog from "@radix-ui/react-dialog";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { skillsApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { invoke } from "../shell/bridge";
import { parseRepoUrl, type SkillRepo } from "./logic";

export function ReposSheet({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const repos = useQuery({ queryKey: ["skills", "repos"], queryFn: () => skillsApi.getRepos() as Promise<SkillRepo[]> });
  const [url, setUrl] = useState("");
  const [branch, setBranch] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const reload = () => qc.invalidateQueries({ queryKey: ["skills"] });

  const add = async () => {
    const parsed = parseRepoUrl(url);
    if (!parsed.ok) return setError(t(parsed.error === "httpRefused" ? "skillsPage.repos.httpRefused" : "skillsPage.repos.invalid"));
    setError(null);
    setBusy(true);
    try {
      const repo: SkillRepo = { owner: parsed.owner, name: parsed.name, branch: branch.trim() || "main", enabled: true, ...(parsed.host ? { host: parsed.host } : {}) };
      await skillsApi.addRepo(repo);
      toast.success(t("skillsPage.repos.added", { owner: parsed.owner, name: parsed.name }));
      setUrl("");
      setBranch("");
      await reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (r: SkillRepo) => {
    try {
      await skillsApi.removeRepo(r.owner, r.name);
      toast.success(t("skillsPage.repos.removed", { owner: r.owner, name: r.name }));
      await reload();
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  const toggle = async (r: SkillRepo) => {
    try {
      await skillsApi.addRepo({ ...r, enabled: !r.enabled });
      await reload();
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  const open = (r: SkillRepo) => {
    const host = r.host && r.host !== "github.com" ? r.host : "github.com";
    void invoke("open_external", { url: `https://${host}/${r.owner.split("/").map(encodeURIComponent).join("/")}/${encodeURIComponent(r.name)}` }).catch((e) => toast.error(errorText(e)));
  };

  const input = "rounded border border-zinc-300 px-2 py-1 dark:border-zinc-700 dark:bg-zinc-900";
  return (
    <Dialog.Root open onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-30 bg-black/30" />
        <Dialog.Content aria-describedby={undefined} className="fixed right-0 top-0 z-40 flex h-full w-[520px] flex-col gap-3 overflow-auto bg-white p-4 text-sm shadow-xl dark:bg-zinc-900">
          <Dialog.Title className="text-base font-semibold">{t("skillsPage.repos.title")}</Dialog.Title>
          <section className="flex flex-col gap-1">
            <h3 className="font-medium">{t("skillsPage.repos.addTitle")}</h3>
            <label className="flex flex-col gap-1">{t("skillsPage.repos.url")}<input className={input} value={url} onChange={(e) => setUrl(e.target.value)} placeholder="owner/name" /></label>
            <label className="flex flex-col gap-1">{t("skillsPage.repos.branch")}<input className={input} value={branch} onChange={(e) => setBranch(e.target.value)} placeholder="main" /></label>
            {error && <p role="alert" className="text-xs text-red-600">{error}</p>}
            <button className="btn btn-sm btn-primary self-start" disabled={busy || !url.trim()} onClick={() => void add()}>{t("skillsPage.repos.add")}</button>
          </section>
          <section>
            <h3 className="font-medium">{t("skillsPage.repos.listTitle")}</h3>
            <ul>
              {(repos.data ?? []).map((r) => (
                <li key={`${r.host ?? ""}/${r.owner}/${r.name}`} className="flex items-center gap-2 border-t border-zinc-200 py-1 dark:border-zinc-800">
                  <input type="checkbox" role="switch" aria-label={`${r.owner}/${r.name}`} checked={r.enabled} onChange={() => void toggle(r)} />
                  <span className="font-mono">{r.owner}/{r.name}</span>
                  {r.host && r.host !== "github.com" && <span className="text-xs text-zinc-500">{r.host}</span>}
                  <span className="text-xs text-zinc-500">{r.branch || "main"}</span>
                  {!r.enabled && <span className="text-xs text-zinc-400">{t("skillsPage.repos.off")}</span>}
                  <span className="flex-1" />
                  <button className="btn btn-sm" onClick={() => open(r)}>{t("skillsPage.repos.open")}</button>
                  <button className="btn btn-sm" onClick={() => void remove(r)}>{t("skillsPage.repos.remove")}</button>
                </li>
              ))}
            </ul>
          </section>
          <div className="mt-auto text-right"><button className="btn" onClick={onClose}>{t("skillsPage.close")}</button></div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
