// Notices about background tasks that failed on their own (the update check, the model-price
// sync): at most one per task and interface run, none while the task is muted.
import type { QueryClient } from "@tanstack/react-query";
import { Fragment, createElement } from "react";
import { useTranslation } from "react-i18next";
import { liveText } from "../../shared/liveText";
import { toast } from "sonner";
import { usageApi } from "../../lib/api/bindings";
import { errorText } from "../../lib/api/errors";
import { readStored, writeStored } from "../../shell/storage";
import type { ModelsDevSyncConfig } from "../../usage/pricing/sync";
import { MUTE_PREFIX, taskDetail, updateFailureText, type BackgroundTask } from "./logic";

type T = (key: string, values?: Record<string, unknown>) => string;

// Shown once a run: a reload of the page (which checks again) keeps the mark, a new start of
// the program opens a new window with none.
const SHOWN_PREFIX = "tallowby:backgroundTaskNotice:shown:";
const shownThisRun = new Set<BackgroundTask>();
function wasShown(task: BackgroundTask): boolean {
  try {
    return shownThisRun.has(task) || sessionStorage.getItem(SHOWN_PREFIX + task) === "1";
  } catch {
    return shownThisRun.has(task);
  }
}
function markShown(task: BackgroundTask) {
  shownThisRun.add(task);
  try {
    sessionStorage.setItem(SHOWN_PREFIX + task, "1");
  } catch {
    // Storage refused: the mark lasts for this page.
  }
}

export const isTaskMuted = (task: BackgroundTask) => readStored(MUTE_PREFIX + task) === "1";
export const muteTask = (task: BackgroundTask) => writeStored(MUTE_PREFIX + task, "1");

// For tests: a fresh interface run, or (`reload`) the same run's page loaded again.
export const resetTaskNotices = ({ reload = false } = {}) => {
  shownThisRun.clear();
  if (!reload) for (const task of ["updateCheck", "modelsDevSync"]) sessionStorage.removeItem(SHOWN_PREFIX + task);
};

// The failure's detail, looked up in the language shown when it renders.
function TaskDetail({ task, raw, text }: { task: BackgroundTask; raw: string; text: string }) {
  const { t } = useTranslation();
  const reason = task === "updateCheck" ? updateFailureText(raw, t) : raw;
  const detail = (reason === null ? null : taskDetail(reason)) ?? t("backgroundTask.networkError");
  return createElement(Fragment, null, t(text, { detail }));
}

export const SYNC_CONFIG_KEY = ["models-dev-sync-config"] as const;

async function turnOffAutoSync(t: T, qc: QueryClient) {
  try {
    const current = ((await usageApi.getModelsDevSyncConfig()) as { config: ModelsDevSyncConfig }).config;
    await usageApi.saveModelsDevSyncConfig({ ...current, autoSyncEnabled: false });
    await qc.invalidateQueries({ queryKey: SYNC_CONFIG_KEY });
    toast.success(t("backgroundTask.modelsDevSyncDisabled"), { duration: 6000 });
  } catch (e) {
    toast.error(t("backgroundTask.disableFailed", { error: errorText(e) }));
  }
}

export function raiseTaskNotice(task: BackgroundTask, error: unknown, t: T, qc: QueryClient): boolean {
  if (wasShown(task) || isTaskMuted(task)) return false;
  markShown(task);
  const raw = errorText(error) || String(error ?? "");
  const description = (text: string) => createElement(TaskDetail, { task, raw, text });
  if (task === "updateCheck") {
    toast.warning(liveText("backgroundTask.updateCheckFailed.title"), {
      description: description("backgroundTask.updateCheckFailed.description"),
      duration: 20_000,
      closeButton: true,
      action: { label: liveText("backgroundTask.dontShowAgain"), onClick: () => muteTask(task) },
    });
  } else {
    toast.warning(liveText("backgroundTask.modelsDevSyncFailed.title"), {
      description: description("backgroundTask.modelsDevSyncFailed.description"),
      duration: 20_000,
      closeButton: true,
      action: { label: liveText("backgroundTask.turnOffAutoSync"), onClick: () => void turnOffAutoSync(t, qc) },
    });
  }
  return true;
}
