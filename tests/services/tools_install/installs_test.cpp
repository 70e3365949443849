// Discovery, probes, update and uninstall plans over fixture trees in each installer's layout,
// the lifecycle script runner, the progress throttle and the lifecycle locks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "platform/private_temp.hpp"
#include "services/tools_install/discovery.hpp"
#include "services/tools_install/lifecycle.hpp"
#include "services/tools_install/process.hpp"
#include "services/tools_install/progress.hpp"
#include "services/tools_install/tool_runner.hpp"
#include "services/tools_install/tool_table.hpp"
#include "services/tools_install/uninstall.hpp"

namespace tallowby::services::tools_install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tallowby::testing::ScopedEnv;

// The mode is replaced, not added to: owner may do everything, group and others may read. With
// `executable` false the mode is left alone, so a file that already existed keeps the one it had.
void write_file(const fs::path& p, const std::string& text, bool executable = true) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
}

// A script that prints `version` for --version.
void fake_tool(const fs::path& p, const std::string& version) {
  // The script ignores its arguments and prints the same text for any of them. The text stands
  // inside single quotes, so it must not contain one.
  write_file(p, "#!/bin/sh\necho '" + version + "'\n");
}

// A file with an ELF header (never run).
void fake_elf(const fs::path& p) {
  // The literal is split because the "E" of ELF is a hex digit and would be taken into the \x7f
  // escape. The length is given so that exactly seven bytes are written.
  write_file(p, std::string("\x7f"
                            "ELF\x02\x01\x01",
                            7));
}

// An npm global install under `prefix`: PREFIX/lib/node_modules/<package> and the link in bin.
fs::path npm_install(const fs::path& prefix, const std::string& package, const std::string& tool,
                     const std::string& version) {
  // A scoped name such as "@openai/codex" adds two folder levels here.
  const fs::path pkg = prefix / "lib/node_modules" / package;
  write_file(pkg / "package.json",
             "{\"name\": \"" + package + "\", \"version\": \"" + version + "\"}", false);
  fake_tool(pkg / "bin/cli.js", version);
  fs::create_directories(prefix / "bin");
  // Throws if the link already exists, so one prefix can take a given tool only once. The returned
  // path is this link, not the script behind it.
  fs::create_symlink(pkg / "bin/cli.js", prefix / "bin" / tool);
  return prefix / "bin" / tool;
}

// Gives each test its own folder tree with a home and one PATH folder, and a ToolHost that looks
// only there and in the system folders. Tests change env_ and run_ and then call host() again for
// a host that uses them.
class ToolsInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set here because the value depends on dir_. The member is declared after dir_, so it is
    // destroyed before the folder is removed.
    test_home_.emplace("TALLOWBY_TEST_HOME", home().string());
    // Only the PATH folder is created; the home appears when a test first writes into it.
    fs::create_directories(path_dir());
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path path_dir() const { return dir_.path() / "pathbin"; }
  ToolHost host() const {
    ToolHost h;
    h.home = home();
    // Answers from env_ alone, so a variable such as PNPM_HOME set on the developer's machine does
    // not reach discovery through this hook. The lookup happens at call time, through `this`.
    h.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::nullopt : std::optional(it->second);
    };
    // The test's folder comes first so that its tools win; the system folders stay because the
    // fake scripts and lifecycle scripts need ordinary commands.
    h.effective_path = [this] { return path_dir().string() + ":/usr/bin:/bin"; };
    h.qoder_config_dir = [this](bool cn) { return home() / (cn ? ".qoder-cn" : ".qoder"); };
    // This is a copy: assigning run_ later does not change a host already built.
    h.run = run_;
    return h;
  }
  tallowby::testing::TempDir dir_;
  std::optional<ScopedEnv> test_home_;
  std::map<std::string, std::string> env_;
  // By default the fake scripts really run; tests that need a time-out or a set exit code replace
  // this.
  platform::CapturedRunner run_ = platform::run_captured;
};

