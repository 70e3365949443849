// Round trip and a one-key edit of a generated ~1 MB TOML document, with the process's peak
// resident memory reported as a counter.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "core/toml_doc.hpp"
#include "live/toml_edit.hpp"

namespace {

// Tables of mixed keys in the shapes tools write: comments, inline tables, arrays, dotted keys,
// multi-line arrays, plus one large flat table.
const std::string& generated_document() {
  static const std::string text = [] {
    std::string s = "# generated\nmodel = \"gpt\"\nmodel_provider = \"custom\"\n\n";
    int i = 0;
    while (s.size() < 900 * 1024) {
      s += "# provider " + std::to_string(i) + "\n";
      s += "[model_providers.p" + std::to_string(i) + "]\n";
      s += "name = \"Provider " + std::to_string(i) + "\"  # display name\n";
      s += "base_url = 'https://p" + std::to_string(i) + ".example.test/v1'\n";
      s += "wire_api = \"responses\"\n";
      s += "retries = " + std::to_string(i % 7) + "\ntimeout = 1.5e3\n";
      s += "http_headers = { \"X-Id\" = \"" + std::to_string(i) + "\", Accept = \"*/*\" }\n";
      s += "models = [\n  \"a\",  # first\n  \"b\",\n]\n";
      s += "limits.rpm = 600\nlimits.tpm = 1_000_000\n\n";
      ++i;
    }
    s += "[flat]\n";
    for (int k = 0; s.size() < 1024 * 1024; ++k) {
      s += "key_" + std::to_string(k) + " = " + std::to_string(k) + "\n";
    }
    return s;
  }();
  return text;
}

void report_peak_memory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
  state.counters["doc_bytes"] = static_cast<double>(generated_document().size());
}

void BM_TomlRoundTrip(benchmark::State& state) {
  const std::string& text = generated_document();
  for (auto _ : state) {
    auto doc = tallowby::toml::parse(text);
    if (!doc) {
      state.SkipWithError(doc.error().display().c_str());
      break;
    }
    std::string out = doc->to_string();
    if (out.size() != text.size()) {
      state.SkipWithError("round trip changed the text");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  report_peak_memory(state);
}
BENCHMARK(BM_TomlRoundTrip)->Unit(benchmark::kMillisecond);

void BM_TomlOneKeyEdit(benchmark::State& state) {
  const std::string& text = generated_document();
  tallowby::live::TomlPatchSet patches;
  patches.sets.push_back({{"model_providers", "p42", "base_url"},
                          tallowby::toml::Value::string("https://changed.example.test/v1")});
  patches.sets.push_back({{"flat", "key_500"}, tallowby::toml::Value::integer(-1)});
  for (auto _ : state) {
    auto out = tallowby::live::patch_toml_text(patches, "config.toml", text);
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(*out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  report_peak_memory(state);
}
BENCHMARK(BM_TomlOneKeyEdit)->Unit(benchmark::kMillisecond);

}  // namespace
