// Other tools' files that are not plain files of a sane size, through the real program run as a
// plain user: a FIFO, a device or a folder at a tool's path, or a file far above the size bound, is refused
// at once with a message naming it, nothing is changed, the other commands keep answering and
// SIGTERM ends the program; a FIFO named like a session of Claude, OpenClaw or Hermes, like
// Codex's session index or OpenCode's database, or at the program's own window places is passed
// over. A hard-linked tool file keeps all its names through a switch.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <sstream>
#include <string>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

enum class Fixture { Fifo, LinkToDevZero, Huge, Directory };

struct OutsideFileCase {
  const char* name;
  const char* app;
  const char* file;  // below the home folder
  Fixture fixture;
  // What add_provider answers; empty: it succeeds.
  const char* refusal;
};

void PrintTo(const OutsideFileCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t kHugeBytes = 200ull * 1024 * 1024;

const OutsideFileCase kCases[] = {
    {"ClaudeSettingsFifo", "claude", ".claude/settings.json", Fixture::Fifo,
     "is not a regular file (FIFO); nothing was changed"},
    {"CodexConfigFifo", "codex", ".codex/config.toml", Fixture::Fifo,
     "is not a regular file (FIFO); nothing was changed"},
    {"GeminiSettingsFifo", "gemini", ".gemini/settings.json", Fixture::Fifo,
     "is not a regular file (FIFO); nothing was changed"},
    {"ClaudeSettingsLinkToDevZero", "claude", ".claude/settings.json", Fixture::LinkToDevZero,
     "is not a regular file (device); nothing was changed"},
    {"ClaudeSettings200MiB", "claude", ".claude/settings.json", Fixture::Huge,
     "is 200.0 MiB, above the 64 MiB limit for a file the program reads; nothing was changed"},
    {"ClaudeSettingsDirectory", "claude", ".claude/settings.json", Fixture::Directory,
     "is not a regular file (directory); nothing was changed"},
    {"FifoAmongClaudeSessions", "claude",
     ".claude/projects/-w-garden/5f0c1a2e-0000-4000-8000-000000000001.jsonl", Fixture::Fifo, ""},
    // SQLite's own open would wait on it; the session list answers without OpenCode's.
    {"OpenCodeDatabaseFifo", "claude", ".local/share/opencode/opencode.db", Fixture::Fifo, ""},
    // The listings of these tools read every log's head and tail, and Codex its thread names.
    {"FifoAmongOpenClawSessions", "claude",
     ".openclaw/agents/a1/sessions/5f0c1a2e-0000-4000-8000-000000000003.jsonl", Fixture::Fifo, ""},
    {"FifoAmongHermesSessions", "claude",
     ".hermes/sessions/5f0c1a2e-0000-4000-8000-000000000003.jsonl", Fixture::Fifo, ""},
    {"CodexSessionIndexFifo", "claude", ".codex/session_index.jsonl", Fixture::Fifo, ""},
    // The program's own window places, read at start.
    {"WindowStateFifo", "claude", ".local/share/com.quillmark.tallowby/.window-state.json",
     Fixture::Fifo, ""},
};

json::Value card(std::string_view app, const std::string& id) {
  const std::string base = "https://" + id + ".example";
  json::Value settings;
  if (app == "codex") {
    settings = {{"auth", {{"OPENAI_API_KEY", "sk-" + id}}},
                {"config", "model_provider = \"" + id + "\"\n[model_providers." + id +
                               "]\nbase_url = \"" + base + "/v1\"\n"}};
  } else if (app == "gemini") {
    settings = {{"env", {{"GEMINI_API_KEY", "k-" + id}, {"GOOGLE_GEMINI_BASE_URL", base}}}};
  } else {
    settings = {{"env", {{"ANTHROPIC_BASE_URL", base}, {"ANTHROPIC_AUTH_TOKEN", "t-" + id}}}};
  }
  return {{"id", id}, {"name", "Card " + id}, {"settingsConfig", settings}};
}

class ToolFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // As on a user's machine: root's program would open anything, a plain user's may not.
    env_ = plain_user_program_env(root_.path());
    fs::create_directories(env_.home);
  }
  void start() {
    auto b = start_headless(main_, env_, root_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
    ASSERT_NE(real_uid(main_->pid()), "0") << "the program runs as root";
  }
  // The "Uid:" line of /proc/<pid>/status, its first field.
  static std::string real_uid(int pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string key, uid; status >> key;) {
      if (key == "Uid:" && status >> uid) {
        return uid;
      }
    }
    return "";
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  // SIGTERM ends the program within 5 s.
  void expect_ends_on_sigterm() {
    main_->signal(SIGTERM);
    EXPECT_TRUE(main_->wait(std::chrono::seconds(5)).has_value())
        << "still running 5 s after SIGTERM";
  }

  TempDir root_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

class OutsideFile : public ToolFiles, public ::testing::WithParamInterface<OutsideFileCase> {};

TEST_P(OutsideFile, IsRefusedAtOnceAndTheProgramKeepsAnswering) {
  const OutsideFileCase& c = GetParam();
  const fs::path file = env_.home / c.file;
  fs::create_directories(file.parent_path());
  switch (c.fixture) {
    case Fixture::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
    case Fixture::LinkToDevZero: fs::create_symlink("/dev/zero", file); break;
    case Fixture::Huge:
      // Refused on its size before a byte is read: a sparse file behind a JSON opening will do.
      write_file(file, R"({"env":{},"note":")");
      fs::resize_file(file, kHugeBytes);
      break;
    case Fixture::Directory: fs::create_directories(file / "inside"); break;
  }
  const std::string session_id = "5f0c1a2e-0000-4000-8000-000000000002";
  const bool among_sessions = std::string_view(c.file).starts_with(".claude/projects/");
  if (among_sessions) {
    write_file(file.parent_path() / (session_id + ".jsonl"),
               R"({"type":"user","sessionId":")" + session_id +
                   R"(","cwd":"/w/garden","timestamp":"2026-01-02T10:00:00Z",)"
                   R"("message":{"role":"user","content":"hello"}})"
                   "\n");
  }
  ASSERT_NO_FATAL_FAILURE(start());

  const HttpReply added =
      call("add_provider", {{"app", c.app}, {"provider", card(c.app, "a")}, {"addToLive", false}});
  if (*c.refusal == '\0') {
    EXPECT_EQ(added.body, "true");
    EXPECT_EQ(call("switch_provider", {{"app", c.app}, {"id", "a"}}).status, 200);
    const HttpReply listed = call("list_sessions", json::Value::object());
    EXPECT_EQ(listed.status, 200) << listed.body;
    if (among_sessions) {
      EXPECT_NE(listed.body.find(session_id), std::string::npos) << listed.body;
    }
  } else {
    EXPECT_EQ(added.status, 400);
    EXPECT_EQ(added.body, "\"" + file.string() + " " + c.refusal + "\"");
    const HttpReply switched = call("switch_provider", {{"app", c.app}, {"id", "a"}});
    EXPECT_EQ(switched.status, 400) << switched.body;
  }
  // Nothing was changed, and the other commands answer.
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  switch (c.fixture) {
    case Fixture::Fifo: EXPECT_TRUE(S_ISFIFO(st.st_mode)); break;
    case Fixture::LinkToDevZero: EXPECT_TRUE(S_ISLNK(st.st_mode)); break;
    case Fixture::Huge: EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kHugeBytes); break;
    case Fixture::Directory: EXPECT_TRUE(fs::exists(file / "inside")); break;
  }
  EXPECT_EQ(call("get_settings", json::Value::object()).status, 200);
  EXPECT_EQ(call("get_providers", {{"app", c.app}}).status, 200);
  EXPECT_EQ(call("list_sessions", json::Value::object()).status, 200);
  expect_ends_on_sigterm();
}

