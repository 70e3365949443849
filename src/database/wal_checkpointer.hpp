#pragma once
// Checkpoints of the write-ahead log on a thread and connection of their own. Left to SQLite,
// the commit that pushes the log past its threshold runs the checkpoint itself: it copies the
// logged pages into the database file and waits for two file syncs before that commit returns,
// so one request-log insert in a hundred pays for all of them. Here the writer's commit only
// reports the log's size; past the threshold, and then once per threshold of further growth,
// the checkpointer thread runs the same passive checkpoint (it never waits for readers or
// writers) on its own connection, with the same synchronous setting, while the writer goes on;
// once no request came for a moment it copies what was committed since. The file format and
// the durability of every commit are those of SQLite's automatic checkpoint.
// A log starts again from its beginning only at a write that finds it copied whole, which a
// writer that never pauses never finds: the thread copies up to where the log ended when it
// began, and the writer has appended more meanwhile. Once the log has grown to several times the
// threshold, the writer's own commit copies the rest (less, since the thread copied the most;
// never while the thread is copying, which the writer does not wait for) and the next write
// starts the log again, so the log stays bounded under any load.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {

class WalCheckpointer {
 public:
  // SQLite's own automatic threshold.
  static constexpr int kThresholdPages = 1000;
  // Past this many times the threshold (about 128 MiB of log) the writer's commit catches up
  // the copying itself. Each catch-up waits for file syncs, tens to hundreds of milliseconds on
  // a busy disk; a log this long is reached only while the writer never pauses.
  static constexpr int kCatchUpFactor = 32;
  // How long the thread waits, after a requested checkpoint, for the next request before it
  // copies what was committed meanwhile on its own.
  static constexpr std::chrono::milliseconds kTailPassAfter{20};

  // Opens the checkpointer's connection to `file` and takes over the automatic checkpoints of
  // `writer` (a connection in WAL mode to the same file), which must outlive the checkpointer.
  // `catch_up_pages` (0: kCatchUpFactor times the threshold) is the log's size from which the
  // writer's commit catches up.
  static Result<std::unique_ptr<WalCheckpointer>> start(const std::filesystem::path& file,
                                                        Connection& writer,
                                                        int threshold_pages = kThresholdPages,
                                                        std::int64_t catch_up_pages = 0);
  // Gives the automatic checkpoints back to the writer and joins the thread.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Takes over the automatic checkpoints of the writer again after the writer's connection was
  // replaced by a new one to the same file (the commit callback belongs to a connection).
  void attach_writer();

  // Checkpoints completed by the thread so far (for tests and benchmarks).
  std::uint64_t completed() const;
  // Checkpoints the writer's commits ran because the log outgrew the thread (the same).
  std::uint64_t caught_up() const;
  // Waits for a running checkpoint and keeps the thread from starting another while the lock is
  // held, so that a caller's own checkpoint (one that truncates the log) is not refused as busy.
  std::unique_lock<std::mutex> pause();

 private:
  WalCheckpointer(Connection own, Connection& writer, int threshold_pages,
                  std::int64_t catch_up_pages);
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  void catch_up(sqlite3* db, const char* schema);
  void run();

  Connection own_;
  Connection& writer_;
  const int threshold_pages_;
  const std::int64_t catch_up_pages_;
  int requested_at_ = 0;   // the log's size at the last request (the writer's commits only)
  std::mutex run_mu_;      // held while the thread checkpoints
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable wake_;
  bool requested_ = false;
  bool copying_ = false;  // the thread holds run_mu_ for a checkpoint
  bool stopping_ = false;
  std::uint64_t completed_ = 0;
  std::uint64_t caught_up_ = 0;
  std::thread thread_;
};

}  // namespace tallowby::database
