// Texts of this language; groups not translated yet fall back to English.
import { coreZhTW } from "./core/zh-TW";
import { deeplinkZhTW } from "../../deeplink/locales/zh-TW";
import { appsPageZhTW } from "../../apps/locales/zh-TW";
import { workspaceZhTW, openclawConfigZhTW, hermesMemoryZhTW } from "../../tools/locales/zh-TW";
import { settingsFrameZhTW, settingsRoutingZhTW, settingsNetworkZhTW, settingsDataZhTW, settingsSyncZhTW } from "../../settings/locales/zh-TW";
import { sessionManagerZhTW } from "../../sessions/locales/zh-TW";
import { providerFormZhTW, providerPresetZhTW, iconPickerZhTW, endpointTestZhTW, universalProviderZhTW } from "../../providers/form/locale.zh-TW";
import { usageZhTW } from "../../usage/locales/zh-TW";
import { mcpPageZhTW } from "../../mcp/locales/zh-TW";
import { skillsPageZhTW } from "../../skills/locales/zh-TW";
import { promptsPageZhTW } from "../../prompts/locales/zh-TW";
import { pluginsPageZhTW } from "../../plugins/locales/zh-TW";
import { startupZhTW } from "../../app/startup/locales/zh-TW";
import { usageScriptZhTW } from "../../providers/usage/locales/zh-TW";
import { authCenterZhTW } from "../../accounts/locales/zh-TW";
import { officialCardsZhTW } from "../../providers/officialCards/locales/zh-TW";
export default {
  ...coreZhTW,
  "usageScript": usageScriptZhTW,
  ...startupZhTW,
  "deeplink": deeplinkZhTW,
  "appsPage": appsPageZhTW, "workspace": workspaceZhTW, "openclawConfig": openclawConfigZhTW,
  "providerForm": providerFormZhTW, "providerPreset": providerPresetZhTW,
  "iconPicker": iconPickerZhTW, "endpointTest": endpointTestZhTW, "universalProvider": universalProviderZhTW,
  "sessionManager": sessionManagerZhTW,
  "usage": usageZhTW,
  "mcpPage": mcpPageZhTW,
  "skillsPage": skillsPageZhTW,
  "pluginsPage": pluginsPageZhTW,
  "authCenter": authCenterZhTW,
  "settings": { ...coreZhTW.settings, "frame": settingsFrameZhTW, "network": settingsNetworkZhTW, "data": settingsDataZhTW, "sync": settingsSyncZhTW },
  "hermes": { ...coreZhTW.hermes, "memory": hermesMemoryZhTW },
  "proxy": settingsRoutingZhTW,
  "prompts": promptsPageZhTW,
  ...officialCardsZhTW,
};
