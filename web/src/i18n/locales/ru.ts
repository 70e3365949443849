// Texts of this language; groups not translated yet fall back to English.
import { deeplinkRu } from "../../deeplink/locales/ru";
import { sessionManagerRu } from "../../sessions/locales/ru";
import { usageRu } from "../../usage/locales/ru";
export default { "deeplink": deeplinkRu, "sessionManager": sessionManagerRu, "usage": usageRu };
