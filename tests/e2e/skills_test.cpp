// Skills driven over the real program's bridge in a temp home: a zip installed for Claude Code
// (a link in ~/.claude/skills into the store), enabled for Codex, uninstalled with a backup,
// listed and restored from that backup, and the installed list reading Pi from its folder; a
// tool's skill folder holding a FIFO is refused by name on import and leaves no half copy.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

// Each test drives skill commands through the HTTP bridge of a headless program that SetUp starts
// in a fresh temp home, then compares the reply with what is on disk. Commands expected to succeed
// go through call_ok, while expected refusals call invoke directly so that the status and error
// text can be checked. Files and zips are put in place by the helpers at the top, outside the
// program, as a user or another tool would do it. Within a test the steps share one program and
// one home, so their order matters: later checks rely on the links, store folders and backups left
// by earlier commands.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Packs one entry into a new archive. The folder part of the entry name matters: "demo/SKILL.md"
// is what puts the skill in a folder called demo. A failed ASSERT returns from this helper alone
// and the caller carries on, although the test is already marked as failed.
void build_zip(const fs::path& path, const std::string& name, const std::string& data) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  // The final 0 tells libzip not to free the buffer, so it stays the caller's. libzip reads it as
  // late as zip_close, so data must live until then; a temporary string made for the call does,
  // because it lasts until build_zip has returned.
  zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
  ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  // The archive is written to disk here, so a bad path or a failed write can first show up at this
  // call.
  ASSERT_EQ(zip_close(z), 0);
}

class SkillsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.home);
    fs::create_directories(env_.runtime_dir);
    // Replacing the mode gives exactly 0700 whatever the umask was when the folder was created.
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    auto b = start_headless(main_, env_, home_.path(), "main", kWait);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an unset
    // bridge_.
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }
  // Posts the body as compact JSON and returns the parsed reply. A wrong status is recorded
  // without stopping the test, and a reply that is not JSON comes back as a null value, so callers
  // assert on size or keys before they index into the result.
  json::Value call_ok(const std::string& command, const json::Value& body) {
    const HttpReply r = invoke(bridge_, command, json::dump_compact(body));
    EXPECT_EQ(r.status, 200) << command << ": " << r.body;
    auto v = json::parse(r.body);
    return v ? *v : json::Value();
  }

  // Members are destroyed in reverse order, so main_ goes first and the temp home is still there
  // while the Program object is torn down. Keep home_ above main_.
  TempDir home_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(SkillsBridge, AFifoInAToolsSkillFolderIsRefusedOnImportAndLeavesNoHalfCopy) {
  const fs::path folder = env_.home / ".claude/skills/hedge";
  write(folder / "SKILL.md", "---\nname: hedge\ndescription: Trims hedges\n---\nbody\n");
  write(folder / "notes.md", "notes");
  // Opening a FIFO for reading blocks until a writer appears, so an import that simply opened each
  // file could hang here. The two ordinary files beside it give the import something it might have
  // copied before reaching the pipe.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  const fs::path stored = env_.app_dir() / "skills" / "hedge";
  // The extra brace level makes "imports" an array holding one object with the directory and its
  // apps. The text is kept in a variable because the same request is sent twice.
  const std::string import =
      json::dump_compact({{"imports", {{{"directory", "hedge"}, {"apps", {{"claude", true}}}}}}});

  const HttpReply refused = invoke(bridge_, "import_skills_from_apps", import);
  EXPECT_EQ(refused.status, 400);
  // The body is a JSON string, so the expected text includes its surrounding quotes.
  EXPECT_EQ(refused.body, "\"" + (folder / "pipe").string() +
                              " is not a regular file (FIFO); nothing was changed\"");
  EXPECT_FALSE(fs::exists(stored)) << "a half copy was left in the store";

  // Without the FIFO the same import takes the whole folder.
  fs::remove(folder / "pipe");
  // Sending the identical request again also shows that the refusal left nothing behind that
  // blocks a later import.
  const HttpReply imported = invoke(bridge_, "import_skills_from_apps", import);
  EXPECT_EQ(imported.status, 200) << imported.body;
  EXPECT_TRUE(fs::exists(stored / "SKILL.md"));
  EXPECT_TRUE(fs::exists(stored / "notes.md"));
}

