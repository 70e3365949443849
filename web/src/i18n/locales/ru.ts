// Texts of this language; groups not translated yet fall back to English.
import { deeplinkRu } from "../../deeplink/locales/ru";
export default { "deeplink": deeplinkRu };
