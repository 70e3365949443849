/*
 * Turns the JSON of answers and stream events in the Anthropic, Gemini, Chat Completions and
 * Responses formats into TokenUsage. Stream data is first cut down to the members usage needs:
 * small objects are tried with PlainReader, and whatever leaves its plain shape is read again from
 * the start by json::Reader. Anthropic events shrink further to AnthropicUsageEvent, which
 * anthropic_stream_usage folds in order of arrival; the other formats scan the list of events for
 * the one that holds the counts. The tables at the end tie together, for one wire format, its
 * stream parser, answer parser, model resolver and markers. Nothing is kept between calls, but
 * some results are pointers or views into the caller's data, which must outlive them.
 */
#include "proxy/usage/parser.hpp"

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "proxy/canonical_json.hpp"
#include "proxy/sse.hpp"

namespace tallowby::proxy::usage {
namespace {

constexpr std::string_view kParserLog = "tallowby_lib::proxy::usage::parser";

// Null for a missing key and also when v is no object, so lookups can be chained without a type
// check first. The pointer leads into v and lasts as long as v is left unchanged.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) {
    return nullptr;
  }
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Follows the keys one level at a time and gives null at the first that is missing or whose parent
// is no object. With no keys it gives v itself.
const json::Value* path(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* cur = &v;
  for (auto k : keys) {
    cur = member(*cur, k);
    if (cur == nullptr) {
      return nullptr;
    }
  }
  return cur;
}

// Takes non-negative integers only: null, a negative number, a fraction and a numeric string all
// give none. Callers use that to tell a missing count from a count of 0.
std::optional<std::uint32_t> as_count(const json::Value* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  if (v->is_number_unsigned()) {
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint32_t> count(const json::Value& v, std::string_view key) {
  return as_count(member(v, key));
}

// Gemini counts may also be decimal strings with an optional "+".
std::optional<std::uint32_t> gemini_count(const json::Value& v, std::string_view key) {
  // A string is trimmed first and may then carry one plus sign: " +12 " gives 12, while "+", "-5"
  // and "1.5" give none, since digits alone may remain. A value that is no string goes by the
  // rules of as_count.
  const json::Value* m = member(v, key);
  if (m != nullptr && m->is_string()) {
    std::string_view s = m->get_ref<const std::string&>();
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
      s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
      s.remove_suffix(1);
    }
    if (s.starts_with('+')) {
      s.remove_prefix(1);
    }
    if (s.empty()) {
      return std::nullopt;
    }
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return static_cast<std::uint32_t>(n);
  }
  return as_count(m);
}

// An empty string is returned as a value here; json_nonempty_string is the variant that treats it
// as missing.
std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m != nullptr && m->is_string()) {
    return m->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> type_of(const json::Value& v) { return string_member(v, "type"); }

// The Chat response of a body that carries it inside "data".
const json::Value& usage_carrier(const json::Value& body) {
  // A usage member on the body itself wins, even a null one; "data" is used only when the body has
  // none and "data" does. The result refers into the body, so model and id are then read from the
  // same object as the counts.
  const json::Value* data = member(body, "data");
  if (data != nullptr && data->is_object() && member(body, "usage") == nullptr &&
      member(*data, "usage") != nullptr) {
    return *data;
  }
  return body;
}

std::string keys_of(const json::Value& v) {
  if (!v.is_object()) {
    return "none";
  }
  std::string out = "[";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    out += first ? "" : ", ";
    out += "\"" + it.key() + "\"";
    first = false;
  }
  return out + "]";
}

// The one-hour cache count is not looked at, so a usage holding nothing else counts as zero.
bool all_zero(const TokenUsage& u) {
  return u.input_tokens == 0 && u.output_tokens == 0 && u.cache_read_tokens == 0 &&
         u.cache_creation_tokens == 0;
}

// Takes the usage's own model when it is not empty, then the second candidate, then the fallback.
// The second is not tested for emptiness, so callers must pass one that is non-empty or none.
std::string first_usage_model(const std::optional<TokenUsage>& u, std::string_view fallback,
                              const std::optional<std::string>& second) {
  if (u && u->model && !u->model->empty()) {
    return *u->model;
  }
  if (second) {
    return *second;
  }
  return std::string(fallback);
}

// How read_stream_event keeps a member whose value is an array or object.
enum class Keep : std::uint8_t { Whole, ByRule, Empty };

// Usage objects stay whole because counts sit in nested objects such as prompt_tokens_details. The
// three wrappers are entered because they can hold a usage, a model or an id. Other arrays and
// objects, such as content or deltas, are emptied, so their text is not built up in memory. A
// parser that needs a new nested member must have its key added here.
Keep keep_of(std::string_view key) {
  if (key == "usage" || key == "usageMetadata") {
    return Keep::Whole;
  }
  if (key == "message" || key == "response" || key == "data") {
    return Keep::ByRule;
  }
  return Keep::Empty;
}

// Where the model spans of an object go, when they are collected; `outer` for the value read
// (whose "message" object is looked into too).
struct SpanSink {
  ModelSpans* spans = nullptr;
  bool outer = false;
};

bool read_by_rule(json::Reader& r, json::Value& out, SpanSink sink = {});

bool read_kept(json::Reader& r, Keep keep, json::Value& out) {
  const json::Next next = r.peek();
  // Scalars are read in full whatever the rule says, since keep_of speaks of arrays and objects
  // only. That is how type, model and id reach the parsers.
  if ((next != json::Next::Object && next != json::Next::Array) || keep == Keep::Whole) {
    return r.read_value(out);
  }
  if (keep == Keep::ByRule) {
    return read_by_rule(r, out);
  }
  out = next == json::Next::Object ? json::Value::object() : json::Value::array();
  return r.skip_value();
}

// An object such as {"type":"x","delta":{"text":"hi"},"usage":{"a":1}} becomes
// {"type":"x","delta":{},"usage":{"a":1}}. PlainReader::by_rule must give the same value for the
// same data, so a change to the rule has to be made in both.
bool read_by_rule(json::Reader& r, json::Value& out, SpanSink sink) {
  const json::Next next = r.peek();
  if (next == json::Next::Array) {
    out = json::Value::array();
    return json::read_array(r, [&] {
      json::Value item;
      if (!read_kept(r, Keep::Empty, item)) {
        return false;
      }
      out.push_back(std::move(item));
      return true;
    });
  }
  if (next != json::Next::Object) {
    return r.read_value(out);
  }
  out = json::Value::object();
  // Room for the few members an event's objects have, at once.
  auto& members = *out.get_ptr<json::Value::object_t*>();
  members.reserve(4);
  return json::read_object(r, [&](std::string& key) {
    json::Value value;
    if (sink.spans != nullptr && key == "model" && r.peek() == json::Next::String) {
      const std::size_t begin = r.offset();
      if (!r.read_value(value)) {
        return false;
      }
      if (value.get_ref<const std::string&>() != sink.spans->name) {
        sink.spans->spans.emplace_back(begin, r.offset());
      }
    } else if (sink.spans != nullptr && sink.outer && key == "message" &&
               r.peek() == json::Next::Object) {
      // The sink is passed on with outer false: the message's own model is recorded, but a
      // "message" nested in it is not searched for more.
      if (!read_by_rule(r, value, SpanSink{sink.spans, false})) {
        return false;
      }
    } else if (!read_kept(r, keep_of(key), value)) {
      return false;
    }
    // A repeated key keeps its first place and takes the last value, as the parser does (the
    // map's emplace leaves both untouched when the key is there).
    if (auto [at, added] = members.emplace(std::move(key), std::move(value)); !added) {
      at->second = std::move(value);
    }
    return true;
  });
}

// The events this program's stream writers send (message_start, message_delta, a Chat usage
// chunk) are in a plain shape: no white space, keys and strings of printable ASCII without
// escapes, numbers as unsigned integers, no key twice in one object. Such data is read here
// straight into the value read_by_rule makes of it, without the general reader; at the first
// byte outside that shape the read stops (false) and the general reader reads the data anew.
class PlainReader {
 public:
  // Holds pointers into the data and copies nothing, so the data must outlive the reader and any
  // view it gives out, such as the type text from anthropic().
  explicit PlainReader(std::string_view data)
      : begin_(data.data()), p_(data.data()), end_(data.data() + data.size()) {}

