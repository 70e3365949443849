// Texts of this language; groups not translated yet fall back to English.
import { coreJa } from "./core/ja";
import { deeplinkJa } from "../../deeplink/locales/ja";
import { appsPageJa } from "../../apps/locales/ja";
import { workspaceJa, openclawConfigJa, hermesMemoryJa } from "../../tools/locales/ja";
import { settingsFrameJa, settingsRoutingJa, settingsNetworkJa, settingsDataJa, settingsSyncJa } from "../../settings/locales/ja";
import { sessionManagerJa } from "../../sessions/locales/ja";
import { providerFormJa, providerPresetJa, iconPickerJa, endpointTestJa, universalProviderJa } from "../../providers/form/locale.ja";
import { usageJa } from "../../usage/locales/ja";
import { mcpPageJa } from "../../mcp/locales/ja";
import { skillsPageJa } from "../../skills/locales/ja";
import { promptsPageJa } from "../../prompts/locales/ja";
import { pluginsPageJa } from "../../plugins/locales/ja";
import { startupJa } from "../../app/startup/locales/ja";
import { usageScriptJa } from "../../providers/usage/locales/ja";
import { authCenterJa } from "../../accounts/locales/ja";
import { officialCardsJa } from "../../providers/officialCards/locales/ja";
export default {
  ...coreJa,
  "usageScript": usageScriptJa,
  ...startupJa,
  "deeplink": deeplinkJa,
  "appsPage": appsPageJa, "workspace": workspaceJa, "openclawConfig": openclawConfigJa,
  "providerForm": providerFormJa, "providerPreset": providerPresetJa,
  "iconPicker": iconPickerJa, "endpointTest": endpointTestJa, "universalProvider": universalProviderJa,
  "sessionManager": sessionManagerJa,
  "usage": usageJa,
  "mcpPage": mcpPageJa,
  "skillsPage": skillsPageJa,
  "pluginsPage": pluginsPageJa,
  "authCenter": authCenterJa,
  "settings": { ...coreJa.settings, "frame": settingsFrameJa, "network": settingsNetworkJa, "data": settingsDataJa, "sync": settingsSyncJa },
  "hermes": { ...coreJa.hermes, "memory": hermesMemoryJa },
  "proxy": settingsRoutingJa,
  "prompts": promptsPageJa,
  ...officialCardsJa,
};
