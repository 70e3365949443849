// Texts of this language; groups not translated yet fall back to English.
import { coreKo } from "./core/ko";
import { deeplinkKo } from "../../deeplink/locales/ko";
import { appsPageKo } from "../../apps/locales/ko";
import { workspaceKo, openclawConfigKo, hermesMemoryKo } from "../../tools/locales/ko";
import { settingsFrameKo, settingsRoutingKo, settingsNetworkKo, settingsDataKo, settingsSyncKo } from "../../settings/locales/ko";
import { sessionManagerKo } from "../../sessions/locales/ko";
import { providerFormKo, providerPresetKo, iconPickerKo, endpointTestKo, universalProviderKo } from "../../providers/form/locale.ko";
import { usageKo } from "../../usage/locales/ko";
import { mcpPageKo } from "../../mcp/locales/ko";
import { skillsPageKo } from "../../skills/locales/ko";
import { promptsPageKo } from "../../prompts/locales/ko";
import { pluginsPageKo } from "../../plugins/locales/ko";
import { startupKo } from "../../app/startup/locales/ko";
import { usageScriptKo } from "../../providers/usage/locales/ko";
import { authCenterKo } from "../../accounts/locales/ko";
import { officialCardsKo } from "../../providers/officialCards/locales/ko";
export default {
  ...coreKo,
  "usageScript": usageScriptKo,
  ...startupKo,
  "deeplink": deeplinkKo,
  "appsPage": appsPageKo, "workspace": workspaceKo, "openclawConfig": openclawConfigKo,
  "providerForm": providerFormKo, "providerPreset": providerPresetKo,
  "iconPicker": iconPickerKo, "endpointTest": endpointTestKo, "universalProvider": universalProviderKo,
  "sessionManager": sessionManagerKo,
  "usage": usageKo,
  "mcpPage": mcpPageKo,
  "skillsPage": skillsPageKo,
  "pluginsPage": pluginsPageKo,
  "authCenter": authCenterKo,
  "settings": { ...coreKo.settings, "frame": settingsFrameKo, "network": settingsNetworkKo, "data": settingsDataKo, "sync": settingsSyncKo },
  "hermes": { ...coreKo.hermes, "memory": hermesMemoryKo },
  "proxy": settingsRoutingKo,
  "prompts": promptsPageKo,
  ...officialCardsKo,
};
