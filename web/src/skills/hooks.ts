// What the Skills view's parts share: tool names, the skill error texts and the query keys.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { createElement, useCallback, useEffect } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { APP_NAMES, type AppId } from "../app/tools";
import { skillsApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { shellOps } from "../shell/bridge";
import { backupDirOf, movedAsideIn, shortReason, skillErrorText, type InstalledSkill, type Lookup, type RepoFailure, type SkillRepo } from "./logic";

export const appName = (a: string) => APP_NAMES[a as AppId] ?? a;

export const skillKeys = {
  installed: () => ["skills", "installed"] as const,
  backups: () => ["skills", "backups"] as const,
  repos: () => ["skills", "repos"] as const,
  tokens: () => ["skills", "tokens"] as const,
  updates: () => ["skills", "updates"] as const,
  dir: () => ["skills", "dir"] as const,
  home: () => ["skills", "home"] as const,
};

export function useSkillErrors() {
  const { t, i18n } = useTranslation();
  const look: Lookup = useCallback((key, values) => (i18n.exists(key) ? t(key, values) : null), [t, i18n]);
  const skillErr = useCallback((e: unknown) => skillErrorText(errorText(e), look), [look]);
  const failuresText = useCallback(
    (failures: readonly RepoFailure[]) => failures.map((f) => t("skillsPage.repoFailure", { repo: `${f.owner}/${f.name}`, reason: shortReason(f.error, look) })).join(", "),
    [look, t],
  );
  return { skillErr, failuresText };
}

// Tells the user when a write had to move a folder of theirs out of a tool's way: what was moved
// and the backup that keeps it (restorable from "Restore from backup"). Returns the answer.
export function useMovedAsideNotice() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  return useCallback(
    <T,>(answer: T): T => {
      const moved = movedAsideIn(answer);
      if (moved.length) {
        const lines = moved.map((m) => t("skillsPage.movedAside.item", { app: appName(m.app), path: m.path, backupPath: m.backupPath }));
        const description = createElement("div", { "data-testid": "moved-aside" }, [...lines, t("skillsPage.movedAside.hint")].map((line, i) => createElement("div", { key: i }, line)));
        toast.warning(t("skillsPage.movedAside.title", { count: moved.length }), { description, duration: 20000 });
        void qc.invalidateQueries({ queryKey: skillKeys.backups() });
      }
      return answer;
    },
    [t, qc],
  );
}

export const useInstalled = () =>
  useQuery({ queryKey: skillKeys.installed(), queryFn: () => skillsApi.getInstalled() as Promise<InstalledSkill[]>, staleTime: Infinity });
export const useRepos = () => useQuery({ queryKey: skillKeys.repos(), queryFn: () => skillsApi.getRepos() as Promise<SkillRepo[]> });

// The backup folder as the confirmations name it, read before the first one is shown.
export function useBackupDir(): () => Promise<string> {
  const qc = useQueryClient();
  return useCallback(async () => {
    const [dir, home] = await Promise.all([
      qc.ensureQueryData({ queryKey: skillKeys.dir(), queryFn: () => skillsApi.getTallowbySkillsDir() as Promise<string> }).catch(() => undefined),
      qc.ensureQueryData({ queryKey: skillKeys.home(), queryFn: () => shellOps.homeDir().catch(() => "") }),
    ]);
    return backupDirOf(dir, home || null);
  }, [qc]);
}

// Closes an open menu or popover on a press outside menus and their buttons, or on Escape.
export function useCloseOnOutside(open: boolean, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!(e.target as HTMLElement | null)?.closest?.("[role=menu],[aria-haspopup],[role=dialog],[role=alertdialog]")) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, close]);
}
