// The Claude Desktop section: connection mode, direct-mode model ids, or mapping rows.
import { useTranslation } from "react-i18next";
import { DESKTOP_ROLES, type DesktopRouteRow } from "./claudeDesktop";
import { Field } from "./Field";

export function ClaudeDesktopSection(props: {
  mode: "direct" | "proxy";
  onMode(m: "direct" | "proxy"): void;
  env: Record<string, unknown>;
  onEnv(env: Record<string, unknown>): void;
  rows: DesktopRouteRow[];
  onRows(rows: DesktopRouteRow[]): void;
}) {
  const { t } = useTranslation();
  const rows = props.rows.length ? props.rows : [{ routeId: "", model: "" }];
  const set = (i: number, r: Partial<DesktopRouteRow>) => props.onRows(rows.map((x, j) => (j === i ? { ...x, ...r } : x)));
  return (
    <div className="space-y-3">
      <Field label={t("providerForm.desktop.mode")}>
        <select className="input" value={props.mode} onChange={(e) => props.onMode(e.target.value as "direct" | "proxy")}>
          <option value="direct">{t("providerForm.desktop.direct")}</option>
          <option value="proxy">{t("providerForm.desktop.mapping")}</option>
        </select>
      </Field>
      {props.mode === "direct" ? (
        <fieldset className="space-y-2">
          <legend className="text-sm font-medium">{t("providerForm.desktop.modelList")}</legend>
          {DESKTOP_ROLES.slice(0, 3).map((r) => (
            <input
              key={r.role} className="input w-full" aria-label={r.role} placeholder={r.id}
              value={typeof props.env[r.env] === "string" ? (props.env[r.env] as string) : ""}
              onChange={(e) => {
                const env = { ...props.env };
                if (e.target.value.trim() === "") delete env[r.env];
                else env[r.env] = e.target.value;
                props.onEnv(env);
              }}
            />
          ))}
        </fieldset>
      ) : (
        <fieldset className="space-y-2">
          <legend className="text-sm font-medium">{t("providerForm.desktop.mapping")}</legend>
          {rows.map((r, i) => (
            <div key={i} className="grid grid-cols-[9rem_1fr_1fr_auto] items-center gap-2">
              <select className="input" aria-label={t("providerForm.desktop.role")} value={r.routeId} onChange={(e) => set(i, { routeId: e.target.value })}>
                <option value="">—</option>
                {DESKTOP_ROLES.map((d) => <option key={d.id} value={d.id}>{d.role}</option>)}
              </select>
              <input className="input" aria-label={t("providerForm.desktop.requested")} placeholder={t("providerForm.desktop.requested")} value={r.model} onChange={(e) => set(i, { model: e.target.value })} />
              <input className="input" aria-label={t("providerForm.desktop.menuName")} placeholder={t("providerForm.desktop.menuName")} value={r.label ?? ""} onChange={(e) => set(i, { label: e.target.value })} />
              <label className="flex items-center gap-1 text-xs">
                <input type="checkbox" checked={!!r.oneM} onChange={(e) => set(i, { oneM: e.target.checked })} />
                {t("providerForm.desktop.declare1m")}
              </label>
            </div>
          ))}
          <button type="button" className="btn btn-sm" onClick={() => props.onRows([...rows, { routeId: "", model: "" }])}>{t("providerForm.addRow")}</button>
        </fieldset>
      )}
    </div>
  );
}
