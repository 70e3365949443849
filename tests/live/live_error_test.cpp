/*
 * Fixes the wording of LiveError, in its own display form and after conversion to AppError, and
 * checks the text helpers that supply error positions and shorten parser messages. The factory
 * functions build an error per kind; the conversion then maps it to a localized message, an IO
 * error with its code, a conflict or a JSON message. Texts are compared in full, so a change of
 * wording has to be made here too. The last test checks where invalid UTF-8 is located.
 */
#include "live/live_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowby::live {
namespace {

TEST(LiveError, DisplayTable) {
  struct Case {
    LiveError error;
    const char* display;
  };
  // An empty key path is shown as <root> and a longer one is joined with dots. Edit conflicts
  // instead list their keys quoted and escaped, so a quote inside model "x" appears as \".
  const Case cases[] = {
      {LiveError::parse("/a/.env", 3, 7, "不是 UTF-8 文本"),
       "无法解析 /a/.env（第 3 行第 7 列）: 不是 UTF-8 文本"},
      {LiveError::shape("s.json", {}, kExpectedObject),
       "s.json 里的 <root> 不是对象，为避免覆盖你的配置，没有写入"},
      {LiveError::shape("s.json", {"security", "auth"}, kExpectedTable),
       "s.json 里的 security.auth 不是表，为避免覆盖你的配置，没有写入"},
      {LiveError::io_other("x.json", "disk full"), "IO 错误: x.json: disk full"},
      {LiveError::conflict("c.toml"), "c.toml 在写入过程中一直被其他程序修改，没有写入"},
      {LiveError::edit_conflict("c.json", {"env.A", "model \"x\""}),
       "c.json 里的 [\"env.A\", \"model \\\"x\\\"\"] 在编辑期间被其他程序修改过"},
      {LiveError::route("work", "model_provider"),
       "Codex 当前生效的 profile \"work\" 覆盖了 model_provider"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(LiveError, ConversionToAppError) {
  // Localized errors carry a lookup key plus both the Chinese and the English text, and the three
  // are checked separately.
  const AppError parse = live_error_to_app_error(LiveError::parse("f.toml", 2, 5, "bad"));
  EXPECT_EQ(parse.kind, ErrorKind::Localized);
  EXPECT_EQ(parse.key, "live.parse_error");
  EXPECT_EQ(parse.zh,
            "无法解析 f.toml（第 2 行第 5 列）：bad。为避免覆盖你的配置，本次没有写入任何文件");
  EXPECT_EQ(parse.en,
            "Cannot parse f.toml (line 2, column 5): bad. Nothing was written, so your "
            "configuration is unchanged");

  struct ShapeCase {
    KeyPath path;
    std::string_view expected;
    const char* zh;
    const char* en;
  };
  // The third case passes a type word without an English counterpart. The Chinese text inserts it
  // as given, and the English one falls back to "the expected type".
  const ShapeCase shapes[] = {
      {{},
       kExpectedObject,
       "s 里的 <root> 不是对象。为避免覆盖你的配置，本次没有写入任何文件",
       "<root> in s is not an object. Nothing was written, so your configuration is unchanged"},
      {{"a", "b"},
       kExpectedArray,
       "s 里的 a.b 不是数组。为避免覆盖你的配置，本次没有写入任何文件",
       "a.b in s is not an array. Nothing was written, so your configuration is unchanged"},
      {{"t"},
       "列表",
       "s 里的 t 不是列表。为避免覆盖你的配置，本次没有写入任何文件",
       "t in s is not the expected type. Nothing was written, so your configuration is unchanged"},
  };
  for (const auto& s : shapes) {
    const AppError e = live_error_to_app_error(LiveError::shape("s", s.path, s.expected));
    EXPECT_EQ(e.key, "live.shape_error");
    EXPECT_EQ(e.zh, s.zh);
    EXPECT_EQ(e.en, s.en);
  }
  EXPECT_EQ(expected_type_en(kExpectedTable), "a table");

  // The path becomes the text and the system error code is kept as a code, so callers can still
  // compare it with std::errc.
  const AppError io = live_error_to_app_error(
      LiveError::io("/x", std::make_error_code(std::errc::permission_denied)));
  EXPECT_EQ(io.kind, ErrorKind::Io);
  EXPECT_EQ(io.text, "/x");
  EXPECT_EQ(io.code, std::errc::permission_denied);

  const AppError conflict = live_error_to_app_error(LiveError::conflict("/c"));
  EXPECT_EQ(conflict.display(), "并发冲突: /c 在写入过程中一直被其他程序修改");

  // The message is itself JSON. The keys stay an array of strings, so "a.b" remains one entry
  // beside "c".
  const AppError edit = live_error_to_app_error(LiveError::edit_conflict("/e", {"a.b", "c"}));
  EXPECT_EQ(edit.kind, ErrorKind::Message);
  EXPECT_EQ(edit.display(), R"({"code":"LIVE_EDIT_CONFLICT","path":"/e","keys":["a.b","c"]})");

  // The profile name and the overridden key are each used more than once in the sentence, and both
  // languages must fill them in everywhere.
  const AppError route = live_error_to_app_error(LiveError::route("p", "model"));
  EXPECT_EQ(route.key, "provider.codex.config.profile_overrides_route");
  EXPECT_EQ(route.zh,
            "Codex 当前生效的 profile \"p\"（[profiles.p]）设置了 model，切换后请求仍会按它发出，"
            "不会发往目标供应商。请删掉这个 profile 里的 model，或把顶层的 profile 改掉。"
            "本次没有写入任何文件");
  EXPECT_EQ(route.en,
            "The active Codex profile \"p\" ([profiles.p]) sets model, so requests would keep "
            "following it instead of the target provider. Remove model from that profile or "
            "change the top-level profile. Nothing was written");
}

TEST(LiveError, StripSnippetLines) {
  // Lines with nothing but blanks or a line number before the first bar are snippet lines and go,
  // along with the final line break. "a||b" and "12 x | y" have other text before the bar and
  // stay.
  const char* in =
      "TOML parse error at line 2, column 3\n  |\n2 | a = = 1\n  |   ^\nexpected a value\n";
  EXPECT_EQ(strip_snippet_lines(in), "TOML parse error at line 2, column 3\nexpected a value");
  EXPECT_EQ(strip_snippet_lines("plain"), "plain");
  EXPECT_EQ(strip_snippet_lines("a||b\n12 x | y"), "a||b\n12 x | y");
}

TEST(LiveError, TextPositionsAndUtf8Check) {
  // In order: a byte that never occurs in UTF-8, an overlong form after two line breaks, an
  // encoded surrogate, and a character cut off at the end of the text. The last one is reported at
  // its first byte, column 3 after "ab".
  const std::string bad[] = {"\xFF", "ok\n\n\xC0\xAF", "\xED\xA0\x80", "ab\xE4\xB8"};
  // Line and column expected for the text at the same index in bad.
  const std::pair<std::uint64_t, std::uint64_t> where[] = {{1, 1}, {3, 1}, {1, 1}, {1, 3}};
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    auto r = live_text_utf8("f", bad[i]);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::make_pair(r.error().line, r.error().column), where[i]) << i;
    EXPECT_EQ(r.error().message, "不是 UTF-8 文本");
  }
  // Characters of two to four bytes must pass, so the check may not reject everything outside
  // ASCII.
  EXPECT_TRUE(live_text_utf8("f", "中文 ✓ \xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace tallowby::live
