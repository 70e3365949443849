#include "services/terminal/claude_terminal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tallowby::services::terminal {
namespace {

namespace fs = std::filesystem;

TEST(ClaudeTerminal, SettingsFileIdKeepsSafeCharactersUpTo48) {
  EXPECT_EQ(settings_file_id("my prov/../x_y-1"), "myprovx_y-1");
  EXPECT_EQ(settings_file_id(std::string(60, 'a') + "b"), std::string(48, 'a'));
  EXPECT_EQ(settings_file_id("é!"), "");
}

TEST(ClaudeTerminal, MasksBlankLiveKeysTheProviderLacks) {
  MaskedLiveKeys masks{.env_keys = {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"},
                       .top_level = {{"apiKeyHelper", MaskedKind::String},
                                     {"permissions", MaskedKind::Object},
                                     {"hooks", MaskedKind::Array},
                                     {"count", MaskedKind::Other}}};
  auto v = claude_terminal_settings({{"ANTHROPIC_BASE_URL", "https://a"},
                                     {"X", "1"},
                                     {"ANTHROPIC_BASE_URL", "https://b"}},
                                    "Prov", masks);
  EXPECT_EQ(v["env"]["ANTHROPIC_BASE_URL"], "https://b");
  EXPECT_EQ(v["env"]["ANTHROPIC_AUTH_TOKEN"], "");
  EXPECT_EQ(v["env"].begin().key(), "ANTHROPIC_BASE_URL");
  EXPECT_EQ(v["apiKeyHelper"], "");
  EXPECT_TRUE(v["permissions"].is_object() && v["permissions"].empty());
  EXPECT_TRUE(v["hooks"].is_array());
  EXPECT_FALSE(v.contains("count"));
  std::vector<std::string> order;
  for (const auto& [k, _] : v.items()) {
    order.push_back(k);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"apiKeyHelper", "permissions", "hooks", "env",
                                             "modelPicker"}));
}

TEST(ClaudeTerminal, SettingsFileIsOwnerOnlyInItsOwnFolder) {
  char tmpl[] = "/tmp/tallowby-claude-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  auto spec = prepare_claude_terminal({{"ANTHROPIC_AUTH_TOKEN", "sk-1"}}, "p 1/x", "P", {},
                                      [&]() -> Result<fs::path> {
                                        fs::create_directory(root / "launch-a");
                                        fs::permissions(root / "launch-a", fs::perms::owner_all,
                                                        fs::perm_options::replace);
                                        return root / "launch-a";
                                      });
  ASSERT_TRUE(spec.has_value()) << spec.error();
  const fs::path file = root / "launch-a" / "claude_p1x.json";
  EXPECT_EQ(spec->args, (std::vector<std::string>{"--settings", file.string()}));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(spec->temp_files.size(), 2u);  // the file, then its folder
  remove_spec_temp_files(*spec);
  EXPECT_FALSE(fs::exists(root / "launch-a"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tallowby::services::terminal
