// The Antigravity section: the gateway's protocol, its model ids with their limits and the
// optional CA certificate, all kept under `gateway` in the card's configuration.
import { useTranslation } from "react-i18next";
import { Field } from "./Field";
import { ListInput } from "./ToolFields";

type Gateway = Record<string, any>;

export function AgySection(props: { gateway: Gateway; onGateway(g: Gateway): void }) {
  const { t } = useTranslation();
  const g = props.gateway ?? {};
  const ids: string[] = Array.isArray(g.models) ? g.models : [];
  const options: Record<string, any> = g.modelOptions ?? {};
  const genai = g.wireProtocol !== "openai";
  const set = (patch: Gateway) => {
    const next = { ...g, ...patch };
    for (const k of Object.keys(next)) if (next[k] === undefined || next[k] === "") delete next[k];
    props.onGateway(next);
  };
  const setIds = (list: string[]) => {
    const kept = Object.fromEntries(Object.entries(options).filter(([id]) => list.includes(id)));
    set({ models: list, modelOptions: Object.keys(kept).length ? kept : undefined });
  };
  const setOption = (id: string, key: string, value: unknown) => {
    const o = { ...(options[id] ?? {}) };
    if (value === "" || value === false || value === undefined) delete o[key];
    else o[key] = value;
    const all = { ...options, [id]: o };
    if (Object.keys(o).length === 0) delete all[id];
    set({ modelOptions: Object.keys(all).length ? all : undefined });
  };
  // Reasoning levels a model offers; a model with levels thinks.
  const setLevels = (id: string, levels: string[]) => {
    const o = { ...(options[id] ?? {}) };
    if (levels.length) Object.assign(o, { effortVariants: levels, supportsThinking: true });
    else {
      delete o.effortVariants;
      delete o.supportsThinking;
    }
    const all = { ...options, [id]: o };
    if (Object.keys(o).length === 0) delete all[id];
    set({ modelOptions: Object.keys(all).length ? all : undefined });
  };
  const num = (v: string) => (/^\d+$/.test(v.trim()) ? Number(v.trim()) : v);
  return (
    <div className="space-y-3">
      <Field label={t("providerForm.agySection.protocol")}>
        <select className="input" value={genai ? "genai" : "openai"} onChange={(e) => set({ wireProtocol: e.target.value })}>
          <option value="genai">{t("providerForm.agySection.genai")}</option>
          <option value="openai">{t("providerForm.agySection.openai")}</option>
        </select>
      </Field>
      <fieldset className="space-y-2">
        <legend className="text-sm font-medium">{t("providerForm.agySection.modelIds")}</legend>
        {ids.length === 0 && <p className="text-xs text-zinc-500">{t("providerForm.agySection.modelIdsEmpty")}</p>}
        {ids.map((id, i) => (
          <div key={i} className="space-y-1 rounded border border-zinc-200 p-2 dark:border-zinc-800">
            <div className="grid grid-cols-[1fr_8rem_8rem_auto] items-center gap-2">
              <input className="input" aria-label={t("providerForm.agySection.modelIds")} value={id} onChange={(e) => setIds(ids.map((x, j) => (j === i ? e.target.value : x)))} />
              <input className="input" aria-label={t("providerForm.agySection.contextWindow")} placeholder={t("providerForm.agySection.contextWindow")} value={options[id]?.maxTokens ?? ""} onChange={(e) => setOption(id, "maxTokens", num(e.target.value))} />
              <input className="input" aria-label={t("providerForm.agySection.maxOutput")} placeholder={t("providerForm.agySection.maxOutput")} value={options[id]?.maxOutputTokens ?? ""} onChange={(e) => setOption(id, "maxOutputTokens", num(e.target.value))} />
              <button type="button" className="iconbtn" aria-label={`${t("endpointTest.remove")} ${id}`} onClick={() => setIds(ids.filter((_, j) => j !== i))}>×</button>
            </div>
            <div className="grid grid-cols-[1fr_1fr_auto] items-center gap-2">
              <input className="input" aria-label={t("providerForm.agySection.displayName")} placeholder={t("providerForm.agySection.displayName")} value={options[id]?.displayName ?? ""} onChange={(e) => setOption(id, "displayName", e.target.value)} />
              <ListInput
                label={t("providerForm.agySection.reasoningLevels")}
                value={Array.isArray(options[id]?.effortVariants) ? options[id].effortVariants : []}
                onChange={(levels) => setLevels(id, levels)}
              />
              {genai ? (
                <label className="flex items-center gap-1 text-xs">
                  <input type="checkbox" checked={!!options[id]?.supportsImages} onChange={(e) => setOption(id, "supportsImages", e.target.checked)} />
                  {t("providerForm.agySection.supportsImages")}
                </label>
              ) : <span />}
            </div>
          </div>
        ))}
        <button type="button" className="btn btn-sm" onClick={() => setIds([...ids, ""])}>{t("providerForm.addRow")}</button>
      </fieldset>
      <Field label={t("providerForm.agySection.caCert")}>
        <input className="input w-full" value={g.caCertPath ?? ""} onChange={(e) => set({ caCertPath: e.target.value })} />
      </Field>
    </div>
  );
}
