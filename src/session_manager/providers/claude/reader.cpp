/*
 * Turns a transcript into messages in one pass: each line is parsed, sent to a handler by its
 * type, and appended to a list of entries that becomes the result at the end. Lines must be fed in
 * file order, because a tool result looks up the earlier call by id and then corrects that call's
 * diff or detail. Consecutive assistant records with one message id are merged into a single
 * entry. References to full content are built from the offset and length of the current line, so
 * the handlers rely on these being set first. Finishing moves the blocks out and has to be the
 * last step.
 */
#include "session_manager/providers/claude/reader.hpp"

#include <charconv>
#include <fstream>
#include <set>
#include <unordered_map>

#include "core/fs.hpp"
#include "live/predicates.hpp"
#include "models/transcript_records.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/claude/listing.hpp"
#include "session_manager/providers/tool_titles.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"
#include "tools/claude_code/paths.hpp"

namespace tallowby::session_manager::providers::claude {

namespace {

using models::ClaudeContentBlock;
using models::ClaudeMessageContent;
using models::ClaudeToolUseResult;
using models::ClaudeTranscriptEntry;
using models::ClaudeTranscriptMessage;
using models::LenientText;

// Character limit for previews of tool input, thinking and commands typed by the user. These
// previews have no line limit, unlike tool output, which is cut at 12 lines or 1200 characters.
constexpr std::size_t kInputChars = 400;

// A message still under construction. It stays open to change after it is stored: assistant
// records may append blocks and usage, and tool results may edit its calls.
struct Entry {
  std::string role;
  std::optional<std::int64_t> ts;
  std::optional<std::string> id;
  // Set only by assistant(), which compares it to decide on a merge. Entries without it never take
  // in a later record.
  std::optional<std::string> api_id;
  std::optional<MessageUsage> usage;
  std::vector<MessageBlock> blocks;
  bool injected = false;
};

// Where a tool call is stored, kept until its result arrives. It holds indexes rather than
// pointers because both the entry list and the block lists grow, which may move their elements.
struct PendingCall {
  std::size_t message = 0;
  std::size_t block = 0;
  std::string raw_name;
  std::optional<std::int64_t> ts;
};

// A part of a user's text with the JSON pointer to it inside its line, so a reference can still be
// made after the parts have been collected.
struct Piece {
  std::string text;
  std::string pointer;
};

bool blank(std::string_view s) { return trim_white_space(s).empty(); }
bool nonblank(const LenientText& t) { return t.value && !blank(*t.value); }

// Accepts one leading plus sign, which from_chars refuses, but not "+-5". The whole text must be a
// number in range: "2" gives 2, while "2 files", an empty string or 3000000000 give nothing.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) {
      return std::nullopt;
    }
  }
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) {
    return std::nullopt;
  }
  return v;
}

// Looks only at the first line that has text. "Error: Exit code 2" followed by more output gives
// 2; the same words further down are taken as ordinary output.
std::optional<std::int32_t> exit_code_line(std::string_view output) {
  auto t = trim_white_space_start(output);
  auto line = t.substr(0, t.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("Error: ")) {
    line.remove_prefix(7);
  }
  if (!line.starts_with("Exit code ")) {
    return std::nullopt;
  }
  return parse_i32(trim_white_space(line.substr(10)));
}

