#include "proxy/response_processor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "core/deadline.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/database.hpp"
#include "proxy/body_budget.hpp"
#include "proxy/content_encoding.hpp"
#include "proxy/error_response.hpp"
#include "proxy/final_answer.hpp"
#include "proxy/header_text.hpp"
#include "proxy/sse.hpp"
#include "proxy/usage/logger.hpp"

namespace tallowby::proxy {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::response_processor";

std::string_view trim(std::string_view s) { return core::trim_white_space(s); }

bool usable_model_name(std::string_view name) {
  std::string_view t = trim(name);
  return !t.empty() && !core::ascii_iequals(t, "unknown");
}

std::uint64_t millis_since(Clock::time_point from) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

void spawn_task(const ResponseServices& services, awaitable<void> task) {
  if (services.spawn) {
    services.spawn(std::move(task));
  } else {
    runtime::Runtime::global().spawn(std::move(task));
  }
}

bool logging_on(const ResponseServices& services) {
  if (services.db == nullptr) {
    return false;
  }
  if (!services.usage_logging_enabled) {
    return true;
  }
  return services.usage_logging_enabled().value_or(true);
}

bool is_loggable_header(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "cf-ray",       "request-id",     "retry-after",      "content-type",
      "x-request-id", "content-length", "content-encoding", "x-correlation-id"};
  return std::ranges::find(kNames, name) != std::end(kNames) || name.starts_with("x-ratelimit-") ||
         name.starts_with("ratelimit-");
}

// Settles the row's request id in `job`; false when the row is skipped.
bool settle_usage_job(usage::UsageJob& job, const std::optional<std::string>& request_id_override,
                      bool agy_needs_override) {
  const usage::TokenUsage& u = job.usage;
  if (job.app_type == "agy" && agy_needs_override) {
    if (!request_id_override || !usage::has_token_counts(u)) {
      return false;
    }
    job.request_id = *request_id_override;
  } else {
    job.request_id = request_id_override
                         ? *request_id_override
                         : usage::build_usage_request_id(u, job.app_type, job.provider_id);
  }
  TLOG_DEBUG(kTarget,
             "[{}] 记录请求日志: id={}, provider={}, model={}, streaming={}, status={}, "
             "latency_ms={}, first_token_ms={}, session={}, input={}, output={}, cache_read={}, "
             "cache_creation={}",
             job.app_type, job.request_id, job.provider_id, job.model, job.is_streaming,
             job.status_code, job.latency_ms,
             job.first_token_ms ? fmt::to_string(*job.first_token_ms) : std::string("none"),
             job.session_id.value_or("none"), u.input_tokens, u.output_tokens, u.cache_read_tokens,
             u.cache_creation_tokens);
  return true;
}

// The writer task of one answered request (without a batching writer).
awaitable<void> usage_log_task(database::Database db, usage::UsageJob job) {
  // Named: g++ 12 destroys a capturing lambda written inline in a co_await expression twice.
  auto write = runtime::erased_job([db, job]() { return usage::record_usage_job(db, job); });
  auto result = co_await runtime::blocking(std::move(write));
  if (!result) {
    TLOG_WARN(kTarget, "[USG-001] 记录使用量失败: {}",
              AppError::database(fmt::format("usage 记录任务失败: {}", result.error().display()))
                  .display());
  } else if (!*result) {
    TLOG_WARN(kTarget, "[USG-001] 记录使用量失败: {}", result->error().display());
  }
}

// Hands a settled row to the batching writer, or to a task of its own.
void hand_over_usage(const ResponseServices& services, database::Database db,
                     usage::UsageJob&& settled) {
  if (services.usage_writer) {
    services.usage_writer->submit(std::move(settled));
    return;
  }
  spawn_task(services, usage_log_task(std::move(db), std::move(settled)));
}

// The writer task of a request whose answer failed.
awaitable<void> failed_answer_task(database::Database db, usage::FailedRequest row) {
  auto write = runtime::erased_job([db, row]() { return usage::log_failed_request(db, row); });
  auto result = co_await runtime::blocking(std::move(write));
  if (!result) {
    TLOG_WARN(kTarget, "记录失败请求日志失败: usage 记录任务失败: {}", result.error().display());
  } else if (!*result) {
    TLOG_WARN(kTarget, "记录失败请求日志失败: {}", result->error().display());
  }
}

// Hands one answered request's row to the batching writer, or to a task of its own.
void record_usage(const ResponseServices& services, database::Database db, usage::UsageJob job,
                  std::optional<std::string> request_id_override, bool agy_needs_override = true) {
  if (settle_usage_job(job, request_id_override, agy_needs_override)) {
    hand_over_usage(services, std::move(db), std::move(job));
  }
}

}  // namespace

void record_failed_answer(const ResponseContext& ctx, const ResponseServices& services,
                          const ProxyError& error) {
  if (services.db == nullptr) {
    return;
  }
  usage::FailedRequest row;
  row.request_id = core::random_uuid_v4();
  row.provider_id = ctx.provider_id;
  row.app_type = ctx.app_id;
  row.request_model = ctx.request_model;
  row.model = ctx.upstream_model.value_or(ctx.request_model);
  row.session_id = ctx.session_id;
  // The status the tool is answered with.
  row.status_code = proxy_error_response_status(error);
  row.error_message = proxy_error_user_message(error);
  row.latency_ms = millis_since(ctx.started_at);
  spawn_task(services, failed_answer_task(*services.db, std::move(row)));
}

usage::UsageJob make_usage_job(const ResponseContext& ctx, const usage::TokenUsage& usage,
                               std::string model, std::uint16_t status, bool streaming,
                               std::optional<std::uint64_t> first_token_ms) {
  usage::UsageJob job;
  job.first_token_ms = first_token_ms;
  job.app_type = ctx.app_id;
  job.pricing_request_model = ctx.upstream_model.value_or(ctx.request_model);
  job.model = std::move(model);
  job.provider_id = ctx.provider_id;
  job.request_model = ctx.request_model;
  job.usage = usage;
  job.latency_ms = millis_since(ctx.started_at);
  job.status_code = status;
  job.is_streaming = streaming;
  job.session_id = ctx.session_id;
  job.cost_multiplier = ctx.cost_multiplier;
  return job;
}

namespace {

constexpr std::string_view kNeverContent[] = {
    "ping",          "error",        "keepalive",         "message_start",
    "message_delta", "message_stop", "content_block_stop"};
constexpr std::string_view kContentDeltas[] = {"response.output_text.delta",
                                               "response.refusal.delta",
                                               "response.reasoning.delta",
                                               "response.reasoning_text.delta",
                                               "response.reasoning_summary_text.delta",
                                               "response.function_call_arguments.delta",
                                               "response.custom_tool_call_input.delta"};

// A member's value read past, and whether carries_content counts it as content (not null, not
// an empty text, array or object).
bool read_non_empty(json::Reader& r, bool& non_empty) {
  switch (r.peek()) {
    case json::Next::Null:
      non_empty = false;
      return r.read_null();
    case json::Next::String: {
      std::string text;
      const bool read = r.read_string(text);
      non_empty = !text.empty();
      return read;
    }
    case json::Next::Array:
      non_empty = false;
      return json::read_array(r, [&] {
        non_empty = true;
        return r.skip_value();
      });
    case json::Next::Object:
      non_empty = false;
      return json::read_object(r, [&](const std::string&) {
        non_empty = true;
        return r.skip_value();
      });
    default:
      non_empty = true;
      return r.skip_value();
  }
}

// A member's value read into `last` when it is a string, read past (and `last` emptied) when it
// is not: after every member of a name, `last` is what a parse keeps for it.
bool read_last_string(json::Reader& r, std::optional<std::string>& last) {
  if (r.peek() != json::Next::String) {
    last.reset();
    return r.skip_value();
  }
  return r.read_string(last.emplace());
}

constexpr std::string_view kContentBlocks[] = {"tool_use", "thinking", "redacted_thinking",
                                               "server_tool_use"};

// Whether a content_block carries content: its text does, or its last type is one of those.
bool block_counts(bool text, const std::optional<std::string_view>& type) {
  return text || (type && std::ranges::find(kContentBlocks, *type) != std::end(kContentBlocks));
}

// Where a delta's member `key` is counted: its text, thinking or partial JSON (null for others).
bool* delta_slot(std::string_view key, bool& text, bool& thinking, bool& partial_json) {
  return key == "text"           ? &text
         : key == "thinking"     ? &thinking
         : key == "partial_json" ? &partial_json
                                 : nullptr;
}

// The plain shape of an event's data the proxy's own writers give, read in one pass: an object
// with no white space, keys of ASCII without escapes, values that are strings (any escape but
// \u), unsigned integers, true, false, null, {} or [], and objects of those under "delta" and
// "content_block". Where the text leaves that shape (or ends) it gives false, and the general
// reader reads the text; where it reads it, it reads what that reader reads.
class PlainEventScan {
 public:
  explicit PlainEventScan(std::string_view t) : p_(t.data()), e_(t.data() + t.size()) {}

