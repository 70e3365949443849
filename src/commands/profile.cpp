/*
 * Stores and restores named project profiles, each a snapshot of a tool's provider, enabled MCP
 * servers, enabled skills and prompt. A payload keeps these parts per scope (claude,
 * claude-desktop, codex), so one profile can serve three tools and a capture replaces just one of
 * them. Applying a profile first saves the live setup into the scope's previous profile, then
 * moves the tool to the stored state, gathers partial failures as warnings and marks the profile
 * current last. Two locks keep this in order: profile_lock around a whole apply or clear, and
 * inside it record_mutex around one record's read and save.
 */
#include "commands/profile.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "commands/frame.hpp"
#include "commands/tray.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/dao/mcp_servers.hpp"
#include "database/dao/profiles.hpp"
#include "database/dao/prompts.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/dao/skills.hpp"
#include "services/skills/sync.hpp"
#include "live/engine.hpp"
#include "models/record_impl.hpp"
#include "mode/current.hpp"
#include "services/mcp/mcp_service.hpp"
#include "services/prompts/prompt_service.hpp"
#include "services/provider/service.hpp"

namespace tallowby::commands::profile {

using models::AppType;

namespace {

constexpr std::string_view kDatabaseTaskFailed = "数据库任务失败: {}";
constexpr std::string_view kListFailed = "读取项目列表任务失败: {}";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Read to save of one profile record happens under this lock (see update_profile_record).
std::mutex& record_mutex() {
  static std::mutex mu;
  return mu;
}

// Indexed by the numeric value of ProfileScope, so the order must follow the enumerators. These
// texts are also the keys of the current-profile setting in the database.
constexpr std::string_view kScopeKeys[] = {"claude", "claude-desktop", "codex"};

// The reader's error text, or the payload.
std::expected<ProfilePayload, std::string> read_payload(std::string_view text) {
  auto p = models::from_text<ProfilePayload>(text);
  if (!p) {
    return std::unexpected(p.error().display());
  }
  return std::move(*p);
}

Result<std::string> effective_current(services::AppContext& ctx, AppType app) {
  return services::provider::current_provider(ctx, app);
}

// Pairs every server id with whether it is on for `app`. A server with no flag for that app counts
// as off, the same as a false flag.
std::vector<std::pair<std::string, bool>> mcp_membership(
    services::AppContext& ctx, AppType app, models::OrderedMap<models::McpServer> all) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [id, server] : all) {
    const bool* flag = server.apps.flag(models::app_type_id(app));
    out.emplace_back(id, flag != nullptr && *flag);
  }
  return out;
}

std::vector<std::pair<std::string, bool>> skill_membership(
    const models::OrderedMap<models::InstalledSkill>& all, AppType app) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [id, skill] : all) {
    const bool* flag = skill.apps.flag(models::app_type_id(app));
    // Uses the id stored in the skill and not the map key, so capture and apply compare the same
    // kind of id.
    out.emplace_back(skill.id, flag != nullptr && *flag);
  }
  return out;
}

std::vector<std::string> enabled_ids(const std::vector<std::pair<std::string, bool>>& members) {
  std::vector<std::string> out;
  for (const auto& [id, on] : members) {
    if (on) {
      out.push_back(id);
    }
  }
  return out;
}

// Completes a sentence whose verb the caller supplies: "skill toggles are" becomes "skill toggles
// are not built yet".
Status not_built(std::string_view what) {
  return fail(AppError::message(std::string(what) + " not built yet"));
}

// Trims and checks the name before anything is read, then captures only the given scope; the other
// scopes of the new profile stay unset. Both timestamps get the same second. Names are not
// compared with existing profiles, since the random id is what identifies the record.
Result<models::ProfileRow> create_profile_record(services::AppContext& ctx, const std::string& name,
                                                 ProfileScope scope) {
  const std::string trimmed(core::trim_white_space(name));
  if (trimmed.empty()) {
    return fail(AppError::invalid_input("Profile name is empty"));
  }
  const ProfilePayload payload = TRY(capture_profile_snapshot(ctx, scope));
  const std::int64_t now = now_seconds();
  models::ProfileRow row{core::random_uuid_v4(), trimmed, write_payload(payload),
                         std::nullopt,           now,     now};
  TRY_VOID(database::dao::save_profile(ctx.db, row));
  return row;
}

}  // namespace

