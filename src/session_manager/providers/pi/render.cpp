/*
 * Turns decoded session entries into display messages, one entry per call, appended to a shared
 * render state. parse_pi_session_entry picks by entry type and hands chat messages to
 * render_pi_message, which picks a builder by role. The state also maps tool call ids to a message
 * and block position, so that a later tool result can update the diff of the call it answers;
 * entries must therefore arrive in file order. Previews carry references into the source line from
 * which the full content can be fetched. normalize_omp_model_change has to run before an entry is
 * parsed, and finish_pi_render_state comes after the last one.
 */
#include "session_manager/providers/pi/render.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "core/json_members.hpp"
#include "core/session_text.hpp"
#include "core/unicode.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace {

// The pointer starts at the root of the whole JSON line, not at the message object, which is why
// the callers spell out paths such as "/message/content/0/text".
ContentRef ref_at(PiEntryLine line, std::string pointer) {
  return JsonlRef{line.offset, line.length, std::move(pointer)};
}

bool blank(std::string_view s) { return trim_white_space(s).empty(); }

// Yields nothing instead of a wrapped number when the value does not fit. The unsigned case is
// tested first because is_number_integer is true for both kinds: 3000000000 is refused there,
// while -1 takes the signed path. Fractions and numbers in strings give nothing.
std::optional<std::int32_t> json_i32(const json::Value* v) {
  if (v == nullptr || !v->is_number_integer()) {
    return std::nullopt;
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(u);
  }
  const auto i = v->get<std::int64_t>();
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(i);
}

// "Command exited with code N" on the last non-blank line of a tool's output.
std::optional<std::int32_t> exit_code_from_output(std::string_view output) {
  std::string_view last;
  std::size_t start = 0;
  // The bound is inclusive so that the empty piece after a final newline is visited as well. For
  // "ok\n" the starts are 0 and 3, then 4 ends the loop, and "ok" remains the last line because
  // blank pieces do not replace it.
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) {
      end = output.size();
    }
    const auto line = output.substr(start, end - start);
    if (!blank(line)) {
      last = line;
    }
    start = end + 1;
  }
  constexpr std::string_view kPrefix = "Command exited with code ";
  const auto t = trim_white_space(last);
  if (!t.starts_with(kPrefix)) {
    return std::nullopt;
  }
  auto rest = trim_white_space(t.substr(kPrefix.size()));
  // std::from_chars accepts a minus sign but no plus, so a leading plus is removed by hand.
  // Without the second test "+-1" would then be read as -1.
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '-') {
      return std::nullopt;
    }
  }
  std::int32_t code = 0;
  const auto* end = rest.data() + rest.size();
  auto [p, ec] = std::from_chars(rest.data(), end, code);
  // The number must fill the rest of the line: "code 1" gives 1, but "code 1 (killed)" gives
  // nothing, as does a value beyond 32 bits.
  if (ec != std::errc() || p != end || rest.empty()) {
    return std::nullopt;
  }
  return code;
}

// Builds a system message with a single event block, or nothing for blank text, so that an entry
// lacking its value leaves no empty event behind.
std::optional<SessionMessage> pi_event_message(SessionEventKind kind, std::string text,
                                               std::optional<std::int64_t> ts) {
  if (blank(text)) {
    return std::nullopt;
  }
  EventBlock b;
  b.kind = kind;
  b.text = std::move(text);
  return new_session_message("system", ts, {b});
}

// Serves summaries stored in a chat message as well as those stored directly in an entry. Since
// obj does not reveal which it is, the caller must pass the pointer that matches,
// "/message/summary" or "/summary". The block shows trimmed text, while the reference leads to the
// untrimmed original.
std::optional<SessionMessage> pi_summary_message(const json::Value& obj, PiEntryLine line,
                                                 const char* pointer,
                                                 std::optional<std::int64_t> ts) {
  const auto* summary = json::find_string(obj, "summary");
  if (summary == nullptr || blank(*summary)) {
    return std::nullopt;
  }
  return new_session_message(
      "system", ts, {event_block(SessionEventKind::Compaction, trim_white_space(*summary),
                                 ref_at(line, pointer))});
}

