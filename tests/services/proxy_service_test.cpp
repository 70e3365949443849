// The proxy service over an in-memory database: starts and stops with the stored switch, the
// port chosen by the system, the takeover origin, configuration changes applied in place or by
// a restart (with its roll-back), per-tool breaker updates, concurrent starts, and the
// automatic failover switch.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "mode/current.hpp"
#include "mode/journal.hpp"
#include "proxy/provider_router.hpp"
#include "proxy/server.hpp"
#include "services/provider/switch_locks.hpp"
#include "services/proxy/failover_switch.hpp"
#include "services/proxy/service.hpp"

namespace tallowby::services::proxy {
namespace {

namespace asio = boost::asio;
using models::AppType;

// Each test gets its own in-memory database, temporary home folder and runtime. The test thread
// never enters the service's coroutines itself: it hands them to the runtime through run() and
// blocks for the result. Outcomes are then checked from outside, by reading the stored rows back
// with global() or the DAO, and by asking the service for its running server.
class ProxyServiceTest : public ::testing::Test {
 protected:
  // The runtime is published process-wide here, before SetUp creates the service, so code that
  // looks it up globally finds this one.
  ProxyServiceTest() : rt_(2, 2) { runtime::Runtime::set_global(&rt_); }
  // The order matters. The service holds a pointer to rt_, so this reference to it is dropped
  // while the runtime still works. The global pointer is cleared before the members are destroyed,
  // because it would otherwise name a dead runtime when the next test begins.
  ~ProxyServiceTest() override {
    service_.reset();
    rt_.stop();
    runtime::Runtime::set_global(nullptr);
  }
  // The database is opened here and not in the constructor because ASSERT_* needs a function
  // returning void. A fatal failure in SetUp also keeps the test body from running on a half-built
  // fixture.
  void SetUp() override {
    auto db = database::Database::open_in_memory();
    ASSERT_TRUE(db);
    db_.emplace(*db);
    ASSERT_TRUE(database::dao::init_proxy_config_rows(*db_));
    // client_host is a callback that reads client_host_ at the time of the call, so a test can
    // change the value after the service exists. The service works in the same home folder that
    // set_proxy_mode and set_direct_mode write to.
    service_ = ProxyService::create({.db = *db_,
                                     .rt = &rt_,
                                     .home = home_.path(),
                                     .app_dir = home_.path(),
                                     .switch_locks = nullptr,
                                     .outbound = nullptr,
                                     .client_host = [this] { return client_host_; }});
    // Port 0 lets the system pick a free port at start, so tests do not collide with each other or
    // with a server already on the machine.
    set_global({.proxy_enabled = false, .listen_address = "127.0.0.1", .listen_port = 0});
  }
  // Runs a coroutine on the runtime and waits for it from the test thread. An exception thrown in
  // the coroutine comes out of get(). It must not be called from one of the runtime's io threads,
  // since it would block the thread that may have to run the task.
  template <class T>
  T run(awaitable<T> task) {
    auto fut = asio::co_spawn(rt_.io_executor(), std::move(task), asio::use_future);
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return fut.get();
  }
  // Writes straight to the database, past the service, so a server that is already running is not
  // told of the change. The ASSERT only leaves this helper; the test goes on after a failed save.
  void set_global(models::GlobalProxyConfig c) {
    ASSERT_TRUE(database::dao::save_global_proxy_config_blocking(*db_, c));
  }
  // Reads the row afresh on each call. A failed load is recorded as a test failure and yields a
  // default config, so the caller can still compare fields.
  models::GlobalProxyConfig global() {
    auto c = database::dao::load_global_proxy_config_blocking(*db_);
    EXPECT_TRUE(c);
    return c.value_or(models::GlobalProxyConfig{});
  }
  // Puts the tool in routing mode by publishing its mode state under the test's home folder; route
  // is the id of the provider that requests go to, such as "p1".
  void set_proxy_mode(AppType app, std::string route) {
    mode::PendingTarget target;
    models::ModeState state;
    state.mode = models::LiveMode::Proxy;
    state.proxy_route = std::move(route);
    target.state = state;
    ASSERT_TRUE(mode::publish_target_state(home_.path(), models::app_type_id(app), target));
  }

