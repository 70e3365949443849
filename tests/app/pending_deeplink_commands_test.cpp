// The deep-link commands through the dispatcher and the command table: the parked link's peek
// and acknowledgement, the merge preview, and the import's dispatch by resource.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/deeplink_entry.hpp"
#include "app/dispatcher.hpp"
#include "commands/fake_invocation.hpp"
#include "database/dao/providers.hpp"
#include "models/base64_text.hpp"
#include "services/deeplink/pending_deeplink.hpp"
#include "services/test_app_context.hpp"

namespace tallowby::app {
namespace {

using cmdtest::AnswerBox;
using cmdtest::FakeShell;

std::optional<cmdtest::Answer> call(FakeShell& shell, const char* name, json::Value payload) {
  AnswerBox box;
  EXPECT_TRUE(invoke_handler(shell.invocation(name, std::move(payload), box)));
  return box.wait();
}

TEST(PendingDeepLinkCommands, PeekAndAcknowledgeThroughTheDispatcher) {
  FakeShell shell;
  pending_deeplinks(*shell.app)->set(services::deeplink::PendingDeepLinkError{"tallowby://x", "e"});
  auto peeked = call(shell, "peek_pending_deeplink", json::Value::object());
  ASSERT_TRUE(peeked && peeked->ok);
  auto entry = json::parse(peeked->body);
  ASSERT_TRUE(entry);
  std::uint64_t id = (*entry)["id"].get<std::uint64_t>();

  for (json::Value bad : {json::Value(-1), json::Value(1.5), json::Value("1")}) {
    auto refused = call(shell, "ack_pending_deeplink", {{"id", bad}});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_TRUE(
        refused->body.starts_with("invalid args `id` for command `ack_pending_deeplink`: invalid "))
        << refused->body;
  }
  EXPECT_EQ(call(shell, "peek_pending_deeplink", json::Value::object())->body, peeked->body);

  auto acked = call(shell, "ack_pending_deeplink", {{"id", id}});
  ASSERT_TRUE(acked && acked->ok);
  EXPECT_EQ(acked->body, "null");
  EXPECT_EQ(call(shell, "peek_pending_deeplink", json::Value::object())->body, "null");
}

// A parsed link answers its import request under "request", a link that did not parse the error
// form; "kind" tells them apart.
TEST(PendingDeepLinkCommands, PeekAnswersTheImportOrTheErrorForm) {
  FakeShell shell;
  auto& slot = *pending_deeplinks(*shell.app);
  models::DeepLinkImportRequest request;
  request.version = "v1";
  request.resource = "provider";
  request.app = "claude";
  request.name = "Demo";
  struct Case {
    services::deeplink::PendingDeepLinkPayload link;
    std::string expected_link;
  };
  const Case cases[] = {
      {services::deeplink::PendingDeepLinkImport{request},
       R"({"kind":"import","request":{"version":"v1","resource":"provider","app":"claude",)"
       R"("name":"Demo"}})"},
      {services::deeplink::PendingDeepLinkError{"tallowby://v1/import?resource=x", "无效输入: bad"},
       R"({"kind":"error","url":"tallowby://v1/import?resource=x","error":"无效输入: bad"})"},
  };
  for (const Case& c : cases) {
    const std::uint64_t id = slot.set(c.link);
    auto peeked = call(shell, "peek_pending_deeplink", json::Value::object());
    ASSERT_TRUE(peeked && peeked->ok);
    EXPECT_EQ(peeked->body, fmt::format(R"({{"id":{},"link":{}}})", id, c.expected_link));
  }
}

TEST(PendingDeepLinkCommands, MergePreviewAnswersTheFilledRequest) {
  FakeShell shell;
  const std::string cfg = models::base64_encode(
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_BASE_URL":"https://api.x.test"}})");
  auto merged = call(shell, "merge_deeplink_config",
                     {{"request",
                       {{"version", "v1"}, {"resource", "provider"}, {"app", "claude"}, {"config", cfg}}}});
  ASSERT_TRUE(merged && merged->ok) << merged->body;
  EXPECT_EQ(merged->body,
            R"({"version":"v1","resource":"provider","app":"claude","homepage":"https://x.test","endpoint":"https://api.x.test","apiKey":"t","config":")" +
                cfg + R"("})");
  auto refused = call(shell, "merge_deeplink_config", {{"request", {{"resource", "provider"}}}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
}

class DeepLinkImportCommand : public ::testing::Test {
 protected:
  DeepLinkImportCommand() {
    shell_.app->manage(std::shared_ptr<services::AppContext>(&*ctx_, [](auto*) {}));
    pending_deeplinks(*shell_.app);
  }
  cmdtest::Answer import(json::Value request) {
    AnswerBox box;
    EXPECT_TRUE(invoke_handler(shell_.invocation("import_from_deeplink_unified",
                                                 {{"request", std::move(request)}}, box)));
    auto a = box.wait();
    return a ? *a : cmdtest::Answer{};
  }
  tallowby::testing::TestAppContext ctx_;
  FakeShell shell_;
};

TEST_F(DeepLinkImportCommand, DispatchesByResource) {
  auto theme = import({{"version", "v1"}, {"resource", "theme"}});
  EXPECT_FALSE(theme.ok);
  EXPECT_EQ(theme.body, "Unsupported resource type: theme");
  // Each resource reaches its own importer, which names what the request lacks.
  const std::pair<const char*, const char*> refusals[] = {
      {"mcp", "无效输入: Missing 'apps' parameter for MCP"},
      {"skill", "无效输入: Missing 'repo' field for skill"},
      {"prompt", "无效输入: Missing 'app' field for prompt"},
  };
  for (const auto& [resource, text] : refusals) {
    auto a = import({{"version", "v1"}, {"resource", resource}});
    EXPECT_FALSE(a.ok) << resource;
    EXPECT_EQ(a.body, text) << resource;
  }
  auto skill = import({{"version", "v1"}, {"resource", "skill"}, {"repo", "acme/tools"}});
  ASSERT_TRUE(skill.ok) << skill.body;
  EXPECT_EQ(skill.body, R"({"type":"skill","key":"acme/tools"})");
}

// The interface sends the parked request back; a field beyond its bound is refused there too,
// before any importer runs.
TEST_F(DeepLinkImportCommand, AnOverlongFieldIsRefusedAndNothingIsStored) {
  const json::Value request = {{"version", "v1"},
                               {"resource", "provider"},
                               {"app", "claude"},
                               {"name", std::string(120000, 'n')},
                               {"apiKey", "k"},
                               {"endpoint", "https://e.test"},
                               {"homepage", "https://e.test"}};
  auto refused = import(request);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body,
            "导入链接的参数 'name' 过长: 120000 字节，上限为 8192 字节 (The import link's "
            "parameter 'name' is too long: 120000 bytes, the limit is 8192 bytes)");
  auto stored = database::dao::list_providers(ctx_->db, models::AppType::Claude);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());

  auto preview = call(shell_, "merge_deeplink_config", {{"request", request}});
  ASSERT_TRUE(preview);
  EXPECT_FALSE(preview->ok);
  EXPECT_EQ(preview->body, refused.body);
}

TEST_F(DeepLinkImportCommand, ARefusedIconAnswersNull) {
  AnswerBox box;
  EXPECT_TRUE(invoke_handler(
      shell_.invocation("fetch_deeplink_icon", {{"url", "http://icons.example.com/a.png"}}, box)));
  auto a = box.wait();
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->body, "null");
}

TEST_F(DeepLinkImportCommand, AScriptNotShownWithAReceivedLinkIsRefused) {
  const std::string script = models::base64_encode("({request:{url:'https://e.test'}})");
  const json::Value request = {{"version", "v1"},        {"resource", "provider"},
                               {"app", "claude"},        {"name", "n"},
                               {"apiKey", "k"},          {"endpoint", "https://e.test"},
                               {"usageScript", script}};
  auto refused = import(request);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body,
            "无效输入: The usage script does not come from a received link; add it in the "
            "usage-query editor instead");
}

}  // namespace
}  // namespace tallowby::app
