// Texts of this language; groups not translated yet fall back to English.
import { deeplinkTr } from "../../deeplink/locales/tr";
import { sessionManagerTr } from "../../sessions/locales/tr";
import { usageTr } from "../../usage/locales/tr";
export default { "deeplink": deeplinkTr, "sessionManager": sessionManagerTr, "usage": usageTr };
