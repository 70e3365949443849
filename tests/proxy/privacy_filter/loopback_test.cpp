// The privacy filter through the real server on loopback: with the filter on, the upstream sees
// masks in place of the user's personal data and secrets (tool results only when asked), also
// in the provider's body override; the model's own turns reach it unchanged.

#include "core/scoped_temp_home.hpp"
#include "database/dao/settings_keys.hpp"
#include "proxy/server_fixture.hpp"

namespace tallowby::proxy::testing {
namespace {

constexpr std::string_view kAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})";

constexpr std::string_view kRequest = R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[
  {"role":"user","content":"mail me at dev@example.org, password: hunter22x"},
  {"role":"assistant","content":[{"type":"text","text":"dev@example.org noted"},
    {"type":"tool_use","id":"t1","name":"Read","input":{"path":"dev@example.org"}}]},
  {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",
    "content":"key AKIAZ7QW2RT5YX3MNB4K from 10.2.3.4"}]}]})";

class PrivacyLoopbackTest : public ProxyServerTest {
 protected:
  std::string send(const models::PrivacyFilterConfig& config,
                   std::optional<models::ProviderMeta> meta = {}) {
    MockUpstream upstream(rt_, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
      {
        std::lock_guard lock(mu_);
        seen_ = req.body;
      }
      co_await write_all(s, json_answer(kAnswer));
    });
    json::Value env = json::Value::object();
    env["ANTHROPIC_BASE_URL"] = upstream.url("");
    env["ANTHROPIC_API_KEY"] = "sk-test-key-0123456789";
    set_provider(json::Value{{"env", std::move(env)}}, std::move(meta));
    EXPECT_TRUE(database::dao::set_privacy_filter_config(db(), config));
    const auto port = start();
    Reply r = http_call(port, "POST", "/v1/messages", std::string(kRequest));
    EXPECT_EQ(r.status, 200u) << r.body;
    std::lock_guard lock(mu_);
    return seen_;
  }

  tallowby::testing::ScopedEnv lang_{"LC_ALL", "en_US.UTF-8"};
  std::mutex mu_;
  std::string seen_;
};

TEST_F(PrivacyLoopbackTest, UpstreamSeesMasksInUserTextOnly) {
  const json::Value sent = json::parse(send({.enabled = true})).value();
  EXPECT_EQ(sent["messages"][0]["content"], "mail me at [EMAIL], password: [SECRET]");
  EXPECT_EQ(sent["messages"][1]["content"][0]["text"], "dev@example.org noted");
  EXPECT_EQ(sent["messages"][1]["content"][1]["input"]["path"], "dev@example.org");
  EXPECT_EQ(sent["messages"][2]["content"][0]["content"], "key AKIAZ7QW2RT5YX3MNB4K from 10.2.3.4");
}

TEST_F(PrivacyLoopbackTest, ToolResultsAndTheBodyOverrideWhenAsked) {
  models::ProviderMeta meta;
  meta.local_proxy_request_overrides = models::LocalProxyRequestOverrides{
      .body = json::Value{{"system", "escalate to ops@example.org"}}};
  const json::Value sent =
      json::parse(send({.enabled = true, .filter_tool_results = true}, meta)).value();
  EXPECT_EQ(sent["messages"][2]["content"][0]["content"], "key [SECRET] from [IP]");
  EXPECT_EQ(sent["system"], "escalate to [EMAIL]");
}

TEST_F(PrivacyLoopbackTest, FilterOffSendsTheTextAsItCame) {
  const json::Value sent = json::parse(send({})).value();
  EXPECT_EQ(sent["messages"][0]["content"], "mail me at dev@example.org, password: hunter22x");
}

}  // namespace
}  // namespace tallowby::proxy::testing
