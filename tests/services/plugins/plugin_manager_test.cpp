// The plugin manager's operations against fake tool programs on PATH (each logs its arguments,
// the folder variable it got and its working folder), the Codex config.toml edits, Pi's list and
// settings, and the npm and Antigravity catalogues served on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "proxy/http_client.hpp"
#include "services/plugins/agy.hpp"
#include "services/plugins/commands.hpp"
#include "services/plugins/lists.hpp"
#include "services/plugins/pi.hpp"
#include "services/provider/loopback_http.hpp"
#include "json_text.hpp"

namespace tallowby::services::plugins {
namespace {

namespace fs = std::filesystem;

// Runs plugin operations for real against shell scripts that stand in for the tools, then checks
// three things: the result returned, the command line logged and the files left behind. The plugin
// fixture puts its scripts at the front of PATH and keeps tool folders, settings and the log under
// one temporary home, so a test first writes its scripts and then calls the operation. Readers of
// tool output are also tested directly with literal text. The catalogue fixture instead runs
// coroutines on its own runtime against loopback servers, whose recorded requests show how paging
// went.
constexpr auto put = &tallowby::testing::put_file;
constexpr auto slurp = &tallowby::testing::read_file;

// The variable each tool gets its folder in.
const char* folder_variable(PluginTool tool) {
  switch (tool) {
    case PluginTool::Claude:
      return "CLAUDE_CONFIG_DIR";
    case PluginTool::Codex:
      return "CODEX_HOME";
    case PluginTool::Grok:
      return "GROK_HOME";
    case PluginTool::Mcode:
      return "MINIMAX_DATA_DIR";
    case PluginTool::Openclaw:
      return "OPENCLAW_STATE_DIR";
    case PluginTool::Pi:
      return "PI_CODING_AGENT_DIR";
    case PluginTool::Agy:
      return "TALLOWBY_AGY_CONFIG_DIR";
  }
  // Reached only for a value outside the listed tools. A tool missing from the switch would get an
  // empty name here, and its script would then contain a bad variable expansion.
  return "";
}

class PluginManager : public ::testing::Test {
 protected:
  PluginManager() {
    const fs::path h = home_.path();
    // All folders lie under the temporary home, but only app_dir is created below. The tool
    // folders stay missing, so a test can see whether an operation made one.
    m_.folders = {.home = h,
                  .claude_dir = h / ".claude",
                  .codex_dir = h / ".codex",
                  .grok_dir = h / ".grok",
                  .mcode_dir = h / ".mcode",
                  .openclaw_dir = h / ".openclaw",
                  .pi_dir = h / ".pi" / "agent",
                  .agy_dir = h / ".gemini"};
    m_.app_dir = h / "app";
    // Publishing succeeds without doing anything, so no operation here fails because of it.
    m_.publish = [](const mode::Path&, std::string_view, const mode::PendingTarget&) {
      return Status{};
    };
    fs::create_directories(m_.app_dir);
  }
  fs::path log() const { return home_.path() / "argv.log"; }
  // A fake program: logs "<name> <args> | <folder variable> | <working folder>", then runs body.
  void tool(PluginTool t, std::string_view body) {
    const std::string name(plugin_tool_program(t));
    const fs::path file = home_.path() / "bin" / name;
    // Doubled braces are literal to fmt, so for Grok the script's first command is: echo "grok $*
    // | ${GROK_HOME} | $(pwd) | $RUST_BACKTRACE", appended to the log. The body comes after it, so
    // a run is logged even when the body fails, and the body's last command sets the exit status.
    put(file, fmt::format("#!/bin/sh\necho \"{} $* | ${{{}}} | $(pwd) | $RUST_BACKTRACE\" >> '{}'\n{}\n",
                          name, folder_variable(t), log().string(), body));
    ::chmod(file.c_str(), 0755);
  }
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    // A log that does not exist fails to open and gives no lines, so an empty result means no fake
    // program ran since the log was last cleared.
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  void clear_log() { fs::remove(log()); }