// Puts one copy of codex in each of five layouts, every one with its own version. The copies are
// created in another order than the expected one, so the list shows the order of discovery: the
// PATH default first, then the search folders.
TEST_F(ToolsInstallTest, DiscoveryFindsEachManagersLayoutWithSourcesAndTheDefaultFirst) {
  const auto npm_global = npm_install(home() / ".npm-global", "@openai/codex", "codex", "0.46.0");
  fake_tool(home() / ".nvm/versions/node/v20.1.0/bin/codex", "codex-cli 0.45.0");
  fake_tool(home() / ".volta/bin/codex", "0.44.0");
  fake_tool(home() / ".local/share/pnpm/codex", "0.43.0");
  fake_tool(home() / ".local/state/fnm_multishells/123_456/bin/codex", "0.42.0");
  // The PATH default: a link to the nvm copy, which is found once, first.
  fs::create_symlink(home() / ".nvm/versions/node/v20.1.0/bin/codex", path_dir() / "codex");

  // The PATH entry is a link to the nvm script. Both lead to the same file, so it is listed once,
  // under the nvm path and with source "nvm".
  const auto d = discover_tool_installations(host(), "codex");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& i : d.installs) {
    seen.emplace_back(i.path.string(), i.source);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {(home() / ".nvm/versions/node/v20.1.0/bin/codex").string(), "nvm"},
      {npm_global.string(), "system"},
      {(home() / ".volta/bin/codex").string(), "volta"},
      {(home() / ".local/state/fnm_multishells/123_456/bin/codex").string(), "fnm"},
      {(home() / ".local/share/pnpm/codex").string(), "pnpm"},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(d.installs.front().is_path_default);

  const auto records = probe_installation_versions(host(), "codex");
  // Stops before the indexing below. The records keep the discovery order, so index 0 is the nvm
  // copy, whose "0.45.0" is taken out of "codex-cli 0.45.0", and index 1 is the npm one.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].view.version, "0.45.0");
  EXPECT_TRUE(records[0].view.runnable);
  EXPECT_EQ(records[1].view.version, "0.46.0");
  EXPECT_TRUE(installations_conflict(records));

  // A default that no search folder reaches is listed first.
  fs::remove(path_dir() / "codex");
  // The link had to go first: ofstream follows links, so writing here would otherwise have
  // overwritten the nvm script. Now the PATH copy is a file of its own and the sixth entry.
  fake_tool(path_dir() / "codex", "9.9.9");
  const auto entries = installation_entries(host(), "codex");
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0],
            (models::ToolInstallEntry{(path_dir() / "codex").string(), "system", true}));
}

// Each block sets up a file that carries the tool's name but must not count as a copy of it, and
// checks that discovery passes over it.
TEST_F(ToolsInstallTest, CandidateRulesSkipShimsPythonPiAndTheDesktopApp) {
  // A mise shim is passed over, so the npm copy is the first usable one.
  fake_tool(home() / ".local/share/mise/shims/claude", "1.0.0");
  fake_tool(home() / ".npm-global/bin/claude", "1.0.1");
  EXPECT_EQ(first_usable_executable(host(), "claude"), home() / ".npm-global/bin/claude");

  fake_tool(path_dir() / "copilot-shim/copilot", "1.0.0");
  // PNPM_HOME makes this a search folder as well as a child of the PATH folder, yet the copy is
  // still refused because of the copilot-shim folder it lies in.
  env_["PNPM_HOME"] = (path_dir() / "copilot-shim").string();
  EXPECT_TRUE(discover_tool_installations(host(), "copilot").installs.empty());

  fake_tool(path_dir() / "pi", "1.0.0");
  // An `activate` file beside `pi` marks the folder as a Python environment, whose `pi` is another
  // program.
  write_file(path_dir() / "activate", "", false);
  EXPECT_TRUE(discover_tool_installations(host(), "pi").installs.empty());

  // With resources/opencode-cli next to it, bin/opencode is the desktop application. Only the CLI
  // is listed, and its source is "desktop".
  fake_tool(home() / "bin/opencode", "desktop");
  fake_tool(home() / "bin/resources/opencode-cli", "1.2.0");
  const auto oc = discover_tool_installations(host(), "opencode");
  ASSERT_EQ(oc.installs.size(), 1u);
  EXPECT_EQ(oc.installs[0].path, home() / "bin/resources/opencode-cli");
  EXPECT_EQ(oc.installs[0].source, "desktop");
  fs::remove(home() / "bin/resources/opencode-cli");
  // The CLI is gone, but app.asar still marks bin/opencode as the application, so nothing is
  // listed rather than the application itself.
  write_file(home() / "bin/resources/app.asar", "", false);
  EXPECT_TRUE(discover_tool_installations(host(), "opencode").installs.empty());
}

// Neither of these two copilot paths is created on disk, so the line is chosen by its text and the
// tool's rule, not by whether the file exists.
TEST_F(ToolsInstallTest, WhereResultPicksTheFirstAcceptedLineAndThePreferredSibling) {
  const fs::path shim = path_dir() / "copilot-shim/copilot";
  const fs::path real = home() / "bin/copilot";
  const std::string a = shim.string();
  const std::string b = real.string();
  // Blank lines, lines of spaces and Windows line ends change nothing.
  EXPECT_EQ(pick_where_result(b + "\n", std::nullopt, "copilot"), real);
  EXPECT_EQ(pick_where_result("\r\n   \n\t" + b + "  \r\n", std::nullopt, "copilot"), real);
  // A path the tool's rule refuses passes the turn to the next line; all refused: none.
  EXPECT_EQ(pick_where_result(a + "\r\n" + b, std::nullopt, "copilot"), real);
  // Repeating a refused path does not help it: with no accepted line the answer is nullopt.
  EXPECT_EQ(pick_where_result(a + "\n" + a, std::nullopt, "copilot"), std::nullopt);
  EXPECT_EQ(pick_where_result("", std::nullopt, "copilot"), std::nullopt);

  const fs::path cmd = home() / "npm/codex.cmd";
  write_file(cmd, "");
  write_file(home() / "npm/codex.exe", "");
  // The order of the extension list decides between existing siblings. No codex.com exists, so
  // .COM is passed over; here .EXE precedes .CMD and codex.exe wins, while in the next call .CMD
  // comes first and the given path stays. Without a list the path is kept as it is.
  EXPECT_EQ(pick_where_result(cmd.string(), ".COM;.EXE;.BAT;.CMD", "codex"), home() / "npm/codex.exe");
  EXPECT_EQ(pick_where_result(cmd.string(), ".COM;.CMD;.EXE", "codex"), cmd);
  EXPECT_EQ(pick_where_result(cmd.string(), std::nullopt, "codex"), cmd);
  EXPECT_EQ(preferred_sibling_path(home() / "npm/gemini.cmd", ".EXE;.CMD"), std::nullopt);  // absent
}

