#pragma once
// Which providers one proxied request may try, in which order, and the table of per-provider
// circuit breakers (keyed "<app>:<provider id>") shared by every request of a running server.
// The handler context selects; the failover loop asks and informs the breakers through it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "models/proxy_config_records.hpp"
#include "proxy/circuit_breaker.hpp"

namespace tallowby::proxy {

// The two eligibility tests of the queue walk; empty members pass every provider.
struct RouterEligibility {
  // False for a provider that can only be used directly (an official sign-in).
  std::function<bool(models::AppType, const models::Provider&)> can_switch_without_routing;
  // For Antigravity both gateways must speak the same wire protocol; true elsewhere.
  std::function<bool(models::AppType, const models::Provider& current,
                     const models::Provider& candidate)>
      same_agy_gateway;
};
// The tests the program uses: a card that can only be used directly (Codex on the official
// sign-in; an Antigravity card that is official, has no key or its own CA) is never routed, and
// an Antigravity chain keeps to the current gateway's protocol.
RouterEligibility default_router_eligibility();

// The breaker values of a saved configuration.
CircuitBreakerConfig breaker_config_of(const models::AppProxyConfig& c);

std::string breaker_key(models::AppType app, std::string_view provider_id);

class ProviderRouter {
 public:
  explicit ProviderRouter(database::Database db,
                          RouterEligibility eligibility = default_router_eligibility(),
                          CircuitBreaker::Clock clock = {});

  // The providers to try, in order; AllProvidersCircuitOpen or NoProvidersConfigured when none.
  Result<std::vector<models::Provider>> select_providers(
      models::AppType app, const std::optional<models::Provider>& current,
      const std::vector<models::Provider>& queue, bool auto_failover);
  // The same choice, naming the chosen providers in place (in `current` or `queue`).
  Result<std::vector<const models::Provider*>> select_provider_refs(
      models::AppType app, const std::optional<models::Provider>& current,
      const std::vector<models::Provider>& queue, bool auto_failover);

  // The shared breaker of the key, made with the tool's saved values (defaults when unreadable).
  std::shared_ptr<CircuitBreaker> get_or_create_circuit_breaker(models::AppType app,
                                                                std::string_view provider_id);
  AllowResult allow_provider_request(models::AppType app, std::string_view provider_id);
  // Counts the outcome in the breaker, then writes the provider's health row (blocking pool).
  awaitable<Status> record_result(std::string provider_id, models::AppType app, bool success,
                                  std::optional<std::string> error);
  // Blocking form of the same, for callers already on a worker.
  Status record_result_blocking(std::string_view provider_id, models::AppType app, bool success,
                                std::optional<std::string_view> error);

  // A success whose health row may wait: counted in the breaker at once; true when no write of
  // the provider's row is pending yet, so the caller schedules `write_pending_success_blocking`
  // (after a short gather). Successes that arrive while a write is pending leave the row as that
  // write leaves it (it stamps a later time), so they need none of their own.
  bool claim_success_write(models::AppType app, std::string_view provider_id);
  // Writes the pending success row of the key, unless an outcome recorded since has written it.
  Status write_pending_success_blocking(models::AppType app, std::string_view provider_id);
  // Writes every pending success row now (the server's stop; the rows precede any clearing).
  void flush_pending_health_blocking();
  // Deletes the tool's health rows and forgets its pending success rows, under the write lock:
  // a success counted before the clear is never written after it (leaving proxy mode).
  Status clear_app_health_blocking(models::AppType app);
  void update_app_breaker_configs(models::AppType app, const models::AppProxyConfig& config);
  // One provider's breaker, or every breaker of the tool ("<app>:" prefix, colon included).
  void remove_circuit_breakers(models::AppType app, std::optional<std::string_view> provider_id);
  std::vector<std::string> breaker_keys() const;

 private:
  database::Database db_;
  RouterEligibility eligibility_;
  CircuitBreaker::Clock clock_;
  mutable std::shared_mutex mu_;  // guards breakers_
  std::map<std::string, std::shared_ptr<CircuitBreaker>, std::less<>> breakers_;
  // Held across taking a pending key and writing its rows, so a pending success is written
  // before a later outcome of the same provider and never after it.
  std::mutex health_write_mu_;
  std::mutex pending_mu_;                              // guards pending_health_
  std::set<std::string, std::less<>> pending_health_;  // breaker keys with a pending write
  bool take_pending(std::string_view key);
  // get_or_create_circuit_breaker with the key already made.
  std::shared_ptr<CircuitBreaker> breaker_of_key(models::AppType app, const std::string& key);
  std::uint32_t health_threshold(models::AppType app) const;
};

}  // namespace tallowby::proxy
