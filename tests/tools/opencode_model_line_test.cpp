/*
 * Checks that a provider/model line is trimmed and split in two, or refused as a whole.
 */
#include <gtest/gtest.h>

#include "tools/opencode/model_line.hpp"

namespace tallowby::tools::opencode {
namespace {

TEST(OpenCodeModelLine, SplitsAtTheFirstSlashAndRefusesBadIds) {
  using Pair = std::pair<std::string, std::string>;
  // Trimming covers Unicode spaces such as U+3000, but one inside an id is refused. Later slashes
  // stay in the model, so openrouter/meta/llama gives meta/llama. The \x01 literal is split
  // because the d and e of "del" would otherwise be read as further hex digits.
  const struct {
    const char* line;
    std::optional<Pair> expected;
  } cases[] = {
      {"  anthropic/claude-sonnet-4 \t", Pair{"anthropic", "claude-sonnet-4"}},
      {"\u3000openrouter/meta/llama\u00a0", Pair{"openrouter", "meta/llama"}},
      {"my_p.v-2/模型-β", Pair{"my_p.v-2", "模型-β"}},
      {"/model", std::nullopt},
      {"provider/", std::nullopt},
      {"provider", std::nullopt},
      {"", std::nullopt},
      {"pro vider/model", std::nullopt},
      {"provider/mo del", std::nullopt},
      {"provider/mo\u3000del", std::nullopt},
      {"provider/mo\u0085del", std::nullopt},
      {"provider/mo\x01"
       "del",
       std::nullopt},
      {"provider:x/model", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_opencode_model_line(c.line), c.expected) << c.line;
  }
}

}  // namespace
}  // namespace tallowby::tools::opencode