  // The counterpart of set_proxy_mode: the published state has no route set.
  void set_direct_mode(AppType app) {
    mode::PendingTarget target;
    models::ModeState state;
    state.mode = models::LiveMode::Direct;
    target.state = state;
    ASSERT_TRUE(mode::publish_target_state(home_.path(), models::app_type_id(app), target));
  }

  // Declared first so that it is destroyed last, after the database and the service that use it.
  runtime::Runtime rt_;
  tallowby::testing::TempDir home_;
  std::optional<database::Database> db_;
  std::optional<std::string> client_host_;
  std::shared_ptr<ProxyService> service_;
};

TEST_F(ProxyServiceTest, StartOnPortZeroStoresTheChosenPortAndStopTurnsTheSwitchOff) {
  auto info = run(service_->start_proxy_service());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_NE(info->port, 0);
  EXPECT_EQ(info->address, "127.0.0.1");
  // The start replaced the stored 0 with the port really bound, so a later read of the settings
  // names a port that can be reached.
  EXPECT_EQ(global().listen_port, info->port);
  EXPECT_TRUE(global().proxy_enabled);
  EXPECT_TRUE(run(service_->proxy_service_is_running()));
  EXPECT_TRUE(run(service_->proxy_status()).running);

  ASSERT_TRUE(run(service_->stop_proxy_service()));
  EXPECT_FALSE(global().proxy_enabled);
  // A second stop is an error, not a silent success; the text says that the proxy server is not
  // running.
  auto again = run(service_->stop_proxy_service());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "代理服务器未运行");
  EXPECT_FALSE(run(service_->proxy_status()).running);
}

TEST_F(ProxyServiceTest, ConcurrentStartsMakeOneServer) {
  std::vector<std::future<Result<tallowby::proxy::ProxyServerInfo>>> starts;
  // All four starts are spawned before any result is awaited, so they can overlap on the runtime's
  // threads.
  for (int i = 0; i < 4; ++i) {
    starts.push_back(
        asio::co_spawn(rt_.io_executor(), service_->start_proxy_service(), asio::use_future));
  }
  // The configured port is 0, so two servers listening side by side would have two different
  // ports. One entry in the set therefore means that all four starts were answered by the same
  // server.
  std::set<std::uint16_t> ports;
  for (auto& f : starts) {
    auto info = f.get();
    ASSERT_TRUE(info) << info.error().display();
    ports.insert(info->port);
  }
  EXPECT_EQ(ports.size(), 1u);
  ASSERT_TRUE(run(service_->stop_proxy_service()));
  // Nothing else listens on the port: the one stop reached every start.
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), *ports.begin()}, ec);
  EXPECT_TRUE(ec);
}

TEST_F(ProxyServiceTest, TakeoverOriginFollowsClientHostListenAddressAndBoundPort) {
  struct Case {
    std::string listen;
    std::uint16_t port;
    std::optional<std::string> client_host;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", 15721, std::nullopt, "http://127.0.0.1:15721"},
      {"::", 15721, std::nullopt, "http://[::1]:15721"},
      {"127.0.0.1", 15721, "  box.local  ", "http://box.local:15721"},
      {"127.0.0.1", 15721, "   ", "http://127.0.0.1:15721"},
  };
  for (const auto& c : cases) {
    set_global({.proxy_enabled = false, .listen_address = c.listen, .listen_port = c.port});
    client_host_ = c.client_host;
    auto origin = run(service_->takeover_origin_url());
    ASSERT_TRUE(origin) << origin.error().display();
    EXPECT_EQ(origin->origin, c.origin);
    EXPECT_EQ(origin->origin_v1, c.origin + "/v1");
  }
  client_host_.reset();
  // With a stored port of 0 and no server there is no real port to put in a URL, so an error is
  // expected and not an origin ending in ":0".
  set_global({.proxy_enabled = false, .listen_address = "127.0.0.1", .listen_port = 0});
  auto none = run(service_->takeover_origin_url());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "代理监听端口为 0，但代理服务器尚未运行，无法生成接管地址");
  auto info = run(service_->start_proxy_service());
  ASSERT_TRUE(info);
  // The stored port is changed behind the running server's back. The origin must still carry the
  // port the server is bound to, not 1.
  set_global({.proxy_enabled = true, .listen_address = "127.0.0.1", .listen_port = 1});
  EXPECT_EQ(run(service_->takeover_origin_url())->origin,
            "http://127.0.0.1:" + std::to_string(info->port));
}

