// Reading the stored universal-provider collection.

#include "models/universal_provider_store.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowby::models {
namespace {

std::string entry(std::string_view id, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) +
         R"(","name":"n","providerType":"openai","apps":{"claude":true},"baseUrl":"u",)"
         R"("apiKey":"k")" +
         std::string(extra) + "}";
}

std::string read_error(const std::string& text) {
  auto r = read_universal_providers(text);
  return r ? std::string() : r.error().message;
}

TEST(UniversalProviderStore, ReadRules) {
  const struct {
    std::string input;
    const char* error;
  } cases[] = {
      {"{}", ""},
      {" {\"a\":" + entry("a", R"(,"x":[1,{"y":null}])") + "} ", ""},
      {R"({"a":)" + entry("a", R"(,"models":null)") + "}",
       "invalid type: null, expected struct UniversalProviderModels"},
      {R"({"a":)" + entry("a", R"(,"sortIndex":-1)") + "}",
       "invalid value: integer `-1`, expected usize"},
      {R"({"a":)" + entry("a", R"(,"id":"again")") + "}", "duplicate field `id`"},
      {R"({"a":{"id":"a"}})", "missing field `name`"},
      {"[]", "invalid type: sequence, expected a map"},
      {"{} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_error(c.input), c.error);
  }
}

TEST(UniversalProviderStore, MembersAndDefaults) {
  auto m = read_universal_providers("{\"k1\":" + entry("old") + ",\"k2\":" +
                                    entry("other", R"(,"createdAt":null,"sortIndex":0)") +
                                    ",\"k1\":" + entry("new") + "}");
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("k1").id, "new");
  const auto& other = m->at("k2");
  EXPECT_EQ(other.id, "other");
  EXPECT_EQ(other.models, UniversalProviderModels{});
  EXPECT_FALSE(other.created_at);
  ASSERT_TRUE(other.sort_index);
  EXPECT_EQ(other.sort_index->value, 0u);
}

}  // namespace
}  // namespace tallowby::models
