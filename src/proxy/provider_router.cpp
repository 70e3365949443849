/*
 * Chooses the providers a request may try, keeps one circuit breaker per tool and provider, and
 * writes outcomes to the provider health rows. Selection asks the breakers, and recorded outcomes
 * feed them, so a failing provider can drop out of later selections. Breakers and pending
 * successes share the same key form, and both containers are sorted, so one tool's entries can be
 * walked as a range. Where health_write_mu_ and pending_mu_ are both needed, health_write_mu_ is
 * taken first; mu_ guards the breaker table separately.
 */
#include "proxy/provider_router.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "database/dao/provider_health.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/dao/proxy_config_async.hpp"
#include "tools/routing_eligibility.hpp"

namespace tallowby::proxy {
namespace {

constexpr std::string_view kProviderRouterLog = "tallowby_lib::proxy::provider_router";

// The colon ends the tool id, so a tool whose id merely begins with this one does not match in the
// prefix walks below.
std::string app_prefix(models::AppType app) { return std::string(models::app_type_id(app)) + ":"; }

}  // namespace

RouterEligibility default_router_eligibility() {
  return RouterEligibility{.can_switch_without_routing = tools::provider_supports_routing,
                           .same_agy_gateway = tools::same_agy_gateway};
}

// The values are positional, so their order here must follow CircuitBreakerConfig's.
CircuitBreakerConfig breaker_config_of(const models::AppProxyConfig& c) {
  return CircuitBreakerConfig{c.circuit_failure_threshold, c.circuit_success_threshold,
                              static_cast<std::uint64_t>(c.circuit_timeout_seconds),
                              c.circuit_error_rate_threshold, c.circuit_min_requests};
}

// Reserves the exact length up front: a five-byte tool id and a two-byte provider id take 5 + 1 +
// 2 = 8 bytes.
std::string breaker_key(models::AppType app, std::string_view provider_id) {
  const std::string_view tool = models::app_type_id(app);
  std::string key;
  key.reserve(tool.size() + 1 + provider_id.size());
  key.append(tool).append(1, ':').append(provider_id);
  return key;
}

ProviderRouter::ProviderRouter(database::Database db, RouterEligibility eligibility,
                               CircuitBreaker::Clock clock)
    : db_(std::move(db)), eligibility_(std::move(eligibility)), clock_(std::move(clock)) {}

// The pointers lead into `current` and `queue`, so both must outlive the result and stay unchanged
// while it is used.
Result<std::vector<const models::Provider*>> ProviderRouter::select_provider_refs(
    models::AppType app, const std::optional<models::Provider>& current,
    const std::vector<models::Provider>& queue, bool auto_failover) {
  std::vector<const models::Provider*> result;
  std::size_t total = 0;
  std::size_t open = 0;
  // An unset test passes every provider, hence the check before the call.
  const auto routable = [&](const models::Provider& p) {
    return !eligibility_.can_switch_without_routing ||
           eligibility_.can_switch_without_routing(app, p);
  };
  // A current provider that cannot be routed switches failover off for this request: it is used
  // directly and alone, and its breaker is not asked. Without failover and without a current
  // provider, `total` stays 0 and the end of the function reports that none is configured.
  if (!auto_failover || (current && !routable(*current))) {
    if (current) {
      result.push_back(&*current);
      return result;
    }
  } else {
    result.reserve(queue.size());
    for (const auto& candidate : queue) {
      if (!routable(candidate)) {
        continue;
      }
      // The gateways can be compared only when there is a current provider; otherwise the
      // candidate stays in the walk.
      if (current && eligibility_.same_agy_gateway &&
          !eligibility_.same_agy_gateway(app, *current, candidate)) {
        continue;
      }
      // Counted after both filters, so a candidate that was filtered out has no say in which error
      // is returned.
      ++total;
      if (get_or_create_circuit_breaker(app, candidate.id)->is_available()) {
        result.push_back(&candidate);
      } else {
        ++open;
      }
    }
    if (!result.empty()) {
      return result;
    }
  }
  // Tells the two empty results apart. With three queued, one filtered out and two open, both
  // counts are 2 and all circuits are reported open; with all three filtered out, `total` is 0 and
  // no provider is reported as configured.
  if (total > 0 && total == open) {
    TLOG_WARN(kProviderRouterLog, "[{}] [FO-004] 所有供应商均已熔断", models::app_type_id(app));
    return fail(AppError::all_providers_circuit_open());
  }
  TLOG_WARN(kProviderRouterLog, "[{}] [FO-005] 未配置供应商", models::app_type_id(app));
  return fail(AppError::no_providers_configured());
}

// Copies the chosen providers, so this result does not depend on the lifetime of `current` or
// `queue`.
Result<std::vector<models::Provider>> ProviderRouter::select_providers(
    models::AppType app, const std::optional<models::Provider>& current,
    const std::vector<models::Provider>& queue, bool auto_failover) {
  auto chosen = TRY(select_provider_refs(app, current, queue, auto_failover));
  std::vector<models::Provider> out;
  out.reserve(chosen.size());
  for (const models::Provider* p : chosen) {
    out.push_back(*p);
  }
  return out;
}

std::shared_ptr<CircuitBreaker> ProviderRouter::get_or_create_circuit_breaker(
    models::AppType app, std::string_view provider_id) {
  return breaker_of_key(app, breaker_key(app, provider_id));
}

// Looks under the shared lock first, so requests for a known breaker do not block each other; the
// exclusive lock is taken only on a miss.
std::shared_ptr<CircuitBreaker> ProviderRouter::breaker_of_key(models::AppType app,
                                                               const std::string& key) {
  {
    std::shared_lock lock(mu_);
    if (auto it = breakers_.find(key); it != breakers_.end()) {
      return it->second;
    }
  }
  std::unique_lock lock(mu_);
  // Another thread may have added the key between the two locks. Without this second look the
  // caller would get a breaker that is not the one in the table, and its counts would be lost to
  // the others.
  if (auto it = breakers_.find(key); it != breakers_.end()) {
    return it->second;
  }
  CircuitBreakerConfig config;
  // Read while the exclusive lock is held, so a concurrent update_app_breaker_configs waits and
  // then also reaches the new breaker. If the read fails, the default values stay.
  if (auto saved = database::dao::read_app_proxy_config(db_, app)) {
    config = breaker_config_of(*saved);
  }
  auto breaker = std::make_shared<CircuitBreaker>(config, key, clock_);
  breakers_.emplace(key, breaker);
  return breaker;
}

AllowResult ProviderRouter::allow_provider_request(models::AppType app,
                                                   std::string_view provider_id) {
  return get_or_create_circuit_breaker(app, provider_id)->allow_request();
}

std::uint32_t ProviderRouter::health_threshold(models::AppType app) const {
  if (auto saved = database::dao::read_through_app_proxy_config(db_, app)) {
    return saved->circuit_failure_threshold;
  }
  return 5;
}

// Finding and erasing happen under one lock, so of several callers only one gets true for a
// pending key and writes its row.
bool ProviderRouter::take_pending(std::string_view key) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_health_.find(key);
  if (it == pending_health_.end()) {
    return false;
  }
  pending_health_.erase(it);
  return true;
}

