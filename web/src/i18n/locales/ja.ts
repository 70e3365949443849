// Texts of this language; groups not translated yet fall back to English.
import { deeplinkJa } from "../../deeplink/locales/ja";
import { mcpPageJa } from "../../mcp/locales/ja";
import { skillsPageJa } from "../../skills/locales/ja";
import { promptsPageJa } from "../../prompts/locales/ja";
import { pluginsPageJa } from "../../plugins/locales/ja";
export default { "deeplink": deeplinkJa, "mcpPage": mcpPageJa, "skillsPage": skillsPageJa, "promptsPage": promptsPageJa, "pluginsPage": pluginsPageJa };
