// "Select models": the fetched list with check boxes; checked models are added to the card's
// list and unchecked ones removed from it.
import * as Dialog from "@radix-ui/react-dialog";
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";

export interface FetchedModel {
  id: string;
  reasoning?: boolean;
  image?: boolean;
  contextWindow?: number;
  maxOutput?: number;
}

const count = (...vs: unknown[]) => {
  const v = vs.find((x) => typeof x === "number" && Number.isSafeInteger(x) && x > 0);
  return v as number | undefined;
};

export function fetchedModels(list: unknown): FetchedModel[] {
  if (!Array.isArray(list)) return [];
  const out: FetchedModel[] = [];
  for (const m of list) {
    const id = typeof m === "string" ? m : typeof m?.id === "string" ? m.id : null;
    if (!id || out.some((x) => x.id === id)) continue;
    out.push({
      id, reasoning: !!m?.reasoning, image: !!(m?.image ?? m?.supportsImages ?? (Array.isArray(m?.input) && m.input.includes("image"))),
      contextWindow: count(m?.contextWindow, m?.context_window, m?.context_length, m?.limit?.context),
      maxOutput: count(m?.maxOutput, m?.maxTokens, m?.max_output_tokens, m?.limit?.output),
    });
  }
  return out;
}

export function ModelPicker(props: { fetched: FetchedModel[]; current: string[]; onApply(models: string[]): void; onRefetch(): void; onClose(): void }) {
  const { t } = useTranslation();
  const [checked, setChecked] = useState(() => new Set(props.current));
  const [selectedOnly, setSelectedOnly] = useState(false);
  // Models already on the card that the provider no longer lists stay visible.
  const rows = useMemo(() => {
    const fetchedIds = new Set(props.fetched.map((m) => m.id));
    const rows: (FetchedModel & { listed: boolean })[] = props.fetched.map((m) => ({ ...m, listed: true }));
    for (const id of props.current) if (!fetchedIds.has(id)) rows.push({ id, listed: false });
    return rows;
  }, [props.fetched, props.current]);
  const shown = selectedOnly ? rows.filter((r) => checked.has(r.id)) : rows;
  const toggle = (id: string) => setChecked((s) => {
    const n = new Set(s);
    if (n.has(id)) n.delete(id);
    else n.add(id);
    return n;
  });
  return (
    <Dialog.Root open onOpenChange={(o) => !o && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-[61] max-h-[85vh] w-[520px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 overflow-y-auto rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900">
          <Dialog.Title className="text-base font-semibold">{t("providerForm.models.selectTitle")}</Dialog.Title>
          <Dialog.Description className="text-xs text-zinc-500">{t("providerForm.models.selectedCount", { selected: checked.size, total: rows.length })}</Dialog.Description>
          <div className="mt-2 flex gap-2">
            <button type="button" className="btn btn-sm" onClick={() => setChecked(new Set(rows.map((r) => r.id)))}>{t("providerForm.models.selectAll")}</button>
            <button type="button" className="btn btn-sm" onClick={() => setChecked(new Set())}>{t("providerForm.models.selectNone")}</button>
            <label className="flex items-center gap-1 text-xs">
              <input type="checkbox" checked={selectedOnly} onChange={(e) => setSelectedOnly(e.target.checked)} />
              {t("providerForm.models.selectedOnly")}
            </label>
          </div>
          <ul className="mt-3 space-y-1">
            {shown.map((r) => (
              <li key={r.id}>
                <label className="flex items-center gap-2 text-sm">
                  <input type="checkbox" checked={checked.has(r.id)} onChange={() => toggle(r.id)} />
                  <span className="font-mono">{r.id}</span>
                  {r.reasoning && <span className="badge">{t("providerForm.models.reasoning")}</span>}
                  {r.image && <span className="badge">{t("providerForm.models.image")}</span>}
                  <span className="ml-auto text-[10px] text-zinc-500">{r.listed ? t("providerForm.models.fromProvider") : t("providerForm.models.notListed")}</span>
                </label>
              </li>
            ))}
          </ul>
          <div className="mt-4 flex justify-end gap-2">
            <button type="button" className="btn btn-sm" onClick={props.onRefetch}>{t("providerForm.models.fetchAgain")}</button>
            <button type="button" className="btn btn-primary btn-sm" onClick={() => { props.onApply(rows.map((r) => r.id).filter((id) => checked.has(id))); props.onClose(); }}>
              {t("providerForm.models.apply")}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// The searchable dropdown of a card with one model field.
export function ModelSelect(props: { fetched: FetchedModel[]; onPick(id: string): void; onClose(): void }) {
  const { t } = useTranslation();
  const [query, setQuery] = useState("");
  const shown = props.fetched.filter((m) => m.id.toLowerCase().includes(query.trim().toLowerCase()));
  return (
    <Dialog.Root open onOpenChange={(o) => !o && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-[61] max-h-[70vh] w-[420px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 overflow-y-auto rounded-lg bg-white p-4 shadow-xl dark:bg-zinc-900">
          <Dialog.Title className="sr-only">{t("providerForm.models.selectTitle")}</Dialog.Title>
          <input autoFocus className="input w-full" placeholder={t("providerForm.models.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
          <ul className="mt-2 space-y-1" role="listbox">
            {shown.map((m) => (
              <li key={m.id}>
                <button type="button" role="option" aria-selected={false} className="w-full rounded px-2 py-1 text-left font-mono text-sm hover:bg-zinc-100 dark:hover:bg-zinc-800" onClick={() => { props.onPick(m.id); props.onClose(); }}>
                  {m.id}
                </button>
              </li>
            ))}
          </ul>
          {shown.length === 0 && <p className="mt-2 text-sm text-zinc-500">{t("providerForm.models.noMatch")}</p>}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
