// Texts of this language; groups not translated yet fall back to English.
import { deeplinkDe } from "../../deeplink/locales/de";
export default { "deeplink": deeplinkDe };
