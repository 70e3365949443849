// Session search index benchmark: generates Copilot CLI sessions (seeded English, CJK and code
// text of 20 to 4,000 characters), runs one full sync into a fresh index, then times searches
// per query class and prints the index time, the index size against the raw text, p50/p99 per
// class and the peak RSS.
//
//   bench_session_index [sessions=10000] [messages_per_session=100]
//   bench_session_index home DIR [list]
//       over a home holding Claude Code and Codex logs (bench_session_usage mixed ... keep
//       writes one of about 1 GB): the session list's first call (parse caches empty, as
//       after start) and a later one (the listing and its answer text, whose size and digest
//       are printed), and the content
//       index built from nothing ("list": the session list only), each the median of three
//       runs beside its target.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "session_manager/providers/claude/listing.hpp"
#include "session_manager/providers/codex/listing.hpp"
#include "session_manager/registry.hpp"
#include "session_manager/search.hpp"

namespace fs = std::filesystem;
using namespace tallowby;
using Clock = std::chrono::steady_clock;

namespace {

const char* kWords[] = {"the",    "session", "parser", "returns", "value",    "index",  "error",
                        "module", "config",  "build",  "request", "provider", "stream", "token",
                        "cache",  "model",   "thread", "memory",  "search",   "result", "query"};
const char* kCjk[] = {"会话", "索引", "搜索", "配置", "模型",
                      "错误", "数据", "文件", "用户", "结果"};
const char* kCode[] = {"fn main() {", "let x = 42;",         "if (a && b) {",   "return Ok(());",
                       "}",           "std::vector<int> v;", "for i in 0..n {", "#include <map>"};

// Rare word in ~0.01 % of messages, "marmoset" in ~1 %, "kangaroo" in ~50 %.
std::string message_text(std::mt19937_64& rng, std::uint64_t& raw_bytes) {
  std::uniform_real_distribution<double> u(0, 1);
  const auto target = static_cast<std::size_t>(20 * std::pow(200.0, u(rng)));  // 20..4000
  std::string out;
  std::size_t chars = 0;
  const double kind = u(rng);
  while (chars < target) {
    const char* piece = kind < 0.6   ? kWords[rng() % std::size(kWords)]
                        : kind < 0.8 ? kCjk[rng() % std::size(kCjk)]
                                     : kCode[rng() % std::size(kCode)];
    out += piece;
    out += ' ';
    chars += std::string_view(piece).size() + 1;
  }
  if (u(rng) < 0.0001) {
    out += " zyzzogeton";
  }
  if (u(rng) < 0.01) {
    out += " marmoset";
  }
  if (u(rng) < 0.5) {
    out += " kangaroo";
  }
  raw_bytes += out.size();
  return out;
}

std::uint64_t file_size_or_0(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

// FNV-1a over the hits in order (sources, counts, snippet positions and texts), so runs of two
// builds over the same seeded sessions show whether they answered the same (paths are taken
// relative to the run's own folder).
std::uint64_t hits_digest(const std::vector<session_manager::SessionContentHit>& hits,
                          const fs::path& root) {
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h = (h ^ c) * 1099511628211ull;
    }
    h = (h ^ 0xff) * 1099511628211ull;
  };
  for (const auto& hit : hits) {
    mix(hit.provider_id);
    mix(fs::path(hit.source_path).lexically_relative(root).string());
    mix(std::to_string(hit.match_count));
    for (const auto& s : hit.snippets) {
      mix(std::to_string(s.message_index));
      mix(s.text);
    }
  }
  return h;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return "load " + a + " " + b + " " + c;
}

// The session list command's answer text.
std::string answer_text(const std::vector<session_manager::SessionMeta>& list) {
  return session_manager::to_json_text(list);
}

