// Parse and write speed of our JSON reader/writers next to nlohmann's own
// parse/dump on the same ordered value type, over chat-style request bodies of
// about 1 MB and 10 MB generated in-process, and reads of bodies of 1-4 KiB; the compact
// document's reading and writing (core/json_doc.hpp) are set beside nlohmann's too. Prints the
// best time of several runs for each and the ratio ours/nlohmann (below 1.0: ours is faster).
// With --check the exit status is 1 when any ratio exceeds 1.10.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_doc.hpp"

namespace {

using tallowby::json::Value;

// A multiplicative step plus an odd constant, wrapping modulo 2^64. The start state is fixed, so a
// new Rng gives the same sequence in each run and timings of different runs compare the same
// documents. Adding, removing or reordering a draw changes everything generated after it.
class Rng {
 public:
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the upper 31 bits; the low bits of such a generator repeat with short periods, which
    // the modulo in below() would expose.
    return state_ >> 33;
  }
  // Gives 0 to n - 1; n must not be 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Steps of one millionth from 0 to 0.999999, never 1, so the numbers written have varied decimal
  // digits.
  double unit() { return static_cast<double>(next() % 1000000) / 1000000.0; }

 private:
  std::uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

// A third of the entries hold multi-byte UTF-8, up to the four bytes of the emoji, so string
// scanning can't stay on plain ASCII runs.
const char* const kWords[] = {
    "the",      "request", "function", "returns", "value", "error", "file", "config",
    "provider", "model",   "token",    "stream",  "usage", "cache", "read", "write",
    "请求",     "模型",    "配置",     "naïve",   "café",  "→",     "✓",    "emoji😀",
};

// Words are drawn with replacement and joined by a space or, about once in 12, a newline.
// Newlines, and the quotes, backslashes and tab added after about one word in 40, must be escaped
// in JSON, so readers and writers meet escapes as well as plain text.
std::string sentence(Rng& rng, std::size_t words) {
  std::string s;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) {
      s += (rng.below(12) == 0) ? "\n" : " ";
    }
    s += kWords[rng.below(std::size(kWords))];
    if (rng.below(40) == 0) {
      s += " \"quoted\" \\path\\to\tx";
    }
  }
  return s;
}

Value tool_schema(Rng& rng, int index) {
  Value props = Value::object();
  // 3 to 8 parameters, so the "param_0" named as required below exists in each schema.
  const std::size_t n = 3 + rng.below(6);
  for (std::size_t i = 0; i < n; ++i) {
    Value p = {{"type", rng.below(3) == 0 ? "integer" : "string"},
               {"description", sentence(rng, 6 + rng.below(10))}};
    if (rng.below(4) == 0) {
      p["enum"] = Value::array({"low", "medium", "high"});
    }
    if (rng.below(5) == 0) {
      p["minimum"] = 0;
      p["maximum"] = 1000 + rng.below(100000);
    }
    props["param_" + std::to_string(i)] = std::move(p);
  }
  return {{"type", "function"},
          {"function",
           {{"name", "tool_" + std::to_string(index)},
            {"description", sentence(rng, 20)},
            {"parameters",
             {{"type", "object"}, {"properties", std::move(props)}, {"required", {"param_0"}}}}}}};
}

// The result is larger than target_bytes: the loop stops only after the message that reaches the
// target, and the tools and outer fields aren't counted. Each call starts its own Rng, so equal
// arguments give equal bodies.
Value chat_body(std::size_t target_bytes, int tool_count = 24) {
  Rng rng;
  Value body = {{"model", "some-model-2025"},
                {"temperature", 0.7},
                {"top_p", 0.95},
                {"max_tokens", 4096},
                {"stream", true},
                {"metadata", {{"user_id", "u-12345"}, {"trace", -42}, {"ratio", 1.5e-7}}}};
  Value tools = Value::array();
  for (int i = 0; i < tool_count; ++i) {
    tools.push_back(tool_schema(rng, i));
  }
  body["tools"] = std::move(tools);
  Value messages = Value::array();
  std::size_t approx = 0;
  const char* const roles[] = {"user", "assistant", "tool"};
  while (approx < target_bytes) {
    Value m = {{"role", roles[rng.below(3)]}};
    if (rng.below(3) == 0) {
      Value parts = Value::array();
      // n is drawn once, in the loop's initialiser; drawing it in the condition would use up a
      // random number on each pass.
      for (std::size_t k = 0, n = 1 + rng.below(3); k < n; ++k) {
        parts.push_back({{"type", "text"},
                         {"text", sentence(rng, 20 + rng.below(120))},
                         {"cache_control", {{"type", "ephemeral"}}}});
      }
      m["content"] = std::move(parts);
    } else {
      m["content"] = sentence(rng, 30 + rng.below(200));
    }
    if (rng.below(6) == 0) {
      m["tool_calls"] =
          Value::array({{{"id", "call_" + std::to_string(rng.next())},
                         {"type", "function"},
                         {"function", {{"name", "tool_3"}, {"arguments", R"({"a":1,"b":"x"})"}}}}});
    }
    // Mixes integers, fractions, negatives and values up to about 1e21, so number reading and
    // writing take more than one path.
    m["usage"] = {{"input_tokens", rng.below(100000)},
                  {"output_tokens", rng.below(5000)},
                  {"cost", rng.unit() * 3.0},
                  {"scores", Value::array({rng.unit(), -rng.unit(), 1e21 * rng.unit()})}};
    // Measured before the move below, which leaves m without its content.
    approx += m.dump().size();
    messages.push_back(std::move(m));
  }
  body["messages"] = std::move(messages);
  return body;
}

