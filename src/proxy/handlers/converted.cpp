#include "proxy/handlers/converted.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/json_doc.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/content_encoding.hpp"
#include "proxy/converters/anthropic_to_responses.hpp"
#include "proxy/converters/chat_stream_to_anthropic.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/converters/chat_to_anthropic_doc.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/converters/gemini/gemini_answer.hpp"
#include "proxy/converters/gemini/gemini_answer_doc.hpp"
#include "proxy/converters/responses_to_anthropic.hpp"
#include "proxy/converters/responses_to_anthropic_doc.hpp"
#include "proxy/final_answer.hpp"
#include "proxy/handlers/intake.hpp"
#include "proxy/handlers/push_stream.hpp"
#include "proxy/handlers/sse_aggregate.hpp"

namespace tallowby::proxy::handlers {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kConvertedLog = "tallowby_lib::proxy::handlers";
constexpr std::string_view kConvertTarget = "tallowby_lib::proxy::providers::transform";
constexpr std::size_t kStreamBufferLimit = 64ull * 1024 * 1024;

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string visible_or_none(const HeaderList& headers, std::string_view name) {
  auto v = header_value(headers, name);
  return v && is_visible_header_value(*v) ? std::string(*v) : std::string("<none>");
}

std::string_view body_kind(std::string_view body) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (true) {
    if (body.starts_with(kBom)) {
      body.remove_prefix(kBom.size());
    } else if (const auto n = core::white_space_len_front(body); n > 0) {
      body.remove_prefix(n);
    } else {
      break;
    }
  }
  if (body.empty()) {
    return "empty";
  }
  for (std::string_view p : {"data:", "event:", "id:", "retry:", ":"}) {
    if (body.starts_with(p)) {
      return "sse";
    }
  }
  const std::string head = core::ascii_lower(body.substr(0, 256));
  for (std::string_view p : {"<!doctype html", "<html", "<head", "<body"}) {
    if (head.starts_with(p)) {
      return "html";
    }
  }
  std::size_t i = 0;
  for (std::size_t chars = 0; chars < 4096 && i < body.size(); ++chars) {
    const auto c = core::decode_utf8(body, i);
    if (!c.valid || c.code_point == 0xFFFD ||
        (c.code_point < 0x20 && c.code_point != '\t' && c.code_point != '\n' &&
         c.code_point != '\r') ||
        (c.code_point >= 0x7F && c.code_point <= 0x9F)) {  // DEL and the C1 controls
      return "binary-or-encoded";
    }
    i += c.len;
  }
  if (body.starts_with('{') || body.starts_with('[')) {
    return "json-like";
  }
  return "text";
}

// The Anthropic usage of the upstream answer, for the row of an answer that could not be
// converted.
json::Value usage_summary(const json::Value& upstream, std::string_view api_format) {
  json::Value out = json::Value::object();
  for (std::string_view key : {"id", "model"}) {
    if (const json::Value* v = json::find_member(upstream, key)) {
      out[std::string(key)] = *v;
    }
  }
  if (api_format == "gemini_native") {
    if (const json::Value* meta = json::find_object(upstream, "usageMetadata")) {
      out["usage"] = converters::gemini::gemini_usage_to_anthropic(meta);
    }
  } else if (const json::Value* u = json::find_object(upstream, "usage")) {
    out["usage"] = api_format == "openai_responses" ? converters::responses_usage_to_anthropic(u)
                                                    : converters::anthropic_usage_from_chat(u);
  }
  return out;
}

// The upstream answer as one Anthropic message, by the format it came in.
std::expected<json::Value, std::string> convert_answer(json::Value upstream,
                                                       const ResponseContext& ctx,
                                                       const ConvertedRequest& request) {
  if (request.api_format == "gemini_native") {
    return gemini_answer_to_anthropic(std::move(upstream), ctx, request);
  }
  converters::DropTally dropped;
  if (request.api_format == "openai_responses") {
    auto converted = converters::responses_to_anthropic(
        std::move(upstream), request.web_search.tool_name, request.web_search.max_uses, dropped);
    dropped.warn(converters::kResponsesTransformTarget, "[Responses]");
    return converted;
  }
  auto converted =
      converters::chat_response_to_anthropic(std::move(upstream), std::nullopt, dropped);
  dropped.warn(kConvertTarget, "[Claude/OpenAI]");
  return converted;
}

