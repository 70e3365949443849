// Notices about background tasks that failed on their own (the update check, the model-price
// sync): at most one per task and interface run, none while the task is muted.
import type { QueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { usageApi } from "../../lib/api/bindings";
import { errorText } from "../../lib/api/errors";
import { readStored, writeStored } from "../../shell/storage";
import type { ModelsDevSyncConfig } from "../../usage/pricing/sync";
import { MUTE_PREFIX, taskDetail, updateFailureText, type BackgroundTask } from "./logic";

type T = (key: string, values?: Record<string, unknown>) => string;

const shownThisRun = new Set<BackgroundTask>();

export const isTaskMuted = (task: BackgroundTask) => readStored(MUTE_PREFIX + task) === "1";
export const muteTask = (task: BackgroundTask) => writeStored(MUTE_PREFIX + task, "1");

// For tests: a fresh interface run.
export const resetTaskNotices = () => shownThisRun.clear();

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
  if (shownThisRun.has(task) || isTaskMuted(task)) return false;
  shownThisRun.add(task);
  const raw = errorText(error) || String(error ?? "");
  const reason = task === "updateCheck" ? updateFailureText(raw, t) : raw;
  const detail = (reason === null ? null : taskDetail(reason)) ?? t("backgroundTask.networkError");
  if (task === "updateCheck") {
    toast.warning(t("backgroundTask.updateCheckFailed.title"), {
      description: t("backgroundTask.updateCheckFailed.description", { detail }),
      duration: 20_000,
      closeButton: true,
      action: { label: t("backgroundTask.dontShowAgain"), onClick: () => muteTask(task) },
    });
  } else {
    toast.warning(t("backgroundTask.modelsDevSyncFailed.title"), {
      description: t("backgroundTask.modelsDevSyncFailed.description", { detail }),
      duration: 20_000,
      closeButton: true,
      action: { label: t("backgroundTask.turnOffAutoSync"), onClick: () => void turnOffAutoSync(t, qc) },
    });
  }
  return true;
}
