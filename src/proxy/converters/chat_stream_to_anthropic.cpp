#include "proxy/converters/chat_stream_to_anthropic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/json_sink.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::converters {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::providers::streaming";
constexpr std::uint64_t kWhitespaceLoop = 500;


}  // namespace

ChatToAnthropicStream::ChatToAnthropicStream(std::optional<std::string> requested_model)
    : sse_(std::make_unique<SseBuffer>()), requested_model_(std::move(requested_model)) {
  // Every chunk comes out of the SSE buffer, which has checked its UTF-8.
  chunk_scratch_.utf8_known = true;
  // Most content is copied from the chunk as it stands: its escapes are decoded only when its
  // text is needed.
  chunk_scratch_.defer_escapes = true;
}

ChatToAnthropicStream::~ChatToAnthropicStream() = default;

std::vector<std::string> ChatToAnthropicStream::take_events() {
  std::vector<std::string> out;
  out.reserve(event_ends_.size());
  std::size_t from = 0;
  for (const std::size_t end : event_ends_) {
    out.emplace_back(out_, from, end - from);
    from = end;
  }
  out_.clear();
  event_ends_.clear();
  return out;
}

std::string ChatToAnthropicStream::take_output() {
  if (out_.empty()) {
    return {};  // the room for the next events and the size hint stay
  }
  event_ends_.clear();
  output_hint_ = out_.size();
  return std::exchange(out_, std::string());
}

// The string writer asks for room of twice what the text holds so far: as much is reserved for
// an output about as large as the last one, or as the bytes fed (events are about as long in
// both formats).
void ChatToAnthropicStream::reserve_output(std::size_t fed) {
  const std::size_t want = 2 * std::max(output_hint_, fed) + 1024;
  if (out_.empty() && want > out_.capacity()) {
    out_.reserve(want);
  }
}

std::size_t ChatToAnthropicStream::kept_bytes() const {
  return think_.held_bytes() + pending_bytes_;
}

void ChatToAnthropicStream::emit(const json::Value& event) {
  const std::string* type = json::find_string(event, "type");
  out_ += "event: ";
  if (type != nullptr) {
    out_ += *type;
  }
  out_ += "\ndata: ";
  json::append_compact(out_, event);
  out_ += "\n\n";
  event_ends_.push_back(out_.size());
}

namespace {

using namespace std::string_view_literals;

void append_index(std::string& out, std::uint32_t index) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
  out.append(digits, end);
}

// A content_block_delta frame up to its piece.
void append_block_delta_head(std::string& out, std::uint32_t index, std::string_view type,
                             std::string_view field) {
  out.append("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":"sv);
  append_index(out, index);
  out.append(",\"delta\":{\"type\":\""sv).append(type).append("\",\""sv).append(field);
  out.append("\":"sv);
}

// A content_block_start or content_block_stop frame up to the end of its index: what the
// compact writer writes for {"type": type, "index": index, ...}.
void append_block_event_head(std::string& out, std::string_view type, std::uint32_t index) {
  out.append("event: "sv).append(type).append("\ndata: {\"type\":\""sv).append(type);
  out.append("\",\"index\":"sv);
  append_index(out, index);
}

// A usage object (write_anthropic_usage) at the end of `out`.
void append_usage(std::string& out, const AnthropicUsageCounts& usage) {
  json::Sink sink(out);
  write_anthropic_usage(sink, usage);
  sink.finish();
}

}  // namespace

void append_block_delta_frame(std::string& out, std::uint32_t index, std::string_view type,
                              std::string_view field, std::string_view piece) {
  append_block_delta_head(out, index, type, field);
  json::append_string(out, piece);
  out.append("}}\n\n"sv);
}

std::string_view block_delta_field(std::string_view type) {
  if (type == "text_delta") {
    return "text";
  }
  if (type == "thinking_delta") {
    return "thinking";
  }
  if (type == "signature_delta") {
    return "signature";
  }
  if (type == "input_json_delta") {
    return "partial_json";
  }
  return {};
}

