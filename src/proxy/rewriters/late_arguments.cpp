#include "proxy/rewriters/late_arguments.hpp"

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::rewriters {
namespace {

std::string_view event_data_type(const ParsedSseEvent& e) {
  if (!e.data) {
    return {};
  }
  const std::string* t = json::find_string(*e.data, "type");
  return t != nullptr ? std::string_view(*t) : std::string_view();
}

std::string text_field_or_empty(const json::Value& v, std::string_view key) {
  const std::string* s = json::find_string(v, key);
  return s != nullptr ? *s : std::string();
}

bool set_missing_text_field(json::Value& object, std::string_view key, const std::string& text) {
  if (text.empty() || !object.is_object()) {
    return false;
  }
  const std::string* existing = json::find_string(object, key);
  if (existing != nullptr && !existing->empty()) {
    return false;
  }
  object[std::string(key)] = text;
  return true;
}

template <class Info>
bool fill_call_identity(json::Value& value, const Info& call_info) {
  bool filled = false;
  if (value.is_array()) {
    for (auto& e : value) {
      filled = fill_call_identity(e, call_info) || filled;
    }
    return filled;
  }
  if (!value.is_object()) {
    return false;
  }
  const std::string* type = json::find_string(value, "type");
  if (type != nullptr && *type == "function_call") {
    const std::string* id = json::find_string(value, "id");
    if (id != nullptr && !id->empty()) {
      if (auto it = call_info.find(*id); it != call_info.end()) {
        filled = set_missing_text_field(value, "name", it->second.name);
        filled = set_missing_text_field(value, "call_id", it->second.call_id) || filled;
      }
    }
    return filled;
  }
  for (auto& [k, v] : value.items()) {
    filled = fill_call_identity(v, call_info) || filled;
  }
  return filled;
}

bool empty_arguments(const json::Value& holder) {
  const std::string* args = json::find_string(holder, "arguments");
  return args == nullptr || args->empty();
}

}  // namespace

ParsedSseEvent parse_sse_event(std::string_view text) {
  ParsedSseEvent e;
  e.raw_text = std::string(text);
  std::string data;
  bool has_data = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    auto rest_after = [&](std::size_t n) {
      std::string_view rest = line.substr(n);
      if (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
      }
      return rest;
    };
    if (line.starts_with("event:")) {
      e.event_name = std::string(core::trim_white_space(rest_after(6)));
    } else if (line.starts_with("data:")) {
      if (has_data) {
        data += '\n';
      }
      data += rest_after(5);
      has_data = true;
    }
    if (nl == std::string_view::npos) {
      break;
    }
    pos = nl + 1;
  }
  if (has_data) {
    if (auto parsed = json::parse(data)) {
      e.data = std::move(*parsed);
    }
  }
  return e;
}

std::string encode_sse_event(const ParsedSseEvent& event) {
  std::string out;
  if (event.data && event.modified) {
    if (event.event_name) {
      out += "event: ";
      out += *event.event_name;
      out += '\n';
    }
    out += "data: ";
    json::append_compact(out, *event.data);
    out += "\n\n";
    return out;
  }
  out.reserve(event.raw_text.size() + 2);
  out += event.raw_text;
  out += "\n\n";
  return out;
}

