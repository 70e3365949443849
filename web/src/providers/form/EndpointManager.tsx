// "API Endpoint Management": the candidate list, adding with URL checks, the latency test with
// Auto Select, and saving (the difference for a stored card, the list itself for a new one).
import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../../shell/bridge";
import { errorText } from "../../lib/api/errors";
import {
  applyResults, checkNewUrl, endpointDiff, fastest, latencyTone, mergeCandidates, normaliseUrl, sortByLatency, testTimeoutSecs,
  type EndpointEntry,
} from "./endpoints";

const TONE = { green: "text-emerald-600", amber: "text-amber-600", red: "text-red-600" };

export function EndpointManager(props: {
  app: string;
  providerId?: string;
  candidates: string[];
  current: string;
  autoSelect: boolean;
  onAutoSelect(v: boolean): void;
  onSelect(url: string): void;
  onCustomList(urls: string[]): void;
  onClose(): void;
}) {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<EndpointEntry[]>(() =>
    mergeCandidates(props.candidates, [props.current]).map((url) => ({ url })),
  );
  const [stored, setStored] = useState<string[]>([]);
  const [current, setCurrent] = useState(normaliseUrl(props.current));
  const [input, setInput] = useState("");
  const [inputError, setInputError] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!props.providerId) return;
    invoke<{ url: string }[]>("get_custom_endpoints", { app: props.app, providerId: props.providerId }).then(
      (list) => {
        const urls = (list ?? []).map((e) => normaliseUrl(e.url));
        setStored(urls);
        setEntries((es) => {
          const have = new Set(es.map((e) => e.url));
          return [...es.map((e) => (urls.includes(e.url) ? { ...e, custom: true } : e)), ...urls.filter((u) => !have.has(u)).map((url) => ({ url, custom: true }))];
        });
      },
      (e) => console.error("Failed to load custom endpoints:", e),
    );
  }, [props.app, props.providerId]);

  const choose = (url: string) => {
    setCurrent(url);
    props.onSelect(url);
  };

  const add = () => {
    const problem = checkNewUrl(input, entries.map((e) => e.url));
    if (problem) {
      setInputError(t(`endpointTest.${problem}`));
      return;
    }
    const url = normaliseUrl(input);
    setEntries((es) => [...es, { url, custom: true }]);
    setInput("");
    setInputError(null);
    if (!current) choose(url);
  };

  const remove = (url: string) => {
    const rest = entries.filter((e) => e.url !== url);
    setEntries(rest);
    if (url === current) choose(rest[0]?.url ?? "");
  };

  const test = async () => {
    if (entries.length === 0) {
      toast.error(t("endpointTest.needOne"));
      return;
    }
    setTesting(true);
    try {
      const results = await invoke<any[]>("test_api_endpoints", { urls: entries.map((e) => e.url), timeoutSecs: testTimeoutSecs(props.app) });
      const next = applyResults(entries, results ?? [], t("endpointTest.noResult"));
      setEntries(next);
      if (props.autoSelect) {
        const best = fastest(next);
        if (best) choose(best);
      }
    } catch (e) {
      toast.error(t("endpointTest.testFailed", { error: errorText(e) }));
    } finally {
      setTesting(false);
    }
  };

  const save = async () => {
    const custom = entries.filter((e) => e.custom).map((e) => e.url);
    if (!props.providerId) {
      props.onCustomList(mergeCandidates(props.candidates, custom));
      props.onClose();
      return;
    }
    setSaving(true);
    try {
      const { add, remove } = endpointDiff(custom, stored);
      for (const url of add) await invoke("add_custom_endpoint", { app: props.app, providerId: props.providerId, url });
      for (const url of remove) await invoke("remove_custom_endpoint", { app: props.app, providerId: props.providerId, url });
      props.onClose();
    } catch {
      toast.error(t("endpointTest.saveFailed"));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog.Root open onOpenChange={(o) => !o && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-[61] w-[560px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900">
          <Dialog.Title className="text-base font-semibold">{t("endpointTest.title")}</Dialog.Title>
          <Dialog.Description className="sr-only">{t("endpointTest.title")}</Dialog.Description>
          <div className="mt-3 flex gap-2">
            <input
              className="input flex-1" aria-label="URL" placeholder={t("endpointTest.urlPlaceholder")} value={input}
              onChange={(e) => setInput(e.target.value)} onKeyDown={(e) => e.key === "Enter" && (e.preventDefault(), add())}
            />
            <button type="button" className="btn btn-sm" onClick={add}>{t("endpointTest.add")}</button>
          </div>
          {inputError && <p className="mt-1 text-xs text-red-600" role="alert">{inputError}</p>}
          <ul className="mt-3 max-h-72 space-y-1 overflow-y-auto" aria-label={t("endpointTest.title")}>
            {sortByLatency(entries).map((e) => (
              <li key={e.url} className={`flex items-center gap-2 rounded px-2 py-1 text-sm ${e.url === current ? "bg-sky-50 dark:bg-sky-950" : ""}`}>
                <button type="button" className="flex-1 truncate text-left font-mono" onClick={() => choose(e.url)}>{e.url}</button>
                <span className={typeof e.latency === "number" ? TONE[latencyTone(e.latency)] : "text-zinc-400"}>
                  {typeof e.latency === "number" ? `${e.latency} ms` : e.error ? t("endpointTest.failed") : t("endpointTest.untested")}
                </span>
                {e.custom && (
                  <button type="button" className="iconbtn" aria-label={`${t("endpointTest.remove")} ${e.url}`} onClick={() => remove(e.url)}>×</button>
                )}
              </li>
            ))}
          </ul>
          <div className="mt-4 flex items-center justify-between gap-2">
            <label className="flex items-center gap-2 text-sm">
              <input type="checkbox" checked={props.autoSelect} onChange={(e) => props.onAutoSelect(e.target.checked)} />
              {t("endpointTest.autoSelect")}
            </label>
            <div className="flex gap-2">
              <button type="button" className="btn btn-sm" disabled={testing || entries.length === 0} title={entries.length === 0 ? t("endpointTest.needOne") : undefined} onClick={test}>
                {t("endpointTest.test")}
              </button>
              <button type="button" className="btn btn-sm" onClick={props.onClose}>{t("common.cancel")}</button>
              <button type="button" className="btn btn-primary btn-sm" disabled={saving} onClick={save}>{t("endpointTest.save")}</button>
            </div>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
