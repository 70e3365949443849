// Texts of this language; groups not translated yet fall back to English.
import { coreTr } from "./core/tr";
import { deeplinkTr } from "../../deeplink/locales/tr";
import { appsPageTr } from "../../apps/locales/tr";
import { workspaceTr, openclawConfigTr, hermesMemoryTr } from "../../tools/locales/tr";
import { settingsFrameTr, settingsRoutingTr, settingsNetworkTr, settingsDataTr, settingsSyncTr } from "../../settings/locales/tr";
import { sessionManagerTr } from "../../sessions/locales/tr";
import { providerFormTr, providerPresetTr, iconPickerTr, endpointTestTr, universalProviderTr } from "../../providers/form/locale.tr";
import { usageTr } from "../../usage/locales/tr";
import { mcpPageTr } from "../../mcp/locales/tr";
import { skillsPageTr } from "../../skills/locales/tr";
import { promptsPageTr } from "../../prompts/locales/tr";
import { pluginsPageTr } from "../../plugins/locales/tr";
import { startupTr } from "../../app/startup/locales/tr";
import { usageScriptTr } from "../../providers/usage/locales/tr";
import { authCenterTr } from "../../accounts/locales/tr";
import { officialCardsTr } from "../../providers/officialCards/locales/tr";
export default {
  ...coreTr,
  "usageScript": usageScriptTr,
  ...startupTr,
  "deeplink": deeplinkTr,
  "appsPage": appsPageTr, "workspace": workspaceTr, "openclawConfig": openclawConfigTr,
  "providerForm": providerFormTr, "providerPreset": providerPresetTr,
  "iconPicker": iconPickerTr, "endpointTest": endpointTestTr, "universalProvider": universalProviderTr,
  "sessionManager": sessionManagerTr,
  "usage": usageTr,
  "mcpPage": mcpPageTr,
  "skillsPage": skillsPageTr,
  "pluginsPage": pluginsPageTr,
  "authCenter": authCenterTr,
  "settings": { ...coreTr.settings, "frame": settingsFrameTr, "network": settingsNetworkTr, "data": settingsDataTr, "sync": settingsSyncTr },
  "hermes": { ...coreTr.hermes, "memory": hermesMemoryTr },
  "proxy": settingsRoutingTr,
  "prompts": promptsPageTr,
  ...officialCardsTr,
};
