#pragma once
// Codex's switch between provider cards: the plan of everything a switch writes (config.toml's
// projection, what happens to auth.json, the contract parts of a takeover, the credentials the
// provider rows hold), and its application as one journaled write of auth.json, config.toml,
// the ownership marker and the login stash. A login the user made with the Codex CLI is stashed
// before it leaves auth.json, and a file that changed after the decision is never overwritten.
// The Codex writer record, the provider service and the mode controller call in here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "live/toml_edit_set.hpp"
#include "mode/live_state.hpp"
#include "tools/codex/catalog_build.hpp"
#include "tools/codex/login.hpp"
#include "tools/codex/login_stash.hpp"
#include "tools/codex/projection.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::tools::codex {

inline constexpr std::string_view kDirectLogTarget =
    "tallowby_lib::services::provider::codex_direct";

// The Codex account manager as the switch needs it: a signed-in ChatGPT account's auth.json
// value, and the adoption of tokens the Codex CLI refreshed in the live file (the refresh token
// seen, or none). Empty members mean there is no account manager: no account is on this
// computer.
struct CodexAccountOps {
  std::function<Result<json::Value>(const std::string& account_id)> account_auth_json;
  std::function<Result<std::optional<std::string>>(const std::string& account_id)>
      adopt_live_credentials;
};

// The failure of an account that this computer does not have.
AppError codex_account_missing_error(std::string_view account_id);

// The trimmed, non-empty account of a card's "codex_oauth" managed-account binding.
std::optional<std::string> codex_bound_account_id(const models::Provider& card);
// Category "official", or a card that runs on the official ChatGPT login.
bool codex_card_on_official_login(const models::Provider& card);

// What a switch is asked for: the direct target, or the takeover card with the proxy URL and the
// stack members. No card: only the last stashed login may come back.
struct CodexSwitchTarget {
  const models::Provider* card = nullptr;
  std::optional<std::string> proxy_url = {};  // set for a takeover
  std::vector<const models::Provider*> stack_members = {};
  // The stack's route names (route name -> card id): members keep the names they have.
  std::map<std::string, std::string> stack_keys = {};
  bool is_takeover() const { return proxy_url.has_value(); }
};

struct CodexAccountLogin {
  std::string account_id;
  json::Value auth;
};
struct CodexPreviousAccount {
  std::string account_id;
  std::optional<std::string> refresh_token;
};
struct CodexOfficialModelsForLogin {
  enum class Kind : std::uint8_t { NotRequested, Unavailable, Available };
  Kind kind = Kind::NotRequested;
  std::vector<json::Value> models;
  std::optional<std::string> login_identity;
};
struct CodexCredentialStoreLogin {
  enum class Kind : std::uint8_t { NotKnown, Unavailable, UseFile, Value };
  Kind kind = Kind::NotKnown;
  json::Value value;
};

struct CodexLoginResolution {
  std::optional<CodexAccountLogin> target_account;
  std::optional<CodexPreviousAccount> previous_account;
  CodexOfficialModelsForLogin official_models;
  CodexCredentialStoreLogin credential_store_login;
};

// The card a switch decides on (the takeover card, else the direct target); the accounts it
// involves fetched from `accounts`.
Result<CodexLoginResolution> resolve_codex_switch_login(const CodexAccountOps& accounts,
                                                        const models::Provider* previous,
                                                        const CodexSwitchTarget& target);

struct CodexAuthPlan {
  enum class Kind : std::uint8_t { Clear, RestoreLast, RestoreCard, Install };
  Kind kind = Kind::Clear;
  json::Value value;  // RestoreCard: the card's stored auth; Install: the account's login
};

// Which form the config part has; `requires_openai_auth` is set only in the proxy table form.
enum class CodexConfigKind : std::uint8_t { CardProjection, ProxyTable, OpenAiBaseUrl };

struct CodexDirectPlan {
  CodexAuthPlan auth_plan;
  CodexProjection config_part;
  CodexConfigKind config_kind = CodexConfigKind::CardProjection;
  std::vector<std::string> provider_api_keys;
  std::vector<json::Value> provider_logins;
  std::optional<std::string> model_catalog;
  std::optional<std::string> expected_login_identity;
  std::optional<std::string> openai_route_url;
  std::optional<json::Value> previous_card_auth;
  json::Value contract_parts;
  std::string contract_digest;
};

// The settings a plan and its application read.
struct CodexSwitchSettings {
  bool preserve_official_auth = false;        // preserveCodexOfficialAuthOnSwitch
  bool proxy_without_official_login = false;  // codexProxyWithoutOfficialLogin
  bool stack_classic_tools = true;            // codexStackClassicTools
  std::optional<std::string> stack_auto_review_model = {};
  std::optional<std::string> stack_subagent_model = {};
  std::optional<std::string> stack_subagent_reasoning_effort = {};
  // What the catalogue builders consult besides the cards (the forwarder's text-only list).
  CatalogSources catalog = {};
};

