// Switching between two Claude Code cards over one large live settings file, through the
// running program: the built program started headless in a temporary home whose
// ~/.claude/settings.json holds about 50 MiB of valid JSON, then, over its bridge, two cards
// added as the interface adds them and a switch to one and then to the other. Two shapes of
// file: a few ordinary keys and one long string value ("long"), or the same keys and an array
// of a million and more short strings ("many"), the shape whose values cost the most memory each
// once read. The figures come from /proc/PID/status of the program: its resident memory when
// idle before the switches, and its peak during them (VmHWM, counted again just before), beside
// the target of at most four times the file's size above idle. The program is then started
// again on the same home, whose database now holds cards as large as the file: its peak while
// it starts and settles is set beside that of a start on a small settings file.
//
// The first start's own work on such a file (its import as a card, the common-config snippet
// taken from it and the legacy step that moves it out of the card) takes a few seconds; the idle
// figure is read once it is done.
//
//   bench_settings_switch [file MiB] [settle seconds] [long|many|both]   (defaults 50, 5, both)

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

enum class Shape { Long, Many };

// A settings file of about `bytes` bytes: the keys a user has, and one long string or an array
// of short ones.
std::uint64_t write_settings(const fs::path& file, std::uint64_t bytes, Shape shape) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  const std::string head =
      "{\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\"Bash(ls:*)\"]\n  },\n"
      "  \"notes\": ";
  const std::string tail = shape == Shape::Long ? "\"\n}\n" : "\n  ]\n}\n";
  out << head << (shape == Shape::Long ? "\"" : "[\n");
  std::uint64_t written = head.size() + 1 + tail.size();
  if (shape == Shape::Long) {
    const std::string chunk = "0123456789abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ.-";
    while (written + chunk.size() <= bytes) {
      out << chunk;
      written += chunk.size();
    }
  } else {
    for (std::uint64_t n = 0;; ++n) {
      const std::string item =
          fmt::format("{}    \"value {:07} 0123456789abcdefghijklm\"", n == 0 ? "" : ",\n", n);
      if (written + item.size() > bytes) {
        break;
      }
      out << item;
      written += item.size();
    }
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

// The program's peak (VmHWM) after starting in `home` and settling, in MiB; 0 when it wrote no
// bridge.
double start_peak(const std::string& binary, const fs::path& home, const fs::path& run,
                  int settle) {
  std::error_code ignored;
  fs::remove(home / ".quillmark-tallowby" / "bridge.json", ignored);
  const auto program = bench::start_headless(binary, home, run);
  if (!program) {
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const double peak = bench::process_status_mib(program->pid, "VmHWM");
  bench::stop_program(program->pid);
  return peak;
}

// One shape: the switches, then the start on the home they left. Non-zero when something failed.
int run_shape(const std::string& binary, std::uint64_t mib, int settle, Shape shape,
              double small_start_peak) {
  const char* name = shape == Shape::Long ? "long" : "many";
  const auto [root, home, run] = bench::make_program_folders("settings-switch");
  const fs::path settings = home / ".claude" / "settings.json";
  const auto bytes = write_settings(settings, mib * 1024 * 1024, shape);
  const double file_mib = static_cast<double>(bytes) / (1024 * 1024);
  fmt::print("[{}] settings.json: {:.1f} MiB ({})\n", name, file_mib,
             shape == Shape::Long ? "one long string" : "an array of short strings");

  int failed = 0;
  auto program = bench::start_headless(binary, home, run);
  if (!program) {
    fmt::print(stderr, "the program wrote no bridge.json\n");
    return 1;
  }
  const pid_t pid = program->pid;
  auto* bridge = &program->bridge;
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
  const double first_start = bench::process_status_mib(pid, "VmHWM");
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
  fmt::print("[{}] two switches in {:.0f} ms\n", name, ms);
  fmt::print(
      "[{}] idle {:.1f} MiB, peak {:.1f} MiB (+{:.1f} = {:.1f}x the file, target <= +{:.1f}: "
      "{})\n",
      name, idle, peak, rise, rise / file_mib, target, rise <= target ? "met" : "missed");
  {
    std::ifstream in(settings, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find("https://b.example") == std::string::npos || text.size() < bytes) {
      fmt::print(stderr, "the live file does not hold the second card's settings\n");
      failed = 1;
    }
  }
  const double again = start_peak(binary, home, run, settle);
  if (again == 0) {
    fmt::print(stderr, "the program started again wrote no bridge.json\n");
    failed = 1;
  }
  fmt::print(
      "[{}] start peak: first {:.1f} MiB, again with the large cards stored {:.1f} MiB "
      "(+{:.1f} = {:.1f}x the file over a start on a small file)\n",
      name, first_start, again, again - small_start_peak, (again - small_start_peak) / file_mib);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  const int settle = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string shape = argc > 3 ? argv[3] : "both";
  const std::string binary = bench::program_binary(TALLOWBY_BINARY);

  double small_start = 0;
  {
    const auto [root, home, run] = bench::make_program_folders("settings-switch");
    write_settings(home / ".claude" / "settings.json", 4096, Shape::Many);
    small_start = start_peak(binary, home, run, settle);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fmt::print("start peak on a small settings file: {:.1f} MiB\n", small_start);
  int failed = 0;
  if (shape != "many") {
    failed |= run_shape(binary, mib, settle, Shape::Long, small_start);
  }
  if (shape != "long") {
    failed |= run_shape(binary, mib, settle, Shape::Many, small_start);
  }
  return failed;
}
