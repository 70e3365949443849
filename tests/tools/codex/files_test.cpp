/*
 * Checks how a Codex folder is located and its files are read, and how the provider settings
 * inside config.toml are judged and cleaned. The reading tests build a temporary folder, change
 * one file at a time and read again, so later checks in a test depend on the files left by earlier
 * ones. The text tests run tables of TOML snippets through pure functions. A line drawn throughout
 * is the one between absent and unusable: a missing config.toml is empty text, while a folder in
 * its place, bad UTF-8 or broken TOML is an error with its own kind.
 */
#include "tools/codex/files.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "tools/codex/model_providers.hpp"
#include "tools/codex/support.hpp"

namespace tallowby::tools::codex {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::TempDir;
using testing::put;

TEST(CodexFolder, OverrideOrDotCodexUnderHome) {
  EXPECT_EQ(codex_config_dir("/home/u", std::nullopt), fs::path("/home/u/.codex"));
  EXPECT_EQ(codex_config_dir("/home/u", fs::path("/srv/codex")), fs::path("/srv/codex"));
}

// A model counts only if it is a top-level string with something left after trimming. A number, an
// empty string, a table named model and text that does not parse each give nullopt, so a caller
// cannot tell them apart here.
TEST(CodexConfigModel, ReadsTrimmedStringOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> model;
  } cases[] = {
      {"model = \"  gpt-5  \"", "gpt-5"}, {"model = \"\"", std::nullopt},
      {"model = 5", std::nullopt},        {"   \n\t", std::nullopt},
      {"model = [broken", std::nullopt},  {"[model]\nx = 1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_codex_config_model(c.text), c.model) << c.text;
  }
  // Validation does report broken text, which the model reader hides. Blank text passes, since an
  // empty config.toml is a valid one.
  EXPECT_TRUE(validate_codex_config_text(" \n\t ").has_value());
  auto bad = validate_codex_config_text("model = [");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::Toml);
  EXPECT_EQ(bad.error().text, "config.toml");
}

TEST(CodexConfigText, MissingIsEmptyButUnreadableIsAnIoError) {
  TempDir dir;
  auto missing = read_codex_config_text(dir.path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");

  // A folder where the file should be cannot be read: that must not read as an empty file.
  fs::create_directories(dir.path() / "config.toml");
  auto unreadable = read_codex_config_text(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(),
            (dir.path() / "config.toml").string() +
                " is not a regular file (directory); nothing was changed");
  EXPECT_NE(unreadable.error().text.find("config.toml"), std::string::npos);
  fs::remove(dir.path() / "config.toml");

  // The byte 0xff never occurs in UTF-8, so the read fails as an I/O error before any TOML parsing
  // could complain.
  put(dir.path() / "config.toml", std::string("model = \"\xff\"\n"));
  auto not_utf8 = read_codex_config_text(dir.path());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, ErrorKind::Io);
}

// The limit is inclusive: a file of exactly kCappedReadLimit bytes is read whole, and one byte
// more is refused instead of being cut short.
TEST(CodexCappedRead, ExactLimitReadsOneMoreByteIsRefused) {
  TempDir dir;
  fs::path at = dir.path() / "at.txt";
  fs::path over = dir.path() / "over.txt";
  put(at, std::string(kCappedReadLimit, 'a'));
  put(over, std::string(kCappedReadLimit + 1, 'a'));
  auto ok = read_text_file_capped(at);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kCappedReadLimit);
  auto refused = read_text_file_capped(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Config);
  // The limit in the message is 32 * 1024 * 1024 = 33554432 bytes. Too large is a Config error,
  // while the absent file below is an Io error.
  EXPECT_EQ(refused.error().text, "文件 " + over.string() + " 超过大小上限 33554432 字节");
  EXPECT_EQ(read_text_file_capped(dir.path() / "absent").error().kind, ErrorKind::Io);
}

// Either file alone is enough; only when both are absent is the result "codex.live.missing".
TEST(CodexLiveSettings, PairOfFilesOrMissing) {
  TempDir dir;
  auto none = read_codex_live_settings(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().key, "codex.live.missing");

  put(dir.path() / "config.toml", "model = \"o3\"\n");
  auto only_config = read_codex_live_settings(dir.path());
  ASSERT_TRUE(only_config);
  // The absent auth.json is filled in as an empty object, and further down the absent config.toml
  // as an empty string, so both keys are present either way.
  EXPECT_EQ(json::dump_compact(*only_config), R"({"auth":{},"config":"model = \"o3\"\n"})");

  fs::remove(dir.path() / "config.toml");
  put(dir.path() / "auth.json", testing::fixture("auth_api_key.json"));
  auto only_auth = read_codex_live_settings(dir.path());
  ASSERT_TRUE(only_auth);
  EXPECT_EQ(json::dump_compact(*only_auth),
            R"({"auth":{"OPENAI_API_KEY":"sk-live-key"},"config":""})");

  // With a valid auth.json beside it, the broken config.toml decides the error. Once both are
  // broken the error is Json, which shows that auth.json is judged first.
  put(dir.path() / "config.toml", "model = [");
  EXPECT_EQ(read_codex_live_settings(dir.path()).error().kind, ErrorKind::Toml);
  put(dir.path() / "auth.json", "{");
  EXPECT_EQ(read_codex_live_settings(dir.path()).error().kind, ErrorKind::Json);
}

