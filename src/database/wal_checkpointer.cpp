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
                                                                int threshold_pages) {
  OpenOptions opts;
  opts.read_only = false;
  opts.create = false;
  opts.busy_timeout_ms = 5000;
  auto own = Connection::open(file, opts);
  if (!own) {
    return fail(AppError::database(sqlite_error_text(own.error())));
  }
  // The checkpoint syncs as the writer's own automatic checkpoint would.
  TRY_VOID(own->execute_batch("PRAGMA synchronous = NORMAL;"));
  return std::unique_ptr<WalCheckpointer>(
      new WalCheckpointer(std::move(*own), writer, threshold_pages));
}

WalCheckpointer::WalCheckpointer(Connection own, Connection& writer, int threshold_pages)
    : own_(std::move(own)), writer_(writer), threshold_pages_(threshold_pages) {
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

std::unique_lock<std::mutex> WalCheckpointer::pause() { return std::unique_lock(run_mu_); }

int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  auto* c = static_cast<WalCheckpointer*>(self);
  if (pages >= c->threshold_pages_) {
    {
      std::lock_guard lock(c->mu_);
      c->requested_ = true;
    }
    c->wake_.notify_one();
  }
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) {
      return;
    }
    requested_ = false;
    lock.unlock();
    int logged = 0;
    int copied = 0;
    int rc = SQLITE_OK;
    {
      std::lock_guard running(run_mu_);
      rc = sqlite3_wal_checkpoint_v2(own_.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &logged,
                                     &copied);
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      TLOG_WARN(kLogTarget, "WAL checkpoint failed: {}", sqlite3_errmsg(own_.raw()));
    }
    lock.lock();
    ++completed_;
  }
}

}  // namespace tallowby::database
