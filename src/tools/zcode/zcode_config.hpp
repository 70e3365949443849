#pragma once
// ZCode's files: the provider document (v2/provider_config.json), the CLI configuration
// (cli/config.json) and the session database's path; the lock folder ZCode and this program
// share beside each document ("<file>.lock" with one owner file); the provider rules this
// program writes, their templates and model limits; reading ZCode's providers back; and the MCP
// servers of the CLI configuration.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/zcode_config.hpp"

namespace tallowby::tools::zcode {

inline constexpr std::string_view kLogTarget = "tallowby_lib::zcode_config";

// ---- files ------------------------------------------------------------------------------------

// The settings override (tilde expanded), else ~/.zcode.
std::filesystem::path get_zcode_dir();
std::filesystem::path get_zcode_provider_config_path();
std::filesystem::path get_zcode_cli_config_path();
std::filesystem::path get_zcode_db_path();

// A missing document reads as an empty object; any JSON value is accepted.
Result<json::Value> read_zcode_provider_config();
Result<json::Value> read_zcode_cli_config();
// Two-space JSON, members in their order, no final newline; a new file is owner-only.
Status write_zcode_provider_config(const std::filesystem::path& path, const json::Value& document);

// ---- the lock folder --------------------------------------------------------------------------

struct ZCodeLockTiming {
  std::chrono::milliseconds deadline{8000};
  std::chrono::milliseconds pause{25};
};

class ZCodeConfigLock {
 public:
  ZCodeConfigLock(std::filesystem::path dir, std::filesystem::path owner)
      : dir_(std::move(dir)), owner_(std::move(owner)) {}
  ZCodeConfigLock(ZCodeConfigLock&& other) noexcept;
  ZCodeConfigLock& operator=(ZCodeConfigLock&&) = delete;
  ZCodeConfigLock(const ZCodeConfigLock&) = delete;
  ~ZCodeConfigLock();

 private:
  std::filesystem::path dir_;
  std::filesystem::path owner_;
};

// Waits (sleeping between attempts) until this process is the only owner of "<document>.lock";
// owners whose process is gone, or that are too old without a process, are cleared. Config
// "Timed out waiting for ZCode config lock: {}" at the deadline.
Result<ZCodeConfigLock> acquire_zcode_config_lock(const std::filesystem::path& document,
                                                  const ZCodeLockTiming& timing = {});
bool is_zcode_lock_owner_stale(const std::filesystem::path& owner_file);
std::vector<std::string> list_zcode_lock_owners(const std::filesystem::path& lock_dir);
// Linux liveness: kill(pid, 0); ESRCH is gone, EPERM alive; a pid above INT_MAX counts alive.
bool zcode_pid_alive(std::uint64_t pid);

// The locked edit: parent folder, the process mutex, the lock folder, then `edit`.
Status with_zcode_lock(const std::filesystem::path& document, const std::function<Status()>& edit);

// ---- rules and templates ----------------------------------------------------------------------

struct ZCodeTemplate {
  std::string_view id;
  std::string_view base_url;
  std::string_view access_type;
  std::string_view api_type;
};

std::string_view zcode_api_type_for_kind(std::string_view kind);
const ZCodeTemplate* find_zcode_template(std::string_view id);
json::Value build_zcode_provider_rule(std::string_view provider_id,
                                      const models::ZCodeProviderConfig& config);
bool is_zcode_native_rule(const json::Value& rule);
bool matches_id_or_numbered(std::string_view id, std::string_view base);
std::vector<std::string> collect_zcode_model_ids(const json::Value& rule_config);
void set_json_path(json::Value& object, const std::vector<std::string>& keys, json::Value value);

// Inserts or replaces one provider's rule; Config "ZCode provider_config.json has an unexpected
// shape ({}); refusing to rewrite it" leaves the document as it was.
Status upsert_zcode_provider_rule(json::Value& document, std::string_view provider_id,
                                  const json::Value& rule,
                                  const models::OrderedMap<models::ZCodeModel>* models);
// Model limits of one provider in the model rules; a reason text on an unexpected shape.
// The `modelConfigRules` member of the file's `config` object (an object), added last as
// {"providerModelRules": [], "manualProviderModelRules": []} when missing; a member of any
// other kind is left as it is.
json::Value& ensure_model_config_rules(json::Value& config);
std::optional<std::string> update_zcode_model_config_rules(
    json::Value& model_config_rules, std::string_view provider_id,
    const models::OrderedMap<models::ZCodeModel>& models,
    const std::vector<std::string>& previous_ids);

Status write_zcode_provider(std::string_view provider_id,
                            const models::ZCodeProviderConfig& config);
Status write_zcode_provider_from_value(std::string_view provider_id, const json::Value& settings);
Status remove_zcode_provider(std::string_view provider_id);

// ---- reading providers ------------------------------------------------------------------------

struct ZCodeModelLimits {
  std::optional<std::uint64_t> context;
  std::optional<std::uint64_t> output;
};

Result<json::Value> read_zcode_live_providers();
Result<std::set<std::string>> zcode_native_provider_ids();
ZCodeModelLimits lookup_zcode_model_limits(const json::Value& model_config_rules,
                                           std::string_view provider_id, std::string_view model_id);

// ---- MCP servers ------------------------------------------------------------------------------

Result<json::Value> read_zcode_mcp_servers();
Status write_zcode_mcp_servers(const std::filesystem::path& path, std::string_view name,
                               const std::optional<json::Value>& entry);
Status upsert_zcode_mcp_server(std::string_view name, const json::Value& entry);
Status remove_zcode_mcp_server(std::string_view name);
// The write and the database step as one guarded unit: a failed step puts config.json back.
Status set_zcode_mcp_server_guarded(std::string_view name, const std::optional<json::Value>& entry,
                                    const std::function<Status()>& database_step);

}  // namespace tallowby::tools::zcode
