#include "proxy/handlers/messages.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/json_doc.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/runtime.hpp"
#include "models/provider_auth.hpp"
#include "proxy/error_response.hpp"
#include "proxy/forwarder/claude_conversion.hpp"
#include "proxy/handlers/converted.hpp"
#include "proxy/handlers/intake.hpp"
#include "proxy/handlers/stack_route.hpp"
#include "proxy/providers/adapter.hpp"
#include "proxy/usage/logger.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kMessagesLog = "tallowby_lib::proxy::handlers";

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace messages_handler_detail {

// A request read for routing without the members kHeadLeavesOut names, with what the handler
// and the forwarder's first check read of those.
struct RequestHead {
  json::Value members;
  bool classifier_loop = false;
  WebSearchPolicy web_search;
  // The document it was read from, which the Chat text road writes its body from.
  std::shared_ptr<const forwarder::ReadText> read;
};

}  // namespace messages_handler_detail

namespace {

using messages_handler_detail::RequestHead;

// None when the text is no JSON object; the tree is then read as before (and its error told).
// Its strings are held unescaped (not kept as read, Document::LongStringsAsRead): the head is
// read before the provider is known, and the roads that make the tree of the document (every
// format without a text road) would unescape each long text again, which costs more than the
// read saves.
std::optional<RequestHead> read_request_head(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc || !doc->root().is_object()) {
    return std::nullopt;
  }
  const json::Node& root = doc->root();
  RequestHead head;
  head.members = json::Value::object();
  for (const json::NodeMember& m : root.members()) {
    if (std::ranges::find(forwarder::kHeadLeavesOut, m.key) ==
        std::end(forwarder::kHeadLeavesOut)) {
      head.members[std::string(m.key)] = json::to_value(m.value);
    }
  }
  head.classifier_loop = classifier_loop_detected(root);
  head.web_search = document_web_search_policy(root);
  head.read = std::make_shared<const forwarder::ReadText>(std::move(*doc), text);
  return head;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

ResponseServices response_services(const ProxyState& state) {
  ResponseServices s;
  s.db = &state->db;
  // `mu` also guards the status and the active targets, which every request touches, so a busy
  // lock says nothing about the listen settings: counting it as "on" would write rows while
  // logging is off. Every holder keeps it for a few assignments and never across a suspension,
  // so the flag is read under it; a settings write under way gives the value it writes.
  s.usage_logging_enabled = [state]() -> std::optional<bool> {
    std::lock_guard lock(state->mu);
    return state->listen.enable_logging;
  };
  s.budget = state->budget;
  s.usage_writer = state->usage_writer;
  if (state->rt != nullptr) {
    s.spawn = [rt = state->rt](awaitable<void> task) { rt->spawn(std::move(task)); };
  }
  return s;
}

awaitable<void> log_failed_request(const ProxyState& state, const RequestContext& ctx,
                                   const ProxyError& error, bool streaming) {
  usage::FailedRequest row;
  row.request_id = random_uuid_v4();
  row.provider_id = ctx.provider->id;
  row.app_type = ctx.app_id;
  row.request_model = ctx.request_model;
  row.model = ctx.upstream_model.value_or(ctx.request_model);
  row.session_id = ctx.session_id;
  row.status_code = proxy_error_status(error);
  row.error_message = proxy_error_user_message(error);
  row.latency_ms = elapsed_ms(ctx.started_at);
  row.is_streaming = streaming;
  database::Database db = state->db;
  auto write = runtime::erased_job([db, row] { return usage::log_failed_request(db, row); });
  auto written = co_await runtime::blocking(std::move(write));
  if (!written) {
    TLOG_WARN(kMessagesLog, "记录失败请求日志失败: usage 记录任务失败: {}", written.error().display());
  } else if (!*written) {
    TLOG_WARN(kMessagesLog, "记录失败请求日志失败: {}", written->error().display());
  }
}

ResponseContext response_context(const RequestContext& ctx) {
  ResponseContext rctx;
  rctx.provider_id = ctx.provider->id;
  rctx.app_id = ctx.app_id;
  rctx.request_model = ctx.request_model;
  rctx.session_id = ctx.session_key.value_or(ctx.session_id);
  rctx.upstream_model = ctx.upstream_model;
  rctx.started_at = ctx.started_at;
  rctx.log_tag = ctx.tag;
  rctx.auto_failover_enabled = ctx.config.auto_failover_enabled;
  rctx.streaming_first_byte_timeout = ctx.config.streaming_first_byte_timeout;
  rctx.streaming_idle_timeout = ctx.config.streaming_idle_timeout;
  rctx.non_streaming_timeout = ctx.config.non_streaming_timeout;
  rctx.cost_multiplier = models::cost_multiplier(*ctx.provider);
  return rctx;
}

awaitable<ProxyResult<forwarder::ForwardResult>> forward_logged(
    const ProxyState& state, RequestContext& ctx, const ProxyRequest& req,
    std::string_view endpoint, json::Value body, std::string raw, bool stream,
    std::optional<bool> head_classifier_loop, std::shared_ptr<const forwarder::ReadText> read) {
  forwarder::RequestForwarder fwd = forwarder::create_forwarder(ctx, state);
  fwd.tool_header_cases = req.header_cases;
  fwd.client_body_bytes = raw.size();
  auto envelope = forwarder::extract_request_model(std::move(body), std::move(raw));
  if (head_classifier_loop) {
    envelope.head_only = true;
    envelope.classifier_loop = *head_classifier_loop;
    envelope.read = std::move(read);
  }
  auto forwarded = co_await forwarder::forward_request(
      fwd, req.method, endpoint, std::move(envelope), req.headers, ctx.providers);
  if (!forwarded) {
    if (forwarded.error().last_upstream_model) {
      ctx.upstream_model = forwarded.error().last_upstream_model;
    }
    co_await log_failed_request(state, ctx, forwarded.error().error, stream);
    co_return std::unexpected(std::move(forwarded.error().error));
  }
  ctx.provider = ctx.providers.refs()[forwarded->provider_index];
  if (forwarded->upstream_model) {
    ctx.upstream_model = forwarded->upstream_model;
  }
  co_return std::move(*forwarded);
}

awaitable<ProxyResult<ClientResponse>> handle_messages(const ProxyState& state, ProxyRequest req,
                                                       MessagesInstance instance) {
  // The parsed body (and the forwarder's conversion of it) is held beside the bytes.
  CO_TRY_ASSIGN(std::shared_ptr<void> tree_share,
                reserve_parsed_body(state->budget, req.body.size()));
  // A Claude Code request is routed on its head; the tree of its conversation is built only
  // when a step needs it (the Chat road writes its body from the text instead).
  std::optional<RequestHead> head;
  if (instance.app == models::AppType::Claude) {
    head = read_request_head(req.body);
  }
  json::Value body;
  if (head) {
    body = std::move(head->members);
  } else {
    auto parsed = json::parse(req.body);
    if (!parsed) {
      co_return std::unexpected(
          ProxyError::internal("Failed to parse request body: " + parsed.error().display()));
    }
    body = std::move(*parsed);
  }
  const RoutedTool tool{instance.tag, instance.app_id, instance.app};
  RequestRouting routing = route_request_now(state, tool, body, req.headers);
  if (!routing.done()) {
    co_await finish_request_routing(state, tool, body, req.headers, routing);
  }
  if (routing.step->finished) {
    co_return std::move(*routing.step->finished);
  }
  if (!*routing.context) {
    co_return std::unexpected(std::move(routing.context->error()));
  }
  // Used where the routing built it.
  RequestContext& ctx = **routing.context;

  std::string endpoint = req.path.empty() ? "/" : req.path;
  if (!instance.path_prefix.empty() && endpoint.starts_with(instance.path_prefix)) {
    endpoint.erase(0, instance.path_prefix.size());
  }
  bool stream = false;
  if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) {
    stream = it->get<bool>();
  }
  WebSearchPolicy search = head ? std::move(head->web_search) : web_search_policy(body);
  // Only Gemini answers need the client's tool schemas (for argument repair). The first
  // provider's format is worked out once; the rest of the chain is asked only about the others.
  const std::string first_format = providers::claude_provider_api_format(*ctx.provider);
  const models::Provider* first = &*ctx.provider;
  std::shared_ptr<const ToolSchemaIndex> tool_schemas;
  const bool gemini_chain =
      first_format == "gemini_native" ||
      std::ranges::any_of(ctx.providers.refs(), [first](const ProviderChain::Ref& p) {
        return &*p != first && providers::claude_provider_api_format(*p) == "gemini_native";
      });
  if (gemini_chain) {
    tool_schemas = std::make_shared<const ToolSchemaIndex>(
        head ? collect_tool_schemas(head->read->doc.root()) : collect_tool_schemas(body));
  }
  // Only a first provider whose format's text road takes heads may take it; for any other the
  // tree is made from the document at once (the attempt would read it whole anyway).
  if (head && !forwarder::text_road_takes_heads(first_format)) {
    body = forwarder::whole_request_from(head->read->doc.root(), std::move(body));
    head.reset();
  }
  const std::optional<bool> head_classifier_loop =
      head ? std::optional<bool>(head->classifier_loop) : std::nullopt;
  std::shared_ptr<const forwarder::ReadText> read = head ? std::move(head->read) : nullptr;
  head.reset();
  ProxyResult<forwarder::ForwardResult> forwarded =
      co_await forward_logged(state, ctx, req, endpoint, std::move(body), std::move(req.body),
                              stream, head_classifier_loop, std::move(read));
  if (!forwarded) {
    co_return std::unexpected(std::move(forwarded.error()));
  }
  forwarder::ForwardResult& result = *forwarded;
  tree_share.reset();
  const providers::ProviderAdapter* adapter = providers::get_adapter(ctx.app);
  if (adapter == nullptr) {
    co_return std::unexpected(
        ProxyError::config(fmt::format("{} does not support proxy routing", ctx.app_id)));
  }
  const std::string api_format =
      result.api_format ? *result.api_format : providers::claude_provider_api_format(*ctx.provider);
  const bool convert = result.api_format ? providers::is_converted_api_format(api_format)
                                         : adapter->needs_conversion(*ctx.provider);

