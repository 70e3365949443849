#include "services/sync/auto_sync.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tallowby::services::sync {

namespace asio = boost::asio;

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

struct AutoSyncInbox::Impl {
  explicit Impl(asio::any_io_executor ex) : channel(ex, 1) {}
  Channel channel;
};

AutoSyncInbox::AutoSyncInbox(asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(std::move(executor))) {}
AutoSyncInbox::~AutoSyncInbox() = default;

void AutoSyncInbox::notify(std::string_view table) const {
  (void)impl_->channel.try_send(boost::system::error_code{}, std::string(table));
}

awaitable<std::string> AutoSyncInbox::receive() {
  std::string table = co_await impl_->channel.async_receive(asio::use_awaitable);
  co_return table;
}

awaitable<std::optional<std::string>> AutoSyncInbox::receive_for(std::chrono::milliseconds wait) {
  // Looks into the inbox every few milliseconds until the window closes: no receive is left
  // pending when the window ends, so no later notice goes to an abandoned wait.
  constexpr std::chrono::milliseconds kStep{10};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<std::string> got;
    impl_->channel.try_receive([&got](boost::system::error_code ec, std::string table) {
      if (!ec) {
        got = std::move(table);
      }
    });
    if (got) {
      co_return got;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      co_return std::nullopt;
    }
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kStep, deadline - now));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::optional<std::chrono::milliseconds> debounce_wait(std::chrono::steady_clock::time_point start,
                                                       std::chrono::steady_clock::time_point now,
                                                       const AutoSyncTimings& timings) {
  const auto elapsed = now > start ? std::chrono::duration_cast<std::chrono::milliseconds>(now - start)
                                   : std::chrono::milliseconds(0);
  if (elapsed >= timings.longest) {
    return std::nullopt;
  }
  return std::min(timings.quiet, timings.longest - elapsed);
}

awaitable<void> run_auto_sync_worker(std::shared_ptr<AutoSyncInbox> inbox, AutoSyncBackend backend,
                                     AutoSyncTimings timings) {
  for (;;) {
    std::string trigger = co_await inbox->receive();
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t merged = 1;
    for (;;) {
      const auto wait = debounce_wait(start, std::chrono::steady_clock::now(), timings);
      if (!wait) {
        break;
      }
      auto next = co_await inbox->receive_for(*wait);
      if (!next) {
        break;
      }
      ++merged;
    }
    TLOG_DEBUG(kAutoSyncLogTarget, "[{}][AutoSync] Triggered by table={}, merged_changes={}",
               backend.label, trigger, merged);
    auto outcome = co_await backend.run();
    if (!outcome) {
      continue;
    }
    if (backend.report) {
      backend.report(*outcome);
    }
    if (!*outcome) {
      TLOG_WARN(kAutoSyncLogTarget, "[{}][AutoSync] Upload failed: {}", backend.label,
                outcome->error().display());
    }
  }
}

}  // namespace tallowby::services::sync