awaitable<ProxyResult<ClientResponse>> stream_converted(UpstreamResponse response,
                                                        const ResponseContext& ctx,
                                                        const ResponseServices& services,
                                                        const ConvertedRequest& request,
                                                        ConnectionGuard guard) {
  const std::uint16_t status = response.status;
  ByteStream upstream = upstream_body_stream(std::move(response.body));
  std::optional<ResponseCompletionHook> hook = std::move(response.completion_hook);
  if (hook) {
    // The hook runs only when the upstream's own stream ended as a final answer and the
    // converted stream reached its end.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    MonitorConfig inner = answer_monitor_config(ctx, services);
    inner.hook = [seen]() -> awaitable<void> {
      seen->store(true);
      co_return;
    };
    upstream = monitor_sse_stream(std::move(upstream), std::move(inner));
    hook = [seen, wrapped = std::move(*hook)]() -> awaitable<void> {
      if (seen->load()) {
        co_await wrapped();
      }
    };
  }
  std::optional<std::string> model;
  if (is_2xx(status)) {
    model = known_model_name(ctx.app_id, ctx.request_model);
  }
  MonitorConfig cfg = answer_monitor_config(ctx, services);
  // The monitor writes the requested model after the usage collector saw the upstream's.
  cfg.client_model = std::move(model);
  cfg.log_tag = "Claude/OpenRouter";
  cfg.guard = std::move(guard);
  cfg.hook = std::move(hook);
  cfg.collector = start_anthropic_usage_collector(
      ctx, services,
      [ctx, services, status](std::optional<usage::TokenUsage> u,
                              std::optional<std::uint64_t> first_ms,
                              std::optional<std::string> cut) {
        claude_stream_usage_recorder(ctx, services, status, std::move(u), first_ms,
                                     std::move(cut));
      });
  ClientResponse out;
  out.status = 200;
  out.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  ByteStream converted;
  if (request.api_format == "openai_responses") {
    converted = new_responses_to_anthropic_stream(
        std::move(upstream), request.web_search.tool_name, request.web_search.max_uses);
  } else if (request.api_format == "gemini_native") {
    converted = gemini_to_anthropic_byte_stream(std::move(upstream), ctx, request);
  } else {
    // Each layer tells whether its next pull ends it at once, so that the server sends the
    // stream's end with its last events.
    std::function<bool()> chat_ends_next;
    ByteStream chat =
        chat_to_anthropic_byte_stream(std::move(upstream), std::nullopt, &chat_ends_next);
    converted =
        hold_block_stop_events(std::move(chat), std::move(chat_ends_next), &cfg.inner_ends_next);
    // The converter writes only well-formed UTF-8 (the buffer's decoded text, the JSON writer's).
    cfg.inner_utf8 = true;
  }
  out.body = monitor_sse_stream(std::move(converted), std::move(cfg), &out.body_ends_next);
  co_return out;
}

// The upstream answer of the JSON road as one JSON value: parsed, or gathered from an event
// stream the upstream sent although one body was asked for.
ProxyResult<json::Value> upstream_json(const CompleteResponse& complete,
                                       std::string_view api_format, bool sse_for_json) {
  auto parsed = json::parse(complete.body);
  if (parsed) {
    return std::move(*parsed);
  }
  if (sse_for_json) {
    return aggregate_responses_sse(complete.body);
  }
  if (!body_looks_like_sse(complete.body) || api_format == "gemini_native") {
    TLOG_ERROR(kConvertedLog, "[Claude] 解析上游响应失败: {}, body_bytes={}", parsed.error().display(),
               complete.body.size());
    return std::unexpected(transform_error_with_context("Failed to parse upstream response",
                                                        parsed.error().display(), complete.headers,
                                                        complete.body));
  }
  // Some upstreams stream although one body was asked for: gather the events into it.
  TLOG_WARN(kConvertedLog, "[Claude] 上游对非流请求返回 SSE 体（api_format={}），聚合为 JSON",
            api_format);
  return log_claude_sse_fallback_failure(api_format == "openai_responses"
                                             ? aggregate_responses_sse(complete.body)
                                             : aggregate_chat_sse(complete.body),
                                         complete.headers, complete.body);
}

