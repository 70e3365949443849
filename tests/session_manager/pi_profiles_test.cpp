/*
 * Checks how the Pi and Oh My Pi session folders are found and which files in them count as
 * sessions. Discovery looks at the session variable, for Pi also at settings.json, and falls back
 * to a default folder. It ends as available, as needing a project, or as unavailable with a
 * reason, and the profile functions and the registry turn that into paths, empty lists or error
 * texts. Tests change the variable or the settings between lookups, so the answers must follow the
 * current state.
 */
#include "session_manager/providers/pi_profiles.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_manager/registry.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::session_manager::providers {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::ScopedEnv;

// The guards are members, so the variables are cleared before a test body runs and discovery
// starts from the test home.
class PiProfilesTest : public tools::testing::ToolHomeTest {
 protected:
  fs::path pi_agent() const { return home() / ".pi" / "agent"; }
  fs::path omp_agent() const { return home() / ".omp" / "agent"; }
  void pi_settings(std::string_view json_text) const {
    write(pi_agent() / "settings.json", json_text);
  }
  // emplace destroys the old guard before it builds the new one, so two guards for this variable
  // do not overlap. nullopt unsets the variable, which is a different input from an empty string.
  void set_session_env(std::optional<std::string> value) {
    session_env_.emplace("PI_CODING_AGENT_SESSION_DIR", std::move(value));
  }

 private:
  std::optional<ScopedEnv> session_env_{std::in_place, "PI_CODING_AGENT_SESSION_DIR", std::nullopt};
  ScopedEnv agent_env_{"PI_CODING_AGENT_DIR", std::nullopt};
  ScopedEnv config_env_{"PI_CONFIG_DIR", std::nullopt};
  ScopedEnv omp_profile_{"OMP_PROFILE", std::nullopt};
  ScopedEnv pi_profile_{"PI_PROFILE", std::nullopt};
};

// The status JSON of an available folder has neither root nor layout, so both are appended after a
// space.
std::string describe(const PiSessionDiscovery& d) {
  return json::dump_compact(pi_session_discovery_status(d)) +
         (std::holds_alternative<PiSessionAvailable>(d)
              ? " " + std::get<PiSessionAvailable>(d).root.string() +
                    (std::get<PiSessionAvailable>(d).default_layout ? " default" : " configured")
              : "");
}

TEST_F(PiProfilesTest, PiDiscoveryFromVariableSettingsAndDefault) {
  fs::create_directories(home() / "pi-sessions");
  fs::create_directories(home() / "configured");
  write(home() / "a-file", "x");
  fs::create_directory_symlink(home() / "configured", home() / "link-to-dir");
  const std::string h = home().string();
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> settings;  // settings.json text
    // Where the text itself holds a closing parenthesis followed by a quote, the raw string needs
    // the x delimiter, since that pair would end a plain one.
    std::string want;
  };
  // The variable wins over the settings, even when it is relative and the settings name a usable
  // folder. An empty value in either place counts as unset. A leading ~ is expanded to the home,
  // while a link is reported as configured and not by its target. Relative paths keep their
  // configured text and wait for a project.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt,
       R"({"status":"available"} )" + (pi_agent() / "sessions").string() + " default"},
      {"", R"({"sessionDir":"~"})", R"({"status":"available"} )" + h + " configured"},
      {"~/pi-sessions", std::nullopt,
       R"({"status":"available"} )" + (home() / "pi-sessions").string() + " configured"},
      {std::nullopt, R"({"sessionDir":"~/configured"})",
       R"({"status":"available"} )" + (home() / "configured").string() + " configured"},
      {std::nullopt, R"({"sessionDir":")" + h + R"(/link-to-dir"})",
       R"({"status":"available"} )" + h + "/link-to-dir configured"},
      {std::nullopt, R"({"sessionDir":""})",
       R"({"status":"available"} )" + (pi_agent() / "sessions").string() + " default"},
      {std::nullopt, R"({"sessionDir":"sessions"})",
       R"({"status":"requires_project_context","configuredPath":"sessions"})"},
      {"rel/dir", R"({"sessionDir":"~/configured"})",
       R"({"status":"requires_project_context","configuredPath":"rel/dir"})"},
      {std::nullopt, R"({"sessionDir":")" + h + R"(/a-file"})",
       R"({"status":"unavailable","reason":"Configured Pi session directory from settings is not a directory: )" +
           h + R"(/a-file"})"},
      {h + "/missing", std::nullopt,
       R"({"status":"unavailable","reason":"Configured Pi session directory from environment is unavailable ()" +
           h + R"x(/missing): No such file or directory (os error 2)"})x"},
      {std::nullopt, R"({"sessionDir":7})",
       R"({"status":"unavailable","reason":"配置错误: Pi settings 'sessionDir' must be a string: )" +
           (pi_agent() / "settings.json").string() + R"("})"},
  };
  for (const auto& c : cases) {
    set_session_env(c.env);
    std::error_code ec;
    // A settings file left by the previous case would otherwise answer for a case that has none.
    fs::remove(pi_agent() / "settings.json", ec);
    if (c.settings) {
      pi_settings(*c.settings);
    }
    EXPECT_EQ(describe(pi_session_dir_source()), c.want)
        << c.env.value_or("(unset)") << " / " << c.settings.value_or("(none)");
  }
}