template <class T>
const models::RecordDesc<PerApp<T>>& record_desc(models::Tag<PerApp<T>>) {
  using R = PerApp<T>;
  // The keys equal the texts in kScopeKeys, including the hyphen in "claude-desktop". They are
  // part of the stored payload, so renaming one would lose that scope's data in saved profiles.
  static const auto d =
      models::record<R>("PerApp")
          .field("claude", &R::claude, models::WriteAlways{}, models::DefaultNone{})
          .field("claude-desktop", &R::claude_desktop, models::WriteAlways{}, models::DefaultNone{})
          .field("codex", &R::codex, models::WriteAlways{}, models::DefaultNone{});
  return d;
}

const models::RecordDesc<ProfilePayload>& record_desc(models::Tag<ProfilePayload>) {
  using R = ProfilePayload;
  static const auto d = models::record<R>("ProfilePayload")
                            .field("providers", &R::providers, models::UseDefault{})
                            .field("mcp", &R::mcp, models::UseDefault{})
                            .field("skills", &R::skills, models::UseDefault{})
                            .field("prompts", &R::prompts, models::UseDefault{});
  return d;
}

// Matches the exact text: "codex" gives the Codex scope, while "Codex" or an empty text is refused
// as an unknown scope.
Result<ProfileScope> parse_profile_app(std::string_view text) {
  for (ProfileScope s : kScopes) {
    if (text == scope_text(s)) {
      return s;
    }
  }
  return fail(AppError::invalid_input("Unknown profile scope: " + std::string(text)));
}

std::string_view scope_text(ProfileScope scope) { return kScopeKeys[static_cast<int>(scope)]; }

AppType scope_app(ProfileScope scope) {
  switch (scope) {
    case ProfileScope::Claude:
      return AppType::Claude;
    case ProfileScope::ClaudeDesktop:
      return AppType::ClaudeDesktop;
    case ProfileScope::Codex:
      // Codex breaks out to the final return, which also gives the function a value on every path
      // without a default case, so compilers can still warn about an unhandled enumerator.
      break;
  }
  return AppType::Codex;
}

// Tests whether a part was captured, not whether it is filled. An empty MCP list or an empty
// prompt id counts as data, because both are instructions to switch things off.
bool ProfilePayload::has_data(ProfileScope s) const {
  return providers.at(s) || mcp.at(s) || skills.at(s) || prompts.at(s);
}

// For callers that act on the payload or write it back: text that cannot be read must stop them,
// or defaults would be taken for the real content and could be saved over it.
Result<ProfilePayload> read_payload_strict(std::string_view text) {
  auto p = read_payload(text);
  if (!p) {
    return fail(AppError::config("解析 profile payload 失败: " + p.error()));
  }
  return std::move(*p);
}

// For display only: a payload that cannot be read is logged with its profile id and shown as the
// default one, so a single bad row does not fail the whole list.
ProfilePayload read_payload_lenient(std::string_view profile_id, std::string_view text) {
  auto p = read_payload(text);
  if (!p) {
    TLOG_WARN(kLogTarget, "解析 profile '{}' payload 失败，使用默认值: {}", profile_id, p.error());
    return {};
  }
  return std::move(*p);
}

std::string write_payload(const ProfilePayload& payload) { return models::to_compact(payload); }

// Shapes a database row for the front end, with camelCase keys and the payload as nested JSON
// instead of text. A missing timestamp leaves its key out and does not write null.
json::Value profile_row_to_profile(const models::ProfileRow& row) {
  json::Value out = json::Value::object();
  out["id"] = row.id;
  out["name"] = row.name;
  out["payload"] = models::to_value(read_payload_lenient(row.id, row.payload));
  if (row.created_at) {
    out["createdAt"] = *row.created_at;
  }
  if (row.updated_at) {
    out["updatedAt"] = *row.updated_at;
  }
  return out;
}

