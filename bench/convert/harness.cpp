#include "convert/harness.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <vector>

#include "core/json.hpp"
#include "core/json_doc.hpp"

namespace {

std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::uint64_t> g_bytes{0};
// Bytes asked of operator new and not yet given back, and their highest mark. Each block carries
// its size in a header in front of it. The benchmark runs on one thread: a plain update of the
// mark is enough.
std::atomic<std::uint64_t> g_live{0};
std::atomic<std::uint64_t> g_peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

// The counting allocator is never inlined into its callers: g++ would otherwise see malloc and
// free meet new and delete (and a block's header read before the object) and report them.
[[gnu::noinline]] void release(void* p) noexcept {
  if (p == nullptr) {
    return;
  }
  char* block = static_cast<char*>(p) - kHeader;
  std::size_t n;
  std::memcpy(&n, block, sizeof n);
  g_live.fetch_sub(n, std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  if (auto* block = static_cast<char*>(std::malloc(n + kHeader))) {
    std::memcpy(block, &n, sizeof n);
    const std::uint64_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
    if (live > g_peak.load(std::memory_order_relaxed)) {
      g_peak.store(live, std::memory_order_relaxed);
    }
    return block + kHeader;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// The standard library's temporary buffers (std::stable_sort) come from the nothrow forms.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return operator new(n, std::nothrow);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace tallowby::bench_convert {
namespace {

using Clock = std::chrono::steady_clock;

std::multimap<std::string, std::function<bool(const Options&)>>& registry() {
  static std::multimap<std::string, std::function<bool(const Options&)>> groups;
  return groups;
}

}  // namespace

bool Options::skip(const char* name) const {
  return only != nullptr && std::strstr(name, only) == nullptr;
}

Register::Register(const char* group, std::function<bool(const Options&)> cases) {
  registry().emplace(group, std::move(cases));
}

std::string words(std::size_t n, std::size_t seed) {
  static const char* const kWords[] = {"the",   "request", "function",   "returns", "value",
                                       "error", "file",    "config",     "模型",    "naïve",
                                       "→",     "emoji😀",  "\"quoted\"", "path\\x", "tab\t"};
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) {
      s += (i + seed) % 13 == 0 ? "\n" : " ";
    }
    s += kWords[(i * 7 + seed) % std::size(kWords)];
  }
  return s;
}

Result measure(int runs, const std::function<void()>& f) {
  // BENCH_REPEAT=<n> runs every case n times as often, for a profiler to see enough of it.
  static const int repeat = [] {
    const char* n = std::getenv("BENCH_REPEAT");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 1;
  }();
  runs *= repeat;
  Result r;
  r.best_us = 1e18;
  for (int i = 0; i < runs; ++i) {
    const auto a0 = g_allocs.load();
    const auto b0 = g_bytes.load();
    const auto t0 = Clock::now();
    f();
    const auto t1 = Clock::now();
    r.allocs = g_allocs.load() - a0;
    r.bytes = g_bytes.load() - b0;
    r.best_us = std::min(r.best_us, std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return r;
}

double rate_target_us(std::size_t input_bytes) {
  constexpr double kSmall = 2048, kLarge = 200 * 1024;
  const double b = std::max(static_cast<double>(input_bytes), kSmall);
  return 10 + (b - kSmall) * (500 - 10) / (kLarge - kSmall);
}

bool report(const char* name, std::size_t input_bytes, const Result& r, double floor_us,
            double target_us, std::optional<std::size_t> peak_kept) {
  const double mbs = static_cast<double>(input_bytes) / r.best_us;
  if (target_us <= 0) {
    target_us = rate_target_us(input_bytes);
  }
  const bool ok = r.best_us <= target_us;
  std::printf(
      "%-32s %8zu B  best %9.1f us  %8.1f MB/s  allocs %7llu  alloc bytes %10llu  "
      "floor %9.1f "
      "us",
      name, input_bytes, r.best_us, mbs, static_cast<unsigned long long>(r.allocs),
      static_cast<unsigned long long>(r.bytes), floor_us);
  if (peak_kept) {
    std::printf("  peak kept %zu B", *peak_kept);
  }
  std::printf("  target %.0f us %s\n", target_us, ok ? "met" : "missed");
  return ok;
}

std::size_t peak_bytes_of(const std::function<void()>& f) {
  const std::uint64_t before = g_live.load();
  g_peak.store(before);
  f();
  return static_cast<std::size_t>(g_peak.load() - before);
}

bool report_peak(const char* name, std::size_t input_bytes, std::size_t peak, double target) {
  const double factor = static_cast<double>(peak) / static_cast<double>(input_bytes);
  const bool ok = factor < target;
  std::printf("%-40s %9zu B  peak %11zu B  %5.2f bytes per input byte  target %.0fx %s\n", name,
              input_bytes, peak, factor, target, ok ? "met" : "missed");
  return ok;
}

double floor_of(const std::string& bytes, int runs) {
  return measure(runs,
                 [&] {
                   auto v = tallowby::json::parse(bytes);
                   auto s = tallowby::json::dump_compact(*v);
                   (void)s;
                 })
      .best_us;
}

double compact_floor_of(const std::string& bytes, int runs) {
  return measure(runs,
                 [&] {
                   auto doc = tallowby::json::Document::parse(bytes);
                   auto s = tallowby::json::dump_compact(doc->root());
                   (void)s;
                 })
      .best_us;
}

void print_compact_floor(const std::string& bytes, int runs) {
  std::printf("  floor with the compact document: %.1f us\n", compact_floor_of(bytes, runs));
}

double stream_floor_of(const std::string& stream, int runs) {
  std::vector<std::string> payloads;
  for (std::size_t at = 0; (at = stream.find("data: {", at)) != std::string::npos;) {
    std::size_t end = stream.find("\n\n", at);
    end = std::min(end, stream.find("\r\n\r\n", at));
    if (end == std::string::npos) {
      end = stream.size();
    }
    payloads.push_back(stream.substr(at + 6, end - at - 6));
    at = end;
  }
  return measure(runs,
                 [&] {
                   for (const auto& p : payloads) {
                     auto s = tallowby::json::dump_compact(*tallowby::json::parse(p));
                     (void)s;
                   }
                 })
      .best_us;
}

}  // namespace tallowby::bench_convert

int main(int argc, char** argv) {
  const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
  tallowby::bench_convert::Options options{.only = std::getenv("BENCH_CASE")};
  bool ok = true;
  for (const auto& [group, cases] : tallowby::bench_convert::registry()) {
    ok = cases(options) && ok;
  }
  return check && !ok ? 1 : 0;
}
