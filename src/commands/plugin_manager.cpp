/*
 * Runs the plugin manager's commands for seven tools and turns each outcome into JSON. Most
 * commands choose a plugin service function, wrap it through run_tool_op or run_text_op, and end
 * in run_plugin_task, which builds a fresh manager context on a worker and passes the result to
 * answer(). The catalogues of Pi and Agy leave that path, since they are fetched over HTTP and
 * awaited in the coroutine itself. An Agy update mixes both: a worker job plans, the coroutine may
 * fetch a catalogue, and a second job finishes.
 */
#include "commands/plugin_manager.hpp"

#include <utility>

#include "commands/args.hpp"
#include "commands/frame.hpp"
#include "core/runtime.hpp"
#include "mode/live_publish.hpp"
#include "models/record_impl.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/app_context.hpp"
#include "services/plugins/agy.hpp"
#include "services/plugins/commands.hpp"
#include "services/plugins/lists.hpp"
#include "services/plugins/pi.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::services::plugins {

// The `app` argument of the plugin commands: exactly one of the seven tool names; any other
// text is refused by the argument reader before the command runs.
const models::EnumDesc<PluginTool>& enum_desc(models::Tag<PluginTool>) {
  // The texts follow the enumerator names in lower case except Grok, which is read from
  // "grokbuild". The function sits in the enum's own namespace so that argument-dependent lookup
  // through Tag<PluginTool> can find it. The static is built once, on the first call.
  static const auto d =
      models::enumeration<PluginTool>("PluginApp", {{PluginTool::Claude, "claude"},
                                                    {PluginTool::Codex, "codex"},
                                                    {PluginTool::Grok, "grokbuild"},
                                                    {PluginTool::Mcode, "mcode"},
                                                    {PluginTool::Openclaw, "openclaw"},
                                                    {PluginTool::Pi, "pi"},
                                                    {PluginTool::Agy, "agy"}});
  return d;
}

}  // namespace tallowby::services::plugins

