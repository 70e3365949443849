#include "proxy/converters/responses_stream_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/chat_stream_to_anthropic.hpp"
#include "proxy/converters/citations.hpp"
#include "proxy/converters/codex_responses_sse.hpp"
#include "proxy/converters/reasoning_bridge.hpp"
#include "proxy/converters/responses_stream_read.hpp"
#include "proxy/converters/responses_to_anthropic.hpp"
#include "proxy/converters/web_search_items.hpp"

namespace tallowby::proxy::converters::responses_stream {
namespace {

constexpr std::string_view kResponsesStreamStateLog = "tallowby_lib::proxy::providers::streaming_responses";

template <class T>
void add_once(std::vector<T>& list, const T& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) {
    list.push_back(v);
  }
}

template <class T>
bool contains(const std::vector<T>& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Two halves disagree when the entry one of them names lists other halves of the other kind.
template <class Store, class Entries>
bool halves_conflict(const Store& store, const Entries& entries, const TextPartKey& key) {
  if (!key.position || !key.id) {
    return false;
  }
  if (auto a = store.find_by_position(*key.position)) {
    const auto& ids = entries[*a].id_keys;
    if (!ids.empty() && !contains(ids, *key.id)) {
      return true;
    }
  }
  if (auto b = store.find_by_id(*key.id)) {
    const auto& ps = entries[*b].position_keys;
    if (!ps.empty() && !contains(ps, *key.position)) {
      return true;
    }
  }
  return false;
}

// The entry a key names; when each half names another entry, `merge(lo, hi)` makes them one.
template <class Store, class Merge>
std::optional<std::size_t> resolve_halves(const Store& store, const TextPartKey& key,
                                          Merge&& merge) {
  if (store.keys_conflict(key)) {
    return std::nullopt;
  }
  if (!key.position || !key.id) {
    return key.position ? store.find_by_position(*key.position)
                        : (key.id ? store.find_by_id(*key.id) : std::nullopt);
  }
  const auto a = store.find_by_position(*key.position);
  const auto b = store.find_by_id(*key.id);
  if (!a) {
    return b;
  }
  if (!b || *a == *b) {
    return a;
  }
  merge(std::min(*a, *b), std::max(*a, *b));
  return std::min(*a, *b);
}

// The keys hold every half of the place's key: a delta's place that names a text part (its
// content index and its output index or item id).
bool holds_place(const std::vector<PositionHalf>& positions, const std::vector<IdHalf>& ids,
                 const EventPlace& place) {
  if (!place.content_index || (!place.output_index && !place.item_id)) {
    return false;
  }
  const std::uint64_t part = *place.content_index;
  if (place.output_index && !contains(positions, PositionHalf{*place.output_index, part})) {
    return false;
  }
  return !place.item_id || std::ranges::any_of(ids, [&](const IdHalf& k) {
    return k.second == part && k.first == *place.item_id;
  });
}

bool has_sent_annotation(const BufferedTextPart& p) {
  return std::ranges::any_of(p.annotations, [](const auto& a) { return a.sent; });
}

}  // namespace

std::optional<std::uint64_t> event_index(const json::Value& event, std::string_view key) {
  return json::find_unsigned(event, key);
}

std::optional<std::uint64_t> event_index(const json::Node& event, std::string_view key) {
  return read::unsigned_of(event, key);
}

EventPlace event_place(const json::Value& event) {
  const std::string* id = json::find_string(event, "item_id");
  return {.content_index = event_index(event, "content_index"),
          .output_index = event_index(event, "output_index"),
          .item_id = id != nullptr ? std::optional<std::string_view>(*id) : std::nullopt};
}

EventPlace event_place(const json::Node& event) {
  const auto index = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const json::Node* n = event.find(key);
    if (n == nullptr || n->kind() != json::Kind::Unsigned) {
      return std::nullopt;
    }
    return n->unsigned_value();
  };
  const json::Node* id = event.find("item_id");
  return {.content_index = index("content_index"),
          .output_index = index("output_index"),
          .item_id = id != nullptr && id->is_string() ? std::optional<std::string_view>(id->string())
                                                      : std::nullopt};
}