void ChatToAnthropicStream::emit_delta(DeltaKind kind, std::uint32_t index, std::string_view text) {
  static constexpr std::string_view kTypes[] = {"text_delta", "thinking_delta", "input_json_delta"};
  static constexpr std::string_view kFields[] = {"text", "thinking", "partial_json"};
  const auto k = static_cast<std::size_t>(kind);
  if (delta_head_.empty() || delta_head_index_ != index || delta_head_kind_ != kind) {
    // Deltas of one block follow each other: their head is written once.
    delta_head_.clear();
    append_block_delta_head(delta_head_, index, kTypes[k], kFields[k]);
    delta_head_index_ = index;
    delta_head_kind_ = kind;
  }
  if (const auto quoted = chunk_text_.empty()
                               ? std::nullopt
                               : written_text_in(text, chunk_text_, chunk_, chunk_scratch_)) {
    // Read from the chunk: its text there is the text the writer writes.
    append_written_delta_frame(out_, delta_head_, *quoted);
  } else {
    out_.append(delta_head_);
    json::append_string(out_, text);
    out_.append("}}\n\n"sv);
  }
  event_ends_.push_back(out_.size());
}

void ChatToAnthropicStream::send_error(std::string_view message) {
  json::Value error{{"type", "stream_error"}};
  error["message"] = std::string(message);
  json::Value e{{"type", "error"}};
  e["error"] = std::move(error);
  emit(e);
  finished_ = true;
}

bool ChatToAnthropicStream::over_limit() {
  if (kept_bytes() <= kConversionStateLimit) {
    return false;
  }
  send_error(
      fmt::format("Upstream stream exceeds {} bytes of conversion state", kConversionStateLimit));
  return true;
}

void ChatToAnthropicStream::feed(std::string_view bytes) {
  if (finished_) {
    return;
  }
  if (auto failure = sse_->push_events(bytes, sse_events_, true)) {
    send_error(*failure);
    return;
  }
  if (!sse_events_.empty()) {
    // Only bytes that complete an event take room: fed one by one, they would otherwise each
    // take it.
    reserve_output(bytes.size());
  }
  for (const std::string_view event : sse_events_) {
    if (finished_) {
      break;
    }
    if (sse_blank(event)) {
      continue;
    }
    // Lines end at LF; a CR before it is dropped.
    std::string_view rest = event;
    while (!finished_) {
      const auto lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (line.starts_with(' ')) {
          line.remove_prefix(1);
        }
        handle_data(line);
      }
      if (lf == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(lf + 1);
    }
  }
}

void ChatToAnthropicStream::handle_data(std::string_view payload) {
  if (sse_done(payload)) {
    done();
    return;
  }
  if (read_plain_chat_chunk(payload, chunk_, chunk_scratch_)) {
    chunk_text_ = payload;
    handle_chunk(chunk_, nullptr, std::nullopt);
    chunk_text_ = {};
  } else if (!handle_chunk_without_choices(payload)) {
    auto tree = json::parse(payload);
    if (!tree || !tree->is_object()) {
      return;
    }
    const json::Value* usage = json::find_object(*tree, "usage");
    handle_chunk(chat_chunk_of(*tree), &*tree,
                 usage != nullptr ? std::optional(anthropic_usage_counts(usage)) : std::nullopt);
  }
  over_limit();
}

bool ChatToAnthropicStream::handle_chunk_without_choices(std::string_view payload) {
  // Only a text naming an empty choices array can be such a chunk; any other is parsed whole.
  if (payload.find("\"choices\":[]") == std::string_view::npos) {
    return false;
  }
  auto doc = json::Document::parse(payload);
  if (!doc) {
    return false;
  }
  const json::Node& root = doc->root();
  const json::Node* choices = root.is_object() ? root.find("choices") : nullptr;
  if (choices == nullptr || !choices->is_array() || choices->size() != 0) {
    return false;
  }
  // What handle_chunk reads of a chunk without choices: its id, model and usage.
  ChatChunk chunk;
  if (const json::Node* id = root.find("id"); id != nullptr && id->is_string()) {
    chunk.id = id->string();
  }
  if (const json::Node* model = root.find("model"); model != nullptr && model->is_string()) {
    chunk.model = model->string();
  }
  const json::Node* usage = root.find("usage");
  handle_chunk(chunk, nullptr,
               usage != nullptr && usage->is_object() ? std::optional(anthropic_usage_counts(usage))
                                                      : std::nullopt);
  return true;
}

