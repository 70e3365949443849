/*
 * Derives Claude Desktop providers from Claude ones and answers the related status, default-route
 * and seeding requests. An import walks the Claude providers, skips ids already present, and
 * stores each copy either in direct mode or in proxy mode with routes read from its `env` object.
 * Routes come from `claude_desktop_routes_from_env`, which calls `add_route` once per default
 * route and merges keys that name the same model. The database commands run as worker jobs.
 */
#include "commands/claude_desktop.hpp"

#include <algorithm>
#include <cctype>

#include "commands/frame.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/dao/official_providers.hpp"
#include "database/dao/providers.hpp"
#include "live/engine.hpp"
#include "models/provider_auth.hpp"
#include "settings/settings_store.hpp"
#include "tools/claude_desktop/paths.hpp"
#include "tools/claude_desktop/routes.hpp"
#include "tools/claude_desktop/status.hpp"

namespace tallowby::commands {

namespace cd = tools::claude_desktop;
using models::AppType;

namespace {

constexpr std::string_view kLogTarget = "tallowby_lib::commands::provider";
constexpr std::string_view kDatabaseTaskFailed = "数据库任务失败: {}";

std::string trimmed(std::string_view s) { return std::string(core::trim_white_space(s)); }

// Case is ignored, so "x[1M]" matches too. The length check comes first because `size() - 4` would
// wrap around on a shorter string.
bool ends_with_1m(std::string_view s) {
  if (s.size() < 4) {
    return false;
  }
  std::string tail(s.substr(s.size() - 4));
  // `std::tolower` needs a non-negative value, so bytes above 127 must pass through `unsigned
  // char`.
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == "[1m]";
}

// One route from `env[env_key]` into `routes` under `route_id`, merged with an earlier route of
// the same model. False when the key gives no route.
bool add_route(std::map<std::string, models::ClaudeDesktopModelRoute>& routes,
               std::vector<std::string>& order, const json::Value& env, std::string_view route_id,
               std::string_view env_key, bool managed) {
  const auto it = env.find(std::string(env_key));
  if (it == env.end() || !it->is_string()) {
    return false;
  }
  std::string model = trimmed(it->get<std::string>());
  if (model.empty()) {
    return false;
  }
  const bool suffix = ends_with_1m(model);
  if (suffix) {
    // The suffix is a marker and not part of the model name: "x [1m]" becomes "x" after the second
    // trim, and a bare "[1m]" leaves nothing and gives no route.
    model = trimmed(std::string_view(model).substr(0, model.size() - 4));
    if (model.empty()) {
      return false;
    }
  }
  // Without managed sign-in the flag is always true; with it, only the suffix sets it.
  const bool supports1m = suffix || !managed;
  std::optional<std::string> label;
  bool explicit_label = false;
  // The label is the non-blank `_NAME` value if there is one, otherwise the model name when it is
  // not a Claude model id, otherwise none.
  const auto named = env.find(std::string(env_key) + "_NAME");
  if (named != env.end() && named->is_string() && !trimmed(named->get<std::string>()).empty()) {
    label = trimmed(named->get<std::string>());
    explicit_label = true;
  } else if (!cd::is_claude_desktop_model_id(model)) {
    label = model;
  }
  // `order` holds only ids already inserted, so `routes[id]` never creates a blank entry. For a
  // managed provider, "x" followed by "x[1m]" with the name "Fast" leaves one route under the
  // first id, labelled "Fast" and with `supports1m` true.
  for (const auto& id : order) {
    auto& earlier = routes[id];
    if (earlier.model == model) {
      earlier.supports1m = earlier.supports1m.value_or(false) || supports1m;
      // A later explicit label replaces the earlier one, while a label merely taken from the model
      // name does not displace a different earlier label.
      if (!earlier.label_override || explicit_label || earlier.label_override == model) {
        earlier.label_override = label;
      }
      return false;
    }
  }
  routes[std::string(route_id)] = {model, label, supports1m};
  order.emplace_back(route_id);
  return true;
}

// Custom models: one of the four model keys names something other than a Claude model.
bool has_custom_models(const json::Value& env) {
  for (const char* key : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                          "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL"}) {
    const auto it = env.find(key);
    if (it != env.end() && it->is_string()) {
      const std::string v = trimmed(it->get<std::string>());
      if (!v.empty() && !cd::is_claude_desktop_model_id(v)) {
        return true;
      }
    }
  }
  return false;
}

// The pointer refers into `p`, so it is valid only while `p` lives and its settings stay
// unchanged. A missing or non-object `env` gives null.
const json::Value* env_of(const models::Provider& p) {
  if (!p.settings_config.is_object()) {
    return nullptr;
  }
  const auto it = p.settings_config.find("env");
  return it != p.settings_config.end() && it->is_object() ? &*it : nullptr;
}

// Returns the number of copies saved; providers skipped for an existing id, a missing `env` or a
// lack of routes are not counted.
Result<std::uint64_t> import_claude_desktop_providers(services::AppContext& ctx) {
  auto listing = TRY(database::dao::list_providers_with_skipped(ctx.db, AppType::Claude));
  auto claude =
      database::dao::log_skipped_rows("从 Claude 导入 Claude Desktop 供应商", std::move(listing));
  const auto existing = TRY(database::dao::get_provider_ids(ctx.db, AppType::ClaudeDesktop));
  std::uint64_t count = 0;
  for (auto& [id, source] : claude) {
    // Running the import again therefore leaves Claude Desktop entries with the same id untouched.
    if (existing.contains(id)) {
      continue;
    }
    models::Provider copy = source;
    copy.in_failover_queue = false;
    if (!copy.meta) {
      copy.meta = models::ProviderMeta{};
    }
    const json::Value* env = env_of(source);
    // Direct mode needs both a valid direct provider and no custom model names; a valid one with
    // custom names falls through to proxy mode, where routes map them.
    if (cd::is_valid_claude_desktop_direct_provider(source) &&
        !(env != nullptr && has_custom_models(*env))) {
      copy.meta->claude_desktop_mode = models::ClaudeDesktopMode::Direct;
    } else {
      if (env == nullptr) {
        continue;
      }
      auto routes = claude_desktop_routes_from_env(source);
      if (routes.empty()) {
        continue;
      }
      copy.meta->claude_desktop_mode = models::ClaudeDesktopMode::Proxy;
      copy.meta->claude_desktop_model_routes = std::move(routes);
    }
    // A failed save ends the whole import with its error, unlike the skips above, which move on to
    // the next provider.
    TRY_VOID(database::dao::save_provider(ctx.db, AppType::ClaudeDesktop, copy));
    ++count;
  }
  // Seeding the official entry is secondary here: a failure is logged and the count is still
  // returned.
  if (auto seeded =
          database::dao::seed_official_provider(ctx.db, cd::kOfficialId, AppType::ClaudeDesktop);
      !seeded) {
    TLOG_WARN(kLogTarget, "Failed to ensure claude-desktop-official seed during import: {}",
              seeded.error().display());
  }
  return count;
}

}  // namespace

