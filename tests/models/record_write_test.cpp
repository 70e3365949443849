// Writing records: key order, the write policies, extras after the named keys, untagged
// shapes, and the compact and pretty layouts; what is written reads back the same.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "models/record.hpp"
#include "models/record_test_types.hpp"

namespace tallowby::models::testing {
namespace {

// Starts from a record that was read, not from Prefs{}, so the stated defaults apply and interval
// is 30 instead of 0.
Prefs defaults() { return from_text<Prefs>("{}").value(); }

// Empty optionals, a false manualOnly, the empty desktop_dir and raw leave no key. The empty
// weights map still appears, as it has no write condition, and protection shows the outer record's
// false, 1 and 2.
TEST(RecordWrite, DefaultsWriteOnlyAlwaysKeys) {
  EXPECT_EQ(to_compact(defaults()),
            R"({"showInTray":true,"interval":30,"protection":{"enabled":false,)"
            R"("fiveHourThreshold":1,"weeklyThreshold":2},"method":"auto","weights":{}})");
}

TEST(RecordWrite, PoliciesAndOrder) {
  Prefs p = defaults();
  p.manual_only = true;  // only when true
  p.confirmed = false;   // present: written even when false
  p.language = "";       // present empty text
  // The largest 32-bit unsigned value, which would show up as -1 if it were written as signed.
  p.refresh_ms = 4294967295u;
  p.mode = DesktopMode::Proxy;
  p.order = std::vector<std::string>{};
  // The 2.0 has to come out as 2.0, so free JSON keeps whole and floating numbers apart.
  p.opaque = json::parse(R"({"k":[1,2.0,-3]})").value();
  p.desktop_dir = "/d";  // WriteIf: non-empty
  // std::map sorts its keys, so a is written before b despite the order given here.
  p.weights = {{"b", 2}, {"a", -1}};
  p.raw = json::Value::array({1});  // never written
  EXPECT_EQ(
      to_compact(p),
      R"({"showInTray":true,"manualOnly":true,"interval":30,"confirmed":false,)"
      R"("language":"","refreshMs":4294967295,"protection":{"enabled":false,)"
      R"("fiveHourThreshold":1,"weeklyThreshold":2},"method":"auto","mode":"proxy",)"
      R"("order":[],"opaque":{"k":[1,2.0,-3]},"claude-desktop":"/d","weights":{"a":-1,"b":2}})");

  // What is written reads back as the same record (the unwritten field aside).
  auto back = from_text<Prefs>(to_compact(p));
  ASSERT_TRUE(back) << back.error().display();
  // raw was never written, so the record read back holds null there. Clearing it here lets the
  // comparison cover all the other members.
  p.raw = nullptr;
  EXPECT_EQ(*back, p);
  auto back_pretty = from_text<Prefs>(to_pretty(p));
  ASSERT_TRUE(back_pretty);
  EXPECT_EQ(*back_pretty, p);
}

TEST(RecordWrite, PrettyLayout) {
  // An absent lastUsed must leave neither an empty line nor a trailing comma.
  EXPECT_EQ(to_pretty(CustomEndpoint{"u", 1, std::nullopt}),
            "{\n  \"url\": \"u\",\n  \"addedAt\": 1\n}");
  EXPECT_EQ(to_compact(CustomEndpoint{"u", -1, 5}), R"({"url":"u","addedAt":-1,"lastUsed":5})");
}

TEST(RecordWrite, ExtrasFollowNamedKeys) {
  // The repeated z keeps its first position but takes the last value, 3. name and context move to
  // the front in field order.
  auto m = from_text<OpenModel>(R"({"z":1,"context":5,"a":{"b":[2]},"name":"m","z":3})").value();
  EXPECT_EQ(to_compact(m), R"({"name":"m","context":5,"z":3,"a":{"b":[2]}})");

  // version stands between b and a in the input and is written first, while b stays ahead of a
  // because the map keeps document order.
  auto cfg = from_text<LegacyConfig>(
                 R"({"b":{"providers":{"x":{"id":"x","name":"X","mode":1}},"current":"x"},)"
                 R"("version":2,"a":{"providers":{},"current":""}})")
                 .value();
  EXPECT_EQ(to_compact(cfg),
            R"({"version":2,"b":{"providers":{"x":{"id":"x","name":"X","mode":"proxy"}},)"
            R"("current":"x"},"a":{"providers":{},"current":""}})");
}

TEST(RecordWrite, OptionalPoliciesAndAWritingHook) {
  // Knobs{} skips reading, so the struct's own "p" and "s" are written. The empty list is dropped,
  // and shown appears as null.
  EXPECT_EQ(to_compact(Knobs{}),
            R"({"plain":"p","kept":"k","stated":"s","shown":null,"level":"L0"})");
  // After reading {}, plain is none and disappears, and stated has become "d".
  EXPECT_EQ(to_compact(from_text<Knobs>("{}").value()),
            R"({"kept":"k","stated":"d","shown":null,"level":"L0"})");
  Knobs k;
  k.plain.reset();
  k.shown = 4;
  k.list = {1, 2};
  k.level = 7;
  const std::string text = to_compact(k);
  EXPECT_EQ(text, R"({"kept":"k","stated":"s","shown":4,"list":[1,2],"level":"L7"})");
  EXPECT_EQ(from_text<Knobs>(text).value(), k);
}

// One text per alternative of the variant; each must come back character for character.
TEST(RecordWrite, UntaggedWritesItsShape) {
  for (const char* text : {R"({"role":"u","content":"hi"})",
                           R"({"role":"u","content":[{"type":"text","text":"x"}]})"}) {
    auto m = from_text<Message>(text);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(to_compact(*m), text);
  }
}

}  // namespace
}  // namespace tallowby::models::testing
