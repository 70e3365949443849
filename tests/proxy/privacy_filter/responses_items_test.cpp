// Which history items of a Responses request the privacy walk hands to the filter.

#include "proxy/privacy_filter/responses_items.hpp"

#include <gtest/gtest.h>

namespace tallowby::proxy::privacy_filter {
namespace {

// A fake filter: every string "secret" becomes "[x]" (one replacement each); a compaction
// item is marked and counts 7.
ItemMasking fake_filter(bool tool_results) {
  ItemMasking m;
  m.redact_value = [](json::Value& v) -> std::size_t {
    std::size_t n = 0;
    auto one = [&](json::Value& s) {
      if (s.is_string() && s == "secret") {
        s = "[x]";
        ++n;
      }
    };
    if (v.is_array()) {
      for (auto& e : v) one(e);
    } else {
      one(v);
    }
    return n;
  };
  m.redact_compaction_item = [](json::Value& item) -> std::size_t {
    item["masked"] = true;
    return 7;
  };
  m.filter_tool_results = tool_results;
  return m;
}

TEST(ResponsesItemsPrivacyWalk, MasksUserSideItemsByType) {
  struct Case {
    const char* item;
    bool tool_results;
    std::size_t count;
    const char* after;
  };
  const Case cases[] = {
      {R"({"type":"message","role":"user","content":"secret"})", false, 1,
       R"({"type":"message","role":"user","content":"[x]"})"},
      {R"({"type":"message","role":"assistant","content":"secret"})", false, 0,
       R"({"type":"message","role":"assistant","content":"secret"})"},
      {R"({"role":"model","content":"secret"})", false, 0,
       R"({"role":"model","content":"secret"})"},
      {R"({"role":"developer","content":["secret","x","secret"]})", false, 2,
       R"({"role":"developer","content":["[x]","x","[x]"]})"},
      {R"({"type":5,"content":"secret"})", false, 1, R"({"type":5,"content":"[x]"})"},
      {R"({"type":"message"})", false, 0, R"({"type":"message"})"},
      {R"({"type":"function_call_output","output":"secret"})", false, 0,
       R"({"type":"function_call_output","output":"secret"})"},
      {R"({"type":"function_call_output","output":"secret"})", true, 1,
       R"({"type":"function_call_output","output":"[x]"})"},
      {R"({"type":"tool_search_output","output":["secret"]})", true, 1,
       R"({"type":"tool_search_output","output":["[x]"]})"},
      {R"({"type":"context_compaction","summary":"secret"})", false, 7,
       R"({"type":"context_compaction","summary":"secret","masked":true})"},
      {R"({"type":"reasoning","content":"secret"})", true, 0,
       R"({"type":"reasoning","content":"secret"})"},
      {R"({"type":"function_call","arguments":"secret"})", true, 0,
       R"({"type":"function_call","arguments":"secret"})"},
      {R"("secret")", true, 0, R"("secret")"},
  };
  for (const Case& c : cases) {
    json::Value items = json::Value::array({*json::parse(c.item)});
    EXPECT_EQ(redact_responses_input_items(items, fake_filter(c.tool_results)), c.count) << c.item;
    EXPECT_EQ(json::dump_compact(items[0]), c.after) << c.item;
  }
}

TEST(ResponsesItemsPrivacyWalk, SumsOverItemsAndEmptyInputGivesZero) {
  json::Value empty = json::Value::array();
  EXPECT_EQ(redact_responses_input_items(empty, fake_filter(true)), 0u);
  json::Value items = *json::parse(
      R"([{"role":"user","content":"secret"},{"type":"compaction"},{"role":"user","content":"secret"}])");
  EXPECT_EQ(redact_responses_input_items(items, fake_filter(false)), 9u);
}

}  // namespace
}  // namespace tallowby::proxy::privacy_filter
