/*
 * Runs the entry builder over model and card pairs, checking what an entry inherits, which values
 * are dropped and that the owner is always the card passed in.
 */
#include "tools/workbuddy/workbuddy_config.hpp"

#include <gtest/gtest.h>

#include "json_text.hpp"

namespace tallowby::tools::workbuddy {
namespace {

TEST(WorkbuddyModelEntry, InheritsFromTheCardAndNamesItsCard) {
  struct Case {
    const char* element;
    const char* card;
    const char* expected;  // nullptr: no entry
  };
  // For m2 the card's vendor also becomes the name. For m3 the model's own vendor "own" wins over
  // the card's "acme" and supplies the name. For m4 the card is an array, so nothing is inherited.
  const Case cases[] = {
      {R"("m1")", "{}", nullptr},
      {R"({"name": "M", "id": "m1", "tallowbyProviderId": "stale", "x": 1})",
       R"({"url": "https://u", "api": null})",
       R"({"id": "m1", "name": "M", "x": 1, "url": "https://u", "tallowbyProviderId": "card"})"},
      {R"({"id": "m2"})", R"({"vendor": "acme", "apiKey": "k"})",
       R"({"id": "m2", "vendor": "acme", "apiKey": "k", "name": "acme", "tallowbyProviderId": "card"})"},
      {R"({"id": "m3", "name": null, "vendor": "own"})", R"({"vendor": "acme"})",
       R"({"id": "m3", "name": "own", "vendor": "own", "tallowbyProviderId": "card"})"},
      {R"({"id": "m4", "name": null})", "[]", R"({"id": "m4", "tallowbyProviderId": "card"})"},
  };
  for (const auto& c : cases) {
    auto entry = workbuddy_model_entry(parse_json(c.element), parse_json(c.card), "card");
    if (c.expected == nullptr) {
      EXPECT_FALSE(entry) << c.element;
      continue;
    }
    ASSERT_TRUE(entry) << c.element;
    // Objects keep their insertion order, so comparing the compact texts checks the key order as
    // well as the values.
    EXPECT_EQ(json::dump_compact(*entry), json::dump_compact(parse_json(c.expected))) << c.element;
  }
}

}  // namespace
}  // namespace tallowby::tools::workbuddy
