// Texts of this language; groups not translated yet fall back to English.
import { coreKo } from "./core/ko";
import { deeplinkKo } from "../../deeplink/locales/ko";
import { settingsFrameKo, settingsRoutingKo, settingsNetworkKo, settingsDataKo, settingsSyncKo } from "../../settings/locales/ko";
import { sessionManagerKo } from "../../sessions/locales/ko";
import { usageKo } from "../../usage/locales/ko";
import { mcpPageKo } from "../../mcp/locales/ko";
import { skillsPageKo } from "../../skills/locales/ko";
import { promptsPageKo } from "../../prompts/locales/ko";
import { pluginsPageKo } from "../../plugins/locales/ko";
export default {
  ...coreKo,
  "deeplink": deeplinkKo,
  "settingsFrame": settingsFrameKo,
  "settingsRouting": settingsRoutingKo,
  "settingsNetwork": settingsNetworkKo,
  "settingsData": settingsDataKo,
  "settingsSync": settingsSyncKo,
  "sessionManager": sessionManagerKo,
  "usage": usageKo,
  "mcpPage": mcpPageKo,
  "skillsPage": skillsPageKo,
  "promptsPage": promptsPageKo,
  "pluginsPage": pluginsPageKo,
};
