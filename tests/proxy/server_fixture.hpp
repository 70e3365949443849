#pragma once
// The real proxy server on 127.0.0.1:0 over an in-memory database whose current Claude
// provider points at a scripted upstream, and a plain blocking HTTP/1.1 client for the tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "compression.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/dao/failover.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/sqlite.hpp"
#include "eventually.hpp"
#include "platform/credential_store.hpp"
#include "proxy/body_budget.hpp"
#include "proxy/server.hpp"
#include "proxy_fixture.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::proxy::testing {

// A plain Messages request, its streamed form, and an upstream's whole answer to it.
inline constexpr std::string_view kSimpleRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})";
inline constexpr std::string_view kSimpleStreamRequest =
    R"({"model":"claude-sonnet-4","stream":true,"messages":[{"role":"user","content":"hi"}]})";
inline constexpr std::string_view kSimpleAnswer =
    R"({"id":"msg_01","type":"message","role":"assistant","model":"upstream-model-7","content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":5}})";

struct Reply {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    auto v = header_value(headers, name);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }
};

// One request on a fresh connection; the answer is read `read_after` after the request went.
// A transport failure gives status 0 and "transport error: ..." as the body. (Compiled once,
// in tests/support, so the tests that include this do not compile the HTTP library.)
Reply http_call(std::uint16_t port, std::string_view method, std::string_view target,
                std::string body = {}, const HeaderList& headers = {},
                std::chrono::milliseconds read_after = {});

inline std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

class ProxyServerTest : public RuntimeTest {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_cell();
    store_ = std::make_shared<settings::SettingsStore>(
        std::make_shared<platform::FakeCredentialStore>());
    auto opened = database::Database::open_in_memory();
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(*opened);
  }
  void TearDown() override {
    if (server_) {
      (void)server_->stop();
      server_.reset();
    }
    store_.reset();
    settings::testing::reset_settings_cell();
  }

  const database::Database& db() const { return *db_; }

  // The current Claude provider "p1" with `settings` as its settingsConfig.
  void set_provider(json::Value settings, std::optional<models::ProviderMeta> meta = {}) {
    models::Provider p;
    p.id = "p1";
    p.name = "Mock Anthropic";
    p.settings_config = std::move(settings);
    p.meta = std::move(meta);
    ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::Claude, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(db(), models::AppType::Claude, "p1"));
  }
  // `api_format` none: the provider speaks Anthropic Messages.
  void use_upstream(const std::string& base_url, std::string key = "sk-test-key-0123456789",
                    std::optional<std::string> api_format = std::nullopt) {
    json::Value env = json::Value::object();
    env["ANTHROPIC_BASE_URL"] = base_url;
    env["ANTHROPIC_API_KEY"] = std::move(key);
    json::Value settings = json::Value::object();
    settings["env"] = std::move(env);
    if (api_format) {
      settings["api_format"] = std::move(*api_format);
    }
    set_provider(std::move(settings));
  }
  // Claude providers queued for failover in their order (the first current), failover on.
  void queue_for_failover(std::span<const models::Provider> cards) {
    for (const models::Provider& p : cards) {
      ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::Claude, p));
      ASSERT_TRUE(database::dao::set_failover_queued(db(), models::AppType::Claude, p.id));
    }
    ASSERT_TRUE(
        database::dao::set_current_provider_row(db(), models::AppType::Claude, cards.front().id));
    auto cfg = database::dao::read_app_proxy_config(db(), models::AppType::Claude);
    ASSERT_TRUE(cfg);
    cfg->auto_failover_enabled = true;
    ASSERT_TRUE(database::dao::update_app_proxy_config(db(), *cfg));
  }
  void set_timeouts(std::uint32_t first_byte, std::uint32_t idle, std::uint32_t whole) {
    auto cfg = database::dao::read_app_proxy_config(db(), models::AppType::Claude);
    ASSERT_TRUE(cfg);
    cfg->auto_failover_enabled = true;
    cfg->streaming_first_byte_timeout = first_byte;
    cfg->streaming_idle_timeout = idle;
    cfg->non_streaming_timeout = whole;
    ASSERT_TRUE(database::dao::update_app_proxy_config(db(), *cfg));
    // With failover on, the providers tried are those of the queue.
    ASSERT_TRUE(database::dao::set_failover_queued(db(), models::AppType::Claude, "p1"));
  }

  std::uint16_t start(ServerLimits limits = {}, BodyBudget* budget = nullptr) {
    ProxyServerOptions opts;
    opts.home = home_.path();
    opts.budget = budget != nullptr ? budget : &budget_;
    opts.limits = limits;
    if (!chatgpt_backend_.empty()) {
      opts.chatgpt_backend = chatgpt_backend_;
    }
    if (vendor_bases_) {
      opts.vendor_bases = *vendor_bases_;
    }
    if (opencode_domain_) {
      opts.opencode_domain = *opencode_domain_;
    }
    opts.managed_accounts = managed_accounts_;
    opts.stack_routes = stack_routes_;
    server_ = std::make_unique<ProxyServer>(ProxyServerConfig{"127.0.0.1", 0, true}, db(), rt_,
                                            std::move(opts));
    auto info = server_->start();
    EXPECT_TRUE(info) << (info ? "" : info.error().display());
    return info ? info->port : 0;
  }

  // Rows of proxy_request_logs as (status, input, output, model, error) once `n` exist.
  struct LogRow {
    std::int64_t status = 0;
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::string model;
    std::optional<std::string> error;
  };
  std::vector<LogRow> read_rows() {
    std::vector<LogRow> rows;
    auto conn = db().lock_conn();
    EXPECT_TRUE(conn);
    if (!conn) {
      return rows;
    }
    auto stmt = (*conn)->prepare(
        "SELECT status_code, input_tokens, output_tokens, model, error_message "
        "FROM proxy_request_logs ORDER BY created_at");
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().display());
    while (stmt && stmt->step().value_or(false)) {
      auto row = stmt->row();
      rows.push_back(LogRow{row.get_i64(0).value_or(-1), row.get_i64(1).value_or(-1),
                            row.get_i64(2).value_or(-1), row.get_text(3).value_or(""),
                            row.get_opt_text(4).value_or(std::nullopt)});
    }
    return rows;
  }
  // The rows are written off the request path; the connection is let go between two looks.
  std::vector<LogRow> wait_rows(std::size_t n) {
    std::vector<LogRow> rows;
    (void)tallowby::testing::eventually([&] {
      rows = read_rows();
      return rows.size() >= n;
    });
    return rows;
  }

  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  std::shared_ptr<settings::SettingsStore> store_;
  std::optional<database::Database> db_;
  BodyBudget budget_;
  std::unique_ptr<ProxyServer> server_;
  // Where the server fetches Codex's official model list; empty: the built-in origin.
  std::string chatgpt_backend_;
  // The vendors' bases and the OpenCode domain; none: the built-in ones.
  std::optional<providers::VendorBases> vendor_bases_;
  std::optional<std::string> opencode_domain_;
  // The signed-in accounts the server reaches; null: none.
  std::shared_ptr<const ManagedAccounts> managed_accounts_;
  // The mode controller's stack answers; empty: no tool is stacked.
  StackRoutes stack_routes_;
};

}  // namespace tallowby::proxy::testing
