#include "services/proxy/service.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "database/dao/provider_health.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/dao/proxy_config_async.hpp"
#include "mode/current.hpp"
#include "mode/endpoints.hpp"
#include "mode/guards.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/provider_router.hpp"
#include "proxy/remote_access.hpp"
#include "proxy/server.hpp"
#include "services/provider/switch_locks.hpp"
#include "services/proxy/failover_switch.hpp"
#include "services/proxy/mode_lock.hpp"

namespace tallowby::services::proxy {
namespace {

namespace px = tallowby::proxy;
using models::AppType;
constexpr std::string_view kServiceLog = "tallowby_lib::services::proxy";

AppError text_error(std::string text) { return AppError::message(std::move(text)); }

px::ProxyServerConfig server_config_of(const database::dao::ProxyServerSettings& s) {
  return px::ProxyServerConfig{s.listen_address, s.listen_port, s.enable_logging};
}

std::string now_rfc3339() {
  return core::format_rfc3339_utc(std::chrono::system_clock::now(), core::UtcSuffix::PlusZero);
}

}  // namespace

struct ProxyService::Impl {
  explicit Impl(ProxyServiceDeps d) : deps(std::move(d)) {}
  ProxyServiceDeps deps;
  std::weak_ptr<ProxyService> self;

  // The server slot: a server from a successful start to the next stop or replacement.
  runtime::AsyncSharedMutex server_mu;
  std::shared_ptr<px::ProxyServer> server;  // guarded by server_mu
  // The shell-handle slot, filled once at start-up.
  runtime::AsyncSharedMutex shell_mu;
  std::optional<ShellHandle> shell;  // guarded by shell_mu
  std::shared_ptr<FailoverSwitchManager> switches = std::make_shared<FailoverSwitchManager>();
  runtime::AsyncSharedMutex takeover_gate;

  runtime::Runtime& rt() const {
    return deps.rt != nullptr ? *deps.rt : runtime::Runtime::global();
  }

  // A new server from `config`, started, its chosen port persisted; not stored in the slot.
  // `bind_failed` tells a failure of the server itself from one of the port's storage.
  awaitable<Result<std::shared_ptr<px::ProxyServer>>> start_server_with_config(
      px::ProxyServerConfig config, bool* bind_failed = nullptr) {
    px::ProxyServerOptions options;
    options.home = deps.home;
    options.outbound = deps.outbound;
    if (deps.stack_routes) {
      options.stack_routes = *deps.stack_routes;
    }
    options.maker_api_hosts = deps.maker_api_hosts;
    options.codex_upstream_hosts = deps.codex_upstream_hosts;
    options.chatgpt_backend = deps.chatgpt_backend;
    options.vendor_bases = deps.vendor_bases;
    options.opencode_domain = deps.opencode_domain;
    options.managed_accounts = deps.managed_accounts;
    options.access_token_file = deps.app_dir / std::string(px::kAccessTokenFileName);
    std::weak_ptr<ProxyService> weak = self;
    options.failover_switch = [weak](px::FailoverSwitchRequest request) {
      if (auto service = weak.lock()) {
        service->impl_->rt().spawn(run_failover_switch(service, std::move(request)));
      }
    };
    auto server = std::make_shared<px::ProxyServer>(config, deps.db, rt(), std::move(options));
    auto started = server->start();
    if (!started) {
      if (bind_failed != nullptr) {
        *bind_failed = true;
      }
      co_return fail(text_error(started.error().display()));
    }
    if (auto st = co_await persist_dynamic_port(config, started->port); !st) {
      auto stop = runtime::erased_job([server] { (void)server->stop(); });
      (void)co_await runtime::blocking(std::move(stop));
      co_return fail(std::move(st.error()));
    }
    co_return server;
  }