  bool read(EventTypeRead& out) {
    const bool read = object([&](std::string_view key) {
      if (key == "content_block") {
        out.block_content = false;
        if (!at('{')) {
          return scalar();
        }
        std::optional<std::string_view> block_type;
        bool text = false;
        const bool block_read = object([&](std::string_view k) {
          if (k == "type") {
            return last_string(block_type);
          }
          return k == "text" ? scalar(&text) : scalar();
        });
        out.block_content = block_counts(text, block_type);
        return block_read;
      }
      if (key == "delta") {
        out.delta_content = false;
        if (!at('{')) {
          return scalar();
        }
        bool text = false;
        bool thinking = false;
        bool partial_json = false;
        const bool delta_read = object([&](std::string_view k) {
          return scalar(delta_slot(k, text, thinking, partial_json));
        });
        out.delta_content = text || thinking || partial_json;
        return delta_read;
      }
      return key == "type" ? last_string(out.type) : scalar();
    });
    return read && p_ == e_;
  }

 private:
  bool at(char c) const { return p_ != e_ && *p_ == c; }

  // An object of members, each value read by `member(key)` (which leaves `p_` after it).
  template <class Member>
  bool object(const Member& member) {
    if (!at('{')) {
      return false;
    }
    ++p_;
    if (at('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (!plain_key(key) || !member(key)) {
        return false;
      }
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at('}')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // `"key":` with an ASCII key without escapes or control characters.
  bool plain_key(std::string_view& key) {
    if (!at('"')) {
      return false;
    }
    const char* const s = ++p_;
    while (p_ != e_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x80 || c == '\\') {
        return false;
      }
      ++p_;
    }
    if (p_ == e_) {
      return false;
    }
    key = std::string_view(s, static_cast<std::size_t>(p_ - s));
    ++p_;
    if (!at(':')) {
      return false;
    }
    ++p_;
    return true;
  }

  // A string at `p_` read past; `text` (when given) its text when it holds no escape (else the
  // scan gives up: a caller that needs the text cannot have it).
  bool string(bool& non_empty, std::optional<std::string_view>* text) {
    const char* const s = ++p_;
    bool escaped = false;
    bool high = false;
    for (;;) {
#if defined(__SSE2__)
      // Sixteen bytes a step up to the next quote, backslash or control character.
      while (e_ - p_ >= 16) {
        const auto* const u = reinterpret_cast<const unsigned char*>(p_);
        const unsigned stops = json::escape_mask16(u);
        const unsigned highs = json::high_mask16(u);
        if (stops == 0) {
          high = high || highs != 0;
          p_ += 16;
          continue;
        }
        const auto k = static_cast<unsigned>(__builtin_ctz(stops));
        high = high || (highs & ((1u << k) - 1)) != 0;
        p_ += k;
        break;
      }
#endif
      if (p_ == e_) {
        return false;
      }
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        break;
      }
      if (c < 0x20) {
        return false;
      }
      if (c == '\\') {
        if (e_ - p_ < 2) {
          return false;
        }
        switch (p_[1]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          default:
            return false;  // \u, or not an escape
        }
        escaped = true;
        p_ += 2;
        continue;
      }
      high = high || c >= 0x80;
      ++p_;
    }
    if (high && !json::well_formed_utf8(reinterpret_cast<const unsigned char*>(s),
                                        reinterpret_cast<const unsigned char*>(p_))) {
      return false;
    }
    non_empty = p_ != s;
    if (text != nullptr) {
      if (escaped) {
        return false;
      }
      text->emplace(s, static_cast<std::size_t>(p_ - s));
    }
    ++p_;
    return true;
  }

  // A scalar (or an empty object or array) read past: `non_empty` (when given) as
  // read_non_empty counts it.
  bool scalar(bool* non_empty = nullptr, std::optional<std::string_view>* text = nullptr) {
    bool counted = true;
    bool read = false;
    if (at('"')) {
      read = string(counted, text);
    } else {
      if (text != nullptr) {
        text->reset();
      }
      read = literal_or_count(counted);
    }
    if (read && non_empty != nullptr) {
      *non_empty = counted;
    }
    return read;
  }

  // The member's value into `last` when it is a string, `last` emptied when it is not.
  bool last_string(std::optional<std::string_view>& last) { return scalar(nullptr, &last); }

  // true, false, null, {} or [] (the last three not counted) or an unsigned integer without a
  // leading zero.
  bool literal_or_count(bool& counted) {
    const auto word = [&](std::string_view w) {
      if (static_cast<std::size_t>(e_ - p_) < w.size() || std::string_view(p_, w.size()) != w) {
        return false;
      }
      p_ += w.size();
      return true;
    };
    if (p_ == e_) {
      return false;
    }
    counted = true;
    switch (*p_) {
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        counted = false;
        return word("null");
      case '{':
        counted = false;
        return word("{}");
      case '[':
        counted = false;
        return word("[]");
      case '0':
        ++p_;
        return !(p_ != e_ && *p_ >= '0' && *p_ <= '9');
      default:
        break;
    }
    if (*p_ < '1' || *p_ > '9') {
      return false;
    }
    while (p_ != e_ && *p_ >= '0' && *p_ <= '9') {
      ++p_;
    }
    return true;
  }

  const char* p_;
  const char* e_;
};

}  // namespace

bool read_event_type_plain(std::string_view data, EventTypeRead& out) {
  out = EventTypeRead{};
  return PlainEventScan(data).read(out);
}

bool read_event_type(std::string_view data, EventTypeRead& out) {
  out = EventTypeRead{};
  json::Reader r(data);
  const bool read = json::read_object(r, [&](const std::string& key) {
    if (key == "content_block") {
      out.block_content = false;
      if (r.peek() != json::Next::Object) {
        return r.skip_value();
      }
      std::optional<std::string> block_type;  // its last "type", when that is a string
      bool text = false;
      const bool block_read = json::read_object(r, [&](const std::string& k) {
        return k == "text"   ? read_non_empty(r, text)
               : k == "type" ? read_last_string(r, block_type)
                             : r.skip_value();
      });
      out.block_content = block_counts(
          text, block_type ? std::optional<std::string_view>(*block_type) : std::nullopt);
      return block_read;
    }
    if (key == "delta") {
      out.delta_content = false;
      if (r.peek() != json::Next::Object) {
        return r.skip_value();
      }
      bool text = false;
      bool thinking = false;
      bool partial_json = false;
      const bool delta_read = json::read_object(r, [&](const std::string& k) {
        bool* slot = delta_slot(k, text, thinking, partial_json);
        return slot != nullptr ? read_non_empty(r, *slot) : r.skip_value();
      });
      out.delta_content = text || thinking || partial_json;
      return delta_read;
    }
    if (key != "type") {
      return r.skip_value();
    }
    std::optional<std::string> type;
    if (!read_last_string(r, type)) {
      return false;
    }
    if (type) {
      out.room = std::move(*type);
      out.type = out.room;
    } else {
      out.type.reset();
    }
    return true;
  });
  return read && r.finish();
}

namespace {

// Whether an event carries content, when its top-level "type" tells, read without building the
// event: its last string "type" (the one a parse keeps), everything else read past but for the
// last "delta", whose text, thinking or partial JSON is all a content_block_delta is judged by,
// and the last "content_block", whose type and text are all a content_block_start is judged by.
// None when that needs more than the type; false for text that is not one JSON object. Most
// events are in the plain shape and read so; the rest by the general reader.
std::optional<bool> content_by_type(std::string_view t) {
  EventTypeRead e;
  if (!read_event_type_plain(t, e) && !read_event_type(t, e)) {
    return false;
  }
  if (!e.type) {
    return std::nullopt;
  }
  const std::string_view type = *e.type;
  if (type == "content_block_delta") {
    return e.delta_content;
  }
  if (type == "content_block_start") {
    return e.block_content;
  }
  if (std::ranges::find(kNeverContent, type) != std::end(kNeverContent)) {
    return false;
  }
  if (type.starts_with("response.") && type != "response.output_item.added" &&
      std::ranges::find(kContentDeltas, type) == std::end(kContentDeltas)) {
    return false;
  }
  return std::nullopt;
}

// Whether an event read into `v` by a usage reader (its scalars kept as a parse keeps them) is of
// a type that never carries content: carries_content gives false for its text, told by its type.
bool never_content(const json::Value& v) {
  const std::string* type = v.is_object() ? json::find_string(v, "type") : nullptr;
  return type != nullptr && std::ranges::find(kNeverContent, *type) != std::end(kNeverContent);
}
// The same for the type a typed usage read gave.
bool never_content(std::optional<std::string_view> type) {
  return type && std::ranges::find(kNeverContent, *type) != std::end(kNeverContent);
}

// Content of an event for the first-token time.
bool carries_content(std::optional<std::string_view> event_name, std::string_view data) {
  std::string_view t = trim(data);
  if (t.empty() || t == "[DONE]") {
    return false;
  }
  // Most events before the first content are told by their type, a text delta by its delta;
  // they are not parsed.
  if (auto told = content_by_type(t)) {
    return *told;
  }
  auto parsed = json::parse(t);
  if (!parsed || !parsed->is_object()) {
    return false;
  }
  const json::Value& v = *parsed;
  auto non_empty = [](const json::Value* m) {
    if (m == nullptr || m->is_null()) {
      return false;
    }
    if (m->is_string() || m->is_array() || m->is_object()) {
      return !m->empty() && !(m->is_string() && m->get_ref<const std::string&>().empty());
    }
    return true;
  };
  auto get = [](const json::Value& o, std::string_view k) -> const json::Value* {
    if (!o.is_object()) {
      return nullptr;
    }
    auto it = o.find(k);
    return it == o.end() ? nullptr : &*it;
  };
  std::string type;
  if (const json::Value* t2 = get(v, "type"); t2 != nullptr && t2->is_string()) {
    type = t2->get<std::string>();
  } else if (event_name) {
    type = std::string(trim(*event_name));
  }
  if (std::ranges::find(kNeverContent, type) != std::end(kNeverContent)) {
    return false;
  }
  if (type == "content_block_delta") {
    const json::Value* d = get(v, "delta");
    return d != nullptr && (non_empty(get(*d, "text")) || non_empty(get(*d, "thinking")) ||
                            non_empty(get(*d, "partial_json")));
  }
  if (type == "content_block_start") {
    const json::Value* b = get(v, "content_block");
    if (b == nullptr) {
      return false;
    }
    const json::Value* bt = get(*b, "type");
    if (bt != nullptr && bt->is_string()) {
      const auto& s = bt->get_ref<const std::string&>();
      if (s == "tool_use" || s == "thinking" || s == "redacted_thinking" ||
          s == "server_tool_use") {
        return true;
      }
    }
    return non_empty(get(*b, "text"));
  }
  if (std::ranges::find(kContentDeltas, type) != std::end(kContentDeltas)) {
    return non_empty(get(v, "delta"));
  }
  if (type == "response.output_item.added") {
    const json::Value* item = get(v, "item");
    const json::Value* it = item ? get(*item, "type") : nullptr;
    return it != nullptr && it->is_string() &&
           (*it == "reasoning" || *it == "function_call" || *it == "custom_tool_call");
  }
  if (type.starts_with("response.")) {
    return false;
  }
  if (const json::Value* choices = get(v, "choices"); choices != nullptr && choices->is_array()) {
    for (const auto& c : *choices) {
      const json::Value* d = get(c, "delta");
      if (d == nullptr) {
        continue;
      }
      for (auto k : {"role", "content", "refusal", "reasoning_content", "reasoning", "tool_calls",
                     "function_call"}) {
        if (non_empty(get(*d, k))) {
          return true;
        }
      }
    }
    return false;
  }
  if (const json::Value* cands = get(v, "candidates"); cands != nullptr && cands->is_array()) {
    for (const auto& c : *cands) {
      const json::Value* content = get(c, "content");
      const json::Value* parts = content ? get(*content, "parts") : nullptr;
      if (parts == nullptr || !parts->is_array()) {
        continue;
      }
      for (const auto& p : *parts) {
        if (non_empty(get(p, "text")) || non_empty(get(p, "functionCall"))) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

// ---- stream usage collector --------------------------------------------------------------

// A stream's usage events as the collector keeps them: the first 32, and the last 256 of the
// others.
template <class Event>
struct KeptUsageEvents {
  std::vector<Event> head;
  std::deque<Event> tail;
  std::uint64_t dropped = 0;

  void push(Event v) {
    if (head.size() < 32) {
      head.push_back(std::move(v));
      return;
    }
    if (tail.size() == 256) {
      tail.pop_front();
      ++dropped;
    }
    tail.push_back(std::move(v));
  }

  std::vector<Event> take() {
    if (dropped != 0) {
      TLOG_DEBUG(kTarget,
                 "SSE usage collector retained {} head + {} tail events (dropped {} middle "
                 "events)",
                 head.size(), tail.size(), dropped);
    }
    std::vector<Event> events = std::move(head);
    for (auto& v : tail) {
      events.push_back(std::move(v));
    }
    tail.clear();
    return events;
  }
};

// What the collector hands its finisher: the events kept as trees, or (for Anthropic events
// read by the typed reader) what the usage reader takes of each.
struct CollectedUsage {
  usage::Events events;
  std::vector<usage::AnthropicUsageEvent> anthropic;
};

struct SseUsageCollector {
  Clock::time_point started_at;
  std::function<void(CollectedUsage, std::optional<std::uint64_t>, std::optional<std::string>)>
      finisher;
  bool (*is_usage_event)(std::string_view) = nullptr;
  // is_usage_event's word search over a run of events; null: each event is tested on its own.
  std::size_t (*find_usage_word)(std::string_view, std::size_t) = nullptr;
  // The events are Anthropic's, kept as the typed reader reads them (in place of their trees).
  bool anthropic = false;

  std::mutex mu;  // guards the kept events and first_token_at
  KeptUsageEvents<json::Value> trees;
  KeptUsageEvents<usage::AnthropicUsageEvent> typed;
  std::optional<Clock::time_point> first_token_at;
  std::optional<std::string> cut_by;  // why the stream broke off
  std::atomic<bool> first_token_known{false};
  std::atomic<bool> finished{false};

  // The stream broke off (a time-out cut it, say): its row says why.
  void cut(std::string text) {
    std::lock_guard lock(mu);
    cut_by = std::move(text);
  }

  void mark_first_token(std::optional<std::string_view> event, std::string_view data) {
    if (first_token_known.load(std::memory_order_acquire)) {
      return;
    }
    if (!carries_content(event, data)) {
      return;
    }
    std::lock_guard lock(mu);
    if (!first_token_at) {
      first_token_at = Clock::now();
      first_token_known.store(true, std::memory_order_release);
    }
  }

  void push(json::Value v) {
    std::lock_guard lock(mu);
    trees.push(std::move(v));
  }
  void push(usage::AnthropicUsageEvent v) {
    std::lock_guard lock(mu);
    typed.push(std::move(v));
  }

  void finish() {
    if (finished.exchange(true)) {
      return;
    }
    CollectedUsage collected;
    std::optional<std::uint64_t> first_ms;
    std::optional<std::string> cut_text;
    {
      std::lock_guard lock(mu);
      cut_text = std::move(cut_by);
      if (anthropic) {
        collected.anthropic = typed.take();
      } else {
        collected.events = trees.take();
      }
      if (first_token_at) {
        first_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*first_token_at - started_at)
                .count());
      }
    }
    finisher(std::move(collected), first_ms, std::move(cut_text));
  }
};

std::shared_ptr<SseUsageCollector> start_stream_usage_collector(
    const ResponseContext& ctx, const ResponseServices& services, std::uint16_t status,
    const usage::UsageParserTable& table, const EmptyUsageSkip* skip) {
  if (!logging_on(services)) {
    return nullptr;
  }
  auto c = std::make_shared<SseUsageCollector>();
  c->started_at = ctx.started_at;
  c->is_usage_event = table.is_usage_event;
  c->find_usage_word = table.find_usage_word;
  // Anthropic's events are kept typed: their usage is read from those parts below.
  const bool typed = &table == &usage::kAnthropicUsage;
  c->anthropic = typed;
  database::Database db = *services.db;
  // Called once. The events are read into the row by the batching writer's worker when there
  // is one; the latency is the stream's, taken here.
  c->finisher = [db, ctx, services, status, &table, typed, skip](
                    CollectedUsage collected, std::optional<std::uint64_t> first_ms,
                    std::optional<std::string> cut) mutable {
    const std::uint64_t latency_ms = millis_since(ctx.started_at);
    auto make = [ctx = std::move(ctx), status, &table, typed, skip,
                 collected = std::move(collected), first_ms, latency_ms,
                 cut = std::move(cut)]() mutable -> std::optional<usage::UsageJob> {
      const std::string fallback = ctx.upstream_model.value_or(ctx.request_model);
      std::optional<usage::TokenUsage> parsed;
      std::string model;
      if (typed) {
        // resolve_stream_model's answer for these events: the usage's model, when not empty.
        parsed = usage::anthropic_stream_usage(collected.anthropic);
        model = parsed && parsed->model && !parsed->model->empty() ? *parsed->model : fallback;
      } else {
        parsed = table.parse_stream_usage(collected.events);
        model = table.resolve_stream_model(collected.events, fallback);
      }
      if (skip != nullptr && (!parsed || !usage::has_token_counts(*parsed))) {
        TLOG_DEBUG(skip->log_target, "{}", skip->message);
        return std::nullopt;
      }
      if (!parsed) {
        TLOG_DEBUG(kTarget, "[{}] 流式响应缺少 usage 统计，跳过消费记录", ctx.log_tag);
      }
      usage::UsageJob job = make_usage_job(ctx, parsed.value_or(usage::TokenUsage{}),
                                           std::move(model), status, true, first_ms);
      job.latency_ms = latency_ms;
      job.error_message = std::move(cut);
      if (!settle_usage_job(job, ctx.request_id_override, true)) {
        return std::nullopt;
      }
      return job;
    };
    if (services.usage_writer) {
      services.usage_writer->submit_later(std::move(make));
    } else if (auto job = make()) {
      hand_over_usage(services, std::move(db), std::move(*job));
    }
  };
  return c;
}

std::shared_ptr<SseUsageCollector> start_stream_usage_collector(
    const ResponseContext& ctx, const ResponseServices& services,
    bool (*is_usage_event)(std::string_view), StreamUsageRecorder recorder,
    std::size_t (*find_usage_word)(std::string_view, std::size_t)) {
  if (!logging_on(services)) {
    return nullptr;
  }
  auto c = std::make_shared<SseUsageCollector>();
  c->started_at = ctx.started_at;
  c->is_usage_event = is_usage_event;
  c->find_usage_word = find_usage_word;
  c->finisher = [recorder = std::move(recorder)](CollectedUsage collected,
                                                 std::optional<std::uint64_t> first_ms,
                                                 std::optional<std::string> cut) {
    recorder(std::move(collected.events), first_ms, std::move(cut));
  };
  return c;
}

std::shared_ptr<SseUsageCollector> start_anthropic_usage_collector(
    const ResponseContext& ctx, const ResponseServices& services, AnthropicUsageRecorder recorder) {
  if (!logging_on(services)) {
    return nullptr;
  }
  auto c = std::make_shared<SseUsageCollector>();
  c->started_at = ctx.started_at;
  c->is_usage_event = usage::kAnthropicUsage.is_usage_event;
  c->find_usage_word = usage::kAnthropicUsage.find_usage_word;
  c->anthropic = true;
  c->finisher = [recorder = std::move(recorder)](CollectedUsage collected,
                                                 std::optional<std::uint64_t> first_ms,
                                                 std::optional<std::string> cut) {
    recorder(usage::anthropic_stream_usage(collected.anthropic), first_ms, std::move(cut));
  };
  return c;
}

void record_response_usage(const ResponseServices& services, const ResponseContext& ctx,
                           const usage::TokenUsage& usage, std::string model,
                           std::uint16_t status) {
  if (!logging_on(services)) {
    return;
  }
  usage::UsageJob job = make_usage_job(ctx, usage, std::move(model), status, false, std::nullopt);
  record_usage(services, *services.db, std::move(job), ctx.request_id_override);
}

void log_proxy_usage(const ResponseServices& services, usage::UsageJob job) {
  if (!logging_on(services)) {
    return;
  }
  record_usage(services, *services.db, std::move(job), std::nullopt, false);
}

awaitable<void> write_proxy_usage(const ResponseServices& services, usage::UsageJob job) {
  if (logging_on(services)) {
    if (settle_usage_job(job, std::nullopt, false)) {
      auto task = usage_log_task(*services.db, std::move(job));
      co_await std::move(task);
    }
  }
}

// ---- small helpers -----------------------------------------------------------------------

std::string compact_json_with_room(const json::Value& value, std::size_t expected) {
  constexpr std::size_t kRoomFrom = 16 * 1024;
  if (expected < kRoomFrom) {
    return json::dump_compact(value);
  }
  std::string out;
  out.reserve(expected + expected / 32 + 512);
  json::append_compact(out, value);
  if (out.capacity() - out.size() > out.size() / 4) {
    out.shrink_to_fit();
  }
  return out;
}

bool is_complete_json_answer(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed && is_final_answer_response(*parsed);
}

std::string summarize_headers(const HeaderList& headers) {
  std::vector<std::string> parts;
  std::vector<std::string> seen;
  for (const auto& h : headers) {
    std::string name = core::ascii_lower(h.name);
    if (std::ranges::find(seen, name) != seen.end()) {
      continue;
    }
    seen.push_back(name);
    std::string text = name;
    if (is_loggable_header(name)) {
      // Each value as printable text, a long one cut short; one that is not is left out.
      std::vector<std::string> readable;
      for (auto v : header_values(headers, name)) {
        if (auto excerpt = header_value_excerpt(v)) {
          readable.push_back(std::move(*excerpt));
        }
      }
      if (!readable.empty()) {
        text += "=" + fmt::format("{}", fmt::join(readable, "|"));
      }
    }
    parts.push_back(std::move(text));
  }
  std::ranges::stable_sort(parts);
  return "[" + fmt::format("{}", fmt::join(parts, ", ")) + "]";
}

std::optional<std::string> known_model_name(std::string_view app_id, std::string_view model) {
  if (app_id != "claude" && app_id != "claude-desktop") {
    return std::nullopt;
  }
  if (!usable_model_name(model)) {
    return std::nullopt;
  }
  return std::string(trim(model));
}

bool rewrite_response_model(json::Value& body, std::string_view requested) {
  if (!usable_model_name(requested) || !body.is_object()) {
    return false;
  }
  const std::string name(trim(requested));
  bool changed = false;
  auto fix = [&](json::Value& obj) {
    auto it = obj.find("model");
    if (it != obj.end() && it->is_string() && it->get_ref<const std::string&>() != name) {
      *it = name;
      changed = true;
    }
  };
  fix(body);
  if (auto it = body.find("message"); it != body.end() && it->is_object()) {
    fix(*it);
  }
  return changed;
}

namespace {

// `text` with each span (ascending, not overlapping, offsets from `from`) written over by
// `quoted`.
std::string spliced(std::string_view text, std::string_view quoted, std::size_t from,
                    const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  std::string out;
  out.reserve(text.size() + spans.size() * quoted.size());
  std::size_t at = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text.substr(at, from + begin - at));
    out += quoted;
    at = from + end;
  }
  out.append(text.substr(at));
  return out;
}

// Writes `name` as the JSON string over each span (ascending, not overlapping) of `body`.
void splice_model_name(std::string& body, std::string_view name,
                       const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  body = spliced(body, json::dump_compact(json::Value(std::string(name))), 0, spans);
}

// Whether `data` is written as json::dump_compact writes the value it holds, so that a model
// spliced into it gives the bytes a parse and re-dump would: no white space, no escapes (the
// writer escapes only what must be), and numbers only as integers that fit 64 bits (the writer
// gives floats its own form). A key written twice in one object is not looked for.
bool written_compact(std::string_view data) {
  bool in_string = false;
  std::size_t digits = 0;
  char prev = 0;
  for (const char c : data) {
    if (c == '\\') {
      return false;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (!in_string) {
      const bool digit = c >= '0' && c <= '9';
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '.' ||
          ((c == 'e' || c == 'E') && digits != 0) || (c == '0' && prev == '-')) {
        return false;
      }
      digits = digit ? digits + 1 : 0;
      if (digits > 19) {
        return false;
      }
    }
    prev = c;
  }
  return !in_string;
}

}  // namespace

bool rewrite_response_model_text(std::string& body, std::string_view requested) {
  if (!usable_model_name(requested)) {
    return false;
  }
  const std::string name(trim(requested));
  usage::ModelSpans spans{.name = name};
  if (!usage::read_stream_event(body, spans) || spans.spans.empty()) {
    return false;
  }
  splice_model_name(body, name, spans.spans);
  return true;
}

std::string rewrite_stream_model(std::string_view chunk, std::string_view requested) {
  if (!usable_model_name(requested) || chunk.find("\"model\"") == std::string_view::npos) {
    return std::string(chunk);
  }
  auto lines = sse_split_lines(chunk);
  std::vector<std::string_view> payloads;
  std::string prefix;
  int first_data = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.size() >= 5 && l.starts_with("data:")) {
      std::string_view p = l.substr(5);
      if (first_data < 0) {
        first_data = static_cast<int>(i);
        prefix = p.starts_with(' ') ? "data: " : "data:";
      }
      if (p.starts_with(' ')) {
        p.remove_prefix(1);
      }
      payloads.push_back(p);
    }
  }
  if (payloads.empty()) {
    return std::string(chunk);
  }
  std::string data = fmt::format("{}", fmt::join(payloads, "\n"));
  std::string_view t = trim(data);
  if (t.empty() || t == "[DONE]" || !t.starts_with('{')) {
    return std::string(chunk);
  }
  auto parsed = json::parse(t);
  if (!parsed || !rewrite_response_model(*parsed, requested)) {
    return std::string(chunk);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    const bool data_line = l.size() >= 5 && l.starts_with("data:");
    if (data_line && static_cast<int>(i) != first_data) {
      continue;
    }
    if (!out.empty() || i > 0) {
      out += '\n';
    }
    if (static_cast<int>(i) == first_data) {
      out += prefix + json::dump_compact(*parsed);
    } else {
      out += l;
    }
  }
  return out;
}

