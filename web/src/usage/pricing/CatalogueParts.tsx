// The pricing panel's catalogue parts: the sync row with its file menu, the pricing defaults,
// the one-model import picker and the dialog choosing the models of the automatic sync.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { proxyApi, shellApi, usageApi } from "../../lib/api/bindings";
import { errorText } from "../../lib/api/errors";
import { qk } from "../../lib/api/queries";
import { relativeTime } from "../../lib/format";
import { useConfirm } from "../../shell/confirm";
import { APP_NAMES, type AppId } from "../../app/tools";
import {
  buildCandidates, chooseAll, clearListed, configToSave, entryOf, familyPicks, IMPORT_LIMITS, isChosen, listCandidates, priceText,
  selectCandidates, toggleCandidate, vendorsOf, type Candidate, type ModelPricingInfo, type ModelsDevSyncConfig,
} from "./sync";

export const CATALOGUE_NAME = "models.dev";
export const SYNC_STATE_KEY = ["pricingSyncState"] as const;
export const PRICING_SOURCE_APPS = ["claude", "codex", "gemini", "grokbuild", "agy"] as const;

type SyncState = { config: ModelsDevSyncConfig; configPath: string };

// The sync state never goes stale by itself; saves update it in place.
export function useSyncState() {
  return useQuery({ queryKey: SYNC_STATE_KEY, staleTime: Infinity, queryFn: () => usageApi.getModelsDevSyncConfig() as Promise<SyncState> });
}

// The catalogue, parsed once an hour, shared with the provider form's context-window lookup.
export function useCatalogue(enabled = true) {
  const q = useQuery({
    queryKey: qk.modelsDev(),
    enabled,
    staleTime: 3_600_000,
    retry: false,
    queryFn: async () => JSON.parse((await shellApi.fetchModelsDev()) as string) as unknown,
  });
  const candidates = useMemo(() => (q.data ? buildCandidates(q.data) : []), [q.data]);
  return { query: q, candidates };
}

const ago = (t: ReturnType<typeof useTranslation>["t"], at: number) => {
  const r = relativeTime(at, Date.now());
  return t(r.key, { count: r.count });
};