// Takes the minimum because interference from the machine only adds time. With runs at 0 or less,
// f is never called and 1e300 comes back.
template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// Both times are in milliseconds, in the small table too.
struct Row {
  std::string name;
  double ours;
  double theirs;
};

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
  std::vector<Row> rows;
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{10} << 20}) {
    const Value doc = chat_body(size);
    const std::string compact = doc.dump();
    const std::string pretty = doc.dump(2);
    // 1 MiB is under the 2 MiB limit and gets 40 runs; 10 MiB gets 8, which keeps the total time
    // down.
    const int runs = size < (std::size_t{2} << 20) ? 40 : 8;
    const std::string label = std::to_string(compact.size() / 1024) + " KiB";

    // Sanity: both sides read the same document.
    auto ours = tallowby::json::parse(compact);
    // Testing ours first keeps a failed parse from being dereferenced. Status 2 keeps a wrong
    // result apart from the 1 of a missed ratio.
    if (!ours || !tallowby::json::equal(*ours, Value::parse(compact))) {
      std::fprintf(stderr, "parse mismatch\n");
      return 2;
    }

    // Passing the size to DoNotOptimize keeps the parse from being dropped as unused. The parsed
    // value is a temporary inside the lambda, so freeing it is timed on both sides.
    rows.push_back(
        {"parse compact " + label,
         best_ms(runs, [&] { benchmark::DoNotOptimize(tallowby::json::parse(compact)->size()); }),
         best_ms(runs, [&] { benchmark::DoNotOptimize(Value::parse(compact).size()); })});
    rows.push_back(
        {"parse pretty  " + label,
         best_ms(runs, [&] { benchmark::DoNotOptimize(tallowby::json::parse(pretty)->size()); }),
         best_ms(runs, [&] { benchmark::DoNotOptimize(Value::parse(pretty).size()); })});
    rows.push_back({"parse document " + label, best_ms(runs, [&] {
                      benchmark::DoNotOptimize(
                          tallowby::json::Document::parse(compact)->root().size());
                    }),
                    best_ms(runs, [&] { benchmark::DoNotOptimize(Value::parse(compact).size()); })});
    // Parsed outside the timed lambda, so the next row measures writing alone.
    const auto document = tallowby::json::Document::parse(compact);
    rows.push_back({"dump document  " + label, best_ms(runs, [&] {
                      benchmark::DoNotOptimize(
                          tallowby::json::dump_compact(document->root(), compact.size()).size());
                    }),
                    best_ms(runs, [&] { benchmark::DoNotOptimize(doc.dump().size()); })});
    rows.push_back(
        {"dump compact  " + label,
         best_ms(runs, [&] { benchmark::DoNotOptimize(tallowby::json::dump_compact(doc).size()); }),
         best_ms(runs, [&] { benchmark::DoNotOptimize(doc.dump().size()); })});
    rows.push_back(
        {"dump pretty   " + label,
         best_ms(runs, [&] { benchmark::DoNotOptimize(tallowby::json::dump_pretty(doc).size()); }),
         best_ms(runs, [&] { benchmark::DoNotOptimize(doc.dump(2).size()); })});
  }
  // Bodies of a few KiB (a request or an answer on the proxy's road), where what a document
  // costs once (its arena, the reader's room) weighs beside its values: each timing is the best
  // of many batches of reads, given per read.
  std::vector<Row> small_rows;
  for (const std::size_t size : {std::size_t{1} << 10, std::size_t{2} << 10, std::size_t{4} << 10}) {
    // One tool instead of 24, whose schemas alone would exceed the 4 KiB target.
    const std::string compact = chat_body(size, 1).dump();
    const std::string label = std::to_string(compact.size()) + " B";
    constexpr int kBatch = 200;
    // One read is too short to time well, so the clock surrounds 200 of them. A best batch of 1.6
    // ms gives 0.008 ms per read, printed as 8.00 us.
    const auto per_read = [&](auto&& read) {
      return best_ms(200, [&] {
               for (int i = 0; i < kBatch; ++i) {
                 read();
               }
             }) /
             kBatch;
    };
    small_rows.push_back(
        {"parse document " + label, per_read([&] {
           benchmark::DoNotOptimize(tallowby::json::Document::parse(compact)->root().size());
         }),
         per_read([&] { benchmark::DoNotOptimize(Value::parse(compact).size()); })});
    small_rows.push_back(
        {"parse compact  " + label,
         per_read([&] { benchmark::DoNotOptimize(tallowby::json::parse(compact)->size()); }),
         per_read([&] { benchmark::DoNotOptimize(Value::parse(compact).size()); })});
  }
  bool within = true;
  std::printf("%-26s %12s %12s %8s\n", "case", "ours ms", "nlohmann ms", "ratio");
  for (const auto& r : rows) {
    const double ratio = r.ours / r.theirs;
    // One row above the limit clears the flag for good, across both tables: 5.5 ms against 4.4 ms
    // is 1.25 and fails, while 4.4 against 4.4 passes.
    within = within && ratio <= 1.10;
    std::printf("%-26s %12.3f %12.3f %8.3f\n", r.name.c_str(), r.ours, r.theirs, ratio);
  }
  std::printf("%-26s %12s %12s %8s\n", "case", "ours us", "nlohmann us", "ratio");
  for (const auto& r : small_rows) {
    const double ratio = r.ours / r.theirs;
    within = within && ratio <= 1.10;
    // The rows hold milliseconds; times 1000 gives the microseconds of the heading. The ratio
    // needs no scaling.
    std::printf("%-26s %12.2f %12.2f %8.3f\n", r.name.c_str(), r.ours * 1000, r.theirs * 1000,
                ratio);
  }
  return check && !within ? 1 : 0;
}
