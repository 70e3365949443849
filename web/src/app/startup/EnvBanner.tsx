// The environment-conflict banner above the content: variables of the shell environment that may
// override a tool's configuration, with secrets masked until a row is revealed, and deletion
// (the back end keeps a backup).
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { shellApi } from "../../lib/api/bindings";
import { errorText } from "../../lib/api/errors";
import { useConfirm } from "../../shell/confirm";
import { ENV_CHECK_APPS, conflictKey, conflictSource, envDisplayValue, isSecretEnvName, mergeConflicts, type EnvConflict } from "./logic";

const DISMISSED_KEY = "env_banner_dismissed";
const wasDismissed = () => {
  try {
    return window.sessionStorage.getItem(DISMISSED_KEY) === "true";
  } catch {
    return false;
  }
};

async function checkApp(app: string): Promise<EnvConflict[]> {
  try {
    const r = await shellApi.checkEnvConflicts(app);
    return Array.isArray(r) ? (r as EnvConflict[]) : [];
  } catch (e) {
    console.warn(`[env] check failed for ${app}`, e);
    return [];
  }
}

// The combined check of the four tools, at most one at a time.
let running: Promise<EnvConflict[]> | null = null;
export function checkAllApps(): Promise<EnvConflict[]> {
  if (!running) {
    running = Promise.all(ENV_CHECK_APPS.map(checkApp))
      .then((lists) => lists.flat())
      .finally(() => (running = null));
  }
  return running;
}

export function EnvBanner({ currentApp }: { currentApp: string }) {
  const { t } = useTranslation();
  const confirm = useConfirm();
  const [conflicts, setConflicts] = useState<EnvConflict[]>([]);
  const [dismissed, setDismissed] = useState(wasDismissed);
  const [open, setOpen] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [revealed, setRevealed] = useState<Set<string>>(new Set());
  const [deleting, setDeleting] = useState(false);

  const recheckAll = useCallback(async () => setConflicts(await checkAllApps()), []);
  useEffect(() => void recheckAll(), [recheckAll]);

  // Switching to one of the four tools looks at that tool again.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    if (!(ENV_CHECK_APPS as readonly string[]).includes(currentApp)) return;
    void checkApp(currentApp).then((found) => setConflicts((c) => mergeConflicts(c, found)));
  }, [currentApp]);

  if (dismissed || conflicts.length === 0) return null;

  const toggle = (set: Set<string>, key: string) => {
    const next = new Set(set);
    if (!next.delete(key)) next.add(key);
    return next;
  };
  const close = () => {
    try {
      window.sessionStorage.setItem(DISMISSED_KEY, "true");
    } catch {
      // Closed for this page only.
    }
    setDismissed(true);
  };
  const remove = async () => {
    const chosen = conflicts.filter((c) => selected.has(conflictKey(c)));
    if (chosen.length === 0) {
      toast.warning(t("env.error.noSelection"));
      return;
    }
    const answer = await confirm({
      title: t("env.confirm.title"),
      message: `${t("env.confirm.message", { count: chosen.length })}\n\n${t("env.confirm.backupNotice")}`,
      confirmText: t("env.actions.delete"),
      variant: "destructive",
    });
    if (!answer) return;
    setDeleting(true);
    try {
      const r = (await shellApi.deleteEnvVars(chosen)) as { backupPath?: string };
      toast.success(t("env.delete.success"), { description: t("env.backup.location", { path: r?.backupPath ?? "" }), duration: 5000 });
      setSelected(new Set());
      await recheckAll();
    } catch (e) {
      toast.error(t("env.delete.error"), { description: errorText(e) });
    } finally {
      setDeleting(false);
    }
  };
  const allSelected = conflicts.every((c) => selected.has(conflictKey(c)));

  return (
    <div className="notice notice-warning m-2" role="alert" data-testid="env-banner">
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <div className="font-medium">{t("env.warning.title")}</div>
          <div className="text-sm">{t("env.warning.description", { count: conflicts.length })}</div>
        </div>
        <button className="btn btn-sm" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          {open ? t("env.actions.collapse") : t("env.actions.expand")}
        </button>
        <button className="btn btn-sm" aria-label={t("common.close")} onClick={close}>✕</button>
      </div>
      {open && (
        <div className="mt-3">
          <ul className="flex max-h-[260px] flex-col gap-2 overflow-y-auto">
            {conflicts.map((c) => {
              const key = conflictKey(c);
              const src = conflictSource(c);
              const shown = revealed.has(key);
              return (
                <li key={key} className="flex items-start gap-2 text-sm" data-testid="env-row">
                  <input type="checkbox" aria-label={c.varName} checked={selected.has(key)} onChange={() => setSelected((s) => toggle(s, key))} />
                  <div className="min-w-0 flex-1">
                    <div className="font-mono font-medium">{c.varName}</div>
                    <div className="flex items-center gap-2">
                      <span className="text-zinc-500">{t("env.field.value")}:</span>
                      <span className="break-all font-mono" data-testid="env-value">{envDisplayValue(c, shown)}</span>
                      {isSecretEnvName(c.varName) && (
                        <button type="button" className="btn btn-sm" aria-pressed={shown} onClick={() => setRevealed((s) => toggle(s, key))}>
                          {shown ? t("env.actions.hide") : t("env.actions.show")}
                        </button>
                      )}
                    </div>
                    <div>
                      <span className="text-zinc-500">{t("env.field.source")}:</span>{" "}
                      <span className="break-all" data-testid="env-source">{"path" in src ? src.path : t(src.key)}</span>
                    </div>
                  </div>
                </li>
              );
            })}
          </ul>
          <div className="mt-3 flex flex-wrap gap-2">
            <button className="btn btn-sm" onClick={() => setSelected(allSelected ? new Set() : new Set(conflicts.map(conflictKey)))}>{t("env.actions.selectAll")}</button>
            <button className="btn btn-sm" onClick={() => setSelected(new Set())}>{t("env.actions.clearSelection")}</button>
            <button className="btn btn-sm btn-danger" disabled={deleting} onClick={() => void remove()}>
              {t("env.actions.deleteSelected", { count: selected.size })}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