// Compares the live on/off state with the wanted ids and returns only the differences. With
// current a=on, b=off, c=on and desired b, c, d, the plan is missing=[d] and toggles=[a off, b
// on]; c already fits and is left alone. An empty `desired` turns off everything that is on.
MembershipPlan plan_membership_changes(const std::vector<std::pair<std::string, bool>>& current,
                                       const std::vector<std::string>& desired) {
  MembershipPlan plan;
  for (const auto& id : desired) {
    if (std::none_of(current.begin(), current.end(),
                     [&](const auto& c) { return c.first == id; })) {
      plan.missing.push_back(id);
    }
  }
  for (const auto& [id, on] : current) {
    const bool want = std::find(desired.begin(), desired.end(), id) != desired.end();
    if (want != on) {
      plan.toggles.emplace_back(id, want);
    }
  }
  return plan;
}

// Every member starts as a function that fails with a "not built yet" error, so one that is never
// replaced gives a message instead of an empty std::function, whose call would throw.
// profile_services_for replaces all five.
ProfileServices default_profile_services() {
  ProfileServices s;
  s.set_mcp_server_app_enabled = [](const std::string&, AppType, bool) {
    return not_built("MCP server toggles are");
  };
  s.toggle_skill_for_app = [](const std::string&, AppType, bool) {
    return not_built("skill toggles are");
  };
  s.enable_prompt = [](AppType, const std::string&) { return not_built("prompt writes are"); };
  s.get_prompts = [](AppType) -> Result<std::vector<models::Prompt>> {
    return fail(AppError::message("prompt reads are not built yet"));
  };
  s.upsert_prompt = [](AppType, const std::string&, const models::Prompt&) {
    return not_built("prompt writes are");
  };
  return s;
}

// Reads the live state of one tool and fills only that scope of the payload. Nothing is written,
// so a failed read leaves no trace.
Result<ProfilePayload> capture_profile_snapshot(services::AppContext& ctx, ProfileScope scope) {
  const AppType app = scope_app(scope);
  ProfilePayload p;
  auto servers = database::dao::log_skipped_rows_mcp(
      "抓取配置快照", TRY(database::dao::get_all_mcp_servers(ctx.db)));
  const auto skills = TRY(database::dao::get_all_skills(ctx.db));
  const std::string current = TRY(effective_current(ctx, app));
  // With no current provider the part stays unset, and a later apply then leaves the provider as
  // it finds it.
  if (!current.empty()) {
    p.providers.at(scope) = current;
  }
  // Both lists are set even when empty. An empty list is a wish of its own: applying it turns off
  // every server or skill of the tool.
  p.mcp.at(scope) = enabled_ids(mcp_membership(ctx, app, std::move(servers)));
  p.skills.at(scope) = enabled_ids(skill_membership(skills, app));
  // Takes the id of the first enabled prompt in map order. With none enabled the text stays empty
  // but is still stored, which apply reads as "disable the prompts"; an unset part would mean "do
  // not touch them".
  std::string prompt;
  for (const auto& [id, pr] : TRY(database::dao::get_prompts(ctx.db, app))) {
    if (pr.enabled) {
      prompt = pr.id;
      break;
    }
  }
  p.prompts.at(scope) = prompt;
  return p;
}

// Replaces all four parts of one scope, unset ones included, so a provider captured earlier does
// not survive a capture that found none. With data for claude and codex, merging codex leaves the
// claude parts as they were.
void merge_profile_scope(ProfilePayload& target, const ProfilePayload& captured,
                         ProfileScope scope) {
  target.providers.at(scope) = captured.providers.at(scope);
  target.mcp.at(scope) = captured.mcp.at(scope);
  target.skills.at(scope) = captured.skills.at(scope);
  target.prompts.at(scope) = captured.prompts.at(scope);
}

