// The prompt commands over the real program's bridge in a temporary home: a saved and enabled
// Claude Code prompt lands in ~/.claude/CLAUDE.md, the file's place is shown under "~", a Pi
// template is written with its revision, and the Hermes dashboard reports a terminal that cannot open.
// A prompt file that is a FIFO, or links to one, is refused by name and stays as it is.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/json.hpp"
#include "core/scoped_temp_home.hpp"
#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

// Starts one headless program per test in a fresh temporary home and checks its prompt, template,
// plugin and onboarding commands by their replies and by the files they leave on disk. SetUp has
// to fill the home first, since start-up imports what it finds there; it then starts the program
// and keeps the bridge that call() sends commands to. GoogleTest builds a new fixture for each
// test, so tests share no program or files and can change the home freely.
class PromptBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.home / ".claude");
    fs::create_directories(env_.runtime_dir);
    // replace sets the mode to exactly 0700: group and other bits that the umask let through when
    // the folder was made are cleared, not kept.
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    // The stream is a temporary, so it is flushed and closed at the end of the statement; the text
    // is on disk before the program starts.
    std::ofstream(env_.home / ".claude" / "CLAUDE.md") << "written before the first start";
    fs::create_directories(env_.home / ".config" / "opencode");
    // The comment and the trailing comma are not valid in strict JSON, so the import at start has
    // to read this file with a tolerant parser.
    std::ofstream(env_.home / ".config" / "opencode" / "oh-my-openagent.jsonc")
        << "{\n  // mine\n  \"agents\": {\"oracle\": {\"model\": \"gpt-5\"},},\n}\n";
    // Two plugins are listed so that switching off can be seen to take out one entry and keep the
    // other.
    std::ofstream(env_.home / ".config" / "opencode" / "opencode.json")
        << R"({"plugin": ["oh-my-openagent@latest", "other"]})";
    auto b = start_headless(main_, env_, home_.path(), "main", kWait);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an unset
    // bridge_.
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }

  // Members are destroyed in reverse order, so main_, declared further down, goes before the
  // folder it works in.
  TempDir home_;
  // The program picks its terminal from these; with neither, only a terminal program on PATH
  // would be tried.
  tallowby::testing::ScopedEnv no_tmux_{"TMUX", std::nullopt};
  tallowby::testing::ScopedEnv no_terminal_{"TERMINAL", std::nullopt};
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(PromptBridge, SaveEnableAndLocateClaudePrompt) {
  // The first start imported the file as an enabled prompt.
  const HttpReply first = call("get_prompts", {{"app", "claude"}});
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value imported = json::parse(first.body).value();
  // Asserted, not just expected: begin() on an empty reply could not be dereferenced in the next
  // check.
  ASSERT_EQ(imported.size(), 1u) << first.body;
  EXPECT_TRUE(imported.begin()->at("enabled").get<bool>());

  // Saved as disabled, so that enabling it is a step of its own and can be checked against the
  // file.
  const json::Value prompt = {{"id", "p1"}, {"name", "Mine"}, {"content", "be brief"},
                              {"enabled", false}};
  const HttpReply saved = call("upsert_prompt", {{"app", "claude"}, {"id", "p1"}, {"prompt", prompt}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const HttpReply enabled = call("enable_prompt", {{"app", "claude"}, {"id", "p1"}});
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  // A full comparison: the text seeded by SetUp must be replaced, not added to.
  EXPECT_EQ(read_file(env_.home / ".claude" / "CLAUDE.md"), "be brief");

  const HttpReply where = call("get_prompt_file_location", {{"app", "claude"}});
  ASSERT_EQ(where.status, 200) << where.body;
  EXPECT_EQ(json::parse(where.body).value().at("displayPath"), "~/.claude/CLAUDE.md");

  const HttpReply content = call("get_current_prompt_file_content", {{"app", "claude"}});
  EXPECT_EQ(json::parse(content.body).value(), "be brief");
  // No Gemini prompt file exists in this home, and the reply is then a JSON null, not an error or
  // an empty string.
  const HttpReply none = call("get_current_prompt_file_content", {{"app", "gemini"}});
  EXPECT_EQ(none.body, "null");

  // p1 is still enabled from the step above, which is what makes the delete fail.
  const HttpReply refused = call("delete_prompt", {{"app", "claude"}, {"id", "p1"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body).value(), "无效输入: 无法删除已启用的提示词");
}

TEST_F(PromptBridge, APromptFileThatIsAFifoOrLinksToOneIsRefusedAndKept) {
  const fs::path file = env_.home / ".claude" / "CLAUDE.md";
  const fs::path pipe = env_.home / "dotfiles" / "prompt-pipe";
  fs::create_directories(pipe.parent_path());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const json::Value prompt = {{"id", "p2"}, {"name", "Mine"}, {"content", "be brief"},
                              {"enabled", false}};
  // Saved while CLAUDE.md is still a regular file, so the refusals below belong to enable_prompt
  // alone.
  ASSERT_EQ(call("upsert_prompt", {{"app", "claude"}, {"id", "p2"}, {"prompt", prompt}}).status,
            200);
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a link to a FIFO" : "a FIFO");
    // Clears the name for this round: the seeded file the first time, the FIFO the second. Without
    // it mkfifo or create_symlink would fail because the name exists.
    fs::remove(file);
    if (linked) {
      fs::create_symlink(pipe, file);
    } else {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    // Opening a FIFO for reading normally blocks until a writer comes, so a program that just
    // opened the name could hang here instead of answering.
    const HttpReply enabled = call("enable_prompt", {{"app", "claude"}, {"id", "p2"}});
    EXPECT_EQ(enabled.status, 400) << enabled.body;
    // The message names CLAUDE.md in both rounds, even when the FIFO is at the far end of a link.
    EXPECT_NE(enabled.body.find(file.string() +
                                " is not a regular file (FIFO); nothing was changed"),
              std::string::npos)
        << enabled.body;
    struct stat st {};
    // lstat looks at the name itself. stat would follow the link and report a FIFO in both rounds,
    // hiding a link that had been replaced.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(linked ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO the name links to was replaced";
    // An unrelated command shows that the bridge still answers after the refusal.
    EXPECT_EQ(call("get_settings", json::Value::object()).status, 200);
  }
}

TEST_F(PromptBridge, PiTemplateAndKindArgument) {
  // The expected revision "missing" stands for a template that does not exist yet, the same word
  // that get_pi_prompt_file reports below for an absent file.
  const HttpReply saved = call("upsert_pi_prompt_template", {{"slug", "review"},
                                                             {"expectedRevision", "missing"},
                                                             {"content", "Review this"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(read_file(env_.home / ".pi" / "agent" / "prompts" / "review.md"), "Review this");
  const HttpReply listed = call("list_pi_prompt_templates", json::Value::object());
  EXPECT_EQ(json::parse(listed.body).value().size(), 1u);

  const HttpReply file = call("get_pi_prompt_file", {{"kind", "system_append"}});
  ASSERT_EQ(file.status, 200) << file.body;
  // No such file was written, and that counts as an answer with status 200, not as an error.
  EXPECT_EQ(json::parse(file.body).value().at("revision"), "missing");
  const HttpReply bad_kind = call("get_pi_prompt_file", {{"kind", "System_Override"}});
  EXPECT_EQ(bad_kind.status, 400) << bad_kind.body;

  // Without a display or a terminal program the dashboard cannot open, and says so.
  const HttpReply dashboard = call("launch_hermes_dashboard", json::Value::object());
  EXPECT_EQ(dashboard.status, 400) << dashboard.body;
  EXPECT_NE(dashboard.body.find("失败"), std::string::npos) << dashboard.body;
}

TEST_F(PromptBridge, OmoImportedAtStartAndSwitchedOff) {
  const HttpReply current = call("get_current_omo_provider_id", json::Value::object());
  ASSERT_EQ(current.status, 200) << current.body;
  // Only the prefix is checked, because the rest of the id is not known to the test.
  EXPECT_TRUE(json::parse(current.body).value().get<std::string>().starts_with("omo-"))
      << current.body;
  const HttpReply off = call("disable_current_omo", json::Value::object());
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(fs::exists(env_.home / ".config" / "opencode" / "oh-my-openagent.jsonc"));
  // The entry goes although it carries the "@latest" tag: ["oh-my-openagent@latest", "other"]
  // becomes ["other"]. Comparing parsed values leaves the file's spacing out of it.
  EXPECT_EQ(json::parse(read_file(env_.home / ".config" / "opencode" / "opencode.json"))
                .value()
                .at("plugin"),
            json::parse(R"(["other"])").value());
  // With nothing current the reply is an empty JSON string, two quote characters, and not null.
  EXPECT_EQ(call("get_current_omo_provider_id", json::Value::object()).body, "\"\"");
}

TEST_F(PromptBridge, ClaudeOnboardingFlag) {
  const HttpReply set = call("apply_claude_onboarding_skip", json::Value::object());
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "true");
  // The search text has one space after the colon, so it depends on how the program lays out this
  // file.
  EXPECT_NE(read_file(env_.home / ".claude.json").find("\"hasCompletedOnboarding\": true"),
            std::string::npos);
  const HttpReply key = call("apply_claude_plugin_config", {{"official", false}});
  ASSERT_EQ(key.status, 200) << key.body;
  // Compares the whole file, so the two-space indent and the final newline are part of what is
  // checked.
  EXPECT_EQ(read_file(env_.home / ".claude" / "config.json"), "{\n  \"primaryApiKey\": \"any\"\n}\n");
}

}  // namespace
}  // namespace tallowby::e2e
