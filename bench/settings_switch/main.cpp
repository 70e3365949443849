// Switching between two Claude Code cards over one large live settings file, through the
// running program: the built program started headless in a temporary home whose
// ~/.claude/settings.json holds about 50 MiB of valid JSON (a few ordinary keys and one long
// string value), then, over its bridge, two cards added as the interface adds them and a switch
// to one and then to the other. The figures come from /proc/PID/status of the program: its
// resident memory when idle before the switches, and its peak during them (VmHWM, counted again
// just before), beside the target of at most four times the file's size above idle.
//
//   bench_settings_switch [file MiB] [settle seconds]      (defaults 50 and 2)

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/bridge_client.hpp"
#include "common/program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallowby;
using Clock = std::chrono::steady_clock;

// A settings file of about `bytes` bytes: the keys a user has, and one long string.
std::uint64_t write_settings(const fs::path& file, std::uint64_t bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  const std::string head =
      "{\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\"Bash(ls:*)\"]\n  },\n"
      "  \"notes\": \"";
  const std::string tail = "\"\n}\n";
  out << head;
  const std::string chunk = "0123456789abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ.-";
  std::uint64_t written = head.size() + tail.size();
  while (written + chunk.size() <= bytes) {
    out << chunk;
    written += chunk.size();
  }
  out << tail;
  return written;
}

std::string card(const std::string& id, const std::string& base) {
  return fmt::format(
      R"({{"app":"claude","addToLive":false,"provider":{{"id":"{0}","name":"Card {0}",)"
      R"("settingsConfig":{{"env":{{"ANTHROPIC_BASE_URL":"{1}","ANTHROPIC_AUTH_TOKEN":"tok-{0}"}}}}}}}})",
      id, base);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  const int settle = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const std::string binary = bench::program_binary(TALLOWBY_BINARY);
  const auto [root, home, run] = bench::make_program_folders("settings-switch");
  const fs::path settings = home / ".claude" / "settings.json";
  const auto bytes = write_settings(settings, mib * 1024 * 1024);
  const double file_mib = static_cast<double>(bytes) / (1024 * 1024);
  fmt::print("settings.json: {:.1f} MiB\n", file_mib);

  int failed = 0;
  const pid_t pid = bench::start_program(binary, home, run, {"--headless"});
  auto bridge = bench::BridgeClient::wait(home / ".quillmark-tallowby", pid);
  if (!bridge) {
    fmt::print(stderr, "the program wrote no bridge.json\n");
    bench::stop_program(pid);
    return 1;
  }
  for (const auto& [id, base] :
       {std::pair{"a", "https://a.example"}, std::pair{"b", "https://b.example"}}) {
    const auto added = bridge->invoke("add_provider", card(id, base));
    if (added.status != 200 || added.body != "true") {
      fmt::print(stderr, "add_provider {}: {} {}\n", id, added.status, added.body);
      failed = 1;
    }
  }
  // The start's own work (imports, first scans) settles before the idle figure.
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const double idle = bench::process_status_mib(pid, "VmRSS");
  bench::reset_process_peak(pid);
  const auto t0 = Clock::now();
  for (const char* id : {"a", "b"}) {
    const auto switched =
        bridge->invoke("switch_provider", fmt::format(R"({{"app":"claude","id":"{}"}})", id));
    if (switched.status != 200) {
      fmt::print(stderr, "switch_provider {}: {} {}\n", id, switched.status, switched.body);
      failed = 1;
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const double peak = bench::process_status_mib(pid, "VmHWM");
  bench::stop_program(pid);

  const double rise = peak - idle;
  const double target = 4 * file_mib;
  fmt::print("two switches in {:.0f} ms\n", ms);
  fmt::print(
      "idle {:.1f} MiB, peak {:.1f} MiB (+{:.1f} = {:.1f}x the file, target <= +{:.1f}: "
      "{})\n",
      idle, peak, rise, rise / file_mib, target, rise <= target ? "met" : "missed");
  std::ifstream in(settings, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.find("https://b.example") == std::string::npos || text.size() < bytes) {
    fmt::print(stderr, "the live file does not hold the second card's settings\n");
    failed = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return failed;
}