export function SyncRow({ syncing, onSyncNow, onReloaded }: { syncing: boolean; onSyncNow: () => void; onReloaded: () => Promise<unknown> }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const state = useSyncState();
  const [menu, setMenu] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const save = async (config: ModelsDevSyncConfig) => {
    try {
      qc.setQueryData(SYNC_STATE_KEY, await usageApi.saveModelsDevSyncConfig(config));
    } catch (e) {
      toast.error(errorText(e));
    }
  };
  const toggleAuto = async (on: boolean) => {
    if (!state.data) return;
    if (on) {
      const ok = await confirm({
        title: t("usage.catalog.enableTitle"),
        message: t("usage.catalog.enableText", { catalog: CATALOGUE_NAME }),
        confirmText: t("usage.catalog.enableConfirm"),
        cancelText: t("common.cancel"),
      });
      if (!ok) return;
    }
    await save({ ...state.data.config, autoSyncEnabled: on });
  };
  const reload = async () => {
    setMenu(false);
    try {
      await usageApi.getModelPricing();
      await onReloaded();
      await qc.invalidateQueries({ queryKey: SYNC_STATE_KEY });
      toast.success(t("usage.catalog.reloaded"));
    } catch (e) {
      toast.error(t("usage.catalog.reloadFailed", { error: errorText(e) }));
    }
  };
  const openFolder = () => {
    setMenu(false);
    shellApi.openAppConfigFolder().catch((e: unknown) => toast.error(t("usage.catalog.openFolderFailed", { error: errorText(e) })));
  };
  if (state.isLoading) return <p role="status" className="text-xs text-zinc-500" data-testid="sync-row">⟳ {t("common.loading")}</p>;
  if (state.isError || !state.data) {
    return (
      <p role="alert" className="text-xs text-red-600" data-testid="sync-row">
        {t("usage.catalog.loadFailed", { error: errorText(state.error) })} <button className="btn btn-sm" onClick={() => void state.refetch()}>{t("usage.retry")}</button>
      </p>
    );
  }
  const c = state.data.config;
  return (
    <section className="grid gap-1 rounded border border-zinc-200 p-2 text-xs dark:border-zinc-800" data-testid="sync-row">
      <div className="flex items-center gap-2">
        <span className="font-medium" title={t("usage.catalog.syncHelp")}>
          {t("usage.catalog.syncTitle", { catalog: CATALOGUE_NAME })} · {t(c.autoSyncEnabled ? "usage.catalog.enabled" : "usage.catalog.disabled")}
        </span>
        <div className="flex-1" />
        <label className="flex items-center gap-1">
          <input type="checkbox" role="switch" checked={c.autoSyncEnabled} onChange={(e) => void toggleAuto(e.target.checked)} data-testid="auto-sync" />
          {t("usage.catalog.autoSync")}
        </label>
        <button className="btn btn-sm" onClick={() => setChoosing(true)} data-testid="choose-models">{t("usage.catalog.chooseModels")}</button>
        <button className="btn btn-sm" disabled={syncing} onClick={onSyncNow}>{t("usage.pricing.syncNow")}</button>
        <span className="relative">
          <button className="btn btn-sm" aria-haspopup="menu" aria-expanded={menu} aria-label={t("usage.catalog.fileMenu")} onClick={() => setMenu(!menu)} data-testid="pricing-file-menu">⋯</button>
          {menu && (
            <div role="menu" className="absolute right-0 top-8 z-30 grid w-72 gap-1 rounded border border-zinc-200 bg-white p-1 shadow dark:border-zinc-800 dark:bg-zinc-950">
              <p className="break-all px-2 py-1 font-mono text-zinc-500" data-testid="pricing-file-path">{state.data.configPath}</p>
              <button role="menuitem" className="px-2 py-1 text-left" onClick={openFolder}>{t("usage.catalog.openFolder")}</button>
              <button role="menuitem" className="px-2 py-1 text-left" onClick={() => void reload()} data-testid="reload-pricing-file">{t("usage.catalog.reloadFile")}</button>
            </div>
          )}
        </span>
      </div>
      <p className="text-zinc-500" data-testid="last-synced">
        {c.lastSyncAt ? t("usage.catalog.lastSynced", { time: ago(t, c.lastSyncAt) }) : t("usage.catalog.never")}
        {c.includeCommonModels ? ` · ${t("usage.catalog.includesCommon")}` : ""}
      </p>
      {c.lastSyncError && <p role="alert" className="text-red-600">{t("usage.catalog.lastError", { error: c.lastSyncError })}</p>}
      {choosing && <SelectionDialog config={c} onClose={() => setChoosing(false)} />}
    </section>
  );
}

