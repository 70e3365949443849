// Texts of this language; groups not translated yet fall back to English.
import { deeplinkJa } from "../../deeplink/locales/ja";
import { settingsFrameJa, settingsRoutingJa, settingsNetworkJa, settingsDataJa, settingsSyncJa } from "../../settings/locales/ja";
import { sessionManagerJa } from "../../sessions/locales/ja";
import { usageJa } from "../../usage/locales/ja";
export default { "deeplink": deeplinkJa, "settingsFrame": settingsFrameJa, "settingsRouting": settingsRoutingJa, "settingsNetwork": settingsNetworkJa, "settingsData": settingsDataJa, "settingsSync": settingsSyncJa };
export default { "deeplink": deeplinkJa, "sessionManager": sessionManagerJa, "usage": usageJa };