  // read_by_rule on an object, then the end of the data.
  bool event(json::Value& out, SpanSink sink) { return by_rule(out, sink, 0) && p_ == end_; }

  // anthropic_usage_event_of(read_by_rule) on an object, then the end of the data, without the
  // value. A repeated key among those read ends the plain read (which of them counts is the
  // general reader's to settle); the members read past may repeat.
  bool anthropic(AnthropicUsageEvent& out, std::optional<std::string_view>& type,
                 ModelSpans* spans) {
    // The type may come after the members it gives meaning to, as in
    // {"usage":{...},"type":"message_delta"}. So both readings are filled side by side and one is
    // chosen once the object has ended.
    AnthropicUsageEvent start;
    AnthropicUsageEvent delta;
    std::optional<std::string_view> type_text;
    bool seen_type = false, seen_model = false, seen_message = false, seen_usage = false;
    const bool read = members([&](std::string_view key) {
      const char c = peek();
      if (key == "type") {
        // The exchange sets the mark and gives its former state, so the first "type" goes on and a
        // second one ends the plain read. The other marks in this class work the same way.
        if (std::exchange(seen_type, true)) {
          return false;
        }
        if (c != '"') {
          // A type that is no string is read past and counts as no type, which is also what the
          // general path makes of it.
          return pass(1);
        }
        std::string_view text;
        if (!string(text)) {
          return false;
        }
        type_text = text;
        return true;
      }
      if (key == "model") {
        if (std::exchange(seen_model, true)) {
          return false;
        }
        // The text is dropped: a top-level model matters here for its span alone, as the event's
        // model comes from the message.
        std::optional<std::string_view> text;
        return model(text, spans, 1);
      }
      if (key == "message") {
        if (std::exchange(seen_message, true)) {
          return false;
        }
        return c == '{' ? message(start, spans) : pass(1);
      }
      if (key == "usage") {
        if (std::exchange(seen_usage, true)) {
          return false;
        }
        // Set for any usage member, even "usage":null, because anthropic_usage_event_of sets it
        // whenever the member is there. Such an event has a usage but no counts.
        delta.has_usage = true;
        return c == '{' ? counts(delta, 1) : pass(1);
      }
      return pass(1);
    });
    if (!read || p_ != end_) {
      return false;
    }
    // The results are written only now, after a complete read, so a failed attempt leaves out and
    // type as they were. Spans are different: they are added along the way, and the caller must
    // cut them back. An event of another type gives an empty event and still counts as read.
    out = {};
    if (type_text == "message_start") {
      out = std::move(start);
      out.kind = AnthropicUsageEvent::Kind::Start;
    } else if (type_text == "message_delta") {
      out = std::move(delta);
      out.kind = AnthropicUsageEvent::Kind::Delta;
    }
    type = type_text;
    return true;
  }

 private:
  // Limits the recursion. The outermost object is depth 0, so sixteen nested levels are read and a
  // seventeenth sends the data to the general reader.
  static constexpr int kDeepest = 16;

  // At the end of the data this gives a zero byte, which no rule of the plain shape accepts, so
  // cut-off data fails at the next test without an end check of its own.
  char peek() const { return p_ != end_ ? *p_ : '\0'; }

