/*
 * Asks the local proxy's own health route a question through the system proxy settings and checks
 * that the reply really came from it. spawn_loopback_check filters the tools and starts
 * loopback_self_check as a detached task that shares ownership of the context. The check sends a
 * random value in a header and passes only when the same value comes back with a success status; a
 * failure is logged and, on entering, also sent as an event.
 */
#include "takeover/loopback.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/app_context.hpp"
#include "services/proxy/service.hpp"
#include "takeover/writer.hpp"

namespace tallowby::takeover {
namespace {

constexpr std::string_view kProbeTarget = "tallowby_lib::proxy::loopback_probe";

bool visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u <= 126);
  });
}

}  // namespace

awaitable<std::optional<std::string>> loopback_self_check(std::shared_ptr<services::AppContext> ctx,
                                                          models::AppType app, bool entering) {
  auto asking = ctx->proxy_service->takeover_origin_url();
  auto origin = co_await std::move(asking);
  // An origin that is unavailable or not a loopback address ends the check with none, which
  // callers cannot tell from a pass.
  if (!origin || !proxy::is_loopback_url(origin->origin)) co_return std::nullopt;

  // A client of its own that honours the environment's proxy variables, as the tools do.
  std::unique_ptr<proxy::HttpClient> client;
  // Building the client may throw. The check is optional, so that is logged at debug level and
  // answered as none.
  try {
    client = std::make_unique<proxy::HttpClient>(
        ctx->runtime, proxy::HttpClientOptions{.total_timeout = std::chrono::seconds(5),
                                               .max_idle_connections = 0,
                                               .system_proxy = true});
  } catch (const std::exception& e) {
    TLOG_DEBUG(kProbeTarget, "[LOOPBACK] 建自检客户端失败，跳过: {}", e.what());
    co_return std::nullopt;
  }
  // A fresh value for each check, so a reply stored from an earlier one cannot match.
  const std::string nonce = core::random_uuid_v4();
  proxy::HttpClientRequest request;
  request.url = fmt::format("{}/health", origin->origin);
  request.headers.push_back({std::string(kLoopbackProbeHeader), nonce});
  request.timeout = std::chrono::seconds(5);
  auto sending = client->send(std::move(request));
  auto answer = co_await std::move(sending);
  std::optional<std::string> failure;
  if (!answer) {
    failure = fmt::format("请求失败: {}", answer.error().text);
  } else {
    auto echoed = proxy::header_value(answer->headers, kLoopbackProbeHeader);
    // A success status alone proves nothing, since an intermediary can answer 200 with its own
    // page; the echoed value decides.
    const bool passed = answer->status >= 200 && answer->status <= 299 && echoed &&
                        visible_ascii(*echoed) && *echoed == nonce;
    if (!passed) failure = fmt::format("返回的不是本地路由的响应（HTTP {}）", answer->status);
  }
  if (!failure) co_return std::nullopt;
  TLOG_WARN(
      kModeLogTarget,
      "[MODE] {} 的本地路由 {} 按系统代理访问回不到 Tallowby（{}），客户端的请求可能被系统代理接走",
      models::app_type_id(app), origin->origin, *failure);
  if (entering) {
    json::Value payload = json::Value::object();
    payload["appType"] = std::string(models::app_type_id(app));
    payload["origin"] = origin->origin;
    auto emit = ctx->proxy_service->emit_proxy_event("proxy-loopback-hijacked", std::move(payload));
    co_await std::move(emit);
  }
  co_return failure;
}

void spawn_loopback_check(std::shared_ptr<services::AppContext> ctx, models::AppType app,
                          bool entering) {
  if (!ctx || (app != models::AppType::Codex && app != models::AppType::GrokBuild)) return;
  auto& rt = ctx->runtime;
  // The lambda captures nothing and takes its values as parameters, because those live in the
  // coroutine frame. Captures would die with the temporary lambda at the end of this statement,
  // while the task still runs.
  rt.spawn(
      [](std::shared_ptr<services::AppContext> c, models::AppType a, bool e) -> awaitable<void> {
        auto check = loopback_self_check(std::move(c), a, e);
        (void)co_await std::move(check);
      }(std::move(ctx), app, entering));
}

}  // namespace tallowby::takeover