// Collects only what the message states, leaving absent counts empty instead of zero, and returns
// nothing when no field was found. A token count of 0 counts as found; a cost of 0 does not, so a
// usage object holding only a zero cost yields no usage by itself.
std::optional<MessageUsage> assistant_usage(const json::Value& msg) {
  MessageUsage u;
  bool any = false;
  if (const auto* model = json::find_nonempty_string(msg, "model")) {
    u.model = *model;
    any = true;
  }
  if (const auto* usage = json::find_object(msg, "usage")) {
    auto count = [&](const char* key, std::optional<std::uint64_t>& slot) {
      if (auto n = json::non_negative_integer(json::find_member(*usage, key))) {
        slot = n;
        any = true;
      }
    };
    count("input", u.input_tokens);
    count("output", u.output_tokens);
    count("cacheRead", u.cache_read_tokens);
    count("cacheWrite", u.cache_write_tokens);
    if (const auto* cost = json_at_pointer(*usage, "/cost/total");
        cost && cost->is_number() && cost->get<double>() > 0) {
      u.cost_usd = cost->get<double>();
      any = true;
    }
  }
  if (const auto* stop = json::find_string(msg, "stopReason")) {
    u.stop_reason = *stop;
    any = true;
  }
  return any ? std::optional<MessageUsage>(std::move(u)) : std::nullopt;
}

// Accepts content as one string or as an array of parts, and drops blank text and parts of other
// types. The result may have no blocks at all, in which case parse_pi_session_entry discards it.
SessionMessage user_message(const json::Value& msg, PiEntryLine line,
                            std::optional<std::int64_t> ts) {
  std::vector<MessageBlock> blocks;
  const auto* content = json::find_member(msg, "content");
  if (content != nullptr && content->is_string()) {
    if (!blank(content->get_ref<const std::string&>())) {
      blocks.push_back(TextBlock{content->get<std::string>(), std::nullopt});
    }
  } else if (content != nullptr && content->is_array()) {
    for (std::size_t i = 0; i < content->size(); ++i) {
      const auto& part = (*content)[i];
      const auto type = json_string_or_empty(part, "type");
      if (type == "image") {
        // The position in the source array is passed, not the number of blocks so far, so the
        // reference stays right after skipped parts.
        if (auto img = pi_image_ref(part, line, i)) {
          blocks.push_back(ImageBlock{std::move(*img)});
        }
      } else if (type == "text") {
        if (const auto* t = json::find_string(part, "text"); t && !blank(*t)) {
          blocks.push_back(TextBlock{*t, std::nullopt});
        }
      }
    }
  }
  return new_session_message("user", ts, std::move(blocks));
}

// Builds the blocks in source order, then enters the tool calls in the state under the index this
// message is about to get. The caller must append the returned message before anything else is
// added, or later results would look for their call in the wrong place.
SessionMessage assistant_message(PiRenderState& state, const json::Value& msg, PiEntryLine line,
                                 std::optional<std::int64_t> ts) {
  std::vector<MessageBlock> blocks;
  std::vector<std::pair<std::string, std::size_t>> calls;
  const auto* content = json::find_member(msg, "content");
  if (content != nullptr && content->is_string()) {
    if (!blank(content->get_ref<const std::string&>())) {
      blocks.push_back(TextBlock{content->get<std::string>(), std::nullopt});
    }
  } else if (content != nullptr && content->is_array()) {
    for (std::size_t i = 0; i < content->size(); ++i) {
      const auto& part = (*content)[i];
      const auto type = json_string_or_empty(part, "type");
      const auto base = fmt::format("/message/content/{}", i);
      if (type == "text") {
        if (const auto* t = json::find_string(part, "text"); t && !blank(*t)) {
          blocks.push_back(TextBlock{*t, std::nullopt});
        }
      } else if (type == "thinking") {
        blocks.push_back(
            thinking_block(json_string_or_empty(part, "thinking"), ref_at(line, base + "/thinking")));
      } else if (type == "toolCall") {
        std::string id = json_string_or_empty(part, "id");
        const auto* name = json::find_string(part, "name");
        const auto* args = json::find_member(part, "arguments");
        const json::Value input = args ? parse_json_arguments(*args) : json::Value();
        // Taken before the push, the size is the index the call block will have. It can differ
        // from i: after one blank text part, a call at position 1 becomes block 0.
        calls.emplace_back(id, blocks.size());
        blocks.push_back(tool_call_block(ToolVocabulary::Pi, std::move(id),
                                         name ? *name : std::string("unknown"), input,
                                         ref_at(line, base + "/arguments")));
      }
    }
  }
  // Events go after the content, which leaves the call positions noted above unchanged. Stop
  // reasons other than these three add no block and show up only in the usage data.
  if (const auto* stop = json::find_string(msg, "stopReason")) {
    if (*stop == "error") {
      EventBlock b;
      b.kind = SessionEventKind::Error;
      if (const auto* err = json::find_nonempty_string(msg, "errorMessage")) {
        b.text = *err;
      }
      blocks.push_back(std::move(b));
    } else if (*stop == "length") {
      EventBlock b;
      b.kind = SessionEventKind::Other;
      b.text = "truncated";
      blocks.push_back(std::move(b));
    } else if (*stop == "aborted") {
      EventBlock b;
      b.kind = SessionEventKind::Aborted;
      blocks.push_back(std::move(b));
    }
  }
  // Calls without an id are left out, because a result without one also reads as an empty string
  // and would be matched to them. When an id recurs, the newest call takes its place. A message
  // with calls has at least one block, so it is not dropped as empty and its index holds.
  for (const auto& [id, block] : calls) {
    if (!id.empty()) {
      state.tool_calls[id] = {state.messages.size(), block};
    }
  }
  auto m = new_session_message("assistant", ts, std::move(blocks));
  m.meta = assistant_usage(msg);
  return m;
}

