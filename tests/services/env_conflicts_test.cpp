#include "services/env_conflicts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/fs.hpp"
#include "core/scoped_temp_home.hpp"
#include "services/env_conflict_record.hpp"

namespace tallowby::services {
namespace {

using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

TEST(EnvVarMatchesApp, PatternsPerTool) {
  struct Case {
    const char* app;
    const char* var;
    bool match;
  };
  const Case cases[] = {
      {"codex", "OPENAI_API_KEY", true},
      {"Codex", "openai_base_url", true},
      {"codex", "OPENAI", true},
      {"codex", "MY_OPENAI_KEY", false},
      {"claude", "ANTHROPIC_AUTH_TOKEN", true},
      {"claude", "OPENAI_API_KEY", false},
      {"gemini", "GEMINI_API_KEY", true},
      {"gemini", "GOOGLE_GEMINI_BASE_URL", true},
      {"gemini", "GOOGLE_API_KEY", false},
      {"grok", "XAI_API_KEY", true},
      {"grokbuild", "grok_default_model", true},
      {"grok", "XAI_API_KEY_2", false},
      {"claude-desktop", "ANTHROPIC_API_KEY", false},
      {"opencode", "OPENAI_API_KEY", false},
      {" codex", "OPENAI_API_KEY", false},  // the id is not trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_var_matches_app(c.app, c.var), c.match) << c.app << " " << c.var;
  }
}

TEST(EnvNameMatches, UnicodeUpperCaseAgainstExactAndPrefixPatternsAsGiven) {
  using Kind = EnvVarPattern::Kind;
  const std::vector<EnvVarPattern> patterns = {{Kind::Exact, "XAI_API_KEY"},
                                               {Kind::Prefix, "GEMINI"},
                                               {Kind::Prefix, "STRASSE_"}};
  struct Case {
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"XAI_API_KEY", true},
      {"xai_api_key", true},
      {"XAI_API_KEY_2", false},  // an exact pattern does not match a longer name
      {"XAI_API_KE", false},
      {"gemini", true},          // a name equal to a prefix matches
      {"gemini_api_key", true},
      {"MY_GEMINI_KEY", false},  // the text only after other characters
      {"straße_host", true},     // ß upper-cases to SS
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_name_matches(c.name, patterns), c.match) << c.name;
  }
  EXPECT_FALSE(env_name_matches("ANYTHING", {}));
  // Patterns are compared unchanged: a lower-case pattern never matches.
  EXPECT_FALSE(env_name_matches("gemini", {{Kind::Prefix, "gemini"}}));
}

TEST(EnvConflictLayouts, CompactForRepliesIndentedForTheBackup) {
  const std::vector<EnvConflict> list = {{"OpenAI_Key", "v", "file", "/h/.profile"}};
  EXPECT_EQ(env_conflicts_compact(list),
            R"([{"varName":"OpenAI_Key","varValue":"v","sourceType":"file","sourcePath":"/h/.profile"}])");
  EXPECT_EQ(env_conflicts_indented(list),
            "[\n"
            "  {\n"
            "    \"varName\": \"OpenAI_Key\",\n"
            "    \"varValue\": \"v\",\n"
            "    \"sourceType\": \"file\",\n"
            "    \"sourcePath\": \"/h/.profile\"\n"
            "  }\n"
            "]");
}

TEST(CheckEnvConflicts, UserEntriesFirstThenSystemEachInOrder) {
  platform::FakeEnvSource src;
  src.system = {{"OPENAI_API_KEY", "sys", "/etc/environment"}};
  src.user = {{"openai_base_url", "https://u", "/h/.profile"},
              {"PATH", "/bin", "/h/.profile"},
              {"OPENAI_API_KEY", "user", "/h/.bashrc"}};
  auto found = check_env_conflicts("codex", src);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].var_name, "openai_base_url");
  EXPECT_EQ(found[1].source_path, "/h/.bashrc");
  EXPECT_EQ(found[2].var_value, "sys");
  EXPECT_EQ(
      json::dump_compact(to_json(found[2])),
      R"({"varName":"OPENAI_API_KEY","varValue":"sys","sourceType":"file","sourcePath":"/etc/environment"})");
  EXPECT_TRUE(check_env_conflicts("opencode", src).empty());
}