Status ProviderRouter::record_result_blocking(std::string_view provider_id, models::AppType app,
                                              bool success, std::optional<std::string_view> error) {
  // Read before the write lock is taken, which keeps that lock for the row writes alone.
  const std::uint32_t threshold = health_threshold(app);
  auto breaker = get_or_create_circuit_breaker(app, provider_id);
  if (success) {
    breaker->record_success();
  } else {
    breaker->record_failure();
  }
  std::lock_guard write_lock(health_write_mu_);
  // A success still waiting for its row came first: its row goes first (a success's own write
  // covers it).
  if (take_pending(breaker_key(app, provider_id)) && !success) {
    // A pending success followed by a failure gives two writes, success then failure; followed by
    // a success it gives just the one below.
    TRY_VOID(database::dao::update_provider_health(db_, provider_id, app, true, std::nullopt,
                                                   threshold));
  }
  return database::dao::update_provider_health(db_, provider_id, app, success, error, threshold);
}

Status ProviderRouter::write_pending_success_blocking(models::AppType app,
                                                      std::string_view provider_id) {
  const std::uint32_t threshold = health_threshold(app);
  std::lock_guard write_lock(health_write_mu_);
  // The key is gone when another outcome has written the row or the tool's health was cleared;
  // that counts as done, not as an error.
  if (!take_pending(breaker_key(app, provider_id))) {
    return {};
  }
  return database::dao::update_provider_health(db_, provider_id, app, true, std::nullopt,
                                               threshold);
}