  // Must stay declared before path_, whose initializer reads it. Members are destroyed in reverse
  // order, so the PATH override also ends before this folder object does.
  tallowby::testing::TempDir home_;
  // The fake bin folder comes first and hides real tools of the same name. The old PATH is kept
  // behind it because the scripts still need programs such as cat, sed, touch and sleep.
  tallowby::testing::ScopedEnv path_{
      "PATH", (home_.path() / "bin").string() + ":" + std::string(std::getenv("PATH"))};
  PluginManagerContext m_;
};

TEST_F(PluginManager, EachToolRunsItsOwnCommandLineWithItsFolder) {
  // The answer follows a progress line, so the reader has to find the JSON in the output. The
  // blanks around "done" test that the message is trimmed.
  tool(PluginTool::Claude, R"(echo 'Working...'; echo '{"outcome":"ok","message":" done "}')");
  tool(PluginTool::Codex, R"(echo '{"message":"added"}')");
  // Here the JSON sits in the middle of a line with text on both sides, and "mc" must still be
  // read from it.
  tool(PluginTool::Mcode, R"(echo 'progress {"message":"mc"} trailing')");
  tool(PluginTool::Grok, "echo fine");
  tool(PluginTool::Openclaw, "echo fine");
  tool(PluginTool::Agy, "echo fine");
  using Op = std::function<ActionResult()>;
  struct Case {
    Op op;
    std::string argv;
    std::optional<std::string> message;
  };
  const auto& m = m_;
  // Each row holds an operation, the start of the log line it must cause and the expected message.
  // Tools that answer in plain text give no message, even though their scripts print "fine".
  const Case cases[] = {
      {[&] { return install_plugin(m, PluginTool::Claude, "fmt@acme"); },
       "claude plugin install fmt@acme --scope user --json", "done"},
      {[&] { return uninstall_plugin(m, PluginTool::Claude, "fmt@acme"); },
       "claude plugin uninstall fmt@acme --scope user --keep-data --json", "done"},
      {[&] { return set_plugin_enabled(m, PluginTool::Claude, "fmt@acme", false); },
       "claude plugin disable fmt@acme --scope user --json", "done"},
      {[&] { return install_plugin(m, PluginTool::Codex, "lint@home"); },
       "codex plugin add lint@home --json", "added"},
      {[&] { return uninstall_plugin(m, PluginTool::Codex, "lint@home"); },
       "codex plugin remove lint@home --json", "added"},
      {[&] { return install_plugin(m, PluginTool::Mcode, "x@y"); },
       "mcode plugin add x@y --json", "mc"},
      {[&] { return set_plugin_enabled(m, PluginTool::Mcode, "x@y", true); },
       "mcode plugin enable x@y --json", "mc"},
      {[&] { return install_plugin(m, PluginTool::Grok, "demo"); },
       "grok plugin install demo --trust", std::nullopt},
      {[&] { return uninstall_plugin(m, PluginTool::Grok, "demo"); },
       "grok plugin uninstall demo --confirm", std::nullopt},
      {[&] { return set_plugin_enabled(m, PluginTool::Grok, "demo", true); },
       "grok plugin enable demo", std::nullopt},
      {[&] { return install_plugin(m, PluginTool::Openclaw, "@scope/pkg"); },
       "openclaw plugins install clawhub:@scope/pkg --accept-capabilities", std::nullopt},
      {[&] { return uninstall_plugin(m, PluginTool::Openclaw, "p1"); },
       "openclaw plugins uninstall p1 --force", std::nullopt},
      {[&] { return set_plugin_enabled(m, PluginTool::Openclaw, "p1", false); },
       "openclaw plugins disable p1", std::nullopt},
      {[&] { return set_plugin_enabled(m, PluginTool::Agy, "-12", false); },
       "agy plugin disable -12 --gemini_dir=" + m.folders.agy_dir.string(), std::nullopt},
  };
  for (const Case& c : cases) {
    // Clearing before each operation lets the line count below prove that it started exactly one
    // program.
    clear_log();
    auto r = c.op();
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(r) << c.argv << ": " << r.error();
    EXPECT_TRUE(r->changed) << c.argv;
    EXPECT_EQ(r->message, c.message) << c.argv;
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u) << c.argv;
    // The separator is part of the prefix, so an unexpected extra argument after the expected ones
    // fails the check too.
    EXPECT_TRUE(lines[0].starts_with(c.argv + " | ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" | 0")) << "RUST_BACKTRACE=0: " << lines[0];
  }
  // Folders: Claude's default folder sets no variable; the others get theirs, which are made
  // and used as working folders.
  clear_log();
  ASSERT_TRUE(install_plugin(m_, PluginTool::Grok, "demo"));
  // The same folder is expected twice: first as the value of the variable, then as the working
  // folder.
  EXPECT_EQ(logged().at(0), fmt::format("grok plugin install demo --trust | {0} | {0} | 0",
                                        m_.folders.grok_dir.string()));
  clear_log();
  ASSERT_TRUE(install_plugin(m_, PluginTool::Claude, "a@b"));
  // An empty variable leaves two blanks between the bars, which is what this looks for.
  EXPECT_TRUE(logged().at(0).find("--json |  | ") != std::string::npos) << logged().at(0);
  clear_log();
  ASSERT_TRUE(set_plugin_enabled(m_, PluginTool::Agy, "p", true));
  // This tool's two folders differ: the flag and the variable name the configuration folder, while
  // the program runs in antigravity-cli below it.
  EXPECT_EQ(logged().at(0),
            fmt::format("agy plugin enable p --gemini_dir={0} | {0} | {1} | 0",
                        m_.folders.agy_dir.string(),
                        (m_.folders.agy_dir / "antigravity-cli").string()));
}

TEST_F(PluginManager, IdsAreCheckedBeforeAnythingRuns) {
  // Each tool gets a working script, so an id that slipped past the check would leave a line in
  // the log instead of failing for want of a program.
  for (PluginTool t : {PluginTool::Claude, PluginTool::Codex, PluginTool::Grok, PluginTool::Mcode,
                       PluginTool::Openclaw, PluginTool::Pi, PluginTool::Agy}) {
    tool(t, "echo '{}'");
  }
  struct Case {
    PluginTool tool;
    std::string id;
    bool accepted;
  };
  // Claude, Codex and Mcode need a name and a marketplace around exactly one "@". Openclaw also
  // takes scoped packages, and Agy takes a leading dash if more follows it. Pi takes package
  // sources, but refuses outer blanks, control characters (the last row holds U+0085 as two UTF-8
  // bytes) and 513 characters.
  const Case cases[] = {
      {PluginTool::Claude, "my-plugin", false},  {PluginTool::Codex, "my-plugin", false},
      {PluginTool::Mcode, "my-plugin", false},   {PluginTool::Grok, "my-plugin", true},
      {PluginTool::Claude, "a@b", true},         {PluginTool::Claude, "a@b@c", false},
      {PluginTool::Claude, "-a@b", false},       {PluginTool::Claude, "a b@c", false},
      {PluginTool::Openclaw, "@scope/pkg", true}, {PluginTool::Grok, "@scope/pkg", false},
      {PluginTool::Openclaw, "@scope/", false},  {PluginTool::Openclaw, "p;rm", false},
      {PluginTool::Agy, "-12", true},            {PluginTool::Grok, "-12", false},
      {PluginTool::Agy, "-", false},             {PluginTool::Agy, "$(x)", false},
      {PluginTool::Pi, "npm:@a/b@1", true},      {PluginTool::Pi, " npm:x", false},
      {PluginTool::Pi, "", false},               {PluginTool::Pi, "a\nb", false},
      {PluginTool::Pi, std::string(513, 'a'), false}, {PluginTool::Pi, "x\xC2\x85y", false},
  };
  for (const Case& c : cases) {
    // The validator returns something that tests true when the id is refused, so the negation
    // gives "accepted".
    EXPECT_EQ(!validate_plugin_id(c.tool, c.id), c.accepted) << plugin_tool_wire(c.tool) << " " << c.id;
    if (!c.accepted) {
      // Install is not in this loop because its rules differ for some tools. For Agy, "-12" passes
      // the general check, yet install refuses it below.
      for (auto run : {&uninstall_plugin, &update_plugin}) {
        auto r = run(m_, c.tool, c.id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Invalid plugin id: " + c.id);
      }
      auto r = set_plugin_enabled(m_, c.tool, c.id, true);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Invalid plugin id: " + c.id);
    }
  }
  // agy installs by "name@marketplace" only.
  EXPECT_EQ(install_plugin(m_, PluginTool::Agy, "-12").error(), "Invalid plugin id: -12");
  EXPECT_EQ(install_plugin(m_, PluginTool::Agy, "solo").error(), "Invalid plugin id: solo");
  // The log was never cleared in this test, so this covers all the calls above. front() is
  // evaluated only on failure, when there is at least one line.
  EXPECT_TRUE(logged().empty()) << logged().front();
}

TEST(PluginOutcome, ReadingsOfAFinishedRun) {
  struct Case {
    // Filled in the order standard output, standard error, whether the exit was successful.
    PluginCliOutput out;
    std::optional<std::string> error;  // none: accepted
  };
  // Has 25 lines so that it passes the line limit: the matching row expects the first 10 and then
  // an ellipsis.
  const std::string many = [] {
    std::string s;
    for (int i = 1; i <= 25; ++i) {
      s += fmt::format("line {}\n", i);
    }
    return s;
  }();
  // A failed exit wins over an "ok" answer, so "boom" is reported. In error text, repeated
  // "Error:" prefixes and warning lines go, leaving "broke". For a Node crash the location and
  // stack lines go, and the version is put in brackets after the error line. The long answer of
  // 302 characters is cut to 200, which is the bracket and 199 ones. Long error text is cut to
  // 800.
  const Case cases[] = {
      {{R"({"outcome":"ok"})", "", true}, std::nullopt},
      {{"banner\n{\"outcome\":\"ok\",\"x\":1}", "", true}, std::nullopt},
      {{R"({"outcome":"ok"})", "boom", false}, "boom"},
      {{R"({"outcome":"pending","shownCommand":{"cmd":"x"}})", "", true},
       "PLUGIN_NEEDS_TERMINAL_CONFIRM"},
      {{R"({"outcome":"failed","message":" nope "})", "", true}, "nope"},
      // A successful exit whose answer reports no outcome says what was expected and quotes the
      // answer, shortened.
      {{R"({"outcome":"failed"})", "", true},
       R"(Unexpected answer: expected a JSON object with "outcome": "ok", got: {"outcome":"failed"})"},
      {{"[]\n", "", true}, R"(Unexpected answer: expected a JSON object with "outcome": "ok", got: [])"},
      {{"", "", true}, R"(Unexpected answer: expected a JSON object with "outcome": "ok", got: (no output))"},
      {{"[" + std::string(300, '1') + "]", "", true},
       R"(Unexpected answer: expected a JSON object with "outcome": "ok", got: [)" +
           std::string(199, '1') + "…"},
      {{"", "", false}, "Command failed"},
      {{"no json", "✘ Error:Error: broke\nWARNING: noise\n", false}, "broke"},
      {{"", "file:///x.js:1\nTypeError: fetch failed\n    at y\n\nNode.js v20.1.0\n", false},
       "TypeError: fetch failed (Node.js v20.1.0)"},
      {{"", many, false},
       "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10…"},
      {{"", std::string(1000, 'x'), false}, std::string(800, 'x') + "…"},
  };
  for (const Case& c : cases) {
    auto r = read_plugin_cli_outcome(c.out);
    if (c.error) {
      ASSERT_FALSE(r) << c.out.stdout_text;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << c.out.stdout_text << r.error();
    }
  }
  // Output without any JSON from a successful run reads as a null value and not as an error, so a
  // caller has to handle null itself.
  EXPECT_EQ(*read_plugin_cli_json({"nothing here", "", true}), json::Value(nullptr));
}

TEST_F(PluginManager, MissingProgramIsNotInstalledBeforeAnyFolderIsMade) {
  {
    // Replaces PATH completely for this block, so a real codex on the machine cannot be found
    // either. The former value is back for the Grok case below.
    tallowby::testing::ScopedEnv path("PATH", (home_.path() / "none").string());
    auto r = install_plugin(m_, PluginTool::Codex, "a@b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "PLUGIN_CLI_NOT_INSTALLED");
    // The program must be looked up before its folder is prepared. Otherwise a mere attempt would
    // leave a configuration folder for a tool the user does not have.
    EXPECT_FALSE(fs::exists(m_.folders.codex_dir));
  }
  // 127 is the shell's exit status for a command that was not found, so it is reported like a
  // program missing from PATH.
  tool(PluginTool::Grok, "exit 127");
  EXPECT_EQ(install_plugin(m_, PluginTool::Grok, "demo").error(), "PLUGIN_CLI_NOT_INSTALLED");
}

TEST(GrokUpdate, VersionPairsDecideElseTheWords) {
  // One differing pair is enough: "1 -> 1" followed by "2 -> 3" is a change, and blanks inside the
  // brackets do not matter. A pair counts only with "->" and at the end of its line. So "1.0 =>
  // 1.0" leaves the decision to "up to date", while the row with "trailing" has no deciding phrase
  // and counts as changed.
  const std::pair<const char*, bool> cases[] = {
      {"Updated demo (1.0.0 -> 1.0.0)\n", false},
      {"Updated demo (1.0.0 -> 1.1.0)\n", true},
      {"a (1 -> 1)\nb ( 2 ->  3 )\n", true},
      {"Everything is UP TO DATE", false},
      {"No Update available", false},
      {"Updated", true},
      {"demo (1.0 => 1.0)\nup to date", false},
      {"demo (1.0 -> 1.0) trailing\n", true},
  };
  for (auto [out, changed] : cases) {
    EXPECT_EQ(grok_update_reported_changes(out), changed) << out;
  }
}

TEST_F(PluginManager, UpdatesReadTheirToolsAnswer) {
  // The Claude script reads this file on each run, so the test changes the answer by rewriting the
  // file and leaves the script alone.
  const fs::path mode = home_.path() / "mode";
  // The raw string needs the "sh" delimiter because the script itself contains a bracket followed
  // by a quote, which would end a plain raw string early.
  tool(PluginTool::Claude, fmt::format(R"sh(case "$(cat '{}')" in
  same) echo '{{"outcome":"ok","updateOutcome":"up_to_date"}}' ;;
  *) echo '{{"outcome":"ok","updateOutcome":"updated","message":"v2"}}' ;;
esac)sh",
                                       mode.string()));
  // The same version on both sides of the arrow makes this "nothing changed", although the line
  // begins with "Updated".
  tool(PluginTool::Grok, R"sh(echo "Updated $3 (1.0 -> 1.0)")sh");
  tool(PluginTool::Openclaw, R"(echo "Skipping $3: already current")");
  put(mode, "same");
  EXPECT_EQ(*update_plugin(m_, PluginTool::Claude, "a@b"), PluginActionResult{.changed = false});
  put(mode, "new");
  EXPECT_EQ(*update_plugin(m_, PluginTool::Claude, "a@b"),
            (PluginActionResult{.changed = true, .message = "v2"}));
  EXPECT_EQ(*update_plugin(m_, PluginTool::Grok, "demo"), PluginActionResult{.changed = false});
  EXPECT_EQ(*update_plugin(m_, PluginTool::Openclaw, "p1"), PluginActionResult{.changed = false});
  clear_log();
  // Refused by the operation itself. The log was cleared just before, so the empty check that
  // follows shows no program was started.
  EXPECT_EQ(update_plugin(m_, PluginTool::Mcode, "a@b").error(),
            "mcode does not support plugin update");
  EXPECT_TRUE(logged().empty());
}

TEST_F(PluginManager, CodexToggleWritesConfigAndAnUpdateKeepsItDisabled) {
  const fs::path config = m_.folders.codex_dir / "config.toml";
  put(config, "model = \"x\"\n");
  auto off = set_plugin_enabled(m_, PluginTool::Codex, "a@b", false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(off->changed);
  // The existing text stays as it was and the new table is appended after a blank line. The key is
  // quoted because TOML does not allow "@" in a bare key.
  EXPECT_EQ(slurp(config), "model = \"x\"\n\n[plugins.\"a@b\"]\nenabled = false\n");
  // Asking for the state the file already holds succeeds but reports no change.
  EXPECT_FALSE(set_plugin_enabled(m_, PluginTool::Codex, "a@b", false)->changed);
  EXPECT_EQ(codex_plugin_enabled_state(slurp(config), "a@b"), false);

  // The tool re-adds the plugin enabled; the update writes the user's choice back.
  tool(PluginTool::Codex, fmt::format(R"(sed -i 's/enabled = false/enabled = true/' '{}'
echo '{{"message":"re-added"}}')",
                                      config.string()));
  auto updated = update_plugin(m_, PluginTool::Codex, "a@b");
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->message, "re-added");
  // The script has just turned the flag to true in this file, so false can only come from a write
  // the update makes after the tool has finished.
  EXPECT_EQ(codex_plugin_enabled_state(slurp(config), "a@b"), false);
  // 30 is the length of the expected text including the separator, so the comparison leaves out
  // the folders that follow.
  EXPECT_EQ(logged().back().substr(0, 30), "codex plugin add a@b --json | ");

