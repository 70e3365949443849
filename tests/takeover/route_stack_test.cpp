// Proxy routes and stack membership over the real journal, a fake tool writer and a real proxy
// server on loopback: what each operation leaves in the mode state, and its refusals.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "live/engine.hpp"
#include "mode/current.hpp"
#include "services/app_context.hpp"
#include "services/provider/fake_tool.hpp"
#include "services/provider/hooks.hpp"
#include "services/proxy/service.hpp"
#include "settings/settings_store.hpp"
#include "takeover/entry.hpp"
#include "takeover/loopback.hpp"
#include "takeover/routes.hpp"
#include "takeover/stack.hpp"
#include "takeover/takeover_fixture.hpp"

namespace tallowby::takeover {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using models::AppType;
using models::Provider;
using Kind = RouteResult::Kind;

Provider card(const std::string& id, std::string_view model,
              std::optional<std::string> category = std::nullopt) {
  Provider p;
  p.id = id;
  p.name = "Card " + id;
  p.category = std::move(category);
  p.settings_config = *json::parse(fmt::format(
      R"({{"env": {{"ANTHROPIC_AUTH_TOKEN": "key-{}", "ANTHROPIC_MODEL": "{}"}}}})", id, model));
  return p;
}

class RouteStackTest : public testing::TakeoverFixture {
 protected:
  RouteStackTest() {
    tool_ = std::make_unique<testing::FakeTool>(ctx_->db, home_.path(), AppType::Claude);
    ctx_->tool_writers[AppType::Claude] = tool_->switched_writers();
    bind_route_and_stack_hooks(ctx_);
    for (auto& p : {card("a", "glm-5"), card("b", "kimi-k2"), card("c", "qwen-3"),
                    card("off", "x", "official")}) {
      EXPECT_TRUE(database::dao::save_provider(ctx_->db, AppType::Claude, p));
    }
    EXPECT_TRUE(database::dao::set_current_provider_row(ctx_->db, AppType::Claude, "a"));
    EXPECT_TRUE(settings::set_current_provider(AppType::Claude, "a"));
  }
  mode::ModeState state() { return mode::app_mode_state(live::home_app_dir(), AppType::Claude); }
  mode::StackState stack() { return *mode::app_stack_state(live::home_app_dir(), AppType::Claude); }
  std::expected<RouteResult, std::string> route(std::string id) {
    return run(set_proxy_route(*ctx_, "claude", std::move(id)));
  }
  std::expected<std::optional<std::string>, StackMemberError> member(std::string id, bool on) {
    return run(set_stack_member(*ctx_, AppType::Claude, std::move(id), on));
  }

  std::unique_ptr<testing::FakeTool> tool_;
};

TEST_F(RouteStackTest, DirectModeRemembersTheRouteWithoutWriting) {
  auto first = route("b");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (RouteResult{Kind::Remembered, false}));
  EXPECT_EQ(state().proxy_route, "b");
  EXPECT_EQ(state().mode, std::nullopt);
  EXPECT_EQ(*route("b"), (RouteResult{Kind::Remembered, false}));
  EXPECT_EQ(tool_->writes(), 0);

  const std::pair<std::string, std::string> refusals[] = {
      {"off", std::string(mode::kOfficialRouteRefusal)},
      {"gone", "供应商不存在: gone"},
  };
  for (const auto& [id, text] : refusals) {
    EXPECT_EQ(route(id).error(), text);
  }
  EXPECT_EQ(run(set_proxy_route(*ctx_, "opencode", "a")).error(), "opencode 不支持本地路由");
  EXPECT_EQ(state().proxy_route, "b");
}

TEST_F(RouteStackTest, AttachedRouteAndStackMovesRewriteTheClient) {
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Claude, true, std::string("a"))));
  ASSERT_TRUE(state().attached);
  auto moved = route("b");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (RouteResult{Kind::Stack, true}));
  EXPECT_EQ(state().proxy_route, "b");
  // The new route provider joined the stack with a key of its own.
  EXPECT_EQ(stack().members, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stack().keys.at("card-b"), "b");
  // A later member shows up in the client's model picker under its route name.
  ASSERT_TRUE(member("c", true));
  const std::string written = testing::FakeTool::read(tool_->config_file());
  EXPECT_NE(written.find("tallowby-claude-card-c--qwen-3"), std::string::npos);
  EXPECT_EQ(written.find("key-c"), std::string::npos);
  // Moving to the same provider again changes no file.
  EXPECT_EQ(*route("b"), (RouteResult{Kind::Stack, false}));
}

