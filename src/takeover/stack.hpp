#pragma once
// Stack mode: a taken-over tool that offers the models of several providers at once. The route
// provider is the stack's default member; the other members' models are published under route
// model names (takeover/routes.hpp). Here: member keys, each tool's member models, resolving the
// members for a write or a request, what stack mode adds to Claude Code's settings, the proxy's
// resolution of a route name, membership changes and the status the interface reads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "mode/live_state.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "proxy/stack_routes.hpp"
#include "takeover/routes.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::takeover {

using Path = std::filesystem::path;

inline constexpr std::string_view kStackLogTarget = "tallowby_lib::mode::stack";
inline constexpr std::uint64_t kDefaultContextWindow = 200'000;
inline constexpr std::uint64_t kOneMContextWindow = 1'000'000;

// ---- member keys ------------------------------------------------------------------------------

// The key mapped to the provider, else a new free one (recorded in `stack.keys`).
std::string stack_member_key(mode::StackState& stack, const models::Provider& provider);

// ---- member models ----------------------------------------------------------------------------

// One Claude Code model a member contributes.
struct ClaudeStackModel {
  std::string route_name;
  std::string model;  // as written, with "[1m]" when one_m
  std::string label;
  std::string display;  // "{label}（{provider name}）"
  std::string description;
  std::uint64_t context_window = kDefaultContextWindow;
  bool one_m = false;
  friend bool operator==(const ClaudeStackModel&, const ClaudeStackModel&) = default;
};

struct ClaudeDesktopStackModel {
  std::string route_id;
  std::string model;
  std::string label;  // "{provider name} / {route label}"
  std::string provider_name;
  bool supports_1m = false;
  friend bool operator==(const ClaudeDesktopStackModel&, const ClaudeDesktopStackModel&) = default;
};

// "{model} · {size}" (tokens 0: the model alone) with the trimmed provider name in front.
std::string model_description(std::string_view provider_name, std::string_view model,
                              std::uint64_t tokens);

// The context window of a Claude card ("CLAUDE_CODE_MAX_CONTEXT_TOKENS", else 200000).
std::uint64_t claude_provider_context_window(const models::Provider& provider);
std::vector<ClaudeStackModel> claude_stack_models(std::string_view key,
                                                  const models::Provider& provider);
// Empty when the provider's Claude Desktop routes cannot be built.
std::vector<ClaudeDesktopStackModel> claude_desktop_member_models(std::string_view key,
                                                                  const models::Provider& provider);
// Route names of the models in the card's Codex configuration.
std::vector<std::string> codex_member_models(std::string_view key,
                                             const models::Provider& provider);
// Antigravity: "cannotRoute", "wireProtocol", "noModels" or none. `default_protocol` is the
// wire protocol of the default member's gateway, when known.
std::optional<std::string> agy_member_unavailable_reason(
    const models::Provider& provider, const std::optional<std::string>& default_protocol);
// The gateway's "list" with route names and provider-named display names.
std::vector<json::Value> agy_member_models(std::string_view key, const models::Provider& provider);

// ---- resolved members -------------------------------------------------------------------------

struct ResolvedStackMember {
  models::Provider provider;
  std::string key;
  std::vector<std::string> model_ids;  // the route names it publishes
  bool is_default = false;
  std::optional<std::string> unpublished;       // Antigravity only
  std::vector<ClaudeStackModel> claude_models;  // Claude Code only
};

// The route names the member would publish as a non-default member (Antigravity: none while it
// has an unavailability reason).
std::vector<std::string> member_model_ids(models::AppType app, std::string_view key,
                                          const models::Provider& provider,
                                          const std::optional<std::string>& default_protocol);

bool is_stack_capable(models::AppType app);

// Members in `members` order; a member without key or with an unreadable row is skipped (warned).
Result<std::vector<ResolvedStackMember>> resolve_stack_members(
    const database::Database& db, models::AppType app, const mode::StackState& stack,
    const std::optional<std::string>& default_provider_id);
// Empty unless the stack is on, has members and the tool is stack capable; a default member
// without models is dropped.
Result<std::vector<ResolvedStackMember>> stack_route_for_app(
    const database::Database& db, models::AppType app, const mode::StackState& stack,
    const std::optional<std::string>& default_provider_id);
// The same for the route provider, the error as its display text (the takeover writer's form).
std::expected<std::vector<ResolvedStackMember>, std::string> stack_route_result(
    const database::Database& db, models::AppType app, const mode::StackState& stack,
    const models::Provider& route_provider);

// The first Claude Code stack model of the default member.
std::optional<ClaudeStackModel> default_member_first_model(
    const std::vector<ResolvedStackMember>& members);
// Every Claude Code stack model of the members, in order.
std::vector<ClaudeStackModel> claude_members_stack_models(
    const std::vector<ResolvedStackMember>& members);
// The non-default members' Claude Desktop models; a repeated route id is published once.
std::vector<ClaudeDesktopStackModel> claude_desktop_stack_models(
    const std::vector<ResolvedStackMember>& members);

