// Texts of this language; groups not translated yet fall back to English.
import { coreTr } from "./core/tr";
import { deeplinkTr } from "../../deeplink/locales/tr";
import { settingsFrameTr, settingsRoutingTr, settingsNetworkTr, settingsDataTr, settingsSyncTr } from "../../settings/locales/tr";
import { sessionManagerTr } from "../../sessions/locales/tr";
import { usageTr } from "../../usage/locales/tr";
import { mcpPageTr } from "../../mcp/locales/tr";
import { skillsPageTr } from "../../skills/locales/tr";
import { promptsPageTr } from "../../prompts/locales/tr";
import { pluginsPageTr } from "../../plugins/locales/tr";
export default {
  ...coreTr,
  "deeplink": deeplinkTr,
  "settingsFrame": settingsFrameTr,
  "settingsRouting": settingsRoutingTr,
  "settingsNetwork": settingsNetworkTr,
  "settingsData": settingsDataTr,
  "settingsSync": settingsSyncTr,
  "sessionManager": sessionManagerTr,
  "usage": usageTr,
  "mcpPage": mcpPageTr,
  "skillsPage": skillsPageTr,
  "promptsPage": promptsPageTr,
  "pluginsPage": pluginsPageTr,
};