TEST_F(ProxyServiceTest, LoggingSwitchAppliesInPlaceAndAPortChangeRestarts) {
  auto info = run(service_->start_proxy_service());
  ASSERT_TRUE(info);
  auto first = run(service_->running_server());
  // Copied after the start, so it already holds the bound port and the switch turned on. The
  // logging flag is then the only difference the update sees.
  models::GlobalProxyConfig c = global();
  c.enable_logging = false;
  // Preset to the opposite of the expected answer, so the check below passes only if the call
  // really wrote false.
  bool restarted = true;
  ASSERT_TRUE(run(service_->update_global_proxy_config(c, &restarted)));
  EXPECT_FALSE(restarted);
  EXPECT_EQ(run(service_->running_server()), first);
  {
    // The listen settings are shared with the server, so they are read under its mutex. The block
    // releases the lock before the next update runs.
    std::lock_guard lock(first->state()->mu);
    EXPECT_FALSE(first->state()->listen.enable_logging);
  }

  c.listen_port = 0;  // a move to a port the system chooses
  ASSERT_TRUE(run(service_->update_global_proxy_config(c, &restarted)));
  EXPECT_TRUE(restarted);
  auto second = run(service_->running_server());
  // The servers are compared and not their ports, because the system is free to hand out the same
  // port number again.
  ASSERT_NE(second, first);
  EXPECT_EQ(global().listen_port, second->status().port);
}

TEST_F(ProxyServiceTest, RestartOntoATakenPortRollsBackToTheOldSettings) {
  asio::io_context io;
  // This acceptor listens for the whole test, which keeps its port occupied, so the restart below
  // must fail to bind.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t busy = taken.local_endpoint().port();
  auto info = run(service_->start_proxy_service());
  ASSERT_TRUE(info);
  // Taken after the start, so it holds the chosen port and the enabled switch: the exact state the
  // roll-back has to restore.
  const models::GlobalProxyConfig before = global();
  models::GlobalProxyConfig c = before;
  c.listen_port = busy;
  auto r = run(service_->update_global_proxy_config(c));
  ASSERT_FALSE(r);
  const std::string text = r.error().display();
  // Only the two ends of the message are compared, because the system's own bind error stands
  // between them. The start says that the restart failed on binding the address, the end that the
  // server was started again with the old configuration.
  EXPECT_TRUE(text.starts_with("重启代理服务器失败: 地址绑定失败: ")) << text;
  EXPECT_TRUE(text.ends_with("；已按原配置重新启动")) << text;
  EXPECT_EQ(global(), before);
  auto server = run(service_->running_server());
  ASSERT_TRUE(server);
  // The server that came back listens on its earlier port, so clients already pointed at it keep
  // working.
  EXPECT_EQ(server->status().port, before.listen_port);
}

