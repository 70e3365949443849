#include "proxy/records.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/uuid.hpp"

namespace tallowby::proxy {
namespace {

json::Value optional_text(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// The double whose shortest text is the float's own shortest text (66.666664, not the
// 66.66666412353516 of a plain widening).
double float_as_written(float f) {
  if (!std::isfinite(f)) {
    return static_cast<double>(f);
  }
  const std::string text = fmt::format("{}", f);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

}  // namespace

json::Value to_json(const ActiveTarget& t) {
  json::Value v = json::Value::object();
  v["app_type"] = t.app_type;
  v["provider_name"] = t.provider_name;
  v["provider_id"] = t.provider_id;
  return v;
}

json::Value to_json(const ProxyStatus& s) {
  json::Value v = json::Value::object();
  v["running"] = s.running;
  v["address"] = s.address;
  v["port"] = s.port;
  v["active_connections"] = s.active_connections;
  v["total_requests"] = s.total_requests;
  v["success_requests"] = s.success_requests;
  v["failed_requests"] = s.failed_requests;
  v["success_rate"] = float_as_written(s.success_rate);
  v["uptime_seconds"] = s.uptime_seconds;
  v["current_provider"] = optional_text(s.current_provider);
  v["current_provider_id"] = optional_text(s.current_provider_id);
  v["last_request_at"] = optional_text(s.last_request_at);
  v["last_error"] = optional_text(s.last_error);
  v["failover_count"] = s.failover_count;
  json::Value targets = json::Value::array();
  for (const auto& t : s.active_targets) {
    targets.push_back(to_json(t));
  }
  v["active_targets"] = std::move(targets);
  return v;
}

json::Value to_json(const ProxyServerInfo& i) {
  json::Value v = json::Value::object();
  v["address"] = i.address;
  v["port"] = i.port;
  v["started_at"] = i.started_at;
  return v;
}

std::string usage_session_key(const std::optional<std::string>& session_id,
                              const std::optional<SessionScope>& scope) {
  if (!session_id) {
    return random_uuid_v4();
  }
  if (scope) {
    return fmt::format("session:{}:{}:{}", scope->app_id, scope->provider_id, *session_id);
  }
  return "session:" + *session_id;
}

}  // namespace tallowby::proxy