awaitable<ProxyResult<ClientResponse>> finish_json_answer(
    json::Value answer, std::uint16_t status, const HeaderList& headers, std::shared_ptr<void> hold,
    std::optional<ResponseCompletionHook> hook, const ResponseContext& ctx,
    const ResponseServices& services, ConnectionGuard guard, std::size_t upstream_bytes);

// The usage row of a converted answer (or of the members of it the row reads).
void log_answer_row(const ResponseContext& ctx, const ResponseServices& services,
                    const json::Value& answer, std::uint16_t status) {
  if (auto job = build_response_usage_record(ctx, answer, status, false)) {
    log_proxy_usage(services, std::move(*job));
  }
}

// The converted answer's JSON body going out; the request is answered.
ClientResponse answered(std::uint16_t status, HeaderList headers, std::string body,
                        std::shared_ptr<void> hold, ConnectionGuard& guard) {
  ClientResponse out = json_answer(status, std::move(headers), std::move(body));
  out.hold = std::move(hold);
  guard.reset();
  return out;
}

// A plain answer written as the Anthropic message with the requested model in one pass.
struct OnePassAnswer {
  std::string text;
  json::Value row;  // what the usage row reads of the message
  // The Chat writer's answer keeps those members as they are, in place of `row` (its text is
  // moved out to `text`).
  std::optional<converters::ChatAnswerText> chat;
  bool final_turn = false;  // a final answer that ends the turn: the completion hook runs
};

// The answer's text written by the one-pass writer of its format from a compact document of it;
// none where there is no such writer or it declines the answer (the tree road takes it).
std::optional<OnePassAnswer> one_pass_answer(std::string_view body, const ResponseContext& ctx,
                                             const ConvertedRequest& request) {
  const std::string_view format = request.api_format;
  if (format == "gemini_native") {
    // The Gemini writer takes no answer that is_final_answer_response calls final.
    auto answer = gemini_answer_text(body, ctx, request);
    if (!answer) {
      return std::nullopt;
    }
    return OnePassAnswer{std::move(answer->text), std::move(answer->row), std::nullopt, false};
  }
  if (format != "openai_chat" && format != "openai_responses") {
    return std::nullopt;
  }
  // The Chat writer only copies the answer's long texts, or looks at their start.
  auto doc = format == "openai_chat"
                 ? json::Document::parse(body, json::Document::LongStringsAsRead{})
                 : json::Document::parse(body);
  if (!doc) {
    return std::nullopt;
  }
  const std::optional<std::string> model = known_model_name(ctx.app_id, ctx.request_model);
  if (format == "openai_chat") {
    auto answer = converters::chat_answer_to_anthropic_text(doc->root(), model, body.size());
    if (!answer) {
      return std::nullopt;
    }
    OnePassAnswer out{std::move(answer->text), json::Value(), std::nullopt,
                      answer->final_answer && answer->end_turn};
    out.chat = std::move(answer);
    return out;
  }
  auto answer = converters::responses_answer_to_anthropic_text(
      doc->root(), request.web_search.tool_name, request.web_search.max_uses, model, body.size());
  if (!answer) {
    return std::nullopt;
  }
  return OnePassAnswer{std::move(answer->text), std::move(answer->row), std::nullopt,
                       answer->final_answer && answer->end_turn};
}

