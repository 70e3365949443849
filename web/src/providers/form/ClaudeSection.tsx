// The Claude section: auth variable, upstream format, full URL, the model mapping (or the
// aggregation model rows), reasoning effort and the compatibility switches.
import { useTranslation } from "react-i18next";
import { ROLE_VARS, declaresOneM, normaliseStackRows, withRoleModel, type AuthField, type Env, type Role, type StackRow } from "./claudeEnv";
import { Field } from "./Field";

const ROUTED = new Set(["openai_chat", "openai_responses", "gemini_native"]);
const ROLES: [Role, string][] = [
  ["main", "providerForm.mainModel"], ["sonnet", "providerForm.roleSonnet"], ["opus", "providerForm.roleOpus"],
  ["haiku", "providerForm.roleHaiku"], ["fable", "providerForm.roleFable"], ["subagent", "providerForm.roleSubagent"],
];

export function ClaudeSection(props: {
  env: Env;
  onEnv(env: Env): void;
  authField: AuthField;
  onAuthField(f: AuthField): void;
  apiFormat: string;
  onApiFormat(f: string): void;
  isFullUrl: boolean;
  onFullUrl(v: boolean): void;
  effort: string;
  onEffort(v: string): void;
  aggregation: boolean;
  stackRows: StackRow[];
  onStackRows(rows: StackRow[]): void;
  directInUse: boolean;
  // "Hide AI Attribution" is a global setting of settings.json, not of this provider.
  hideAttribution: boolean;
  onHideAttribution(v: boolean): void;
}) {
  const { t } = useTranslation();
  const env = props.env;
  const str = (k: string) => (typeof env[k] === "string" ? (env[k] as string) : "");
  const routed = ROUTED.has(props.apiFormat);
  const toggle = (key: string, value: string, on: boolean) => {
    const next = { ...env };
    if (on) next[key] = value;
    else delete next[key];
    props.onEnv(next);
  };
  return (
    <div className="space-y-3">
      <Field label={t("providerForm.authField")}>
        <select className="input" value={props.authField} onChange={(e) => props.onAuthField(e.target.value as AuthField)}>
          <option value="ANTHROPIC_AUTH_TOKEN">{t("providerForm.authTokenDefault")}</option>
          <option value="ANTHROPIC_API_KEY">ANTHROPIC_API_KEY</option>
        </select>
        <p className="text-xs text-zinc-500">{t("providerForm.authFieldHint")}</p>
      </Field>
      <Field label={t("providerForm.upstreamFormat")}>
        <select className="input" value={props.apiFormat} onChange={(e) => props.onApiFormat(e.target.value)}>
          <option value="anthropic">{t("providerForm.formatAnthropic")}</option>
          <option value="openai_chat">{t("providerForm.formatChat")}</option>
          <option value="openai_responses">{t("providerForm.formatResponses")}</option>
          <option value="gemini_native">{t("providerForm.formatGemini")}</option>
        </select>
        {routed && (
          <p className="text-xs text-amber-700" role="note">
            {props.directInUse ? t("providerForm.directInUseWarning") : t("providerForm.directWarning")}
          </p>
        )}
      </Field>
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={props.isFullUrl} onChange={(e) => props.onFullUrl(e.target.checked)} />
        {t("providerForm.fullUrl")}
      </label>
      <p className="text-xs text-zinc-500">{t("providerForm.fullUrlHint")}</p>
      {routed && props.apiFormat !== "gemini_native" && (
        <Field label={t("providerForm.reasoningEffort")}>
          <select className="input" value={props.effort} onChange={(e) => props.onEffort(e.target.value)}>
            <option value="auto">{t("providerForm.effortAuto")}</option>
            <option value="none">{t("providerForm.effortNone")}</option>
            <option value="passthrough">{t("providerForm.effortPassthrough")}</option>
          </select>
        </Field>
      )}
      {props.aggregation ? (
        <StackModels rows={props.stackRows} onRows={props.onStackRows} />
      ) : (
        <fieldset className="space-y-2">
          <legend className="text-sm font-medium">{t("providerForm.modelMapping")}</legend>
          {ROLES.map(([role, label]) => {
            const v = ROLE_VARS[role];
            const named = role !== "main" && role !== "subagent";
            return (
              <div key={role} className="grid grid-cols-[8rem_1fr_1fr] items-center gap-2">
                <span className="text-sm">{t(label)}</span>
                <input
                  className="input" aria-label={`${t(label)} model`} value={str(v)}
                  onChange={(e) => props.onEnv(withRoleModel(env, role, e.target.value))}
                />
                {named ? (
                  <input
                    className="input" aria-label={`${t(label)} ${t("providerForm.displayName")}`} placeholder={t("providerForm.displayName")}
                    value={str(`${v}_NAME`)}
                    onChange={(e) => props.onEnv(withRoleModel(env, role, str(v), e.target.value))}
                  />
                ) : <span />}
                {declaresOneM(str(v)) && <span className="col-start-2 text-xs text-sky-700">1M</span>}
              </div>
            );
          })}
          <p className="text-xs text-zinc-500">{t("providerForm.mappingHint")}</p>
        </fieldset>
      )}
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={props.hideAttribution} onChange={(e) => props.onHideAttribution(e.target.checked)} />
        {t("providerForm.hideAttribution")}
      </label>
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={env.DISABLE_AUTOUPDATER === "1"} onChange={(e) => toggle("DISABLE_AUTOUPDATER", "1", e.target.checked)} />
        {t("providerForm.disableAutoUpgrade")}
      </label>
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={env.ENABLE_TOOL_SEARCH === "true"} onChange={(e) => toggle("ENABLE_TOOL_SEARCH", "true", e.target.checked)} />
        {t("providerForm.toolSearch")}
      </label>
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={env.CLAUDE_CODE_DISABLE_ARTIFACT === "1"} onChange={(e) => toggle("CLAUDE_CODE_DISABLE_ARTIFACT", "1", e.target.checked)} />
        {t("providerForm.disableArtifact")}
      </label>
      <label className="flex items-center gap-2 text-sm">
        <input
          type="checkbox" checked={env.CLAUDE_CODE_AUTO_MODE_SERVER !== undefined}
          onChange={(e) => toggle("CLAUDE_CODE_AUTO_MODE_SERVER", "0", e.target.checked)}
        />
        {t("providerForm.autoModeChecks")}
      </label>
    </div>
  );
}

