/*
 * Tests one MCP server by going through the initialize handshake and reporting success or a short
 * failure text. probe_mcp_server parses the connection value and picks a transport: http and sse
 * go to the HTTP probe, stdio is handled here. The stdio path resolves the command, starts the
 * child, writes the request, reads lines until initialize_outcome recognises the answer, then
 * writes the notification. The order of these steps is the protocol's own, and each failure ends
 * the probe at once. The child lives inside a guard, so it is gone again whatever the result.
 */
#include "services/mcp_connectivity/probe.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/unicode.hpp"
#include "core/version.hpp"
#include "models/mcp_records.hpp"
#include "models/record.hpp"
#include "platform/spawn.hpp"
#include "proxy/child_proxy_env.hpp"
#include "services/mcp_connectivity/http_probe.hpp"

namespace tallowby::services::mcp_connectivity {

namespace {

// Longest single wait for output, so an abort raised while the server is silent is noticed after
// about 50 ms instead of at the deadline.
constexpr int kPollSliceMs = 50;

// The guard of a stdio server: kills the process group and leaves the reaping to a
// background thread, however the probe ends.
struct ChildGuard {
  platform::InteractiveChild child;
  ~ChildGuard() { platform::kill_and_reap(child); }
};

// Writing into a pipe whose reader is gone must fail with EPIPE, not end the program.
struct SigpipeBlock {
  // The caller's mask, put back as it was: if SIGPIPE was already blocked before, it stays blocked
  // afterwards.
  sigset_t old{};
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old);
  }
  ~SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    // A SIGPIPE raised while blocked is still pending and would be delivered as soon as the old
    // mask returns, so it is consumed first. The zero timeout makes the call return at once when
    // nothing is pending.
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
};

// One write may take only part of the text, so the written prefix is dropped and the rest is sent
// again. An interrupted call is repeated; other errors are reported as a closed stdin.
ProbeResult write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected("MCP stdin closed");
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads lines until the answer to request id 0; other messages are skipped.
ProbeResult await_initialize_answer(int fd, const ProbeControl& control) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    // One read can bring several messages or only part of one. Complete lines are handled before
    // the next poll, and an unfinished tail stays in the buffer: after "A\nB", A is parsed and B
    // waits for its newline.
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      auto parsed = json::parse(core::trim_ascii_space(line));
      // Lines that are not JSON, such as log output on stdout, are passed over and do not fail the
      // probe.
      if (!parsed) {
        continue;
      }
      if (auto outcome = initialize_outcome(*parsed)) {
        return *outcome;
      }
    }
    // Checked after the buffered lines, so an answer that has already been read still counts when
    // the deadline has just passed.
    if (control.stopped()) {
      return std::unexpected("MCP probe stopped");
    }
    pollfd pfd{fd, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, kPollSliceMs);
    if (rc < 0 && errno != EINTR) {
      return std::unexpected("MCP stdout poll failed");
    }
    // Either the slice ran out without data or a signal interrupted the poll; going round again
    // repeats the stop check.
    if (rc <= 0) {
      continue;
    }
    // A hangup also wakes the poll, and the read then returns 0, so revents needs no look of its
    // own.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) {
      return std::unexpected("MCP stdout closed");
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return std::unexpected("MCP stdout read failed");
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// NO_PROXY does not count here: a server that sets only that still gets the global proxy.
bool names_proxy(const std::map<std::string, std::string>& env) {
  for (const auto& [name, _] : env) {
    if (core::ascii_iequals(name, "HTTP_PROXY") || core::ascii_iequals(name, "HTTPS_PROXY") ||
        core::ascii_iequals(name, "ALL_PROXY")) {
      return true;
    }
  }
  return false;
}

ProbeResult probe_stdio(const models::ConnectionSpec& spec, const ProbeEnvironment& env,
                        const ProbeControl& control) {
  if (!spec.command || core::trim_white_space(*spec.command).empty()) {
    return std::unexpected("Missing MCP command");
  }
  auto program = resolve_stdio_command(*spec.command, spec.env);
  if (!program) {
    return std::unexpected("MCP command not found: " + *spec.command);
  }
  platform::InteractiveRun run{.program = *program, .args = spec.args};
  if (env.global_proxy_url && !names_proxy(spec.env)) {
    run.env = tallowby::proxy::proxy_env_for_child(*env.global_proxy_url, false, spec.env, env.own_no_proxy);
  }
  for (const auto& kv : spec.env) {
    run.env.push_back(kv);
  }
  if (spec.cwd && !spec.cwd->empty()) {
    run.working_dir = std::filesystem::path(*spec.cwd);
  }
  // Declared before the guard because locals are destroyed in reverse: the child is killed while
  // SIGPIPE is still blocked, and the mask is restored last.
  SigpipeBlock no_sigpipe;
  auto started = platform::start_interactive(run);
  if (!started) {
    return std::unexpected(started.error().display());
  }
  ChildGuard guard{*started};
  if (guard.child.stdout_fd < 0) {
    return std::unexpected("Missing MCP stdout");
  }
  if (guard.child.stdin_fd < 0) {
    return std::unexpected("Missing MCP stdin");
  }
  if (auto sent = write_all(guard.child.stdin_fd, initialize_request_line()); !sent) {
    return sent;
  }
  if (auto answer = await_initialize_answer(guard.child.stdout_fd, control); !answer) {
    return answer;
  }
  if (auto sent = write_all(guard.child.stdin_fd, initialized_notification_line()); !sent) {
    return sent;
  }
  return {};
}

}  // namespace