TEST_F(SkillsBridge, ZipInstallToggleUninstallBackupAndRestore) {
  const fs::path zip = home_.path() / "demo.zip";
  build_zip(zip, "demo/SKILL.md", "---\nname: demo\ndescription: a demo skill\n---\nbody");
  const fs::path store_copy = env_.app_dir() / "skills" / "demo";
  const fs::path claude = env_.home / ".claude" / "skills" / "demo";

  const json::Value installed =
      call_ok("install_skills_from_zip", {{"filePath", zip.string()}, {"currentApp", "claude"}});
  ASSERT_EQ(installed["installed"].size(), 1u) << json::dump_compact(installed);
  EXPECT_EQ(installed["installed"][0]["id"], "local:demo");
  // is_symlink looks at the link itself and equivalent follows it, so together they prove a link
  // that resolves to the store folder and not a second copy.
  ASSERT_TRUE(fs::is_symlink(claude));
  EXPECT_TRUE(fs::equivalent(claude, store_copy));

  call_ok("toggle_skill_app", {{"id", "local:demo"}, {"app", "codex"}, {"enabled", true}});
  EXPECT_TRUE(fs::exists(env_.home / ".codex" / "skills" / "demo" / "SKILL.md"));
  const HttpReply bad_app =
      invoke(bridge_, "toggle_skill_app", R"({"id":"local:demo","app":"nope","enabled":true})");
  EXPECT_EQ(bad_app.status, 400);

  // No command turns the skill on for Pi; the file alone has to make apps.pi true. The list must
  // still hold one entry, so Pi's folder is matched to the installed skill and not listed as
  // another.
  write(env_.home / ".pi" / "agent" / "skills" / "demo" / "SKILL.md", "pi's copy");
  const json::Value listed = call_ok("get_installed_skills", json::Value::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["apps"]["pi"], true);
  EXPECT_EQ(listed[0]["apps"]["codex"], true);
  // Pi's folder goes away again so that it plays no part in the uninstall and restore below.
  fs::remove_all(env_.home / ".pi");

  const json::Value removed = call_ok("uninstall_skill_unified", {{"id", "local:demo"}});
  ASSERT_TRUE(removed.contains("backupPath")) << json::dump_compact(removed);
  const fs::path backup = removed["backupPath"].get<std::string>();
  EXPECT_TRUE(fs::exists(backup / "meta.json"));
  EXPECT_TRUE(fs::exists(backup / "skill" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(store_copy));
  // is_symlink is needed here because exists follows links and would also be false for a dangling
  // link left behind.
  EXPECT_FALSE(fs::is_symlink(claude));
  EXPECT_FALSE(fs::exists(env_.home / ".codex" / "skills" / "demo"));

  const json::Value backups = call_ok("get_skill_backups", json::Value::object());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]["skill"]["id"], "local:demo");
  const std::string id = backups[0]["backupId"].get<std::string>();
  // Joined to a folder path, "." names that folder itself, so it must not pass as a backup id. The
  // meta.json check below confirms that the real backup survived the refused call.
  const HttpReply dot = invoke(bridge_, "delete_skill_backup", R"({"backupId":"."})");
  EXPECT_EQ(dot.status, 400);
  EXPECT_EQ(dot.body, R"("Invalid backup id: .")");
  EXPECT_TRUE(fs::exists(backup / "meta.json"));
  // A backup that is not there: the error's own message, without the system's reason under it.
  const fs::path gone = env_.app_dir() / "skill-backups" / "gone-1";
  const HttpReply missing = invoke(bridge_, "delete_skill_backup", R"({"backupId":"gone-1"})");
  EXPECT_EQ(missing.status, 400);
  // Building the expected text with dump_compact gives it the quoting of a JSON string, as in the
  // reply.
  EXPECT_EQ(missing.body, json::dump_compact("failed to access " + gone.string()));
  const HttpReply unread = invoke(bridge_, "restore_skill_backup",
                                  R"({"backupId":"gone-1","currentApp":"claude"})");
  EXPECT_EQ(unread.status, 400);
  EXPECT_EQ(unread.body, json::dump_compact("failed to read " + (gone / "meta.json").string()));

  // Restoring turns the skill on for the app named in currentApp. Codex was on before the
  // uninstall and still comes back off, so the earlier set of apps is not brought back.
  const json::Value restored =
      call_ok("restore_skill_backup", {{"backupId", id}, {"currentApp", "claude"}});
  EXPECT_EQ(restored["id"], "local:demo");
  EXPECT_EQ(restored["apps"]["claude"], true);
  EXPECT_EQ(restored["apps"]["codex"], false);
  EXPECT_TRUE(fs::is_symlink(claude));
  EXPECT_TRUE(fs::exists(store_copy / "SKILL.md"));

  const json::Value dir = call_ok("get_tallowby_skills_dir", json::Value::object());
  EXPECT_EQ(dir, (env_.app_dir() / "skills").string());

  // Arguments refused before any work, and the store move to where the store already is.
  EXPECT_EQ(invoke(bridge_, "migrate_skill_storage", R"({"target":"Unified"})").status, 400);
  EXPECT_EQ(call_ok("migrate_skill_storage", {{"target", "tallowby"}}),
            json::parse(R"({"migratedCount":0,"skippedCount":0,"errors":[]})").value());
  const HttpReply traversal = invoke(bridge_, "open_skill_dir", R"({"directory":"a/b"})");
  EXPECT_EQ(traversal.status, 400);
  // The message puts the directory in quotes, and the JSON string around it escapes them, hence
  // the backslashes in the raw literal.
  EXPECT_EQ(traversal.body, R"("Invalid skill directory (possible path traversal): \"a/b\"")");
}

