/*
 * Answers interface calls from the application module's own state: the parked deep link, the
 * start-up records, the environment scan and a fixed route list. A handler reads its arguments
 * first, rejects the call with the error text when one is bad, and otherwise answers through the
 * invocation's responder. Restarting is the one call that goes on working after its answer. It
 * shares a mutex-guarded clean-up callback with the setter, which has to run before the restart
 * for the clean-up to take place.
 */
#include "app/commands_shell.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "app/app_store.hpp"
#include "app/command_args.hpp"
#include "app/env_conflicts.hpp"
#include "app/pending_deeplink.hpp"
#include "app/startup_records.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/application.hpp"

namespace tallowby::app {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "tallowby_lib";

std::string not_implemented_text(std::string_view name) {
  return fmt::format("not implemented: {}", name);
}

template <class T>
struct is_expected : std::false_type {};
// Matches the bare type only, so a const or reference form has to be stripped first, as
// answer_outcome does with remove_cvref_t.
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Answers whatever an operation returned: an expected as value or failure, any
// other value as its JSON form.
template <class T>
void answer_outcome(const shell::Responder& responder, T&& outcome) {
  using V = std::remove_cvref_t<T>;
  // Chosen at compile time: the other branch is discarded, so a type that only one of the two
  // helpers accepts still compiles.
  if constexpr (is_expected<V>::value) {
    answer(responder, V(std::forward<T>(outcome)));
  } else {
    resolve_with(responder, outcome);
  }
}

// An optional path answered as text (lossy) or null.
template <class Opt>
json::Value path_or_null(const Opt& p) {
  // No path becomes JSON null, which the interface can tell apart from an empty text.
  if (!p) {
    return nullptr;
  }
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*p)>, std::filesystem::path>) {
    return p->string();
  } else {
    return json::Value(*p);
  }
}

std::mutex g_cleanup_mu;  // guards g_cleanup
ExitCleanup g_cleanup;

struct ClaudeDesktopDefaultRoute {
  const char* route_id;
  const char* env_key;
  bool supports_1m;
};
constexpr ClaudeDesktopDefaultRoute kClaudeDesktopDefaultRoutes[] = {
    {"claude-sonnet-5", "ANTHROPIC_DEFAULT_SONNET_MODEL", true},
    {"claude-opus-5", "ANTHROPIC_DEFAULT_OPUS_MODEL", true},
    {"claude-haiku-4-5", "ANTHROPIC_DEFAULT_HAIKU_MODEL", true},
    {"claude-fable-5", "ANTHROPIC_DEFAULT_FABLE_MODEL", true},
};

}  // namespace

// Replaces the callback set before. An empty one makes restart_app skip the clean-up, and a
// restart that has already taken its copy keeps the older one.
void set_restart_exit_cleanup(ExitCleanup cleanup) {
  std::lock_guard lk(g_cleanup_mu);
  g_cleanup = std::move(cleanup);
}

namespace shell_commands {

void not_implemented_inline(shell::Invocation& inv) {
  inv.responder.reject(not_implemented_text(inv.command));
}

// The invocation is taken by value so that it lives in the coroutine's frame; a reference could
// dangle once the caller has returned.
asio::awaitable<void> not_implemented_task(shell::Invocation inv) {
  inv.responder.reject(not_implemented_text(inv.command));
  co_return;
}

void peek_pending_deeplink(shell::Invocation& inv) {
  // The app:: qualifier is needed: without it the name finds this handler, which hides the
  // function of the same name in the outer namespace.
  resolve_with(inv.responder, app::peek_pending_deeplink());
}

void ack_pending_deeplink(shell::Invocation& inv) {
  auto id = arg<std::uint64_t>(inv, "id");
  // A missing or malformed id ends here, before the pending link is touched.
  if (!id) {
    inv.responder.reject(std::move(id.error()));
    return;
  }
  app::ack_pending_deeplink(*id);
  resolve_null(inv.responder);
}

void check_env_conflicts(shell::Invocation& inv) {
  auto app_id = arg<std::string>(inv, "app");
  if (!app_id) {
    inv.responder.reject(std::move(app_id.error()));
    return;
  }
  answer_outcome(inv.responder, app::check_env_conflicts(std::move(*app_id)));
}

void get_claude_desktop_default_routes(shell::Invocation& inv) {
  json::Value routes = json::Value::array();
  for (const auto& r : kClaudeDesktopDefaultRoutes) {
    // Adds one object per table row, in table order; the first is routeId "claude-sonnet-5",
    // envKey "ANTHROPIC_DEFAULT_SONNET_MODEL", supports1m true.
    routes.push_back(
        {{"routeId", r.route_id}, {"envKey", r.env_key}, {"supports1m", r.supports_1m}});
  }
  inv.responder.resolve(routes);
}

asio::awaitable<void> get_init_error(shell::Invocation inv) {
  resolve_with(inv.responder, read_init_error());
  co_return;
}

asio::awaitable<void> get_migration_result(shell::Invocation inv) {
  inv.responder.resolve(json::Value(static_cast<bool>(take_legacy_migration_succeeded())));
  co_return;
}

asio::awaitable<void> get_skills_migration_result(shell::Invocation inv) {
  resolve_with(inv.responder, read_skills_migration_result());
  co_return;
}

asio::awaitable<void> get_app_config_dir_override(shell::Invocation inv) {
  inv.responder.resolve(path_or_null(read_app_config_dir_override()));
  co_return;
}

asio::awaitable<void> set_app_config_dir_override(shell::Invocation inv) {
  auto path = opt_arg<std::string>(inv, "path");
  if (!path) {
    inv.responder.reject(std::move(path.error()));
    co_return;
  }
  // The interface hears true only after the store succeeded; a failed store is answered with its
  // error text instead.
  Status stored = store_app_config_dir_override(*path);
  if (!stored) {
    inv.responder.reject(app_error_into_string(std::move(stored.error())));
    co_return;
  }
  inv.responder.resolve(true);
  co_return;
}

// Answers true, then leaves the rest to a separate coroutine: wait 100 ms, run the clean-up if one
// is set, ask for the restart. Without an application handle the call is rejected and nothing is
// scheduled.
asio::awaitable<void> restart_app(shell::Invocation inv) {
  auto app = app_handle(inv);
  if (!app) {
    inv.responder.reject(std::move(app.error()));
    co_return;
  }
  // Answer first: the interface hears true before the process goes away.
  inv.responder.resolve(true);
  std::shared_ptr<shell::Application> handle = *app;
  // The lambda captures nothing and takes the application as a parameter. Parameters are moved
  // into the coroutine's frame and last through the wait, while captures would die with the
  // temporary lambda at the end of this statement.
  handle->runtime().spawn([](std::shared_ptr<shell::Application> a) -> asio::awaitable<void> {
    // Leaves the answer 100 ms to reach the interface before the clean-up starts.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
    ExitCleanup cleanup;
    {
      std::lock_guard lk(g_cleanup_mu);
      // Copied so that the lock is released before the co_await below; holding a mutex across a
      // suspension would block the setter, and the coroutine might resume on another thread.
      cleanup = g_cleanup;
    }
    if (cleanup) {
      // Awaited to its end, so the restart is requested only after the clean-up is done.
      co_await cleanup(a);
    }
    TLOG_INFO(kTarget, "restart requested by the interface");
    a->request_restart();
  }(std::move(handle)));
  co_return;
}

}  // namespace shell_commands
}  // namespace tallowby::app