TextPartKey text_part_key_of(const EventPlace& place) {
  TextPartKey key;
  if (!place.content_index) {
    return key;
  }
  if (place.output_index) {
    key.position = PositionHalf{*place.output_index, *place.content_index};
  }
  if (place.item_id) {
    key.id = IdHalf{std::string(*place.item_id), *place.content_index};
  }
  return key;
}

TextPartKey text_part_key_of_event(const json::Value& event) {
  return text_part_key_of(event_place(event));
}

// ---- streamed text rows ----

std::optional<std::size_t> StreamedText::find_by_position(const PositionHalf& p) const {
  auto it = row_by_position.find(p);
  if (it == row_by_position.end() || it->second >= rows.size() || rows[it->second].closed) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<std::size_t> StreamedText::find_by_id(const IdHalf& i) const {
  auto it = row_by_id.find(i);
  if (it == row_by_id.end() || it->second >= rows.size() || rows[it->second].closed) {
    return std::nullopt;
  }
  return it->second;
}

bool StreamedText::keys_conflict(const TextPartKey& key) const {
  return halves_conflict(*this, rows, key);
}

std::optional<std::size_t> StreamedText::resolve(const TextPartKey& key) {
  return resolve_halves(*this, key, [this](std::size_t lo, std::size_t hi) {
    StreamedTextRow taken = std::move(rows[hi]);
    rows[hi] = StreamedTextRow{};
    rows[hi].closed = true;
    StreamedTextRow& keep = rows[lo];
    keep.text += taken.text;
    for (const auto& p : taken.position_keys) {
      add_once(keep.position_keys, p);
      row_by_position[p] = lo;
    }
    for (const auto& i : taken.id_keys) {
      add_once(keep.id_keys, i);
      row_by_id[i] = lo;
    }
    if (current_row == hi) {
      current_row = lo;
    }
  });
}

void StreamedText::register_keys(std::size_t row, const TextPartKey& key) {
  if (row >= rows.size() || rows[row].closed) {
    return;
  }
  if (key.position) {
    add_once(rows[row].position_keys, *key.position);
    row_by_position[*key.position] = row;
  }
  if (key.id) {
    add_once(rows[row].id_keys, *key.id);
    row_by_id[*key.id] = row;
  }
}

std::size_t StreamedText::push_row(const TextPartKey& key) {
  StreamedTextRow row;
  if (key.position) {
    row.position_keys.push_back(*key.position);
  }
  if (key.id) {
    row.id_keys.push_back(*key.id);
  }
  rows.push_back(std::move(row));
  const std::size_t index = rows.size() - 1;
  if (key.position) {
    row_by_position[*key.position] = index;
  }
  if (key.id) {
    row_by_id[*key.id] = index;
  }
  return index;
}

// A row's keys and the maps agree while it is open (rows are found through the maps, and a key
// is moved to another row only by merging its row into that one), so a key both of whose halves
// the current row holds resolves to that row without a conflict and registers nothing new.
bool StreamedText::append_to_current(const EventPlace& place, std::string_view text) {
  if (text.empty() || !current_row || *current_row >= rows.size() ||
      rows[*current_row].closed) {
    return false;
  }
  StreamedTextRow& row = rows[*current_row];
  if (!holds_place(row.position_keys, row.id_keys, place)) {
    return false;
  }
  row.text += text;
  return true;
}

// ---- buffered text parts ----

bool BufferedTextPart::fully_sent() const {
  return emitted_len >= text.size() &&
         std::ranges::all_of(annotations, [](const auto& a) { return a.sent; });
}

BufferedTextPart* BufferedText::live(std::optional<std::size_t> index) {
  if (!index || *index >= parts.size() || parts[*index].absorbed) {
    return nullptr;
  }
  return &parts[*index];
}

std::optional<std::size_t> BufferedText::find_by_position(const PositionHalf& p) const {
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (!parts[i].absorbed && contains(parts[i].position_keys, p)) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> BufferedText::find_by_id(const IdHalf& id) const {
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (!parts[i].absorbed && contains(parts[i].id_keys, id)) {
      return i;
    }
  }
  return std::nullopt;
}

bool BufferedText::keys_conflict(const TextPartKey& key) const {
  return halves_conflict(*this, parts, key);
}

std::optional<std::size_t> BufferedText::resolve(const TextPartKey& key) {
  return resolve_halves(*this, key, [this](std::size_t lo, std::size_t hi) { merge(lo, hi); });
}

void BufferedText::merge(std::size_t lo, std::size_t hi) {
  BufferedTextPart& L = parts[lo];
  BufferedTextPart& H = parts[hi];
  const std::string Lt = L.text;
  const std::string& Ht = H.text;
  const std::string Le = Lt.substr(0, std::min<std::uint64_t>(L.emitted_len, Lt.size()));
  const std::string He = Ht.substr(0, std::min<std::uint64_t>(H.emitted_len, Ht.size()));
  std::string M;
  if (L.has_delta && H.has_delta) {
    M = Lt + Ht;
  } else if (Lt.empty() || Ht.find(Lt) != std::string::npos) {
    M = Ht;
  } else if (Ht.empty() || Lt.find(Ht) != std::string::npos) {
    M = Lt;
  } else {
    M = Lt + Ht;
  }
  const bool concatenation = !Lt.empty() && !Ht.empty() && M.size() == Lt.size() + Ht.size() &&
                             M.starts_with(Lt) && M.ends_with(Ht);
  std::uint64_t u = 0;
  for (const std::string* e : {&Le, &He}) {
    if (M.starts_with(*e)) {
      u = std::max<std::uint64_t>(u, e->size());
    }
  }
  if (concatenation && L.emitted_len == Lt.size()) {
    const std::string both = Lt + He;
    if (M.starts_with(both)) {
      u = std::max<std::uint64_t>(u, both.size());
    }
  }
  const std::uint64_t merged_chars = text_chars(M);
  L.text = std::move(M);
  L.emitted_len = u;
  for (const auto& a : H.annotations) {
    auto same = std::ranges::find_if(L.annotations,
                                     [&](const auto& b) { return json::equal(b.value, a.value); });
    if (same != L.annotations.end()) {
      if (a.sent) {
        same->sent = true;
      }
    } else {
      L.annotations.push_back(BufferedAnnotation{a.value, merged_chars, a.sent});
    }
  }
  for (const auto& p : H.position_keys) {
    add_once(L.position_keys, p);
  }
  for (const auto& i : H.id_keys) {
    add_once(L.id_keys, i);
  }
  L.keyless = L.keyless || H.keyless;
  L.has_delta = L.has_delta || H.has_delta;
  H.absorbed = true;
  H.emitted_len = H.text.size();
  if (current_part == hi) {
    current_part = lo;
  }
  if (last_keyless_part == hi) {
    last_keyless_part = lo;
  }
  if (u != 0) {
    finished_positions.insert(L.position_keys.begin(), L.position_keys.end());
    finished_ids.insert(L.id_keys.begin(), L.id_keys.end());
  }
}

void BufferedText::register_keys(std::size_t index, const TextPartKey& key) {
  BufferedTextPart* p = live(index);
  if (p == nullptr) {
    return;
  }
  const bool sent_any = p->emitted_len > 0 || has_sent_annotation(*p);
  if (key.position) {
    add_once(p->position_keys, *key.position);
    if (sent_any) {
      finished_positions.insert(*key.position);
    }
  }
  if (key.id) {
    add_once(p->id_keys, *key.id);
    if (sent_any) {
      finished_ids.insert(*key.id);
    }
  }
}

std::size_t BufferedText::push_part(const TextPartKey& key, bool keyless) {
  BufferedTextPart part;
  if (key.position) {
    part.position_keys.push_back(*key.position);
  }
  if (key.id) {
    part.id_keys.push_back(*key.id);
  }
  part.keyless = keyless;
  parts.push_back(std::move(part));
  return parts.size() - 1;
}

// Parts are found by scanning from the last one: a half the last live part holds names that
// part, so the key names it with no conflict (it lists every half the key has), and registering
// the key adds nothing (a part that has sent nothing marks no key finished).
bool BufferedText::append_to_current(const EventPlace& place, std::string_view text) {
  if (text.empty() || parts.empty() || current_part != parts.size() - 1) {
    return false;
  }
  BufferedTextPart& p = parts.back();
  if (p.absorbed || p.emitted_len > 0 || has_sent_annotation(p) ||
      !holds_place(p.position_keys, p.id_keys, place)) {
    return false;
  }
  p.text += text;
  p.has_delta = true;
  return true;
}

void BufferedText::mark_sent(std::size_t index) {
  BufferedTextPart* p = live(index);
  if (p == nullptr) {
    return;
  }
  finished_positions.insert(p->position_keys.begin(), p->position_keys.end());
  finished_ids.insert(p->id_keys.begin(), p->id_keys.end());
  p->emitted_len = p->text.size();
  for (auto& a : p->annotations) {
    a.sent = true;
  }
  if (current_part == index) {
    current_part.reset();
  }
  if (p->keyless) {
    last_keyless_part = index;
  }
}

std::optional<std::string> BufferedText::flush_part(std::size_t index) {
  BufferedTextPart* p = live(index);
  if (p == nullptr || p->fully_sent()) {
    return std::nullopt;
  }
  const std::uint64_t emitted = std::min<std::uint64_t>(p->emitted_len, p->text.size());
  const std::string q = p->text.substr(emitted);
  std::vector<json::Value> unsent;
  for (const auto& a : p->annotations) {
    if (!a.sent && std::ranges::none_of(
                       unsent, [&](const json::Value& v) { return json::equal(v, a.value); })) {
      unsent.push_back(a.value);
    }
  }
  if (p->position_keys.empty() && p->id_keys.empty()) {
    const std::uint64_t c0 = text_chars(unmatched_final_text);
    const std::uint64_t s = text_chars(std::string_view(p->text).substr(0, emitted));
    const std::uint64_t qc = text_chars(q);
    unmatched_final_text += q;
    for (const auto& a : p->annotations) {
      if (a.sent) {
        continue;
      }
      const std::uint64_t offset = c0 + std::min(qc, a.char_offset > s ? a.char_offset - s : 0);
      if (std::ranges::none_of(unmatched_annotations, [&](const BufferedAnnotation& b) {
            return b.char_offset == offset && json::equal(b.value, a.value);
          })) {
        unmatched_annotations.push_back(BufferedAnnotation{a.value, offset, true});
      }
    }
  }
  mark_sent(index);
  if (emitted == 0 && !q.empty()) {
    return annotations_to_citations(q, unsent);
  }
  const std::string c = annotations_to_citations("", unsent);
  if (!q.empty() && !c.empty()) {
    return q + "\n\n" + c;
  }
  if (!q.empty()) {
    return q;
  }
  if (!c.empty()) {
    return c;
  }
  return std::nullopt;
}

std::vector<std::string> BufferedText::flush_all() {
  std::vector<std::string> out;
  const std::size_t count = parts.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (auto t = flush_part(i)) {
      out.push_back(std::move(*t));
    }
  }
  return out;
}

