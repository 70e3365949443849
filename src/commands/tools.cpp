#include "commands/tools.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/app_context.hpp"
#include "services/tools_install/join_all.hpp"
#include "services/tools_install/lifecycle.hpp"
#include "services/tools_install/process.hpp"
#include "services/tools_install/tool_table.hpp"
#include "services/tools_install/uninstall.hpp"
#include "services/tools_install/version_report.hpp"

namespace tallowby::commands {
namespace {

namespace ti = services::tools_install;
using Ctx = std::shared_ptr<services::AppContext>;

ti::ToolServices tool_services(const services::AppContext& state) {
  return ti::ToolServices{ti::real_tool_host(), state.endpoints,
                          state.outbound ? state.outbound->global_http_client() : nullptr};
}

ti::ScriptRunEnv script_env(const services::AppContext& state) {
  return ti::ScriptRunEnv{ti::real_tool_host(),
                          state.outbound ? state.outbound->global_proxy_url() : std::nullopt};
}

ti::ProgressEmitter progress_emitter(const Ctx& state) {
  return [state](const json::Value& payload) {
    if (state->emit) {
      if (auto sent = state->emit(ti::kProgressEvent, payload); !sent) {
        TLOG_DEBUG("tallowby_lib::commands::misc::tool_lifecycle_progress",
                   "推送工具安装进度失败: {}", sent.error().display());
      }
    }
  };
}

}  // namespace

awaitable<Result<std::vector<models::ToolVersion>>> get_tool_versions(
    Ctx state, std::optional<std::vector<std::string>> tools,
    std::optional<models::WslShellByTool>) {
  std::vector<std::string> selected;
  if (tools) {
    selected = ti::select_tools(*tools);
  } else {
    for (const auto& row : ti::tool_table()) {
      selected.emplace_back(row.id);
    }
  }
  const ti::ToolServices services = tool_services(*state);
  if (!services.client) {
    co_return fail(AppError::message("the outbound HTTP client is not available"));
  }
  co_return co_await ti::tool_version_report(services, std::move(selected));
}

awaitable<Result<std::vector<models::ToolInstallProbe>>> probe_tool_installations(
    Ctx state, std::vector<std::string> tools) {
  const auto selected = ti::select_tools(tools);
  if (selected.empty()) {
    co_return fail(AppError::message("No supported tools selected"));
  }
  auto endpoints = state->endpoints;
  // Worker bodies are named before the co_await: a lambda temporary inside the awaited
  // expression is destroyed twice by this compiler.
  auto body = runtime::erased_job([selected, endpoints] {
    const ti::ToolHost host = ti::real_tool_host();
    std::vector<models::ToolInstallProbe> out;
    for (const auto& tool : selected) {
      out.push_back(ti::probe_tool_installation(host, endpoints, tool));
    }
    return out;
  });
  auto r = co_await runtime::blocking(std::move(body));
  if (!r) {
    co_return fail(
        AppError::message(fmt::format("probe task join error: {}", r.error().display())));
  }
  co_return std::move(*r);
}

awaitable<Result<std::vector<models::ToolInstallations>>> list_tool_installations(
    Ctx, std::vector<std::string> tools) {
  using One = std::expected<models::ToolInstallations, std::string>;
  std::vector<awaitable<One>> tasks;
  for (const auto& tool : ti::select_tools(tools)) {
    tasks.push_back([](std::string tool) -> awaitable<One> {
      auto body = runtime::erased_job([tool] {
        models::ToolInstallations listing;
        listing.tool = tool;
        listing.installs = ti::installation_entries(ti::real_tool_host(), tool);
        listing.is_wsl = ti::tool_wsl_distro(tool).has_value();
        return listing;
      });
      auto r = co_await runtime::blocking(std::move(body));
      if (!r) {
        co_return std::unexpected(r.error().display());
      }
      co_return std::move(*r);
    }(tool));
  }
  auto results = co_await ti::join_all(std::move(tasks));
  co_return models::collect_installation_listings(std::move(results));
}

awaitable<Result<std::vector<models::ToolUninstallPreview>>> prepare_tool_uninstall(
    Ctx, std::string tool, std::optional<models::WslShellByTool>) {
  if (ti::find_tool_spec(tool) == nullptr) {
    co_return fail(AppError::message(fmt::format("Unsupported tool action target: {}", tool)));
  }
  auto body =
      runtime::erased_job([tool] { return ti::identify_installation(ti::real_tool_host(), tool); });
  auto r = co_await runtime::blocking(std::move(body));
  if (!r) {
    co_return fail(
        AppError::message(fmt::format("uninstall plan task join error: {}", r.error().display())));
  }
  if (!*r) {
    co_return fail(AppError::message(std::move(r->error())));
  }
  co_return std::move(**r);
}

awaitable<Result<json::Value>> run_tool_lifecycle_action(
    Ctx state, std::vector<std::string> tools, std::string action,
    std::optional<models::WslShellByTool>,
    std::optional<models::ToolUninstallPlan> uninstall_plan) {
  const auto selected = ti::select_tools(tools);
  if (selected.empty()) {
    co_return fail(AppError::message("No supported tools selected"));
  }
  const bool uninstall = action == "uninstall";
  if (uninstall) {
    if (!uninstall_plan) {
      co_return fail(AppError::message("Preview the uninstall plan before confirming."));
    }
    if (selected.size() != 1 || uninstall_plan->tool != selected.front()) {
      co_return fail(AppError::message("The uninstall plan does not match the selected tool."));
    }
  } else if (action != "install" && action != "update") {
    co_return fail(AppError::message(fmt::format("Unsupported tool action: {}", action)));
  }
  const bool update = action == "update";
  if (update) {
    const ti::ToolServices services = tool_services(*state);
    if (services.client) {
      for (const auto& tool : selected) {
        auto refused = co_await ti::node_gate(services, tool);
        if (refused) {
          co_return fail(AppError::message(std::move(*refused)));
        }
      }
    }
  }
  auto reporter = std::make_shared<ti::ProgressReporter>(selected, progress_emitter(state));
  const ti::ScriptRunEnv env = script_env(*state);
  const core::ServiceEndpoints endpoints = state->endpoints;
  std::function<std::expected<void, std::string>()> work;
  if (uninstall) {
    work = [env, selected, plan = *uninstall_plan, reporter] {
      return ti::run_uninstall_plans(
          selected, plan, *reporter,
          [&env](std::string_view tool, const models::ToolUninstallPlan& p,
                 const ti::ProgressReporter& r) {
            return ti::run_uninstall_plan(env, tool, p, r);
          });
    };
  } else {
    work = [env, endpoints, selected, update, reporter] {
      return ti::run_install_or_update(env, endpoints, selected, update, *reporter);
    };
  }
  auto done = co_await ti::run_lifecycle_action(ti::lifecycle_locks(), selected, *reporter,
                                                std::move(work));
  if (!done) {
    co_return fail(AppError::message(std::move(done.error())));
  }
  co_return json::Value(nullptr);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_tool_versions, "state", "tools",
                                 "wslShellByTool");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::probe_tool_installations, "state", "tools");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::list_tool_installations, "state", "tools");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::prepare_tool_uninstall, "state", "tool",
                                 "wslShellByTool");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::run_tool_lifecycle_action, "state", "tools",
                                 "action", "wslShellByTool", "uninstallPlan");
