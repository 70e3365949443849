#include "commands/sessions.hpp"

#include <openssl/rand.h>

#include "core/runtime.hpp"
#include "session_manager/providers/pi_profiles.hpp"
#include "session_manager/session_services.hpp"
#include "shell/application.hpp"

namespace tallowby::commands {

namespace {

std::shared_ptr<session_manager::SessionServices> sessions_of(const CommandContext& ctx) {
  return ctx.app ? ctx.app->state<session_manager::SessionServices>() : nullptr;
}

AppError not_ready() { return AppError::message("Session services are not ready"); }

std::string random_request_id() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    hex += fmt::format("{:02x}", b[i]);
    if (i == 3 || i == 5 || i == 7 || i == 9) {
      hex += '-';
    }
  }
  return hex;
}

}  // namespace

awaitable<Result<json::Value>> search_session_content(
    const CommandContext& ctx, std::string query,
    std::optional<std::vector<std::string>> provider_ids, std::optional<std::uint64_t> limit,
    std::optional<std::string> request_id) {
  auto services = sessions_of(ctx);
  if (!services) {
    co_return fail(not_ready());
  }
  auto request =
      services->index.register_search_request(request_id ? *request_id : random_request_id());
  const auto lim =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(limit.value_or(200), UINT32_MAX));
  // The job is a named local: g++ 12 mishandles non-trivial temporaries inside co_await.
  std::function<Result<json::Value>()> job = [services, request, query = std::move(query),
                                              ids = std::move(provider_ids), lim] {
    auto r = services->index.run_session_content_search(query, ids, lim, request);
    if (!r) {
      return Result<json::Value>(std::unexpected(r.error()));
    }
    return Result<json::Value>(session_manager::to_json(*r));
  };
  auto out = co_await runtime::blocking(std::move(job));
  if (!out) {
    services->index.release_search_request(request);
    co_return fail(AppError::message(
        fmt::format("Failed to search session content: {}", out.error().display())));
  }
  co_return std::move(*out);  // the search's own answer or error text
}

awaitable<Result<json::Value>> sync_session_index(const CommandContext& ctx) {
  auto services = sessions_of(ctx);
  if (!services) {
    co_return fail(not_ready());
  }
  co_return session_manager::to_json(services->index.start_session_index_sync());
}

Result<json::Value> cancel_session_content_search(const CommandContext& ctx,
                                                  std::string request_id) {
  if (auto services = sessions_of(ctx)) {
    services->index.cancel_search_request(request_id);
  }
  return json::Value(nullptr);
}

Result<json::Value> get_pi_session_discovery() {
  return session_manager::providers::pi_session_discovery_status(
      session_manager::providers::pi_session_dir_source());
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::search_session_content, "query",
                                 "providerIds", "limit", "requestId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::sync_session_index);
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::cancel_session_content_search, "requestId");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::get_pi_session_discovery);
