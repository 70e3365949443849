// Session readers benchmark: a temp home with Codex rollouts (a fifth of them compressed) and
// Claude Code transcripts of seeded sizes (4 KiB to 2 MiB, median about 64 KiB), and one large
// rollout. Prints the cold listing, the warm listing (nothing changed), the listing after 1 % of
// the files were touched, the load of the large rollout and its peak RSS, each against its
// target where there is one; then the database readers (databases.cpp). The large load also
// prints the heap its messages hold and a digest of their JSON (the answer of the session
// messages command), which a change to the loader must leave as it was, and what the session
// cache keeps of it (its packed JSON); rollouts named after the two counts get the same lines.
//
//   bench_session_readers [sessions=10000] [large_mib=50] [rollout...]

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/heap.hpp"
#include "common/proc_status.hpp"
#include "session_manager/providers/codex/loader.hpp"
#include "session_manager/registry.hpp"
#include "session_manager/session_stream.hpp"

namespace fs = std::filesystem;
using namespace tallowby;

// The database readers' part (databases.cpp).
void bench_database_readers(const fs::path& root);
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string uuid_for(std::uint64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-1111-7222-8333-%012llx",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(n * 7919));
  return buf;
}

std::string filler(std::mt19937_64& rng, std::size_t n) {
  static const char* words[] = {"orchard", "ledger", "quince", "parser", "thread", "module",
                                "branch",  "commit", "index",  "stream", "token",  "result"};
  std::string out;
  while (out.size() < n) {
    out += words[rng() % std::size(words)];
    out += ' ';
  }
  out.resize(n);
  return out;
}

// A size from a log-normal distribution around 64 KiB, kept within 4 KiB .. 2 MiB.
std::size_t seeded_size(std::mt19937_64& rng) {
  std::lognormal_distribution<double> d(std::log(64.0 * 1024), 0.9);
  return static_cast<std::size_t>(std::clamp(d(rng), 4096.0, 2.0 * 1024 * 1024));
}

// Command outputs of a log-normal size around 4 KiB (100 B .. 64 KiB), as real sessions show.
std::size_t output_size(std::mt19937_64& rng) {
  std::lognormal_distribution<double> d(std::log(4096.0), 1.0);
  return static_cast<std::size_t>(std::clamp(d(rng), 100.0, 65536.0));
}

std::string codex_rollout(std::mt19937_64& rng, const std::string& id, std::size_t size) {
  std::string out =
      R"({"timestamp":"2025-01-02T10:00:00Z","type":"session_meta","payload":{"id":")" + id +
      R"(","cwd":"/work/p","source":"cli"}})"
      "\n";
  out +=
      R"({"timestamp":"2025-01-02T10:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Count the trees please"}]}})"
      "\n";
  for (int i = 0; out.size() < size; ++i) {
    out +=
        R"({"timestamp":"2025-01-02T10:00:02Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"ls\"]}","call_id":"c)" +
        std::to_string(i) +
        R"("}})"
        "\n";
    out +=
        R"({"timestamp":"2025-01-02T10:00:03Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c)" +
        std::to_string(i) + R"(","output":"Exit code: 0\nOutput:\n)" +
        filler(rng, output_size(rng)) +
        R"("}})"
        "\n";
    out +=
        R"({"timestamp":"2025-01-02T10:00:04Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
        filler(rng, 300) +
        R"("}]}})"
        "\n";
  }
  return out;
}

std::string claude_transcript(std::mt19937_64& rng, const std::string& id, std::size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    out += R"({"type":"user","sessionId":")" + id +
           R"(","cwd":"/work/g","timestamp":"2025-03-04T08:00:00Z","uuid":"u)" + std::to_string(i) +
           R"(","message":{"role":"user","content":")" + filler(rng, 200) +
           R"("}})"
           "\n";
    out += R"({"type":"assistant","sessionId":")" + id +
           R"(","timestamp":"2025-03-04T08:00:01Z","uuid":"a)" + std::to_string(i) +
           R"(","message":{"id":"m)" + std::to_string(i) +
           R"(","role":"assistant","content":[{"type":"text","text":")" + filler(rng, 1500) +
           R"("}]}})"
           "\n";
  }
  return out;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string zstd(const std::string& text) {
  std::string buf(ZSTD_compressBound(text.size()), '\0');
  buf.resize(ZSTD_compress(buf.data(), buf.size(), text.data(), text.size(), 3));
  return buf;
}