// Swaps the runner three times over the same file on disk and shows how a time-out, a silent
// success and a failing exit become a result, then removes the file.
TEST_F(ToolsInstallTest, VersionProbesAreBoundedAndReadTheRunAsTheRulesSay) {
  // The runner stands for the copies: one hangs (the runner reports the time-out after killing
  // it), one prints nothing.
  fake_tool(path_dir() / "codex", "x");
  platform::FakeCapturedRunner hung{[](const platform::CapturedRun& run) -> Result<platform::CapturedOutput> {
    return fail(AppError::io(run.program.string(), std::make_error_code(std::errc::timed_out)));
  }};
  // run_ and each host hold copies of the fake, but its record is reached through a pointer, so
  // runs made by those copies are counted in hung.runs.
  run_ = hung;
  auto outcome = probe_installed_version(host(), "codex");
  // Checked first because std::get throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<VersionBroken>(outcome));
  EXPECT_EQ(std::get<VersionBroken>(outcome).message, "Command timed out after 10s");
  // Counted before the next probe, which would add a run of its own.
  ASSERT_EQ(hung.runs->size(), 1u);
  EXPECT_EQ(hung.runs->front().args, std::vector<std::string>{"--version"});
  EXPECT_EQ(hung.runs->front().timeout, kProbeTimeout);
  const auto records = probe_installation_versions(host(), "codex");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].view.error, "Command timed out after 10s");
  EXPECT_FALSE(records[0].view.runnable);

  // Exit code 0 is not enough: the single probe calls a silent run broken, while the list record
  // is kept with an empty version.
  run_ = [](const platform::CapturedRun&) -> Result<platform::CapturedOutput> {
    return platform::CapturedOutput{0, "", ""};
  };
  outcome = probe_path_default_version(host(), "codex");
  EXPECT_EQ(std::get<VersionBroken>(outcome).message, "`--version` printed nothing");
  EXPECT_EQ(probe_installation_versions(host(), "codex")[0].view.version, "");

  // Of the five stderr lines only the last four are kept, so "a" is missing from the message.
  run_ = [](const platform::CapturedRun&) -> Result<platform::CapturedOutput> {
    return platform::CapturedOutput{1, "", "a\nb\nc\nd\ne\n"};
  };
  outcome = probe_installed_version(host(), "codex");
  EXPECT_EQ(std::get<VersionBroken>(outcome).message, "b\nc\nd\ne");

  // With no file left the outcome is VersionMissing, a different alternative from the
  // VersionBroken of a copy that exists but fails.
  fs::remove(path_dir() / "codex");
  outcome = probe_installed_version(host(), "codex");
  EXPECT_EQ(std::get<VersionMissing>(outcome).message, kNotInstalled);
}

