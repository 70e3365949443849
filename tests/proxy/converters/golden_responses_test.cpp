// Claude Code's request for a Responses provider (plain and Codex sign-in) and a Responses
// answer for Claude Code, against checked-in results. With TALLOWBY_UPDATE_GOLDEN=1 the results
// are written again (review the diff before keeping it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "convert_cases.hpp"
#include "core/scoped_temp_home.hpp"
#include "proxy/converters/anthropic_to_responses.hpp"
#include "proxy/converters/responses_to_anthropic.hpp"
#include "test_source_dir.hpp"

namespace tallowby::proxy::converters {
namespace {

namespace fs = std::filesystem;

fs::path fixtures() {
  return fs::path(tallowby::testing::source_dir()) / "tests/proxy/converters/fixtures";
}

void expect_golden(const json::Value& got, const char* file) {
  const std::string text = json::dump_pretty(got) + "\n";
  if (std::getenv("TALLOWBY_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(fixtures() / file, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(text, tallowby::testing::read_file(fixtures() / file)) << file;
}

TEST(GoldenResponses, ClaudeCodeRequestOnBothBackends) {
  const std::string request =
      tallowby::testing::read_file(fixtures() / "responses_claude_request.json");
  for (bool codex : {false, true}) {
    DropTally dropped;
    auto got = anthropic_to_responses(testing::J(request), {std::string("session-1"), codex, false},
                                      dropped);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(dropped.empty()) << dropped.summary();
    expect_golden(*got, codex ? "responses_request_codex.json" : "responses_request_plain.json");
  }
}

TEST(GoldenResponses, AnswerWithSearchesCitationsAndReasoning) {
  DropTally dropped;
  auto got = responses_to_anthropic(
      testing::J(tallowby::testing::read_file(fixtures() / "responses_answer.json")),
      std::string("web_search"), 3, dropped);
  ASSERT_TRUE(got) << got.error();
  expect_golden(*got, "responses_answer_anthropic.json");
}

}  // namespace
}  // namespace tallowby::proxy::converters
