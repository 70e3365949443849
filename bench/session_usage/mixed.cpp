// The first import of a new user's history of about 1 GB: Claude Code logs and Codex rollouts
// at about 1:3 by bytes (12,000 Codex threads), imported by the Claude Code and Codex importers
// side by side as a sync runs them. Each figure is the median of three runs, printed beside
// its target:
// - the first import on a fresh database: wall, CPU (user + system), peak RSS; its rows and
//   counts are compared with a reference import that reads and writes one file at a time,
//   one transaction per file (the importers' order-dependent rules then hold trivially);
// - reading and parsing alone (the writer only counts the rows);
// - the re-import with nothing changed, and after 1% of the bytes were appended.
//
//   bench_session_usage mixed [MiB|real] [Codex files] [keep]  (defaults 1024 and 12000; "keep"
//                                                          leaves the history for
//                                                          bench_session_index home DIR)

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "common/proc_status.hpp"
#include "common/import_entries.hpp"
#include "common/real_history.hpp"
#include "common/usage_rows.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "other_tools.hpp"
#include "services/usage/session_import/codex/files.hpp"
#include "services/usage/session_import/driver.hpp"
#include "stamps.hpp"

namespace tallowby::bench {

// The Claude Code generator of main.cpp: one conversation of about `bytes` bytes, or more turns.
std::string claude_conversation(const std::string& session, std::size_t bytes);

namespace {

namespace fs = std::filesystem;
namespace imp = services::usage::session_import;
using Clock = std::chrono::steady_clock;

double cpu_secs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double wall = 0;
  double cpu = 0;
  double rss = 0;
  imp::SessionSyncResult result;
};

Run run_sync(const database::Database& db) {
  imp::codex::CodexSyncCache::instance().clear();
  reset_peak_rss();
  const double c0 = cpu_secs();
  const auto t0 = Clock::now();
  Run r;
  r.result = imp::sync_session_usage_with(db, kClaudeAndCodex);
  r.wall = secs_since(t0);
  r.cpu = cpu_secs() - c0;
  r.rss = proc_status_mib("VmHWM");
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::optional<database::Database> fresh(const fs::path& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(fs::path(file.string() + suffix), ec);
  }
  return fresh_db(file);
}

bool same_counts(const imp::SessionSyncResult& a, const imp::SessionSyncResult& b) {
  return a.imported == b.imported && a.skipped == b.skipped && a.files_scanned == b.files_scanned &&
         a.suspected_duplicates == b.suspected_duplicates && a.deferred_files == b.deferred_files &&
         a.errors == b.errors;
}

void print_counts(const char* what, const imp::SessionSyncResult& r) {
  fmt::print("  {:<22} rows {:>6} skipped {:>6} files {:>6} suspected {:>6} deferred {:>3} "
             "errors {}\n",
             what, r.imported, r.skipped, r.files_scanned, r.suspected_duplicates,
             r.deferred_files, r.errors.size());
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load {} {} {}", a, b, c);
}

}  // namespace