std::optional<std::string> completed_call_arguments(const json::Value& completed,
                                                    std::string_view id) {
  const json::Value* output = json::find_pointer(completed, "/response/output");
  if (output == nullptr || !output->is_array()) {
    return std::nullopt;
  }
  for (const auto& item : *output) {
    const std::string* item_id = json::find_string(item, "id");
    if (item_id != nullptr && *item_id == id) {
      const std::string* args = json::find_string(item, "arguments");
      if (args != nullptr && !args->empty()) {
        return *args;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool may_concern_calls(std::string_view event_text, bool calls_known) {
  // The type names and "function_call" are plain letters: unless a \u escape spells them, a
  // parsed value equal to one stands in the text as the same word in quotes.
  for (std::size_t at = event_text.find('\\'); at != std::string_view::npos;
       at = event_text.find('\\', at + 2)) {
    if (at + 1 < event_text.size() && event_text[at + 1] == 'u') {
      return true;
    }
  }
  static const QuotedWords kCallEvents{"response.output_item.added", "response.output_item.done",
                                       "response.function_call_arguments.delta",
                                       "response.function_call_arguments.done"};
  static const QuotedWords kCallItem{"function_call"};
  return kCallEvents.found_in(event_text) || (calls_known && kCallItem.found_in(event_text));
}

LateArgumentsFilter::LateArgumentsFilter(std::size_t hold_limit)
    : buffer_(std::make_unique<SseBuffer>()), hold_limit_(hold_limit) {}
LateArgumentsFilter::~LateArgumentsFilter() = default;
LateArgumentsFilter::LateArgumentsFilter(LateArgumentsFilter&&) noexcept = default;
LateArgumentsFilter& LateArgumentsFilter::operator=(LateArgumentsFilter&&) noexcept = default;

std::string LateArgumentsFilter::rewrite_call_event(ParsedSseEvent& event,
                                                    const std::string* arguments) {
  const std::string_view type = event_data_type(event);
  if (arguments != nullptr && event.data && event.data->is_object()) {
    json::Value* target =
        type == "response.output_item.done" ? json::find_member(*event.data, "item") : &*event.data;
    if (target != nullptr && target->is_object()) {
      (*target)["arguments"] = *arguments;
      event.modified = true;
    }
  }
  if (!call_info_.empty() && event.data) {
    bool changed = fill_call_identity(*event.data, call_info_);
    if (type == "response.function_call_arguments.done") {
      const std::string* item_id = json::find_string(*event.data, "item_id");
      if (item_id != nullptr && !item_id->empty()) {
        if (auto it = call_info_.find(*item_id); it != call_info_.end()) {
          changed = set_missing_text_field(*event.data, "name", it->second.name) || changed;
        }
      }
    }
    event.modified = event.modified || changed;
  }
  return encode_sse_event(event);
}

std::vector<std::string> LateArgumentsFilter::release_held_events(const json::Value* completed) {
  std::vector<Held> held = std::move(held_);
  held_.clear();
  std::vector<std::string> out;
  out.reserve(held.size());
  for (auto& h : held) {
    held_bytes_ -= std::min(held_bytes_, h.event.raw_text.size());
    std::optional<std::string> args;
    if (auto it = streamed_arguments_.find(h.call_item_id);
        it != streamed_arguments_.end() && !it->second.empty()) {
      args = it->second;
    } else if (completed != nullptr) {
      args = completed_call_arguments(*completed, h.call_item_id);
    }
    out.push_back(rewrite_call_event(h.event, args ? &*args : nullptr));
  }
  return out;
}

std::vector<std::string> LateArgumentsFilter::filter_event(std::string_view text) {
  ParsedSseEvent event = parse_sse_event(text);
  const std::string type(event_data_type(event));
  std::vector<std::string> out;
  if (type == "response.output_item.added") {
    const json::Value* item = json::find_member(*event.data, "item");
    const std::string* id = item != nullptr ? json::find_string(*item, "id") : nullptr;
    if (item != nullptr && item->is_object() && json::find_string(*item, "type") != nullptr &&
        *json::find_string(*item, "type") == "function_call" && id != nullptr && !id->empty()) {
      std::string name = text_field_or_empty(*item, "name");
      std::string call_id = text_field_or_empty(*item, "call_id");
      if (!name.empty() || !call_id.empty()) {
        CallInfo& info = call_info_[*id];
        if (info.name.empty()) {
          info.name = std::move(name);
        }
        if (info.call_id.empty()) {
          info.call_id = std::move(call_id);
        }
      }
    }
  } else if (type == "response.function_call_arguments.delta") {
    const std::string* item_id = json::find_string(*event.data, "item_id");
    const std::string* delta = json::find_string(*event.data, "delta");
    if (item_id != nullptr && delta != nullptr) {
      streamed_arguments_[*item_id] += *delta;
      held_bytes_ += delta->size();
      out.push_back(encode_sse_event(event));
      return out;
    }
  } else if (type == "response.output_item.done" ||
             type == "response.function_call_arguments.done") {
    const json::Value* holder =
        type == "response.output_item.done" ? json::find_member(*event.data, "item") : &*event.data;
    const char* id_key = type == "response.output_item.done" ? "id" : "item_id";
    const bool candidate = holder != nullptr && holder->is_object() &&
                           json::find_member(*holder, id_key) != nullptr &&
                           (type != "response.output_item.done" ||
                            (json::find_string(*holder, "type") != nullptr &&
                             *json::find_string(*holder, "type") == "function_call")) &&
                           empty_arguments(*holder);
    const std::string* id = candidate ? json::find_string(*holder, id_key) : nullptr;
    if (id != nullptr) {
      std::string call_item_id = *id;
      held_bytes_ += event.raw_text.size();
      held_.push_back(Held{std::move(call_item_id), std::move(event)});
      return out;
    }
  }
  const json::Value* completed =
      type == "response.completed" && event.data ? &*event.data : nullptr;
  out = release_held_events(completed);
  out.push_back(rewrite_call_event(event, nullptr));
  return out;
}

void LateArgumentsFilter::stop_with(std::string message) {
  error_ = std::move(message);
  finished_ = true;
}

bool LateArgumentsFilter::take_event(std::string_view ev) {
  if (sse_blank(ev)) {
    return true;
  }
  // With nothing held, an event that concerns no call passes as it came, unparsed.
  if (held_.empty() && !may_concern_calls(ev, !call_info_.empty())) {
    out_.append(ev).append("\n\n");
    return true;
  }
  for (auto& chunk : filter_event(ev)) {
    out_ += chunk;
  }
  // Held events and gathered arguments are bounded like one event.
  if (held_bytes_ > hold_limit_) {
    stop_with(fmt::format("Upstream SSE event exceeds {} bytes", hold_limit_));
    return false;
  }
  return true;
}

void LateArgumentsFilter::take_events() {
  for (const std::string_view ev : events_) {
    if (!take_event(ev)) {
      return;
    }
  }
}

namespace {

// Where the scan of a run of whole events without CR stops: at a pair of bytes that every word
// may_concern_calls looks for holds ("m." in "response.output_item.", "_c" in "function_call",
// which "response.function_call_arguments." holds too) or that starts an escape ("\u"), or at an
// empty line followed by a byte that may start a blank event. An event may_concern_calls can be
// true of holds one of those pairs, so the events before the stop are neither blank nor such
// events.
struct RunStop {
  enum Kind : std::uint8_t { None, Word, Blank } kind = None;
  std::size_t at = 0;           // Word: the pair's first byte; Blank: the event's first byte
  std::size_t event_start = 0;  // Word: where the event holding it starts
};

bool stop_pair(char a, char b) {
  return (a == '\n' && b == '\n') || (a == '\\' && b == 'u') || (a == 'm' && b == '.') ||
         (a == '_' && b == 'c');
}

// A pair at `i`: an empty line (the first of its run of LFs, so one that closes an event) moves
// the event start past it, unless the byte after it may start a blank event.
bool stopped_at(std::string_view run, std::size_t i, RunStop& stop) {
  if (run[i] != '\n') {
    stop.kind = RunStop::Word;
    stop.at = i;
    return true;
  }
  if (i + 2 < run.size() && !core::ascii_above_space(run[i + 2])) {
    stop.kind = RunStop::Blank;
    stop.at = i + 2;
    return true;
  }
  stop.event_start = i + 2;
  return false;
}

#if defined(__x86_64__)
// Blocks of thirty-two pairs from `i` while a block and the byte after it fit in the run: true
// when a pair stopped the scan (`stop` set), else `i` is where the blocks ended. Taken where the
// processor has AVX2: a run is read at a third of the cost of the sixteen-pair blocks.
[[gnu::target("avx2")]] bool stop_in_wide_blocks(std::string_view run, std::size_t& i,
                                                 RunStop& stop) {
  const char* const p = run.data();
  const std::size_t n = run.size();
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i u = _mm256_set1_epi8('u');
  const __m256i m = _mm256_set1_epi8('m');
  const __m256i dot = _mm256_set1_epi8('.');
  const __m256i underscore = _mm256_set1_epi8('_');
  const __m256i c = _mm256_set1_epi8('c');
  for (; i + 33 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    const __m256i hit = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, lf), _mm256_cmpeq_epi8(b, lf)),
                        _mm256_and_si256(_mm256_cmpeq_epi8(a, backslash), _mm256_cmpeq_epi8(b, u))),
        _mm256_or_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(a, m), _mm256_cmpeq_epi8(b, dot)),
            _mm256_and_si256(_mm256_cmpeq_epi8(a, underscore), _mm256_cmpeq_epi8(b, c))));
    for (auto bits = static_cast<unsigned>(_mm256_movemask_epi8(hit)); bits != 0;
         bits &= bits - 1) {
      if (stopped_at(run, i + static_cast<std::size_t>(__builtin_ctz(bits)), stop)) {
        return true;
      }
    }
  }
  return false;
}
#endif

