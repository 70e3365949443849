// Claude Code's and Codex's requests as each vendor's Chat request (Codex's through the attempt's
// Chat road), against checked-in answers. With TALLOWBY_UPDATE_GOLDEN=1 the answers are written
// again (review the diff before keeping it).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "convert_cases.hpp"
#include "core/scoped_temp_home.hpp"
#include "proxy/converters/claude_reasoning.hpp"
#include "proxy/forwarder/codex_rewrites.hpp"
#include "test_source_dir.hpp"

namespace tallowby::proxy::converters {
namespace {

namespace fs = std::filesystem;

fs::path fixtures() {
  return fs::path(tallowby::testing::source_dir()) / "tests/proxy/converters/fixtures";
}

TEST(GoldenRequest, ClaudeCodeRequestPerVendor) {
  const std::string request_text =
      tallowby::testing::read_file(fixtures() / "claude_code_request.json");
  struct Vendor {
    const char* file;
    const char* name;
    const char* base_url;
    const char* model;
  } vendors[] = {
      {"chat_deepseek.json", "DeepSeek", "https://api.deepseek.com", "deepseek-chat"},
      {"chat_kimi.json", "Kimi", "https://api.moonshot.cn/v1", "kimi-k2"},
      {"chat_openrouter.json", "OpenRouter", "https://openrouter.ai/api/v1",
       "anthropic/claude-sonnet-4.5"},
      {"chat_mistral.json", "Mistral", "https://api.mistral.ai/v1", "mistral-large-latest"},
      {"chat_stepfun.json", "StepFun", "https://api.stepfun.com/v1", "step-3.5-flash-2603"},
      {"chat_unknown.json", "My relay", "https://llm.example.com/v1", "some-model"},
  };
  const bool update = std::getenv("TALLOWBY_UPDATE_GOLDEN") != nullptr;
  for (const auto& v : vendors) {
    json::Value request = testing::J(request_text);
    request["model"] = v.model;
    ClaudeChatTarget target;
    target.policy.provider_id = "p";
    target.policy.provider_name = v.name;
    target.policy.base_url = v.base_url;
    target.base_url_texts = {v.base_url};
    DropTally dropped;
    const std::string got =
        json::dump_pretty(claude_request_to_chat(std::move(request), target, dropped)) + "\n";
    EXPECT_EQ(dropped.summary(), "document x1") << v.file;
    if (update) {
      std::ofstream(fixtures() / v.file, std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, tallowby::testing::read_file(fixtures() / v.file)) << v.file;
  }
}

TEST(GoldenCodexRequest, CodexRequestPerVendor) {
  const std::string request_text = tallowby::testing::read_file(fixtures() / "codex_request.json");
  struct Vendor {
    const char* file;
    const char* name;
    const char* base_url;
    const char* model;
    const char* settings;     // further settingsConfig members
    bool compaction = false;  // a compaction trigger ends the input
  } vendors[] = {
      {"codex_chat_deepseek.json", "DeepSeek", "https://api.deepseek.com", "deepseek-chat", ""},
      {"codex_chat_kimi.json", "Kimi", "https://api.moonshot.cn/v1", "kimi-k2", ""},
      {"codex_chat_mistral.json", "Mistral", "https://api.mistral.ai/v1", "devstral-medium", ""},
      {"codex_chat_gemini3.json", "Relay", "https://relay.example/v1", "google/gemini-3-pro", ""},
      {"codex_chat_openrouter.json", "OpenRouter", "https://openrouter.ai/api/v1", "openai/gpt-5",
       ""},
      {"codex_chat_zen.json", "Zen", "https://opencode.ai/zen/v1", "big-pickle",
       R"(,"modelCatalog":{"models":[{"model":"Big-Pickle","reasoningLevels":["low","high"]}]})"},
      {"codex_chat_compaction.json", "DeepSeek", "https://api.deepseek.com", "deepseek-chat", "",
       true},
  };
  const bool update = std::getenv("TALLOWBY_UPDATE_GOLDEN") != nullptr;
  const core::CodexUpstreamHosts hosts;
  for (const auto& v : vendors) {
    models::Provider card;
    card.id = "p";
    card.name = v.name;
    card.settings_config = testing::J(
        fmt::format(R"({{"base_url":"{}","apiFormat":"openai_chat"{}}})", v.base_url, v.settings));
    forwarder::CodexRewriteContext ctx;
    ctx.app = models::AppType::Codex;
    ctx.provider = &card;
    ctx.route = forwarder::codex_route(ctx.app, "/v1/responses", card, false, false);
    ctx.hosts = &hosts;
    ctx.upstream_url = std::string(v.base_url) + "/chat/completions";
    json::Value body = testing::J(request_text);
    body["model"] = v.model;
    if (v.compaction) {
      body["input"].push_back(json::Value{{"type", "compaction_trigger"}});
    }
    ASSERT_TRUE(forwarder::convert_codex_request(body, ctx)) << v.file;
    const std::string got = json::dump_pretty(body) + "\n";
    if (update) {
      std::ofstream(fixtures() / v.file, std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, tallowby::testing::read_file(fixtures() / v.file)) << v.file;
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters
