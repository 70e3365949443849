/*
 * Turns a transcript into messages in a single forward pass. Each record gets a role from its type
 * and source, the matching helper builds its blocks, and records that yield no blocks produce no
 * message. Order matters, because LoadState carries the pending tool calls, the sender labels and
 * the selected model from one record to those after it. User turns are counted once the list is
 * complete.
 */
#include "session_manager/providers/agy/reader.hpp"

#include <fmt/format.h>

#include "session_manager/providers/agy/tool_calls.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"
#include "tools/antigravity/sessions.hpp"

namespace tallowby::session_manager::providers::agy {

namespace {

using tools::antigravity::AgyTranscriptRecord;

// State that lives for one load. current_model changes when a user record carries a selection
// notice and then applies to later assistant messages that name no model.
struct LoadState {
  std::vector<SessionMessage> messages;
  AgyToolState tools;
  std::optional<std::string> current_model;
};

// Locates one value inside a transcript record: the record's offset and length, plus a JSON
// pointer such as "/thinking" within it.
ContentRef ref_at(const AgyTranscriptRecord& r, std::string pointer) {
  return JsonlRef{r.offset, r.len, std::move(pointer)};
}

bool blank(std::string_view s) { return trim_white_space(s).empty(); }

std::string string_or_empty(const json::Value& v, std::string_view key) {
  const auto* s = json::find_string(v, key);
  return s != nullptr ? *s : std::string();
}

MessageBlock text(std::string t) { return TextBlock{std::move(t), std::nullopt}; }

MessageBlock whole_event(SessionEventKind kind, std::string t) {
  return EventBlock{kind, std::move(t), std::nullopt, std::nullopt};
}

// A blank model or "unknown" in any case counts as missing. Only assistant messages then inherit
// the selected model. If neither a model nor a count was found, the result is none rather than an
// empty record.
std::optional<MessageUsage> usage_of(const json::Value& r, bool assistant,
                                     const std::optional<std::string>& current_model) {
  MessageUsage u;
  const auto* model = json::find_string(r, "model");
  if (model != nullptr && !blank(*model) && ascii_lower(*model) != "unknown") {
    u.model = *model;
  } else if (assistant) {
    u.model = current_model;
  }
  auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const auto* v = json::find_member(r, key);
    // Fractions and strings are ignored, and so are negative integers: -5 gives none, because a
    // cast to unsigned would turn it into a huge count.
    if (v == nullptr || !v->is_number_integer()) {
      return std::nullopt;
    }
    if (v->is_number_unsigned()) {
      return v->get<std::uint64_t>();
    }
    return v->get<std::int64_t>() < 0
               ? std::nullopt
               : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
  };
  u.input_tokens = count("input_tokens");
  u.output_tokens = count("output_tokens");
  u.cache_read_tokens = count("cache_read_tokens");
  u.cache_write_tokens = count("cache_write_tokens");
  u.reasoning_tokens = count("reasoning_tokens");
  return u == MessageUsage{} ? std::nullopt : std::optional<MessageUsage>(std::move(u));
}

void user_blocks(const AgyTranscriptRecord& rec, LoadState& st, std::vector<MessageBlock>& out) {
  // New user input ends the wait for outstanding tool results, so a later result is not paired
  // with a call from before it.
  st.tools.pending.clear();
  const auto content = string_or_empty(rec.value, "content");
  // Looks at the raw content, before the request is stripped out of it. A notice with no request
  // and no images yields no message, yet the model change still holds for later records.
  if (auto m = tools::antigravity::model_from_selection_notice(content)) {
    st.current_model = std::move(m);
  }
  const auto request =
      std::string(trim_white_space(tools::antigravity::strip_user_request(content)));
  if (!request.empty()) {
    out.push_back(text(request));
  }
  for (auto& img : agy_media_images(rec)) {
    out.push_back(ImageBlock{std::move(img)});
  }
}

// Blocks come out in a fixed order: thinking, text, tool calls. The pending queue is emptied
// first, so results after this record cannot match calls of an earlier one.
void assistant_blocks(const AgyTranscriptRecord& rec, LoadState& st,
                      std::vector<MessageBlock>& out) {
  st.tools.pending.clear();
  const auto& r = rec.value;
  if (const auto* t = json::find_string(r, "thinking"); t != nullptr && !blank(*t)) {
    out.push_back(thinking_block(*t, ref_at(rec, "/thinking")));
  }
  if (const auto* c = json::find_string(r, "content"); c != nullptr && !blank(*c)) {
    out.push_back(text(*c));
  }
  if (const auto* calls = json::find_member(r, "tool_calls");
      calls != nullptr && calls->is_array()) {
    for (std::size_t i = 0; i < calls->size(); ++i) {
      out.push_back(agy_tool_call((*calls)[i], i, rec, st.tools));
    }
  }
}

// Peels off the wrapper, then chooses among three results: SDK text marked as injected, a parsed
// sender message shown as an event, or the remaining text as it is.
void system_message_blocks(const AgyTranscriptRecord& rec, LoadState& st,
                           std::vector<MessageBlock>& out, bool& injected) {
  const auto& r = rec.value;
  std::string t(trim_white_space(string_or_empty(r, "content")));
  // Drops the introductory line up to the first newline, so that the tag itself comes to the front
  // for the next test. Without a newline the text is left alone.
  if (t.starts_with("The following is a <SYSTEM_MESSAGE>")) {
    if (const auto nl = t.find('\n'); nl != std::string::npos) {
      t = std::string(trim_white_space(std::string_view(t).substr(nl + 1)));
    }
  }
  if (t.starts_with("<SYSTEM_MESSAGE")) {
    // The opening tag's name is 15 characters long, so the search starts right behind it and
    // passes over any attributes up to the closing bracket.
    if (const auto gt = t.find('>', 15); gt != std::string::npos) {
      std::string_view after = std::string_view(t).substr(gt + 1);
      constexpr std::string_view kClose = "</SYSTEM_MESSAGE>";
      if (after.ends_with(kClose)) {
        after.remove_suffix(kClose.size());
      }
      // The view points into t itself, so a new string is built before t is replaced.
      t = std::string(trim_white_space(after));
    }
  }
  const auto* source = json::find_string(r, "source");
  if (source != nullptr && *source == "SYSTEM_SDK") {
    if (!t.empty()) {
      out.push_back(text(t));
    }
    injected = true;
    return;
  }
  std::string sender;
  std::string body;
  bool parsed = false;
  // "[Message] sender=abc content=Done" followed by a second line "Details" gives sender "abc" and
  // a body of both lines. The content marker is searched for only after the sender word. If either
  // marker is missing, parsed stays false and the whole text is shown.
  if (t.starts_with("[Message]")) {
    const auto rest = std::string_view(t).substr(9);
    if (const auto s = rest.find("sender="); s != std::string_view::npos) {
      auto after = rest.substr(s + 7);
      std::size_t end = 0;
      while (end < after.size() && !is_white_space(static_cast<unsigned char>(after[end]))) {
        ++end;
      }
      sender = std::string(after.substr(0, end));
      const auto tail = after.substr(end);
      if (const auto c = tail.find("content="); c != std::string_view::npos) {
        body = std::string(trim_white_space(tail.substr(c + 8)));
        sender = std::string(trim_white_space(sender));
        parsed = true;
      }
    }
  }
  if (!parsed) {
    if (!t.empty()) {
      out.push_back(text(t));
    }
    return;
  }
  const auto nl = body.find('\n');
  // Without a newline, nl is npos and the head is the whole body. Otherwise the first line becomes
  // the event and the rest a text block below it.
  const std::string head(trim_white_space(std::string_view(body).substr(0, nl)));
  const std::string tail = nl == std::string::npos ? "" : body.substr(nl + 1);
  // System and task senders become plain information. Other senders are shown as sub-agents, using
  // the label stored for them or else one derived from the sender: "abc" labelled "Build" gives
  // "Build: Done".
  if (sender == "system" || sender.empty() || sender.find("/task-") != std::string::npos) {
    out.push_back(whole_event(SessionEventKind::Info, head));
  } else {
    const auto it = st.tools.labels.find(sender);
    const auto label =
        it != st.tools.labels.end() ? it->second : tools::antigravity::subagent_label(sender);
    out.push_back(whole_event(SessionEventKind::SubAgent, fmt::format("{}: {}", label, head)));
  }
  if (!blank(tail)) {
    out.push_back(text(std::string(trim_white_space(tail))));
  }
}

void system_blocks(const AgyTranscriptRecord& rec, LoadState& st, std::vector<MessageBlock>& out,
                   bool& injected) {
  const auto& r = rec.value;
  const auto type = string_or_empty(r, "type");
  if (type == "CHECKPOINT") {
    if (const auto* c = json::find_string(r, "content"); c != nullptr && !blank(*c)) {
      out.push_back(event_block(SessionEventKind::Compaction, *c, ref_at(rec, "/content")));
    }
  } else if (type == "ERROR_MESSAGE") {
    // The error field wins over content, and the word "Error" stands in when both are blank, so an
    // error record is never dropped.
    std::string t = "Error";
    if (const auto* e = json::find_string(r, "error"); e != nullptr && !blank(*e)) {
      t = std::string(trim_white_space(*e));
    } else if (const auto* c = json::find_string(r, "content"); c != nullptr && !blank(*c)) {
      t = std::string(trim_white_space(*c));
    }
    out.push_back(whole_event(SessionEventKind::Error, t));
  } else if (type == "SYSTEM_MESSAGE") {
    system_message_blocks(rec, st, out, injected);
  } else {
    const auto* c = json::find_string(r, "content");
    // A record of another type without string content is shown as indented JSON, so its data stays
    // visible.
    const std::string t = c != nullptr && !c->empty() ? *c : r.dump(2);
    if (!blank(t)) {
      out.push_back(text(t));
    }
  }
}

}  // namespace

