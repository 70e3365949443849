// Token usage of a Chat Completions stream chunk.

#include "models/chat_usage.hpp"

#include <gtest/gtest.h>

#include <string>

#include "models/record_impl.hpp"

namespace tallowby::models {
namespace {

TEST(ChatUsageRecord, ReadTable) {
  const struct {
    const char* input;
    const char* error;  // "" = reads
    Usage want;
  } cases[] = {
      {"{}", "", {}},
      {R"({"prompt_tokens":5,"input_tokens":7})", "", {5, 0, {}, {}, {}, {}}},
      {R"({"cache_read_input_tokens":null,"cache_creation_input_tokens":0})",
       "",
       {0, 0, {}, {}, 0u, {}}},
      {R"({"prompt_tokens":1,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":2},)"
       R"("cache_read_input_tokens":3,"prompt_cache_hit_tokens":4})",
       "",
       {1, 2, PromptTokensDetails{2, 0}, 3u, {}, 4u}},
      {R"({"prompt_tokens_details":null})", "", {}},
      {"[3,4]", "", {3, 4, {}, {}, {}, {}}},
      {"[3,4,[1,2],null,0]", "", {3, 4, PromptTokensDetails{1, 2}, {}, 0u, {}}},
      {"[1,2,null,null,null,null,null]", "trailing characters", {}},
      {R"({"prompt_tokens":1,"prompt_tokens":1})", "duplicate field `prompt_tokens`", {}},
      {R"({"prompt_tokens":null})", "invalid type: null, expected u32", {}},
      {R"({"prompt_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32", {}},
      {R"({"completion_tokens":-1})", "invalid value: integer `-1`, expected u32", {}},
      {R"({"completion_tokens":1.5})", "invalid type: floating point `1.5`, expected u32", {}},
      {R"({"prompt_tokens":"1"})", "invalid type: string \"1\", expected u32", {}},
      {R"("usage")", "invalid type: string \"usage\", expected struct Usage", {}},
      {R"({"prompt_tokens_details":true})",
       "invalid type: boolean `true`, expected struct PromptTokensDetails",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = from_text<Usage>(c.input);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
    if (r) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ChatUsageRecord, ChunkWithoutUsage) {
  auto none = from_text<std::optional<Usage>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace tallowby::models
