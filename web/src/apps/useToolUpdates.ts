// The "Apps" dot of the sidebar: whether any shown tool can be updated, from the shared tool
// state. When the settings ask for it, the tools are checked once at start.
import { useEffect, useMemo } from "react";
import { useTranslation } from "react-i18next";
import { useSettings } from "../lib/api/queries";
import { qoderEdition } from "../providers/form/configFields";
import { isUpdatable, shownTools } from "./logic";
import { startupCheck, useToolsState } from "./store";

export function useToolUpdates(): boolean {
  const settings = useSettings();
  const { i18n } = useTranslation();
  const edition = qoderEdition(settings.data, i18n.language);
  const tools = useMemo(() => shownTools(edition), [edition]);
  const on = settings.data?.checkToolUpdatesOnStartup === true;
  useEffect(() => {
    if (on) startupCheck(tools);
  }, [on, tools]);
  const s = useToolsState();
  return tools.some((tool) => isUpdatable(tool, s.versions[tool], { busy: !!s.busy[tool], report: s.reports[tool], edition }));
}
