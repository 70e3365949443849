#pragma once
// The proxy's own figures, asked for by the load child over the pipes the two processes share
// (common/child.hpp): the CPU the proxy process has used, the request-log rows it has written and
// its peak resident memory. The child sends one byte, 'b' at the start of a measured run (the
// answer's peak is reset afterwards, so that the run's own peak is read at its end) or 'e' at its
// end; the parent answers with a ProxyFigures once the rows have stopped coming in.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <thread>

#include "common/proc_status.hpp"

namespace tallowby::bench {

struct ProxyFigures {
  double cpu_ms = 0;  // user and system CPU of the whole proxy process so far
  std::int64_t rows = 0;
  double peak_rss_mib = 0;  // since the last 'b'
};

inline double own_cpu_ms() {
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The parent's side: answers the child's requests until it closes its end. `rows()` counts the
// rows written so far; a request is answered when two counts 50 ms apart agree (at most 10 s).
inline void serve_proxy_probes(int from_child, int to_child,
                               const std::function<std::int64_t()>& rows) {
  char what = 0;
  while (read(from_child, &what, 1) == 1) {
    std::int64_t seen = rows();
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::int64_t now = rows();
      if (now == seen) {
        break;
      }
      seen = now;
    }
    const ProxyFigures f{.cpu_ms = own_cpu_ms(),
                         .rows = seen,
                         .peak_rss_mib = proc_status_mib("VmHWM")};
    if (what == 'b') {
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the present
    }
    if (write(to_child, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) {
      return;
    }
  }
}

// The child's side.
class ProxyProbe {
 public:
  ProxyProbe(int to_parent, int from_parent) : to_(to_parent), from_(from_parent) {}
  ProxyFigures ask(char what) const {
    ProxyFigures f;
    if (write(to_, &what, 1) != 1 ||
        read(from_, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) {
      return {};
    }
    return f;
  }

 private:
  int to_;
  int from_;
};

}  // namespace tallowby::bench