// FNV-1a over the JSON of every message, one line each, and the bytes of that JSON.
struct Digest {
  std::uint64_t hash = 1469598103934665603ull;
  std::uint64_t bytes = 0;
};
Digest messages_digest(const std::vector<session_manager::SessionMessage>& messages) {
  Digest d;
  for (const auto& m : messages) {
    const auto text = session_manager::to_json_text(m);
    d.bytes += text.size();
    for (const char c : text + "\n") {
      d.hash = (d.hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
  }
  return d;
}

void report(const char* what, double value, const char* unit, double target) {
  if (target > 0) {
    std::printf("%-34s %10.1f %s   target <= %.0f %s: %s\n", what, value, unit, target, unit,
                value <= target ? "met" : "missed");
  } else {
    std::printf("%-34s %10.1f %s\n", what, value, unit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t large_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const auto root =
      fs::temp_directory_path() / ("bench-session-readers-" + std::to_string(::getpid()));
  const auto home = root / "home";
  std::mt19937_64 rng(20250102);
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
  for (int i = 0; i < sessions; ++i) {
    const auto size = seeded_size(rng);
    const auto id = uuid_for(static_cast<std::uint64_t>(i));
    if (i % 2 == 0) {
      auto text = codex_rollout(rng, id, size);
      auto p = home / ".codex/sessions/2025/01" / std::to_string(i % 31) /
               ("rollout-2025-01-02T10-00-00-" + id + ".jsonl");
      bytes += text.size();
      if (i % 10 == 0) {  // a fifth of the rollouts
        p += ".zst";
        text = zstd(text);
      }
      write_file(p, text);
      files.push_back(p);
    } else {
      auto text = claude_transcript(rng, id, size);
      bytes += text.size();
      const auto p =
          home / ".claude/projects" / ("-work-" + std::to_string(i % 97)) / (id + ".jsonl");
      write_file(p, text);
      files.push_back(p);
    }
  }
  const auto large = home / ".codex/sessions/large" /
                     ("rollout-2025-01-02T10-00-00-" + uuid_for(999999999) + ".jsonl");
  {
    fs::create_directories(large.parent_path());
    std::ofstream out(large, std::ios::binary);
    std::uint64_t written = 0;
    while (written < large_mib * 1024 * 1024) {
      const auto chunk = codex_rollout(rng, uuid_for(999999999), 1 << 20);
      out << chunk;
      written += chunk.size();
    }
  }
  std::printf("sessions: %d (%.0f MiB of text), large rollout: %zu MiB\n", sessions,
              static_cast<double>(bytes) / (1024 * 1024), large_mib);

  session_manager::SessionRegistry registry(session_manager::default_provider_table([home] {
    session_manager::SessionDirs d;
    d.home = home;
    return d;
  }));
  auto t = Clock::now();
  auto listed = registry.list_sessions_refresh();
  report("cold listing", ms_since(t), "ms", 0);
  std::printf("  listed %zu sessions\n", listed.size());
  t = Clock::now();
  listed = registry.list_sessions_refresh();
  report("warm listing (nothing changed)", ms_since(t), "ms", 300);
  for (std::size_t i = 0; i < files.size(); i += 100) {
    if (files[i].extension() == ".zst") {
      fs::last_write_time(files[i], fs::file_time_type::clock::now());
    } else {
      std::ofstream(files[i], std::ios::app) << "\n";
    }
  }
  t = Clock::now();
  listed = registry.list_sessions_refresh();
  report("listing after touching 1 %", ms_since(t), "ms", 0);

  bench::reset_peak_rss();
  const double rss_before = bench::proc_status_mib("VmRSS");
  const std::size_t heap_before = bench::heap_in_use();
  t = Clock::now();
  auto messages = session_manager::providers::codex::load_codex_messages(large);
  const double load_ms = ms_since(t);
  const double peak = bench::proc_status_mib("VmHWM");
  const std::size_t heap_after = bench::heap_in_use();
  report("load of the large rollout", load_ms, "ms", 2000);
  const auto digest = messages ? messages_digest(*messages) : Digest{};
  std::printf("  %zu messages, %.1f MiB of JSON, JSON digest %016llx\n",
              messages ? messages->size() : 0, static_cast<double>(digest.bytes) / (1024 * 1024),
              static_cast<unsigned long long>(digest.hash));
  const double growth = peak - rss_before;
  // A 50 MiB rollout may add at most 16 MiB while it loads; other sizes in proportion.
  const double growth_target = 16.0 * static_cast<double>(large_mib) / 50;
  std::printf("%-34s %10.1f MiB (growth during the load %.1f MiB, file %zu MiB, target < %.0f "
              "MiB): %s\n",
              "peak RSS", peak, growth, large_mib, growth_target,
              growth < growth_target ? "met" : "missed");
  std::printf("%-34s %10.1f MiB\n", "  heap the messages hold",
              static_cast<double>(heap_after > heap_before ? heap_after - heap_before : 0) /
                  (1024 * 1024));
  // What the session cache keeps of it: the messages' JSON packed chunk by chunk.
  auto kept_of = [](std::vector<session_manager::SessionMessage> m) {
    const auto t0 = Clock::now();
    auto loaded = session_manager::make_loaded_session(std::move(m));
    std::size_t packed = 0;
    for (const auto& c : loaded->chunks) {
      packed += c.packed.size();
    }
    std::printf("  kept by the session cache: %.1f MiB of packed JSON for %.1f MiB, %zu turns "
                "(packed in %.0f ms)\n",
                static_cast<double>(packed) / (1024 * 1024),
                static_cast<double>(loaded->payload_bytes) / (1024 * 1024), loaded->turns.size(),
                ms_since(t0));
  };
  if (messages) {
    kept_of(std::move(*messages));
  }
  messages = {};
  for (int i = 3; i < argc; ++i) {
    auto more = session_manager::providers::codex::load_codex_messages(argv[i]);
    std::printf("  %s: %zu messages, JSON digest %016llx\n", argv[i], more ? more->size() : 0,
                static_cast<unsigned long long>(more ? messages_digest(*more).hash : 0));
    if (more) {
      kept_of(std::move(*more));
    }
  }
  bench_database_readers(root);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
