// One table over tool x sync method x what already sits at the tool's entry, for the sync of one
// skill, its removal and the toggle: the entry afterwards, the row's flags, and the refusal of
// the guarded tools, which leaves the user's folder byte for byte.

#include <gtest/gtest.h>

#include "services/skills/sync.hpp"
#include "services/skills/tree.hpp"
#include "skills_fixture.hpp"
#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::services::skills::testing {
namespace {

// What sits at the tool's entry before a step. ManagedLink and SameCopy already hold the store
// copy; DanglingLink, ForeignFolder and File are things a guarded tool must not lose.
enum class Target { Absent, DanglingLink, ManagedLink, SameCopy, ForeignFolder, File };

// The tables run over this list, so a new kind has to be added here as well as to target_name,
// make_target and the two refusal rules.
constexpr std::array<Target, 6> kTargets = {Target::Absent,        Target::DanglingLink,
                                            Target::ManagedLink,   Target::SameCopy,
                                            Target::ForeignFolder, Target::File};
constexpr std::array<settings::SyncMethod, 3> kMethods = {
    settings::SyncMethod::Auto, settings::SyncMethod::Symlink, settings::SyncMethod::Copy};

std::string_view target_name(Target t) {
  switch (t) {
    case Target::Absent:
      return "absent";
    case Target::DanglingLink:
      return "dangling link";
    case Target::ManagedLink:
      return "managed link";
    case Target::SameCopy:
      return "same-content copy";
    case Target::ForeignFolder:
      return "foreign folder";
    case Target::File:
      return "file";
  }
  return "?";
}

// Expects the entry to be free, so callers that loop run reset first. The tool's own folder is
// created even for Absent.
void make_target(Target t, const fs::path& target, const fs::path& store_copy) {
  fs::create_directories(target.parent_path());
  switch (t) {
    case Target::Absent:
      break;
    case Target::DanglingLink:
      // Nothing creates "nowhere", so the link exists but leads to no folder.
      fs::create_directory_symlink(target.parent_path() / "nowhere", target);
      break;
    case Target::ManagedLink:
      fs::create_directory_symlink(store_copy, target);
      break;
    case Target::SameCopy:
      // A real folder with equal contents, which only its hash shows to be the store copy.
      fs::copy(store_copy, target, fs::copy_options::recursive);
      break;
    case Target::ForeignFolder:
      write_text(target / "SKILL.md", "the user's own skill");
      write_text(target / "mine.txt", "keep me");
      break;
    case Target::File:
      write_text(target, "a file");
      break;
  }
}

// Whether a guarded tool refuses what sits there.
bool refused(AppType app, Target t) {
  // An absent entry, a link to the store copy and an equal copy hold nothing of the user's own, so
  // even guarded tools let them be replaced.
  return is_guarded_tool(app) &&
         (t == Target::DanglingLink || t == Target::ForeignFolder || t == Target::File);
}

// The staged toggle checks the entry of every staged tool (Qoder too) before it moves it aside.
bool refused_on_toggle(AppType app, Target t) {
  return refused(app, t) ||
         (is_staged_tool(app) &&
          (t == Target::DanglingLink || t == Target::ForeignFolder || t == Target::File));
}

// The whole message is fixed, with the tool's display name in front and the skill "demo" that the
// tables use.
std::string refusal_text(AppType app) {
  return fmt::format("{} 中已存在同名但内容不同的 Skill，拒绝覆盖或删除: demo",
                     models::app_type_display_name(app));
}

class SyncTable : public SkillsTest {
 protected:
  // The entry equals the store copy: a link to it, or a folder with the same tree.
  bool holds_store_copy(const fs::path& target, const fs::path& store_copy) {
    // The link test comes first because is_directory follows links. A link is then judged by where
    // it leads, a folder by its contents.
    if (is_dir_link(target)) {
      return fs::equivalent(target, store_copy);
    }
    return fs::is_directory(target) && tree(target) == tree(store_copy);
  }
  // A foreign folder or file that a step replaced or removed is in the skill backups, content
  // and all, and named in the step's report; nothing else is moved aside.
  void expect_kept_in_backup(Target t, AppType app, const fs::path& target,
                             const MovedAside& moved) {
    // Links and equal copies can be made again from the store, so they are replaced without a
    // backup.
    if (t != Target::ForeignFolder && t != Target::File) {
      EXPECT_TRUE(moved.empty());
      return;
    }
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].app, models::app_type_id(app));
    EXPECT_EQ(moved[0].directory, "demo");
    EXPECT_EQ(moved[0].path, target.string());
    // A folder's contents lie directly in "skill", while a single file is kept inside it under its
    // entry name, "demo".
    const fs::path kept = fs::path(moved[0].backup_path) / "skill";
    if (t == Target::File) {
      EXPECT_EQ(tallowby::testing::read_file(kept / "demo"), "a file");
    } else {
      EXPECT_EQ(tallowby::testing::read_file(kept / "mine.txt"), "keep me");
    }
    // The id is the name of the backup's own folder, so either one can be derived from the other.
    EXPECT_EQ(fs::path(moved[0].backup_path).filename().string(), moved[0].backup_id);
  }
  // Clears whatever the last round left. remove_all deletes a link itself and not what it leads
  // to, so the store copy survives, and the error code form keeps an absent entry from throwing.
  void reset(const fs::path& target) {
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::remove(target, ec);
  }
};

