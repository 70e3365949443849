// The usage-query editor: a full-page panel in which a card's balance or quota query is chosen,
// configured, tested (by the back end) and saved.
import { useQueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { type AppId } from "../../app/tools";
import { errorText } from "../../lib/api/errors";
import { qk, useSettings } from "../../lib/api/queries";
import type { Provider } from "../../lib/api/types";
import { useConfirm } from "../../shell/confirm";
import { clearArea } from "../../shell/unsavedGuard";
import { CODING_PLAN_VENDORS } from "../codingPlans";
import { JsonEditor } from "../form/JsonEditor";
import { Panel } from "../form/Panel";
import {
  chooseTemplate, fixInterval, fixTimeout, initialDraft, isScriptTemplate, maskVariable, offeredTemplates, resolvedCredentials,
  saveProblem, startingCredentials, toStored, withPlanVendor, type Draft, type FieldFix, type TemplateType,
} from "./logic";
import { saveUsageScript, testQuery } from "./queries";
import { saveSettingsChange } from "../../lib/api/settingsSave";

const AREA = "usage-script";
const TEMPLATE_LABEL: Record<TemplateType, string> = {
  custom: "usageScript.templateCustom", general: "usageScript.templateGeneral", newapi: "NewAPI", sub2api: "Sub2API",
  github_copilot: "GitHub Copilot", token_plan: "Token Plan", balance: "usageScript.templateOfficial", official_subscription: "usageScript.templateOfficialSubscription",
};
const RESULT_FIELDS = ["isValid", "invalidMessage", "remaining", "unit", "planName", "total", "used", "extra"] as const;

async function formatScript(code: string): Promise<string> {
  const [prettier, babel, estree] = await Promise.all([import("prettier/standalone"), import("prettier/plugins/babel"), import("prettier/plugins/estree")]);
  const out = await prettier.format(code, { parser: "babel", plugins: [babel, estree as never], semi: true, singleQuote: false, tabWidth: 2, printWidth: 80 });
  return out.replace(/^;/, "").trimEnd();
}

export function UsageScriptPanel({ app, provider, onClose }: { app: AppId; provider: Provider; onClose(): void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const settings = useSettings();
  const words = useMemo(() => ({ defaultPlan: t("usageScript.defaultPlan"), queryFailed: t("usageScript.queryFailed") }), [t]);
  const [initial] = useState(() => initialDraft(app, provider, words));
  const [d, setD] = useState<Draft>(initial);
  const [testing, setTesting] = useState(false);
  const [showKey, setShowKey] = useState(false);
  const [showVars, setShowVars] = useState(false);
  const offered = offeredTemplates(app, provider);
  const start = useMemo(() => startingCredentials(app, provider), [app, provider]);
  const creds = resolvedCredentials(d, start);
  const script = isScriptTemplate(d.templateType);
  const changed = JSON.stringify(d) !== JSON.stringify(initial);
  const set = (patch: Partial<Draft>) => setD((x) => ({ ...x, ...patch }));

  const close = async () => {
    if (changed) {
      const ok = await confirm({ title: t("confirm.unsavedTitle"), message: t("confirm.unsavedMessage"), confirmText: t("confirm.unsavedDiscard"), cancelText: t("confirm.unsavedKeep") });
      if (!ok) return;
    }
    clearArea(AREA);
    onClose();
  };

  const toggleEnabled = async (on: boolean) => {
    if (on && settings.data?.usageConfirmed !== true) {
      const ok = await confirm({
        title: t("usageScript.confirmTitle"),
        message: `${t("usageScript.confirmBody")}\n\n${t("usageScript.confirmHint")}`,
        confirmText: t("usageScript.confirmOk"),
        variant: "info",
      });
      if (!ok) return;
      try {
        await saveSettingsChange({ usageConfirmed: true });
        await qc.invalidateQueries({ queryKey: qk.settings() });
      } catch (e) {
        console.error("Failed to save usageConfirmed:", e);
      }
    }
    set({ enabled: on });
  };

  const notify = (fix: FieldFix) => {
    if (!fix.notice) return;
    const text = t(fix.notice.key, fix.notice.values);
    if (fix.notice.level === "error") toast.error(text);
    else if (fix.notice.level === "warning") toast.warning(text);
    else toast.info(text);
  };

  const runTest = async () => {
    setTesting(true);
    try {
      const r = await testQuery({ t, qc, app, provider, draft: d, start });
      if (r.ok) toast.success(`${t("usageScript.testSuccess")}\n${r.summary}`, { duration: 3000 });
      else toast.error(`${t("usageScript.testFailed")}: ${r.error}`, { duration: 5000 });
    } catch (e) {
      toast.error(`${t("usageScript.testFailed")}: ${errorText(e) || t("usageScript.noResult")}`, { duration: 5000 });
    } finally {
      setTesting(false);
    }
  };

  const format = async () => {
    try {
      set({ code: await formatScript(d.code) });
      toast.success(t("usageScript.formatSuccess"));
    } catch (e) {
      toast.error(`${t("usageScript.formatFailed")}: ${e instanceof Error ? e.message : String(e)}`);
    }
  };

  const save = async () => {
    const problem = saveProblem(d);
    if (problem) {
      toast.error(t(problem));
      return;
    }
    try {
      await saveUsageScript(qc, app, provider, toStored(d));
      toast.success(t("usageScript.saved"));
      clearArea(AREA);
      onClose();
    } catch (e) {
      toast.error(errorText(e) || t("usageScript.saveFailed"));
    }
  };

  const vendor = d.codingPlanProvider;
  const needsKey = d.templateType === "general" || d.templateType === "sub2api" || (d.templateType === "token_plan" && vendor === "zenmux");
  const hint =
    d.templateType === "token_plan" ? t("usageScript.hintTokenPlan")
    : d.templateType === "balance" ? t("usageScript.hintBalance")
    : d.templateType === "github_copilot" ? t("usageScript.hintOauth")
    : d.templateType === "official_subscription" ? (app === "agy" ? t("usageScript.hintSubscriptionAgy") : t("usageScript.hintSubscription"))
    : null;

  return (
    <Panel
      title={`${t("usageScript.title")} - ${provider.name}`}
      backLabel={t("nav.back")}
      onBack={() => void close()}
      onClose={() => void close()}
      footer={
        <>
          <button className="btn" disabled={!d.enabled || testing} onClick={() => void runTest()}>{testing ? t("usageScript.testing") : t("usageScript.test")}</button>
          <button className="btn" disabled={!script} onClick={() => void format()}>{t("usageScript.format")}</button>
          <div className="flex-1" />
          <button className="btn" onClick={() => void close()}>{t("common.cancel")}</button>
          <button className="btn btn-primary" onClick={() => void save()}>{t("usageScript.save")}</button>
        </>
      }
    >
      <div className="mx-auto flex max-w-3xl flex-col gap-5" data-editor-area={AREA} data-testid="usage-script-panel">
        <label className="flex items-center gap-2">
          <input type="checkbox" role="switch" checked={d.enabled} onChange={(e) => void toggleEnabled(e.target.checked)} />
          <span className="font-medium">{t("usageScript.enable")}</span>
        </label>

        <section>
          <h3 className="text-sm font-medium">{t("usageScript.presetTemplate")}</h3>
          <div className="mt-2 flex flex-wrap gap-2" role="radiogroup">
            {offered.map((type) => (
              <button
                key={type}
                role="radio"
                aria-checked={d.templateType === type}
                className={`btn btn-sm ${d.templateType === type ? "btn-primary" : ""}`}
                onClick={() => type !== d.templateType && setD((x) => chooseTemplate(x, type, words))}
              >
                {TEMPLATE_LABEL[type].startsWith("usageScript.") ? t(TEMPLATE_LABEL[type]) : TEMPLATE_LABEL[type]}
              </button>
            ))}
          </div>
          {hint && <p className="mt-2 text-xs text-zinc-500">{hint}</p>}
          {d.templateType === "token_plan" && (
            <label className="mt-2 flex items-center gap-2 text-sm">
              {t("usageScript.vendor")}
              <select className="input" value={vendor} onChange={(e) => setD((x) => withPlanVendor({ ...x, codingPlanProvider: e.target.value }))}>
                {CODING_PLAN_VENDORS.map((v) => <option key={v.id} value={v.id}>{v.label}</option>)}
              </select>
            </label>
          )}
        </section>

        {(needsKey || d.templateType === "newapi" || (d.templateType === "token_plan" && (vendor === "volcengine" || vendor === "zhipu_team"))) && (
          <section className="flex flex-col gap-2">
            <h3 className="text-sm font-medium">{t("usageScript.credentials")}</h3>
            <p className="text-xs text-zinc-500">{t("usageScript.credentialsHint")}</p>
            {needsKey && (
              <label className="flex flex-col gap-1 text-sm">
                API Key
                <span className="flex gap-2">
                  <input className="input flex-1" type={showKey ? "text" : "password"} value={d.apiKey} placeholder={t("usageScript.apiKeyPlaceholder")} onChange={(e) => set({ apiKey: e.target.value })} />
                  <button type="button" className="btn btn-sm" onClick={() => setShowKey((s) => !s)}>{showKey ? t("usageScript.hide") : t("usageScript.show")}</button>
                </span>
              </label>
            )}
            {(needsKey || d.templateType === "newapi") && (
              <label className="flex flex-col gap-1 text-sm">
                Base URL
                <input className="input" value={d.baseUrl} placeholder={t("usageScript.baseUrlPlaceholder")} onChange={(e) => set({ baseUrl: e.target.value })} />
              </label>
            )}
            {d.templateType === "newapi" && (
              <>
                <label className="flex flex-col gap-1 text-sm">
                  Access Token
                  <input className="input" type="password" value={d.accessToken} placeholder={t("usageScript.accessTokenPlaceholder")} onChange={(e) => set({ accessToken: e.target.value })} />
                </label>
                <label className="flex flex-col gap-1 text-sm">
                  User ID
                  <input className="input" value={d.userId} onChange={(e) => set({ userId: e.target.value })} />
                </label>
              </>
            )}
            {d.templateType === "token_plan" && vendor === "volcengine" && (
              <>
                <p className="text-xs text-zinc-500">{t("usageScript.volcengineHint")}</p>
                <label className="flex flex-col gap-1 text-sm">AccessKey ID<input className="input" value={d.accessKeyId} onChange={(e) => set({ accessKeyId: e.target.value })} /></label>
                <label className="flex flex-col gap-1 text-sm">SecretAccessKey<input className="input" type="password" value={d.secretAccessKey} onChange={(e) => set({ secretAccessKey: e.target.value })} /></label>
              </>
            )}
            {d.templateType === "token_plan" && vendor === "zhipu_team" && (
              <>
                <p className="text-xs text-zinc-500">{t("usageScript.zhipuTeamHint")}</p>
                <label className="flex flex-col gap-1 text-sm">Organization ID<input className="input" value={d.teamOrganizationId} onChange={(e) => set({ teamOrganizationId: e.target.value })} /></label>
                <label className="flex flex-col gap-1 text-sm">Project ID<input className="input" value={d.teamProjectId} onChange={(e) => set({ teamProjectId: e.target.value })} /></label>
              </>
            )}
          </section>
        )}

        {script && (
          <section className="rounded-md border border-zinc-200 p-3 text-sm dark:border-zinc-800" data-testid="usage-variables">
            <div className="flex items-center gap-2">
              <h3 className="flex-1 font-medium">{t("usageScript.variables")}</h3>
              <button type="button" className="btn btn-sm" onClick={() => setShowVars((s) => !s)}>{showVars ? t("usageScript.hide") : t("usageScript.show")}</button>
            </div>
            <dl className="mt-2 grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 font-mono text-xs">
              <dt>{"{{apiKey}}"}</dt>
              <dd data-testid="var-apiKey">{maskVariable(creds.apiKey, showVars) ?? t("usageScript.notSet")}</dd>
              <dt>{"{{baseUrl}}"}</dt>
              <dd data-testid="var-baseUrl">{creds.baseUrl || t("usageScript.notSet")}</dd>
            </dl>
          </section>
        )}

        {script && (
          <section>
            <h3 className="mb-1 text-sm font-medium">{t("usageScript.scriptLabel")}</h3>
            <JsonEditor value={d.code} onChange={(code) => set({ code })} language="javascript" rows={16} showFormat={false} label={t("usageScript.scriptLabel")} />
            <details className="mt-2 text-xs text-zinc-500">
              <summary>{t("usageScript.help")}</summary>
              <p className="mt-1">{t("usageScript.helpFormat")}</p>
              <ul className="mt-1">
                {RESULT_FIELDS.map((f) => <li key={f}>{t(`usageScript.field.${f}`)}</li>)}
              </ul>
              <ul className="mt-1 list-disc pl-4">
                <li>{t("usageScript.tipVariables")}</li>
                <li>{t("usageScript.tipSandbox")}</li>
                <li>{t("usageScript.tipParentheses")}</li>
              </ul>
            </details>
          </section>
        )}

        <section className="grid grid-cols-2 gap-4">
          <label className="flex flex-col gap-1 text-sm">
            {t("usageScript.timeout")}
            <input className="input" inputMode="numeric" value={d.timeout} onChange={(e) => set({ timeout: e.target.value })}
              onBlur={() => { const f = fixTimeout(d.timeout); set({ timeout: String(f.value) }); notify(f); }} />
          </label>
          <label className="flex flex-col gap-1 text-sm">
            {t("usageScript.interval")}
            <input className="input" inputMode="numeric" value={d.interval} onChange={(e) => set({ interval: e.target.value })}
              onBlur={() => { const f = fixInterval(d.interval); set({ interval: String(f.value) }); notify(f); }} />
          </label>
        </section>
      </div>
    </Panel>
  );
}
