#include "proxy/converters/codex_responses_sse.hpp"

namespace tallowby::proxy::converters {
namespace {

std::string response_event(std::string_view name, json::Value response) {
  json::Value event = json::Value::object();
  event["type"] = std::string(name);
  event["response"] = std::move(response);
  return format_sse_event(name, event);
}

}  // namespace

std::string format_sse_event(std::string_view name, const json::Value& data) {
  std::string out;
  out.reserve(name.size() + 20);
  out.append("event: ").append(name).append("\ndata: ");
  const std::size_t data_at = out.size();
  try {
    json::append_compact(out, data);
  } catch (const std::exception&) {
    // A value that cannot be written leaves the data line empty.
    out.resize(data_at);
  }
  out.append("\n\n");
  return out;
}

std::string response_created_event(json::Value response) {
  return response_event("response.created", std::move(response));
}
std::string response_in_progress_event(json::Value response) {
  return response_event("response.in_progress", std::move(response));
}
std::string response_completed_event(json::Value response) {
  return response_event("response.completed", std::move(response));
}
std::string response_incomplete_event(json::Value response) {
  return response_event("response.incomplete", std::move(response));
}
std::string response_failed_event(json::Value response) {
  return response_event("response.failed", std::move(response));
}

}  // namespace tallowby::proxy::converters