// Changes a profile's name, its snapshot of one scope, or both. Without `resnapshot` the stored
// payload text is kept as it is and `scope` plays no part. The row is saved once at the end, so
// any failure before that leaves the stored record unchanged.
Result<models::ProfileRow> update_profile_record(services::AppContext& ctx, const std::string& id,
                                                 const std::optional<std::string>& name,
                                                 bool resnapshot,
                                                 std::optional<ProfileScope> scope) {
  // Held from the read to the save, because the whole row is written back: otherwise a rename and
  // a new snapshot running together could each save an old copy of the other's field.
  std::lock_guard lock(record_mutex());
  auto found = TRY(database::dao::get_profile(ctx.db, id));
  if (!found) {
    return fail(AppError::invalid_input("Profile not found: " + id));
  }
  models::ProfileRow row = std::move(*found);
  if (name) {
    const std::string trimmed(core::trim_white_space(*name));
    if (trimmed.empty()) {
      return fail(AppError::invalid_input("Profile name is empty"));
    }
    row.name = trimmed;
  }
  if (resnapshot) {
    if (!scope) {
      return fail(AppError::invalid_input("Resnapshot requires a profile scope"));
    }
    // Read strictly, because the other scopes are carried over from this payload; with a lenient
    // read, a damaged text would be saved back with those scopes empty.
    ProfilePayload payload = TRY(read_payload_strict(row.payload));
    const ProfilePayload captured = TRY(capture_profile_snapshot(ctx, *scope));
    merge_profile_scope(payload, captured, *scope);
    row.payload = write_payload(payload);
  }
  row.updated_at = now_seconds();
  TRY_VOID(database::dao::save_profile(ctx.db, row));
  return row;
}