TEST(CheckEnvConflicts, DefaultSourceReadsTheHomesFiles) {
  TempDir home;
  ScopedEnv h("TALLOWBY_TEST_HOME", home.path().string());
  std::filesystem::create_directories(home.path() / ".config" / "environment.d");
  std::ofstream(home.path() / ".config" / "environment.d" / "50-ai.conf")
      << "ANTHROPIC_BASE_URL=\"https://proxy\"\n";
  std::ofstream(home.path() / ".zshrc") << "export ANTHROPIC_API_KEY='sk-ant'\n";
  auto found = check_env_conflicts("claude");
  // /etc/environment of the machine may add entries after the user's own.
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0].var_value, "https://proxy");
  EXPECT_EQ(found[0].source_path,
            (home.path() / ".config" / "environment.d" / "50-ai.conf").string());
  EXPECT_EQ(found[1].var_name, "ANTHROPIC_API_KEY");
  EXPECT_EQ(found[1].var_value, "sk-ant");
  EXPECT_EQ(found[1].source_type, "file");
}

using tallowby::testing::read_file;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A home with an environment.d file and a .bashrc, and a system folder of its own.
class EnvRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(conf_.parent_path());
    std::filesystem::create_directories(system_root_);
    std::ofstream(conf_) << "# keys for the tools\nANTHROPIC_BASE_URL=\"https://relay\"\n"
                            "EDITOR=vim\n";
    std::ofstream(bashrc_) << "# my shell\nexport PATH=\"$HOME/bin:$PATH\"\n"
                              "export ANTHROPIC_API_KEY=sk-ant-1  \n"
                              "alias ll='ls -l'\n"
                              "export ANTHROPIC_API_KEY=sk-ant-1\n";
    std::ofstream(system_root_ / "environment") << "LANG=C.UTF-8\nOPENAI_API_KEY=sk-sys\n";
  }
  Result<EnvBackupInfo> remove(const std::vector<EnvConflict>& conflicts) {
    return delete_env_vars(conflicts, services::EnvRemoval{.source = source_,
                                                           .backups_dir = backups_,
                                                           .stamp = [] {
                                                             return std::string("20270101_120000");
                                                           }});
  }
  std::vector<EnvConflict> scanned(std::string_view app) {
    return check_env_conflicts(app, source_);
  }

  TempDir home_;
  std::filesystem::path conf_ = home_.path() / ".config" / "environment.d" / "10-ai.conf";
  std::filesystem::path bashrc_ = home_.path() / ".bashrc";
  std::filesystem::path system_root_ = home_.path() / "etc";
  std::filesystem::path backups_ = home_.path() / ".quillmark-tallowby" / "backups";
  platform::FileEnvSource source_{home_.path(), home_.path() / ".config", system_root_};
};

TEST_F(EnvRemoval, RemovesEachListedLineAndKeepsEveryOtherByteAfterAPrivateBackup) {
  auto found = scanned("claude");
  ASSERT_EQ(found.size(), 3u);  // the conf entry, then both .bashrc assignments
  auto info = remove({found[0], found[1]});
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(read_file(conf_), "# keys for the tools\nEDITOR=vim\n");
  EXPECT_EQ(read_file(bashrc_),
            "# my shell\nexport PATH=\"$HOME/bin:$PATH\"\nalias ll='ls -l'\n"
            "export ANTHROPIC_API_KEY=sk-ant-1\n");
  EXPECT_EQ(info->backup_path, (backups_ / "env-backup-20270101_120000.json").string());
  EXPECT_EQ(mode_of(backups_), 0700u);
  EXPECT_EQ(mode_of(info->backup_path), 0600u);
  auto saved = json::Value::parse(read_file(info->backup_path));
  EXPECT_EQ(saved, to_json(*info));
  EXPECT_EQ(saved["conflicts"][1]["varValue"], "sk-ant-1");
  // The conflicts sit indented in the file, one member a line.
  EXPECT_NE(read_file(info->backup_path).find("\"conflicts\": [\n    {\n      \"varName\": "),
            std::string::npos);
}