// ---- Claude Code settings in stack mode -------------------------------------------------------

// {"model", "label", "description"} per stack model, in order.
json::Value model_picker_options(const std::vector<ClaudeStackModel>& models);
// true / false / unknown (none) for an env value.
std::optional<bool> env_flag_value(const json::Value& value);
// Adds `modelPicker`, the context window and the member flags to Claude Code's takeover
// settings (the routed settings with their `env` object). Nothing when there is no stack model.
void claude_stack_settings(json::Value& settings, const std::vector<ClaudeStackModel>& models,
                           const std::vector<json::Value>& member_envs);

// ---- reads of the stack flag ------------------------------------------------------------------

// False for tools without stacks and when the state cannot be read (warned).
bool stack_mode_enabled(const Path& home, models::AppType app);
Result<bool> stack_enabled_strict(const Path& home, models::AppType app);
Result<mode::ModeState> mode_state_strict(const Path& home, models::AppType app);
Result<bool> is_stack_member(const Path& home, models::AppType app, std::string_view provider_id);

// ---- the proxy's resolution of a route name ---------------------------------------------------

struct StackModelResolution {
  enum class Kind : std::uint8_t { PassThrough, Resolved, Rejected };
  Kind kind = Kind::PassThrough;
  std::optional<models::Provider> provider;  // Resolved: the member
  std::string upstream_model;                // Resolved
  std::string requested_model;
  StackRouteRejection rejection = StackRouteRejection::UnknownName;  // Rejected
};
// Read errors of live-state.json or the database are errors, not rejections.
Result<StackModelResolution> resolve_stack_model(const database::Database& db, const Path& home,
                                                 models::AppType app,
                                                 std::string_view requested_model);

// The record the application hands the proxy: route names, their resolution (each decision
// recalled while the mode state file and the provider rows are unchanged), the stack flag.
proxy::StackRoutes proxy_stack_routes();

// The member models the proxy's model-list answers add (empty unless the tool is in proxy mode).
Result<std::vector<ClaudeStackModel>> stack_models_for_proxy_claude(const database::Database& db,
                                                                    const Path& home);
Result<std::vector<ClaudeDesktopStackModel>> stack_models_for_proxy_claude_desktop(
    const database::Database& db, const Path& home);
Result<std::vector<json::Value>> stack_models_for_proxy_agy(const database::Database& db,
                                                            const Path& home);
// The same as the model objects the proxy's lists append (Claude Code, Claude Desktop,
// Antigravity; empty for other tools).
Result<std::vector<json::Value>> stack_model_objects_for_proxy(const database::Database& db,
                                                               const Path& home,
                                                               models::AppType app);

// ---- membership -------------------------------------------------------------------------------

// The refusal text, or none when the provider may join the tool's stack.
std::optional<std::string> check_stack_member_allowed(models::AppType app,
                                                      const models::Provider& provider);

// Publishes a changed stack; a taken-over, attached tool is rewritten with reason "stack". The
// caller holds the tool's switch lock. Answers whether the client files were rewritten.
awaitable<std::expected<bool, std::string>> apply_stack_state(services::AppContext& ctx,
                                                              models::AppType app,
                                                              mode::StackState stack);
// The same from a synchronous caller (the provider command's sort order); the failure as text.
std::optional<std::string> apply_stack_member_order(services::AppContext& ctx, models::AppType app,
                                                    const mode::StackState& stack);

// The command's failure: `partial` when an unfinished write of the tool's files remains.
struct StackMemberError {
  bool partial = false;
  std::string message;
  json::Value to_json() const;
};
// Adds or removes a member under the tool's switch lock; answers the Codex notice key (or none).
awaitable<std::expected<std::optional<std::string>, StackMemberError>> set_stack_member(
    services::AppContext& ctx, models::AppType app, std::string provider_id, bool enabled);

// The provider service's removal before a delete: takes the tool's switch lock and waits.
std::optional<std::string> remove_stack_member_blocking(services::AppContext& ctx,
                                                        models::AppType app,
                                                        const std::string& provider_id);

// ---- status -----------------------------------------------------------------------------------

// Where the model list of Codex's stack comes from: "routeOwnsCatalog",
// "officialModelsBundled", "officialModelsUnavailable" or "officialModelsOutdated", with the
// reasons that go with it.
struct CodexCatalogNotice {
  std::string kind;
  std::vector<std::string> reasons;
};
std::optional<CodexCatalogNotice> codex_catalog_notice(services::AppContext& ctx,
                                                       const mode::StackState& stack);
std::optional<std::string> codex_stack_notice_key(services::AppContext& ctx,
                                                  const mode::StackState& stack);

// The JSON the interface reads for a tool's stack (`get_proxy_stack`): every key present, the
// stale-client pair null (the command fills it).
awaitable<Result<json::Value>> assemble_stack_view(services::AppContext& ctx, models::AppType app);

}  // namespace tallowby::takeover