// Brings one tool to the state stored in a profile. Failed database reads and an unknown or
// unreadable profile return an error; a failed switch or toggle, or an item that no longer exists,
// adds a warning and the remaining steps go on. Parts that were never captured are skipped. The
// caller holds profile_lock.
Result<std::vector<std::string>> apply_profile_snapshot(services::AppContext& ctx,
                                                        const ProfileServices& services,
                                                        const std::string& id, ProfileScope scope) {
  const AppType app = scope_app(scope);
  const std::string tool(models::app_type_id(app));
  std::vector<std::string> warnings;
  // 1. Keep what the scope's previous profile left behind.
  const auto previous = TRY(database::dao::get_current_profile_id(ctx.db, scope_text(scope)));
  // Applying the profile that is already current skips the autosave. Saving first would overwrite
  // its stored state with the live one, and there would be nothing left to restore.
  if (previous && *previous != id) {
    // Must run before any switch below, since it captures the live setup. It takes record_mutex
    // itself, which is not recursive, so that lock must not be held here. A failure, for example
    // when the previous profile was deleted, is only a warning.
    if (auto saved = update_profile_record(ctx, *previous, std::nullopt, true, scope); !saved) {
      warnings.push_back(fmt::format("autosave profile '{}' before switch failed: {}", *previous,
                                     saved.error().display()));
    }
  }
  // 2. Load.
  auto row = TRY(database::dao::get_profile(ctx.db, id));
  if (!row) {
    return fail(AppError::invalid_input("Profile not found: " + id));
  }
  const ProfilePayload payload = TRY(read_payload_strict(row->payload));
  // A profile that never captured this scope has all four parts unset, so the steps below change
  // nothing, yet it still becomes current. The next switch away then captures the scope into it
  // through the autosave.
  if (!payload.has_data(scope)) {
    warnings.push_back(fmt::format(
        "no {} configuration captured in this project yet; marked as current without changes "
        "(it will be saved automatically when you switch away)",
        scope_text(scope)));
  }
  // 4. Provider.
  if (const auto& wanted = payload.providers.at(scope)) {
    if (!TRY(database::dao::provider_exists(ctx.db, app, *wanted))) {
      warnings.push_back(
          fmt::format("[{}] provider '{}' no longer exists, skipped", tool, *wanted));
    } else if (TRY(effective_current(ctx, app)) != *wanted) {
      // Reached only if the provider still exists and is not already current, so an apply that
      // changes nothing does no switch. Warnings from a successful switch are passed on as well.
      auto switched = services::provider::switch_provider(ctx, app, *wanted);
      if (switched) {
        warnings.insert(warnings.end(), switched->warnings.begin(), switched->warnings.end());
      } else {
        warnings.push_back(fmt::format("[{}] switch provider '{}' failed: {}", tool, *wanted,
                                       switched.error().display()));
      }
    }
  }
  // 5. MCP servers, 6. skills: the same plan, different services.
  auto apply_plan = [&](const MembershipPlan& plan, std::string_view kind,
                        const std::function<Status(const std::string&, AppType, bool)>& toggle) {
    // An id the profile wants but the database no longer has cannot be toggled, so it is just
    // reported.
    for (const auto& missing : plan.missing) {
      warnings.push_back(
          fmt::format("[{}] {} '{}' no longer exists, skipped", tool, kind, missing));
    }
    // Each toggle stands alone: after a failed one the loop goes on with the next, and the warning
    // names the item and the state it should have had.
    for (const auto& [item, on] : plan.toggles) {
      if (auto r = toggle(item, app, on); !r) {
        warnings.push_back(fmt::format("[{}] toggle {} '{}' -> {} failed: {}", tool, kind, item,
                                       on ? "true" : "false", r.error().display()));
      }
    }
  };
  if (const auto& wanted = payload.mcp.at(scope)) {
    auto servers = database::dao::log_skipped_rows_mcp(
        "切换配置", TRY(database::dao::get_all_mcp_servers(ctx.db)));
    apply_plan(plan_membership_changes(mcp_membership(ctx, app, std::move(servers)), *wanted),
               "MCP", services.set_mcp_server_app_enabled);
  }
  if (const auto& wanted = payload.skills.at(scope)) {
    const auto skills = TRY(database::dao::get_all_skills(ctx.db));
    apply_plan(plan_membership_changes(skill_membership(skills, app), *wanted), "skill",
               services.toggle_skill_for_app);
  }
  // 7. Prompt.
  if (const auto& wanted = payload.prompts.at(scope)) {
    const auto prompts = TRY(database::dao::get_prompts(ctx.db, app));
    // Searches by the prompt's own id, the one that capture stores, and not by the map key.
    const auto found = std::find_if(prompts.begin(), prompts.end(),
                                    [&](const auto& kv) { return kv.second.id == *wanted; });
    const bool any_enabled = std::any_of(prompts.begin(), prompts.end(),
                                         [](const auto& kv) { return kv.second.enabled; });
    if (found != prompts.end()) {
      // A prompt that is already enabled is left alone, which saves a needless write.
      if (!found->second.enabled) {
        if (auto r = services.enable_prompt(app, *wanted); !r) {
          warnings.push_back(fmt::format("[{}] enable prompt '{}' failed: {}", tool, *wanted,
                                         r.error().display()));
        }
      }
    } else if (!wanted->empty()) {
      warnings.push_back(fmt::format("[{}] prompt '{}' no longer exists, skipped", tool, *wanted));
    } else if (any_enabled) {
      // The profile stores an empty prompt id and some prompt is on, so every enabled one has to
      // go off. The list is read again through the service, and each prompt is written back whole
      // with just its flag changed.
      auto listed = services.get_prompts(app);
      if (!listed) {
        warnings.push_back(
            fmt::format("[{}] read prompts failed: {}", tool, listed.error().display()));
      } else {
        // Iterates by value because the copy is changed and handed to the upsert.
        for (models::Prompt prompt : *listed) {
          if (!prompt.enabled) {
            continue;
          }
          prompt.enabled = false;
          if (auto r = services.upsert_prompt(app, prompt.id, prompt); !r) {
            warnings.push_back(fmt::format("[{}] disable prompt '{}' failed: {}", tool, prompt.id,
                                           r.error().display()));
          }
        }
      }
    }
  }
  // 8. Mark current.
  TRY_VOID(database::dao::set_current_profile_id(ctx.db, scope_text(scope), id));
  return warnings;
}