// ---- stream monitor ----------------------------------------------------------------------

namespace {

struct Monitor {
  ByteStream inner;
  // A body that came whole with the head, read in place of `inner` (which is then empty): it
  // needs no wait and no time limit.
  std::optional<std::string> whole;
  MonitorConfig cfg;
  SseBuffer buf;
  StreamTerminalState terminal;
  std::string model;
  std::string quoted_model;  // `model` as a JSON string
  bool started = false;
  bool rewriting = false;
  bool inspecting = false;
  bool logging_events = false;  // debug lines per event ([DONE], the collected events)
  bool overflow_warned = false;
  bool awaiting_first = true;
  bool ended = false;
  std::deque<BodyItem> out;
  std::string data_scratch;  // the joined data of an event with several data lines
  std::vector<std::string_view> whole_events;  // a chunk's events read in place
  std::string decoded_scratch;                 // one of them decoded
  // The usage words searched once in the chunk read in place, for all its events.
  RunMatches usage_words;
  usage::AnthropicEventRead anthropic_read;  // an Anthropic usage event's read, its room kept
  // The stream's last bytes, kept while an end without message_stop is to be told: that event
  // is the last of a whole answer.
  std::string tail;

  explicit Monitor(ByteStream in, MonitorConfig c)
      : inner(std::move(in)), cfg(std::move(c)), buf(cfg.inspection_limit) {}

