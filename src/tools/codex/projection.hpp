#pragma once
// A Codex provider's `config` text read as what the live config.toml must say (which model
// provider it selects and which model settings it carries), the provider's own minimal text,
// and the projection of that onto the user's live config.toml: the program's keys and tables
// are replaced while every other key, comment, profile and table of the user's stays.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/toml_doc.hpp"
#include "live/live_error.hpp"

namespace tallowby::tools::codex {

// Top-level model keys a provider carries, in the order they are written and examined.
inline constexpr std::array<std::string_view, 4> kCodexModelKeys = {
    "model", "review_model", "model_reasoning_effort", "plan_mode_reasoning_effort"};
inline constexpr std::array<std::string_view, 5> kCodexExtraKeys = {
    "web_search", "model_context_window", "model_auto_compact_token_limit",
    "model_supports_reasoning_summaries", "model_verbosity"};
// The top-level keys that belong to whichever provider is current.
inline constexpr std::array<std::string_view, 11> kCodexManagedTopLevelKeys = {
    "model_provider",
    "openai_base_url",
    "model",
    "review_model",
    "model_reasoning_effort",
    "plan_mode_reasoning_effort",
    "disable_response_storage",
    "model_catalog_json",
    "experimental_bearer_token",
    "base_url",
    "wire_api"};
// A card's own keys one table down: agents.default_subagent_model, ...,
// memories.consolidation_model, and the sub-agent concurrency limit agents.max_threads.
const std::array<live::KeyPath, 5>& codex_nested_model_keys();

using KeyValue = std::pair<std::string, toml::Value>;
using PathValue = std::pair<live::KeyPath, toml::Value>;

enum class CredentialMode : std::uint8_t { EnvKey, BearerToken, OtherAuth, NoCredential };

struct ChoiceOfficial {};
struct ChoiceCustom {
  toml::Table table;
  CredentialMode credential = CredentialMode::NoCredential;
};
struct ChoiceBuiltIn {
  std::string id;
  std::optional<toml::Table> override_table;
};
struct ChoiceUnspecified {};
using CodexProviderChoice =
    std::variant<ChoiceOfficial, ChoiceCustom, ChoiceBuiltIn, ChoiceUnspecified>;

struct CodexLiveConfig {
  CodexProviderChoice choice = ChoiceUnspecified{};
  std::vector<KeyValue> model_keys;
  std::vector<PathValue> nested_keys;
  std::vector<KeyValue> extra_keys;
};

struct TargetOfficialLogin {
  std::string router_url;  // the local router's origin followed by "/v1"
};
struct TargetOfficialAsCustom {};
struct TargetCustom {
  toml::Table table;
};
struct TargetBuiltIn {
  std::string id;
  std::optional<toml::Table> override_table;
};
struct TargetNoProvider {};
struct TargetOfficialAtUrl {
  std::string url;
  bool as_custom = false;
};
using CodexProviderTarget = std::variant<TargetOfficialLogin, TargetOfficialAsCustom, TargetCustom,
                                         TargetBuiltIn, TargetNoProvider, TargetOfficialAtUrl>;

struct CodexProjection {
  CodexProviderTarget target = TargetNoProvider{};
  std::vector<KeyValue> model_keys = {};
  std::vector<PathValue> nested_keys = {};
  std::vector<KeyValue> extra_keys = {};
  // Top-level keys the previous provider wrote and owns; removed while they still hold the
  // recorded value.
  std::vector<KeyValue> previous_own_fields = {};
  // (id, base_url) of [model_providers] entries the program wrote earlier.
  std::vector<std::pair<std::string, std::string>> recorded_entries = {};
  // The program's catalogue file was written for this provider.
  bool program_catalog = false;
};

// The first non-blank of: auth.OPENAI_API_KEY, the table's experimental_bearer_token, the
// document's top-level experimental_bearer_token (all trimmed).
std::optional<std::string> codex_bearer_token(const json::Value& settings, const toml::Table* table,
                                              const toml::Document& doc);

// Reads and validates a provider's settingsConfig ({"auth": ..., "config": "<toml>"}).
Result<CodexLiveConfig> codex_live_config(const json::Value& settings, bool official,
                                          bool allow_login_fallback);
// The provider's own config.toml text: model and extra keys, and [model_providers.custom].
std::string codex_model_provider_section(const CodexLiveConfig& config);

// Edits the parsed live config.toml in place; on an error the caller must not write it.
live::LiveResult<void> codex_live_projection(const CodexProjection& projection,
                                             std::string_view config_path, toml::Document& doc);

// Whether the projected config.toml carries a real API key (a custom table whose
// experimental_bearer_token is a key, not the proxy placeholder): the writer then stages the
// file private (0600).
bool codex_projection_holds_secret(const CodexProjection& projection);
bool codex_live_config_holds_secret(const CodexLiveConfig& config);
// The config.toml text carries a real key (a top-level or provider experimental_bearer_token
// other than the proxy placeholder).
bool codex_config_text_holds_secret(std::string_view text);

toml::Table proxy_managed_provider_table(std::string_view name, std::string_view base_url,
                                         bool requires_login);
toml::Table openai_login_provider_table(const std::optional<std::string>& base_url,
                                        bool websockets);
std::optional<std::string> codex_target_provider_id(const CodexProviderTarget& target);
const KeyValue* find_model_catalog_entry(const std::vector<KeyValue>& pairs);
bool is_program_catalog_file(const std::filesystem::path& path);
bool config_references_program_catalog(std::string_view text);
std::optional<std::string> strip_user_model_catalog(std::string_view text);
bool is_proxy_managed(const toml::Item* item);

}  // namespace tallowby::tools::codex
