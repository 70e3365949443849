// Provider editor save, tray panel layout and WSL shell preference records.

#include <gtest/gtest.h>

#include <string>

#include "models/editor_save.hpp"
#include "models/tray_layout.hpp"
#include "models/wsl_shell.hpp"
#include "record_cases.hpp"

namespace tallowby::models {
namespace {

using testing::Case;
using testing::value_read_error;

constexpr const char* kProvider = R"({"id":"p","name":"P","settingsConfig":{}})";

TEST(EditorSave, ReadingRules) {
  const std::string migration =
      std::string(R"({"base":{},"quillmarkMigration":{"expected":)") + kProvider + "}}";
  const std::string with_renames = std::string(R"({"base":{},"quillmarkMigration":{"expected":)") +
                                   kProvider + R"(,"renames":{}}})";
  const Case cases[] = {
      {R"({"draft":{},"onConflict":"keepMine"})", "missing field `base`"},
      {R"({"base":null})", ""},
      {R"({"base":{},"onConflict":"keepmine"})",
       "unknown variant `keepmine`, expected one of `refuse`, `keepMine`, `keepTheirs`"},
      {R"({"base":{},"onConflict":{"keepTheirs":null}})", ""},
      {migration.c_str(), "missing field `renames`"},
      {with_renames.c_str(), ""},
      {R"([])", "invalid length 0, expected struct EditorSave with 4 elements"},
      {R"([{},null])", ""},
      {R"([{},null,"refuse",null,1])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_read_error<EditorSave>(c.input), c.error) << c.input;
  }
  EXPECT_EQ(value_read_error<QuillmarkMigration>(std::string("[true,") + kProvider + "]"),
            "invalid length 2, expected struct QuillmarkMigration with 3 elements");

  auto plain = read_editor_save(nullptr);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  json::Value null_arg;
  EXPECT_FALSE(*read_editor_save(&null_arg));
  json::Value arg = *json::parse(with_renames);
  auto save = read_editor_save(&arg);
  ASSERT_TRUE(save && *save);
  EXPECT_EQ((*save)->on_conflict, ConflictPolicy::Refuse);
  EXPECT_FALSE((*save)->draft);
  ASSERT_TRUE((*save)->quillmark_migration);
  EXPECT_FALSE((*save)->quillmark_migration->saved_only);
  EXPECT_EQ((*save)->quillmark_migration->expected.id, "p");
}

TEST(TrayLayout, ReadingRulesAndOutline) {
  const Case cases[] = {
      {R"({"seq":3,"width":320,"height":480,"offsetX":0,"offsetY":0,"cards":[]})", ""},
      {R"({"seq":3,"width":320,"height":480,"offsetX":0,"offsetY":0,"cards":[{"x":0,"y":0,"width":320}]})",
       "missing field `height`"},
      {R"({"seq":3.0,"width":320,"height":480,"offsetX":0,"offsetY":0,"cards":[]})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"seq":3,"width":"320","height":480,"offsetX":0,"offsetY":0,"cards":[]})",
       "invalid type: string \"320\", expected f64"},
      {R"([3,320,480,0,0,[],null])", ""},
      {R"([3,320,480,0,0,[]])", "invalid length 6, expected struct PanelLayout with 7 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_read_error<PanelLayout>(c.input), c.error) << c.input;
  }
  EXPECT_FALSE(from_value<PanelLayout>(*json::parse(cases[0].input))->dark);
  EXPECT_FALSE(cards_outline({}));
  auto box = cards_outline({{10, 20, 100, 50}, {0, 80, 40, 30}});
  ASSERT_TRUE(box);
  EXPECT_EQ(*box, (CardRect{0, 20, 110, 90}));
}

TEST(WslShell, PreferenceAndResolution) {
  EXPECT_EQ(value_read_error<WslShellPreferenceInput>(R"({"wslShell": 5})"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(value_read_error<WslShellPreferenceInput>("[]"), "");
  EXPECT_EQ(value_read_error<WslShellPreferenceInput>(R"(["zsh"])"), "");

  struct R {
    const char* input;
    const char* shell;
    const char* flag;
    const char* error;
  };
  const R cases[] = {
      {R"({"wslShell":"/usr/bin/zsh"})", "/usr/bin/zsh", "-lic", ""},
      {R"({"wslShell":"fish"})", "fish", "-lc", ""},
      {R"({"wslShell":"dash"})", "dash", "-c", ""},
      {R"({"wslShell":"sh","wslShellFlag":"-lic"})", "sh", "-lic", ""},
      {R"({"wslShell":"bash","wslShellFlag":"-i"})", "", "", "Invalid WSL shell flag: -i"},
      {R"({"wslShell":"pwsh"})", "", "", "Invalid WSL shell: pwsh"},
      {R"({"wslShell":"/bin/bash/"})", "", "", "Invalid WSL shell: /bin/bash/"},
  };
  for (const auto& c : cases) {
    auto pref = from_value<WslShellPreferenceInput>(*json::parse(c.input));
    ASSERT_TRUE(pref) << c.input;
    auto r = resolve_wsl_shell(&*pref);
    if (*c.error != '\0') {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(r && *r) << c.input;
    EXPECT_EQ(**r, (WslShell{c.shell, c.flag}));
  }
  EXPECT_FALSE(*resolve_wsl_shell(nullptr));
  WslShellPreferenceInput flag_only;
  flag_only.wsl_shell_flag = "-x";
  EXPECT_FALSE(*resolve_wsl_shell(&flag_only));
}

}  // namespace
}  // namespace tallowby::models
