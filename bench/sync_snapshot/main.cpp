// A sync snapshot of a large profile: 5,000 providers and 500 skills (about 10 KB each) built
// and applied, without and with a passphrase (the passphrase run also encrypts and decrypts
// both artifacts, as upload and download do). Prints milliseconds per step, the artifact sizes,
// the peak resident memory and the time of one key derivation.
//
//   bench_sync_snapshot [providers] [skills]      (defaults 5000 and 500)
//
// Targets on one core: build and apply under 5 s each, one key derivation under 1 s, peak
// memory under twice the two artifacts plus 64 MiB.

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/proc_status.hpp"
#include "core/crypto.hpp"
#include "database/database.hpp"
#include "services/skills/store.hpp"
#include "services/sync/crypto.hpp"
#include "services/sync/snapshot.hpp"

namespace {

namespace fs = std::filesystem;
namespace sync = tallowby::services::sync;
using Clock = std::chrono::steady_clock;

// CPU time of the process (user and system), in milliseconds.
double cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void write(const fs::path& p, std::size_t bytes, char fill) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, fill);
}

template <class R>
auto must(R r, std::string_view step) {
  if (!r) {
    fmt::print(stderr, "{} failed: {}\n", step, r.error().display());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename R::value_type>) {
    return std::move(*r);
  }
}

template <class R>
auto must_text(R r, std::string_view step) {
  if (!r) {
    fmt::print(stderr, "{} failed: {}\n", step, r.error());
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  const int providers = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int skills = argc > 2 ? std::atoi(argv[2]) : 500;
  char pattern[] = "/tmp/bench-sync-snapshot-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  ::setenv("TALLOWBY_TEST_HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);

  auto db = must(tallowby::database::Database::open_in_memory(), "open database");
  {
    auto conn = db.lock_conn();
    if (!conn) {
      return 1;
    }
    must((*conn)->execute_batch(fmt::format(
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
             "INSERT INTO providers (id, app_type, name, settings_config, meta, sort_index) "
             "SELECT 'p' || i, 'claude', 'Provider ' || i, "
             "'{{\"env\":{{\"ANTHROPIC_BASE_URL\":\"https://api' || i || '.example.com\","
             "\"ANTHROPIC_AUTH_TOKEN\":\"sk-' || hex(randomblob(24)) || '\"}}}}', '{{}}', i FROM n",
             providers)),
         "insert providers");
  }
  const fs::path store = home / "skills";
  for (int i = 0; i < skills; ++i) {
    const fs::path dir = store / fmt::format("skill-{:03}", i);
    write(dir / "SKILL.md", 2048, 'm');
    write(dir / "reference" / "notes.md", 8 * 1024, static_cast<char>('a' + i % 26));
  }
  tallowby::services::skills::SkillsLock lock;
  const sync::SnapshotEnv env{
      .db = db,
      .skills_lock = lock,
      .skills_dir = [&]() -> tallowby::Result<fs::path> { return store; },
      .device = {.env = [](std::string_view) { return std::optional<std::string>("bench"); },
                 .hostname = {}},
  };

  {
    const auto start = Clock::now();
    const std::string salt(16, 's');
    (void)tallowby::core::crypto::pbkdf2_hmac_sha256(
        "correct horse", {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()},
        sync::kKeyDerivationRounds, 32);
    fmt::print("one key derivation: {:.1f} ms\n", ms_since(start));
  }

  for (const char* passphrase : {"", "correct horse"}) {
    tallowby::bench::reset_peak_rss();
    const double base_mib = tallowby::bench::proc_status_mib("VmRSS");
    const bool encrypted = *passphrase != '\0';
    auto start = Clock::now();
    double cpu_start = cpu_ms();
    auto built = must(sync::build_snapshot(env, passphrase), "build");
    std::string db_sql = built.db_sql;
    std::string skills_zip = built.skills_zip;
    if (encrypted) {
      db_sql = must_text(sync::encrypt_sync_artifact(db_sql, passphrase), "encrypt");
      skills_zip = must_text(sync::encrypt_sync_artifact(skills_zip, passphrase), "encrypt");
    }
    const double build_ms = ms_since(start);
    const double build_cpu = cpu_ms() - cpu_start;
    const double artifacts_mib =
        static_cast<double>(built.db_sql.size() + built.skills_zip.size()) / 1048576.0;
    built = {};
    start = Clock::now();
    cpu_start = cpu_ms();
    if (encrypted) {
      db_sql = must(sync::decrypt_if_encrypted(std::move(db_sql), passphrase, "db.sql"), "decrypt");
      skills_zip =
          must(sync::decrypt_if_encrypted(std::move(skills_zip), passphrase, "skills.zip"), "decrypt");
    }
    must(sync::apply_snapshot(env, db_sql, skills_zip), "apply");
    const double apply_ms = ms_since(start);
    const double apply_cpu = cpu_ms() - cpu_start;
    const double peak = tallowby::bench::proc_status_mib("VmHWM") - base_mib;
    fmt::print(
        "{}: build {:.0f} ms ({:.0f} ms CPU), apply {:.0f} ms ({:.0f} ms CPU), artifacts {:.1f} MiB (db.sql {:.1f}, skills.zip "
        "{:.1f}), peak memory above start {:.1f} MiB (limit {:.1f})\n",
        encrypted ? "with passphrase" : "without passphrase", build_ms, build_cpu, apply_ms, apply_cpu,
        artifacts_mib,
        static_cast<double>(db_sql.size()) / 1048576.0,
        static_cast<double>(skills_zip.size()) / 1048576.0, peak, 2 * artifacts_mib + 64);
  }
  fs::remove_all(home);
  return 0;
}
