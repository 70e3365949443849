#pragma once
// The application context the mode controller's tests run on: a temporary home (also the
// program's home through TALLOWBY_TEST_HOME), a database file in it, the proxy set to listen on
// 127.0.0.1 at a port the system chooses, the events sent recorded, and `run`/`start` for the
// controller's tasks. The proxy is stopped when the test ends.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "services/app_context.hpp"
#include "services/proxy/service.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::testing {

class TakeoverFixture : public ::testing::Test {
 protected:
  TakeoverFixture() {
    runtime::Runtime::set_global(&runtime_);
    settings::testing::reset_settings_cell();
    auto db = database::Database::init(
        {.file = home_.path() / "data" / "tallowby.db", .watch_connection = false});
    EXPECT_TRUE(db) << db.error().display();
    ctx_ = services::make_app_context(
        {.db = std::move(*db),
         .credentials = std::make_shared<platform::FakeCredentialStore>(),
         .settings = nullptr,
         .runtime = runtime_,
         .emit = [this](std::string_view event, std::optional<json::Value>) -> Status {
           std::lock_guard lock(mu_);
           events_.emplace_back(event);
           return {};
         },
         .tool_writers = {},
         .switch_locks = nullptr,
         .provider_hooks = nullptr});
    EXPECT_TRUE(database::dao::init_proxy_config_rows(ctx_->db));
    set_port(0);
  }
  ~TakeoverFixture() override {
    if (ctx_) {
      (void)run(ctx_->proxy_service->stop_proxy_service());
    }
    ctx_.reset();
    settings::testing::reset_settings_cell();
    runtime::Runtime::set_global(nullptr);
  }

  template <class T>
  T run(awaitable<T> task) {
    auto fut =
        boost::asio::co_spawn(runtime_.io_executor(), std::move(task), boost::asio::use_future);
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return fut.get();
  }
  template <class T>
  std::future<T> start(awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.io_executor(), std::move(task), boost::asio::use_future);
  }
  void set_port(std::uint16_t port) {
    models::GlobalProxyConfig c;
    c.listen_address = "127.0.0.1";
    c.listen_port = port;
    ASSERT_TRUE(database::dao::save_global_proxy_config_blocking(ctx_->db, c));
  }
  // The card stored and made the tool's current provider (row and settings pointer).
  void store_current(models::AppType app, const models::Provider& p) {
    ASSERT_TRUE(database::dao::save_provider(ctx_->db, app, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(ctx_->db, app, p.id));
    ASSERT_TRUE(settings::set_current_provider(app, p.id));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  TempDir home_;
  ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  runtime::Runtime runtime_{2, 2};
  std::shared_ptr<services::AppContext> ctx_;

 private:
  std::mutex mu_;  // guards events_
  std::vector<std::string> events_;
};

}  // namespace tallowby::testing
