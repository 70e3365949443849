#include "services/terminal/claude_terminal.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "tools/claude_code/model_picker.hpp"

namespace tallowby::services::terminal {

std::string settings_file_id(std::string_view provider_id) {
  std::string out;
  for (char c : provider_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (ok && out.size() < 48) {
      out.push_back(c);
    }
  }
  return out;
}

json::Value claude_terminal_settings(const std::vector<std::pair<std::string, std::string>>& env,
                                     std::string_view provider_name, const MaskedLiveKeys& masks) {
  json::Value env_obj = json::Value::object();
  for (const auto& [k, v] : env) {
    env_obj[k] = v;  // a repeated name keeps its place and takes the last value
  }
  json::Value picker = tools::claude_code::build_claude_model_picker(env_obj, provider_name);
  for (const auto& k : masks.env_keys) {
    if (!env_obj.contains(k)) {
      env_obj[k] = "";
    }
  }
  json::Value top = json::Value::object();
  for (const auto& [k, kind] : masks.top_level) {
    switch (kind) {
      case MaskedKind::String:
        top[k] = "";
        break;
      case MaskedKind::Array:
        top[k] = json::Value::array();
        break;
      case MaskedKind::Object:
        top[k] = json::Value::object();
        break;
      case MaskedKind::Other:
        break;
    }
  }
  top["env"] = std::move(env_obj);
  top["modelPicker"] = std::move(picker);
  return top;
}

std::expected<TerminalLaunchSpec, std::string> prepare_claude_terminal(
    const std::vector<std::pair<std::string, std::string>>& env, std::string_view provider_id,
    std::string_view provider_name, const MaskedLiveKeys& masks,
    const std::function<Result<std::filesystem::path>()>& make_dir) {
  auto dir = make_dir();
  if (!dir) {
    return std::unexpected(fmt::format("写入配置文件失败: {}", dir.error().display()));
  }
  const auto file = *dir / fmt::format("claude_{}.json", settings_file_id(provider_id));
  std::string text;
  try {
    text = claude_terminal_settings(env, provider_name, masks).dump(2);
  } catch (const std::exception& e) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    return std::unexpected(fmt::format("序列化配置失败: {}", e.what()));
  }
  if (auto st = core::fs::write_file_atomic(file, text, {.secret = true}); !st) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    return std::unexpected(fmt::format("写入配置文件失败: {}", st.error().display()));
  }
  TerminalLaunchSpec spec{.program = "claude",
                          .args = {"--settings", file.string()},
                          .temp_files = {file, *dir},
                          .config_path = file,
                          .banner = "Using provider-specific claude config:",
                          .tool = "claude"};
  return spec;
}

}  // namespace tallowby::services::terminal