TEST_F(ProxyServiceTest, SavingOneToolsSettingsTouchesOnlyItsBreakers) {
  ASSERT_TRUE(run(service_->start_proxy_service()));
  auto server = run(service_->running_server());
  auto& router = *server->state()->router;
  // One breaker for each of two tools whose ids share a beginning, "claude" and "claude-desktop".
  // A change meant for the first must not spill over to the second.
  auto claude = router.get_or_create_circuit_breaker(AppType::Claude, "a");
  auto desktop = router.get_or_create_circuit_breaker(AppType::ClaudeDesktop, "b");
  const auto desktop_before = desktop->config().failure_threshold;
  auto c = database::dao::read_app_proxy_config(*db_, AppType::Claude);
  ASSERT_TRUE(c);
  c->circuit_failure_threshold = 77;
  c->enabled = true;  // the tool is direct: stored as false
  ASSERT_TRUE(run(service_->update_proxy_config_for_app(*c)));
  // The breaker existed before the save, so the new threshold reached a live object and not just
  // breakers created later.
  EXPECT_EQ(claude->config().failure_threshold, 77u);
  EXPECT_EQ(desktop->config().failure_threshold, desktop_before);
  EXPECT_FALSE(database::dao::read_app_proxy_config(*db_, AppType::Claude)->enabled);

  auto bad = *c;
  // A known tool that has no local routing and an unknown tool id are refused with different
  // messages.
  bad.app_type = "claude-desktop";
  auto refused = run(service_->update_proxy_config_for_app(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "claude-desktop 不支持本地路由");
  bad.app_type = "nope";
  EXPECT_EQ(run(service_->update_proxy_config_for_app(bad)).error().display(),
            "无效的应用类型: nope");

  // Without a provider id all of Claude's breakers are dropped. The key "claude-desktop:b" also
  // starts with "claude", so its survival shows that the tool is matched by its whole id.
  run(service_->reset_provider_router_state(AppType::Claude, std::nullopt));
  EXPECT_EQ(router.breaker_keys(), std::vector<std::string>{"claude-desktop:b"});
}

TEST_F(ProxyServiceTest, SavedSettingsSwitchFailoverOnOnlyInRoutingMode) {
  // Reads the row anew each time, so the checks see what was stored and not the edited copy in c.
  auto stored = [&] { return database::dao::read_app_proxy_config(*db_, AppType::Claude).value(); };
  auto c = stored();
  ASSERT_FALSE(c.auto_failover_enabled);
  c.auto_failover_enabled = true;
  // A second changed value travels with the switch. If it stays out of the database after the
  // refusal, the whole save was rejected and not just the one flag.
  c.max_retries = 7;
  // Claude is direct: switching failover on is refused as the failover switch refuses it.
  auto refused = run(service_->update_proxy_config_for_app(c));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "需要先让该应用进入路由模式，再开启故障转移");
  EXPECT_FALSE(stored().auto_failover_enabled);
  EXPECT_NE(stored().max_retries, 7u);

  set_proxy_mode(AppType::Claude, "p1");
  ASSERT_TRUE(run(service_->update_proxy_config_for_app(c)));
  EXPECT_TRUE(stored().auto_failover_enabled);
  // The test never sets enabled in c; the stored value follows the tool's mode, and turns false
  // again below once the tool is direct.
  EXPECT_TRUE(stored().enabled);

  // Back in direct mode a switch that is on already stays as saved, with the other values.
  set_direct_mode(AppType::Claude);
  c.max_retries = 9;
  ASSERT_TRUE(run(service_->update_proxy_config_for_app(c)));
  EXPECT_TRUE(stored().auto_failover_enabled);
  EXPECT_FALSE(stored().enabled);
  EXPECT_EQ(stored().max_retries, 9u);
  // Switching failover off is accepted in direct mode; the mode is only a condition for going from
  // off to on.
  c.auto_failover_enabled = false;
  ASSERT_TRUE(run(service_->update_proxy_config_for_app(c)));
  EXPECT_FALSE(stored().auto_failover_enabled);
}

