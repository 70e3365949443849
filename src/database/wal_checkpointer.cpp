#include "database/wal_checkpointer.hpp"

#include <sqlite3.h>

#include "core/log.hpp"
#include "database/backup_support.hpp"

namespace tallowby::database {

namespace {
constexpr std::string_view kLogTarget = "tallowby_lib::database::checkpoint";
}  // namespace

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(const std::filesystem::path& file,
                                                                Connection& writer,
                                                                int threshold_pages,
                                                                std::int64_t catch_up_pages) {
  OpenOptions opts;
  opts.read_only = false;
  opts.create = false;
  opts.busy_timeout_ms = 5000;
  auto own = Connection::open(file, opts);
  if (!own) {
    return fail(AppError::database(sqlite_error_text(own.error())));
  }
  own->watch_damage("checkpoint", {});
  // The checkpoint syncs as the writer's own automatic checkpoint would.
  TRY_VOID(own->execute_batch("PRAGMA synchronous = NORMAL;"));
  return std::unique_ptr<WalCheckpointer>(
      new WalCheckpointer(std::move(*own), writer, threshold_pages, catch_up_pages));
}

WalCheckpointer::WalCheckpointer(Connection own, Connection& writer, int threshold_pages,
                                 std::int64_t catch_up_pages)
    : own_(std::move(own)),
      writer_(writer),
      threshold_pages_(threshold_pages),
      catch_up_pages_(catch_up_pages > 0
                          ? catch_up_pages
                          : static_cast<std::int64_t>(threshold_pages) * kCatchUpFactor) {
  thread_ = std::thread([this] { run(); });
  attach_writer();
}

void WalCheckpointer::attach_writer() {
  // Replaces the writer's automatic checkpoint (SQLite keeps one commit callback).
  sqlite3_wal_hook(writer_.raw(), &WalCheckpointer::on_commit, this);
}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_autocheckpoint(writer_.raw(), kThresholdPages);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::uint64_t WalCheckpointer::completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

std::uint64_t WalCheckpointer::caught_up() const {
  std::lock_guard lock(mu_);
  return caught_up_;
}

std::unique_lock<std::mutex> WalCheckpointer::pause() { return std::unique_lock(run_mu_); }

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
  auto* c = static_cast<WalCheckpointer*>(self);
  if (pages >= c->catch_up_pages_) {
    c->catch_up(db, schema);
  }
  if (pages < c->requested_at_) {
    c->requested_at_ = 0;  // the log started again
  }
  // Once per threshold of the log's growth: asked at every commit past the threshold, the
  // thread would copy a few frames at a time, back to back, each pass with its syncs and its
  // turns at the shared-memory lock that the writer's every transaction takes too.
  if (pages >= c->threshold_pages_ && pages - c->requested_at_ >= c->threshold_pages_) {
    c->requested_at_ = pages;
    {
      std::lock_guard lock(c->mu_);
      c->requested_ = true;
    }
    c->wake_.notify_one();
  }
  return SQLITE_OK;
}

void WalCheckpointer::catch_up(sqlite3* db, const char* schema) {
  {
    // A checkpoint in flight copies the most of what is left: the writer does not wait for it,
    // and a later commit tries again. Otherwise the request not yet taken is withdrawn.
    std::lock_guard lock(mu_);
    if (copying_) {
      return;
    }
    requested_ = false;
  }
  // Never waits for the lock: a caller that paused the checkpoints may be waiting for the
  // writer's connection, which this commit holds. A later commit tries again.
  std::unique_lock running(run_mu_, std::try_to_lock);
  if (!running.owns_lock()) {
    return;
  }
  const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // Locked: a statement of the writer's is still reading; a later commit tries again.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
    TLOG_WARN(kLogTarget, "WAL checkpoint failed: {}", sqlite3_errmsg(db));
  }
  std::lock_guard lock(mu_);
  ++caught_up_;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mu_);
  bool tail_due = false;
  for (;;) {
    const auto asked = [this] { return requested_ || stopping_; };
    if (tail_due) {
      // The frames committed since the last request are copied once the writer has paused
      // (no request for a while), so that its next write can start the log again.
      wake_.wait_for(lock, kTailPassAfter, asked);
    } else {
      wake_.wait(lock, asked);
    }
    if (stopping_) {
      return;
    }
    tail_due = requested_;
    requested_ = false;
    lock.unlock();
    int logged = 0;
    int copied = 0;
    int rc = SQLITE_OK;
    {
      std::lock_guard running(run_mu_);
      {
        std::lock_guard copying(mu_);
        copying_ = true;
      }
      rc = sqlite3_wal_checkpoint_v2(own_.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &logged,
                                     &copied);
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      TLOG_WARN(kLogTarget, "WAL checkpoint failed: {}", sqlite3_errmsg(own_.raw()));
    }
    lock.lock();
    copying_ = false;
    ++completed_;
  }
}

}  // namespace tallowby::database
