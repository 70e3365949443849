// The conversion benchmark's harness: best-of-N timing with allocation counts and the peak of
// bytes held (operator new is counted in harness.cpp), one report line per case, the
// parse-plus-dump floor of a body, and a registry so each group of cases lives in its own file and
// registers itself:
//
//   const Register kRegistered{"chat", [](const Options& o) { ... return ok; }};
//
// Groups run in name order. With --check the exit status is 1 when a case misses its target;
// BENCH_CASE=<part of a name> runs the matching cases only; BENCH_REPEAT=<n> runs each n times
// as often (for a profiler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallowby::bench_convert {

struct Result {
  double best_us = 0;
  std::uint64_t allocs = 0;
  std::uint64_t bytes = 0;
};

struct Options {
  const char* only = nullptr;
  // True when BENCH_CASE names other cases.
  [[nodiscard]] bool skip(const char* name) const;
};

// Best of `runs` calls of `f`, with the allocations and bytes of the last run.
Result measure(int runs, const std::function<void()>& f);

// Prints one line for a case with "met" or "missed"; true when it met its target. A target of 0
// is the request targets' rate: 10 us at 2 KB rising linearly to 500 us at 200 KB.
double rate_target_us(std::size_t input_bytes);
bool report(const char* name, std::size_t input_bytes, const Result& r, double floor_us,
            double target_us, std::optional<std::size_t> peak_kept = std::nullopt);

// The most bytes `f` held at once from operator new (the sizes asked for), over what was held
// when it began.
std::size_t peak_bytes_of(const std::function<void()>& f);

// Prints one line for a memory case: its peak per input byte against `target`, "met" when below
// it, else "missed"; true when met.
bool report_peak(const char* name, std::size_t input_bytes, std::size_t peak, double target);

// Best time to parse and dump `bytes` once: what any conversion of them costs at least.
double floor_of(const std::string& bytes, int runs);

// The same floor for the compact document (core/json_doc.hpp): read once, written once.
double compact_floor_of(const std::string& bytes, int runs);
// Prints the compact floor of a body under its case's line.
void print_compact_floor(const std::string& bytes, int runs);

// Best time to parse and dump the data of every `data: {` event of an event stream once: the
// floor of any conversion of the stream.
double stream_floor_of(const std::string& stream, int runs);

// `n` words of mixed text (multi-byte characters, quotes, escapes), varied by `seed`.
std::string words(std::size_t n, std::size_t seed);

// Feeds `stream` to the push converter `s` in pieces of `chunk` bytes, taking its events after
// each piece and after the end the way the proxy's byte stream takes them: joined
// (`take_output`, else `take_chunks`) where the converter offers that, else one string per event
// (`take_events`). `after_feed(s)` runs after each piece (to sample what the converter holds).
// Answers the bytes of the events written.
template <class Converter, class AfterFeed>
std::size_t run_stream(Converter& s, std::string_view stream, std::size_t chunk,
                       AfterFeed after_feed) {
  std::size_t out_bytes = 0;
  const auto take = [&] {
    if constexpr (requires { s.take_output(); }) {
      for (std::string c; !(c = s.take_output()).empty();) {
        out_bytes += c.size();
      }
    } else if constexpr (requires { s.take_chunks(); }) {
      for (const auto& c : s.take_chunks()) {
        out_bytes += c.size();
      }
    } else {
      for (const auto& e : s.take_events()) {
        out_bytes += e.size();
      }
    }
  };
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    s.feed(stream.substr(at, chunk));
    after_feed(s);
    take();
  }
  s.end();
  take();
  return out_bytes;
}

template <class Converter>
std::size_t run_stream(Converter& s, std::string_view stream, std::size_t chunk) {
  return run_stream(s, stream, chunk, [](const Converter&) {});
}

struct Register {
  Register(const char* group, std::function<bool(const Options&)> cases);
};

}  // namespace tallowby::bench_convert
