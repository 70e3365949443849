/*
 * Checks how prompt-cache marks are added to a request body and stripped from content again. The
 * first test feeds JSON bodies through `inject_cache_breakpoints`, which edits the parsed value in
 * place, and compares the serialized result with the expected text. The second calls
 * `mark_message_breakpoint` on single messages for its yes/no answer, then checks the copy made by
 * `content_blocks_without_cache_control`. Both write their marked JSON with a short placeholder
 * that `marked` expands before parsing.
 */
#include "proxy/converters/cache_injector.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

// A bare member without braces, so it can stand after a comma inside any object of the test JSON.
constexpr std::string_view kCc = R"("cache_control":{"type":"ephemeral"})";

// Each search restarts at the beginning of the text; the loop still ends because the replacement
// holds no "@CC" itself.
std::string marked(std::string text) {
  for (auto at = text.find("@CC"); at != std::string::npos; at = text.find("@CC")) {
    text.replace(at, 3, kCc);
  }
  return text;
}

// The limit of four counts marks already in the body. With two present, two more are added; with
// three, the one left goes to the last tool, so the system string is not turned into a block
// array.
TEST(CacheInjector, PlacesAtMostFourBreakpointsInOrder) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;  // "@CC" stands for the breakpoint member
  } cases[] = {
      {"fresh request gets all four",
       R"({"tools":[{"name":"a"},{"name":"b"}],"system":"sys","messages":[{"role":"user","content":[{"type":"text","text":"1"}]},{"role":"assistant","content":"2"},{"role":"user","content":[{"type":"text","text":"3"}]},{"role":"assistant","content":[{"type":"text","text":"4"},{"type":"thinking","thinking":"t"}]}]})",
       R"({"tools":[{"name":"a"},{"name":"b",@CC}],"system":[{"type":"text","text":"sys",@CC}],"messages":[{"role":"user","content":[{"type":"text","text":"1",@CC}]},{"role":"assistant","content":"2"},{"role":"user","content":[{"type":"text","text":"3"}]},{"role":"assistant","content":[{"type":"text","text":"4",@CC},{"type":"thinking","thinking":"t"}]}]})"},
      {"marked places use no budget",
       R"({"tools":[{"name":"b",@CC}],"system":[{"type":"text","text":"s",@CC}],"messages":[{"role":"user","content":[{"type":"text","text":"1"}]},{"role":"assistant","content":"2"},{"role":"user","content":[{"type":"text","text":"3"}]},{"role":"assistant","content":"4"}]})",
       R"({"tools":[{"name":"b",@CC}],"system":[{"type":"text","text":"s",@CC}],"messages":[{"role":"user","content":[{"type":"text","text":"1",@CC}]},{"role":"assistant","content":"2"},{"role":"user","content":[{"type":"text","text":"3",@CC}]},{"role":"assistant","content":"4"}]})"},
      {"three existing: only the first place",
       R"({"tools":[{"name":"a"}],"system":"s","messages":[{"role":"user","content":[{"type":"text","text":"1",@CC},{"type":"text","text":"2",@CC},{"type":"text","text":"3",@CC}]}]})",
       R"({"tools":[{"name":"a",@CC}],"system":"s","messages":[{"role":"user","content":[{"type":"text","text":"1",@CC},{"type":"text","text":"2",@CC},{"type":"text","text":"3",@CC}]}]})"},
      {"four existing: unchanged (system string stays a string)",
       R"({"system":"s","tools":[{"a":1,@CC},{"b":1,@CC},{"c":1,@CC},{"d":1,@CC}]})",
       R"({"system":"s","tools":[{"a":1,@CC},{"b":1,@CC},{"c":1,@CC},{"d":1,@CC}]})"},
      {"three messages: no prior user; empty arrays take nothing; a message-level mark is not "
       "counted",
       R"({"tools":[],"system":[],"messages":[{"role":"user","content":[{"type":"text","text":"1"}]},{"role":"assistant","content":"2"},{"role":"user","content":[{"type":"text","text":"3"}],"cache_control":{"type":"x"}}]})",
       R"({"tools":[],"system":[],"messages":[{"role":"user","content":[{"type":"text","text":"1"}]},{"role":"assistant","content":"2"},{"role":"user","content":[{"type":"text","text":"3",@CC}],"cache_control":{"type":"x"}}]})"},
  };
  for (const auto& c : cases) {
    json::Value body = J(marked(c.body));
    // Only `enabled` is set, so these cases also rely on `cache_injection` being on by default.
    inject_cache_breakpoints(body, models::OptimizerConfig{.enabled = true});
    EXPECT_EQ(json::dump_compact(body), ordered(marked(c.expected))) << c.name;
  }
  // The first case shows that a system string normally becomes a marked block, so an unchanged
  // body here proves the switch works even while `enabled` is true.
  json::Value body = J(R"({"system":"s"})");
  inject_cache_breakpoints(body,
                           models::OptimizerConfig{.enabled = true, .cache_injection = false});
  EXPECT_EQ(json::dump_compact(body), R"({"system":"s"})");
}

TEST(CacheInjector, MessageMarkAndCopiesWithoutMarks) {
  json::Value thinking_only =
      J(R"({"content":[{"type":"thinking"},{"type":"redacted_thinking"}]})");
  EXPECT_FALSE(mark_message_breakpoint(thinking_only));
  // Trailing thinking blocks are stepped over, but a trailing non-object is not: the text block
  // before "raw" gets no mark.
  json::Value non_object = J(R"({"content":[{"type":"text"},"raw"]})");
  EXPECT_FALSE(mark_message_breakpoint(non_object));
  // False means that no mark was added, not that the message has none.
  json::Value already = J(marked(R"({"content":[{"type":"text"},{"type":"text",@CC}]})"));
  EXPECT_FALSE(mark_message_breakpoint(already));
  // A block with no "type" still takes a mark.
  json::Value untyped = J(R"({"content":[{"text":"x"}]})");
  EXPECT_TRUE(mark_message_breakpoint(untyped));

  // Besides losing the marks, the copy drops the whole tool_result block, while the plain string
  // and the image stay in order.
  const json::Value content = J(marked(
      R"([{"type":"text","text":"a",@CC},{"type":"tool_result","tool_use_id":"x"},"s",{"type":"image"}])"));
  EXPECT_EQ(json::dump_compact(content_blocks_without_cache_control(content)),
            R"([{"type":"text","text":"a"},"s",{"type":"image"}])");
}

}  // namespace
}  // namespace tallowby::proxy::converters
