// Planning and writing the VS Code mirror of the Copilot CLI providers against temporary
// profile folders: the user's groups, comments, CRLF and byte-order mark stay; files changed by
// someone else are refused and written ones put back.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "live/jsonc_editor.hpp"
#include "tools/copilot_vscode/groups.hpp"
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

// Checks how a change of settings or providers becomes new text for the target files, and how that
// text reaches the disk. plan_vscode_sync compares the previous with the next settings and,
// without writing, returns one entry per file to change, with the new text and a stamp of the old.
// sync_vscode_after_cli_save does the writing, and is also given the providers file and the
// content expected in it. editor_plan works out the new text by a second route, as a reference for
// the planner.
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
  // Names the file without creating anything, so a test decides whether the folder, the file or
  // neither exists.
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
  // The search includes both quotes, so in kUserFile it fits the marker's value alone and not the
  // name, where old follows a space.
  EXPECT_EQ(text.find("\"old\""), std::string::npos);
  EXPECT_NE(text.find("\"tallowbyCopilotCli\": \"acme\""), std::string::npos);
  EXPECT_LT(text.find("Other"), text.find("acme"));  // new groups go to the end
  EXPECT_EQ(text.find("\n", 0) - 1, text.find("\r\n"));
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    EXPECT_EQ(text[at - 1], '\r') << "LF without CR at " << at;
  }
  // The stamp covers the file as it lies on disk, byte-order mark and carriage returns included.
  EXPECT_EQ(plan[0].old_content, content_stamp(kUserFile));
}

// b is filled by a real sync, while a stays an empty folder until text is written to it further
// down. That sync gets a providers path with no file behind it and an empty object as the expected
// content; the two count as equal, so it succeeds. The plans that follow write nothing, so the
// size checks all start from the same files.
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
  // Keeps the target in the list while off; the plan must still visit b to take the groups out.
  const SyncSettings off_b{.enabled = false, .targets = {b.string()}};
  EXPECT_EQ(plan_vscode_sync(on({b}), off_b, providers()).value().size(), 1u);    // turned off
  EXPECT_EQ(plan_vscode_sync(on({b}), on({a}), providers()).value().size(), 2u);  // b loses
  EXPECT_TRUE(plan_vscode_sync(on({b}), on({b}), providers()).value().empty());   // up to date
  // The same path listed twice gives one entry, so the file is not planned for two writes.
  EXPECT_EQ(plan_vscode_sync(on({a}), on({a, a}), providers()).value().size(), 1u);
  // A saved target whose folder has gone is passed over as long as another remains; b is up to
  // date, which leaves zero entries.
  EXPECT_EQ(plan_vscode_sync(on({b, missing}), on({b, missing}), providers()).value().size(), 0u);

  // Returns an empty string when a plan unexpectedly succeeds, so the caller's comparison fails
  // too and error() is not asked of a result that has none.
  const auto error_of = [&](const SyncSettings& prev, const SyncSettings& next) {
    auto plan = plan_vscode_sync(prev, next, providers());
    EXPECT_FALSE(plan);
    return plan ? std::string() : plan.error().en;
  };
  // A target just added is refused when its folder is missing, while one saved before is refused
  // only when no other saved target is left.
  EXPECT_EQ(error_of(on({}), on({missing})),
            "The sync directory does not exist: " + missing.parent_path().string());
  EXPECT_EQ(error_of(on({missing}), on({missing})),
            "All saved VS Code sync directories are missing. Turn sync off and on to refresh "
            "targets");
  EXPECT_EQ(error_of(on({}), SyncSettings{.enabled = true, .targets = {}}),
            "Select a VS Code sync target first");
  // The bad path sits in the previous settings, which are off, while the next ones are fine, so
  // saved targets are checked as well. Each path breaks one rule: it is relative, has the
  // extension in the wrong letter case, or steps up to a parent.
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

// The new text of a file the way the sync first made it: the file opened as an editor
// document, the program's groups taken out of the value, the new root reconciled with the tree
// and the result rendered with the editor's read-back check. The plan must agree with it.
std::optional<std::optional<std::string>> editor_plan(const std::string& file,
                                                      const json::Value& groups) {
  // The outer optional is empty when the file is refused, the inner one when nothing needs to
  // change; otherwise the inner string is the full new text. The loop takes off every leading
  // mark, not just one.
  std::string_view text = file;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto doc = live::jsonc_parse_document(text, live::JsoncRootKind::Array);
  if (!doc) return std::nullopt;
  json::Value desired = json::Value::array();
  // User items keep their order; one that bears the name of a generated group ends the plan, as
  // two groups would then share it.
  for (const json::Value& item : doc->value) {
    if (is_managed_vscode_group(item)) continue;
    const json::Value* name = json::find_member(item, "name");
    for (const json::Value& group : groups) {
      if (name != nullptr && json::equal(*name, group["name"])) return std::nullopt;
    }
    desired.push_back(item);
  }
  for (const json::Value& group : groups) desired.push_back(group);
  // Order counts: a file with our first group, a user's and our second should read user's, first,
  // second, so it is rewritten although no group is missing.
  if (json::equal(desired, doc->value)) return std::optional<std::string>();
  // Runs from the last index down, because removing an element shifts the ones after it: with
  // three items i goes 2, 1, 0, and taking out 1 leaves 0 valid. Tree and value lose the same
  // element in each step, so i means the same item in both.
  for (std::size_t i = doc->value.size(); i-- > 0;) {
    if (is_managed_vscode_group(doc->value[i])) {
      live::jsonc_remove_array_element(doc->tree.root.elements, doc->tree.root.after_open, i);
      doc->value.erase(i);
    }
  }
  if (!live::jsonc_set_root_value(*doc, desired)) return std::nullopt;
  auto rendered = live::jsonc_render_checked(*doc);
  if (!rendered) return std::nullopt;
  // Puts back a single mark, so a file that began with two comes out with one.
  if (file.size() > 2 && file.starts_with("\xEF\xBB\xBF")) rendered->insert(0, "\xEF\xBB\xBF");
  return std::optional<std::string>(*rendered);
}