TEST_F(PiProfilesTest, UnreadableConfiguredFolderIsUnavailable) {
  const fs::path closed = home() / "closed";
  fs::create_directories(closed);
  // A folder that may not be listed, as mode 0 makes it for anyone but root.
  const ListDir refuse = [](const fs::path&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  // The folder exists, so validation gets as far as listing it. The refusal comes from the
  // function passed in, which makes the result independent of the rights of the user running the
  // test.
  EXPECT_EQ(
      describe(validate_configured_pi_session_dir(closed.string(), home(), "environment", refuse)),
      R"({"status":"unavailable","reason":"Configured Pi session directory from environment is not readable ()" +
          closed.string() + R"x(): Permission denied (os error 13)"})x");
}

TEST_F(PiProfilesTest, OhMyPiTakesTheVariableAsItIs) {
  // Pi expands this same value. Here ~ stays an ordinary character, so the path is relative and
  // needs a project.
  set_session_env("~/pi-sessions");
  EXPECT_EQ(describe(omp_session_dir_source()),
            R"({"status":"requires_project_context","configuredPath":"~/pi-sessions"})");
  set_session_env("/nowhere/at/all");  // absolute: neither expanded nor checked
  EXPECT_EQ(describe(omp_session_dir_source()),
            R"({"status":"available"} /nowhere/at/all configured)");
  set_session_env("");
  EXPECT_EQ(describe(omp_session_dir_source()),
            R"({"status":"available"} )" + (omp_agent() / "sessions").string() + " default");
}

TEST_F(PiProfilesTest, ProfilesAndTheirLookups) {
  const auto& pi = pi_session_profile();
  const auto& omp = omp_session_profile();
  // Lookups return the address of the shared profile object. Ids are matched with case, so "Pi"
  // finds nothing.
  EXPECT_EQ(find_pi_session_profile("pi"), &pi);
  EXPECT_EQ(find_pi_session_profile("omp"), &omp);
  EXPECT_EQ(find_pi_session_profile("Pi"), nullptr);
  EXPECT_EQ(pi.display_name, "Pi");
  EXPECT_EQ(omp.display_name, "Oh My Pi");
  EXPECT_FALSE(pi.accepts_title_entries || pi.normalizes_model_changes);
  EXPECT_TRUE(omp.accepts_title_entries && omp.normalizes_model_changes);

  // Available: the root everywhere.
  auto dir = resolve_pi_session_dir(pi);
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ(*dir, pi_agent() / "sessions");
  EXPECT_EQ(pi_profile_session_roots(pi), std::vector<fs::path>{pi_agent() / "sessions"});
  auto active = pi_active_session_root(pi);
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->default_layout);

  // Per project: the lookup answers nothing, which the resolvers turn into their texts.
  pi_settings(R"({"sessionDir":"sessions"})");
  // Success holding an empty optional: at this level a relative folder is a valid setting and not
  // an error.
  auto lookup = pi.session_dir();
  ASSERT_TRUE(lookup);
  EXPECT_EQ(*lookup, std::nullopt);
  EXPECT_EQ(resolve_pi_session_dir(pi).error().display(),
            "Relative Pi session directory cannot be globally resolved");
  EXPECT_EQ(pi_active_session_root(pi).error().display(),
            "Relative Pi session directory cannot be globally resolved");
  // Listing files has its own text, which quotes the configured value, while asking for the roots
  // gives an empty list without a reason.
  EXPECT_EQ(pi_profile_session_files(pi).error().display(),
            "Pi sessionDir 'sessions' requires a project cwd and cannot be globally enumerated");
  EXPECT_TRUE(pi_profile_session_roots(pi).empty());
  set_session_env("relative");
  EXPECT_EQ(resolve_pi_session_dir(omp).error().display(),
            "Relative Oh My Pi session directory cannot be globally resolved");
  EXPECT_EQ(pi_profile_session_files(omp).error().display(),
            "Oh My Pi sessionDir 'relative' requires a project cwd and cannot be globally "
            "enumerated");

  // Unavailable: the reason passes through unchanged.
  set_session_env(std::nullopt);
  // Takes effect because the variable was cleared just before; while set, it would win.
  pi_settings(R"({"sessionDir":"/does/not/exist"})");
  const std::string reason =
      "Configured Pi session directory from settings is unavailable (/does/not/exist): No such "
      "file or directory (os error 2)";
  EXPECT_EQ(pi.session_dir().error().display(), reason);
  EXPECT_EQ(resolve_pi_session_dir(pi).error().display(), reason);
  EXPECT_EQ(pi_profile_session_files(pi).error().display(), reason);
  EXPECT_TRUE(pi_profile_session_roots(pi).empty());
}

