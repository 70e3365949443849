#include "services/qoder_edition.hpp"

#include "core/log.hpp"
#include "models/app_type.hpp"
#include "services/app_context.hpp"
#include "services/prompts/prompt_service.hpp"
#include "services/skills/store.hpp"
#include "services/skills/sync.hpp"
#include "tools/qoder/mcp.hpp"

namespace tallowby::services {

namespace {
constexpr std::string_view kTarget = "tallowby_lib::commands::settings";
}

void sync_qoder_edition_switch(const AppContext& ctx) {
  if (auto st = tools::qoder::sync_mcp_servers_to_qoder(ctx.db); !st) {
    TLOG_WARN(kTarget, "切换 Qoder 版本后写入 MCP 失败: {}", st.error().display());
  }
  if (auto st = skills::project_tool_skills(skills::skill_env(ctx), models::AppType::Qoder); !st) {
    TLOG_WARN(kTarget, "切换 Qoder 版本后写入 Skills 失败: {}", st.error().display());
  }
  const prompts::PromptDeps deps{.db = ctx.db, .sync_lock = ctx.sync_lock.get()};
  if (auto st = prompts::project_enabled_prompt(deps, models::AppType::Qoder); !st) {
    TLOG_WARN(kTarget, "切换 Qoder 版本后写入提示词失败: {}", st.error().display());
  }
}

}  // namespace tallowby::services