void ChatToAnthropicStream::handle_chunk(const ChatChunk& chunk, const json::Value* tree,
                                         const std::optional<AnthropicUsageCounts>& usage) {
  if (chunk.id && !chunk.id->empty() && message_id_.empty()) {
    message_id_ = *chunk.id;
  }
  if (chunk.model && !chunk.model->empty() && model_.empty()) {
    model_ = *chunk.model;
  }
  if (usage) {
    latest_usage_ = *usage;
    if (pending_delta_) {
      pending_usage_ = *usage;
    }
  }
  if (!chunk.has_choices) {
    return;
  }
  if (!message_start_sent_) {
    AnthropicUsageCounts start_usage = usage.value_or(AnthropicUsageCounts{});
    start_usage.output = 0;
    emit_message_start(start_usage);
    message_start_sent_ = true;
  }
  if (chunk.reasoning_content && !chunk.reasoning_content->empty()) {
    emit_content(true, *chunk.reasoning_content);
  } else if (chunk.reasoning && !chunk.reasoning->empty()) {
    emit_content(true, *chunk.reasoning);
  }
  // Content parts come only in chunks read as a tree.
  const json::Value* delta = nullptr;
  if (tree != nullptr && chunk.first_choice_object) {
    delta = json::find_object((*json::find_array(*tree, "choices"))[0], "delta");
  }
  if (chunk.content) {
    std::string_view content = *chunk.content;
    if (tree == nullptr && chunk_scratch_.content_raw &&
        !(think_.passes_through(content) && chunk_scratch_.content_as_read == 1)) {
      // Its text is needed, not its JSON text as it stands (which written_text_in copies).
      content = decoded_content(chunk_text_, chunk_scratch_);
    }
    if (think_.passes_through(content)) {
      emit_content(false, content);
    } else if (!content.empty()) {
      emit_split(think_.feed(content));
    }
  } else if (const json::Value* content = delta ? json::find_array(*delta, "content") : nullptr) {
    for_each_chat_content_part(
        *content, [&](const std::string& t) { emit_split(think_.feed(t)); }, nullptr,
        [&](const std::string& t) { emit_content(true, t); }, dropped_);
  }
  if (!chunk.tool_calls.empty()) {
    handle_tool_calls(chunk.tool_calls);
  }
  if (chunk.finish_reason && !chunk.finish_reason->empty()) {
    handle_finish(std::string(*chunk.finish_reason), usage);
  }
}

// {"type":"message_start","message":{"id","type","role","model","usage"}} written from its parts.
void ChatToAnthropicStream::emit_message_start(const AnthropicUsageCounts& usage) {
  out_.append(
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":"sv);
  json::append_string(out_, message_id_);
  out_.append(",\"type\":\"message\",\"role\":\"assistant\",\"model\":"sv);
  json::append_string(out_, requested_model_ ? *requested_model_ : model_);
  out_.append(",\"usage\":"sv);
  append_usage(out_, usage);
  out_.append("}}\n\n"sv);
  event_ends_.push_back(out_.size());
}

void ChatToAnthropicStream::emit_block_stop(std::uint32_t index) {
  append_block_event_head(out_, "content_block_stop", index);
  out_.append("}\n\n"sv);
  event_ends_.push_back(out_.size());
}

void ChatToAnthropicStream::emit_content(bool thinking, std::string_view text) {
  if (current_thinking_ && *current_thinking_ == thinking) {
    // Same kind: the open block grows.
  } else {
    close_current();
    current_index_ = next_index_++;
    current_thinking_ = thinking;
    append_block_event_head(out_, "content_block_start", current_index_);
    out_.append(thinking ? ",\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"sv
                         : ",\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"sv);
    event_ends_.push_back(out_.size());
  }
  emit_delta(thinking ? DeltaKind::Thinking : DeltaKind::Text, current_index_, text);
}

void ChatToAnthropicStream::emit_split(const InlineThinkOutput& out) {
  if (out.reasoning) {
    emit_content(true, *out.reasoning);
  }
  if (out.content) {
    emit_content(false, *out.content);
  }
}

void ChatToAnthropicStream::flush_splitter() { emit_split(think_.take_buffer()); }

void ChatToAnthropicStream::close_current() {
  if (current_thinking_) {
    emit_block_stop(current_index_);
    current_thinking_.reset();
  }
}

void ChatToAnthropicStream::close_all_blocks() {
  close_current();
  for (auto index : open_tool_blocks_) {
    emit_block_stop(index);
  }
  open_tool_blocks_.clear();
}

void ChatToAnthropicStream::start_tool(std::uint32_t upstream_index, ToolCall& call) {
  (void)upstream_index;
  call.block_index = next_index_++;
  open_tool_blocks_.insert(*call.block_index);
  append_block_event_head(out_, "content_block_start", *call.block_index);
  out_.append(",\"content_block\":{\"type\":\"tool_use\",\"id\":"sv);
  json::append_string(out_, call.id);
  out_.append(",\"name\":"sv);
  json::append_string(out_, call.name);
  out_.append("}}\n\n"sv);
  event_ends_.push_back(out_.size());
  if (!call.pending_arguments.empty()) {
    pending_bytes_ -= call.pending_arguments.size();
    emit_delta(DeltaKind::InputJson, *call.block_index, call.pending_arguments);
    call.pending_arguments.clear();
  }
}