TEST_F(ProxyServiceTest, FailoverSwitchMovesTheRouteOnceAndOnlyForTheCurrentGeneration) {
  for (const char* id : {"p1", "p2"}) {
    models::Provider p;
    p.id = id;
    p.name = std::string("Name ") + id;
    ASSERT_TRUE(database::dao::save_provider(*db_, AppType::Claude, p));
  }
  auto cfg = database::dao::read_app_proxy_config(*db_, AppType::Claude);
  cfg->auto_failover_enabled = true;
  // Stored through the DAO because the tool is not yet in routing mode, where the service would
  // refuse to switch failover on.
  ASSERT_TRUE(database::dao::update_app_proxy_config(*db_, *cfg));
  set_proxy_mode(AppType::Claude, "p1");
  std::vector<std::string> events;
  // Guards events, since the emit callback may run on a runtime thread while the test thread owns
  // the vector.
  std::mutex mu;
  run(service_->set_app_handle(ShellHandle{
      .emit = [&](std::string_view e, const json::Value& payload) -> Status {
        std::lock_guard lock(mu);
        events.push_back(std::string(e) + " " + json::dump_compact(payload));
        return {};
      },
      .refresh_tray_menu = [] {},
  }));
  FailoverSwitchManager manager;
  // Read after all the setup writes, so none of them can make this generation outdated before the
  // switch is tried.
  const std::uint64_t generation = db_->app_change_counter(AppType::Claude).load();

  auto stale =
      run(try_switch(*service_, manager, {AppType::Claude, "p2", "Name p2", generation + 1}));
  ASSERT_TRUE(stale);
  // A generation that does not match is a skip, reported as false, and not an error; no event goes
  // out.
  EXPECT_FALSE(*stale);
  EXPECT_TRUE(events.empty());

  auto done = run(try_switch(*service_, manager, {AppType::Claude, "p2", "Name p2", generation}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(mode::app_mode_state(home_.path(), AppType::Claude).proxy_route,
            std::optional<std::string>("p2"));
  // The whole list is compared, so a second event for the same switch would fail the test as well.
  EXPECT_EQ(events,
            std::vector<std::string>{
                R"(provider-switched {"appType":"claude","providerId":"p2","source":"failover"})"});
  // The route now names p2 and the generation moved: a repeat is skipped.
  auto repeat = run(try_switch(*service_, manager, {AppType::Claude, "p2", "Name p2", generation}));
  EXPECT_FALSE(*repeat);

  // The current generation is loaded again here. With the old one the call would be skipped as
  // outdated and never reach the missing provider.
  auto missing = run(
      try_switch(*service_, manager,
                 {AppType::Claude, "gone", "x", db_->app_change_counter(AppType::Claude).load()}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "供应商不存在: gone");
}

// An event the windows cannot be sent does not undo the switch; it is logged as the failover's
// own failure.
TEST_F(ProxyServiceTest, FailoverSwitchWhoseEventCannotBeSentIsLoggedAndStillSwitches) {
  for (const char* id : {"p1", "p2"}) {
    models::Provider p;
    p.id = id;
    p.name = std::string("Name ") + id;
    ASSERT_TRUE(database::dao::save_provider(*db_, AppType::Claude, p));
  }
  auto cfg = database::dao::read_app_proxy_config(*db_, AppType::Claude);
  cfg->auto_failover_enabled = true;
  ASSERT_TRUE(database::dao::update_app_proxy_config(*db_, *cfg));
  set_proxy_mode(AppType::Claude, "p1");
  run(service_->set_app_handle(ShellHandle{
      .emit = [](std::string_view, const json::Value&) -> Status {
        return fail(AppError::message("window gone"));
      },
      .refresh_tray_menu = [] {},
  }));
  std::mutex mu;
  std::vector<std::pair<log::Level, std::string>> lines;
  // The callback stores into locals of this test and takes the lock because lines may be logged
  // from other threads.
  log::set_capture([&](log::Level level, std::string_view, std::string_view msg) {
    std::lock_guard lock(mu);
    lines.emplace_back(level, std::string(msg));
  });
  FailoverSwitchManager manager;
  auto done = run(try_switch(*service_, manager,
                             {AppType::Claude, "p2", "Name p2",
                              db_->app_change_counter(AppType::Claude).load()}));
  // The capture is removed before the first ASSERT. A failing ASSERT returns at once, and the
  // logger would be left with a callback into destroyed locals.
  log::set_capture({});
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(mode::app_mode_state(home_.path(), AppType::Claude).proxy_route,
            std::optional<std::string>("p2"));
  std::lock_guard lock(mu);
  const std::pair<log::Level, std::string> want{log::Level::Error,
                                                "[Failover] 发射事件失败: window gone"};
  // Searches for the one line, since other code may log during the switch too.
  EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end());
}

}  // namespace
}  // namespace tallowby::services::proxy
