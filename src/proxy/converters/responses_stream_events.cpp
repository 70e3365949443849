// The upstream events of a converted Responses stream: dispatch by type, text and thinking
// blocks, output items (messages, reasoning, function calls), streamed call arguments, hosted
// web searches with their result blocks, the terminal response and an upstream that ends early.

#include <fmt/format.h>

#include <algorithm>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/citations.hpp"
#include "proxy/converters/reasoning_bridge.hpp"
#include "proxy/converters/responses_stream_handlers.hpp"
#include "proxy/converters/responses_stream_read.hpp"
#include "proxy/converters/responses_to_anthropic.hpp"
#include "proxy/converters/web_search_items.hpp"
#include "proxy/json_list.hpp"

namespace tallowby::proxy::converters::responses_stream {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::providers::streaming_responses";

// A moved-from optional still holds a value, so the reset is what leaves the source empty. Callers
// rely on that: taking s.current_text_block also marks that no text block is current.
template <class T>
std::optional<T> take(std::optional<T>& v) {
  std::optional<T> out = std::move(v);
  v.reset();
  return out;
}

// The stop frame of block `i`, which the client then holds as finished.
void push_stop(ResponsesStreamState& s, std::uint32_t i, Frames& out) {
  // The open mark is the caller's business: an index has to leave open_blocks as well, or a later
  // stop_block would send a second stop frame for it.
  out.push_back(block_stop_frame(i));
  s.stopped_blocks.insert(i);
}

// Stopped is not the opposite of open. An index that was only reserved is in neither set, and may
// still be opened later.
bool stopped(const ResponsesStreamState& s, std::uint32_t i) {
  return s.stopped_blocks.contains(i);
}

// A complete block (start, delta, stop) of `text`.
void push_text_block(ResponsesStreamState& s, std::uint32_t i, const std::string& text,
                     Frames& out) {
  // The block is started and stopped in one go, so its index goes straight to stopped_blocks
  // without passing through open_blocks, and a later stop_block on it does nothing.
  text_block_events(i, text, out);
  s.stopped_blocks.insert(i);
}

// The erase is both the test and the taking of the open mark. A block that was only reserved, or
// is stopped already, gives no frame, so handlers may call this without checking first.
void stop_block(ResponsesStreamState& s, std::uint32_t i, Frames& out) {
  if (s.open_blocks.erase(i) != 0) {
    push_stop(s, i, out);
  }
}

void stop_open_blocks_ascending(ResponsesStreamState& s, Frames& out) {
  // std::set keeps the indices in ascending order.
  for (std::uint32_t i : s.open_blocks) {
    // push_stop writes to stopped_blocks and leaves open_blocks alone, so the loop's iterator
    // stays valid; the set is emptied only after the loop.
    push_stop(s, i, out);
  }
  s.open_blocks.clear();
}

// The current text block is given up: stopped when it was open.
void release_current_text_block(ResponsesStreamState& s, Frames& out) {
  if (auto i = take(s.current_text_block)) {
    stop_block(s, *i, out);
    // A block that was reserved but not opened is not marked as stopped, so without this reset the
    // next text without a key would be given the abandoned index again.
    if (s.keyless_text_block == i) {
      s.keyless_text_block.reset();
    }
  }
}

// Texts sent as complete text blocks in place of the current text block: an open one is
// stopped first; one only reserved is reused for the first text when `reuse_unopened`.
void emit_texts_replacing_current(ResponsesStreamState& s, const std::vector<std::string>& texts,
                                  bool reuse_unopened, Frames& out) {
  // Example with block 2 current and new_index giving 3 and then 4, for the texts "a" and "b". If
  // 2 is open, it is stopped and the texts become blocks 3 and 4. If 2 is only reserved and
  // reuse_unopened is set, "a" becomes block 2 and "b" block 3. If it is reserved and
  // reuse_unopened is false, index 2 is given up.
  std::optional<std::uint32_t> reuse;
  if (auto c = take(s.current_text_block)) {
    if (s.open_blocks.erase(*c) != 0) {
      push_stop(s, *c, out);
    } else if (reuse_unopened) {
      reuse = c;
    }
    if (s.keyless_text_block == c) {
      s.keyless_text_block.reset();
    }
  }
  for (const auto& text : texts) {
    // take empties `reuse`, so the reserved index serves the first text alone and later ones get
    // new indices.
    const std::uint32_t index = reuse ? *take(reuse) : s.new_index();
    push_text_block(s, index, text, out);
  }
}

// The insert tells whether the block is new to open_blocks, so the start frame goes out once
// however many deltas call this. It does not look at stopped_blocks: callers must pass an index
// that has not been stopped.
void open_block(ResponsesStreamState& s, std::uint32_t i, bool thinking, Frames& out) {
  if (s.open_blocks.insert(i).second) {
    out.push_back(empty_block_start_frame(i, thinking));
  }
}

// Without a key a new index is given and nothing is remembered, so a second call gives another
// one. With a key the index stays the same until its block is stopped. Example: a key mapped to 1
// gives 1; once block 1 is stopped and new_index gives 4, the key maps to 4 from then on.
std::uint32_t index_for_key(ResponsesStreamState& s, const std::optional<std::string>& key) {
  if (!key) {
    return s.new_index();
  }
  if (auto it = s.block_by_key.find(*key); it != s.block_by_key.end()) {
    if (!stopped(s, it->second)) {
      return it->second;
    }
    // More of a part whose block was stopped: it goes on in a block of its own.
    it->second = s.new_index();
    return it->second;
  }
  const std::uint32_t index = s.new_index();
  s.block_by_key.emplace(*key, index);
  return index;
}

// Text that can be tied to a part gets that part's block. Text without a key shares
// keyless_text_block, which is replaced once it has been stopped.
std::uint32_t text_block_index(ResponsesStreamState& s, const EventPlace& place) {
  if (auto key = text_part_block_key(place)) {
    return index_for_key(s, key);
  }
  if (!s.keyless_text_block || stopped(s, *s.keyless_text_block)) {
    s.keyless_text_block = s.new_index();
  }
  return *s.keyless_text_block;
}

std::uint32_t text_block_index(ResponsesStreamState& s, const json::Value& event) {
  return text_block_index(s, event_place(event));
}

// While a current text block exists and is not stopped, `place` is not looked at: text goes on in
// that block even if the event names another part. A handler that wants a change of block has to
// release the current one first.
std::uint32_t current_text_block(ResponsesStreamState& s, const EventPlace& place) {
  if (!s.current_text_block || stopped(s, *s.current_text_block)) {
    s.current_text_block = text_block_index(s, place);
  }
  return *s.current_text_block;
}

std::uint32_t current_text_block(ResponsesStreamState& s, const json::Value& event) {
  return current_text_block(s, event_place(event));
}

// Looks for the block by item id, then by key, then, for an event with neither id nor output
// index, in keyless_reasoning_block. With `allocate` false an unknown place gives nullopt, so a
// done event cannot reserve a block for thinking that was not seen.
std::optional<std::uint32_t> thinking_block_for(ResponsesStreamState& s, const EventPlace& place,
                                                bool allocate) {
  const std::optional<std::string_view> id = place.item_id;
  // A block already stopped is not found: more thinking of it goes on in a block of its own.
  if (id) {
    if (auto it = s.reasoning_block_by_item_id.find(*id);
        it != s.reasoning_block_by_item_id.end() && !stopped(s, it->second)) {
      return it->second;
    }
  }
  // As reasoning_block_key gives it for an event without an item.
  std::optional<std::string> key;
  // The item id goes before the output index: an event with id "r1" at index 3 gives
  // "reasoning:r1", one without an id gives "reasoning:out:3".
  if (id) {
    key = fmt::format("reasoning:{}", *id);
  } else if (place.output_index) {
    key = fmt::format("reasoning:out:{}", *place.output_index);
  }
  if (key) {
    if (auto it = s.block_by_key.find(*key);
        it != s.block_by_key.end() && !stopped(s, it->second)) {
      return it->second;
    }
  }
  if (!id && !key && s.keyless_reasoning_block && !stopped(s, *s.keyless_reasoning_block)) {
    return s.keyless_reasoning_block;
  }
  if (!allocate) {
    return std::nullopt;
  }
  const std::uint32_t index = s.new_index();
  if (key) {
    // Assignment, not emplace: the key may still lead to a stopped block, and emplace would keep
    // that old index, so that each further delta would be given yet another block.
    s.block_by_key[*key] = index;
  }
  if (id) {
    s.reasoning_block_by_item_id[std::string(*id)] = index;
  }
  if (!id && !key) {
    s.keyless_reasoning_block = index;
  }
  return index;
}

std::optional<std::uint32_t> thinking_block_for_event(ResponsesStreamState& s,
                                                      const json::Value& event, bool allocate) {
  return thinking_block_for(s, event_place(event), allocate);
}

// ---- dispatch handlers ----

void text_delta(ResponsesStreamState& s, bool refusal, const json::Value& event, Frames& out) {
  const std::string* delta = json::find_string(event, "delta");
  const auto text = delta != nullptr ? std::optional<std::string_view>(*delta) : std::nullopt;
  // Refusal text is streamed even while ordinary text is held. In hold mode the ping is sent only
  // when held_text_delta took a string; an event without a string "delta" gives none.
  if (refusal || !s.buffer_text_mode) {
    streamed_text_delta(s, event_place(event), text, out);
  } else if (held_text_delta(s, event_place(event), text, out)) {
    out.push_back(ping_event());
  }
}

void content_part_added(ResponsesStreamState& s, const json::Value& event, Frames& out) {
  ensure_message_start(s, out);
  const json::Value* part = json::find_member(event, "part");
  const std::string* type = part != nullptr ? json::find_string(*part, "type") : nullptr;
  if (type == nullptr) {
    return;
  }
  // While text is held the part goes to the buffer and no start frame is sent. An index is
  // reserved only if the part already carries text, and a text block that is current keeps its
  // place.
  if (*type == "output_text" && s.buffer_text_mode) {
    buffer_content_part(s.buffered_text, event, *part, false);
    if (!s.current_text_block && json::find_nonempty_string(*part, "text") != nullptr) {
      s.current_text_block = text_block_index(s, event);
    }
    return;
  }
  // A refusal part comes here in hold mode too, since its deltas are streamed as well; its block
  // is opened before the first delta.
  if (*type == "output_text" || *type == "refusal") {
    open_block(s, current_text_block(s, event), false, out);
  }
}

void refusal_done(ResponsesStreamState& s, const json::Value& event, Frames& out) {
  end_streamed_text_part(s.streamed_text, event);
  // The current text block is taken as the one the refusal was written to. Only without one is the
  // block looked up, by the part's key or else as the keyless one.
  std::optional<std::uint32_t> i = take(s.current_text_block);
  if (!i) {
    if (auto key = text_part_block_key(event)) {
      auto it = s.block_by_key.find(*key);
      // The lookup reads block_by_key directly, because index_for_key would give a new index to a
      // key that is unknown or whose block is stopped, and a done event must not reserve a block.
      if (it == s.block_by_key.end()) {
        return;
      }
      i = it->second;
    } else if (s.keyless_text_block) {
      i = s.keyless_text_block;
    } else {
      return;
    }
  }
  stop_block(s, *i, out);
  if (s.keyless_text_block == i) {
    s.keyless_text_block.reset();
  }
}

void thinking_delta(ResponsesStreamState& s, const json::Value& event, Frames& out) {
  const json::Value* t = json::find_member(event, "delta");
  // "text" is read only when "delta" is absent. A "delta" that is present but not a string gives
  // nullopt, and the event then marks content as seen and ensures the message start without
  // sending thinking.
  if (t == nullptr) {
    t = json::find_member(event, "text");
  }
  thinking_delta_at(s, event_place(event),
                    t != nullptr && t->is_string()
                        ? std::optional<std::string_view>(t->get_ref<const std::string&>())
                        : std::nullopt,
                    out);
}

void thinking_text_done(ResponsesStreamState& s, const json::Value& event, Frames& out) {
  // A block is found only if an earlier event reserved or opened one, as reasoning_added does for
  // its item; otherwise the text is passed over here.
  const auto i = thinking_block_for_event(s, event, false);
  if (!i) {
    return;
  }
  if (auto it = s.thinking_text_by_block.find(*i);
      it != s.thinking_text_by_block.end() && !it->second.empty()) {
    return;  // the streamed deltas win
  }
  const std::string* text = json::find_nonempty_string(event, "text");
  if (text == nullptr) {
    return;
  }
  open_block(s, *i, true, out);
  // The text is recorded as if it had been streamed. finish_reasoning_item compares the item's
  // summary with this record, so without it the same thinking would be sent twice.
  s.thinking_text_by_block[*i] += *text;
  out.push_back(block_delta_frame(*i, "thinking_delta", *text));
}

void reasoning_done(ResponsesStreamState& s, const json::Value& event, Frames& out) {
  if (const auto i = thinking_block_for_event(s, event, false)) {
    stop_block(s, *i, out);
    // The keyless index is dropped even when the block was never opened, so that the next thinking
    // without a key starts a block of its own.
    if (s.keyless_reasoning_block == i) {
      s.keyless_reasoning_block.reset();
    }
  }
}

// ---- output items ----

void release_held_text(ResponsesStreamState& s, Frames& out) {
  std::vector<std::string> texts = s.buffered_text.flush_all();
  if (!texts.empty()) {
    emit_texts_replacing_current(s, texts, true, out);
  }
}

std::optional<std::string> tool_key_of(const EventPlace& place) {
  if (place.item_id) {
    return fmt::format("tool:{}", *place.item_id);
  }
  if (place.output_index) {
    return fmt::format("tool:out:{}", *place.output_index);
  }
  return std::nullopt;
}

// The tool_use block an event is about: by item id, else by the event's tool key, else the
// block most recently opened or fed.
std::optional<std::uint32_t> tool_block_of(const ResponsesStreamState& s, const EventPlace& place,
                                           std::optional<std::string_view> id) {
  if (id) {
    if (auto it = s.tool_block_by_item_id.find(*id); it != s.tool_block_by_item_id.end()) {
      return it->second;
    }
  }
  if (auto key = tool_key_of(place)) {
    if (auto it = s.block_by_key.find(*key); it != s.block_by_key.end()) {
      return it->second;
    }
  }
  return s.current_tool_block;
}

// ---- hosted web search ----

json::Value server_tool_use_block(const std::string& id, const std::string& name) {
  return json::make_object({{"type", "server_tool_use"},
                            {"id", id},
                            {"name", name},
                            {"input", json::Value::object()},
                            {"caller", json::make_object({{"type", "direct"}})}});
}

std::optional<std::uint32_t> first_known_key(const ResponsesStreamState& s,
                                             const std::vector<std::string>& keys) {
  // The order of `keys` decides: when two of them lead to different blocks, the earlier key wins.
  for (const auto& k : keys) {
    if (auto it = s.block_by_key.find(k); it != s.block_by_key.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

// Writes one complete result block per entry of web_search_ids, in the order the searches were
// recorded. Both callers first stop the search blocks still open, so a result follows the end of
// its search.
void emit_web_search_results(ResponsesStreamState& s, Frames& out) {
  for (const auto& id : s.web_search_ids) {
    std::uint32_t index;
    // note_search_block has a result index reserved when the search starts, and it is used here if
    // there is one. A search without such an entry gets a new index.
    if (auto it = s.result_block_by_search_id.find(id); it != s.result_block_by_search_id.end()) {
      index = it->second;
      s.result_block_by_search_id.erase(it);
    } else {
      index = s.new_index();
    }
    json::Value sources = json::Value::array();
    if (auto it = s.sources_by_search_id.find(id); it != s.sources_by_search_id.end()) {
      // The sources are moved out and their entry erased before it is known whether they are used:
      // a stored result, which here is an error, takes their place as the content.
      for (auto& v : it->second) {
        sources.push_back(std::move(v));
      }
      s.sources_by_search_id.erase(it);
    }
    json::Value content;
    if (auto it = s.result_by_search_id.find(id); it != s.result_by_search_id.end()) {
      content = std::move(it->second);
      s.result_by_search_id.erase(it);
    } else {
      content = std::move(sources);
    }
    web_search_result_block_events(index, id, std::move(content), out);
    s.stopped_blocks.insert(index);
  }
}

void end_after_max_uses(ResponsesStreamState& s, Frames& out) {
  // The indices are collected first because erasing from open_blocks inside a loop over it would
  // invalidate the loop's iterator.
  std::vector<std::uint32_t> searches;
  for (std::uint32_t i : s.open_blocks) {
    if (s.search_id_by_block.contains(i)) {
      searches.push_back(i);
    }
  }
  for (std::uint32_t i : searches) {
    s.open_blocks.erase(i);
    push_stop(s, i, out);
  }
  emit_web_search_results(s, out);
  // What is still open is not a search. With blocks 1 (a search) and 3 (a function call) open, 1
  // is stopped, the results go out, and 3 makes the stream end with an error, as its input is
  // incomplete. With 1 alone the message closes normally.
  if (!s.open_blocks.empty()) {
    out.push_back(error_event(
        "Responses upstream started a web search beyond max_uses while another content block "
        "was incomplete",
        "stream_truncated"));
  } else {
    closing_message_events(s.web_search_requests, s.tool_use_seen, out);
  }
  s.finished = true;
}

// Keeps the two maps in step: search_block_by_id finds the block for an id, search_id_by_block the
// id for a block. Writing to one alone would break either the id lookup in stream_search_id or the
// block lookup of the done and terminal handlers.
void note_search_block(ResponsesStreamState& s, const std::string& id, std::uint32_t index) {
  s.search_block_by_id[id] = index;
  s.search_id_by_block[index] = id;
  reserve_result_block_index(s, id);
}

}  // namespace

// ---- dispatch ----

std::optional<std::uint32_t> thinking_delta_block(ResponsesStreamState& s, const EventPlace& place,
                                                  std::optional<std::string_view> text,
                                                  Frames& out) {
  s.content_seen = true;
  ensure_message_start(s, out);
  if (!text) {
    return std::nullopt;
  }
  // The text block is closed before thinking opens, so the two do not run side by side. Text of
  // the same part that comes later finds its block stopped and goes on in a new one.
  release_current_text_block(s, out);
  // The result can be dereferenced unchecked, since thinking_block_for always gives an index when
  // `allocate` is true.
  const std::uint32_t i = *thinking_block_for(s, place, true);
  open_block(s, i, true, out);
  s.thinking_text_by_block[i] += *text;
  return i;
}

void thinking_delta_at(ResponsesStreamState& s, const EventPlace& place,
                       std::optional<std::string_view> text, Frames& out) {
  if (const auto i = thinking_delta_block(s, place, text, out)) {
    out.push_back(block_delta_frame(*i, "thinking_delta", *text));
  }
}

std::optional<std::uint32_t> streamed_text_delta_block(ResponsesStreamState& s,
                                                       const EventPlace& place,
                                                       std::optional<std::string_view> delta,
                                                       Frames& out) {
  s.content_seen = true;
  ensure_message_start(s, out);
  if (!delta) {
    return std::nullopt;
  }
  // The direct append is tried first; the part's key is built only when it does not take the
  // delta. This record is what reconcile_terminal_message is later given to settle which text is
  // still to be sent.
  if (!s.streamed_text.append_to_current(place, *delta)) {
    append_streamed_text(s.streamed_text, text_part_key_of(place), *delta);
  }
  const std::uint32_t i = current_text_block(s, place);
  open_block(s, i, false, out);
  return i;
}

void streamed_text_delta(ResponsesStreamState& s, const EventPlace& place,
                         std::optional<std::string_view> delta, Frames& out) {
  if (const auto i = streamed_text_delta_block(s, place, delta, out)) {
    out.push_back(block_delta_frame(*i, "text_delta", *delta));
  }
}

// Returns true when a delta was put into the buffer, which is the caller's cue for a ping. The
// message start is not held back: it is ensured before any text is buffered.
bool held_text_delta(ResponsesStreamState& s, const EventPlace& place,
                     std::optional<std::string_view> delta, Frames& out) {
  s.content_seen = true;
  ensure_message_start(s, out);
  if (!delta) {
    return false;
  }
  if (!s.buffered_text.append_to_current(place, *delta)) {
    buffer_text_delta(s.buffered_text, text_part_key_of(place), *delta);
  }
  if (!s.current_text_block) {
    // The index is reserved without a start frame. When the held text is let go,
    // emit_texts_replacing_current can use it for the first text.
    s.current_text_block = text_block_index(s, place);
  }
  return true;
}

// Ending the part and releasing its block belong together: a later delta with the same key finds
// the block stopped and index_for_key gives it a new one.
void output_text_done_at(ResponsesStreamState& s, const EventPlace& place, Frames& out) {
  end_streamed_text_part(s.streamed_text, text_part_key_of(place));
  release_current_text_block(s, out);
}

namespace {

// The arguments a tool block ends with: those the done event gives, else the ones its deltas
// kept.
std::string given_or_kept_arguments(const ResponsesStreamState& s, std::uint32_t index,
                                    std::optional<std::string_view> given) {
  // An empty string that is given still counts as given and hides the kept text, so callers turn
  // empty arguments into nullopt first.
  if (given) {
    return std::string(*given);
  }
  if (auto it = s.tool_arguments_by_block.find(index); it != s.tool_arguments_by_block.end()) {
    return it->second;
  }
  return {};
}

// Stops a tool block whose open mark is already taken and forgets what it kept.
void close_tool_block(ResponsesStreamState& s, std::uint32_t index,
                      std::optional<std::string_view> item_id, Frames& out) {
  push_stop(s, index, out);
  // block_by_key and current_tool_block keep the index on purpose of the checks elsewhere: a late
  // event for the call can still reach the stopped block there and be turned away.
  if (item_id) {
    if (auto it = s.tool_block_by_item_id.find(*item_id); it != s.tool_block_by_item_id.end()) {
      s.tool_block_by_item_id.erase(it);
    }
  }
  s.tool_name_by_block.erase(index);
  s.tool_arguments_by_block.erase(index);
  s.tool_blocks_with_deltas.erase(index);
}

}  // namespace

void function_call_done_at(ResponsesStreamState& s, const EventPlace& place,
                           std::optional<std::string_view> id,
                           std::optional<std::string_view> arguments, Frames& out) {
  s.tool_use_seen = true;
  const std::optional<std::uint32_t> index = tool_block_of(s, place, id);
  // When an arguments.done event came first, function_arguments_done_at has taken the open mark,
  // so the item's own done event ends here and sends neither the arguments nor the stop again.
  if (!index || !s.open_blocks.contains(*index)) {
    return;
  }
  const std::string name =
      s.tool_name_by_block.contains(*index) ? s.tool_name_by_block[*index] : std::string();
  // Three cases. Deltas already sent for a tool other than "Read": nothing more is needed. No
  // deltas: the given arguments go out as one delta. "Read": its deltas were kept back, so the
  // given or kept text is normalized and sent whole.
  if (!(s.tool_blocks_with_deltas.contains(*index) && name != "Read")) {
    std::string text = given_or_kept_arguments(s, *index, arguments);
    if (name == "Read") {
      text = normalize_tool_arguments_text("Read", std::move(text));
    }
    if (!text.empty()) {
      out.push_back(block_delta_frame(*index, "input_json_delta", text));
    }
  }
  s.open_blocks.erase(*index);
  close_tool_block(s, *index, id, out);
}

// ---- function-call arguments ----

void handle_function_call_arguments_delta(ResponsesStreamState& s, const json::Value& event,
                                          Frames& out) {
  const std::string* delta = json::find_string(event, "delta");
  if (delta == nullptr) {
    return;
  }
  // The views point into `event` and are used only within this call; what has to last is copied
  // into the state further down.
  const auto view = [&](std::string_view key) -> std::optional<std::string_view> {
    const std::string* v = json::find_string(event, key);
    return v != nullptr ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  function_arguments_delta_at(s, event_place(event), *delta, view("name"), view("call_id"), out);
}

void function_arguments_delta_at(ResponsesStreamState& s, const EventPlace& place,
                                 std::string_view delta, std::optional<std::string_view> name,
                                 std::optional<std::string_view> call_id, Frames& out) {
  if (const auto i = function_arguments_delta_block(s, place, delta, name, call_id, out)) {
    out.push_back(block_delta_frame(*i, "input_json_delta", delta));
  }
}

// Gives the block to send `delta` to, or nullopt when there is nothing to send: the call is
// already done, or the tool is "Read" and its text is kept until the end. The state is updated in
// the second case too.
std::optional<std::uint32_t> function_arguments_delta_block(
    ResponsesStreamState& s, const EventPlace& place, std::string_view delta,
    std::optional<std::string_view> name, std::optional<std::string_view> call_id, Frames& out) {
  s.tool_use_seen = true;
  const std::optional<std::string_view> item_id = place.item_id;
  std::optional<std::uint32_t> index = tool_block_of(s, place, item_id);
  if (index && stopped(s, *index)) {
    // The call was done: the client holds its input as complete.
    s.dropped.add("function call arguments after the call was done");
    return std::nullopt;
  }
  // Arguments may come without an output_item.added event. The block is then reserved here and its
  // start frame is sent below, before the first delta.
  if (!index) {
    index = s.new_index();
  }
  if (item_id) {
    // Found, as it nearly always is, the id is not copied again.
    if (auto it = s.tool_block_by_item_id.find(*item_id); it != s.tool_block_by_item_id.end()) {
      it->second = *index;
    } else {
      s.tool_block_by_item_id.emplace(std::string(*item_id), *index);
    }
  }
  if (name) {
    s.tool_name_by_block[*index] = std::string(*name);
  } else {
    // try_emplace adds an empty name only where none is known, so a delta without a name does not
    // wipe the one function_call_added stored.
    s.tool_name_by_block.try_emplace(*index);
  }
  s.current_tool_block = index;
  if (!s.open_blocks.contains(*index)) {
    // The client needs an id to answer the call; without a call_id the item id is used, and the
    // empty string when both are absent.
    if (!call_id) {
      call_id = item_id;
    }
    out.push_back(tool_use_start_frame(*index, call_id.value_or(std::string_view()),
                                       name.value_or(std::string_view()), false));
    s.open_blocks.insert(*index);
  }
  s.tool_arguments_by_block[*index] += delta;
  s.tool_blocks_with_deltas.insert(*index);
  // The arguments of "Read" are normalized as one complete text, which cannot be done on
  // fragments. The pieces `{"a":` and `1}` are therefore joined in tool_arguments_by_block and
  // leave together when the call is done.
  if (s.tool_name_by_block[*index] != "Read") {
    return index;
  }
  return std::nullopt;
}

void handle_function_call_arguments_done(ResponsesStreamState& s, const json::Value& event,
                                         Frames& out) {
  const json::Value* a = json::find_member(event, "arguments");
  // The arguments inside the item are read only when the event has no "arguments" member at all; a
  // member that is not a string counts as no arguments given.
  if (a == nullptr) {
    a = json::find_pointer(event, "/item/arguments");
  }
  function_arguments_done_at(s, event_place(event),
                             a != nullptr && a->is_string()
                                 ? std::optional<std::string_view>(a->get_ref<const std::string&>())
                                 : std::nullopt,
                             out);
}

void function_arguments_done_at(ResponsesStreamState& s, const EventPlace& place,
                                std::optional<std::string_view> arguments, Frames& out) {
  s.tool_use_seen = true;
  const std::optional<std::uint32_t> index = tool_block_of(s, place, place.item_id);
  // Erasing the open mark makes this the one place that finishes the call: a second done event, or
  // the item's done event after it, finds the block not open and sends nothing.
  if (!index || s.open_blocks.erase(*index) == 0) {
    return;
  }
  // Empty arguments count as not given. Otherwise, for "Read", an empty string in the done event
  // would win over the text collected from the deltas.
  const std::optional<std::string_view> a_text =
      arguments && !arguments->empty() ? arguments : std::nullopt;
  if (s.tool_name_by_block[*index] == "Read") {
    std::string repaired =
        normalize_tool_arguments_text("Read", given_or_kept_arguments(s, *index, a_text));
    if (!repaired.empty()) {
      out.push_back(block_delta_frame(*index, "input_json_delta", repaired));
    }
  } else if (!s.tool_blocks_with_deltas.contains(*index) && a_text) {
    out.push_back(block_delta_frame(*index, "input_json_delta", *a_text));
  }
  close_tool_block(s, *index, place.item_id, out);
}

// ---- hosted web search ----

void merge_search_sources(std::vector<json::Value>& list, std::vector<json::Value> fresh) {
  // enrich_search_results has to see `fresh` before the loop below moves entries out of it.
  enrich_search_results(list, fresh);
  std::set<std::string> urls;
  for (const auto& e : list) {
    if (const std::string* url = json::find_string(e, "url")) {
      urls.insert(*url);
    }
  }
  for (auto& e : fresh) {
    const std::string* url = json::find_string(e, "url");
    // The insert checks against the list and against earlier entries of `fresh` at once. With a
    // list holding url a and fresh entries a, b, b, just one b is added. Entries without a string
    // url are left out.
    if (url != nullptr && urls.insert(*url).second) {
      list.push_back(std::move(e));
    }
  }
}

// ---- events read from their value or their compact document ----

namespace {

// The item's "id", else the event's "item_id", when a string.
template <class J>
std::optional<std::string_view> item_or_event_id(const J& event, const J& item) {
  const auto id = read::string_of(item, "id");
  return id ? id : read::string_of(event, "item_id");
}

// The page a message cites, each url once, as web_search_result sources (the citation sources
// of the whole-answer conversion); the value road keeps that conversion's own reader.
std::vector<json::Value> citation_sources(const json::Value& item) {
  return message_citation_sources(item);
}
std::vector<json::Value> citation_sources(const json::Node& item) {
  std::vector<json::Value> out;
  const auto type = read::string_of(item, "type");
  if (!type) {
    return out;
  }
  const auto from_part = [&](const json::Node& part) {
    const json::Node* annotations = read::array_of(part, "annotations");
    if (annotations == nullptr) {
      return;
    }
    for (const json::Node& a : annotations->items()) {
      const auto url = read::string_of(a, "url");
      // The type is an optional, so an annotation without one also compares unequal and is passed
      // over.
      if (read::string_of(a, "type") != "url_citation" || !url || url->empty()) {
        continue;
      }
      if (std::ranges::any_of(
              out, [&](const json::Value& v) { return *json::find_string(v, "url") == *url; })) {
        continue;
      }
      // A title that is missing or empty is replaced by the url, so the source has something to
      // show.
      const auto title = read::nonempty_string_of(a, "title");
      out.push_back(json::make_object({{"type", "web_search_result"},
                                       {"url", std::string(*url)},
                                       {"title", std::string(title.value_or(*url))},
                                       {"encrypted_content", ""},
                                       {"page_age", nullptr}}));
    }
  };
  // The terminal response passes its output items here whatever their type: a message is searched
  // part by part, a bare output_text item is treated as a single part, and other types give an
  // empty list.
  if (*type == "message") {
    if (const json::Node* content = read::array_of(item, "content")) {
      for (const json::Node& part : content->items()) {
        from_part(part);
      }
    }
  } else if (*type == "output_text") {
    from_part(item);
  }
  return out;
}

template <class J>
void upstream_error(ResponsesStreamState& s, const J& event, std::string_view default_message,
                    Frames& out) {
  auto [message, type] = upstream_error_of_event(event, default_message);
  out.push_back(error_event(message, type));
  // The error is the last thing this code produces for the stream: no stop frames and no closing
  // message events are added, and `finished` records that the end is reached.
  s.finished = true;
}

template <class J>
void message_start_from_created(ResponsesStreamState& s, const J& event, Frames& out) {
  if (s.message_start_sent) {
    return;  // the client has its message: a repeated created event starts no second one
  }
  const J* r = read::member(event, "response");
  // When the event has no "response" member, the id, model and usage are read from the event
  // itself.
  if (r == nullptr) {
    r = &event;
  }
  if (const auto id = read::string_of(*r, "id")) {
    s.message_id = std::string(*id);
  }
  if (const auto model = read::string_of(*r, "model")) {
    s.message_model = std::string(*model);
  }
  s.message_start_sent = true;
  const J* usage = read::member(*r, "usage");
  const json::Value usage_value = usage != nullptr ? read::value_of(*usage) : json::Value::object();
  out.push_back(sse_frame(
      "message_start", message_start_value(s.message_id.value_or(""), s.message_model.value_or(""),
                                           responses_usage_to_anthropic(&usage_value))));
  TLOG_DEBUG(kTarget, "[Claude/Responses] >>> Anthropic SSE: message_start");
}

template <class J>
void reasoning_added(ResponsesStreamState& s, const J& event, const J& item, Frames& out) {
  // No start frame is sent for the item yet. Its index is reserved and registered, and the block
  // opens with the first thinking text or signature; an item that brings neither leaves no block
  // with the client.
  ensure_message_start(s, out);
  const std::uint32_t index = index_for_key(s, reasoning_block_key(event, item));
  if (const auto id = item_or_event_id(event, item)) {
    s.reasoning_block_by_item_id[std::string(*id)] = index;
  }
  s.reasoning_item_by_block[index] = read::value_of(item);
  // try_emplace keeps text that was already streamed when the added event is repeated. The entry
  // also marks the block as thinking for handle_upstream_end.
  s.thinking_text_by_block.try_emplace(index);
}

template <class J>
void function_call_added(ResponsesStreamState& s, const J& event, const J& item, Frames& out) {
  s.tool_use_seen = true;
  s.content_seen = true;
  release_current_text_block(s, out);
  ensure_message_start(s, out);
  const auto call_id = read::string_of(item, "call_id");
  const auto name = read::string_of(item, "name");
  const auto id = item_or_event_id(event, item);
  std::optional<std::string> key;
  if (id) {
    key = fmt::format("tool:{}", *id);
  } else if (const auto n = read::unsigned_of(event, "output_index")) {
    key = fmt::format("tool:out:{}", *n);
  }
  // This has to come before index_for_key, which would answer a key whose block is stopped with a
  // new index and so start the finished call a second time.
  if (auto known = key ? s.block_by_key.find(*key) : s.block_by_key.end();
      known != s.block_by_key.end() && stopped(s, known->second)) {
    return;  // the call was done: its block is not opened again
  }
  const std::uint32_t index = index_for_key(s, key);
  if (id) {
    s.tool_block_by_item_id[std::string(*id)] = index;
  }
  s.tool_name_by_block[index] = std::string(name.value_or(std::string_view()));
  s.current_tool_block = index;
  // A repeated added event for an open block updates the name and the current mark, but sends no
  // second start. It returns before the next line, which would throw away arguments collected so
  // far.
  if (s.open_blocks.contains(index)) {
    return;
  }
  s.tool_arguments_by_block[index] = std::string();
  out.push_back(tool_use_start_frame(index, call_id.value_or(std::string_view()),
                                     name.value_or(std::string_view()), false));
  s.open_blocks.insert(index);
}

template <class J>
void message_done(ResponsesStreamState& s, const J& event, const J& item, Frames& out) {
  // The result is the text of the finished message that still has to be sent, judged against the
  // streamed text and, in hold mode, the held text. Usually streamed parts need nothing more, and
  // an empty list sends no frame.
  std::vector<std::string> texts =
      reconcile_terminal_message(item, read::unsigned_of(event, "output_index"), s.streamed_text,
                                 s.buffer_text_mode ? &s.buffered_text : nullptr);
  if (!texts.empty()) {
    s.content_seen = true;
    ensure_message_start(s, out);
    emit_texts_replacing_current(s, texts, s.buffer_text_mode, out);
  }
  std::vector<json::Value> fresh;
  for (auto& source : citation_sources(item)) {
    const std::string* url = json::find_string(source, "url");
    // The terminal response can repeat the same message. seen_citation_urls spans the stream, so a
    // url counted here is not taken up again there. The sources wait in citation_sources until the
    // terminal response assigns them to a search.
    if (url != nullptr && s.seen_citation_urls.insert(*url).second) {
      fresh.push_back(std::move(source));
    }
  }
  merge_search_sources(s.citation_sources, std::move(fresh));
}

template <class J>
void function_call_done(ResponsesStreamState& s, const J& event, const J& item, Frames& out) {
  // An empty "arguments" string is passed as absent, so that the text kept from the deltas is used
  // instead.
  function_call_done_at(s, event_place(event), item_or_event_id(event, item),
                        read::nonempty_string_of(item, "arguments"), out);
}

// Finds the item's block by id, then by key, adds the thinking the deltas did not bring, adds the
// signature when the item has encrypted content, and stops the block. An item that was never
// announced gets its index here.
template <class J>
void finish_reasoning_item(ResponsesStreamState& s, const J& event, const J& item, Frames& out) {
  const auto id_view = item_or_event_id(event, item);
  const std::optional<std::string> id = id_view ? std::optional(std::string(*id_view)) : std::nullopt;
  std::optional<std::uint32_t> found;
  if (id) {
    if (auto it = s.reasoning_block_by_item_id.find(*id);
        it != s.reasoning_block_by_item_id.end()) {
      found = it->second;
    }
  }
  if (!found) {
    if (auto key = reasoning_block_key(event, item)) {
      if (auto it = s.block_by_key.find(*key); it != s.block_by_key.end()) {
        found = it->second;
      }
    }
  }
  if (found && stopped(s, *found)) {
    return;  // the item was done before: the client has its block
  }
  const std::uint32_t index = found ? *found : s.new_index();
  const std::string summary = reasoning_summary_text(item);
  std::string streamed;
  if (auto it = s.thinking_text_by_block.find(index); it != s.thinking_text_by_block.end()) {
    streamed = it->second;
  }
  const std::string thinking_start_frame = empty_block_start_frame(index, true);
  // Nothing was streamed, so the summary opens the block and goes out as one delta.
  if (streamed.empty() && !summary.empty()) {
    out.push_back(thinking_start_frame);
    s.open_blocks.insert(index);
    out.push_back(block_delta_frame(index, "thinking_delta", summary));
  } else if (s.open_blocks.contains(index) && summary.size() > streamed.size() &&
             summary.starts_with(streamed)) {
    out.push_back(block_delta_frame(index, "thinking_delta",
                                    std::string_view(summary).substr(streamed.size())));
  }
  if (read::nonempty_string_of(item, "encrypted_content")) {
    if (auto signature = reasoning_item_signature(item)) {
      // A signature needs an open block to go into, so an item with encrypted content but no
      // thinking text still gets one.
      if (!s.open_blocks.contains(index)) {
        out.push_back(thinking_start_frame);
        s.open_blocks.insert(index);
      }
      out.push_back(block_delta_frame(index, "signature_delta", *signature));
    }
  }
  stop_block(s, index, out);
  // The id entry is removed, but block_by_key is not touched: for an item registered there, a
  // repeated done event still finds the index, sees that it is stopped and returns early.
  if (id) {
    s.reasoning_block_by_item_id.erase(*id);
  }
  s.reasoning_item_by_block.erase(index);
  s.thinking_text_by_block.erase(index);
}

template <class J>
std::string search_input_text(const J& item) {
  try {
    // An input that cannot be built or written as JSON must not break off the stream; the search
    // then shows an empty input.
    return json::dump_compact(web_search_call_input(item));
  } catch (const std::exception&) {
    return "{}";
  }
}

template <class J>
std::string stream_search_id(const ResponsesStreamState& s, const J& event, const J& item,
                             std::optional<std::uint32_t> g, std::uint32_t fallback) {
  // The id already noted for the block comes first, so that the added and done events of one
  // search agree even if only one of them carries an id. After it come the item's id and the
  // event's item_id; as a last resort a name is made from the block number, such as "ws_stream_4"
  // for block 4.
  if (g) {
    if (auto it = s.search_id_by_block.find(*g); it != s.search_id_by_block.end()) {
      return it->second;
    }
  }
  if (const auto id = read::string_of(item, "id")) {
    if (!id->empty()) {
      return std::string(*id);
    }
  } else if (const auto e = read::nonempty_string_of(event, "item_id")) {
    return std::string(*e);
  }
  return fmt::format("ws_stream_{}", g ? *g : fallback);
}

// Counts a search once and decides what becomes of it. Example with a limit of 2: a and b are
// recorded and counted; c goes over the limit, gets the error as its result and is not counted; d
// is skipped. With a limit of 0 the first search is already over it.
template <class J>
SearchCallOutcome record_search_call(ResponsesStreamState& s, const std::string& id,
                                     const J& item) {
  if (s.seen_search_ids.contains(id)) {
    if (s.overflow_search_id == id) {
      return SearchCallOutcome::over_limit;
    }
    // A seen id that is not in web_search_ids was skipped earlier and stays skipped. One that is
    // in the list falls through, so that its later event can bring new sources or an error without
    // being counted again.
    if (std::ranges::find(s.web_search_ids, id) == s.web_search_ids.end()) {
      return SearchCallOutcome::skip;
    }
  } else {
    s.seen_search_ids.insert(id);
    if (s.web_search_max_uses && s.web_search_requests >= *s.web_search_max_uses) {
      if (s.overflow_search_id) {
        return SearchCallOutcome::skip;
      }
      s.overflow_search_id = id;
      // The search over the limit joins the list so that emit_web_search_results gives it a result
      // block, whose content is the error stored on the next line.
      s.web_search_ids.push_back(id);
      s.result_by_search_id[id] = max_uses_exceeded_error();
      return SearchCallOutcome::over_limit;
    }
    ++s.web_search_requests;
    s.web_search_ids.push_back(id);
  }
  merge_search_sources(s.sources_by_search_id[id], web_search_call_sources(item));
  if (auto error = web_search_call_error_block(item)) {
    s.result_by_search_id[id] = std::move(*error);
  } else {
    // The latest event decides: a search that reported an error before and now has none gets its
    // sources as the result again.
    s.result_by_search_id.erase(id);
  }
  return SearchCallOutcome::recorded;
}

template <class J>
bool web_search_call_added(ResponsesStreamState& s, const J& event, const J& item, Frames& out) {
  s.content_seen = true;
  release_current_text_block(s, out);
  ensure_message_start(s, out);
  const std::vector<std::string> keys = web_search_block_keys(event, item);
  const std::optional<std::uint32_t> g = first_known_key(s, keys);
  const std::uint32_t index = g ? *g : s.new_index();
  // The index is stored under all keys of the event, so a later event that has only one of them
  // finds the same block.
  for (const auto& k : keys) {
    s.block_by_key[k] = index;
  }
  const std::string id = stream_search_id(s, event, item, g, index);
  const SearchCallOutcome outcome = record_search_call(s, id, item);
  if (outcome == SearchCallOutcome::skip) {
    return false;
  }
  note_search_block(s, id, index);
  if (s.open_blocks.insert(index).second) {
    out.push_back(tool_use_start_frame(index, id, s.web_search_tool_name, true));
  }
  // A recorded search keeps its block open: the input and the stop follow with its done event.
  if (outcome != SearchCallOutcome::over_limit) {
    return false;
  }
  // The search over the limit will not run, so its block is completed at once with an empty input.
  // The result blocks and the end of the message follow, and true tells the caller to stop reading
  // the upstream.
  out.push_back(block_delta_frame(index, "input_json_delta", "{}"));
  stop_block(s, index, out);
  s.completed_search_ids.insert(id);
  end_after_max_uses(s, out);
  return true;
}

template <class J>
bool web_search_call_done(ResponsesStreamState& s, const J& event, const J& item, Frames& out) {
  s.content_seen = true;
  // Held text came before this search ended and is sent first. Doing it here also settles its
  // index before a new one may be taken for the search.
  if (s.buffer_text_mode) {
    release_held_text(s, out);
  }
  ensure_message_start(s, out);
  const std::vector<std::string> keys = web_search_block_keys(event, item);
  const std::optional<std::uint32_t> g = first_known_key(s, keys);
  const std::string id = stream_search_id(s, event, item, g, s.next_block_index);
  const SearchCallOutcome outcome = record_search_call(s, id, item);
  // The outcome is checked after record_search_call has run, so a repeated done event may still
  // improve the stored sources although it sends no frames.
  if (outcome == SearchCallOutcome::skip || s.completed_search_ids.contains(id)) {
    return false;
  }
  std::uint32_t index;
  // The block noted for the id goes before the one found by key, so the input and the stop reach
  // the block that was started for this search.
  if (auto it = s.search_block_by_id.find(id); it != s.search_block_by_id.end()) {
    index = it->second;
  } else {
    index = g ? *g : s.new_index();
  }
  for (const auto& k : keys) {
    s.block_by_key[k] = index;
  }
  note_search_block(s, id, index);
  release_current_text_block(s, out);
  // A done event without an added event before it starts the block here, so the client gets start,
  // input and stop in order.
  if (s.open_blocks.insert(index).second) {
    out.push_back(tool_use_start_frame(index, id, s.web_search_tool_name, true));
  }
  out.push_back(block_delta_frame(index, "input_json_delta", search_input_text(item)));
  stop_block(s, index, out);
  s.completed_search_ids.insert(id);
  if (outcome == SearchCallOutcome::over_limit) {
    end_after_max_uses(s, out);
    return true;
  }
  return false;
}

template <class J>
bool output_item_added(ResponsesStreamState& s, const J& event, Frames& out) {
  const J* item = read::member(event, "item");
  if (item == nullptr) {
    return false;
  }
  const std::string_view type = read::string_of(*item, "type").value_or(std::string_view());
  // From the first search of a declared tool on, text is held, and nothing in these handlers
  // switches this off again. A search without a declared tool is still converted, but the text
  // around it is streamed.
  if (s.web_search_tool_declared && type == "web_search_call") {
    s.buffer_text_mode = true;
  }
  if (s.buffer_text_mode) {
    // The start of a message must not let the held text go; it waits for the next item of another
    // type, a finished message or the terminal response.
    if (type == "message") {
      return false;
    }
    release_held_text(s, out);
  }
  if (type == "reasoning") {
    reasoning_added(s, event, *item, out);
  } else if (type == "function_call") {
    function_call_added(s, event, *item, out);
  } else if (type == "web_search_call") {
    return web_search_call_added(s, event, *item, out);
  }
  return false;
}

template <class J>
bool output_item_done(ResponsesStreamState& s, const J& event, Frames& out) {
  const J* item = read::member(event, "item");
  const std::optional<std::string_view> type =
      item != nullptr && read::is_object(*item) ? read::string_of(*item, "type") : std::nullopt;
  if (!type) {
    return false;
  }
  if (*type == "message") {
    message_done(s, event, *item, out);
  } else if (*type == "reasoning") {
    finish_reasoning_item(s, event, *item, out);
  } else if (*type == "function_call") {
    function_call_done(s, event, *item, out);
  } else if (*type == "web_search_call") {
    if (s.web_search_tool_declared) {
      s.buffer_text_mode = true;
    }
    return web_search_call_done(s, event, *item, out);
  } else {
    // An item type without a conversion sends nothing to the client and is counted under its type
    // name.
    s.dropped.add(*type);
  }
  return false;
}

// ---- terminal response ----

// The member at the end of `path` when it is a string.
template <class J>
std::optional<std::string_view> string_at(const J& v, std::initializer_list<std::string_view> path) {
  const J* at = &v;
  for (std::string_view key : path) {
    if (at = read::member(*at, key); at == nullptr) {
      return std::nullopt;
    }
  }
  return read::text(at);
}

// A missing object, a missing key or a value that is not an unsigned number all count as zero.
template <class J>
bool nonzero_unsigned_at(const J& v, std::string_view object, std::string_view key) {
  const J* o = read::member(v, object);
  return o != nullptr && read::unsigned_of(*o, key).value_or(0) != 0;
}

// Recognizes an "incomplete" answer that used no tokens at all. With the reason absent or
// "max_output_tokens" and no usage it gives true; with 12 input tokens, or with another reason
// such as "content_filter", false.
template <class J>
bool zero_usage_rejection(const J& response, const std::optional<std::string>& status) {
  if (status != "incomplete") {
    return false;
  }
  const auto reason = string_at(response, {"incomplete_details", "reason"});
  if (reason && *reason != "max_tokens" && *reason != "max_output_tokens") {
    return false;
  }
  return !nonzero_unsigned_at(response, "usage", "input_tokens") &&
         !nonzero_unsigned_at(response, "usage", "output_tokens");
}

json::Value usage_copy(const json::Value& r) {
  const json::Value* u = json::find_member(r, "usage");
  return u != nullptr && u->is_object() ? *u : json::Value::object();
}
json::Value usage_copy(const json::Node& r) {
  const json::Node* u = r.find("usage");
  return u != nullptr && u->is_object() ? json::to_value(*u) : json::Value::object();
}

// The response a replay converts: a value, without the request's tools a response repeats
// (the whole-answer conversion does not read them; the driver's values never held them).
json::Value response_value(const json::Value& r) { return r; }
json::Value response_value(const json::Node& r) {
  constexpr std::string_view kTools[] = {"tools"};
  return json::to_value_without(r, kTools);
}

template <class J>
void replay_terminal(ResponsesStreamState& s, std::string_view type, const J& r, Frames& out) {
  json::Value c = response_value(r);
  // A response without a status gets the one its event type implies, since the conversion works
  // from the response alone and does not see the event.
  if (json::find_string(c, "status") == nullptr) {
    c["status"] = type == "response.incomplete" ? "incomplete" : "completed";
  }
  Frames frames = replay_response_as_anthropic_events(std::move(c), s.web_search_tool_name,
                                                      s.web_search_max_uses, s.dropped);
  for (auto& f : frames) {
    // The replay always starts with a message_start of its own. If the created event has already
    // sent one, this frame is left out, so the client does not see a second message begin.
    if (s.message_start_sent && f.size() > 20 && f.starts_with("event: message_start\n")) {
      continue;
    }
    out.push_back(std::move(f));
  }
  s.finished = true;
}

// A failed response becomes an error, and one that nothing was sent for is replayed whole.
// Otherwise only what the client lacks is added, in a fixed order: searches, citations shared out
// to them, result blocks, remaining message text, held text. Then the open blocks are stopped and
// the closing data is stored.
template <class J>
void terminal_response(ResponsesStreamState& s, std::string_view type, const J& event,
                       Frames& out) {
  const J* r_ptr = read::member(event, "response");
  const J& r = r_ptr != nullptr ? *r_ptr : event;
  if (read::is_object(r)) {
    const auto status = read::string_of(r, "status");
    const J* error = read::member(r, "error");
    // An "error" member that is null counts as no error, so a normal response that carries the
    // field with null is not taken for a failure.
    if ((status && (*status == "failed" || *status == "cancelled")) ||
        (error != nullptr && !read::is_null(*error))) {
      upstream_error(s, event, "Responses upstream returned a failed terminal response", out);
      return;
    }
  }
  const J* output = read::array_of(r, "output");
  // The replay numbers its blocks from 0, so it may run only while no index has been given out and
  // no content seen; otherwise its indices would clash with blocks the client already has.
  if (s.next_block_index == 0 && !s.content_seen && output != nullptr) {
    replay_terminal(s, type, r, out);
    return;
  }
  // No created event has set the message up, so its id and model are taken from the terminal
  // response before the start is sent.
  if (!s.message_start_sent) {
    if (const auto id = read::string_of(r, "id")) {
      s.message_id = std::string(*id);
    }
    if (const auto model = read::string_of(r, "model")) {
      s.message_model = std::string(*model);
    }
    ensure_message_start(s, out);
  }
  std::vector<json::Value> working = std::move(s.citation_sources);
  s.citation_sources.clear();

  // An unopened text block reserved for held text is reused by the first text sent here.
  std::optional<std::uint32_t> remembered;
  bool reuse_mark = false;
  // May be called several times. An open text block is stopped; in hold mode a block that was only
  // reserved is remembered instead, the first one only. With 5 reserved, the first text of
  // emit_texts becomes block 5 and the next one takes a new index.
  auto close_current = [&]() {
    if (auto h = take(s.current_text_block)) {
      if (s.open_blocks.erase(*h) != 0) {
        push_stop(s, *h, out);
      } else if (s.buffer_text_mode) {
        if (!reuse_mark) {
          remembered = h;
        }
        reuse_mark = true;
      }
    }
  };
  auto emit_texts = [&](const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
      std::uint32_t index;
      if (reuse_mark && remembered) {
        index = *remembered;
        remembered.reset();
        reuse_mark = false;
      } else {
        index = s.new_index();
      }
      push_text_block(s, index, text, out);
    }
  };

  std::vector<std::pair<std::uint64_t, const J*>> messages;
  if (output != nullptr) {
    const std::span<const J> items = read::items(*output);
    const bool has_search = std::ranges::any_of(items, [](const J& item) {
      return read::string_of(item, "type") == "web_search_call";
    });
    if (has_search) {
      if (s.web_search_tool_declared) {
        s.buffer_text_mode = true;
      }
      // Text that is still open ends before any search frames are written, so a search does not
      // start inside a text block.
      close_current();
    }
    for (std::uint64_t oi = 0; oi < items.size(); ++oi) {
      const J& item = items[oi];
      const auto t = read::string_of(item, "type");
      if (t == "message") {
        // Messages are put aside until the result blocks are out, so that remaining text follows
        // the searches it may cite. The position is kept because it is needed to match the message
        // with the streamed parts.
        messages.emplace_back(oi, &item);
      } else if (t == "web_search_call") {
        s.content_seen = true;
        std::optional<std::uint32_t> g;
        // The position in "output" links the item to a block that was streamed under the same
        // output index.
        if (auto it = s.block_by_key.find(fmt::format("web-search:out:{}", oi));
            it != s.block_by_key.end()) {
          g = it->second;
        }
        std::string id;
        // The id must be the one used while streaming, or the search would be counted and shown
        // twice. The block's noted id therefore comes first, and "ws_stream_4" is spelled as
        // stream_search_id does it. Only a search unknown so far gets a name from its position,
        // such as "ws_terminal_2".
        if (g && s.search_id_by_block.contains(*g)) {
          id = s.search_id_by_block[*g];
        } else if (const auto own = read::nonempty_string_of(item, "id")) {
          id = *own;
        } else if (g) {
          id = fmt::format("ws_stream_{}", *g);
        } else {
          id = fmt::format("ws_terminal_{}", oi);
        }
        const SearchCallOutcome outcome = record_search_call(s, id, item);
        if (outcome == SearchCallOutcome::skip) {
          continue;
        }
        // A search whose done event was already handled only has its record updated above. For the
        // others the input and the stop are sent here, with a start frame first if the block is
        // not open.
        if (!s.completed_search_ids.contains(id)) {
          std::uint32_t index;
          if (auto it = s.search_block_by_id.find(id); it != s.search_block_by_id.end()) {
            index = it->second;
          } else {
            index = g ? *g : s.new_index();
          }
          note_search_block(s, id, index);
          if (s.open_blocks.insert(index).second) {
            out.push_back(
                tool_use_start_frame(index, id, s.web_search_tool_name, true));
          }
          out.push_back(block_delta_frame(index, "input_json_delta", search_input_text(item)));
          stop_block(s, index, out);
          s.completed_search_ids.insert(id);
        }
        if (outcome == SearchCallOutcome::over_limit) {
          // Beyond the limit the rest of the answer does not count: the messages set aside and the
          // collected citations are dropped, and the items after this one are not looked at.
          messages.clear();
          working.clear();
          break;
        }
      }
      for (auto& source : citation_sources(item)) {
        const std::string* url = json::find_string(source, "url");
        // Citations that message_done collected are already in `working` and their urls are marked
        // as seen, so only new ones are added here.
        if (url != nullptr && s.seen_citation_urls.insert(*url).second) {
          working.push_back(std::move(source));
        }
      }
    }
  }
  // Citations improve the sources of the searches that succeeded; the rest join the last one.
  std::vector<std::string> known_urls;
  // Searches that ended with an error are passed over, both for better sources and for the list of
  // known urls, since their result block shows the error.
  for (auto& [id, sources] : s.sources_by_search_id) {
    if (s.result_by_search_id.contains(id)) {
      continue;
    }
    enrich_search_results(sources, working);
    for (const auto& src : sources) {
      collect_url_strings(src, known_urls);
    }
  }
  const std::set<std::string> known(std::make_move_iterator(known_urls.begin()),
                                    std::make_move_iterator(known_urls.end()));
  // Walks back to the last search without an error and gives it the citations no search has. With
  // a holding url x, b holding y, and y and z cited, z is added to b. If every search failed, the
  // citations are dropped.
  for (auto it = s.web_search_ids.rbegin(); it != s.web_search_ids.rend(); ++it) {
    if (s.result_by_search_id.contains(*it)) {
      continue;
    }
    std::vector<json::Value> rest;
    for (auto& w : working) {
      const std::string* url = json::find_string(w, "url");
      if (url != nullptr && !known.contains(*url)) {
        rest.push_back(std::move(w));
      }
    }
    merge_search_sources(s.sources_by_search_id[*it], std::move(rest));
    break;
  }
  if (!s.web_search_ids.empty()) {
    close_current();
    for (const auto& id : s.web_search_ids) {
      auto it = s.search_block_by_id.find(id);
      // Such a search was started but neither finished nor listed in the response. Its open block
      // is completed with an empty input, so that its result block does not follow an unfinished
      // search.
      if (s.completed_search_ids.contains(id) || it == s.search_block_by_id.end()) {
        continue;
      }
      if (s.open_blocks.contains(it->second)) {
        out.push_back(block_delta_frame(it->second, "input_json_delta", "{}"));
        stop_block(s, it->second, out);
      }
      s.completed_search_ids.insert(id);
    }
    emit_web_search_results(s, out);
  }
  for (const auto& [oi, item] : messages) {
    // The position is passed along to match this message with its streamed parts; only texts that
    // reconcile_terminal_message still returns are sent, so text the client has is not repeated.
    std::vector<std::string> texts = reconcile_terminal_message(
        *item, oi, s.streamed_text, s.buffer_text_mode ? &s.buffered_text : nullptr);
    if (!texts.empty()) {
      s.content_seen = true;
      close_current();
      emit_texts(texts);
    }
  }
  if (s.buffer_text_mode) {
    // Held text that no message of the response accounted for is sent now, as nothing after this
    // point would let it go.
    std::vector<std::string> texts = s.buffered_text.flush_all();
    if (!texts.empty()) {
      s.content_seen = true;
      close_current();
      emit_texts(texts);
    }
  }
  std::optional<std::string> status;
  if (const auto st = read::string_of(r, "status")) {
    status = std::string(*st);
  } else if (type == "response.completed") {
    status = "completed";
  } else if (type == "response.incomplete") {
    status = "incomplete";
  }
  const std::optional<std::string> reason =
      string_at(r, {"incomplete_details", "reason"})
          .transform([](std::string_view v) { return std::string(v); });
  std::optional<std::string> stop = responses_stop_reason(
      status ? &*status : nullptr, s.tool_use_seen, reason ? &*reason : nullptr);
  // Usually a stop at the token limit is a normal end. With no content and no usage it is reported
  // as an error instead, and no closing data is stored.
  if (stop == "max_tokens" && !s.content_seen && zero_usage_rejection(r, status)) {
    TLOG_WARN(kTarget,
              "[Claude/Responses] terminal incomplete with zero usage and no content; emitting "
              "api_error for the unprocessed upstream rejection instead of max_tokens");
    out.push_back(error_event(kRejectionMessage, "api_error"));
    s.finished = true;
    return;
  }
  // Whatever is still open, such as a function call without a done event, is stopped here so that
  // the message can close.
  stop_open_blocks_ascending(s, out);
  s.keyless_text_block.reset();
  // No message_delta is written here. The usage, the stop reason and the number of searches are
  // left in the state for the closing frames.
  s.pending_message_delta =
      PendingMessageDelta{usage_copy(r), std::move(stop), s.web_search_requests};
  s.finished = true;
}

// The events read the same from either form; true when the upstream is not to be read further.
template <class J>
bool dispatch_read_event(ResponsesStreamState& s, std::string_view type, const J& event,
                         Frames& out) {
  if (type == "error") {
    upstream_error(s, event, "Responses upstream emitted an error event", out);
  } else if (type == "response.failed") {
    upstream_error(s, event, "Responses upstream reported response.failed", out);
  } else if (type == "response.created") {
    message_start_from_created(s, event, out);
  } else if (type == "response.completed" || type == "response.incomplete") {
    terminal_response(s, type, event, out);
  } else if (type == "response.output_item.added") {
    return output_item_added(s, event, out);
  } else if (type == "response.output_item.done") {
    return output_item_done(s, event, out);
  }
  return false;
}

}  // namespace

// This list has to match the branches of dispatch_read_event. A type added there but not here
// would not be reached from the overload for values.
bool read_on_document(std::string_view type) {
  return type == "error" || type == "response.failed" || type == "response.created" ||
         type == "response.completed" || type == "response.incomplete" ||
         type == "response.output_item.added" || type == "response.output_item.done";
}

// Meant for the types read_on_document names; for another type it sends nothing and returns false.
bool dispatch_responses_event(ResponsesStreamState& s, std::string_view type,
                              const json::Node& event, Frames& out) {
  return dispatch_read_event(s, type, event, out);
}

bool dispatch_responses_event(ResponsesStreamState& s, std::string_view type,
                              const json::Value& event, Frames& out) {
  if (read_on_document(type)) {
    return dispatch_read_event(s, type, event, out);
  }
  if (type == "response.content_part.added") {
    content_part_added(s, event, out);
  } else if (type == "response.content_part.done") {
    // The end of a part is noted in the record its text went to, which depends on whether text is
    // held. In hold mode the text leaves later, so no block is stopped here.
    if (s.buffer_text_mode) {
      buffered_content_part_done(s.buffered_text, event);
    } else {
      end_streamed_text_part(s.streamed_text, event);
    }
  } else if (type == "response.output_text.delta") {
    text_delta(s, false, event, out);
  } else if (type == "response.refusal.delta") {
    text_delta(s, true, event, out);
  } else if (type == "response.output_text.done") {
    if (s.buffer_text_mode) {
      buffered_output_text_done(s.buffered_text, event);
    } else {
      output_text_done_at(s, event_place(event), out);
    }
  } else if (type == "response.refusal.done") {
    refusal_done(s, event, out);
  } else if (type == "response.output_text.annotation.added") {
    // Annotations are used here only for held text. For streamed text the citations are read from
    // the finished message in message_done or from the terminal response.
    if (s.buffer_text_mode) {
      if (const json::Value* a = json::find_member(event, "annotation")) {
        attach_buffered_annotation(s.buffered_text, event, *a);
      }
    }
  } else if (type == "response.reasoning_summary_text.delta" ||
             type == "response.reasoning_text.delta" || type == "response.reasoning.delta") {
    thinking_delta(s, event, out);
  } else if (type == "response.reasoning_summary_text.done" ||
             type == "response.reasoning_text.done") {
    thinking_text_done(s, event, out);
  } else if (type == "response.reasoning.done") {
    reasoning_done(s, event, out);
  } else if (type == "response.function_call_arguments.delta") {
    s.content_seen = true;
    // The block's start frame may be sent by the delta itself, so the message start has to be
    // ensured before it.
    ensure_message_start(s, out);
    handle_function_call_arguments_delta(s, event, out);
  } else if (type == "response.function_call_arguments.done") {
    handle_function_call_arguments_done(s, event, out);
  }
  return false;
}

bool is_zero_usage_rejection(const json::Value& response,
                             const std::optional<std::string>& status) {
  return zero_usage_rejection(response, status);
}

// The body ended without a terminal event. If nothing but text is incomplete, the message is
// closed as if the token limit had been reached, which keeps the text usable. With no content, any
// search, or an open tool or thinking block, the client gets an error, because half a tool input
// cannot be used.
void handle_upstream_end(ResponsesStreamState& s, Frames& out) {
  bool text_only = s.content_seen && s.web_search_ids.empty();
  for (std::uint32_t i : s.open_blocks) {
    // Only open blocks are checked. close_tool_block and finish_reasoning_item erase these
    // records, and a finished block is no longer open, so a completed function call does not stand
    // in the way of a normal close.
    if (s.tool_name_by_block.contains(i) || s.tool_arguments_by_block.contains(i) ||
        s.reasoning_item_by_block.contains(i) || s.thinking_text_by_block.contains(i) ||
        s.keyless_reasoning_block == i) {
      text_only = false;
    }
  }
  if (!text_only) {
    out.push_back(
        error_event("Responses upstream stream ended before a terminal event", "stream_truncated"));
    return;
  }
  if (s.buffer_text_mode) {
    // Held text is sent before the blocks are stopped, or it would be lost with the stream.
    std::vector<std::string> texts = s.buffered_text.flush_all();
    if (!texts.empty()) {
      emit_texts_replacing_current(s, texts, true, out);
    }
  }
  for (std::uint32_t i : s.open_blocks) {
    push_stop(s, i, out);
  }
  ensure_message_start(s, out);
  json::Value delta =
      json::make_object({{"stop_reason", "max_tokens"}, {"stop_sequence", nullptr}});
  out.push_back(sse_frame(
      "message_delta", json::make_object({{"type", "message_delta"},
                                          {"delta", std::move(delta)},
                                          {"usage", json::make_object({{"input_tokens", 0},
                                                                       {"output_tokens", 0}})}})));
  out.push_back(sse_frame("message_stop", json::make_object({{"type", "message_stop"}})));
}

// ---- whole-response replay ----

Frames replay_response_as_anthropic_events(json::Value response, const std::string& tool_name,
                                           std::optional<std::uint64_t> max_uses,
                                           DropTally& dropped) {
  Frames out;
  std::optional<std::string> status;
  if (const std::string* st = json::find_string(response, "status")) {
    status = *st;
  }
  // This has to be worked out before the conversion, which takes the response by move.
  const bool rejection = is_zero_usage_rejection(response, status);
  auto converted = responses_to_anthropic(std::move(response), tool_name, max_uses, dropped);
  if (!converted) {
    // The display text the proxy gives a conversion error.
    out.push_back(error_event(fmt::format("格式转换错误: {}", converted.error()),
                              "response_transform_error"));
    return out;
  }
  const json::Value& m = *converted;
  const json::Value* usage = json::find_member(m, "usage");
  json::Value u = usage != nullptr ? *usage : json::Value::object();
  // The message starts with no output counted, and the full usage follows at the end. With 10
  // input and 7 output tokens, message_start says 10 and 0, and message_delta says 10 and 7.
  json::Value u0 = u;
  if (u0.is_object()) {
    u0["output_tokens"] = 0;
  }
  auto copy_or_empty = [&](std::string_view key) {
    const json::Value* v = json::find_member(m, key);
    return v != nullptr ? *v : json::Value("");
  };
  out.push_back(
      sse_frame("message_start",
                json::make_object({{"type", "message_start"},
                                   {"message", json::make_object({{"id", copy_or_empty("id")},
                                                                  {"type", "message"},
                                                                  {"role", "assistant"},
                                                                  {"model", copy_or_empty("model")},
                                                                  {"usage", std::move(u0)}})}})));
  const json::Value* content = json::find_array(m, "content");
  const bool has_content = content != nullptr && content->is_array() && !content->empty();
  if (content != nullptr && content->is_array()) {
    // The position in "content" is the block index, so a block that is passed over leaves its
    // number unused: for text, an unknown type and tool_use, the client gets blocks 0 and 2.
    for (std::uint32_t i = 0; i < content->size(); ++i) {
      const json::Value& block = (*content)[i];
      const std::string* type = json::find_string(block, "type");
      if (type == nullptr) {
        continue;
      }
      auto string_or_empty = [&](std::string_view key) {
        const std::string* v = json::find_string(block, key);
        return v != nullptr ? *v : std::string();
      };
      auto input_text = [&]() -> std::string {
        const json::Value* in = json::find_member(block, "input");
        // The message start is already in `out`, so a failure to write the input as JSON is
        // answered with an empty input rather than an exception.
        try {
          return in != nullptr ? json::dump_compact(*in) : std::string("{}");
        } catch (const std::exception&) {
          return "{}";
        }
      };
      if (*type == "text") {
        // The block starts empty and its text follows as one delta, the same shape as a streamed
        // block; an empty text gives a start and a stop alone.
        out.push_back(block_start_frame(i, json::make_object({{"type", "text"}, {"text", ""}})));
        if (const std::string* t = json::find_nonempty_string(block, "text")) {
          out.push_back(block_delta_frame(i, "text_delta", *t));
        }
      } else if (*type == "thinking") {
        out.push_back(
            block_start_frame(i, json::make_object({{"type", "thinking"}, {"thinking", ""}})));
        if (const std::string* t = json::find_nonempty_string(block, "thinking")) {
          out.push_back(block_delta_frame(i, "thinking_delta", *t));
        }
        if (const std::string* sig = json::find_nonempty_string(block, "signature")) {
          out.push_back(block_delta_frame(i, "signature_delta", *sig));
        }
      } else if (*type == "tool_use") {
        out.push_back(block_start_frame(i, json::make_object({{"type", "tool_use"},
                                                              {"id", string_or_empty("id")},
                                                              {"name", string_or_empty("name")},
                                                              {"input", json::Value::object()}})));
        out.push_back(block_delta_frame(i, "input_json_delta", input_text()));
      } else if (*type == "server_tool_use") {
        const std::string* name = json::find_string(block, "name");
        out.push_back(block_start_frame(
            i, server_tool_use_block(string_or_empty("id"),
                                     name != nullptr ? *name : std::string("web_search"))));
        out.push_back(block_delta_frame(i, "input_json_delta", input_text()));
      } else if (*type == "web_search_tool_result" || *type == "redacted_thinking") {
        // These types have no deltas: the start frame carries the block as the conversion gave it.
        out.push_back(block_start_frame(i, block));
      } else {
        // The continue also passes over the stop frame below, which would otherwise refer to a
        // block that was never started.
        continue;
      }
      out.push_back(block_stop_frame(i));
    }
  }
  // The error takes the place of message_delta and message_stop. It applies only when the
  // conversion gave no content; a rejection that carries blocks closes normally.
  if (rejection && !has_content) {
    TLOG_WARN(kTarget,
              "[Claude/Responses] terminal incomplete with zero usage and no content; emitting "
              "api_error for the unprocessed upstream rejection instead of max_tokens");
    out.push_back(error_event(kRejectionMessage, "api_error"));
    return out;
  }
  const json::Value* stop = json::find_member(m, "stop_reason");
  json::Value delta = json::make_object(
      {{"stop_reason", stop != nullptr ? *stop : json::Value()}, {"stop_sequence", nullptr}});
  out.push_back(sse_frame("message_delta", json::make_object({{"type", "message_delta"},
                                                              {"delta", std::move(delta)},
                                                              {"usage", std::move(u)}})));
  out.push_back(sse_frame("message_stop", json::make_object({{"type", "message_stop"}})));
  return out;
}

}  // namespace tallowby::proxy::converters::responses_stream
