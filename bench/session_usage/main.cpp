// The session-usage import over a large Claude Code log: a seeded generator writes about 1 GB
// of conversation logs (2,000 files, tool results of 0.1-40 KB, responses over 1-4 lines) into a
// temporary home, and `sync_all_session_usage` runs on a fresh database, then again with nothing
// changed, then after 10 MB were appended to 20 files. Each run prints its wall time, MB/s,
// rows, peak RSS, bytes read (`rchar`), the time the database lock was held and its longest
// hold (seen by a probe thread that takes the lock over and over).
//
// Then the Codex, OpenCode and Antigravity importers over their own generated stores
// (other_tools.cpp).
//
//   bench_session_usage [total MiB] [files] [Codex MiB]      (defaults 1024, 2000 and 1024)
//   bench_session_usage tools ...                the other tools' importers (tools.cpp)
//   bench_session_usage mixed [MiB] [Codex files] a new user's first import of Claude Code and
//                                                Codex logs side by side (mixed.cpp)

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/proc_status.hpp"
#include "database/database.hpp"
#include "other_tools.hpp"
#include "prose.hpp"
#include "services/usage/session_import/driver.hpp"
#include "stamps.hpp"

namespace fs = std::filesystem;
namespace db = tallowby::database;
namespace imp = tallowby::services::usage::session_import;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Writes Claude Code conversation logs. Text comes from one pool of prose with the escapes JSON
// strings carry (or of random printable bytes, see prose.hpp).
class LogWriter {
 public:
  explicit LogWriter(std::uint64_t seed) : rng_(seed) {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789     .,;:(){}[]<>=+-_/";
    if (!tallowby::bench::random_text_requested()) {
      pool_ = tallowby::bench::prose_pool(rng_, 1024 * 1024, true);
      return;
    }
    pool_.reserve(64 * 1024);
    while (pool_.size() < 64 * 1024) {
      const auto r = rng_() % 100;
      if (r == 0) {
        pool_ += "\\n";
      } else if (r == 1) {
        pool_ += "\\\"";
      } else {
        pool_.push_back(kChars[rng_() % (sizeof kChars - 1)]);
      }
    }
  }