// Which model each tool's routed requests are priced by.
export function PricingDefaults() {
  const { t, i18n } = useTranslation();
  const [open, setOpen] = useState(false);
  const sources = useQuery({
    queryKey: ["pricingSources"],
    retry: false,
    queryFn: async () => {
      const values = await Promise.all(PRICING_SOURCE_APPS.map((a) => proxyApi.getPricingModelSource(a) as Promise<string>));
      return Object.fromEntries(PRICING_SOURCE_APPS.map((a, i) => [a, values[i] === "request" ? "request" : "response"])) as Record<string, "request" | "response">;
    },
  });
  const current = sources.data ?? Object.fromEntries(PRICING_SOURCE_APPS.map((a) => [a, "response"]));
  const list = (names: string[]) => new Intl.ListFormat(i18n.language, { type: "conjunction" }).format(names);
  const parts = (["response", "request"] as const)
    .map((src) => ({ src, apps: PRICING_SOURCE_APPS.filter((a) => current[a] === src).map((a) => APP_NAMES[a as AppId] ?? a) }))
    .filter((p) => p.apps.length)
    .map((p) => `${t(p.src === "response" ? "usage.catalog.byResponse" : "usage.catalog.byRequest")} · ${list(p.apps)}`);
  return (
    <section className="flex items-center gap-2 rounded border border-zinc-200 p-2 text-xs dark:border-zinc-800" data-testid="pricing-defaults">
      <span className="font-medium">{t("usage.catalog.defaults")}</span>
      <span className="text-zinc-500" title={t("usage.catalog.defaultsHelp")} data-testid="pricing-defaults-summary">{list(parts)}</span>
      {sources.isError && <span role="alert" className="text-red-600">{t("usage.catalog.defaultsLoadFailed", { error: errorText(sources.error) })}</span>}
      <div className="flex-1" />
      <button className="btn btn-sm" onClick={() => setOpen(true)} data-testid="pricing-defaults-change">{t("usage.catalog.change")}</button>
      {open && <PricingDefaultsDialog initial={current} onClose={() => setOpen(false)} onSaved={() => void sources.refetch()} />}
    </section>
  );
}

function PricingDefaultsDialog({ initial, onClose, onSaved }: { initial: Record<string, string>; onClose: () => void; onSaved: () => void }) {
  const { t } = useTranslation();
  const [values, setValues] = useState(initial);
  const [saving, setSaving] = useState(false);
  const changed = PRICING_SOURCE_APPS.some((a) => values[a] !== initial[a]);
  const save = async () => {
    setSaving(true);
    try {
      for (const a of PRICING_SOURCE_APPS) await proxyApi.setPricingModelSource(a, values[a]);
      toast.success(t("usage.catalog.defaultsSaved"));
      onSaved();
      onClose();
    } catch (e) {
      toast.error(t("usage.catalog.defaultsFailed", { error: errorText(e) }));
    } finally {
      setSaving(false);
    }
  };
  return (
    <Dialog title={t("usage.catalog.defaults")} onClose={() => !saving && onClose()} testId="pricing-defaults-dialog">
      <p className="text-xs text-zinc-500">{t("usage.catalog.defaultsText")}</p>
      <div className="mt-2 grid grid-cols-[8rem_1fr] items-center gap-2 text-xs">
        {PRICING_SOURCE_APPS.map((a) => (
          <label key={a} className="contents">
            <span>{APP_NAMES[a as AppId] ?? a}</span>
            <select className="input input-sm" value={values[a]} onChange={(e) => setValues({ ...values, [a]: e.target.value })} data-testid={`pricing-source-${a}`}>
              <option value="response">{t("usage.catalog.responseModel")}</option>
              <option value="request">{t("usage.catalog.requestModel")}</option>
            </select>
          </label>
        ))}
      </div>
      <div className="mt-3 flex justify-end gap-2">
        <button className="btn btn-sm" onClick={onClose} disabled={saving}>{t("common.cancel")}</button>
        <button className="btn btn-sm btn-primary" disabled={!changed || saving} onClick={() => void save()}>{t("common.save")}</button>
      </div>
    </Dialog>
  );
}

