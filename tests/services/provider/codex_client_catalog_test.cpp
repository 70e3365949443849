/*
 * Checks when running Codex clients count as stale after a catalogue or login change, and how the
 * daemon is found and restarted. Most tests put files in a temporary directory and replace the
 * clock, the client list, the daemon's start time or the CLI runner through CodexClientDeps.
 * Staleness compares a start time with recorded generations; a restart looks for a daemon first
 * and runs the CLI only when there is one. The last test builds a fake proc tree, then repeats the
 * start-time check against the real one.
 */
#include "services/provider/codex_client_catalog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/fs.hpp"
#include "core/scoped_temp_home.hpp"
#include "live/engine.hpp"
#include "tools/codex/client_generations.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::services::provider {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::TempDir;
using tools::codex::Generation;

// Creates missing parent directories and replaces the old content. The temporary stream closes at
// the end of the statement, so the bytes are on disk before the code under test reads them.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Only the account id varies, so two calls with different ids stand for a change of login and
// nothing else.
std::string login_json(const char* account) {
  return std::string(R"({"auth_mode":"chatgpt","tokens":{"access_token":"a","account_id":")") +
         account + R"("}})";
}

// A client must have started at least 2,000 ms after its generation began: for one from 10,000, a
// start at 11,999 is stale and one at 12,000 is not. The margin also holds for a lone generation,
// while the fingerprint "none" is not stale even 1,000 ms after its start.
TEST(CodexClientCatalog, ChangesWithinTwoSecondsOfAStartAreNotSeen) {
  const std::vector<Generation> history = {{"old", 0}, {"new", 10'000}};
  EXPECT_TRUE(client_is_stale(history, "new", 10'000 + 1'999));
  EXPECT_FALSE(client_is_stale(history, "new", 10'000 + 2'000));
  EXPECT_TRUE(client_is_stale({{"x", 5'000}}, "x", 6'000));
  EXPECT_FALSE(client_is_stale({{"none", 5'000}}, "none", 6'000));
}

// Thirty-three records overflow the limit by one, so fp0 is dropped and fp1 becomes the oldest.
TEST(CodexClientCatalog, HistoryKeepsThirtyTwoGenerations) {
  TempDir dir;
  const fs::path file = dir.path() / "h.json";
  for (int i = 0; i < 33; ++i) {
    tools::codex::record_codex_client_generation(file, "fp" + std::to_string(i), 100 + i);
  }
  // Recording the newest fingerprint again adds no entry and keeps its first time, 132 and not
  // 999; a later time would make clients started in between look stale.
  auto again = tools::codex::record_codex_client_generation(file, "fp32", 999);
  ASSERT_EQ(again.size(), 32u);
  EXPECT_EQ(again.front(), (Generation{"fp1", 101}));
  EXPECT_EQ(again.back(), (Generation{"fp32", 132}));
  // An unreadable history is replaced by a new one that holds just the generation being recorded.
  put(file, "{broken");
  EXPECT_EQ(tools::codex::record_codex_client_generation(file, "x", 5).size(), 1u);
}

// The catalogue file exists in both halves; what decides is whether config.toml names it. With
// another path the result is "none", otherwise the hash of the file's bytes.
TEST(CodexClientCatalog, CatalogueFingerprintOnlyForTheProgramsFile) {
  TempDir dir;
  const fs::path codex = dir.path();
  put(tools::codex::codex_catalog_path(codex), "{\"models\":[]}");
  put(codex / "config.toml", "model_catalog_json = \"/x/other.json\"\n");
  EXPECT_EQ(tools::codex::codex_catalog_fingerprint(codex), "none");
  put(codex / "config.toml", "model_catalog_json = \"tallowby-model-catalog.json\"\n");
  EXPECT_EQ(tools::codex::codex_catalog_fingerprint(codex),
            core::fs::sha256_hex("{\"models\":[]}"));
}

// The daemon started at 1,500,000, after the first login at 1,000,000 but before the second at
// 2,000,000, so only the second makes it stale. The client list is nullopt, meaning the others
// could not be listed, which is why they are reported as stale but unverified.
TEST(CodexClientCatalog, LoginSwitchMakesAnOlderDaemonStale) {
  TempDir dir;
  const fs::path app = dir.path() / "app";
  const fs::path codex = dir.path() / "codex";
  std::uint64_t now = 1'000'000;
  CodexClientDeps deps;
  deps.list_other_clients = [] { return std::optional<std::vector<std::uint64_t>>(); };
  deps.daemon_start_ms = [](const fs::path&) { return std::optional<std::uint64_t>(1'500'000); };
  // Captures by reference, so raising now later moves the clock that deps already holds.
  deps.now_ms = [&] { return now; };

  put(codex / "auth.json", login_json("ws-1"));
  // One login generation and a fresh acknowledgement: nothing is stale.
  EXPECT_EQ(codex_stale_clients(app, codex, true, deps), std::nullopt);
  now = 2'000'000;
  put(codex / "auth.json", login_json("ws-2"));
  auto stale = codex_stale_clients(app, codex, true, deps);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale,
            (StaleClients{.daemon = true, .others = true, .auth = true, .unverified = true}));
  EXPECT_EQ(json::dump_compact(stale_clients_to_json(*stale)),
            R"({"daemon":true,"others":true,"auth":true,"unverified":true})");

  // Acknowledged: only the daemon's own start still decides.
  acknowledge_codex_stale_clients(app, codex);
  auto after_ack = codex_stale_clients(app, codex, true, deps);
  ASSERT_TRUE(after_ack);
  EXPECT_EQ(*after_ack, (StaleClients{.daemon = true, .others = false, .auth = true}));
  // Exactly 2,000 ms after the second login, the first start time that counts as fresh.
  deps.daemon_start_ms = [](const fs::path&) { return std::optional<std::uint64_t>(2'002'000); };
  EXPECT_EQ(codex_stale_clients(app, codex, true, deps), std::nullopt);

  // The hashed text is the catalogue fingerprint, a newline, then None or Some("...") with the
  // quotes. Any change to this spelling changes every revision.
  EXPECT_EQ(codex_stale_revision("none", std::nullopt), core::fs::sha256_hex("none\nNone"));
  EXPECT_EQ(codex_stale_revision("c", "f"), core::fs::sha256_hex("c\nSome(\"f\")"));
}

// The timeout is the grace period plus 75 seconds, with the grace capped at 300: 299 gives 374,
// while 300 and 5000 both give 375. A missing file, a fraction, a negative number or a string
// falls back to 60, hence 135. Zero is a valid grace and gives 75.
TEST(CodexDaemonRestart, TimeoutFromShutdownGrace) {
  TempDir dir;
  const fs::path settings = dir.path() / "app-server-daemon" / "settings.json";
  EXPECT_EQ(codex_daemon_restart_timeout(dir.path()), std::chrono::seconds(135));
  const std::pair<const char*, int> cases[] = {{"0", 75},    {"10", 85},    {"299", 374},
                                               {"300", 375}, {"5000", 375}, {"60.5", 135},
                                               {"-1", 135},  {"\"9\"", 135}};
  for (const auto& [grace, seconds] : cases) {
    put(settings, std::string(R"({"shutdownGraceSeconds":)") + grace + "}");
    EXPECT_EQ(codex_daemon_restart_timeout(dir.path()), std::chrono::seconds(seconds)) << grace;
  }
}

// On exit 0 only the first non-blank line is read for notRunning, so the same JSON after
// "restarting" counts as Restarted, as does empty output. On failure the message takes trimmed
// stderr, then trimmed stdout if stderr is blank, then nothing.
TEST(CodexDaemonRestart, ReadsTheFirstLineOrTheFailure) {
  TempDir dir;
  std::optional<ToolCliRequest> seen;
  ToolCliOutput answer;
  CodexClientDeps deps;
  deps.daemon_start_ms = [](const fs::path&) { return std::optional<std::uint64_t>(1); };
  // Holds answer and seen by reference: each case sets the reply before the call, and the last
  // request stays available for the checks after the loop.
  deps.run_cli = [&](const ToolCliRequest& r) -> Result<ToolCliOutput> {
    seen = r;
    return answer;
  };
  struct Case {
    int status;
    const char* out;
    const char* err;
    std::expected<DaemonRestartOutcome, std::string> want;
  };
  const std::string failed = "重启 Codex 守护进程失败 (Failed to restart the Codex daemon)";
  const Case cases[] = {
      {0, "{\"status\":\"notRunning\"}\n", "", DaemonRestartOutcome::NotRunning},
      {0, "  \r\n{\"status\":\"notRunning\"}\r\n", "", DaemonRestartOutcome::NotRunning},
      {0, "restarting\n{\"status\":\"notRunning\"}\n", "", DaemonRestartOutcome::Restarted},
      {0, "", "", DaemonRestartOutcome::Restarted},
      {1, " only stdout \n", "  ", std::unexpected(failed + ": only stdout")},
      {2, "out", " err ", std::unexpected(failed + ": err")},
      {1, "", "", std::unexpected(failed)},
  };
  for (const Case& c : cases) {
    answer = {c.status, c.out, c.err};
    EXPECT_EQ(restart_codex_app_server_daemon(dir.path(), deps), c.want) << c.out;
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->tool, "codex");
  EXPECT_EQ(seen->args, (std::vector<std::string>{"app-server", "daemon", "restart"}));
  EXPECT_EQ(
      seen->env,
      (std::vector<std::pair<std::string, std::string>>{{"CODEX_HOME", dir.path().string()}}));
  EXPECT_EQ(seen->timeout, std::chrono::seconds(135));

  // Cleared so that the final check proves the CLI was not run: without a daemon start time the
  // restart returns NotRunning at once.
  seen.reset();
  deps.daemon_start_ms = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  EXPECT_EQ(restart_codex_app_server_daemon(dir.path(), deps), DaemonRestartOutcome::NotRunning);
  EXPECT_FALSE(seen);
}

// A fake `codex` on PATH receives the arguments and CODEX_HOME through the real runner.
TEST(CodexDaemonRestart, RunsTheCodexOnPath) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path record = dir.path() / "record.txt";
  // The script records its arguments and CODEX_HOME on one line, then prints the status that the
  // restart reads.
  put(bin / "codex", "#!/bin/sh\necho \"$* $CODEX_HOME\" > '" + record.string() +
                         "'\necho '{\"status\":\"restarted\"}'\n");
  fs::permissions(bin / "codex", fs::perms::owner_all);
  tallowby::testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  CodexClientDeps deps = default_codex_client_deps();
  // A start time must be present, or the restart would return before running the script.
  deps.daemon_start_ms = [](const fs::path&) { return std::optional<std::uint64_t>(1); };
  const fs::path codex = dir.path() / "codex-home";
  EXPECT_EQ(restart_codex_app_server_daemon(codex, deps), DaemonRestartOutcome::Restarted);
  EXPECT_EQ(*live::read_live_text(record), "app-server daemon restart " + codex.string() + "\n");
}

// The start time in the pid file must fall in the same clock tick as the one in proc; otherwise
// the pid belongs to another process.
TEST(CodexDaemonCheck, ProcessStartTimeMustMatchToTheTick) {
  TempDir dir;
  const fs::path codex = dir.path() / "codex";
  const fs::path proc = dir.path() / "proc";
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t btime = 1'700'000'000;
  const std::uint64_t start_ticks = 12'345;
  put(proc / "stat", "cpu  1 2 3\nbtime " + std::to_string(btime) + "\nprocesses 9\n");
  auto stat_line = [&](const char* state) {
    // The process name holds a space and a closing bracket, so fields can be counted only from the
    // last bracket. State is field 3, zeros fill 4 to 21, and the start ticks land in field 22.
    std::string line = "4242 (co de) x) ";
    line += state;
    for (int field = 4; field <= 21; ++field) {
      line += " 0";
    }
    return line + " " + std::to_string(start_ticks) + " 0 0\n";
  };
  put(proc / "4242" / "stat", stat_line("S"));
  // Boot time and start ticks are added in ticks, then scaled to 100 ns units. At 100 ticks per
  // second this is 170,000,012,345 × 100,000, or 1,700,000,123.45 seconds.
  const std::uint64_t unix_100ns =
      (btime * static_cast<std::uint64_t>(ticks) + start_ticks) * (10'000'000 / ticks);
  // Moves the Unix time to the 1601 epoch of Windows file times; the same offset in milliseconds
  // is subtracted again in the expected value below.
  const std::uint64_t file_time = unix_100ns + 116'444'736'000'000'000ULL;
  auto pid_file = [&](std::uint64_t t) {
    put(codex / "app-server-daemon" / "daemon.pid",
        R"({"pid":4242,"processStartTime":")" + std::to_string(t) + "\"}");
  };
  pid_file(file_time + 5);  // within the same tick
  EXPECT_EQ(linux_codex_daemon_start_ms(codex, proc),
            (file_time + 5) / 10'000 - 11'644'473'600'000);
  pid_file(file_time + 10'000'000 / ticks);  // one tick later: the pid was reused
  EXPECT_EQ(linux_codex_daemon_start_ms(codex, proc), std::nullopt);
  pid_file(file_time);
  // A zombie has already exited, so it is no running daemon even though its pid and start time
  // match.
  put(proc / "4242" / "stat", stat_line("Z"));
  EXPECT_EQ(linux_codex_daemon_start_ms(codex, proc), std::nullopt);

  // The real /proc: this test process is "the daemon".
  auto self = live::read_live_text("/proc/self/stat");
  auto sys = live::read_live_text("/proc/stat");
  ASSERT_TRUE(self && *self && sys && *sys);
  const std::string& s = **self;
  // Skips the bracket and the space after it, so the first word read is field 3.
  std::istringstream fields(s.substr(s.rfind(')') + 2));
  std::string f;
  std::uint64_t my_ticks = 0;
  for (int i = 3; i <= 22 && fields >> f; ++i) {
    my_ticks = i == 22 ? std::stoull(f) : 0;
  }
  const std::string& st = **sys;
  // The leading newline ties the match to the start of a line; 7 is the length of the searched
  // text.
  const std::uint64_t my_btime = std::stoull(st.substr(st.find("\nbtime ") + 7));
  const std::uint64_t mine =
      (my_btime * static_cast<std::uint64_t>(ticks) + my_ticks) * (10'000'000 / ticks) +
      116'444'736'000'000'000ULL;
  put(codex / "app-server-daemon" / "daemon.pid", R"({"pid":)" + std::to_string(::getpid()) +
                                                      R"(,"processStartTime":")" +
                                                      std::to_string(mine) + "\"}");
  EXPECT_TRUE(linux_codex_daemon_start_ms(codex));
}

}  // namespace
}  // namespace tallowby::services::provider
