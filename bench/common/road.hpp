#pragma once
// One road of a proxy benchmark: each case runs at 1 and 32 connections against the mock
// directly and through the proxy (in turns, see load_in_turns), and prints req/s, p50/p99 of both,
// the added p50/p99 and the case's target for the added p50 if it has one (held at one connection,
// where queueing does not hide it), and with a probe of the proxy its own figures.
// BENCH_CASE=<part of a case name> and BENCH_CONNS=<1|32> run only the matching runs.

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
#include "common/proxy_probe.hpp"

namespace tallowby::bench {

struct RoadCase {
  const char* name;
  const char* direct_target;
  const char* proxy_target;
  std::string body;
  int total;
  double target_ms = 0;  // most the proxy may add to the p50 of one connection; 0: none
  // Read only when the road has a probe of the proxy's own figures; 0: none.
  double cpu_target_ms = 0;  // most proxy CPU per request
  double min_share = 0;      // least share of the direct req/s at 32 connections
  double rss_target_mib = 0;  // most peak RSS of the proxy during the run
};

namespace detail {

// "name figure ≤ target met" / "missed"; appends to `out`, false when missed.
inline bool target_note(std::string& out, std::string_view name, double figure, double target,
                        bool at_most) {
  const bool met = at_most ? figure <= target : figure >= target;
  out += fmt::format("  {} {:.3g} {} {:.3g} {}", name, figure, at_most ? "<=" : ">=", target,
                     met ? "met" : "missed");
  return met;
}

}  // namespace detail

// Runs and prints every case; false when a target was missed. With a `probe`, each run also
// prints the proxy's CPU per request, the request-log rows written per request, its peak RSS
// during the run, and met/missed for each target the case has (every row written is one).
inline bool run_road_cases(std::uint16_t upstream, std::uint16_t proxy,
                           std::span<const RoadCase> cases,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           const ProxyProbe* probe = nullptr) {
  fmt::print("{:<20} {:>5} | {:>9} {:>8} {:>8} | {:>9} {:>8} {:>8} | {:>9} {:>9} {:>7}{}\n", "case",
             "conns", "direct/s", "p50 ms", "p99 ms", "proxy/s", "p50 ms", "p99 ms", "+p50 ms",
             "+p99 ms", "target",
             probe ? fmt::format(" | {:>6} {:>8} {:>8} {:>8}", "share", "cpu ms", "rows/req",
                                 "peak MiB")
                   : "");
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
      const ProxyFigures before = probe ? probe->ask('b') : ProxyFigures{};
      const LoadTarget both[] = {{upstream, c.direct_target, c.body},
                                 {proxy, c.proxy_target, c.body}};
      const auto figures = load_in_turns(both, conns, c.total, kLoadRounds, headers);
      const ProxyFigures after = probe ? probe->ask('e') : ProxyFigures{};
      const Figures& d = figures[0];
      const Figures& p = figures[1];
      const double added = p.p50_ms - d.p50_ms;
      const bool targeted = conns == 1 && c.target_ms > 0;
      const bool met = !targeted || added <= c.target_ms;
      ok = ok && met;
      std::string extra;
      std::string notes;
      if (probe != nullptr) {
        const double n = static_cast<double>(std::max<std::size_t>(1, p.count));
        const double share = d.rps > 0 ? p.rps / d.rps : 0;
        const double cpu = (after.cpu_ms - before.cpu_ms) / n;
        const double rows = static_cast<double>(after.rows - before.rows) / n;
        extra = fmt::format(" | {:>6.3f} {:>8.3f} {:>8.3f} {:>8.1f}", share, cpu, rows,
                            after.peak_rss_mib);
        if (targeted) {
          notes += fmt::format("  +p50 {}", met ? "met" : "missed");
        }
        if (conns == 32 && c.min_share > 0) {
          ok = detail::target_note(notes, "share", share, c.min_share, false) && ok;
        }
        if (c.cpu_target_ms > 0) {
          ok = detail::target_note(notes, "cpu", cpu, c.cpu_target_ms, true) && ok;
        }
        if (c.rss_target_mib > 0) {
          ok = detail::target_note(notes, "rss", after.peak_rss_mib, c.rss_target_mib, true) && ok;
        }
        const bool all_rows = after.rows - before.rows == static_cast<std::int64_t>(p.count);
        notes += fmt::format("  rows {}", all_rows ? "met" : "missed");
        ok = ok && all_rows;
      }
      fmt::print(
          "{:<20} {:>5} | {:>9.0f} {:>8.3f} {:>8.3f} | {:>9.0f} {:>8.3f} {:>8.3f} | {:>9.3f} "
          "{:>9.3f} {:>7}{}{}\n",
          c.name, conns, d.rps, d.p50_ms, d.p99_ms, p.rps, p.p50_ms, p.p99_ms, added,
          p.p99_ms - d.p99_ms, targeted ? fmt::format("{}{}", c.target_ms, met ? "" : "!") : "",
          extra,
          d.failures + p.failures ? fmt::format("  ({} failed)", d.failures + p.failures) : "");
      if (!notes.empty()) {
        fmt::print("{:>27}{}\n", "", notes);
      }
      std::fflush(stdout);
    }
  }
  return ok;
}

}  // namespace tallowby::bench