// From `from`, an event's start.
RunStop next_run_stop(std::string_view run, std::size_t from) {
  RunStop stop;
  stop.event_start = from;
  const char* const p = run.data();
  const std::size_t n = run.size();
  std::size_t i = from;
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide && stop_in_wide_blocks(run, i, stop)) {
    return stop;
  }
#endif
#if defined(__SSE2__)
  // Sixteen pairs at a time.
  const auto pairs = [](__m128i a, __m128i b, char x, char y) {
    return _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(x)), _mm_cmpeq_epi8(b, _mm_set1_epi8(y)));
  };
  for (; i + 17 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i hit = _mm_or_si128(_mm_or_si128(pairs(a, b, '\n', '\n'), pairs(a, b, '\\', 'u')),
                                     _mm_or_si128(pairs(a, b, 'm', '.'), pairs(a, b, '_', 'c')));
    for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(hit)); bits != 0; bits &= bits - 1) {
      if (stopped_at(run, i + static_cast<std::size_t>(__builtin_ctz(bits)), stop)) {
        return stop;
      }
    }
  }
#endif
  for (; i + 1 < n; ++i) {
    if (stop_pair(p[i], p[i + 1]) && stopped_at(run, i, stop)) {
      return stop;
    }
  }
  return stop;
}

}  // namespace

