#pragma once
// The one resend of an attempt whose upstream rejected an optional sampling parameter
// (`temperature` or `top_p`) with a 400 or 422: the request is kept before the send, and when the
// answer names a parameter the kept body has, it is sent once more without that parameter.

#include <optional>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "proxy/forwarder/send.hpp"

namespace tallowby::proxy {
class BodyBudget;
}

namespace tallowby::proxy::forwarder {

struct OptionalParamResend {
  json::Value body;   // the final body as sent
  UpstreamSend send;  // everything but the body bytes
};

// Kept only for a body that has one of the parameters the resend could drop (the attempt asks
// for it on Claude requests converted for a Responses provider).
std::optional<OptionalParamResend> prepare_optional_param_resend(const json::Value& body,
                                                                 const UpstreamSend& send);

// For a 400 or 422 answer: the answer's error names a parameter of the kept body, which is sent
// again without it (the second answer is the result); otherwise the answer's UpstreamError is the
// failure. Other statuses come back unchanged.
awaitable<ProxyResult<UpstreamResponse>> resend_without_rejected_parameter(
    const RequestForwarder& forwarder, std::string_view adapter_name, UpstreamResponse response,
    std::optional<OptionalParamResend> resend);

}  // namespace tallowby::proxy::forwarder
