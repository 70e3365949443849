#include "app/sync_workers.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <functional>
#include <utility>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "commands/remote_sync.hpp"
#include "commands/sync_support.hpp"
#include "services/app_context.hpp"
#include "services/sync/auto_sync.hpp"
#include "services/sync/protocol.hpp"
#include "services/sync/suppression.hpp"
#include "shell/application.hpp"

namespace tallowby::app {

namespace asio = boost::asio;

namespace {
constexpr const char* kSyncWorkersLog = "tallowby_lib::services::sync";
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

// The initiation of a wait for the next table name: the name reaches the handler on the
// handler's own executor, at once when one is queued, else when the next one is sent. A named
// type (a coroutine frame holds it, and g++ asks a field's type to have linkage).
namespace sync_workers_detail {
struct ReceiveInitiation {
  std::shared_ptr<TableChangeReceiver::Queue> q;
  template <class Handler>
  void operator()(Handler handler) const {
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
  }
};
}  // namespace sync_workers_detail

asio::awaitable<std::string> TableChangeReceiver::receive() {
  if (auto ready = try_receive()) {
    co_return std::move(*ready);
  }
  // A named initiation: g++ 12 destroys a lambda temporary inside a co_await
  // expression twice.
  sync_workers_detail::ReceiveInitiation initiate{q_};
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
  // The worker only needs to know that the table changed since it last looked: an import that
  // writes thousands of rows queues the name once, not once a row.
  if (std::find(q_->items.begin(), q_->items.end(), table) != q_->items.end()) {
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
  TLOG_DEBUG(kSyncWorkersLog, "{} auto sync worker started ({})", name,
             db ? "database open" : "no database");
  for (;;) {
    std::string table = co_await rx.receive();
    TLOG_DEBUG(kSyncWorkersLog, "{} auto sync: table {} changed (sync not available)", name, table);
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

namespace {

// Feeds the worker's one-slot inbox from the notifier's queue: a change while this back end's
// download restores (its counter raised) or to a table outside the sync's is not passed on.
asio::awaitable<void> auto_sync_worker(SyncTarget target, TableChangeReceiver rx,
                                       std::shared_ptr<database::Database> db,
                                       std::shared_ptr<shell::Application> app) {
  const bool webdav = target == SyncTarget::WebDav;
  auto ctx = app ? app->state<services::AppContext>() : nullptr;
  if (!ctx) {
    co_await drain_inbox(webdav ? "WebDAV" : "S3", std::move(rx), db);
    co_return;
  }
  const std::string_view name = webdav ? "WebDAV" : "S3";
  TLOG_DEBUG(kSyncWorkersLog, "{} auto sync worker started ({})", name,
             db ? "database open" : "no database");
  runtime::Runtime& rt = app->runtime();
  auto inbox = std::make_shared<services::sync::AutoSyncInbox>(rt.io_executor());
  std::weak_ptr<services::AppContext> weak = ctx;
  services::sync::AutoSyncBackend backend{
      .label = webdav ? "WebDAV" : "S3",
      .run = [weak, webdav]() -> asio::awaitable<std::optional<Status>> {
        auto state = weak.lock();
        if (!state) {
          co_return std::nullopt;
        }
        if (webdav) {
          auto done = co_await commands::auto_sync_run<commands::WebDavSync>(state);
          co_return done;
        }
        auto done = co_await commands::auto_sync_run<commands::S3Sync>(state);
        co_return done;
      },
      .report =
          [weak, webdav](const Status& outcome) {
            if (auto state = weak.lock()) {
              commands::emit_auto_sync_status(
                  *state, webdav ? commands::SyncBackend::WebDav : commands::SyncBackend::S3,
                  outcome);
            }
          }};
  rt.spawn(services::sync::run_auto_sync_worker(inbox, std::move(backend)));
  std::atomic<std::uint32_t>& suppressed =
      webdav ? ctx->sync_suppression->webdav : ctx->sync_suppression->s3;
  ctx.reset();
  for (;;) {
    std::string table = co_await rx.receive();
    TLOG_DEBUG(kSyncWorkersLog, "{} auto sync: table {} changed", name, table);
    if (suppressed.load() > 0 || !services::sync::is_sync_trigger_table(table)) {
      continue;
    }
    inbox->notify(table);
  }
}

}  // namespace

asio::awaitable<void> run_webdav_sync_worker(TableChangeReceiver rx,
                                             std::shared_ptr<database::Database> db,
                                             std::shared_ptr<shell::Application> app) {
  co_await auto_sync_worker(SyncTarget::WebDav, std::move(rx), std::move(db), std::move(app));
}

asio::awaitable<void> run_s3_sync_worker(TableChangeReceiver rx,
                                         std::shared_ptr<database::Database> db,
                                         std::shared_ptr<shell::Application> app) {
  co_await auto_sync_worker(SyncTarget::S3, std::move(rx), std::move(db), std::move(app));
}

}  // namespace tallowby::app