  // Dropped before the end (the tool went away): the collected usage is still recorded.
  ~Monitor() {
    if (!ended && cfg.collector) {
      cfg.collector->finish();
    }
  }

  void start() {
    started = true;
    if (cfg.client_model && usable_model_name(*cfg.client_model)) {
      rewriting = true;
      model = std::string(trim(*cfg.client_model));
      quoted_model = json::dump_compact(json::Value(model));
    }
    logging_events = log::enabled(log::Level::Debug);
    inspecting = cfg.collector || cfg.hook || logging_events;
  }

  awaitable<void> run_hook() {
    if (cfg.hook) {
      auto hook = std::move(*cfg.hook);
      cfg.hook.reset();
      co_await hook();
    }
  }

  // Whether the completion hook is due at this event (the hook's check reads each event whole).
  bool hook_due(const SseFieldView& f) {
    if (!cfg.hook) {
      return false;
    }
    std::optional<std::string> name;
    if (f.event) {
      name.emplace(*f.event);
    }
    return observe_stream_terminal_event(terminal, name, f.data);
  }

  // The collector's part of one event: the first-token time, and the events that may carry
  // usage, read as the usage readers need them. With `spans`, that read also finds the model's
  // spans in the data; returns whether the data was read so.
  bool collect(const SseFieldView& f, usage::ModelSpans* spans = nullptr) {
    if (!f.has_data) {
      return false;
    }
    if (sse_done(f.data)) {  // no content, no usage
      TLOG_DEBUG(kTarget, "[{}] <<< SSE: [DONE]", cfg.log_tag);
      return false;
    }
    SseUsageCollector* const c = cfg.collector.get();
    if (c == nullptr) {
      return false;
    }
    bool read = false;
    bool collected = false;
    // A usage event's value, when its type never carries content, answers the first-token test
    // without a read of its own (message_start, message_delta).
    bool no_content = false;
    if (c->is_usage_event == nullptr || c->is_usage_event(f.data)) {
      read = spans != nullptr;
      if (c->anthropic) {
        if (usage::read_anthropic_usage_event(f.data, anthropic_read, spans)) {
          no_content = never_content(anthropic_read.type);
          c->push(std::move(anthropic_read.event));
          collected = true;
        }
      } else if (auto v = spans != nullptr ? usage::read_stream_event(f.data, *spans)
                                           : usage::read_stream_event(f.data)) {
        no_content = never_content(*v);
        c->push(std::move(*v));
        collected = true;
      }
    }
    if (!no_content) {
      c->mark_first_token(f.event, f.data);
    }
    TLOG_TRACE(kTarget, "[{}] <<< SSE data: bytes={}, usage_collected={} (content omitted)",
               cfg.log_tag, f.data.size(), collected);
    return read;
  }

  // One event while the client's model is written back, added to `piece` (without its
  // delimiter): the hook and the collector read it first. An event whose one data line is
  // written compactly has the model's bytes replaced where they lie, found by the collector's
  // read of it (or a read of its own); any other goes through rewrite_stream_model.
  awaitable<void> rewrite_event(std::string_view ev, std::string& piece) {
    if (sse_blank(ev)) {
      piece += ev;
      co_return;
    }
    const SseFieldView f = sse_field_view(ev, data_scratch);
    if (hook_due(f)) {
      co_await run_hook();
    }
    if (ev.find("\"model\"") == std::string_view::npos) {
      collect(f);
      piece += ev;
      co_return;
    }
    const bool in_place = f.has_data && f.data.data() >= ev.data() &&
                          f.data.data() + f.data.size() <= ev.data() + ev.size() &&
                          f.data.starts_with('{') &&
                          std::memchr(ev.data(), '\r', ev.size()) == nullptr &&
                          written_compact(f.data);
    if (!in_place) {
      collect(f);
      piece += rewrite_stream_model(ev, model);
      co_return;
    }
    usage::ModelSpans spans{.name = model};
    if (!collect(f, &spans)) {
      (void)usage::read_stream_event(f.data, spans);
    }
    piece += spliced(ev, quoted_model, static_cast<std::size_t>(f.data.data() - ev.data()),
                     spans.spans);
  }

  // One event, read in place: its text stays valid meanwhile, as nothing is pushed into the
  // buffer while the hook runs.
  awaitable<void> process_event(std::string_view text) {
    if (sse_blank(text)) {
      co_return;
    }
    const SseFieldView f = sse_field_view(text, data_scratch);
    if (hook_due(f)) {
      co_await run_hook();
    }
    collect(f);
  }

  void warn_overflow() {
    if (buf.dropped_events() > 0 && !overflow_warned) {
      overflow_warned = true;
      TLOG_WARN(kTarget,
                "[{}] SSE inspection buffer exceeded {} bytes; skipping oversized event(s) and "
                "resuming at next delimiter",
                cfg.log_tag, cfg.inspection_limit);
    }
  }

  awaitable<void> inspect_buffered() {
    warn_overflow();
    auto next = [this] { return buf.next_event(); };
    co_await inspect_events(next);
  }

