// Gemini CLI's .env reader, the provider check and selection, and the plans built from it.

#include "tools/gemini/gemini_config.hpp"

#include <gtest/gtest.h>

#include "../tool_home.hpp"
#include "models/provider.hpp"
#include "json_text.hpp"

namespace tallowby::tools::gemini {
namespace {

namespace fs = std::filesystem;

// Every line is parsed as a file of its own, so a case gives either no variable or exactly one.
TEST(GeminiEnv, ValueRules) {
  struct Case {
    const char* line;
    const char* key;  // nullptr: the line gives no variable
    const char* value;
  };
  // Surrounding quotes are dropped from "quoted value" and `tick`, but they stay part of the value
  // when the inside holds a backslash escape, a hash or a leading space. They also stay when the
  // quote is never closed or when text other than a comment follows it, as in "a" tail. An
  // unquoted value ends before " #" and loses its outer spaces. In names, a dot or a dash rejects
  // the line, while a non-ASCII letter such as É is accepted.
  const Case cases[] = {
      {"KEY = value # note", "KEY", "value"},
      {"KEY=", "KEY", ""},
      {R"(KEY="quoted value")", "KEY", "quoted value"},
      {R"(KEY="abc"  # note)", "KEY", "abc"},
      {R"(KEY="a\nb")", "KEY", R"("a\nb")"},
      {"KEY='has # hash'", "KEY", "'has # hash'"},
      {"KEY=' padded'", "KEY", "' padded'"},
      {"KEY=`tick`", "KEY", "tick"},
      {"KEY=\"open", "KEY", "\"open"},
      {R"(KEY="a" tail)", "KEY", R"("a" tail)"},
      {"export API_KEY=k", "API_KEY", "k"},
      {"   # comment", nullptr, nullptr},
      {"NO_EQUALS", nullptr, nullptr},
      {"dotted.name=x", nullptr, nullptr},
      {"dashed-name=x", nullptr, nullptr},
      {"CLÉ=x", "CLÉ", "x"},
      {"=x", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const EnvVars vars = parse_gemini_env(c.line);
    if (c.key == nullptr) {
      EXPECT_TRUE(vars.empty()) << c.line;
      continue;
    }
    // The size is asserted first because the next lines index the first entry.
    ASSERT_EQ(vars.size(), 1u) << c.line;
    EXPECT_EQ(vars[0].first, c.key) << c.line;
    EXPECT_EQ(vars[0].second, c.value) << c.line;
  }
}

TEST(GeminiEnv, FixturesInEveryLineStyle) {
  // GEMINI_API_KEY appears twice and the text has no final newline, so the last assignment has to
  // be read at the end of the input. One entry remains for the name, with the later value sk-2.
  const std::string lf =
      "# Gemini CLI\nexport GEMINI_API_KEY=\"sk-1\"\n\nGOOGLE_GEMINI_BASE_URL=https://g.example "
      "# proxy\nMY_VAR='x y'\nGEMINI_API_KEY=sk-2";
  std::string crlf;
  // Puts "\r" before each "\n", giving the same content with CRLF line ends. A "\r" left on a
  // value would make the comparison with the expected list fail.
  for (char c : lf) {
    if (c == '\n') {
      crlf += '\r';
    }
    crlf += c;
  }
  const EnvVars expected = {{"GEMINI_API_KEY", "sk-2"},
                            {"GOOGLE_GEMINI_BASE_URL", "https://g.example"},
                            {"MY_VAR", "x y"}};
  EXPECT_EQ(parse_gemini_env(lf), expected);
  EXPECT_EQ(parse_gemini_env(lf + "\n"), expected);
  EXPECT_EQ(parse_gemini_env(crlf), expected);
  EXPECT_EQ(json::dump_compact(gemini_env_to_json(expected)),
            R"({"env":{"GEMINI_API_KEY":"sk-2","GOOGLE_GEMINI_BASE_URL":"https://g.example",)"
            R"("MY_VAR":"x y"}})");
}

// The body is empty because home(), write() and write_app_settings() come from the base fixture.
class GeminiFiles : public tools::testing::ToolHomeTest {};

TEST_F(GeminiFiles, OnlyAMissingFileReadsAsEmpty) {
  auto missing = read_gemini_env(gemini_env_path(home()));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(json::dump_compact(gemini_env_to_json(*missing)), R"({"env":{}})");

  // ".gemini" is a file: the .env below it cannot be read, which is not the same as missing.
  write(home() / ".gemini", "not a folder");
  // Treating this error as an empty .env would let a caller believe there are no user lines to
  // keep.
  auto unreadable = read_gemini_env(gemini_env_path(home()));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ErrorKind::Io);
  EXPECT_NE(unreadable.error().display().find(".env"), std::string::npos);
}

TEST_F(GeminiFiles, FolderOverrideWithTilde) {
  // One setting moves both files, and "~" is resolved against the test's home folder.
  write_app_settings(R"({"geminiConfigDir":"~/alt-gemini"})");
  EXPECT_EQ(gemini_env_path(home()), home() / "alt-gemini" / ".env");
  EXPECT_EQ(gemini_settings_path(home()), home() / "alt-gemini" / "settings.json");
}

TEST(GeminiSelection, CheckAndSelectionByCard) {
  struct Case {
    const char* name;
    const char* category;  // "" for none
    const char* settings;
    const char* error_key;  // "" when the check passes
    const char* selected_type;
  };
  // The first two cards select OAuth without any key, and "google" does so by name alone, with no
  // category. For other cards an empty env passes, but an env that holds a base URL without a key
  // fails. The shape checks apply to official cards too: a string as "config" is refused in the
  // last row.
  const Case cases[] = {
      {"Google Official", "official", R"({"env":{}})", "", "oauth-personal"},
      {"google", "", R"({})", "", "oauth-personal"},
      {"Relay", "", R"({"env":{"GOOGLE_GEMINI_BASE_URL":"u"}})",
       "gemini.validation.missing_api_key", ""},
      {"Relay", "", R"({"env":{}})", "", "gemini-api-key"},
      {"Relay", "", R"({"env":{"GOOGLE_API_KEY":"k"},"config":null})", "", "gemini-api-key"},
      {"Relay", "", R"({"env":[]})", "gemini.validation.invalid_env", ""},
      {"Relay", "official", R"({"config":"x"})", "gemini.validation.invalid_config", ""},
  };
  for (const auto& c : cases) {
    models::Provider p;
    p.id = "p";
    p.name = c.name;
    // The category is assigned only when the case gives one, so "" tests a card that has none
    // instead of one with an empty category.
    if (*c.category != '\0') {
      p.category = c.category;
    }
    p.settings_config = parse_json(c.settings);
    auto selection = validated_gemini_auth_selection(p);
    if (*c.error_key != '\0') {
      ASSERT_FALSE(selection) << c.settings;
      EXPECT_EQ(selection.error().key, c.error_key);
      // A refused card has no selection to read, so the loop moves on to the next case.
      continue;
    }
    ASSERT_TRUE(selection) << c.settings << ": " << selection.error().display();
    EXPECT_EQ(selection->selected_type, c.selected_type) << c.settings;
  }
}

TEST(GeminiSelection, OwnedTextVariablesModelPlansAndContract) {
  // GEMINI_MODEL is a number and MY_VAR belongs to the user, so neither reaches the selection's
  // env. The model name is taken from config.model.name.
  const json::Value settings =
      parse_json(R"({"env":{"GEMINI_API_KEY":"k","GOOGLE_GEMINI_BASE_URL":"u","GEMINI_MODEL":5,)"
        R"("MY_VAR":"x"},"config":{"model":{"name":"gemini-pro"}}})");
  const GeminiAuthSelection selection = gemini_auth_mode(settings, false);
  EXPECT_EQ(selection.env, (std::vector<std::pair<std::string, std::string>>{
                               {"GEMINI_API_KEY", "k"}, {"GOOGLE_GEMINI_BASE_URL", "u"}}));
  EXPECT_EQ(selection.model, json::Value("gemini-pro"));
  EXPECT_EQ(json::dump_compact(gemini_selection_contract(selection)),
            R"({"env":{"GEMINI_API_KEY":"k","GOOGLE_GEMINI_BASE_URL":"u"},)"
            R"("selectedType":"gemini-api-key","modelName":"gemini-pro"})");

  // Pointing the card at the local address keeps GEMINI_MODEL, drops GOOGLE_CLOUD_PROJECT and
  // replaces the key "k" with the given marker. The vectors are compared in order, so the position
  // of the URL before the key is checked too.
  const auto takeover = gemini_base_url_env(
      gemini_auth_mode(parse_json(R"({"env":{"GEMINI_MODEL":"m","GOOGLE_CLOUD_PROJECT":"p",)"
                         R"("GEMINI_API_KEY":"k"}})"),
                       true),
      "http://127.0.0.1:15721/gemini", "PROXY_MANAGED");
  EXPECT_EQ(takeover.env, (std::vector<std::pair<std::string, std::string>>{
                              {"GEMINI_MODEL", "m"},
                              {"GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:15721/gemini"},
                              {"GEMINI_API_KEY", "PROXY_MANAGED"}}));
  EXPECT_EQ(takeover.selected_type, "gemini-api-key");

  // Without a model the plan removes model.name and leaves the rest of `model` in place.
  const GeminiAuthSelection no_model = gemini_auth_mode(parse_json(R"({"config":{"model":null}})"), false);
  EXPECT_EQ(json::dump_compact(gemini_selection_contract(no_model)),
            R"({"env":{},"selectedType":"gemini-api-key","modelName":null})");
  // The input has no "security" section, so the plan has to create both nested objects before it
  // can set selectedType.
  auto text = live::patch_json_text(gemini_settings_plan(no_model), "settings.json",
                                    R"({"model":{"name":"old"},"ui":{}})");
  ASSERT_TRUE(text);
  EXPECT_EQ(json::dump_compact(parse_json(*text)),
            R"({"model":{},"ui":{},"security":{"auth":{"selectedType":"gemini-api-key"}}})");

  // Switching away from a card that set a GOOGLE_ name drops that line; user lines stay.
  auto env = live::patch_env_text(gemini_env_plan(selection), ".env",
                                  "# mine\nGOOGLE_CLOUD_PROJECT=p\nGEMINI_API_KEY=old\nMY_VAR=1\n");
  ASSERT_TRUE(env);
  // GEMINI_API_KEY already has a line and changes in place from "old" to "k".
  // GOOGLE_GEMINI_BASE_URL has none, so it is appended at the end.
  EXPECT_EQ(*env, "# mine\nGEMINI_API_KEY=k\nMY_VAR=1\nGOOGLE_GEMINI_BASE_URL=u\n");
}

}  // namespace
}  // namespace tallowby::tools::gemini

