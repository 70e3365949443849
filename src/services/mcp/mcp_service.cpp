/*
 * Keeps the stored MCP servers and the MCP configuration of each tool in step, through the
 * per-tool writers in McpServiceDeps. Direct tools have their files written after the database
 * row; guarded tools have writers that run nested around the database write. Upsert, delete and
 * toggle combine both ways, resync replays stored rows onto the tools, and import goes the other
 * way, turning a tool's entries into rows. Rows that cannot be read are carried beside the good
 * ones, so that a lookup by id can report them and import can step around them.
 */
#include "services/mcp/mcp_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "database/dao/mcp_servers.hpp"
#include "services/app_context.hpp"
#include "services/provider/hooks.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::services::mcp {
namespace {

using models::AppType;
using models::McpServer;
using ServerMap = models::OrderedMap<McpServer>;

// The order the service walks a server's tools in.
const std::vector<AppType>& service_order() {
  // The loops that use this list filter it with is_direct_mcp_app, so in effect it yields Claude,
  // Codex, Gemini, GrokBuild, OpenCode and Hermes, in that order.
  static const std::vector<AppType> order = {
      AppType::Claude,    AppType::Codex,   AppType::Gemini, AppType::GrokBuild, AppType::OpenCode,
      AppType::Agy,       AppType::Copilot, AppType::Dsh,    AppType::Kimi,      AppType::WorkBuddy,
      AppType::Codebuddy, AppType::Mcode,   AppType::Hermes, AppType::Pi,        AppType::Omp,
      AppType::ZCode,     AppType::Qoder};
  return order;
}

// The order decides whose data wins for tools that offer read_servers: the first one to bring an
// id creates the row with its connection, and later ones only switch on their own flag.
const std::vector<AppType>& import_order() {
  static const std::vector<AppType> order = {
      AppType::Claude,    AppType::Codex, AppType::Gemini, AppType::GrokBuild, AppType::OpenCode,
      AppType::Hermes,    AppType::Mcode, AppType::Kimi,   AppType::Codebuddy, AppType::Dsh,
      AppType::WorkBuddy, AppType::Agy,   AppType::Pi,     AppType::Omp,       AppType::Copilot,
      AppType::ZCode,     AppType::Qoder};
  return order;
}

// A tool that has no flag in McpApps reads as off, not as an error.
bool flag_of(const models::McpApps& apps, AppType app) {
  const bool* on = apps.flag(models::app_type_id(app));
  return on != nullptr && *on;
}

// Whether flag() finds a slot does not depend on its value, so a default McpApps is enough. The
// pointer into that temporary is only compared with null, within the same expression.
bool manages_mcp(AppType app) {
  return models::McpApps{}.flag(models::app_type_id(app)) != nullptr;
}

std::string_view log_name(AppType app) { return models::app_type_debug_name(app); }

AppError not_built(AppType app) {
  return AppError::message(
      fmt::format("{} MCP writer is not built yet", models::app_type_display_name(app)));
}

// Covers only a tool without any writer table. Single functions in the table may still be unset,
// so callers test the one they need before calling it.
Result<const tools::McpWriters*> writers_of(const McpServiceDeps& deps, AppType app) {
  const tools::McpWriters* w = tools::find_mcp_writers(deps.writers, app);
  if (w == nullptr) {
    return fail(not_built(app));
  }
  return w;
}

// Groups failures by identical text, groups in order of first occurrence.
std::string grouped_failures(const std::vector<std::pair<std::string, std::string>>& failures) {
  // A vector instead of a map keeps the order of first occurrence. If a and c fail with X and b
  // with Y, the result is "a, c: X; b: Y".
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& [id, text] : failures) {
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == text; });
    if (it == groups.end()) {
      groups.push_back({text, {id}});
    } else {
      it->second.push_back(id);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) {
      out += "; ";
    }
    out += fmt::format("{}: {}", fmt::join(groups[i].second, ", "), groups[i].first);
  }
  return out;
}

// The change a guarded tool gets when the server is not (or no longer) enabled for it.
tools::McpChange off_change(AppType app, const json::Value& connection,
                            const std::optional<json::Value>& previous) {
  tools::McpChange change;
  change.connection = connection;
  change.previous = previous;
  // Deleting a server does not come through here: mcp_service_delete sends Remove to these four as
  // well when the server is on for them, because the stored server itself is going away.
  change.kind =
      (app == AppType::Pi || app == AppType::Agy || app == AppType::Omp || app == AppType::Copilot)
          ? tools::McpChange::Kind::Disable
          : tools::McpChange::Kind::Remove;
  return change;
}