  // Each event `next()` gives, until it gives none. `undecoded`: they are read in place, with
  // any ill-formed UTF-8 as it came; such an event is decoded as a push decodes it before its
  // fields are read (the blank and word tests read it the same either way).
  template <class Next>
  awaitable<void> inspect_events(Next& next, bool undecoded = false) {
    while (auto ev = next()) {
      if (cfg.hook) {
        co_await process_event(undecoded ? decoded(*ev) : *ev);
      } else if (!sse_blank(*ev) && worth_reading(*ev)) {
        collect(sse_field_view(undecoded ? decoded(*ev) : *ev, data_scratch));
      }
    }
  }

  std::string_view decoded(std::string_view text) {
    if (cfg.inner_utf8 || core::is_valid_utf8(text)) {
      return text;
    }
    decoded_scratch = sse_decode(text);
    return decoded_scratch;
  }

  // The chunk's events, read where they lie when it is whole events (decoded only where read);
  // else those the buffer gives, most of them read in place as well.
  awaitable<void> inspect_chunk(std::string_view chunk) {
    const bool by_words = reads_by_words();
    if (by_words && buf.may_read_in_place(chunk) &&
        std::memchr(chunk.data(), '\r', chunk.size()) == nullptr &&
        sse_events_end(chunk) == chunk.size()) {
      collect_run(chunk);
      co_return;
    }
    usage_words.reset(chunk);
    if (buf.read_in_place(chunk, whole_events)) {
      co_await inspect_in_place(0);
    } else {
      // Read where they lie, each decoded (when ill-formed) only where it is read; without a
      // hook, the whole events after the one the buffer held open are read by the words.
      std::string_view run;
      (void)buf.push_events(chunk, whole_events, false, false, by_words ? &run : nullptr);
      warn_overflow();
      co_await inspect_in_place(0);
      if (!run.empty()) {
        collect_run(run);
      }
    }
    usage_words.reset({});  // the chunk's bytes may be gone before the next one is read
  }

  // The events read in place, from the one at `from`; `undecoded` as for inspect_events.
  awaitable<void> inspect_in_place(std::size_t from, bool undecoded = true) {
    auto next = [this, from]() mutable -> std::optional<std::string_view> {
      if (from == whole_events.size()) {
        return std::nullopt;
      }
      return whole_events[from++];
    };
    co_await inspect_events(next, undecoded);
  }

  // Without a hook or per-event logs, once the first token is known only the events naming a
  // usage word are read (see worth_reading): in a run of whole events without CR, read in
  // place, they are found from the words' matches, the events between them not split apart.
  bool reads_by_words() const {
    const SseUsageCollector* c = cfg.collector.get();
    return !cfg.hook && !logging_events && c != nullptr && c->is_usage_event != nullptr &&
           c->find_usage_word != nullptr;
  }

  // The events of `run` (whole events without CR) as inspect_events reads them when
  // reads_by_words().
  void collect_run(std::string_view run) {
    const SseUsageCollector* c = cfg.collector.get();
    std::size_t from = 0;
    if (!c->first_token_known.load(std::memory_order_acquire)) {
      SseTextCursor cursor(run, SseTextCursor::NoCr{});
      while (!c->first_token_known.load(std::memory_order_acquire)) {
        const std::optional<std::string_view> ev = cursor.next_field();
        if (!ev) {
          break;
        }
        if (!sse_blank(*ev)) {
          collect(sse_field_view(decoded(*ev), data_scratch));
        }
      }
      from = run.size() - cursor.remaining().size();
    }
    while (from < run.size()) {
      const std::size_t at = c->find_usage_word(run, from);
      if (at == std::string_view::npos) {
        break;
      }
      const std::optional<std::string_view> ev = sse_event_holding(run, at);
      if (!ev) {
        break;  // every event of the run is closed
      }
      if (!sse_blank(*ev)) {
        collect(sse_field_view(decoded(*ev), data_scratch));
      }
      from = static_cast<std::size_t>(ev->data() - run.data()) + ev->size();
    }
  }

  // Whether collect() may do anything with the event. Once the first token is known and nothing
  // is logged per event, only a usage event counts; the usage words are tested on the whole
  // text, which holds the data: an event naming none of them is not even split into fields.
  bool worth_reading(std::string_view text) {
    if (logging_events) {
      return true;
    }
    const SseUsageCollector* c = cfg.collector.get();
    return c != nullptr && (!c->first_token_known.load(std::memory_order_acquire) ||
                            c->is_usage_event == nullptr || names_usage_word(*c, text));
  }

  // is_usage_event(text), for an event of the chunk from the one search over it.
  bool names_usage_word(const SseUsageCollector& c, std::string_view text) {
    if (c.find_usage_word != nullptr) {
      if (auto inside = usage_words.inside(text, c.find_usage_word)) {
        return *inside;
      }
    }
    return c.is_usage_event(text);
  }

  // A chunk while the client's model is written back: its events up to message_start, each
  // with the model, then the rest as it came. They leave as one piece (the server writes each
  // piece on its own). The events are those read in place, or the buffer's.
  awaitable<void> rewrite_first_events(std::string_view chunk, bool in_place) {
    std::string piece;
    std::size_t next = 0;  // of the events read in place
    while (true) {
      std::optional<std::string_view> ev;
      if (in_place) {
        if (next < whole_events.size()) {
          ev = whole_events[next++];
        }
      } else {
        ev = buf.next_event();
      }
      if (!ev) {
        break;
      }
      const bool message_start = is_message_start(*ev);
      co_await rewrite_event(*ev, piece);
      piece += "\n\n";
      if (!message_start) {
        continue;
      }
      rewriting = false;
      if (in_place) {
        if (next < whole_events.size()) {
          if (inspecting) {
            co_await inspect_in_place(next);
          }
          piece += chunk.substr(static_cast<std::size_t>(whole_events[next].data() - chunk.data()));
        }
      } else {
        // The rest goes out as the buffer holds it; an inspecting monitor reads on from there.
        buf.append_unconsumed_bytes(piece);
        if (inspecting) {
          co_await inspect_buffered();
        } else {
          (void)buf.take_bytes();
        }
      }
      break;
    }
    if (!piece.empty()) {
      out.emplace_back(std::move(piece));
    }
  }

  // Whether `text` is message_start (the event that carries the model).
  bool is_message_start(std::string_view text) {
    return sse_field_view(text, data_scratch).event == "message_start" ||
           text.find("\"message_start\"") != std::string_view::npos;
  }

  // The first chunk while the client's model is written back, when it holds message_start whole
  // and is well-formed UTF-8 (as a push would decode it) within the limit: the events up to
  // message_start are rewritten in place of their bytes, the rest read where it lies and sent as
  // it came. False (nothing done) otherwise.
  awaitable<bool> rewrite_in_place(std::string& chunk) {
    if (!buf.idle() || chunk.size() > buf.effective_limit()) {
      co_return false;
    }
    SseTextCursor cursor(chunk);
    bool found = false;
    while (auto ev = cursor.next_field()) {
      if (is_message_start(*ev)) {
        found = true;
        break;
      }
    }
    const std::size_t head = chunk.size() - cursor.remaining().size();
    if (!found || !buf.read_in_place(std::string_view(chunk).substr(0, head), whole_events) ||
        !(cfg.inner_utf8 || core::is_valid_utf8(chunk))) {
      co_return false;
    }
    std::string piece;
    for (const std::string_view ev : whole_events) {
      co_await rewrite_event(ev, piece);
      piece += "\n\n";
    }
    rewriting = false;
    if (inspecting && head < chunk.size()) {
      co_await inspect_chunk(std::string_view(chunk).substr(head));
    }
    chunk.replace(0, head, piece);
    out.emplace_back(std::move(chunk));
    co_return true;
  }

  static constexpr std::size_t kTailBytes = 256;

  void keep_tail(std::string_view chunk) {
    if (chunk.size() >= kTailBytes) {
      tail.assign(chunk.substr(chunk.size() - kTailBytes));
      return;
    }
    tail.append(chunk);
    if (tail.size() > 2 * kTailBytes) {
      tail.erase(0, tail.size() - kTailBytes);
    }
  }