TEST_F(ToolsInstallTest, DefaultInstallationAndTheRunner) {
  // Moves through three states: no copy at all, two copies with neither on PATH (refused as
  // ambiguous rather than picking one), and a PATH link that settles it. The result then names the
  // file in .volta, with its source, and not the link.
  EXPECT_EQ(resolve_default_installation(host(), "gemini").error(), "gemini is not installed");
  fake_tool(home() / ".npm-global/bin/gemini", "1.0.0");
  fake_tool(home() / ".volta/bin/gemini", "1.0.0");
  EXPECT_EQ(resolve_default_installation(host(), "gemini").error(),
            "gemini is installed but its default installation is ambiguous");
  fs::create_symlink(home() / ".volta/bin/gemini", path_dir() / "gemini");
  auto found = resolve_default_installation(host(), "gemini");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, home() / ".volta/bin/gemini");
  EXPECT_EQ(found->source, "volta");

  // The new script prints its argument and the PATH it was given, which shows that the tool's own
  // folder is put in front of the host's PATH.
  write_file(home() / ".volta/bin/gemini", "#!/bin/sh\necho \"$1 [$PATH]\"\n");
  auto out = run_tool_cli(host(), {.tool = "gemini", .args = {"models"}, .timeout = 5s});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "models [" + (home() / ".volta/bin").string() + ":" +
                                  path_dir().string() + ":/usr/bin:/bin]\n");
  // Arguments and variables are checked before anything runs. No agy is installed in this test,
  // yet its bad folder is what gets reported, so that check also comes before the tool is looked
  // up.
  EXPECT_EQ(run_tool_cli(host(), {.tool = "gemini", .args = {"a b"}}).error(),
            "Invalid tool command arguments");
  EXPECT_EQ(run_tool_cli(host(), {.tool = "gemini", .env = {{"BAD NAME", "x"}}}).error(),
            "invalid env for BAD NAME");
  EXPECT_EQ(
      run_tool_cli(host(), {.tool = "agy", .env = {{"TALLOWBY_AGY_CONFIG_DIR", "a\nb"}}}).error(),
      "Invalid Antigravity configuration directory");
  // The result is an optional error text: a value says why the tool cannot be used, nullopt that
  // it can.
  EXPECT_EQ(check_native_tool_available(host(), "nope"), "Unsupported tool: nope");
  EXPECT_FALSE(check_native_tool_available(host(), "gemini"));
}

// A tool whose only copy is the one its desktop application carries is run, not reported
// missing: Claude Code from Claude Desktop's folders (only where the runner looks the tool up
// itself), Codex from the Codex desktop app, wherever the default installation is asked for.
TEST_F(ToolsInstallTest, ToolsFoundOnlyInTheirDesktopAppsAreRun) {
  ToolHost h = host();
  // host() leaves this hook unset, so the other tests never see a Claude Desktop copy. The real
  // hook finds the one placed under the test's home below.
  h.claude_desktop_cli = real_tool_host().claude_desktop_cli;
  for (const char* tool : {"claude", "codex"}) {
    // Taken before either copy exists, so the successes below can only come from the files written
    // next.
    EXPECT_EQ(check_native_tool_available(h, tool), std::string(tool) + " is not installed");
  }
  const fs::path carried = home() / ".config/Claude-3p/claude-code/2.1.10/claude";
  // Prints its PATH as well, to show that a carried copy also gets its own folder put in front.
  write_file(carried, "#!/bin/sh\necho \"claude $1 [$PATH]\"\n");
  const fs::path app_cli = home() / ".local/share/OpenAI/Codex/bin/codex";
  write_file(app_cli, "#!/bin/sh\necho \"codex $1\"\n");

  EXPECT_FALSE(check_native_tool_available(h, "claude"));
  auto claude = run_tool_cli(
      h, {.tool = "claude", .args = {"auth"}, .timeout = 5s, .env = {}, .working_dir = {}});
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ(claude->stdout_text, "claude auth [" + carried.parent_path().string() + ":" +
                                     path_dir().string() + ":/usr/bin:/bin]\n");
  // The same host has just run this copy, but a lookup that only prepares the command does not
  // fall back to it. For codex the same call further down does find the application's copy.
  EXPECT_EQ(resolve_native_tool_executable(h, "claude", {"login"}).error(),
            "claude is not installed");

  EXPECT_FALSE(check_native_tool_available(h, "codex"));
  auto codex = run_tool_cli(
      h, {.tool = "codex", .args = {"login"}, .timeout = 5s, .env = {}, .working_dir = {}});
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_EQ(codex->stdout_text, "codex login\n");
  auto prepared = resolve_native_tool_executable(h, "codex", {"login"});
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->program, app_cli);

  // An installed copy comes first; the desktop copies are only the last resort.
  fake_tool(home() / ".npm-global/bin/codex", "0.46.0");
  // Both desktop copies are still there and runnable at this point, so the paths below come from
  // precedence and not from a lack of choice.
  fake_tool(home() / ".npm-global/bin/claude", "2.0.0");
  EXPECT_EQ(locate_native_tool(h, "codex"), home() / ".npm-global/bin/codex");
  EXPECT_EQ(locate_native_tool(h, "claude"), home() / ".npm-global/bin/claude");
  // Not executable: not a copy.
  fs::remove(home() / ".npm-global/bin/codex");
  // The file stays but loses its execute right. With the npm copy removed above it is the only
  // candidate left, so the lookup ends in "not installed".
  fs::permissions(app_cli, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(locate_native_tool(h, "codex").error(), "codex is not installed");
}

