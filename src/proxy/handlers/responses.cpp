#include "proxy/handlers/responses.hpp"

#include <vector>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "mode/codex_readers.hpp"
#include "models/provider_auth.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/codex_chat_tools.hpp"
#include "proxy/final_answer.hpp"
#include "proxy/handlers/codex_common.hpp"
#include "proxy/handlers/codex_streams.hpp"
#include "proxy/handlers/converted.hpp"
#include "proxy/handlers/json_utils.hpp"
#include "proxy/handlers/messages.hpp"
#include "proxy/handlers/responses_repairs.hpp"
#include "proxy/handlers/responses_roads.hpp"
#include "proxy/handlers/stack_route.hpp"
#include "proxy/rewriters/codex_compaction.hpp"
#include "proxy/rewriters/xai_sanitize.hpp"

namespace tallowby::proxy::handlers {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::handlers";

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace responses_handler_detail {

// The repairs the Responses-upstream roads make to the upstream's event stream for Codex.
enum class StreamRepair : std::uint8_t { CopilotItemIds, Compaction, LateArguments, Compatibility };

}  // namespace responses_handler_detail

namespace {

using responses_handler_detail::StreamRepair;
ByteStream repair_stream(ByteStream upstream, StreamRepair repair,
                         const CompatibilityRewrite* compat) {
  switch (repair) {
    case StreamRepair::CopilotItemIds:
      return copilot_responses_stream(std::move(upstream));
    case StreamRepair::LateArguments:
      return late_arguments_stream(std::move(upstream));
    case StreamRepair::Compatibility:
      return compat != nullptr ? compatibility_stream(std::move(upstream), *compat) : upstream;
    case StreamRepair::Compaction:
      return compaction_event_stream(std::move(upstream));
  }
  return upstream;
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace responses_handler_detail {

struct Road {
  const ResponseContext& ctx;
  const ResponseServices& services;
  ConnectionGuard guard;
};

}  // namespace responses_handler_detail

namespace {

using responses_handler_detail::Road;

// The upstream's event stream, repaired, through the monitor with the Responses usage collector.
ClientResponse streamed_answer(UpstreamResponse response, Road road,
                               const std::vector<StreamRepair>& repairs,
                               const CompatibilityRewrite* compat = nullptr) {
  MonitorConfig cfg = answer_monitor_config(road.ctx, road.services);
  cfg.guard = std::move(road.guard);
  cfg.hook = std::move(response.completion_hook);
  cfg.collector = start_stream_usage_collector(road.ctx, road.services, response.status,
                                               usage::kResponsesUsage, &kResponsesStreamRecorder);
  ClientResponse out;
  out.status = response.status;
  out.headers = upstream_response_head(response.headers);
  if (repairs.empty()) {
    out.body = monitor_sse_body(std::move(response.body), std::move(cfg));
    return out;
  }
  ByteStream stream = upstream_body_stream(std::move(response.body));
  for (StreamRepair r : repairs) {
    stream = repair_stream(std::move(stream), r, compat);
  }
  out.body = monitor_sse_stream(std::move(stream), std::move(cfg));
  return out;
}

// Not a coroutine: the answer goes to the response processor without a frame of its own, and
// the caller's co_await builds no temporary (both are taken by reference).
awaitable<ProxyResult<ClientResponse>> pass_through(UpstreamResponse&& response, Road& road,
                                                    bool stream) {
  return process_upstream_response(std::move(response), road.ctx, road.services,
                                   usage::kResponsesUsage, std::move(road.guard), stream);
}

// The compaction-turn and late-arguments roads repair an event stream; anything else passes
// through.
bool passes_unrepaired(const UpstreamResponse& response) {
  return !is_2xx(response.status) || !is_event_stream(response.headers);
}

// The usage row of one Responses JSON answer, written in the background.
void record_json_usage(const Road& road, const json::Value& answer, std::uint16_t status) {
  record_responses_json_usage(road.ctx, road.services, answer, status);
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace responses_handler_detail {

struct CompatibleRoad {
  bool rewrite = false;  // the provider speaks the Responses wire itself
  bool grok = false;
  bool late_arguments_first = false;
  bool copilot_item_ids = false;  // a Copilot sign-in provider serving Codex
  const NamespaceToolMap* namespaces = nullptr;
};

}  // namespace responses_handler_detail

namespace {

using responses_handler_detail::CompatibleRoad;

awaitable<ProxyResult<ClientResponse>> compatible_road(UpstreamResponse response, Road road,
                                                       const CompatibleRoad& how) {
  if (!is_2xx(response.status)) {
    co_return co_await pass_through(std::move(response), road, false);
  }
  if (is_event_stream(response.headers)) {
    std::vector<StreamRepair> repairs;
    if (how.copilot_item_ids) {
      repairs.push_back(StreamRepair::CopilotItemIds);
    }
    if (how.late_arguments_first) {
      repairs.push_back(StreamRepair::LateArguments);
    }
    repairs.push_back(StreamRepair::Compatibility);
    CompatibilityRewrite compat;
    compat.xai = how.rewrite;
    if (how.rewrite && how.namespaces != nullptr) {
      compat.names = *how.namespaces;
    }
    if (how.grok) {
      compat.annotations = [](json::Value& event) { return add_missing_annotations(event); };
    }
    co_return streamed_answer(std::move(response), std::move(road), repairs, &compat);
  }
  std::optional<ResponseCompletionHook> hook = std::move(response.completion_hook);
  CO_TRY_ASSIGN(CompleteResponse complete,
                co_await read_whole_answer(std::move(response), road.ctx, road.services));
  CO_TRY_ASSIGN(std::shared_ptr<void> tree_share,
                reserve_parsed_body(road.services.budget, complete.body.size()));
  auto parsed = json::parse(complete.body);
  if (hook && parsed && is_final_answer_response(*parsed)) {
    co_await (*hook)();
  }
  std::string body;
  if (!parsed) {
    body = std::move(complete.body);
  } else {
    // The text is not read again: a long answer is not held beside its tree and its new text.
    std::string().swap(complete.body);
    json::Value& answer = *parsed;
    if (how.rewrite) {
      if (how.namespaces != nullptr && !how.namespaces->empty()) {
        rewriters::restore_namespaced_calls(answer, *how.namespaces);
      }
      rewriters::normalize_function_call_arguments(answer);
    }
    if (how.grok) {
      add_missing_annotations(answer);
    }
    record_json_usage(road, answer, complete.status);
    body = json::dump_compact(answer);
  }
  ClientResponse out = json_answer(complete.status, complete.headers, std::move(body));
  out.hold = std::move(complete.reservation);
  co_return out;
}

// The stream's repairs: Copilot's item ids first when they are repaired, then `repair`.
std::vector<StreamRepair> repairs_with(bool copilot_item_ids, StreamRepair repair) {
  std::vector<StreamRepair> out;
  if (copilot_item_ids) {
    out.push_back(StreamRepair::CopilotItemIds);
  }
  out.push_back(repair);
  return out;
}

}  // namespace

NamespaceToolMap build_namespace_tool_map(const json::Value& body) {
  NamespaceToolMap map;
  const json::Value* tools = json::find_array(body, "tools");
  if (tools == nullptr || !tools->is_array()) {
    return map;
  }
  for (const auto& tool : *tools) {
    const std::string* type = json::find_string(tool, "type");
    const std::string* ns = json::find_string(tool, "name");
    if (type == nullptr || *type != "namespace" || ns == nullptr) {
      continue;
    }
    const std::string_view ns_name = core::trim_white_space(*ns);
    if (ns_name.empty()) {
      continue;
    }
    const json::Value* children = json::find_member(tool, "tools");
    if (children == nullptr) {
      children = json::find_member(tool, "children");
    }
    if (children == nullptr || !children->is_array()) {
      continue;
    }
    for (const auto& child : *children) {
      const std::string* ctype = json::find_string(child, "type");
      const std::string* cname = json::find_string(child, "name");
      if (ctype == nullptr || *ctype != "function" || cname == nullptr) {
        continue;
      }
      const std::string_view name = core::trim_white_space(*cname);
      if (name.empty()) {
        continue;
      }
      // A later tool with the same flat name wins.
      map.insert_or_assign(converters::namespaced_tool_name(ns_name, name),
                           std::pair{std::string(ns_name), std::string(name)});
    }
  }
  return map;
}

awaitable<ProxyResult<ClientResponse>> handle_responses(const ProxyState& state, ProxyRequest req,
                                                        ResponsesInstance instance) {
  CO_TRY_ASSIGN(ParsedCodexRequest parsed,
                parse_codex_request(state, req, ProxyErrorKind::InternalError));
  const RoutedTool tool{instance.tag, instance.app_id, instance.app};
  RequestRouting routing = route_request_now(state, tool, parsed.body, req.headers);
  if (!routing.done()) {
    co_await finish_request_routing(state, tool, parsed.body, req.headers, routing);
  }
  if (routing.step->finished) {
    co_return std::move(*routing.step->finished);
  }
  CO_TRY_ASSIGN(RequestContext ctx, std::move(*routing.context));
  const std::string endpoint =
      endpoint_with_query(instance.compact ? "/responses/compact" : "/responses", req.target);
  const bool stream = stream_requested(parsed.body);
  converters::ToolContext tools = converters::build_tool_context(parsed.body);
  const bool compaction_turn =
      !instance.compact && rewriters::input_has_compaction_trigger(parsed.body);
  const NamespaceToolMap namespaces = build_namespace_tool_map(parsed.body);
  std::shared_ptr<void> tree_share = std::move(parsed.tree_share);
  CO_TRY_ASSIGN(CodexForward forwarded, co_await forward_codex_request(state, ctx, req, endpoint,
                                                                       std::move(parsed), stream));
  tree_share.reset();
  if (forwarded.finished) {
    co_return std::move(*forwarded.finished);
  }
  forwarder::ForwardResult& result = *forwarded.result;
  const ResponseContext rctx = response_context(ctx);
  const ResponseServices services = response_services(state);
  Road road{rctx, services, std::move(result.guard)};
  UpstreamResponse& response = result.response;

  switch (result.route_kind) {
    case forwarder::ResponsesRouteKind::Chat: {
      // Built as a named value: a temporary inside the co_await is destroyed twice by GCC 12.
      ChatRoadRequest chat{
          std::move(tools), state->codex_chat_history,
          ctx.session_id_client_provided ? std::optional(ctx.session_id) : std::nullopt};
      co_return co_await responses_chat_road(std::move(response), rctx, services,
                                             std::move(road.guard), stream, std::move(chat));
    }
    case forwarder::ResponsesRouteKind::Anthropic:
      co_return co_await responses_anthropic_road(std::move(response), rctx, services,
                                                  std::move(road.guard), stream, tools);
    default:
      break;
  }
  const bool official = mode::uses_codex_official_auth(*ctx.provider);
  const bool codex = ctx.app == models::AppType::Codex;
  // A Copilot sign-in card's stream names one item by several ids: the first one is kept.
  const bool copilot_item_ids =
      codex && models::provider_auth_kind(*ctx.provider) == models::ProviderAuthKind::GithubCopilot;
  if (compaction_turn && codex && !official) {
    if (passes_unrepaired(response)) {
      co_return co_await pass_through(std::move(response), road, false);
    }
    co_return streamed_answer(std::move(response), std::move(road),
                              repairs_with(copilot_item_ids, StreamRepair::Compaction));
  }
  const std::string model = ctx.upstream_model.value_or(ctx.request_model);
  const bool responses_wire = mode::codex_provider_uses_responses_wire(*ctx.provider, model);
  if (responses_wire || ctx.app == models::AppType::GrokBuild) {
    CompatibleRoad how;
    how.rewrite = responses_wire;
    how.grok = ctx.app == models::AppType::GrokBuild;
    how.late_arguments_first =
        (codex && models::provider_auth_kind_with_copilot_url(*ctx.provider) ==
                      models::ProviderAuthKind::GithubCopilot) ||
        (!responses_wire && !official);
    how.copilot_item_ids = copilot_item_ids;
    how.namespaces = &namespaces;
    co_return co_await compatible_road(std::move(response), std::move(road), how);
  }
  if (official) {
    co_return co_await pass_through(std::move(response), road, stream);
  }
  TLOG_DEBUG(kTarget, "[{}] Responses 上游走补参数流式修复: provider={}", ctx.tag,
             ctx.provider->id);
  if (passes_unrepaired(response)) {
    co_return co_await pass_through(std::move(response), road, stream);
  }
  co_return streamed_answer(std::move(response), std::move(road),
                            repairs_with(copilot_item_ids, StreamRepair::LateArguments));
}

}  // namespace tallowby::proxy::handlers