// `upstream_stream`: the upstream's answer is an event stream by its head.
awaitable<ProxyResult<ClientResponse>> json_converted(UpstreamResponse response,
                                                      const ResponseContext& ctx,
                                                      const ResponseServices& services,
                                                      ConvertedRequest request, bool sse_for_json,
                                                      bool upstream_stream, ConnectionGuard guard) {
  std::optional<ResponseCompletionHook> hook = std::move(response.completion_hook);
  const std::uint64_t timeout = ctx.auto_failover_enabled ? ctx.non_streaming_timeout : 0;
  if (sse_for_json && request.web_search.max_uses) {
    // The search limit can only be enforced on the converted events.
    if (auto enc = content_encoding_of(response.headers)) {
      co_return std::unexpected(ProxyError::transform(fmt::format(
          "Cannot enforce Anthropic WebSearch max_uses on a compressed Codex SSE response ({})",
          *enc)));
    }
    const std::uint64_t seconds =
        timeout != 0 ? timeout : static_cast<std::uint64_t>(services.body_read_ceiling.count());
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::seconds(seconds));
    auto raced =
        co_await (responses_sse_to_anthropic_sse(upstream_body_stream(std::move(response.body)),
                                                 request.web_search.tool_name,
                                                 request.web_search.max_uses, services.budget) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) {
      co_return std::unexpected(ProxyError::timeout(
          fmt::format("响应体读取超时: {}s（上游发完响应头后 body 未到达）", seconds)));
    }
    CO_TRY_ASSIGN(std::string events, std::move(std::get<0>(raced)));
    auto message = converters::aggregate_anthropic_sse(events);
    if (!message) {
      co_return std::unexpected(ProxyError::transform(std::move(message.error())));
    }
    if (hook && !is_final_answer_response(*message)) {
      hook.reset();
    }
    co_return co_await finish_json_answer(std::move(*message), response.status, response.headers,
                                          {}, std::move(hook), ctx, services, std::move(guard), 0);
  }
  // A plain Chat, Responses or Gemini answer is written as the Anthropic message in one pass
  // where its writer covers it (a compressed or event-stream body, an error status and the
  // shapes a writer declines take the tree road below).
  const bool plain = !sse_for_json && is_2xx(response.status) && !upstream_stream &&
                     !content_encoding_of(response.headers);
  CO_TRY_ASSIGN(CompleteResponse complete,
                co_await read_whole_answer(std::move(response), ctx, services));
  const std::uint16_t status = complete.status;
  // The parsed answer and its conversion are held beside the bytes.
  CO_TRY_ASSIGN(std::shared_ptr<void> tree_share,
                reserve_parsed_body(services.budget, complete.body.size()));
  if (plain) {
    if (auto answer = one_pass_answer(complete.body, ctx, request)) {
      std::string().swap(complete.body);
      if (hook && answer->final_turn) {
        co_await (*hook)();
      }
      if (answer->chat) {
        if (auto job = chat_answer_usage_record(ctx, *answer->chat, status)) {
          log_proxy_usage(services, std::move(*job));
        }
      } else {
        log_answer_row(ctx, services, answer->row, status);
      }
      co_return answered(status, std::move(complete.headers), std::move(answer->text),
                         std::move(complete.reservation), guard);
    }
  }
  CO_TRY_ASSIGN(json::Value upstream, upstream_json(complete, request.api_format, sse_for_json));
  // The bytes are not read again: they need not stay while the answer is converted and written.
  const std::size_t upstream_bytes = complete.body.size();
  std::string().swap(complete.body);
  const bool final_answer = hook.has_value() && is_final_answer_response(upstream);
  json::Value summary = usage_summary(upstream, request.api_format);
  auto converted = convert_answer(std::move(upstream), ctx, request);
  if (!converted) {
    ProxyError error = ProxyError::transform(converted.error());
    TLOG_ERROR(kConvertedLog, "[Claude] 转换响应失败: {}", error.display());
    // The row of a failed answer is written before the error goes out.
    if (auto job = build_response_usage_record(ctx, summary, status, false)) {
      auto write = write_proxy_usage(services, std::move(*job));
      co_await std::move(write);
    }
    co_return std::unexpected(std::move(error));
  }
  if (!final_answer) {
    hook.reset();
  }
  co_return co_await finish_json_answer(std::move(*converted), status, complete.headers,
                                        std::move(complete.reservation), std::move(hook), ctx,
                                        services, std::move(guard), upstream_bytes);
}

// The converted answer's end: the final-answer hook (given only when the upstream's answer was a
// final one), the usage row, the requested model, the JSON body (written into room for about
// `upstream_bytes`, the size of the answer it was converted from).
awaitable<ProxyResult<ClientResponse>> finish_json_answer(
    json::Value answer, std::uint16_t status, const HeaderList& headers, std::shared_ptr<void> hold,
    std::optional<ResponseCompletionHook> hook, const ResponseContext& ctx,
    const ResponseServices& services, ConnectionGuard guard, std::size_t upstream_bytes) {
  if (hook) {
    if (const std::string* stop = json::find_string(answer, "stop_reason");
        stop != nullptr && *stop == "end_turn") {
      co_await (*hook)();
    }
  }
  log_answer_row(ctx, services, answer, status);
  if (is_2xx(status)) {
    if (auto name = known_model_name(ctx.app_id, ctx.request_model)) {
      rewrite_response_model(answer, *name);
    }
  }
  co_return answered(status, headers, compact_json_with_room(answer, upstream_bytes),
                     std::move(hold), guard);
}