// The input's string field when it is not blank, else "".
std::string field(const json::Value& input, std::string_view key) {
  const auto* s = input.is_object() ? json::find_string(input, key) : nullptr;
  return s && !blank(*s) ? *s : std::string();
}
// Missing, non-string and blank values all become nullopt, so callers can use the result directly
// as an optional title part.
std::optional<std::string> present(const json::Value& input, std::string_view key) {
  auto f = field(input, key);
  return f.empty() ? std::nullopt : std::optional<std::string>(std::move(f));
}
// Unlike field(), this keeps blank strings, because an edit made of white space or empty lines
// still counts in a diff.
std::string json_str_field_or_empty(const json::Value& v, std::string_view key) {
  const auto* s = v.is_object() ? json::find_string(v, key) : nullptr;
  return s ? *s : std::string();
}
std::optional<std::uint64_t> non_negative_int(const json::Value& input, std::string_view key) {
  const auto* v = input.is_object() ? json::find_member(input, key) : nullptr;
  if (v == nullptr) {
    return std::nullopt;
  }
  // Tested before the signed case, since an unsigned number also passes is_number_integer and
  // reading it as int64 would distort values above that type's range. Negative and fractional
  // numbers give nothing.
  if (v->is_number_unsigned()) {
    return v->get<std::uint64_t>();
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

struct Titled {
  std::string title;
  std::optional<std::string> detail;
  ToolKind kind;
};

// Works from the specific to the general: MCP tools by their kind, known tools by exact name,
// other agent tools by kind, and last the raw name with the first string field as detail. The
// returned kind can differ from the given class, so the caller must take it from here.
Titled claude_tool_title(std::string_view raw, const json::Value& input, ToolClass cls) {
  const auto kind = cls.kind;
  if (kind == ToolKind::Mcp) {
    std::string server = cls.server.value_or("");
    std::string tool(raw);
    // The server and tool parsed from the name outrank the classified server. When the name cannot
    // be split, the whole raw name stands as the tool.
    if (auto split = split_mcp_tool_name(raw)) {
      server = split->first;
      tool = split->second;
    }
    // Only a chapter with a nonblank title gets this form; otherwise it falls through to the
    // dotted server and tool title.
    if (tool == "mark_chapter" && input.is_object()) {
      if (auto title = present(input, "title")) {
        std::optional<std::string> detail;
        if (auto summary = present(input, "summary")) {
          detail = one_line_title(*summary);
        }
        return {one_line_title(*title), detail, kind};
      }
    }
    return {format_dotted_title(server, tool), first_string_field_title(input), kind};
  }
  if (raw == "Bash") {
    const auto command = field(input, "command");
    std::optional<std::string> detail;
    if (auto d = present(input, "description")) {
      detail = one_line_title(*d);
    }
    // The kind comes from the command text, not from the tool's name, so two shell calls can end
    // up with different kinds.
    return {one_line_title(command), detail, classify_shell_command(command)};
  }
  if (raw == "Read") {
    auto [title, detail] =
        read_range_title(field(input, "file_path"), non_negative_int(input, "offset"),
                         non_negative_int(input, "limit"));
    return {title, detail, kind};
  }
  if (raw == "Grep") {
    auto path = present(input, "path");
    if (!path) {
      path = present(input, "glob");
    }
    return {search_title(field(input, "pattern"),
                         path ? std::optional<std::string_view>(*path) : std::nullopt),
            present(input, "output_mode"), kind};
  }
  if (raw == "Glob") {
    const auto path = present(input, "path");
    return {search_title(field(input, "pattern"),
                         path ? std::optional<std::string_view>(*path) : std::nullopt),
            std::nullopt, kind};
  }
  if (raw == "Edit" || raw == "Write" || raw == "MultiEdit") {
    return {one_line_title(field(input, "file_path")), std::nullopt, kind};
  }
  if (raw == "Task" || raw == "Agent") {
    auto d = field(input, "description");
    return {one_line_title(d.empty() ? field(input, "prompt") : d), present(input, "model"), kind};
  }
  if (raw == "WebFetch") {
    return {join_paths_title({field(input, "url")}), std::nullopt, kind};
  }
  if (raw == "WebSearch") {
    return {join_paths_title({field(input, "query")}), std::nullopt, kind};
  }
  if (raw == "TodoWrite") {
    const auto* todos = input.is_object() ? json::find_member(input, "todos") : nullptr;
    return {fmt::format("{} 项", todos && todos->is_array() ? todos->size() : 0), std::nullopt,
            kind};
  }
  if (raw == "ToolSearch") {
    return {one_line_title(field(input, "query")), std::nullopt, kind};
  }
  if (raw == "NotebookEdit") {
    return {one_line_title(field(input, "notebook_path")), std::nullopt, kind};
  }
  if (raw == "AskUserQuestion") {
    const auto* qs = input.is_object() ? json::find_member(input, "questions") : nullptr;
    std::string q;
    // Only the first question is shown. The emptiness test must come first, because element 0 does
    // not exist in an empty array.
    if (qs && qs->is_array() && !qs->empty()) {
      q = json_str_field_or_empty((*qs)[0], "question");
    }
    return {one_line_title(q), std::nullopt, kind};
  }
  if (kind == ToolKind::Agent) {
    auto t = first_string_field_title(input);
    return {t ? *t : one_line_title(raw), std::nullopt, kind};
  }
  return {one_line_title(raw), first_string_field_title(input), kind};
}

// A first estimate from the call's input alone, made before the outcome is known. update_call()
// later replaces it with the result's own figures or removes it when the edit did not succeed.
// Without a file path there is no estimate.
std::optional<DiffSummary> claude_edit_stats(std::string_view raw, const json::Value& input) {
  const auto path = json_str_field_or_empty(input, "file_path");
  if (path.empty()) {
    return std::nullopt;
  }
  if (raw == "Edit") {
    auto [a, r] = line_change_counts(json_str_field_or_empty(input, "old_string"),
                                     json_str_field_or_empty(input, "new_string"));
    return single_file_diff(path, DiffOp::Update, a, r);
  }
  if (raw == "MultiEdit") {
    // The nonempty path found above proves that input is an object, so the member lookup needs no
    // further check.
    const auto* edits = json::find_member(input, "edits");
    if (edits == nullptr || !edits->is_array()) {
      return std::nullopt;
    }
    std::uint32_t added = 0;
    std::uint32_t removed = 0;
    for (const auto& e : *edits) {
      auto [a, r] = line_change_counts(json_str_field_or_empty(e, "old_string"),
                                       json_str_field_or_empty(e, "new_string"));
      // Counts are summed per edit, not netted: edits of +2 -1 and +3 -0 give +5 -1, even when
      // they touch the same lines.
      added += a;
      removed += r;
    }
    return single_file_diff(path, DiffOp::Update, added, removed);
  }
  if (raw == "Write") {
    // A write is assumed to create the file, with each line of content added. The input cannot
    // tell whether a file was overwritten; the result corrects this.
    return single_file_diff(path, DiffOp::Add,
                            count_text_lines(json_str_field_or_empty(input, "content")), 0);
  }
  return std::nullopt;
}

// Only base64 data with its bytes present yields an image. The bytes are not copied into the
// block, which keeps just the reference passed in.
std::optional<ImageRef> claude_image_ref(const models::Lenient<models::ClaudeImageSource>& source,
                                         ContentRef ref) {
  if (!source.value) {
    return std::nullopt;
  }
  const auto& s = *source.value;
  if (!s.type.value || *s.type.value != "base64" || !s.data.value) {
    return std::nullopt;
  }
  ImageRef img;
  img.source = InlineImage{std::move(ref)};
  img.media_type = s.media_type.value.value_or("application/octet-stream");
  // Four base64 characters hold three bytes, so 1000 characters give 750; padding is not
  // subtracted. Dividing first keeps the product from overflowing, and the cap comes before the
  // narrowing cast so that a huge image does not wrap to a small size.
  img.size =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(s.data.value->size() / 4 * 3, UINT32_MAX));
  return img;
}

// Holds the state of one transcript: feed each line once, in order, then call finish() once.
class Reader {
 public:
  explicit Reader(std::filesystem::path path) : path_(std::move(path)) {
    // The folder beside the transcript has its name without the extension: "/p/s1.jsonl" gives
    // "/p/s1". It is normalized by the same function as saved output paths, so the two can be
    // compared by their parts.
    auto sidecar = path_;
    sidecar.replace_extension();
    sidecar_ = tools::claude_code::normalize_path_lexically(sidecar);
  }

  void line(const core::SessionLine& l) {
    std::string lossy;
    auto parsed = models::read_claude_transcript_line(utf8_lossy_view(l.bytes, lossy));
    if (!parsed) {
      return;
    }
    const auto& e = *parsed;
    // Meta and sidechain records are dropped whole, before any state changes.
    if (models::is_json_true(e.is_meta) || models::is_json_true(e.is_sidechain)) {
      return;
    }
    // Must be set before a handler runs, because ref() combines them with a pointer. Stale values
    // would make a block refer to an earlier line.
    offset_ = l.offset;
    len_ = l.length;
    const auto ts = e.timestamp ? core::json_timestamp_millis(*e.timestamp) : std::nullopt;
    const auto type = e.type.value;
    // A record without a type is tried as a chat record, while one with an unlisted type is
    // ignored.
    if (!type || *type == "user" || *type == "assistant") {
      chat(e, ts);
    } else if (*type == "system") {
      system(e, ts);
    } else if (*type == "pr-link") {
      pr_link(e, ts);
    }
  }

  std::vector<SessionMessage> finish() {
    std::vector<SessionMessage> out;
    for (auto& e : entries_) {
      auto m = new_session_message(e.role, e.ts, std::move(e.blocks));
      // An entry with neither blocks nor text is left out, so the turn count below runs only over
      // messages that are returned.
      if (m.blocks.empty() && blank(m.content)) {
        continue;
      }
      m.id = e.id;
      m.meta = e.usage;
      m.injected = e.injected;
      out.push_back(std::move(m));
    }
    count_user_turns(out);
    return out;
  }

 private:
  // Valid only for the line being handled, so a reference must be made now and not put off until
  // finish().
  ContentRef ref(std::string pointer) const { return JsonlRef{offset_, len_, std::move(pointer)}; }

  void push_session_message(std::string role, std::optional<std::int64_t> ts,
                            std::optional<std::string> id, std::vector<MessageBlock> blocks,
                            bool injected = false) {
    entries_.push_back(Entry{std::move(role), ts, std::move(id), std::nullopt, std::nullopt,
                             std::move(blocks), injected});
  }
  // Each event gets an entry of its own with exactly one block. chat() depends on that when it
  // looks for a compaction marker to replace.
  void push_event_message(std::optional<std::int64_t> ts, SessionEventKind kind, std::string text,
                          std::optional<std::string> url = std::nullopt) {
    EventBlock b;
    b.kind = kind;
    b.text = std::move(text);
    b.url = std::move(url);
    push_session_message("system", ts, std::nullopt, {std::move(b)});
  }

  void chat(const ClaudeTranscriptEntry& e, std::optional<std::int64_t> ts) {
    if (!e.message.value) {
      return;
    }
    const auto& m = *e.message.value;
    // The role inside the message outranks the record's type. Anything but "user" goes to
    // assistant() under its own name.
    std::string role = m.role.value ? *m.role.value : e.type.value.value_or("unknown");
    if (models::is_json_true(e.is_compact_summary)) {
      std::string text;
      if (m.content.kind == ClaudeMessageContent::Kind::Text) {
        text = m.content.text;
      } else {
        bool first = true;
        for (const auto& b : m.content.blocks) {
          if (b.type.value == "text" && b.text.value) {
            // The flag, rather than a test for empty text, decides on the newline, so an empty
            // first part still takes up a line.
            text += (first ? "" : "\n") + *b.text.value;
            first = false;
          }
        }
      }
      if (blank(text)) {
        return;
      }
      auto block = event_block(SessionEventKind::Compaction, text, ref("/message/content"));
      // A boundary record directly followed by its summary would show one compaction twice. The
      // summary therefore replaces the block of the previous entry, which keeps its own time. If
      // anything else came between, the summary gets a new entry.
      if (!entries_.empty() && entries_.back().blocks.size() == 1) {
        auto* ev = std::get_if<EventBlock>(&entries_.back().blocks.front());
        if (ev != nullptr && ev->kind == SessionEventKind::Compaction) {
          entries_.back().blocks.front() = std::move(block);
          return;
        }
      }
      push_session_message("system", ts, std::nullopt, {std::move(block)});
      return;
    }
    if (role == "user") {
      user(m, e.tool_use_result, e.uuid.value, ts);
    } else {
      assistant(role, m, e.uuid.value, models::thinking_duration_ms(e.thinking_duration_ms), ts);
    }
  }

  void system(const ClaudeTranscriptEntry& e, std::optional<std::int64_t> ts) {
    const auto sub = e.subtype.value.value_or("");
    if (sub == "local_command") {
      if (e.content.value) {
        // Treated like text the user typed, so commands and their output get the same handling as
        // in a user record. The pointer differs because the text sits at the top level of this
        // record.
        user_text({Piece{*e.content.value, "/content"}}, {}, {}, e.uuid.value, ts);
      }
    } else if (sub == "compact_boundary") {
      push_event_message(ts, SessionEventKind::Compaction,
                         models::compact_boundary_text(e.content));
    } else if (sub == "stop_hook_summary") {
      // One line per hook error: strings trimmed (blank ones left out), other values as JSON.
      if (e.hook_errors && e.hook_errors->is_array()) {
        const auto lines =
            live::json_values_as_texts(e.hook_errors->get_ref<const json::Value::array_t&>());
        if (!lines.empty()) {
          push_event_message(ts, SessionEventKind::Hook, fmt::format("{}", fmt::join(lines, "\n")));
        }
      }
    }
  }

  void pr_link(const ClaudeTranscriptEntry& e, std::optional<std::int64_t> ts) {
    // insert() reports whether the URL is new, so repeated records for one pull request give a
    // single event. The blank test runs first and keeps empty URLs out of the set.
    if (!nonblank(e.pr_url) || !pr_urls_.insert(*e.pr_url.value).second) {
      return;
    }
    push_event_message(ts, SessionEventKind::PrLink, models::pr_link_label(e.pr_number),
                       *e.pr_url.value);
  }

  // ---- user records

  void user(const ClaudeTranscriptMessage& m,
            const models::Lenient<ClaudeToolUseResult>& tool_use_result,
            const std::optional<std::string>& uuid, std::optional<std::int64_t> ts) {
    // Collected separately because the message has a fixed order: tool results, then text, then
    // images. A record holding text, image, result is therefore shown as result, text, image.
    std::vector<Piece> pieces;
    std::vector<MessageBlock> results;
    std::vector<MessageBlock> images;
    if (m.content.kind == ClaudeMessageContent::Kind::Text) {
      pieces.push_back(Piece{m.content.text, "/message/content"});
    } else if (m.content.kind == ClaudeMessageContent::Kind::Blocks) {
      const auto& blocks = m.content.blocks;
      const auto result_count = std::count_if(blocks.begin(), blocks.end(), [](const auto& b) {
        return b.type.value == "tool_result";
      });
      // The extra result data belongs to the record, not to a block. With two or more results it
      // is unclear which one it describes, so it is used only when there is exactly one.
      const ClaudeToolUseResult* applies =
          result_count == 1 && tool_use_result.value ? &*tool_use_result.value : nullptr;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& b = blocks[i];
        const auto type = b.type.value.value_or("");
        if (type == "text" && b.text.value) {
          pieces.push_back(Piece{*b.text.value, fmt::format("/message/content/{}/text", i)});
        } else if (type == "image") {
          if (auto img = claude_image_ref(b.source,
                                          ref(fmt::format("/message/content/{}/source/data", i)))) {
            images.push_back(ImageBlock{std::move(*img)});
          }
        } else if (type == "tool_result") {
          results.push_back(tool_result(b, i, applies, ts));
        }
      }
    }
    user_text(pieces, std::move(results), std::move(images), uuid, ts);
  }

  // Builds the result block and then updates the matching call. The text must be final before the
  // preview and exit code are taken, and the status must be settled before the exit code rule and
  // the call's diff use it.
  MessageBlock tool_result(const ClaudeContentBlock& b, std::size_t i,
                           const ClaudeToolUseResult* applies, std::optional<std::int64_t> ts) {
    const std::string call_id = b.tool_use_id.value.value_or("");
    std::string output;
    std::optional<std::string> pointer;
    std::vector<ImageRef> result_images;
    if (b.content.kind == ClaudeMessageContent::Kind::Text) {
      output = b.content.text;
      pointer = fmt::format("/message/content/{}/content", i);
    } else if (b.content.kind == ClaudeMessageContent::Kind::Blocks) {
      // Each text keeps its index in the content array, since images in between shift the
      // positions: in image, text the pointer must end in "/1/text".
      std::vector<std::pair<std::string, std::size_t>> texts;
      for (std::size_t j = 0; j < b.content.blocks.size(); ++j) {
        const auto& inner = b.content.blocks[j];
        if (inner.type.value == "image" && inner.source.value) {
          if (auto img = claude_image_ref(
                  inner.source,
                  ref(fmt::format("/message/content/{}/content/{}/source/data", i, j)))) {
            result_images.push_back(std::move(*img));
          }
        } else if (inner.type.value == "text" && inner.text.value) {
          texts.emplace_back(*inner.text.value, j);
        }
      }
      // A single text can be referenced exactly. Several are joined by newlines and exist nowhere
      // as one string, so the reference then points to the whole content array.
      if (texts.size() == 1) {
        output = texts[0].first;
        pointer = fmt::format("/message/content/{}/content/{}/text", i, texts[0].second);
      } else if (!texts.empty()) {
        for (std::size_t k = 0; k < texts.size(); ++k) {
          output += (k ? "\n" : "") + texts[k].first;
        }
        pointer = fmt::format("/message/content/{}/content", i);
      }
    }
    // Removed before the preview is made, so lengths and line limits apply to the tool's own
    // output and a leading reminder cannot hide the exit code line.
    if (output.find("<system-reminder>") != std::string::npos) {
      output = strip_system_reminders(output);
    }
    auto draft = new_tool_result(call_id, ToolResultStatus::Success);
    draft.preview = text_preview(output, 12, 1200);
    // An interruption outranks the error flag, so a stopped call that is also marked as an error
    // is shown as interrupted.
    if (applies && models::is_json_true(applies->interrupted)) {
      draft.status = ToolResultStatus::Interrupted;
    } else if (models::is_json_true(b.is_error)) {
      draft.status = ToolResultStatus::Error;
    }
    std::optional<std::string> saved;
    if (applies && applies->persisted_output_path && applies->persisted_output_path->is_string() &&
        !applies->persisted_output_path->get_ref<const std::string&>().empty()) {
      saved = applies->persisted_output_path->get<std::string>();
    }
    // A complete preview needs no reference. For a cut one, the saved file is preferred if it lies
    // in the sidecar folder, because the transcript may hold only part of the output; otherwise
    // the reference points into this line.
    if (draft.preview.truncated) {
      if (auto rel = saved ? sidecar_relative(*saved) : std::nullopt) {
        draft.full = SidecarRef{*rel};
      } else if (pointer) {
        draft.full = ref(*pointer);
      }
    }
    const PendingCall* call = nullptr;
    if (auto it = pending_.find(call_id); it != pending_.end()) {
      call = &it->second;
    }
    draft.exit_code = exit_code_line(output);
    const bool background =
        applies && applies->background_task_id && !applies->background_task_id->is_null();
    // A successful shell result with no exit line is taken as code 0. Background tasks are
    // excepted because they may still be running, and failed ones keep the code unknown.
    if (!draft.exit_code && call && call->raw_name == "Bash" &&
        draft.status == ToolResultStatus::Success && !background) {
      draft.exit_code = 0;
    }
    // The duration is the gap between the two records: 1000 and 3500 give 2500 ms. The comparison
    // keeps a result stamped before its call from wrapping to a huge unsigned number.
    if (call && call->raw_name == "Bash" && call->ts && ts && *ts >= *call->ts) {
      draft.duration_ms = static_cast<std::uint64_t>(*ts - *call->ts);
    }
    draft.images = std::move(result_images);
    // Copied first, because the draft is moved from on the next line and update_call() still needs
    // the status.
    const auto status = draft.status;
    auto block = finish_tool_block(std::move(draft));
    std::get<ToolResultBlock>(block).set_saved_path(saved);
    if (call) {
      update_call(*call, status, applies);
    }
    return block;
  }

  // Gives the path inside the sidecar folder, or nothing if it lies elsewhere. With "/p/s1" as the
  // folder, "/p/s1/out/a.txt" gives "out/a.txt", while "/p/s10/a.txt" becomes "../s10/a.txt" and
  // is refused, which a plain prefix test would miss. The folder itself is refused too.
  std::optional<std::string> sidecar_relative(const std::string& saved) const {
    const auto p = tools::claude_code::normalize_path_lexically(std::filesystem::path(saved));
    if (!p.is_absolute()) {
      return std::nullopt;
    }
    auto rel = p.lexically_relative(sidecar_);
    if (rel.empty() || rel == "." || *rel.begin() == "..") {
      return std::nullopt;
    }
    std::string text = rel.generic_string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  }

  void update_call(const PendingCall& call, ToolResultStatus status,
                   const ClaudeToolUseResult* applies) {
    // The position must still exist and, as checked next, hold a tool call. Otherwise the result
    // stands alone and nothing is changed.
    if (call.message >= entries_.size() || call.block >= entries_[call.message].blocks.size()) {
      return;
    }
    auto* c = std::get_if<ToolCallBlock>(&entries_[call.message].blocks[call.block]);
    if (c == nullptr) {
      return;
    }
    if (call.raw_name == "Task" || call.raw_name == "Agent") {
      // A model named in the call's input stays; the one the result reports only fills an empty
      // detail.
      if (!c->detail() && applies && applies->resolved_model &&
          applies->resolved_model->is_string() &&
          !applies->resolved_model->get_ref<const std::string&>().empty()) {
        c->set_detail(applies->resolved_model->get<std::string>());
      }
      return;
    }
    if (call.raw_name != "Edit" && call.raw_name != "MultiEdit" && call.raw_name != "Write") {
      return;
    }
    // An edit that failed or was interrupted must not show as a change, so the estimate made from
    // its input is removed.
    if (status != ToolResultStatus::Success) {
      c->set_diff(std::nullopt);
      return;
    }
    // Without result data the estimate from the input stands.
    if (!applies) {
      return;
    }
    std::optional<DiffOp> op;
    if (applies->type && applies->type->is_string()) {
      const auto& t = applies->type->get_ref<const std::string&>();
      op = t == "create"   ? std::optional(DiffOp::Add)
           : t == "update" ? std::optional(DiffOp::Update)
                           : std::nullopt;
    }
    const auto counts = applies->structured_patch;
    // A patch with no added or removed lines gives no counts to use, so the estimate is kept. For
    // a newly created file this preserves the line count taken from the input.
    const bool count_rule = counts && (counts->added + counts->removed) != 0;
    if (!op && !count_rule) {
      return;
    }
    auto& diff = c->edit_extras().diff;
    // No estimate exists when the input had no file path, so an empty one is made for the fields
    // below to fill.
    if (!diff || diff->files.empty()) {
      diff = single_file_diff("", DiffOp::Update, 0, 0);
    }
    auto& entry = diff->files.front();
    if (op) {
      entry.op = *op;
    }
    if (applies->file_path && applies->file_path->is_string()) {
      entry.path = applies->file_path->get<std::string>();
    }
    if (count_rule) {
      entry.added = counts->added;
      entry.removed = counts->removed;
    }
    // The diff covers one file, so its totals must equal that entry. For a write estimated at +10
    // -0, a result of type "update" with +2 -1 changes both entry and totals to +2 -1.
    diff->added = entry.added;
    diff->removed = entry.removed;
  }

  // Decides what a user's text really is from its first nonblank part: an interruption, a slash
  // command, a shell command, local noise or an ordinary prompt. The special forms consume the
  // other parts as well. The blocks are added to the results passed in, and everything becomes one
  // entry.
  void user_text(const std::vector<Piece>& pieces, std::vector<MessageBlock> results,
                 std::vector<MessageBlock> images, const std::optional<std::string>& uuid,
                 std::optional<std::int64_t> ts) {
    bool injected = false;
    // Keeps the text as it stands, with references, and marks the message as injected. Used when
    // the text holds nothing but machine-made content and dropping it would leave no text to show.
    auto unchanged = [&] {
      for (const auto& p : pieces) {
        results.push_back(text_block(p.text, ref(p.pointer)));
      }
      injected = true;
    };
    const Piece* first_piece = nullptr;
    for (const auto& p : pieces) {
      if (!blank(p.text)) {
        first_piece = &p;
        break;
      }
    }
    if (first_piece != nullptr) {
      const auto first = trim_white_space(first_piece->text);
      bool handled = false;
      // The prefix leaves the bracket open, so longer endings match as well. The event keeps the
      // whole trimmed text.
      if (first.size() >= 28 && first.starts_with("[Request interrupted by user")) {
        EventBlock e;
        e.kind = SessionEventKind::Aborted;
        e.text = std::string(first);
        results.push_back(std::move(e));
        handled = true;
      }
      // Any tag of this family may come first, so the name is searched for in the whole part. A
      // name of "/model" with arguments "opus" gives "/model opus"; without a name the text goes
      // on to the later checks.
      if (!handled && first.starts_with("<command-")) {
        const auto name = trim_white_space(extract_tag_text(first, "command-name").value_or(""));
        if (!name.empty()) {
          const auto args = trim_white_space(extract_tag_text(first, "command-args").value_or(""));
          EventBlock e;
          e.kind = SessionEventKind::SlashCommand;
          e.text = args.empty() ? std::string(name) : fmt::format("{} {}", name, args);
          results.push_back(std::move(e));
          handled = true;
        }
      }
      if (!handled && first.starts_with("<bash-input>")) {
        const auto command = std::string(extract_tag_text(first, "bash-input").value_or(""));
        // Such a command has no tool id, so one is made from the record's uuid and shared by call
        // and result. The result is built right here, which is why the call is not entered in
        // pending_.
        const auto call_id = fmt::format("user-bash-{}", uuid.value_or(""));
        ToolCallBlock call;
        call.id = call_id;
        call.raw_name = "Bash";
        call.kind = classify_shell_command(command);
        call.title = one_line_title(command);
        auto p = text_preview(command, kNoLineLimit, kInputChars);
        call.input_preview = std::move(p.text);
        call.input_total_len = p.total_len;
        call.by_user = true;
        results.push_back(std::move(call));
        auto stdout_text = extract_tag_text(first, "bash-stdout");
        auto stderr_text = extract_tag_text(first, "bash-stderr");
        // The presence of a tag counts, not its content: a command with empty output still gets a
        // result, and one with neither tag gets only the call.
        if (stdout_text || stderr_text) {
          // Trims the end only, so indentation at the start of the output survives. The helper
          // gives the byte length of the last white space character, which can be more than one.
          auto rstrip = [](std::optional<std::string_view> s) {
            std::string_view v = s.value_or("");
            while (!v.empty() && white_space_len_back(v) > 0) {
              v.remove_suffix(white_space_len_back(v));
            }
            return std::string(v);
          };
          const auto out = rstrip(stdout_text);
          const auto err = rstrip(stderr_text);
          const auto text = !out.empty() && !err.empty() ? out + "\n" + err
                            : !err.empty()               ? err
                                                         : out;
          // Text on stderr does not prove a failure, so the status is then left unknown instead of
          // being set to an error.
          auto r = new_tool_result(
              call_id, err.empty() ? ToolResultStatus::Success : ToolResultStatus::Unknown);
          r.preview = text_preview(text, 12, 1200);
          results.push_back(finish_tool_block(std::move(r)));
        }
        handled = true;
      }
      if (!handled) {
        if (is_local_command_noise(first)) {
          // Noise that comes with tool results is dropped, since the results already make up the
          // message. On its own it is kept and marked as injected.
          if (results.empty()) {
            unchanged();
          }
        } else {
          std::vector<MessageBlock> cleaned;
          for (const auto& p : pieces) {
            auto t = strip_system_reminders(p.text);
            if (!blank(t)) {
              cleaned.push_back(TextBlock{std::move(t), std::nullopt});
            }
          }
          // A message that held only reminders is kept as it was and marked injected. If results
          // or images remain, the emptied text simply disappears.
          if (cleaned.empty() && results.empty() && images.empty()) {
            unchanged();
          } else {
            for (auto& b : cleaned) {
              results.push_back(std::move(b));
            }
          }
        }
      }
    }
    for (auto& i : images) {
      results.push_back(std::move(i));
    }
    // Must come before the role test, because all_of is true for an empty list and would add an
    // empty "tool" message.
    if (results.empty()) {
      return;
    }
    // One block of another type is enough to make it a user message. A typed shell command
    // therefore stays with the user, because its call block stands beside the result.
    const bool all_results = std::all_of(results.begin(), results.end(), [](const auto& b) {
      return std::holds_alternative<ToolResultBlock>(b);
    });
    push_session_message(all_results ? "tool" : "user", ts, uuid, std::move(results), injected);
  }

  // ---- assistant records

  void assistant(const std::string& role, const ClaudeTranscriptMessage& m,
                 const std::optional<std::string>& uuid, std::optional<std::uint64_t> thinking_ms,
                 std::optional<std::int64_t> ts) {
    std::vector<MessageBlock> blocks;
    // Id, tool name and block index within this record. The final position is known only after the
    // decision to merge, so registering the calls waits until the end.
    std::vector<std::pair<std::string, std::pair<std::string, std::size_t>>> calls;
    if (m.content.kind == ClaudeMessageContent::Kind::Text) {
      if (!blank(m.content.text)) {
        blocks.push_back(TextBlock{m.content.text, std::nullopt});
      }
    } else if (m.content.kind == ClaudeMessageContent::Kind::Blocks) {
      for (std::size_t i = 0; i < m.content.blocks.size(); ++i) {
        const auto& b = m.content.blocks[i];
        const auto type = b.type.value.value_or("");
        if (type == "text") {
          if (nonblank(b.text)) {
            blocks.push_back(TextBlock{*b.text.value, std::nullopt});
          }
        } else if (type == "thinking" || type == "redacted_thinking") {
          const auto text = b.thinking.value.value_or("");
          bool redacted = type == "redacted_thinking";
          if (!redacted) {
            if (blank(text)) {
              // Blank thinking with a signature means the content was withheld, so it is shown as
              // redacted. Without a signature there is nothing to show and the block is skipped.
              if (!b.signature.value || b.signature.value->empty()) {
                continue;
              }
              redacted = true;
            }
          }
          ThinkingBlock t;
          auto p = text_preview(text, kNoLineLimit, kInputChars);
          t.text = std::move(p.text);
          t.redacted = redacted;
          t.duration_ms = thinking_ms;
          if (p.truncated) {
            t.full = ref(fmt::format("/message/content/{}/thinking", i));
          }
          blocks.push_back(std::move(t));
        } else if (type == "tool_use" || type == "server_tool_use") {
          std::string id = b.id.value.value_or("");
          std::string raw = b.name.value.value_or("unknown");
          const json::Value input = b.input ? *b.input : json::Value(nullptr);
          // A missing input gives an empty preview rather than the word "null".
          const auto text = input.is_null() ? std::string() : json::dump_compact(input);
          auto cls = classify_tool_kind(ToolVocabulary::Claude, raw);
          auto titled = claude_tool_title(raw, input, cls);
          ToolCallBlock call;
          call.id = id;
          call.raw_name = raw;
          // Taken from the title step, which may refine a shell call's kind. The server below
          // depends on the classified kind instead.
          call.kind = titled.kind;
          call.title = std::move(titled.title);
          call.set_detail(std::move(titled.detail));
          if (cls.kind == ToolKind::Mcp) {
            auto split = split_mcp_tool_name(raw);
            call.set_server(split ? std::optional<std::string>(split->first) : cls.server);
          } else {
            call.set_server(cls.server);
          }
          auto p = text_preview(text, kNoLineLimit, kInputChars);
          call.input_preview = std::move(p.text);
          call.input_total_len = p.total_len;
          if (p.truncated) {
            call.set_input_full(ref(fmt::format("/message/content/{}/input", i)));
          }
          call.set_diff(claude_edit_stats(raw, input));
          if (!id.empty()) {
            // The size before the push is the index the call is about to get. Calls without an id
            // are not registered, since no result could be matched to them.
            calls.push_back({id, {raw, blocks.size()}});
          }
          blocks.push_back(std::move(call));
        }
      }
    }
    if (blocks.empty()) {
      return;
    }
    std::optional<MessageUsage> usage;
    {
      MessageUsage u;
      // "<synthetic>" is a placeholder, not a model name, so it is left out.
      if (m.model.value && !m.model.value->empty() && *m.model.value != "<synthetic>") {
        u.model = *m.model.value;
      }
      if (m.usage && m.usage->is_object()) {
        // Zero, negative and missing counts all become nothing. This matters in a merge, where a
        // later zero must not erase a count already known.
        auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
          const auto* v = json::find_member(*m.usage, key);
          if (v && v->is_number_unsigned() && v->get<std::uint64_t>() != 0) {
            return v->get<std::uint64_t>();
          }
          if (v && v->is_number_integer() && v->get<std::int64_t>() > 0) {
            return static_cast<std::uint64_t>(v->get<std::int64_t>());
          }
          return std::nullopt;
        };
        u.input_tokens = count("input_tokens");
        u.output_tokens = count("output_tokens");
        u.cache_read_tokens = count("cache_read_input_tokens");
        u.cache_write_tokens = count("cache_creation_input_tokens");
      }
      u.stop_reason = m.stop_reason.value;
      // If no value was found, usage stays absent instead of becoming an empty record.
      if (!(u == MessageUsage{})) {
        usage = std::move(u);
      }
    }
    const auto api_id = m.id.value;
    std::size_t index = 0;
    std::size_t base = 0;
    // Only the last entry can be extended. If a tool result came in between, a record with the
    // same message id starts a new entry, which keeps the blocks in file order. A merged entry
    // keeps its first record's time and uuid.
    if (!entries_.empty() && entries_.back().role == role && entries_.back().api_id && api_id &&
        *entries_.back().api_id == *api_id) {
      auto& last = entries_.back();
      // Read before appending, since it shifts the new block indexes: with two blocks already
      // there, a call at index 1 ends up at index 3.
      base = last.blocks.size();
      for (auto& b : blocks) {
        last.blocks.push_back(std::move(b));
      }
      if (usage) {
        if (!last.usage) {
          last.usage = std::move(usage);
        } else {
          auto& l = *last.usage;
          // Later values replace earlier ones and are not added: 5 output tokens followed by 120
          // give 120, not 125. A value missing from the later record leaves the earlier one
          // standing.
          auto over = [](auto& dst, const auto& src) {
            if (src) {
              dst = src;
            }
          };
          over(l.model, usage->model);
          over(l.input_tokens, usage->input_tokens);
          over(l.output_tokens, usage->output_tokens);
          over(l.cache_read_tokens, usage->cache_read_tokens);
          over(l.cache_write_tokens, usage->cache_write_tokens);
          over(l.stop_reason, usage->stop_reason);
        }
      }
      index = entries_.size() - 1;
    } else {
      entries_.push_back(Entry{role, ts, uuid, api_id, std::move(usage), std::move(blocks), false});
      index = entries_.size() - 1;
    }
    for (auto& [id, info] : calls) {
      // A repeated id overwrites the older position, so a result is matched to the most recent
      // call. The time stored is that of this record, even when its entry began earlier.
      pending_[id] = PendingCall{index, base + info.second, info.first, ts};
    }
  }

  std::filesystem::path path_;
  // Compared only by path parts to see whether saved output belongs to this session; the disk is
  // not consulted.
  std::filesystem::path sidecar_;
  std::uint64_t offset_ = 0;
  std::uint32_t len_ = 0;
  std::vector<Entry> entries_;
  // Calls stay here after their result, so a second result with the same id still finds its call.
  std::unordered_map<std::string, PendingCall> pending_;
  std::set<std::string> pr_urls_;
};

}  // namespace