namespace tallowby::tools::gemini {
namespace {

TEST(GeminiApiKeyCheck, StringEnvEntriesMustNameAKey) {
  struct Case {
    const char* settings;
    bool passes;
  };
  // The check fails only when env has string entries and none of them satisfies it, as with
  // GEMINI_MODEL alone. The number 5 is not a string entry, so that card passes just like one with
  // an empty env. GOOGLE_GENAI_USE_VERTEXAI passes without a key.
  const Case cases[] = {
      {R"({"env":{"GOOGLE_GENAI_USE_VERTEXAI":"true"}})", true},
      {R"({"env":{"GEMINI_MODEL":"gemini-2.5-pro"}})", false},
      {R"({"env":{"GEMINI_MODEL":"m","GOOGLE_API_KEY":"k"}})", true},
      {R"({"env":{}})", true},
      {R"({"env":{"GEMINI_MODEL":5}})", true},
      {R"({})", true},
  };
  for (const Case& c : cases) {
    // Adds the settings text to any failure below, since the expectations do not name the case.
    SCOPED_TRACE(c.settings);
    auto checked = require_gemini_api_key(parse_json(c.settings));
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!checked) {
      EXPECT_EQ(checked.error().key, "gemini.validation.missing_api_key");
    }
  }
}

TEST(GeminiModelEntry, FirstExactNameWins) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The lower-case name is skipped because the match is case-sensitive, and of the two exact
  // matches the earlier one, "b", is returned.
  EXPECT_EQ(find_gemini_model_entry(Env{{"gemini_model", "a"}, {"GEMINI_MODEL", "b"},
                                        {"GEMINI_MODEL", "c"}}),
            (std::pair<std::string, std::string>{"GEMINI_MODEL", "b"}));
  // An empty list gives no entry instead of a pair of empty strings.
  EXPECT_FALSE(find_gemini_model_entry(Env{}).has_value());
}

}  // namespace
}  // namespace tallowby::tools::gemini
