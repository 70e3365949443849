// Texts of this language; groups not translated yet fall back to English.
import { coreDe } from "./core/de";
import { deeplinkDe } from "../../deeplink/locales/de";
import { appsPageDe } from "../../apps/locales/de";
import { workspaceDe, openclawConfigDe, hermesMemoryDe } from "../../tools/locales/de";
import { settingsFrameDe, settingsRoutingDe, settingsNetworkDe, settingsDataDe, settingsSyncDe } from "../../settings/locales/de";
import { sessionManagerDe } from "../../sessions/locales/de";
import { providerFormDe, providerPresetDe } from "../../providers/form/locale.de";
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
  "appsPage": appsPageDe, "workspace": workspaceDe, "openclawConfig": openclawConfigDe, "hermesMemory": hermesMemoryDe,
  "settingsFrame": settingsFrameDe,
  "providerForm": providerFormDe, "providerPreset": providerPresetDe,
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
  "authCenter": authCenterDe,
  ...officialCardsDe,
};