  // One conversation of about `bytes` bytes.
  std::string conversation(const std::string& session, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 64 * 1024);
    std::string parent = "null";
    while (out.size() < bytes) {
      turn(out, session, parent);
    }
    return out;
  }

  // About `bytes` more turns of the same conversation.
  std::string more(const std::string& session, std::size_t bytes) {
    std::string out;
    std::string parent = "null";
    while (out.size() < bytes) {
      turn(out, session, parent);
    }
    return out;
  }

 private:
  std::string text(std::size_t n) {
    n = std::min<std::size_t>(n, 40 * 1024);
    std::size_t start = rng_() % (pool_.size() - n);
    while (start > 0 && pool_[start - 1] == '\\') {
      --start;  // never begin inside an escape
    }
    std::size_t end = start + n;
    if (pool_[end - 1] == '\\') {
      --end;
    }
    return pool_.substr(start, end - start);
  }

  std::string stamp() {
    clock_ms_ += 200 + rng_() % 20000;
    return tallowby::bench::iso_millis(clock_ms_);
  }

  std::string id() { return fmt::format("{:016x}{:08x}", rng_(), ++seq_); }

  void turn(std::string& out, const std::string& session, std::string& parent) {
    const std::string user = id();
    const std::size_t result = 100 + rng_() % (40 * 1024 - 100);
    out += fmt::format(
        R"({{"type":"user","uuid":"{}","parentUuid":{},"timestamp":"{}","sessionId":"{}",)"
        R"("cwd":"/work/demo","message":{{"role":"user","content":[{{"type":"tool_result",)"
        R"("tool_use_id":"toolu_{}","content":"{}"}}]}}}})"
        "\n",
        user, parent, stamp(), session, user, text(result));
    std::string last = user;
    std::string request;
    if (rng_() % 3 == 0) {
      request = id();
      out += fmt::format(R"({{"type":"api-request","id":"{}","timestamp":"{}"}})"
                         "\n",
                         request, stamp());
    }
    const std::string message = "msg_" + id();
    const int blocks = 1 + static_cast<int>(rng_() % 4);
    const bool thinks = rng_() % 2 == 0;
    const unsigned input = 3 + rng_() % 5000;
    const unsigned cache_read = rng_() % 100000;
    const unsigned cache_creation = rng_() % 3000;
    for (int b = 0; b < blocks; ++b) {
      const bool final_block = b == blocks - 1;
      const std::string uuid = id();
      const std::string content =
          b == 0 && thinks
              ? fmt::format(R"([{{"type":"thinking","thinking":"{}","signature":"x"}}])",
                            text(200 + rng_() % 800))
              : fmt::format(R"([{{"type":"text","text":"{}"}}])", text(50 + rng_() % 1500));
      out += fmt::format(
          R"({{"type":"assistant","uuid":"{}","parentUuid":"{}","timestamp":"{}",)"
          R"("sessionId":"{}","apiBlockIndex":{}{}{},"message":{{"id":"{}","type":"message",)"
          R"("role":"assistant","model":"claude-sonnet-4-5-20250929","content":{},)"
          R"("stop_reason":{},"usage":{{"input_tokens":{},"output_tokens":{},)"
          R"("cache_read_input_tokens":{},"cache_creation_input_tokens":{},)"
          R"("cache_creation":{{"ephemeral_1h_input_tokens":{}}}}}}}}})"
          "\n",
          uuid, last, stamp(), session, b,
          b == 0 && thinks ? fmt::format(R"(,"thinkingDurationMs":{})", 100 + rng_() % 5000)
                           : std::string(),
          request.empty() ? std::string() : fmt::format(R"(,"requestRef":"{}")", request), message,
          content, final_block ? "\"end_turn\"" : "null", input,
          final_block ? 1 + rng_() % 4000 : 1, cache_read, cache_creation, cache_creation / 2);
      last = uuid;
    }
    parent = "\"" + last + "\"";
  }

  std::mt19937_64 rng_;
  std::string pool_;
  std::int64_t clock_ms_ = 1773100800000;  // 2026-03-10T00:00:00Z
  std::uint64_t seq_ = 0;
};

// Takes the connection lock over and over while the import runs: the longest wait is the
// longest hold by the importers, the waits together the time they held it.
class LockProbe {
 public:
  explicit LockProbe(const db::Database& database)
      : thread_([this, &database] {
          while (!stop_.load()) {
            const auto t0 = Clock::now();
            double waited = 0;
            {
              auto guard = database.lock_conn();
              waited = ms_since(t0);
            }
            total_ms_ += waited;
            longest_ms_ = std::max(longest_ms_, waited);
            std::this_thread::yield();
          }
        }) {}
  ~LockProbe() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  double total_ms() const { return total_ms_; }
  double longest_ms() const { return longest_ms_; }

 private:
  std::atomic<bool> stop_{false};
  double total_ms_ = 0;    // written by the probe thread, read after the join
  double longest_ms_ = 0;  // same
  std::thread thread_;
};

std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      n += e.file_size();
    }
  }
  return n;
}

