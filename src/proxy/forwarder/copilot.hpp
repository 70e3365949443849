#pragma once
// Requests to GitHub Copilot: the Copilot header set fitted to the request (initiator, request
// and interaction ids, sub-agent marking), the endpoint and wire format a catalogue model
// offers, the Codex endpoint choice with its errors, and the attempt's Copilot shaping (request
// classification, live-model resolution, warm-up downgrade, the account's own API endpoint).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "models/app_type.hpp"
#include "models/copilot_optimizer.hpp"
#include "models/provider.hpp"
#include "proxy/copilot_auto_session.hpp"
#include "proxy/error.hpp"
#include "proxy/managed_accounts.hpp"
#include "proxy/providers/copilot_model_map.hpp"
#include "proxy/rewriters/copilot_optimizer.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::forwarder {

struct RequestForwarder;

// What the Copilot headers say of a request.
struct CopilotRequestContext {
  std::optional<std::string> request_id;
  std::optional<std::string> interaction_id;
  std::string_view initiator = "user";
  bool is_subagent = false;
};

// Fits the Copilot header set (`auth_headers`) to the request: "x-initiator" (only with
// `request_classification`), "x-request-id" and "x-agent-task-id", "x-interaction-type" for a
// sub-agent, and "x-interaction-id" appended. An id that cannot be a header value fails.
std::optional<ProxyError> apply_copilot_request_headers(const CopilotRequestContext& context,
                                                        HeaderList& auth_headers,
                                                        bool request_classification);

// The Claude side's wire format for a catalogue model: "anthropic", "openai_responses" or
// "openai_chat".
std::string_view copilot_api_format_for_model(std::string_view vendor,
                                              const std::vector<std::string>& endpoints);
// The endpoint a Claude-side request takes: Messages first for an Anthropic model.
std::optional<providers::CopilotModelEndpoint> copilot_endpoint_for_model(
    std::string_view vendor, const std::vector<std::string>& endpoints);

// The wanted kinds by `codexCopilotApiFormat` code (0 either, 1 Responses, 2 Chat Completions).
std::vector<providers::CopilotEndpointKind> codex_copilot_wanted_kinds(std::uint8_t format_code);
// The Codex request's endpoint from the model's catalogue entry (`entry` null: not in the
// catalogue); the body's model becomes the entry's id.
ProxyResult<providers::CopilotModelEndpoint> resolve_copilot_endpoint_model(
    json::Value& body, const providers::CopilotModel* entry, std::uint8_t format_code);

// How a Copilot failure reads to the failover loop.
enum class CopilotFailure : std::uint8_t { Auth, Network, Config };
ProxyError copilot_capabilities_error(std::string_view model, std::string_view error,
                                      CopilotFailure failure);

// Path tests (the path up to its first "?").
bool is_chat_completions_path(std::string_view path);
bool is_messages_path(std::string_view path);

// The newest user turns as the text Copilot's automatic model choice reads (at most 4,000
// bytes, cut on character boundaries), and whether the request carries an image.
struct PromptSummary {
  std::string text;
  bool has_image = false;
};
PromptSummary summarize_prompt_for_auto_model(const json::Value& body, models::AppType app,
                                              std::string_view path);

// The route Copilot's automatic model choice gave a request: the chosen model, the account's
// endpoint and token, the session token sent as "copilot-session-token", the endpoint the model
// offers for the request's shape, and the session's key in the cache.
struct CopilotAutoRoute {
  std::string selected_model;
  std::string api_endpoint;
  std::string account_id;
  std::string token;
  std::string session_token;
  providers::CopilotModelEndpoint endpoint;
  CopilotAutoSessionKey key;
  // The session as the store handed it out: committed to the store when the answer completes.
  std::optional<CopilotAutoSession> commit;
  // The request's whole time: the send refuses to start after it.
  std::chrono::steady_clock::time_point deadline;
};

// "copilot-fusion-auto", a trailing "[1m]" (any case) ignored.
bool is_copilot_auto_model(std::string_view model);
// The time the route may take: the first-byte time-out for a stream when set, else the
// non-streaming one; zero counts as 600 s.
std::chrono::seconds copilot_auto_timeout(bool streaming, std::uint64_t streaming_first_byte,
                                          std::uint64_t non_streaming);

// What the attempt's Copilot shaping decided.
struct CopilotShaping {
  std::optional<CopilotAutoRoute> auto_route;
  std::optional<CopilotRequestContext> context;
  // A Codex request: the endpoint path chosen for its model (replaces the endpoint mapping).
  std::optional<providers::CopilotModelEndpoint> codex_endpoint;
  // The Claude side's wire format from the model's vendor.
  std::optional<std::string> api_format;
  // The account's own API endpoint, when it differs from the base URL.
  std::optional<std::string> base_url;
};

struct CopilotShapingInput {
  const ManagedAccounts* accounts = nullptr;
  const models::Provider* provider = nullptr;
  const RequestForwarder* forwarder = nullptr;
  const HeaderList* headers = nullptr;
  models::CopilotOptimizerConfig optimizer;
  std::string_view base_url;
  bool copilot_claude = false;
  bool copilot_codex = false;
  bool claude_adapter = false;
  bool full_url = false;
  std::uint8_t codex_format_code = 0;
  // Copilot Auto: the client's endpoint, whether the request streams, the session cache (null:
  // none), the client for the "/auto" request, and the cell asking the loop for a fresh route.
  std::string_view endpoint;
  bool streaming = false;
  CopilotAutoSessionCache* auto_sessions = nullptr;
  HttpClient* client = nullptr;
  bool* needs_fresh_route = nullptr;
};
// Classification, live-model resolution and warm-up downgrade (Claude side), the Codex endpoint
// choice, the dynamic API endpoint and the vendor's wire format. Only the Codex endpoint choice
// fails the request.
awaitable<ProxyResult<CopilotShaping>> shape_copilot_request(const CopilotShapingInput& in,
                                                             json::Value& body);

}  // namespace tallowby::proxy::forwarder