// Two layers: the outer optional says whether this message is the answer at all, the inner result
// whether the server accepted. {"id":0,"method":"ping"} is a request of the server's own and gives
// none, and so does {"id":"0"}, because the id must be an integer.
std::optional<ProbeResult> initialize_outcome(const json::Value& message) {
  if (!message.is_object()) {
    return std::nullopt;
  }
  const json::Value* id = json::find_member(message, "id");
  if (id == nullptr || !id->is_number_integer() || id->get<long long>() != 0 ||
      json::find_member(message, "method") != nullptr) {
    return std::nullopt;
  }
  // Tested before the result, so a message carrying both members counts as refused.
  if (json::find_member(message, "error") != nullptr) {
    return ProbeResult(std::unexpected("MCP initialize refused"));
  }
  const json::Value* result = json::find_member(message, "result");
  if (result == nullptr || !result->is_object()) {
    return ProbeResult(std::unexpected("MCP initialize answer without a result"));
  }
  return ProbeResult{};
}

bool ProbeControl::stopped() const {
  return (abort != nullptr && abort->load()) || std::chrono::steady_clock::now() >= deadline;
}

// A `type` that is not text is ignored and the transport is inferred. With both a url and a
// command the answer is "stdio". A text type is passed on unchecked; probe_mcp_server rejects the
// ones it does not know.
std::string probe_transport(const json::Value& server) {
  if (const json::Value* type = json::find_member(server, "type");
      type != nullptr && type->is_string()) {
    return type->get<std::string>();
  }
  const bool has_url = json::find_member(server, "url") != nullptr;
  const bool has_command = json::find_member(server, "command") != nullptr;
  return has_url && !has_command ? "http" : "stdio";
}

std::optional<std::filesystem::path> resolve_stdio_command(
    std::string_view command, const std::map<std::string, std::string>& env) {
  if (command.find('/') != std::string_view::npos) {
    return std::filesystem::absolute(std::filesystem::path(command));
  }
  // The first matching entry decides, even when the lookup there finds nothing; the program's own
  // PATH is then not tried. The map is in byte order, so "PATH" comes before "Path".
  for (const auto& [name, value] : env) {
    if (core::ascii_iequals(name, "PATH")) {
      return platform::find_on_path(command, value);
    }
  }
  const char* own = std::getenv("PATH");
  return platform::find_on_path(command, own != nullptr ? own : "");
}

// The newline ends the message on stdio, where each line is one message. The id must stay 0, the
// value initialize_outcome looks for.
std::string initialize_request_line() {
  json::Value msg = json::Value::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = 0;
  msg["method"] = "initialize";
  json::Value params = json::Value::object();
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = json::Value::object();
  json::Value info = json::Value::object();
  info["name"] = kClientName;
  info["version"] = core::kAppVersion;
  params["clientInfo"] = std::move(info);
  msg["params"] = std::move(params);
  return json::dump_compact(msg) + "\n";
}

// Without an id this is a notification, which gets no reply, so the probe can end right after
// writing it.
std::string initialized_notification_line() {
  json::Value msg = json::Value::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = "notifications/initialized";
  return json::dump_compact(msg) + "\n";
}

ProbeResult probe_mcp_server(const json::Value& server, std::atomic<bool>& auth_mark,
                             const ProbeEnvironment& env, const ProbeControl& control) {
  auto spec = models::from_value<models::ConnectionSpec>(server);
  if (!spec) {
    return std::unexpected(spec.error().display());
  }
  const std::string transport = probe_transport(server);
  if (transport == "stdio") {
    return probe_stdio(*spec, env, control);
  }
  if (transport == "http" || transport == "sse") {
    return probe_http_transport(*spec, transport == "sse", auth_mark, env, control);
  }
  return std::unexpected("Unsupported MCP transport");
}

}  // namespace tallowby::services::mcp_connectivity
