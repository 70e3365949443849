// Texts of this language; groups not translated yet fall back to English.
import { deeplinkDe } from "../../deeplink/locales/de";
import { mcpPageDe } from "../../mcp/locales/de";
import { skillsPageDe } from "../../skills/locales/de";
import { promptsPageDe } from "../../prompts/locales/de";
import { pluginsPageDe } from "../../plugins/locales/de";
export default { "deeplink": deeplinkDe, "mcpPage": mcpPageDe, "skillsPage": skillsPageDe, "promptsPage": promptsPageDe, "pluginsPage": pluginsPageDe };
