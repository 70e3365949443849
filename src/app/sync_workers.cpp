#include "app/sync_workers.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/application.hpp"

namespace tallowby::app {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "tallowby_lib::services::sync";
}

struct TableChangeReceiver::Queue {
  std::mutex mu;  // guards the two fields below
  std::deque<std::string> items;
  // The receiver waiting for the next name (one receiver per inbox).
  std::move_only_function<void(std::string)> waiter;
};

std::optional<std::string> TableChangeReceiver::try_receive() {
  std::lock_guard lk(q_->mu);
  if (q_->items.empty()) {
    return std::nullopt;
  }
  std::string s = std::move(q_->items.front());
  q_->items.pop_front();
  return s;
}

asio::awaitable<std::string> TableChangeReceiver::receive() {
  if (auto ready = try_receive()) {
    co_return std::move(*ready);
  }
  // A named initiation: g++ 12 destroys a lambda temporary inside a co_await
  // expression twice.
  auto initiate = [q = q_](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto deliver = [ex, h = std::move(handler)](std::string s) mutable {
      asio::post(ex,
                 [h = std::move(h), s = std::move(s)]() mutable { std::move(h)(std::move(s)); });
    };
    std::unique_lock lk(q->mu);
    if (!q->items.empty()) {
      std::string s = std::move(q->items.front());
      q->items.pop_front();
      lk.unlock();
      deliver(std::move(s));
      return;
    }
    q->waiter = std::move(deliver);
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
      std::move(initiate), asio::use_awaitable);
}

void TableChangeSender::send(std::string table) const {
  std::unique_lock lk(q_->mu);
  if (q_->waiter) {
    auto waiter = std::exchange(q_->waiter, nullptr);
    lk.unlock();
    waiter(std::move(table));
    return;
  }
  q_->items.push_back(std::move(table));
}

std::pair<TableChangeSender, TableChangeReceiver> make_table_change_inbox() {
  auto q = std::make_shared<TableChangeReceiver::Queue>();
  return {TableChangeSender(q), TableChangeReceiver(q)};
}

bool SyncWorkerSlot::start(std::shared_ptr<database::Database> db,
                           std::shared_ptr<shell::Application> app) {
  {
    std::lock_guard lk(mu_);
    if (sender_) {
      return false;
    }
  }
  auto [tx, rx] = make_table_change_inbox();
  {
    std::lock_guard lk(mu_);
    if (sender_) {
      return false;  // another start filled the slot meanwhile; drop the new inbox
    }
    sender_.emplace(std::move(tx));
  }
  runtime::Runtime& rt = app ? app->runtime() : runtime::Runtime::global();
  rt.spawn(body_(std::move(rx), std::move(db), std::move(app)));
  return true;
}

void SyncWorkerSlot::reset_for_test() {
  std::lock_guard lk(mu_);
  sender_.reset();
}

bool SyncWorkerSlot::send(std::string table) const {
  std::optional<TableChangeSender> tx;
  {
    std::lock_guard lk(mu_);
    tx = sender_;
  }
  if (!tx) {
    return false;
  }
  tx->send(std::move(table));
  return true;
}

namespace {
SyncWorkerSlot& slot_for(SyncTarget target) {
  static SyncWorkerSlot webdav{&run_webdav_sync_worker};
  static SyncWorkerSlot s3{&run_s3_sync_worker};
  return target == SyncTarget::WebDav ? webdav : s3;
}

asio::awaitable<void> drain_inbox(std::string_view name, TableChangeReceiver rx,
                                  const std::shared_ptr<database::Database>& db) {
  TLOG_DEBUG(kTarget, "{} auto sync worker started ({})", name,
             db ? "database open" : "no database");
  for (;;) {
    std::string table = co_await rx.receive();
    TLOG_DEBUG(kTarget, "{} auto sync: table {} changed (sync not available)", name, table);
  }
}
}  // namespace

void start_webdav_sync_worker(std::shared_ptr<database::Database> db,
                              std::shared_ptr<shell::Application> app) {
  slot_for(SyncTarget::WebDav).start(std::move(db), std::move(app));
}

void start_s3_sync_worker(std::shared_ptr<database::Database> db,
                          std::shared_ptr<shell::Application> app) {
  slot_for(SyncTarget::S3).start(std::move(db), std::move(app));
}

bool send_sync_table_change(SyncTarget target, std::string table) {
  return slot_for(target).send(std::move(table));
}

namespace testing {
void reset_sync_worker_slots() {
  slot_for(SyncTarget::WebDav).reset_for_test();
  slot_for(SyncTarget::S3).reset_for_test();
}
}  // namespace testing

asio::awaitable<void> run_webdav_sync_worker(TableChangeReceiver rx,
                                             std::shared_ptr<database::Database> db,
                                             std::shared_ptr<shell::Application> app) {
  co_await drain_inbox("WebDAV", std::move(rx), db);
}

asio::awaitable<void> run_s3_sync_worker(TableChangeReceiver rx,
                                         std::shared_ptr<database::Database> db,
                                         std::shared_ptr<shell::Application> app) {
  co_await drain_inbox("S3", std::move(rx), db);
}

}  // namespace tallowby::app