  awaitable<Status> persist_dynamic_port(const px::ProxyServerConfig& config, std::uint16_t port) {
    if (config.listen_port != 0) {
      co_return Status{};
    }
    auto global = co_await database::dao::load_global_proxy_config(deps.db);
    if (!global) {
      co_return fail(text_error(fmt::format("获取全局代理配置失败: {}", global.error().display())));
    }
    global->listen_port = port;
    if (auto st = co_await database::dao::save_global_proxy_config(deps.db, *global); !st) {
      co_return fail(text_error(fmt::format("保存动态代理端口失败: {}", st.error().display())));
    }
    co_return Status{};
  }

  static awaitable<Status> stop_server(std::shared_ptr<px::ProxyServer> server) {
    // The stop waits up to 5 s for the accept loop: never on an I/O thread.
    auto job = runtime::erased_job([server]() -> px::ProxyResult<void> { return server->stop(); });
    auto stopped = co_await runtime::blocking(std::move(job));
    if (!stopped) {
      co_return fail(std::move(stopped.error()));
    }
    if (!*stopped) {
      co_return fail(text_error(stopped->error().display()));
    }
    co_return Status{};
  }

  awaitable<Result<px::ProxyServerInfo>> start_serialised() {
    auto global = co_await database::dao::load_global_proxy_config(deps.db);
    if (!global) {
      co_return fail(text_error(fmt::format("获取全局代理配置失败: {}", global.error().display())));
    }
    if (!global->proxy_enabled) {
      global->proxy_enabled = true;
      if (auto st = co_await database::dao::save_global_proxy_config(deps.db, *global); !st) {
        co_return fail(text_error(fmt::format("更新代理总开关失败: {}", st.error().display())));
      }
    }
    auto settings = co_await database::dao::load_global_proxy_config_task(deps.db);
    if (!settings) {
      co_return fail(text_error(fmt::format("获取代理配置失败: {}", settings.error().display())));
    }
    // The whole check-start-store runs under the slot's write lock, so two starts at once
    // make one server and the second answers its address and port.
    auto slot = co_await server_mu.lock();
    if (server) {
      const px::ProxyStatus status = server->status();
      co_return px::ProxyServerInfo{status.address, status.port, now_rfc3339()};
    }
    const px::ProxyServerConfig config = server_config_of(*settings);
    bool bind_failed = false;
    auto started = co_await start_server_with_config(config, &bind_failed);
    if (!started) {
      if (!bind_failed) {  // the port's storage failed: its text stands alone
        co_return fail(std::move(started.error()));
      }
      co_return fail(text_error(fmt::format("启动代理服务器失败: {}", started.error().display())));
    }
    server = std::move(*started);
    const px::ProxyStatus status = server->status();
    px::ProxyServerInfo info{config.listen_address, status.port, now_rfc3339()};
    TLOG_INFO(kServiceLog, "代理服务器已启动: {}:{}", info.address, info.port);
    co_return info;
  }

  awaitable<Status> stop_locked() {
    auto slot = co_await server_mu.lock();
    std::shared_ptr<px::ProxyServer> taken = std::exchange(server, nullptr);
    if (!taken) {
      co_return fail(text_error("代理服务器未运行"));
    }
    if (auto st = co_await stop_server(taken); !st) {
      co_return fail(text_error(fmt::format("停止代理服务器失败: {}", st.error().display())));
    }
    auto global = co_await database::dao::load_global_proxy_config(deps.db);
    if (!global) {
      co_return fail(text_error(fmt::format("获取全局代理配置失败: {}", global.error().display())));
    }
    if (global->proxy_enabled) {
      global->proxy_enabled = false;
      if (auto st = co_await database::dao::save_global_proxy_config(deps.db, *global); !st) {
        TLOG_WARN(kServiceLog, "更新代理总开关失败: {}", st.error().display());
      }
    }
    TLOG_INFO(kServiceLog, "代理服务器已停止");
    co_return Status{};
  }