TEST_F(SkillsBridge, AProviderSwitchResyncsTheToolsSkillsAndKeepsAUsersOwnFolder) {
  const fs::path claude_skills = env_.home / ".claude" / "skills";
  build_zip(home_.path() / "demo.zip", "demo/SKILL.md", "---\nname: demo\n---\n");
  build_zip(home_.path() / "other.zip", "other/SKILL.md", "---\nname: other\n---\n");
  // demo is installed for Codex and other for Claude, so a resync of Claude's skills has one skill
  // to link and one to leave out.
  call_ok("install_skills_from_zip",
          {{"filePath", (home_.path() / "demo.zip").string()}, {"currentApp", "codex"}});
  call_ok("install_skills_from_zip",
          {{"filePath", (home_.path() / "other.zip").string()}, {"currentApp", "claude"}});
  // The user's own folder under the name of a skill that is off for Claude, and a link of ours
  // that went missing.
  write(claude_skills / "demo" / "SKILL.md", "the user's own demo");
  // fs::remove deletes the link itself and not the store folder it points to, so the resync has
  // something to link to again.
  fs::remove(claude_skills / "other");

  const json::Value card{{"id", "p1"},
                         {"name", "Relay"},
                         {"settingsConfig",
                          {{"env",
                            {{"ANTHROPIC_BASE_URL", "https://relay.example"},
                             {"ANTHROPIC_AUTH_TOKEN", "sk-relay"}}}}}};
  call_ok("add_provider", {{"app", "claude"}, {"provider", card}, {"addToLive", false}});
  // No skill command follows the removal, so the link checked below has to come from the provider
  // commands.
  call_ok("switch_provider", {{"app", "claude"}, {"id", "p1"}});
  EXPECT_TRUE(fs::is_symlink(claude_skills / "other"));
  EXPECT_EQ(read_file(claude_skills / "demo" / "SKILL.md"), "the user's own demo");
}

}  // namespace
}  // namespace tallowby::e2e
