// Planning and writing the VS Code mirror of the Copilot CLI providers against temporary
// profile folders: the user's groups, comments, CRLF and byte-order mark stay; files changed by
// someone else are refused and written ones put back.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "tools/copilot_vscode/sync.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::tools::copilot_vscode {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::j;
using tallowby::testing::mode_of;
using tallowby::testing::read_file;
using tallowby::testing::TempDir;
using tallowby::testing::write_text;

constexpr const char* kProviders = R"({
  "providers": [{"name": "acme", "baseUrl": "https://api.acme.test/v1", "apiKey": "sk-1"}],
  "models": [{"id": "m1", "provider": "acme"}]
})";

// VS Code's file as a user keeps it: commented, CRLF, a byte-order mark, an owned group between
// two user groups.
const std::string kUserFile =
    "\xEF\xBB\xBF[\r\n"
    "  // my local model\r\n"
    "  {\"name\": \"Local\", \"vendor\": \"customendpoint\", \"models\": []},\r\n"
    "  {\"name\": \"Copilot CLI \xC2\xB7 old\", \"vendor\": \"customendpoint\", \"models\": [],"
    " \"tallowbyCopilotCli\": \"old\"},\r\n"
    "  /* keep */ {\"name\": \"Other\", \"vendor\": \"customendpoint\", \"models\": []}\r\n"
    "]\r\n";

class VsCodeSyncTest : public ::testing::Test {
 protected:
  fs::path target(const char* profile) const {
    return dir_.path() / profile / "chatLanguageModels.json";
  }
  SyncSettings on(std::vector<fs::path> paths) const {
    SyncSettings s{.enabled = true, .targets = {}};
    for (const auto& p : paths) s.targets.push_back(p.string());
    return s;
  }
  json::Value providers() const { return j(kProviders); }

  TempDir dir_;
};

TEST_F(VsCodeSyncTest, PlanKeepsUserGroupsCommentsAndLayout) {
  write_text(target("a"), kUserFile);
  const auto plan = plan_vscode_sync(on({target("a")}), on({target("a")}), providers()).value();
  ASSERT_EQ(plan.size(), 1u);
  const std::string& text = plan[0].new_content;
  EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF[\r\n  // my local model\r\n"));
  EXPECT_NE(text.find("/* keep */"), std::string::npos);
  EXPECT_EQ(text.find("\"old\""), std::string::npos);
  EXPECT_NE(text.find("\"tallowbyCopilotCli\": \"acme\""), std::string::npos);
  EXPECT_LT(text.find("Other"), text.find("acme"));  // new groups go to the end
  EXPECT_EQ(text.find("\n", 0) - 1, text.find("\r\n"));
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    EXPECT_EQ(text[at - 1], '\r') << "LF without CR at " << at;
  }
  EXPECT_EQ(plan[0].old_content, content_stamp(kUserFile));
}

