// The universal-provider dialog (add or edit, with the preview of what each tool receives) and
// the manager listing the stored ones with edit, duplicate, sync and delete.
import * as Dialog from "@radix-ui/react-dialog";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../../shell/bridge";
import { useConfirm } from "../../shell/confirm";
import {
  UNIVERSAL_PRESETS, canSaveUniversal, duplicateUniversal, newUniversal, universalPreview, type UniversalProvider,
} from "./universal";

const universalKey = ["universal-providers"] as const;

async function upsertAndSync(p: UniversalProvider): Promise<"synced" | "syncFailed"> {
  await invoke("upsert_universal_provider", { provider: p });
  try {
    await invoke("sync_universal_provider", { id: p.id });
    return "synced";
  } catch {
    return "syncFailed";
  }
}

export function UniversalProviderDialog(props: { editing?: UniversalProvider; onClose(): void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [presetIndex, setPresetIndex] = useState(0);
  const [u, setU] = useState<UniversalProvider>(() => props.editing ?? newUniversal(UNIVERSAL_PRESETS[0], crypto.randomUUID(), Date.now()));
  const [busy, setBusy] = useState(false);
  const preview = useMemo(() => universalPreview(u), [u]);
  const set = (patch: Partial<UniversalProvider>) => setU((x) => ({ ...x, ...patch }));
  const setModel = (app: "claude" | "codex" | "gemini", key: string, v: string) =>
    setU((x) => ({ ...x, models: { ...x.models, [app]: { ...(x.models[app] ?? {}), [key]: v } } }));

  const add = async () => {
    setBusy(true);
    try {
      const r = await upsertAndSync(u);
      if (r === "synced") toast.success(t("universalProvider.addedSynced"));
      else toast.warning(t("universalProvider.addedSyncFailed"));
      await qc.invalidateQueries({ queryKey: universalKey });
      await qc.invalidateQueries({ queryKey: ["providers"] });
      props.onClose();
    } catch {
      toast.error(t("universalProvider.addFailed"));
    } finally {
      setBusy(false);
    }
  };
  const save = async (sync: boolean) => {
    setBusy(true);
    try {
      await invoke("upsert_universal_provider", { provider: u });
      if (sync) await invoke("sync_universal_provider", { id: u.id });
      toast.success(t(sync ? "universalProvider.savedSynced" : "universalProvider.updated"));
      await qc.invalidateQueries({ queryKey: universalKey });
      props.onClose();
    } catch {
      toast.error(t("universalProvider.saveSyncFailed"));
    } finally {
      setBusy(false);
    }
  };

  const input = (label: string, value: string, onChange: (v: string) => void, extra?: Record<string, string>) => (
    <label className="block space-y-1">
      <span className="text-sm font-medium">{label}</span>
      <input className="input w-full" aria-label={label} value={value} onChange={(e) => onChange(e.target.value)} {...extra} />
    </label>
  );

  return (
    <Dialog.Root open onOpenChange={(o) => !o && !busy && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-[61] max-h-[90vh] w-[720px] max-w-[94vw] -translate-x-1/2 -translate-y-1/2 overflow-y-auto rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900">
          <Dialog.Title className="text-base font-semibold">{props.editing ? t("universalProvider.edit") : t("universalProvider.add")}</Dialog.Title>
          <Dialog.Description className="sr-only">{t("universalProvider.intro")}</Dialog.Description>
          <div className="mt-3 space-y-3">
            {!props.editing && (
              <label className="block space-y-1">
                <span className="text-sm font-medium">{t("universalProvider.presetType")}</span>
                <select
                  className="input w-full" value={presetIndex}
                  onChange={(e) => {
                    const i = Number(e.target.value);
                    setPresetIndex(i);
                    setU((x) => ({ ...newUniversal(UNIVERSAL_PRESETS[i], x.id, x.createdAt ?? Date.now()), baseUrl: x.baseUrl, apiKey: x.apiKey }));
                  }}
                >
                  {UNIVERSAL_PRESETS.map((p, i) => <option key={p.providerType} value={i}>{p.name}</option>)}
                </select>
              </label>
            )}
            {input(t("universalProvider.name"), u.name, (v) => set({ name: v }), { placeholder: t("universalProvider.namePlaceholder") })}
            {input(t("universalProvider.apiUrl"), u.baseUrl, (v) => set({ baseUrl: v }))}
            {input(t("universalProvider.apiKey"), u.apiKey, (v) => set({ apiKey: v }), { type: "password", autoComplete: "off" })}
            {input(t("universalProvider.websiteUrl"), u.websiteUrl ?? "", (v) => set({ websiteUrl: v }))}
            {input(t("universalProvider.notes"), u.notes ?? "", (v) => set({ notes: v }))}
            <fieldset>
              <legend className="text-sm font-medium">{t("universalProvider.enabledApps")}</legend>
              <div className="flex gap-4">
                {(["claude", "codex", "gemini"] as const).map((a) => (
                  <label key={a} className="flex items-center gap-1 text-sm">
                    <input type="checkbox" checked={u.apps[a]} onChange={(e) => set({ apps: { ...u.apps, [a]: e.target.checked } })} />
                    {a === "claude" ? "Claude" : a === "codex" ? "Codex" : "Gemini"}
                  </label>
                ))}
              </div>
            </fieldset>
            <fieldset className="grid grid-cols-2 gap-2">
              <legend className="text-sm font-medium">{t("universalProvider.modelConfig")}</legend>
              {u.apps.claude && (["model", "haikuModel", "sonnetModel", "opusModel"] as const).map((k) =>
                input(`Claude ${k}`, u.models.claude?.[k] ?? "", (v) => setModel("claude", k, v)),
              )}
              {u.apps.codex && input("Codex model", u.models.codex?.model ?? "", (v) => setModel("codex", "model", v))}
              {u.apps.codex && input("Codex reasoningEffort", u.models.codex?.reasoningEffort ?? "", (v) => setModel("codex", "reasoningEffort", v))}
              {u.apps.gemini && input("Gemini model", u.models.gemini?.model ?? "", (v) => setModel("gemini", "model", v))}
            </fieldset>
            <div>
              <p className="text-sm font-medium">{t("universalProvider.preview")}</p>
              <p className="text-xs text-zinc-500">{t("universalProvider.previewHint")}</p>
              {u.apps.claude && <pre className="mt-2 overflow-x-auto rounded bg-zinc-100 p-2 text-xs dark:bg-zinc-950" data-testid="preview-claude">{JSON.stringify(preview.claude, null, 2)}</pre>}
              {u.apps.codex && (
                <pre className="mt-2 overflow-x-auto rounded bg-zinc-100 p-2 text-xs dark:bg-zinc-950" data-testid="preview-codex">
                  {JSON.stringify(preview.codex.auth, null, 2)}
                  {"\n\n"}
                  {preview.codex.config}
                </pre>
              )}
              {u.apps.gemini && <pre className="mt-2 overflow-x-auto rounded bg-zinc-100 p-2 text-xs dark:bg-zinc-950" data-testid="preview-gemini">{JSON.stringify(preview.gemini, null, 2)}</pre>}
            </div>
          </div>
          <div className="mt-5 flex justify-end gap-2">
            <button className="btn" disabled={busy} onClick={props.onClose}>{t("common.cancel")}</button>
            {props.editing ? (
              <>
                <button className="btn" disabled={busy || !canSaveUniversal(u)} onClick={() => void save(false)}>{t("providerForm.save")}</button>
                <button className="btn btn-primary" disabled={busy || !canSaveUniversal(u)} onClick={() => void save(true)}>{t("universalProvider.saveAndSync")}</button>
              </>
            ) : (
              <button className="btn btn-primary" disabled={busy || !canSaveUniversal(u)} onClick={() => void add()}>{t("providerForm.add")}</button>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function UniversalProviderManager() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const [editing, setEditing] = useState<UniversalProvider | null>(null);
  const list = useQuery({
    queryKey: universalKey,
    queryFn: async () => {
      const v = await invoke<Record<string, UniversalProvider> | UniversalProvider[]>("get_universal_providers");
      return Array.isArray(v) ? v : Object.values(v ?? {});
    },
    retry: false,
  });
  const reload = () => qc.invalidateQueries({ queryKey: universalKey });
  const items = list.data ?? [];

  const duplicate = async (u: UniversalProvider) => {
    try {
      const r = await upsertAndSync(duplicateUniversal(u, crypto.randomUUID(), Date.now()));
      if (r === "synced") toast.success(t("universalProvider.duplicated"));
      else toast.error(t("universalProvider.duplicateFailed"));
    } catch {
      toast.error(t("universalProvider.duplicateFailed"));
    }
    await reload();
  };
  const sync = async (u: UniversalProvider) => {
    const ok = await confirm({ title: t("universalProvider.syncTitle"), message: t("universalProvider.syncMessage"), variant: "info" });
    if (!ok) return;
    try {
      await invoke("sync_universal_provider", { id: u.id });
      toast.success(t("universalProvider.synced"));
    } catch {
      toast.error(t("universalProvider.syncFailed"));
    }
  };
  const remove = async (u: UniversalProvider) => {
    const ok = await confirm({ title: t("universalProvider.deleteTitle"), message: t("universalProvider.deleteMessage") });
    if (!ok) return;
    try {
      await invoke("delete_universal_provider", { id: u.id });
      toast.success(t("universalProvider.deleted"));
    } catch {
      toast.error(t("universalProvider.deleteFailed"));
    }
    await reload();
  };

  return (
    <section className="space-y-2">
      <h3 className="text-sm font-semibold">{t("universalProvider.title")} ({items.length})</h3>
      <p className="text-xs text-zinc-500">{t("universalProvider.intro")}</p>
      {list.isError && <p className="text-sm text-red-600">{t("universalProvider.loadFailed")}</p>}
      {list.isSuccess && items.length === 0 && (
        <div className="text-sm text-zinc-500">
          <p>{t("universalProvider.empty")}</p>
          <p>{t("universalProvider.emptyHint")}</p>
        </div>
      )}
      <ul className="space-y-1">
        {items.map((u) => (
          <li key={u.id} className="flex items-center gap-2 rounded border border-zinc-200 px-2 py-1 text-sm dark:border-zinc-800">
            <span className="flex-1 truncate">{u.name}</span>
            <button className="btn btn-sm" onClick={() => setEditing(u)}>{t("universalProvider.editAction")}</button>
            <button className="btn btn-sm" onClick={() => void duplicate(u)}>{t("universalProvider.duplicate")}</button>
            <button className="btn btn-sm" onClick={() => void sync(u)}>{t("universalProvider.sync")}</button>
            <button className="btn btn-sm" onClick={() => void remove(u)}>{t("universalProvider.delete")}</button>
          </li>
        ))}
      </ul>
      {editing && <UniversalProviderDialog editing={editing} onClose={() => setEditing(null)} />}
    </section>
  );
}