// Oh My Pi keeps a disabled server's entry: an upsert of a server off for it still carries the
// new connection into that entry when the entry matches the stored server.
bool keeps_disabled_entry(const McpServiceDeps& deps, AppType app, const std::string& id,
                          const std::optional<McpServer>& existing) {
  if (app != AppType::Omp || !existing) {
    return false;
  }
  const tools::McpWriters* w = tools::find_mcp_writers(deps.writers, app);
  // A missing writer or hook counts as no entry instead of an error, so it does not block an
  // upsert of a server that is off for the tool.
  return w != nullptr && w->holds_disabled_entry && w->holds_disabled_entry(id, existing->server);
}

struct ChainStep {
  AppType app;
  tools::McpChange change;
};

// Runs the steps nested, each inside the previous one, with `last` innermost: a tool's step
// (and its lock) lasts until everything after it has returned.
Status run_chain(const McpServiceDeps& deps, const std::vector<ChainStep>& steps, std::size_t index,
                 const std::string& id, const std::function<Status()>& last) {
  // With no steps at all this is reached at once, and the chain is simply the database write.
  if (index == steps.size()) {
    return last();
  }
  const ChainStep& step = steps[index];
  // Looked up only when the step is reached. If the writer for index 1 is missing, the error comes
  // back to step 0 as a failed commit, and last is not run.
  const tools::McpWriters* w = TRY(writers_of(deps, step.app));
  if (!w->apply_with_commit) {
    return fail(not_built(step.app));
  }
  // For steps A and B, A's writer calls back into B's, whose callback runs last. The Status of
  // last travels out through B and then A, so each writer learns whether the commit inside it
  // worked. The lambda captures by reference, so a writer has to call it before returning.
  return w->apply_with_commit(id, step.change,
                              [&] { return run_chain(deps, steps, index + 1, id, last); });
}

}  // namespace

// ---- stored servers -------------------------------------------------------------------------

Result<StoredServers> read_stored_servers(const database::Database& db) {
  auto listing = TRY(database::dao::get_all_mcp_servers(db));
  StoredServers out;
  out.servers = std::move(listing.records);
  // Unreadable rows are not an error at this level; each caller decides whether to fail, skip or
  // list them.
  for (auto& row : listing.skipped) {
    out.unreadable.push_back({std::move(row.id), std::move(row.name), std::move(row.reason)});
  }
  return out;
}

// Drops the list of unreadable rows. A resync built on this neither writes nor removes the entries
// of such servers in the tools.
Result<ServerMap> load_stored_servers(const database::Database& db) {
  StoredServers stored = TRY(read_stored_servers(db));
  return std::move(stored.servers);
}

// All or nothing: one unreadable row fails the call with the first such row's error, for a caller
// that must not work with a partial set.
Result<ServerMap> require_readable_rows(const StoredServers& stored) {
  if (!stored.unreadable.empty()) {
    return fail(AppError::database(stored.unreadable.front().error));
  }
  return stored.servers;
}

std::pair<ServerMap, std::vector<std::string>> split_unreadable_ids(const StoredServers& stored) {
  std::vector<std::string> ids;
  for (const auto& row : stored.unreadable) {
    ids.push_back(row.id);
  }
  return {stored.servers, std::move(ids)};
}

// Three outcomes: an error for the id of an unreadable row, an empty optional for an unknown id,
// or the server. The unreadable rows are searched first so that a damaged row does not pass for an
// absent one, which would let an upsert treat it as new.
Result<std::optional<McpServer>> find_stored_server(const StoredServers& stored,
                                                    std::string_view id) {
  for (const auto& row : stored.unreadable) {
    if (row.id == id) {
      return fail(AppError::database(row.error));
    }
  }
  if (auto it = stored.servers.find(std::string(id)); it != stored.servers.end()) {
    return std::optional<McpServer>(it->second);
  }
  return std::optional<McpServer>();
}

Result<std::vector<models::UnreadableMcpServer>> list_unreadable_mcp_servers(
    const database::Database& db) {
  StoredServers stored = TRY(read_stored_servers(db));
  return std::move(stored.unreadable);
}

// ---- tools ----------------------------------------------------------------------------------

