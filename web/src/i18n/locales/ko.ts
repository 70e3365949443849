// Texts of this language; groups not translated yet fall back to English.
import { deeplinkKo } from "../../deeplink/locales/ko";
import { mcpPageKo } from "../../mcp/locales/ko";
import { skillsPageKo } from "../../skills/locales/ko";
import { promptsPageKo } from "../../prompts/locales/ko";
import { pluginsPageKo } from "../../plugins/locales/ko";
export default { "deeplink": deeplinkKo, "mcpPage": mcpPageKo, "skillsPage": skillsPageKo, "promptsPage": promptsPageKo, "pluginsPage": pluginsPageKo };
