#include "models/stream_delta.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tallowby::models {
namespace {

using ::testing::HasSubstr;

TEST(StreamDeltaTest, DeltaFields) {
  auto empty = from_text<Delta>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Delta{});

  auto a = from_text<Delta>(R"({"reasoning_content":"think"})");
  auto b = from_text<Delta>(R"({"reasoning":"think"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->reasoning, "think");

  auto both = from_text<Delta>(R"({"reasoning":"a","reasoning_content":"b"})");
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error().message, HasSubstr("duplicate field `reasoning`"));

  auto null_content = from_text<Delta>(R"({"content":null,"tool_calls":null})");
  ASSERT_TRUE(null_content);
  EXPECT_FALSE(null_content->content || null_content->tool_calls);

  auto array_content = from_text<Delta>(R"({"content":[{"type":"text","text":"x"}]})");
  ASSERT_TRUE(array_content);
  EXPECT_EQ(*array_content->content, json::Value::parse(R"([{"type":"text","text":"x"}])"));

  EXPECT_THAT(from_text<Delta>(R"("x")").error().message, HasSubstr("expected struct Delta"));
  auto short_array = from_text<Delta>(R"(["hi"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->content, json::Value("hi"));
}

TEST(StreamDeltaTest, ToolCallPieces) {
  auto piece = from_text<Delta>(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"a"}}]})");
  ASSERT_TRUE(piece) << piece.error().display();
  const auto& call = piece->tool_calls->at(0);
  EXPECT_EQ(call.index, 0u);
  EXPECT_FALSE(call.id || call.type);
  EXPECT_EQ(call.function->arguments, "{\"a");
  EXPECT_FALSE(call.function->name);

  auto null_fn = from_text<DeltaToolCall>(R"({"index":2,"id":"c1","function":null})");
  ASSERT_TRUE(null_fn);
  EXPECT_FALSE(null_fn->function);

  const std::pair<const char*, const char*> failures[] = {
      {R"({"id":"c"})", "missing field `index`"},
      {R"({"index":-1})", "invalid value: integer `-1`"},
      {R"({"index":1.0})", "invalid type"},
      {R"({"index":"1"})", "invalid type"},
      {"[]", "invalid length 0, expected struct DeltaToolCall with 4 elements"},
      {R"([0,null,null,null,null])", "trailing characters"},
  };
  for (const auto& [text, error] : failures) {
    SCOPED_TRACE(text);
    auto r = from_text<DeltaToolCall>(text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(error));
  }
  auto positional = from_text<DeltaToolCall>(R"([3,"id"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->index, 3u);
  EXPECT_EQ(positional->id, "id");
}

}  // namespace
}  // namespace tallowby::models
