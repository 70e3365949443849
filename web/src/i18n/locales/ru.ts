// Texts of this language; groups not translated yet fall back to English.
import { deeplinkRu } from "../../deeplink/locales/ru";
import { mcpPageRu } from "../../mcp/locales/ru";
import { skillsPageRu } from "../../skills/locales/ru";
import { promptsPageRu } from "../../prompts/locales/ru";
import { pluginsPageRu } from "../../plugins/locales/ru";
export default { "deeplink": deeplinkRu, "mcpPage": mcpPageRu, "skillsPage": skillsPageRu, "promptsPage": promptsPageRu, "pluginsPage": pluginsPageRu };
