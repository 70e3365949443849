#pragma once
// Memory diagnostics of the proxy benchmarks, on with BENCH_MEM_TRACE: a thread samples the
// process's resident size every 5 ms, prints the allocator's figures (and the caller's extra
// ones) at each new high of a MiB more and, when it stops, at the highest sample; with
// BENCH_MEM_SERIES=<file> it also writes a line every 100 ms there.
#include <fmt/format.h>
#include <jemalloc/jemalloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/proc_status.hpp"

namespace tallowby::bench {

inline std::size_t je_stat(const char* name) {
  std::size_t v = 0;
  std::size_t size = sizeof v;
  mallctl(name, &v, &size, nullptr, 0);
  return v;
}

// Figures the benchmark adds to each line (its database connection's, say).
inline std::function<std::string()> g_mem_extra;
inline std::string mem_line(const char* tag) {
  std::uint64_t epoch = 1;
  std::size_t size = sizeof epoch;
  mallctl("epoch", &epoch, &size, &epoch, size);
  constexpr double M = 1024.0 * 1024.0;
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line, anon, file;
  while (std::getline(in, line)) {
    if (line.starts_with("Anonymous:")) anon = line.substr(10);
    if (line.starts_with("Rss:")) file = line.substr(4);
  }
  return fmt::format(
             "[mem {}] rss {:.1f} hwm {:.1f} | smaps rss{} anon{} | je alloc {:.1f} active {:.1f} "
             "resident {:.1f} metadata {:.1f} mapped {:.1f} retained {:.1f} dirty {:.1f} muzzy "
             "{:.1f} tcache {:.1f} base {:.1f} internal {:.1f} | threads {}",
             tag, proc_status_mib("VmRSS"), proc_status_mib("VmHWM"), file, anon,
             je_stat("stats.allocated") / M, je_stat("stats.active") / M,
             je_stat("stats.resident") / M, je_stat("stats.metadata") / M,
             je_stat("stats.mapped") / M, je_stat("stats.retained") / M,
             je_stat("stats.arenas.4096.pdirty") * 4096 / M,
             je_stat("stats.arenas.4096.pmuzzy") * 4096 / M,
             je_stat("stats.arenas.4096.tcache_bytes") / M, je_stat("stats.arenas.4096.base") / M,
             je_stat("stats.arenas.4096.internal") / M,
             std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                           std::filesystem::directory_iterator{})) +
         (g_mem_extra ? g_mem_extra() : "");
}

// Resident kB per mapped file (and "[anon]"), largest first.
inline std::string smaps_by_file(int top = 12) {
  std::ifstream in("/proc/self/smaps");
  std::string line, cur;
  std::map<std::string, long> rss;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < 17 && line.find(' ') > line.find('-')) {
      auto pos = line.find('/');
      auto br = line.find('[');
      cur = pos != std::string::npos ? line.substr(pos)
                                     : (br != std::string::npos ? line.substr(br) : "[anon]");
    } else if (line.starts_with("Rss:")) {
      rss[cur] += std::atol(line.c_str() + 4);
    }
  }
  std::vector<std::pair<long, std::string>> v;
  for (auto& [k, n] : rss) v.push_back({n, k});
  std::sort(v.rbegin(), v.rend());
  std::string out;
  for (int i = 0; i < top && i < static_cast<int>(v.size()); ++i) {
    out += fmt::format("  {:7} kB {}\n", v[i].first, v[i].second);
  }
  return out;
}

class MemTrace {
 public:
  MemTrace() {
    if (std::getenv("BENCH_MEM_TRACE") == nullptr) return;
    if (const char* f = std::getenv("BENCH_MEM_SERIES")) series_.open(f);
    thread_ = std::thread([this] {
      double high = 0;
      double printed = 0;
      int tick = 0;
      while (!stop_) {
        const double rss = proc_status_mib("VmRSS");
        if (rss > high) {
          high = rss;
          at_high_ = mem_line("at high");
          if (rss > printed + 1.0) {
            printed = rss;
            fmt::print(stderr, "{}\n", at_high_);
            // With MALLOC_CONF=prof:true, BENCH_HEAP_DUMP=<file> holds jemalloc's heap profile
            // of the latest high (for jeprof).
            if (const char* dump = std::getenv("BENCH_HEAP_DUMP")) {
              mallctl("prof.dump", nullptr, nullptr, &dump, sizeof dump);
            }
          }
        }
        if (series_ && ++tick % 20 == 0) {
          series_ << mem_line("t") << "\n";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~MemTrace() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
      fmt::print(stderr, "{}\n", at_high_);
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string at_high_;
  std::ofstream series_;
};

}  // namespace tallowby::bench