TEST_F(PiProfilesTest, SessionFilesOfBothLayouts) {
  const fs::path root = pi_agent() / "sessions";
  // In the default layout sessions lie one folder down. p/s1.jsonl is listed, and so are files
  // under p/s1, the folder that shares its name, except those in subagent-artifacts. p/sub has no
  // sub.jsonl beside it and is skipped, as are a.jsonl in the root, the upper-case extension and
  // the link.
  for (const char* f : {"a.jsonl", "p/s1.jsonl", "p/s1/x.jsonl", "p/s1/deep/z.jsonl",
                        "p/s1/subagent-artifacts/y.jsonl", "p/sub/b.jsonl", "p/C.JSONL",
                        "p/notes.txt", "q/s2.jsonl"}) {
    write(root / f, "{}\n");
  }
  fs::create_symlink(root / "q" / "s2.jsonl", root / "p" / "link.jsonl");
  auto files = pi_profile_session_files(pi_session_profile());
  ASSERT_TRUE(files) << files.error().display();
  // The order is by path component: s1 comes before s1.jsonl, so the folder's files precede it. As
  // plain strings the dot would sort before the slash and reverse that.
  EXPECT_EQ(*files, (std::vector<fs::path>{root / "p/s1/deep/z.jsonl", root / "p/s1/x.jsonl",
                                           root / "p/s1.jsonl", root / "q/s2.jsonl"}));

  // A configured folder holds its sessions directly.
  const fs::path flat = home() / "flat";
  // The reverse of the default layout: a file directly in the folder counts, and one a level down
  // does not.
  write(flat / "one.jsonl", "{}\n");
  write(flat / "proj" / "two.jsonl", "{}\n");
  set_session_env(flat.string());
  files = pi_profile_session_files(pi_session_profile());
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(*files, std::vector<fs::path>{flat / "one.jsonl"});

  // A missing default folder lists nothing.
  set_session_env(std::nullopt);
  fs::remove_all(root);
  // Success with no files, whereas a missing configured folder is an error.
  files = pi_profile_session_files(pi_session_profile());
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

TEST_F(PiProfilesTest, RegistryRootsFollowDiscovery) {
  SessionRegistry registry(default_provider_table([h = home()] { return SessionDirs{h, {}, {}}; }));
  auto pi = registry.resolve_session_source("pi");
  ASSERT_TRUE(pi);
  EXPECT_EQ(*pi, std::vector<fs::path>{pi_agent() / "sessions"});
  auto omp = registry.resolve_session_source("omp");
  ASSERT_TRUE(omp);
  EXPECT_EQ(*omp, std::vector<fs::path>{omp_agent() / "sessions"});
  // Written after the registry has already answered once, so roots must be looked up again on the
  // next call. A folder that needs a project gives an empty list, not an error.
  pi_settings(R"({"sessionDir":"sessions"})");
  pi = registry.resolve_session_source("pi");
  ASSERT_TRUE(pi);
  EXPECT_TRUE(pi->empty());
}

}  // namespace
}  // namespace tallowby::session_manager::providers
