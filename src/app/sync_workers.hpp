#pragma once
// Starts the WebDAV and S3 automatic-sync workers once per process and publishes
// each worker's inbox, an unbounded channel of changed table names, so that the
// database change notifier can reach it. Until a worker is started, changes for
// its target are not delivered.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async.hpp"

namespace tallowby::database {
class Database;
}
namespace tallowby::shell {
class Application;
}

namespace tallowby::app {

enum class SyncTarget : std::uint8_t { WebDav, S3 };

// The worker's side of an inbox: waits for the next table name.
class TableChangeReceiver {
 public:
  struct Queue;
  explicit TableChangeReceiver(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  // The next name; waits while the inbox is empty.
  awaitable<std::string> receive();
  // The next name when one is queued, without waiting.
  std::optional<std::string> try_receive();

 private:
  std::shared_ptr<Queue> q_;
};

// The notifier's side: never blocks, never fails while the worker lives.
class TableChangeSender {
 public:
  explicit TableChangeSender(std::shared_ptr<TableChangeReceiver::Queue> q) : q_(std::move(q)) {}
  void send(std::string table) const;

 private:
  std::shared_ptr<TableChangeReceiver::Queue> q_;
};

// One new inbox: the sender for the slot, the receiver for the worker.
std::pair<TableChangeSender, TableChangeReceiver> make_table_change_inbox();

using SyncWorkerBody = std::function<awaitable<void>(
    TableChangeReceiver, std::shared_ptr<database::Database>, std::shared_ptr<shell::Application>)>;

// The set-once inbox slot of one target and the start of its worker.
class SyncWorkerSlot {
 public:
  explicit SyncWorkerSlot(SyncWorkerBody body) : body_(std::move(body)) {}
  // Fills the slot and spawns the worker on the application's runtime, unless
  // the slot is filled already. Returns whether a worker was started.
  bool start(std::shared_ptr<database::Database> db, std::shared_ptr<shell::Application> app);
  // Sends to the worker's inbox; false (dropped) while no worker was started.
  bool send(std::string table) const;
  // Empties the slot (the old worker keeps draining its own inbox).
  void reset_for_test();

 private:
  SyncWorkerBody body_;
  mutable std::mutex mu_;  // guards sender_
  std::optional<TableChangeSender> sender_;
};

// Process-wide starts, called once each during start-up (WebDAV first).
void start_webdav_sync_worker(std::shared_ptr<database::Database> db,
                              std::shared_ptr<shell::Application> app);
void start_s3_sync_worker(std::shared_ptr<database::Database> db,
                          std::shared_ptr<shell::Application> app);
// Delivers a changed table's name to the target's worker; false when it has none yet.
bool send_sync_table_change(SyncTarget target, std::string table);

namespace testing {
// Empties both process-wide slots, so that a test's start-up starts its own workers.
void reset_sync_worker_slots();
}  // namespace testing

// The workers: each feeds the automatic sync of its back end (services/sync/auto_sync) with the
// changes of the sync's tables, none while that back end's download restores.
awaitable<void> run_webdav_sync_worker(TableChangeReceiver rx,
                                       std::shared_ptr<database::Database> db,
                                       std::shared_ptr<shell::Application> app);
awaitable<void> run_s3_sync_worker(TableChangeReceiver rx, std::shared_ptr<database::Database> db,
                                   std::shared_ptr<shell::Application> app);

}  // namespace tallowby::app