TEST_F(SyncTable, SyncingOneSkillMakesTheEntryTheStoreCopyOrRefusesAForeignOne) {
  const fs::path store_copy = make_store_skill("demo");
  for (AppType app : models::kAllAppTypes) {
    const fs::path target = tool_dir(app) / "demo";
    for (auto method : kMethods) {
      set_method(method);
      for (Target t : kTargets) {
        SCOPED_TRACE(fmt::format("{} / {} / {}", models::app_type_id(app),
                                 settings::to_string(method), target_name(t)));
        // Each combination starts from a cleared entry, because the round before left its result
        // there.
        reset(target);
        make_target(t, target, store_copy);
        // A file is compared by its text, anything else by the tree hash or the error text that
        // stands in for it.
        const std::string before =
            t == Target::File ? tallowby::testing::read_file(target) : tree(target);
        MovedAside moved;
        auto st = sync_skill_to_app(env(), "demo", app, &moved);
        // Claude Desktop accepts the call whatever sits there, and the entry is not checked
        // further.
        if (app == AppType::ClaudeDesktop) {
          EXPECT_TRUE(st);
          continue;
        }
        // A refusal must name the tool and the skill and leave the entry with the same contents.
        if (refused(app, t)) {
          ASSERT_FALSE(st);
          EXPECT_EQ(st.error().display(), refusal_text(app));
          EXPECT_EQ(t == Target::File ? tallowby::testing::read_file(target) : tree(target),
                    before);
          continue;
        }
        ASSERT_TRUE(st) << st.error().display();
        EXPECT_TRUE(holds_store_copy(target, store_copy));
        expect_kept_in_backup(t, app, target, moved);
        // A link of either kind does not count as real here, so Auto replaces it with a link.
        const bool real_thing_there =
            t == Target::SameCopy || t == Target::ForeignFolder || t == Target::File;
        // Symlink always ends in a link and Copy never does. Auto links unless a real folder or
        // file was there: over SameCopy it leaves a folder, over DanglingLink a link.
        const bool expect_link = method == settings::SyncMethod::Symlink ||
                                 (method == settings::SyncMethod::Auto && !real_thing_there);
        EXPECT_EQ(is_dir_link(target), expect_link);
      }
    }
  }
}