  // At a quote: the string's text (ASCII, no escape, no control character) and the byte after
  // its end. Sixteen bytes are looked at a step.
  bool string(std::string_view& text) {
    if (peek() != '"') {
      return false;
    }
    const char* const start = ++p_;
#if defined(__SSE2__)
    while (end_ - p_ >= 16) {
      const auto* const u = reinterpret_cast<const unsigned char*>(p_);
      // The lowest set bit is the offset of the first stop: a mask of binary 101000 moves p_ on by
      // 3, and the loop below then judges that byte. Sixteen unmarked bytes get no second look, so
      // the mask must mark at least the bytes at which that loop stops.
      if (const unsigned stops = json::special_mask16(u); stops != 0) {
        p_ += __builtin_ctz(stops);
        break;
      }
      p_ += 16;
    }
#endif
    // Handles the byte the mask stopped at and a tail of under sixteen bytes, or the whole string
    // where SSE2 is not there. A backslash ends the read because the text is a view of the raw
    // bytes and could not show an unescaped character.
    for (; p_ != end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        text = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') {
        return false;
      }
    }
    return false;
  }

  // A string, an unsigned integer of up to 19 digits (no leading zero), null, true or false.
  bool scalar(json::Value& out) {
    const char c = peek();
    if (c == '"') {
      std::string_view text;
      if (!string(text)) {
        return false;
      }
      out = json::Value::string_t(text);
      return true;
    }
    if (c >= '0' && c <= '9') {
      std::uint64_t n = 0;
      const char* const start = p_;
      for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
        n = n * 10 + static_cast<std::uint64_t>(*p_ - '0');
      }
      const std::size_t digits = static_cast<std::size_t>(p_ - start);
      // Nineteen digits fit in 64 bits: 9999999999999999999 is below 18446744073709551615. A
      // longer run may have wrapped n in the loop above, so it is refused by its length and n is
      // not used. A single 0 passes, 007 does not.
      if (digits > 19 || (c == '0' && digits > 1)) {
        return false;
      }
      // A fraction or exponent is not looked for here: 12.5 gives 12 and leaves p_ at the point.
      // That is neither a comma nor a closing byte, so items() ends the plain read, and the
      // general reader takes the number as it is.
      out = n;
      return true;
    }
    const auto word = [&](std::string_view w) {
      // The length is compared first so that the view does not reach past the end of the data.
      if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) {
        return false;
      }
      p_ += w.size();
      return true;
    };
    if (c == 'n') {
      out = nullptr;
      return word("null");
    }
    if (c == 't') {
      out = true;
      return word("true");
    }
    if (c == 'f') {
      out = false;
      return word("false");
    }
    return false;
  }

  // The members of an object, each handed to `member(key)` at its value.
  template <class Member>
  bool members(Member member) {
    if (peek() != '{') {
      return false;
    }
    return items('}', [&] {
      std::string_view key;
      // The colon must follow the key at once, and the value the colon: in {"a": 1} the blank is
      // no start of a value, so the plain read ends.
      if (!string(key) || peek() != ':') {
        return false;
      }
      ++p_;
      return member(key);
    });
  }

  // The items of an object or array (at its opening byte) up to `close`, each read by `item()`.
  template <class Item>
  bool items(char close, Item item) {
    // Steps over the opening byte unchecked, so callers must have seen it. An empty object or
    // array ends right here, because item() expects something to read.
    ++p_;
    if (peek() == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!item()) {
        return false;
      }
      const char c = peek();
      ++p_;
      if (c == close) {
        return true;
      }
      // After a comma the loop calls item() again, so a trailing comma as in [1,] fails there: the
      // closing byte starts no value and no key.
      if (c != ',') {
        return false;
      }
    }
  }

  // A key already in the object ends the plain read (the general reader settles which stays).
  static bool add(json::Value::object_t& object, std::string_view key, json::Value&& value) {
    // This scan is the one check for repeated keys, as emplace_back appends without looking. It is
    // linear, which suits the handful of members these objects have.
    for (const auto& m : object) {
      if (m.first == key) {
        return false;
      }
    }
    object.emplace_back(std::string(key), std::move(value));
    return true;
  }

  // A value kept whole (read_value).
  bool whole(json::Value& out, int depth) {
    const char c = peek();
    if (c != '{' && c != '[') {
      return scalar(out);
    }
    if (depth == kDeepest) {
      return false;
    }
    if (c == '[') {
      out = json::Value::array();
      return items(']', [&] {
        json::Value item;
        // The rules hold at any depth of a kept value: a repeated key or an escape deep inside a
        // usage object gives up the whole plain read, not just that member.
        if (!whole(item, depth + 1)) {
          return false;
        }
        out.push_back(std::move(item));
        return true;
      });
    }
    out = json::Value::object();
    auto& object = *out.get_ptr<json::Value::object_t*>();
    object.reserve(4);  // a usage object's counts, mostly, without regrowing
    return members([&](std::string_view key) {
      json::Value value;
      return whole(value, depth + 1) && add(object, key, std::move(value));
    });
  }

  // An object or array read past (Keep::Empty): its place takes an empty one.
  bool skip(json::Value& out, int depth) {
    // The kind is taken before pass() moves on. The content read past must still be in the plain
    // shape: an escaped quote in a delta's text sends the whole event to the general reader,
    // although the text itself is not kept.
    out = peek() == '{' ? json::Value::object() : json::Value::array();
    return pass(depth);
  }

  // A value read past without keeping any of it (a key may repeat here, as it may for
  // json::Reader::skip_value).
  bool pass(int depth) {
    const char c = peek();
    if (c == '{' || c == '[') {
      if (depth == kDeepest) {
        return false;
      }
      if (c == '[') {
        return items(']', [&] { return pass(depth + 1); });
      }
      return members([&](std::string_view) { return pass(depth + 1); });
    }
    if (c == '"') {
      std::string_view text;
      return string(text);
    }
    json::Value ignored;
    return scalar(ignored);
  }

  // A "model" member's value: its text when it is a string, a span where it is not the name.
  bool model(std::optional<std::string_view>& text, ModelSpans* spans, int depth) {
    if (peek() != '"') {
      return pass(depth);
    }
    // The span runs from the opening quote to just past the closing one, as byte offsets into the
    // data: in {"model":"m1"} it is 9 to 13. A name equal to spans->name gets no span.
    const auto begin = static_cast<std::size_t>(p_ - begin_);
    std::string_view s;
    if (!string(s)) {
      return false;
    }
    if (spans != nullptr && s != spans->name) {
      spans->spans.emplace_back(begin, static_cast<std::size_t>(p_ - begin_));
    }
    text = s;
    return true;
  }

  // A message_start's message (at its opening brace): its model, non-empty id and usage.
  bool message(AnthropicUsageEvent& out, ModelSpans* spans) {
    bool seen_model = false, seen_id = false, seen_usage = false;
    return members([&](std::string_view key) {
      if (key == "model") {
        if (std::exchange(seen_model, true)) {
          return false;
        }
        std::optional<std::string_view> text;
        if (!model(text, spans, 2)) {
          return false;
        }
        // An empty model is kept but an empty id is not, just as anthropic_usage_event_of does it.
        // The fold takes the first id that is set, so an empty one would keep out a later real
        // one. Both are copied out of the data.
        if (text) {
          out.model.emplace(*text);
        }
        return true;
      }
      if (key == "id") {
        if (std::exchange(seen_id, true)) {
          return false;
        }
        if (peek() != '"') {
          return pass(2);
        }
        std::string_view text;
        if (!string(text)) {
          return false;
        }
        if (!text.empty()) {
          out.id.emplace(text);
        }
        return true;
      }
      if (key == "usage") {
        if (std::exchange(seen_usage, true)) {
          return false;
        }
        out.has_usage = true;
        return peek() == '{' ? counts(out, 2) : pass(2);
      }
      return pass(2);
    });
  }

  // A count: set when the value is an unsigned integer (as as_count reads one).
  bool count(std::optional<std::uint32_t>& out, int depth) {
    const char c = peek();
    // A value that does not start with a digit leaves the count unset instead of 0, so the fold
    // can tell a missing count from a zero. A negative number is outside the plain shape and goes
    // to the general reader, which also gives none.
    if (c < '0' || c > '9') {
      return pass(depth);
    }
    json::Value n;
    if (!scalar(n)) {
      return false;
    }
    out = static_cast<std::uint32_t>(n.get<std::uint64_t>());
    return true;
  }

  // A usage object (at its opening brace): the counts parse_anthropic_usage reads.
  bool counts(AnthropicUsageEvent& out, int depth) {
    unsigned seen = 0;
    // Gives true the first time a bit is asked for and sets it: with seen at 0, once(4) is true
    // and leaves seen at 4, and a second once(4) is false and ends the plain read. Each key needs
    // a bit of its own.
    const auto once = [&](unsigned bit) { return (std::exchange(seen, seen | bit) & bit) == 0; };
    return members([&](std::string_view key) {
      if (key == "input_tokens") {
        return once(1) && count(out.input, depth + 1);
      }
      if (key == "output_tokens") {
        return once(2) && count(out.output, depth + 1);
      }
      if (key == "cache_read_input_tokens") {
        return once(4) && count(out.cache_read, depth + 1);
      }
      if (key == "cache_creation_input_tokens") {
        return once(8) && count(out.cache_creation, depth + 1);
      }
      if (key == "cache_creation") {
        if (!once(16)) {
          return false;
        }
        if (peek() != '{') {
          return pass(depth + 1);
        }
        bool seen_1h = false;
        return members([&](std::string_view inner) {
          if (inner != "ephemeral_1h_input_tokens") {
            return pass(depth + 2);
          }
          if (std::exchange(seen_1h, true)) {
            return false;
          }
          std::optional<std::uint32_t> n;
          if (!count(n, depth + 2)) {
            return false;
          }
          // A one-hour count that is no unsigned integer becomes 0, as cache_creation_1h_tokens_of
          // would give.
          out.cache_creation_1h = n.value_or(0);
          return true;
        });
      }
      return pass(depth + 1);
    });
  }

  // read_by_rule on an object (an array or scalar here ends the plain read).
  bool by_rule(json::Value& out, SpanSink sink, int depth) {
    if (depth == kDeepest) {
      return false;
    }
    out = json::Value::object();
    auto& object = *out.get_ptr<json::Value::object_t*>();
    // Space is reserved ahead because members are appended one at a time, and growing would move
    // the values already read.
    object.reserve(6);  // the members of a message_start's message, without regrowing
    return members([&](std::string_view key) {
      json::Value value;
      const char c = peek();
      if (sink.spans != nullptr && key == "model" && c == '"') {
        const auto begin = static_cast<std::size_t>(p_ - begin_);
        std::string_view text;
        if (!string(text)) {
          return false;
        }
        if (text != sink.spans->name) {
          sink.spans->spans.emplace_back(begin, static_cast<std::size_t>(p_ - begin_));
        }
        value = json::Value::string_t(text);
      } else if (c != '{' && c != '[') {
        // Scalars are settled before keep_of is asked, the same order as in read_kept. A model
        // that is no string also ends up here or in the branches below, without a span.
        if (!scalar(value)) {
          return false;
        }
      } else if (sink.spans != nullptr && sink.outer && key == "message" && c == '{') {
        if (!by_rule(value, SpanSink{sink.spans, false}, depth + 1)) {
          return false;
        }
      } else {
        const Keep keep = keep_of(key);
        // A wrapper key that holds an array ends the plain read, because by_rule takes objects
        // only; the general reader then empties the array's nested items. The wrappers are entered
        // with an empty sink, so no spans come from "response" or "data".
        const bool read = keep == Keep::Whole   ? whole(value, depth + 1)
                          : keep == Keep::Empty ? skip(value, depth + 1)
                          : c == '{'            ? by_rule(value, {}, depth + 1)
                                                : false;
        if (!read) {
          return false;
        }
      }
      return add(object, key, std::move(value));
    });
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

// Data up to this size is tried in the plain shape first: the writers' frames are far smaller,
// and a large body (a whole answer read for its usage) that leaves the shape late would be
// read twice.
constexpr std::size_t kPlainReadLimit = 4096;

// read_by_rule over the whole data: in its plain shape when it has it, else by the reader.
std::optional<json::Value> read_event(std::string_view data, SpanSink sink) {
  json::Value out;
  if (!data.empty() && data.front() == '{' && data.size() <= kPlainReadLimit) {
    // The list may already hold spans, so its length is noted. A plain read that fails halfway may
    // have added some, and the general reader will record the same places again; without the cut
    // back they would stand twice.
    const std::size_t spans_before = sink.spans != nullptr ? sink.spans->spans.size() : 0;
    if (PlainReader(data).event(out, sink)) {
      return out;
    }
    if (sink.spans != nullptr) {
      sink.spans->spans.resize(spans_before);
    }
  }
  json::Reader r(data);
  if (!read_by_rule(r, out, sink) || !r.finish()) {
    // Data that could not be read to its end gives no value, and the list is emptied so that no
    // offset into it stays behind.
    if (sink.spans != nullptr) {
      sink.spans->spans.clear();
    }
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<json::Value> read_stream_event(std::string_view data) { return read_event(data, {}); }

// Also records where a model string other than the given name stands, in the outermost object and
// in its "message" object, and in no other place.
std::optional<json::Value> read_stream_event(std::string_view data, ModelSpans& model_spans) {
  return read_event(data, SpanSink{&model_spans, true});
}

// The general path's counterpart of PlainReader::anthropic: both must give the same event for the
// same data, so a new count or key has to be added to both. An event of another type keeps the
// default kind, which the fold passes over.
AnthropicUsageEvent anthropic_usage_event_of(const json::Value& ev) {
  AnthropicUsageEvent out;
  const auto read_counts = [&out](const json::Value* usage) {
    if (usage == nullptr) {
      return;
    }
    out.has_usage = true;
    out.input = count(*usage, "input_tokens");
    out.output = count(*usage, "output_tokens");
    out.cache_read = count(*usage, "cache_read_input_tokens");
    out.cache_creation = count(*usage, "cache_creation_input_tokens");
    out.cache_creation_1h = cache_creation_1h_tokens_of(*usage);
  };
  const auto type = type_of(ev);
  if (type == "message_start") {
    out.kind = AnthropicUsageEvent::Kind::Start;
    const json::Value* m = member(ev, "message");
    if (m == nullptr) {
      return out;
    }
    out.model = string_member(*m, "model");
    out.id = json_nonempty_string(*m, "id");
    read_counts(member(*m, "usage"));
  } else if (type == "message_delta") {
    out.kind = AnthropicUsageEvent::Kind::Delta;
    read_counts(member(ev, "usage"));
  }
  return out;
}

// The usage of an Anthropic stream (or answer) from what its events hold.
std::optional<TokenUsage> anthropic_stream_usage(const std::vector<AnthropicUsageEvent>& events) {
  using Kind = AnthropicUsageEvent::Kind;
  TokenUsage u;
  // Remembers that the input count came from a message_delta, so that a later delta repeating the
  // same number is accepted again and may bring newer cache counts.
  bool input_from_delta = false;
  for (const auto& ev : events) {
    if (ev.kind == Kind::Start) {
      // Model and id come from the first message_start that has them, while the counts below
      // follow the latest one. Its input falls back to the count so far, but missing cache counts
      // become 0. The output count of a message_start is not used.
      if (!u.model) {
        u.model = ev.model;
      }
      if (!u.message_id) {
        u.message_id = ev.id;
      }
      if (ev.has_usage) {
        u.input_tokens = ev.input.value_or(u.input_tokens);
        u.cache_read_tokens = ev.cache_read.value_or(0);
        u.cache_creation_tokens = ev.cache_creation.value_or(0);
        u.cache_creation_1h_tokens = ev.cache_creation_1h;
      }
    } else if (ev.kind == Kind::Delta && ev.has_usage) {
      // Deltas carry running totals, so a later output count replaces the earlier one: 12 and then
      // 30 gives 30, not 42.
      if (ev.output) {
        u.output_tokens = *ev.output;
      }
      const auto d = ev.input;
      // A delta's input may fill an empty count or lower it, not raise it. With 100 from the
      // start, a delta of 0 or 150 is ignored, 40 is taken, a second 40 is taken again because of
      // the flag, and 90 is then ignored.
      const bool accepted = d && *d != 0 &&
                            (u.input_tokens == 0 || *d < u.input_tokens ||
                             (input_from_delta && *d == u.input_tokens));
      if (accepted) {
        u.input_tokens = *d;
        input_from_delta = true;
        // Cache counts reported with an accepted input belong to it and replace the earlier ones,
        // even with 0. The continue keeps the fill-in rules below from running on the same delta.
        if (ev.cache_read) {
          u.cache_read_tokens = *ev.cache_read;
        }
        if (ev.cache_creation) {
          u.cache_creation_tokens = *ev.cache_creation;
          u.cache_creation_1h_tokens = ev.cache_creation_1h;
        }
        continue;
      }
      // When the input was not accepted, cache counts only fill in what is still 0. The one-hour
      // part moves together with the creation count, so both stem from the same event.
      if (ev.cache_read && u.cache_read_tokens == 0) {
        u.cache_read_tokens = *ev.cache_read;
      }
      if (ev.cache_creation && u.cache_creation_tokens == 0) {
        u.cache_creation_tokens = *ev.cache_creation;
        u.cache_creation_1h_tokens = ev.cache_creation_1h;
      }
    }
  }
  if (all_zero(u)) {
    return std::nullopt;
  }
  return u;
}

// False means the data was not readable, and out is then unchanged. After a plain read out.type is
// a view of the data; after a general read it is a view of out.room. So the data must outlive the
// use of the type, and a copy of out may still point into the first one's room.
bool read_anthropic_usage_event(std::string_view data, AnthropicEventRead& out, ModelSpans* spans) {
  if (!data.empty() && data.front() == '{' && data.size() <= kPlainReadLimit) {
    const std::size_t spans_before = spans != nullptr ? spans->spans.size() : 0;
    if (PlainReader(data).anthropic(out.event, out.type, spans)) {
      return true;
    }
    if (spans != nullptr) {
      spans->spans.resize(spans_before);
    }
  }
  auto v = spans != nullptr ? read_stream_event(data, *spans) : read_stream_event(data);
  if (!v) {
    return false;
  }
  out.event = anthropic_usage_event_of(*v);
  // The old type may view the room that is about to be overwritten, so it is cleared first and set
  // again once the room holds the new text.
  out.type.reset();
  if (const std::string* type = v->is_object() ? json::find_string(*v, "type") : nullptr) {
    out.room = *type;
    out.type = out.room;
  }
  return true;
}

// The first count that is not 0 wins, in this order of names. A zero does not end the search:
// cache_read_input_tokens of 0 beside prompt_tokens_details.cached_tokens of 80 gives 80.
std::uint32_t cache_read_tokens_of(const json::Value& usage) {
  for (const json::Value* v : {member(usage, "cache_read_input_tokens"),
                               path(usage, {"input_tokens_details", "cached_tokens"}),
                               path(usage, {"prompt_tokens_details", "cached_tokens"}),
                               member(usage, "prompt_cache_hit_tokens")}) {
    if (auto n = as_count(v); n && *n != 0) {
      return *n;
    }
  }
  return 0;
}

// Here the first name that is present decides, unlike the cache reads above:
// cache_creation_input_tokens of 0 beside a cache_write_tokens of 50 gives 0, and a present value
// that is no count gives 0 as well.
std::uint32_t cache_creation_tokens_of(const json::Value& usage) {
  for (const json::Value* v : {member(usage, "cache_creation_input_tokens"),
                               path(usage, {"input_tokens_details", "cache_write_tokens"}),
                               path(usage, {"prompt_tokens_details", "cache_write_tokens"})}) {
    if (v != nullptr) {
      return as_count(v).value_or(0);
    }
  }
  return 0;
}

std::uint32_t cache_creation_1h_tokens_of(const json::Value& usage) {
  return as_count(path(usage, {"cache_creation", "ephemeral_1h_input_tokens"})).value_or(0);
}

std::optional<std::string> json_nonempty_string(const json::Value& obj, std::string_view key) {
  auto s = string_member(obj, key);
  if (s && !s->empty()) {
    return s;
  }
  return std::nullopt;
}

// None for the two Claude apps, otherwise the app and provider as strings of their own, so the
// result does not depend on the arguments staying alive.
std::optional<std::pair<std::string, std::string>> unless_claude_app(std::string_view app_id,
                                                                     std::string_view provider_id) {
  if (app_id == "claude" || app_id == "claude-desktop") {
    return std::nullopt;
  }
  return std::pair{std::string(app_id), std::string(provider_id)};
}

// Both the input and the output count must be there; one alone gives none. Two zeros still give a
// usage, as this does not test for all zero. The input is passed on as reported, with no cached
// tokens taken off.
std::optional<TokenUsage> parse_codex_usage(const json::Value& body) {
  const json::Value* usage = member(body, "usage");
  if (usage == nullptr) {
    TLOG_DEBUG(kParserLog, "[Codex] 响应中没有 usage 字段，body keys: {}", keys_of(body));
    return std::nullopt;
  }
  auto in = count(*usage, "input_tokens");
  auto out = count(*usage, "output_tokens");
  if (!in || !out) {
    TLOG_DEBUG(kParserLog, "[Codex] usage 字段缺少 input_tokens 或 output_tokens，usage: {}",
               json::dump_compact(*usage));
    return std::nullopt;
  }
  return TokenUsage{string_member(body, "model"), json_nonempty_string(body, "id"), *in, *out,
                    cache_read_tokens_of(*usage), cache_creation_tokens_of(*usage), 0};
}

// Reads a whole answer, where the counts stand in one object, so none of the stream's merging
// rules apply. Cache counts are read under Anthropic's own names alone, and a missing one is 0.
std::optional<TokenUsage> parse_anthropic_response_usage(const json::Value& body) {
  const json::Value* usage = member(body, "usage");
  if (usage == nullptr) {
    return std::nullopt;
  }
  auto in = count(*usage, "input_tokens");
  auto out = count(*usage, "output_tokens");
  if (!in || !out) {
    return std::nullopt;
  }
  return TokenUsage{string_member(body, "model"),
                    json_nonempty_string(body, "id"),
                    *in,
                    *out,
                    count(*usage, "cache_read_input_tokens").value_or(0),
                    count(*usage, "cache_creation_input_tokens").value_or(0),
                    cache_creation_1h_tokens_of(*usage)};
}

std::optional<TokenUsage> parse_gemini_response_usage(const json::Value& body) {
  const json::Value* meta = member(body, "usageMetadata");
  if (meta == nullptr || !meta->is_object()) {
    return std::nullopt;
  }
  auto prompt = gemini_count(*meta, "promptTokenCount");
  auto total = gemini_count(*meta, "totalTokenCount");
  if (!prompt || !total) {
    return std::nullopt;
  }
  return TokenUsage{string_member(body, "modelVersion"),
                    json_nonempty_string(body, "responseId"),
                    *prompt,
                    *total > *prompt ? *total - *prompt : 0,
                    gemini_count(*meta, "cachedContentTokenCount").value_or(0),
                    0,
                    0};
}

// Unwraps "data" itself, so callers may hand over the raw body. A body already unwrapped passes
// through unchanged, because it then has a usage of its own.
std::optional<TokenUsage> parse_openai_chat_usage(const json::Value& raw) {
  const json::Value& body = usage_carrier(raw);
  const json::Value* usage = member(body, "usage");
  if (usage == nullptr || !usage->is_object()) {
    return std::nullopt;
  }
  auto in = count(*usage, "prompt_tokens");
  auto out = count(*usage, "completion_tokens");
  if (!in || !out) {
    return std::nullopt;
  }
  return TokenUsage{string_member(body, "model"), json_nonempty_string(body, "id"), *in, *out,
                    cache_read_tokens_of(*usage), cache_creation_tokens_of(*usage), 0};
}

std::optional<TokenUsage> parse_response_usage_auto(const json::Value& raw) {
  const json::Value& body = usage_carrier(raw);
  const json::Value* usage = member(body, "usage");
  if (usage == nullptr) {
    return std::nullopt;
  }
  // The format is told by the input count's name, not its value. Chat is tested first, so a usage
  // with both names is read as Chat; one with neither gives none.
  if (usage->is_object() && usage->contains("prompt_tokens")) {
    TLOG_DEBUG(kParserLog, "[Codex] 检测到 OpenAI 格式 (prompt_tokens)");
    return parse_openai_chat_usage(body);
  }
  if (usage->is_object() && usage->contains("input_tokens")) {
    TLOG_DEBUG(kParserLog, "[Codex] 检测到 Codex 格式 (input_tokens)");
    return parse_codex_usage(body);
  }
  TLOG_DEBUG(kParserLog, "[Codex] 无法识别响应格式，usage: {}", json::dump_compact(*usage));
  return std::nullopt;
}

std::optional<TokenUsage> parse_anthropic_usage(const Events& events) {
  // The rules live once, in anthropic_stream_usage, which the streams' collectors use on the
  // parts they keep.
  std::vector<AnthropicUsageEvent> parts;
  parts.reserve(events.size());
  for (const auto& ev : events) {
    parts.push_back(anthropic_usage_event_of(ev));
  }
  return anthropic_stream_usage(parts);
}

// Searches from the end for the last message_delta whose input_tokens is a count, 0 included. The
// pointer leads into events and must not outlive them.
const json::Value* find_anthropic_stream_usage(const Events& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (type_of(*it) != "message_delta") {
      continue;
    }
    const json::Value* usage = member(*it, "usage");
    if (usage != nullptr && usage->is_object() && count(*usage, "input_tokens")) {
      return usage;
    }
  }
  return nullptr;
}

// Searches from the end. An event that has input_tokens but lacks a usable output count is passed
// over, and an earlier one can still serve.
std::optional<TokenUsage> find_codex_stream_usage(const Events& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (path(*it, {"usage", "input_tokens"}) != nullptr) {
      if (auto u = parse_codex_usage(*it)) {
        return u;
      }
    }
  }
  return std::nullopt;
}

// Lets the last delta with an input count overrule the fold, even upwards: after a start of 100
// and a delta of 120 the fold keeps 100 and this gives 120. A cache read count missing there
// becomes 0, while the cache creation counts stay as folded.
std::optional<TokenUsage> parse_anthropic_usage_final_delta(const Events& events) {
  auto u = parse_anthropic_usage(events);
  if (!u) {
    return std::nullopt;
  }
  if (const json::Value* usage = find_anthropic_stream_usage(events)) {
    // The dereference relies on find_anthropic_stream_usage, which returns only a usage whose
    // input_tokens reads as a count.
    u->input_tokens = *count(*usage, "input_tokens");
    u->cache_read_tokens = count(*usage, "cache_read_input_tokens").value_or(0);
    if (auto out = count(*usage, "output_tokens")) {
      u->output_tokens = *out;
    }
  }
  // Tested again because the overwrite can bring the counts back to zero: a start of 5 followed by
  // a delta with input 0 and output 0 ends here.
  if (all_zero(*u)) {
    return std::nullopt;
  }
  return u;
}

std::optional<TokenUsage> parse_gemini_stream_usage(const Events& events) {
  TokenUsage u;
  std::uint32_t prompt = 0, total = 0, cached = 0;
  for (const auto& ev : events) {
    if (const json::Value* meta = member(ev, "usageMetadata")) {
      if (meta->is_object()) {
        // Each usageMetadata replaces all three counts, with 0 for those it lacks, so the last one
        // stands and nothing is added up or mixed between events.
        prompt = gemini_count(*meta, "promptTokenCount").value_or(0);
        total = gemini_count(*meta, "totalTokenCount").value_or(0);
        cached = gemini_count(*meta, "cachedContentTokenCount").value_or(0);
      } else {
        prompt = total = cached = 0;
      }
    }
    if (!u.model) {
      u.model = string_member(ev, "modelVersion");
    }
    if (!u.message_id) {
      u.message_id = json_nonempty_string(ev, "responseId");
    }
  }
  // More lenient than the whole-answer parser, which needs both counts: a prompt of 50 without a
  // total gives input 50 and output 0.
  if (prompt == 0 && total == 0) {
    return std::nullopt;
  }
  u.input_tokens = prompt;
  // Output is everything in the total beyond the prompt: 100 of 130 leaves 30. The comparison
  // keeps the unsigned subtraction from wrapping when the total is the smaller number.
  u.output_tokens = total > prompt ? total - prompt : 0;
  u.cache_read_tokens = cached;
  return u;
}

std::optional<TokenUsage> parse_openai_stream_usage(const Events& events) {
  TLOG_DEBUG(kParserLog, "[Codex] 解析 OpenAI 流式事件，共 {} 个事件", events.size());
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const json::Value* usage = member(*it, "usage");
    // Chat chunks can carry "usage":null until the last ones, so null is passed over like a
    // missing member. The first other value found from the end decides: if it cannot be parsed,
    // earlier chunks are not tried.
    if (usage == nullptr || usage->is_null()) {
      continue;
    }
    TLOG_DEBUG(kParserLog, "[Codex] 找到 usage: {}", json::dump_compact(*usage));
    auto u = parse_openai_chat_usage(*it);
    // When the usage chunk has no id, the first event that has one supplies it.
    if (u && !u->message_id) {
      for (const auto& ev : events) {
        if (auto id = json_nonempty_string(ev, "id")) {
          u->message_id = std::move(id);
          break;
        }
      }
    }
    return u;
  }
  TLOG_DEBUG(kParserLog, "[Codex] 未找到 usage 信息");
  return std::nullopt;
}

