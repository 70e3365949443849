#pragma once
// One road of a proxy benchmark: each case runs at 1 and 32 connections against the mock
// directly and through the proxy (in turns, see load_in_turns), and prints req/s, p50/p99 of both,
// the added p50/p99 and the case's target for the added p50 if it has one (held at one connection,
// where queueing does not hide it). BENCH_CASE=<part of a case name> and BENCH_CONNS=<1|32> run
// only the matching runs.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_load.hpp"

namespace tallowby::bench {

struct RoadCase {
  const char* name;
  const char* direct_target;
  const char* proxy_target;
  std::string body;
  int total;
  double target_ms = 0;  // most the proxy may add to the p50 of one connection; 0: none
};

// Runs and prints every case; false when a target was missed.
inline bool run_road_cases(std::uint16_t upstream, std::uint16_t proxy,
                           std::span<const RoadCase> cases,
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  fmt::print("{:<20} {:>5} | {:>9} {:>8} {:>8} | {:>9} {:>8} {:>8} | {:>9} {:>9} {:>7}\n", "case",
             "conns", "direct/s", "p50 ms", "p99 ms", "proxy/s", "p50 ms", "p99 ms", "+p50 ms",
             "+p99 ms", "target");
  bool ok = true;
  const char* only_case = std::getenv("BENCH_CASE");
  const char* only_conns = std::getenv("BENCH_CONNS");
  for (const RoadCase& c : cases) {
    if (only_case != nullptr &&
        std::string_view(c.name).find(only_case) == std::string_view::npos) {
      continue;
    }
    for (int conns : {1, 32}) {
      if (only_conns != nullptr && std::atoi(only_conns) != conns) {
        continue;
      }
      const int warm = std::max(conns, c.total / 10);
      load(upstream, c.direct_target, c.body, conns, warm, headers);
      load(proxy, c.proxy_target, c.body, conns, warm, headers);
      const LoadTarget both[] = {{upstream, c.direct_target, c.body},
                                 {proxy, c.proxy_target, c.body}};
      const auto figures = load_in_turns(both, conns, c.total, kLoadRounds, headers);
      const Figures& d = figures[0];
      const Figures& p = figures[1];
      const double added = p.p50_ms - d.p50_ms;
      const bool targeted = conns == 1 && c.target_ms > 0;
      const bool met = !targeted || added <= c.target_ms;
      ok = ok && met;
      fmt::print(
          "{:<20} {:>5} | {:>9.0f} {:>8.3f} {:>8.3f} | {:>9.0f} {:>8.3f} {:>8.3f} | {:>9.3f} "
          "{:>9.3f} {:>7}{}\n",
          c.name, conns, d.rps, d.p50_ms, d.p99_ms, p.rps, p.p50_ms, p.p99_ms, added,
          p.p99_ms - d.p99_ms, targeted ? fmt::format("{}{}", c.target_ms, met ? "" : "!") : "",
          d.failures + p.failures ? fmt::format("  ({} failed)", d.failures + p.failures) : "");
      std::fflush(stdout);
    }
  }
  return ok;
}

}  // namespace tallowby::bench