// Tells the front end about a finished apply and refreshes the tray. "provider-switched" is sent
// even if the provider stayed the same, and an unreadable current provider is sent as an empty id.
// The apply is already stored by now, so a failed event is only logged and the next step still
// runs.
void emit_profile_applied(shell::Application* app, services::AppContext& ctx, const std::string& id,
                          ProfileScope scope) {
  const AppType tool = scope_app(scope);
  const json::Value switched =
      provider_switch_payload(ctx, tool, effective_current(ctx, tool).value_or(""));
  if (auto r = ctx.emit("provider-switched", switched); !r) {
    TLOG_ERROR(kLogTarget, "发射 provider-switched 事件失败: {}", r.error().display());
  }
  json::Value applied = json::Value::object();
  applied["profileId"] = id;
  applied["scope"] = std::string(scope_text(scope));
  if (auto r = ctx.emit("profile-applied", applied); !r) {
    TLOG_ERROR(kLogTarget, "发射 profile-applied 事件失败: {}", r.error().display());
  }
  rebuild_tray_menu(app);
}

// ---- commands ---------------------------------------------------------------------------------

awaitable<Result<json::Value>> list_profiles(Ctx state) {
  // Profiles and current ids are collected in one job; a failed read of either fails the whole
  // answer.
  auto body = runtime::erased_job([state]() -> Result<json::Value> {
    json::Value profiles = json::Value::array();
    for (const auto& row : TRY(database::dao::get_all_profiles(state->db))) {
      profiles.push_back(profile_row_to_profile(row));
    }
    json::Value current = json::Value::object();
    // The answer uses "claudeDesktop" while the database key is "claude-desktop". The array is
    // indexed by the scope's numeric value and must keep the order of kScopeKeys.
    const char* keys[] = {"claude", "claudeDesktop", "codex"};
    for (ProfileScope s : kScopes) {
      // A scope without a current profile is sent as null, so all three keys are present in the
      // answer.
      auto id = TRY(database::dao::get_current_profile_id(state->db, scope_text(s)));
      current[keys[static_cast<int>(s)]] = id ? json::Value(*id) : json::Value(nullptr);
    }
    json::Value out = json::Value::object();
    out["profiles"] = std::move(profiles);
    out["currentIds"] = std::move(current);
    return out;
  });
  co_return co_await worker_body(kListFailed, std::move(body));
}