const models::RecordDesc<ClaudeDesktopDefaultRoute>& record_desc(
    models::Tag<ClaudeDesktopDefaultRoute>) {
  // Built once on the first call and then shared, so the returned reference stays valid.
  static const auto d = models::record<ClaudeDesktopDefaultRoute>("ClaudeDesktopDefaultRoute")
                            .field("routeId", &ClaudeDesktopDefaultRoute::route_id)
                            .field("envKey", &ClaudeDesktopDefaultRoute::env_key)
                            .field("supports1m", &ClaudeDesktopDefaultRoute::supports_1m);
  return d;
}

Result<std::vector<ClaudeDesktopDefaultRoute>> get_claude_desktop_default_routes() {
  std::vector<ClaudeDesktopDefaultRoute> out;
  for (const auto& r : cd::kDefaultRoutes) {
    out.push_back({std::string(r.route_id), std::string(r.env_key), r.supports1m});
  }
  return out;
}

std::map<std::string, models::ClaudeDesktopModelRoute> claude_desktop_routes_from_env(
    const models::Provider& provider) {
  std::map<std::string, models::ClaudeDesktopModelRoute> routes;
  const json::Value* env = env_of(provider);
  if (env == nullptr) {
    return routes;
  }
  const bool managed = models::provider_auth_kind(provider) != models::ProviderAuthKind::None;
  std::vector<std::string> order;
  for (const auto& r : cd::kDefaultRoutes) {
    add_route(routes, order, *env, r.route_id, r.env_key, managed);
  }
  // The fallback applies only when no default route matched. An `env` holding just
  // `ANTHROPIC_MODEL` set to "x" gives one route, "claude-sonnet-5", to the model "x".
  if (routes.empty()) {
    add_route(routes, order, *env, "claude-sonnet-5", "ANTHROPIC_MODEL", managed);
  }
  return routes;
}

awaitable<Result<json::Value>> get_claude_desktop_status(
    std::shared_ptr<services::AppContext> state) {
  // The proxy service is not part of the program yet, so it never runs.
  const bool proxy_running = false;
  const auto paths = cd::claude_desktop_config_dir(
      settings::config_dir_override(AppType::ClaudeDesktop), live::home_app_dir());
  co_return cd::claude_desktop_status_json(
      cd::claude_desktop_status(state->db, paths, proxy_running));
}

awaitable<Result<std::uint64_t>> import_claude_desktop_providers_from_claude(
    std::shared_ptr<services::AppContext> state) {
  auto body = runtime::erased_job([state] { return import_claude_desktop_providers(*state); });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<bool>> ensure_claude_desktop_official_provider(
    std::shared_ptr<services::AppContext> state) {
  // Here the seeding result is the answer itself, so a failure reaches the caller instead of only
  // the log.
  auto body = runtime::erased_job([state] {
    return database::dao::seed_official_provider(state->db, cd::kOfficialId,
                                                 AppType::ClaudeDesktop);
  });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

}  // namespace tallowby::commands

// This command returns a plain `Result` and not an awaitable, hence the inline runner.
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::get_claude_desktop_default_routes);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_claude_desktop_status, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::import_claude_desktop_providers_from_claude,
                                 "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::ensure_claude_desktop_official_provider,
                                 "state");
