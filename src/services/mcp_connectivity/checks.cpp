/*
 * Probes the servers of a batch in parallel on detached threads and hands each result to the
 * caller's `send`. A coordinator thread per batch starts the checks; each check waits for a permit
 * of the limiter shared by all batches, probes its server, queues the result in the batch and
 * wakes the coordinator, which alone calls `send`. Cancelling, a `send` that returns false and
 * destruction all work through the batch's abort flag. The threads hold shared pointers to batch,
 * limiter and registry, so they may outlive the `ConnectivityChecks` object.
 */
#include "services/mcp_connectivity/checks.hpp"

#include <atomic>
#include <deque>
#include <thread>

#include "core/uuid.hpp"

namespace tallowby::services::mcp_connectivity {

const char* status_text(McpConnectivityStatus status) {
  switch (status) {
    case McpConnectivityStatus::Connected:
      return "connected";
    case McpConnectivityStatus::AuthRequired:
      return "authRequired";
    case McpConnectivityStatus::Failed:
      break;
  }
  return "failed";
}

json::Value connectivity_result(const std::string& server_id, McpConnectivityStatus status) {
  json::Value out = json::Value::object();
  out["serverId"] = server_id;
  out["status"] = status_text(status);
  return out;
}

// `stopped` runs with `mutex_` held. The wait is timed because an abort signals the batch's
// `wake`, not `freed_`, so a waiter notices it only by looking again every 50 ms.
bool ProbeLimiter::acquire(const std::function<bool()>& stopped) {
  std::unique_lock lock(mutex_);
  while (free_ == 0) {
    if (stopped()) {
      return false;
    }
    freed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  // A permit may be free although the batch was aborted meanwhile; looking once more keeps an
  // aborted check from taking it.
  if (stopped()) {
    return false;
  }
  --free_;
  ++held_;
  peak_ = std::max(peak_, held_);
  return true;
}

void ProbeLimiter::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
    --held_;
  }
  freed_.notify_one();
}

int ProbeLimiter::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

// One batch's shared state: its abort flag, and the results its checks hand back.
struct ConnectivityChecks::Batch {
  std::atomic<bool> abort{false};
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<json::Value> done;

  // The flag changes under the mutex so that the change cannot fall between the coordinator's test
  // of its condition and its sleep; that wait has no timeout and would miss the wake-up.
  void set_abort() {
    {
      std::lock_guard lock(mutex);
      abort = true;
    }
    wake.notify_all();
  }
};

namespace {

using Batch = ConnectivityChecks::Batch;

// One server's check on its own thread: a permit, the probe within its limit, the result.
void start_check(const std::shared_ptr<Batch>& batch, const std::shared_ptr<ProbeLimiter>& limiter,
                 const ConnectivitySettings& settings, models::McpServer server) {
  std::thread([batch, limiter, limit = settings.probe_limit, environment = settings.environment,
               probe = settings.probe, server = std::move(server)] {
    // Leaving without a result is fine here: the same flag ends the coordinator's loop, so nothing
    // waits for this check.
    if (!limiter->acquire([&] { return batch->abort.load(); })) {
      return;
    }
    std::atomic<bool> auth_mark{false};
    // The deadline is counted from the moment the permit is held, so time spent queueing does not
    // shorten the probe.
    const ProbeControl control{.deadline = std::chrono::steady_clock::now() + limit,
                               .abort = &batch->abort};
    const ProbeResult probed = probe ? probe(server, auth_mark, environment(), control)
                                     : probe_mcp_server(server.server, auth_mark, environment(),
                                                        control);
    limiter->release();
    // Success outranks the mark: a probe that succeeds after meeting a 401 on the optional event
    // stream still counts as connected.
    const McpConnectivityStatus status = probed ? McpConnectivityStatus::Connected
                                         : auth_mark ? McpConnectivityStatus::AuthRequired
                                                     : McpConnectivityStatus::Failed;
    {
      std::lock_guard lock(batch->mutex);
      batch->done.push_back(connectivity_result(server.id, status));
    }
    batch->wake.notify_all();
  }).detach();
}

}  // namespace

ConnectivityChecks::ConnectivityChecks(ConnectivitySettings settings)
    : settings_(std::move(settings)),
      limiter_(std::make_shared<ProbeLimiter>(settings_.permits)),
      registry_(std::make_shared<Registry>()) {}

ConnectivityChecks::~ConnectivityChecks() {
  std::lock_guard lock(registry_->mutex);
  for (auto& [_, batch] : registry_->batches) {
    batch->set_abort();
  }
}

std::string ConnectivityChecks::start_connectivity_batch(std::vector<models::McpServer> servers,
                                                         SendResult send) {
  std::string id = core::random_uuid_v4();
  auto batch = std::make_shared<Batch>();
  {
    std::lock_guard lock(registry_->mutex);
    // Registered before the thread starts, so the coordinator's own removal at the end cannot run
    // ahead of the insertion.
    registry_->batches[id] = batch;
  }
  std::thread([registry = registry_, id, batch, servers = std::move(servers), send = std::move(send),
               limiter = limiter_, settings = settings_]() mutable {
    std::size_t next = 0;
    std::size_t running = 0;
    std::unique_lock lock(batch->mutex);
    while (!batch->abort) {
      // With 3 permits and 5 servers, three checks start at first; one delivered result lowers
      // `running` to 2 and the fourth starts.
      while (running < static_cast<std::size_t>(settings.permits) && next < servers.size()) {
        start_check(batch, limiter, settings, std::move(servers[next++]));
        ++running;
      }
      if (running == 0) {
        break;
      }
      batch->wake.wait(lock, [&] { return batch->abort.load() || !batch->done.empty(); });
      while (!batch->abort && !batch->done.empty()) {
        json::Value result = std::move(batch->done.front());
        batch->done.pop_front();
        --running;
        // Unlocked during `send`, so finishing checks can queue results and a cancel can get in;
        // the loop then tests `abort` again and drops what is still queued.
        lock.unlock();
        const bool sent = send(result);
        lock.lock();
        if (!sent) {
          batch->abort = true;
        }
      }
    }
    batch->abort = true;  // checks still running stop at their next step
    // Released before the registry is locked, because the destructor takes the two locks in the
    // opposite order, registry first.
    lock.unlock();
    std::lock_guard registry_lock(registry->mutex);
    if (auto it = registry->batches.find(id); it != registry->batches.end() && it->second == batch) {
      registry->batches.erase(it);
    }
  }).detach();
  return id;
}

void ConnectivityChecks::cancel_connectivity_batch(const std::string& batch_id) {
  std::shared_ptr<Batch> batch;
  {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->batches.find(batch_id);
    if (it == registry_->batches.end()) {
      return;
    }
    batch = std::move(it->second);
    registry_->batches.erase(it);
  }
  batch->set_abort();
}

std::size_t ConnectivityChecks::running_batches() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->batches.size();
}

}  // namespace tallowby::services::mcp_connectivity
