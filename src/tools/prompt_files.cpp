/*
 * Maps each tool to the file that holds its global instructions. The lookup asks the tool's own
 * configuration module for a folder, passing on the user's folder override where that module takes
 * one as an argument, and appends the file name the tool expects. WorkBuddy needs an extra step
 * that reads the desktop application's account record to pick a folder per account. Content is
 * checked separately: looking up a path does not validate what will be written there, so a caller
 * has to ask for both.
 */
#include "tools/prompt_files.hpp"

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "platform/xdg.hpp"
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

// 32 * 1024, counted in bytes and not in characters.
constexpr std::size_t kMcodePromptLimit = 32768;

std::optional<fs::path> dir_override(AppType app) { return settings::config_dir_override(app); }

// A member usable as one folder name: a trimmed non-empty string or a number's decimal text,
// holding no path separator and not "..".
std::optional<std::string> folder_name_member(const json::Value& object, std::string_view key) {
  const json::Value* v = json::find_member(object, key);
  std::string text;
  // Identifiers may be stored as text or as a number: " 42 " and 42 both give "42". A fraction, a
  // boolean or null gives nothing.
  if (v != nullptr && v->is_string()) {
    text = std::string(core::trim_white_space(v->get<std::string>()));
  } else if (v != nullptr && v->is_number_integer()) {
    text = json::dump_compact(*v);
  } else {
    return std::nullopt;
  }
  // The text becomes part of a path, so a separator in it would turn one folder name into several
  // components and lead elsewhere.
  if (text.empty() || text == ".." || text.find_first_of("/\\") != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

fs::path workbuddy_desktop_data_dir() {
  return platform::data_home() / "CodeBuddyExtension" / "Data" / "Public";
}

fs::path workbuddy_prompt_dir(const fs::path& config_dir, const fs::path& desktop_data_dir) {
  std::error_code ec;
  // The marker is tested before the account record is read, because a record left behind after a
  // sign-out would otherwise still select that account's folder. An error during the test counts
  // as no marker.
  if (fs::exists(desktop_data_dir / "workbuddy-desktop.info.logged-out", ec)) {
    return config_dir;
  }
  auto bytes = core::fs::read_file_bytes(desktop_data_dir / "workbuddy-desktop.info");
  if (!bytes) {
    return config_dir;
  }
  auto info = json::parse(*bytes);
  // `account` points into `info`, so `info` has to live as long as the pointer is used. A failed
  // parse gives a null pointer and ends in the fallback below.
  const json::Value* account = info ? json::find_member(*info, "account") : nullptr;
  if (account == nullptr || !account->is_object()) {
    return config_dir;
  }
  auto uid = folder_name_member(*account, "uid");
  if (!uid) {
    return config_dir;
  }
  // Unlike the uid, a missing or unusable enterprise id does not end the search. A uid of 42
  // without one gives "user-42-personal".
  const std::string enterprise = folder_name_member(*account, "enterpriseId").value_or("personal");
  return config_dir / ("user-" + *uid + "-" + enterprise);
}

fs::path parent_or_home_dir(const fs::path& path, std::string_view fallback) {
  // "/home/u/.claude/settings.json" gives "/home/u/.claude"; a bare "settings.json" has no parent
  // and gives `fallback` below the home directory.
  if (path.has_parent_path()) {
    return path.parent_path();
  }
  return core::get_home_dir() / fallback;
}

Result<fs::path> prompt_file_path(AppType app) {
  const fs::path home = core::get_home_dir();
  // There is no default case: an application that gets no path leaves the switch and reaches the
  // error at the end. A new application needs its own case to have a prompt file.
  switch (app) {
    case AppType::Claude:
      return parent_or_home_dir(claude_code::claude_settings_path(home), ".claude") / "CLAUDE.md";
    case AppType::ClaudeDesktop:
      break;
    case AppType::Codex: {
      const fs::path dir = codex::codex_config_dir(home, dir_override(app));
      // The folder is derived from the location of the auth file, so the instructions stay beside
      // it.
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
      // TRY returns the lookup's error from this function at once, so no path is built from a
      // failed lookup.
      return TRY(pi::pi_agent_dir()) / "AGENTS.md";
    case AppType::Mcode:
      return mcode::mcode_data_dir() / "AGENTS.md";
    case AppType::Kimi:
      return kimi::kimi_code_home(home, dir_override(app)) / "AGENTS.md";
    case AppType::Dsh:
      return dsh::get_dsh_home() / "AGENTS.md";
    case AppType::Agy: {
      // The override is normalized before the root is computed, and the instructions go into the
      // CLI's folder derived from that root, not into the root itself.
      const fs::path root = antigravity::agy_config_dir(
          antigravity::normalize_agy_config_dir_override(dir_override(app)), home);
      return antigravity::agy_cli_config_path(root) / "AGENTS.md";
    }
    case AppType::Omp:
      return TRY(omp::get_omp_config_dir()) / "AGENTS.md";
    case AppType::Copilot: {
      // This lookup takes the override as text, so the path is converted; without an override the
      // optional stays empty.
      std::optional<std::string> override_text;
      if (auto dir = dir_override(app)) {
        override_text = dir->string();
      }
      return copilot::copilot_home(home, override_text) / "copilot-instructions.md";
    }
    case AppType::WorkBuddy:
      return workbuddy_prompt_dir(workbuddy::workbuddy_config_dir(),
                                  workbuddy_desktop_data_dir()) /
             "MEMORY.md";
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
  // Exactly 32768 bytes still pass. With three-byte characters, 10922 of them (32766 bytes) fit
  // and 10923 (32769 bytes) are refused.
  if (app == AppType::Mcode && content.size() > kMcodePromptLimit) {
    return fail(AppError::invalid_input("MCode global instructions must not exceed 32 KiB"));
  }
  return {};
}

}  // namespace tallowby::tools
