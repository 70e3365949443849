// Texts of this language; groups not translated yet fall back to English.
import { coreDe } from "./core/de";
import { deeplinkDe } from "../../deeplink/locales/de";
import { appsPageDe } from "../../apps/locales/de";
import { workspaceDe, openclawConfigDe, hermesMemoryDe } from "../../tools/locales/de";
import { settingsFrameDe, settingsRoutingDe, settingsNetworkDe, settingsDataDe, settingsSyncDe } from "../../settings/locales/de";
import { sessionManagerDe } from "../../sessions/locales/de";
import { providerFormDe, providerPresetDe, iconPickerDe, endpointTestDe, universalProviderDe } from "../../providers/form/locale.de";
import { usageDe } from "../../usage/locales/de";
import { mcpPageDe } from "../../mcp/locales/de";
import { skillsPageDe } from "../../skills/locales/de";
import { promptsPageDe } from "../../prompts/locales/de";
import { pluginsPageDe } from "../../plugins/locales/de";
import { startupDe } from "../../app/startup/locales/de";
import { usageScriptDe } from "../../providers/usage/locales/de";
import { authCenterDe } from "../../accounts/locales/de";
import { officialCardsDe } from "../../providers/officialCards/locales/de";
export default {
  ...coreDe,
  "usageScript": usageScriptDe,
  ...startupDe,
  "deeplink": deeplinkDe,
  "appsPage": appsPageDe, "workspace": workspaceDe, "openclawConfig": openclawConfigDe,
  "providerForm": providerFormDe, "providerPreset": providerPresetDe,
  "iconPicker": iconPickerDe, "endpointTest": endpointTestDe, "universalProvider": universalProviderDe,
  "sessionManager": sessionManagerDe,
  "usage": usageDe,
  "mcpPage": mcpPageDe,
  "skillsPage": skillsPageDe,
  "pluginsPage": pluginsPageDe,
  "authCenter": authCenterDe,
  "settings": { ...coreDe.settings, "frame": settingsFrameDe, "network": settingsNetworkDe, "data": settingsDataDe, "sync": settingsSyncDe },
  "hermes": { ...coreDe.hermes, "memory": hermesMemoryDe },
  "proxy": settingsRoutingDe,
  "prompts": promptsPageDe,
  ...officialCardsDe,
};
