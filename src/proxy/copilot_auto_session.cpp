#include "proxy/copilot_auto_session.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "proxy/http_client.hpp"
#include "proxy/providers/copilot_auto.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy {
namespace {

constexpr std::string_view kCopilotAutoSessionLog = "tallowby_lib::proxy::copilot_auto_session";

ProxyError parse_error(std::string_view why) {
  return ProxyError::transform(fmt::format("Failed to parse Copilot /auto response JSON: {}", why));
}

}  // namespace

// A resolution in flight: the per-key mutex and how many requests hold or wait for it.
struct CopilotAutoSessionCache::Flight {
  runtime::AsyncMutex mu;
  std::size_t users = 0;  // guarded by the cache's flights_mu_
  // What this flight's resolution gave, for the callers that waited for it; guarded by `mu`.
  std::optional<CopilotAutoSession> resolved;
};

std::size_t CopilotAutoSessionKeyHash::operator()(const CopilotAutoSessionKey& k) const {
  std::size_t h = std::hash<std::uint64_t>{}(k.number);
  for (const std::string* part :
       {&k.app_family, &k.provider_id, &k.account_id, &k.api_endpoint, &k.session_id}) {
    h ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

ProxyResult<CopilotAutoResponse> parse_copilot_auto_response(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    return std::unexpected(parse_error(parsed.error().display()));
  }
  if (!parsed->is_object()) {
    return std::unexpected(parse_error("expected an object"));
  }
  CopilotAutoResponse out;
  const std::string* token = json::find_string(*parsed, "session_token");
  if (token == nullptr) {
    return std::unexpected(parse_error("missing field `session_token`"));
  }
  out.session_token = *token;
  const json::Value* model = json::find_member(*parsed, "selected_model");
  if (model == nullptr) {
    return std::unexpected(parse_error("missing field `selected_model`"));
  }
  const std::string* id = model->is_object() ? json::find_string(*model, "id") : nullptr;
  if (id != nullptr) {
    out.selected_model = *id;
  } else if (model->is_string()) {
    out.selected_model = model->get<std::string>();
  } else {
    return std::unexpected(
        parse_error("data did not match any variant of untagged enum SelectedModelPayload"));
  }
  if (const json::Value* e = json::find_member(*parsed, "expires_at")) {
    out.expires_at = *e;
  }
  return out;
}

awaitable<ProxyResult<CopilotAutoSession>> request_copilot_auto_session(
    HttpClient& client, CopilotAutoSessionKey key, CopilotAutoRequest request,
    CopilotAutoValidator validate) {
  TLOG_INFO(kCopilotAutoSessionLog, "[Copilot/Auto] Resolving /auto for session='{}' app='{}'", key.session_id,
            key.app_family);
  std::string_view base = key.api_endpoint;
  while (base.ends_with('/')) {
    base.remove_suffix(1);
  }
  HttpClientRequest req;
  req.method = "POST";
  req.url = std::string(base) + "/auto";
  req.timeout = request.time_limit;
  req.headers = {
      {"Authorization", "Bearer " + request.api_token},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"User-Agent", "copilot/1.0.107 (linux v24.22.1) term/unknown client/github/cli"},
      {"Editor-Version", "copilot/1.0.107"},
      {"Openai-Intent", "conversation-agent"},
      {"Copilot-Integration-Id", "copilot-developer-cli"},
      {"Copilot-Harness-Id", "copilot-sdk"},
      {"X-Github-Api-Version", "2026-08-01"},
      {"X-Initiator", "user"},
      {"X-Interaction-Id", core::random_uuid_v4()},
  };
  req.body = std::make_shared<const std::string>(providers::copilot_auto_prompt_json(
      {.prompt = std::move(request.prompt), .has_image = request.has_image}));
  auto sent = co_await client.send(std::move(req));
  if (!sent) {
    co_return std::unexpected(providers::map_copilot_auto_send_error(sent.error()));
  }
  const std::uint16_t status = sent->status;
  auto body = co_await collect_upstream_body(std::move(sent->body), 1 << 20, nullptr);
  if (status < 200 || status > 299) {
    co_return std::unexpected(
        ProxyError::upstream(status, body ? std::move(body->bytes) : std::string()));
  }
  if (!body) {
    co_return std::unexpected(providers::map_copilot_auto_read_error(body.error()));
  }
  CO_TRY_ASSIGN(CopilotAutoResponse answer, parse_copilot_auto_response(body->bytes));
  if (core::trim_white_space(answer.session_token).empty()) {
    co_return std::unexpected(
        ProxyError::transform("Copilot /auto response missing session_token"));
  }
  if (core::trim_white_space(answer.selected_model).empty()) {
    co_return std::unexpected(
        ProxyError::transform("Copilot /auto response missing selected_model ID"));
  }
  co_return validate(answer);
}