  // Returns false when the stream failed (an error item was queued).
  awaitable<bool> on_chunk(std::string chunk) {
    if (cfg.expects_message_stop) {
      keep_tail(chunk);
    }
    if (awaiting_first) {
      awaiting_first = false;
      TLOG_DEBUG(kTarget, "[{}] 已接收上游流式首包: bytes={}", cfg.log_tag, chunk.size());
    }
    if (rewriting) {
      const bool rewritten = co_await rewrite_in_place(chunk);
      if (rewritten) {
        co_return true;
      }
      // The rewritten events and the rest go out as a push decodes them.
      const bool in_place = buf.read_in_place(chunk, whole_events) &&
                            (cfg.inner_utf8 || core::is_valid_utf8(chunk));
      if (!in_place) {
        if (auto err = buf.push(chunk)) {
          TLOG_ERROR(kTarget, "[{}] SSE model rewrite buffer error: {}", cfg.log_tag, *err);
          note_cut(*err);
          co_await end_steps(false);
          out.clear();
          out.emplace_back(std::unexpected(*err));
          co_return false;
        }
      }
      co_await rewrite_first_events(chunk, in_place);
      co_return true;
    }
    if (inspecting) {
      co_await inspect_chunk(chunk);
    }
    out.emplace_back(std::move(chunk));
    co_return true;
  }

  // The answer breaks off here: its usage row records why (a time-out, an inner stream's
  // error, an event too large to rewrite), not a whole answer.
  void note_cut(const std::string& text) {
    if (cfg.collector) {
      cfg.collector->cut(text);
    }
  }

  awaitable<void> end_steps(bool normal) {
    ended = true;
    // The type written as a JSON member (within text it would stand escaped).
    if (normal && cfg.expects_message_stop &&
        tail.find("\"message_stop\"") == std::string::npos) {
      TLOG_WARN(kTarget, "[{}] upstream stream ended before message_stop", cfg.log_tag);
      note_cut("Response body ended early: partial message");
    }
    if (normal && (rewriting || cfg.hook)) {
      std::string rest = buf.take_rest();
      const bool blank = trim(rest).empty();
      if (!blank && cfg.hook) {
        const SseFields f = sse_fields(rest);
        const std::string joined = f.joined_data();
        bool done = observe_stream_terminal_event(terminal, f.event, joined);
        if (!done && joined.empty()) {
          done = is_complete_json_answer(rest);
        }
        if (done) {
          co_await run_hook();
        }
      }
      if (rewriting && !rest.empty()) {
        if (!blank) {
          std::size_t keep = rest.size();
          while (keep > 0 && (rest[keep - 1] == '\r' || rest[keep - 1] == '\n')) {
            --keep;
          }
          std::string tail_breaks = rest.substr(keep);
          rest = rewrite_stream_model(std::string_view(rest).substr(0, keep), model) + tail_breaks;
        }
        out.emplace_back(std::move(rest));
      }
    }
    if (normal && terminal.chat_done_ok && !terminal.failed && cfg.hook) {
      co_await run_hook();
    }
    if (cfg.collector) {
      cfg.collector->finish();
    }
    cfg.guard.reset();
    cfg.hook.reset();
  }

  // Whether next() gives the end at once: nothing waits in `out`, and the inner stream ends at
  // once with nothing left for end_steps to send or wait for (a hook, the rest of a rewrite).
  bool ends_next() const {
    if (!out.empty()) {
      return false;
    }
    return ended || (started && inner && !cfg.hook && !rewriting && cfg.inner_ends_next &&
                     cfg.inner_ends_next());
  }

  awaitable<std::optional<BodyItem>> next() {
    if (!out.empty()) {
      BodyItem item = std::move(out.front());
      out.pop_front();
      co_return item;
    }
    if (ended) {
      co_return std::nullopt;
    }
    if (!started) {
      start();
    }
    while (out.empty() && !ended) {
      if (!inner) {
        if (whole) {
          std::string bytes = std::move(*whole);
          whole.reset();
          co_await on_chunk(std::move(bytes));
        } else {
          co_await end_steps(true);
        }
        continue;
      }
      const std::uint64_t configured =
          awaiting_first ? cfg.first_byte_timeout_s : cfg.idle_timeout_s;
      const std::uint64_t seconds = configured != 0 ? configured : cfg.ceiling_s;
      std::optional<std::optional<BodyItem>> r;
      if (cfg.inner_ends_next && cfg.inner_ends_next()) {
        r.emplace(co_await inner());  // it ends at once: no wait to bound
      } else {
        auto read = inner();
        r = co_await runtime::within(std::chrono::seconds(seconds), std::move(read));
      }
      if (!r) {
        const char* phase = awaiting_first ? "首字节" : "静默期";
        TLOG_ERROR(kTarget, "[{}] 流式响应{}超时 ({}秒)", cfg.log_tag, phase, seconds);
        std::string cut = fmt::format("流式响应{}超时", phase);
        note_cut(cut);
        co_await end_steps(false);
        out.emplace_back(std::unexpected(std::move(cut)));
        break;
      }
      std::optional<BodyItem> item = std::move(*r);
      if (!item) {
        co_await end_steps(true);
        break;
      }
      if (!item->has_value()) {
        TLOG_ERROR(kTarget, "[{}] 流错误: {}", cfg.log_tag, item->error());
        note_cut(item->error());
        co_await end_steps(false);
        out.emplace_back(std::unexpected(item->error()));
        break;
      }
      co_await on_chunk(std::move(**item));
    }
    if (out.empty()) {
      co_return std::nullopt;
    }
    BodyItem item = std::move(out.front());
    out.pop_front();
    co_return item;
  }
};

std::shared_ptr<Monitor> new_monitor(UpstreamBody body, MonitorConfig config) {
  auto m = std::make_shared<Monitor>(std::move(body.stream), std::move(config));
  if (!m->inner) {
    m->whole = std::move(body.buffered);
  }
  return m;
}

ByteStream monitor_stream_of(std::shared_ptr<Monitor> m) {
  return [m = std::move(m)]() -> awaitable<std::optional<BodyItem>> {
    co_return co_await m->next();
  };
}

}  // namespace

ByteStream monitor_sse_body(UpstreamBody body, MonitorConfig config) {
  return monitor_stream_of(new_monitor(std::move(body), std::move(config)));
}

ByteStream monitor_sse_stream(ByteStream inner, MonitorConfig config,
                              std::function<bool()>* ends_next) {
  UpstreamBody body;
  body.stream = std::move(inner);
  std::shared_ptr<Monitor> m = new_monitor(std::move(body), std::move(config));
  if (ends_next != nullptr) {
    *ends_next = [m] { return m->ends_next(); };
  }
  return monitor_stream_of(std::move(m));
}

// ---- complete bodies ---------------------------------------------------------------------

namespace {

// The answer's head taken into the complete answer; its body follows once read.
CompleteResponse complete_head(UpstreamResponse& response) {
  CompleteResponse out;
  out.status = response.status;
  out.headers = std::move(response.headers);
  return out;
}

// The complete answer with its read body, decoded when it came encoded.
ProxyResult<CompleteResponse> with_read_body(CompleteResponse out,
                                             ProxyResult<CollectedBody> collected,
                                             std::string_view log_tag) {
  if (!collected) {
    return std::unexpected(std::move(collected.error()));
  }
  out.body = std::move(collected->bytes);
  out.reservation = std::move(collected->reservation);
  if (log::enabled(log::Level::Debug)) {
    TLOG_DEBUG(kTarget, "[{}] 已接收上游响应体: status={}, bytes={}, headers={}", log_tag,
               out.status, out.body.size(), summarize_headers(out.headers));
  }
  if (auto enc = content_encoding_of(out.headers)) {
    TLOG_DEBUG(kTarget, "[{}] 解压非流式响应: content-encoding={}", log_tag, *enc);
    if (auto decoded = decode_content_encoding(*enc, out.body, kBodyReadLimit)) {
      if (*decoded) {
        out.body = std::move(**decoded);
        remove_body_framing_headers(out.headers);
      } else if (decoded->error().kind == ContentDecodeError::Kind::TooLarge) {
        return std::unexpected(ProxyError::upstream_body_too_large(kBodyReadLimit));
      } else {
        TLOG_WARN(kTarget, "[{}] 解压失败 ({}): {}，使用原始数据", log_tag, *enc,
                  decoded->error().display());
      }
    }
  }
  return out;
}

}  // namespace

std::optional<ProxyResult<CompleteResponse>> non_streaming_body_now(UpstreamResponse& response,
                                                                    std::string_view log_tag,
                                                                    BodyBudget* budget) {
  if (response.body.stream) {
    return std::nullopt;
  }
  CompleteResponse out = complete_head(response);
  return with_read_body(std::move(out),
                        *collect_buffered_body(response.body, kBodyReadLimit, budget), log_tag);
}

