#include "proxy/forwarder/forward.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <limits>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/runtime.hpp"
#include "mode/codex_readers.hpp"
#include "models/provider_auth.hpp"
#include "proxy/forwarder/claude_conversion.hpp"
#include "proxy/forwarder/codex_rewrites.hpp"
#include "proxy/forwarder/diagnostics.hpp"
#include "proxy/forwarder/rectifier_retries.hpp"
#include "proxy/forwarder/request_body.hpp"
#include "proxy/media_sanitizer.hpp"
#include "proxy/provider_router.hpp"
#include "proxy/providers/adapter.hpp"
#include "proxy/rewriters/thinking_rectifiers.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::string_view kForwardLog = "tallowby_lib::proxy::forwarder";
// How long a success's health write waits for the successes that follow it.
constexpr std::chrono::milliseconds kHealthWriteGather{20};

std::uint64_t saturating_inc(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

void recompute_rate(ProxyStatus& s) {
  if (s.total_requests > 0) {
    s.success_rate = static_cast<float>(static_cast<double>(s.success_requests) /
                                        static_cast<double>(s.total_requests) * 100.0);
  }
}

void record_status_failure(const RequestForwarder& f, std::string text) {
  if (f.stacked) {
    return;
  }
  std::lock_guard lock(f.state->mu);
  f.state->status.failed_requests = saturating_inc(f.state->status.failed_requests);
  f.state->status.last_error = std::move(text);
  recompute_rate(f.state->status);
}

void spawn_detached(const RequestForwarder& f, awaitable<void> task) {
  if (f.state->rt != nullptr) {
    f.state->rt->spawn(std::move(task));
  } else {
    runtime::Runtime::global().spawn(std::move(task));
  }
}

awaitable<void> record_success_detached(std::shared_ptr<ProviderRouter> router, std::string app_id,
                                        models::AppType app, std::string provider_id) {
  if (auto st = co_await router->record_result(provider_id, app, true, std::nullopt); !st) {
    TLOG_WARN(kForwardLog, "[{}] 异步记录 Provider 成功结果失败: provider_id={}, error={}", app_id,
              provider_id, st.error().display());
  }
}

// The status and active target after a success of `p`.
void mark_provider_success(const RequestForwarder& f, const models::Provider& p) {
  bool start_switch = false;
  {
    std::lock_guard lock(f.state->mu);
    if (f.state->db.app_change_counter(f.app).load(std::memory_order_relaxed) ==
        f.routing_version) {
      // Most answers come from the target already named: it is left as it is, uncopied.
      ActiveTarget& target = f.state->active_targets[f.app_id];
      if (target.app_type != f.app_id || target.provider_name != p.name ||
          target.provider_id != p.id) {
        target = ActiveTarget{f.app_id, p.name, p.id};
      }
    }
    auto& s = f.state->status;
    s.success_requests = saturating_inc(s.success_requests);
    s.last_error.reset();
    if (p.id != f.current_provider_id) {
      s.failover_count = saturating_inc(s.failover_count);
      start_switch = f.auto_failover;
    }
    recompute_rate(s);
  }
  if (start_switch && f.state->failover_switch) {
    f.state->failover_switch(FailoverSwitchRequest{f.app, p.id, p.name, f.routing_version});
  }
}

// The record of a success that waits for nothing: everything but a half-open trial's outcome,
// which must close (or reopen) the breaker before the client sees the answer. False, and nothing
// done, for such a trial (record_trial_success then records it).
bool record_provider_success_now(const RequestForwarder& f, const models::Provider& p,
                                 const AllowResult& permit) {
  if (f.stacked) {
    return true;
  }
  if (f.state->router) {
    if (permit.used_half_open_permit()) {
      return false;
    }
    if (f.state->rt != nullptr) {
      // Off the answer's path: the successes of a short gather share one health write, so a
      // busy provider wakes the blocking pool once per gather and not once per answer.
      if (f.state->router->claim_success_write(f.app, p.id)) {
        auto timer =
            std::make_shared<boost::asio::steady_timer>(f.state->rt->io(), kHealthWriteGather);
        timer->async_wait([timer, rt = f.state->rt, router = f.state->router, app_id = f.app_id,
                           app = f.app, id = p.id](const boost::system::error_code&) {
          boost::asio::post(rt->blocking_pool(), [router, app_id, app, id] {
            if (auto st = router->write_pending_success_blocking(app, id); !st) {
              TLOG_WARN(kForwardLog, "[{}] 异步记录 Provider 成功结果失败: provider_id={}, error={}",
                        app_id, id, st.error().display());
            }
          });
        });
      }
    } else {
      spawn_detached(f, record_success_detached(f.state->router, f.app_id, f.app, p.id));
    }
  }
  mark_provider_success(f, p);
  return true;
}

// The success of a half-open trial, which record_provider_success_now leaves to be awaited.
awaitable<void> record_trial_success(const RequestForwarder& f, const models::Provider& p) {
  if (auto st = co_await f.state->router->record_result(p.id, f.app, true, std::nullopt); !st) {
    TLOG_WARN(kForwardLog, "[{}] 记录 Provider 成功结果失败: provider_id={}, error={}", f.app_id, p.id,
              st.error().display());
  }
  mark_provider_success(f, p);
}

awaitable<void> record_provider_failure(const RequestForwarder& f, const models::Provider& p,
                                        std::string message) {
  if (f.stacked) {
    co_return;
  }
  if (f.state->router) {
    (void)co_await f.state->router->record_result(p.id, f.app, false, message);
  }
  std::lock_guard lock(f.state->mu);
  f.state->status.last_error = std::move(message);
}

ForwardError finish_with_error(const RequestForwarder& f, ProxyError e,
                               std::optional<std::size_t> p) {
  record_status_failure(f, e.display());
  return ForwardError{std::move(p), std::move(e), f.last_upstream_model->get()};
}

// The unsupported-image repair can run for this request on some provider.
bool media_repair_possible(const RequestForwarder& f, const providers::ProviderAdapter& adapter,
                           const json::Value& body) {
  return f.rectifier.enabled && f.rectifier.request_media_fallback &&
         (adapter.name == "Claude" || adapter.name == "Codex") && request_has_image_media(body);
}

// A Codex or Grok Build Responses request that goes to its upstream without conversion.
bool native_responses_road(const RequestForwarder& f, std::string_view endpoint,
                           const models::Provider& p) {
  if (f.app != models::AppType::Codex && f.app != models::AppType::GrokBuild) {
    return false;
  }
  const bool copilot =
      models::provider_auth_kind_with_copilot_url(p) == models::ProviderAuthKind::GithubCopilot;
  const CodexRoute route = codex_route(f.app, endpoint, p, copilot, f.stacked);
  return !route.to_chat && !route.to_anthropic;
}

bool is_transient(const ProxyError& e) {
  return e.kind == ProxyErrorKind::ForwardFailed || e.kind == ProxyErrorKind::Timeout ||
         (e.kind == ProxyErrorKind::UpstreamError && e.status >= 500);
}

// The loop's result for the successful attempt of the provider at `index`: everything the
// attempt reported, the road its answer takes included.
ForwardResult answered(AttemptSuccess&& s, std::size_t index, std::shared_ptr<void> guard) {
  return ForwardResult{std::move(s.response), index, std::move(s.api_format),
                       std::move(s.upstream_model), std::move(guard), s.route_kind};
}

}  // namespace

bool is_copilot_upstream(models::AppType app, const models::Provider& provider,
                         std::string_view base_url) {
  if (models::provider_auth_kind(provider) == models::ProviderAuthKind::GithubCopilot) {
    return true;
  }
  if (app == models::AppType::Codex) {
    return false;
  }
  return base_url.find(models::kGithubCopilotApiDomain) != std::string_view::npos;
}

awaitable<ProxyResult<AttemptSuccess>> attempt_with_auto_retry(
    const RequestForwarder& f, std::string_view method, std::string_view endpoint,
    const models::Provider& p, const HeaderList& headers, json::Value body, KeptBytes* kept,
    const RetryMaterial* material, ClientText client) {
  std::optional<json::Value> retry_body;
  // Only a card that may be a Copilot one pays for the base URL and the copy.
  if ((material == nullptr || material->raw.empty()) &&
      models::provider_auth_kind_with_copilot_url(p) == models::ProviderAuthKind::GithubCopilot) {
    const providers::ProviderAdapter* adapter = providers::get_adapter(f.app);
    if (adapter != nullptr) {
      auto base = adapter->base_url(p, f.state->vendor_bases);
      if (base && is_copilot_upstream(f.app, p, *base)) {
        CO_TRY_VOID(client.make_whole(body));
        retry_body = body;
      }
    }
  }
  bool needs_fresh_route = false;
  // The attempt takes the document (it goes before the upstream answers); the text's owner
  // stays here.
  ClientText given = client;
  client.read.reset();
  ProxyResult<AttemptSuccess> first = co_await upstream_attempt(
      f, method, endpoint, p, headers, std::move(body), kept, &needs_fresh_route, std::move(given));
  client.release();
  if (!needs_fresh_route) {
    co_return first;
  }
  json::Value again;
  if (material != nullptr && !material->raw.empty()) {
    auto replay = replay_request_body(*material);
    if (!replay) {
      co_return std::unexpected(ProxyError::internal(
          fmt::format("Failed to replay request body: {}", replay.error().display())));
    }
    again = std::move(*replay);
    apply_bedrock_optimizer(f.optimizer, again, p);
  } else if (retry_body) {
    again = std::move(*retry_body);
  } else {
    co_return std::unexpected(ProxyError::internal("Missing rectified Copilot retry body"));
  }
  TLOG_INFO(kForwardLog, "[Copilot/Auto] Upstream returned 401, retrying with a fresh route");
  bool second_route = false;
  ProxyResult<AttemptSuccess> second = co_await upstream_attempt(
      f, method, endpoint, p, headers, std::move(again), kept, &second_route);
  co_return second;
}