// One model from the catalogue: saved at once, or handed to the editor when it asks.
export function ImportPicker({ onClose, onPick, onSaved }: { onClose: () => void; onPick?: (p: ModelPricingInfo) => void; onSaved?: () => Promise<unknown> }) {
  const { t } = useTranslation();
  const { query, candidates } = useCatalogue();
  const [vendor, setVendor] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const listed = listCandidates(candidates, vendor, search, IMPORT_LIMITS);
  const vendors = useMemo(() => vendorsOf(candidates), [candidates]);
  const take = async (c: Candidate) => {
    const p = entryOf(c);
    if (onPick) {
      onPick(p);
      return onClose();
    }
    try {
      await usageApi.updateModelPricing(p.modelId, p.displayName, p.inputCostPerMillion, p.outputCostPerMillion, p.cacheReadCostPerMillion, p.cacheCreationCostPerMillion);
      toast.success(t("usage.catalog.imported", { name: p.displayName }));
      await onSaved?.();
      onClose();
    } catch (e) {
      toast.error(errorText(e));
    }
  };
  return (
    <Dialog title={t("usage.catalog.importFrom", { catalog: CATALOGUE_NAME })} onClose={onClose} testId="import-picker">
      {onPick && <p className="text-xs text-zinc-500">{t("usage.catalog.importHint")}</p>}
      <CatalogueFilters vendors={vendors} vendor={vendor} onVendor={setVendor} search={search} onSearch={setSearch} />
      {query.isError ? (
        <p role="alert" className="text-xs text-red-600">{errorText(query.error)} <button className="btn btn-sm" onClick={() => void query.refetch()}>{t("usage.retry")}</button></p>
      ) : query.isLoading ? (
        <p role="status" className="text-xs text-zinc-500">{t("common.loading")}</p>
      ) : (
        <>
          <ListedNote listed={listed} />
          <ul className="max-h-96 overflow-auto text-xs" data-testid="import-list">
            {listed.shown.map((c) => (
              <li key={c.key} className="flex items-center gap-2 border-b border-zinc-100 py-1 dark:border-zinc-900" data-testid="import-entry">
                <div className="min-w-0 flex-1">
                  <div className="font-medium">{c.modelName} <span className="text-zinc-500">· {c.vendorName} · {c.releaseDate}</span></div>
                  <div className="font-mono text-zinc-500">{c.normalizedId}</div>
                  <div className="text-zinc-500">{[c.input, c.output, c.cacheRead, c.cacheWrite].map((v) => `$${priceText(v)}`).join(" / ")}</div>
                </div>
                <button className="btn btn-sm" onClick={() => void take(c)}>{t("usage.catalog.import")}</button>
              </li>
            ))}
          </ul>
        </>
      )}
    </Dialog>
  );
}

function CatalogueFilters({ vendors, vendor, onVendor, search, onSearch }: {
  vendors: { id: string; name: string }[]; vendor: string | null; onVendor: (v: string | null) => void; search: string; onSearch: (s: string) => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="mt-2 flex gap-2">
      <select className="input input-sm" value={vendor ?? ""} onChange={(e) => onVendor(e.target.value || null)} aria-label={t("usage.catalog.allProviders")}>
        <option value="">{t("usage.catalog.allProviders")}</option>
        {vendors.map((v) => <option key={v.id} value={v.id}>{v.name}</option>)}
      </select>
      <input type="search" className="input input-sm flex-1" placeholder={t("usage.catalog.searchCatalog")} value={search} onChange={(e) => onSearch(e.target.value)} data-testid="catalog-search" />
    </div>
  );
}

function ListedNote({ listed }: { listed: { shown: Candidate[]; total: number; narrowed: boolean } }) {
  const { t } = useTranslation();
  if (listed.total === 0) return <p className="my-1 text-xs text-zinc-500">{t("usage.catalog.noMatches")}</p>;
  return (
    <p className="my-1 text-xs text-zinc-500" data-testid="listed-note">
      {listed.narrowed ? t("usage.catalog.showingFirst", { shown: listed.shown.length, total: listed.total }) : t("usage.catalog.showingRecent", { shown: listed.shown.length, total: listed.total })}
    </p>
  );
}

