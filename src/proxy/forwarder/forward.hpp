#pragma once
// The forwarding entry: counts the request in the proxy status, tries the candidate providers in
// order (one upstream attempt each; the breakers and the rectifier retries come with failover),
// keeps the status record and the active target up to date, and ends with the first acceptable
// upstream answer or one error. Called by the request handlers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "models/app_type.hpp"
#include "models/copilot_optimizer.hpp"
#include "models/provider.hpp"
#include "models/rewrite_settings.hpp"
#include "proxy/error.hpp"
#include "proxy/forwarder/endpoint.hpp"
#include "proxy/forwarder/kept_bytes.hpp"
#include "proxy/handler_context.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::forwarder {

// The model of the last body sent upstream; shared between the attempt and the handler.
struct UpstreamModelCell {
  std::mutex mu;  // guards value
  std::optional<std::string> value;
  void set(std::optional<std::string> v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mu);
    return value;
  }
};

struct RequestForwarder {
  ProxyState state;
  std::string app_id;
  models::AppType app{};
  std::string current_provider_id;
  std::string session_id;
  bool session_id_client_provided = false;
  // Seconds; 0 means none (the processor's ceilings still apply).
  std::uint64_t non_streaming_timeout = 0;
  std::uint64_t streaming_first_byte_timeout = 0;
  std::uint64_t streaming_idle_timeout = 0;
  std::uint64_t max_attempts = 1;
  bool stacked = false;
  // A Codex request moved to another provider takes that provider's configured model.
  bool codex_failover_mapping = false;
  bool auto_failover = false;
  std::uint64_t routing_version = 0;
  models::RectifierConfig rectifier;
  models::OptimizerConfig optimizer;
  models::CopilotOptimizerConfig copilot_optimizer;
  models::PrivacyFilterConfig privacy_filter;
  std::chrono::steady_clock::time_point started_at;
  // The tool's header names as written on its connection; the raw send keeps their case.
  std::shared_ptr<const raw_client::OriginalHeaderCases> tool_header_cases;
  // The size of the tool's request body: the upstream body, mostly the same members in another
  // order, is written into room of about that size instead of a buffer grown by doubling.
  std::size_t client_body_bytes = 0;
  std::shared_ptr<UpstreamModelCell> last_upstream_model = std::make_shared<UpstreamModelCell>();
};

// Time-outs and retries apply only while the app's automatic failover is on.
RequestForwarder create_forwarder(const RequestContext& ctx, const ProxyState& state);

// How a Codex Responses request reached its upstream: unchanged to a Responses upstream, or
// converted to Chat Completions or Anthropic Messages; the handler converts the answer back.
enum class ResponsesRouteKind : std::uint8_t { Native = 0, Chat = 1, Anthropic = 2, Other = 3 };

struct ForwardResult {
  UpstreamResponse response;
  // The answering provider's place in the providers the loop was given (a record of two
  // kilobytes, which would otherwise be copied into every frame the result passes).
  std::size_t provider_index = 0;
  std::optional<std::string> api_format;
  std::optional<std::string> upstream_model;
  // Lowers the active-connection count when dropped; absent for a stacked forwarder.
  std::shared_ptr<void> guard;
  ResponsesRouteKind route_kind = ResponsesRouteKind::Other;
};

struct ForwardError {
  // The place of the provider the error came from, when one was tried.
  std::optional<std::size_t> provider_index;
  ProxyError error;
  std::optional<std::string> last_upstream_model;
};

awaitable<std::expected<ForwardResult, ForwardError>> forward_request(
    const RequestForwarder& forwarder, std::string_view method, std::string_view endpoint,
    RequestEnvelope body, const HeaderList& headers,
    const ProviderChain& providers);

// A GitHub Copilot upstream: the provider's sign-in kind, or (not for Codex) a base URL on the
// Copilot API domain.
bool is_copilot_upstream(models::AppType app, const models::Provider& provider,
                         std::string_view base_url);

// True when the error goes back to the client at once instead of failing over.
bool is_terminal_error(const ProxyError& e, const models::Provider& provider);

// One upstream attempt (below the loop): builds the provider's request, refuses a loop into the
// proxy itself, sends it and turns a non-2xx answer into UpstreamError.
struct AttemptSuccess {
  UpstreamResponse response;
  std::optional<std::string> api_format;
  std::optional<std::string> upstream_model;
  ResponsesRouteKind route_kind = ResponsesRouteKind::Other;
};
// The tool's request text a body was parsed from and nothing but its model has changed since,
// offered to the first attempt: a Chat Completions body may be written from it. `owner`, when
// set, holds the text and is emptied as soon as the attempt is done with it. With `head_only`
// the body given with it is the text's head (RequestEnvelope), made whole before the text goes.
struct ClientText {
  std::string_view text;
  std::string* owner = nullptr;
  bool head_only = false;
  // The intake's document of the text, when it has one; let go of with the head.
  std::shared_ptr<const ReadText> read;
  // The body whole again, when it is a head.
  ProxyResult<void> make_whole(json::Value& body) {
    if (!head_only) {
      return {};
    }
    head_only = false;
    if (read != nullptr && read->reads(text)) {
      body = whole_request_from(read->doc.root(), std::move(body));
      read.reset();
      return {};
    }
    read.reset();
    auto whole = whole_request(text, std::move(body));
    if (!whole) {
      return std::unexpected(std::move(whole.error()));
    }
    body = std::move(*whole);
    return {};
  }
  void release() {
    text = {};
    read.reset();
    if (owner != nullptr) {
      std::string().swap(*owner);
      owner = nullptr;
    }
  }
};
// `kept`: the tool's bytes the loop keeps, shared with this attempt's body as it leaves.
// `needs_fresh_route`: set when a Copilot Auto route answered 401 and was dropped.
awaitable<ProxyResult<AttemptSuccess>> upstream_attempt(const RequestForwarder& forwarder,
                                                        std::string_view method,
                                                        std::string_view endpoint,
                                                        const models::Provider& provider,
                                                        const HeaderList& headers, json::Value body,
                                                        KeptBytes* kept = nullptr,
                                                        bool* needs_fresh_route = nullptr,
                                                        ClientText client = {});

struct RetryMaterial;
// One upstream attempt and, when its Copilot Auto route answered 401, one more with a fresh
// route. `material`: the client's kept bytes, the body the second try is rebuilt from (the
// ordinary attempt of a provider); without them (a rectifier's repaired clone) the body of a
// Copilot upstream is copied before the first try.
awaitable<ProxyResult<AttemptSuccess>> attempt_with_auto_retry(
    const RequestForwarder& f, std::string_view method, std::string_view endpoint,
    const models::Provider& p, const HeaderList& headers, json::Value body,
    KeptBytes* kept = nullptr, const RetryMaterial* material = nullptr, ClientText client = {});

}  // namespace tallowby::proxy::forwarder