std::optional<std::uint64_t> positive_max_uses(const json::Value& tool) {
  const json::Value* m = json::find_member(tool, "max_uses");
  if (m == nullptr || !m->is_number_integer()) {
    return std::nullopt;
  }
  if (m->is_number_unsigned()) {
    const auto n = m->get<std::uint64_t>();
    return n > 0 ? std::optional<std::uint64_t>(n) : std::nullopt;
  }
  const auto n = m->get<std::int64_t>();
  return n > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
}

}  // namespace

bool should_stream_answer(bool client_requested_stream, bool upstream_event_stream,
                          std::string_view api_format) {
  return client_requested_stream ||
         (upstream_event_stream && api_format != "openai_responses" && api_format != "openai_chat");
}

WebSearchPolicy web_search_policy(const json::Value& body) {
  WebSearchPolicy policy;
  const json::Value* tools = json::find_array(body, "tools");
  if (tools == nullptr || !tools->is_array()) {
    return policy;
  }
  bool from_choice = false;
  if (const json::Value* choice = json::find_object(body, "tool_choice")) {
    const std::string* type = json::find_string(*choice, "type");
    const std::string* name = json::find_string(*choice, "name");
    if (type != nullptr && *type == "tool" && name != nullptr && !name->empty() &&
        std::ranges::any_of(*tools, [&](const json::Value& t) {
          const std::string* n = json::find_string(t, "name");
          return converters::is_web_search_tool(t) && n != nullptr && *n == *name;
        })) {
      policy.tool_name = *name;
      from_choice = true;
    }
  }
  if (!policy.tool_name) {
    for (const auto& t : *tools) {
      const std::string* n = json::find_string(t, "name");
      if (converters::is_web_search_tool(t) && n != nullptr && !n->empty()) {
        policy.tool_name = *n;
        break;
      }
    }
  }
  for (const auto& t : *tools) {
    if (!converters::is_web_search_tool(t)) {
      continue;
    }
    if (from_choice) {
      const std::string* n = json::find_string(t, "name");
      if (n == nullptr || *n != *policy.tool_name) {
        continue;
      }
    }
    if (auto m = positive_max_uses(t)) {
      policy.max_uses = policy.max_uses ? std::min(*policy.max_uses, *m) : *m;
    }
  }
  return policy;
}

WebSearchPolicy document_web_search_policy(const json::Node& body) {
  // Only the hosted web-search tools and the choice enter into the policy, so only those are
  // made values; every web-search type starts so.
  const json::Node* tools = body.find("tools");
  if (tools == nullptr || !tools->is_array()) {
    return {};
  }
  json::Value read = json::Value::object();
  json::Value& kept = read["tools"] = json::Value::array();
  for (const json::Node& t : tools->items()) {
    const json::Node* type = t.find("type");
    if (type != nullptr && type->is_string() && type->string().starts_with("web_search")) {
      kept.push_back(json::to_value(t));
    }
  }
  if (kept.empty()) {
    return {};
  }
  if (const json::Node* choice = body.find("tool_choice")) {
    read["tool_choice"] = json::to_value(*choice);
  }
  return web_search_policy(read);
}

namespace {

// The streamed road, with the request it reads kept in its frame.
awaitable<ProxyResult<ClientResponse>> streamed_converted(UpstreamResponse response,
                                                          const ResponseContext& ctx,
                                                          const ResponseServices& services,
                                                          ConvertedRequest request,
                                                          ConnectionGuard guard) {
  co_return co_await stream_converted(std::move(response), ctx, services, request,
                                      std::move(guard));
}

}  // namespace

// Not a coroutine itself: the caller awaits the chosen road directly (the JSON road takes the
// request into its own frame), so an answer passes through no frame of this choice.
awaitable<ProxyResult<ClientResponse>> respond_converted(UpstreamResponse response,
                                                         const ResponseContext& ctx,
                                                         const ResponseServices& services,
                                                         ConvertedRequest request,
                                                         ConnectionGuard guard) {
  const bool upstream_stream = is_event_stream(response.headers);
  const bool sse_for_json = !request.stream && request.api_format == "openai_responses" &&
                            (request.codex_oauth || upstream_stream);
  if (should_stream_answer(request.stream, upstream_stream, request.api_format)) {
    return streamed_converted(std::move(response), ctx, services, std::move(request),
                              std::move(guard));
  }
  return json_converted(std::move(response), ctx, services, std::move(request), sse_for_json,
                        upstream_stream, std::move(guard));
}

