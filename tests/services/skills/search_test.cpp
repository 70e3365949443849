// The skills directory's answer read strictly, and its hits turned into entries.

#include "services/skills/search.hpp"

#include <gtest/gtest.h>

#include "models/record_impl.hpp"

namespace tallowby::services::skills {
namespace {

// installs goes in without quotes, so a row can pass -1 or 1.5 as a bare JSON number. Doubled
// braces stand for single ones in the format string.
std::string hit(std::string_view source, std::string_view installs = "5") {
  return fmt::format(R"({{"id":"i","skillId":"pdf","name":"PDF","installs":{},"source":"{}"}})",
                     installs, source);
}

// The default count of 7 differs from the number of hits in these tests, so the reported count
// cannot be mistaken for the hits that were kept.
std::string answer_with(const std::string& hits, std::string_view count = "7") {
  return fmt::format(R"({{"query":"q","skills":[{}],"count":{}}})", hits, count);
}

TEST(SkillsSearch, StrictAnswersAndDroppedHits) {
  // A hit whose source is not a usable owner/repo pair is dropped and the rest is kept, giving a
  // count that may be 0. A missing, repeated or wrongly typed field refuses the whole answer.
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::size_t> hits;  // none: the answer is refused
  } cases[] = {
      {"one good hit", answer_with(hit("o/r")), 1},
      {"three segments and none are dropped", answer_with(hit("a/b/c") + "," + hit("nosl") + "," + hit("o/r")), 1},
      {"owner of 40 characters", answer_with(hit(std::string(40, 'a') + "/r")), 0},
      {"owner with an underscore", answer_with(hit("a_b/r")), 0},
      {"unknown keys are ignored", R"({"query":"q","skills":[],"count":0,"extra":true})", 0},
      {"missing count", R"({"query":"q","skills":[]})", std::nullopt},
      {"repeated query", R"({"query":"q","query":"r","skills":[],"count":0})", std::nullopt},
      {"negative installs", answer_with(hit("o/r", "-1")), std::nullopt},
      {"fractional installs", answer_with(hit("o/r", "1.5")), std::nullopt},
      {"hit without source", answer_with(R"({"id":"i","skillId":"s","name":"n","installs":1})"),
       std::nullopt},
      {"not JSON", "<html>", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = skills_search_result(c.body);
    // Stops unless both sides agree, so c.hits has a value when it is dereferenced below.
    ASSERT_EQ(r.has_value(), c.hits.has_value()) << c.name << ": "
                                                  << (r ? "" : r.error().display());
    if (r) {
      EXPECT_EQ(r->skills.size(), *c.hits) << c.name;
    }
  }
  auto r = skills_search_result(answer_with(hit("a/b/c") + "," + hit("o/r")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total_count, 7u);  // the service's count, though a hit was dropped
  // The key is the hit's id, the directory its skillId, and source is split into owner and name.
  // The answer names no branch, so "main" is filled in.
  EXPECT_EQ(models::to_compact(*r),
            R"({"skills":[{"key":"i","name":"PDF","directory":"pdf","repoOwner":"o","repoName":"r","repoBranch":"main","installs":5,"readmeUrl":"https://github.com/o/r"}],"totalCount":7,"query":"q"})");
}

TEST(SkillsSearch, TheRequestCarriesTheThreeParameters) {
  // The ampersand in the query becomes %26, as it would otherwise begin another parameter. Zero
  // values are sent too.
  EXPECT_EQ(skills_search_url("https://dir.example", "pdf tools&x", 0, 0),
            "https://dir.example/api/search?q=pdf%20tools%26x&limit=0&offset=0");
}

}  // namespace
}  // namespace tallowby::services::skills
