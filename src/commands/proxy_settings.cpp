/*
 * Checks the tool id a command receives, then passes the call to the data-access layer and returns
 * its result. The parsers differ in which tools they let through and in their refusal text, and
 * other command files use them as well. A command that takes a tool id parses it before touching
 * the database, so a bad id ends the call early. Saving the privacy filter also starts background
 * work once the record is stored.
 */
#include "commands/proxy_settings.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "database/dao/provider_health.hpp"
#include "database/dao/proxy_config_async.hpp"
#include "database/database.hpp"
#include "proxy/privacy_filter/filter.hpp"
#include "services/app_context.hpp"
#include "takeover/routes.hpp"

namespace tallowby::commands {

using models::AppType;

namespace {

// Parses the id, then asks `capable` about the tool's info record. The two failures stay distinct:
// an unknown id gets the parse error in a fixed frame, while a known tool without the capability
// gets `refusal` with its id filled in.
template <class Capable>
Result<AppType> parse_with_capability(std::string_view text, Capable capable,
                                      std::string_view refusal) {
  auto app = models::parse_app_type(text);
  if (!app) {
    return fail(AppError::message(fmt::format("无效的应用类型: {}", app.error().display())));
  }
  if (!capable(models::app_type_info(*app))) {
    // The pattern arrives as a parameter, so fmt cannot check it at compile time and needs
    // fmt::runtime. It must be a valid format string that uses no argument beyond the tool id.
    return fail(AppError::message(fmt::format(fmt::runtime(refusal), models::app_type_id(*app))));
  }
  return *app;
}

// Absent times and errors are written as null, so the object has the same eight keys for any
// provider.
json::Value health_json(const database::dao::ProviderHealth& h) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  return {{"provider_id", h.provider_id},
          {"app_type", h.app_type},
          {"is_healthy", h.is_healthy},
          {"consecutive_failures", h.consecutive_failures},
          {"last_success_at", text_or_null(h.last_success_at)},
          {"last_failure_at", text_or_null(h.last_failure_at)},
          {"last_error", text_or_null(h.last_error)},
          {"updated_at", h.updated_at}};
}

}  // namespace

Result<AppType> parse_app_for_proxy(std::string_view text) {
  return parse_with_capability(
      text, [](const models::AppTypeInfo& i) { return i.supports_failover; }, "{} 不支持本地路由");
}

// The takeover module decides which tools pass; this wrapper just turns its plain error text into
// an AppError.
Result<AppType> parse_app_for_proxy_route(std::string_view text) {
  auto app = takeover::parse_app_for_proxy_route(text);
  if (!app) {
    return fail(AppError::message(std::move(app.error())));
  }
  return *app;
}

// Tests the same flag as parse_app_for_proxy, so both accept the same tools and differ only in the
// refusal.
Result<AppType> parse_app_for_failover(std::string_view text) {
  return parse_with_capability(
      text, [](const models::AppTypeInfo& i) { return i.supports_failover; }, "{} 不支持故障转移");
}

awaitable<Result<models::GlobalProxyConfig>> get_global_proxy_config(
    std::shared_ptr<services::AppContext> state) {
  auto pending = database::dao::load_global_proxy_config(state->db);
  co_return co_await std::move(pending);
}

awaitable<Result<models::AppProxyConfig>> get_proxy_config_for_app(
    std::shared_ptr<services::AppContext> state, std::string app_type) {
  const AppType app = CO_TRY(parse_app_for_proxy(app_type));
  auto pending = database::dao::load_app_proxy_config(state->db, app);
  co_return co_await std::move(pending);
}

awaitable<Result<json::Value>> get_provider_health(std::shared_ptr<services::AppContext> state,
                                                   std::string provider_id, std::string app_type) {
  // Uses the route parser, which lets through more tools than the proxy configuration commands
  // above do.
  const AppType app = CO_TRY(parse_app_for_proxy_route(app_type));
  auto pending = database::dao::load_provider_health(state->db, std::move(provider_id), app);
  CO_TRY_ASSIGN(const database::dao::ProviderHealth health, co_await std::move(pending));
  co_return health_json(health);
}

awaitable<Result<std::string>> get_pricing_model_source(std::shared_ptr<services::AppContext> state,
                                                        std::string app_type) {
  // Parses without a capability test, so a tool that parse_app_for_proxy refuses still has a
  // pricing source. The parse error also goes back without the frame the other parsers put around
  // it.
  const AppType app = CO_TRY(models::parse_app_type(app_type));
  auto pending = database::dao::load_pricing_model_source(state->db, app);
  co_return co_await std::move(pending);
}

awaitable<Status> set_pricing_model_source(std::shared_ptr<services::AppContext> state,
                                           std::string app_type, std::string value) {
  const AppType app = CO_TRY(models::parse_app_type(app_type));
  auto pending = database::dao::save_pricing_model_source(state->db, app, std::move(value));
  co_return co_await std::move(pending);
}

awaitable<Result<models::PrivacyFilterConfig>> get_privacy_filter_config(
    std::shared_ptr<services::AppContext> state) {
  auto pending = database::dao::load_privacy_filter_config(state->db);
  co_return co_await std::move(pending);
}

awaitable<Result<bool>> set_privacy_filter_config(std::shared_ptr<services::AppContext> state,
                                                  models::PrivacyFilterConfig config) {
  const bool enabled = config.enabled;
  auto pending = database::dao::save_privacy_filter_config(state->db, config);
  // A failed save returns here, so the warm-up does not start for a setting that was not stored.
  CO_TRY_VOID(co_await std::move(pending));
  // Looks at the saved value and not at a change, so saving an already enabled filter again starts
  // another warm-up. The thread is detached: the command answers without waiting for it and does
  // not learn how it ended.
  if (enabled) {
    std::thread(proxy::privacy_filter::warm_up_privacy_filter).detach();
  }
  co_return true;
}

}  // namespace tallowby::commands

// Variadic because the rows carry two to four arguments. The semicolon belongs to the macro, as
// the rows of the command list have no separators.
#define TALLOWBY_PROXY_SETTINGS_INSTANTIATE(...) TALLOWBY_INSTANTIATE_TASK_RUNNER(__VA_ARGS__);
// Expands the same list that the header uses for its extern lines, so a command added there gets
// both.
TALLOWBY_PROXY_SETTINGS_COMMANDS(TALLOWBY_PROXY_SETTINGS_INSTANTIATE)
