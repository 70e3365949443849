// Texts of this language; groups not translated yet fall back to English.
import { deeplinkKo } from "../../deeplink/locales/ko";
import { settingsFrameKo, settingsRoutingKo, settingsNetworkKo, settingsDataKo, settingsSyncKo } from "../../settings/locales/ko";
export default { "deeplink": deeplinkKo, "settingsFrame": settingsFrameKo, "settingsRouting": settingsRoutingKo, "settingsNetwork": settingsNetworkKo, "settingsData": settingsDataKo, "settingsSync": settingsSyncKo };
