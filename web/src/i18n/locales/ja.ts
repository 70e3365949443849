// Texts of this language; groups not translated yet fall back to English.
import { coreJa } from "./core/ja";
import { deeplinkJa } from "../../deeplink/locales/ja";
import { settingsFrameJa, settingsRoutingJa, settingsNetworkJa, settingsDataJa, settingsSyncJa } from "../../settings/locales/ja";
import { sessionManagerJa } from "../../sessions/locales/ja";
import { usageJa } from "../../usage/locales/ja";
import { mcpPageJa } from "../../mcp/locales/ja";
import { skillsPageJa } from "../../skills/locales/ja";
import { promptsPageJa } from "../../prompts/locales/ja";
import { pluginsPageJa } from "../../plugins/locales/ja";
export default {
  ...coreJa,
  "deeplink": deeplinkJa,
  "settingsFrame": settingsFrameJa,
  "settingsRouting": settingsRoutingJa,
  "settingsNetwork": settingsNetworkJa,
  "settingsData": settingsDataJa,
  "settingsSync": settingsSyncJa,
  "sessionManager": sessionManagerJa,
  "usage": usageJa,
  "mcpPage": mcpPageJa,
  "skillsPage": skillsPageJa,
  "promptsPage": promptsPageJa,
  "pluginsPage": pluginsPageJa,
};