std::optional<TokenUsage> parse_codex_stream_usage(const Events& events) {
  TLOG_DEBUG(kParserLog, "[Codex] 智能解析流式事件，共 {} 个事件", events.size());
  for (const auto& ev : events) {
    auto type = type_of(ev);
    if (type && (*type == "response.completed" || *type == "response.incomplete" ||
                 *type == "response.failed")) {
      // The first closing event with a response settles the result, even when that response gives
      // no usage; the searches below run only when no such event was found.
      if (const json::Value* resp = member(ev, "response")) {
        TLOG_DEBUG(kParserLog, "[Codex] 找到 {} 事件", *type);
        return parse_response_usage_auto(*resp);
      }
    }
  }
  if (auto u = find_codex_stream_usage(events)) {
    TLOG_DEBUG(kParserLog, "[Codex] 找到顶层 usage.input_tokens 事件");
    return u;
  }
  TLOG_DEBUG(kParserLog, "[Codex] 尝试 OpenAI 流式格式");
  return parse_openai_stream_usage(events);
}

namespace {

// A stream whose counts are all zero has no usage, so it gets the fallback even if its
// message_start named a model. Gemini's resolver below likewise needs a usage with a prompt or
// total count.
std::string resolve_anthropic(const Events& ev, std::string_view fallback) {
  return first_usage_model(parse_anthropic_usage(ev), fallback, std::nullopt);
}
std::string resolve_gemini(const Events& ev, std::string_view fallback) {
  return first_usage_model(parse_gemini_stream_usage(ev), fallback, std::nullopt);
}
std::optional<std::string> first_top_level_model(const Events& ev) {
  for (const auto& e : ev) {
    if (auto m = json_nonempty_string(e, "model")) {
      return m;
    }
  }
  return std::nullopt;
}
// Prefers the model of the chunk the usage came from, then the first non-empty model of any event,
// and the fallback last.
std::string resolve_chat(const Events& ev, std::string_view fallback) {
  return first_usage_model(parse_openai_stream_usage(ev), fallback, first_top_level_model(ev));
}
std::string resolve_responses(const Events& ev, std::string_view fallback) {
  // The model inside the first "response.completed" event's response that names one (one that
  // names none is passed over), else the first event's top-level model.
  std::optional<std::string> found;
  for (const auto& e : ev) {
    if (type_of(e) != "response.completed") {
      continue;
    }
    if (const json::Value* r = member(e, "response")) {
      found = json_nonempty_string(*r, "model");
    }
    if (found) {
      break;
    }
  }
  if (!found) {
    found = first_top_level_model(ev);
  }
  // The usage's own model still goes first. It can come from a response.incomplete or
  // response.failed event, which the loop above does not look at.
  return first_usage_model(parse_codex_stream_usage(ev), fallback, found);
}

}  // namespace