// The run's events that are neither blank nor possibly about a call pass as one piece while
// nothing is held; the others are cut out and taken one by one.
void LateArgumentsFilter::take_run(std::string_view run, std::string* owned) {
  std::size_t pos = 0;   // an event's start: the run before it is taken
  std::size_t sent = 0;  // the run from here to `pos` passes as it came
  const auto send_through = [&] {
    const std::string_view part = run.substr(sent, pos - sent);
    if (out_.empty() && owned != nullptr && part.data() == owned->data() &&
        part.size() == owned->size()) {
      // The whole chunk passes: it is the output (only the run's end is left, so nothing
      // reads `run` after the move).
      out_ = std::move(*owned);
    } else {
      out_.append(part);
    }
    sent = pos;
  };
  const auto take_one = [&](std::size_t start, std::size_t from) {
    const std::size_t end = sse_find_text(run, "\n\n", from);
    pos = end + 2;
    sent = pos;
    return take_event(run.substr(start, end - start));
  };
  while (pos < run.size()) {
    if (!held_.empty() || !core::ascii_above_space(run[pos])) {
      send_through();
      if (!take_one(pos, pos)) {
        return;
      }
      continue;
    }
    const RunStop stop = next_run_stop(run, pos);
    if (stop.kind == RunStop::None) {
      pos = run.size();
      break;
    }
    if (stop.kind == RunStop::Blank) {
      pos = stop.at;
      continue;
    }
    pos = stop.event_start;
    send_through();
    if (!take_one(stop.event_start, stop.at)) {
      return;
    }
  }
  send_through();
}

void LateArgumentsFilter::feed(std::string_view chunk) { feed_chunk(chunk, nullptr); }

void LateArgumentsFilter::feed(std::string&& chunk) { feed_chunk(chunk, &chunk); }

void LateArgumentsFilter::feed_chunk(std::string_view chunk, std::string* owned) {
  if (finished_) {
    return;
  }
  // Nearly every event passes as it came: the output takes about the chunk's room (or is the
  // chunk itself, when it was given up).
  if (owned == nullptr || !out_.empty()) {
    out_.reserve(out_.size() + chunk.size() + 64);
  }
  std::string_view run;
  auto err = buffer_->push_events(chunk, events_, true, true, &run);
  take_events();
  if (err) {
    stop_with(std::move(*err));
    return;
  }
  if (!finished_ && !run.empty()) {
    take_run(run, owned);
  }
}

void LateArgumentsFilter::end() {
  if (finished_) {
    return;
  }
  std::string rest = buffer_->take_rest();
  if (!core::trim_white_space(rest).empty()) {
    for (auto& chunk : filter_event(rest)) {
      out_ += chunk;
    }
  }
  for (auto& chunk : release_held_events(nullptr)) {
    out_ += chunk;
  }
  finished_ = true;
}

void LateArgumentsFilter::fail(std::string message) {
  if (finished_) {
    return;
  }
  for (auto& chunk : release_held_events(nullptr)) {
    out_ += chunk;
  }
  stop_with(std::move(message));
}

std::string LateArgumentsFilter::take_output() { return std::exchange(out_, std::string()); }

}  // namespace tallowby::proxy::rewriters