const std::vector<AppType>& mcp_capable_apps() {
  // Built once, on the first call, in the order of kAllAppTypes.
  static const std::vector<AppType> apps = [] {
    std::vector<AppType> out;
    for (AppType app : models::kAllAppTypes) {
      if (manages_mcp(app)) {
        out.push_back(app);
      }
    }
    return out;
  }();
  return apps;
}

// Decides which tools upsert and delete write after the row, and from which tools a resync removes
// servers that are switched off.
bool is_direct_mcp_app(AppType app) {
  switch (app) {
    case AppType::Claude:
    case AppType::Codex:
    case AppType::Gemini:
    case AppType::GrokBuild:
    case AppType::OpenCode:
    case AppType::Hermes:
      return true;
    default:
      return false;
  }
}

// Also the nesting order of run_chain: the first tool here is outermost, so its step begins first
// and ends last. Upsert and delete both build their chains from this list, so two of them running
// at once take the tools' locks in the same sequence.
const std::vector<AppType>& guarded_chain_order() {
  static const std::vector<AppType> order = {AppType::Mcode, AppType::Qoder,     AppType::ZCode,
                                             AppType::Pi,    AppType::Agy,       AppType::Kimi,
                                             AppType::Dsh,   AppType::Codebuddy, AppType::WorkBuddy,
                                             AppType::Omp,   AppType::Copilot};
  return order;
}

// An absent list and an empty one both mean every tool with an MCP flag. Otherwise one unknown or
// unmanaged id fails the whole call, and duplicates keep their first place: a, b, a gives a, b.
Result<std::vector<AppType>> resolve_mcp_apps(const std::optional<std::vector<std::string>>& ids) {
  if (!ids || ids->empty()) {
    return mcp_capable_apps();
  }
  std::vector<AppType> out;
  for (const std::string& text : *ids) {
    const AppType app = TRY(models::parse_app_type(text));
    if (!manages_mcp(app)) {
      return fail(AppError::message(
          fmt::format("{} 不支持由 Tallowby 管理 MCP", models::app_type_id(app))));
    }
    if (std::find(out.begin(), out.end(), app) == out.end()) {
      out.push_back(app);
    }
  }
  return out;
}

Result<json::Value> hermes_mcp_entry(const json::Value& connection) {
  if (!connection.is_object()) {
    return fail(AppError::mcp_validation("MCP spec must be a JSON object"));
  }
  // The type picks which members are carried over. Members outside that set do not reach the
  // entry, which is why sync_server_to_app also hands the writer the original connection.
  const std::string type = models::mcp_spec_type(connection);
  json::Value entry = json::Value::object();
  // Copies nothing when the key is absent or keep refuses the value: an args of [] or an env of {}
  // leaves no member in the entry, while a filled one is copied unchanged.
  auto copy = [&](const char* key, auto keep) {
    if (auto it = connection.find(key); it != connection.end() && keep(*it)) {
      entry[key] = *it;
    }
  };
  auto any = [](const json::Value&) { return true; };
  auto non_empty_array = [](const json::Value& v) { return v.is_array() && !v.empty(); };
  auto non_empty_object = [](const json::Value& v) { return v.is_object() && !v.empty(); };
  if (type == "stdio") {
    copy("command", any);
    copy("args", non_empty_array);
    copy("env", non_empty_object);
  } else if (type == "http" || type == "sse") {
    copy("url", any);
    copy("headers", non_empty_object);
  } else {
    return fail(AppError::mcp_validation(fmt::format("Unknown MCP type: {}", type)));
  }
  // Fixed to true because sync_server_to_app, which uses this entry, is called for servers that
  // are on for the tool.
  entry["enabled"] = true;
  return entry;
}

// ---- one server, one tool -------------------------------------------------------------------

