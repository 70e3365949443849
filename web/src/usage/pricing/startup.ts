// The price sync wired to the back end's commands, and the automatic run of this page load.
import { shellApi, usageApi } from "../../lib/api/bindings";
import { startupPriceSync, type ModelsDevSyncConfig, type SyncCommands, type SyncRunResult } from "./sync";

export function bridgeSyncCommands(): SyncCommands {
  return {
    getConfig: async () => ((await usageApi.getModelsDevSyncConfig()) as { config: ModelsDevSyncConfig }).config,
    fetchCatalogue: () => shellApi.fetchModelsDev() as Promise<string>,
    saveBatch: (entries) => usageApi.updateModelPricingBatch(entries) as Promise<number>,
    recordResult: async (syncedAt, error) => void (await usageApi.recordModelsDevSyncResult(syncedAt, error)),
    now: () => Date.now(),
  };
}

// Runs once per page load; a failure is recorded by the run itself and only logged here.
export function runStartupPriceSync(): Promise<SyncRunResult | null> {
  return startupPriceSync(bridgeSyncCommands()).catch((e) => {
    console.warn("[pricing] automatic price sync failed", e);
    return null;
  });
}