TEST_F(SyncTable, RemovalTakesManagedEntriesAndRefusesForeignOnesOfGuardedTools) {
  const fs::path store_copy = make_store_skill("demo");
  for (AppType app : models::kAllAppTypes) {
    const fs::path target = tool_dir(app) / "demo";
    for (Target t : kTargets) {
      SCOPED_TRACE(fmt::format("{} / {}", models::app_type_id(app), target_name(t)));
      reset(target);
      make_target(t, target, store_copy);
      MovedAside moved;
      auto st = remove_skill_from_app(env(), "demo", app, {}, &moved);
      if (app == AppType::ClaudeDesktop) {
        EXPECT_TRUE(st);
        // For Claude Desktop removal does nothing, so whatever was placed is still there.
        // exists_or_link also counts a dangling link, which a plain existence check would miss.
        EXPECT_EQ(exists_or_link(target), t != Target::Absent);
        continue;
      }
      if (refused(app, t)) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().display(), refusal_text(app));
        EXPECT_TRUE(exists_or_link(target));
        continue;
      }
      ASSERT_TRUE(st) << st.error().display();
      EXPECT_FALSE(exists_or_link(target));
      // Removing a link must not reach through it into the store.
      EXPECT_TRUE(fs::exists(store_copy / "SKILL.md"));
      expect_kept_in_backup(t, app, target, moved);
    }
  }
}

TEST_F(SyncTable, ToggleChangesEntryAndRowTogetherAndLeavesARefusedEntryAlone) {
  const fs::path store_copy = make_store_skill("demo");
  for (AppType app : models::kAllAppTypes) {
    const fs::path target = tool_dir(app) / "demo";
    const std::string id(models::app_type_id(app));
    for (Target t : kTargets) {
      SCOPED_TRACE(fmt::format("{} / {}", id, target_name(t)));
      reset(target);
      // Saved again with no flags for each target, so a flag set in the round before cannot carry
      // over.
      save_row("demo", {});
      make_target(t, target, store_copy);
      // Where the entry cannot be hashed this is an error text, which still has to be the same
      // after a refusal.
      const std::string before = tree(target);
      auto st = toggle_skill_for_app(env(), "local:demo", app, true);
      // The wider rule applies here, as a staged tool refuses foreign entries on a toggle even
      // where a plain sync would replace them.
      if (refused_on_toggle(app, t)) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().display(), refusal_text(app));
        EXPECT_EQ(tree(target), before);
        // The row must show no flag at all, since a refused toggle may not record what it did not
        // do.
        EXPECT_EQ(row("local:demo")->apps, models::SkillApps{});
        continue;
      }
      ASSERT_TRUE(st) << st.error().display();
      const bool* flag = row("local:demo")->apps.flag(id);
      if (app == AppType::ClaudeDesktop) {
        EXPECT_EQ(flag, nullptr);
        continue;
      }
      if (flag != nullptr) {
        // Pi and Oh My Pi are read from their folders, never stored.
        EXPECT_EQ(*flag, app != AppType::Pi && app != AppType::Omp);
      }
      EXPECT_TRUE(holds_store_copy(target, store_copy));
      // No staging folder is left behind.
      for (const auto& e : fs::directory_iterator(tool_dir(app))) {
        // Staging folders sit beside the skills in the tool's folder, where the tool could take a
        // leftover for a skill.
        EXPECT_FALSE(e.path().filename().string().starts_with(".tallowby-toggle-"));
      }

      // The entry is now the store copy, so switching off is allowed for guarded tools too,
      // whatever sat there at first.
      ASSERT_TRUE(toggle_skill_for_app(env(), "local:demo", app, false));
      EXPECT_FALSE(exists_or_link(target));
    }
  }
}

