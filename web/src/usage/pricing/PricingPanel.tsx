// The pricing panel: the catalogue sync row, the pricing defaults, the searchable price table
// with the catalogue import, and the price editor.
import { TrashIcon } from "../../shared/icons";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { clearArea, useEditorArea } from "../../shell/unsavedGuard";
import { CATALOGUE_NAME, ImportPicker, PricingDefaults, SYNC_STATE_KEY, SyncRow } from "./CatalogueParts";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { usageApi } from "../../lib/api/bindings";
import { errorText } from "../../lib/api/errors";
import { useConfirm } from "../../shell/confirm";
import { checkPrice, enterAction, formatPrice, parseRate, searchPrices, todayItemDisabled, toggleTodayItem, TODAY_ITEMS } from "./prices";
import { runModelsDevSync, type ModelPricingInfo } from "./sync";
import { bridgeSyncCommands } from "./bridge";

const PAGE = 20;

type Draft = { editing: boolean; modelId: string; displayName: string; input: string; output: string; cacheRead: string; cacheWrite: string };
const draftOf = (p: ModelPricingInfo): Draft => ({
  editing: true, modelId: p.modelId, displayName: p.displayName, input: p.inputCostPerMillion, output: p.outputCostPerMillion,
  cacheRead: p.cacheReadCostPerMillion, cacheWrite: p.cacheCreationCostPerMillion,
});
const newDraft = (modelId = ""): Draft => ({ editing: false, modelId, displayName: modelId, input: "0", output: "0", cacheRead: "0", cacheWrite: "0" });