// The full path is used only for an absolute local folder without the WSL switch. No folder, a
// relative one, a path starting with "//" or runCodexInWindowsSubsystemForLinux set to boolean
// true gives the bare file name. The string "true" and a `desktop` that is not a table do not
// count as the switch.
TEST(CodexCatalogReference, BareNameForWslSharesAndRelativeFolders) {
  struct Case {
    std::optional<fs::path> dir;
    const char* toml;
    std::string expected;
  } cases[] = {
      {std::nullopt, "", "tallowby-model-catalog.json"},
      {fs::path("/home/u/.codex"), "", "/home/u/.codex/tallowby-model-catalog.json"},
      {fs::path("relative/codex"), "", "tallowby-model-catalog.json"},
      {fs::path("//server/share/codex"), "", "tallowby-model-catalog.json"},
      {fs::path("/home/u/.codex"), "[desktop]\nrunCodexInWindowsSubsystemForLinux = true",
       "tallowby-model-catalog.json"},
      {fs::path("/home/u/.codex"), "desktop = { runCodexInWindowsSubsystemForLinux = true }",
       "tallowby-model-catalog.json"},
      {fs::path("/home/u/.codex"), "[desktop]\nrunCodexInWindowsSubsystemForLinux = \"true\"",
       "/home/u/.codex/tallowby-model-catalog.json"},
      {fs::path("/home/u/.codex"), "desktop = 1", "/home/u/.codex/tallowby-model-catalog.json"},
  };
  for (const auto& c : cases) {
    auto doc = toml::parse(c.toml);
    ASSERT_TRUE(doc);
    EXPECT_EQ(codex_model_catalog_reference(c.dir, *doc), c.expected) << c.toml;
  }
}

TEST(CodexModelProviders, OfficialProviderAndListedVendors) {
  struct Case {
    const char* text;
    bool listed;
  } cases[] = {
      {"model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://API.Z.AI/v4\"", true},
      {"base_url = \"https://open.bigmodel.cn/api\"", true},
      {"base_url = \"https://notz.ai/v1\"\nmodel = \"gpt-5\"", false},
      {"base_url = \"https://example.com/v1\"\nmodel = \"zhipu/GLM-4.6\"", true},
      {"model = \"gpt-5-codex\"", false},
      {"not toml [", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_provider_is_listed_vendor(c.text), c.listed) << c.text;
  }
}

// The entry is removed only when it holds exactly these four values and the top level selects it.
TEST(CodexModelProviders, StripsOnlyTheExactReDeclaredOpenAiEntry) {
  const std::string base =
      "model_provider = \"custom\" # chosen\n"
      "model = \"o3\"\n\n"
      "[model_providers.custom]\nname = \"OpenAI\"\nrequires_openai_auth = true\n"
      "supports_websockets = true\nwire_api = \"responses\"\n";
  auto stripped = strip_legacy_openai_custom_provider(base);
  ASSERT_TRUE(stripped);
  // The selecting key goes with its trailing comment, and the table goes with the blank line
  // before it, so only the model line is left.
  EXPECT_EQ(*stripped, "model = \"o3\"\n");

  auto with_other =
      strip_legacy_openai_custom_provider(base + "\n[model_providers.other]\nname = \"x\"\n");
  ASSERT_TRUE(with_other);
  EXPECT_EQ(*with_other, "model = \"o3\"\n\n[model_providers.other]\nname = \"x\"\n");

  // Each text misses the exact form in one way: an extra key, a string in place of a boolean, an
  // inline table, a selection made only in a profile, and text without model_provider. The last
  // one is not valid TOML, yet it comes back untouched instead of failing.
  const std::string unchanged[] = {
      base + "base_url = \"https://x\"\n",
      "model_provider = \"custom\"\n[model_providers.custom]\nname = \"OpenAI\"\n"
      "requires_openai_auth = true\nsupports_websockets = \"true\"\nwire_api = \"responses\"\n",
      "model_provider = \"custom\"\nmodel_providers = { custom = { name = \"OpenAI\", "
      "requires_openai_auth = true, supports_websockets = true, wire_api = \"responses\" } }\n",
      "profile = \"p\"\n[profiles.p]\nmodel_provider = \"custom\"\n[model_providers.custom]\n"
      "name = \"OpenAI\"\nrequires_openai_auth = true\nsupports_websockets = true\n"
      "wire_api = \"responses\"\n",
      "no provider here [",
  };
  for (const auto& text : unchanged) {
    auto r = strip_legacy_openai_custom_provider(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, text);
  }
  // Here model_provider is present, so the text has to be parsed and the failure is reported.
  // Calling rfind with position 0 tests for a prefix, which leaves the parser's own wording free
  // to vary.
  EXPECT_EQ(strip_legacy_openai_custom_provider("model_provider = [")
                .error()
                .text.rfind("Invalid Codex config.toml: ", 0),
            0u);
}

}  // namespace
}  // namespace tallowby::tools::codex