Status sync_server_to_app(const McpServiceDeps& deps, const McpServer& server, AppType app) {
  // The two skipped tools report success, so a caller that collects failures does not count them.
  if (app == AppType::ClaudeDesktop) {
    TLOG_DEBUG(kLogTarget, "Claude Desktop 3P profiles do not use Tallowby MCP sync, skipping");
    return {};
  }
  if (app == AppType::OpenClaw) {
    TLOG_DEBUG(kLogTarget, "OpenClaw MCP support is still in development, skipping sync");
    return {};
  }
  const tools::McpWriters* w = TRY(writers_of(deps, app));
  if (app == AppType::Hermes) {
    if (!w->sync_converted || !w->present) {
      return fail(not_built(app));
    }
    // When present() says no, nothing is written and the call still succeeds, so a caller that
    // puts flags back on failure leaves Hermes switched on in the database.
    if (!w->present()) {
      return {};
    }
    const json::Value entry = TRY(hermes_mcp_entry(server.server));
    return w->sync_converted(server.id, entry, server.server);
  }
  if (!w->sync_server) {
    return fail(not_built(app));
  }
  TRY_VOID(w->sync_server(server.id, server.server));
  // Reached only after a successful write, since TRY_VOID returns early on failure.
  // remove_server_from_app calls the same hook, so copies made from the file follow removals too.
  if (app == AppType::Claude && deps.after_claude_write) {
    deps.after_claude_write();
  }
  return {};
}

Status remove_server_from_app(const McpServiceDeps& deps, const std::string& id, AppType app) {
  if (app == AppType::ClaudeDesktop) {
    TLOG_DEBUG(kLogTarget, "Claude Desktop 3P profiles do not use Tallowby MCP sync, skipping");
    return {};
  }
  if (app == AppType::OpenClaw) {
    TLOG_DEBUG(kLogTarget, "OpenClaw MCP support is still in development, skipping remove");
    return {};
  }
  const tools::McpWriters* w = TRY(writers_of(deps, app));
  // ZCode is not a direct tool but has a removal function of its own. For the remaining tools a
  // removal is a sync_server call without a connection.
  if (is_direct_mcp_app(app) || app == AppType::ZCode) {
    if (!w->remove_server) {
      return fail(not_built(app));
    }
    TRY_VOID(w->remove_server(id));
  } else {
    if (!w->sync_server) {
      return fail(not_built(app));
    }
    TRY_VOID(w->sync_server(id, std::nullopt));
  }
  if (app == AppType::Claude && deps.after_claude_write) {
    deps.after_claude_write();
  }
  return {};
}

// ---- upsert, delete, toggle -----------------------------------------------------------------

Status mcp_service_upsert(const McpServiceDeps& deps, const McpServer& server) {
  // Works in three phases: plan the guarded tools' steps, store the row inside them, then write
  // the direct tools' files. An id that belongs to an unreadable row fails here, before anything
  // is changed.
  const StoredServers stored = TRY(read_stored_servers(deps.db));
  const std::optional<McpServer> existing = TRY(find_stored_server(stored, server.id));
  const models::McpApps previous = existing ? existing->apps : models::McpApps{};

  std::vector<ChainStep> steps;
  for (AppType app : guarded_chain_order()) {
    const bool now = flag_of(server.apps, app);
    const bool before = flag_of(previous, app);
    // Off before and off now normally needs no step. A tool that has just been switched off still
    // gets one, because its entry has to be taken out or disabled.
    if (!now && !before && !keeps_disabled_entry(deps, app, server.id, existing)) {
      continue;
    }
    tools::McpChange change;
    if (now) {
      change.kind = tools::McpChange::Kind::Enable;
      change.connection = server.server;
      if (existing) {
        change.previous = existing->server;
      }
    } else {
      change = off_change(app, server.server,
                          existing ? std::optional<json::Value>(existing->server) : std::nullopt);
    }
    steps.push_back({app, std::move(change)});
  }
  // A failure anywhere in the chain returns from here, so the direct tools' files are left
  // untouched.
  TRY_VOID(run_chain(deps, steps, 0, server.id,
                     [&] { return database::dao::insert_mcp_server(deps.db, server); }));

  // The direct tools' files come after the row. A tool whose file cannot be written keeps the
  // file as it was, so its flag goes back to what the file still holds; the other tools are
  // still written, and the first failure is the answer.
  std::optional<AppError> first_failure;
  // Returns success even for a failed file write, so that the loops below go on. Only a failure to
  // put the flag back in the database ends the upsert early.
  auto direct_step = [&](AppType app, Status st) -> Status {
    if (st) {
      return {};
    }
    TLOG_WARN(kLogTarget, "写入 {} 的 MCP 配置失败，已恢复其启用状态: {}", log_name(app),
              st.error().display());
    // The row already holds the new flags. If a tool was off, is turned on and its file cannot be
    // written, the flag goes back to off; if it was on and only the connection changed, it stays
    // on.
    TRY(database::dao::update_mcp_app_flags(deps.db, server.id, app, flag_of(previous, app)));
    if (!first_failure) {
      first_failure = std::move(st.error());
    }
    return {};
  };
  // Only the change from on to off needs a removal; a tool that was off before and still is has
  // nothing to take out.
  for (AppType app : service_order()) {
    if (is_direct_mcp_app(app) && flag_of(previous, app) && !flag_of(server.apps, app)) {
      TRY_VOID(direct_step(app, remove_server_from_app(deps, server.id, app)));
    }
  }
  // Tools that were already on are written again as well, because the connection may have changed.
  for (AppType app : service_order()) {
    if (is_direct_mcp_app(app) && flag_of(server.apps, app)) {
      TRY_VOID(direct_step(app, sync_server_to_app(deps, server, app)));
    }
  }
  // The row stays stored even though an error is returned; only the flags of the failed tools were
  // put back.
  if (first_failure) {
    return fail(std::move(*first_failure));
  }
  return {};
}

