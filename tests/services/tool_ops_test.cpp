/*
 * Drives the per-tool operations with fixed inputs and compares whole results: the Claude plan
 * file, plugin installs and removals, failure texts, the OpenCode model list, process output bytes
 * and a broken account store. Operations that would start a program take a runner instead, and the
 * two fakes here hand out lambdas that record each call and return one canned answer, so no
 * process runs. File cases write into a TempDir and look at what the operation returned or left on
 * disk. Table cases that need a fake or a folder build their own, while the broken-store test
 * reuses one folder and clears it between rounds.
 */
#include "services/tool_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"
#include "core/warning_capture.hpp"
#include "platform/credential_store.hpp"
#include "services/accounts/workbuddy_account_store.hpp"

namespace tallowby::services {
namespace {

namespace stdfs = std::filesystem;
using tallowby::testing::TempDir;
using ::testing::ElementsAre;

// Parent folders come first because ofstream does not create them. Binary mode keeps the bytes as
// given, which the broken-store test relies on when it compares the copy set aside.
void put(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The type decides whether there is a plan at all, and the tier is an optional extra. "  max  " is
// trimmed to "max"; a tier of one space trims to nothing and becomes nullopt while the plan
// stands; a tier "t" without a type gives no plan.
TEST(ClaudePlan, ReadsTrimmedValuesAndTreatsEveryProblemAsNoPlan) {
  struct Case {
    const char* name;
    // nullopt means that no file is written, which is a different case from a file that holds bad
    // JSON.
    std::optional<std::string> file;
    std::optional<ClaudeDefaultPlan> plan;
  };
  const Case cases[] = {
      {"word with spaces, no tier", R"({"claudeAiOauth":{"subscriptionType":"  max  "}})",
       ClaudeDefaultPlan{"max", std::nullopt}},
      {"both", R"({"claudeAiOauth":{"subscriptionType":"pro","rateLimitTier":" tier_1 "}})",
       ClaudeDefaultPlan{"pro", "tier_1"}},
      {"blank tier", R"({"claudeAiOauth":{"subscriptionType":"pro","rateLimitTier":" "}})",
       ClaudeDefaultPlan{"pro", std::nullopt}},
      {"tier, empty type", R"({"claudeAiOauth":{"subscriptionType":"","rateLimitTier":"t"}})",
       std::nullopt},
      {"tier, no type", R"({"claudeAiOauth":{"rateLimitTier":"t"}})", std::nullopt},
      {"type not a string", R"({"claudeAiOauth":{"subscriptionType":5}})", std::nullopt},
      {"array", R"([{"claudeAiOauth":{"subscriptionType":"max"}}])", std::nullopt},
      {"oauth is a string", R"({"claudeAiOauth":"max"})", std::nullopt},
      {"not json", "{", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, or the "no file" case would find the credentials the case before
    // it wrote.
    TempDir dir;
    if (c.file) {
      put(dir.path() / ".credentials.json", *c.file);
    }
    EXPECT_EQ(read_claude_default_plan(dir.path()), c.plan);
  }
  // A missing tier is written as null rather than left out, unlike needsConfiguration in
  // PluginActionResult below.
  EXPECT_EQ(ClaudeDefaultPlan({"max", std::nullopt}).to_json().dump(),
            R"({"subscriptionType":"max","rateLimitTier":null})");
}

// A plugin runner that records its calls and answers with a fixed result.
struct FakePluginCli {
  // An error here stands for a runner that produced no output at all; a command that ran and
  // failed is a value whose last field is false.
  std::expected<PluginCliOutput, std::string> answer;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::chrono::seconds> timeouts;
  // The lambda holds a pointer to this fake, so the fake must outlive the runner and stay where it
  // is. Calls are then read straight from its fields.
  PluginCliRunner runner() {
    return [this](const std::vector<std::string>& args, std::chrono::seconds timeout) {
      calls.push_back(args);
      timeouts.push_back(timeout);
      return answer;
    };
  }
};

// The words are matched without regard to letter case, but only up to the first line break:
// "DISABLED Until configured" on line one sets the flag, the same words on line two do not.
TEST(AgyPlugins, InstallReadsOnlyTheFirstOutputLine) {
  struct Case {
    std::string stdout_text;
    bool needs_configuration;
  };
  const Case cases[] = {
      {"Installed x@m; DISABLED Until configured\nmore", true},
      {"Installed x@m\nDisabled until configured", false},
      {"", false},
  };
  for (const auto& c : cases) {
    FakePluginCli cli{PluginCliOutput{c.stdout_text, "", true}};
    auto r = agy_install_plugin("x@m", cli.runner());
    ASSERT_TRUE(r) << c.stdout_text;
    EXPECT_EQ(*r, (PluginActionResult{true, std::nullopt, c.needs_configuration}));
    EXPECT_THAT(cli.calls, ElementsAre(ElementsAre("plugin", "install", "x@m")));
    EXPECT_THAT(cli.timeouts, ElementsAre(std::chrono::seconds(300)));
  }
  // The needsConfiguration key appears only when true, while an absent message is still written as
  // null.
  EXPECT_EQ(PluginActionResult({true, std::nullopt, true}).to_json().dump(),
            R"({"changed":true,"message":null,"needsConfiguration":true})");
  EXPECT_EQ(PluginActionResult({true, std::nullopt, false}).to_json().dump(),
            R"({"changed":true,"message":null})");
}

// Removal returns needsConfiguration false even when its output holds the very words that set the
// flag for an install.
TEST(AgyPlugins, UninstallIgnoresOutputAndFailuresBecomeTexts) {
  FakePluginCli ok{PluginCliOutput{"Disabled until configured", "", true}};
  auto removed = agy_uninstall_plugin("x@m", ok.runner());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (PluginActionResult{true, std::nullopt, false}));
  EXPECT_THAT(ok.calls, ElementsAre(ElementsAre("plugin", "uninstall", "x@m")));
  EXPECT_THAT(ok.timeouts, ElementsAre(std::chrono::seconds(60)));

  struct Case {
    std::expected<PluginCliOutput, std::string> answer;
    std::string error;
  };
  // Three routes to an error text: "in use" wording in any letter case becomes a fixed code, other
  // stderr is cleaned (the WARNING line, the cross mark and "Error:" go, leaving "not found"), and
  // the runner's own error passes through unchanged.
  const Case cases[] = {
      {PluginCliOutput{"", "Error: Plugin Is In Use By Another Process\n", false}, "PLUGIN_IN_USE"},
      {PluginCliOutput{"", "WARNING: slow\n\u2718 Error: not found\n", false}, "not found"},
      {std::unexpected(std::string("PLUGIN_CLI_NOT_INSTALLED")), "PLUGIN_CLI_NOT_INSTALLED"},
  };
  for (const auto& c : cases) {
    // The same answer goes to both operations, since install and uninstall have to report a
    // failure alike.
    FakePluginCli install{c.answer};
    FakePluginCli uninstall{c.answer};
    auto a = agy_install_plugin("x@m", install.runner());
    auto b = agy_uninstall_plugin("x@m", uninstall.runner());
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error(), c.error);
    EXPECT_EQ(b.error(), c.error);
  }
}

TEST(PluginFailureText, CleansLinesFallsBackAndShortens) {
  struct Case {
    const char* name;
    PluginCliOutput output;
    std::string text;
  };
  std::string many;
  for (int i = 1; i <= 12; ++i) {
    many += "line " + std::to_string(i) + "\n";
  }
  // Cleaning drops blank and WARNING lines, then strips marks and repeated "Error:" from the front
  // of the rest. Stdout is used only if nothing of stderr is left, so a lone WARNING there gives
  // way to "failed here". A Node crash shrinks to its error line with the version in brackets, but
  // without such a line the text stays as it is. 900 characters are cut to 800 plus an ellipsis.
  const Case cases[] = {
      {"stderr cleaned",
       {"out", "  WARNING: x\n\n\u2718\u2718  Error:Error: boom  \nnext\n", false},
       "boom\nnext"},
      {"stdout when stderr is empty",
       {"  failed here \n", "WARNING: only\n", false},
       "failed here"},
      {"nothing", {" \n", "\n", false}, "Command failed"},
      {"node crash",
       {"", "file.js:1\nTypeError [ERR_X]: bad thing\n    at x\n\nNode.js v20.11.0\n", false},
       "TypeError [ERR_X]: bad thing (Node.js v20.11.0)"},
      {"node version without an error line",
       {"", "oops\nNode.js v20\n", false},
       "oops\nNode.js v20"},
      {"more than ten lines",
       {"", many, false},
       "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\u2026"},
      {"long line", {"", std::string(900, 'x'), false}, std::string(800, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin_cli_failure_text(c.output), c.text) << c.name;
  }
}

// A tool runner that records the request and answers with a fixed result.
struct FakeToolCli {
  std::expected<ToolCliOutput, std::string> answer;
  std::vector<ToolCliRequest> requests;
  // Stores a copy of the request before answering, so a test can check tool, arguments, folder and
  // environment after the call. The fake must outlive the lambda, which points to it.
  ToolCliRunner runner() {
    return [this](const ToolCliRequest& r) {
      requests.push_back(r);
      return answer;
    };
  }
};

// The result is sorted and free of duplicates: zeta is printed first but comes last, and the two
// anthropic lines become one once trimmed.
TEST(OpenCodeModels, RunsTheProgramInItsConfigDirAndParsesTheList) {
  const stdfs::path dir = "/home/u/.config/opencode";
  // Each line is split at its first slash, so "openrouter/a/b:free" gives provider "openrouter"
  // and model "a/b:free". Lines with no slash, an empty side, inner spaces or tabs, or an "@" in
  // the provider are skipped without failing the list.
  FakeToolCli cli{
      ToolCliOutput{0,
                    "zeta/m1\r\nanthropic/claude-x\n  anthropic/claude-x  \nopenrouter/a/b:free\n"
                    "bad provider/m\nnoslash\n/empty\nempty/\np/has space\np/tab\there\nx@y/m\n",
                    ""}};
  auto r = list_opencode_models(dir, cli.runner());
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(
      *r, ElementsAre(OpenCodeModelId{"anthropic", "claude-x"},
                      OpenCodeModelId{"openrouter", "a/b:free"}, OpenCodeModelId{"zeta", "m1"}));
  ASSERT_EQ(cli.requests.size(), 1u);
  const ToolCliRequest& req = cli.requests[0];
  EXPECT_EQ(req.tool, "opencode");
  EXPECT_THAT(req.args, ElementsAre("models"));
  EXPECT_EQ(req.timeout, std::chrono::seconds(20));
  EXPECT_EQ(req.working_dir, dir);
  // ElementsAre also checks the order and that no other variable is passed.
  EXPECT_THAT(
      req.env,
      ElementsAre(std::pair<std::string, std::string>{"OPENCODE_CONFIG_DIR", dir.string()},
                  std::pair<std::string, std::string>{"OPENCODE_DISABLE_PROJECT_CONFIG", "true"}));
  EXPECT_EQ(OpenCodeModelId({"a", "b"}).to_json().dump(), R"({"providerId":"a","modelId":"b"})");
}

TEST(OpenCodeModels, OutcomesOfARun) {
  struct Case {
    const char* name;
    std::expected<ToolCliOutput, std::string> answer;
    std::expected<std::size_t, std::string> expected;  // model count or error text
  };
  // The exit code decides first: 0 with no output is an empty list, not an error. Otherwise the
  // detail is the trimmed stderr, then the trimmed stdout, then none. A runner error is returned
  // without the "Failed to load" prefix.
  const Case cases[] = {
      {"silent success", ToolCliOutput{0, "", ""}, 0u},
      {"silent failure", ToolCliOutput{1, "", ""},
       std::unexpected("Failed to load OpenCode models")},
      {"blank stderr", ToolCliOutput{1, "  config broken \n", " \n\t"},
       std::unexpected("Failed to load OpenCode models: config broken")},
      {"stderr wins", ToolCliOutput{2, "out", " err \n"},
       std::unexpected("Failed to load OpenCode models: err")},
      {"runner error", std::unexpected(std::string("Command timed out")),
       std::unexpected("Command timed out")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolCli cli{c.answer};
    auto r = list_opencode_models("/x", cli.runner());
    // Both sides must agree before either is opened, because reading the value or the error of an
    // expected in the other state is undefined.
    ASSERT_EQ(r.has_value(), c.expected.has_value());
    if (r) {
      EXPECT_EQ(r->size(), *c.expected);
    } else {
      EXPECT_EQ(r.error(), c.expected.error());
    }
  }
}

TEST(ProcessOutput, DecodesUtf8AndReplacesBadBytes) {
  EXPECT_EQ(decode_process_output("caf\xc3\xa9"), "caf\xc3\xa9");
  // The literal is split because "\xffb" would be read as one hex escape. The stray \xff and the
  // \xc3 cut off at the end each become one U+FFFD.
  EXPECT_EQ(decode_process_output("a\xff"
                                  "b\xc3"),
            "a\uFFFDb\uFFFD");
}

TEST(ToolFiles, DshSessions) {
  EXPECT_EQ(dsh_session_logs_dir("/h/.dsh"), stdfs::path("/h/.dsh/sessions"));
}

using tallowby::testing::Warnings;

// Stream buffer iterators skip no whitespace, so the text equals the file byte for byte. A file
// that cannot be opened reads as empty.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The WorkBuddy account store as its one loader reads it.
TEST(ToolFiles, BrokenWorkBuddyStoreIsSetAsideOnceAndMissingStoreIsQuiet) {
  namespace wb = accounts::workbuddy_account;
  TempDir tmp;
  platform::FakeCredentialStore keys;
  const stdfs::path path = tmp.path() / "workbuddy_accounts.json";
  auto load = [&] { return wb::load_store(keys, path); };
  {
    // The inner block ends this capture before the broken files below start to warn.
    Warnings w;
    EXPECT_EQ(load().state, accounts::StoreFileState::Missing);
    EXPECT_TRUE(w.lines().empty());
  }
  // Cut-off JSON and well-formed JSON with an array at the top are treated alike: neither is a
  // store, so both are moved aside.
  for (const std::string broken : {"", "{\"accounts\": [", "[1, 2]"}) {
    SCOPED_TRACE(broken);
    put(path, broken);
    Warnings w;
    auto loaded = load();
    EXPECT_EQ(loaded.state, accounts::StoreFileState::MovedAside);
    EXPECT_TRUE(loaded.store.accounts.empty());
    EXPECT_FALSE(stdfs::exists(path));
    // Stops the test here if no warning came, since the checks below index the first line.
    ASSERT_EQ(w.lines().size(), 1u);
    EXPECT_THAT(w.lines()[0],
                ::testing::StartsWith("[WorkBuddyAccount] " + path.string() + " 读不了（"));
    EXPECT_THAT(w.lines()[0],
                ::testing::HasSubstr("），已改名为 " + path.string() + ".unreadable-"));
    EXPECT_THAT(w.lines()[0], ::testing::HasSubstr("保留，按空表继续"));
    // The aside copy keeps the broken bytes.
    bool found = false;
    // The end of the new name is not known to the test, so the copy is looked for by its prefix.
    for (const auto& e : stdfs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("workbuddy_accounts.json.unreadable-")) {
        found = slurp(e.path()) == broken;
        // Removed so that the next round can only find its own copy.
        stdfs::remove(e.path());
      }
    }
    EXPECT_TRUE(found);
    // With the file moved away, a second load is the missing-store case again: an empty table and
    // no second warning.
    Warnings again;
    EXPECT_TRUE(load().store.accounts.empty());
    EXPECT_TRUE(again.lines().empty());
  }
}

}  // namespace
}  // namespace tallowby::services
