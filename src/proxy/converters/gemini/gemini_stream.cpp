#include "proxy/converters/gemini/gemini_stream.hpp"

#include <fmt/format.h>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/chat_stream_chunk.hpp"
#include "proxy/converters/chat_stream_to_anthropic.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::converters::gemini {
namespace {

bool is_thought(const json::Value& part) {
  const json::Value* t = json::find_member(part, "thought");
  return t != nullptr && t->is_boolean() && t->get<bool>();
}

bool has_id(const GeminiCallRecord& r) { return r.id && !r.id->empty(); }

std::size_t record_bytes(const GeminiCallRecord& r) {
  return r.name.size() + r.id.value_or("").size() + r.thought_signature.value_or("").size() +
         (r.args_text.empty() ? approximate_json_bytes(r.args) : r.args_text_bytes);
}

// The parts of a chunk's first candidate, when it has them as an array.
const json::Node* first_candidate_parts(const json::Node& chunk) {
  const json::Node* candidates = chunk.find("candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->size() == 0) {
    return nullptr;
  }
  const json::Node* content = candidates->items()[0].find("content");
  const json::Node* parts = content != nullptr ? content->find("parts") : nullptr;
  return parts != nullptr && parts->is_array() ? parts : nullptr;
}

json::Value block_event(std::string_view type, std::uint32_t index) {
  json::Value e = json::object_with_room(3);
  json::append_member(e, "type", std::string(type));
  json::append_member(e, "index", index);
  return e;
}

// The data payload of one event: its "data:" lines joined with LF (one line is given where it
// stands, more are joined in `joined`); none when it has none.
std::optional<std::string_view> event_data(std::string_view event, std::string& joined) {
  std::optional<std::string_view> data;
  int lines = 0;
  while (!event.empty()) {
    const auto nl = event.find('\n');
    std::string_view line = event.substr(0, nl);
    event = nl == std::string_view::npos ? std::string_view() : event.substr(nl + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!line.starts_with("data:")) {
      continue;
    }
    line.remove_prefix(5);
    if (line.starts_with(' ')) {
      line.remove_prefix(1);
    }
    if (++lines == 1) {
      data = line;
      continue;
    }
    if (lines == 2) {
      joined.assign(*data);
    }
    joined += '\n';
    joined += line;
    data = joined;
  }
  return data;
}

}  // namespace

std::string anthropic_sse_event(std::string_view name, const json::Value& data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  json::append_compact(out, data);
  out += "\n\n";
  return out;
}

std::string_view gemini_stream_stop_reason(const std::optional<std::string>& finish_reason,
                                           bool has_calls, bool blocked) {
  if (blocked) {
    return "refusal";
  }
  if (finish_reason) {
    const std::string& f = *finish_reason;
    if (f == "SPII" || f == "SAFETY" || f == "BLOCKLIST" || f == "RECITATION" ||
        f == "PROHIBITED_CONTENT") {
      return "refusal";
    }
    if (f == "MAX_TOKENS") {
      return "max_tokens";
    }
  }
  return has_calls ? "tool_use" : "end_turn";
}

void merge_call_records(std::vector<GeminiCallRecord>& calls, std::vector<GeminiCallRecord> chunk,
                        const CallIdSource& ids) {
  auto replace = [](GeminiCallRecord& old, GeminiCallRecord&& fresh) {
    if (!fresh.thought_signature) {
      fresh.thought_signature = std::move(old.thought_signature);
    }
    old = std::move(fresh);
  };
  for (std::size_t k = 0; k < chunk.size(); ++k) {
    GeminiCallRecord& r = chunk[k];
    const bool synthetic_at_k =
        k < calls.size() && calls[k].id && is_synthetic_call_id(*calls[k].id);
    if (has_id(r)) {
      auto same =
          std::ranges::find_if(calls, [&](const GeminiCallRecord& c) { return c.id == r.id; });
      if (same != calls.end()) {
        replace(*same, std::move(r));
      } else if (synthetic_at_k) {
        replace(calls[k], std::move(r));
      } else {
        calls.push_back(std::move(r));
      }
    } else if (synthetic_at_k) {
      r.id = calls[k].id;
      replace(calls[k], std::move(r));
    } else {
      r.id = next_call_id(ids);
      calls.push_back(std::move(r));
    }
  }
}

