// A new user's first start over a long-used history, through the running program: a history of
// Claude Code logs and Codex rollouts shaped as the tools write them (common/real_history.hpp,
// about 1.06 GB in 12,332 sessions by default) in a fresh home; the built program started
// headless there, driven over its bridge as the interface drives it:
// - `sync_session_usage` (the first import): wall time, the process's CPU (user + system, from
//   /proc/PID/stat) and its peak RSS (VmHWM of /proc/PID/status, its count started again just
//   before);
// - `list_sessions` the first time after start, and twice more;
// - `sync_session_usage` again with nothing changed.
// Each figure is the median of three starts on a fresh application folder, beside its target.
// The imported rows and the import's counts are compared with a reference import that reads and
// writes one file at a time (in this process). The automatic import at start is turned off in
// the settings, so the command does the import the figures are of.
//
//   bench_program_history [Codex rollouts] [Claude Code files] [runs] [keep]
//                          (defaults 12038 294 3; "keep" leaves the history and prints where)

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bridge_client.hpp"
#include "common/import_entries.hpp"
#include "common/program.hpp"
#include "common/real_history.hpp"
#include "common/usage_rows.hpp"
#include "core/json.hpp"
#include "services/usage/session_import/codex/files.hpp"
#include "services/usage/session_import/driver.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace imp = tallowby::services::usage::session_import;
using namespace tallowby;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The process's CPU (user + system of all its threads, ended ones included), seconds.
double process_cpu(pid_t pid) {
  const std::string text = read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  std::vector<std::string> fields;
  std::size_t i = close + 2;
  while (i < text.size() && fields.size() < 13) {
    const auto sp = text.find(' ', i);
    fields.push_back(text.substr(i, sp - i));
    i = sp == std::string::npos ? text.size() : sp + 1;
  }
  if (fields.size() < 13) {
    return 0;
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

pid_t start_program(const std::string& binary, const fs::path& home, const fs::path& run,
                    const fs::path& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!kv.starts_with("DISPLAY=") && !kv.starts_with("WAYLAND_DISPLAY=") &&
        !kv.starts_with("TALLOWBY_TEST_HOME=") && !kv.starts_with("XDG_RUNTIME_DIR=") &&
        !kv.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
      env.emplace_back(kv);
    }
  }
  env.push_back("TALLOWBY_TEST_HOME=" + home.string());
  env.push_back("XDG_RUNTIME_DIR=" + run.string());
  // No desktop session bus: the program's keyring and tray look-ups find nothing at once.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run / "no-bus").string());
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string prog = binary;
  std::string headless = "--headless";
  char* argv[] = {prog.data(), headless.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop_program(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

struct Figures {
  double wall = 0;
  double cpu = 0;
  double peak = 0;
};

// One command call: its wall time, the process's CPU meanwhile and its peak RSS.
Figures measured(pid_t pid, const bench::BridgeClient& b, const std::string& command,
                 bench::BridgeAnswer& answer) {
  bench::reset_process_peak(pid);
  const double c0 = process_cpu(pid);
  const auto t0 = Clock::now();
  answer = b.invoke(command, "{}");
  Figures f;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = process_cpu(pid) - c0;
  f.peak = bench::process_status_mib(pid, "VmHWM");
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load {} {} {}", a, b, c);
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

// The counts of a SessionSyncResult's JSON, in one line.
std::string counts_of(const json::Value& r) {
  if (!r.is_object()) {
    return "(no result)";
  }
  return fmt::format("imported {} skipped {} files {} suspected {} deferred {} errors {}",
                     r.value("imported", 0), r.value("skipped", 0), r.value("filesScanned", 0),
                     r.value("suspectedDuplicates", 0), r.value("deferredFiles", 0),
                     r.contains("errors") ? r["errors"].size() : 0);
}

}  // namespace

int main(int argc, char** argv) {
  bench::RealHistoryShape shape;
  if (argc > 1) {
    shape.codex_files = std::atoi(argv[1]);
  }
  if (argc > 2) {
    shape.claude_files = std::atoi(argv[2]);
  }
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const bool keep = argc > 4 && std::string_view(argv[4]) == "keep";
  const std::string binary = bench::program_binary(TALLOWBY_BINARY);

  const auto [root, home, run] = bench::make_program_folders("program-history");
  const auto g0 = Clock::now();
  const auto written = bench::write_real_history(home, shape);
  fmt::print("generated {:.1f} MiB in {} sessions: Codex {:.1f} MiB in {} rollouts, Claude Code "
             "{:.1f} MiB in {} files, in {:.1f} s\n",
             static_cast<double>(written.codex_bytes + written.claude_bytes) / 1048576.0,
             written.codex_files + written.claude_files,
             static_cast<double>(written.codex_bytes) / 1048576.0, written.codex_files,
             static_cast<double>(written.claude_bytes) / 1048576.0, written.claude_files,
             bench::secs_since(g0));
  fmt::print("{}, {} cores\n", load_text(), std::thread::hardware_concurrency());

  // The reference: one file at a time, one transaction each.
  bench::import_folders().projects = home / ".claude" / "projects";
  bench::import_folders().codex_home = home / ".codex";
  bench::import_folders().options.workers = 1;
  bench::import_folders().options.window = 1;
  bench::import_folders().options.batch_weight = 1;
  bench::import_folders().options.linger = std::chrono::milliseconds(0);
  std::pair<std::uint64_t, std::int64_t> reference;
  imp::SessionSyncResult reference_counts;
  {
    auto db = bench::fresh_db(root / "reference.db");
    if (!db) {
      return 1;
    }
    const auto t0 = Clock::now();
    reference_counts = imp::sync_session_usage_with(*db, bench::kClaudeAndCodex);
    reference = bench::rows_digest(*db);
    fmt::print("reference import (one file at a time, in this process): {:.2f} s, {} rows, "
               "digest {:016x}\n",
               bench::secs_since(t0), reference.second, reference.first);
  }
  json::Value reference_json = {{"imported", reference_counts.imported},
                                {"skipped", reference_counts.skipped},
                                {"filesScanned", reference_counts.files_scanned},
                                {"suspectedDuplicates", reference_counts.suspected_duplicates},
                                {"deferredFiles", reference_counts.deferred_files},
                                {"errors", reference_counts.errors}};

  std::vector<double> imp_wall, imp_cpu, imp_peak, list_wall, list_cpu, list_peak, later_wall,
      later_cpu, again_wall, again_cpu;
  bool same = true;
  std::size_t listed = 0;
  std::size_t answer_bytes = 0;
  for (int r = 0; r < runs; ++r) {
    const fs::path app_dir = home / ".quillmark-tallowby";
    std::error_code ec;
    fs::remove_all(app_dir, ec);
    fs::create_directories(app_dir);
    std::ofstream(app_dir / "settings.json") << R"({"sessionAutoSyncEnabled":false})";
    const pid_t pid = start_program(binary, home, run, root / fmt::format("program-{}.log", r));
    const auto bridge = pid > 0 ? bench::BridgeClient::wait(app_dir, pid) : std::nullopt;
    if (!bridge) {
      fmt::print(stderr, "the program did not start (see {})\n",
                 (root / fmt::format("program-{}.log", r)).string());
      return 1;
    }
    bench::BridgeAnswer a;
    const Figures first = measured(pid, *bridge, "sync_session_usage", a);
    auto result = json::parse(a.body);
    if (a.status != 200 || !result) {
      fmt::print(stderr, "sync_session_usage answered {}: {}\n", a.status, a.body.substr(0, 300));
      stop_program(pid);
      return 1;
    }
    imp_wall.push_back(first.wall);
    imp_cpu.push_back(first.cpu);
    imp_peak.push_back(first.peak);
    const Figures list = measured(pid, *bridge, "list_sessions", a);
    auto sessions = json::parse(a.body);
    listed = sessions && sessions->is_array() ? sessions->size() : 0;
    answer_bytes = a.body.size();
    list_wall.push_back(list.wall);
    list_cpu.push_back(list.cpu);
    list_peak.push_back(list.peak);
    for (int k = 0; k < 2; ++k) {
      const Figures later = measured(pid, *bridge, "list_sessions", a);
      later_wall.push_back(later.wall);
      later_cpu.push_back(later.cpu);
    }
    const Figures again = measured(pid, *bridge, "sync_session_usage", a);
    again_wall.push_back(again.wall);
    again_cpu.push_back(again.cpu);
    auto again_result = json::parse(a.body);
    stop_program(pid);

    // The program's rows and counts against the reference's.
    auto db = bench::fresh_db(app_dir / std::string(database::kDatabaseFileName));
    const auto digest = db ? bench::rows_digest(*db) : std::pair<std::uint64_t, std::int64_t>{};
    const bool counts_same = counts_of(*result) == counts_of(reference_json) &&
                             (*result)["errors"] == reference_json["errors"];
    const bool nothing_again =
        again_result && again_result->value("imported", 1) == 0 && (*again_result)["errors"].empty();
    fmt::print("run {}: first import {:.2f} s wall {:.2f} s CPU {:.1f} MiB peak; {}; rows {} "
               "digest {:016x}{}; re-import {}\n",
               r + 1, first.wall, first.cpu, first.peak, counts_of(*result), digest.second,
               digest.first, digest == reference && counts_same ? "" : " NOT the reference's",
               nothing_again ? "imported nothing" : "IMPORTED AGAIN");
    same = same && digest == reference && counts_same && nothing_again;
  }
  fmt::print("reference counts: {}\n", counts_of(reference_json));
  const bool import_met = median(imp_wall) <= 1.5 && median(imp_cpu) <= 4 && median(imp_peak) <= 150;
  fmt::print("{:<30} {:>6.2f} s wall {:>6.2f} s CPU {:>6.1f} MiB peak RSS   target <= 1.5 s, "
             "<= 4 s CPU, <= 150 MB: {}; rows and counts as the reference: {}\n",
             "first sync_session_usage", median(imp_wall), median(imp_cpu), median(imp_peak),
             verdict(import_met), same ? "yes" : "NO");
  const bool list_met = median(list_wall) <= 0.4 && median(list_cpu) <= 2;
  fmt::print("{:<30} {:>6.2f} s wall {:>6.2f} s CPU {:>6.1f} MiB peak RSS   target <= 0.4 s, "
             "<= 2 s CPU: {} ({} sessions, {:.1f} MiB answer)\n",
             "first list_sessions", median(list_wall), median(list_cpu), median(list_peak),
             verdict(list_met), listed, static_cast<double>(answer_bytes) / 1048576.0);
  fmt::print("{:<30} {:>6.2f} s wall {:>6.2f} s CPU   target <= 0.1 s: {}\n", "later list_sessions",
             median(later_wall), median(later_cpu), verdict(median(later_wall) <= 0.1));
  fmt::print("{:<30} {:>6.2f} s wall {:>6.2f} s CPU   target <= 0.1 s: {}\n",
             "unchanged sync_session_usage", median(again_wall), median(again_cpu),
             verdict(median(again_wall) <= 0.1));
  fmt::print("{}\n", load_text());
  if (keep) {
    fmt::print("history kept in {}\n", home.string());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return same ? 0 : 1;
}
