// The deep-link slot's two commands, through the dispatcher and the command table.

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "commands/fake_invocation.hpp"
#include "services/deeplink/pending_deeplink.hpp"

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
  services::deeplink::set_pending_deeplink(
      services::deeplink::PendingDeepLinkError{"tallowby://x", "e"});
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

}  // namespace
}  // namespace tallowby::app