std::vector<json::Value> shadow_parts_from_stream(const std::optional<std::string>& text,
                                                  const std::optional<std::string>& signature,
                                                  const std::vector<GeminiCallRecord>& calls) {
  std::vector<json::Value> parts;
  parts.reserve(calls.size() + 1);
  if ((text && !text->empty()) || signature) {
    json::Value p = json::object_with_room(2);
    json::append_member(p, "text", text.value_or(""));
    if (signature) {
      json::append_member(p, "thoughtSignature", *signature);
    }
    parts.push_back(std::move(p));
  }
  for (const auto& c : calls) {
    json::Value call = json::object_with_room(3);
    json::append_member(call, "id", c.id.value_or(""));
    json::append_member(call, "name", c.name);
    json::append_member(call, "args", c.args);
    json::Value p = json::object_with_room(2);
    json::append_member(p, "functionCall", std::move(call));
    if (c.thought_signature) {
      json::append_member(p, "thoughtSignature", *c.thought_signature);
    }
    parts.push_back(std::move(p));
  }
  return parts;
}

GeminiToAnthropicStream::GeminiToAnthropicStream(GeminiAnswerContext ctx)
    : ctx_(std::move(ctx)), sse_(std::make_unique<SseBuffer>()) {}

GeminiToAnthropicStream::~GeminiToAnthropicStream() = default;

std::vector<std::string> GeminiToAnthropicStream::take_events() {
  return std::exchange(events_, {});
}

void GeminiToAnthropicStream::emit(std::string_view name, const json::Value& data) {
  events_.push_back(anthropic_sse_event(name, data));
}

void GeminiToAnthropicStream::fail(std::string_view text) {
  if (finished_) {
    return;
  }
  failure_ = std::string(text);
  finished_ = true;
}

bool GeminiToAnthropicStream::over_limit() {
  if (emitted_text_.size() + call_bytes_ <= kConversionStateLimit) {
    return false;
  }
  fail(fmt::format("Upstream stream exceeds {} bytes of conversion state", kConversionStateLimit));
  return true;
}

void GeminiToAnthropicStream::feed(std::string_view bytes) {
  if (finished_) {
    return;
  }
  if (auto failure = sse_->push(bytes)) {
    fail(*failure);
    return;
  }
  while (!finished_) {
    auto event = sse_->next_event_giving_back_room();
    if (!event) {
      return;
    }
    if (core::trim_white_space(*event).empty()) {
      continue;
    }
    std::string joined;
    std::optional<std::string_view> data = event_data(*event, joined);
    if (!data) {
      continue;
    }
    if (core::trim_white_space(*data) == "[DONE]") {
      // Not Gemini's own: passed over, and what follows it is read as the events of any read.
      continue;
    }
    if (handle_text_chunk_of_shape(*data)) {
      over_limit();
      continue;
    }
    // The chunk is read into the compact document; its calls' args (which can be large) are
    // written as text from it, and only the rest of the chunk is built as a value.
    json::Value chunk;
    std::vector<std::optional<std::pair<std::string, std::uint64_t>>> args_texts;
    {
      // The event comes out of the SSE buffer, which gives well-formed UTF-8 only.
      auto doc = json::Document::parse(*data, json::Document::KnownUtf8{});
      if (!doc) {
        continue;
      }
      if (handle_text_chunk(doc->root(), *data)) {
        over_limit();
        continue;
      }
      if (const json::Node* parts = first_candidate_parts(doc->root())) {
        args_texts.reserve(parts->size());
        for (const json::Node& part : parts->items()) {
          const json::Node* call = part.find("functionCall");
          const json::Node* args = call != nullptr ? call->find("args") : nullptr;
          if (args == nullptr) {
            args_texts.emplace_back();
            continue;
          }
          std::uint64_t accounted = 0;
          std::string text = rectified_args_text(*call, *args, ctx_.tool_schemas.get(), accounted,
                                                 parts->size() == 1 ? data->size() : 0);
          args_texts.emplace_back(std::pair(std::move(text), accounted));
        }
      }
      static constexpr std::string_view kArgsPath[] = {
          "candidates", "*", "content", "parts", "*", "functionCall", "args"};
      chunk = json::to_value_without(doc->root(), kArgsPath);
    }
    handle_chunk(std::move(chunk), std::move(args_texts));
    over_limit();
  }
}