// The session list and the content index over an existing home.
int run_home(const fs::path& home, bool list_only) {
  ::setenv("COPILOT_HOME", "", 1);
  std::printf("%s\n", load_text().c_str());
  std::vector<double> first_list, later_list, build;
  std::size_t listed = 0;
  std::string answer;
  std::uint64_t sources = 0;
  for (int run = 0; run < 3; ++run) {
    // A registry as the program has it after start: nothing listed yet, and the tools' parse
    // caches (which live for the process) empty.
    for (auto* cache : {&session_manager::providers::codex::codex_scan_cache(),
                        &session_manager::providers::claude::claude_scan_cache()}) {
      std::lock_guard lock(cache->mutex);
      cache->entries.clear();
    }
    session_manager::SessionRegistry registry(session_manager::default_provider_table([home] {
      return session_manager::SessionDirs{home, {}, {}};
    }));
    // Each call as the command answers it: the listing and its JSON text.
    auto t0 = Clock::now();
    auto list = registry.list_sessions_refresh();
    answer = answer_text(list);
    first_list.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    listed = list.size();
    t0 = Clock::now();
    answer = answer_text(registry.list_sessions_refresh());
    later_list.push_back(std::chrono::duration<double>(Clock::now() - t0).count());

    if (list_only) {
      continue;
    }
    const fs::path app = home.parent_path() / ("index-app-" + std::to_string(run));
    fs::remove_all(app);
    session_manager::SessionIndex index({app, [] { return true; }, {}}, registry);
    t0 = Clock::now();
    index.run_once();
    build.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    sources = index.status().processed;
    fs::remove_all(app);
  }
  std::printf("session list, first call   %6.2f s (%zu sessions)   target <= 0.40 s: %s\n",
              median_of(first_list), listed, median_of(first_list) <= 0.4 ? "met" : "missed");
  std::printf("session list, later call   %6.2f s                  target <= 0.10 s: %s\n",
              median_of(later_list), median_of(later_list) <= 0.1 ? "met" : "missed");
  std::uint64_t digest = 1469598103934665603ull;
  for (unsigned char c : answer) {
    digest = (digest ^ c) * 1099511628211ull;
  }
  std::printf("session list answer        %zu bytes, FNV-1a %016llx\n", answer.size(),
              static_cast<unsigned long long>(digest));
  if (!list_only) {
    std::printf("content index from nothing %6.2f s (%llu sources)   target <= 4 s: %s\n",
              median_of(build), static_cast<unsigned long long>(sources),
                median_of(build) <= 4 ? "met" : "missed");
  }
  std::printf("%s\n", load_text().c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "home") {
    return run_home(argv[2], argc > 3 && std::string_view(argv[3]) == "list");
  }
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int per_session = argc > 2 ? std::atoi(argv[2]) : 100;
  const fs::path root =
      fs::temp_directory_path() / ("tallowby-bench-index-" + std::to_string(::getpid()));
  const fs::path home = root / "home";
  const fs::path state = home / ".copilot" / "session-state";
  fs::create_directories(state);
  std::mt19937_64 rng(42);
  std::uint64_t raw = 0;
  for (int s = 0; s < sessions; ++s) {
    const auto dir = state / ("s" + std::to_string(s));
    fs::create_directories(dir);
    std::ofstream out(dir / "events.jsonl", std::ios::binary);
    for (int m = 0; m < per_session; ++m) {
      json::Value data = json::Value::object();
      data["content"] = message_text(rng, raw);
      json::Value rec = json::Value::object();
      rec["type"] = m % 2 == 0 ? "user.message" : "assistant.message";
      rec["timestamp"] = 1770000000000 + s * 1000 + m;
      rec["data"] = std::move(data);
      out << json::dump_compact(rec) << '\n';
    }
  }
  ::setenv("COPILOT_HOME", "", 1);
  session_manager::SessionRegistry registry(session_manager::default_provider_table([home] {
    return session_manager::SessionDirs{home, {}, {}};
  }));
  session_manager::SessionIndex index({root / "app", [] { return true; }, {}}, registry);

  const auto t0 = Clock::now();
  index.run_once();
  const double index_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto st = index.status();
  const std::uint64_t messages = static_cast<std::uint64_t>(sessions) * per_session;
  std::printf("sessions %d, messages %llu, raw text %.1f MiB\n", sessions,
              static_cast<unsigned long long>(messages), raw / 1048576.0);
  std::printf("index: %.1f s (%.0f messages/s), sources %llu/%llu\n", index_s, messages / index_s,
              static_cast<unsigned long long>(st.processed),
              static_cast<unsigned long long>(st.total));
  const auto db = index.db_path();
  const auto size = file_size_or_0(db) + file_size_or_0(fs::path(db.string() + "-wal"));
  std::printf("index size after checkpoint: %.1f MiB (%.2f x raw text)\n", size / 1048576.0,
              static_cast<double>(size) / static_cast<double>(raw));

  struct QueryClass {
    const char* name;
    const char* query;
  };
  const QueryClass classes[] = {{"one character", "e"},
                                {"two characters", "索引"},
                                {"rare word", "zyzzogeton"},
                                {"1% word", "marmoset"},
                                {"50% word", "kangaroo"}};
  for (const auto& c : classes) {
    std::vector<double> ms;
    std::size_t hits = 0;
    std::uint64_t digest = 0;
    for (int i = 0; i < 20; ++i) {
      auto req = index.register_search_request("bench");
      const auto q0 = Clock::now();
      auto r = index.run_session_content_search(c.query, std::nullopt, 200, req);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - q0).count());
      hits = r ? r->hits.size() : 0;
      digest = r ? hits_digest(r->hits, root) : 0;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-15s p50 %7.2f ms  p99 %7.2f ms  (%zu hits, digest %016llx)\n", c.name,
                ms[ms.size() / 2], ms[std::min<std::size_t>(ms.size() - 1, ms.size() * 99 / 100)],
                hits, static_cast<unsigned long long>(digest));
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %.1f MiB\n", ru.ru_maxrss / 1024.0);
  fs::remove_all(root);
  return 0;
}
