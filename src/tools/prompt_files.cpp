#include "tools/prompt_files.hpp"

#include "core/paths.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/claude_code/paths.hpp"
#include "tools/codebuddy/codebuddy_config.hpp"
#include "tools/codex/files.hpp"
#include "tools/copilot/providers_file.hpp"
#include "tools/dsh/files.hpp"
#include "tools/gemini/gemini_config.hpp"
#include "tools/grok/config.hpp"
#include "tools/hermes/hermes_config.hpp"
#include "tools/kimi/kimi_config.hpp"
#include "tools/mcode/mcode_config.hpp"
#include "tools/omp/omp_config.hpp"
#include "tools/openclaw/openclaw_config.hpp"
#include "tools/opencode/opencode_config.hpp"
#include "tools/pi/pi_config.hpp"
#include "tools/qoder/qoder_settings.hpp"
#include "tools/workbuddy/workbuddy_config.hpp"
#include "tools/zcode/zcode_config.hpp"

namespace tallowby::tools {

namespace fs = std::filesystem;
using models::AppType;

namespace {

constexpr std::size_t kMcodePromptLimit = 32768;

std::optional<fs::path> dir_override(AppType app) { return settings::config_dir_override(app); }

}  // namespace

fs::path parent_or_home_dir(const fs::path& path, std::string_view fallback) {
  if (path.has_parent_path()) {
    return path.parent_path();
  }
  return core::get_home_dir() / fallback;
}

Result<fs::path> prompt_file_path(AppType app) {
  const fs::path home = core::get_home_dir();
  switch (app) {
    case AppType::Claude:
      return parent_or_home_dir(claude_code::claude_settings_path(home), ".claude") / "CLAUDE.md";
    case AppType::ClaudeDesktop:
      break;
    case AppType::Codex: {
      const fs::path dir = codex::codex_config_dir(home, dir_override(app));
      return parent_or_home_dir(codex::codex_auth_path(dir), ".codex") / "AGENTS.md";
    }
    case AppType::Gemini:
      return gemini::gemini_config_dir(home) / "GEMINI.md";
    case AppType::GrokBuild:
      return grok::grok_config_dir(dir_override(app), home) / "AGENTS.md";
    case AppType::OpenCode:
      return opencode::config_dir(home, dir_override(app)) / "AGENTS.md";
    case AppType::OpenClaw:
      return openclaw::openclaw_dir(home, dir_override(app)) / "AGENTS.md";
    case AppType::Hermes:
      return hermes::get_hermes_home() / "SOUL.md";
    case AppType::Pi:
      return TRY(pi::pi_agent_dir()) / "AGENTS.md";
    case AppType::Mcode:
      return mcode::mcode_data_dir() / "AGENTS.md";
    case AppType::Kimi:
      return kimi::kimi_code_home(home, dir_override(app)) / "AGENTS.md";
    case AppType::Dsh:
      return dsh::get_dsh_home() / "AGENTS.md";
    case AppType::Agy: {
      const fs::path root = antigravity::agy_config_dir(
          antigravity::normalize_agy_config_dir_override(dir_override(app)), home);
      return antigravity::agy_cli_config_path(root) / "AGENTS.md";
    }
    case AppType::Omp:
      return TRY(omp::get_omp_config_dir()) / "AGENTS.md";
    case AppType::Copilot: {
      std::optional<std::string> override_text;
      if (auto dir = dir_override(app)) {
        override_text = dir->string();
      }
      return copilot::copilot_home(home, override_text) / "copilot-instructions.md";
    }
    case AppType::WorkBuddy:
      return workbuddy::workbuddy_config_dir() / "MEMORY.md";
    case AppType::Codebuddy:
      return codebuddy::codebuddy_config_dir(home) / "CODEBUDDY.md";
    case AppType::ZCode:
      return zcode::get_zcode_dir() / "AGENTS.md";
    case AppType::Qoder:
      return qoder::qoder_config_dir(qoder::is_qoder_cn()) / "AGENTS.md";
  }
  return fail(AppError::localized("app.prompts_unsupported", "当前应用暂不支持 Prompts",
                                  "This app does not support Prompts"));
}

Status validate_prompt_content(AppType app, std::string_view content) {
  if (app == AppType::Mcode && content.size() > kMcodePromptLimit) {
    return fail(AppError::invalid_input("MCode global instructions must not exceed 32 KiB"));
  }
  return {};
}

}  // namespace tallowby::tools