// Gives the edit or write call of a result its line counts from the result's diff.
void attach_result_diff(PiRenderState& state, const std::string& call_id, const json::Value& diff,
                        PiEntryLine line) {
  if (!diff.is_string()) {
    return;
  }
  // The stored position is checked again before use: the id may be unknown, or the message or
  // block may not be there. In each case the result is still shown, only without line counts on
  // the call.
  const auto at = state.tool_calls.find(call_id);
  if (at == state.tool_calls.end() || at->second.first >= state.messages.size()) {
    return;
  }
  auto& blocks = state.messages[at->second.first].blocks;
  if (at->second.second >= blocks.size()) {
    return;
  }
  auto* call = std::get_if<ToolCallBlock>(&blocks[at->second.second]);
  if (call == nullptr || (call->kind != ToolKind::Edit && call->kind != ToolKind::Write)) {
    return;
  }
  const auto [added, removed] = count_diff_lines(diff.get_ref<const std::string&>());
  // The path and operation already known from the call's own diff are kept, and only the counts
  // come from the result. Without such a diff the call's title stands in for the path and the
  // operation is an update.
  std::string path = call->title;
  DiffOp op = DiffOp::Update;
  if (const auto& old = call->diff(); old && !old->files.empty()) {
    path = old->files.front().path;
    op = old->files.front().op;
  }
  auto summary = single_file_diff(std::move(path), op, added, removed);
  // The full diff lies in the result's line, not in the line of the call that now carries the
  // summary.
  summary.full = ref_at(line, "/message/details/diff");
  call->set_diff(std::move(summary));
}

// Joins the text parts into one output, sets images aside and fills in exit code, duration and
// saved path from the details. The status follows isError alone, which must be a real boolean
// true; an exit code does not change it.
SessionMessage tool_result_message(PiRenderState& state, const json::Value& msg, PiEntryLine line,
                                   std::optional<std::int64_t> ts) {
  const std::string call_id = json_string_or_empty(msg, "toolCallId");
  const auto* is_error = json::find_member(msg, "isError");
  const bool error = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
  std::vector<std::pair<std::string, std::optional<std::size_t>>> pieces;
  std::vector<ImageRef> images;
  const auto* content = json::find_member(msg, "content");
  if (content != nullptr && content->is_string()) {
    pieces.emplace_back(content->get<std::string>(), std::nullopt);
  } else if (content != nullptr && content->is_array()) {
    for (std::size_t i = 0; i < content->size(); ++i) {
      const auto& part = (*content)[i];
      const auto type = json_string_or_empty(part, "type");
      if (type == "image") {
        if (auto img = pi_image_ref(part, line, i)) {
          images.push_back(std::move(*img));
        }
      } else if (type == "text") {
        if (const auto* t = json::find_string(part, "text")) {
          pieces.emplace_back(*t, i);
        }
      }
    }
  }
  std::string output;
  for (const auto& [text, index] : pieces) {
    // Comparing addresses finds the first piece itself, so a later piece with equal text still
    // gets its newline. This depends on the loop binding by reference.
    if (&text != &pieces.front().first) {
      output += '\n';
    }
    output += text;
  }
  std::optional<ContentRef> full;
  // A single text part can be referenced exactly: with an image at 0 and text at 1 the pointer is
  // "/message/content/1/text". Plain string content and several parts refer to the whole content
  // value, and no text means no reference.
  if (pieces.size() == 1 && pieces.front().second) {
    full = ref_at(line, fmt::format("/message/content/{}/text", *pieces.front().second));
  } else if (!pieces.empty()) {
    full = ref_at(line, "/message/content");
  }
  auto block = std::get<ToolResultBlock>(tool_result_block(
      call_id, error ? ToolResultStatus::Error : ToolResultStatus::Success, output, full));
  const auto* details = json::find_object(msg, "details");
  if (details != nullptr) {
    block.exit_code = json_i32(json::find_member(*details, "exitCode"));
    block.duration_ms = json::non_negative_integer(json::find_member(*details, "durationMs"));
    if (const auto* saved = json::find_string(*details, "fullOutputPath")) {
      block.set_saved_path(*saved);
    }
  }
  // A structured exit code takes precedence; the output's last line is consulted only when the
  // details gave none.
  if (!block.exit_code) {
    block.exit_code = exit_code_from_output(output);
  }
  block.set_images(std::move(images));
  if (details != nullptr) {
    if (const auto* diff = json::find_member(*details, "diff")) {
      attach_result_diff(state, call_id, *diff, line);
    }
  }
  return new_session_message("tool", ts, {std::move(block)});
}