awaitable<Result<json::Value>> create_profile(Ctx state, std::string name, std::string scope) {
  // Checked before the job is made, so an unknown scope fails without using a worker.
  const ProfileScope s = CO_TRY(parse_profile_app(scope));
  auto body = runtime::erased_job([state, name, s]() -> Result<json::Value> {
    return profile_row_to_profile(TRY(create_profile_record(*state, name, s)));
  });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<json::Value>> update_profile(Ctx state, std::string id,
                                              std::optional<std::string> name,
                                              std::optional<bool> resnapshot,
                                              std::optional<std::string> scope) {
  // A missing scope is passed on as empty; update_profile_record refuses that only if a new
  // snapshot is asked for, so a rename can leave it out.
  std::optional<ProfileScope> s;
  if (scope) {
    s = CO_TRY(parse_profile_app(*scope));
  }
  auto body = runtime::erased_job(
      [state, id, name, re = resnapshot.value_or(false), s]() -> Result<json::Value> {
        return profile_row_to_profile(TRY(update_profile_record(*state, id, name, re, s)));
      });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

// Removes the row, then clears the current mark in every scope that points to it, since one
// profile can be current for several tools at once.
awaitable<Status> delete_profile(Ctx state, std::string id) {
  auto body = runtime::erased_job([state, id]() -> Status {
    TRY(database::dao::delete_profile_row(state->db, id));
    for (ProfileScope s : kScopes) {
      auto current = TRY(database::dao::get_current_profile_id(state->db, scope_text(s)));
      // Compares an optional with a string, so a scope that has no current profile never matches.
      if (current == id) {
        TRY_VOID(database::dao::set_current_profile_id(state->db, scope_text(s), std::nullopt));
      }
    }
    return {};
  });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

// Lets one apply or clear run at a time. It is taken before record_mutex, which the autosave locks
// inside an apply; taking them in the opposite order elsewhere could deadlock.
std::mutex& profile_lock() {
  static std::mutex mu;
  return mu;
}

// Connects the profile steps to the real MCP, skill and prompt services. The MCP and skill
// functions hold the shared state, and the prompt functions hold a copy of the prompt
// dependencies, so none of them refers to this function's locals after it returns.
ProfileServices profile_services_for(const Ctx& state) {
  ProfileServices profile_services = default_profile_services();
  profile_services.set_mcp_server_app_enabled = [state](const std::string& server_id,
                                                        AppType tool, bool enabled) {
    return services::mcp::set_mcp_server_app_enabled(services::mcp::mcp_service_deps(*state),
                                                     server_id, tool, enabled);
  };
  profile_services.toggle_skill_for_app = [state](const std::string& skill_id, AppType tool,
                                                  bool enabled) {
    return services::skills::toggle_skill_for_app(services::skills::skill_env(*state), skill_id,
                                                  tool, enabled);
  };
  const services::prompts::PromptDeps prompt_deps = services::prompts::prompt_deps(*state);
  profile_services.enable_prompt = [prompt_deps](AppType tool, const std::string& prompt_id) {
    return services::prompts::prompt_service_enable(prompt_deps, tool, prompt_id);
  };
  // Drops the map keys and returns just the prompts, since the caller uses the id inside each one.
  profile_services.get_prompts = [prompt_deps](AppType tool) -> Result<std::vector<models::Prompt>> {
    std::vector<models::Prompt> out;
    for (auto& [pid, p] : TRY(services::prompts::prompt_service_list(prompt_deps, tool))) {
      out.push_back(std::move(p));
    }
    return out;
  };
  profile_services.upsert_prompt = [prompt_deps](AppType tool, const std::string& prompt_id,
                                                 const models::Prompt& prompt) {
    return services::prompts::prompt_service_upsert(prompt_deps, tool, prompt_id, prompt);
  };
  return profile_services;
}

// Checks the scope, then applies the profile and sends the events in a single worker job. The
// answer is the list of warnings, empty when every step went through.
awaitable<Result<std::vector<std::string>>> apply_profile(const CommandContext& ctx, Ctx state,
                                                          std::string id, std::string scope) {
  const ProfileScope s = CO_TRY(parse_profile_app(scope));
  auto body =
      runtime::erased_job([app = ctx.app, state, id, s]() -> Result<std::vector<std::string>> {
        // Locked inside the job, which never suspends, so the same thread locks and unlocks it.
        // The events are sent under the lock too, so they leave in the order of the applies.
        std::lock_guard project(profile_lock());
        const ProfileServices profile_services = profile_services_for(state);
        auto warnings = TRY(apply_profile_snapshot(*state, profile_services, id, s));
        // Reached only if the apply returned no error; after an error neither the events nor the
        // tray rebuild happen.
        emit_profile_applied(app.get(), *state, id, s);
        return warnings;
      });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Status> clear_current_profile(Ctx state, std::string scope) {
  const ProfileScope s = CO_TRY(parse_profile_app(scope));
  auto body = runtime::erased_job([state, s] {
    // Waits for a running apply. Without the lock, that apply's final step could mark its profile
    // as current again right after this clear.
    std::lock_guard project(profile_lock());
    return database::dao::set_current_profile_id(state->db, scope_text(s), std::nullopt);
  });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

}  // namespace tallowby::commands::profile

// TALLOWBY_PROFILE_COMMANDS takes a macro and is given this one, so the commands come from that
// single list and need not be repeated here.
#define TALLOWBY_PROFILE_INSTANTIATE(...) TALLOWBY_INSTANTIATE_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_PROFILE_COMMANDS(TALLOWBY_PROFILE_INSTANTIATE)

TALLOWBY_RECORD_INSTANTIATE(::tallowby::commands::profile::PerApp<std::string>);
// The payload's parts use two instances of PerApp: plain strings for provider and prompt, lists of
// strings for MCP servers and skills. A part of another type would need its own line.
TALLOWBY_RECORD_INSTANTIATE(::tallowby::commands::profile::PerApp<std::vector<std::string>>);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::commands::profile::ProfilePayload);