void GeminiToAnthropicStream::send_message_start(const json::Value* usage) {
  json::Value message = json::object_with_room(5);
  json::append_member(message, "id", message_id_.value_or(""));
  json::append_member(message, "type", "message");
  json::append_member(message, "role", "assistant");
  json::append_member(message, "model", model_.value_or(""));
  json::append_member(message, "usage", gemini_usage_to_anthropic(usage));
  json::Value data = json::object_with_room(2);
  json::append_member(data, "type", "message_start");
  json::append_member(data, "message", std::move(message));
  emit("message_start", data);
  message_started_ = true;
}

void GeminiToAnthropicStream::open_text_block() {
  if (!text_index_) {
    text_index_ = next_index_++;
  }
  if (started_blocks_.insert(*text_index_).second) {
    json::Value e = block_event("content_block_start", *text_index_);
    json::append_member(e, "content_block", json::make_object({{"type", "text"}, {"text", ""}}));
    emit("content_block_start", e);
  }
}

void GeminiToAnthropicStream::emit_text_delta(std::string_view text) {
  std::string& out = events_.emplace_back();
  out.reserve(text.size() + text.size() / 8 + 112);
  append_block_delta_frame(out, *text_index_, "text_delta", "text", text);
}

void GeminiToAnthropicStream::handle_chunk(
    json::Value chunk, std::vector<std::optional<std::pair<std::string, std::uint64_t>>> args_texts) {
  if (chunk.is_object()) {
    if (!message_id_) {
      if (const std::string* id = json::find_string(chunk, "responseId")) {
        message_id_ = *id;
      }
    }
    if (!model_) {
      if (const std::string* m = json::find_string(chunk, "modelVersion")) {
        model_ = *m;
      }
    }
  }
  const json::Value* usage = json::find_object(chunk, "usageMetadata");
  if (usage != nullptr && usage->is_object()) {
    last_usage_ = *usage;
  } else {
    usage = nullptr;
  }
  if (!message_started_) {
    send_message_start(usage);
  }
  if (const json::Value* reason = json::find_pointer(chunk, "/promptFeedback/blockReason");
      reason != nullptr && reason->is_string()) {
    blocked_ = fmt::format("Request blocked by Gemini safety filters: {}",
                           reason->get_ref<const std::string&>());
  }
  json::Value* candidates = json::find_member(chunk, "candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->empty() ||
      !(*candidates)[0].is_object()) {
    return;
  }
  json::Value& candidate = (*candidates)[0];
  if (const std::string* finish = json::find_string(candidate, "finishReason")) {
    finish_reason_ = *finish;
  }
  json::Value* content = json::find_member(candidate, "content");
  json::Value* parts =
      content != nullptr && content->is_object() ? json::find_member(*content, "parts") : nullptr;
  if (parts == nullptr || !parts->is_array()) {
    return;
  }
  for (auto it = parts->rbegin(); it != parts->rend(); ++it) {
    if (!it->is_object() || json::find_member(*it, "text") == nullptr ||
        json::find_member(*it, "functionCall") != nullptr) {
      continue;
    }
    if (const json::Value* sig = part_signature_member(*it); sig != nullptr && sig->is_string()) {
      text_signature_ = sig->get<std::string>();
      break;
    }
  }
  std::vector<GeminiCallRecord> records;
  std::string text;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    json::Value& part = (*parts)[i];
    if (auto r = take_stream_call_record(part)) {
      if (i < args_texts.size() && args_texts[i]) {
        r->args_text = std::move(args_texts[i]->first);
        r->args_text_bytes = args_texts[i]->second;
      }
      records.push_back(std::move(*r));
    }
    if (!part.is_object() || is_thought(part)) {
      continue;
    }
    if (const std::string* t = json::find_string(part, "text")) {
      text += *t;
    } else if (json::find_member(part, "functionCall") == nullptr) {
      tally_unsupported_part(part, dropped_);
    }
  }
  if (!records.empty()) {
    merge_call_records(calls_, std::move(records), ctx_.ids);
    call_bytes_ = 0;
    for (const auto& c : calls_) {
      call_bytes_ += record_bytes(c);
    }
  }
  take_chunk_text(std::move(text));
}