// The tests run in order: user input first, then tool results, and only then the split by type and
// source. A PLANNER_RESPONSE that is not a result is an assistant message whatever its source;
// other types need the source MODEL for that, or else become system messages.
Result<std::vector<SessionMessage>> load_agy_messages(const std::string& transcript) {
  auto records = TRY(tools::antigravity::agy_transcript_records(transcript));
  LoadState st;
  for (const auto& rec : records) {
    const auto& r = rec.value;
    const auto type = string_or_empty(r, "type");
    std::vector<MessageBlock> blocks;
    std::string role;
    bool injected = false;
    const auto* source = json::find_string(r, "source");
    if (type == "USER_INPUT") {
      role = "user";
      user_blocks(rec, st, blocks);
    } else if (agy_record_is_result(r, st.tools)) {
      role = "tool";
      std::optional<PendingToolCall> call;
      // Results are matched to calls in order of arrival. With calls A and B pending, the first
      // result takes A and the second B; a third gets no call and is still shown.
      if (!st.tools.pending.empty()) {
        call = std::move(st.tools.pending.front());
        st.tools.pending.pop_front();
      }
      blocks.push_back(agy_tool_result(rec, call, st.tools));
    } else if (type != "PLANNER_RESPONSE" && (source == nullptr || *source != "MODEL")) {
      role = "system";
      system_blocks(rec, st, blocks, injected);
    } else {
      role = "assistant";
      assistant_blocks(rec, st, blocks);
    }
    // Skips the message only. Changes the helpers made to the shared state remain in force.
    if (blocks.empty()) {
      continue;
    }
    auto m = new_session_message(
        role, core::json_timestamp_millis(json::find_member(r, "created_at")), std::move(blocks));
    m.id = std::to_string(rec.step_index);
    m.injected = injected && role == "system";
    // Read after the blocks were built.
    m.meta = usage_of(r, role == "assistant", st.current_model);
    st.messages.push_back(std::move(m));
  }
  count_user_turns(st.messages);
  // A member is not moved implicitly on return, so without std::move the whole list would be
  // copied.
  return std::move(st.messages);
}

}  // namespace tallowby::session_manager::providers::agy
