#include "services/deeplink/pending_deeplink.hpp"

#include <gtest/gtest.h>

namespace tallowby::services::deeplink {
namespace {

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

TEST(PendingDeepLinkJson, AnIdAbove2To53IsAPlainInteger) {
  const PendingDeepLink link{PendingDeepLinkImport{json::Value::object()},
                             (std::uint64_t{1} << 53) + 1};
  EXPECT_TRUE(json::dump_compact(link.to_json()).starts_with(R"({"id":9007199254740993,)"));
}

}  // namespace
}  // namespace tallowby::services::deeplink
