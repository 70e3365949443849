#pragma once
// Small operations of one upstream attempt: the media fallback before sending, the model sent
// upstream, two provider settings, the error texts of the attempt's own failures, dropping an
// optional parameter for the one resend without it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "models/copilot_optimizer.hpp"
#include "models/provider.hpp"
#include "models/provider_meta.hpp"
#include "models/rewrite_settings.hpp"
#include "proxy/error.hpp"

namespace tallowby::proxy::forwarder {

struct UpstreamModelCell;
struct RequestForwarder;

// With the privacy filter on: masks the body's personal data and secrets in the interface
// language and logs the count with the body's label ("client", "override", "upstream",
// "copilot"). Answers the number of replacements.
std::size_t apply_privacy_filter(const RequestForwarder& f, json::Value& body,
                                 std::string_view label);
// The Copilot body rewrites (orphan tool results always, tool-result merging when the optimiser
// says so); a changed body passes the privacy filter again ("copilot"), since text may have
// moved out of tool results.
json::Value filter_copilot_body(const RequestForwarder& f,
                                const models::CopilotOptimizerConfig& optimizer, json::Value body);
// A copy of the provider's body override, filtered like the request it is merged into.
std::optional<json::Value> filter_override_body(const RequestForwarder& f,
                                                const std::optional<json::Value>& override_body);

// With the media fallback on: replaces the media the provider's model is known not to take
// ("[Unsupported Media]" for files, "[Unsupported Image]" for images) and logs the count.
std::size_t replace_unsupported_media(const models::RectifierConfig& rectifier, json::Value& body,
                                      const models::Provider& provider);

// The slot takes the body's non-empty "model" text, or is cleared.
void set_upstream_model(UpstreamModelCell& cell, const json::Value& body);
std::optional<std::string> read_upstream_model(UpstreamModelCell& cell);

// `codexCopilotApiFormat`: 1 "openai_responses", 2 "openai_chat", 0 otherwise.
std::uint8_t codex_copilot_api_format(const std::optional<models::ProviderMeta>& meta);
// xAI sign-in providers and GitHub Copilot providers (by kind or by base URL).
bool uses_injected_account(const models::Provider& provider);

ProxyError missing_codex_app_handle();
ProxyError missing_codex_bearer();
ProxyError codex_session_check_failed(std::string_view display);
ProxyError optional_retry_serialize_failed(std::string_view what);
ProxyError request_serialize_failed(std::string_view what);

// Removes the member from an object body; its name when it was there.
std::optional<std::string> remove_body_member(std::string_view name, json::Value& body);

}  // namespace tallowby::proxy::forwarder
