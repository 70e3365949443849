#pragma once
// The one resend of an attempt whose upstream rejected an optional sampling parameter
// (`temperature` or `top_p`) with a 400 or 422: the request is kept before the send, and when the
// answer names a parameter the kept body has, it is sent once more without that parameter.

#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "proxy/forwarder/send.hpp"

namespace tallowby::proxy::forwarder {

struct OptionalParamResend {
  UpstreamSend send;  // the request as first sent, its body the text before any compression
};

// The request kept for the resend (all but the tool's kept bytes); none for a send without a
// body. The caller asks only for a body that may hold one of the parameters (the attempt does so
// for Claude requests converted for a Responses provider).
std::optional<OptionalParamResend> prepare_optional_param_resend(const UpstreamSend& send);

// The compact text of a JSON object without its member `name`, byte for byte what dump_compact
// writes of the tree after json::remove_member (the last member's text moves into the gap, the
// others keep their places and their bytes). None when the text is no object or has no member
// of that name.
std::optional<std::string> object_text_without_member(std::string_view object_text,
                                                      std::string_view name);

// For a 400 or 422 answer: the answer's error names a parameter of the kept body, which is sent
// again without it (the second answer is the result); otherwise the answer's UpstreamError is the
// failure. Other statuses come back unchanged.
awaitable<ProxyResult<UpstreamResponse>> resend_without_rejected_parameter(
    const RequestForwarder& forwarder, std::string_view adapter_name, UpstreamResponse response,
    std::optional<OptionalParamResend> resend);

}  // namespace tallowby::proxy::forwarder