// Returns false when no row has this id, true once the row is deleted.
Result<bool> mcp_service_delete(const McpServiceDeps& deps, const std::string& id) {
  // An unreadable row gives no flags or connection to work from, so only the row goes and the
  // tools' files stay as they are. Without this branch find_stored_server would return an error
  // for the id, and such a row could not be deleted here.
  if (TRY(database::dao::find_unreadable_mcp_server(deps.db, id))) {
    TRY_VOID(database::dao::delete_mcp_server_row(deps.db, id));
    return true;
  }
  const StoredServers stored = TRY(read_stored_servers(deps.db));
  const std::optional<McpServer> found = TRY(find_stored_server(stored, id));
  if (!found) {
    return false;
  }
  const McpServer& server = *found;
  std::vector<ChainStep> steps;
  for (AppType app : guarded_chain_order()) {
    if (flag_of(server.apps, app)) {
      tools::McpChange change;
      change.kind = tools::McpChange::Kind::Remove;
      change.connection = server.server;
      change.previous = server.server;
      steps.push_back({app, std::move(change)});
    } else if (app == AppType::Copilot) {
      // Off for Copilot CLI: its step only drops the options it stashed for the server.
      tools::McpChange change;
      change.kind = tools::McpChange::Kind::Forget;
      change.connection = server.server;
      change.previous = server.server;
      steps.push_back({app, std::move(change)});
    }
  }
  // Once this succeeds the row is gone; everything below works from the copy in found, which was
  // read beforehand.
  TRY_VOID(run_chain(deps, steps, 0, id,
                     [&] { return database::dao::delete_mcp_server_row(deps.db, id); }));

  const struct {
    AppType app;
    const char* text;
  } cleanups[] = {{AppType::Pi, "清理 Pi 中已禁用的 MCP 条目 '{}' 失败: {}"},
                  {AppType::Omp, "Cleaning disabled Oh My Pi MCP '{}' failed: {}"}};
  // The chain above made no step for Pi or Omp when the server is off for them, yet they may still
  // hold a disabled entry. Cleaning it is best effort: the row is already deleted, so a failure is
  // logged and the delete goes on.
  for (const auto& cleanup : cleanups) {
    if (flag_of(server.apps, cleanup.app)) {
      continue;
    }
    const tools::McpWriters* w = tools::find_mcp_writers(deps.writers, cleanup.app);
    Status cleaned = w != nullptr && w->clean_disabled_entry
                         ? w->clean_disabled_entry(id, server.server)
                         : Status(fail(not_built(cleanup.app)));
    if (!cleaned) {
      // The format text comes from the table, so it is not a compile-time constant and needs
      // fmt::runtime. Each text in the table must take exactly two arguments, the id and the
      // error.
      TLOG_WARN(kLogTarget, fmt::runtime(cleanup.text), id, cleaned.error().display());
    }
  }
  for (AppType app : service_order()) {
    if (is_direct_mcp_app(app) && flag_of(server.apps, app)) {
      TRY_VOID(remove_server_from_app(deps, id, app));
    }
  }
  return true;
}