// Returns a view into the given text, which must outlive it. Only the first such tag is read.
// "<a>x</a>" with tag "a" gives "x"; if the closing tag is missing, everything to the end is
// returned, and without an opening tag there is no value.
std::optional<std::string_view> extract_tag_text(std::string_view text, std::string_view tag) {
  const auto open = fmt::format("<{}>", tag);
  const auto start = text.find(open);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  const auto body = text.substr(start + open.size());
  const auto end = body.find(fmt::format("</{}>", tag));
  return body.substr(0, end);
}

// Text without a reminder comes back unchanged, outer white space included, while text that had
// one is trimmed. "a<system-reminder>x</system-reminder>b" gives "ab".
std::string strip_system_reminders(std::string_view text) {
  constexpr std::string_view kOpen = "<system-reminder>";
  constexpr std::string_view kClose = "</system-reminder>";
  if (text.find(kOpen) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  for (;;) {
    const auto start = text.find(kOpen);
    if (start == std::string_view::npos) {
      out += text;
      break;
    }
    out += text.substr(0, start);
    const auto end = text.find(kClose, start + kOpen.size());
    // A reminder that is never closed runs to the end, so the rest is dropped and only the text
    // before it remains.
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + kClose.size());
  }
  return std::string(trim_white_space(out));
}

Result<std::vector<SessionMessage>> load_claude_messages(const std::filesystem::path& path) {
  // Declared before the stream so that it is destroyed after it, as the stream uses this memory
  // while it lives. The buffer is also set before opening, since setting it later may have no
  // effect.
  std::vector<char> buffer(256 * 1024);
  std::ifstream in;
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  // Only a failure to open is returned as an error; later trouble gives a shorter list of
  // messages.
  if (const auto ec = core::fs::open_regular_stream(path, in)) {
    return fail(AppError::message(fmt::format("Failed to open session file: {}", os_error_text(ec))));
  }
  Reader reader(path);
  core::LineReader lines(in);
  for (;;) {
    auto l = lines.next_line();
    if (!l || !*l) {
      break;  // a read error ends the pass with what was read
    }
    if (!trim_white_space((*l)->bytes).empty()) {
      reader.line(**l);
    }
  }
  return reader.finish();
}

}  // namespace tallowby::session_manager::providers::claude