// The opposite of all_zero, usable outside this source; a count added to one belongs in the other
// too.
bool has_token_counts(const TokenUsage& u) {
  return u.input_tokens != 0 || u.output_tokens != 0 || u.cache_read_tokens != 0 ||
         u.cache_creation_tokens != 0;
}

// The handlers hand the stream processing the markers of their wire format.
const UsageParserTable kAnthropicUsage{parse_anthropic_usage,      parse_anthropic_response_usage,
                                       resolve_anthropic,          "claude",
                                       anthropic_usage_marker,     find_anthropic_usage_marker};
// The entries go by position: stream parser, whole-answer parser, model resolver, app name, then
// the two marker functions. The order must stay that of the struct.
const UsageParserTable kGeminiUsage{parse_gemini_stream_usage, parse_gemini_response_usage,
                                    resolve_gemini,            "gemini",
                                    gemini_usage_marker,       find_gemini_usage_marker};
const UsageParserTable kChatCompletionsUsage{parse_openai_stream_usage, parse_openai_chat_usage,
                                             resolve_chat,              "codex",
                                             chat_usage_marker,         find_chat_usage_marker};
// Shares the app name "codex" with the Chat table. Both of its parsers also accept Chat-shaped
// usage, so an answer in that form is still counted when it arrives here.
const UsageParserTable kResponsesUsage{parse_codex_stream_usage,   parse_response_usage_auto,
                                       resolve_responses,          "codex",
                                       responses_usage_marker,     find_responses_usage_marker};

}  // namespace tallowby::proxy::usage
