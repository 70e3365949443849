/*
 * Checks how session payloads are read: message content that may take several shapes, tool results
 * and commands with optional members, and a session summary with a required nested record. Most
 * cases go through from_text, and a few repeat the content rules with from_value. Failures are
 * matched by part of the message, so the tests do not depend on any text around it.
 */
#include "models/session_payload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/record_impl.hpp"

namespace tallowby::models {
namespace {

using ::testing::HasSubstr;

TEST(SessionPayloadTest, ContentValueShapes) {
  auto text = from_text<ContentValue>(R"("hello")");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<std::string>(text->value), "hello");

  // An object is accepted as content but gives an empty list, the same as []. Its keys are
  // ignored, even one called text.
  for (const char* empty : {"[]", R"({"text":"ignored","x":[1,2]})"}) {
    SCOPED_TRACE(empty);
    auto r = from_text<ContentValue>(empty);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(std::get<std::vector<ContentItem>>(r->value).empty());
  }

  // Three item forms in one list: an object with an unknown key, which is skipped; an object with
  // a null text, which reads as none; and an array filling type, text and image_url by position.
  auto items = from_text<ContentValue>(
      R"([{"type":"input_text","text":"a","extra":1},{"type":"t","text":null},["img",null,"u"]])");
  ASSERT_TRUE(items) << items.error().display();
  const auto& parts = std::get<std::vector<ContentItem>>(items->value);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (ContentItem{"input_text", "a"}));
  EXPECT_EQ(parts[1], (ContentItem{"t"}));
  EXPECT_EQ(parts[2].image_url, "u");

  // The first two fail as content itself. The last two are valid lists whose single item is
  // neither an object nor an array.
  const char* bad[] = {"true", "42", "[null]", "[1]"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    auto r = from_text<ContentValue>(b);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("invalid type"));
  }
  EXPECT_THAT(from_text<ContentValue>("42").error().message,
              HasSubstr("expected a string or an array of content items"));
  // Parsed values follow the same rules.
  EXPECT_THAT(from_value<ContentValue>(json::Value(true)).error().message,
              HasSubstr("expected a string or an array of content items"));
  // Only success is checked here: an object that is already parsed is accepted just like one in
  // text.
  EXPECT_TRUE(from_value<ContentValue>(json::Value::object()));
}

TEST(SessionPayloadTest, McpResultAndParsedCmd) {
  // content stays none when its key is absent, which differs from content that is present but
  // empty.
  auto only_error = from_text<McpResult>(R"({"isError":true})");
  ASSERT_TRUE(only_error);
  EXPECT_FALSE(only_error->content);
  EXPECT_EQ(only_error->is_error, true);

  auto empty = from_text<McpResult>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, McpResult{});

  // A plain string is enough for content, and a null isError does not make the record fail.
  auto with_content = from_text<McpResult>(R"({"content":"out","isError":null})");
  ASSERT_TRUE(with_content);
  EXPECT_EQ(std::get<std::string>(with_content->content->value), "out");

  // An object, an empty array and an empty object are all valid commands, because a missing type
  // is allowed. The unlisted result for cmd is not checked.
  auto cmds = from_text<std::vector<ParsedCmd>>(R"([{"type":"read","cmd":"cat"},[],{}])");
  ASSERT_TRUE(cmds) << cmds.error().display();
  EXPECT_EQ((*cmds)[0].type, "read");
  EXPECT_FALSE((*cmds)[1].type);
  // The array form has no place for the second element, so the text reader stops with an error
  // there.
  EXPECT_THAT(from_text<ParsedCmd>(R"(["a","b"])").error().message,
              HasSubstr("trailing characters"));
  EXPECT_THAT(from_text<ParsedCmd>(R"("read")").error().message,
              HasSubstr("expected struct ParsedCmd"));
}

TEST(SessionPayloadTest, GrokSummary) {
  auto s = from_text<GrokSessionSummary>(
      R"({"info":{"id":"s1","cwd":"/p"},"session_summary":"sum","generated_title":"  ",)"
      R"("created_at":1700000000000,"updated_at":"2024-01-01T00:00:00Z","last_active_at":null})");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->info, (GrokSessionInfo{"s1", "/p"}));
  // The two timestamps keep the JSON kind they arrived in, one a number and one a string; reading
  // does not convert them to a common form.
  EXPECT_EQ(s->created_at, json::Value(1700000000000));
  EXPECT_EQ(s->updated_at, json::Value("2024-01-01T00:00:00Z"));
  EXPECT_FALSE(s->last_active_at);
  // Blank text is kept as it is, neither trimmed nor turned into none.
  EXPECT_EQ(s->generated_title, "  ");

  // info and its id are required, so leaving either out fails in object form and in array form
  // alike. An empty array reports length 0 and the full element count of the record.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"session_summary":"x"})", "missing field `info`"},
      {R"({"info":{"cwd":"/p"}})", "missing field `id`"},
      {"[]", "invalid length 0, expected struct GrokSessionSummary with 6 elements"},
      {R"({"info":[]})", "invalid length 0, expected struct GrokSessionInfo with 2 elements"},
      {R"({"info":{"id":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"info":{"id":"a","id":"b"}})", "duplicate field `id`"},
  };
  for (const auto& [text, error] : failures) {
    SCOPED_TRACE(text);
    auto r = from_text<GrokSessionSummary>(text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(error));
  }
  // Arrays may stop early once the required members are filled: the inner one gives only id, the
  // outer one only info and session_summary out of six.
  auto short_array = from_text<GrokSessionSummary>(R"([["s2"],"sum"])");
  ASSERT_TRUE(short_array) << short_array.error().display();
  EXPECT_EQ(short_array->info.id, "s2");
  EXPECT_EQ(short_array->session_summary, "sum");
}

}  // namespace
}  // namespace tallowby::models
