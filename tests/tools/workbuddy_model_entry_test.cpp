#include "tools/workbuddy/workbuddy_config.hpp"

#include <gtest/gtest.h>

namespace tallowby::tools::workbuddy {
namespace {

json::Value j(std::string_view text) { return *json::parse(text); }

TEST(WorkbuddyModelEntry, InheritsFromTheCardAndNamesItsCard) {
  struct Case {
    const char* element;
    const char* card;
    const char* expected;  // nullptr: no entry
  };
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
    auto entry = workbuddy_model_entry(j(c.element), j(c.card), "card");
    if (c.expected == nullptr) {
      EXPECT_FALSE(entry) << c.element;
      continue;
    }
    ASSERT_TRUE(entry) << c.element;
    EXPECT_EQ(json::dump_compact(*entry), json::dump_compact(j(c.expected))) << c.element;
  }
}

}  // namespace
}  // namespace tallowby::tools::workbuddy
