// Texts of this language; groups not translated yet fall back to English.
import { deeplinkTr } from "../../deeplink/locales/tr";
import { settingsFrameTr, settingsRoutingTr, settingsNetworkTr, settingsDataTr, settingsSyncTr } from "../../settings/locales/tr";
import { sessionManagerTr } from "../../sessions/locales/tr";
import { usageTr } from "../../usage/locales/tr";
export default { "deeplink": deeplinkTr, "settingsFrame": settingsFrameTr, "settingsRouting": settingsRoutingTr, "settingsNetwork": settingsNetworkTr, "settingsData": settingsDataTr, "settingsSync": settingsSyncTr };
export default { "deeplink": deeplinkTr, "sessionManager": sessionManagerTr, "usage": usageTr };