TEST_F(RouteStackTest, MembershipRules) {
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Claude, true, std::string("a"))));
  auto official = member("off", true);
  ASSERT_FALSE(official);
  EXPECT_EQ(official.error().message,
            "官方账号不能加入聚合 (An official account cannot join the aggregation)");
  EXPECT_FALSE(official.error().partial);
  auto removing_default = member("a", false);
  ASSERT_FALSE(removing_default);
  EXPECT_EQ(removing_default.error().message,
            "默认供应商不能移除，请先把别的供应商设为默认 (The default provider cannot be "
            "removed; set another provider as the default first)");
  // Leaving and joining again keeps the key.
  ASSERT_TRUE(member("b", true));
  ASSERT_TRUE(member("b", false));
  EXPECT_EQ(stack().members, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(stack().keys.contains("card-b"));
  ASSERT_TRUE(member("b", true));
  EXPECT_EQ(stack().members, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stack().keys.size(), 2u);
  // Adding a member twice writes nothing.
  const int writes = tool_->writes();
  ASSERT_TRUE(member("b", true));
  EXPECT_EQ(tool_->writes(), writes);

  // Back in direct mode the former default may leave.
  ASSERT_TRUE(run(exit_mode(*ctx_, AppType::Claude)));
  ASSERT_TRUE(member("a", false));
  EXPECT_EQ(stack().members, (std::vector<std::string>{"b"}));
}

TEST_F(RouteStackTest, StackViewListsMembersAndTheRoute) {
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Claude, true, std::string("a"))));
  ASSERT_TRUE(member("b", true));
  auto view = run(assemble_stack_view(*ctx_, AppType::Claude));
  ASSERT_TRUE(view);
  EXPECT_EQ(
      json::dump_compact(*view),
      R"({"active":true,"members":[{"providerId":"a","modelIds":["tallowby-claude-card-a--glm-5"],)"
      R"("route":true,"memberModels":1,"unpublished":null},{"providerId":"b","modelIds":)"
      R"(["tallowby-claude-card-b--kimi-k2"],"route":false,"memberModels":1,"unpublished":null}],)"
      R"("notice":null,"noticeReasons":[],"staleClients":null,"staleRevision":null,)"
      R"("subagentModels":[]})");
  auto gemini = run(assemble_stack_view(*ctx_, AppType::Gemini));
  EXPECT_EQ((*gemini)["active"], false);
  EXPECT_TRUE((*gemini)["members"].empty());
}

TEST_F(RouteStackTest, TheProviderServiceSlotsReachTheController) {
  ASSERT_TRUE(run(enter_mode(*ctx_, AppType::Claude, true, std::string("a"))));
  ASSERT_TRUE(member("b", true));
  auto& hooks = *ctx_->provider_hooks;
  // A stack member leaves before its card is deleted; this runs on a worker thread.
  auto removed = std::async(std::launch::async,
                            [&] { return hooks.remove_stack_member(AppType::Claude, "b"); });
  EXPECT_EQ(removed.get(), std::nullopt);
  EXPECT_EQ(stack().members, (std::vector<std::string>{"a"}));
  auto switched = std::async(
      std::launch::async, [&] { return hooks.switch_route(AppType::Claude, card("c", "qwen-3")); });
  auto outcome = switched.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, Kind::Stack);
  EXPECT_EQ(state().proxy_route, "c");
}

// A "system proxy" that answers every request itself with 200 and no probe header.
class AnsweringProxy {
 public:
  AnsweringProxy() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        ++requests_;
        char buf[4096];
        (void)s.read_some(asio::buffer(buf), ec);
        asio::write(s,
                    asio::buffer(std::string_view(
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")),
                    ec);
      }
    });
  }
  ~AnsweringProxy() {
    // Wake the blocked accept while the listener is still open, then let the loop end.
    stopping_ = true;
    asio::io_context io;
    asio::ip::tcp::socket poke(io);
    boost::system::error_code ec;
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST_F(RouteStackTest, LoopbackSelfCheck) {
  tallowby::testing::ScopedEnv no_proxy{"NO_PROXY", std::nullopt};
  tallowby::testing::ScopedEnv no_proxy_lower{"no_proxy", std::nullopt};
  tallowby::testing::ScopedEnv all{"ALL_PROXY", std::nullopt};
  tallowby::testing::ScopedEnv all_lower{"all_proxy", std::nullopt};
  tallowby::testing::ScopedEnv upper{"HTTP_PROXY", std::nullopt};
  {
    tallowby::testing::ScopedEnv lower{"http_proxy", std::nullopt};
    // No proxy running on a fixed port: no origin, no request.
    EXPECT_EQ(run(loopback_self_check(ctx_, AppType::Codex, true)), std::nullopt);
    ASSERT_TRUE(run(ctx_->proxy_service->start_proxy_service()));
    // Nothing between the tool and the proxy: the proxy echoes the probe.
    EXPECT_EQ(run(loopback_self_check(ctx_, AppType::Codex, true)), std::nullopt);
  }
  AnsweringProxy hijacker;
  tallowby::testing::ScopedEnv lower{"http_proxy", hijacker.url()};
  EXPECT_EQ(run(loopback_self_check(ctx_, AppType::Codex, false)),
            "返回的不是本地路由的响应（HTTP 200）");
  EXPECT_EQ(hijacker.requests(), 1);
}

}  // namespace
}  // namespace tallowby::takeover