Status set_mcp_server_app_enabled(const McpServiceDeps& deps, const std::string& id, AppType app,
                                  bool enabled) {
  // Compares positions in the enum: tools declared up to and including Hermes get the flag first
  // and the file after, later ones go through run_chain. The declaration order of AppType is
  // therefore part of this logic, and moving an enumerator across Hermes changes its path.
  if (static_cast<int>(app) <= static_cast<int>(AppType::Hermes)) {
    // What the flag said before, to put back when the file cannot be written.
    bool before = !enabled;
    // When the rows cannot be loaded or the id is not among them, before keeps the opposite of
    // enabled, so a failed write still puts the flag back.
    if (auto servers = load_stored_servers(deps.db)) {
      if (auto it = servers->find(id); it != servers->end()) {
        before = flag_of(it->second.apps, app);
      }
    }
    // The flag is stored first because the sync works from the updated row. An unknown id yields
    // no row and counts as done.
    const std::optional<McpServer> row =
        TRY(database::dao::update_mcp_app_flags(deps.db, id, app, enabled));
    if (!row) {
      return {};
    }
    Status st =
        enabled ? sync_server_to_app(deps, *row, app) : remove_server_from_app(deps, id, app);
    // Nothing to put back when the flag already had the wanted value: a failed rewrite of a server
    // that was on leaves it on. If putting the flag back fails, that database error is returned in
    // place of st.
    if (!st && before != enabled) {
      TRY(database::dao::update_mcp_app_flags(deps.db, id, app, before));
    }
    return st;
  }
  // The guarded path runs the other way round: the flag is written as the innermost commit, so a
  // writer that fails before calling it leaves the flag unchanged.
  const StoredServers stored = TRY(read_stored_servers(deps.db));
  const std::optional<McpServer> found = TRY(find_stored_server(stored, id));
  if (!found) {
    return {};
  }
  tools::McpChange change;
  if (enabled) {
    change.kind = tools::McpChange::Kind::Enable;
    change.connection = found->server;
    // A toggle does not change the connection, so the old and new values are the same.
    change.previous = found->server;
  } else {
    change = off_change(app, found->server, found->server);
  }
  std::vector<ChainStep> steps{{app, std::move(change)}};
  return run_chain(deps, steps, 0, id, [&]() -> Status {
    TRY(database::dao::update_mcp_app_flags(deps.db, id, app, enabled));
    return {};
  });
}

// ---- resync ---------------------------------------------------------------------------------

Status sync_enabled_servers_to_app(const McpServiceDeps& deps, const ServerMap& servers,
                                   AppType app) {
  if (app == AppType::ClaudeDesktop || app == AppType::OpenClaw) {
    return {};
  }
  // Failures are collected so that one bad server does not keep the rest from being synced.
  std::vector<std::pair<std::string, std::string>> failures;
  for (const auto& [id, server] : servers) {
    Status st;
    // A server that is off is removed only from direct tools. For a guarded tool st keeps its
    // initial success, and the tool's entry is left alone.
    if (flag_of(server.apps, app)) {
      st = sync_server_to_app(deps, server, app);
    } else if (is_direct_mcp_app(app)) {
      st = remove_server_from_app(deps, id, app);
    }
    if (!st) {
      TLOG_WARN(kLogTarget, "同步 MCP 服务器 '{}' 到 {} 失败: {}", id, log_name(app),
                st.error().display());
      failures.emplace_back(id, st.error().display());
    }
  }
  if (!failures.empty()) {
    return fail(
        AppError::message(fmt::format("部分 MCP 服务器同步到 {} 失败: {}", models::app_type_id(app),
                                      grouped_failures(failures))));
  }
  return {};
}

// Works for whichever tool is passed, and reads the rows afresh so that the tool receives the
// current database state.
Status reproject_claude_mcp(const McpServiceDeps& deps, AppType app) {
  const ServerMap servers = TRY(load_stored_servers(deps.db));
  return sync_enabled_servers_to_app(deps, servers, app);
}

// Turns a failure into data for the caller: app is filled in either way, error only when ok is
// false.
models::McpResyncResult mcp_service_resync_apps(const McpServiceDeps& deps, AppType app) {
  models::McpResyncResult result;
  result.app = std::string(models::app_type_id(app));
  Status st = reproject_claude_mcp(deps, app);
  if (st) {
    result.ok = true;
    return result;
  }
  TLOG_WARN(kLogTarget, "重新同步 MCP 到 {} 失败: {}", log_name(app), st.error().display());
  result.ok = false;
  result.error = st.error().display();
  return result;
}