TEST_F(VsCodeSyncTest, PlanningCases) {
  const fs::path a = target("a");
  const fs::path b = target("b");
  const fs::path missing = target("gone");
  fs::create_directories(a.parent_path());
  fs::create_directories(b.parent_path());
  // b holds nothing but the program's groups already; a has only a user group with the
  // generated group's name.
  ASSERT_TRUE(sync_vscode_after_cli_save(on({b}), on({b}), providers(), dir_.path() / "none.json",
                                         json::Value::object()));
  const SyncSettings off_b{.enabled = false, .targets = {b.string()}};
  EXPECT_EQ(plan_vscode_sync(on({b}), off_b, providers()).value().size(), 1u);    // turned off
  EXPECT_EQ(plan_vscode_sync(on({b}), on({a}), providers()).value().size(), 2u);  // b loses
  EXPECT_TRUE(plan_vscode_sync(on({b}), on({b}), providers()).value().empty());   // up to date
  EXPECT_EQ(plan_vscode_sync(on({a}), on({a, a}), providers()).value().size(), 1u);
  EXPECT_EQ(plan_vscode_sync(on({b, missing}), on({b, missing}), providers()).value().size(), 0u);

  const auto error_of = [&](const SyncSettings& prev, const SyncSettings& next) {
    auto plan = plan_vscode_sync(prev, next, providers());
    EXPECT_FALSE(plan);
    return plan ? std::string() : plan.error().en;
  };
  EXPECT_EQ(error_of(on({}), on({missing})),
            "The sync directory does not exist: " + missing.parent_path().string());
  EXPECT_EQ(error_of(on({missing}), on({missing})),
            "All saved VS Code sync directories are missing. Turn sync off and on to refresh "
            "targets");
  EXPECT_EQ(error_of(on({}), SyncSettings{.enabled = true, .targets = {}}),
            "Select a VS Code sync target first");
  for (const char* bad : {"rel/chatLanguageModels.json", "/x/chatLanguageModels.JSON",
                          "/x/../y/chatLanguageModels.json"}) {
    EXPECT_EQ(error_of(SyncSettings{.enabled = false, .targets = {bad}}, on({a})),
              "The sync target must be an absolute path to chatLanguageModels.json")
        << bad;
  }
  write_text(a, R"([{"name": "Copilot CLI · acme", "vendor": "customendpoint"}])");
  EXPECT_EQ(error_of(on({a}), on({a})),
            "Cannot synchronize " + a.string() +
                ": VS Code 中已有同名的非联动分组，请先重命名 (VS Code already has an unlinked "
                "group with this name. Rename it first)");
  write_text(a, "{}");
  EXPECT_NE(error_of(on({a}), on({a})).find("must be a valid JSONC array"), std::string::npos);
  // A byte-order mark alone with an empty array keeps the mark.
  write_text(a, "\xEF\xBB\xBF[]");
  EXPECT_TRUE(plan_vscode_sync(on({a}), on({a}), providers())
                  .value()[0]
                  .new_content.starts_with("\xEF\xBB\xBF["));
}

TEST_F(VsCodeSyncTest, CommitWritesAllBacksUpOnceAndRollsBack) {
  const fs::path a = target("a");
  const fs::path b = target("b");
  const fs::path providers_path = dir_.path() / "providers.json";
  write_text(providers_path, kProviders);
  write_text(a, kUserFile);
  fs::create_directories(b.parent_path());
  const SyncSettings both = on({a, b});

  ASSERT_TRUE(sync_vscode_after_cli_save(both, both, providers(), providers_path, providers()));
  const fs::path backup = a.string() + ".tallowby-copilot-cli.bak";
  EXPECT_EQ(read_file(backup), kUserFile);
  EXPECT_EQ(mode_of(backup), 0600u);
  EXPECT_EQ(mode_of(b), 0600u);  // created holding a key
  const std::string a_synced = read_file(a);

  // A second sync with a new provider keeps the first backup.
  json::Value more = providers();
  more["models"].push_back(j(R"({"id": "m2", "provider": "acme"})"));
  write_text(providers_path, json::dump_pretty(more));
  ASSERT_TRUE(sync_vscode_after_cli_save(both, both, more, providers_path, more));
  EXPECT_EQ(read_file(backup), kUserFile);

  // providers.json changed during the sync: every written file gets its old bytes back.
  const std::string a_before = read_file(a);
  const std::string b_before = read_file(b);
  const auto changed =
      sync_vscode_after_cli_save(both, both, providers(), providers_path, providers());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().key, "copilot.providers.changed");
  EXPECT_EQ(read_file(a), a_before);
  EXPECT_EQ(read_file(b), b_before);
  EXPECT_NE(a_before, a_synced);

  // A file created by the sync is removed again when a later step fails.
  const fs::path c = target("c");
  fs::create_directories(c.parent_path());
  ASSERT_FALSE(
      sync_vscode_after_cli_save(on({c}), on({c}), providers(), providers_path, providers()));
  EXPECT_FALSE(fs::exists(c));
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace tallowby::tools::copilot_vscode