INSTANTIATE_TEST_SUITE_P(E2e, OutsideFile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ~/.claude/settings.json a hard link to ~/dotfiles/claude.json: each switch's text reaches both
// names, and the link stays.
TEST_F(ToolFiles, HardLinkedSettingsKeepEveryNameThroughSwitches) {
  const fs::path dotfile = env_.home / "dotfiles" / "claude.json";
  const fs::path settings = env_.home / ".claude" / "settings.json";
  write_file(dotfile, R"({"env":{},"theme":"dark"})");
  fs::create_directories(settings.parent_path());
  fs::create_hard_link(dotfile, settings);
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* id : {"a", "b"}) {
    ASSERT_EQ(call("add_provider",
                   {{"app", "claude"}, {"provider", card("claude", id)}, {"addToLive", false}})
                  .body,
              "true");
  }
  for (const std::string id : {"a", "b"}) {
    const HttpReply switched = call("switch_provider", {{"app", "claude"}, {"id", id}});
    ASSERT_EQ(switched.status, 200) << switched.body;
    EXPECT_EQ(json::Value::parse(switched.body)["warnings"], json::Value::array()) << switched.body;
    EXPECT_EQ(fs::hard_link_count(settings), 2u);
    EXPECT_TRUE(fs::equivalent(settings, dotfile));
    const auto live = json::parse(read_file(dotfile));
    ASSERT_TRUE(live.has_value()) << read_file(dotfile);
    EXPECT_EQ((*live)["env"]["ANTHROPIC_BASE_URL"], "https://" + id + ".example");
    EXPECT_EQ((*live)["theme"], "dark");
  }
  for (const auto& entry : fs::directory_iterator(settings.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "settings.json") << "left behind: " << entry.path();
  }
  expect_ends_on_sigterm();
}

}  // namespace
}  // namespace tallowby::e2e