export function PricingPanel({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const [query, setQuery] = useState("");
  const [page, setPage] = useState(0);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [importing, setImporting] = useState(false);
  const prices = useQuery({ queryKey: ["usage", "pricing"], queryFn: () => usageApi.getModelPricing() as Promise<ModelPricingInfo[]> });
  const list = prices.data ?? [];
  const shown = searchPrices(list, query);
  const reloadUsage = () => qc.invalidateQueries({ queryKey: ["usage"] });

  const syncNow = async () => {
    setSyncing(true);
    try {
      const r = await runModelsDevSync(bridgeSyncCommands(), { force: true });
      await qc.invalidateQueries({ queryKey: SYNC_STATE_KEY });
      await reloadUsage();
      toast.success(t("usage.pricing.syncDone", { imported: r.imported, changed: r.changed }));
    } catch (e) {
      toast.error(t("usage.pricing.syncFailed", { error: errorText(e) }));
      void qc.invalidateQueries({ queryKey: SYNC_STATE_KEY });
    } finally {
      setSyncing(false);
    }
  };

  const remove = async (p: ModelPricingInfo) => {
    const ok = await confirm({ title: t("usage.pricing.confirmDelete"), message: t("usage.pricing.confirmDeleteText"), confirmText: t("common.delete"), cancelText: t("common.cancel") });
    if (!ok) return;
    try {
      await usageApi.deleteModelPricing(p.modelId);
      await reloadUsage();
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  if (draft) return <PriceEditor draft={draft} onDone={() => setDraft(null)} onSaved={reloadUsage} />;

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="pricing-panel">
      <header className="flex h-[52px] items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <button className="btn btn-sm" onClick={onClose} aria-label={t("nav.back")}>←</button>
        <h1 className="text-base font-semibold">{t("usage.pricing.title")}</h1>
      </header>
      <div className="min-h-0 flex-1 overflow-auto p-4 text-sm">
        <div className="grid gap-2">
          <SyncRow syncing={syncing} onSyncNow={() => void syncNow()} onReloaded={() => Promise.all([prices.refetch(), reloadUsage()])} />
          <PricingDefaults />
        </div>
        {importing && <ImportPicker onClose={() => setImporting(false)} onSaved={reloadUsage} />}

        <div className="mt-4 flex items-center gap-2">
          <h2 className="font-medium" title={t("usage.pricing.tableHelp")}>{t("usage.pricing.tableTitle", { count: list.length })}</h2>
          <span className="text-xs text-zinc-500">{t("usage.pricing.unit")}</span>
          <div className="flex-1" />
          <input
            type="search"
            className="input input-sm"
            placeholder={t("usage.pricing.search")}
            value={query}
            onChange={(e) => { setQuery(e.target.value); setPage(0); }}
            onKeyDown={(e) => {
              if (e.key !== "Enter") return;
              const a = enterAction(list, query, e.nativeEvent.isComposing);
              if (a?.kind === "edit") setDraft(draftOf(a.price));
              else if (a?.kind === "add") setDraft(newDraft(a.modelId));
            }}
            data-testid="pricing-search"
          />
          <button className="btn btn-sm" onClick={() => setImporting(true)} data-testid="import-catalog">{t("usage.catalog.importFrom", { catalog: CATALOGUE_NAME })}</button>
          <button className="btn btn-sm btn-primary" onClick={() => setDraft(newDraft())}>{t("usage.pricing.add")}</button>
        </div>
        {prices.isError ? (
          <p role="alert">{errorText(prices.error)}</p>
        ) : list.length === 0 && !prices.isLoading ? (
          <p className="text-zinc-500">{t("usage.pricing.none")}</p>
        ) : shown.length === 0 ? (
          <div className="text-zinc-500">
            <p>{t("usage.pricing.noMatch", { query })}</p>
            <button className="btn btn-sm" onClick={() => setDraft(newDraft(query.trim()))}>{t("usage.pricing.addFor", { query: query.trim() })}</button>
          </div>
        ) : (
          <table className="mt-2 w-full text-xs" data-testid="pricing-table">
            <thead>
              <tr>
                <th className="text-left">{t("usage.col.model")}</th>
                <th className="text-left">{t("usage.pricing.input")}</th>
                <th className="text-left">{t("usage.pricing.output")}</th>
                <th className="text-left">{t("usage.cacheHit")}</th>
                <th className="text-left">{t("usage.cacheWrite")}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {shown.slice(page * PAGE, page * PAGE + PAGE).map((p) => (
                <tr key={p.modelId} data-testid="price-row">
                  <td><div>{p.displayName}</div><div className="text-zinc-500">{p.modelId}</div></td>
                  <td>{formatPrice(p.inputCostPerMillion)}</td>
                  <td>{formatPrice(p.outputCostPerMillion)}</td>
                  <td>{formatPrice(p.cacheReadCostPerMillion)}</td>
                  <td>{formatPrice(p.cacheCreationCostPerMillion)}</td>
                  <td>
                    <button className="btn btn-sm" aria-label={t("usage.pricing.editFor", { name: p.displayName })} onClick={() => setDraft(draftOf(p))}>✎</button>
                    <button className="btn btn-sm" aria-label={t("usage.pricing.deleteFor", { name: p.displayName })} onClick={() => void remove(p)}><TrashIcon /></button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {shown.length > PAGE && (
          <div className="mt-1 flex gap-2 text-xs">
            <button className="btn btn-sm" disabled={page === 0} onClick={() => setPage(page - 1)}>‹</button>
            <span>{page + 1} / {Math.ceil(shown.length / PAGE)}</span>
            <button className="btn btn-sm" disabled={(page + 1) * PAGE >= shown.length} onClick={() => setPage(page + 1)}>›</button>
          </div>
        )}
      </div>
    </div>
  );
}

function PriceEditor({ draft: initial, onDone, onSaved }: { draft: Draft; onDone: () => void; onSaved: () => Promise<unknown> }) {
  const { t } = useTranslation();
  const confirm = useConfirm();
  const [d, setD] = useState(initial);
  useEditorArea("price-editor");
  // Closing with changes asks first; the shell's navigation guard sees the marked area too.
  const close = async () => {
    const changed = (Object.keys(initial) as (keyof Draft)[]).some((k) => initial[k] !== d[k]);
    if (changed) {
      const ok = await confirm({ title: t("confirm.unsavedTitle"), message: t("confirm.unsavedMessage"), confirmText: t("confirm.unsavedDiscard"), cancelText: t("confirm.unsavedKeep") });
      if (!ok) return;
    }
    clearArea("price-editor");
    onDone();
  };
  const [problem, setProblem] = useState<string | null>(null);
  const [importing, setImporting] = useState(false);
  const field = (key: keyof Draft, label: string, numeric = false) => (
    <label className="flex flex-col gap-1">
      <span className="text-xs">{label}</span>
      <input
        className="input input-sm"
        type={numeric ? "number" : "text"}
        step={numeric ? "0.0001" : undefined}
        min={numeric ? 0 : undefined}
        value={d[key] as string}
        onChange={(e) => setD({ ...d, [key]: e.target.value })}
        data-testid={`price-${key}`}
      />
    </label>
  );
  const save = async () => {
    const p = checkPrice({ modelId: d.modelId, prices: [d.input, d.output, d.cacheRead, d.cacheWrite] });
    if (p) {
      setProblem(t(`usage.pricing.${p}`));
      return;
    }
    try {
      await usageApi.updateModelPricing(d.modelId.trim(), d.displayName.trim() || d.modelId.trim(), d.input.trim(), d.output.trim(), d.cacheRead.trim(), d.cacheWrite.trim());
      toast.success(t(d.editing ? "usage.pricing.updated" : "usage.pricing.added"));
      clearArea("price-editor");
      await onSaved();
      onDone();
    } catch (e) {
      setProblem(errorText(e));
      toast.error(errorText(e));
    }
  };
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="price-editor">
      <header className="flex h-[52px] items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <button className="btn btn-sm" onClick={() => void close()} aria-label={t("common.close")}>←</button>
        <h1 className="text-base font-semibold">{t(d.editing ? "usage.pricing.editTitle" : "usage.pricing.addTitle")}{d.modelId ? ` - ${d.modelId}` : ""}</h1>
        <div className="flex-1" />
        {!d.editing && <button className="btn btn-sm" onClick={() => setImporting(true)} data-testid="editor-import">{t("usage.catalog.importFrom", { catalog: CATALOGUE_NAME })}</button>}
      </header>
      {importing && (
        <ImportPicker
          onClose={() => setImporting(false)}
          onPick={(p) => setD({ ...d, modelId: p.modelId, displayName: p.displayName, input: p.inputCostPerMillion, output: p.outputCostPerMillion, cacheRead: p.cacheReadCostPerMillion, cacheWrite: p.cacheCreationCostPerMillion })}
        />
      )}
      <form className="grid max-w-xl gap-2 p-4" data-editor-area="price-editor" onSubmit={(e) => { e.preventDefault(); void save(); }} noValidate>
        {!d.editing && field("modelId", t("usage.pricing.modelId"))}
        {field("displayName", t("usage.pricing.displayName"))}
        {field("input", t("usage.pricing.inputCost"), true)}
        {field("output", t("usage.pricing.outputCost"), true)}
        {field("cacheRead", t("usage.pricing.cacheReadCost"), true)}
        {field("cacheWrite", t("usage.pricing.cacheWriteCost"), true)}
        {problem && <p role="alert" className="text-sm text-red-600" data-testid="price-problem">{problem}</p>}
        <div className="flex gap-2">
          <button type="submit" className="btn btn-sm btn-primary" data-testid="price-save">{t("common.save")}</button>
          <button type="button" className="btn btn-sm" onClick={() => void close()}>{t("common.cancel")}</button>
        </div>
      </form>
    </div>
  );
}
