// The Codex history migration over a large Codex folder: 5,000 rollout files of about 1 GB in
// all, a fifth of them compressed, with a state database. Two passes as start-up runs them: one
// with nothing to move, then a full migration of every conversation. Prints files/s, MB/s and
// the peak resident memory, which should follow the largest file, not the total.
//
// TALLOWBY_BENCH_CODEX_FILES and TALLOWBY_BENCH_CODEX_MB shrink the folder for a quick run.

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "database/sqlite.hpp"
#include "tools/codex/history/backup.hpp"
#include "tools/codex/history/rewrite.hpp"
#include "tools/codex/history/rollout.hpp"

namespace {

using namespace tallowby;
using namespace tallowby::tools::codex::history;
namespace fs = std::filesystem;

long env_or(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : fallback;
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string conversation(int n, std::size_t bytes) {
  std::string text = fmt::format(
      R"({{"timestamp":"2025-03-02T09:15:01.120Z","type":"session_meta","payload":{{"id":"c{}",)"
      R"("cwd":"/home/ann/proj","originator":"codex_cli_rs","cli_version":"0.46.0",)"
      R"("model_provider":"openai"}}}})"
      "\n",
      n);
  const std::string item =
      R"({"timestamp":"2025-03-02T09:15:02.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
      std::string(300, 'x') + "\"}]}}\n";
  while (text.size() < bytes) {
    text += item;
  }
  return text;
}

void report(const char* name, std::chrono::steady_clock::duration took, long files, double mb,
            std::uint64_t changed) {
  const double s = std::chrono::duration<double>(took).count();
  std::printf("%-22s %8.2f s  %9.0f files/s  %8.1f MB/s  changed=%llu  peak_rss=%ld KiB\n", name, s,
              files / s, mb / s, static_cast<unsigned long long>(changed), peak_rss_kib());
}

}  // namespace

int main() {
  const long files = env_or("TALLOWBY_BENCH_CODEX_FILES", 5000);
  const long total_mb = env_or("TALLOWBY_BENCH_CODEX_MB", 1024);
  const std::size_t per_file = static_cast<std::size_t>(total_mb) * 1024 * 1024 / files;
  std::string pattern = (fs::temp_directory_path() / "tallowby-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path codex = root / ".codex";
  const fs::path app = root / "app";

  fs::create_directories(codex);
  auto db = database::Connection::open(codex / "state_5.sqlite", {});
  (void)db->execute_batch(
      "PRAGMA journal_mode=WAL; CREATE TABLE threads (id TEXT PRIMARY KEY, model_provider TEXT)");
  (void)db->execute_batch("BEGIN");
  double mb = 0;
  for (long i = 0; i < files; ++i) {
    const bool zst = i % 5 == 0;
    fs::path p = codex / "sessions" / "2025" / fmt::format("{:02}", i % 12 + 1) /
                 fmt::format("{:02}", i % 28 + 1) /
                 fmt::format("rollout-2025-01-01T00-00-00-c{}.jsonl{}", i, zst ? ".zst" : "");
    fs::create_directories(p.parent_path());
    std::string text = conversation(static_cast<int>(i), per_file);
    mb += text.size() / 1048576.0;
    (void)write_rollout_text(p, text);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
    (void)db->execute("INSERT INTO threads VALUES (?1, 'openai')", {fmt::format("c{}", i)});
  }
  (void)db->execute_batch("COMMIT");
  std::printf("folder: %ld files, %.0f MB of conversation text\n", files, mb);

  {
    BackupDir backup(app, kProviderMigrationId);
    auto t0 = std::chrono::steady_clock::now();
    auto pass = migrate_rollout_files(codex, {"openrouter"}, "custom", backup);
    auto rows = migrate_state_db_threads(codex, root, {"openrouter"}, "custom", backup);
    report("nothing to migrate", std::chrono::steady_clock::now() - t0, files, mb,
           (pass ? pass->rewritten : 0) + (rows ? *rows : 0));
  }
  {
    BackupDir backup(app, kUnifyMigrationId);
    auto t0 = std::chrono::steady_clock::now();
    auto pass = migrate_rollout_files(codex, {"openai"}, "custom", backup);
    auto rows = migrate_state_db_threads(codex, root, {"openai"}, "custom", backup);
    if (!pass || !rows) {
      std::fprintf(stderr, "migration failed: %s\n",
                   (!pass ? pass.error() : rows.error()).display().c_str());
    }
    report("full migration", std::chrono::steady_clock::now() - t0, files, mb,
           (pass ? pass->rewritten : 0) + (rows ? *rows : 0));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