CopilotAutoSessionCache::CopilotAutoSessionCache(Clock now) : now_(std::move(now)) {}

bool CopilotAutoSessionCache::fresh(const Entry& e,
                                    std::chrono::steady_clock::time_point now) const {
  const auto idle = now > e.last_used ? now - e.last_used : std::chrono::steady_clock::duration{};
  return idle <= kMaxIdle && now < e.session.expires_at;
}

std::optional<CopilotAutoSession> CopilotAutoSessionCache::get_cached(
    const CopilotAutoSessionKey& key) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  const auto now = now_();
  if (it == sessions_.end() || !fresh(it->second, now)) {
    return std::nullopt;
  }
  it->second.last_used = now;
  return it->second.session;
}

void CopilotAutoSessionCache::insert(const CopilotAutoSessionKey& key,
                                     const CopilotAutoSession& session) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  std::erase_if(sessions_, [&](const auto& kv) { return !fresh(kv.second, now); });
  while (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) {
        oldest = it;
      }
    }
    sessions_.erase(oldest);
  }
  sessions_.insert_or_assign(key, Entry{session, now});
}

std::shared_ptr<CopilotAutoSessionCache::Flight> CopilotAutoSessionCache::join_flight(
    const CopilotAutoSessionKey& key) {
  std::lock_guard lock(flights_mu_);
  auto& flight = flights_[key];
  if (!flight) {
    flight = std::make_shared<Flight>();
  }
  ++flight->users;
  return flight;
}

// The key's mutex is dropped with its last user, so the map holds only keys in use.
void CopilotAutoSessionCache::leave_flight(const CopilotAutoSessionKey& key) {
  std::lock_guard lock(flights_mu_);
  auto it = flights_.find(key);
  if (it != flights_.end() && --it->second->users == 0) {
    flights_.erase(it);
  }
}

struct CopilotAutoSessionCache::FlightLeave {
  CopilotAutoSessionCache* cache;
  const CopilotAutoSessionKey& key;
  ~FlightLeave() { cache->leave_flight(key); }
};

awaitable<ProxyResult<CopilotAutoSession>> CopilotAutoSessionCache::get_or_resolve(
    CopilotAutoSessionKey key, Resolve resolve) {
  std::shared_ptr<Flight> flight = join_flight(key);
  FlightLeave leave{this, key};
  auto guard = co_await flight->mu.lock();
  if (auto cached = get_cached(key)) {
    co_return std::move(*cached);
  }
  if (flight->resolved) {
    co_return *flight->resolved;
  }
  auto resolved = co_await resolve();
  if (resolved) {
    flight->resolved = *resolved;
  }
  co_return resolved;
}

void CopilotAutoSessionCache::commit(const CopilotAutoSessionKey& key,
                                     const CopilotAutoSession& session) {
  insert(key, session);
}

void CopilotAutoSessionCache::update(const CopilotAutoSessionKey& key,
                                     std::string_view failed_token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    return;
  }
  if (it->second.session.session_token == failed_token) {
    sessions_.erase(it);
    TLOG_INFO(kCopilotAutoSessionLog, "[Copilot/Auto] Invalidated session '{}' matching token version",
              key.session_id);
  } else {
    TLOG_INFO(kCopilotAutoSessionLog,
              "[Copilot/Auto] Kept newer session '{}' (token version diverged from 401 error "
              "token)",
              key.session_id);
  }
}

std::size_t CopilotAutoSessionCache::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t CopilotAutoSessionCache::keys_in_flight() const {
  std::lock_guard lock(flights_mu_);
  return flights_.size();
}

}  // namespace tallowby::proxy
