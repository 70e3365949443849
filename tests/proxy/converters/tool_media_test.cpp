#include "proxy/converters/tool_media.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;

TEST(ToolMedia, NormalisedParts) {
  struct Case {
    const char* part;
    MediaTarget target;
    const char* expected;  // "" for no media
  } cases[] = {
      {R"({"type":"image","source":{"type":"base64","data":"data:image/jpeg;base64,/9j"}})",
       MediaTarget::Images,
       R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j"}})"},
      {R"({"type":"image","source":{"media_type":"application/pdf","data":"JVBE"}})",
       MediaTarget::ChatMedia, ""},
      {R"({"type":"image_url","image_url":{"url":"u","detail":"original"}})", MediaTarget::Images,
       R"({"type":"image_url","image_url":{"url":"u","detail":"auto"}})"},
      {R"({"type":"input_image","image_url":"u","detail":"low"})", MediaTarget::Images,
       R"({"type":"image_url","image_url":{"url":"u","detail":"low"}})"},
      {R"({"type":"input_image","image_url":"https://x/a.png"})", MediaTarget::InlineImages, ""},
      {R"({"type":"input_file","filename":"f"})", MediaTarget::ChatMedia, ""},
      {R"({"type":"input_file","file_id":"i","filename":"f"})", MediaTarget::ChatMedia,
       R"({"type":"file","file":{"file_id":"i","filename":"f"}})"},
      {R"({"type":"input_file","file_id":"i"})", MediaTarget::Images, ""},
  };
  for (const auto& c : cases) {
    auto got = normalize_media_part(J(c.part), c.target);
    EXPECT_EQ(got ? json::dump_compact(*got) : "", *c.expected ? testing::ordered(c.expected) : "")
        << c.part;
  }
}

TEST(ToolMedia, SplitToolResults) {
  const std::string url = "data:image/png;base64," + std::string(10000, 'A');
  auto bare = split_tool_result_media(json::Value(url), kMovedMediaMarker);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->first, kMovedMediaMarker);
  EXPECT_EQ(bare->second.size(), 1u);
  EXPECT_FALSE(split_tool_result_media(json::Value(url.substr(0, 5000)), kMovedMediaMarker));

  json::Value in_text = json::Value(json::dump_compact(
      J(R"([{"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"t"}])")));
  in_text =
      json::Value(in_text.get<std::string>().substr(0, in_text.get<std::string>().size() - 1) +
                  ",\"" + std::string(20000, 'B') + "\"]");
  auto nested = split_tool_result_media(in_text, kMovedMediaMarker);
  ASSERT_TRUE(nested);
  EXPECT_EQ(
      nested->first,
      std::string(R"([{"text":")") + std::string(kMovedMediaMarker) +
          R"(","type":"text"},{"text":"t","type":"text"},"[tallowby: omitted 20000 bytes]"])");

  json::Value deep = J(R"({"type":"image_url","image_url":{"url":"u"}})");
  for (int i = 0; i < 40; ++i) {
    deep = json::Value{{"content", deep}};
  }
  EXPECT_FALSE(split_tool_result_media(deep, kMovedMediaMarker));

  std::vector<json::Value> pending;
  tool_media_marker(pending, "c", {});
  json::Value messages = json::Value::array();
  push_user_media_message(messages, pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace tallowby::proxy::converters
