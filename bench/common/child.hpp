#pragma once
// The proxy benchmarks run in two processes: a forked child holds the mock upstream and the load
// client, the parent holds the proxy. The child reports its upstream port first; the parent
// answers with the proxy's port(s) once the proxy listens. The same pipes then carry the child's
// requests for the proxy's own figures (common/proxy_probe.hpp).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace tallowby::bench {

struct BenchChild {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  std::uint16_t upstream_port = 0;

  template <typename T>
  bool send(const T& value) const {
    return write(to_child, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  }
  // The child's raw wait status.
  int wait() const {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

// Forks; the child runs `child_main(to_parent, from_parent, scale)` and exits with its result.
template <typename ChildMain>
std::optional<BenchChild> spawn_bench_child(ChildMain child_main, int scale) {
  int up_pipe[2];
  int down_pipe[2];
  if (pipe(up_pipe) != 0 || pipe(down_pipe) != 0) {
    return std::nullopt;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(up_pipe[0]);
    close(down_pipe[1]);
    std::_Exit(child_main(up_pipe[1], down_pipe[0], scale));
  }
  close(up_pipe[1]);
  close(down_pipe[0]);
  BenchChild child{.pid = pid, .to_child = down_pipe[1], .from_child = up_pipe[0]};
  if (read(up_pipe[0], &child.upstream_port, sizeof child.upstream_port) !=
      sizeof child.upstream_port) {
    return std::nullopt;
  }
  return child;
}

}  // namespace tallowby::bench