  // Enabled by the user while the update runs: it stays enabled.
  const fs::path started = home_.path() / "started";
  // The two files form a handshake: the script creates "started" once it runs, then waits for
  // "go". That holds the update open for as long as the test needs.
  const fs::path go = home_.path() / "go";
  tool(PluginTool::Codex, fmt::format(R"(touch '{}'; while [ ! -f '{}' ]; do sleep 0.05; done
echo '{{}}')",
                                      started.string(), go.string()));
  std::expected<PluginActionResult, std::string> during;
  std::thread update([&] { during = update_plugin(m_, PluginTool::Codex, "a@b"); });
  // Waiting for the script to start makes sure the update has begun with the plugin disabled.
  // Toggling earlier could let it begin with the plugin enabled, and the test would then prove
  // nothing.
  ASSERT_TRUE(tallowby::testing::eventually([&] { return fs::exists(started); }));
  // Must return while the update is still waiting for its tool. If toggling had to wait for the
  // whole update, the two would block each other, since "go" is written only afterwards.
  ASSERT_TRUE(set_plugin_enabled(m_, PluginTool::Codex, "a@b", true));
  put(go, "");
  // The thread writes "during" without a lock, so the result may be read only after the join.
  update.join();
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ(codex_plugin_enabled_state(slurp(config), "a@b"), true);
}