RequestForwarder create_forwarder(const RequestContext& ctx, const ProxyState& state) {
  RequestForwarder f;
  f.state = state;
  f.app_id = ctx.app_id;
  f.app = ctx.app;
  f.current_provider_id = ctx.current_provider_id;
  f.session_id = ctx.session_id;
  f.session_id_client_provided = ctx.session_id_client_provided;
  if (ctx.config.auto_failover_enabled) {
    f.max_attempts = static_cast<std::uint64_t>(ctx.config.max_retries) + 1;
    f.non_streaming_timeout = ctx.config.non_streaming_timeout;
    f.streaming_first_byte_timeout = ctx.config.streaming_first_byte_timeout;
    f.streaming_idle_timeout = ctx.config.streaming_idle_timeout;
  } else {
    TLOG_DEBUG(kForwardLog, "[{}] Failover disabled, timeout configs are bypassed", ctx.tag);
  }
  f.stacked = ctx.stacked;
  f.auto_failover = ctx.config.auto_failover_enabled;
  // With failover on, a Codex request may reach a provider without its model.
  f.codex_failover_mapping = ctx.app == models::AppType::Codex && f.auto_failover;
  f.routing_version = ctx.routing_version;
  f.rectifier = ctx.rectifier;
  f.optimizer = ctx.optimizer;
  f.copilot_optimizer = ctx.copilot_optimizer;
  f.privacy_filter = ctx.privacy_filter;
  f.started_at = ctx.started_at;
  return f;
}

bool is_terminal_error(const ProxyError& e, const models::Provider& provider) {
  using K = ProxyErrorKind;
  if (mode::uses_codex_official_auth(provider)) {
    return true;
  }
  if (models::provider_auth_kind(provider) == models::ProviderAuthKind::XaiOauth &&
      e.kind == K::AuthError) {
    return true;
  }
  switch (e.kind) {
    case K::ForwardFailed:
    case K::ConfigError:
    case K::TransformError:
    case K::Timeout:
    case K::AuthError:
      return false;
    case K::UpstreamError:
      switch (e.status) {
        case 400:
        case 405:
        case 406:
        case 413:
        case 414:
        case 415:
        case 422:
        case 501:
          return true;
        default:
          return false;
      }
    default:
      return true;
  }
}

