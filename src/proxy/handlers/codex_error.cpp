#include "proxy/handlers/codex_error.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/codex_responses_sse.hpp"
#include "proxy/error_response.hpp"
#include "proxy/handlers/converted.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::handlers";
constexpr std::size_t kPlainErrorCut = 1024;
constexpr std::string_view kTruncated = "…(truncated)";

bool is_blank_text(const json::Value* v) {
  return v == nullptr || !v->is_string() ||
         core::trim_white_space(v->get_ref<const std::string&>()).empty();
}

// Runs of white space become one blank; leading and trailing ones disappear.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Char c = core::decode_utf8(text, i);
    if (c.valid && core::is_white_space(c.code_point)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) {
        out += ' ';
        pending_blank = false;
      }
      out.append(text.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

// At most `limit` characters, then the truncation mark.
std::string cut_characters(std::string text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size(); ++count) {
    if (count == limit) {
      text.resize(at);
      text.append(kTruncated);
      return text;
    }
    at += core::decode_utf8(text, at).len;
  }
  return text;
}

// At most `limit` bytes, cut before a character that would cross it, then the truncation mark.
std::string cut_bytes(std::string text, std::size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t len = core::decode_utf8(text, at).len;
    if (at + len > limit) {
      break;
    }
    at += len;
  }
  text.resize(at);
  text.append(kTruncated);
  return text;
}

json::Value starting_body(const ProxyError& error) {
  if (error.kind == ProxyErrorKind::UpstreamError) {
    if (!error.body) {
      return converters::normalize_upstream_error(nullptr);
    }
    auto parsed = json::parse(*error.body);
    const json::Value value = parsed ? std::move(*parsed) : json::Value(*error.body);
    return converters::normalize_upstream_error(&value);
  }
  json::Value inner = json::Value::object();
  inner["message"] = proxy_error_user_message(error);
  inner["type"] = "proxy_error";
  inner["code"] = std::string(proxy_error_code(error.kind));
  inner["param"] = nullptr;
  return json::Value{{"error", std::move(inner)}};
}

std::uint16_t error_status(const ProxyError& error) {
  const std::uint16_t status = proxy_error_status(error);
  return status >= 100 && status <= 999 ? status : 500;
}

ClientResponse event_stream_answer(std::string body) {
  ClientResponse out;
  out.status = 200;
  out.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  out.body = std::move(body);
  return out;
}

}  // namespace

json::Value codex_error_body(std::string_view provider_name, std::string_view model,
                             std::string_view endpoint, const ProxyError& error) {
  json::Value body = starting_body(error);
  auto it = body.find("error");
  if (it == body.end() || !it->is_object()) {
    return body;
  }
  json::Value& e = *it;
  const bool upstream = error.kind == ProxyErrorKind::UpstreamError;
  std::string message;
  if (upstream && error.status == 413) {
    message = fmt::format(
        "Upstream provider rejected the request with HTTP 413 (Payload Too Large). The request "
        "body exceeds the upstream gateway's size limit; this is the provider's server-side "
        "limit, not a Tallowby limit. Provider: {}; model: {}; endpoint: {}. To recover, shrink "
        "the request: run /compact, remove large pasted logs or inline images, or ask the "
        "provider to raise its request body limit (e.g. nginx client_max_body_size).",
        provider_name, model, endpoint);
  } else {
    const json::Value* own = json::find_member(e, "message");
    const std::string cause =
        is_blank_text(own) ? proxy_error_user_message(error) : own->get<std::string>();
    const std::string note =
        upstream ? fmt::format("; upstream_status: HTTP {}", error.status) : std::string();
    message = fmt::format(
        "Tallowby local proxy failed while handling Codex endpoint {}. Provider: {}; model: "
        "{}{}; cause: {}",
        endpoint, provider_name, model, note, cause);
  }
  e["message"] = cut_characters(collapse_white_space(message), kCodexErrorMessageLimit);
  if (is_blank_text(json::find_member(e, "type"))) {
    e["type"] = "proxy_error";
  }
  if (const json::Value* code = json::find_member(e, "code"); code == nullptr || code->is_null()) {
    e["code"] = std::string(proxy_error_code(error.kind));
  }
  if (!e.contains("param")) {
    e["param"] = nullptr;
  }
  e["provider"] = std::string(provider_name);
  e["model"] = std::string(model);
  e["endpoint"] = std::string(endpoint);
  if (upstream) {
    e["upstream_status"] = error.status;
  }
  return body;
}

ProxyResult<ClientResponse> codex_error_response(std::string_view provider_name,
                                                 std::string_view model, std::string_view endpoint,
                                                 const ProxyError& error, bool stream) {
  const std::uint16_t status = error_status(error);
  json::Value body = codex_error_body(provider_name, model, endpoint, error);
  const bool responses_stream = stream && (endpoint == "/v1/responses" || endpoint == "/responses");
  if (auto overflow = context_overflow_stream(model, body, status, responses_stream)) {
    return std::move(*overflow);
  }
  return json_response(status, json::dump_compact(body));
}

std::optional<ClientResponse> context_overflow_stream(std::string_view model,
                                                      const json::Value& body, std::uint16_t status,
                                                      bool responses_stream) {
  if (!responses_stream || status != 400) {
    return std::nullopt;
  }
  const json::Value* code = json::find_pointer(body, "/error/code");
  if (code == nullptr || !code->is_string() ||
      code->get_ref<const std::string&>() != "context_length_exceeded") {
    return std::nullopt;
  }
  std::string id = core::random_uuid_v4();
  std::erase(id, '-');
  json::Value failed = json::Value::object();
  failed["id"] = "resp_" + id;
  failed["object"] = "response";
  failed["created_at"] = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  failed["status"] = "failed";
  failed["model"] = std::string(model);
  failed["output"] = json::Value::array();
  const json::Value* error = json::find_member(body, "error");
  failed["error"] = error != nullptr ? *error : json::Value();
  return event_stream_answer(converters::response_failed_event(std::move(failed)));
}

awaitable<ProxyResult<ClientResponse>> responses_error_response(UpstreamResponse response,
                                                                const ResponseContext& ctx,
                                                                const ResponseServices& services,
                                                                bool stream) {
  const std::uint16_t status = response.status;
  CO_TRY_ASSIGN(CompleteResponse complete,
                co_await read_whole_answer(std::move(response), ctx, services));
  json::Value value;
  if (auto parsed = json::parse(complete.body)) {
    value = std::move(*parsed);
  } else {
    TLOG_WARN(kTarget,
              "[Codex] Chat 错误响应不是合法 JSON，按文本透传: body_bytes={} (content omitted)",
              complete.body.size());
    value = cut_bytes(core::utf8_lossy(complete.body), kPlainErrorCut);
  }
  json::Value normalized = converters::normalize_upstream_error(&value);
  if (auto overflow = context_overflow_stream(ctx.request_model, normalized, status, stream)) {
    co_return std::move(*overflow);
  }
  ClientResponse out;
  out.status = status;
  out.headers = upstream_response_head(complete.headers);
  remove_header(out.headers, "content-type");
  out.headers.push_back({"content-type", "application/json"});
  out.body = json::dump_compact(normalized);
  co_return out;
}

}  // namespace tallowby::proxy::handlers