TEST_F(PluginManager, CodexUpdateUpgradesAGitMarketplaceFirst) {
  const fs::path config = m_.folders.codex_dir / "config.toml";
  // One marketplace of each kind: gm comes from git and gets an upgrade before the plugin is
  // added, while lm is local and gets only the add.
  put(config, "[marketplaces.gm]\nsource_type = \"git\"\n[marketplaces.lm]\nsource_type = \"local\"\n");
  tool(PluginTool::Codex, "echo '{}'");
  ASSERT_TRUE(update_plugin(m_, PluginTool::Codex, "p@gm"));
  ASSERT_TRUE(update_plugin(m_, PluginTool::Codex, "p@lm"));
  std::vector<std::string> argv;
  for (const std::string& l : logged()) {
    // Keeps the part before the first separator, which is the program and its arguments.
    argv.push_back(l.substr(0, l.find(" | ")));
  }
  EXPECT_EQ(argv, (std::vector<std::string>{"codex plugin marketplace upgrade gm --json",
                                            "codex plugin add p@gm --json",
                                            "codex plugin add p@lm --json"}));
  // A config that cannot be parsed stops the update with an error. Only the prefix is compared, as
  // the rest is the parser's own wording.
  put(config, "[broken");
  EXPECT_TRUE(update_plugin(m_, PluginTool::Codex, "p@gm").error().starts_with(
      "Failed to parse config.toml: "));
}

TEST_F(PluginManager, Marketplaces) {
  // Refused sources never reach a tool.
  for (const std::string& source : {std::string(513, 'a'), std::string("-x"),
                                    std::string("a b"), std::string("a'b"), std::string("  ")}) {
    // Pi has no marketplaces at all, so getting the source error here shows that the source is
    // checked before the tool's support. The valid "o/r" below then gets the other message.
    auto r = add_plugin_marketplace(m_, PluginTool::Pi, source);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Invalid marketplace source: ")) << r.error();
  }
  EXPECT_EQ(add_plugin_marketplace(m_, PluginTool::Pi, "o/r").error(),
            "pi does not support marketplace management");
  EXPECT_EQ(remove_plugin_marketplace(m_, PluginTool::Claude, "a b").error(),
            "Invalid marketplace name: a b");
  for (PluginTool t : {PluginTool::Pi, PluginTool::Agy}) {
    // These two have nothing to run for a refresh, yet they report a change and do not refuse as
    // Mcode does.
    EXPECT_EQ(*refresh_plugin_marketplaces(m_, t), PluginActionResult{.changed = true});
  }
  EXPECT_EQ(refresh_plugin_marketplaces(m_, PluginTool::Mcode).error(),
            "mcode does not support marketplace refresh");
  EXPECT_TRUE(logged().empty());

  tool(PluginTool::Codex, R"(echo '{"alreadyAdded":true,"marketplaceName":"acme"}')");
  // "alreadyAdded" turns into changed = false, and the marketplace's name becomes the message. The
  // source was given with blanks around it, and the logged command shows it trimmed.
  EXPECT_EQ(*add_plugin_marketplace(m_, PluginTool::Codex, " o/r "),
            (PluginActionResult{.changed = false, .message = "acme"}));
  EXPECT_TRUE(logged().back().starts_with("codex plugin marketplace add o/r --json | "));

  // Two of five marketplaces fail to refresh.
  tool(PluginTool::Claude, R"(if [ "$2" = marketplace ] && [ "$3" = list ]; then
  echo '[{"name":"m1"},{"name":"m2"},{"name":"m3"},{"name":"m4"},{"name":"m5"}]'
elif [ "$4" = m2 ] || [ "$4" = m4 ]; then echo "$4 is gone" >&2; exit 1
else echo '{"outcome":"ok"}'; fi)");
  // One failure does not end the round: m4 is still tried after m2 fails. The errors are joined
  // one per line in list order, each led by its marketplace's name.
  EXPECT_EQ(refresh_plugin_marketplaces(m_, PluginTool::Claude).error(),
            "m2: m2 is gone\nm4: m4 is gone");
  // With no marketplaces the refresh succeeds but has nothing to report as changed.
  tool(PluginTool::Claude, "echo '[]'");
  EXPECT_EQ(*refresh_plugin_marketplaces(m_, PluginTool::Claude),
            PluginActionResult{.changed = false});
}