Status sync_all_enabled_to_apps(const McpServiceDeps& deps) {
  // Loaded once, so each tool is synced from the same set of rows. A load failure returns before
  // any tool is touched.
  const ServerMap servers = TRY(load_stored_servers(deps.db));
  std::vector<std::string> failures;
  // A tool that has no MCP flag and is not direct passes through as a success, without its writer
  // being looked up.
  for (AppType app : models::kAllAppTypes) {
    if (Status st = sync_enabled_servers_to_app(deps, servers, app); !st) {
      TLOG_WARN(kLogTarget, "同步 MCP 到 {} 失败: {}", log_name(app), st.error().display());
      failures.push_back(fmt::format("{}: {}", models::app_type_id(app), st.error().display()));
    }
  }
  if (!failures.empty()) {
    return fail(
        AppError::message(fmt::format("部分应用 MCP 同步失败: {}", fmt::join(failures, "; "))));
  }
  return {};
}

// ---- import ---------------------------------------------------------------------------------

Result<std::size_t> import_mcp_servers_from_app(const McpServiceDeps& deps, AppType app) {
  if (!manages_mcp(app)) {
    return std::size_t{0};
  }
  const tools::McpWriters* w = TRY(writers_of(deps, app));
  // A tool without read_servers falls back to import_servers, which is given the database itself
  // and whose count is returned unchanged; the merging below does not apply to it.
  if (!w->read_servers) {
    if (!w->import_servers) {
      return fail(not_built(app));
    }
    return w->import_servers(deps.db);
  }
  tools::McpImportMap read;
  const std::size_t accepted = TRY(w->read_servers(read));
  if (accepted == 0 || read.empty()) {
    return std::size_t{0};
  }
  const StoredServers stored = TRY(read_stored_servers(deps.db));
  auto [servers, unreadable] = split_unreadable_ids(stored);
  const std::string flag(models::app_type_id(app));
  std::size_t created = 0;
  for (auto& [id, record] : read) {
    // Storing a record under this id could put new data over a row whose content is unknown, so
    // the row is left as it is.
    if (std::find(unreadable.begin(), unreadable.end(), id) != unreadable.end()) {
      TLOG_WARN(kLogTarget, "从 {} 导入 MCP 时跳过 '{}'：库里同名的这一行读不出来", flag, id);
      continue;
    }
    McpServer row;
    if (auto it = servers.find(id); it != servers.end()) {
      // For a known id the stored connection wins: the tool's own version is ignored, and only
      // this tool's flag is switched on.
      row = it->second;
      if (bool* on = row.apps.flag(flag)) {
        *on = true;
      }
    } else {
      row = record;
      ++created;
    }
    TRY_VOID(database::dao::insert_mcp_server(deps.db, row));
  }
  // Counts new rows only: of three servers read, two of them already stored, the result is 1.
  return created;
}

Result<std::size_t> mcp_service_import_from_apps(const McpServiceDeps& deps) {
  std::size_t total = 0;
  std::vector<std::string> failures;
  // Each import reads the stored rows again, so a server just created from one tool is found when
  // the next tool brings the same id, and is flagged instead of counted twice.
  for (AppType app : import_order()) {
    auto n = import_mcp_servers_from_app(deps, app);
    if (n) {
      total += *n;
      continue;
    }
    TLOG_WARN(kLogTarget, "从 {} 导入 MCP 失败: {}", models::app_type_id(app), n.error().display());
    failures.push_back(fmt::format("{}: {}", models::app_type_id(app), n.error().display()));
  }
  if (!failures.empty()) {
    // The total is part of the error text because the other tools' imports still count: 3 from one
    // tool, a failure, then 2 from another reports 5 imported along with the failure.
    return fail(AppError::message(
        fmt::format("已导入 {} 个，部分应用导入失败: {}", total, fmt::join(failures, "; "))));
  }
  return total;
}

}  // namespace tallowby::services::mcp

namespace tallowby::services::mcp {

McpServiceDeps mcp_service_deps(const AppContext& context) {
  // A write of Claude Code's MCP file reaches the managed Claude accounts' own copies.
  std::function<void()> after_claude_write;
  // Without claude_accounts the callback stays empty; the sync and remove functions test it before
  // calling.
  if (context.provider_hooks && context.provider_hooks->claude_accounts) {
    // The callback holds its own copy of claude_accounts instead of a reference to context. The
    // config directory is asked for on each call, not fixed when the callback is made.
    after_claude_write = [accounts = context.provider_hooks->claude_accounts] {
      accounts->sync_shared_layers(settings::app_config_dir());
    };
  }
  return McpServiceDeps{
      .db = context.db, .writers = context.mcp_writers, .after_claude_write = after_claude_write};
}

}  // namespace tallowby::services::mcp
