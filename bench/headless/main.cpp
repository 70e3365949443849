// The program headless in a temporary home: the time from the start of the process to its
// "bridge.json" (goal: 80 ms), then, once it sat idle for a while, its resident memory (goal:
// 35 MB) and whether any library of the window layer (GTK, GDK, WebKit, JavaScriptCore, the
// window module) is mapped (goal: none). One unmeasured start first makes the database and does
// the first-start imports. Prints the machine's load beside the figures.
//
//   bench_headless [starts] [idle seconds]      (defaults 9 and 10)

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/program.hpp"

namespace {

namespace fs = std::filesystem;
using tallowby::bench::start_program;
using tallowby::bench::stop_program;
using Clock = std::chrono::steady_clock;

// Milliseconds from the start until "bridge.json" names the process; negative on time-out.
double until_bridge(pid_t pid, const fs::path& file, Clock::time_point started) {
  const std::string wanted = fmt::format("\"pid\": {}", pid);
  const auto limit = started + std::chrono::seconds(30);
  while (Clock::now() < limit) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find(wanted) != std::string::npos) {
      return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return -1;
}

double status_mib(pid_t pid, const char* key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  double kib = 0;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && std::sscanf(line.c_str() + std::strlen(key), ": %lf", &kib) == 1) {
      return kib / 1024;
    }
  }
  return -1;
}

// The window layer's libraries mapped into the process.
std::vector<std::string> window_libraries(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/maps", pid));
  std::vector<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    for (const char* lib : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                            "quillmark-tallowby-windows"}) {
      if (line.find(lib) != std::string::npos &&
          std::find(found.begin(), found.end(), lib) == found.end()) {
        found.emplace_back(lib);
      }
    }
  }
  return found;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return fmt::format("{} (1 min), {} (5 min), {} cores", one, five,
                     std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const std::string binary = tallowby::bench::program_binary(TALLOWBY_BINARY);
  const auto [root, home, run] = tallowby::bench::make_program_folders("headless");
  const fs::path bridge = home / ".quillmark-tallowby" / "bridge.json";

  pid_t pid = start_program(binary, home, run, {"--headless"});
  if (until_bridge(pid, bridge, Clock::now()) < 0) {
    fmt::print(stderr, "the first start wrote no bridge.json\n");
    stop_program(pid);
    return 1;
  }
  // The first start's imports finish before the next start is timed.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop_program(pid);

  std::vector<double> times;
  for (int i = 0; i < starts; ++i) {
    const auto started = Clock::now();
    pid = start_program(binary, home, run, {"--headless"});
    const double ms = until_bridge(pid, bridge, started);
    if (ms < 0) {
      fmt::print(stderr, "start {} wrote no bridge.json\n", i + 1);
      stop_program(pid);
      return 1;
    }
    times.push_back(ms);
    if (i + 1 < starts) {
      stop_program(pid);
    }
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  fmt::print("load: {}\n", load_average());
  fmt::print(
      "start to bridge.json: median {:.1f} ms, best {:.1f} ms, worst {:.1f} ms over {} starts "
      "(target <= 80 ms: {})\n",
      median, times.front(), times.back(), times.size(), median <= 80 ? "met" : "missed");

  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double rss = status_mib(pid, "VmRSS");
  const auto libraries = window_libraries(pid);
  fmt::print("idle after {} s: RSS {:.1f} MB (target <= 35 MB: {}), peak {:.1f} MB\n",
             idle_seconds, rss, rss <= 35 ? "met" : "missed", status_mib(pid, "VmHWM"));
  fmt::print("window libraries mapped: {} (target none: {})\n",
             libraries.empty() ? std::string("none") : fmt::format("{}", fmt::join(libraries, ", ")),
             libraries.empty() ? "met" : "missed");
  stop_program(pid);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
