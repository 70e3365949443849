// The add panel (preset picker, then the form) and the edit panel (the stored card, projected
// through the tool's editor view where it has one). Each opening starts afresh; answers that
// arrive for an earlier opening are dropped.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../../shell/bridge";
import { errorText } from "../../lib/api/errors";
import type { Provider } from "../../lib/api/types";
import { CAPS, type AppId } from "../../app/tools";
import { PresetPicker } from "../presets/PresetPicker";
import { presetsFor } from "../presets/tables";
import type { ProviderPreset } from "../presets/types";
import { UniversalProviderDialog } from "../presets/UniversalProviders";
import { useConfirm } from "../../shell/confirm";
import { displayHost, selectorKind } from "../presets/picker";
import { emptyConfig, qoderEdition } from "./configFields";
import { useSettings } from "../../lib/api/queries";
import { Panel } from "./Panel";
import { ProviderForm, type FormInit } from "./ProviderForm";

const STORED_ONLY = new Set(["opencode", "pi", "mcode", "kimi", "qoder", "dsh", "omp", "copilot", "workbuddy", "codebuddy", "zcode"]);
const ROUTED_FORMATS = new Set(["openai_chat", "openai_responses", "gemini_native"]);

let openings = 0;

function useOpening(dep: unknown) {
  const [n, setN] = useState(() => ++openings);
  useEffect(() => { setN(++openings); }, [dep]);
  return n;
}

function mergeDeep(a: Record<string, any>, b: Record<string, any>): Record<string, any> {
  const out = { ...a };
  for (const [k, v] of Object.entries(b)) {
    out[k] = v && typeof v === "object" && !Array.isArray(v) && out[k] && typeof out[k] === "object" ? mergeDeep(out[k], v) : v;
  }
  return out;
}

export function AddProviderPanel(props: {
  app: AppId;
  takenKeys?: string[];
  liveKeys?: string[];
  keysLoading?: boolean;
  aggregation?: boolean;
  otherModelIds?: string[];
  modelOwners?: Record<string, string>;
  onManageAccounts?(kind?: string): void;
  onClose(): void;
}) {
  const { app } = props;
  const { t, i18n } = useTranslation();
  const opening = useOpening(app);
  const [step, setStep] = useState<"picker" | "form">("picker");
  const [preset, setPreset] = useState<ProviderPreset | null>(null);
  const [family, setFamily] = useState<ProviderPreset[] | undefined>(undefined);
  const confirm = useConfirm();
  const [liveView, setLiveView] = useState<{ settings: Record<string, any> } | null | undefined>(app === "claude" ? undefined : null);
  const [universalOpen, setUniversalOpen] = useState(false);
  const settings = useSettings();
  const presets = presetsFor(app, { qoderEdition: app === "qoder" ? qoderEdition(settings.data, i18n.language) : undefined });
  const current = useRef(opening);
  current.current = opening;

  useEffect(() => {
    setStep("picker");
    setPreset(null);
    if (app !== "claude") {
      setLiveView(null);
      return;
    }
    setLiveView(undefined);
    const mine = opening;
    invoke<{ settings: Record<string, any> }>("get_provider_editor_view", { app, settingsConfig: {} }).then(
      (v) => mine === current.current && setLiveView(v ?? null),
      (e) => {
        if (mine !== current.current) return;
        toast.error(t("providerForm.editorViewFailed", { error: errorText(e) }));
        setLiveView(null);
      },
    );
  }, [app, opening, t]);

  if (liveView === undefined) {
    return (
      <Panel title={t("providerForm.addTitle")} backLabel={t("providerForm.backToProviders")} onBack={props.onClose} onClose={props.onClose}>
        <p className="text-sm text-zinc-500">{t("common.loading")}</p>
      </Panel>
    );
  }

  if (step === "picker" && presets.length > 0) {
    return (
      <Panel title={t("providerForm.addTitle")} backLabel={t("providerForm.backToProviders")} onBack={props.onClose} onClose={props.onClose}>
        <PresetPicker
          app={app}
          presets={presets}
          onPick={(p, versions) => {
            setPreset(p);
            setFamily(versions);
            setStep("form");
          }}
          onUniversal={["claude", "codex", "gemini", "agy"].includes(app) ? () => setUniversalOpen(true) : undefined}
          needsRouting={(p) => app === "claude" && ROUTED_FORMATS.has(p.apiFormat ?? "")}
        />
        {universalOpen && <UniversalProviderDialog onClose={() => setUniversalOpen(false)} />}
      </Panel>
    );
  }

  const base = preset?.settingsConfig ? structuredClone(preset.settingsConfig) : emptyConfig(app);
  const init: FormInit =
    app === "claude" && liveView
      ? { config: mergeDeep(liveView.settings ?? {}, base), base: liveView.settings ?? {} }
      : { config: base, base: app === "claude" ? {} : undefined };
  const bar = presets.length > 0 && (
    <div className="flex items-center justify-between rounded-md bg-zinc-100 px-3 py-2 text-sm dark:bg-zinc-900">
      <span>{preset ? preset.name : t("providerPreset.customBar")}</span>
      {preset && family && family.length > 1 && (
        <VersionSelector
          versions={family}
          current={preset}
          onChange={async (v) => {
            const ok = await confirm({
              title: t("providerPreset.switchVersionTitle", { version: v.name }), message: t("providerPreset.switchVersionMessage"),
              confirmText: t("providerPreset.switch"), variant: "info",
            });
            if (ok) setPreset(v);
          }}
        />
      )}
      <button type="button" className="btn btn-sm" onClick={() => setStep("picker")}>{t("providerPreset.change")}</button>
    </div>
  );
  return (
    <ProviderForm
      key={`${opening}:${preset?.name ?? "custom"}`}
      app={app}
      mode="add"
      preset={preset}
      init={init}
      title={t("providerForm.addTitle")}
      backLabel={t("providerForm.backToPresets")}
      onBack={() => setStep("picker")}
      onClose={props.onClose}
      onDone={props.onClose}
      pickerBar={bar || undefined}
      takenKeys={props.takenKeys}
      liveKeys={props.liveKeys}
      keysLoading={props.keysLoading}
      aggregation={props.aggregation}
      otherModelIds={props.otherModelIds}
      modelOwners={props.modelOwners}
      onManageAccounts={props.onManageAccounts}
      opening={opening}
    />
  );
}