bool run(const char* name, const db::Database& database, double log_mib, double limit_s,
         std::optional<double> read_limit_mib) {
  tallowby::bench::reset_peak_rss();
  const std::uint64_t read_before = tallowby::bench::proc_read_bytes();
  LockProbe probe(database);
  const auto t0 = Clock::now();
  const imp::SessionSyncResult r = imp::sync_all_session_usage(database);
  const double wall = ms_since(t0);
  probe.stop();
  const double read_mib =
      static_cast<double>(tallowby::bench::proc_read_bytes() - read_before) / (1024.0 * 1024.0);
  fmt::print(
      "{:<24} {:>8.2f} s {:>8.1f} MB/s  rows {:>7} skipped {:>6} files {:>5} deferred {:>3} "
      "errors {:>2}  peak RSS {:>6.1f} MiB  read {:>8.2f} MiB  lock held {:>7.0f} ms "
      "(longest {:>5.1f} ms)   target <= {} s{}\n",
      name, wall / 1000.0, log_mib / (wall / 1000.0), r.imported, r.skipped, r.files_scanned,
      r.deferred_files, r.errors.size(), tallowby::bench::proc_status_mib("VmHWM"), read_mib,
      probe.total_ms(), probe.longest_ms(), limit_s,
      read_limit_mib ? fmt::format(", read <= {:.1f} MiB", *read_limit_mib) : std::string());
  for (std::size_t i = 0; i < std::min<std::size_t>(r.errors.size(), 3); ++i) {
    fmt::print("  error: {}\n", r.errors[i]);
  }
  return r.errors.empty();
}

}  // namespace

int run_tool_sources(int argc, char** argv);

namespace tallowby::bench {
int run_mixed(int argc, char** argv);

// One conversation of about `bytes` bytes from one writer shared by every call (mixed.cpp).
std::string claude_conversation(const std::string& session, std::size_t bytes) {
  static LogWriter writer(64);
  return writer.conversation(session, bytes);
}
}  // namespace tallowby::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "tools") {
    return run_tool_sources(argc, argv);
  }
  if (argc > 1 && std::string_view(argv[1]) == "mixed") {
    return tallowby::bench::run_mixed(argc, argv);
  }
  const std::uint64_t total_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const int files = argc > 2 ? std::stoi(argv[2]) : 2000;
  const std::uint64_t codex_mib = argc > 3 ? std::stoull(argv[3]) : 1024;
  char pattern[] = "/tmp/tallowby-bench-session-usage-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path home = dir / "home";
  ::setenv("TALLOWBY_TEST_HOME", home.c_str(), 1);
  const fs::path projects = home / ".claude" / "projects";

  const auto g0 = Clock::now();
  LogWriter writer(64);
  std::mt19937_64 rng(7);
  const std::uint64_t avg = total_mib * 1024 * 1024 / static_cast<std::uint64_t>(files);
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i) {
    const fs::path project = projects / fmt::format("-work-project-{}", i % 40);
    fs::create_directories(project);
    const std::string session = fmt::format("{:08x}-sess-{}", rng() >> 32, i);
    const std::size_t bytes = avg / 5 + rng() % (avg * 8 / 5);
    paths.push_back(project / (session + ".jsonl"));
    std::ofstream(paths.back(), std::ios::binary) << writer.conversation(session, bytes);
  }
  const double log_mib = static_cast<double>(tree_bytes(projects)) / (1024.0 * 1024.0);
  fmt::print("generated {:.1f} MiB in {} files in {:.1f} s\n", log_mib, files,
             ms_since(g0) / 1000.0);

  db::InitOptions opts;
  opts.file = dir / "tallowby.db";
  auto database = db::Database::init(opts);
  if (!database) {
    fmt::print(stderr, "error: {}\n", database.error().display());
    return 1;
  }
  bool ok = run("first import", *database, log_mib, 30, std::nullopt);
  ok = run("unchanged re-run", *database, log_mib, 1, 1.0) && ok;

  // 10 MB over 20 files, 500 KB each.
  std::uint64_t appended = 0;
  for (int i = 0; i < 20; ++i) {
    const fs::path& p = paths[static_cast<std::size_t>(i) * paths.size() / 20];
    const std::string more = writer.more(p.stem().string(), 500 * 1024);
    appended += more.size();
    std::ofstream(p, std::ios::binary | std::ios::app) << more;
  }
  const double window_mib = 20 * (262144.0 + 4096.0) / (1024.0 * 1024.0);
  ok = run("after 10 MB appended", *database, static_cast<double>(appended) / (1024.0 * 1024.0), 2,
           static_cast<double>(appended) / (1024.0 * 1024.0) + window_mib) &&
       ok;

  ok = tallowby::bench::run_other_importers(dir, codex_mib) && ok;

  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