TEST_F(PluginManager, ListsAndCatalogueCopies) {
  // "vendor/demo" must switch off the plugin listed simply as "demo", so the part after the slash
  // is matched. "other" stands in both lists, and there enabled wins.
  put(m_.folders.grok_dir / "config.toml",
      "[plugins]\ndisabled = [\"vendor/demo\", \"other\"]\nenabled = [\"other\"]\n");
  // Only the first two entries have the status "installed", so they alone make up the installed
  // list. "demo" comes again without a status to test that the catalogue shows it once.
  tool(PluginTool::Grok, R"(echo '[{"name":"demo","status":"installed"},{"name":"other","status":"installed"},{"name":"new"},{"name":"demo"}]')");
  auto grok = list_installed_plugins(m_, PluginTool::Grok);
  ASSERT_TRUE(grok) << grok.error();
  ASSERT_EQ(grok->size(), 2u);
  EXPECT_FALSE((*grok)[0].enabled);
  EXPECT_TRUE((*grok)[1].enabled);
  put(m_.folders.grok_dir / "config.toml", "[plugins\n");
  // A config that cannot be parsed does not fail the list: plugins then count as enabled, even
  // "demo", which was disabled a moment ago.
  EXPECT_TRUE(list_installed_plugins(m_, PluginTool::Grok)->at(0).enabled);
  auto grok_catalog = list_plugin_catalog(m_, PluginTool::Grok);
  ASSERT_TRUE(grok_catalog);
  // The four entries hold three different names, each shown once. "demo" appears as not installed
  // although it is, because a catalogue entry does not carry the installed state.
  ASSERT_EQ(grok_catalog->size(), 3u);
  EXPECT_EQ(grok_catalog->at(0).id, "new");
  EXPECT_EQ(grok_catalog->at(1).id, "demo");
  EXPECT_FALSE(grok_catalog->at(1).installed);

  // Claude: a plain array is the installed list.
  auto [ci, ca] = read_cli_plugin_lists(PluginTool::Claude, parse_json(R"([{"id":"a@m"}])"), "");
  EXPECT_EQ(ci.size(), 1u);
  EXPECT_TRUE(ca.empty());
  auto [ci2, ca2] = read_cli_plugin_lists(
      PluginTool::Claude,
      parse_json(R"({"installed":[{"id":"a@m","scope":"project","projectPath":"/p"}],
             "available":[{"pluginId":"a@m","description":"A"},{"pluginId":"b@m","displayName":"B"}]})"),
      "");
  ASSERT_EQ(ci2.size(), 1u);
  // The installed entry had no description, so it takes the one from the available entry with the
  // same id. That available entry is then dropped, which leaves only b@m in the second list.
  EXPECT_EQ(ci2[0].description, "A");
  // A plugin installed for a project, not for the user, can be neither toggled nor removed from
  // here.
  EXPECT_FALSE(ci2[0].manageable || ci2[0].removable);
  ASSERT_EQ(ca2.size(), 1u);
  EXPECT_EQ(ca2[0].id, "b@m");
  EXPECT_EQ(ca2[0].display_name, std::nullopt);

  // Codex: installed and available once, as a catalogue copy.
  tool(PluginTool::Codex, R"(echo 'Loading'; echo '{"installed":[{"pluginId":"a@m","installed":true,"enabled":true}],"available":[{"pluginId":"a@m","installed":true},{"pluginId":"b@m"},{"pluginId":"b@m"}]}')");
  auto codex = list_plugin_catalog(m_, PluginTool::Codex);
  ASSERT_TRUE(codex) << codex.error();
  // b@m is listed twice and kept once. a@m is in both lists and also appears once, after b@m, with
  // its installed and enabled flags cleared.
  ASSERT_EQ(codex->size(), 2u);
  EXPECT_EQ(codex->at(0).id, "b@m");
  EXPECT_EQ(codex->at(1).id, "a@m");
  EXPECT_FALSE(codex->at(1).installed || codex->at(1).enabled);
  EXPECT_TRUE(logged().back().starts_with("codex plugin list --available --json | "));
  tool(PluginTool::Codex, "echo 'nothing'");
  // Output without JSON is an error for a list, unlike the null that read_plugin_cli_json gives.
  EXPECT_EQ(list_installed_plugins(m_, PluginTool::Codex).error(),
            "Unexpected output from `codex plugin list --json`");
  EXPECT_EQ(list_cli_plugins(m_, PluginTool::Pi, true).error(),
            "pi does not support plugin list --available");
}

// ---- Pi ---------------------------------------------------------------------------------------

