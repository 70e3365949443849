#pragma once
// Automatic upload after data changes: the inbox that holds one pending notice (more are
// dropped), the debounce (a run starts after a quiet second, at the latest ten seconds after
// the burst's first notice) and the worker loop that runs one upload per burst and reports it.
// The back end's run (settings read twice around `sync_lock`, upload with the source "auto") is
// the caller's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/result.hpp"

namespace tallowby::services::sync {

inline constexpr std::string_view kAutoSyncLogTarget = "tallowby_lib::services::auto_sync";

struct AutoSyncTimings {
  std::chrono::milliseconds quiet{std::chrono::seconds(1)};
  std::chrono::milliseconds longest{std::chrono::seconds(10)};
};

// The next wait of a burst that began at `start`, or none once `longest` has passed.
std::optional<std::chrono::milliseconds> debounce_wait(std::chrono::steady_clock::time_point start,
                                                       std::chrono::steady_clock::time_point now,
                                                       const AutoSyncTimings& timings = {});

// Room for one pending table name; `notify` never waits and drops what does not fit.
class AutoSyncInbox {
 public:
  explicit AutoSyncInbox(boost::asio::any_io_executor executor);
  ~AutoSyncInbox();
  AutoSyncInbox(const AutoSyncInbox&) = delete;
  AutoSyncInbox& operator=(const AutoSyncInbox&) = delete;

  void notify(std::string_view table) const;
  awaitable<std::string> receive();
  // None when nothing came within `wait`.
  awaitable<std::optional<std::string>> receive_for(std::chrono::milliseconds wait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct AutoSyncBackend {
  std::string label;  // "WebDAV", "S3"
  // One automatic upload; none when automatic sync is off (skipped without a trace).
  std::function<awaitable<std::optional<Status>>()> run;
  // The outcome of a run that happened (the event to the interface).
  std::function<void(const Status&)> report;
};

// Forever: a burst of notices, one run, its report.
awaitable<void> run_auto_sync_worker(std::shared_ptr<AutoSyncInbox> inbox, AutoSyncBackend backend,
                                     AutoSyncTimings timings = {});

}  // namespace tallowby::services::sync