std::size_t BufferedText::held_bytes() const {
  std::size_t n = unmatched_final_text.size();
  for (const auto& p : parts) {
    n += p.text.size();
  }
  return n;
}

std::uint64_t text_chars(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::uint64_t n = 0;
#if defined(__SSE2__)
  // A continuation byte is 0x80-0xBF, which as a signed byte is below -64. Each lane counts
  // the others (the comparison gives -1) for up to 255 steps, then the lanes are summed.
  const __m128i below = _mm_set1_epi8(-65);
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    __m128i lanes = zero;
    for (int step = 0; step < 255 && end - p >= 16; ++step, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      lanes = _mm_sub_epi8(lanes, _mm_cmpgt_epi8(v, below));
    }
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    n += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; p < end; ++p) {
    n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

bool accepts_key(const BufferedTextPart& part, const TextPartKey& key) {
  if (!part.position_keys.empty()) {
    if (key.position) {
      if (!contains(part.position_keys, *key.position)) {
        return false;
      }
      return !(key.id && !part.id_keys.empty() && !contains(part.id_keys, *key.id));
    }
    return key.id && contains(part.id_keys, *key.id);
  }
  if (!part.id_keys.empty()) {
    return key.id && contains(part.id_keys, *key.id);
  }
  return part.keyless;
}

bool text_compatible(const BufferedTextPart& part, std::string_view text) {
  return part.text.empty() || part.text.starts_with(text) || text.starts_with(part.text);
}

void add_annotation(BufferedTextPart& part, const json::Value& value) {
  const std::uint64_t n = text_chars(part.text);
  if (std::ranges::any_of(part.annotations, [&](const BufferedAnnotation& a) {
        return a.char_offset == n && json::equal(a.value, value);
      })) {
    return;
  }
  part.annotations.push_back(BufferedAnnotation{value, n, false});
}

void add_part_annotations(BufferedTextPart& part, const json::Value& content_part) {
  if (const json::Value* list = json::find_array(content_part, "annotations");
      list != nullptr && list->is_array()) {
    for (const auto& a : *list) {
      add_annotation(part, a);
    }
  }
}

std::vector<json::Value> take_annotations(std::vector<BufferedAnnotation>& list,
                                          std::uint64_t chars, bool all) {
  std::vector<json::Value> out;
  std::vector<BufferedAnnotation> kept;
  for (auto& a : list) {
    if (all || a.char_offset <= chars) {
      if (std::ranges::none_of(out,
                               [&](const json::Value& v) { return json::equal(v, a.value); })) {
        out.push_back(std::move(a.value));
      }
    } else {
      a.char_offset -= chars;
      kept.push_back(std::move(a));
    }
  }
  list = std::move(kept);
  return out;
}

void reconcile_text(BufferedTextPart& part, const std::string& f) {
  const std::string& h = part.text;
  if (f.starts_with(h)) {
    part.text = f;
  } else if (h.starts_with(f)) {
    // the held text already covers it
  } else if (part.emitted_len == 0) {
    part.text = f;
  } else {
    const std::size_t s = std::min<std::uint64_t>(part.emitted_len, h.size());
    if (f.size() > h.size() && f.compare(0, s, h, 0, s) == 0) {
      part.text = f;
    }
  }
}

// ---- the state ----

ResponsesStreamState new_stream_state(std::optional<std::uint64_t> max_uses,
                                      const std::optional<std::string>& tool_name) {
  ResponsesStreamState s;
  s.web_search_max_uses = max_uses;
  s.web_search_tool_declared = tool_name.has_value() && !tool_name->empty();
  s.web_search_tool_name = s.web_search_tool_declared ? *tool_name : std::string("web_search");
  return s;
}

// ---- frames ----

std::string sse_frame(std::string_view name, const json::Value& data) {
  return format_sse_event(name, data);
}

json::Value message_start_value(const std::string& id, const std::string& model,
                                json::Value usage) {
  json::Value message = json::make_object({{"id", id},
                                           {"type", "message"},
                                           {"role", "assistant"},
                                           {"model", model},
                                           {"usage", std::move(usage)}});
  return json::make_object({{"type", "message_start"}, {"message", std::move(message)}});
}

void ensure_message_start(ResponsesStreamState& s, Frames& out) {
  if (s.message_start_sent) {
    return;
  }
  json::Value usage = json::make_object({{"input_tokens", 0}, {"output_tokens", 0}});
  out.push_back(sse_frame(
      "message_start", message_start_value(s.message_id.value_or(""), s.message_model.value_or(""),
                                           std::move(usage))));
  s.message_start_sent = true;
}

std::string block_start_frame(std::uint32_t index, json::Value content_block) {
  return sse_frame("content_block_start",
                   json::make_object({{"type", "content_block_start"},
                                      {"index", index},
                                      {"content_block", std::move(content_block)}}));
}

namespace {

// `event: content_block_start` up to its block, in the form block_start_frame gives.
std::string block_start_head(std::uint32_t index, std::size_t room) {
  std::string out;
  out.reserve(96 + room);
  out.append("event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":");
  fmt::format_to(std::back_inserter(out), "{}", index);
  out.append(",\"content_block\":");
  return out;
}

}  // namespace

std::string empty_block_start_frame(std::uint32_t index, bool thinking) {
  std::string out = block_start_head(index, 40);
  out.append(thinking ? "{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"
                      : "{\"type\":\"text\",\"text\":\"\"}}\n\n");
  return out;
}

std::string tool_use_start_frame(std::uint32_t index, std::string_view id, std::string_view name,
                                 bool server) {
  std::string out = block_start_head(index, id.size() + name.size() + 96);
  out.append(server ? "{\"type\":\"server_tool_use\",\"id\":" : "{\"type\":\"tool_use\",\"id\":");
  json::append_string(out, id);
  out.append(",\"name\":");
  json::append_string(out, name);
  out.append(server ? ",\"input\":{},\"caller\":{\"type\":\"direct\"}}}\n\n" : "}}\n\n");
  return out;
}

// Deltas and stops are most of a stream's frames: written directly, in the form sse_frame gives.
std::string block_delta_frame(std::uint32_t index, std::string_view kind, std::string_view text) {
  std::string_view field = block_delta_field(kind);
  if (field.empty()) {
    field = "partial_json";
  }
  std::string out;
  out.reserve(text.size() + 112);
  append_block_delta_frame(out, index, kind, field, text);
  return out;
}

std::string block_stop_frame(std::uint32_t index) {
  return fmt::format(
      "event: content_block_stop\ndata: {{\"type\":\"content_block_stop\",\"index\":{}}}\n\n",
      index);
}

void text_block_events(std::uint32_t index, const std::string& text, Frames& out) {
  out.push_back(empty_block_start_frame(index, false));
  out.push_back(block_delta_frame(index, "text_delta", text));
  out.push_back(block_stop_frame(index));
}

void web_search_result_block_events(std::uint32_t index, const std::string& tool_use_id,
                                    json::Value content, Frames& out) {
  out.push_back(block_start_frame(
      index, json::make_object({{"type", "web_search_tool_result"},
                                {"tool_use_id", tool_use_id},
                                {"content", std::move(content)},
                                {"caller", json::make_object({{"type", "direct"}})}})));
  out.push_back(block_stop_frame(index));
}

void closing_message_events(std::uint64_t web_search_requests, bool tool_use, Frames& out) {
  json::Value delta = json::make_object(
      {{"stop_reason", tool_use ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}});
  json::Value usage = json::make_object(
      {{"input_tokens", 0},
       {"output_tokens", 0},
       {"server_tool_use", json::make_object({{"web_search_requests", web_search_requests}})}});
  out.push_back(sse_frame("message_delta", json::make_object({{"type", "message_delta"},
                                                              {"delta", std::move(delta)},
                                                              {"usage", std::move(usage)}})));
  out.push_back(message_stop_event());
}

std::string message_delta_event(const PendingMessageDelta& pending) {
  json::Value usage = responses_usage_to_anthropic(&pending.usage);
  if (pending.web_search_requests > 0) {
    usage["server_tool_use"] =
        json::make_object({{"web_search_requests", pending.web_search_requests}});
  }
  json::Value stop = pending.stop_reason ? json::Value(*pending.stop_reason) : json::Value();
  json::Value delta =
      json::make_object({{"stop_reason", std::move(stop)}, {"stop_sequence", nullptr}});
  TLOG_DEBUG(kResponsesStreamStateLog, "[Claude/Responses] >>> Anthropic SSE: message_delta");
  return sse_frame("message_delta", json::make_object({{"type", "message_delta"},
                                                       {"delta", std::move(delta)},
                                                       {"usage", std::move(usage)}}));
}

std::string message_stop_event() {
  TLOG_DEBUG(kResponsesStreamStateLog, "[Claude/Responses] >>> Anthropic SSE: message_stop");
  return sse_frame("message_stop", json::make_object({{"type", "message_stop"}}));
}

const std::string& ping_event() {
  // One stands in for every frame held during a search: built once.
  static const std::string kPing = sse_frame("ping", json::make_object({{"type", "ping"}}));
  return kPing;
}

std::string error_event(std::string_view message, std::string_view type) {
  json::Value error =
      json::make_object({{"type", std::string(type)}, {"message", std::string(message)}});
  return sse_frame("error", json::make_object({{"type", "error"}, {"error", std::move(error)}}));
}

namespace {

template <class J>
std::pair<std::string, std::string> upstream_error_of(const J& event,
                                                      std::string_view default_message) {
  const J* node = &event;
  if (const J* r = read::member(*node, "response")) {
    node = r;
  }
  if (const J* e = read::member(*node, "error")) {
    node = e;
  }
  std::string message(default_message);
  const std::optional<std::string_view> candidate =
      read::is_object(*node) ? read::string_of(*node, "message") : read::text(node);
  if (candidate && !core::trim_white_space(*candidate).empty()) {
    message = *candidate;
  }
  std::string type = "upstream_error";
  if (read::is_object(*node)) {
    if (const auto t = read::string_of(*node, "type")) {
      type = *t;
    } else if (const auto c = read::string_of(*node, "code")) {
      type = *c;
    }
  }
  return {std::move(message), std::move(type)};
}

template <class J>
std::optional<std::string> reasoning_key_of(const J& event, const J& item) {
  std::optional<std::string_view> id = read::string_of(item, "id");
  if (!id) {
    id = read::string_of(event, "item_id");
  }
  if (id) {
    return fmt::format("reasoning:{}", *id);
  }
  if (const auto out = read::unsigned_of(event, "output_index")) {
    return fmt::format("reasoning:out:{}", *out);
  }
  return std::nullopt;
}

template <class J>
std::vector<std::string> web_search_keys_of(const J& event, const J& item) {
  std::vector<std::string> keys;
  std::optional<std::string_view> id = read::string_of(item, "id");
  if (!id) {
    id = read::string_of(event, "item_id");
  }
  if (id && !id->empty()) {
    keys.push_back(fmt::format("web-search:{}", *id));
  }
  if (const auto out = read::unsigned_of(event, "output_index")) {
    keys.push_back(fmt::format("web-search:out:{}", *out));
  }
  return keys;
}

}  // namespace

std::pair<std::string, std::string> upstream_error_of_event(const json::Value& event,
                                                            std::string_view default_message) {
  return upstream_error_of(event, default_message);
}

std::pair<std::string, std::string> upstream_error_of_event(const json::Node& event,
                                                            std::string_view default_message) {
  return upstream_error_of(event, default_message);
}

void reserve_result_block_index(ResponsesStreamState& s, const std::string& search_id) {
  if (!s.result_block_by_search_id.contains(search_id)) {
    s.result_block_by_search_id[search_id] = s.new_index();
  }
}

// ---- block keys ----

std::optional<std::string> text_part_block_key(const EventPlace& place) {
  if (!place.content_index) {
    return std::nullopt;
  }
  if (place.item_id) {
    return fmt::format("part:{}:{}", *place.item_id, *place.content_index);
  }
  if (place.output_index) {
    return fmt::format("part:out:{}:{}", *place.output_index, *place.content_index);
  }
  return std::nullopt;
}

std::optional<std::string> text_part_block_key(const json::Value& event) {
  return text_part_block_key(event_place(event));
}

std::optional<std::string> reasoning_block_key(const json::Value& event, const json::Value& item) {
  return reasoning_key_of(event, item);
}

std::optional<std::string> reasoning_block_key(const json::Node& event, const json::Node& item) {
  return reasoning_key_of(event, item);
}

std::vector<std::string> web_search_block_keys(const json::Value& event, const json::Value& item) {
  return web_search_keys_of(event, item);
}

std::vector<std::string> web_search_block_keys(const json::Node& event, const json::Node& item) {
  return web_search_keys_of(event, item);
}

}  // namespace tallowby::proxy::converters::responses_stream