Result<CodexDirectPlan> build_codex_direct_config(const database::Database& db,
                                                  const models::Provider* previous,
                                                  const CodexSwitchTarget& target,
                                                  const CodexLoginResolution& resolution,
                                                  const CodexSwitchSettings& settings);

// The top-level keys a card's configuration owns with their values (removed when switching
// away); a card whose configuration cannot be built owns nothing (with a warning).
std::vector<KeyValue> project_codex_provider_fields(const models::Provider& card);

// A card may join the stack when its configuration builds; otherwise the failure names it:
// "「{name}」的配置有问题，不能加入聚合 (The configuration of "{name}" is invalid, so it cannot
// join the aggregation): {error}".
Status check_codex_card_for_stack(const models::Provider& card);
// The card's configuration names a model catalogue file of its own.
bool codex_card_has_model_catalog(const models::Provider& card);
// The proxy origin followed by "/v1".
std::string codex_proxy_openai_base_url(std::string_view origin);
// The URL is the local proxy's OpenAI base URL, for the listen address and port of the proxy
// settings in `db`; false when they cannot be read.
bool codex_url_points_at_proxy(const database::Database& db, std::string_view url);

// One model a stack member offers, as the stack status lists it for the subagent choice.
struct CodexStackMemberModel {
  std::string id;  // the route name "tallowby-<member key>/<slug>"
  std::string provider_id;
  std::string display_name;  // display_name, else slug, then "（card name）"
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  friend bool operator==(const CodexStackMemberModel&, const CodexStackMemberModel&) = default;
};
// {"id", "providerId", "displayName", "efforts", "defaultEffort" (only when set)}.
json::Value codex_stack_member_model_json(const CodexStackMemberModel& model);
// Every model of each member's catalogue, in member order, under the member's route name in
// `stack_keys` (route name -> card id; a member without one is given one there). A member whose
// configuration cannot be built is skipped.
std::vector<CodexStackMemberModel> codex_stack_member_models(
    const std::vector<const models::Provider*>& members,
    std::map<std::string, std::string>& stack_keys);
// The card's settings with a `model_catalog_json` of the card's own (any file but the program's
// catalogue) taken out of its `config` text, the rest of the text as it was, so that the stack's
// catalogue can be published for it. None when the settings are not an object or carry no
// `config` text; the settings unchanged when the text is not TOML or names no such file.
std::optional<json::Value> adopt_codex_stack_catalog_config(const json::Value& settings);
// The key path "agents", `name`.
live::KeyPath build_codex_agent_path(std::string_view name);

CodexLoginPolicy codex_login_policy(const CodexAuthPlan& plan, std::string_view op,
                                    const CodexSwitchSettings& settings);

// Where and with what the switch works.
struct CodexSwitchEnv {
  database::Database db;
  std::filesystem::path app_dir;    // live-state.json, the stash and the marker
  std::filesystem::path codex_dir;  // auth.json, config.toml, the catalogue
  CodexSwitchSettings settings = {};
  std::function<std::int64_t()> now_seconds = {};
  // Runs once the write succeeded (the client generations are recorded).
  std::function<void()> after_write = {};
  // Stands in for the auth.json value the decision reads (the file's bytes still guard the
  // write); empty, or answering none: the file's own value.
  std::function<std::optional<json::Value>()> replacement_auth = {};
};

// The clock in whole seconds since 1970 (0 before).
std::int64_t system_now_seconds();

// The decision a switch would take, without writing: the plan's auth.json outcome and stash.
struct CodexSwitchPreview {
  CodexDirectPlan plan;
  CodexLoginDecision decision;
  std::optional<json::Value> current_auth;
};
Result<CodexSwitchPreview> preview_codex_direct_switch(const CodexSwitchEnv& env,
                                                       const models::Provider* previous,
                                                       const CodexSwitchTarget& target,
                                                       const CodexLoginResolution& resolution);

// Carries the plan out as one journaled write under `op`; `extra` (the Codex editor's edits of
// config.toml) goes in before the plan's own part.
Status switch_codex_official_login(const CodexSwitchEnv& env, std::string_view op,
                                   const CodexDirectPlan& plan,
                                   const CodexLoginResolution& resolution,
                                   mode::PendingTarget context,
                                   const live::TomlLiveEditSet* extra = nullptr);

// Resolve, plan and apply for a direct target.
Status switch_codex_direct(const CodexSwitchEnv& env, const CodexAccountOps& accounts,
                           std::string_view op, const models::Provider* previous,
                           const models::Provider& target, mode::PendingTarget context);

}  // namespace tallowby::tools::codex
