// The banner above every OpenClaw tool view that lists the warnings of its configuration file.
import { useQuery } from "@tanstack/react-query";
import { useTranslation } from "react-i18next";
import { invoke } from "../shell/bridge";

// The OpenClaw sections' query keys, each read kept 30 s.
export const oc = {
  env: ["openclaw", "env"] as const,
  tools: ["openclaw", "tools"] as const,
  agents: ["openclaw", "agentsDefaults"] as const,
  health: ["openclaw", "health"] as const,
};
export const STALE = 30_000;

const WARNING_CODES = ["invalid_tools_profile", "legacy_agents_timeout", "stringified_env_vars", "stringified_env_shell_env", "config_parse_failed"];

export function OpenClawWarnings() {
  const { t } = useTranslation();
  const q = useQuery({ queryKey: oc.health, queryFn: () => invoke<{ code: string; message: string; path?: string | null }[]>("scan_openclaw_config_health"), staleTime: STALE, retry: false });
  const list = Array.isArray(q.data) ? q.data : [];
  if (list.length === 0) return null;
  return (
    <div role="alert" className="notice notice-warning mx-4 mt-2 text-sm" data-testid="openclaw-warnings">
      <p className="font-medium">{t("openclawConfig.warningsTitle")}</p>
      <ul className="list-disc pl-5">
        {list.map((w, i) => (
          <li key={i}>
            {WARNING_CODES.includes(w.code) ? t(`openclawConfig.warning.${w.code}`) : w.message}
            {w.path ? ` (${w.path})` : ""}
          </li>
        ))}
      </ul>
    </div>
  );
}
