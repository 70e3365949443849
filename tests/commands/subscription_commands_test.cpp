// The quota commands and the tray's refresh item against a temporary home and database:
// what is queried, what the usage cache ends up holding, and which events go out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "commands/claude_account.hpp"
#include "commands/subscription.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/proxy_fixture.hpp"
#include "services/accounts/xai_oauth/manager.hpp"
#include "services/provider/service_fixture.hpp"
#include "services/provider/usage_cache.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::commands {
namespace {

namespace fs = std::filesystem;
using models::AppType;
using models::CredentialStatus;
using models::SubscriptionQuota;

std::optional<SubscriptionQuota> copy(const SubscriptionQuota& q) { return q; }

class QuotaCommandTest : public services::provider::testing::ServiceTest {
 public:
  QuotaCommandTest() {
    ctx().emit = [this](std::string_view event, std::optional<json::Value> payload) -> Status {
      std::lock_guard lock(mu_);
      // What the cache held when the event went out.
      cached_at_emit_ = cache().subscription_quota_summary(AppType::Gemini, copy).has_value();
      events_.push_back({std::string(event), payload.value_or(json::Value())});
      return {};
    };
    // Nothing here may reach a real vendor.
    for (std::string* origin : {&ctx().endpoints.anthropic_api, &ctx().endpoints.code_assist,
                                &ctx().endpoints.grok_web, &ctx().endpoints.chatgpt_backend}) {
      *origin = "http://127.0.0.1:1";
    }
  }

  template <class T>
  T run(awaitable<T> task) {
    auto fut = boost::asio::co_spawn(ctx().runtime.io_executor(), std::move(task),
                                     boost::asio::use_future);
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return fut.get();
  }
  void refresh(const TrayUsageItem& item, const TrayQuotaServices& services = {}) {
    run(refresh_tray_usage_item(nullptr, ctx(), item, services));
  }
  services::provider::UsageCache& cache() { return *ctx().usage_cache; }
  std::shared_ptr<services::AppContext> state() {
    return std::shared_ptr<services::AppContext>(std::shared_ptr<void>{}, &ctx());
  }
  void put(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  struct Event {
    std::string name;
    json::Value payload;
  };
  std::mutex mu_;  // guards the two members below
  std::vector<Event> events_;
  bool cached_at_emit_ = false;
};

// ---- get_claude_account_quota ----------------------------------------------------------------

constexpr std::string_view kKnownId = "0123456789abcdef0123456789abcdef";

class ClaudeAccountQuotaTest : public QuotaCommandTest {
 public:
  ClaudeAccountQuotaTest() {
    const fs::path app_dir = settings::app_config_dir();
    // A login the path "../x" would reach if the id named a folder.
    put(app_dir / "x" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"stolen"}})");
    put(app_dir / "claude-accounts" / std::string(kKnownId) / ".credentials.json",
        R"({"claudeAiOauth":{"subscriptionType":"max","rateLimitTier":"t"}})");
    hooks().claude_accounts->account_dir =
        [this](const fs::path& dir, const std::string& id) -> std::optional<fs::path> {
      lookups_.push_back(id);
      if (id != kKnownId) {
        return std::nullopt;
      }
      return dir / "claude-accounts" / id;
    };
  }
  json::Value quota(std::string id) {
    const CommandContext cc{.command = "get_claude_account_quota"};
    auto answer = run(get_claude_account_quota(cc, state(), std::move(id)));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().display());
    return answer ? *answer : json::Value();
  }
  std::vector<std::string> lookups_;
};

TEST_F(ClaudeAccountQuotaTest, AnIdTheAccountServiceDoesNotKnowReadsNoFile) {
  const json::Value answer = quota("../x");
  EXPECT_EQ(answer["credentialStatus"], "not_found");
  EXPECT_FALSE(answer.contains("plan"));
  EXPECT_EQ(lookups_, std::vector<std::string>{"../x"});
  EXPECT_EQ(cache().claude_account_quota_summary("../x", copy)->credential_status,
            CredentialStatus::NotFound);
}

TEST_F(ClaudeAccountQuotaTest, AKnownAccountIsJudgedWithItsPlanAndCachedUnderTheTrimmedId) {
  const json::Value answer = quota("  " + std::string(kKnownId) + " ");
  EXPECT_EQ(answer["credentialStatus"], "parse_error");
  EXPECT_EQ(answer["error"], "accessToken is empty or missing");
  EXPECT_EQ(json::dump_compact(answer["plan"]),
            R"({"subscriptionType":"max","rateLimitTier":"t"})");
  EXPECT_TRUE(cache().claude_account_quota_summary(std::string(kKnownId), copy));
  EXPECT_TRUE(events_.empty());
}

// ---- refresh_tray_usage_item -----------------------------------------------------------------