TEST_F(EnvRemoval, EntriesTheFreshScanDoesNotReportStopTheRunWithTheFileUnchanged) {
  const std::string before = read_file(bashrc_);
  const auto real = scanned("claude")[1];
  auto forged = [&](auto change) {
    EnvConflict c = real;
    change(c);
    return c;
  };
  const std::vector<EnvConflict> cases = {
      forged([](EnvConflict& c) { c.source_path = "/etc/passwd"; }),
      forged([](EnvConflict& c) { c.var_name = "PATH"; c.var_value = "$HOME/bin:$PATH"; }),
      forged([](EnvConflict& c) { c.var_value = "sk-other"; }),
      forged([](EnvConflict& c) { c.source_type = "system"; }),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var_name + " " + c.source_path + " " + c.source_type);
    auto refused = remove({c});
    ASSERT_FALSE(refused);
    const std::string text = refused.error().display();
    EXPECT_TRUE(text.starts_with("删除环境变量失败: ")) << text;
    // A Linux variable lives in a file: the text names it, never a registry.
    EXPECT_EQ(text.find("注册表"), std::string::npos) << text;
    EXPECT_NE(text.find("从文件 " + c.source_path + " 删除 " + c.var_name + " 失败: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("备份已保存到: " + backups_.string()), std::string::npos) << text;
    EXPECT_EQ(read_file(bashrc_), before);
  }
  auto unknown = remove({forged([](EnvConflict& c) { c.source_type = "registry"; })});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().display().find("未知的环境变量来源类型: registry"), std::string::npos);
}

TEST_F(EnvRemoval, AVariableAlreadyGoneStopsAfterTheOnesBeforeIt) {
  auto found = scanned("claude");
  ASSERT_TRUE(remove({found[0]}));
  auto second = remove({found[1], found[0]});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().display().find("ANTHROPIC_BASE_URL"), std::string::npos);
  // The first entry was removed before the stop; both runs kept their own backup.
  EXPECT_EQ(read_file(bashrc_).find("sk-ant-1  "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(backups_ / "env-backup-20270101_120000.json"));
  EXPECT_TRUE(std::filesystem::exists(backups_ / "env-backup-20270101_120000-1.json"));
}

TEST_F(EnvRemoval, BackupsInOneSecondNeverReplaceEachOther) {
  auto first = remove({});
  auto second = remove({});
  auto third = remove({});
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->backup_path, (backups_ / "env-backup-20270101_120000.json").string());
  EXPECT_EQ(second->backup_path, (backups_ / "env-backup-20270101_120000-1.json").string());
  EXPECT_EQ(third->backup_path, (backups_ / "env-backup-20270101_120000-2.json").string());
  EXPECT_EQ(json::Value::parse(read_file(first->backup_path))["backupPath"], first->backup_path);
  EXPECT_TRUE(json::Value::parse(read_file(second->backup_path))["conflicts"].empty());
}

TEST_F(EnvRemoval, AnUnwritableSystemFileStopsAsTheMachineKey) {
  // Refused as a read-only folder would refuse it, for root as well.
  core::fs::testing::ScopedWriteRefusalForTest read_only(system_root_);
  auto found = scanned("codex");
  ASSERT_EQ(found.size(), 1u);
  auto refused = remove(found);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("无法写入系统环境文件 " +
                                           (system_root_ / "environment").string() +
                                           " (需要管理员权限): "),
            std::string::npos)
      << refused.error().display();
  EXPECT_EQ(read_file(system_root_ / "environment"), "LANG=C.UTF-8\nOPENAI_API_KEY=sk-sys\n");
}

}  // namespace
}  // namespace tallowby::services