ByteStream chat_to_anthropic_byte_stream(ByteStream upstream, std::optional<std::string> model,
                                         std::function<bool()>* ends_next) {
  return push_converted_stream(
      std::move(upstream), std::make_shared<converters::ChatToAnthropicStream>(std::move(model)),
      {}, ends_next);
}

namespace {

constexpr std::string_view kBlockStopLine = "event: content_block_stop\n";

// Where the last event of a chunk of whole events begins.
std::size_t last_event_start(std::string_view chunk) {
  if (chunk.size() < 3) {
    return 0;
  }
  const std::size_t sep = chunk.rfind("\n\n", chunk.size() - 3);
  return sep == std::string_view::npos ? 0 : sep + 2;
}

// Where the content_block_stop events that end a chunk begin; the chunk's size when its last
// event is another one.
std::size_t trailing_stops_start(std::string_view chunk) {
  std::size_t cut = chunk.size();
  while (cut > 0) {
    const std::size_t from = last_event_start(chunk.substr(0, cut));
    if (!chunk.substr(from, cut - from).starts_with(kBlockStopLine)) {
      break;
    }
    cut = from;
  }
  return cut;
}

}  // namespace

ByteStream hold_block_stop_events(ByteStream events, std::function<bool()> inner_ends_next,
                                  std::function<bool()>* ends_next) {
  struct State {
    ByteStream in;
    std::function<bool()> in_ends_next;
    std::string held;              // a content_block_stop event waiting for the next item
    bool ending = false;           // the inner stream is over; `last` goes out next
    std::optional<BodyItem> last;  // its error, or none for its end
  };
  auto st = std::make_shared<State>();
  st->in = std::move(events);
  st->in_ends_next = std::move(inner_ends_next);
  if (ends_next != nullptr) {
    *ends_next = [st] {
      if (st->ending) {
        return !st->last;
      }
      return st->held.empty() && st->in && st->in_ends_next && st->in_ends_next();
    };
  }
  return [st]() -> awaitable<std::optional<BodyItem>> {
    if (st->ending) {
      co_return std::exchange(st->last, std::nullopt);
    }
    while (true) {
      std::optional<BodyItem> item = co_await st->in();
      if (!item || !item->has_value()) {
        st->in = nullptr;
        if (st->held.empty()) {
          co_return item;
        }
        st->ending = true;
        st->last = std::move(item);
        co_return BodyItem(std::exchange(st->held, std::string()));
      }
      std::string chunk = std::move(**item);
      if (!st->held.empty()) {
        chunk.insert(0, st->held);
        st->held.clear();
      }
      const std::size_t cut = trailing_stops_start(chunk);
      if (cut < chunk.size()) {
        if (cut == 0) {
          st->held = std::move(chunk);
          continue;
        }
        st->held.assign(chunk, cut);
        chunk.resize(cut);
      }
      co_return BodyItem(std::move(chunk));
    }
  };
}

namespace {

// The row of a converted answer with usage `u`, under the answer's own model name when it has
// one (else the mapped or requested model); none when the answer counted no tokens.
std::optional<usage::UsageJob> answer_usage_job(const ResponseContext& ctx,
                                                const usage::TokenUsage& u,
                                                std::string_view answer_model, std::uint16_t status,
                                                bool streaming) {
  if (!has_token_counts(u)) {
    return std::nullopt;
  }
  std::string model = answer_model.empty() ? ctx.upstream_model.value_or(ctx.request_model)
                                           : std::string(answer_model);
  return make_usage_job(ctx, u, std::move(model), status, streaming, std::nullopt);
}

}  // namespace

std::optional<usage::UsageJob> build_response_usage_record(const ResponseContext& ctx,
                                                           const json::Value& answer,
                                                           std::uint16_t status, bool streaming) {
  auto u = usage::parse_anthropic_response_usage(answer);
  if (!u) {
    return std::nullopt;
  }
  const std::string* model = json::find_string(answer, "model");
  return answer_usage_job(ctx, *u, model != nullptr ? std::string_view(*model) : "", status,
                          streaming);
}

