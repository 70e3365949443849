// Texts of this language; groups not translated yet fall back to English.
import { deeplinkZhTW } from "../../deeplink/locales/zh-TW";
import { settingsFrameZhTW, settingsRoutingZhTW, settingsNetworkZhTW, settingsDataZhTW, settingsSyncZhTW } from "../../settings/locales/zh-TW";
import { sessionManagerZhTW } from "../../sessions/locales/zh-TW";
import { usageZhTW } from "../../usage/locales/zh-TW";
export default { "deeplink": deeplinkZhTW, "settingsFrame": settingsFrameZhTW, "settingsRouting": settingsRoutingZhTW, "settingsNetwork": settingsNetworkZhTW, "settingsData": settingsDataZhTW, "settingsSync": settingsSyncZhTW };
export default { "deeplink": deeplinkZhTW, "sessionManager": sessionManagerZhTW, "usage": usageZhTW };
