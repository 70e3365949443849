#include "proxy/converters/gemini/gemini_url.hpp"

#include <gtest/gtest.h>

namespace tallowby::proxy::converters::gemini {
namespace {

TEST(GeminiUrl, PrefixAndVerbatimModes) {
  constexpr std::string_view kGen = "/v1beta/models/gemini-3-pro:generateContent";
  constexpr std::string_view kStream = "/v1beta/models/gemini-3-pro:streamGenerateContent?alt=sse";
  const std::string vertex =
      "https://us-central1-aiplatform.googleapis.com/v1/projects/p/locations/us-central1/"
      "publishers/google/models/gemini-2.5-pro:generateContent";
  struct Case {
    std::string base;
    std::string_view endpoint;
    bool full;
    std::string_view expected;
  };
  const Case cases[] = {
      {"https://generativelanguage.googleapis.com", kGen, false,
       "https://generativelanguage.googleapis.com/v1beta/models/gemini-3-pro:generateContent"},
      {"https://h.example/", kGen, false,
       "https://h.example/v1beta/models/gemini-3-pro:generateContent"},
      {"https://h.example/v1beta", kGen, false,
       "https://h.example/v1beta/models/gemini-3-pro:generateContent"},
      {"https://h.example/api/v1beta/", kGen, false,
       "https://h.example/api/v1beta/models/gemini-3-pro:generateContent"},
      {"https://h.example/gateway", kGen, false,
       "https://h.example/gateway/v1beta/models/gemini-3-pro:generateContent"},
      {"https://h.example/v1beta/openai/chat/completions", kGen, false,
       "https://h.example/v1beta/models/gemini-3-pro:generateContent"},
      {"https://h.example/x/v1beta/models/old:generateContent", kStream, false,
       "https://h.example/x/v1beta/models/gemini-3-pro:streamGenerateContent?alt=sse"},
      {"https://h.example/v1beta/models/old:generateContent", kStream, true,
       "https://h.example/v1beta/models/gemini-3-pro:streamGenerateContent?alt=sse"},
      {vertex, kStream, true, vertex + "?alt=sse"},
      {"https://relay.example/custom/generate", kGen, true,
       "https://relay.example/custom/generate"},
      {"https://relay.example/x/openai/responses", kGen, true,
       "https://relay.example/x/v1beta/models/gemini-3-pro:generateContent"},
      {"https://relay.example/v1beta", kGen, true, "https://relay.example/v1beta"},
      {"https://user:pw@GenerativeLanguage.GoogleAPIs.com:443/v1beta", kGen, true,
       "https://user:pw@GenerativeLanguage.GoogleAPIs.com:443/v1beta/models/"
       "gemini-3-pro:generateContent"},
      {"https://europe-west4-aiplatform.googleapis.com/v1", kGen, true,
       "https://europe-west4-aiplatform.googleapis.com/v1beta/models/gemini-3-pro:generateContent"},
      {"https://evilaiplatform.googleapis.com/v1", kGen, true,
       "https://evilaiplatform.googleapis.com/v1"},
      {"https://h.example/v1beta#frag", kGen, false,
       "https://h.example/v1beta/models/gemini-3-pro:generateContent"},
      {"https://h.example/relay?key=k&#frag", kStream, true,
       "https://h.example/relay?key=k&alt=sse"},
      {"https://h.example?key=k&", kStream, false,
       "https://h.example/v1beta/models/gemini-3-pro:streamGenerateContent?key=k&alt=sse"},
      {"https://h.example", "", false, "https://h.example/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_gemini_url(c.base, c.endpoint, c.full), c.expected) << c.base;
  }
  EXPECT_EQ(merge_query_strings("a=1&&", "a=1"), "a=1&a=1");
  EXPECT_EQ(merge_query_strings("&", std::nullopt), std::nullopt);
  EXPECT_EQ(split_origin_path("host/only").first, "host/only");
  EXPECT_EQ(split_origin_path("https://h").second, "");
}

}  // namespace
}  // namespace tallowby::proxy::converters::gemini