std::optional<usage::UsageJob> chat_answer_usage_record(const ResponseContext& ctx,
                                                        const converters::ChatAnswerText& answer,
                                                        std::uint16_t status) {
  // parse_anthropic_response_usage of the row: both counts are always there, a cache count left
  // out is 0, and the row holds no 1-hour cache count.
  const converters::AnthropicUsageCounts& n = answer.usage;
  usage::TokenUsage u{answer.upstream_model,
                      answer.id.empty() ? std::nullopt : std::optional<std::string>(answer.id),
                      n.input,
                      n.output,
                      n.cache_read,
                      n.cache_creation,
                      0};
  return answer_usage_job(ctx, u, answer.upstream_model, status, false);
}

void claude_stream_usage_recorder(const ResponseContext& ctx, const ResponseServices& services,
                                  std::uint16_t status, std::optional<usage::TokenUsage> u,
                                  std::optional<std::uint64_t> first_token_ms,
                                  std::optional<std::string> cut) {
  // A stream that broke off leaves its row even without usage: the failure shows.
  if (!u || !has_token_counts(*u)) {
    if (!cut) {
      TLOG_DEBUG(kConvertedLog, "[Claude] OpenRouter 流式响应缺少 usage 统计，跳过消费记录");
      return;
    }
    u = usage::TokenUsage{};
  }
  std::string model =
      u->model && !u->model->empty() ? *u->model : ctx.upstream_model.value_or(ctx.request_model);
  usage::UsageJob job = make_usage_job(ctx, *u, std::move(model), status, true, first_token_ms);
  job.error_message = std::move(cut);
  log_proxy_usage(services, std::move(job));
}

HeaderList upstream_response_head(const HeaderList& upstream_headers) {
  HeaderList out = upstream_headers;
  remove_body_framing_headers(out);
  proxy::strip_hop_by_hop_headers(out);
  return out;
}

ClientResponse json_answer(std::uint16_t status, HeaderList upstream_headers, std::string body) {
  ClientResponse out;
  out.status = status;
  // upstream_response_head's edits, on the list handed over.
  remove_body_framing_headers(upstream_headers);
  proxy::strip_hop_by_hop_headers(upstream_headers);
  out.headers = std::move(upstream_headers);
  remove_header(out.headers, "content-type");
  out.headers.push_back({"content-type", "application/json"});
  out.body = std::move(body);
  return out;
}

MonitorConfig answer_monitor_config(const ResponseContext& ctx, const ResponseServices& services) {
  MonitorConfig cfg;
  cfg.log_tag = ctx.log_tag;
  cfg.inspection_limit = kStreamBufferLimit;
  cfg.ceiling_s = static_cast<std::uint64_t>(services.stream_silence_ceiling.count());
  if (ctx.auto_failover_enabled) {
    cfg.first_byte_timeout_s = ctx.streaming_first_byte_timeout;
    cfg.idle_timeout_s = ctx.streaming_idle_timeout;
  }
  return cfg;
}

awaitable<ProxyResult<CompleteResponse>> read_whole_answer(UpstreamResponse&& response,
                                                           const ResponseContext& ctx,
                                                           const ResponseServices& services) {
  const std::uint64_t timeout = ctx.auto_failover_enabled ? ctx.non_streaming_timeout : 0;
  auto read = co_await handle_non_streaming_body(
      std::move(response), timeout, ctx.log_tag, services.budget,
      static_cast<std::uint64_t>(services.body_read_ceiling.count()));
  if (!read) {
    record_failed_answer(ctx, services, read.error());
  }
  co_return read;
}

std::string diagnose_body(const HeaderList& headers, std::string_view body) {
  return fmt::format(
      "(content-type: {}; content-encoding: {}; body-bytes: {}; body-kind: {}; content omitted)",
      visible_or_none(headers, "content-type"), visible_or_none(headers, "content-encoding"),
      body.size(), body_kind(body));
}

ProxyError transform_error_with_context(std::string_view context, std::string_view error,
                                        const HeaderList& headers, std::string_view body) {
  return ProxyError::transform(
      fmt::format("{}: {} {}", context, error, diagnose_body(headers, body)));
}

}  // namespace tallowby::proxy::handlers
