// Session browser benchmark: one Claude Code transcript of 20,000 messages (seeded text, about
// 40 MiB of message JSON) opened the way `stream_session_messages` opens it: the first load
// (read, measured, turns built), the cached reload (one fingerprint, no parsing), and the whole
// stream (header, bounded chunks, done) through the command's own serialisation. Prints the
// times, the chunk count and the peak RSS, and whether the cached reload met its 50 ms target.
//
//   bench_session_stream [messages=20000]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/json.hpp"
#include "session_manager/registry.hpp"
#include "session_manager/session_stream.hpp"

namespace fs = std::filesystem;
using namespace tallowby;
using Clock = std::chrono::steady_clock;

namespace {

const char* kWords[] = {"the",   "session", "parser", "returns", "value",  "index", "error",
                        "build", "request", "stream", "token",   "cache",  "model", "thread"};

std::string text_of(std::mt19937_64& rng, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng() % std::size(kWords)];
    out += ' ';
  }
  return out;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t messages = argc > 1 ? std::stoul(argv[1]) : 20'000;
  const fs::path home = fs::temp_directory_path() / ("bench_session_stream_" +
                                                     std::to_string(::getpid()));
  const fs::path dir = home / ".claude" / "projects" / "-bench";
  fs::create_directories(dir);
  const fs::path file = dir / "5f0c8c2e-0000-4000-8000-000000000001.jsonl";
  {
    std::mt19937_64 rng(20'000);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < messages; ++i) {
      const std::string text = text_of(rng, 1'000 + rng() % 2'000);  // 2 KB on average
      const bool user = i % 2 == 0;
      out << R"({"type":")" << (user ? "user" : "assistant") << R"(","uuid":"u)" << i
          << R"(","timestamp":"2026-01-01T00:00:00Z","message":{"role":")"
          << (user ? "user" : "assistant") << R"(","content":")" << text << "\"}}\n";
    }
  }
  session_manager::SessionRegistry registry(session_manager::default_provider_table(
      [home] { return session_manager::SessionDirs{home, {}, {}}; }));
  session_manager::SessionDetailCache cache;
  const std::string source = file.string();

  auto t = Clock::now();
  auto first = session_manager::load_session_for_stream(cache, registry, "claude", source);
  const double first_ms = ms_since(t);
  if (!first) {
    std::fprintf(stderr, "load failed: %s\n", first.error().display().c_str());
    return 1;
  }
  t = Clock::now();
  auto again = session_manager::load_session_for_stream(cache, registry, "claude", source);
  const double cached_ms = ms_since(t);

  std::size_t chunks = 0;
  std::uint64_t sent_bytes = 0;
  t = Clock::now();
  const Status streamed = session_manager::stream_session_chunks(
      cache, registry, "claude", source, [&](std::string_view text) {
        // What the command does with each chunk before the channel takes it.
        auto value = json::parse(text);
        sent_bytes += text.size();
        ++chunks;
        return value.has_value();
      });
  const double stream_ms = ms_since(t);

  std::printf("session: %zu messages, %.1f MiB of message JSON, %zu turns\n",
              first->session->message_count,
              static_cast<double>(first->session->payload_bytes) / (1024.0 * 1024.0),
              first->session->turns.size());
  std::printf("first load:    %8.1f ms (cached=%d)\n", first_ms, first->cached ? 1 : 0);
  std::printf("cached reload: %8.3f ms (cached=%d)\n", cached_ms, again && again->cached ? 1 : 0);
  std::printf("whole stream:  %8.1f ms, %zu chunks, %.1f MiB sent%s\n", stream_ms, chunks,
              static_cast<double>(sent_bytes) / (1024.0 * 1024.0), streamed ? "" : " (failed)");
  std::printf("peak RSS:      %8.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);
  const bool met = again && again->cached && cached_ms < 50.0;
  std::printf("target cached reload < 50 ms: %s\n", met ? "met" : "missed");
  fs::remove_all(home);
  return 0;
}
