// Texts of this language; groups not translated yet fall back to English.
import { deeplinkDe } from "../../deeplink/locales/de";
import { sessionManagerDe } from "../../sessions/locales/de";
import { usageDe } from "../../usage/locales/de";
export default { "deeplink": deeplinkDe, "sessionManager": sessionManagerDe, "usage": usageDe };