TEST_F(SyncTable, AFailingLinkStepIsAnErrorForSymlinkAndACopyForAuto) {
  const fs::path store_copy = make_store_skill("demo");
  // Stands in for a system that cannot make links. env() hands it to each sync below.
  link_step_ = [](const fs::path&, const fs::path&) -> Status {
    return fail(AppError::message("创建符号链接失败: no links here"));
  };
  const fs::path target = tool_dir(AppType::Codex) / "demo";
  // Codex lets a foreign folder be replaced, so the sync gets as far as the link step instead of
  // being refused.
  make_target(Target::ForeignFolder, target, store_copy);

  set_method(settings::SyncMethod::Symlink);
  auto st = sync_skill_to_app(env(), "demo", AppType::Codex);
  ASSERT_FALSE(st);
  // With the Symlink method the error of the link step is passed on unchanged, and no copy is
  // tried.
  EXPECT_EQ(st.error().display(), "创建符号链接失败: no links here");
  EXPECT_FALSE(exists_or_link(target));  // the symlink method removed it first

  set_method(settings::SyncMethod::Auto);
  // The failed run left the entry absent, so Auto tries a link first, gets the same error and
  // falls back to a copy.
  ASSERT_TRUE(sync_skill_to_app(env(), "demo", AppType::Codex));
  EXPECT_FALSE(is_dir_link(target));
  EXPECT_EQ(tree(target), tree(store_copy));
}

TEST_F(SyncTable, AStagedToggleWhoseRowVanishedPutsThePreviousEntryBack) {
  const fs::path store_copy = make_store_skill("demo");
  const fs::path target = tool_dir(AppType::Kimi) / "demo";
  // An equal copy passes the check before staging, and being a real folder it can be told from the
  // link that the sync puts in its place.
  make_target(Target::SameCopy, target, store_copy);
  save_row("demo", {});
  // The sync runs, then the row is gone when the flags are stored.
  link_step_ = [this](const fs::path& from, const fs::path& to) -> Status {
    (void)database::dao::delete_skill_row(*db_, "local:demo");
    // The link is really made after the row is deleted, so the toggle has a new entry to undo when
    // storing the flags fails.
    return create_dir_symlink(from, to);
  };
  auto st = toggle_skill_for_app(env(), "local:demo", AppType::Kimi, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "Skill no longer installed: local:demo");
  // A folder and not a link shows that the old entry was moved back, as both would have the same
  // contents.
  EXPECT_FALSE(is_dir_link(target));
  EXPECT_EQ(tree(target), tree(store_copy));
}

TEST_F(SyncTable, AToolFolderThatIsTheStoreIsRefusedAndTheStoreLeftAlone) {
  const fs::path store_copy = make_store_skill("demo");
  // Codex keeps its skills in a folder below its config folder, so with the store's parent as
  // config folder that path is the store itself. Syncing would then replace a skill with itself.
  settings::write_settings()->codex_config_dir = store().parent_path().string();
  const std::string before = tree(store_copy);
  auto st = sync_skill_to_app(env(), "demo", AppType::Codex);
  // Reset before the first ASSERT, which leaves the test on failure. The setting is shared by the
  // process and TearDown does not restore it.
  settings::write_settings()->codex_config_dir = std::nullopt;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            fmt::format("Skill 存储目录不能与 Codex 的 Skills 目录相同: {}", store().string()));
  EXPECT_EQ(tree(store_copy), before);
}

TEST_F(SyncTable, StoreCopyWithoutSkillMdIsNeverSynced) {
  // A folder without SKILL.md is not a skill; copying it would replace the tool's entry with
  // nothing useful.
  fs::create_directories(store() / "empty");
  auto st = sync_skill_to_app(env(), "empty", AppType::Claude);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            fmt::format("Skill 源目录缺少 SKILL.md，拒绝同步以避免覆盖目标目录: {}",
                        (store() / "empty").string()));
  // A folder that is not in the store at all has its own message, apart from the one for a missing
  // SKILL.md.
  EXPECT_EQ(sync_skill_to_app(env(), "missing", AppType::Claude).error().display(),
            "Skill 不存在于 SSOT: missing");
}