function StackModels(props: { rows: StackRow[]; onRows(rows: StackRow[]): void }) {
  const { t } = useTranslation();
  const rows = props.rows.length ? props.rows : [{ model: "" }];
  const set = (i: number, r: Partial<StackRow>) => props.onRows(rows.map((x, j) => (j === i ? { ...x, ...r } : x)));
  return (
    <fieldset className="space-y-2" onBlur={() => props.onRows(normaliseStackRows(rows))}>
      <legend className="text-sm font-medium">{t("providerForm.stackModels")}</legend>
      {rows.map((r, i) => (
        <div key={i} className="grid grid-cols-[1fr_1fr_auto] items-center gap-2">
          <input className="input" aria-label={t("providerForm.requestModel")} placeholder={t("providerForm.requestModel")} value={r.model} onChange={(e) => set(i, { model: e.target.value })} />
          <input className="input" aria-label={t("providerForm.displayName")} placeholder={t("providerForm.displayName")} value={r.displayName ?? ""} onChange={(e) => set(i, { displayName: e.target.value })} />
          <label className="flex items-center gap-1 text-xs">
            <input type="checkbox" checked={!!r.oneM} onChange={(e) => set(i, { oneM: e.target.checked })} />
            1M
          </label>
        </div>
      ))}
      <button type="button" className="btn btn-sm" onClick={() => props.onRows([...rows, { model: "" }])}>{t("providerForm.addRow")}</button>
    </fieldset>
  );
}