namespace tallowby::commands {
namespace {

namespace plugins = services::plugins;
constexpr std::string_view kPluginTaskFailed = "Plugin task failed: {}";

// Built anew for each job instead of being kept, so a changed config directory is picked up by the
// next command.
plugins::PluginManagerContext manager_context(const PluginState& state) {
  return {.folders = plugins::program_plugin_folders(),
          .app_dir = settings::app_config_dir(),
          .publish = mode::publish_step_for(state->db)};
}

// Brings the two result shapes of the plugin services to one JSON form: an action result becomes
// its own object, anything else is taken as a list and becomes an array, so an empty list answers
// [] and not null. An error text becomes an AppError message.
template <class T>
Result<json::Value> answer(std::expected<T, std::string> r) {
  if (!r) {
    return fail(AppError::message(std::move(r.error())));
  }
  // The branch must be `if constexpr`: an action result is not looped over and a list has no
  // to_json() of its own, so each branch compiles only for its own type.
  if constexpr (std::is_same_v<T, services::PluginActionResult>) {
    return r->to_json();
  } else {
    json::Value out = json::Value::array();
    for (const auto& item : *r) {
      out.push_back(to_answer_json(item));
    }
    return out;
  }
}

// The lambda holds its own copy of the `outbound` handle, not a reference to `state`, and asks for
// a client per URL, so two URLs in one fetch may go through different clients.
plugins::HttpGet http_get(const PluginState& state) {
  return plugins::http_get_over([outbound = state->outbound](std::string_view url) {
    return outbound->http_client_for_url(url);
  });
}

// Runs `fn(context, tool)` on a blocking worker and answers its result as JSON. Callers pass
// `fn` as a named local: g++ 12 hands a coroutine a bitwise copy of a capturing lambda written
// inside the co_await expression, so a captured string would free memory inside the caller's
// frame.
template <class F>
awaitable<Result<json::Value>> run_plugin_task(PluginState state, plugins::PluginTool tool, F fn) {
  // The context is built inside the job, so looking up folders and directories also happens on the
  // worker. The lambda is not mutable, so `fn` is called as const and must have a const call
  // operator.
  auto body = [state, tool, fn = std::move(fn)]() -> Result<json::Value> {
    return answer(fn(manager_context(state), tool));
  };
  co_return co_await worker_body(kPluginTaskFailed, std::move(body));
}

// The commands that hand the plugin service the tool alone, or the tool and one text.
template <auto Op>
awaitable<Result<json::Value>> run_tool_op(PluginState state, plugins::PluginTool app) {
  // Op is a template argument, so the lambda captures nothing and only adapts the function to the
  // (context, tool) call that run_plugin_task makes.
  auto work = [](const auto& m, plugins::PluginTool t) { return Op(m, t); };
  co_return co_await run_plugin_task(std::move(state), app, std::move(work));
}

template <auto Op>
awaitable<Result<json::Value>> run_text_op(PluginState state, plugins::PluginTool app,
                                           std::string text) {
  // The text is moved into the named lambda and lives there until the job has run; Op sees it as a
  // const string.
  auto work = [text = std::move(text)](const auto& m, plugins::PluginTool t) {
    return Op(m, t, text);
  };
  co_return co_await run_plugin_task(std::move(state), app, std::move(work));
}

}  // namespace

awaitable<Result<json::Value>> list_installed_plugins(PluginState state, plugins::PluginTool app) {
  co_return co_await run_tool_op<&plugins::list_installed_plugins>(std::move(state), app);
}

awaitable<Result<json::Value>> list_plugin_catalog(PluginState state, plugins::PluginTool app) {
  // Pi and Agy are answered here and never reach the worker path below. Their searches are
  // awaitable, so they suspend this coroutine instead of blocking a worker, and they need the
  // endpoint addresses from `state`, which the manager context does not carry.
  if (app == plugins::PluginTool::Pi) {
    auto found =
        co_await plugins::search_pi_package_catalog(http_get(state), state->endpoints.npm_registry);
    co_return answer(std::move(found));
  }
  if (app == plugins::PluginTool::Agy) {
    auto found = co_await plugins::list_agy_plugin_catalog(http_get(state),
                                                           state->endpoints.agy_marketplace);
    co_return answer(std::move(found));
  }
  co_return co_await run_tool_op<&plugins::list_plugin_catalog>(std::move(state), app);
}

awaitable<Result<json::Value>> install_plugin(PluginState state, plugins::PluginTool app,
                                              std::string id) {
  co_return co_await run_text_op<&plugins::install_plugin>(std::move(state), app, std::move(id));
}

awaitable<Result<json::Value>> uninstall_plugin(PluginState state, plugins::PluginTool app,
                                                std::string id) {
  co_return co_await run_text_op<&plugins::uninstall_plugin>(std::move(state), app, std::move(id));
}

// All tools but Agy update in one worker job. Agy needs a network answer between two blocking
// steps, so its path is split: plan on a worker, fetch in the coroutine, finish on a worker.
awaitable<Result<json::Value>> update_plugin(PluginState state, plugins::PluginTool app,
                                             std::string id) {
  if (app != plugins::PluginTool::Agy) {
    co_return co_await run_text_op<&plugins::update_plugin>(std::move(state), app, std::move(id));
  }
  // Antigravity: the installed list, the published version on the runtime, then the reinstall.
  auto plan_body = [state, id]() -> Result<plugins::AgyUpdatePlan> {
    return plugins::plan_agy_update(manager_context(state), id);
  };
  auto plan = co_await worker_body(kPluginTaskFailed, std::move(plan_body));
  if (!plan) {
    co_return fail(std::move(plan.error()));
  }
  // The plan can already hold the final answer; then nothing is fetched and no second job is
  // started.
  if (plan->done) {
    co_return answer(std::move(*plan->done));
  }
  // Stays empty when the plan names no catalogue to check, and the finishing job then gets a null
  // pointer in place of a catalogue.
  std::optional<plugins::AgyCatalog> remote;
  if (plan->check_catalog) {
    // Just two paths are known here: the official catalogue's name selects the official path and
    // every other name selects the partners path. A third catalogue would need its own case.
    const bool official = *plan->check_catalog == plugins::kAgyOfficialCatalog;
    auto fetched = co_await plugins::fetch_agy_marketplace(
        http_get(state), state->endpoints.agy_marketplace, *plan->check_catalog,
        std::string(official ? plugins::kAgyOfficialPath : plugins::kAgyPartnersPath));
    remote = std::move(fetched);
  }
  // The job owns copies of the record and the catalogue, so the pointer passed to
  // finish_agy_update points into the job itself and holds for the length of that call.
  auto finish_body = [state, id, record = plan->record, remote]() -> Result<json::Value> {
    return answer(plugins::finish_agy_update(manager_context(state), id, record,
                                             remote ? &*remote : nullptr));
  };
  co_return co_await worker_body(kPluginTaskFailed, std::move(finish_body));
}

awaitable<Result<json::Value>> set_plugin_enabled(PluginState state, plugins::PluginTool app,
                                                  std::string id, bool enabled) {
  // Two values travel with this command, so run_text_op does not fit and the lambda is written
  // out. It is a named local for the reason given at run_plugin_task.
  auto work = [id, enabled](const auto& m, plugins::PluginTool t) {
    return plugins::set_plugin_enabled(m, t, id, enabled);
  };
  co_return co_await run_plugin_task(std::move(state), app, std::move(work));
}

awaitable<Result<json::Value>> list_plugin_marketplaces(PluginState state,
                                                        plugins::PluginTool app) {
  co_return co_await run_tool_op<&plugins::list_plugin_marketplaces>(std::move(state), app);
}

awaitable<Result<json::Value>> add_plugin_marketplace(PluginState state, plugins::PluginTool app,
                                                      std::string source) {
  co_return co_await run_text_op<&plugins::add_plugin_marketplace>(std::move(state), app,
                                                                   std::move(source));
}

awaitable<Result<json::Value>> remove_plugin_marketplace(PluginState state, plugins::PluginTool app,
                                                         std::string name) {
  co_return co_await run_text_op<&plugins::remove_plugin_marketplace>(std::move(state), app,
                                                                      std::move(name));
}

awaitable<Result<json::Value>> refresh_plugin_marketplaces(PluginState state,
                                                           plugins::PluginTool app) {
  co_return co_await run_tool_op<&plugins::refresh_plugin_marketplaces>(std::move(state), app);
}

}  // namespace tallowby::commands

// The keys stand in parameter order and repeat the lists in the header; a renamed argument has to
// be changed in both places.
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::list_installed_plugins, "state", "app");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::list_plugin_catalog, "state", "app");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::install_plugin, "state", "app", "id");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::uninstall_plugin, "state", "app", "id");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::update_plugin, "state", "app", "id");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_plugin_enabled, "state", "app", "id",
                                 "enabled");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::list_plugin_marketplaces, "state", "app");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::add_plugin_marketplace, "state", "app",
                                 "source");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::remove_plugin_marketplace, "state", "app",
                                 "name");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::refresh_plugin_marketplaces, "state", "app");