// The models the automatic sync keeps current: the user's choices and, optionally, the common set.
function SelectionDialog({ config: initial, onClose }: { config: ModelsDevSyncConfig; onClose: () => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const { query, candidates } = useCatalogue();
  const [config, setConfig] = useState(initial);
  const [vendor, setVendor] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [saving, setSaving] = useState(false);
  const picks = useMemo(() => new Set(familyPicks(candidates).map((c) => c.key)), [candidates]);
  const listed = listCandidates(candidates, vendor, search);
  const vendors = useMemo(() => vendorsOf(candidates), [candidates]);
  const selectedCount = selectCandidates(candidates, config).length;
  const save = async () => {
    setSaving(true);
    try {
      const next = configToSave(config);
      qc.setQueryData(SYNC_STATE_KEY, await usageApi.saveModelsDevSyncConfig({ ...next }));
      toast.success(t("usage.catalog.selectionSaved"));
      onClose();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <Dialog title={t("usage.catalog.chooseTitle")} onClose={() => !saving && onClose()} testId="selection-dialog">
      <p className="text-xs text-zinc-500">{t("usage.catalog.chooseText")}</p>
      <label className="mt-2 flex items-center gap-2 text-xs">
        <input type="checkbox" role="switch" checked={config.includeCommonModels} onChange={(e) => setConfig({ ...config, includeCommonModels: e.target.checked })} data-testid="include-common" />
        <span>{t("usage.catalog.includeCommon")}</span>
        <span className="text-zinc-500">{t("usage.catalog.commonText", { count: picks.size })}</span>
      </label>
      <CatalogueFilters vendors={vendors} vendor={vendor} onVendor={setVendor} search={search} onSearch={setSearch} />
      {query.isError ? (
        <p role="alert" className="text-xs text-red-600">{errorText(query.error)} <button className="btn btn-sm" onClick={() => void query.refetch()}>{t("usage.retry")}</button></p>
      ) : (
        <>
          <div className="my-1 flex items-center gap-2 text-xs">
            <button className="btn btn-sm" onClick={() => setConfig(chooseAll(listed.shown, config))}>{t("usage.catalog.selectFiltered", { count: listed.shown.length })}</button>
            <button className="btn btn-sm" onClick={() => setConfig(clearListed(listed.shown, config, picks))}>{t("usage.catalog.clearFiltered")}</button>
            <span data-testid="selected-count">{t("usage.catalog.selectedCount", { count: selectedCount })}</span>
            <span className="text-zinc-500">{t("usage.catalog.sameIdOnce")}</span>
          </div>
          <ListedNote listed={listed} />
          <ul className="max-h-80 overflow-auto text-xs">
            {listed.shown.map((c) => (
              <li key={c.key}>
                <label className="flex items-center gap-2 py-0.5">
                  <input type="checkbox" checked={isChosen(c, config, picks)} onChange={() => setConfig(toggleCandidate(c, config, picks))} data-testid="selection-entry" />
                  <span>{c.modelName}</span>
                  <span className="text-zinc-500">{c.vendorName} · {c.normalizedId}</span>
                  {picks.has(c.key) && <span className="rounded bg-zinc-100 px-1 dark:bg-zinc-800">{t("usage.catalog.common")}</span>}
                </label>
              </li>
            ))}
          </ul>
        </>
      )}
      <div className="mt-3 flex justify-end gap-2">
        <button className="btn btn-sm" onClick={onClose} disabled={saving}>{t("common.cancel")}</button>
        <button className="btn btn-sm btn-primary" onClick={() => void save()} disabled={saving} data-testid="selection-save">{t("common.save")}</button>
      </div>
    </Dialog>
  );
}

function Dialog({ title, onClose, testId, children }: { title: string; onClose: () => void; testId: string; children: React.ReactNode }) {
  const { t } = useTranslation();
  useEffect(() => {
    const k = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", k);
    return () => window.removeEventListener("keydown", k);
  }, [onClose]);
  return (
    <div role="dialog" aria-modal="true" aria-label={title} className="fixed inset-0 z-40 flex items-center justify-center bg-black/30" data-testid={testId}>
      <div className="max-h-[85vh] w-[640px] overflow-auto rounded bg-white p-4 text-sm shadow dark:bg-zinc-950">
        <div className="flex items-center">
          <h2 className="font-semibold">{title}</h2>
          <div className="flex-1" />
          <button className="btn btn-sm" onClick={onClose} aria-label={t("common.close")}>×</button>
        </div>
        {children}
      </div>
    </div>
  );
}
