// Texts of this language; groups not translated yet fall back to English.
import { coreRu } from "./core/ru";
import { deeplinkRu } from "../../deeplink/locales/ru";
import { appsPageRu } from "../../apps/locales/ru";
import { workspaceRu, openclawConfigRu, hermesMemoryRu } from "../../tools/locales/ru";
import { settingsFrameRu, settingsRoutingRu, settingsNetworkRu, settingsDataRu, settingsSyncRu } from "../../settings/locales/ru";
import { sessionManagerRu } from "../../sessions/locales/ru";
import { providerFormRu, providerPresetRu, iconPickerRu, endpointTestRu, universalProviderRu } from "../../providers/form/locale.ru";
import { usageRu } from "../../usage/locales/ru";
import { mcpPageRu } from "../../mcp/locales/ru";
import { skillsPageRu } from "../../skills/locales/ru";
import { promptsPageRu } from "../../prompts/locales/ru";
import { pluginsPageRu } from "../../plugins/locales/ru";
import { startupRu } from "../../app/startup/locales/ru";
import { usageScriptRu } from "../../providers/usage/locales/ru";
import { authCenterRu } from "../../accounts/locales/ru";
import { officialCardsRu } from "../../providers/officialCards/locales/ru";
export default {
  ...coreRu,
  "usageScript": usageScriptRu,
  ...startupRu,
  "deeplink": deeplinkRu,
  "appsPage": appsPageRu, "workspace": workspaceRu, "openclawConfig": openclawConfigRu,
  "providerForm": providerFormRu, "providerPreset": providerPresetRu,
  "iconPicker": iconPickerRu, "endpointTest": endpointTestRu, "universalProvider": universalProviderRu,
  "sessionManager": sessionManagerRu,
  "usage": usageRu,
  "mcpPage": mcpPageRu,
  "skillsPage": skillsPageRu,
  "pluginsPage": pluginsPageRu,
  "authCenter": authCenterRu,
  "settings": { ...coreRu.settings, "frame": settingsFrameRu, "network": settingsNetworkRu, "data": settingsDataRu, "sync": settingsSyncRu },
  "hermes": { ...coreRu.hermes, "memory": hermesMemoryRu },
  "proxy": settingsRoutingRu,
  "prompts": promptsPageRu,
  ...officialCardsRu,
};