TEST(PiPackages, SourceKindsAndDisplayNames) {
  struct Case {
    const char* source;
    PiPackageSourceKind kind;
    const char* name;
    bool passable;
  };
  // The kind is found without regard to outer blanks or letter case, but passing a source on the
  // command line is stricter: blanks, quotes, a leading dash and the bare word "self" are refused.
  // That is why " NPM:plain@2 " is an npm source and still not passable.
  const Case cases[] = {
      {"npm:@scope/pkg@1.2.0", PiPackageSourceKind::Npm, "@scope/pkg", true},
      {" NPM:plain@2 ", PiPackageSourceKind::Npm, "NPM:plain@2", false},
      {"npm:plain@2", PiPackageSourceKind::Npm, "plain", true},
      {"git:github.com/o/repo.git@v1", PiPackageSourceKind::Git, "repo", true},
      {"https://github.com/o/tools/", PiPackageSourceKind::Git, "tools", true},
      {"/home/dev/my pkg", PiPackageSourceKind::Local, "my pkg", false},
      {"./pkgs/local", PiPackageSourceKind::Local, "local", true},
      {"self", PiPackageSourceKind::Local, "self", false},
      {"-x", PiPackageSourceKind::Local, "-x", false},
      {"a\"b", PiPackageSourceKind::Local, "a\"b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pi_package_source_kind(c.source), c.kind) << c.source;
    EXPECT_EQ(pi_source_is_passable(c.source), c.passable) << c.source;
    // For npm sources the expected name is whatever npm_spec_package_name finds, and a source
    // where it finds none is skipped. The name column of the table serves the other kinds.
    if (pi_package_source_kind(c.source) != PiPackageSourceKind::Npm ||
        npm_spec_package_name(c.source)) {
      EXPECT_EQ(pi_package_display_name(c.source),
                npm_spec_package_name(c.source).value_or(c.name))
          << c.source;
    }
  }
  // Only the "@" before the version ends the name; the one that opens the scope belongs to it.
  EXPECT_EQ(npm_spec_package_name("npm:@scope/pkg@1.2.0"), "@scope/pkg");
  EXPECT_EQ(npm_spec_package_name("npm:  "), std::nullopt);
  // Complete colour sequences go entirely. For an escape character that starts no such sequence,
  // or that ends the text, only that character is dropped, so "(y" stays.
  EXPECT_EQ(strip_ansi_escapes("\x1b[1mUser\x1b[0m x\x1b(y\x1b"), "User x(y");
}

TEST(PiPackages, ListOutput) {
  struct Case {
    std::string out;
    std::vector<PiListedEntry> entries;
    std::optional<std::string> error;
  };
  // In the long row the colour codes, carriage returns and the "(filtered)" mark are removed. The
  // first deeper line under an entry is its path, so "/p/a" is taken and "/later" ignored, and
  // "./b" has none. Entries under "Project packages:" are left out. Unknown output is quoted by
  // its first line with text, cut to 160 characters.
  const Case cases[] = {
      {"No packages installed.\n", {}, std::nullopt},
      {"Project packages:\n  npm:x\n", {}, std::nullopt},
      {"\x1b[1mUser packages:\x1b[0m\r\n  npm:a (filtered)\r\n    /p/a\r\n    /later\n"
       "  ./b\nProject packages:\n  npm:c\n",
       {{"npm:a", "/p/a"}, {"./b", ""}},
       std::nullopt},
      {"\n  usage: other [options]\nmore\n", {}, "  usage: other [options]"},
      {"", {}, "<empty>"},
      {std::string(200, 'h'), {}, std::string(160, 'h') + "…"},
  };
  for (const Case& c : cases) {
    auto r = parse_pi_list_output(c.out);
    if (c.error) {
      ASSERT_FALSE(r);
      std::string excerpt = *c.error;
      // The table keeps the line as the tool printed it, with its indent, while the message quotes
      // it trimmed. The two blanks are therefore removed before comparing.
      if (excerpt.starts_with("  ")) {
        excerpt = excerpt.substr(2);
      }
      EXPECT_EQ(r.error(), "Unexpected output from `pi list` (the resolved `pi` command may not "
                           "be Pi coding agent): " + excerpt);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.entries) << c.out;
    }
  }
}

