// The switch-mode panel's side sheets: routing settings (the tool's failover and circuit-breaker
// values) and Codex's aggregation settings (sub-agent model and effort, classic tools, Auto
// Review model). The sub-agent pickers also serve the enter-Aggregation dialog.
import * as Dialog from "@radix-ui/react-dialog";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../shell/bridge";
import { errorText } from "../lib/api/errors";
import { qk, useSettings } from "../lib/api/queries";
import { APP_NAMES, CAPS, type AppId } from "../app/tools";
import {
  FAILOVER_FIELDS, checkFailoverForm, chooseSubagentModel, failoverFormValues, subagentModelOptions,
  type SubagentChoice, type SubagentModel,
} from "./modeLogic";
import { saveSettingsChange } from "../lib/api/settingsSave";

function Sheet(props: { title: string; onClose(): void; children: React.ReactNode; testId: string }) {
  return (
    <Dialog.Root open onOpenChange={(o) => !o && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[50] bg-black/30" />
        <Dialog.Content
          className="fixed right-0 top-0 z-[51] flex h-full w-[420px] max-w-full flex-col gap-3 overflow-y-auto bg-white p-5 shadow-xl dark:bg-zinc-900"
          data-testid={props.testId}
        >
          <div className="flex items-center gap-2">
            <Dialog.Title className="flex-1 text-base font-semibold">{props.title}</Dialog.Title>
            <Dialog.Close className="iconbtn" aria-label="✕">✕</Dialog.Close>
          </div>
          <Dialog.Description className="sr-only">{props.title}</Dialog.Description>
          {props.children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// Saves settings fields at once into the record as stored; the caller reloads what depends on it.
function useSaveSetting() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  return async (patch: Record<string, unknown>, after?: () => Promise<unknown>) => {
    try {
      await saveSettingsChange(patch);
      await qc.invalidateQueries({ queryKey: qk.settings() });
      if (after) await after();
      return true;
    } catch (e) {
      toast.error(t("routingSettings.saveFailed", { error: errorText(e) || t("common.unknown") }));
      return false;
    }
  };
}

function PauseOfficialLogin() {
  const { t } = useTranslation();
  const settings = useSettings();
  const save = useSaveSetting();
  const on = settings.data?.codexProxyWithoutOfficialLogin === true;
  return (
    <label className="flex items-start gap-2 text-sm">
      <input
        type="checkbox"
        role="switch"
        checked={on}
        onChange={async (e) => {
          const next = e.target.checked;
          if (await save({ codexProxyWithoutOfficialLogin: next }))
            toast.success(t(next ? "routingSettings.officialLoginPaused" : "routingSettings.officialLoginResumed"));
        }}
      />
      <span>
        <span className="block">{t("routingSettings.pauseOfficialLogin")}</span>
        <span className="block text-xs text-zinc-500">{t("routingSettings.pauseOfficialLoginHint")}</span>
      </span>
    </label>
  );
}

export function FailoverPanel({ app }: { app: AppId }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const config = useQuery({
    queryKey: ["proxyConfig", app],
    queryFn: () => invoke<Record<string, unknown>>("get_proxy_config_for_app", { appType: app }),
    retry: false,
  });
  const [values, setValues] = useState<Record<string, string>>(() => failoverFormValues(null));
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => { setValues(failoverFormValues(config.data)); }, [config.data]);
  const label = (k: string) => t(`routingSettings.field.${k}`);

  const save = async () => {
    const checked = checkFailoverForm(values, label, config.data, app);
    if (!checked.config) return setProblem(t("routingSettings.outOfRange", { fields: checked.outOfRange.join("; ") }));
    setProblem(null);
    setSaving(true);
    try {
      await invoke("update_proxy_config_for_app", { config: checked.config });
      toast.success(t("routingSettings.saved"), { description: t("routingSettings.failoverSaved") });
      for (const key of [["proxyConfig", app], qk.autoFailoverEnabled(app), ["circuitBreakerConfig"], qk.proxyStatus()])
        await qc.invalidateQueries({ queryKey: key });
    } catch (e) {
      const text = errorText(e) || t("common.unknown");
      toast.error(t("routingSettings.saveFailedShort", { error: text }), { description: `${t("routingSettings.failedToSave")} ${text}` });
    } finally {
      setSaving(false);
    }
  };

  const groups: ("retry" | "timeout" | "circuit")[] = ["retry", "timeout", "circuit"];
  return (
    <div className="flex flex-col gap-3" data-testid="failover-panel">
      <p className="notice text-xs">{t("routingSettings.failoverInfo")}</p>
      {config.isError && <div className="notice notice-danger text-xs" role="alert">{errorText(config.error)}</div>}
      {problem && <div className="notice notice-danger text-xs" role="alert">{problem}</div>}
      {groups.map((g) => (
        <fieldset key={g} className="flex flex-col gap-2" disabled={saving}>
          <legend className="mb-1 text-sm font-medium">{t(`routingSettings.group.${g}`)}</legend>
          {FAILOVER_FIELDS.filter((f) => f.group === g).map((f) => (
            <label key={f.key} className="text-sm">
              {label(f.key)}
              <input
                className="input mt-1 w-full"
                type="number"
                min={f.min}
                max={f.max}
                step={f.step ?? 1}
                value={values[f.key] ?? ""}
                onChange={(e) => setValues((v) => ({ ...v, [f.key]: e.target.value }))}
              />
              <span className="block text-xs text-zinc-500">{t(`routingSettings.hint.${f.key}`)}</span>
            </label>
          ))}
        </fieldset>
      ))}
      <div className="flex justify-end gap-2">
        <button className="btn btn-sm" disabled={saving} onClick={() => { setProblem(null); setValues(failoverFormValues(config.data)); }}>{t("routingSettings.reset")}</button>
        <button className="btn btn-primary btn-sm" disabled={saving} onClick={() => void save()}>{t("common.save")}</button>
      </div>
    </div>
  );
}

export function RoutingSettingsSheet(props: { app: AppId; onClose(): void; onOpenSettings(): void }) {
  const { t } = useTranslation();
  return (
    <Sheet title={`${t("mode.routingSettings")} · ${APP_NAMES[props.app]}`} onClose={props.onClose} testId="routing-sheet">
      {props.app === "codex" && <PauseOfficialLogin />}
      {CAPS[props.app].localProxy && <FailoverPanel app={props.app} />}
      <button className="btn btn-sm self-start" onClick={() => { props.onClose(); props.onOpenSettings(); }}>
        {t("routingSettings.more")}
      </button>
    </Sheet>
  );
}

// Sub-agent model and effort; controlled, so the enter-Aggregation dialog can hold the choice
// until it confirms while the settings sheet saves every change at once.
export function SubagentPickers(props: { models: SubagentModel[]; value: SubagentChoice; onChange(c: SubagentChoice): void; disabled?: boolean }) {
  const { t } = useTranslation();
  const { models, value } = props;
  const options = subagentModelOptions(models, value.model);
  const stale = options.find((o) => o.value === value.model)?.stale === true;
  const model = models.find((m) => m.id === value.model);
  return (
    <div className="flex flex-col gap-2" data-testid="subagent-pickers">
      <label className="text-sm">
        {t("codex.subagent.model")}
        <select
          className="input mt-1 w-full"
          disabled={props.disabled}
          value={value.model ?? ""}
          onChange={(e) => props.onChange(chooseSubagentModel(models, value, e.target.value || null))}
        >
          <option value="">{t("codex.subagent.followMain")}</option>
          {options.map((o) => (
            <option key={o.value} value={o.value}>{o.stale ? t("codex.subagent.noLongerAggregated", { model: o.label }) : o.label}</option>
          ))}
        </select>
      </label>
      {models.length === 0 && <p className="text-xs text-zinc-500">{t("codex.subagent.noneYet")}</p>}
      {stale && <p className="notice notice-warning text-xs" role="status">{t("codex.subagent.staleWarning", { model: value.model })}</p>}
      <label className="text-sm">
        {t("codex.subagent.effort")}
        <select
          className="input mt-1 w-full"
          disabled={props.disabled || !value.model}
          value={value.effort ?? ""}
          onChange={(e) => props.onChange({ ...value, effort: e.target.value || null })}
        >
          <option value="">{model?.defaultEffort ? t("codex.subagent.modelDefaultWith", { effort: model.defaultEffort }) : t("codex.subagent.modelDefault")}</option>
          {(model?.efforts ?? []).map((e) => <option key={e} value={e}>{e}</option>)}
        </select>
      </label>
    </div>
  );
}

export function AggregationSettingsSheet(props: { app: AppId; routeProviderOfficial: boolean; onClose(): void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const settings = useSettings();
  const save = useSaveSetting();
  const stack = useQuery({ queryKey: qk.stack(props.app), queryFn: () => invoke<any>("get_proxy_stack", { appType: props.app }), retry: false });
  const forcesV2 = useQuery({ queryKey: ["codex", "forces-multi-agent-v2"], queryFn: () => invoke<boolean>("codex_forces_multi_agent_v2"), retry: false });
  const models: SubagentModel[] = Array.isArray(stack.data?.subagentModels) ? stack.data.subagentModels : [];
  const s = settings.data ?? {};
  const choice: SubagentChoice = {
    model: typeof s.codexStackSubagentModel === "string" && s.codexStackSubagentModel ? s.codexStackSubagentModel : null,
    effort: typeof s.codexStackSubagentReasoningEffort === "string" && s.codexStackSubagentReasoningEffort ? s.codexStackSubagentReasoningEffort : null,
  };
  const classic = s.codexStackClassicTools !== false;
  const review = typeof s.codexStackAutoReviewModel === "string" ? s.codexStackAutoReviewModel : "";
  const reload = () => qc.invalidateQueries({ queryKey: qk.stack(props.app) });

  return (
    <Sheet title={`${t("mode.aggregationSettings")} · ${APP_NAMES[props.app]}`} onClose={props.onClose} testId="aggregation-sheet">
      <PauseOfficialLogin />
      <SubagentPickers
        models={models}
        value={choice}
        onChange={(c) => void save({ codexStackSubagentModel: c.model, codexStackSubagentReasoningEffort: c.effort }, reload)}
      />
      {choice.model && !classic && <p className="notice notice-warning text-xs" role="status">{t("codex.subagent.needsClassicTools")}</p>}
      <label className="flex items-start gap-2 text-sm">
        <input type="checkbox" role="switch" checked={classic} onChange={(e) => void save({ codexStackClassicTools: e.target.checked }, reload)} />
        <span>{t("codex.subagent.classicTools")}</span>
      </label>
      {forcesV2.data === true && <p className="notice notice-warning text-xs" role="status">{t("codex.subagent.forcedV2")}</p>}
      <label className="text-sm">
        {t("codex.autoReview.model")}
        <select className="input mt-1 w-full" value={review} onChange={(e) => void save({ codexStackAutoReviewModel: e.target.value || null }, reload)}>
          <option value="">{t(props.routeProviderOfficial ? "codex.autoReview.official" : "codex.autoReview.self")}</option>
          {subagentModelOptions(models, review || null).map((o) => (
            <option key={o.value} value={o.value}>{o.stale ? t("codex.subagent.noLongerAggregated", { model: o.label }) : o.label}</option>
          ))}
        </select>
      </label>
    </Sheet>
  );
}