// Probes a fixture tree for each case and turns the records into one shell command. Anchored
// commands name the copy or prefix that was found, Fallback is the general npm install for a tool
// with no copy, and Unmanaged carries no command.
TEST_F(ToolsInstallTest, UpdatePlansFollowTheCopyTheUserRuns) {
  core::ServiceEndpoints ep;
  struct Case {
    const char* name;
    std::string tool;
    // Called inside the loop after the trees are wiped; building them here would let the cases see
    // each other's copies.
    std::function<void()> make;
    PlanKind kind;
    std::string command;
  };
  const fs::path prefix = home() / ".npm-global";
  // The plans put paths in single quotes, so the expected commands need them too.
  const std::string qprefix = "'" + prefix.string() + "'";
  const std::vector<Case> cases = {
      {"npm copy on its own prefix", "codex",
       [&] { npm_install(prefix, "@openai/codex", "codex", "0.1.0"); }, PlanKind::Anchored,
       "npm i -g --prefix " + qprefix + " @openai/codex@latest"},
      {"claude prefers its own update", "claude",
       [&] { npm_install(prefix, "@anthropic-ai/claude-code", "claude", "1.0.0"); },
       PlanKind::Anchored,
       "'" + (prefix / "bin/claude").string() + "' update || npm i -g --prefix " + qprefix +
           " @anthropic-ai/claude-code@latest --ignore-scripts=false --include=optional "
           "--allow-scripts=@anthropic-ai/claude-code"},
      {"a native copy nothing recognises", "codex", [&] { fake_elf(home() / "tools/codex"); },
       PlanKind::Unmanaged, ""},
      {"the desktop app's CLI", "opencode",
       [&] {
         fake_tool(home() / "bin/opencode", "x");
         fake_tool(home() / "bin/opencode-cli", "1.0.0");
       },
       PlanKind::Unmanaged, ""},
      {"nothing installed", "gemini", [] {}, PlanKind::Fallback,
       "npm i -g @google/gemini-cli@latest"},
      {"a standalone qoder", "qoder",
       [&] {
         // The executable is called qodercli although the tool is "qoder". The real file has a
         // version in its name, so the expected command goes through the PATH link, which keeps
         // its name when the version changes.
         fake_elf(home() / ".qoder/bin/qodercli/qodercli-1.2.3");
         fs::create_symlink(home() / ".qoder/bin/qodercli/qodercli-1.2.3", path_dir() / "qodercli");
       },
       PlanKind::Anchored, "'" + (path_dir() / "qodercli").string() + "' update"},
  };
  for (const auto& c : cases) {
    // Both trees go, since either may hold a copy from the case before. Only the PATH folder is
    // made again; the fixtures create what they need of the home.
    fs::remove_all(home());
    fs::remove_all(path_dir());
    fs::create_directories(path_dir());
    c.make();
    // This copy is found through a link on PATH, which is added here because the case itself only
    // writes the file.
    if (c.name == std::string("a native copy nothing recognises")) {
      fs::create_symlink(home() / "tools/codex", path_dir() / "codex");
    }
    // The plan is made from the probed records. The bare ELF headers cannot really run, yet their
    // plans are still decided, by where the copy lies and not by a version.
    const auto plan = plan_native_update(ep, c.tool, probe_installation_versions(host(), c.tool));
    EXPECT_EQ(plan.kind, c.kind) << c.name;
    EXPECT_EQ(plan.command, c.command) << c.name;
  }
  // An update script refuses the unmanaged copy and names it.
  fs::remove_all(path_dir());
  fs::create_directories(path_dir());
  fake_elf(home() / "tools/codex");
  fs::create_symlink(home() / "tools/codex", path_dir() / "codex");
  // The last argument selects update. A single unmanaged tool makes the whole script an error
  // instead of being left out, and the text names the copy by its PATH link, not by the file
  // behind it.
  EXPECT_EQ(build_lifecycle_script(host(), ep, {"codex"}, true).error(),
            "Codex at " + (path_dir() / "codex").string() +
                " was not installed by npm or a recognized installer; update it the way it was "
                "installed");
}

// Compares the full script text, so a change to quoting, order or the failure handling shows up
// here.
TEST_F(ToolsInstallTest, InstallScriptHasOneBlockPerToolWithOnlyTableTexts) {
  core::ServiceEndpoints ep;
  // Each run reports a missing program, so no probe can find a tool or npm on the machine and
  // change the text.
  run_ = [](const platform::CapturedRun&) -> Result<platform::CapturedOutput> {
    return fail(AppError::io("npm", std::make_error_code(std::errc::no_such_file_or_directory)));
  };
  ep.claude_install_script = "https://example.test/claude.sh";
  auto script = build_lifecycle_script(host(), ep, {"claude", "codex"}, false);
  ASSERT_TRUE(script) << script.error();
  // Each tool gets a heading and a command that ends in `|| exit $?`, so the first tool that fails
  // stops the script with its own code. For Claude the installer's status is saved before `rm`,
  // which would replace `$?`, and given back by `exit`; only when it is not zero does the npm
  // command after `||` run.
  EXPECT_EQ(script->text,
            "echo '========== Claude Code =========='\n"
            "bash -c 'tmp=$(mktemp) && curl -fsSL --proto =https https://example.test/claude.sh -o "
            "$tmp && bash $tmp; status=$?; rm -f $tmp; exit $status' || " +
                *manual_npm_install_command(*find_tool_spec("claude")) +
                " || exit $?\n"
                "echo '========== Codex =========='\n"
                "npm i -g @openai/codex@latest || exit $?\n");
  EXPECT_TRUE(script->env.empty());
  EXPECT_EQ(build_lifecycle_script(host(), ep, {"nope"}, false).error(),
            "Unsupported tool action target: nope");
}

