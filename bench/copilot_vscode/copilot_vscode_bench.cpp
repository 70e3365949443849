// One VS Code sync of the Copilot CLI providers (20 providers) into 64 profile files, each a
// 1 MiB chatLanguageModels.json of user groups. Peak resident memory is reported as a counter
// and against its target: at most twice the bytes of the files the sync holds.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "tools/copilot_vscode/sync.hpp"

namespace {

using namespace tallowby;
namespace fs = std::filesystem;

// About 1 MiB of user groups with a comment, as VS Code keeps them.
std::string user_file() {
  std::string text = "[\n  // my own endpoints\n";
  // The size is tested before a group is added, so the text passes 1 MiB by less than one group
  // plus the closing bracket.
  for (int i = 0; text.size() < 1024 * 1024; ++i) {
    json::Value group = {{"name", "Local " + std::to_string(i)},
                         {"vendor", "customendpoint"},
                         {"models", json::Value::array()}};
    for (int m = 0; m < 8; ++m) {
      group["models"].push_back({{"id", "model-" + std::to_string(m)},
                                 {"name", "Model " + std::to_string(m)},
                                 {"url", "http://localhost:11434/v1/chat/completions"},
                                 {"toolCalling", true}});
    }
    // The comma is written before every group but the first, which leaves none after the last.
    text += (i == 0 ? "  " : ",\n  ") + json::dump_compact(group);
  }
  return text + "\n]\n";
}

// Makes 20 providers with five models each, 100 models in all. The ids m0 to m4 repeat under each
// provider, so only provider and id together identify a model.
json::Value providers_document() {
  json::Value document = {{"providers", json::Value::array()}, {"models", json::Value::array()}};
  for (int p = 0; p < 20; ++p) {
    const std::string name = "p" + std::to_string(p);
    document["providers"].push_back(
        {{"name", name}, {"baseUrl", "https://api" + name + ".test/v1"}, {"apiKey", "sk-" + name}});
    for (int m = 0; m < 5; ++m) {
      document["models"].push_back({{"id", "m" + std::to_string(m)}, {"provider", name}});
    }
  }
  return document;
}

void BM_CopilotVsCodeSync64Targets(benchmark::State& state) {
  // mkdtemp replaces the six X characters in place, so it needs a writable string.
  std::string pattern = (fs::temp_directory_path() / "tallowby-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const std::string original = user_file();
  const json::Value providers = providers_document();
  const fs::path providers_path = root / "providers.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // sync runs.
  std::ofstream(providers_path) << json::dump_pretty(providers);
  settings::SyncSettings sync{.enabled = true, .targets = {}};
  for (int i = 0; i < 64; ++i) {
    const fs::path dir = root / ("profile-" + std::to_string(i));
    fs::create_directories(dir);
    sync.targets.push_back((dir / "chatLanguageModels.json").string());
  }
  for (auto _ : state) {
    // Each iteration starts from the original files, put back while the clock is stopped;
    // otherwise later iterations would sync files that an earlier one had handled.
    state.PauseTiming();
    for (const std::string& target : sync.targets) {
      std::ofstream(target, std::ios::binary | std::ios::trunc) << original;
    }
    state.ResumeTiming();
    auto synced = tools::copilot_vscode::sync_vscode_after_cli_save(sync, sync, providers,
                                                                    providers_path, providers);
    if (!synced) {
      state.SkipWithError(synced.error().display().c_str());
      // Leaves the loop without returning, so the directory is still removed below.
      break;
    }
  }
  // On Linux ru_maxrss is in KiB and is the peak of the whole process, setup included.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
  // 64 files of about 1 MiB give about 65536 KiB, so the limit is near 128 MiB.
  const double files_kib = static_cast<double>(original.size() * sync.targets.size()) / 1024;
  std::printf("peak RSS %.0f MiB for %.0f MiB of files (target <= 2x = %.0f MiB): %s\n",
              static_cast<double>(usage.ru_maxrss) / 1024, files_kib / 1024, 2 * files_kib / 1024,
              static_cast<double>(usage.ru_maxrss) <= 2 * files_kib ? "met" : "missed");
  fs::remove_all(root);
}
// The fixed count keeps the library from choosing more iterations, each of which rewrites all 64
// files.
BENCHMARK(BM_CopilotVsCodeSync64Targets)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
