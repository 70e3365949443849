// Texts of this language; groups not translated yet fall back to English.
import { deeplinkJa } from "../../deeplink/locales/ja";
import { settingsFrameJa, settingsRoutingJa, settingsNetworkJa, settingsDataJa, settingsSyncJa } from "../../settings/locales/ja";
export default { "deeplink": deeplinkJa, "settingsFrame": settingsFrameJa, "settingsRouting": settingsRoutingJa, "settingsNetwork": settingsNetworkJa, "settingsData": settingsDataJa, "settingsSync": settingsSyncJa };
