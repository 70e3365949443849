#pragma once
// Small helpers other subsystems share: path tests for the search of tool programs, the choice
// between two Grok Build quota results, JSON-to-text for the legacy import, the context value of
// a journaled live write, the WorkBuddy provider object assembled from models.json entries, and
// the two emptiness checks start-up asks before importing from the tools' own files.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/quota_records.hpp"

namespace tallowby::database {

class Database;

// True for a folder inside the Windows Store application folder ("...\microsoft\windowsapps",
// any case, either slash, trailing separators ignored).
bool is_windows_apps_path(const std::filesystem::path& path);

// For a path without extension: the ".cmd" form, else the ".exe" form, whichever is an existing
// file; none otherwise (and always none for a path that has an extension).
std::optional<std::filesystem::path> resolve_command_extension(const std::filesystem::path& path);

// The retry's error; the first result when the retry's quota reports no success; otherwise the
// retry's quota with `tool` set to "grokbuild".
Result<models::SubscriptionQuota> prefer_successful_grok_quota(
    Result<models::SubscriptionQuota> first, Result<models::SubscriptionQuota> retry);

// Compact JSON text; Config "JSON serialization failed: {}" when it cannot be written.
Result<std::string> json_value_to_string(const json::Value& value);

// The context of a journaled live write: what the apply step collects (a list, a map and an
// optional value, all empty at first), the caller's value and the mode state.
template <class Held, class State>
struct LiveWriteContext {
  std::vector<json::Value> list;
  std::map<std::string, json::Value> map;
  std::optional<json::Value> extra;
  std::optional<Held> held;
  State state;
};

template <class Held, class State>
LiveWriteContext<Held, State> new_live_write_context(const std::optional<Held>& held, State state) {
  return LiveWriteContext<Held, State>{{}, {}, std::nullopt, held, std::move(state)};
}

// One provider object from the provider's model entries (non-empty, in models.json order): the
// shared keys "vendor", "url", "apiKey", "api" taken from the first entry that has each, then
// "models" with every entry compacted against that object.
json::Value build_workbuddy_provider_object(const std::vector<json::Value>& entries);
// The entry without "tallowbyProviderId", without "name" when it equals its own "vendor", and
// without each shared key whose value equals the provider object's.
json::Value compact_workbuddy_model_entry(json::Value entry, const json::Value& provider);

// Whether the mcp_servers / prompts table holds no row (start-up then imports from the tools'
// own configuration).
Result<bool> mcp_servers_table_empty(const Database& db);
Result<bool> prompts_table_empty(const Database& db);

}  // namespace tallowby::database
