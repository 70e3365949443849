// Text of a converted Responses stream: the record of what was streamed per text part, the
// parts held back while a hosted web search runs, and the reconciliation of a finished
// message's text with both, so that the client receives every text once.

#include <algorithm>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/citations.hpp"
#include "proxy/converters/reasoning_bridge.hpp"
#include "proxy/converters/responses_stream_handlers.hpp"
#include "proxy/converters/responses_stream_read.hpp"
#include "proxy/converters/responses_to_anthropic.hpp"
#include "proxy/converters/web_search_items.hpp"

namespace tallowby::proxy::converters::responses_stream {
namespace {

constexpr std::string_view kResponsesStreamTextLog = "tallowby_lib::proxy::providers::streaming_responses";

bool has_equal(const std::vector<json::Value>& list, const json::Value& v) {
  return std::ranges::any_of(list, [&](const json::Value& x) { return json::equal(x, v); });
}

void push_unique(std::vector<json::Value>& list, const json::Value& v) {
  if (!has_equal(list, v)) {
    list.push_back(v);
  }
}

// A content part's annotations (kept as values).
template <class J>
std::vector<json::Value> part_annotations(const J& part) {
  std::vector<json::Value> out;
  if (const J* list = read::array_of(part, "annotations")) {
    out.reserve(read::items(*list).size());
    for (const J& a : read::items(*list)) {
      out.push_back(read::value_of(a));
    }
  }
  return out;
}

std::uint64_t chars(std::string_view s) { return text_chars(s); }

// ---- held parts ----

void release_current_part(BufferedText& b) {
  auto c = b.current_part;
  b.current_part.reset();
  if (BufferedTextPart* p = b.live(c); p != nullptr && p->keyless) {
    b.last_keyless_part = c;
  }
}

std::optional<std::size_t> find_or_create_part(BufferedText& b, const TextPartKey& key,
                                               bool allow_current, const std::string* final_text) {
  if (b.keys_conflict(key)) {
    return std::nullopt;
  }
  std::optional<std::size_t> index = b.resolve(key);
  if (!index && allow_current) {
    if (BufferedTextPart* cur = b.live(b.current_part); cur != nullptr && accepts_key(*cur, key)) {
      index = b.current_part;
    }
  }
  if (!index && final_text != nullptr) {
    if (BufferedTextPart* l = b.live(b.last_keyless_part); l != nullptr && !l->fully_sent() &&
                                                           l->keyless && accepts_key(*l, key) &&
                                                           text_compatible(*l, *final_text)) {
      index = b.last_keyless_part;
    }
  }
  if (!index) {
    index = b.push_part(key, false);
  }
  b.register_keys(*index, key);
  return index;
}

bool finish_keyless_buffered_text(BufferedText& b, const std::string& f) {
  BufferedTextPart* c = b.live(b.current_part);
  if (c == nullptr) {
    if (BufferedTextPart* l = b.live(b.last_keyless_part); l != nullptr && l->keyless) {
      if (l->text.find(f) != std::string::npos) {
        return true;
      }
      if (f.starts_with(l->text)) {
        reconcile_text(*l, f);
        return true;
      }
    }
    const std::size_t index = b.push_part(TextPartKey{}, true);
    b.parts[index].text = f;
    b.last_keyless_part = index;
    return true;
  }
  if (c->text == f) {
    release_current_part(b);
    return true;
  }
  const std::string& u = b.unmatched_final_text;
  if (f == u) {
    return false;
  }
  if (!u.empty() && f.size() > u.size() && f.starts_with(u)) {
    const std::string rest = f.substr(u.size());
    if (!text_compatible(*c, rest)) {
      return false;
    }
    reconcile_text(*c, rest);
    release_current_part(b);
    return true;
  }
  const BufferedTextPart* l =
      b.last_keyless_part != b.current_part ? b.live(b.last_keyless_part) : nullptr;
  const bool dup = l != nullptr && l->keyless && l->text == f;
  const bool apply =
      dup ? (!c->text.empty() && text_compatible(*c, f)) : (u.empty() || text_compatible(*c, f));
  if (!apply) {
    return false;
  }
  reconcile_text(*c, f);
  release_current_part(b);
  return true;
}

void finish_buffered_part(BufferedText& b, const TextPartKey& key) {
  if (b.keys_conflict(key)) {
    return;
  }
  if (!key.has_half()) {
    release_current_part(b);
    return;
  }
  if (auto index = b.resolve(key); index && index == b.current_part) {
    release_current_part(b);
  }
}

// ---- terminal reconciliation ----

std::string terminal_text_suffix(StreamedText& st, const std::string& t, const TextPartKey& key) {
  if (st.keys_conflict(key)) {
    return {};
  }
  const std::optional<std::size_t> row = st.resolve(key);
  const std::string* p = row ? &st.rows[*row].text : nullptr;
  std::string& k = st.keyless_text;
  bool& after = st.keyless_after_row;
  // Against the streamed row alone.
  auto against_row = [&]() -> std::string {
    if (t.starts_with(*p)) {
      return t.substr(p->size());
    }
    if (!p->starts_with(t)) {
      TLOG_WARN(kResponsesStreamTextLog,
                "[Claude/Responses] Terminal text did not extend the streamed text; avoiding "
                "duplicate replay");
    }
    return {};
  };
  std::string result;
  bool decided = false;
  if (!k.empty() && p != nullptr) {
    const std::string c = after ? *p + k : k + *p;
    if (t.starts_with(c)) {
      k.clear();
      after = false;
      result = t.substr(c.size());
      decided = true;
    } else if (after && (t.starts_with(*p) || p->starts_with(t))) {
      result = t.size() >= p->size() ? t.substr(p->size()) : std::string();
      decided = true;
    } else if (c.starts_with(t)) {
      if (k.starts_with(t)) {
        k.erase(0, t.size());
      } else {
        k.clear();
        after = false;
      }
      decided = true;
    }
  }
  if (!decided) {
    if (!k.empty()) {
      if (k.starts_with(t)) {
        k.erase(0, t.size());
      } else if (t.starts_with(k)) {
        std::string r = t.substr(k.size());
        k.clear();
        after = false;
        if (p == nullptr || *p != r) {
          result = std::move(r);
        }
      } else if (p == nullptr) {
        TLOG_WARN(kResponsesStreamTextLog,
                  "[Claude/Responses] Could not correlate terminal text with an unkeyed streamed "
                  "delta; avoiding duplicate replay");
      } else {
        result = against_row();
      }
    } else if (p != nullptr) {
      result = against_row();
    } else {
      result = t;
    }
  }
  if (key.has_half()) {
    const std::size_t r = row ? *row : st.push_row(key);
    st.register_keys(r, key);
    st.rows[r].text = t;
    if (st.current_row == r) {
      st.current_row.reset();
    }
  }
  return result;
}

// `own`: the part's annotations.
std::vector<json::Value> collect_terminal_annotations(BufferedText& b, const TextPartKey& key,
                                                      const std::vector<json::Value>& own) {
  std::vector<const BufferedTextPart*> m;
  for (const auto& p : b.parts) {
    if (p.absorbed) {
      continue;
    }
    const bool by_pos =
        key.position && std::ranges::find(p.position_keys, *key.position) != p.position_keys.end();
    const bool by_id = key.id && std::ranges::find(p.id_keys, *key.id) != p.id_keys.end();
    if (by_pos || by_id) {
      m.push_back(&p);
    }
  }
  auto sent_in_m = [&](const json::Value& v) {
    return std::ranges::any_of(m, [&](const BufferedTextPart* p) {
      return std::ranges::any_of(p->annotations,
                                 [&](const auto& a) { return a.sent && json::equal(a.value, v); });
    });
  };
  std::vector<json::Value> out;
  for (const auto& a : own) {
    if (!sent_in_m(a)) {
      push_unique(out, a);
    }
  }
  for (const BufferedTextPart* p : m) {
    for (const auto& a : p->annotations) {
      if (!a.sent) {
        push_unique(out, a.value);
      }
    }
  }
  return out;
}

std::vector<json::Value> consume_keyless_buffered_part(BufferedText& b, const std::string& t,
                                                       bool key_has_half) {
  if (!key_has_half) {
    return {};
  }
  for (std::size_t i = 0; i < b.parts.size(); ++i) {
    BufferedTextPart& p = b.parts[i];
    if (p.absorbed || p.fully_sent() || !p.keyless || !p.position_keys.empty() ||
        !p.id_keys.empty() || p.text.empty()) {
      continue;
    }
    const std::string e = p.text;
    if (e.starts_with(t)) {
      auto out = take_annotations(p.annotations, chars(t), t == e);
      p.text = e.substr(t.size());
      if (t == e) {
        b.mark_sent(i);
      }
      return out;
    }
    if (t.starts_with(e)) {
      auto out = take_annotations(p.annotations, chars(e), true);
      p.text.clear();
      b.mark_sent(i);
      return out;
    }
    TLOG_WARN(kResponsesStreamTextLog,
              "[Claude/Responses] Terminal text did not match the next unkeyed buffered part; "
              "preferring the terminal snapshot");
    b.mark_sent(i);
    return {};
  }
  return {};
}

void record_terminal_part(BufferedText& b, const std::string& t,
                          const std::vector<json::Value>& annotations, const TextPartKey& key) {
  if (!key.has_half() || b.keys_conflict(key)) {
    return;
  }
  auto found = b.resolve(key);
  const std::size_t i = found ? *found : b.push_part(key, false);
  b.register_keys(i, key);
  reconcile_text(b.parts[i], t);
  for (const auto& a : annotations) {
    add_annotation(b.parts[i], a);
  }
  b.mark_sent(i);
}

void append_flushed(BufferedText& b, std::size_t index, std::vector<std::string>& out) {
  if (auto text = b.flush_part(index)) {
    out.push_back(std::move(*text));
  }
}

void join_text_and_citations(std::string s, const std::string& c, std::vector<std::string>& out) {
  if (!s.empty() && !c.empty()) {
    out.push_back(s + "\n\n" + c);
  } else if (!s.empty()) {
    out.push_back(std::move(s));
  } else if (!c.empty()) {
    out.push_back(c);
  }
}

void add_annotations(BufferedTextPart& part, const std::vector<json::Value>& annotations) {
  for (const auto& a : annotations) {
    add_annotation(part, a);
  }
}

// `own`: the part's annotations.
void reconcile_buffered_output_text(const std::vector<json::Value>& own, const std::string& t,
                                    const TextPartKey& key, BufferedText& b,
                                    std::vector<std::string>& out) {
  if (b.keys_conflict(key)) {
    return;
  }
  const std::optional<std::size_t> found = b.resolve(key);
  if (found && !b.parts[*found].fully_sent() && text_compatible(b.parts[*found], t)) {
    b.register_keys(*found, key);
    reconcile_text(b.parts[*found], t);
    add_annotations(b.parts[*found], own);
    append_flushed(b, *found, out);
    return;
  }
  std::string& u = b.unmatched_final_text;
  if (!u.empty() && u.starts_with(t)) {
    // Already sent from keyless parts: only citations not yet given may follow.
    const bool all = t == u;
    std::vector<json::Value> a = take_annotations(b.unmatched_annotations, chars(t), all);
    u.erase(0, t.size());
    std::vector<json::Value> rest;
    for (const auto& x : own) {
      if (!has_equal(a, x)) {
        rest.push_back(x);
      }
    }
    if (found && !b.parts[*found].fully_sent()) {
      b.register_keys(*found, key);
      for (const auto& x : own) {
        add_annotation(b.parts[*found], x);
      }
      append_flushed(b, *found, out);
    } else {
      record_terminal_part(b, t, own, key);
      const std::string c = annotations_to_citations("", rest);
      if (!c.empty()) {
        out.push_back(c);
      }
    }
    return;
  }
  if (!u.empty() && t.size() > u.size() && t.starts_with(u)) {
    std::vector<json::Value> a = take_annotations(b.unmatched_annotations, chars(u), true);
    const std::string r = t.substr(u.size());
    u.clear();
    if (found) {
      b.register_keys(*found, key);
      reconcile_text(b.parts[*found], r);
      for (const auto& x : own) {
        if (!has_equal(a, x)) {
          add_annotation(b.parts[*found], x);
        }
      }
      append_flushed(b, *found, out);
      return;
    }
    std::vector<json::Value> rest;
    for (const auto& x : own) {
      if (!has_equal(a, x)) {
        rest.push_back(x);
      }
    }
    for (auto& x : consume_keyless_buffered_part(b, r, key.has_half())) {
      push_unique(rest, x);
    }
    std::vector<json::Value> d = own;
    for (const auto& x : rest) {
      push_unique(d, x);
    }
    record_terminal_part(b, t, d, key);
    join_text_and_citations(r, annotations_to_citations("", rest), out);
    return;
  }
  if (found) {
    b.register_keys(*found, key);
    reconcile_text(b.parts[*found], t);
    add_annotations(b.parts[*found], own);
    append_flushed(b, *found, out);
    return;
  }
  if ((key.position && b.finished_positions.contains(*key.position)) ||
      (key.id && b.finished_ids.contains(*key.id))) {
    return;
  }
  std::vector<json::Value> a = collect_terminal_annotations(b, key, own);
  for (auto& x : consume_keyless_buffered_part(b, t, key.has_half())) {
    push_unique(a, x);
  }
  out.push_back(annotations_to_citations(t, a));
  record_terminal_part(b, t, a, key);
}

}  // namespace

// ---- streamed text ----

void append_streamed_text(StreamedText& st, const json::Value& event, const std::string& text) {
  if (!text.empty()) {
    append_streamed_text(st, text_part_key_of_event(event), text);
  }
}

void append_streamed_text(StreamedText& st, const TextPartKey& key, std::string_view text) {
  if (text.empty()) {
    return;
  }
  if (!key.has_half()) {
    if (st.keyless_text.empty()) {
      st.keyless_after_row = st.current_row.has_value();
    }
    st.keyless_text += text;
    return;
  }
  if (st.keys_conflict(key)) {
    return;
  }
  auto row = st.resolve(key);
  const std::size_t r = row ? *row : st.push_row(key);
  st.register_keys(r, key);
  st.rows[r].text += text;
  st.current_row = r;
}

void end_streamed_text_part(StreamedText& st, const json::Value& event) {
  end_streamed_text_part(st, text_part_key_of_event(event));
}

void end_streamed_text_part(StreamedText& st, const TextPartKey& key) {
  if (!key.has_half()) {
    st.current_row.reset();
    return;
  }
  if (auto row = st.resolve(key); row && row == st.current_row) {
    st.current_row.reset();
  }
}

// ---- held text events ----

void buffer_text_delta(BufferedText& b, const TextPartKey& key, std::string_view delta) {
  if (delta.empty()) {
    return;
  }
  std::optional<std::size_t> index;
  if (!key.has_half()) {
    if (b.live(b.current_part) != nullptr) {
      index = b.current_part;
    } else {
      index = b.push_part(key, true);
      b.current_part = index;
    }
  } else {
    index = find_or_create_part(b, key, true, nullptr);
    if (!index) {
      return;
    }
  }
  b.parts[*index].text += delta;
  b.parts[*index].has_delta = true;
  if (b.current_part != index) {
    release_current_part(b);
    b.current_part = index;
  }
}

bool buffer_content_part(BufferedText& b, const json::Value& event, const json::Value& part,
                         bool done) {
  const TextPartKey key = text_part_key_of_event(event);
  const std::string* t = part.is_object() ? json::find_nonempty_string(part, "text") : nullptr;
  if (key.has_half()) {
    bool allow_current = true;
    if (!done) {
      const BufferedTextPart* cur = b.live(b.current_part);
      allow_current = cur != nullptr && cur->text.empty();
      if (!allow_current) {
        release_current_part(b);
      }
    }
    auto index = find_or_create_part(b, key, allow_current, t);
    if (!index) {
      return false;
    }
    if (part.is_object()) {
      if (t != nullptr) {
        reconcile_text(b.parts[*index], *t);
      }
      add_part_annotations(b.parts[*index], part);
    }
    if (done && b.current_part == index) {
      release_current_part(b);
    } else if (!done) {
      b.current_part = index;
    }
    return true;
  }
  if (done) {
    if (t != nullptr) {
      if (!finish_keyless_buffered_text(b, *t)) {
        return false;
      }
    } else {
      release_current_part(b);
      if (!part.is_object()) {
        return true;
      }
    }
    if (BufferedTextPart* l = b.live(b.last_keyless_part)) {
      add_part_annotations(*l, part);
    }
    return true;
  }
  release_current_part(b);
  const std::size_t index = b.push_part(key, true);
  b.current_part = index;
  if (t != nullptr) {
    reconcile_text(b.parts[index], *t);
  }
  add_part_annotations(b.parts[index], part);
  return true;
}

void attach_buffered_annotation(BufferedText& b, const json::Value& event,
                                const json::Value& annotation) {
  const TextPartKey key = text_part_key_of_event(event);
  std::optional<std::size_t> index;
  if (key.has_half()) {
    index = find_or_create_part(b, key, true, nullptr);
  } else if (b.live(b.current_part) != nullptr) {
    index = b.current_part;
  } else if (b.live(b.last_keyless_part) != nullptr) {
    index = b.last_keyless_part;
  } else {
    index = b.push_part(key, true);
    b.current_part = index;
  }
  if (index) {
    add_annotation(b.parts[*index], annotation);
  }
}

void buffered_content_part_done(BufferedText& b, const json::Value& event) {
  const json::Value* part = json::find_member(event, "part");
  const std::string* type = part != nullptr ? json::find_string(*part, "type") : nullptr;
  if (type != nullptr && *type == "output_text" && !buffer_content_part(b, event, *part, true)) {
    return;
  }
  finish_buffered_part(b, text_part_key_of_event(event));
}

// The final text `f` of the part `key` names; false when no part takes it.
bool buffered_final_text(BufferedText& b, const TextPartKey& key, const std::string& f) {
  if (!key.has_half()) {
    return finish_keyless_buffered_text(b, f);
  }
  auto index = find_or_create_part(b, key, true, &f);
  if (index) {
    reconcile_text(b.parts[*index], f);
    if (b.current_part == index) {
      release_current_part(b);
    }
  }
  return index.has_value();
}

void buffered_output_text_done(BufferedText& b, const json::Value& event) {
  bool ok = true;
  if (const json::Value* part = json::find_member(event, "part")) {
    ok = buffer_content_part(b, event, *part, true);
  }
  if (const std::string* f = json::find_nonempty_string(event, "text")) {
    if (!ok) {
      return;
    }
    ok = buffered_final_text(b, text_part_key_of_event(event), *f);
  }
  if (!ok) {
    return;
  }
  if (const json::Value* a = json::find_member(event, "annotation")) {
    attach_buffered_annotation(b, event, *a);
  }
  if (const json::Value* list = json::find_array(event, "annotations");
      list != nullptr && list->is_array()) {
    for (const auto& a : *list) {
      attach_buffered_annotation(b, event, a);
    }
  }
  finish_buffered_part(b, text_part_key_of_event(event));
}

void buffered_output_text_done_at(BufferedText& b, const EventPlace& place,
                                  std::optional<std::string_view> text) {
  const TextPartKey key = text_part_key_of(place);
  if (text && !text->empty() && !buffered_final_text(b, key, std::string(*text))) {
    return;
  }
  finish_buffered_part(b, key);
}

// ---- reconciliation ----

namespace {

template <class J>
std::vector<std::string> reconcile_message(const J& item, std::optional<std::uint64_t> output_index,
                                           StreamedText& st, BufferedText* bt) {
  std::vector<std::string> out;
  const J* content =
      read::string_of(item, "type") == "message" ? read::member(item, "content") : nullptr;
  if (content == nullptr || !read::is_array(*content)) {
    return out;
  }
  const std::optional<std::string_view> item_id = read::string_of(item, "id");
  const std::span<const J> parts = read::items(*content);
  for (std::uint64_t ci = 0; ci < parts.size(); ++ci) {
    const J& part = parts[ci];
    const std::optional<std::string_view> part_type = read::string_of(part, "type");
    if (!part_type) {
      continue;
    }
    TextPartKey key;
    if (output_index) {
      key.position = PositionHalf{*output_index, ci};
    }
    if (item_id) {
      key.id = IdHalf{std::string(*item_id), ci};
    }
    if (*part_type == "refusal") {
      if (const auto r = read::nonempty_string_of(part, "refusal")) {
        if (std::string s = terminal_text_suffix(st, std::string(*r), key); !s.empty()) {
          out.push_back(std::move(s));
        }
      }
      continue;
    }
    if (*part_type != "output_text") {
      continue;
    }
    const std::optional<std::string_view> text = read::nonempty_string_of(part, "text");
    if (!text) {
      continue;
    }
    const std::string t(*text);
    if (bt == nullptr) {
      if (std::string s = terminal_text_suffix(st, t, key); !s.empty()) {
        out.push_back(std::move(s));
      }
      continue;
    }
    const bool streamed = (key.position && st.find_by_position(*key.position)) ||
                          (key.id && st.find_by_id(*key.id)) ||
                          (!st.keyless_text.empty() &&
                           (st.keyless_text.starts_with(t) || t.starts_with(st.keyless_text)));
    if (!streamed) {
      reconcile_buffered_output_text(part_annotations(part), t, key, *bt, out);
      continue;
    }
    std::string s = terminal_text_suffix(st, t, key);
    std::vector<json::Value> a = collect_terminal_annotations(*bt, key, part_annotations(part));
    if (!bt->keys_conflict(key)) {
      if (key.position) {
        bt->finished_positions.insert(*key.position);
      }
      if (key.id) {
        bt->finished_ids.insert(*key.id);
      }
      if (auto i = bt->resolve(key)) {
        bt->register_keys(*i, key);
        bt->mark_sent(*i);
      }
    }
    join_text_and_citations(std::move(s), annotations_to_citations("", a), out);
  }
  return out;
}

}  // namespace

std::vector<std::string> reconcile_terminal_message(const json::Value& item,
                                                    std::optional<std::uint64_t> output_index,
                                                    StreamedText& st, BufferedText* bt) {
  return reconcile_message(item, output_index, st, bt);
}

std::vector<std::string> reconcile_terminal_message(const json::Node& item,
                                                    std::optional<std::uint64_t> output_index,
                                                    StreamedText& st, BufferedText* bt) {
  return reconcile_message(item, output_index, st, bt);
}

}  // namespace tallowby::proxy::converters::responses_stream