TEST_F(PluginManager, PiSettingsDisableAndEnableRoundTripByteExact) {
  const fs::path settings = m_.folders.pi_dir / "settings.json";
  // Windows line ends and a four-blank indent are used on purpose: a writer that falls back to its
  // own style would fail the byte comparison at the end.
  const std::string original =
      "{\r\n    \"theme\": \"dark\",\r\n    \"packages\": [\r\n        \"npm:plain\",\r\n"
      "        {\r\n            \"source\": \"git:o/r\",\r\n            \"skills\": [\r\n"
      "                \"one\"\r\n            ],\r\n            \"extra\": 1\r\n        }\r\n"
      "    ]\r\n}\r\n";
  put(settings, original);
  auto off = set_plugin_enabled(m_, PluginTool::Pi, "npm:plain", false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(off->changed);
  auto entries = *pi_settings_packages(settings);
  // A plain string has no room for filters, so disabling turns it into an object with its source
  // and four empty lists, which load nothing from the package.
  EXPECT_EQ(entries[0], parse_json(R"({"source":"npm:plain","extensions":[],"skills":[],"prompts":[],"themes":[]})"));
  EXPECT_FALSE(set_plugin_enabled(m_, PluginTool::Pi, "npm:plain", false)->changed);
  ASSERT_TRUE(set_plugin_enabled(m_, PluginTool::Pi, "git:o/r", false));
  entries = *pi_settings_packages(settings);
  // This entry had a filter of its own, which is set aside under a separate key so that enabling
  // can put it back. Only "skills" was present, so only that is stored.
  EXPECT_EQ(entries[1]["tallowbyFilters"], parse_json(R"({"skills":["one"]})"));
  EXPECT_TRUE(pi_package_is_disabled(entries[1]));
  ASSERT_TRUE(set_plugin_enabled(m_, PluginTool::Pi, "npm:plain", true));
  ASSERT_TRUE(set_plugin_enabled(m_, PluginTool::Pi, "git:o/r", true));
  // Enabling must undo both forms: the first entry becomes a plain string again, and the second
  // gets its filter back, loses the helper key and keeps "extra".
  EXPECT_EQ(slurp(settings), original);
  EXPECT_FALSE(set_plugin_enabled(m_, PluginTool::Pi, "npm:plain", true)->changed);
  // An unknown source is an error; enabling does not add it to the settings.
  EXPECT_EQ(set_plugin_enabled(m_, PluginTool::Pi, "npm:none", true).error(),
            "Package not found in Pi settings: npm:none");
}

TEST_F(PluginManager, PiCommands) {
  const fs::path settings = m_.folders.pi_dir / "settings.json";
  put(settings, "{\"packages\": [\"/home/dev/my pkg\", \"npm:x\"]}");
  // Starts with a UTF-8 byte order mark, which has to be skipped before parsing. The fake list
  // below prints this folder as the path of npm:x@1, and that is how the file is found.
  put(home_.path() / "pkgx" / "package.json",
      "\xEF\xBB\xBF{\"name\":\"x-real\",\"version\":\"1.0\",\"description\":\" d \"}");
  tool(PluginTool::Pi, fmt::format(R"(case "$1" in
  list) printf 'User packages:\n  npm:x@1 (filtered)\n    {}\n  /home/dev/my pkg\n' ;;
  update) echo "  Updating $2" ;;
  *) echo ok ;;
esac)",
                                   (home_.path() / "pkgx").string()));
  auto listed = list_installed_plugins(m_, PluginTool::Pi);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).id, "npm:x@1");
  // The name in package.json wins over the one in the source. The second package has no path
  // listed, so its name is the last part of its source.
  EXPECT_EQ(listed->at(0).name, "x-real");
  EXPECT_EQ(listed->at(0).description, "d");
  // The version is dropped here, so an installed "npm:x@1" can be matched with the catalogue's
  // "npm:x".
  EXPECT_EQ(listed->at(0).catalog_id, "npm:x");
  EXPECT_EQ(listed->at(1).name, "my pkg");
  EXPECT_TRUE(listed->at(1).enabled);

  clear_log();
  // A local source is used where it lies, so there is nothing to update and Pi is not started.
  EXPECT_EQ(*update_plugin(m_, PluginTool::Pi, "./local"), PluginActionResult{.changed = false});
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(*update_plugin(m_, PluginTool::Pi, "npm:x"), PluginActionResult{.changed = true});
  // None of these can go on Pi's command line: a leading dash, the special words "self" and "pi",
  // a blank and a quote. The error gives the user the command to type instead.
  for (const char* bad : {"-x", "self", "pi", "a b", "a\"b"}) {
    EXPECT_EQ(install_plugin(m_, PluginTool::Pi, bad).error(),
              fmt::format("This package source can't be passed safely from Tallowby. Run `pi "
                          "install {}` in a terminal instead.",
                          bad));
  }
  EXPECT_EQ(uninstall_plugin(m_, PluginTool::Pi, "git:o/r x").error(),
            "This package source can't be passed safely from Tallowby. Run `pi remove git:o/r "
            "x` in a terminal instead.");
  clear_log();
  // A local path with a blank is refused on the command line as well, but it can still be removed
  // by editing settings.json directly. Hence the empty log and the shorter package list. The git
  // source above gets no such treatment.
  EXPECT_EQ(*uninstall_plugin(m_, PluginTool::Pi, "/home/dev/my pkg"),
            PluginActionResult{.changed = true});
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(*pi_settings_packages(settings), std::vector<json::Value>{json::Value("npm:x")});
  ASSERT_TRUE(install_plugin(m_, PluginTool::Pi, "npm:@s/p@2"));
  EXPECT_TRUE(logged().back().starts_with("pi install npm:@s/p@2 | "));
}

// ---- catalogues over HTTP ---------------------------------------------------------------------

class Catalogues : public ::testing::Test {
 protected:
  // rt_ is declared last in the class but is still built before this body runs, so the global
  // pointer refers to a finished object.
  Catalogues() : rt_(2, 2) { runtime::Runtime::set_global(&rt_); }
  ~Catalogues() override {
    // Stops the runtime while the global pointer is still valid, then clears the pointer before
    // rt_ is destroyed, so the next test does not find a dangling one.
    rt_.stop();
    runtime::Runtime::set_global(nullptr);
  }
  template <class T>
  T run(awaitable<T> task) {
    // The coroutine runs on the runtime's threads while get() blocks the test thread, and an
    // exception thrown inside it is rethrown here. Calling this from one of those threads could
    // block the very work it waits for.
    auto fut = boost::asio::co_spawn(rt_.io_executor(), std::move(task), boost::asio::use_future);
    return fut.get();
  }
  HttpGet get() {
    auto client = std::make_shared<proxy::HttpClient>(rt_);
    // The lambda holds a share of the client, which keeps it alive as long as the returned getter.
    // It ignores its argument and hands out the same client for each request.
    return http_get_over([client](std::string_view) { return client; });
  }
  runtime::Runtime rt_;
};

std::string npm_page(std::size_t count, std::size_t total, std::size_t first = 0) {
  json::Value objects = json::Value::array();
  // Stops at the page size or at the total, whichever comes first. For a count of 250, a total of
  // 600 and a start of 500 it makes the 100 names p500 to p599.
  for (std::size_t i = 0; i < count && first + i < total; ++i) {
    objects.push_back(parse_json(fmt::format(R"({{"package":{{"name":"p{}","version":"1","date":"d"}}}})",
                                     first + i)));
  }
  json::Value page = json::Value::object();
  page["total"] = total;
  page["objects"] = objects;
  return json::dump_compact(page);
}

std::size_t query_from(const std::string& head) {
  const auto at = head.find("from=");
  // Skips the five characters of "from=". stoul stops at the first character that is not a digit,
  // so the rest of the request line does no harm.
  return std::stoul(head.substr(at + 5));
}

TEST_F(Catalogues, NpmSearchPagesAndStops) {
  using tallowby::testing::http_answer;
  tallowby::testing::LoopbackHttp three([](const std::string& head) {
    return http_answer("200 OK", "", npm_page(250, 600, query_from(head)));
  });
  auto r = run(search_pi_package_catalog(get(), three.origin()));
  ASSERT_TRUE(r) << r.error();
  // Pages of 250, 250 and 100 make up the 600, so the search asks at 0, 250 and 500 and then stops
  // because the total is reached.
  EXPECT_EQ(r->size(), 600u);
  ASSERT_EQ(three.heads().size(), 3u);
  EXPECT_TRUE(three.heads()[0].starts_with(
      "GET /-/v1/search?text=keywords:pi-package&size=250&from=0 "));
  EXPECT_EQ(query_from(three.heads()[2]), 500u);
  EXPECT_EQ(r->at(0).id, "npm:p0");
  EXPECT_EQ(r->at(0).updated_at, "d");

  // Endless full pages of the same names: stops after offset 1750, one record per name.
  tallowby::testing::LoopbackHttp endless([](const std::string&) {
    return http_answer("200 OK", "", npm_page(250, 100000));
  });
  auto capped = run(search_pi_package_catalog(get(), endless.origin()));
  ASSERT_TRUE(capped);
  // The server ignores the offset and sends p0 to p249 each time, so dropping repeated names
  // leaves 250. Offsets 0 to 1750 in steps of 250 make the eight requests counted below.
  EXPECT_EQ(capped->size(), 250u);
  EXPECT_EQ(endless.heads().size(), 8u);
  EXPECT_EQ(query_from(endless.heads().back()), 1750u);

  tallowby::testing::LoopbackHttp failing(
      [](const std::string&) { return http_answer("500 Internal Server Error", "", "x"); });
  EXPECT_TRUE(run(search_pi_package_catalog(get(), failing.origin()))
                  .error()
                  .starts_with("Failed to search the npm registry: "));
  // A successful status with a body that is not JSON gets its own message, apart from the one for
  // a failed request.
  tallowby::testing::LoopbackHttp garbage(
      [](const std::string&) { return http_answer("200 OK", "", "<html>"); });
  EXPECT_TRUE(run(search_pi_package_catalog(get(), garbage.origin()))
                  .error()
                  .starts_with("Unexpected response from the npm registry: "));
}