awaitable<ProxyResult<CompleteResponse>> handle_non_streaming_body(UpstreamResponse response,
                                                                   std::uint64_t timeout_s,
                                                                   std::string_view log_tag,
                                                                   BodyBudget* budget,
                                                                   std::uint64_t ceiling_s) {
  if (auto now = non_streaming_body_now(response, log_tag, budget)) {
    co_return std::move(*now);
  }
  CompleteResponse out = complete_head(response);
  const std::uint64_t seconds = timeout_s != 0 ? timeout_s : ceiling_s;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto read = co_await collect_upstream_body_until(std::move(response.body), kBodyReadLimit, budget,
                                                   deadline);
  if (!read) {
    co_return std::unexpected(ProxyError::timeout(
        fmt::format("响应体读取超时: {}s（上游发完响应头后 body 未到达）", seconds)));
  }
  co_return with_read_body(std::move(out), std::move(*read), log_tag);
}

namespace {

// The answer of a stream, through the monitor.
ClientResponse streamed_client_response(UpstreamResponse response, const ResponseContext& ctx,
                                        const ResponseServices& services,
                                        const usage::UsageParserTable& table,
                                        ConnectionGuard guard) {
  const bool ok_status = response.status >= 200 && response.status <= 299;
  if (log::enabled(log::Level::Debug)) {
    TLOG_DEBUG(kTarget, "[{}] 已接收上游流式响应: status={}, headers={}", ctx.log_tag,
               response.status, summarize_headers(response.headers));
  }
  const auto encoding = content_encoding_of(response.headers);
  if (encoding) {
    TLOG_WARN(kTarget,
              "[{}] 流式响应含 content-encoding={}，SSE 解析可能失败。上游在 accept-encoding "
              "透传后压缩了 SSE 流；model 回写对该流跳过。",
              ctx.log_tag, *encoding);
  }
  HeaderList headers = response.headers;
  strip_hop_by_hop_headers(headers);
  MonitorConfig cfg;
  if (ok_status && !encoding) {
    cfg.client_model = known_model_name(ctx.app_id, ctx.request_model);
    if (cfg.client_model) {
      remove_body_framing_headers(headers);
    }
  }
  cfg.log_tag = ctx.log_tag;
  cfg.guard = std::move(guard);
  cfg.collector = start_stream_usage_collector(ctx, services, response.status, table);
  // Only a readable stream of a whole answer is held to its last event.
  cfg.expects_message_stop =
      cfg.collector && &table == &usage::kAnthropicUsage && ok_status && !encoding;
  cfg.hook = std::move(response.completion_hook);
  cfg.ceiling_s = static_cast<std::uint64_t>(services.stream_silence_ceiling.count());
  if (ctx.auto_failover_enabled) {
    cfg.first_byte_timeout_s = ctx.streaming_first_byte_timeout;
    cfg.idle_timeout_s = ctx.streaming_idle_timeout;
  }
  ClientResponse out;
  out.status = response.status;
  out.headers = std::move(headers);
  out.body = monitor_sse_body(std::move(response.body), std::move(cfg));
  return out;
}

// Whether the answer goes out as a stream.
bool streams_answer(const UpstreamResponse& response, bool client_requested_stream) {
  const bool ok_status = response.status >= 200 && response.status <= 299;
  const auto content_type = content_type_of(response.headers);
  return is_event_stream(response.headers) ||
         (client_requested_stream && !content_type && ok_status);
}

// The answer of a complete body read (and its completion hook run, when it has one): the usage
// row, the client's model name back in place.
ClientResponse complete_client_response(CompleteResponse& c, const ResponseContext& ctx,
                                        const ResponseServices& services,
                                        const usage::UsageParserTable& table) {
  const bool ok = c.status >= 200 && c.status <= 299;
  strip_hop_by_hop_headers(c.headers);
  TLOG_DEBUG(kTarget, "[{}] 上游响应体已接收: bytes={} (content omitted)", ctx.log_tag,
             c.body.size());

  // The client's model goes back into a readable answer; the spans of the names to replace are
  // found by the usage read when there is one, so the answer is read once.
  std::optional<std::string> client_model;
  if (ok && !content_encoding_of(c.headers)) {
    client_model = known_model_name(ctx.app_id, ctx.request_model);
  }
  std::optional<usage::ModelSpans> model_spans;
  if (logging_on(services)) {
    const std::string fallback = ctx.upstream_model.value_or(ctx.request_model);
    // What the usage readers look at (usage, model, ids), the answer's content read past.
    std::optional<json::Value> body_json;
    if (client_model) {
      model_spans.emplace(usage::ModelSpans{.name = *client_model});
      body_json = usage::read_stream_event(c.body, *model_spans);
    } else {
      body_json = usage::read_stream_event(c.body);
    }
    if (!body_json) {
      TLOG_DEBUG(kTarget, "[{}] <<< 响应 (非 JSON): {} bytes", ctx.log_tag, c.body.size());
      record_response_usage(services, ctx, usage::TokenUsage{}, fallback, c.status);
    } else {
      auto body_model = [&]() -> std::string {
        auto it = body_json->is_object() ? body_json->find("model") : body_json->end();
        if (body_json->is_object() && it != body_json->end() && it->is_string() &&
            !it->get_ref<const std::string&>().empty()) {
          return it->get<std::string>();
        }
        return fallback;
      };
      auto found = table.parse_body_usage(*body_json);
      if (!found) {
        record_response_usage(services, ctx, usage::TokenUsage{}, body_model(), c.status);
        TLOG_DEBUG(kTarget, "[{}] 未能解析 usage 信息，跳过记录", table.app_name);
      } else {
        std::string model = found->model && !found->model->empty() ? *found->model : body_model();
        record_response_usage(services, ctx, *found, std::move(model), c.status);
      }
    }
  } else {
    TLOG_DEBUG(kTarget, "[{}] usage logging 已关闭，跳过非流式 usage 解析", ctx.log_tag);
  }

  if (client_model) {
    bool rewritten = false;
    if (model_spans) {
      rewritten = !model_spans->spans.empty();
      if (rewritten) {
        splice_model_name(c.body, *client_model, model_spans->spans);
      }
    } else {
      rewritten = rewrite_response_model_text(c.body, *client_model);
    }
    if (rewritten) {
      TLOG_DEBUG(kTarget, "[{}] response model rewritten to client request model={}", ctx.log_tag,
                 *client_model);
      remove_body_framing_headers(c.headers);
    }
  }

  ClientResponse out;
  out.status = c.status;
  out.headers = std::move(c.headers);
  out.body = std::move(c.body);
  out.hold = std::move(c.reservation);
  return out;
}

}  // namespace

std::optional<ProxyResult<ClientResponse>> upstream_response_now(
    UpstreamResponse& response, const ResponseContext& ctx, const ResponseServices& services,
    const usage::UsageParserTable& table, ConnectionGuard& guard, bool client_requested_stream) {
  if (streams_answer(response, client_requested_stream)) {
    return streamed_client_response(std::move(response), ctx, services, table, std::move(guard));
  }
  const bool ok_status = response.status >= 200 && response.status <= 299;
  if (response.body.stream || (ok_status && response.completion_hook)) {
    return std::nullopt;
  }
  response.completion_hook.reset();
  auto complete = non_streaming_body_now(response, ctx.log_tag, services.budget);
  if (!*complete) {
    record_failed_answer(ctx, services, complete->error());
    return std::unexpected(std::move(complete->error()));
  }
  return complete_client_response(**complete, ctx, services, table);
}

awaitable<ProxyResult<ClientResponse>> process_upstream_response(
    UpstreamResponse response, const ResponseContext& ctx, const ResponseServices& services,
    const usage::UsageParserTable& table, ConnectionGuard guard, bool client_requested_stream) {
  if (streams_answer(response, client_requested_stream)) {
    co_return streamed_client_response(std::move(response), ctx, services, table, std::move(guard));
  }
  auto hook = std::move(response.completion_hook);
  const std::uint64_t timeout = ctx.auto_failover_enabled ? ctx.non_streaming_timeout : 0;
  auto complete = co_await handle_non_streaming_body(
      std::move(response), timeout, ctx.log_tag, services.budget,
      static_cast<std::uint64_t>(services.body_read_ceiling.count()));
  if (!complete) {
    record_failed_answer(ctx, services, complete.error());
    co_return std::unexpected(std::move(complete.error()));
  }
  CompleteResponse& c = *complete;
  const bool ok = c.status >= 200 && c.status <= 299;
  if (ok && hook && is_complete_json_answer(c.body)) {
    co_await (*hook)();
  }
  co_return complete_client_response(c, ctx, services, table);
}

}  // namespace tallowby::proxy
