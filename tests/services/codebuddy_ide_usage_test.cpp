/*
 * Checks how token usage is read from a single request object and how a conversation's model is
 * found from its message files. The usage tests run tables of JSON texts, built by request() and
 * parsed by J(), through one call. The model tests write message files under a temporary directory
 * and pass the id list with a budget, which the lookup counts down in place, so what is left shows
 * how many ids were tried.
 */
#include "services/codebuddy_ide_usage.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "core/scoped_temp_home.hpp"

namespace tallowby::services {
namespace {

json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The arguments go in as raw JSON, so a string brings its own quotes; that lets a case pass 42 as
// the id or null as the usage.
std::string request(std::string_view usage, std::string_view id = R"("r1")",
                    std::string_view state = R"("complete")") {
  return "{\"id\": " + std::string(id) + ", \"state\": " + std::string(state) +
         ", \"usage\": " + std::string(usage) + "}";
}

TEST(CodebuddyIdeRequestUsage, FinishedRequestsGiveTheirCounts) {
  struct Case {
    const char* name;
    std::string request;
    const char* request_id;
    proxy::usage::TokenUsage usage;
  };
  // Cache reads and writes come off the input, 1000 - (300 + 200) = 500, and the result stops at 0
  // when they exceed it, as with 100 against 500. Counts above 4294967295 are held at that value.
  // A count must be written as a JSON integer that is not negative: "1000", 1000.0 and -5 read as
  // 0.
  const Case cases[] = {
      {"cached tokens come off the input",
       request(R"({"inputTokens": 1000, "cacheTokens": 300, "cachedWriteTokens": 200,
                   "outputTokens": 50})"),
       "codebuddy-ide:r1",
       {std::nullopt, std::nullopt, 500, 50, 300, 200, 0}},
      {"input wholly from the cache still counts",
       request(R"({"inputTokens": 100, "cacheTokens": 300, "cachedWriteTokens": 200,
                   "outputTokens": 50})"),
       "codebuddy-ide:r1",
       {std::nullopt, std::nullopt, 0, 50, 300, 200, 0}},
      {"output above 32 bits is clamped",
       request(R"({"outputTokens": 5000000000})"),
       "codebuddy-ide:r1",
       {std::nullopt, std::nullopt, 0, 4294967295u, 0, 0, 0}},
      {"cache sum saturates instead of wrapping",
       request(R"({"inputTokens": 10, "cacheTokens": 18446744073709551615,
                   "cachedWriteTokens": 18446744073709551615})"),
       "codebuddy-ide:r1",
       {std::nullopt, std::nullopt, 0, 0, 4294967295u, 4294967295u, 0}},
      {"id text is kept as it is",
       request(R"({"outputTokens": 1})", R"(" R 1/é ")"),
       "codebuddy-ide: R 1/é ",
       {std::nullopt, std::nullopt, 0, 1, 0, 0, 0}},
      {"unusable counts read as 0 next to a good one",
       request(R"({"inputTokens": "1000", "cacheTokens": 1000.0, "cachedWriteTokens": -5,
                   "outputTokens": 7, "extra": 1e3})"),
       "codebuddy-ide:r1",
       {std::nullopt, std::nullopt, 0, 7, 0, 0, 0}},
      {"other members of the request change nothing",
       R"({"id": "r1", "state": "complete", "startedAt": 1, "type": "chat", "messages": [1],
           "usage": {"inputTokens": 3}})",
       "codebuddy-ide:r1",
       {std::nullopt, std::nullopt, 3, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const json::Value req = J(c.request);
    auto entry = codebuddy_ide_request_usage(req);
    ASSERT_TRUE(entry.has_value()) << c.name;
    EXPECT_EQ(entry->request_id, c.request_id) << c.name;
    EXPECT_EQ(entry->usage, c.usage) << c.name;
    // The entry points at the caller's value, so req is a named local that outlives it.
    EXPECT_EQ(entry->source, &req) << c.name;
  }
}