TEST_F(Catalogues, AntigravityMarketplacesMerge) {
  using tallowby::testing::http_answer;
  // The marketplace's own name has blanks and cannot form an id, so the expected ids use a fixed
  // name instead. "b c" is left out for the same reason, which leaves "a" and "dup".
  const std::string official =
      R"({"name":"not a name","plugins":[{"name":"a","displayName":"a","version":"1"},{"name":"b c"},{"name":"dup"}]})";
  const std::string partners = R"({"plugins":[{"name":"p"}]})";
  tallowby::testing::LoopbackHttp both([&](const std::string& head) {
    if (head.starts_with("GET /antigravity/plugins/marketplace.json ")) {
      return http_answer("200 OK", "", official);
    }
    // Any other path is not found, so the second catalogue fails and the result has to stand on
    // the first alone.
    return http_answer("404 Not Found", "", "");
  });
  auto r = run(list_agy_plugin_catalog(get(), both.origin()));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(0).id, "a@antigravity-plugins-official");
  // A display name equal to the plugin's name adds nothing and is left empty.
  EXPECT_EQ(r->at(0).display_name, std::nullopt);
  EXPECT_EQ(r->at(0).installed_id, "a");

  auto list = [](std::initializer_list<const char*> ids) {
    PluginList out;
    for (const char* id : ids) {
      out.push_back(PluginRecord{.id = id});
    }
    return AgyCatalog(out);
  };
  auto ids = [](const AgyCatalog& c) {
    std::string s;
    for (const auto& p : *c) {
      s += p.id + ",";
    }
    return s;
  };
  const AgyCatalog err1 = std::unexpected("E1");
  const AgyCatalog err2 = std::unexpected("E2");
  // The first list keeps its order and the second adds only ids not yet seen, so x,y and y,z give
  // x,y,z. Repeats within one list are dropped too.
  EXPECT_EQ(ids(merge_agy_catalogs(list({"x", "y"}), list({"y", "z"}))), "x,y,z,");
  EXPECT_EQ(ids(merge_agy_catalogs(list({"x", "x"}), err2)), "x,");
  // An error is hidden only while the other side has entries. With nothing to show, it is
  // returned, so a failed load does not look like an empty catalogue.
  EXPECT_EQ(merge_agy_catalogs(list({}), err2).error(), "E2");
  EXPECT_EQ(ids(merge_agy_catalogs(err1, list({"z"}))), "z,");
  EXPECT_EQ(merge_agy_catalogs(err1, list({})).error(), "E1");
  EXPECT_EQ(merge_agy_catalogs(err1, err2).error(), "E1\nE2");
}

TEST_F(PluginManager, AntigravityInstalledEntriesAndManifests) {
  const fs::path bom = home_.path() / "bom";
  put(bom / ".gemini-plugin" / "plugin.json",
      "\xEF\xBB\xBF{\"name\":\"real\",\"interface\":{\"displayName\":\"Real\",\"category\":\"c\"}}");
  const fs::path five = home_.path() / "Builtin" / "Plugins" / "five";
  // Written in the looser JSON5 style, with a comment, bare keys, single quotes and a trailing
  // comma, which a strict JSON parser would refuse.
  put(five / "plugin.json", "{\n  // comment\n  name: 'five', version: '2',\n}\n");
  auto a = agy_installed_entry(
      parse_json(fmt::format(R"({{"name":"bom","source":"claude","path":"{}","enabled":true}})",
                     bom.string())));
  ASSERT_TRUE(a);
  // "claude" names another tool as the plugin's origin and not a marketplace, so the field stays
  // empty; "mk" below is kept.
  EXPECT_EQ(a->marketplace, "");
  EXPECT_EQ(a->display_name, "Real");
  EXPECT_EQ(a->category, "c");
  // Taken from the manifest's name "real", not from the listed name "bom", as the two can differ.
  EXPECT_EQ(a->catalog_id, "real");
  EXPECT_TRUE(a->enabled && a->removable);
  auto b = agy_installed_entry(
      parse_json(fmt::format(R"({{"name":"five","source":"mk","path":"{}"}})", five.string())));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->version, "2");
  EXPECT_EQ(b->marketplace, "mk");
  // This plugin lies under Builtin/Plugins, and such a plugin is not offered for removal.
  EXPECT_FALSE(b->removable);
  // An entry without a name yields no record.
  EXPECT_FALSE(agy_installed_entry(parse_json(R"({"path":"/x"})")));

  // An update of a plugin from a tool's own source runs nothing.
  tool(PluginTool::Agy, R"(echo '[{"name":"c1","source":"claude","version":"1"},{"name":"-7","source":"m"}]')");
  auto plan = plan_agy_update(m_, "c1");
  // When "done" is set, the plan already holds the final result and no install has to follow. It
  // wraps a result that may itself be an error, hence the double dereference below.
  ASSERT_TRUE(plan.done);
  EXPECT_EQ(**plan.done, PluginActionResult{.changed = false});
  EXPECT_EQ(plan_agy_update(m_, "-7").done->error(), "PLUGIN_UPDATE_NEEDS_REINSTALL");
  EXPECT_EQ(plan_agy_update(m_, "gone").done->error(), "Plugin not found: gone");
}

}  // namespace
}  // namespace tallowby::services::plugins
