// The plugin manager's commands over the bridge: a fake `claude` on PATH answers the installed
// list, a bad id starts nothing, a Codex plugin is switched off in ~/.codex/config.toml, and a
// missing program is reported as not installed.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/json.hpp"
#include "core/scoped_temp_home.hpp"
#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

// Each test puts a small shell script in place of a plugin tool, starts the real program headless
// and compares its bridge replies, often byte for byte, with the expected JSON. The script must be
// executable and its folder on PATH before the start, because a running process does not see later
// changes to the test's environment. Within the first test the steps build on each other: the
// script's log, the Codex config and the script itself are read, changed or removed in turn, so
// their order matters. The second test only reads, with one scripted answer for each listing.
TEST(PluginManagerBridge, ListInstallSwitchAndAMissingProgram) {
  TempDir dir;
  ProgramEnv env = private_program_env(dir.path());
  fs::create_directories(env.app_dir());
  const fs::path bin = dir.path() / "bin";
  const fs::path log = dir.path() / "claude.log";
  fs::create_directories(bin);
  {
    // The stream is a temporary, so the script is closed at the end of this statement; Linux
    // refuses to execute a file that is still open for writing. Each run appends its arguments to
    // the log, which later shows whether the tool was started. The plain line before the JSON
    // makes the program find the answer among other output.
    std::ofstream(bin / "claude")
        << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\n"
        << "echo 'Checking plugins...'\n"
        << R"(echo '{"installed":[{"id":"fmt@acme","version":"1.0","enabled":true,"scope":"user"}]}')"
        << "\n";
  }
  ::chmod((bin / "claude").c_str(), 0755);
  // The script's folder comes first so it wins over an installed `claude`, while /usr/bin and /bin
  // stay reachable for what the program and the script need.
  tallowby::testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  std::unique_ptr<Program> main;
  auto b = start_headless(main, env, dir.path(), "main", kWait);
  ASSERT_TRUE(b.has_value()) << main->stderr_text();
  auto call = [&](const std::string& command, const json::Value& body) {
    return invoke(*b, command, json::dump_compact(body));
  };

  // Every key of a plugin record is written, in its order, an unset one as null.
  auto listed = call("list_installed_plugins", {{"app", "claude"}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The whole body is compared as text, so key order counts as well as values. The id `fmt@acme`
  // is split at the `@` into name `fmt` and marketplace `acme`; the keys the script does not give
  // come back as null or as fixed flags.
  EXPECT_EQ(listed.body,
            R"([{"id":"fmt@acme","name":"fmt","marketplace":"acme","displayName":null,)"
            R"("version":"1.0","description":null,"category":null,"installed":true,)"
            R"("enabled":true,"scope":"user","projectPath":null,"manageable":true,)"
            R"("removable":true,"installable":true,"installedId":null,"catalogId":null,)"
            R"("installPath":null,"updatedAt":null}])");

  // A few rounds of the commands whose bodies carry the caller's strings: a body that reached its
  // worker through memory of the caller's frame took the program down within them.
  fs::remove(log);
  // The log was removed just before, so if it exists after the loop, one of these calls started
  // `claude`.
  for (int round = 0; round < 6; ++round) {
    auto bad = call("install_plugin", {{"app", "claude"}, {"id", "no-marketplace"}});
    ASSERT_EQ(bad.status, 400) << "round " << round;
    EXPECT_NE(bad.body.find("Invalid plugin id: no-marketplace"), std::string::npos) << bad.body;

    // Rounds 0, 2 and 4 switch the plugin off and rounds 1, 3 and 5 switch it on. Each call
    // therefore differs from the state before it, which is why `changed` must be true every time,
    // even in round 0, when the plugin has no entry yet.
    const bool enabled = round % 2 == 1;
    auto set = call("set_plugin_enabled", {{"app", "codex"}, {"id", "a@b"}, {"enabled", enabled}});
    ASSERT_EQ(set.status, 200) << "round " << round << ": " << set.body;
    EXPECT_EQ(json::parse(set.body).value()["changed"], true) << "round " << round;
  }
  EXPECT_FALSE(fs::exists(log));
  // Round 5 left the plugin on, so this call is a real change again and leaves `enabled = false`
  // for the check of the file. With an odd number of rounds it would repeat the last state.
  auto off = call("set_plugin_enabled", {{"app", "codex"}, {"id", "a@b"}, {"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(json::parse(off.body).value()["changed"], true);
  const std::string config = read_file(env.home / ".codex" / "config.toml");
  // The id stands in quotes because `@` is not allowed in a bare TOML key. The match also needs
  // `enabled` to be the first line under its heading.
  EXPECT_NE(config.find("[plugins.\"a@b\"]\nenabled = false"), std::string::npos) << config;

  // The program keeps running with the same PATH, so it must notice that the tool has gone since
  // the first listing. The check needs a machine without a `claude` in /usr/bin or /bin.
  fs::remove(bin / "claude");
  auto missing = call("list_installed_plugins", {{"app", "claude"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("PLUGIN_CLI_NOT_INSTALLED"), std::string::npos) << missing.body;

  // An `app` outside the seven names is refused by the argument reader, naming the command and
  // the key, before anything runs.
  for (const char* app : {"nope", "grok", "Claude", " claude"}) {
    for (const char* command : {"list_installed_plugins", "list_plugin_marketplaces"}) {
      // The names are matched exactly: `grok` is not taken as short for `grokbuild`, and neither
      // capitals nor a leading space are forgiven.
      auto unknown = call(command, {{"app", app}});
      EXPECT_EQ(unknown.status, 400);
      EXPECT_EQ(unknown.body,
                json::dump_compact(fmt::format(
                    "invalid args `app` for command `{}`: unknown variant `{}`, expected one of "
                    "`claude`, `codex`, `grokbuild`, `mcode`, `openclaw`, `pi`, `agy`",
                    command, app)));
    }
  }
}

// OpenClaw's two listings, as its own program answers them, reach the interface as the records
// it reads from them: nothing added, nothing merged.
TEST(PluginManagerBridge, OpenclawListingsAreItsOwnAnswersRead) {
  TempDir dir;
  ProgramEnv env = private_program_env(dir.path());
  fs::create_directories(env.app_dir());
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  {
    // The script compares all its arguments as one string and exits with 2 on anything else, so a
    // changed command line fails the test instead of getting a plausible answer. The data covers a
    // full record, a sparse one and one without an id.
    std::ofstream(bin / "openclaw")
        << "#!/bin/sh\necho 'OpenClaw starting'\ncase \"$*\" in\n"
        << "  'plugins list --json') echo '"
        << R"({"plugins":[{"id":"p1","name":"Nice Plugin","version":"2.0","description":"d",)"
        << R"("enabled":true,"origin":"global","rootDir":"/x/p1","extra":1},)"
        << R"({"id":"p2","name":"p2","origin":"workspace"},{"name":"no id"}]})"
        << "' ;;\n"
        << "  'plugins marketplace entries --json') echo '"
        << R"({"entries":[{"id":"acme/tools","label":"Tools","version":"1","description":"x"},)"
        << R"({"id":"solo"}]})"
        << "' ;;\n  *) exit 2 ;;\nesac\n";
  }
  ::chmod((bin / "openclaw").c_str(), 0755);
  tallowby::testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  std::unique_ptr<Program> main;
  auto b = start_headless(main, env, dir.path(), "main", kWait);
  ASSERT_TRUE(b.has_value()) << main->stderr_text();
  const auto call = [&](const std::string& command) {
    return invoke(*b, command, json::dump_compact(json::Value{{"app", "openclaw"}}));
  };
  // The run of keys that all four expected records share; it stops right after `"removable":` so
  // that each record can add its own value.
  const std::string tail =
      R"("scope":null,"projectPath":null,"manageable":true,"removable":)";
  auto installed = call("list_installed_plugins");
  ASSERT_EQ(installed.status, 200) << installed.body;
  // The id becomes the name, and the tool's own name is shown as displayName only where it
  // differs: `p1` gets "Nice Plugin", `p2` gets null. A missing `enabled` reads as false,
  // `rootDir` becomes installPath, and the workspace plugin is not removable. The unknown key
  // `extra` and the entry without an id are dropped.
  EXPECT_EQ(installed.body,
            R"([{"id":"p1","name":"p1","marketplace":"","displayName":"Nice Plugin",)"
            R"("version":"2.0","description":"d","category":null,"installed":true,)"
            R"("enabled":true,)" + tail +
                R"(true,"installable":true,"installedId":null,"catalogId":null,)"
                R"("installPath":"/x/p1","updatedAt":null},)"
                R"({"id":"p2","name":"p2","marketplace":"","displayName":null,"version":null,)"
                R"("description":null,"category":null,"installed":true,"enabled":false,)" +
                tail +
                R"(false,"installable":true,"installedId":null,"catalogId":null,)"
                R"("installPath":null,"updatedAt":null}])");
  auto catalog = call("list_plugin_catalog");
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  // For `acme/tools` the part after the slash gives both the name and the installedId; `solo` has
  // no slash, so its whole id is the name and installedId stays null. The label becomes
  // displayName, while the entry's description is not carried over.
  EXPECT_EQ(catalog.body,
            R"([{"id":"acme/tools","name":"tools","marketplace":"clawhub","displayName":"Tools",)"
            R"("version":"1","description":null,"category":null,"installed":false,)"
            R"("enabled":false,)" + tail +
                R"(true,"installable":true,"installedId":"tools","catalogId":null,)"
                R"("installPath":null,"updatedAt":null},)"
                R"({"id":"solo","name":"solo","marketplace":"clawhub","displayName":null,)"
                R"("version":null,"description":null,"category":null,"installed":false,)"
                R"("enabled":false,)" + tail +
                R"(true,"installable":true,"installedId":null,"catalogId":null,)"
                R"("installPath":null,"updatedAt":null}])");
}

}  // namespace
}  // namespace tallowby::e2e
