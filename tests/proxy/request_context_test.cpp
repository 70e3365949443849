// The request context a handler builds before anything goes upstream: the proxy settings it
// carries (a stacked route or a tool whose stack is on never fails over, so the forwarder gets
// no retries and no time-outs), the provider and ids it names, its debug lines, and the request
// model read from the body or a Gemini path.

#include "proxy/handler_context.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "proxy/forwarder/forward.hpp"
#include "proxy/provider_router.hpp"
#include "server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

// The debug lines logged while it lives.
class DebugLines {
 public:
  // The old level is saved before it is raised, so the destructor can restore it. The hook stores
  // a pointer to this object, which is why it has to be removed before the object goes away.
  DebugLines() : saved_(log::max_level()) {
    log::set_max_level(log::Level::Debug);
    log::set_capture([this](log::Level, std::string_view, std::string_view msg) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(msg);
    });
  }
  // The hook goes first: a line logged after the members are destroyed would otherwise write into
  // them.
  ~DebugLines() {
    log::set_capture({});
    log::set_max_level(saved_);
  }
  // Counts by prefix, for lines whose remaining text does not matter, while count() wants the
  // whole line to match. Used together they show that the expected line was written and that no
  // variant of it was.
  int starting_with(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  int count(std::string_view line) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  log::Level saved_;
  // Mutable so that the const counting methods can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class RequestContextTest : public ProxyServerTest {
 protected:
  void SetUp() override {
    ProxyServerTest::SetUp();
    // The base SetUp has to run first, as it prepares what this call and db() work on. Nothing is
    // sent to the address; the tests here stop at building the context and the forwarder.
    use_upstream("http://127.0.0.1:1");
    // The tool fails over, with retries and every time-out set.
    auto cfg = database::dao::read_app_proxy_config(db(), models::AppType::Claude);
    ASSERT_TRUE(cfg);
    cfg->auto_failover_enabled = true;
    // Settings that differ from each other and from zero, so a value that is dropped or swapped
    // shows up in the forwarder. Three retries become four attempts there.
    cfg->max_retries = 3;
    cfg->streaming_first_byte_timeout = 30;
    cfg->streaming_idle_timeout = 40;
    cfg->non_streaming_timeout = 50;
    ASSERT_TRUE(database::dao::update_app_proxy_config(db(), *cfg));
    ASSERT_TRUE(database::dao::set_failover_queued(db(), models::AppType::Claude, "p1"));
  }
  // Builds the shared state by hand instead of taking it from a running server, so that the stack
  // check can be replaced by a fixed answer. `stack_on` is captured by value because the callback
  // lives on in the returned state. Each call makes a new ProxyShared, so cases do not share a
  // kept routing read.
  ProxyState state_with_stack(bool stack_on) {
    auto state = std::make_shared<ProxyShared>(db());
    state->home = home_.path();
    state->rt = &rt_;
    state->router = std::make_shared<ProviderRouter>(db());
    state->stack_routes.stack_enabled = [stack_on](const core::fs::Path&,
                                                   models::AppType) -> Result<bool> {
      return stack_on;
    };
    return state;
  }
  // The provider is not saved to the database; it reaches the context only through the route. The
  // second field is the model the upstream gets, the third the name under which the tool asked for
  // it, and that last one becomes the context's request model.
  static PinnedStackRoute kimi_route() {
    models::Provider p;
    p.id = "p2";
    p.name = "Kimi";
    p.settings_config = *json::parse(
        R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:2","ANTHROPIC_API_KEY":"sk-k"}})");
    return PinnedStackRoute{p, "kimi-k2", "tallowby-claude-kimi--kimi-k2"};
  }
};