export function EditProviderPanel(props: {
  app: AppId;
  provider: Provider;
  isCurrent: boolean;
  takenOver?: boolean;
  takenKeys?: string[];
  liveKeys?: string[];
  aggregation?: boolean;
  otherModelIds?: string[];
  modelOwners?: Record<string, string>;
  onManageAccounts?(kind?: string): void;
  onClose(): void;
}) {
  const { app, provider } = props;
  const { t } = useTranslation();
  const opening = useOpening(provider.id);
  const [init, setInit] = useState<FormInit | null>(null);
  const current = useRef(opening);
  current.current = opening;

  useEffect(() => {
    setInit(null);
    const mine = opening;
    const stored = (provider.settingsConfig ?? {}) as Record<string, any>;
    const done = (v: FormInit) => mine === current.current && setInit(v);
    if (CAPS[app].editorView) {
      invoke<{ settings: Record<string, any>; inactive?: { path: string[]; value: unknown }[] }>("get_provider_editor_view", {
        app, settingsConfig: stored, category: provider.category ?? null, providerId: provider.id,
        ...(app === "codex" ? { meta: provider.meta ?? null } : {}),
      }).then(
        (v) => done({ config: v?.settings ?? stored, base: v?.settings ?? stored, inactive: v?.inactive }),
        (e) => done({ config: stored, base: stored, notice: t("providerForm.editorViewFailed", { error: errorText(e) }) }),
      );
      return;
    }
    if (props.takenOver || STORED_ONLY.has(app)) {
      done({ config: stored });
      return;
    }
    if (app === "openclaw") {
      invoke<Record<string, any>>("get_openclaw_live_provider", { providerId: provider.id }).then(
        (v) => done({ config: v ?? stored }),
        () => done({ config: stored }),
      );
      return;
    }
    if (props.isCurrent) {
      invoke<Record<string, any>>("read_live_provider_settings", { app }).then(
        (v) => done({ config: v && typeof v === "object" ? v : stored }),
        () => done({ config: stored }),
      );
      return;
    }
    done({ config: stored });
  }, [app, provider, opening, props.isCurrent, props.takenOver, t]);

  if (!init) {
    return (
      <Panel title={t("providerForm.editTitle", { name: provider.name })} backLabel={t("providerForm.backToProviders")} onBack={props.onClose} onClose={props.onClose}>
        <p className="text-sm text-zinc-500">{t("common.loading")}</p>
      </Panel>
    );
  }
  return (
    <ProviderForm
      key={opening}
      app={app}
      mode="edit"
      provider={provider}
      init={init}
      isCurrent={props.isCurrent}
      takenOver={props.takenOver}
      title={t("providerForm.editTitle", { name: provider.name })}
      backLabel={t("providerForm.backToProviders")}
      onBack={props.onClose}
      onClose={props.onClose}
      onDone={props.onClose}
      takenKeys={props.takenKeys}
      liveKeys={props.liveKeys}
      aggregation={props.aggregation}
      otherModelIds={props.otherModelIds}
      modelOwners={props.modelOwners}
      onManageAccounts={props.onManageAccounts}
      opening={opening}
    />
  );
}

// The version control of a family: a plan × region grid, one selector by plan or region, or a
// plain list labelled by host or name.
function VersionSelector(props: { versions: ProviderPreset[]; current: ProviderPreset; onChange(v: ProviderPreset): void }) {
  const { t } = useTranslation();
  const kind = selectorKind(props.versions);
  const { versions, current } = props;
  const label = (v: ProviderPreset) =>
    kind === "plan" ? t(`providerPreset.plan.${v.planKey}`) : kind === "region" ? t(`providerPreset.region.${v.regionKey}`) : displayHost(v.websiteUrl) || v.name;
  if (kind === "grid") {
    const plans = [...new Set(versions.map((v) => v.planKey!))];
    const regions = [...new Set(versions.map((v) => v.regionKey!))];
    const pick = (plan: string, region: string) => {
      const v = versions.find((x) => x.planKey === plan && x.regionKey === region);
      if (v && v !== current) props.onChange(v);
    };
    return (
      <span className="flex gap-1" data-testid="version-grid">
        <select className="input" aria-label={t("providerPreset.planLabel")} value={current.planKey} onChange={(e) => pick(e.target.value, current.regionKey!)}>
          {plans.map((p) => <option key={p} value={p}>{t(`providerPreset.plan.${p}`)}</option>)}
        </select>
        <select className="input" aria-label={t("providerPreset.regionLabel")} value={current.regionKey} onChange={(e) => pick(current.planKey!, e.target.value)}>
          {regions.map((r) => <option key={r} value={r}>{t(`providerPreset.region.${r}`)}</option>)}
        </select>
      </span>
    );
  }
  return (
    <select
      className="input" aria-label={t("providerPreset.versionLabel")} value={versions.indexOf(current)}
      onChange={(e) => props.onChange(versions[Number(e.target.value)])}
    >
      {versions.map((v, i) => <option key={v.name} value={i}>{label(v)}</option>)}
    </select>
  );
}
