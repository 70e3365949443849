#include "tools/claude_code/usage_snapshot.hpp"

#include <cmath>
#include <system_error>

#include "core/fs.hpp"

namespace tallowby::tools::claude_code {

namespace {

std::optional<json::Value> read_json_file(const std::filesystem::path& file) {
  auto bytes = core::fs::read_file_bytes(file);
  if (!bytes) {
    return std::nullopt;
  }
  auto parsed = json::parse(*bytes);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

std::filesystem::path claude_global_config_path(const std::filesystem::path& config_dir,
                                                const std::filesystem::path& home) {
  const auto candidate = config_dir / ".config.json";
  std::error_code ec;
  if (std::filesystem::is_regular_file(candidate, ec) &&
      std::filesystem::file_size(candidate, ec) > 0 && !ec) {
    return candidate;
  }
  return home / ".claude.json";
}

std::optional<std::string> current_claude_account_uuid(const std::filesystem::path& home) {
  auto config = read_json_file(claude_global_config_path(home / ".claude", home));
  if (!config) {
    return std::nullopt;
  }
  const json::Value* account = json::find_member(*config, "oauthAccount");
  const std::string* id = account != nullptr ? json::find_string(*account, "accountUuid") : nullptr;
  if (id == nullptr) {
    return std::nullopt;
  }
  return *id;
}

std::optional<CachedClaudeUsage> read_cached_claude_usage(const std::filesystem::path& file,
                                                          std::string_view account_key) {
  auto config = read_json_file(file);
  if (!config) {
    return std::nullopt;
  }
  const json::Value* cached = json::find_member(*config, "cachedUsageUtilization");
  if (cached == nullptr || !cached->is_object()) {
    return std::nullopt;
  }
  const std::string* uuid = json::find_string(*cached, "accountUuid");
  const json::Value* utilization = json::find_member(*cached, "utilization");
  const json::Value* fetched = json::find_member(*cached, "fetchedAtMs");
  if (uuid == nullptr || *uuid != account_key || utilization == nullptr || fetched == nullptr ||
      !fetched->is_number()) {
    return std::nullopt;
  }
  std::int64_t at = 0;
  if (fetched->is_number_float()) {
    const double d = fetched->get<double>();
    if (!std::isfinite(d) || d > 9.2e18 || d < -9.2e18) {
      return std::nullopt;
    }
    at = static_cast<std::int64_t>(std::trunc(d));
  } else if (fetched->is_number_unsigned()) {
    const auto u = fetched->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    at = static_cast<std::int64_t>(u);
  } else {
    at = fetched->get<std::int64_t>();
  }
  return CachedClaudeUsage{.utilization = *utilization, .fetched_at_ms = at};
}

}  // namespace tallowby::tools::claude_code