TEST_F(VsCodeSyncTest, PlanMatchesTheEditorDocumentRoute) {
  const json::Value two = j(R"({
    "providers": [{"name": "acme", "baseUrl": "https://api.acme.test/v1", "apiKey": "sk-1"},
                  {"name": "zeta", "baseUrl": "https://api.zeta.test/v1", "apiKey": "sk-2"}],
    "models": [{"id": "m1", "provider": "acme"}, {"id": "z1", "provider": "zeta"}]
  })");
  const json::Value groups = build_vscode_model_groups(two).value();
  ASSERT_EQ(groups.size(), 2u);
  const std::string g0 = json::dump_compact(groups[0]);
  const std::string g1 = json::dump_compact(groups[1]);
  const std::string user = R"({"name": "Local", "vendor": "customendpoint", "models": []})";
  const std::string owned_old =
      R"({"name": "Copilot CLI · old", "vendor": "customendpoint", "tallowbyCopilotCli": "old"})";
  // The last three are refused while sync is on. While it is off there are no generated names to
  // clash with, so the taken name gives a plan with no entries, and only the object and the
  // unclosed array are still refused.
  const std::vector<std::string> files = {
      kUserFile,
      "[]",
      "\xEF\xBB\xBF[]",
      "\xEF\xBB\xBF\xEF\xBB\xBF[]\n",
      "[\n  // nothing yet\n]\n",
      "[" + user + "]",
      "[\n  " + user + ",\n]\n",
      "[\n  " + user + ", // mine\n  " + owned_old + "\n]",
      "[\n  " + owned_old + ",\n  " + user + "\n]\n",
      "[\n  " + owned_old + " /* gone */\n]",
      "[\n  " + user + ",\n  " + g0 + ",\n  " + g1 + "\n]\n",  // up to date
      "[\n  " + g0 + ",\n  " + user + ",\n  " + g1 + "\n]\n",  // ours before the user's
      "[\n  " + g1 + ",\n  " + g0 + "\n]\n",                   // wrong order
      "[\n  " + g0 + "\n]\n",                                  // one missing
      "[\r\n\t" + user + ",\r\n\t" + owned_old + "\r\n]\r\n",
      "// head\n[{name: 'Json5', vendor: 'customendpoint', n: 0x1F, models: [],},]\n// tail",
      "[{\"name\": \"Copilot CLI \xC2\xB7 acme\", \"vendor\": \"customendpoint\"}]",  // taken name
      "{}",
      "[1, 2",
  };
  const fs::path a = target("a");
  for (const bool enabled : {true, false}) {
    // The conditional makes a temporary, and binding it to a const reference keeps it alive to the
    // end of this loop body.
    const json::Value& wanted = enabled ? groups : json::Value::array();
    const SyncSettings before = on({a});
    const SyncSettings after{.enabled = enabled, .targets = {a.string()}};
    for (const std::string& file : files) {
      write_text(a, file);
      const auto expected = editor_plan(file, wanted);
      const auto plan = plan_vscode_sync(before, after, two);
      ASSERT_EQ(plan.has_value(), expected.has_value()) << file;
      if (!plan) continue;
      if (!*expected) {
        EXPECT_TRUE(plan->empty()) << file;
        continue;
      }
      ASSERT_EQ(plan->size(), 1u) << file;
      EXPECT_EQ((*plan)[0].new_content, **expected) << file;
      EXPECT_EQ((*plan)[0].old_content, content_stamp(file)) << file;
    }
  }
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
  // Gives the acme group a second entry, so that both target files have to change again; the new
  // document also goes to disk to match what the call expects.
  more["models"].push_back(j(R"({"id": "m2", "provider": "acme"})"));
  write_text(providers_path, json::dump_pretty(more));
  ASSERT_TRUE(sync_vscode_after_cli_save(both, both, more, providers_path, more));
  EXPECT_EQ(read_file(backup), kUserFile);

  // providers.json changed during the sync: every written file gets its old bytes back.
  const std::string a_before = read_file(a);
  const std::string b_before = read_file(b);
  // The disk still holds the document with m2 while the call expects the one without it, which
  // plays the part of a rewrite by someone else. The plan is made from the shorter document, so a
  // and b both have something to change.
  const auto changed =
      sync_vscode_after_cli_save(both, both, providers(), providers_path, providers());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().key, "copilot.providers.changed");
  EXPECT_EQ(read_file(a), a_before);
  EXPECT_EQ(read_file(b), b_before);
  // Shows that the second sync did change a; otherwise the refused call would have had nothing to
  // write there, and the equal bytes above would prove nothing.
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