  const ResponseContext rctx = response_context(ctx);
  if (convert) {
    ConvertedRequest converted{
        api_format, stream,
        models::provider_auth_kind(*ctx.provider) == models::ProviderAuthKind::CodexOauth,
        std::move(search)};
    converted.gemini_shadow = state->gemini_shadow;
    if (ctx.session_id_client_provided) {
      converted.gemini_session = ctx.session_id;
    }
    converted.tool_schemas = std::move(tool_schemas);
    co_return co_await respond_converted(std::move(result.response), rctx, response_services(state),
                                         std::move(converted), std::move(result.guard));
  }
  const ResponseServices services = response_services(state);
  if (auto now = upstream_response_now(result.response, rctx, services, usage::kAnthropicUsage,
                                       result.guard, stream)) {
    co_return std::move(*now);
  }
  co_return co_await process_upstream_response(std::move(result.response), rctx, services,
                                               usage::kAnthropicUsage, std::move(result.guard),
                                               stream);
}

ClientResponse health_check(const HeaderList& headers) {
  json::Value body = json::Value::object();
  body["status"] = "healthy";
  body["timestamp"] =
      core::format_rfc3339_utc(std::chrono::system_clock::now(), core::UtcSuffix::PlusZero);
  ClientResponse r = json_response(200, json::dump_compact(body));
  if (auto probe = header_value(headers, "x-tallowby-loopback-probe")) {
    r.headers.push_back({"x-tallowby-loopback-probe", std::string(*probe)});
  }
  return r;
}

ClientResponse get_status(const ProxyState& state) {
  ProxyStatus copy;
  {
    std::lock_guard lock(state->mu);
    copy = state->status;
  }
  return json_response(200, json::dump_compact(to_json(copy)));
}

ClientResponse reject_responses_websocket() {
  json::Value inner = json::Value::object();
  inner["type"] = "invalid_request_error";
  inner["code"] = "websocket_not_supported";
  inner["message"] = "Tallowby local routing does not support Responses over WebSocket; use HTTP";
  json::Value body = json::Value::object();
  body["error"] = std::move(inner);
  return json_response(426, json::dump_compact(body));
}

}  // namespace tallowby::proxy::handlers