  static awaitable<void> run_failover_switch(std::shared_ptr<ProxyService> service,
                                             px::FailoverSwitchRequest request) {
    (void)co_await try_switch(*service, *service->impl_->switches, std::move(request));
  }
};

std::shared_ptr<ProxyService> ProxyService::create(ProxyServiceDeps deps) {
  if (!deps.outbound) {
    deps.outbound =
        px::OutboundClients::create(deps.rt != nullptr ? *deps.rt : runtime::Runtime::global());
  }
  if (!deps.switch_locks) {
    deps.switch_locks = std::make_shared<SwitchLocks>();
  }
  std::shared_ptr<ProxyService> service(new ProxyService(std::move(deps)));
  service->impl_->self = service;
  return service;
}

ProxyService::ProxyService(ProxyServiceDeps deps)
    : impl_(std::make_unique<Impl>(std::move(deps))) {}

ProxyService::~ProxyService() = default;

const ProxyServiceDeps& ProxyService::deps() const { return impl_->deps; }

runtime::AsyncSharedMutex& ProxyService::takeover_gate() { return impl_->takeover_gate; }

awaitable<void> ProxyService::set_app_handle(ShellHandle handle) {
  auto lock = co_await impl_->shell_mu.lock();
  impl_->shell = std::move(handle);
}

awaitable<bool> ProxyService::has_app_handle() {
  auto lock = co_await impl_->shell_mu.lock_shared();
  co_return impl_->shell.has_value();
}

awaitable<Result<px::ProxyServerInfo>> ProxyService::start_proxy_service() {
  Result<px::ProxyServerInfo> result = co_await impl_->start_serialised();
  co_await refresh_tray_menu();
  co_return result;
}

awaitable<Status> ProxyService::stop_proxy_service() {
  Status result = co_await impl_->stop_locked();
  co_await refresh_tray_menu();
  co_return result;
}

awaitable<bool> ProxyService::proxy_service_is_running() {
  auto slot = co_await impl_->server_mu.lock_shared();
  co_return impl_->server != nullptr;
}

std::optional<bool> ProxyService::try_is_running() {
  auto slot = impl_->server_mu.try_lock_shared();
  if (!slot) {
    return std::nullopt;
  }
  return impl_->server != nullptr;
}

awaitable<std::shared_ptr<px::ProxyServer>> ProxyService::running_server() {
  auto slot = co_await impl_->server_mu.lock_shared();
  co_return impl_->server;
}

awaitable<px::ProxyStatus> ProxyService::proxy_status() {
  auto slot = co_await impl_->server_mu.lock_shared();
  if (!impl_->server) {
    co_return px::ProxyStatus{};
  }
  co_return impl_->server->status();
}

awaitable<Result<TakeoverOrigin>> ProxyService::takeover_origin_url() {
  auto settings = co_await database::dao::load_global_proxy_config_task(impl_->deps.db);
  if (!settings) {
    co_return fail(text_error(fmt::format("获取代理配置失败: {}", settings.error().display())));
  }
  std::uint16_t port = settings->listen_port;
  {
    auto slot = co_await impl_->server_mu.lock_shared();
    if (impl_->server) {
      const px::ProxyStatus status = impl_->server->status();
      if (status.running) {
        port = status.port;
      }
    }
  }
  if (port == 0) {
    co_return fail(text_error("代理监听端口为 0，但代理服务器尚未运行，无法生成接管地址"));
  }
  std::optional<std::string> host;
  if (impl_->deps.client_host) {
    host = impl_->deps.client_host();
  }
  std::string chosen = host ? std::string(core::trim_white_space(*host)) : std::string();
  if (chosen.empty()) {
    chosen = settings->listen_address;
  }
  std::string origin = mode::proxy_origin_url(chosen, port);
  co_return TakeoverOrigin{origin, origin + "/v1"};
}

awaitable<void> ProxyService::set_active_target(models::AppType app,
                                                const models::Provider& provider) {
  auto slot = co_await impl_->server_mu.lock_shared();
  if (!impl_->server) {
    co_return;
  }
  const px::ProxyState& state = impl_->server->state();
  std::lock_guard lock(state->mu);
  const std::string id(models::app_type_id(app));
  state->active_targets[id] = px::ActiveTarget{id, provider.name, provider.id};
}

awaitable<void> ProxyService::reset_provider_router_state(models::AppType app,
                                                          std::optional<std::string> provider_id) {
  auto slot = co_await impl_->server_mu.lock_shared();
  if (!impl_->server || !impl_->server->state()->router) {
    co_return;
  }
  impl_->server->state()->router->remove_circuit_breakers(
      app, provider_id ? std::optional<std::string_view>(*provider_id) : std::nullopt);
}

awaitable<Status> ProxyService::clear_app_health(models::AppType app) {
  std::shared_ptr<px::ProviderRouter> router;
  {
    auto slot = co_await impl_->server_mu.lock_shared();
    if (impl_->server) {
      router = impl_->server->state()->router;
    }
  }
  auto job = runtime::erased_job([db = impl_->deps.db, router, app]() -> Status {
    return router ? router->clear_app_health_blocking(app)
                  : database::dao::clear_provider_health_for_app(db, app);
  });
  Status cleared = co_await runtime::blocking_try(std::move(job));
  if (!cleared) {
    co_return cleared;
  }
  auto reset = reset_provider_router_state(app, std::nullopt);
  co_await std::move(reset);
  co_return Status{};
}

awaitable<void> ProxyService::emit_proxy_event(std::string event, json::Value payload) {
  Status sent = co_await send_proxy_event(event, std::move(payload));
  if (!sent) {
    TLOG_WARN(kServiceLog, "发送事件 {} 失败: {}", event, sent.error().display());
  }
}

awaitable<Status> ProxyService::send_proxy_event(std::string event, json::Value payload) {
  auto lock = co_await impl_->shell_mu.lock_shared();
  if (!impl_->shell || !impl_->shell->emit) {
    co_return Status{};
  }
  co_return impl_->shell->emit(event, payload);
}

awaitable<void> ProxyService::refresh_tray_menu() {
  auto lock = co_await impl_->shell_mu.lock_shared();
  if (impl_->shell && impl_->shell->refresh_tray_menu) {
    impl_->shell->refresh_tray_menu();
  }
}

awaitable<Status> ProxyService::update_global_proxy_config(models::GlobalProxyConfig config,
                                                           bool* restarted) {
  if (restarted != nullptr) {
    *restarted = false;
  }
  auto& db = impl_->deps.db;
  auto old = co_await database::dao::load_global_proxy_config(db);
  if (!old) {
    co_return fail(text_error(fmt::format("获取全局代理配置失败: {}", old.error().display())));
  }
  if (auto st = co_await database::dao::save_global_proxy_config(db, config); !st) {
    co_return fail(text_error(fmt::format("保存全局代理配置失败: {}", st.error().display())));
  }
  const bool needs_restart =
      config.listen_address != old->listen_address || config.listen_port != old->listen_port;
  auto slot = co_await impl_->server_mu.lock();
  if (!impl_->server) {
    co_return Status{};
  }
  auto settings = co_await database::dao::load_global_proxy_config_task(db);
  if (!settings) {
    co_return fail(text_error(fmt::format("获取代理配置失败: {}", settings.error().display())));
  }
  if (!needs_restart) {
    const px::ProxyState& state = impl_->server->state();
    {
      std::lock_guard lock(state->mu);
      state->listen = px::ListenSettings{settings->listen_address, state->listen.port,
                                         settings->enable_logging};
    }
    TLOG_INFO(kServiceLog, "代理配置已实时应用，无需重启代理服务器");
    co_return Status{};
  }
  std::shared_ptr<px::ProxyServer> previous = std::exchange(impl_->server, nullptr);
  if (auto st = co_await Impl::stop_server(previous); !st) {
    co_return fail(text_error(fmt::format("重启前停止代理服务器失败: {}", st.error().display())));
  }
  previous.reset();
  auto fresh = co_await impl_->start_server_with_config(server_config_of(*settings));
  if (fresh) {
    impl_->server = std::move(*fresh);
    TLOG_INFO(kServiceLog, "代理配置已更新，服务器已自动重启应用最新配置");
    if (restarted != nullptr) {
      *restarted = true;
    }
    co_return Status{};
  }
  const std::string first = fmt::format("重启代理服务器失败: {}", fresh.error().display());
  TLOG_WARN(kServiceLog, "{}，恢复原配置并重新启动", first);
  if (auto st = co_await database::dao::save_global_proxy_config(db, *old); !st) {
    co_return fail(
        text_error(fmt::format("{}；恢复原代理配置也失败: {}", first,
                               fmt::format("恢复原代理配置失败: {}", st.error().display()))));
  }
  auto old_settings = co_await database::dao::load_global_proxy_config_task(db);
  if (!old_settings) {
    co_return fail(text_error(
        fmt::format("{}；恢复原配置也失败: {}", first,
                    fmt::format("获取代理配置失败: {}", old_settings.error().display()))));
  }
  auto again = co_await impl_->start_server_with_config(server_config_of(*old_settings));
  if (!again) {
    co_return fail(
        text_error(fmt::format("{}；恢复原配置也失败: {}", first, again.error().display())));
  }
  impl_->server = std::move(*again);
  co_return fail(text_error(fmt::format("{}；已按原配置重新启动", first)));
}

awaitable<Status> ProxyService::update_proxy_config_for_app(models::AppProxyConfig config) {
  auto app = models::parse_app_type(config.app_type);
  if (!app) {
    co_return fail(text_error(fmt::format("无效的应用类型: {}", config.app_type)));
  }
  // The tools with a local proxy route of their own; Claude Desktop's settings are not
  // stored here although it has a mode.
  constexpr std::array kProxyTools = {AppType::Claude, AppType::Codex, AppType::Gemini,
                                      AppType::GrokBuild, AppType::Agy};
  if (std::ranges::find(kProxyTools, *app) == kProxyTools.end()) {
    co_return fail(text_error(fmt::format("{} 不支持本地路由", models::app_type_id(*app))));
  }
  auto& deps = impl_->deps;
  {
    auto guard = co_await lock_app_for_mode_change(*deps.switch_locks, deps.db, deps.home, *app);
    if (!guard) {
      co_return fail(std::move(guard.error()));
    }
    auto save = runtime::erased_job(
        [db = deps.db, home = deps.home, app = *app, config]() mutable -> Status {
          // A switch already on may be saved again outside proxy mode; switching it on may not.
          if (config.auto_failover_enabled) {
            auto stored = database::dao::read_app_proxy_config(db, app);
            if (!stored) {
              return fail(std::move(stored.error()));
            }
            if (!stored->auto_failover_enabled) {
              if (auto refused = mode::failover_switch_on_refusal(home, app)) {
                return fail(AppError::message(std::move(*refused)));
              }
            }
          }
          config.enabled = mode::is_proxy_mode(home, app);
          return database::dao::update_app_proxy_config(db, config);
        });
    auto saved = co_await runtime::blocking(std::move(save));
    if (!saved) {
      co_return fail(
          AppError::database(fmt::format("Database worker failed: {}", saved.error().display())));
    }
    if (!*saved) {
      co_return fail(std::move(saved->error()));
    }
  }
  auto slot = co_await impl_->server_mu.lock_shared();
  if (!impl_->server || !impl_->server->state()->router) {
    TLOG_DEBUG(kServiceLog, "{} 熔断器配置将在下次代理启动时生效", models::app_type_id(*app));
    co_return Status{};
  }
  impl_->server->state()->router->update_app_breaker_configs(*app, config);
  TLOG_INFO(kServiceLog, "已热更新 {} 运行中的熔断器配置", models::app_type_id(*app));
  co_return Status{};
}

}  // namespace tallowby::services::proxy
