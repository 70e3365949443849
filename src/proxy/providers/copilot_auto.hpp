#pragma once
// The data side of Copilot's "/auto" exchange: the request body, the check of an answer's
// validity period (the earlier of the session token's own expiry and the answer's `expires_at`
// limits it), the mapping of transport failures onto proxy errors and the removal of
// system-reminder blocks from prompt text. The request itself is `request_copilot_auto_session`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "proxy/copilot_auto_session.hpp"
#include "proxy/error.hpp"

namespace tallowby::proxy {
struct SendError;
}

namespace tallowby::proxy::providers {

// The checked decision: model, session token and its deadline on the monotonic clock.
using CopilotAutoDecision = CopilotAutoSession;

struct CopilotAutoPrompt {
  std::string prompt;
  bool has_image = false;
};
// {"prompt", "has_image"}, compact.
std::string copilot_auto_prompt_json(const CopilotAutoPrompt& prompt);

// The answer's `expires_at` as Unix seconds (none for absent or null), or the message why not.
std::expected<std::optional<std::int64_t>, std::string> parse_copilot_auto_expires_at(
    const json::Value* value);
// The `exp` claim of the session token's middle segment, when it has one.
std::optional<std::uint64_t> copilot_session_token_exp(std::string_view token);

struct CopilotAutoClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic =
      &std::chrono::steady_clock::now;
  std::function<std::int64_t()> unix_seconds;  // empty: the system clock
};
ProxyResult<CopilotAutoDecision> validate_copilot_auto_decision(
    std::string model_id, std::string session_token, const json::Value& expires_at,
    const CopilotAutoClocks& clocks = {});
// The validator the "/auto" request takes: the check above over a read answer.
CopilotAutoValidator copilot_auto_validator(CopilotAutoClocks clocks = {});

// Time-out: "Copilot /auto request timed out: {}"; else "Failed to reach Copilot /auto: {}".
ProxyError map_copilot_auto_send_error(const SendError& error);
// Time-out as above; else the conversion error "Failed to parse Copilot /auto response JSON: {}".
ProxyError map_copilot_auto_read_error(const ProxyError& read_error);

// Appends the text without its "<system-reminder>...</system-reminder>" blocks, trimmed, when
// anything is left.
void strip_system_reminders(std::string_view text, std::vector<std::string>& out);

}  // namespace tallowby::proxy::providers