TEST_F(QuotaCommandTest, ASubscriptionItemEmitsBeforeItCaches) {
  refresh({.kind = TrayUsageKind::Subscription,
           .app_id = "gemini",
           .provider_id = "p",
           .app_display_name = "Gemini CLI"});
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "usage-cache-updated");
  EXPECT_EQ(events_[0].payload["kind"], "subscription");
  EXPECT_EQ(events_[0].payload["appType"], "gemini");
  EXPECT_EQ(events_[0].payload["data"]["credentialStatus"], "not_found");
  EXPECT_FALSE(cached_at_emit_);
  EXPECT_TRUE(cache().subscription_quota_summary(AppType::Gemini, copy));
}

TEST_F(QuotaCommandTest, AccountItemsStoreUnderTheAccountAndEmitNothing) {
  TrayQuotaServices services;
  std::optional<std::string> asked;
  services.codex_account =
      [&](const std::optional<std::string>& account) -> awaitable<AccountQuotaAnswer> {
    asked = account;
    SubscriptionQuota q;
    q.tool = "codex_oauth";
    co_return AccountQuotaAnswer{.kind = AccountQuotaAnswer::Kind::Record,
                                 .account_id = account.value_or("default"),
                                 .quota = q};
  };
  refresh({.kind = TrayUsageKind::CodexAccount, .account_id = "  acc-1 ", .app_id = "codex"},
          services);
  EXPECT_EQ(asked, "acc-1");
  EXPECT_EQ(cache().codex_account_quota_summary("acc-1", copy)->tool, "codex_oauth");

  // Without the account managers the account kinds find no account and store nothing.
  refresh({.kind = TrayUsageKind::XaiAccount, .account_id = "x", .app_id = "grokbuild"});
  refresh({.kind = TrayUsageKind::AgyAccount, .account_id = "a", .app_id = "agy"});
  EXPECT_FALSE(cache().xai_account_quota_summary("x", copy));
  EXPECT_FALSE(cache().agy_account_quota_summary("a", copy));

  refresh({.kind = TrayUsageKind::ClaudeAccount, .account_id = " someone ", .app_id = "claude"});
  EXPECT_EQ(cache().claude_account_quota_summary("someone", copy)->credential_status,
            CredentialStatus::NotFound);
  EXPECT_TRUE(events_.empty());
}

TEST_F(QuotaCommandTest, TheTrayXaiItemRunsTheAccountQuotaOfTheContextsManager) {
  namespace xai = services::accounts::xai_oauth;
  const fs::path dir =
      fs::temp_directory_path() / ("tallowby-tray-xai-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ctx().xai_oauth = xai::XaiOAuthManager::create(xai::XaiOAuthEnv{.app_dir = dir});
  const TrayQuotaServices services = tray_quota_services(state());
  ASSERT_TRUE(services.xai_account);
  ASSERT_TRUE(services.grok_subscription);
  // No account signed in: nothing to cache.
  refresh({.kind = TrayUsageKind::XaiAccount, .app_id = "grokbuild"}, services);
  EXPECT_FALSE(cache().xai_account_quota_summary("", copy));
  // An account the manager does not hold: a quota marked expired, cached under its id.
  refresh({.kind = TrayUsageKind::XaiAccount, .account_id = " gone ", .app_id = "grokbuild"},
          services);
  const auto cached = cache().xai_account_quota_summary("gone", copy);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->tool, "xai_oauth");
  EXPECT_EQ(cached->credential_status, CredentialStatus::Expired);
  EXPECT_TRUE(events_.empty());
  ctx().xai_oauth.reset();
  fs::remove_all(dir);
}

TEST_F(QuotaCommandTest, ALoggedFailureMasksTheSignInsToken) {
  proxy::testing::MockUpstream vendor(
      ctx().runtime,
      [](proxy::testing::tcp::socket& s, const proxy::testing::MockRequest&) -> awaitable<void> {
        co_await proxy::testing::write_all(
            s,
            "HTTP/1.1 200 OK\r\ngrpc-status: 14\r\ngrpc-message: bad%20gk-secret-token-123\r\n"
            "Content-Length: 0\r\n\r\n");
      });
  std::string origin = vendor.url("/");
  origin.pop_back();
  ctx().endpoints.grok_web = origin;
  ctx().endpoints.grok_cli_chat_proxy = origin;
  put(home() / ".grok" / "auth.json",
      R"({"https://auth.x.ai::cli":{"key":"gk-secret-token-123"}})");

  std::vector<std::string> lines;
  std::mutex lines_mu;
  const log::Level before = log::max_level();
  log::set_max_level(log::Level::Debug);
  log::set_capture([&](log::Level, std::string_view target, std::string_view message) {
    if (target == "tallowby_lib::tray") {
      std::lock_guard lock(lines_mu);
      lines.emplace_back(message);
    }
  });
  refresh({.kind = TrayUsageKind::Subscription,
           .app_id = "grokbuild",
           .provider_id = "p",
           .app_display_name = "Grok Build"});
  log::set_capture({});
  log::set_max_level(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("gk-secret-token-123"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("[REDACTED]"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].starts_with("[Tray] 刷新Grok Build供应商 p 用量失败: ")) << lines[0];
  EXPECT_FALSE(cache().subscription_quota_summary(AppType::GrokBuild, copy));
}

}  // namespace
}  // namespace tallowby::commands