// Takes one tool through each kind of owner: npm, Homebrew with a known and an unknown package,
// and a standalone install whose files are removed directly.
TEST_F(ToolsInstallTest, UninstallPlansByOwnerAndAPlanThatNoLongerMatches) {
  const fs::path prefix = home() / ".npm-global";
  const auto codex = npm_install(prefix, "@openai/codex", "codex", "0.1.0");
  // The npm that lies beside the copy is the one the command must call, with the copy's prefix, so
  // that the package is removed from the tree it was installed in.
  fake_tool(prefix / "bin/npm", "10.0.0");
  auto previews = identify_installation(host(), "codex");
  ASSERT_TRUE(previews) << previews.error();
  ASSERT_EQ(previews->size(), 1u);
  const auto& p = previews->front();
  ASSERT_TRUE(p.plan);
  EXPECT_EQ(p.plan->command, "'" + (prefix / "bin/npm").string() + "' uninstall -g --prefix '" +
                                 prefix.string() + "' @openai/codex");
  EXPECT_FALSE(p.plan->native);
  // The link is resolved to the real script. Running a plan compares this path again, as the stale
  // plan below shows.
  EXPECT_EQ(p.plan->real_path, fs::canonical(codex).string());

  // Homebrew: a verified owner, and one that is not.
  const fs::path brew = home() / "brew";
  fake_tool(brew / "bin/brew", "4.0.0");
  // The owner is read from the folder after Caskroom, here "claude-code", and the brew of the same
  // tree is the one called.
  fake_tool(brew / "Caskroom/claude-code/1.0/claude", "1.0.0");
  fs::create_directories(path_dir());
  fs::create_symlink(brew / "Caskroom/claude-code/1.0/claude", path_dir() / "claude");
  auto claude = identify_installation(host(), "claude");
  ASSERT_TRUE(claude);
  ASSERT_TRUE(claude->front().plan);
  EXPECT_EQ(claude->front().plan->command,
            "'" + (brew / "bin/brew").string() + "' uninstall --cask 'claude-code'");
  fake_tool(brew / "Caskroom/other/1.0/codex", "1.0.0");
  // Removes the npm copy of codex, so the Homebrew one is the only preview left and is the one at
  // front().
  fs::remove_all(prefix);
  fs::create_symlink(brew / "Caskroom/other/1.0/codex", path_dir() / "codex");
  auto other = identify_installation(host(), "codex");
  ASSERT_TRUE(other);
  // An owner that is not verified yields no plan, only a reason that names the package: the folder
  // "other" says nothing about codex.
  EXPECT_EQ(other->front().unavailable_reason,
            "Cannot automatically uninstall Codex: Homebrew package other is not a verified "
            "owner. Use the original installer or package manager.");

  // A standalone Claude Code: its link, the links to it, and its real file.
  const fs::path real = home() / ".local/share/claude/versions/2.0.0";
  fake_elf(real);
  fs::create_directories(home() / ".local/bin");
  fs::create_symlink(real, home() / ".local/bin/claude");
  // Takes the Homebrew link off PATH, so that the standalone link in .local/bin is the copy at
  // front().
  fs::remove(path_dir() / "claude");
  auto standalone = identify_installation(host(), "claude");
  ASSERT_TRUE(standalone);
  ASSERT_TRUE(standalone->front().plan) << standalone->front().unavailable_reason.value_or("");
  // A native plan deletes files itself; the npm plan above runs a package manager and has this
  // flag false.
  EXPECT_TRUE(standalone->front().plan->native);
  ScriptRunEnv env{host(), std::nullopt};
  std::vector<json::Value> events;
  ProgressReporter reporter({"claude"}, [&](const json::Value& v) { events.push_back(v); });

  // The copy moved on since the preview: nothing is removed.
  models::ToolUninstallPlan stale = *standalone->front().plan;
  // Only the real path is changed, to version 1.0.0, while the link on disk leads to 2.0.0. The
  // mismatch is found before anything is deleted.
  stale.real_path = (home() / ".local/share/claude/versions/1.0.0").string();
  EXPECT_EQ(run_uninstall_plan(env, "claude", stale, reporter).error(),
            "Installation changed since the uninstall preview. Check installations and confirm "
            "again.");
  EXPECT_TRUE(fs::exists(real));

  auto done = run_uninstall_plan(env, "claude", *standalone->front().plan, reporter);
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(fs::exists(real));
  // is_symlink looks at the link itself. exists() follows it and would also be false for a link
  // left dangling after its target was removed.
  EXPECT_FALSE(fs::is_symlink(home() / ".local/bin/claude"));
}