// Built with a fresh routing read, then from the kept read where it still holds: the same context.
TEST_F(RequestContextTest, StackedRoutesAndStackModeNeverFailOver) {
  // Failover stays on only in the plain case; either a pinned route or an enabled stack is enough
  // to turn it off.
  struct Case {
    const char* name;
    bool stack_on;
    bool pinned;
    bool failover;
  };
  const Case cases[] = {
      {"plain", false, false, true},
      {"stack on", true, false, false},
      {"stacked route", false, true, false},
      {"stacked route, stack on", true, true, false},
  };
  const json::Value body = *json::parse(R"({"model":"claude-sonnet-5","messages":[]})");
  for (const auto& c : cases) {
    const ProxyState state = state_with_stack(c.stack_on);
    // The fresh turn has to come first. Both turns share one `state`, and the second can only find
    // a kept read that the first has left there.
    for (bool kept : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (kept ? ", kept read" : ", fresh read"));
      DebugLines logs;
      std::optional<PinnedStackRoute> pinned;
      if (c.pinned) pinned = kimi_route();
      ProxyResult<RequestContext> built = [&]() -> ProxyResult<RequestContext> {
        // An empty result is not an error here, it only means that the full build below must be
        // used. That is why `pinned` is passed as a copy at this point and moved only in the last
        // call.
        if (kept) {
          auto now = request_context_now(state, body, {}, "Claude", "claude",
                                         models::AppType::Claude, pinned);
          // The router's first choice with failover on may touch a table the read depends on.
          if (now) return std::move(*now);
        }
        return run(build_request_context(state, body, {}, "Claude", "claude",
                                         models::AppType::Claude, std::move(pinned)));
      }();
      ASSERT_TRUE(built) << built.error().display();
      const RequestContext& ctx = *built;

      EXPECT_EQ(ctx.config.auto_failover_enabled, c.failover);
      EXPECT_EQ(ctx.stacked, c.pinned);
      ASSERT_EQ(ctx.providers.size(), 1u);
      const std::string id = c.pinned ? "p2" : "p1";
      EXPECT_EQ(ctx.provider->id, id);
      EXPECT_EQ(ctx.current_provider_id, id);
      // With a pinned route the name from the route wins over the body, which asks for
      // claude-sonnet-5 in every case.
      EXPECT_EQ(ctx.request_model,
                c.pinned ? "tallowby-claude-kimi--kimi-k2" : "claude-sonnet-5");

      const forwarder::RequestForwarder f = forwarder::create_forwarder(ctx, state);
      EXPECT_EQ(f.auto_failover, c.failover);
      // Three retries plus the first try make 4. Without failover it is 1, although max_retries is
      // still stored as 3, and the time-outs below become 0 instead of 30, 40 and 50.
      EXPECT_EQ(f.max_attempts, c.failover ? 4u : 1u);
      EXPECT_EQ(f.streaming_first_byte_timeout, c.failover ? 30u : 0u);
      EXPECT_EQ(f.streaming_idle_timeout, c.failover ? 40u : 0u);
      EXPECT_EQ(f.non_streaming_timeout, c.failover ? 50u : 0u);

      // The test supplies no session id, so the expected line is built with the one the context
      // ended up with.
      EXPECT_EQ(logs.count(fmt::format(
                    "[Claude] Stacked model tallowby-claude-kimi--kimi-k2 → provider Kimi, "
                    "upstream model kimi-k2, session: {}",
                    ctx.session_id)),
                c.pinned ? 1 : 0);
      EXPECT_EQ(logs.starting_with("[Claude] Stacked model "), c.pinned ? 1 : 0);
      EXPECT_EQ(logs.count(fmt::format("[Claude] Provider: Mock Anthropic, model: "
                                       "claude-sonnet-5, failover chain: 1 providers, session: {}",
                                       ctx.session_id)),
                c.pinned ? 0 : 1);
      EXPECT_EQ(logs.starting_with("[Claude] Provider: "), c.pinned ? 0 : 1);
    }
  }
}

// In Stack mode the tool's current provider serves alone; the router is not asked, so a tool
// without one has no provider configured and no router warning is written.
TEST_F(RequestContextTest, StackModeWithoutACurrentProviderAsksNoRouter) {
  // Codex gets failover turned on but no provider at all. With the stack on, that setting must not
  // bring the router in.
  auto cfg = database::dao::read_app_proxy_config(db(), models::AppType::Codex);
  ASSERT_TRUE(cfg);
  cfg->auto_failover_enabled = true;
  ASSERT_TRUE(database::dao::update_app_proxy_config(db(), *cfg));
  const ProxyState state = state_with_stack(true);
  DebugLines logs;
  const json::Value body = *json::parse(R"({"model":"gpt-5","input":"hi"})");
  auto built = run(build_request_context(state, body, {}, "Codex", "codex", models::AppType::Codex,
                                         std::nullopt));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, ProxyErrorKind::NoProvidersConfigured);
  // The capture keeps lines of every level that passes the Debug limit, so a router warning would
  // be counted here.
  EXPECT_EQ(logs.starting_with("[codex] [FO-005]"), 0);
}

TEST(RequestModel, FromTheBodyAndTheGeminiPath) {
  // A string is taken as it stands, even an empty one. Any other type, a missing key or a body
  // that is not an object gives "unknown".
  const std::pair<std::string_view, std::string_view> bodies[] = {
      {R"({"model":"claude-sonnet-5"})", "claude-sonnet-5"},
      {R"({"model":""})", ""},
      {R"({"model":7})", "unknown"},
      {R"({"model":null})", "unknown"},
      {R"({})", "unknown"},
      {R"(["model"])", "unknown"},
      {R"("claude-sonnet-5")", "unknown"},
  };
  for (const auto& [text, model] : bodies) {
    EXPECT_EQ(request_model_of(*json::parse(text)), model) << text;
  }

  // The model is the text after the first path segment that is exactly "models", up to the next
  // colon, slash or question mark. If nothing is left, as in "models/:generateContent", there is
  // no model. "tunedModels" and "modelsx" do not count as that segment.
  const std::pair<std::string_view, std::optional<std::string_view>> paths[] = {
      {"/v1beta/models/gemini-2.5-pro:streamGenerateContent", "gemini-2.5-pro"},
      {"/v1beta/models/gemini-2.5-pro:generateContent?alt=sse", "gemini-2.5-pro"},
      {"/v1beta/models/gemini-2.5-pro?alt=sse", "gemini-2.5-pro"},
      {"/v1beta/models/gemini-2.5-flash", "gemini-2.5-flash"},
      {"/gemini/v1beta/models/gemini-2.5-pro/extra", "gemini-2.5-pro"},
      // The first "models" segment decides.
      {"/v1beta/models/a/models/b", "a"},
      {"/v1beta/models/:generateContent", std::nullopt},
      {"/v1beta/models/?alt=sse", std::nullopt},
      {"/v1beta/models/", std::nullopt},
      {"/v1beta/models", std::nullopt},
      {"/v1beta/tunedModels/x:generateContent", std::nullopt},
      {"/v1beta/modelsx/gemini-2.5-pro", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, model] : paths) {
    EXPECT_EQ(model_from_gemini_path(path),
              model ? std::optional<std::string>(*model) : std::nullopt)
        << path;
  }
}

}  // namespace
}  // namespace tallowby::proxy::testing
