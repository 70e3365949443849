// Texts of this language; groups not translated yet fall back to English.
import { coreRu } from "./core/ru";
import { deeplinkRu } from "../../deeplink/locales/ru";
import { settingsFrameRu, settingsRoutingRu, settingsNetworkRu, settingsDataRu, settingsSyncRu } from "../../settings/locales/ru";
import { sessionManagerRu } from "../../sessions/locales/ru";
import { usageRu } from "../../usage/locales/ru";
import { mcpPageRu } from "../../mcp/locales/ru";
import { skillsPageRu } from "../../skills/locales/ru";
import { promptsPageRu } from "../../prompts/locales/ru";
import { pluginsPageRu } from "../../plugins/locales/ru";
export default {
  ...coreRu,
  "deeplink": deeplinkRu,
  "settingsFrame": settingsFrameRu,
  "settingsRouting": settingsRoutingRu,
  "settingsNetwork": settingsNetworkRu,
  "settingsData": settingsDataRu,
  "settingsSync": settingsSyncRu,
  "sessionManager": sessionManagerRu,
  "usage": usageRu,
  "mcpPage": mcpPageRu,
  "skillsPage": skillsPageRu,
  "promptsPage": promptsPageRu,
  "pluginsPage": pluginsPageRu,
};