TEST(CodebuddyIdeRequestUsage, UnfinishedMalformedOrEmptyRequestsGiveNothing) {
  const std::string good_usage = R"({"inputTokens": 10})";
  struct Case {
    const char* name;
    std::string request;
  };
  // The state has to match exactly, case included. When no count is usable there is no entry at
  // all, unlike the table above, where one good count is enough. 18446744073709551616 is 2^64, one
  // more than an unsigned 64-bit integer holds.
  const Case cases[] = {
      {"not an object", R"(["r1"])"},
      {"state Complete", request(good_usage, R"("r1")", R"("Complete")")},
      {"state completed", request(good_usage, R"("r1")", R"("completed")")},
      {"state running", request(good_usage, R"("r1")", R"("running")")},
      {"state missing", R"({"id": "r1", "usage": {"inputTokens": 10}})"},
      {"id a number", request(good_usage, "42")},
      {"id missing", R"({"state": "complete", "usage": {"inputTokens": 10}})"},
      {"usage missing", R"({"id": "r1", "state": "complete"})"},
      {"usage null", request("null")},
      {"usage an array", request("[10]")},
      {"usage empty", request("{}")},
      {"only unusable counts",
       request(R"({"inputTokens": "1000", "outputTokens": 1000.0, "cacheTokens": -5,
                   "cachedWriteTokens": 5e0})")},
      {"count beyond 64 bits", request(R"({"inputTokens": 18446744073709551616})")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(codebuddy_ide_request_usage(J(c.request)).has_value()) << c.name;
  }
}

TEST(CodebuddyConversationModel, WalksBackWithinItsBudget) {
  tallowby::testing::TempDir dir;
  auto message = [&](const std::string& id, std::string_view body) {
    std::filesystem::create_directories(dir.path() / "messages");
    std::ofstream(dir.path() / "messages" / (id + ".json")) << body;
  };
  message("m1", R"({"extra":{"modelId":" custom-acme:glm-5 "}})");
  message("m2", R"({"extra":{}})");
  message("m3", R"({"extra":{"modelId":7}})");
  message("m4", "not json");
  // m5 has no file; numbers do not use up the budget.
  const auto ids = *json::parse(R"(["m1","m2","m3",1,"m4",2,"m5"])");
  // The walk starts at the last id: m5, m4 and m3 each cost one and give no model, so a budget of
  // 3 ends before m2.
  std::uint32_t budget = 3;
  EXPECT_EQ(codebuddy_conversation_model(ids, dir.path(), budget), std::nullopt);
  EXPECT_EQ(budget, 0u);
  // Five is just enough to reach m1, whose model id is trimmed and loses its custom prefix.
  budget = 5;
  EXPECT_EQ(codebuddy_conversation_model(ids, dir.path(), budget), "glm-5");
  EXPECT_EQ(budget, 0u);

  // The prefix goes only when something other than blanks follows the colon.
  EXPECT_EQ(strip_custom_model_prefix("custom-acme:glm-5"), "glm-5");
  EXPECT_EQ(strip_custom_model_prefix("custom-acme:  "), "custom-acme:  ");
  EXPECT_EQ(strip_custom_model_prefix("acme:glm"), "acme:glm");
}

TEST(CodebuddyConversationModel, IdsThatAreNotPlainNamesReadNothingOutsideMessages) {
  tallowby::testing::TempDir dir;
  const auto conversation = dir.path() / "conv";
  std::filesystem::create_directories(conversation / "messages" / "sub");
  // The leaked files sit where ids in the list below would lead if they were joined to the
  // messages directory, so a followed path would show up as that model.
  std::ofstream(dir.path() / "secret.json") << R"({"extra":{"modelId":"leaked"}})";
  std::ofstream(conversation / "outside.json") << R"({"extra":{"modelId":"leaked"}})";
  std::ofstream(conversation / "messages" / "sub" / "x.json") << R"({"extra":{"modelId":"leaked"}})";
  std::ofstream(conversation / "messages" / "ok.json") << R"({"extra":{"modelId":"glm-5"}})";
  for (const char* id : {"../../secret", "../outside", "sub/x", "..", "/etc/passwd"}) {
    const auto ids = json::Value::array({"ok", id});
    // The bad id is last and so tried first: it costs one from the budget without giving a model,
    // and a budget of 2 leaves one for ok.
    std::uint32_t budget = 1;
    EXPECT_EQ(codebuddy_conversation_model(ids, conversation, budget), std::nullopt) << id;
    EXPECT_EQ(budget, 0u) << id;
    budget = 2;
    EXPECT_EQ(codebuddy_conversation_model(ids, conversation, budget), "glm-5") << id;
  }
}

}  // namespace
}  // namespace tallowby::services
