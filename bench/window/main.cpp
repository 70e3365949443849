// The program with its native windows on a private Xvfb, in a temporary home: the time from
// the start of the process to the main window showing its painted page (goal: 1 s), then the
// idle memory of the program (goal: 30 MB) and of the page processes WebKit started for it,
// each as resident size and proportional share (Pss) once the program sat idle for a while.
// One unmeasured start first makes the database and does the first-start imports.
//
//   bench_window [starts] [idle seconds]      (defaults 5 and 10)
//
// Run as root, WebKit's page sandbox cannot start: the benchmark then turns it off for the
// program it starts, as the tests do.

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/program.hpp"
#include "e2e/x_display.hpp"

namespace {

namespace fs = std::filesystem;
using tallowby::bench::start_program;
using tallowby::bench::stop_program;
using Clock = std::chrono::steady_clock;
using tallowby::e2e::PrivateDisplay;

struct Memory {
  double rss_mib = 0;
  double pss_mib = 0;
};

// "Rss:" and "Pss:" of /proc/<pid>/smaps_rollup.
Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string key;
  double kib = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    if (std::sscanf(line.c_str(), "Rss: %lf", &kib) == 1) {
      m.rss_mib = kib / 1024;
    } else if (std::sscanf(line.c_str(), "Pss: %lf", &kib) == 1) {
      m.pss_mib = kib / 1024;
    }
  }
  return m;
}

std::string process_name(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

// Every process below `pid`, children before their own children.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
        continue;
      }
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close = text.rfind(')');
      if (close == std::string::npos) {
        continue;
      }
      int ppid = 0;
      char state = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == out[i]) {
        out.push_back(std::stoi(name));
      }
    }
  }
  out.erase(out.begin());
  return out;
}

std::vector<std::string> window_env(const std::string& display) {
  std::vector<std::string> env{"DISPLAY=" + display, "WAYLAND_DISPLAY"};
  if (::geteuid() == 0) {
    env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  }
  return env;
}

// Milliseconds from the start to the main window showing its page; negative on time-out.
double until_painted(pid_t pid, const std::string& display, Clock::time_point started) {
  const auto limit = started + std::chrono::seconds(60);
  while (Clock::now() < limit) {
    auto w = tallowby::e2e::find_window(display, "Quillmark Tallowby");
    if (w && w->mapped && tallowby::e2e::shows_content(display, w->id)) {
      return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const std::string binary = tallowby::bench::program_binary(TALLOWBY_BINARY);
  PrivateDisplay display;
  if (display.name().empty()) {
    fmt::print(stderr, "Xvfb could not be started (or this build has no native windows)\n");
    return 1;
  }
  const auto [root, home, run] = tallowby::bench::make_program_folders("window");

  // The first start makes the database and imports; it is not measured.
  pid_t pid = start_program(binary, home, run, {}, window_env(display.name()));
  if (until_painted(pid, display.name(), Clock::now()) < 0) {
    fmt::print(stderr, "the first start showed no page\n");
    stop_program(pid);
    return 1;
  }
  stop_program(pid);

  std::vector<double> times;
  for (int i = 0; i < starts; ++i) {
    const auto started = Clock::now();
    pid = start_program(binary, home, run, {}, window_env(display.name()));
    const double ms = until_painted(pid, display.name(), started);
    const bool last = i + 1 == starts;
    if (ms < 0) {
      fmt::print(stderr, "start {} showed no page\n", i + 1);
      stop_program(pid);
      return 1;
    }
    times.push_back(ms);
    if (!last) {
      stop_program(pid);
    }
  }
  std::sort(times.begin(), times.end());
  fmt::print(
      "start to painted page: median {:.0f} ms, best {:.0f} ms, worst {:.0f} ms over {} "
      "starts (goal 1000 ms)\n",
      times[times.size() / 2], times.front(), times.back(), times.size());

  // The last start stays up and idles.
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const Memory program = memory_of(pid);
  fmt::print("idle after {} s: program RSS {:.1f} MiB, Pss {:.1f} MiB (goal 30 MB)\n", idle_seconds,
             program.rss_mib, program.pss_mib);
  Memory web_total;
  for (pid_t child : descendants(pid)) {
    const Memory m = memory_of(child);
    web_total.rss_mib += m.rss_mib;
    web_total.pss_mib += m.pss_mib;
    fmt::print("  {} ({}): RSS {:.1f} MiB, Pss {:.1f} MiB\n", process_name(child), child, m.rss_mib,
               m.pss_mib);
  }
  fmt::print("WebKit's processes together: RSS {:.1f} MiB, Pss {:.1f} MiB\n", web_total.rss_mib,
             web_total.pss_mib);
  stop_program(pid);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
