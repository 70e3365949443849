// Starts the real program headless in a temp home and drives it over its
// loopback bridge: commands, events, access checks, second starts and signals.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>

#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

// Drives a separate headless process through its HTTP bridge, event stream, output, files and
// signals. Most tests share a fixture that builds a fresh home and runtime folder, starts the
// program and waits for bridge.json, whose address, token and pid the later calls use. Two tests
// start their own program instead, since they need other arguments or a prepared home at the first
// start. Deep links pass through one pending slot: a start parks a link there, a peek reads it and
// an acknowledgement by id empties it. This link is the one expected to land in that slot.
constexpr const char* kLink = "quillmark-tallowby://v1/import?resource=provider&name=Demo";

// One headless program in a fresh home, stopped (killed) at the end of the test.
class RunningProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.home);
    fs::create_directories(env_.runtime_dir);
    // Set explicitly because create_directories leaves the mode to the umask; this makes the
    // folder 0700 on every machine.
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    main_ = std::make_unique<Program>(env_, std::vector<std::string>{"--headless"}, home_.path(),
                                      "main");
    auto b = wait_for_bridge(env_.app_dir(), kWait);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
    // unfilled `bridge_`.
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }

  std::string log_text() const { return read_file(env_.app_dir() / "logs" / "tallowby.log"); }

  // Uses the same home and runtime folder as the running program, which is what lets the new
  // process find it.
  std::unique_ptr<Program> second_start(std::vector<std::string> args, const std::string& name) {
    return std::make_unique<Program>(env_, std::move(args), home_.path(), name);
  }

  // Members are destroyed in reverse order, so `main_` ends its process before the folder it works
  // in goes away. Keep `home_` first.
  TempDir home_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(RunningProgram, AnswersCommandsByKindAndFailure) {
  struct Case {
    const char* command;
    const char* body;
    int status;
    const char* answer;
  };
  // The answers are raw JSON, so a message carries its own quotes and an empty result is the text
  // `null`. An unknown command gives 404, a known one with a missing argument 400.
  const Case cases[] = {
      {"peek_pending_deeplink", "{}", 200, "null"},
      {"get_init_error", "{}", 200, "null"},
      {"nope", "{}", 404, "\"Command nope not found\""},
      {"ack_pending_deeplink", "{}", 400,
       "\"invalid args `id` for command `ack_pending_deeplink`: command ack_pending_deeplink "
       "missing required key id\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = invoke(bridge_, c.command, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
}

TEST_F(RunningProgram, KeepsItsFilesPrivateAndPrintsTheUrl) {
  // A lambda that returns a value cannot use ASSERT, so a failed stat is only recorded; the zeroed
  // struct then gives mode 0, which matches none of the expected modes. The mask drops the file
  // type bits.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(env_.app_dir()), 0700u);
  EXPECT_EQ(mode(env_.app_dir() / "bridge.json"), 0600u);
  EXPECT_EQ(mode(env_.app_dir() / "logs"), 0700u);
  EXPECT_EQ(mode(env_.app_dir() / "logs" / "tallowby.log"), 0600u);
  EXPECT_EQ(bridge_.pid, main_->pid());

  // Polled, since bridge.json can be there before this line has reached the captured output.
  ASSERT_TRUE(eventually([&]() {
    return main_->stdout_text().find("Open this URL in a browser: ") != std::string::npos;
  }));
  EXPECT_NE(log_text().find("=== Tallowby v4.0.50 started ==="), std::string::npos);
}

// The window layer is a module loaded only when windows open: a headless run, once its page
// was served and a command answered, has none of the toolkit's libraries mapped.
TEST_F(RunningProgram, HeadlessRunMapsNoWindowLibrary) {
  ASSERT_EQ(invoke(bridge_, "get_init_error", "{}").status, 200);
  const std::string maps = read_file(fs::path("/proc") / std::to_string(main_->pid()) / "maps");
  // These two checks guard the loop below: an empty or wrong file would contain none of the
  // libraries and so pass every absence check.
  ASSERT_FALSE(maps.empty());
  EXPECT_NE(maps.find("libc.so"), std::string::npos) << "not a maps file";
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                              "quillmark-tallowby-windows", "libflite"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  }
}

TEST_F(RunningProgram, OpenedUrlLoadsThePage) {
  std::string out;
  // Waits for the line break after the address, not just for the words before it, so that a
  // half-written line is not cut into a shortened URL. While the words are missing, the inner find
  // gives npos and the outer one then finds nothing either.
  ASSERT_TRUE(eventually([&]() {
    out = main_->stdout_text();
    return out.find('\n', out.find("Open this URL in a browser: ")) != std::string::npos;
  }));
  auto start =
      out.find("Open this URL in a browser: ") + std::strlen("Open this URL in a browser: ");
  std::string url = out.substr(start, out.find('\n', start) - start);
  ASSERT_TRUE(url.starts_with(bridge_.url)) << url;
  std::string target = url.substr(bridge_.url.size());
  // An HTTP request needs a target, so an address without a path asks for the root.
  if (target.empty()) {
    target = "/";
  }

  // The opened address trades its one-time code for the session cookie; the
  // page then loads with that cookie alone.
  HttpRequest open;
  open.method = "GET";
  open.target = target;
  open.headers = {{"Host", bridge_.host}};
  auto first = http_call(bridge_.port, open);
  ASSERT_TRUE(first.status == 200 || (first.status >= 300 && first.status < 400)) << first.status;
  ASSERT_TRUE(first.headers.contains("set-cookie"));
  // Keeps only the `name=value` pair: `s=1; Path=/` would become `s=1`. Without a semicolon, find
  // gives npos and the whole value is kept.
  std::string cookie = first.headers["set-cookie"].substr(0, first.headers["set-cookie"].find(';'));

  // The next request uses this header as its target, so a 200 without a Location does not pass.
  ASSERT_TRUE(first.headers.contains("location"));
  HttpRequest page;
  page.method = "GET";
  page.target = first.headers["location"];
  page.headers = {{"Host", bridge_.host}, {"Cookie", cookie}};
  auto loaded = http_call(bridge_.port, page);
  EXPECT_EQ(loaded.status, 200);
  EXPECT_NE(loaded.body.find("<html"), std::string::npos);

  // No Authorization header is sent, so the cookie alone has to open the command route as well as
  // the page.
  HttpRequest call;
  call.target = "/ipc/invoke/get_init_error";
  call.body = "{}";
  call.headers = {{"Host", bridge_.host}, {"Cookie", cookie}, {"Content-Type", "application/json"}};
  EXPECT_EQ(http_call(bridge_.port, call).status, 200);

  // The code works once only.
  auto again = http_call(bridge_.port, open);
  EXPECT_FALSE(again.headers.contains("set-cookie") && again.status == 200 &&
               again.headers["set-cookie"].starts_with(cookie));
}

TEST_F(RunningProgram, RefusesCallsWithoutTheSecretOrFromForeignPages) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::string auth = "Bearer " + bridge_.token;
  // Each case spoils one thing and, apart from the first, which leaves the secret out, sends
  // everything else correctly. A refusal can thus be traced to that one header.
  const Case cases[] = {
      {"no secret", {{"Host", bridge_.host}}},
      {"wrong secret", {{"Host", bridge_.host}, {"Authorization", "Bearer x" + bridge_.token}}},
      {"foreign host", {{"Host", "evil.example:80"}, {"Authorization", auth}}},
      {"other port", {{"Host", "127.0.0.1:1"}, {"Authorization", auth}}},
      {"foreign origin",
       {{"Host", bridge_.host}, {"Authorization", auth}, {"Origin", "http://evil.example"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.target = "/ipc/invoke/peek_pending_deeplink";
    req.body = "{}";
    req.headers = c.headers;
    auto r = http_call(bridge_.port, req);
    EXPECT_TRUE(r.status == 401 || r.status == 403) << r.status << " " << r.body;
    // `null` is this command's normal answer while no link is pending, so seeing it here would
    // mean the command ran despite the refusal.
    EXPECT_NE(r.body, "null");
  }
  // The own origin is accepted.
  HttpRequest own;
  // The counterpart to the foreign origin case: it shows that the Origin's value is what matters,
  // not its presence.
  own.target = "/ipc/invoke/peek_pending_deeplink";
  own.body = "{}";
  own.headers = {{"Host", bridge_.host}, {"Authorization", auth}, {"Origin", bridge_.url}};
  EXPECT_EQ(http_call(bridge_.port, own).status, 200);
}

TEST_F(RunningProgram, SecondStartForwardsItsDeepLinkAndExits) {
  // The stream must be open before the second start; an event sent earlier could be missed and the
  // wait below would run out.
  EventStream events(bridge_);
  ASSERT_TRUE(events.wait_open(kWait));

  // Without a link a second start only brings the window forward.
  auto plain = second_start({"--headless"}, "plain");
  // The slot must stay empty here, and the linked start later gets id 1, so a plain start uses up
  // no id either.
  EXPECT_EQ(plain->wait(kWait), 0);
  EXPECT_EQ(invoke(bridge_, "peek_pending_deeplink", "{}").body, "null");

  auto linked = second_start({"--headless", kLink, "tallowby://v1/import?resource=mcp"}, "linked");
  EXPECT_EQ(linked->wait(kWait), 0);
  // Waiting for the event before the peek keeps the test from reading the slot before the link has
  // arrived.
  EXPECT_TRUE(events.wait_event("deeplink-pending", kWait));

  auto peek = invoke(bridge_, "peek_pending_deeplink", "{}");
  ASSERT_EQ(peek.status, 200);
  auto entry = json::parse(peek.body);
  ASSERT_TRUE(entry.has_value()) << peek.body;
  // Only the first link of a start is taken; the parser reports its outcome in
  // the slot either way.
  EXPECT_EQ((*entry)["id"], 1);
  const auto& link = (*entry)["link"];
  ASSERT_TRUE(link.is_object()) << peek.body;
  if (link["kind"] == "error") {
    EXPECT_EQ(link["url"], kLink);
    EXPECT_TRUE(link["error"].is_string());
  } else {
    // Only the first link names `provider`, the second says `mcp`, so this value tells which of
    // the two was taken.
    EXPECT_EQ(link["resource"], "provider") << peek.body;
  }

  EXPECT_EQ(invoke(bridge_, "ack_pending_deeplink", "{\"id\":1}").status, 200);
  EXPECT_EQ(invoke(bridge_, "peek_pending_deeplink", "{}").body, "null");
  // A wait of zero only polls; nullopt means the process has not ended.
  EXPECT_TRUE(main_->wait(0ms) == std::nullopt) << "the first instance must keep running";
}

TEST(FirstStart, ParksTheLinkItWasStartedWith) {
  // The fixture is not used because its program is already running without a link, and here the
  // link has to be among the first start's arguments.
  TempDir other;
  ProgramEnv env{other.path() / "home", other.path() / "run"};
  fs::create_directories(env.home);
  fs::create_directories(env.runtime_dir);
  fs::permissions(env.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
  Program p(env, {"--headless", "not-a-link", kLink}, other.path(), "first");
  auto b = wait_for_bridge(env.app_dir(), kWait);
  ASSERT_TRUE(b.has_value()) << p.stderr_text();
  auto peek = invoke(*b, "peek_pending_deeplink", "{}");
  auto entry = json::parse(peek.body);
  ASSERT_TRUE(entry.has_value()) << peek.body;
  // An empty slot answers `null`, which parses without error, so the parse check alone would not
  // notice a lost link.
  ASSERT_TRUE((*entry).is_object()) << peek.body;
  EXPECT_EQ((*entry)["id"], 1);
}

TEST(FailedStart, LeavesNoBridgeFileBehind) {
  TempDir other;
  ProgramEnv env{other.path() / "home", other.path() / "run"};
  fs::create_directories(env.app_dir());
  fs::create_directories(env.runtime_dir);
  fs::permissions(env.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
  // A folder where the database file belongs: every open fails, and without a
  // display the failure dialog answers "Exit".
  fs::create_directories(env.app_dir() / "tallowby.db");
  Program p(env, {"--headless"}, other.path(), "failed");
  // Waiting for the exit first means the checks below look at the final output and at what the
  // finished process leaves on disk.
  EXPECT_EQ(p.wait(kWait), 1) << p.stderr_text();
  // The bridge was up before the database was tried.
  EXPECT_NE(p.stdout_text().find("Open this URL in a browser: "), std::string::npos);
  EXPECT_FALSE(fs::exists(env.app_dir() / "bridge.json"));
}

TEST_F(RunningProgram, TerminationSignalRunsTheCleanUpAndEnds) {
  const int signals[] = {SIGTERM, SIGINT};
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    if (sig == SIGINT) {
      // A fresh program for the second signal.
      main_.reset();
      // A bridge.json left by the first program would satisfy the wait below before the new one is
      // up. Removing a file that is already gone is not an error.
      fs::remove(env_.app_dir() / "bridge.json");
      main_ = std::make_unique<Program>(env_, std::vector<std::string>{"--headless"}, home_.path(),
                                        "main2");
      // Only the file's presence is checked and `bridge_` still describes the first program, so
      // calls through it would not reach this one.
      ASSERT_TRUE(wait_for_bridge(env_.app_dir(), kWait).has_value()) << main_->stderr_text();
    }
    main_->signal(sig);
    // Exit code 0 shows that the program handled the signal and ended by itself; the default
    // action would have killed it.
    EXPECT_EQ(main_->wait(kWait), 0) << main_->stderr_text();
    EXPECT_FALSE(fs::exists(env_.app_dir() / "bridge.json"));
    std::string log = log_text();
    // Both programs use the same log path, so the search takes the last start of the clean-up, and
    // the closing message must follow it. The first text says that the system is ending the
    // program and clean-up begins; the second says that clean-up is done, clients point to their
    // direct connection again and the proxy has stopped.
    auto begin = log.rfind("系统终止应用，开始退出清理...");
    ASSERT_NE(begin, std::string::npos) << log;
    EXPECT_NE(log.find("退出清理完成：客户端已指回直连，代理已停止", begin), std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace tallowby::e2e
