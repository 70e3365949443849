#pragma once
// Profiles ("projects" in the interface): named snapshots of one tool's working set (current
// provider, enabled MCP servers, skills and prompt) per scope, captured, re-captured and applied
// again, and the commands of the profile panel.

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/profile_row.hpp"
#include "models/prompt_record.hpp"
#include "models/record.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands::profile {

inline constexpr std::string_view kLogTarget = "tallowby_lib::commands::profile";

enum class ProfileScope { Claude, ClaudeDesktop, Codex };
inline constexpr ProfileScope kScopes[] = {ProfileScope::Claude, ProfileScope::ClaudeDesktop,
                                           ProfileScope::Codex};

// Exactly "claude", "claude-desktop" or "codex"; anything else is InvalidInput.
Result<ProfileScope> parse_profile_app(std::string_view text);
std::string_view scope_text(ProfileScope scope);
models::AppType scope_app(ProfileScope scope);

template <class T>
struct PerApp {
  std::optional<T> claude;
  std::optional<T> claude_desktop;
  std::optional<T> codex;
  std::optional<T>& at(ProfileScope s) {
    return s == ProfileScope::Claude ? claude
                                     : (s == ProfileScope::ClaudeDesktop ? claude_desktop : codex);
  }
  const std::optional<T>& at(ProfileScope s) const { return const_cast<PerApp*>(this)->at(s); }
  friend bool operator==(const PerApp&, const PerApp&) = default;
};
// The JSON keys are "claude", "claude-desktop" and "codex"; all three are always written.
template <class T>
const models::RecordDesc<PerApp<T>>& record_desc(models::Tag<PerApp<T>>);

struct ProfilePayload {
  PerApp<std::string> providers;
  PerApp<std::vector<std::string>> mcp;
  PerApp<std::vector<std::string>> skills;
  PerApp<std::string> prompts;
  bool has_data(ProfileScope s) const;
  friend bool operator==(const ProfilePayload&, const ProfilePayload&) = default;
};
// A missing member reads as a PerApp with nothing in it.
const models::RecordDesc<ProfilePayload>& record_desc(models::Tag<ProfilePayload>);

// Strict: a text that is not a JSON object is the Config error "解析 profile payload 失败: {}".
Result<ProfilePayload> read_payload_strict(std::string_view text);
// Lenient: the default payload (with a warning) when the text does not read.
ProfilePayload read_payload_lenient(std::string_view profile_id, std::string_view text);
// Compact JSON with all four members and all three scope keys.
std::string write_payload(const ProfilePayload& payload);
// The interface form: id, name, payload (object), createdAt and updatedAt when set.
json::Value profile_row_to_profile(const models::ProfileRow& row);

// The desired ids that do not exist, and the (id, new state) changes that make `current` match.
struct MembershipPlan {
  std::vector<std::string> missing;
  std::vector<std::pair<std::string, bool>> toggles;
  friend bool operator==(const MembershipPlan&, const MembershipPlan&) = default;
};
MembershipPlan plan_membership_changes(const std::vector<std::pair<std::string, bool>>& current,
                                       const std::vector<std::string>& desired);

// What an application changes outside the provider service (the MCP, skill and prompt
// services). `default_profile_services()` answers "not built yet" from each until they exist.
struct ProfileServices {
  std::function<Status(const std::string& server_id, models::AppType, bool enabled)>
      set_mcp_server_app_enabled;
  std::function<Status(const std::string& skill_id, models::AppType, bool enabled)>
      toggle_skill_for_app;
  std::function<Status(models::AppType, const std::string& prompt_id)> enable_prompt;
  std::function<Result<std::vector<models::Prompt>>(models::AppType)> get_prompts;
  std::function<Status(models::AppType, const std::string& prompt_id, const models::Prompt&)>
      upsert_prompt;
};
ProfileServices default_profile_services();

Result<ProfilePayload> capture_profile_snapshot(services::AppContext& ctx, ProfileScope scope);
void merge_profile_scope(ProfilePayload& target, const ProfilePayload& captured,
                         ProfileScope scope);
// Renames and/or re-captures one scope, then saves. Updates of one profile record are serialised
// from their read to their save, so a rename, a re-capture and an autosave never undo each other.
Result<models::ProfileRow> update_profile_record(services::AppContext& ctx, const std::string& id,
                                                 const std::optional<std::string>& name,
                                                 bool resnapshot,
                                                 std::optional<ProfileScope> scope);
// Applies profile `id` to `scope` and makes it the scope's current profile; the warnings.
Result<std::vector<std::string>> apply_profile_snapshot(services::AppContext& ctx,
                                                        const ProfileServices& services,
                                                        const std::string& id, ProfileScope scope);
// "provider-switched" and "profile-applied", then the tray rebuild.
void emit_profile_applied(shell::Application* app, services::AppContext& ctx, const std::string& id,
                          ProfileScope scope);

// ---- commands ---------------------------------------------------------------------------------

using Ctx = std::shared_ptr<services::AppContext>;

// Serialises applying and clearing projects: the commands and the tray's project jobs hold it for
// their whole run (on a blocking worker).
std::mutex& profile_lock();
// The MCP, skill and prompt services of `state` as applying a project uses them.
ProfileServices profile_services_for(const Ctx& state);
awaitable<Result<json::Value>> list_profiles(Ctx state);
awaitable<Result<json::Value>> create_profile(Ctx state, std::string name, std::string scope);
awaitable<Result<json::Value>> update_profile(Ctx state, std::string id,
                                              std::optional<std::string> name,
                                              std::optional<bool> resnapshot,
                                              std::optional<std::string> scope);
awaitable<Status> delete_profile(Ctx state, std::string id);
awaitable<Result<std::vector<std::string>>> apply_profile(const CommandContext& ctx, Ctx state,
                                                          std::string id, std::string scope);
awaitable<Status> clear_current_profile(Ctx state, std::string scope);

}  // namespace tallowby::commands::profile

#define TALLOWBY_PROFILE_COMMANDS(X)                                                            \
  X(&tallowby::commands::profile::list_profiles, "state")                                       \
  X(&tallowby::commands::profile::create_profile, "state", "name", "scope")                     \
  X(&tallowby::commands::profile::update_profile, "state", "id", "name", "resnapshot", "scope") \
  X(&tallowby::commands::profile::delete_profile, "state", "id")                                \
  X(&tallowby::commands::profile::apply_profile, "state", "id", "scope")                        \
  X(&tallowby::commands::profile::clear_current_profile, "state", "scope")

#define TALLOWBY_PROFILE_EXTERN(...) TALLOWBY_EXTERN_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_PROFILE_COMMANDS(TALLOWBY_PROFILE_EXTERN)
#undef TALLOWBY_PROFILE_EXTERN

TALLOWBY_RECORD_EXTERN(::tallowby::commands::profile::PerApp<std::string>);
TALLOWBY_RECORD_EXTERN(::tallowby::commands::profile::PerApp<std::vector<std::string>>);
TALLOWBY_RECORD_EXTERN(::tallowby::commands::profile::ProfilePayload);