// The file must be releases/<version>/codex or releases/<version>/bin/codex, compared without
// regard to letter case. An extra "lib" level, a missing version folder or another file name such
// as codex-helper fails the rule.
TEST_F(ToolsInstallTest, StandaloneCodexIsOnlyTheExecutableOfAReleaseFolder) {
  const fs::path releases = home() / ".codex/packages/standalone/releases";
  const struct {
    fs::path file;
    bool standalone;
  } cases[] = {
      {releases / "0.41.2/bin/codex", true},
      {releases / "0.41.2/codex", true},
      {home() / ".codex/Packages/Standalone/Releases/0.9/Bin/Codex", true},
      {releases / "0.41.2/bin/codex-helper", false},
      {releases / "0.41.2/lib/bin/codex", false},
      {releases / "codex", false},
      {home() / ".codex/packages/standalone/codex", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    fake_elf(c.file);
    // Built by hand with the same file as listed and real path, so the rule is tested without
    // discovery, which may not search these folders.
    InstallRecord record{{.path = c.file.string(), .source = "system"}, c.file};
    EXPECT_EQ(is_standalone_installation("codex", record), c.standalone);
    // Planning has to follow the same rule: a file that is not a standalone copy gets an error,
    // never a list of files to delete.
    auto plan = plan_native_uninstall(host(), "codex", record);
    EXPECT_EQ(plan.has_value(), c.standalone);
  }
}

TEST_F(ToolsInstallTest, OpencodeWrappersAreRemovedOnlyWithTheirOwnText) {
  const fs::path bin = home() / ".opencode/bin";
  fake_elf(bin / "opencode");
  const InstallRecord record{{.path = (bin / "opencode").string(), .source = "system"},
                             bin / "opencode"};
  // Plans again from the files on disk at each call. It uses EXPECT because ASSERT returns without
  // a value, which a lambda with a result cannot do; on failure the empty list makes the caller's
  // comparison fail too.
  auto files = [&] {
    auto plan = plan_native_uninstall(host(), "opencode", record);
    EXPECT_TRUE(plan) << plan.error();
    return plan ? plan->files : std::vector<fs::path>{};
  };
  EXPECT_EQ(files(), std::vector<fs::path>{bin / "opencode"});
  // Written with CR LF line ends, both wrappers still are the ones the installer made.
  write_file(bin / "opencode2", "#!/bin/sh\r\nexec \"$(dirname \"$0\")/opencode\" \"$@\"\r\n");
  // The line ends are swapped on purpose: CR LF in the shell wrapper, plain LF in this one. Both
  // still match, so line ends are evened out before the texts are compared.
  write_file(bin / "opencode2.cmd", "@echo off\n\"%~dp0opencode.exe\" %*\nexit /b %errorlevel%\n");
  EXPECT_EQ(files(),
            (std::vector<fs::path>{bin / "opencode", bin / "opencode2", bin / "opencode2.cmd"}));
  // A wrapper the user changed, even by its last line end, is theirs.
  write_file(bin / "opencode2", "#!/bin/sh\nexec \"$(dirname \"$0\")/opencode\" \"$@\"");
  // The shell wrapper lacks only its final line break and this one has other text. Neither
  // matches, so both stay and just the program itself is listed.
  write_file(bin / "opencode2.cmd", "@echo off\nopencode.exe --mine\n");
  EXPECT_EQ(files(), std::vector<fs::path>{bin / "opencode"});
}

TEST_F(ToolsInstallTest, UninstallPlansRunInOrderAndStopAtTheFirstFailure) {
  std::vector<json::Value> events;
  ProgressReporter reporter({"a", "b", "c"}, [&](const json::Value& v) { events.push_back(v); });
  std::vector<std::string> tried;
  auto one = [&](std::string_view tool, const models::ToolUninstallPlan&,
                 const ProgressReporter&) -> std::expected<void, std::string> {
    tried.emplace_back(tool);
    if (tool == "b") {
      return std::unexpected("b failed");
    }
    return {};
  };
  EXPECT_EQ(run_uninstall_plans({"a", "b", "c"}, {}, reporter, one).error(), "b failed");
  // "c" was never tried: the failure of "b" ends the loop, and its text is returned as it is.
  EXPECT_EQ(tried, (std::vector<std::string>{"a", "b"}));
  // One running event covers the whole batch, with the reporter's full tool list, and it is not
  // repeated for each tool.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::dump_compact(events[0]), R"({"tools":["a","b","c"],"stage":"running"})");
  events.clear();
  // No tools is a success, and the running event is still sent.
  EXPECT_TRUE(run_uninstall_plans({}, {}, reporter, one));
  EXPECT_EQ(events.size(), 1u);
}

// Points XDG_RUNTIME_DIR at a folder whose name holds spaces, an ampersand and single quotes, so a
// script path used without proper quoting would break the run.
class LifecycleScriptTest : public ToolsInstallTest {
 protected:
  fs::path runtime() const { return dir_.path() / "run time & 'quoted'"; }
  void SetUp() override {
    // The base must run first, because it sets the test home and the PATH folder that host() uses.
    ToolsInstallTest::SetUp();
    fs::create_directories(runtime());
    runtime_env_.emplace("XDG_RUNTIME_DIR", runtime().string());
  }
  std::optional<ScopedEnv> runtime_env_;
};

TEST_F(LifecycleScriptTest, RunsFromAnAwkwardFolderStreamsOutputAndAlwaysCleansUp) {
  // Guards the list in case the reporter is called from the thread that reads the script's output.
  std::mutex mu;
  std::vector<std::string> lines;
  ProgressReporter reporter({"codex"}, [&](const json::Value& v) {
    std::lock_guard lock(mu);
    // Other stages carry no output text and are left out, so the count below is one line per echo.
    if (v["stage"] == "output") {
      lines.push_back(v["line"].get<std::string>());
    }
  });
  ScriptRunEnv env{host(), std::nullopt};
  // The script prints its own path from the variable the runner sets, the only way the test can
  // learn the name of a folder that is gone afterwards.
  auto ok = run_lifecycle_script(env, "echo \"[$TALLOWBY_LIFECYCLE_SCRIPT]\"\n", "tool_install",
                                 reporter);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(lines.size(), 1u);
  const fs::path root = runtime() / "quillmark-tallowby";
  EXPECT_TRUE(lines[0].starts_with("[" + (root / "tallowby_lifecycle_").string())) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("/tool_install.sh]"));
  // The folder of this run is removed, but its parent must remain: is_empty throws on a path that
  // does not exist.
  EXPECT_TRUE(fs::is_empty(root));

  auto failed =
      run_lifecycle_script(env, "echo first\necho last words\nexit 3\n", "tool_update", reporter);
  // The error is what the script printed, with its lines joined and the last line break dropped;
  // exit code 3 is not mentioned. Cleaning up happens on this path too.
  EXPECT_EQ(failed.error(), "first\nlast words");
  EXPECT_TRUE(fs::is_empty(root));
}

