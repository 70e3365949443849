#include "models/app_type.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tallowby::models {
namespace {

TEST(AppType, ParsesIdsAndExactlyTheListedAliases) {
  struct Case {
    std::string text;
    AppType expected;
  };
  const Case accepted[] = {
      {" Claude-Desktop ", AppType::ClaudeDesktop},
      {"CLAUDE_DESKTOP", AppType::ClaudeDesktop},
      {"ClaudeDesktop", AppType::ClaudeDesktop},
      {"grok", AppType::GrokBuild},
      {"Grok-Build", AppType::GrokBuild},
      {"GROK_BUILD", AppType::GrokBuild},
      {"kimi-code", AppType::Kimi},
      {"github-copilot-cli", AppType::Copilot},
      {"DeepSeek-Harness", AppType::Dsh},
      {"ANTIGRAVITY-cli", AppType::Agy},
      {"oh_my_pi", AppType::Omp},
      {"qodercli", AppType::Qoder},
      {"z_code", AppType::ZCode},
      {"\tcodex\n", AppType::Codex},
      {"\u3000gemini\u00a0", AppType::Gemini},  // ideographic and no-break spaces
      {"\u212Aimi", AppType::Kimi},             // the Kelvin sign lower-cases to k
  };
  for (const auto& c : accepted) {
    auto r = parse_app_type(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  for (const char* refused : {"grok-cli", "kimi_code", "copilot_cli", "deepseek_harness",
                              "antigravity_cli", "github_copilot", "qoder_cli", "claude-code",
                              "open code", "\uff43\uff4c\uff41\uff55\uff44\uff45", "", "   "}) {
    EXPECT_FALSE(parse_app_type(refused)) << refused;
  }
}

TEST(AppType, RefusalNamesTheTrimmedLowerCasedInput) {
  auto r = parse_app_type("  Kimi_Code ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Localized);
  EXPECT_EQ(r.error().key, "unsupported_app");
  EXPECT_EQ(r.error().zh,
            "不支持的应用标识: 'kimi_code'。可选值: claude, claude-desktop, codex, gemini, "
            "grokbuild, opencode, openclaw, hermes, pi, mcode, kimi, dsh, agy, omp, copilot, "
            "workbuddy, codebuddy, zcode, qoder。");
  EXPECT_EQ(r.error().en,
            "Unsupported app id: 'kimi_code'. Allowed: claude, claude-desktop, codex, gemini, "
            "grokbuild, opencode, openclaw, hermes, pi, mcode, kimi, dsh, agy, omp, copilot, "
            "workbuddy, codebuddy, zcode, qoder.");
  EXPECT_EQ(r.error().display(), r.error().zh + " (" + r.error().en + ")");

  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {" \t ", ""},
      {"ÄRGER", "ärger"},
      {"İX", "i\u0307x"},  // capital I with dot lower-cases to two code points
      {"ΟΔΟΣ", "οδος"},    // final sigma
      {"\xff"
       "Abc",
       "\xff"
       "abc"},  // an ill-formed byte passes through
  };
  for (const auto& c : cases) {
    auto e = parse_app_type(c.text);
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().zh, ::testing::StartsWith("不支持的应用标识: '" + c.shown + "'。"))
        << c.text;
  }
}

TEST(AppType, TablesAndFlags) {
  struct Case {
    AppType app;
    const char* id;
    const char* display;
    const char* debug;
    bool additive, failover, routing, stack;
  };
  const Case cases[] = {
      {AppType::Claude, "claude", "Claude Code", "Claude", false, true, true, true},
      {AppType::ClaudeDesktop, "claude-desktop", "Claude Desktop", "ClaudeDesktop", false, false,
       true, true},
      {AppType::Codex, "codex", "Codex", "Codex", false, true, true, true},
      {AppType::Gemini, "gemini", "Gemini CLI", "Gemini", false, true, true, false},
      {AppType::GrokBuild, "grokbuild", "Grok Build", "GrokBuild", false, true, true, false},
      {AppType::OpenCode, "opencode", "OpenCode", "OpenCode", true, false, false, false},
      {AppType::OpenClaw, "openclaw", "OpenClaw", "OpenClaw", true, false, false, false},
      {AppType::Hermes, "hermes", "Hermes", "Hermes", true, false, false, false},
      {AppType::Pi, "pi", "Pi", "Pi", true, false, false, false},
      {AppType::Mcode, "mcode", "MiniMax Code", "Mcode", true, false, false, false},
      {AppType::Kimi, "kimi", "Kimi Code", "Kimi", true, false, false, false},
      {AppType::Dsh, "dsh", "DeepSeek Harness", "Dsh", true, false, false, false},
      {AppType::Agy, "agy", "Antigravity", "Agy", false, true, true, true},
      {AppType::Omp, "omp", "Oh My Pi", "Omp", true, false, false, false},
      {AppType::Copilot, "copilot", "Copilot CLI", "Copilot", true, false, false, false},
      {AppType::WorkBuddy, "workbuddy", "WorkBuddy", "WorkBuddy", true, false, false, false},
      {AppType::Codebuddy, "codebuddy", "CodeBuddy", "Codebuddy", true, false, false, false},
      {AppType::ZCode, "zcode", "ZCode", "ZCode", true, false, false, false},
      {AppType::Qoder, "qoder", "Qoder CLI", "Qoder", true, false, false, false},
  };
  ASSERT_EQ(std::size(cases), kAllAppTypes.size());
  for (std::size_t i = 0; i < kAllAppTypes.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(kAllAppTypes[i], c.app);
    EXPECT_EQ(static_cast<std::size_t>(c.app), i);
    const AppTypeInfo info = app_type_info(c.app);
    EXPECT_EQ(info.id, c.id);
    EXPECT_EQ(app_type_display_name(c.app), c.display);
    EXPECT_EQ(fmt::format("{}", c.app), c.id);
    EXPECT_EQ(fmt::format("{:?}", c.app), c.debug);
    EXPECT_EQ(info.additive_mode, c.additive);
    EXPECT_EQ(info.supports_failover, c.failover);
    EXPECT_EQ(info.supports_local_routing, c.routing);
    EXPECT_EQ(info.supports_stack, c.stack);
    // Every id parses back to its own tool.
    auto parsed = parse_app_type(c.id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.app);
  }
}

}  // namespace
}  // namespace tallowby::models
