#include "proxy/forwarder/resend.hpp"

#include <vector>

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/forwarder/response_check.hpp"
#include "proxy/forwarder/upstream_checks.hpp"

namespace tallowby::proxy::forwarder {

std::optional<OptionalParamResend> prepare_optional_param_resend(const UpstreamSend& send) {
  if (send.body.empty()) {
    return std::nullopt;
  }
  OptionalParamResend out;
  out.send.method = send.method;
  out.send.url = send.url;
  out.send.log_url = send.log_url;
  out.send.headers = send.headers;
  out.send.body = send.body;
  out.send.tool_header_cases = send.tool_header_cases;
  out.send.is_streaming = send.is_streaming;
  out.send.preserve_exact_header_case = send.preserve_exact_header_case;
  out.send.auto_model_deadline = send.auto_model_deadline;
  return out;
}

std::optional<std::string> object_text_without_member(std::string_view object_text,
                                                      std::string_view name) {
  // Each member's text runs from its key's opening quote to the end of its value.
  struct Span {
    std::size_t from = 0;
    std::size_t to = 0;
  };
  std::vector<Span> members;
  std::optional<std::size_t> found;
  json::Reader r(object_text);
  if (!r.begin_object()) {
    return std::nullopt;
  }
  std::string key;
  for (;;) {
    const std::size_t before = r.offset();
    bool more = false;
    if (!r.next_key(key, more)) {
      return std::nullopt;
    }
    if (!more) {
      break;
    }
    // Only white space and the comma stand between the last value and the key.
    const std::size_t from = object_text.find('"', before);
    if (!r.read_colon() || !r.skip_value()) {
      return std::nullopt;
    }
    if (!found && key == name) {
      found = members.size();
    }
    members.push_back({from, r.offset()});
  }
  if (!r.end_object() || !r.finish() || !found) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(object_text.size());
  out += '{';
  const std::size_t last = members.size() - 1;
  for (std::size_t j = 0; j < last; ++j) {
    const Span& span = members[j == *found ? last : j];
    if (j > 0) {
      out += ',';
    }
    out.append(object_text.substr(span.from, span.to - span.from));
  }
  out += '}';
  return out;
}

awaitable<ProxyResult<UpstreamResponse>> resend_without_rejected_parameter(
    const RequestForwarder& f, std::string_view adapter_name, UpstreamResponse response,
    std::optional<OptionalParamResend> resend) {
  if (!resend || (response.status != 400 && response.status != 422)) {
    co_return response;
  }
  auto error_body =
      co_await read_upstream_error_body(std::move(response), std::nullopt, f.state->budget);
  if (!error_body) {
    co_return std::unexpected(std::move(error_body.error()));
  }
  const std::optional<std::string> param =
      error_body->body ? rejected_optional_parameter(error_body->status, *error_body->body)
                       : std::nullopt;
  std::optional<std::string> without =
      param ? object_text_without_member(resend->send.body, *param) : std::nullopt;
  if (!without) {
    co_return std::unexpected(
        ProxyError::upstream(error_body->status, std::move(error_body->body)));
  }
  TLOG_WARN("tallowby_lib::proxy::forwarder",
            "[{}] upstream rejected optional parameter {}; retrying once without it", adapter_name,
            *param);
  resend->send.body = std::move(*without);
  co_return co_await send_upstream_request(f, std::move(resend->send));
}

}  // namespace tallowby::proxy::forwarder