void ProviderRouter::flush_pending_health_blocking() {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(pending_mu_);
    // Works on a copy, because write_pending_success_blocking locks pending_mu_ itself and would
    // deadlock if it were still held here.
    keys.assign(pending_health_.begin(), pending_health_.end());
  }
  for (const std::string& key : keys) {
    // Splits at the first colon, so a provider id may hold colons itself: `x:a:b` gives tool `x`
    // and id `a:b`.
    const auto colon = key.find(':');
    const auto app = models::parse_app_type(std::string_view(key).substr(0, colon));
    if (colon == std::string::npos || !app) {
      continue;
    }
    const std::string_view id = std::string_view(key).substr(colon + 1);
    // A failed write is logged and the loop goes on, so one bad row does not hold back the rest.
    if (auto st = write_pending_success_blocking(*app, id); !st) {
      TLOG_WARN(kProviderRouterLog, "[{}] 记录 Provider 成功结果失败: provider_id={}, error={}",
                models::app_type_id(*app), id, st.error().display());
    }
  }
}

Status ProviderRouter::clear_app_health_blocking(models::AppType app) {
  // Held until the rows are deleted, so no pending success can be written between forgetting the
  // keys and the delete.
  std::lock_guard write_lock(health_write_mu_);
  {
    const std::string prefix = app_prefix(app);
    std::lock_guard lock(pending_mu_);
    // The set is sorted, so the tool's keys lie together from the first one not below the prefix,
    // and the walk can stop at the first other key.
    for (auto it = pending_health_.lower_bound(prefix);
         it != pending_health_.end() && it->starts_with(prefix);) {
      it = pending_health_.erase(it);
    }
  }
  return database::dao::clear_provider_health_for_app(db_, app);
}

awaitable<Status> ProviderRouter::record_result(std::string provider_id, models::AppType app,
                                                bool success, std::optional<std::string> error) {
  // The job owns its strings because it runs on another thread; `this` is captured as a plain
  // pointer, so the router must outlive the job.
  auto job = runtime::erased_job([this, provider_id = std::move(provider_id), app, success,
                                  error = std::move(error)]() -> Status {
    return record_result_blocking(provider_id, app, success,
                                  error ? std::optional<std::string_view>(*error) : std::nullopt);
  });
  auto done = co_await runtime::blocking(std::move(job));
  // Two failures are kept apart: here the worker itself failed, while a failed health write is the
  // Status inside `done`.
  if (!done) {
    co_return fail(
        AppError::database(fmt::format("Database worker failed: {}", done.error().display())));
  }
  co_return std::move(*done);
}

bool ProviderRouter::claim_success_write(models::AppType app, std::string_view provider_id) {
  std::string key = breaker_key(app, provider_id);
  // The breaker counts every success, whether or not the row write is left to an earlier one. The
  // key is still needed here, so it is moved only afterwards.
  breaker_of_key(app, key)->record_success();
  std::lock_guard lock(pending_mu_);
  // Three successes before the write runs return true, false, false: only the first caller
  // schedules a write.
  return pending_health_.insert(std::move(key)).second;
}

void ProviderRouter::update_app_breaker_configs(models::AppType app,
                                                const models::AppProxyConfig& config) {
  const std::string prefix = app_prefix(app);
  const CircuitBreakerConfig values = breaker_config_of(config);
  // A shared lock is enough, since the breakers change but the table does not.
  std::shared_lock lock(mu_);
  for (auto it = breakers_.lower_bound(prefix);
       it != breakers_.end() && it->first.starts_with(prefix); ++it) {
    it->second->update_config(values);
  }
}

void ProviderRouter::remove_circuit_breakers(models::AppType app,
                                             std::optional<std::string_view> provider_id) {
  std::unique_lock lock(mu_);
  if (provider_id) {
    // Only the table's reference goes: a request still holding the breaker keeps using it, and the
    // next lookup makes a fresh one from the saved values.
    breakers_.erase(breaker_key(app, *provider_id));
    return;
  }
  const std::string prefix = app_prefix(app);
  auto it = breakers_.lower_bound(prefix);
  while (it != breakers_.end() && it->first.starts_with(prefix)) {
    it = breakers_.erase(it);
  }
}

std::vector<std::string> ProviderRouter::breaker_keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : breakers_) {
    keys.push_back(k);
  }
  return keys;
}

}  // namespace tallowby::proxy
