#include "commands/hermes.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "database/dao/proxy_config_async.hpp"
#include "services/app_context.hpp"
#include "services/terminal/launcher.hpp"
#include "services/terminal/terminals.hpp"
#include "proxy/http_client.hpp"

namespace tallowby::commands {

std::uint16_t hermes_web_port(std::optional<std::string_view> value) {
  if (!value || !core::is_valid_utf8(*value)) {
    return kHermesWebDefaultPort;
  }
  std::string_view text = core::trim_white_space(*value);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    return kHermesWebDefaultPort;
  }
  return static_cast<std::uint16_t>(port);
}

std::string hermes_web_address(std::uint16_t port, const std::optional<std::string>& path) {
  std::string address = fmt::format("http://127.0.0.1:{}", port);
  if (!path || path->empty()) {
    return address + "/";
  }
  return path->starts_with('/') ? address + *path : address + "/" + *path;
}

awaitable<Status> open_hermes_web_ui_at(std::uint16_t port, std::optional<std::string> path,
                                        shell::DetachedLauncher launch,
                                        std::chrono::milliseconds limit) {
  // Loopback only: neither the configured nor the environment's proxy may see this request.
  proxy::HttpClient client(runtime::Runtime::global(),
                           {.connect_timeout = limit,
                            .total_timeout = limit,
                            .max_idle_connections = 1,
                            .proxy = "",
                            .system_proxy = false,
                            .max_redirects = 0});
  proxy::HttpClientRequest status;
  status.url = hermes_web_address(port, std::string("/api/status"));
  status.timeout = limit;
  auto answered = co_await client.send(std::move(status));
  if (!answered) {
    co_return fail(AppError::message("hermes_web_offline"));
  }
  if (auto opened = shell::open_with_default_handler(hermes_web_address(port, path), launch);
      !opened) {
    co_return fail(
        AppError::message("failed to open Hermes Web UI: " + opened.error().display()));
  }
  co_return Status{};
}

awaitable<Result<json::Value>> open_hermes_web_ui(std::optional<std::string> path) {
  const char* env = std::getenv("HERMES_WEB_PORT");
  const std::uint16_t port =
      hermes_web_port(env != nullptr ? std::optional<std::string_view>(env) : std::nullopt);
  auto opened = co_await open_hermes_web_ui_at(port, std::move(path), shell::launch_detached);
  if (!opened) {
    co_return fail(std::move(opened.error()));
  }
  co_return json::Value(nullptr);
}

awaitable<Result<json::Value>> launch_hermes_dashboard(std::shared_ptr<services::AppContext> state) {
  auto proxy_url = co_await database::dao::load_global_proxy_url_async(state->db);
  if (!proxy_url) {
    co_return fail(proxy_url.error());
  }
  auto open = runtime::erased_job([url = *proxy_url] {
    return services::terminal::open_hermes_dashboard_terminal(
        services::terminal::real_terminal_launcher(), url, core::get_home_dir());
  });
  auto opened = co_await runtime::blocking(std::move(open));
  if (!opened) {
    co_return fail(opened.error());
  }
  if (!*opened) {
    co_return fail(AppError::message(opened->error()));
  }
  co_return json::Value(nullptr);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::launch_hermes_dashboard, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::open_hermes_web_ui, "path");