TEST(Progress, CleaningTable) {
  const std::string long_line(250, 'a');
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Escape sequences and control characters go first, including a window title up to its closing
  // \x07. Lines left with only spinner signs, dashes or a percent sign give nullopt, so they are
  // not shown. The limit is 200 characters: exactly 200 pass untouched, 250 become 200 and an
  // ellipsis.
  const Case cases[] = {
      {"\x1b[32m\u2714\x1b[0m done\x1b[K", "\u2714 done"},
      {"\u280b\u2819", std::nullopt},
      {"-----", std::nullopt},
      {"%", std::nullopt},
      {"\ttabbed\x01", "tabbed"},
      {long_line, std::string(200, 'a') + "\u2026"},
      {std::string(200, 'b'), std::string(200, 'b')},
      {"\x1b]0;title\x07visible", "visible"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_progress_line(c.in), c.out) << c.in;
  }
}

// Runs on a clock that moves only when the test moves it, so no sleeping is needed and the timing
// is exact.
TEST(Progress, ThrottleKeepsOnlyTheNewestHeldBackLine) {
  std::vector<std::string> lines;
  ProgressReporter reporter({"claude"}, [&](const json::Value& v) {
    // A payload without a line is stored as an empty text, so an unexpected event would still show
    // up in the comparisons.
    lines.push_back(v.contains("line") ? v["line"].get<std::string>() : "");
  });
  auto now = std::chrono::steady_clock::time_point{};
  OutputThrottle throttle(reporter, [&] { return now; });
  // The first line is sent at once. The one at 50 ms is held back, and the one at 100 ms takes its
  // place, so "55%" is never reported.
  throttle.handle_line("Downloading 10%");
  now += 50ms;
  throttle.handle_line("Downloading 55%");
  now += 50ms;
  throttle.handle_line("\x1b[1A\x1b[2K\u280b Downloading 100%");
  EXPECT_EQ(lines, (std::vector<std::string>{"Downloading 10%"}));
  // Sends the held line, which would be lost if the output ended here. Its cursor escapes are
  // gone, but the spinner sign stays because text follows it.
  throttle.flush();
  EXPECT_EQ(lines, (std::vector<std::string>{"Downloading 10%", "\u280b Downloading 100%"}));
  now += 200ms;
  // An empty line must not count as a sent one. If it did, "next", which comes at the same
  // instant, would be held back and not be the last entry.
  throttle.handle_line("");
  throttle.handle_line("next");
  EXPECT_EQ(lines.back(), "next");
  // Without a line the key is left out of the payload, not written as null.
  EXPECT_EQ(json::dump_compact(progress_payload({"claude"}, LifecycleStage::Running, std::nullopt)),
            R"({"tools":["claude"],"stage":"running"})");
}

}  // namespace
}  // namespace tallowby::services::tools_install
