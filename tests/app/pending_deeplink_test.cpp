#include "app/pending_deeplink.hpp"

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "commands/fake_invocation.hpp"

namespace tallowby::app {
namespace {

using cmdtest::AnswerBox;
using cmdtest::FakeShell;

std::string peek_text(const PendingDeepLinkSlot& slot) {
  auto e = slot.peek();
  return e ? json::dump_compact(e->to_json()) : "null";
}

TEST(PendingDeepLinkSlot, NewerLinkReplacesOlderAndOnlyItsIdReleasesIt) {
  PendingDeepLinkSlot slot;
  EXPECT_EQ(peek_text(slot), "null");

  // A link that failed to parse also takes an id.
  EXPECT_EQ(slot.set(PendingDeepLinkError{"tallowby://v1/import?x=%zz", "无效输入: bad"}), 1u);
  EXPECT_EQ(
      peek_text(slot),
      R"({"id":1,"link":{"kind":"error","url":"tallowby://v1/import?x=%zz","error":"无效输入: bad"}})");

  EXPECT_EQ(slot.set(PendingDeepLinkImport{{{"resource", "provider"}, {"name", "n"}}}), 2u);
  const std::string second =
      R"({"id":2,"link":{"kind":"import","request":{"resource":"provider","name":"n"}}})";
  EXPECT_EQ(peek_text(slot), second);
  EXPECT_EQ(peek_text(slot), second);  // peeking leaves it in place

  slot.ack(1);  // stale id
  EXPECT_EQ(peek_text(slot), second);
  slot.ack(99);  // never given
  EXPECT_EQ(peek_text(slot), second);
  slot.ack(2);
  EXPECT_EQ(peek_text(slot), "null");
  EXPECT_EQ(slot.set(PendingDeepLinkError{"u", "e"}), 3u);
}

std::optional<cmdtest::Answer> call(FakeShell& shell, const char* name, json::Value payload) {
  AnswerBox box;
  EXPECT_TRUE(invoke_handler(shell.invocation(name, std::move(payload), box)));
  return box.wait();
}

TEST(PendingDeepLinkCommands, PeekAndAcknowledgeThroughTheDispatcher) {
  FakeShell shell;
  set_pending_deeplink(PendingDeepLinkError{"tallowby://x", "e"});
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

TEST(PendingDeepLinkJson, AnIdAbove2To53IsAPlainInteger) {
  const PendingDeepLink link{PendingDeepLinkImport{json::Value::object()},
                             (std::uint64_t{1} << 53) + 1};
  EXPECT_TRUE(json::dump_compact(link.to_json()).starts_with(R"({"id":9007199254740993,)"));
}

}  // namespace
}  // namespace tallowby::app