// One entry holds both the command and its outcome, so the call and its result are built together
// and share the entry's id. The call is not entered in the state, since no later result has to
// find it.
SessionMessage bash_execution_message(const json::Value& msg, PiEntryLine line,
                                      std::optional<std::int64_t> ts,
                                      const std::optional<std::string>& entry_id) {
  const std::string id = entry_id.value_or("");
  const std::string command = json_string_or_empty(msg, "command");
  ToolCallBlock call;
  call.id = id;
  call.raw_name = "bashExecution";
  call.kind = ToolKind::Shell;
  call.title = one_line_title(command);
  auto preview = json_value_preview(json::Value(command));
  call.input_preview = std::move(preview.text);
  call.input_total_len = preview.total_len;
  // The reference is needed only when the preview was cut; otherwise it already holds the whole
  // command.
  if (preview.truncated) {
    call.set_input_full(ref_at(line, "/message/command"));
  }
  call.by_user = true;
  const auto exit_code = json_i32(json::find_member(msg, "exitCode"));
  const auto* cancelled = json::find_member(msg, "cancelled");
  // Cancellation outranks the exit code: cancelled with code 130 is Interrupted, code 2 alone is
  // Error, and a missing code counts as Success.
  ToolResultStatus status = ToolResultStatus::Success;
  if (cancelled != nullptr && cancelled->is_boolean() && cancelled->get<bool>()) {
    status = ToolResultStatus::Interrupted;
  } else if (exit_code && *exit_code != 0) {
    status = ToolResultStatus::Error;
  }
  auto result = std::get<ToolResultBlock>(tool_result_block(
      id, status, json_string_or_empty(msg, "output"), ref_at(line, "/message/output")));
  result.exit_code = exit_code;
  if (const auto* saved = json::find_string(msg, "fullOutputPath")) {
    result.set_saved_path(*saved);
  }
  return new_session_message("user", ts, {std::move(call), std::move(result)});
}

}  // namespace

// References the data in place instead of copying it, and gives nothing when the part has no data
// string. The part must sit at part_index in the message's content array, because the pointer is
// built from that index.
std::optional<ImageRef> pi_image_ref(const json::Value& part, PiEntryLine line,
                                     std::size_t part_index) {
  const auto* data = json::find_string(part, "data");
  if (data == nullptr) {
    return std::nullopt;
  }
  ImageRef img{InlineImage{ref_at(line, fmt::format("/message/content/{}/data", part_index))},
               "image/png", 0, std::nullopt};
  const auto* media = json::find_member(part, "mimeType");
  // The second key is tried only when the first is absent. A first key that is present but not a
  // string leaves the default type in force.
  if (media == nullptr) {
    media = json::find_member(part, "mediaType");
  }
  if (media != nullptr && media->is_string()) {
    img.media_type = media->get<std::string>();
  }
  // Estimates the decoded size from the base64 length, three bytes for each full group of four
  // characters. Padding is not subtracted: 8 characters count as 6 bytes even when they end in
  // "=". The next line caps the result at the 32-bit maximum instead of letting it wrap.
  const std::uint64_t size = static_cast<std::uint64_t>(data->size() / 4) * 3;
  img.size = size > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(size);
  return img;
}

