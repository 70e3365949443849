#pragma once
// Pure decisions over the start of an upstream answer: whether a 2xx body is really an error
// (Anthropic envelopes, failed Responses bodies), how a streamed Responses answer's first events
// are judged while they are held back, whether a 400/422 answer rejects an optional sampling
// parameter, and when every choice of a Chat chunk has stopped. The response check and the
// attempt read the bodies and hold the events; these functions only judge them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "proxy/error.hpp"

namespace tallowby::proxy::forwarder {

struct StreamContinue {};
struct StreamCommit {};
using StreamStartVerdict = std::variant<StreamContinue, StreamCommit, ProxyError>;

std::optional<std::string> anthropic_error_envelope_detail(std::string_view body);
std::optional<std::string> responses_failure_detail(std::string_view body);
std::optional<ProxyError> responses_opaque_state_failure(std::string_view body);
StreamStartVerdict check_responses_pending_text(std::string_view text);
// `sent_body` is the request body that went upstream (null when none).
StreamStartVerdict classify_stream_start_event(std::string_view block,
                                               const json::Value& sent_body);
StreamStartVerdict classify_responses_priming_event(std::string_view block);
// "temperature" or "top_p" when a 400/422 answer says that parameter is not accepted.
std::optional<std::string> rejected_optional_parameter(std::uint16_t status, std::string_view body);
bool all_choices_stopped(const json::Value& choices);

// An error about another vendor's opaque state in the request that was sent, as the 400 the
// rectifier understands; none for any other error.
std::optional<ProxyError> opaque_state_error_body(const json::Value& error,
                                                  const json::Value& sent_body);

}  // namespace tallowby::proxy::forwarder
