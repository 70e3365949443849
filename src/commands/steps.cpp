#include "commands/steps.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "database/dao/providers.hpp"

namespace tallowby::commands {

std::vector<std::string> env_keys_missing_from(const std::vector<std::string>& names,
                                               const json::Value& settings_config) {
  const json::Value* env = nullptr;
  if (settings_config.is_object()) {
    if (const auto it = settings_config.find("env");
        it != settings_config.end() && it->is_object()) {
      env = &*it;
    }
  }
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (env == nullptr || !env->contains(name)) {
      out.push_back(name);
    }
  }
  return out;
}

Result<bool> needs_default_import(const database::Database& db, models::AppType app) {
  if (models::app_type_info(app).additive_mode && app != models::AppType::Copilot) {
    return false;
  }
  return !TRY(database::dao::app_has_providers(db, app));
}

std::vector<std::string> plugin_failure_lines(std::string_view output) {
  constexpr std::string_view kBallotX = "\u2718";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    std::string_view line = core::trim_white_space(output.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.starts_with("WARNING:")) {
      if (end == output.size()) {
        break;
      }
      continue;
    }
    while (line.starts_with(kBallotX)) {
      line.remove_prefix(kBallotX.size());
    }
    line = core::trim_white_space_start(line);
    while (line.starts_with("Error:")) {
      line.remove_prefix(6);
    }
    out.emplace_back(core::trim_white_space(line));
    if (end == output.size()) {
      break;
    }
  }
  return out;
}

}  // namespace tallowby::commands
