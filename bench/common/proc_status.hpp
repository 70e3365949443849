#pragma once
// Memory and read figures of the running benchmark, from /proc/self.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tallowby::bench {

// The value of a "Vm…:" line of /proc/self/status (e.g. "VmRSS", "VmHWM") in MiB; 0 when absent.
inline double proc_status_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
  }
  return 0;
}

// Bytes the process has read so far through read calls ("rchar" of /proc/self/io); 0 when absent.
inline std::uint64_t proc_read_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") {
      return value;
    }
  }
  return 0;
}

// Starts the peak RSS ("VmHWM") count again from the current RSS.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tallowby::bench
