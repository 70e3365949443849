#include "proxy/forwarder/resend.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/forwarder/attempt_utils.hpp"
#include "proxy/forwarder/response_check.hpp"
#include "proxy/forwarder/upstream_checks.hpp"

namespace tallowby::proxy::forwarder {

std::optional<OptionalParamResend> prepare_optional_param_resend(const json::Value& body,
                                                                 const UpstreamSend& send) {
  if (send.body.empty() || !body.is_object() ||
      (!body.contains("temperature") && !body.contains("top_p"))) {
    return std::nullopt;
  }
  OptionalParamResend out;
  out.body = body;
  out.send.method = send.method;
  out.send.url = send.url;
  out.send.log_url = send.log_url;
  out.send.headers = send.headers;
  out.send.tool_header_cases = send.tool_header_cases;
  out.send.is_streaming = send.is_streaming;
  out.send.preserve_exact_header_case = send.preserve_exact_header_case;
  out.send.auto_model_deadline = send.auto_model_deadline;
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
  if (!param || !resend->body.contains(*param)) {
    co_return std::unexpected(
        ProxyError::upstream(error_body->status, std::move(error_body->body)));
  }
  TLOG_WARN("tallowby_lib::proxy::forwarder",
            "[{}] upstream rejected optional parameter {}; retrying once without it", adapter_name,
            *param);
  remove_body_member(*param, resend->body);
  resend->send.body = json::dump_compact(resend->body);
  co_return co_await send_upstream_request(f, std::move(resend->send));
}

}  // namespace tallowby::proxy::forwarder