int run_mixed(int argc, char** argv) {
  // "real": the history shaped as the tools write it (12,038 rollouts, 294 Claude Code files of
  // about 1.7 MB), as bench_program_history imports it through the program.
  const bool real_shape = argc > 2 && std::string_view(argv[2]) == "real";
  const std::uint64_t total_mib = argc > 2 && !real_shape ? std::stoull(argv[2]) : 1024;
  const int codex_files = argc > 3 ? std::stoi(argv[3]) : real_shape ? 12038 : 12000;
  char pattern[] = "/tmp/tallowby-bench-session-mixed-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  import_folders().projects = dir / "home" / ".claude" / "projects";
  import_folders().codex_home = dir / "home" / ".codex";

  const auto g0 = Clock::now();
  std::vector<fs::path> claude_paths;
  std::uint64_t claude_bytes = 0;
  std::uint64_t codex_bytes = 0;
  int claude_files = 0;
  if (real_shape) {
    // The shape the tools write (common/real_history.hpp); the sizes are those of its defaults.
    RealHistoryShape shape;
    shape.codex_files = codex_files;
    const auto written = write_real_history(dir / "home", shape);
    claude_bytes = written.claude_bytes;
    codex_bytes = written.codex_bytes;
    claude_files = written.claude_files;
    for (const auto& e : fs::recursive_directory_iterator(import_folders().projects)) {
      if (e.is_regular_file()) {
        claude_paths.push_back(e.path());
      }
    }
    std::sort(claude_paths.begin(), claude_paths.end());
  } else {
    const std::uint64_t claude_mib = total_mib / 4;
    claude_files = std::max(1, static_cast<int>(claude_mib * 294 / 256));
    std::mt19937_64 rng(7);
    const std::uint64_t avg = claude_mib * 1024 * 1024 / static_cast<std::uint64_t>(claude_files);
    for (int i = 0; i < claude_files; ++i) {
      const fs::path project =
          import_folders().projects / fmt::format("-work-project-{}", i % 40);
      fs::create_directories(project);
      const std::string session = fmt::format("{:08x}-sess-{}", rng() >> 32, i);
      const std::size_t bytes = avg / 5 + rng() % (avg * 8 / 5);
      claude_paths.push_back(project / (session + ".jsonl"));
      const std::string text = claude_conversation(session, bytes);
      claude_bytes += text.size();
      std::ofstream(claude_paths.back(), std::ios::binary) << text;
    }
    codex_bytes = generate_codex(import_folders().codex_home, (total_mib - claude_mib) * 7 / 10,
                                 codex_files, 26000);
  }
  const double mib = static_cast<double>(claude_bytes + codex_bytes) / (1024.0 * 1024.0);
  fmt::print("generated {:.1f} MiB: Claude Code {:.1f} MiB in {} files, Codex {:.1f} MiB in {} "
             "files, in {:.1f} s\n",
             mib, static_cast<double>(claude_bytes) / 1048576.0, claude_files,
             static_cast<double>(codex_bytes) / 1048576.0, codex_files, secs_since(g0));
  fmt::print("{}, {} cores\n", load_text(), std::thread::hardware_concurrency());

  bool ok = true;
  // The reference: one file at a time, one transaction each.
  import_folders().options = imp::FilePipelineOptions{};
  import_folders().options.workers = 1;
  import_folders().options.window = 1;
  import_folders().options.batch_weight = 1;
  import_folders().options.linger = std::chrono::milliseconds(0);
  auto ref_db = fresh(dir / "reference.db");
  if (!ref_db) {
    return 1;
  }
  const Run ref = run_sync(*ref_db);
  const auto ref_digest = rows_digest(*ref_db);
  fmt::print("reference import (one file at a time): {:.2f} s wall, {:.2f} s CPU, {} rows, "
             "digest {:016x}\n",
             ref.wall, ref.cpu, ref_digest.second, ref_digest.first);
  print_counts("reference", ref.result);

  // Reading and parsing alone.
  import_folders().options = imp::FilePipelineOptions{};
  import_folders().options.dry_run = true;
  std::vector<double> parse_wall, parse_cpu;
  for (int i = 0; i < 3; ++i) {
    auto db = fresh(dir / "dry.db");
    const Run r = run_sync(*db);
    parse_wall.push_back(r.wall);
    parse_cpu.push_back(r.cpu);
  }
  const double parse_med = median(parse_wall);
  fmt::print("{:<34} {:>6.2f} s ({:.0f} MB/s) {:>6.2f} s CPU   target <= 0.30 s: {}\n",
             "reading and parsing alone", parse_med, mib * 1.048576 / parse_med,
             median(parse_cpu), verdict(parse_med <= 0.3));

  // The first import, three times on fresh databases.
  import_folders().options = imp::FilePipelineOptions{};
  std::vector<double> wall, cpu, rss;
  std::optional<database::Database> last;
  for (int i = 0; i < 3; ++i) {
    last.reset();
    last = fresh(dir / "first.db");
    const Run r = run_sync(*last);
    wall.push_back(r.wall);
    cpu.push_back(r.cpu);
    rss.push_back(r.rss);
    const auto digest = rows_digest(*last);
    const bool same = digest == ref_digest && same_counts(r.result, ref.result);
    if (!same) {
      print_counts("first import", r.result);
      fmt::print("  rows {} digest {:016x}: NOT the reference's\n", digest.second, digest.first);
    }
    ok = ok && same;
  }
  const bool first_met = median(wall) <= 1.5 && median(cpu) <= 4 && median(rss) <= 150;
  fmt::print("{:<34} {:>6.2f} s wall {:>6.2f} s CPU {:>6.1f} MiB peak RSS   target <= 1.5 s, "
             "<= 4 s CPU, <= 150 MB: {}; rows and counts as the reference: {}\n",
             "first import", median(wall), median(cpu), median(rss), verdict(first_met),
             ok ? "yes" : "NO");

  // Nothing changed.
  std::vector<double> again;
  for (int i = 0; i < 3; ++i) {
    const Run r = run_sync(*last);
    again.push_back(r.wall);
    ok = ok && r.result.imported == 0 && r.result.errors.empty();
  }
  fmt::print("{:<34} {:>6.2f} s   target <= 0.10 s: {}\n", "unchanged re-import", median(again),
             verdict(median(again) <= 0.1));

  // 1% of the bytes appended (a third each time, to Claude Code logs and Codex rollouts alike).
  std::vector<double> appended;
  std::vector<fs::path> codex_plain;
  for (const auto& e : fs::recursive_directory_iterator(import_folders().codex_home / "sessions")) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") {
      codex_plain.push_back(e.path());
    }
  }
  std::sort(codex_plain.begin(), codex_plain.end());
  const std::uint64_t one_percent = (claude_bytes + codex_bytes) / 100;
  for (int i = 0; i < 3; ++i) {
    std::uint64_t added = 0;
    int k = 0;
    while (added < one_percent) {
      const bool claude = k % 4 == 0;
      const auto& paths = claude ? claude_paths : codex_plain;
      const fs::path& p = paths[(static_cast<std::size_t>(k) * 7919 + i * 104729) % paths.size()];
      std::string more;
      if (claude) {
        more = claude_conversation(p.stem().string(), 40 * 1024);
      } else {
        const std::int64_t ms = 1775000000000 + (i * 1000 + k) * 1000LL;
        more = fmt::format(
            R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":1,"cached_input_tokens":0,"output_tokens":1,"reasoning_output_tokens":0,"total_tokens":2}},"last_token_usage":{{"input_tokens":{},"cached_input_tokens":0,"output_tokens":{},"reasoning_output_tokens":0,"total_tokens":2}},"model_context_window":272000}}}}}})"
            "\n",
            iso_millis(ms), 1000 + k, 10 + i);
        more.append(30 * 1024, ' ');  // the bytes of a turn's other lines
        more += '\n';
      }
      added += more.size();
      std::ofstream(p, std::ios::binary | std::ios::app) << more;
      ++k;
    }
    const Run r = run_sync(*last);
    appended.push_back(r.wall);
    ok = ok && r.result.errors.empty() && r.result.imported > 0;
  }
  fmt::print("{:<34} {:>6.2f} s   target <= 0.15 s: {}\n", "after 1% appended", median(appended),
             verdict(median(appended) <= 0.15));
  fmt::print("{}\n", load_text());

  std::error_code ec;
  if (argc > 4 && std::string_view(argv[4]) == "keep") {
    // For the content index build of bench_session_index over the same history.
    fmt::print("history kept in {} (bench_session_index home {})\n", (dir / "home").string(),
               (dir / "home").string());
  } else {
    fs::remove_all(dir, ec);
  }
  return ok ? 0 : 1;
}

}  // namespace tallowby::bench
