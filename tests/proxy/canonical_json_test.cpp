// The stable text of a JSON value, its fingerprint, and the stream usage markers the handlers
// hand to the stream processing.

#include "proxy/canonical_json.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tallowby::proxy {
namespace {

TEST(CanonicalJson, SortsEveryObjectAndFingerprintsTheText) {
  const json::Value a = json::parse(R"({"b":1,"a":{"d":[3,1],"c":null}})").value();
  const json::Value b = json::parse(R"({"a":{"c":null,"d":[3,1]},"b":1})").value();
  EXPECT_EQ(canonical_json(a), R"({"a":{"c":null,"d":[3,1]},"b":1})");
  EXPECT_EQ(canonical_json(json::parse(R"({"aa":1,"a":2,"B":3})").value()),
            R"({"B":3,"a":2,"aa":1})");
  EXPECT_EQ(canonical_json_hash(&a), canonical_json_hash(&b));
  const json::Value wrapped = json::Value::array({a});
  EXPECT_NE(canonical_json_hash(&a), canonical_json_hash(&wrapped));
  EXPECT_EQ(canonical_json_hash(nullptr), "absent");
  const std::string hash = canonical_json_hash(&a);
  EXPECT_EQ(hash.size(), 16u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
}

TEST(CanonicalJson, ShortHexIsTheFirstEightBytesZeroPadded) {
  const std::array<std::uint8_t, 10> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x01, 0x10, 0x7e, 0x09,
                                              0xaa, 0xbb};
  EXPECT_EQ(short_hex(bytes), "000fa0ff01107e09");
}

TEST(StreamUsageMarkers, OnlyTheQuotedWordsOfEachWireFormatCount) {
  using Marker = bool (*)(std::string_view);
  using Finder = std::size_t (*)(std::string_view, std::size_t);
  struct Case {
    const char* name;
    Marker marker;
    Finder find;
    std::string_view chunk;
    bool marked;
  } cases[] = {
      {"responses completed", responses_usage_marker, find_responses_usage_marker,
       R"(data: {"type":"response.completed"})", true},
      {"responses incomplete", responses_usage_marker, find_responses_usage_marker,
       R"(data: {"type":"response.incomplete"})", true},
      {"responses failed", responses_usage_marker, find_responses_usage_marker,
       R"(data: {"type":"response.failed"})", true},
      {"responses usage key", responses_usage_marker, find_responses_usage_marker,
       R"(data: {"usage":{}})", true},
      {"responses delta", responses_usage_marker, find_responses_usage_marker,
       R"(data: {"type":"response.output_text.delta"})", false},
      {"anthropic start", anthropic_usage_marker, find_anthropic_usage_marker,
       R"(data: {"type":"message_start"})", true},
      {"anthropic delta", anthropic_usage_marker, find_anthropic_usage_marker,
       R"(data: {"type":"message_delta"})", true},
      {"anthropic unquoted", anthropic_usage_marker, find_anthropic_usage_marker,
       "data: {\"text\":\"see message_delta here\"}", false},
      {"anthropic block delta", anthropic_usage_marker, find_anthropic_usage_marker,
       R"(data: {"type":"content_block_delta"})", false},
      {"gemini usage", gemini_usage_marker, find_gemini_usage_marker,
       R"(data: {"usageMetadata":{}})", true},
      {"gemini model version", gemini_usage_marker, find_gemini_usage_marker,
       R"(data: {"modelVersion":"g"})", true},
      {"gemini case", gemini_usage_marker, find_gemini_usage_marker,
       R"(data: {"usagemetadata":{}})", false},
      {"chat usage", chat_usage_marker, find_chat_usage_marker, R"(data: {"usage":null})", true},
      {"chat choices", chat_usage_marker, find_chat_usage_marker, R"(data: {"choices":[]})",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.marker(c.chunk), c.marked) << c.name;
    EXPECT_EQ(c.find(c.chunk, 0) != std::string_view::npos, c.marked) << c.name;
  }
}

}  // namespace
}  // namespace tallowby::proxy
