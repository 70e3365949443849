// Texts of this language; groups not translated yet fall back to English.
import { coreDe } from "./core/de";
import { deeplinkDe } from "../../deeplink/locales/de";
import { settingsFrameDe, settingsRoutingDe, settingsNetworkDe, settingsDataDe, settingsSyncDe } from "../../settings/locales/de";
import { sessionManagerDe } from "../../sessions/locales/de";
import { usageDe } from "../../usage/locales/de";
import { mcpPageDe } from "../../mcp/locales/de";
import { skillsPageDe } from "../../skills/locales/de";
import { promptsPageDe } from "../../prompts/locales/de";
import { pluginsPageDe } from "../../plugins/locales/de";
export default {
  ...coreDe,
  "deeplink": deeplinkDe,
  "settingsFrame": settingsFrameDe,
  "settingsRouting": settingsRoutingDe,
  "settingsNetwork": settingsNetworkDe,
  "settingsData": settingsDataDe,
  "settingsSync": settingsSyncDe,
  "sessionManager": sessionManagerDe,
  "usage": usageDe,
  "mcpPage": mcpPageDe,
  "skillsPage": skillsPageDe,
  "promptsPage": promptsPageDe,
  "pluginsPage": pluginsPageDe,
};
