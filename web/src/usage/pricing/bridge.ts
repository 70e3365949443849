// The price sync's commands over the bridge.
import { shellApi, usageApi } from "../../lib/api/bindings";
import type { ModelsDevSyncConfig, SyncCommands } from "./sync";

export function bridgeSyncCommands(): SyncCommands {
  return {
    getConfig: async () => ((await usageApi.getModelsDevSyncConfig()) as { config: ModelsDevSyncConfig }).config,
    fetchCatalogue: () => shellApi.fetchModelsDev() as Promise<string>,
    saveBatch: (entries) => usageApi.updateModelPricingBatch(entries) as Promise<number>,
    recordResult: async (syncedAt, error) => void (await usageApi.recordModelsDevSyncResult(syncedAt, error)),
    now: () => Date.now(),
  };
}
