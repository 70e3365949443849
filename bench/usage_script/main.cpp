// 200 runs of a template usage script against a loopback provider, each in a fresh engine
// program: runs per second, p50 and p99 per run (engine start included) and the engine's peak
// resident size. Target: p50 <= 150 ms.
//
// Usage: bench_usage_script [engine program]; by default the one the build puts beside the
// main executable (src/app).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/provider/loopback_http.hpp"
#include "services/usage_script/engine.hpp"

namespace us = tallowby::services::usage_script;

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path program = fs::absolute(
      argc > 1 ? fs::path(argv[1])
               : fs::absolute(fs::path(argv[0])).parent_path() / ".." / "src" / "app" /
                     std::string(us::kEngineProgramName));
  if (!fs::exists(program)) {
    std::fprintf(stderr, "engine program not found: %s\n", program.string().c_str());
    return 2;
  }
  tallowby::testing::LoopbackHttp server([](const std::string&) {
    return tallowby::testing::http_answer("200 OK", "Content-Type: application/json\r\n",
                                          R"({"balance":12.5,"plan":"pro","used":3})");
  });
  tallowby::runtime::Runtime rt(2, 2);
  auto outbound = tallowby::proxy::OutboundClients::create(
      rt, [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  us::ScriptEngine engine =
      us::make_script_engine({.program = program, .runtime = rt, .outbound = outbound});
  const std::string base = server.origin();
  const std::string code = "({ request: { url: '" + base +
                           "/usage', method: 'GET', headers: { Authorization: 'Bearer k' } },\n"
                           "  extractor: function (r) { return { planName: r.plan, remaining: "
                           "r.balance, used: r.used, unit: 'USD' }; } })";
  constexpr int kRuns = 200;
  std::vector<double> ms;
  ms.reserve(kRuns);
  const auto all = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto out = engine(us::ScriptRun{.code = code, .base_url = base, .timeout_secs = 10});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!out) {
      std::fprintf(stderr, "run %d failed: %s\n", i, out.error().display().c_str());
      return 1;
    }
  }
  const double total_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - all).count();
  std::sort(ms.begin(), ms.end());
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  const double p50 = ms[ms.size() / 2];
  const double p99 = ms[(ms.size() * 99) / 100];
  std::printf("runs: %d\nruns/s: %.1f\np50: %.1f ms\np99: %.1f ms\nengine peak RSS: %ld KiB\n",
              kRuns, kRuns / total_s, p50, p99, children.ru_maxrss);
  std::printf("target p50 <= 150 ms: %s\n", p50 <= 150.0 ? "met" : "missed");
  rt.stop();
  return 0;
}
