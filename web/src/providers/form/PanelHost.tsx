// Opens the add or edit panel for the providers page, with what the keyed tools need to check
// their provider keys.
import type { Provider } from "../../lib/api/types";
import type { AppId } from "../../app/tools";
import { Suspense, lazy, useEffect } from "react";
import { useTranslation } from "react-i18next";
import { Panel } from "./Panel";

// The form and its editor are not part of the providers page's first load: they load once the
// page is idle, and a panel opened before that shows its frame at once while they arrive.
let panels: Promise<typeof import("./ProviderPanels")> | null = null;
const loadPanels = () => (panels ??= import("./ProviderPanels").catch((e) => {
  panels = null;
  throw e;
}));
const AddProviderPanel = lazy(() => loadPanels().then((m) => ({ default: m.AddProviderPanel })));
const EditProviderPanel = lazy(() => loadPanels().then((m) => ({ default: m.EditProviderPanel })));

function usePreloadPanels() {
  useEffect(() => {
    const id = setTimeout(() => void loadPanels().catch((e) => console.warn("[providers] Failed to preload the provider form", e)), 1000);
    return () => clearTimeout(id);
  }, []);
}

export type PanelRequest = { kind: "add" } | { kind: "edit"; provider: Provider } | null;

export function ProviderPanelHost(props: {
  app: AppId;
  request: PanelRequest;
  providers: Provider[];
  currentId: string;
  liveIds?: string[];
  liveIdsLoading?: boolean;
  takenOver: boolean;
  aggregation: boolean;
  // Leaves the providers page for the sign-in centre (the form's account-management link).
  onManageAccounts?(kind?: string): void;
  onClose(): void;
}) {
  const { t } = useTranslation();
  usePreloadPanels();
  const { request } = props;
  if (!request) return null;
  const taken = [...new Set([...props.providers.map((p) => p.id), ...(props.liveIds ?? [])])];
  const editingId = request.kind === "edit" ? request.provider.id : undefined;
  const modelOwners: Record<string, string> = {};
  for (const p of props.providers) {
    if (p.id === editingId) continue;
    const m = p.settingsConfig?.models;
    if (Array.isArray(m)) for (const x of m) modelOwners[String(x?.id ?? x)] ??= p.name;
  }
  const otherModelIds = Object.keys(modelOwners);
  return (
    <Suspense
      fallback={
        <Panel
          title={request.kind === "add" ? t("providerForm.addTitle") : t("providerForm.editTitle", { name: request.provider.name })}
          backLabel={t("providerForm.backToProviders")} onBack={props.onClose} onClose={props.onClose}
        >
          <p className="text-sm text-zinc-500">{t("common.loading")}</p>
        </Panel>
      }
    >
      {request.kind === "add" ? (
        <AddProviderPanel
          app={props.app} takenKeys={taken} liveKeys={props.liveIds} keysLoading={props.liveIdsLoading}
          aggregation={props.aggregation} otherModelIds={otherModelIds} modelOwners={modelOwners} onManageAccounts={props.onManageAccounts} onClose={props.onClose}
        />
      ) : (
        <EditProviderPanel
          app={props.app} provider={request.provider} isCurrent={request.provider.id === props.currentId}
          takenOver={props.takenOver} takenKeys={taken} liveKeys={props.liveIds} aggregation={props.aggregation}
          otherModelIds={otherModelIds} modelOwners={modelOwners} onManageAccounts={props.onManageAccounts} onClose={props.onClose}
        />
      )}
    </Suspense>
  );
}
