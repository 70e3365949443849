/*
 * Checks the slot that holds the newest import link until it is acknowledged. set stores a parsed
 * link or a parse error and returns a new id, peek shows the entry without removing it, and ack
 * empties the slot only for the current id. Usage scripts are remembered separately from the
 * entry, so they outlive both replacement and ack.
 */
#include "services/deeplink/pending_deeplink.hpp"

#include <gtest/gtest.h>

namespace tallowby::services::deeplink {
namespace {

std::string peek_text(const PendingDeepLinkSlot& slot) {
  auto e = slot.peek();
  // An empty slot becomes "null", so both states can be compared as text.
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

  models::DeepLinkImportRequest request;
  request.version = "v1";
  request.resource = "provider";
  request.name = "n";
  EXPECT_EQ(slot.set(PendingDeepLinkImport{request}), 2u);
  const std::string second =
      R"({"id":2,"link":{"kind":"import","request":{"version":"v1","resource":"provider","name":"n"}}})";
  EXPECT_EQ(peek_text(slot), second);
  EXPECT_EQ(peek_text(slot), second);  // peeking leaves it in place

  // An ack for the replaced link may come late; it must not remove the newer one.
  slot.ack(1);  // stale id
  EXPECT_EQ(peek_text(slot), second);
  slot.ack(99);  // never given
  EXPECT_EQ(peek_text(slot), second);
  slot.ack(2);
  EXPECT_EQ(peek_text(slot), "null");
  // Ids go on counting after the slot is emptied, so an old id cannot match a later link.
  EXPECT_EQ(slot.set(PendingDeepLinkError{"u", "e"}), 3u);
}

TEST(PendingDeepLinkJson, AnIdAbove2To53IsAPlainInteger) {
  // The id is 9007199254740993, which a double cannot hold; passing through one would print
  // 9007199254740992.
  const PendingDeepLink link{PendingDeepLinkImport{},
                             (std::uint64_t{1} << 53) + 1};
  EXPECT_TRUE(json::dump_compact(link.to_json()).starts_with(R"({"id":9007199254740993,)"));
}

TEST(PendingDeepLinkSlot, RemembersTheUsageScriptsOfTheLastSixteenParsedLinks) {
  PendingDeepLinkSlot slot;
  auto link_with_script = [](std::string script) {
    models::DeepLinkImportRequest r;
    r.resource = "provider";
    r.usage_script = std::move(script);
    return PendingDeepLinkImport{r};
  };
  slot.set(link_with_script("c2NyaXB0LTA="));
  EXPECT_TRUE(slot.script_received("c2NyaXB0LTA="));
  EXPECT_FALSE(slot.script_received("c2NyaXB0LTA"));  // another text, even if it decodes alike
  slot.ack(1);
  EXPECT_TRUE(slot.script_received("c2NyaXB0LTA="));  // acknowledging keeps what was shown
  // Adds 15 scripts to the first one, which fills the memory of 16 exactly.
  for (int i = 1; i < 16; ++i) {
    slot.set(link_with_script("script-" + std::to_string(i)));
  }
  slot.set(PendingDeepLinkError{"u", "e"});  // a refused link remembers nothing
  EXPECT_TRUE(slot.script_received("c2NyaXB0LTA="));
  // The seventeenth script pushes out the oldest and leaves script-1 in place.
  slot.set(link_with_script("script-16"));
  EXPECT_FALSE(slot.script_received("c2NyaXB0LTA="));
  EXPECT_TRUE(slot.script_received("script-1"));
  EXPECT_TRUE(slot.script_received("script-16"));
}

}  // namespace
}  // namespace tallowby::services::deeplink