// Picks the builder by role and gives nothing for a missing or unknown one. It does not append to
// the state's messages; the caller does, and must do so before rendering the next message, because
// assistant calls are filed under the current message count.
std::optional<SessionMessage> render_pi_message(PiRenderState& state, const json::Value& message,
                                                PiEntryLine line, std::optional<std::int64_t> ts,
                                                const std::optional<std::string>& entry_id) {
  const auto* role = message.is_object() ? json::find_string(message, "role") : nullptr;
  if (role == nullptr) {
    return std::nullopt;
  }
  if (*role == "user") {
    return user_message(message, line, ts);
  }
  if (*role == "assistant") {
    return assistant_message(state, message, line, ts);
  }
  if (*role == "toolResult") {
    return tool_result_message(state, message, line, ts);
  }
  if (*role == "bashExecution") {
    return bash_execution_message(message, line, ts, entry_id);
  }
  if (*role == "branchSummary" || *role == "compactionSummary") {
    return pi_summary_message(message, line, "/message/summary", ts);
  }
  return std::nullopt;
}

// Renders one entry and appends at most one message. Types not listed here, and entries left with
// neither blocks nor text, add nothing, so the indices kept for tool calls count only messages
// that were really appended.
void parse_pi_session_entry(PiRenderState& state, const json::Value& entry, PiEntryLine line,
                            const std::optional<std::string>& entry_id) {
  if (!entry.is_object()) {
    return;
  }
  auto ts = core::json_timestamp_millis(json::find_member(entry, "timestamp"));
  const auto* type = json::find_string(entry, "type");
  if (type == nullptr) {
    return;
  }
  std::optional<SessionMessage> m;
  if (*type == "message") {
    const auto* msg = json::find_member(entry, "message");
    if (msg == nullptr) {
      return;
    }
    if (msg->is_object()) {
      // The message's own time replaces the entry's when it can be read, the same preference the
      // first pass uses for last activity.
      if (auto t = core::json_timestamp_millis(json::find_member(*msg, "timestamp"))) {
        ts = t;
      }
    }
    m = render_pi_message(state, *msg, line, ts, entry_id);
  } else if (*type == "compaction" || *type == "branch_summary") {
    m = pi_summary_message(entry, line, "/summary", ts);
  } else if (*type == "custom_message") {
    const auto* display = json::find_member(entry, "display");
    // Only an explicit false hides the entry; a missing or non-boolean display value shows it.
    if (display != nullptr && display->is_boolean() && !display->get<bool>()) {
      return;
    }
    const auto* content = json::find_member(entry, "content");
    std::string text = content ? json_content_text(*content) : std::string();
    if (!blank(text)) {
      m = new_session_message("system", ts, {TextBlock{std::move(text), std::nullopt}});
    }
  } else if (*type == "model_change") {
    const auto* provider = json::find_nonempty_string(entry, "provider");
    const auto model = json_string_or_empty(entry, "modelId");
    // Both parts give "provider/model" and a model alone stands by itself. A provider without a
    // model gives an empty text, which pi_event_message turns into no message.
    const auto text = provider && !model.empty() ? fmt::format("{}/{}", *provider, model)
                      : provider                 ? std::string()
                                                 : model;
    m = pi_event_message(SessionEventKind::ModelChange, text, ts);
  } else if (*type == "thinking_level_change") {
    m = pi_event_message(SessionEventKind::ThinkingLevel,
                         json_string_or_empty(entry, "thinkingLevel"), ts);
  }
  if (!m || (m->blocks.empty() && blank(m->content))) {
    return;
  }
  m->id = entry_id;
  state.messages.push_back(std::move(*m));
}

// Rewrites a model change that has one combined "model" string into the two members
// parse_pi_session_entry reads. Other entries, and those without that string, stay untouched.
void normalize_omp_model_change(json::Value& entry) {
  if (!entry.is_object() || json_string_or_empty(entry, "type") != "model_change") {
    return;
  }
  const auto* model = json::find_string(entry, "model");
  if (model == nullptr) {
    return;
  }
  const std::string m = *model;
  // Only the first slash splits, so "p/a/b" becomes provider "p" and model "a/b". Without a slash
  // the provider member is left as it was.
  const auto slash = m.find('/');
  if (slash != std::string::npos) {
    entry["provider"] = m.substr(0, slash);
    entry["modelId"] = m.substr(slash + 1);
  } else {
    entry["modelId"] = m;
  }
}

// Takes the state by value and so uses it up. User turns are counted here, once the message list
// is complete. The explicit move is needed because returning a member of a local object would
// otherwise copy the vector.
std::vector<SessionMessage> finish_pi_render_state(PiRenderState state) {
  count_user_turns(state.messages);
  return std::move(state.messages);
}

}  // namespace tallowby::session_manager::providers