bool GeminiToAnthropicStream::handle_text_chunk_of_shape(std::string_view data) {
  if (!text_shape_) {
    return false;
  }
  const auto text = read_string_between(data, text_shape_->head, text_shape_->tail, shape_room_);
  if (!text) {
    return false;
  }
  // The chunk is the shape's own but for its text: what handle_text_chunk would read of it
  // (an id and model already taken, the finish reason) is the shape's.
  if (text_shape_->finish_reason) {
    finish_reason_ = text_shape_->finish_reason;
  }
  if (!text_shape_->thought) {
    take_chunk_text(*text);
  }
  return true;
}

bool GeminiToAnthropicStream::handle_text_chunk(const json::Node& chunk, std::string_view data) {
  if (!message_started_ || !chunk.is_object() || chunk.find("usageMetadata") != nullptr ||
      chunk.find("promptFeedback") != nullptr) {
    return false;
  }
  const json::Node* candidates = chunk.find("candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->size() == 0 ||
      !candidates->items()[0].is_object()) {
    return false;
  }
  const json::Node& candidate = candidates->items()[0];
  const json::Node* content = candidate.find("content");
  const json::Node* parts =
      content != nullptr && content->is_object() ? content->find("parts") : nullptr;
  if (parts == nullptr || !parts->is_array()) {
    return false;
  }
  std::size_t size = 0;
  for (const json::Node& part : parts->items()) {
    if (!part.is_object()) {
      return false;
    }
    for (const json::NodeMember& m : part.members()) {
      if (m.key == "text" && m.value.is_string()) {
        size += m.value.string().size();
      } else if (!(m.key == "thought" && m.value.is_boolean())) {
        return false;
      }
    }
    if (part.find("text") == nullptr) {
      return false;
    }
  }
  if (!message_id_) {
    if (const json::Node* id = chunk.find("responseId"); id != nullptr && id->is_string()) {
      message_id_ = std::string(id->string());
    }
  }
  if (!model_) {
    if (const json::Node* m = chunk.find("modelVersion"); m != nullptr && m->is_string()) {
      model_ = std::string(m->string());
    }
  }
  if (const json::Node* finish = candidate.find("finishReason");
      finish != nullptr && finish->is_string()) {
    finish_reason_ = std::string(finish->string());
  }
  text_shape_.reset();
  if (parts->size() == 1) {
    // A string read where it stands is a view into the chunk's text, between its quotes.
    const json::Node& part = parts->items()[0];
    const std::string_view s = part.find("text")->string();
    const bool in_text = !s.empty() && s.data() > data.data() &&
                         s.data() + s.size() < data.data() + data.size();
    const auto at = in_text ? static_cast<std::size_t>(s.data() - data.data()) : 0;
    if (in_text && data[at - 1] == '"' && data[at + s.size()] == '"') {
      const json::Node* thought = part.find("thought");
      const json::Node* finish = candidate.find("finishReason");
      text_shape_.emplace(TextShape{
          .head = std::string(data.substr(0, at)),
          .tail = std::string(data.substr(at + s.size())),
          .thought = thought != nullptr && thought->boolean(),
          .finish_reason = finish != nullptr && finish->is_string()
                               ? std::optional<std::string>(finish->string())
                               : std::nullopt});
    }
  }
  if (parts->size() == 1) {
    const json::Node& part = parts->items()[0];
    if (const json::Node* thought = part.find("thought"); thought == nullptr || !thought->boolean()) {
      take_chunk_text(part.find("text")->string());
    }
    return true;
  }
  std::string text;
  text.reserve(size);
  for (const json::Node& part : parts->items()) {
    if (const json::Node* thought = part.find("thought"); thought != nullptr && thought->boolean()) {
      continue;
    }
    text += part.find("text")->string();
  }
  take_chunk_text(text);
  return true;
}

