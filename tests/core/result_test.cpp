#include "core/result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tallowby {
namespace {

TEST(AppError, EachVariantHasItsFixedDisplayTextAndDebugForm) {
  struct Case {
    AppError error;
    const char* display;
    const char* debug;
  };
  const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  const std::string os = os_error_text(enoent);
  AppError io = AppError::io("/tmp/a.json", enoent);
  AppError io_context = AppError::io_context("读取失败", enoent);
  const Case cases[] = {
      {AppError::config("x"), "配置错误: x", "Config(\"x\")"},
      {AppError::invalid_input("bad \"id\""), "无效输入: bad \"id\"",
       "InvalidInput(\"bad \\\"id\\\"\")"},
      {AppError::conflict("c"), "并发冲突: c", "Conflict(\"c\")"},
      {AppError::json("/p.json", "eof"), "JSON 解析错误: /p.json: eof",
       "Json { path: \"/p.json\", source: \"eof\" }"},
      {AppError::json_serialize("nan"), "JSON 序列化失败: nan",
       "JsonSerialize { source: \"nan\" }"},
      {AppError::toml("/c.toml", "line 2"), "TOML 解析错误: /c.toml: line 2",
       "Toml { path: \"/c.toml\", source: \"line 2\" }"},
      {AppError::lock("held"), "锁获取失败: held", "Lock(\"held\")"},
      {AppError::mcp_validation("m"), "MCP 校验失败: m", "McpValidation(\"m\")"},
      {AppError::message("as is: {}"), "as is: {}", "Message(\"as is: {}\")"},
      {AppError::http_status(502, "bad gateway"), "HTTP 502: bad gateway",
       "HttpStatus { status: 502, body: \"bad gateway\" }"},
      {AppError::localized("mode.unsettled", "未完成", "Unsettled"), "未完成 (Unsettled)",
       "Localized { key: \"mode.unsettled\", zh: \"未完成\", en: \"Unsettled\" }"},
      {AppError::database("locked"), "数据库错误: locked", "Database(\"locked\")"},
      {AppError::omo_config_not_found(), "OMO 配置文件不存在", "OmoConfigNotFound"},
      {AppError::all_providers_circuit_open(), "所有供应商已熔断，无可用渠道",
       "AllProvidersCircuitOpen"},
      {AppError::no_providers_configured(), "未配置供应商", "NoProvidersConfigured"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(app_error_into_string(AppError(c.error)), c.display);
    EXPECT_FALSE(c.error.is_not_found()) << c.debug;
  }

  // The two I/O variants carry the operating system's own message.
  EXPECT_EQ(os, "No such file or directory (os error 2)");
  EXPECT_EQ(io.display(), "IO 错误: /tmp/a.json: " + os);
  EXPECT_EQ(io.debug(), "Io { path: \"/tmp/a.json\", source: \"" + os + "\" }");
  EXPECT_EQ(io_context.display(), "读取失败: " + os);
  EXPECT_EQ(io_context.debug(), "IoContext { context: \"读取失败\", source: \"" + os + "\" }");
  EXPECT_TRUE(io.is_not_found());
  EXPECT_TRUE(io_context.is_not_found());
  EXPECT_FALSE(
      AppError::io("/x", std::make_error_code(std::errc::permission_denied)).is_not_found());
}

TEST(FormatErrorJson, CompactObjectWithCodeOrderedContextAndSuggestion) {
  using Context = std::vector<std::pair<std::string, std::string>>;
  const std::string suggestion = "checkZipContent";
  EXPECT_EQ(
      format_error_json("ARCHIVE_TOO_LARGE", {{"limit_mb", "8"}}, &suggestion),
      R"({"code":"ARCHIVE_TOO_LARGE","context":{"limit_mb":"8"},"suggestion":"checkZipContent"})");
  // Context members keep the given order (not sorted) and values stay texts.
  EXPECT_EQ(format_error_json("X", Context{{"z", "1"}, {"a", "say \"hi\""}}, nullptr),
            R"({"code":"X","context":{"z":"1","a":"say \"hi\""},"suggestion":null})");
  EXPECT_EQ(format_error_json("EMPTY", {}, nullptr),
            R"({"code":"EMPTY","context":{},"suggestion":null})");
  // Text the JSON writer refuses (not UTF-8) falls back to the bare code.
  EXPECT_EQ(format_error_json("BAD", {{"path", "\xFF"}}, nullptr), "ERROR:BAD");
}

}  // namespace
}  // namespace tallowby
