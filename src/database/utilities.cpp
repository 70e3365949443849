/*
 * Small helpers for the database layer: command path checks, a choice between two quota results,
 * JSON text and provider building, and empty-table checks. Building a provider runs in two passes:
 * shared keys are first lifted from the model entries, then each entry is compacted against the
 * lifted values. The functions keep no state of their own; only the table checks touch the
 * database, under its connection lock.
 */
#include "database/utilities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <system_error>

#include "core/unicode.hpp"
#include "database/database.hpp"

namespace tallowby::database {

namespace {

constexpr std::array<std::string_view, 4> kWorkbuddySharedKeys = {"vendor", "url", "apiKey", "api"};

bool has_key(const json::Value& obj, std::string_view key) {
  return obj.is_object() && obj.find(key) != obj.end();
}

}  // namespace

// Compares in lower case with backslashes and without trailing separators, so
// "C:/X/Microsoft/WindowsApps/" matches, while a path below that folder does not.
bool is_windows_apps_path(const std::filesystem::path& path) {
  std::string s = core::ascii_lower(core::utf8_lossy(path.string()));
  std::replace(s.begin(), s.end(), '/', '\\');
  while (!s.empty() && s.back() == '\\') {
    s.pop_back();
  }
  return s.ends_with("\\microsoft\\windowsapps");
}

std::optional<std::filesystem::path> resolve_command_extension(const std::filesystem::path& path) {
  if (path.has_extension()) {
    return std::nullopt;
  }
  for (const char* ext : {"cmd", "exe"}) {
    std::filesystem::path candidate = path;
    candidate.replace_extension(ext);
    // With the error code, a failed file check counts as no match instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// An error in `retry` is returned even when `first` holds a quota; a retry that merely reports no
// success falls back to `first`, whatever that holds.
Result<models::SubscriptionQuota> prefer_successful_grok_quota(
    Result<models::SubscriptionQuota> first, Result<models::SubscriptionQuota> retry) {
  if (!retry) {
    return retry;
  }
  if (!retry->success) {
    return first;
  }
  retry->tool = "grokbuild";
  return retry;
}

Result<std::string> json_value_to_string(const json::Value& value) {
  try {
    return json::dump_compact(value);
  } catch (const std::exception& e) {
    return fail(AppError::config(fmt::format("JSON serialization failed: {}", e.what())));
  }
}

json::Value build_workbuddy_provider_object(const std::vector<json::Value>& entries) {
  json::Value provider = json::Value::object();
  for (std::string_view key : kWorkbuddySharedKeys) {
    // The first entry with the key sets the shared value: vendors A, B, A lift A, and only the
    // second entry keeps its own vendor.
    for (const json::Value& entry : entries) {
      if (has_key(entry, key)) {
        provider[std::string(key)] = *entry.find(key);
        break;
      }
    }
  }
  json::Value models = json::Value::array();
  for (const json::Value& entry : entries) {
    models.push_back(compact_workbuddy_model_entry(entry, provider));
  }
  provider["models"] = std::move(models);
  return provider;
}

json::Value compact_workbuddy_model_entry(json::Value entry, const json::Value& provider) {
  if (!entry.is_object()) {
    return entry;
  }
  json::remove_json_path(entry, {"tallowbyProviderId"});
  // Must run before the shared keys go, since it needs the entry's vendor for the comparison.
  if (has_key(entry, "name") && has_key(entry, "vendor") &&
      json::equal(entry.at("name"), entry.at("vendor"))) {
    json::remove_json_path(entry, {"name"});
  }
  for (std::string_view key : kWorkbuddySharedKeys) {
    if (has_key(entry, key) && has_key(provider, key) &&
        json::equal(*entry.find(key), *provider.find(key))) {
      json::remove_json_path(entry, {std::string(key)});
    }
  }
  return entry;
}

namespace {

Result<bool> table_empty(const Database& db, std::string_view sql) {
  auto guard = TRY(db.lock_conn());
  const std::int64_t count = TRY(guard->query_i64(sql));
  return count == 0;
}

}  // namespace

Result<bool> mcp_servers_table_empty(const Database& db) {
  return table_empty(db, "SELECT COUNT(*) FROM mcp_servers");
}

Result<bool> prompts_table_empty(const Database& db) {
  return table_empty(db, "SELECT COUNT(*) FROM prompts");
}

}  // namespace tallowby::database