awaitable<std::expected<ForwardResult, ForwardError>> forward_request(
    const RequestForwarder& f, std::string_view method, std::string_view endpoint,
    RequestEnvelope body, const HeaderList& headers,
    const ProviderChain& providers) {
  std::shared_ptr<void> guard;
  if (!f.stacked) {
    {
      std::lock_guard lock(f.state->mu);
      auto& s = f.state->status;
      s.active_connections = saturating_inc(s.active_connections);
      s.total_requests = saturating_inc(s.total_requests);
      s.last_request_at =
          core::format_rfc3339_utc(std::chrono::system_clock::now(), core::UtcSuffix::PlusZero);
    }
    guard = std::shared_ptr<void>(nullptr, [state = f.state](void*) {
      std::lock_guard lock(state->mu);
      if (state->status.active_connections > 0) {
        --state->status.active_connections;
      }
    });
  }
  // A client looping on an unavailable safety classifier: nothing goes upstream.
  if ((f.app == models::AppType::Claude || f.app == models::AppType::ClaudeDesktop) &&
      (body.head_only ? body.classifier_loop
                      : rewriters::auto_mode_classifier_loop_detected(body.body))) {
    ProxyError stop = ProxyError::with_text(ProxyErrorKind::InvalidRequest,
                                            std::string(rewriters::kClassifierLoopMessage));
    std::optional<std::size_t> first;
    if (!providers.empty()) {
      first = 0;
    }
    co_return std::unexpected(finish_with_error(f, std::move(stop), std::move(first)));
  }
  const providers::ProviderAdapter* adapter = providers::get_adapter(f.app);
  if (adapter == nullptr) {
    co_return std::unexpected(
        ForwardError{std::nullopt,
                     ProxyError::config(fmt::format("{} does not support proxy routing", f.app_id)),
                     std::nullopt});
  }
  if (providers.empty()) {
    co_return std::unexpected(ForwardError{
        std::nullopt, ProxyError::of(ProxyErrorKind::NoAvailableProvider), std::nullopt});
  }
  // Repairs rebuild the body from the raw bytes, so they stay while a repair could run.
  // A Copilot card may need its body once more for a fresh automatic-model route.
  bool copilot_card = false;
  for (std::size_t i = 0; i < providers.size() && !copilot_card; ++i) {
    copilot_card = models::provider_auth_kind_with_copilot_url(providers[i]) ==
                   models::ProviderAuthKind::GithubCopilot;
  }
  // The image walk comes last: the cheaper answers settle most requests. (A head has no images
  // to find; it is a Claude request, whose rectifier alone settles it.)
  const bool keep_raw = providers.size() > 1 || copilot_card ||
                        rectifier_repair_possible(f, body.body) ||
                        media_repair_possible(f, *adapter, body.body);
  RetryMaterial material{keep_raw ? KeptBytes(std::move(body.raw)) : KeptBytes(), body.model};
  // The first attempt may write its body from the tool's text; unkept, the text goes with it.
  std::string kept_scratch;
  ClientText client{keep_raw ? material.raw.text(kept_scratch) : std::string_view(body.raw),
                    keep_raw ? nullptr : &body.raw, body.head_only, std::move(body.read)};
  std::uint64_t attempts = 0;
  std::optional<ProxyError> last_error;
  std::optional<std::size_t> last_provider;
  const bool consult_breakers = providers.size() > 1 && !f.stacked && f.state->router;
  bool client_body_used = false;
  RectifierMarks marks;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const models::Provider& p = providers[i];
    if (i > 0 && attempts >= f.max_attempts) {
      TLOG_WARN(kForwardLog, "[{}] 已达最大尝试次数上限 ({}/{}), 停止故障转移", f.app_id, attempts,
                f.max_attempts);
      break;
    }
    // Held until the loop is done with this provider; a half-open trial slot blocks others.
    AllowResult permit(true);
    if (consult_breakers) {
      permit = f.state->router->allow_provider_request(f.app, p.id);
      if (!permit.allowed()) {
        TLOG_INFO(kForwardLog, "[{}] [{}] Provider {} ({}) 熔断器未放行，跳过", f.app_id, "FWD-004",
                  p.name, p.id);
        continue;
      }
    }
    json::Value attempt_body;
    std::optional<json::Value> retry_slot;
    ClientText attempt_client;
    if (!client_body_used) {
      client_body_used = true;
      attempt_body = std::move(body.body);
      attempt_client = std::move(client);
      client = {};
    } else if (auto replay = replay_request_body(material)) {
      attempt_body = std::move(*replay);
    } else {
      // A body that cannot be rebuilt is no provider's fault and no request outcome.
      co_return std::unexpected(
          ForwardError{i, std::move(replay.error()), f.last_upstream_model->get()});
    }
    if (f.optimizer.enabled && is_bedrock_provider(p)) {
      if (auto whole = attempt_client.make_whole(attempt_body); !whole) {
        co_return std::unexpected(
            ForwardError{i, std::move(whole.error()), f.last_upstream_model->get()});
      }
      attempt_client.release();
    }
    apply_bedrock_optimizer(f.optimizer, attempt_body, p);
    ++attempts;
    if (!f.stacked) {
      std::lock_guard lock(f.state->mu);
      f.state->status.current_provider = p.name;
      f.state->status.current_provider_id = p.id;
    }
    auto result = co_await attempt_with_auto_retry(f, method, endpoint, p, headers,
                                                   std::move(attempt_body), &material.raw,
                                                   &material, std::move(attempt_client));
    if (result) {
      if (!record_provider_success_now(f, p, permit)) {
        co_await record_trial_success(f, p);
      }
      co_return answered(std::move(*result), i, std::move(guard));
    }
    ProxyError e = std::move(result.error());
    // The unsupported-image repair: one retry on this provider with the images replaced.
    if (f.rectifier.enabled && f.rectifier.request_media_fallback &&
        (adapter->name == "Claude" || adapter->name == "Codex") &&
        is_image_input_unsupported_error(e)) {
      auto prepared = prepare_retry_body(retry_slot, f.optimizer, material, p);
      if (!prepared) {
        co_return std::unexpected(
            ForwardError{i, std::move(prepared.error()), f.last_upstream_model->get()});
      }
      json::Value clone = **prepared;
      const std::size_t replaced = request_has_image_media(clone) ? replace_image_media(clone) : 0;
      if (replaced > 0) {
        const std::string* model = json::find_string(clone, "model");
        TLOG_INFO(kForwardLog,
                  "[{}] [Media] Upstream rejected image input; retrying provider={} model={} with "
                  "{} image block(s) replaced by {}",
                  f.app_id, p.id, model != nullptr ? *model : std::string(), replaced,
                  kUnsupportedImage);
        auto retried =
            co_await attempt_with_auto_retry(f, method, endpoint, p, headers, std::move(clone));
        if (retried) {
          TLOG_INFO(kForwardLog, "[{}] [Media] Unsupported-image retry succeeded", f.app_id);
          if (!record_provider_success_now(f, p, permit)) {
            co_await record_trial_success(f, p);
          }
          co_return answered(std::move(*retried), i, std::move(guard));
        }
        ProxyError e2 = std::move(retried.error());
        TLOG_WARN(kForwardLog, "[{}] [Media] Unsupported-image retry still failed: {}", f.app_id,
                  e2.display());
        if (!is_transient(e2)) {
          co_return std::unexpected(finish_with_error(f, std::move(e2), i));
        }
        co_await record_provider_failure(
            f, p, fmt::format("Provider {} {}重试失败: {}", p.name, "media 降级", e2.display()));
        last_error = std::move(e2);
        last_provider = i;
        continue;
      }
    }
    {
      const RetryBodySource retry_body = [&]() -> ProxyResult<const json::Value*> {
        return prepare_retry_body(retry_slot, f.optimizer, material, p);
      };
      RepairOutcome repair =
          co_await run_rectifier_retries(f, method, endpoint, p, headers, std::move(e),
                                         native_responses_road(f, endpoint, p), retry_body, marks);
      switch (repair.end) {
        case RepairEnd::Succeeded:
          if (!record_provider_success_now(f, p, permit)) {
            co_await record_trial_success(f, p);
          }
          co_return answered(std::move(*repair.success), i, std::move(guard));
        case RepairEnd::Finish:
          co_return std::unexpected(finish_with_error(f, std::move(repair.error), i));
        case RepairEnd::FinishQuietly:
          co_return std::unexpected(
              ForwardError{i, std::move(repair.error), f.last_upstream_model->get()});
        case RepairEnd::NextProvider:
          co_await record_provider_failure(f, p, std::move(repair.failure_message));
          last_error = std::move(repair.error);
          last_provider = i;
          continue;
        case RepairEnd::NotApplied:
          e = std::move(repair.error);
          break;
      }
    }
    if (is_terminal_error(e, p)) {
      co_return std::unexpected(finish_with_error(f, std::move(e), i));
    }
    co_await record_provider_failure(f, p,
                                     fmt::format("Provider {} 失败: {}", p.name, e.display()));
    if (providers.size() >= 2) {
      TLOG_WARN(kForwardLog, "[{}] [FWD-001] Provider {} 失败，继续尝试下一个 ({}/{}): {}", f.app_id,
                p.name, attempts, providers.size(), proxy_error_summary(e));
    } else {
      TLOG_WARN(kForwardLog, "[{}] [FWD-003] Provider {} 请求失败: {}", f.app_id, p.name,
                proxy_error_summary(e));
    }
    last_error = std::move(e);
    last_provider = i;
  }
  if (attempts == 0) {
    record_status_failure(f, "所有供应商暂时不可用（熔断器限制）");
    co_return std::unexpected(ForwardError{
        std::nullopt, ProxyError::of(ProxyErrorKind::NoAvailableProvider), std::nullopt});
  }
  record_status_failure(f, "所有供应商都失败");
  if (providers.size() >= 2) {
    TLOG_WARN(kForwardLog, "[{}] [FWD-002] 已尝试 {}/{} 个 Provider，均失败。最后错误: {}", f.app_id,
              attempts, providers.size(),
              last_error ? proxy_error_summary(*last_error) : std::string("未知错误"));
  }
  co_return std::unexpected(ForwardError{
      std::move(last_provider),
      last_error ? std::move(*last_error) : ProxyError::of(ProxyErrorKind::MaxRetriesExceeded),
      f.last_upstream_model->get()});
}

}  // namespace tallowby::proxy::forwarder