// Enabling a skill for Qoder also takes it out of the disabled markers in Qoder's settings.json;
// settings whose skill sections are malformed refuse the toggle before any file or row changes.
class QoderToggle : public SkillsTest {
 protected:
  fs::path settings_file() { return tools::qoder::qoder_settings_path(false); }
  // Reads the raw bytes, so that a refused toggle can be shown to have left the file exactly as
  // written.
  std::string settings_text() {
    std::ifstream in(settings_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Unset for the test, so that a value from the developer's machine cannot lead the settings path
  // out of the temporary home.
  tallowby::testing::ScopedEnv config_dir_{"QODER_CONFIG_DIR", std::nullopt};
};

TEST_F(QoderToggle, EnablingClearsTheSkillsDisabledMarkersAndKeepsTheRest) {
  make_store_skill("demo");
  save_row("demo", {});
  // The skill is disabled in both places, next to other entries, a model setting and a comment
  // that the edit has to leave alone.
  write_text(settings_file(),
             "{\n"
             "  // chosen by hand\n"
             "  \"model\": {\"name\": \"auto\"},\n"
             "  \"skills\": {\"disabled\": [\"demo\", \"other\"]},\n"
             "  \"skillOverrides\": {\"demo\": \"off\", \"keep\": \"off\", \"x\": \"on\"}\n"
             "}\n");
  ASSERT_TRUE(toggle_skill_for_app(env(), "local:demo", AppType::Qoder, true));
  const std::string text = settings_text();
  EXPECT_NE(text.find("// chosen by hand"), std::string::npos) << text;
  std::string plain = text;
  // The comment is cut out before the text goes to json::parse. The search includes its
  // indentation and line end, and erase throws if that exact line is gone, so the layout of the
  // line is checked as well.
  plain.erase(plain.find("  // chosen by hand\n"),
              std::string_view("  // chosen by hand\n").size());
  const json::Value value = *json::parse(plain);
  EXPECT_EQ(value["skills"]["disabled"], *json::parse(R"(["other"])"));
  // Only the entry for demo goes. "keep" stays off and "x" stays on, so other skills' overrides
  // are not touched.
  EXPECT_EQ(value["skillOverrides"], *json::parse(R"({"keep":"off","x":"on"})"));
  EXPECT_TRUE(row("local:demo")->apps.qoder);
  EXPECT_TRUE(fs::exists(tool_dir(AppType::Qoder) / "demo" / "SKILL.md"));
}

TEST_F(QoderToggle, MalformedSkillSectionsRefuseTheToggleAndChangeNothing) {
  struct Case {
    const char* settings;
    const char* error;
  };
  // Each section must be an object and appear once, and disabled must be an array. The third row
  // is refused for the repeated key although its last value is well formed, since an edit could
  // not tell which of the two counts.
  const Case cases[] = {
      {R"({"skills": []})", "Invalid Qoder skills settings"},
      {R"({"skills": "off"})", "Invalid Qoder skills settings"},
      {R"({"skills": {}, "skills": {"disabled": ["demo"]}})", "Invalid Qoder skills settings"},
      {R"({"skillOverrides": ["demo"]})", "Invalid Qoder skillOverrides settings"},
      {R"({"skillOverrides": {}, "skillOverrides": {}})", "Invalid Qoder skillOverrides settings"},
      {R"({"skills": {"disabled": "demo"}})", "Qoder skills.disabled must be an array"},
  };
  make_store_skill("demo");
  save_row("demo", {});
  // All rows use the same skill and row, which works because no refused toggle changes either.
  for (const Case& c : cases) {
    write_text(settings_file(), c.settings);
    auto toggled = toggle_skill_for_app(env(), "local:demo", AppType::Qoder, true);
    ASSERT_FALSE(toggled) << c.settings;
    EXPECT_EQ(toggled.error().kind, ErrorKind::Config) << c.settings;
    EXPECT_EQ(toggled.error().text, c.error) << c.settings;
    EXPECT_EQ(settings_text(), c.settings);
    EXPECT_FALSE(row("local:demo")->apps.qoder) << c.settings;
    // No entry may appear in the tool's folder, so the settings have to be checked before the sync
    // runs.
    EXPECT_FALSE(fs::exists(tool_dir(AppType::Qoder) / "demo")) << c.settings;
  }
}

}  // namespace
}  // namespace tallowby::services::skills::testing
