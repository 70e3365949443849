#pragma once
// Memory figures of the running benchmark, read from /proc/self/status.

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

}  // namespace tallowby::bench