void ChatToAnthropicStream::handle_tool_calls(const std::vector<ChatToolCallDelta>& calls) {
  flush_splitter();
  close_current();
  for (const auto& entry : calls) {
    const auto index = entry.index;
    if (!index || *index > UINT32_MAX) {
      dropped_.add("tool call without index");
      continue;
    }
    ToolCall& call = tools_[static_cast<std::uint32_t>(*index)];
    if (call.aborted) {
      continue;
    }
    if (entry.id) {
      call.id = *entry.id;
    }
    if (entry.name) {
      call.name = *entry.name;
    }
    if (!call.block_index && !call.id.empty() && !call.name.empty()) {
      start_tool(static_cast<std::uint32_t>(*index), call);
    }
    const std::optional<std::string>& args = entry.arguments;
    if (!args) {
      continue;
    }
    call.whitespace_run = white_space_run_after(call.whitespace_run, *args);
    if (call.whitespace_run >= kWhitespaceLoop) {
      TLOG_WARN(kTarget, "[Copilot] 检测到无限空白 bug (tool: {}), 中止此 tool call 流", call.name);
      call.aborted = true;
      continue;
    }
    if (call.block_index && !open_tool_blocks_.contains(*call.block_index)) {
      // The finish closed the call's block: the client holds its input as complete.
      dropped_.add("tool call arguments after the finish");
    } else if (call.block_index) {
      emit_delta(DeltaKind::InputJson, *call.block_index, *args);
    } else {
      call.pending_arguments += *args;
      pending_bytes_ += args->size();
    }
  }
}

void ChatToAnthropicStream::handle_finish(const std::string& reason,
                                          const std::optional<AnthropicUsageCounts>& usage) {
  auto stop = map_finish_reason(reason, "[Claude/OpenRouter] Unknown finish_reason in streaming");
  std::optional<AnthropicUsageCounts> u = usage ? usage : latest_usage_;
  if (finish_handled_) {
    if (pending_delta_ && u) {
      pending_usage_ = std::move(u);
    }
    return;
  }
  finish_handled_ = true;
  flush_splitter();
  close_current();
  for (auto& [index, call] : tools_) {
    if (call.block_index || call.aborted ||
        (call.pending_arguments.empty() && call.id.empty() && call.name.empty())) {
      continue;
    }
    if (call.id.empty()) {
      call.id = fmt::format("tool_call_{}", index);
    }
    if (call.name.empty()) {
      call.name = "unknown_tool";
    }
    start_tool(index, call);
  }
  close_all_blocks();
  pending_delta_ = true;
  pending_stop_ = std::move(*stop);
  pending_usage_ = u;
}

// {"type":"message_delta","delta":{"stop_reason","stop_sequence":null},"usage"} written from its
// parts (no usage seen: zero counts).
void ChatToAnthropicStream::send_message_delta() {
  out_.append(
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"sv);
  json::append_string(out_, pending_stop_);
  out_.append(",\"stop_sequence\":null},\"usage\":"sv);
  append_usage(out_, pending_usage_.value_or(AnthropicUsageCounts{}));
  out_.append("}\n\n"sv);
  event_ends_.push_back(out_.size());
  pending_delta_ = false;
}

void ChatToAnthropicStream::emit_message_stop() {
  out_.append("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"sv);
  event_ends_.push_back(out_.size());
}

void ChatToAnthropicStream::done() {
  TLOG_DEBUG(kTarget, "[Claude/OpenRouter] <<< OpenAI SSE: [DONE]");
  flush_splitter();
  close_all_blocks();
  if (pending_delta_) {
    send_message_delta();
  }
  emit_message_stop();
  finished_ = true;
  dropped_.warn(kTarget, "[Claude/OpenAI]");
}

void ChatToAnthropicStream::end() {
  if (finished_) {
    return;
  }
  flush_splitter();
  finished_ = true;
  dropped_.warn(kTarget, "[Claude/OpenAI]");
  if (!pending_delta_) {
    return;
  }
  close_all_blocks();
  send_message_delta();
  emit_message_stop();
}

void ChatToAnthropicStream::fail(std::string_view text) {
  if (finished_) {
    return;
  }
  TLOG_ERROR(kTarget, "Stream error: {}", text);
  flush_splitter();
  send_error(fmt::format("Stream error: {}", text));
}

}  // namespace tallowby::proxy::converters
