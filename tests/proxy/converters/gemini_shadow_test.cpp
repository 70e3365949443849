#include "proxy/converters/gemini/gemini_shadow.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"

namespace tallowby::proxy::converters::gemini {
namespace {

using testing::J;

json::Value content(int n) { return J(fmt::format(R"({{"parts":[{{"text":"t{}"}}]}})", n)); }

GeminiCallRecord signed_call(std::string id, std::string sig) {
  return GeminiCallRecord{"f", std::move(id), std::move(sig), json::Value::object()};
}

std::vector<std::string> texts(const std::optional<ShadowLookup>& found) {
  std::vector<std::string> out;
  if (found) {
    for (const auto& t : found->turns) {
      out.push_back(t->content["parts"][0]["text"].get<std::string>());
    }
  }
  return out;
}

TEST(GeminiShadowStore, TurnAndSessionLimitsDropTheOldestAndLeastRecent) {
  GeminiShadowStore store(2, 3);
  for (int i = 1; i <= 4; ++i) {
    store.record_turn("p", "a", content(i), {});
  }
  EXPECT_EQ(texts(store.lookup("p", "a", {})), (std::vector<std::string>{"t2", "t3", "t4"}));
  store.record_turn("p", "b", content(5), {});
  // The lookup makes "a" the most recent, so the third session pushes "b" out.
  EXPECT_TRUE(store.lookup("p", "a", {}));
  store.record_turn("p", "c", content(6), {});
  EXPECT_FALSE(store.lookup("p", "b", {}));
  EXPECT_TRUE(store.lookup("p", "a", {}));
  EXPECT_EQ(store.session_count(), 2u);
  // Provider and session together make the key.
  EXPECT_FALSE(store.lookup("q", "a", {}));

  GeminiShadowStore tiny(0, 0);
  tiny.record_turn("p", "a", content(1), {});
  tiny.record_turn("p", "b", content(2), {});
  tiny.record_turn("p", "b", content(3), {});
  EXPECT_FALSE(tiny.lookup("p", "a", {}));
  EXPECT_EQ(texts(tiny.lookup("p", "b", {})), std::vector<std::string>{"t3"});
}

TEST(GeminiShadowStore, SignaturesOutliveSessionsWithinTheirOwnBounds) {
  GeminiShadowStore store(1, 4, ShadowLimits{.max_signatures = 3, .max_signature_bytes = 200});
  store.record_turn("p", "a", content(1),
                    {signed_call("c1", "s1"), signed_call("c1", "s1b"), signed_call("", "x"),
                     GeminiCallRecord{"f", "c0", std::nullopt, {}}});
  store.record_turn("p", "b", content(2), {});  // drops session "a"
  auto found = store.lookup("p", "a", {"c1", "c0", "zz"});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->turns.empty());
  EXPECT_EQ(found->signatures, (SignatureMap{{"c1", "s1b"}}));
  EXPECT_FALSE(store.lookup("p", "a", {"zz"}));
  // The fourth signature evicts the oldest; one above the byte bound is not stored.
  store.record_turn("p", "a", content(3),
                    {signed_call("c2", "s2"), signed_call("c3", "s3"), signed_call("c4", "s4")});
  EXPECT_EQ(store.lookup("p", "a", {"c1", "c2", "c3", "c4"})->signatures.size(), 3u);
  EXPECT_FALSE(store.lookup("p", "a", {"c1"})->signatures.contains("c1"));
  store.record_turn("p", "a", content(4), {signed_call("big", std::string(300, 's'))});
  const auto after = store.lookup("p", "a", {"c2", "c3", "c4", "big"});
  EXPECT_EQ(after->signatures.size(), 3u);
  EXPECT_EQ(signatures_by_call_id(
                {signed_call("t1", "a"), signed_call("t1", "b"), signed_call("t2", "")}),
            (SignatureMap{{"t1", "b"}}));
}

TEST(GeminiShadowStore, ContentBudgetEvictsLeastRecentSessionsFirst) {
  const json::Value big = J(fmt::format(R"({{"parts":[{{"text":"{}"}}]}})", std::string(400, 'x')));
  const std::uint64_t one = approximate_json_bytes(big);
  GeminiShadowStore store(10, 10, ShadowLimits{.max_content_bytes = 3 * one});
  store.record_turn("p", "a", big, {});
  store.record_turn("p", "b", big, {});
  store.record_turn("p", "a", big, {});
  EXPECT_EQ(store.content_bytes(), 3 * one);
  // "b" is the least recently used: it goes before any turn of "a" or the new "c".
  store.record_turn("p", "c", big, {});
  EXPECT_FALSE(store.lookup("p", "b", {}));
  EXPECT_EQ(store.lookup("p", "a", {})->turns.size(), 2u);
  // A session alone above the budget keeps only its newest turns.
  store.record_turn("p", "a", big, {});
  store.record_turn("p", "a", big, {});
  EXPECT_FALSE(store.lookup("p", "c", {}));
  EXPECT_EQ(store.lookup("p", "a", {})->turns.size(), 3u);
  EXPECT_LE(store.content_bytes(), 3 * one);
  // A turn larger than the whole budget is not kept at all.
  GeminiShadowStore small(10, 10, ShadowLimits{.max_content_bytes = one - 1});
  small.record_turn("p", "a", big, {});
  EXPECT_EQ(small.session_count(), 0u);
  EXPECT_EQ(small.content_bytes(), 0u);
}

}  // namespace
}  // namespace tallowby::proxy::converters::gemini
