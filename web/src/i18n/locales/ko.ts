// Texts of this language; groups not translated yet fall back to English.
import { deeplinkKo } from "../../deeplink/locales/ko";
import { sessionManagerKo } from "../../sessions/locales/ko";
import { usageKo } from "../../usage/locales/ko";
export default { "deeplink": deeplinkKo, "sessionManager": sessionManagerKo, "usage": usageKo };
