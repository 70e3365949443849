// Round trip and a one-key edit of a generated 1 MB JSONC document (comments, CRLF-free
// two-space layout, trailing commas). Peak resident memory is reported as a counter.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "core/jsonc.hpp"
#include "live/jsonc_editor.hpp"

namespace {

using namespace tallowby;

const std::string& big_document() {
  static const std::string text = [] {
    std::string out = "// generated settings\n{\n";
    int i = 0;
    while (out.size() < (1u << 20)) {
      out += "  // entry " + std::to_string(i) + "\n";
      out += "  \"server_" + std::to_string(i) + "\": {\n";
      out += "    \"command\": \"node\", /* inline */\n";
      out += "    \"args\": [\"--port\", " + std::to_string(8000 + i % 1000) + ", 0x1F,],\n";
      out += "    \"env\": {\"TOKEN\": 'value-" + std::to_string(i) + "', \"ratio\": 1.25e2},\n";
      out += "    \"enabled\": true,\n";
      out += "  },\n";
      ++i;
    }
    out += "  \"last\": null\n}\n";
    return out;
  }();
  return text;
}

void add_peak_rss(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

void BM_JsoncRoundTrip(benchmark::State& state) {
  const std::string& text = big_document();
  for (auto _ : state) {
    auto doc = jsonc::verify_jsonc_round_trip(text);
    if (!doc) {
      state.SkipWithError(doc.error().text.c_str());
      return;
    }
    std::string out = jsonc::render(*doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  add_peak_rss(state);
}
BENCHMARK(BM_JsoncRoundTrip)->Unit(benchmark::kMillisecond);

void BM_JsoncOneKeyEdit(benchmark::State& state) {
  const std::string& text = big_document();
  for (auto _ : state) {
    auto doc = live::jsonc_parse_document(text);
    if (!doc) {
      state.SkipWithError(doc.error().text.c_str());
      return;
    }
    json::Value next = doc->value;
    next["server_100"]["env"]["TOKEN"] = "changed";
    auto changed = live::jsonc_set_root_value(*doc, next);
    auto out = live::jsonc_render_checked(*doc);
    if (!changed || !*changed || !out) {
      state.SkipWithError("edit failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  add_peak_rss(state);
}
BENCHMARK(BM_JsoncOneKeyEdit)->Unit(benchmark::kMillisecond);

}  // namespace