void GeminiToAnthropicStream::take_chunk_text(std::string_view text) {
  if (text.empty()) {
    return;
  }
  const bool snapshot = text.size() >= emitted_text_.size() && text.starts_with(emitted_text_);
  const std::string_view delta =
      snapshot ? std::string_view(text).substr(emitted_text_.size()) : std::string_view(text);
  if (delta.empty()) {
    return;
  }
  open_text_block();
  emit_text_delta(delta);
  if (snapshot) {
    emitted_text_.append(delta);
  } else {
    emitted_text_ += text;
  }
}

void GeminiToAnthropicStream::end() {
  if (finished_) {
    return;
  }
  if (!message_started_) {
    send_message_start(last_usage_ ? &*last_usage_ : nullptr);
  }
  if (emitted_text_.empty() && blocked_) {
    open_text_block();
    emit_text_delta(*blocked_);
  }
  if (text_index_ && started_blocks_.erase(*text_index_) > 0) {
    emit("content_block_stop", block_event("content_block_stop", *text_index_));
  }
  if (ctx_.store && !ctx_.provider_id.empty() && ctx_.session_id) {
    std::optional<std::string> text =
        !emitted_text_.empty() ? std::optional<std::string>(emitted_text_) : blocked_;
    // The store keeps the calls' args as values.
    std::vector<GeminiCallRecord> recorded = calls_;
    for (GeminiCallRecord& c : recorded) {
      if (!c.args_text.empty()) {
        if (auto args = json::parse(c.args_text)) {
          c.args = std::move(*args);
        }
        c.args_text.clear();
      }
    }
    std::vector<json::Value> parts = shadow_parts_from_stream(text, text_signature_, recorded);
    if (!parts.empty()) {
      ctx_.store->record_turn(ctx_.provider_id, *ctx_.session_id,
                              json::make_object({{"parts", json::Value(std::move(parts))}}),
                              recorded);
    }
  }
  for (auto& c : calls_) {
    const std::uint32_t index = next_index_++;
    json::Value start = block_event("content_block_start", index);
    json::append_member(
        start, "content_block",
        json::make_object({{"type", "tool_use"}, {"id", c.id.value_or("")}, {"name", c.name}}));
    emit("content_block_start", start);
    std::string args = std::move(c.args_text);
    if (args.empty()) {
      try {
        args = json::dump_compact(c.args);
      } catch (...) {
        args = "{}";
      }
    }
    std::string& frame = events_.emplace_back();
    frame.reserve(args.size() + args.size() / 4 + 128);
    append_block_delta_frame(frame, index, "input_json_delta", "partial_json", args);
    emit("content_block_stop", block_event("content_block_stop", index));
  }
  json::Value delta = json::make_object(
      {{"stop_reason", std::string(gemini_stream_stop_reason(finish_reason_, !calls_.empty(),
                                                             blocked_.has_value()))},
       {"stop_sequence", nullptr}});
  json::Value message_delta = json::object_with_room(3);
  json::append_member(message_delta, "type", "message_delta");
  json::append_member(message_delta, "delta", std::move(delta));
  json::append_member(message_delta, "usage",
                      gemini_usage_to_anthropic(last_usage_ ? &*last_usage_ : nullptr));
  emit("message_delta", message_delta);
  emit("message_stop", json::make_object({{"type", "message_stop"}}));
  finished_ = true;
}

}  // namespace tallowby::proxy::converters::gemini
