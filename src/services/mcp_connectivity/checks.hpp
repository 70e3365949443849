#pragma once
// MCP connectivity batches: the registry of running batches (id → abort handle), the probe
// limiter shared by every batch, and the batch body that probes the selected servers at most
// three at a time and sends each result as soon as its probe ends.

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "models/mcp_records.hpp"
#include "services/mcp_connectivity/probe.hpp"

namespace tallowby::services::mcp_connectivity {

enum class McpConnectivityStatus { Connected, AuthRequired, Failed };

// "connected", "authRequired" or "failed".
const char* status_text(McpConnectivityStatus status);

// {"serverId": id, "status": status}, the keys in this order.
json::Value connectivity_result(const std::string& server_id, McpConnectivityStatus status);

// Sends one result to the interface; false when the receiving side is gone.
using SendResult = std::function<bool(const json::Value&)>;

// A counting limiter whose waits give up when `stop()` says so.
class ProbeLimiter {
 public:
  explicit ProbeLimiter(int permits) : free_(permits) {}
  // Takes a permit; false (nothing taken) when `stopped` turned true while waiting.
  bool acquire(const std::function<bool()>& stopped);
  void release();
  // The most permits ever held at once.
  int peak() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
  int held_ = 0;
  int peak_ = 0;
};

struct ConnectivitySettings {
  std::chrono::milliseconds probe_limit{30000};
  int permits = 3;
  // Read once per probe.
  std::function<ProbeEnvironment()> environment = [] { return ProbeEnvironment{}; };
  // One server's probe (probe_mcp_server when empty); tests put timed stand-ins here.
  std::function<ProbeResult(const models::McpServer& server, std::atomic<bool>& auth_mark,
                            const ProbeEnvironment& environment, const ProbeControl& control)>
      probe;
};

class ConnectivityChecks {
 public:
  explicit ConnectivityChecks(ConnectivitySettings settings = {});
  ~ConnectivityChecks();
  ConnectivityChecks(const ConnectivityChecks&) = delete;
  ConnectivityChecks& operator=(const ConnectivityChecks&) = delete;

  // Registers a batch under a new random UUID and starts it in the background.
  std::string start_connectivity_batch(std::vector<models::McpServer> servers, SendResult send);
  // Aborts a registered batch; an unknown id does nothing.
  void cancel_connectivity_batch(const std::string& batch_id);

  std::size_t running_batches() const;
  int peak_probes() const { return limiter_->peak(); }

  struct Batch;
  // The id → batch map behind its mutex, shared with the batch tasks that remove themselves.
  struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Batch>> batches;
  };

 private:
  ConnectivitySettings settings_;
  std::shared_ptr<ProbeLimiter> limiter_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace tallowby::services::mcp_connectivity
