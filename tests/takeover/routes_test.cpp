/*
 * Checks how a provider key and a model id are packed into one route name and taken apart again,
 * with no database or files involved. Tables of names go through the builder and the parser, and
 * the parser's answer is pinned for each: not a route, malformed, a key with a model, or a Claude
 * Desktop code. The remaining tests fix the text shown for a rejected name and the compact JSON of
 * a route result.
 */
#include "takeover/routes.hpp"

#include <gtest/gtest.h>

#include "models/provider.hpp"

namespace tallowby::takeover {
namespace {

using models::AppType;
using ParsedKind = ParsedStackRoute::Kind;

TEST(StackRouteNames, BuiltPerToolAndReadBack) {
  struct Case {
    AppType app;
    std::string_view key, model;
    bool one_m;
    std::string_view name;
  };
  const Case cases[] = {
      {AppType::Claude, "kimi", "kimi-k2", false, "tallowby-claude-kimi--kimi-k2"},
      {AppType::Claude, "kimi", "kimi-k2", true, "tallowby-claude-kimi--kimi-k2[1m]"},
      {AppType::Codex, "or", "gpt-5.1", false, "tallowby-or/gpt-5.1"},
      {AppType::Agy, "glm", "glm-5", false, "tallowby-glm--glm-5"},
      // Tools without their own grammar use Claude Code's.
      {AppType::OpenCode, "a", "b", false, "tallowby-claude-a--b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stack_model_route_name(c.app, c.key, c.model, c.one_m), c.name);
    // OpenCode borrows the grammar for building only, so its name is not read back here.
    if (c.app == AppType::OpenCode) continue;
    ParsedStackRoute parsed = parse_stack_model_route(c.app, c.name);
    EXPECT_EQ(parsed.kind, ParsedKind::KeyModel);
    EXPECT_EQ(parsed.key, c.key);
    EXPECT_EQ(parsed.model, c.model);
    EXPECT_EQ(parsed.one_m, c.one_m);
  }
}

TEST(StackRouteNames, ClaudeDesktopCodesAreFnv1aModuloAMillion) {
  // FNV-1a 64 over key, a zero byte and the model.
  EXPECT_EQ(claude_desktop_route_code("openrouter", "claude-sonnet-5"), 901836u);
  // With both parts empty the zero byte is still hashed: the 64-bit result is
  // 12638153115695167455, and its last six digits are the code.
  EXPECT_EQ(claude_desktop_route_code("", ""), 167455u);
  EXPECT_EQ(stack_model_route_name(AppType::ClaudeDesktop, "kimi", "kimi-k2", false),
            "claude-fable-tallowby-102119");
  // Codes below 100000 keep six digits.
  EXPECT_EQ(stack_model_route_name(AppType::ClaudeDesktop, "k", "m", false).size(),
            kClaudeDesktopRoutePrefix.size() + 6);
  ParsedStackRoute parsed =
      parse_stack_model_route(AppType::ClaudeDesktop, "claude-fable-tallowby-102119[1M]");
  // The suffix is cut off before the digits are read, and the code stays text, so leading zeros
  // would survive.
  EXPECT_EQ(parsed.kind, ParsedKind::DesktopCode);
  EXPECT_EQ(parsed.code, "102119");
}

TEST(StackRouteNames, ParsingOutcomes) {
  struct Case {
    AppType app;
    std::string_view name;
    ParsedKind kind;
    std::string_view key = {}, model = {};
    bool one_m = false;
  };
  // Claude's prefix followed by a bad rest is Malformed, but Codex and Agy names without their
  // separator are NotRoute. The split is at the first separator: k--a--b gives key k and model
  // a--b, and k/a/b gives k and a/b. Gemini and GrokBuild turn down even names that are well
  // formed for another tool.
  const Case cases[] = {
      {AppType::Claude, "claude-sonnet-5", ParsedKind::NotRoute},
      {AppType::Claude, "tallowby-claude-", ParsedKind::Malformed},
      {AppType::Claude, "tallowby-claude-kimi", ParsedKind::Malformed},
      {AppType::Claude, "tallowby-claude---m", ParsedKind::Malformed},      // empty key
      {AppType::Claude, "tallowby-claude-k--[1m]", ParsedKind::Malformed},  // empty model
      {AppType::Claude, "tallowby-claude-k--a--b[1M]", ParsedKind::KeyModel, "k", "a--b", true},
      {AppType::ClaudeDesktop, "claude-fable-tallowby-12345", ParsedKind::Malformed},
      {AppType::ClaudeDesktop, "claude-fable-tallowby-12345x", ParsedKind::Malformed},
      {AppType::ClaudeDesktop, "claude-fable-5", ParsedKind::NotRoute},
      {AppType::Codex, "tallowby-nokey", ParsedKind::NotRoute},  // no "/": passes through
      {AppType::Codex, "gpt-5", ParsedKind::NotRoute},
      {AppType::Codex, "tallowby-k/a/b", ParsedKind::KeyModel, "k", "a/b"},
      {AppType::Agy, "tallowby-k", ParsedKind::NotRoute},
      {AppType::Gemini, "tallowby-claude-k--m", ParsedKind::NotRoute},
      {AppType::GrokBuild, "tallowby-k/m", ParsedKind::NotRoute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedStackRoute parsed = parse_stack_model_route(c.app, c.name);
    EXPECT_EQ(parsed.kind, c.kind);
    // The other kinds carry no key or model worth comparing, so the table leaves those columns
    // empty.
    if (c.kind == ParsedKind::KeyModel) {
      EXPECT_EQ(parsed.key, c.key);
      EXPECT_EQ(parsed.model, c.model);
      EXPECT_EQ(parsed.one_m, c.one_m);
    }
  }
}

TEST(StackRouteNames, RejectionTextsNameTheModelTwice) {
  const std::string removed =
      stack_route_rejection_message(StackRouteRejection::RemovedMember, "tallowby-claude-a--b");
  // The whole string is compared because the name must stand in both the Chinese and the English
  // half.
  EXPECT_EQ(removed,
            "聚合的模型 tallowby-claude-a--b 已从 Tallowby 移除，请在模型列表里重新选择 "
            "(Aggregated model tallowby-claude-a--b was removed from Tallowby; pick a model from "
            "the model list again)");
  EXPECT_TRUE(stack_route_rejection_message(StackRouteRejection::StackOff, "x")
                  .starts_with("聚合的模型 x 只能在聚合模式下使用"));
}

TEST(RouteResult, JsonKeysInOrder) {
  // Comparing the dumped text instead of a parsed value pins the key order too.
  RouteResult r{RouteResult::Kind::Stack, true};
  EXPECT_EQ(json::dump_compact(route_result_json(r)),
            R"({"kind":"stack","clientConfigChanged":true})");
}

}  // namespace
}  // namespace tallowby::takeover
