/*
 * Rebuilds a conversation from a rollout log in one forward pass. load_codex_messages feeds each
 * line to LoadPass::line, which finds the record's types and picks a handler; the handlers append
 * to the shared CodexLoadState. A tool call waits there under its call id until its output, an
 * abort or the end of the log settles it, and completed items seen meanwhile are paired with it.
 * finish() must come last: it settles what is open, then writes models, token counts and phases
 * onto the messages. Tool input and output are kept as previews, with references back into the
 * log.
 */
#include "session_manager/providers/codex/loader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "core/fs.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/codex/patterns.hpp"
#include "session_manager/providers/codex/records.hpp"
#include "session_manager/providers/tool_titles.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"
#include "tools/codex/history/rollout.hpp"

namespace tallowby::session_manager::providers::codex {

namespace {

constexpr std::size_t kInputChars = 400;

// Place of one log line in bytes: in the file itself for a plain log, in the decompressed text for
// a compressed one. It is taken from the raw line, not from the text with invalid UTF-8 replaced,
// because the replacement can change the length and would shift the range.
struct SrcLine {
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
};
ContentRef ref_at(const SrcLine& l, std::string pointer) {
  return JsonlRef{l.offset, l.len, std::move(pointer)};
}

// JSON Pointer gives "~" and "/" a meaning of their own, so a file path used as an object key has
// to be escaped to become one token: "src/a~b.c" turns into "src~1a~0b.c". Going through the input
// once, character by character, keeps a freshly written "~" from being escaped again.
std::string escape_pointer_token(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '~') {
      out += "~0";
    } else if (ch == '/') {
      out += "~1";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string opt_str(const Text& t) { return t ? std::string(*t) : std::string(); }
bool blank(std::string_view s) { return trim_white_space(s).empty(); }

// Where the full text of a content value lies: the string itself, or the one text part.
std::string content_text_pointer(const ContentValue& c, std::string_view base) {
  if (c.form == ContentValue::Form::Items && c.items.size() == 1) {
    return fmt::format("{}/0/text", base);
  }
  // With several parts no single string holds the joined text, so the pointer then names the whole
  // array.
  return std::string(base);
}

// Decides how a pending call is paired with completed items: Patch takes file changes, Exec takes
// MCP and web items, while command executions are matched by their command text whatever the mode.
// Exec also makes attach_tool_result give each execution but the last a result of its own.
enum class Mode { Exec, Shell, Patch, Mcp, Plain };

// A completed item kept past its line: the line's text and place, parsed again when used.
struct KeptItem {
  std::string line;
  SrcLine src;
  std::optional<std::int64_t> ts;
};

// A call whose output has not been read yet. message_index stays valid because messages are only
// appended during the pass; a pointer would not survive the vector growing. commands holds the
// command lines used for pairing, and items the completed items paired so far, in log order.
struct PendingToolCall {
  std::size_t message_index = 0;
  Mode mode = Mode::Plain;
  std::vector<std::string> commands;
  std::vector<KeptItem> items;
};

// An output as read from its line.
struct Output {
  std::string body;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> duration_ms;
  bool failed = false;
  std::optional<ContentRef> full;
  std::vector<ImageRef> images;
};

using Counters = std::array<std::uint64_t, 5>;

// What the pass remembers between lines. pending and pending_order describe the same open calls:
// the map finds one by id, the vector keeps the order in which they were made. A call id
// registered twice stands twice in the vector but once in the map, so walks over the vector look
// each id up and skip a miss. open_compaction is an index into messages and holds only until the
// next message is added.
struct CodexLoadState {
  std::optional<std::size_t> open_compaction;
  std::optional<std::pair<std::string, std::optional<std::int64_t>>> pending_model_change;
  std::vector<SessionMessage> messages;
  std::vector<std::string> pending_order;
  std::vector<KeptItem> buffered_items;
  std::optional<std::string> current_turn;
  std::optional<std::string> current_model;
  std::optional<std::string> last_web_search_id;
  std::map<std::string, std::string> turn_models;
  std::map<std::string, Counters> turn_usage;
  std::unordered_map<std::string, std::string> item_phases;
  std::unordered_map<std::string, PendingToolCall> pending;
  std::set<std::string> finished;
  std::optional<std::pair<std::string, std::string>> last_goal;
  bool usage_records_seen = false;

  // ---- messages

  std::size_t push_raw(std::string role, std::optional<std::int64_t> ts,
                       std::optional<std::string> id, std::vector<MessageBlock> blocks,
                       bool injected) {
    SessionMessage m;
    m.role = std::move(role);
    m.ts = ts;
    m.id = std::move(id);
    m.turn_id = current_turn;
    m.injected = injected;
    m.blocks = std::move(blocks);
    messages.push_back(std::move(m));
    // A new message ends a run of compaction records, so a later record starts an event of its
    // own. push_compaction_event stores its index after its own push for the same reason.
    open_compaction.reset();
    return messages.size() - 1;
  }

  // Writes a waiting model change as a system message. It uses push_raw rather than push_message,
  // since that one calls this method itself.
  void flush_model_change() {
    if (!pending_model_change) {
      return;
    }
    auto [model, ts] = std::move(*pending_model_change);
    pending_model_change.reset();
    EventBlock e;
    e.kind = SessionEventKind::ModelChange;
    e.text = std::move(model);
    push_raw("system", ts, std::nullopt, {std::move(e)}, false);
  }

  std::size_t push_message(std::string role, std::optional<std::int64_t> ts,
                           std::optional<std::string> id, std::vector<MessageBlock> blocks,
                           bool injected) {
    flush_model_change();
    return push_raw(std::move(role), ts, std::move(id), std::move(blocks), injected);
  }

  // Adds assistant content, joining it to the previous message if that one belongs to the same
  // turn and holds nothing but thinking. Reasoning followed by a tool call thus gives one message
  // with both blocks, while a second tool call finds a block that is not thinking and starts a new
  // message. The joined message takes the newer time and id where they are given. The returned
  // index tells where the blocks ended up, which callers need to find them again.
  std::size_t push_assistant_blocks(std::optional<std::int64_t> ts, std::optional<std::string> id,
                                    std::vector<MessageBlock> blocks) {
    // Goes first so that the system message it may add stands between earlier thinking and the new
    // blocks and keeps them from being joined.
    flush_model_change();
    if (!messages.empty()) {
      auto& last = messages.back();
      const bool only_thinking = std::all_of(last.blocks.begin(), last.blocks.end(), [](auto& b) {
        return std::holds_alternative<ThinkingBlock>(b);
      });
      if (last.role == "assistant" && last.turn_id == current_turn && only_thinking) {
        for (auto& b : blocks) {
          last.blocks.push_back(std::move(b));
        }
        if (ts) {
          last.ts = ts;
        }
        if (id) {
          last.id = std::move(id);
        }
        open_compaction.reset();
        return messages.size() - 1;
      }
    }
    return push_raw("assistant", ts, std::move(id), std::move(blocks), false);
  }

  // ---- turns

  void flush_item_events(std::optional<std::int64_t> ts);

  // Both task_started and turn_context lead here, possibly for the same turn. The first call makes
  // the switch; a repeat only lets a waiting model change out. Buffered items are flushed before
  // current_turn changes, so their messages still carry the previous turn's id.
  void begin_turn(const std::string& id) {
    if (current_turn == id) {
      flush_model_change();
      return;
    }
    flush_item_events(std::nullopt);
    if (current_model) {
      // emplace leaves a model already recorded for this turn alone, whereas a turn_context line
      // sets it outright in line().
      turn_models.emplace(id, *current_model);
    }
    current_turn = id;
  }

  // A change is announced only if a different model was known before, so the first model of a
  // session gives no event. The change waits until the next message or a repeated turn start, and
  // a further change before that replaces it.
  void note_thread_model(const std::string& model, std::optional<std::int64_t> ts) {
    if (current_model && *current_model != model) {
      pending_model_change.emplace(model, ts);
    }
    current_model = model;
  }

  // Three kinds of record lead here: the "compaction" response item, the ContextCompaction item
  // and the "compacted" line. As long as no other message comes between them they share one event.
  // The first record creates it, and a later block replaces it only while the event has no text: a
  // bare record followed by a "compacted" line with a message ends as one event holding that
  // message.
  void push_compaction_event(std::optional<std::int64_t> ts, std::optional<MessageBlock> block) {
    if (open_compaction) {
      auto& m = messages[*open_compaction];
      if (block && !m.blocks.empty()) {
        auto* e = std::get_if<EventBlock>(&m.blocks.front());
        if (e != nullptr && !e->text) {
          m.blocks.front() = std::move(*block);
        }
      }
      return;
    }
    if (!block) {
      EventBlock e;
      e.kind = SessionEventKind::Compaction;
      block = std::move(e);
    }
    const auto idx = push_message("system", ts, std::nullopt, {std::move(*block)}, false);
    open_compaction = idx;
  }

  // ---- tool calls

  void register_tool_call(std::optional<std::int64_t> ts, std::optional<std::string> message_id,
                          const std::string& call_id, ToolCallBlock block, Mode mode,
                          std::vector<std::string> commands) {
    const auto idx = push_assistant_blocks(ts, std::move(message_id), {std::move(block)});
    pending_order.push_back(call_id);
    pending[call_id] = PendingToolCall{idx, mode, std::move(commands), {}};
  }

  // A joined message can hold thinking ahead of the call, so the block is searched by id and not
  // assumed to be the first. The pointer leads into messages and must not be kept across a push.
  ToolCallBlock* call_block(std::size_t message_index, const std::string& call_id) {
    if (message_index >= messages.size()) {
      return nullptr;
    }
    for (auto& b : messages[message_index].blocks) {
      if (auto* c = std::get_if<ToolCallBlock>(&b); c != nullptr && c->id == call_id) {
        return c;
      }
    }
    return nullptr;
  }

  void attach_tool_result(const std::string& call_id, PendingToolCall call,
                          std::optional<Output> output, std::optional<std::int64_t> ts,
                          std::optional<std::string> output_id, bool aborted);
  void emit_item_event_blocks(const KeptItem& kept);
  void handle_completed_item(const KeptItem& kept);
  void update_tool_result_by_call_id(const std::string& call_id, const RawItem& item);

  // Closes the open calls as interrupted, in the order they were made, then flushes the buffered
  // items and adds the abort event, so that the event follows everything it cut short. An id whose
  // call is no longer in the map is skipped.
  void abort_turn(std::optional<std::int64_t> ts, std::string reason) {
    auto order = std::move(pending_order);
    pending_order.clear();
    for (const auto& id : order) {
      auto it = pending.find(id);
      if (it == pending.end()) {
        continue;
      }
      auto call = std::move(it->second);
      pending.erase(it);
      attach_tool_result(id, std::move(call), std::nullopt, ts, std::nullopt, true);
    }
    flush_item_events(ts);
    EventBlock e;
    e.kind = SessionEventKind::Aborted;
    e.text = std::move(reason);
    push_message("system", ts, std::nullopt, {std::move(e)}, false);
  }
};

// ---- completed items

struct ItemView {
  LineArena arena;
  std::optional<Line<ItemCompletedPayload>> line;
};
// Parses a kept line again. Arena and parsed line live together on the heap, so moving the pointer
// into a container leaves both where they are. line is empty if the text does not parse, which
// callers have to check.
std::unique_ptr<ItemView> reparse(const KeptItem& kept) {
  auto v = std::make_unique<ItemView>();
  v->line = parse_rollout_line<ItemCompletedPayload>(kept.line, v->arena);
  return v;
}

// Whole milliseconds, with the nanoseconds rounded down: 2 s and 1,999,999 ns give 2001. The sum
// is made in 128 bits because secs * 1000 can pass the 64-bit range; a larger result is capped at
// the maximum.
std::optional<std::uint64_t> item_duration_ms(const RawItem& item) {
  if (!item.duration) {
    return std::nullopt;
  }
  const unsigned __int128 ms =
      static_cast<unsigned __int128>(item.duration->secs) * 1000 + item.duration->nanos / 1000000;
  return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(ms);
}
// Pins a wider exit code to the nearest 32-bit limit. Plain narrowing would turn 4294967296 into
// 0, which reads as success.
std::optional<std::int32_t> clamp_exit(std::optional<std::int64_t> v) {
  if (!v) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      *v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
std::string item_command_text(const RawItem& item) {
  return codex_command_text(item.command ? &*item.command : nullptr).value_or("");
}

// Prefers the breakdown of the command that the log brings along. It counts only if each part maps
// to a kind: reads alone give Read, any other combination gives Search. One part without a mapping
// discards the breakdown, and the command text is classified instead.
ToolKind command_execution_kind(const RawItem& item) {
  if (item.parsed_cmd && !item.parsed_cmd->empty()) {
    bool all_read = true;
    bool all_mapped = true;
    for (const auto& p : *item.parsed_cmd) {
      const auto k = codex_command_action_kind(p.type ? *p.type : std::string_view("unknown"));
      if (!k) {
        all_mapped = false;
        break;
      }
      all_read = all_read && *k == ToolKind::Read;
    }
    if (all_mapped) {
      return all_read ? ToolKind::Read : ToolKind::Search;
    }
  }
  return classify_shell_command(item_command_text(item));
}

std::vector<std::string> split_spaces(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') {
      ++i;
    }
    const auto start = i;
    while (i < s.size() && s[i] != ' ') {
      ++i;
    }
    if (i > start) {
      out.emplace_back(s.substr(start, i - start));
    }
  }
  return out;
}
// True if the shorter command is a prefix of the longer one word by word: "git status" matches
// "git status --short", but "git st" does not, and extra spaces make no difference. Without the n
// > 0 test an empty command would match everything; as it is, it matches only an identical text or
// nothing.
bool commands_match(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  const auto wa = split_spaces(a);
  const auto wb = split_spaces(b);
  const auto n = std::min(wa.size(), wb.size());
  return n > 0 && std::equal(wa.begin(), wa.begin() + static_cast<std::ptrdiff_t>(n), wb.begin());
}

// Builds the summary from an object keyed by file path. An add or delete type decides first, then
// a move_path that is not null makes a rename, and the rest are updates. A unified diff has its
// added and removed lines counted; plain content counts in full as added, or as removed for a
// deletion. An entry that is not an object still lists its file, without counting lines.
DiffSummary file_change_diff(const json::Value& changes, const SrcLine& src) {
  DiffSummary d;
  if (!changes.is_object()) {
    return d;
  }
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    DiffEntry e;
    e.path = it.key();
    const auto& v = it.value();
    const auto* type = v.is_object() ? json::find_string(v, "type") : nullptr;
    const auto* move = v.is_object() ? json::find_member(v, "move_path") : nullptr;
    e.op = type && *type == "add"      ? DiffOp::Add
           : type && *type == "delete" ? DiffOp::Delete
           : move && !move->is_null()  ? DiffOp::Rename
                                       : DiffOp::Update;
    if (const auto* diff = v.is_object() ? json::find_string(v, "unified_diff") : nullptr) {
      std::tie(e.added, e.removed) = count_diff_lines(*diff);
      // The summary has one reference, and the first file with a unified diff provides it. For the
      // key "src/a.c" the pointer ends in "changes/src~1a.c/unified_diff".
      if (!d.full) {
        d.full = ref_at(src, fmt::format("/payload/item/changes/{}/unified_diff",
                                         escape_pointer_token(e.path)));
      }
    } else if (const auto* content = v.is_object() ? json::find_string(v, "content") : nullptr) {
      const auto n = count_text_lines(*content);
      (e.op == DiffOp::Delete ? e.removed : e.added) = n;
    }
    d.added += e.added;
    d.removed += e.removed;
    d.files.push_back(std::move(e));
  }
  return d;
}

// Tries the list of queries, then the single query, then a pattern within a page, then the bare
// address. A queries list with a member that is not a string is passed over as a whole. An empty
// result leaves the fallback to the caller; emit_item_event_blocks then uses the item's own query.
std::string web_search_title(const json::Value* action) {
  if (action == nullptr || !action->is_object()) {
    return {};
  }
  if (const auto* qs = json::find_member(*action, "queries");
      qs && qs->is_array() && !qs->empty()) {
    std::vector<std::string> parts;
    bool all_strings = true;
    for (const auto& q : *qs) {
      if (!q.is_string()) {
        all_strings = false;
        break;
      }
      parts.push_back(q.get<std::string>());
    }
    if (all_strings) {
      return join_paths_title(parts);
    }
  }
  const auto* q = json::find_string(*action, "query");
  if (q && !blank(*q)) {
    return *q;
  }
  const auto* pattern = json::find_string(*action, "pattern");
  const auto* url = json::find_string(*action, "url");
  if (pattern && url && !blank(*pattern) && !blank(*url)) {
    return fmt::format("{} in {}", *pattern, *url);
  }
  return url ? *url : std::string();
}

// Builds the tool call blocks of this loader. The input preview has no line limit but is cut at
// kInputChars, and the reference to the full text is kept only if something was cut. Callers can
// therefore pass a reference without checking the length first.
ToolCallBlock make_call(std::string id, std::string raw_name, ToolKind kind, std::string title,
                        std::optional<std::string> detail, std::string_view input,
                        std::optional<ContentRef> full) {
  ToolCallBlock b;
  b.id = std::move(id);
  b.raw_name = std::move(raw_name);
  b.kind = kind;
  b.title = std::move(title);
  b.set_detail(std::move(detail));
  auto p = text_preview(input, kNoLineLimit, kInputChars);
  b.input_preview = std::move(p.text);
  b.input_total_len = p.total_len;
  if (p.truncated) {
    b.set_input_full(std::move(full));
  }
  return b;
}

// Shows the items that came without an id and matched no open call. An item without a time of its
// own takes the given one, for example that of the task_complete line.
void CodexLoadState::flush_item_events(std::optional<std::int64_t> ts) {
  auto items = std::move(buffered_items);
  buffered_items.clear();
  for (auto& kept : items) {
    if (ts && !kept.ts) {
      kept.ts = ts;
    }
    emit_item_event_blocks(kept);
  }
}

// Shows a completed item as blocks of its own, for work that no open call accounts for. The item
// already holds its outcome, so call and result go out together and nothing is added to pending. A
// command, file change or MCP call whose status has no mapping counts as a success, and an item
// type without a branch here yields nothing.
void CodexLoadState::emit_item_event_blocks(const KeptItem& kept) {
  auto view = reparse(kept);
  if (!view->line) {
    return;
  }
  const auto& item = view->line->payload.item;
  const auto ts = kept.ts;
  const std::string id = opt_str(item.id);
  const auto status = codex_result_status(item.status);
  if (item.type == "CommandExecution") {
    const auto command = item_command_text(item);
    const auto output = opt_str(item.aggregated_output);
    auto call =
        make_call(id, "CommandExecution", command_execution_kind(item), one_line_title(command),
                  std::nullopt, output, ref_at(kept.src, "/payload/item/aggregated_output"));
    call.by_user = item.source && item.source->find("user") != std::string_view::npos;
    auto result = new_tool_result(id, status.value_or(ToolResultStatus::Success));
    result.preview = text_preview(output, 12, 1200);
    result.full = ref_at(kept.src, "/payload/item/aggregated_output");
    result.exit_code = clamp_exit(item.exit_code);
    result.duration_ms = item_duration_ms(item);
    push_assistant_blocks(ts, std::nullopt,
                          {std::move(call), finish_tool_block(std::move(result))});
  } else if (item.type == "FileChange") {
    auto diff = item.changes ? file_change_diff(*item.changes, kept.src) : DiffSummary{};
    std::vector<std::string> paths;
    // Starts from "there are files" because an empty list would otherwise pass as all added and
    // label the call Write instead of Edit.
    bool all_added = !diff.files.empty();
    for (const auto& f : diff.files) {
      paths.push_back(f.path);
      all_added = all_added && f.op == DiffOp::Add;
    }
    auto call = make_call(id, "FileChange", all_added ? ToolKind::Write : ToolKind::Edit,
                          files_title(paths), std::nullopt, "", std::nullopt);
    call.set_diff(std::move(diff));
    auto result = new_tool_result(id, status.value_or(ToolResultStatus::Success));
    push_assistant_blocks(ts, std::nullopt,
                          {std::move(call), finish_tool_block(std::move(result))});
  } else if (item.type == "McpToolCall") {
    const auto server = item.server ? std::string(*item.server) : std::string("mcp");
    const auto input = item.arguments ? json::dump_compact(*item.arguments) : std::string();
    auto call = make_call(id, opt_str(item.tool), ToolKind::Mcp,
                          format_dotted_title(server, opt_str(item.tool)), std::nullopt, input,
                          ref_at(kept.src, "/payload/item/arguments"));
    call.set_server(server);
    auto result = new_tool_result(id, status.value_or(ToolResultStatus::Success));
    if (item.result && item.result->content) {
      const auto& c = *item.result->content;
      result.preview = text_preview(join_content_texts(c, "\n"), 12, 1200);
      result.full = ref_at(kept.src, content_text_pointer(c, "/payload/item/result/content"));
      for (std::size_t i = 0; i < c.items.size(); ++i) {
        const auto& part = c.items[i];
        if (part.type && *part.type == "image" && part.data) {
          ImageRef img;
          img.source =
              InlineImage{ref_at(kept.src, fmt::format("/payload/item/result/content/{}/data", i))};
          img.media_type = part.mime_type ? std::string(*part.mime_type) : "image/png";
          // Base64 packs three bytes into four characters, so 4000 characters are reported as 3000
          // bytes without decoding them. Padding is not looked at, which can make the figure up to
          // two bytes too high, and the result is capped to fit 32 bits.
          img.size = static_cast<std::uint32_t>(
              std::min<std::uint64_t>(part.data->size() / 4 * 3, UINT32_MAX));
          result.images.push_back(std::move(img));
        }
      }
    }
    push_assistant_blocks(ts, std::nullopt,
                          {std::move(call), finish_tool_block(std::move(result))});
  } else if (item.type == "ImageView") {
    if (item.path) {
      std::string_view p = *item.path;
      if (p.starts_with("file://")) {
        p.remove_prefix(7);
      }
      push_assistant_blocks(ts, std::nullopt, {ImageBlock{image_ref_from_path(std::string(p))}});
    }
  } else if (item.type == "WebSearch" ||
             (item.type == "Extension" && item.kind && item.kind->starts_with("web."))) {
    auto title = web_search_title(item.action ? &*item.action : nullptr);
    if (title.empty()) {
      title = opt_str(item.query);
    }
    const auto input = item.action ? json::dump_compact(*item.action) : std::string();
    auto call = make_call(id, "web_search", ToolKind::Web, std::move(title), std::nullopt, input,
                          std::nullopt);
    auto result = new_tool_result(id, ToolResultStatus::Success);
    push_assistant_blocks(ts, std::nullopt,
                          {std::move(call), finish_tool_block(std::move(result))});
  }
}

// Completes a result that is already in the conversation when its execution item arrives after the
// output. The search starts at the newest message, and only gaps are filled: an exit code or
// duration read from the output stays. The status can change from success to another one but not
// the other way.
void CodexLoadState::update_tool_result_by_call_id(const std::string& call_id,
                                                   const RawItem& item) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    for (auto& b : m->blocks) {
      auto* r = std::get_if<ToolResultBlock>(&b);
      if (r == nullptr || r->call_id != call_id) {
        continue;
      }
      if (!r->exit_code) {
        r->exit_code = clamp_exit(item.exit_code);
      }
      if (!r->duration_ms) {
        r->duration_ms = item_duration_ms(item);
      }
      const auto s = codex_result_status(item.status);
      if (r->status == ToolResultStatus::Success && s && *s != ToolResultStatus::Success) {
        r->status = *s;
      }
      return;
    }
  }
}

// Decides where a finished item shows up. If an open call can account for it, the item is stored
// with that call, so it does not appear as a separate entry. Otherwise an execution whose id is
// already settled updates the existing result, an item without an id waits in the buffer, and one
// with an id is shown at once. Types not named here are dropped.
void CodexLoadState::handle_completed_item(const KeptItem& kept) {
  auto view = reparse(kept);
  if (!view->line) {
    return;
  }
  const auto& item = view->line->payload.item;
  // Newest pending call first.
  auto find_call = [&](auto&& pred) -> std::string* {
    for (auto it = pending_order.rbegin(); it != pending_order.rend(); ++it) {
      auto p = pending.find(*it);
      if (p != pending.end() && pred(p->second)) {
        return &*it;
      }
    }
    return nullptr;
  };
  std::string* paired = nullptr;
  if (item.type == "CommandExecution") {
    const auto command = item_command_text(item);
    paired = find_call([&](const PendingToolCall& c) {
      return std::any_of(c.commands.begin(), c.commands.end(),
                         [&](const std::string& x) { return commands_match(x, command); });
    });
  } else if (item.type == "FileChange") {
    // Paired by mode alone: the newest open patch call gets the change.
    paired = find_call([](const PendingToolCall& c) { return c.mode == Mode::Patch; });
  } else if (item.type == "McpToolCall" || item.type == "WebSearch" ||
             (item.type == "Extension" && item.kind && item.kind->starts_with("web."))) {
    // Code run by an exec call can use MCP tools and the web itself, so these items go to the
    // newest open exec call. attach_tool_result takes nothing from them; storing them there just
    // keeps them from being shown on their own.
    paired = find_call([](const PendingToolCall& c) { return c.mode == Mode::Exec; });
  } else if (item.type == "ImageView") {
    paired = find_call([](const PendingToolCall&) { return true; });
  } else {
    return;
  }
  if (paired != nullptr) {
    pending[*paired].items.push_back(kept);
    return;
  }
  // An item can come after the output of its call. By then the call has left pending, but its id
  // is still in finished.
  if (item.id && finished.contains(std::string(*item.id)) && item.type == "CommandExecution") {
    update_tool_result_by_call_id(std::string(*item.id), item);
  } else if (!item.id) {
    buffered_items.push_back(kept);
  } else {
    emit_item_event_blocks(kept);
  }
}

// Settles a call by folding its output and the items paired with it into one tool message. Values
// from the output come first and those of the items fill the gaps. An aborted call has no output
// and ends as interrupted. A call with neither output nor abort, as at the end of the log, gets no
// result and is merely noted as finished.
void CodexLoadState::attach_tool_result(const std::string& call_id, PendingToolCall call,
                                        std::optional<Output> output,
                                        std::optional<std::int64_t> ts,
                                        std::optional<std::string> output_id, bool aborted) {
  finished.insert(call_id);
  // Limited to patch calls, because the output of an ordinary command could begin with the same
  // words without meaning a failure.
  if (output && call.mode == Mode::Patch &&
      (output->body.starts_with("patch rejected") ||
       output->body.starts_with("apply_patch verification failed"))) {
    output->failed = true;
  }
  if (!output && !aborted) {
    return;
  }
  std::vector<MessageBlock> blocks;
  std::optional<std::int32_t> item_exit;
  std::optional<std::uint64_t> item_duration;
  std::optional<ToolResultStatus> item_status;
  std::vector<std::unique_ptr<ItemView>> executions;
  for (const auto& kept : call.items) {
    auto view = reparse(kept);
    if (!view->line) {
      continue;
    }
    const auto& item = view->line->payload.item;
    if (item.type == "FileChange" && item.changes) {
      // A diff already taken from the patch text stays; the item's changes serve only a call that
      // has none yet.
      if (auto* block = call_block(call.message_index, call_id); block && !block->diff()) {
        block->set_diff(file_change_diff(*item.changes, kept.src));
      }
    } else if (item.type == "CommandExecution") {
      executions.push_back(std::move(view));
    }
  }
  // One exec call can have several executions paired with it. Of three, the first two become
  // results of their own, and the third lends its exit code, duration and status to the final
  // result, which also carries the output. In other modes no separate results are made, and each
  // execution overwrites the values of the one before.
  for (std::size_t i = 0; i < executions.size(); ++i) {
    const auto& item = executions[i]->line->payload.item;
    if (call.mode == Mode::Exec && i + 1 < executions.size()) {
      auto r = new_tool_result(
          call_id, codex_result_status(item.status).value_or(ToolResultStatus::Success));
      r.preview = text_preview(opt_str(item.aggregated_output), 12, 1200);
      r.exit_code = clamp_exit(item.exit_code);
      r.duration_ms = item_duration_ms(item);
      blocks.push_back(finish_tool_block(std::move(r)));
      continue;
    }
    item_exit = clamp_exit(item.exit_code);
    item_duration = item_duration_ms(item);
    item_status = codex_result_status(item.status);
  }
  auto result = new_tool_result(call_id, ToolResultStatus::Success);
  if (output) {
    result.preview = text_preview(output->body, 12, 1200);
    result.full = output->full;
    result.exit_code = output->exit_code ? output->exit_code : item_exit;
    result.duration_ms = output->duration_ms ? output->duration_ms : item_duration;
    result.images = std::move(output->images);
    // Order of precedence: a failure flagged by the output, then a bad status from the item, then
    // a non-zero exit code. The exit code comes last so that an interrupted command stays
    // interrupted and is not turned into an error by its code.
    if (output->failed) {
      result.status = ToolResultStatus::Error;
    } else if (item_status && (*item_status == ToolResultStatus::Error ||
                               *item_status == ToolResultStatus::Interrupted)) {
      result.status = *item_status;
    } else if (result.exit_code && *result.exit_code != 0) {
      result.status = ToolResultStatus::Error;
    }
  } else {
    result.exit_code = item_exit;
    result.duration_ms = item_duration;
    result.status = ToolResultStatus::Interrupted;
  }
  blocks.push_back(finish_tool_block(std::move(result)));
  push_message("tool", ts, std::move(output_id), std::move(blocks), false);
}

// Title and detail of a function call by its kind; a missing title source gives the raw name.
std::pair<std::string, std::optional<std::string>> codex_call_title(const ToolClass& cls,
                                                                    const std::string& raw,
                                                                    const json::Value& input) {
  // input is a plain string if the arguments were not valid JSON, hence the test for an object
  // before each lookup. A blank value counts as missing, so first_of goes on to the next key.
  auto str = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = input.is_object() ? json::find_string(input, key) : nullptr;
    return v && !blank(*v) ? std::optional<std::string>(*v) : std::nullopt;
  };
  auto first_of = [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (auto k : keys) {
      if (auto v = str(k)) {
        return v;
      }
    }
    return std::nullopt;
  };
  auto or_raw = [&](std::optional<std::string> t) { return t ? one_line_title(*t) : raw; };
  switch (cls.kind) {
    case ToolKind::Web: {
      auto q = first_of({"query", "url", "q"});
      return {q ? join_paths_title({*q}) : raw, std::nullopt};
    }
    case ToolKind::Mcp:
      return {format_dotted_title(cls.server.value_or("mcp"), raw),
              first_string_field_title(input)};
    case ToolKind::Agent:
      return {or_raw(first_of({"task_name", "description", "agent_type", "target", "name"})),
              str("model")};
    case ToolKind::Ask: {
      std::optional<std::string> q;
      const auto* qs = input.is_object() ? json::find_member(input, "questions") : nullptr;
      if (qs && qs->is_array() && !qs->empty() && (*qs)[0].is_object()) {
        // Only the first question names the call, and within it the first of these keys that holds
        // a string decides, even if others follow.
        for (auto k : {"title", "question", "header"}) {
          if (const auto* v = json::find_string((*qs)[0], k)) {
            q = *v;
            break;
          }
        }
      }
      return {or_raw(q ? q : str("question")), std::nullopt};
    }
    case ToolKind::Todo: {
      const json::Value* list = input.is_object() ? json::find_member(input, "plan") : nullptr;
      if (list == nullptr || !list->is_array()) {
        list = input.is_object() ? json::find_member(input, "todos") : nullptr;
      }
      // Counts the entries whatever their state: a plan of three steps gives "3 项", and a missing
      // list gives "0 项".
      return {fmt::format("{} 项", list && list->is_array() ? list->size() : 0), std::nullopt};
    }
    case ToolKind::Read:
    case ToolKind::Edit:
    case ToolKind::Write: {
      auto path = first_of({"path", "file_path"});
      if (!path) {
        return {raw, std::nullopt};
      }
      if (cls.kind == ToolKind::Read) {
        // Needs no test for an object, because a path was found before this point and str finds
        // one only in an object.
        auto number = [&](std::string_view key) -> std::optional<std::uint64_t> {
          const auto* v = json::find_member(input, key);
          return v && v->is_number_unsigned() ? std::optional(v->get<std::uint64_t>())
                                              : std::nullopt;
        };
        return read_range_title(*path, number("offset"), number("limit"));
      }
      return {one_line_title(*path), std::nullopt};
    }
    default:
      return {raw, first_string_field_title(input)};
  }
}

// ---- user texts

enum class UserText { Drop, Injected, Normal };
struct Classified {
  UserText kind;
  std::string text;
};

// Recognises text wrapped in a single tag, such as "<note id=1>...</note>". The name runs over
// letters, digits, "-" and "_", has to be followed by ">" or white space, and the text must end
// with the closing tag of that same name. "<a> and <b>" therefore fails, because it does not end
// with "</a>".
bool closes_own_tag(std::string_view t) {
  if (t.size() < 2 || t[0] != '<') {
    return false;
  }
  std::size_t i = 1;
  while (i < t.size() &&
         (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '-' || t[i] == '_')) {
    ++i;
  }
  if (i == 1 || i == t.size()) {
    return false;
  }
  // The cast matters here and above: isspace and isalnum are undefined for a negative char, which
  // a byte of a UTF-8 character can be.
  if (t[i] != '>' && !std::isspace(static_cast<unsigned char>(t[i]))) {
    return false;
  }
  const auto name = t.substr(1, i - 1);
  return t.ends_with(fmt::format("</{}>", name));
}

// Separates what the user typed from text that the program put into the user role. The tests run
// on the trimmed text, but except for an extracted request the untrimmed one is returned. Markers
// around an image are dropped, since user_message handles the image as a part of its own. An IDE
// preamble is the mixed case: if a request can be extracted, only that counts as typed, otherwise
// the whole text is injected.
Classified classify_user_text(std::string_view text) {
  const auto t = trim_white_space(text);
  if (t.empty() || t == "</image>" ||
      (t.find('\n') == std::string_view::npos && t.starts_with("<image ") && t.ends_with(">"))) {
    return {UserText::Drop, {}};
  }
  for (std::string_view p : {"# AGENTS.md instructions", "<environment_context>",
                             "<user_instructions>", "<turn_aborted>"}) {
    if (t.starts_with(p)) {
      return {UserText::Injected, std::string(text)};
    }
  }
  if (closes_own_tag(t)) {
    return {UserText::Injected, std::string(text)};
  }
  if (t.size() > 27 && t.starts_with("# Context from my IDE setup:")) {
    if (auto request = extract_ide_request(t)) {
      return {UserText::Normal, std::move(*request)};
    }
    return {UserText::Injected, std::string(text)};
  }
  return {UserText::Normal, std::string(text)};
}

// ---- the pass

struct LoadPass {
  CodexLoadState s;
  LineArena arena;

  std::optional<std::int64_t> ts_of(const Text& t) { return parse_rfc3339_millis(t); }

  // One log line can give two messages: injected parts go first into a message flagged as such,
  // typed text and images into a second one with the same id and time. Typed texts are joined by
  // newlines until an image closes the block, so text, text, image, text becomes a text block, an
  // image and another text block.
  void user_message(const MessagePayload& m, const SrcLine& src, std::optional<std::int64_t> ts) {
    std::vector<MessageBlock> injected;
    std::vector<MessageBlock> normal;
    std::vector<std::string> texts;
    auto flush_texts = [&] {
      if (texts.empty()) {
        return;
      }
      std::string joined;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        joined += (i ? "\n" : "") + texts[i];
      }
      // Carries no reference, since text joined from several parts has no single place in the log.
      normal.push_back(text_block(joined, std::nullopt));
      texts.clear();
    };
    auto take_text = [&](std::string_view text, std::string pointer) {
      auto c = classify_user_text(text);
      if (c.kind == UserText::Injected) {
        injected.push_back(text_block(c.text, ref_at(src, std::move(pointer))));
      } else if (c.kind == UserText::Normal) {
        texts.push_back(std::move(c.text));
      }
    };
    if (m.content) {
      const auto& c = *m.content;
      if (c.form == ContentValue::Form::Text) {
        take_text(c.text, "/payload/content");
      } else {
        for (std::size_t i = 0; i < c.items.size(); ++i) {
          const auto& part = c.items[i];
          if (part.type && (*part.type == "image" || *part.type == "input_image") &&
              part.image_url) {
            if (auto img = image_ref_from_url(*part.image_url,
                                              fmt::format("/payload/content/{}/image_url", i),
                                              src.offset, src.len)) {
              flush_texts();
              normal.push_back(ImageBlock{std::move(*img)});
            }
            // Also reached if no image reference could be made, so that such a part is not read as
            // text afterwards.
            continue;
          }
          if (part.text) {
            take_text(*part.text, fmt::format("/payload/content/{}/text", i));
          }
        }
      }
    }
    flush_texts();
    const auto id = m.id ? std::optional<std::string>(std::string(*m.id)) : std::nullopt;
    if (!injected.empty()) {
      s.push_message("user", ts, id, std::move(injected), true);
    }
    if (!normal.empty()) {
      s.push_message("user", ts, id, std::move(normal), false);
    }
  }

  // If neither summary nor content has text, all that is known is that reasoning took place, which
  // a redacted block records. Several in a row would add nothing, so one is skipped if the last
  // block of the same turn's latest assistant message is already redacted.
  void reasoning(const ReasoningPayload& r, const SrcLine& src, std::optional<std::int64_t> ts) {
    const auto summary = r.summary ? join_content_texts(*r.summary, "\n\n") : std::string();
    const auto content = r.content ? join_content_texts(*r.content, "\n\n") : std::string();
    ThinkingBlock b;
    if (blank(summary) && blank(content)) {
      if (!s.messages.empty()) {
        const auto& last = s.messages.back();
        if (last.role == "assistant" && last.turn_id == s.current_turn && !last.blocks.empty()) {
          const auto* t = std::get_if<ThinkingBlock>(&last.blocks.back());
          if (t != nullptr && t->redacted) {
            return;
          }
        }
      }
      b.redacted = true;
    }
    // The content is shortened and gets a reference only if it was cut, while the summary further
    // down is kept whole.
    auto p = text_preview(content, kNoLineLimit, 400);
    b.text = std::move(p.text);
    if (p.truncated) {
      b.full = ref_at(src, r.content && r.content->form == ContentValue::Form::Items &&
                                   r.content->items.size() == 1
                               ? std::string("/payload/content/0/text")
                               : std::string("/payload/content"));
    }
    if (!blank(summary)) {
      b.summary = summary;
    }
    s.push_assistant_blocks(
        ts, r.id ? std::optional<std::string>(std::string(*r.id)) : std::nullopt, {std::move(b)});
  }

  // Reads a call with JSON arguments. Arguments that do not parse stay a plain string in input,
  // and the lookups by key made here then find nothing. The preview is made from the original args
  // text and not from the parsed value, so that it agrees with the string the reference points at.
  void function_call(const FunctionCallPayload& f, const SrcLine& src,
                     std::optional<std::int64_t> ts) {
    std::string raw = f.name ? std::string(*f.name) : "unknown";
    const std::string call_id = f.call_id ? std::string(*f.call_id) : opt_str(f.id);
    const std::string args = opt_str(f.arguments);
    json::Value input = args;
    if (auto parsed = json::parse(args)) {
      input = std::move(*parsed);
    }
    auto cls = classify_tool_kind(ToolVocabulary::Codex, raw,
                                  f.ns ? std::optional<std::string_view>(*f.ns) : std::nullopt);
    Mode mode = Mode::Plain;
    std::vector<std::string> commands;
    std::string title;
    std::optional<std::string> detail;
    // write_stdin is kept apart because its arguments hold characters and a session id instead of
    // a command, so there is nothing to classify or to pair with an execution.
    if (cls.kind == ToolKind::Shell && raw != "write_stdin") {
      const json::Value* cmd = input.is_object() ? json::find_member(input, "cmd") : nullptr;
      if (cmd == nullptr && input.is_object()) {
        cmd = json::find_member(input, "command");
      }
      const auto text = codex_command_text(cmd);
      title = text ? one_line_title(*text) : raw;
      if (text) {
        // The tool name says only that a shell was used, so the kind is decided again from the
        // command itself. The same text goes into commands, where handle_completed_item compares
        // it with the executions it sees.
        cls.kind = classify_shell_command(*text);
        commands.push_back(*text);
      }
      if (const auto* wd = input.is_object() ? json::find_string(input, "workdir") : nullptr;
          wd && !blank(*wd)) {
        detail = *wd;
      }
      mode = Mode::Shell;
    } else if (cls.kind == ToolKind::Shell) {
      const auto* chars = input.is_object() ? json::find_string(input, "chars") : nullptr;
      const auto* sid = input.is_object() ? json::find_member(input, "session_id") : nullptr;
      // Blank characters make no title, so the session id steps in: a session_id of 42 with empty
      // chars gives "session 42".
      title = chars && !blank(*chars) ? one_line_title(*chars)
              : sid && !sid->is_null()
                  ? fmt::format("session {}", sid->is_string() ? sid->get<std::string>()
                                                               : json::dump_compact(*sid))
                  : raw;
    } else {
      std::tie(title, detail) = codex_call_title(cls, raw, input);
      if (cls.kind == ToolKind::Mcp) {
        mode = Mode::Mcp;
      }
    }
    auto block = make_call(call_id, raw, cls.kind, std::move(title), std::move(detail), args,
                           ref_at(src, "/payload/arguments"));
    block.set_server(cls.server);
    s.register_tool_call(ts, f.id ? std::optional<std::string>(std::string(*f.id)) : std::nullopt,
                         call_id, std::move(block), mode, std::move(commands));
  }

  // Reads a call whose input is free text. For apply_patch that text is the patch, so files and
  // line counts are known before any output arrives. For exec it is code, which scan_exec_code
  // searches for commands and MCP tools. The commands it finds are kept together for pairing,
  // though only the first one supplies title and kind.
  void custom_call(const CustomCallPayload& f, const SrcLine& src, std::optional<std::int64_t> ts) {
    std::string raw = f.name ? std::string(*f.name) : "unknown";
    const std::string call_id = f.call_id ? std::string(*f.call_id) : opt_str(f.id);
    const std::string input = opt_str(f.input);
    Mode mode = Mode::Plain;
    ToolKind kind = ToolKind::Other;
    std::string title = one_line_title(raw);
    std::optional<std::string> detail;
    std::optional<std::string> server;
    std::optional<DiffSummary> diff;
    std::vector<std::string> commands;
    if (raw == "apply_patch") {
      auto d = apply_patch_summary(input);
      // A call written without its input has no full text to point at.
      if (f.input) {
        d.full = ref_at(src, "/payload/input");
      }
      std::vector<std::string> paths;
      bool all_added = !d.files.empty();
      for (const auto& file : d.files) {
        paths.push_back(file.path);
        all_added = all_added && file.op == DiffOp::Add;
      }
      kind = all_added ? ToolKind::Write : ToolKind::Edit;
      title = files_title(paths);
      diff = std::move(d);
      mode = Mode::Patch;
    } else if (raw == "exec") {
      auto calls = scan_exec_code(input);
      detail = calls.workdir;
      if (!calls.commands.empty()) {
        title = one_line_title(calls.commands.front());
        kind = classify_shell_command(calls.commands.front());
        // The ellipsis shows that further commands follow: "ls" and "pwd" give "ls…". A title that
        // was already cut short ends with one and gets no second.
        if (calls.commands.size() > 1 && !title.ends_with("…")) {
          title += "…";
        }
      } else if (calls.mcp_tool) {
        auto split = split_mcp_tool_name(*calls.mcp_tool);
        if (split) {
          title = format_dotted_title(split->first, split->second);
          server = split->first;
        } else {
          title = *calls.mcp_tool;
        }
        kind = ToolKind::Mcp;
      } else {
        title = "exec";
        kind = ToolKind::Shell;
      }
      commands = std::move(calls.commands);
      mode = Mode::Exec;
    } else {
      kind = classify_tool_kind(ToolVocabulary::Codex, raw).kind;
    }
    auto block = make_call(call_id, raw, kind, std::move(title), std::move(detail), input,
                           ref_at(src, "/payload/input"));
    block.set_server(std::move(server));
    block.set_diff(std::move(diff));
    s.register_tool_call(ts, f.id ? std::optional<std::string>(std::string(*f.id)) : std::nullopt,
                         call_id, std::move(block), mode, std::move(commands));
  }

  // The command sits inside the action object here. Without it the text is empty, and
  // commands_match then pairs the call only with an execution whose text is empty too.
  void local_shell(const ActionPayload& a, const SrcLine& src, std::optional<std::int64_t> ts) {
    const std::string call_id = a.call_id ? std::string(*a.call_id) : opt_str(a.id);
    const json::Value* action = a.action ? &*a.action : nullptr;
    const json::Value* cmd =
        action && action->is_object() ? json::find_member(*action, "command") : nullptr;
    const auto command = codex_command_text(cmd).value_or("");
    std::optional<std::string> detail;
    if (const auto* wd = action && action->is_object()
                             ? json::find_string(*action, "working_directory")
                             : nullptr;
        wd && !blank(*wd)) {
      detail = *wd;
    }
    const auto input = action ? json::dump_compact(*action) : std::string();
    auto block =
        make_call(call_id, "local_shell", classify_shell_command(command), one_line_title(command),
                  std::move(detail), input, ref_at(src, "/payload/action"));
    s.register_tool_call(ts, a.id ? std::optional<std::string>(std::string(*a.id)) : std::nullopt,
                         call_id, std::move(block), Mode::Shell, {command});
  }

  // Shown as finished at once: call and result go into the same message and nothing is left
  // pending. A record without an id takes that of the last completed WebSearch item, which is then
  // cleared so that the next record does not take it again. Failing that, the message count makes
  // one up, such as "ws_12" when 12 messages exist.
  void web_search(const ActionPayload& a, const SrcLine& src, std::optional<std::int64_t> ts) {
    std::string id;
    if (a.id) {
      id = std::string(*a.id);
    } else if (s.last_web_search_id) {
      id = std::move(*s.last_web_search_id);
      s.last_web_search_id.reset();
    } else {
      id = fmt::format("ws_{}", s.messages.size());
    }
    const json::Value* action = a.action ? &*a.action : nullptr;
    const auto input = action ? json::dump_compact(*action) : std::string();
    auto call = make_call(id, "web_search", ToolKind::Web, web_search_title(action), std::nullopt,
                          input, ref_at(src, "/payload/action"));
    const auto mapped = codex_result_status(a.status);
    // Only an error or an interruption is carried over; a missing status or any other one counts
    // as a success.
    const auto status = mapped == ToolResultStatus::Error         ? ToolResultStatus::Error
                        : mapped == ToolResultStatus::Interrupted ? ToolResultStatus::Interrupted
                                                                  : ToolResultStatus::Success;
    auto result = finish_tool_block(new_tool_result(id, status));
    s.push_assistant_blocks(ts,
                            a.id ? std::optional<std::string>(std::string(*a.id)) : std::nullopt,
                            {std::move(call), std::move(result)});
  }

  // Reduces the shapes an output can have to one Output and hands it to the waiting call. A single
  // text is either a JSON wrapper with metadata or text with a possible header; a list is read
  // part by part. If no call is pending under the id, for instance because it has had its output
  // before, the output becomes a tool message of its own.
  void output(const OutputPayload& o, const SrcLine& src, std::optional<std::int64_t> ts) {
    Output out;
    if (o.output && o.output->form == ContentValue::Form::Text) {
      const auto text = o.output->text;
      std::optional<Legacy> legacy;
      // The cheap test of the prefix spares ordinary outputs a JSON parse. If the parse fails in
      // spite of it, the text is read like any other.
      if (trim_white_space_start(text).starts_with(R"({"output")")) {
        legacy = parse_legacy_output(text, arena);
      }
      if (legacy) {
        out.body = std::string(legacy->output);
        if (legacy->metadata) {
          out.exit_code = legacy->metadata->exit_code;
          if (legacy->metadata->duration_seconds) {
            out.duration_ms = seconds_to_millis(*legacy->metadata->duration_seconds);
          }
        }
      } else {
        const auto h = parse_exec_output_header(text);
        out.body = std::string(h.body);
        out.exit_code = h.exit_code;
        out.duration_ms = h.duration_ms;
        out.failed = h.failed;
      }
      out.full = ref_at(src, "/payload/output");
    } else if (o.output) {
      std::size_t texts = 0;
      std::size_t text_index = 0;
      for (std::size_t i = 0; i < o.output->items.size(); ++i) {
        const auto& part = o.output->items[i];
        if (part.type && (*part.type == "image" || *part.type == "input_image") && part.image_url) {
          if (auto img = image_ref_from_url(*part.image_url,
                                            fmt::format("/payload/output/{}/image_url", i),
                                            src.offset, src.len)) {
            out.images.push_back(std::move(*img));
          }
          continue;
        }
        if (!part.text) {
          continue;
        }
        const auto h = parse_exec_output_header(*part.text);
        // With several parts the first exit code and the first duration found win, one failed part
        // marks the whole as failed, and the bodies are joined without a separator.
        if (!out.exit_code) {
          out.exit_code = h.exit_code;
        }
        if (!out.duration_ms) {
          out.duration_ms = h.duration_ms;
        }
        out.failed = out.failed || h.failed;
        out.body += h.body;
        ++texts;
        text_index = i;
      }
      // A single text part can be addressed directly; otherwise the pointer names the whole list.
      // The reference covers the header lines too, which the preview leaves out.
      out.full = ref_at(src, texts == 1 ? fmt::format("/payload/output/{}/text", text_index)
                                        : std::string("/payload/output"));
    }
    const std::string call_id = opt_str(o.call_id);
    const auto out_id = o.id ? std::optional<std::string>(std::string(*o.id)) : std::nullopt;
    if (auto it = s.pending.find(call_id); it != s.pending.end()) {
      auto call = std::move(it->second);
      s.pending.erase(it);
      // Removes each occurrence, so an id registered twice leaves no stale entry in the order.
      std::erase(s.pending_order, call_id);
      s.attach_tool_result(call_id, std::move(call), std::move(out), ts, out_id, false);
      return;
    }
    auto r = new_tool_result(call_id, out.failed || (out.exit_code && *out.exit_code != 0)
                                          ? ToolResultStatus::Error
                                          : ToolResultStatus::Success);
    r.preview = text_preview(out.body, 12, 1200);
    r.full = out.full;
    r.exit_code = out.exit_code;
    r.duration_ms = out.duration_ms;
    r.images = std::move(out.images);
    s.push_message("tool", ts, out_id, {finish_tool_block(std::move(r))}, false);
  }

  // The first line becomes the headline of the event and the rest a text block below it. The
  // author "worker" with the lines "Done" and "Tests pass" gives the event "worker: Done" and the
  // block "Tests pass". Without a newline nl is npos, so the headline takes the whole text and no
  // block is added.
  void agent_message(const AgentMessagePayload& a, std::optional<std::int64_t> ts) {
    const auto text = a.content ? join_content_texts(*a.content, "\n") : std::string();
    const auto nl = text.find('\n');
    const auto headline = std::string(trim_white_space(std::string_view(text).substr(0, nl)));
    const auto body = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    EventBlock e;
    e.kind = SessionEventKind::SubAgent;
    e.text = a.author && !a.author->empty() ? fmt::format("{}: {}", *a.author, headline) : headline;
    std::vector<MessageBlock> blocks{std::move(e)};
    if (!body.empty()) {
      blocks.push_back(text_block(body, std::nullopt));
    }
    s.push_message("system", ts,
                   a.id ? std::optional<std::string>(std::string(*a.id)) : std::nullopt,
                   std::move(blocks), false);
  }

  template <class P, class F>
  void with(std::string_view line, F&& f) {
    // A line that does not fit the payload type is passed over without an error, so one damaged
    // record does not end the load.
    if (auto l = parse_rollout_line<P>(line, arena)) {
      f(l->payload, ts_of(l->timestamp));
    }
  }

  // Dispatches the records that make up the conversation itself. User messages sort their own
  // parts; for other roles a message with blank text is dropped. A role other than user and
  // assistant ends as a system message marked as injected.
  void response_item(std::string_view type, std::string_view line, const SrcLine& src) {
    if (type == "message") {
      with<MessagePayload>(line, [&](const MessagePayload& m, auto ts) {
        const auto role = m.role.value_or("");
        if (role == "user") {
          user_message(m, src, ts);
          return;
        }
        const auto text = m.content ? join_content_texts(*m.content, "\n") : std::string();
        if (blank(text)) {
          return;
        }
        const auto pointer = m.content ? content_text_pointer(*m.content, "/payload/content")
                                       : std::string("/payload/content");
        if (role == "assistant") {
          const auto idx = s.push_assistant_blocks(
              ts, m.id ? std::optional<std::string>(std::string(*m.id)) : std::nullopt,
              {text_block(text, ref_at(src, pointer))});
          // The phase on the message itself comes first; finish() takes one from item_phases only
          // where this left stop_reason empty.
          if (m.phase) {
            auto& msg = s.messages[idx];
            if (!msg.meta) {
              msg.meta.emplace();
            }
            msg.meta->stop_reason = std::string(*m.phase);
          }
        } else {
          s.push_message("system", ts,
                         m.id ? std::optional<std::string>(std::string(*m.id)) : std::nullopt,
                         {text_block(text, ref_at(src, pointer))}, true);
        }
      });
    } else if (type == "reasoning") {
      with<ReasoningPayload>(line, [&](const auto& r, auto ts) { reasoning(r, src, ts); });
    } else if (type == "compaction") {
      with<SkippedPayload>(line, [&](const auto&, auto ts) { s.push_compaction_event(ts, {}); });
    } else if (type == "agent_message") {
      with<AgentMessagePayload>(line, [&](const auto& a, auto ts) { agent_message(a, ts); });
    } else if (type == "function_call") {
      with<FunctionCallPayload>(line, [&](const auto& f, auto ts) { function_call(f, src, ts); });
    } else if (type == "custom_tool_call") {
      with<CustomCallPayload>(line, [&](const auto& f, auto ts) { custom_call(f, src, ts); });
    } else if (type == "local_shell_call") {
      with<ActionPayload>(line, [&](const auto& a, auto ts) { local_shell(a, src, ts); });
    } else if (type == "web_search_call") {
      with<ActionPayload>(line, [&](const auto& a, auto ts) { web_search(a, src, ts); });
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      with<OutputPayload>(line, [&](const auto& o, auto ts) { output(o, src, ts); });
    }
  }

  // Adds the counters in the order in which finish() reads them back: input, cached input, cache
  // write, output, reasoning. Unsigned addition wraps around, so a sum smaller than the old value
  // means an overflow and is replaced by the maximum.
  void add_usage(const std::string& turn, const TokenUsage& u) {
    auto& c = s.turn_usage[turn];
    const std::array<std::uint64_t, 5> add{u.input_tokens, u.cached_input_tokens,
                                           u.cache_write_input_tokens, u.output_tokens,
                                           u.reasoning_output_tokens};
    for (std::size_t i = 0; i < 5; ++i) {
      c[i] = c[i] + add[i] < c[i] ? UINT64_MAX : c[i] + add[i];
    }
  }

  void event(std::string_view type, std::string_view line, const SrcLine& src) {
    if (type == "item_completed") {
      with<ItemCompletedPayload>(line, [&](const ItemCompletedPayload& p, auto ts) {
        const auto& item = p.item;
        // Adds no message: only the phase is remembered, under the id that finish() later looks up
        // among the assistant messages.
        if (item.type == "AgentMessage") {
          if (item.id && item.phase) {
            s.item_phases[std::string(*item.id)] = std::string(*item.phase);
          }
          return;
        }
        if (item.type == "ContextCompaction") {
          s.push_compaction_event(ts, {});
          return;
        }
        // Kept for a following web_search_call record that has no id of its own.
        if (item.type == "WebSearch" && item.id) {
          s.last_web_search_id = std::string(*item.id);
        }
        // The line is copied because the item may be parsed again long after the text passed in is
        // gone.
        s.handle_completed_item(KeptItem{std::string(line), src, ts});
      });
    } else if (type == "thread_goal_updated") {
      with<GoalUpdatedPayload>(line, [&](const GoalUpdatedPayload& g, auto ts) {
        if (!g.goal.objective || blank(*g.goal.objective)) {
          return;
        }
        std::pair<std::string, std::string> goal{std::string(*g.goal.objective),
                                                 opt_str(g.goal.status)};
        // The same goal can be reported again and again; only a change of the objective or the
        // status gives a new event.
        if (s.last_goal == goal) {
          return;
        }
        s.last_goal = goal;
        EventBlock e;
        e.kind = SessionEventKind::Goal;
        if (!goal.second.empty()) {
          e.text = goal.second;
        }
        s.push_message("system", ts, std::nullopt,
                       {std::move(e), text_block(goal.first, std::nullopt)}, false);
      });
    } else if (type == "task_started" || type == "task_complete" || type == "turn_aborted" ||
               type == "thread_settings_applied" || type == "token_count") {
      with<EventPayload>(line, [&](const EventPayload& e, auto ts) {
        if (type == "task_started") {
          if (e.turn_id) {
            s.begin_turn(std::string(*e.turn_id));
          }
        } else if (type == "task_complete") {
          s.flush_item_events(ts);
        } else if (type == "turn_aborted") {
          std::string reason = "interrupted";
          if (e.reason) {
            reason = e.reason->is_string() ? e.reason->template get<std::string>()
                                           : json::dump_compact(*e.reason);
          }
          s.abort_turn(ts, std::move(reason));
        } else if (type == "thread_settings_applied") {
          if (e.thread_settings && e.thread_settings->model) {
            s.note_thread_model(std::string(*e.thread_settings->model), ts);
          }
        } else if (!s.usage_records_seen && s.current_turn && e.info && e.info->last_token_usage) {
          add_usage(*s.current_turn, *e.info->last_token_usage);
        }
      });
    }
  }

  // Routes one record by its outer type and, for response items and events, by the type inside its
  // payload. quick_types reads both from the start of the line, and probe_rollout_line steps in
  // where that is not enough. The arena is emptied for each line, so anything a handler wants to
  // keep has to be copied into the state.
  void line(std::string_view text, const SrcLine& src) {
    arena.strings.clear();
    std::string envelope;
    std::string payload;
    if (!quick_types(text, envelope, payload)) {
      auto head = probe_rollout_line(text, arena);
      if (!head || !head->type) {
        return;
      }
      envelope = std::string(*head->type);
      payload = head->payload && head->payload->type ? std::string(*head->payload->type) : "";
    }
    if (envelope == "response_item") {
      response_item(payload, text, src);
    } else if (envelope == "event_msg") {
      event(payload, text, src);
    } else if (envelope == "turn_context") {
      with<TurnContextPayload>(text, [&](const TurnContextPayload& t, auto) {
        // begin_turn runs first so that the model is booked to the new turn. current_model is set
        // here without an event; only note_thread_model announces a change.
        if (t.turn_id) {
          s.begin_turn(std::string(*t.turn_id));
        }
        if (t.model) {
          if (s.current_turn) {
            s.turn_models[*s.current_turn] = std::string(*t.model);
          }
          s.current_model = std::string(*t.model);
        }
      });
    } else if (envelope == "compacted") {
      with<CompactedPayload>(text, [&](const CompactedPayload& c, auto ts) {
        if (c.message && !blank(*c.message)) {
          s.push_compaction_event(ts, event_block(SessionEventKind::Compaction, *c.message,
                                                  ref_at(src, "/payload/message")));
        } else {
          s.push_compaction_event(ts, std::nullopt);
        }
      });
    } else if (envelope == "token_usage_record") {
      with<UsageRecordPayload>(text, [&](const UsageRecordPayload& u, auto) {
        s.usage_records_seen = true;
        const auto turn =
            u.turn_id ? std::optional<std::string>(std::string(*u.turn_id)) : s.current_turn;
        if (turn && u.turn_token_usage) {
          // The record is taken as the total of the turn and not as an increment, so the counts
          // gathered so far, including those from token_count events, are cleared before it is
          // added.
          s.turn_usage[*turn] = {};
          add_usage(*turn, *u.turn_token_usage);
        }
      });
    }
  }

  // The two types from the first 512 bytes; false when the line needs the full probe.
  static bool quick_types(std::string_view text, std::string& envelope, std::string& payload) {
    auto head = text.substr(0, std::min<std::size_t>(text.size(), 512));
    // The cut at 512 bytes can fall inside a multi-byte character. Dropping bytes from the end
    // until the text is valid again removes the partial one.
    while (!head.empty() && !is_valid_utf8(head)) {
      head.remove_suffix(1);
    }
    const auto p = head.find("\"payload\":");
    if (p == std::string_view::npos) {
      return false;
    }
    // Only the part before the payload is searched, because a "type" inside the payload could
    // otherwise be taken for the outer one.
    const auto before = head.substr(0, p);
    const auto t = before.find("\"type\":\"");
    if (t == std::string_view::npos) {
      return false;
    }
    const auto t_end = before.find('"', t + 8);
    if (t_end == std::string_view::npos) {
      return false;
    }
    // The searched key with its opening quote is 8 bytes long. In a line starting with
    // {"type":"event_msg" it is found at 1, the name starts at 9 and the closing quote is at 18,
    // which leaves the 9 characters of the name.
    envelope = std::string(before.substr(t + 8, t_end - t - 8));
    auto rest = head.substr(p + 10);
    auto skip_ws = [&] {
      while (!rest.empty() &&
             (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\r')) {
        rest.remove_prefix(1);
      }
    };
    skip_ws();
    bool known = false;
    if (rest.starts_with('{')) {
      rest.remove_prefix(1);
      skip_ws();
      if (rest.starts_with("\"type\":\"")) {
        const auto end = rest.find('"', 8);
        if (end != std::string_view::npos) {
          payload = std::string(rest.substr(8, end - 8));
          known = true;
        }
      }
    }
    // Events and response items cannot be routed without the payload's type, so they need the full
    // probe if it is not the first key of the payload. Other lines are routed by their outer type
    // alone, and an empty payload type does no harm there.
    return known || (envelope != "event_msg" && envelope != "response_item");
  }

  // Closes the pass, and the order of its steps counts. Open calls are marked finished, then
  // buffered items and a waiting model change are written, since these can still add messages.
  // Only after that is it settled which assistant message is the last of its turn. The messages
  // are moved out at the end, so the pass is of no further use.
  std::vector<SessionMessage> finish() {
    auto order = std::move(s.pending_order);
    s.pending_order.clear();
    for (const auto& id : order) {
      auto it = s.pending.find(id);
      if (it == s.pending.end()) {
        continue;
      }
      auto call = std::move(it->second);
      s.pending.erase(it);
      s.attach_tool_result(id, std::move(call), std::nullopt, std::nullopt, std::nullopt, false);
    }
    s.flush_item_events(std::nullopt);
    s.flush_model_change();
    // A turn may appear in just one of the two maps, so their keys are merged first.
    std::set<std::string> turns;
    for (const auto& [t, _] : s.turn_models) {
      turns.insert(t);
    }
    for (const auto& [t, _] : s.turn_usage) {
      turns.insert(t);
    }
    for (const auto& turn : turns) {
      // Walking backwards and stopping at the first hit puts the figures on one message per turn;
      // repeating them on several would multiply the sum for anyone adding them up. A turn without
      // an assistant message has no place for them and is passed over.
      for (auto m = s.messages.rbegin(); m != s.messages.rend(); ++m) {
        if (m->role != "assistant" || m->turn_id != turn) {
          continue;
        }
        if (!m->meta) {
          m->meta.emplace();
        }
        if (auto model = s.turn_models.find(turn); model != s.turn_models.end()) {
          m->meta->model = model->second;
        }
        if (auto u = s.turn_usage.find(turn); u != s.turn_usage.end()) {
          const auto& c = u->second;
          m->meta->input_tokens = c[0];
          m->meta->output_tokens = c[3];
          // A zero for cache or reasoning tokens is stored as absent, while input and output are
          // stored even if they are zero.
          auto nz = [](std::uint64_t v) {
            return v ? std::optional<std::uint64_t>(v) : std::nullopt;
          };
          m->meta->cache_read_tokens = nz(c[1]);
          m->meta->cache_write_tokens = nz(c[2]);
          m->meta->reasoning_tokens = nz(c[4]);
        }
        break;
      }
    }
    // `content` stays empty: a message without blocks has none, and the content text of one
    // with blocks is never written; a tool result's preview copied into it again would hold
    // a third of a long session's memory.
    for (auto& m : s.messages) {
      if (m.role == "assistant" && m.id) {
        auto phase = s.item_phases.find(*m.id);
        if (phase != s.item_phases.end() && !(m.meta && m.meta->stop_reason)) {
          if (!m.meta) {
            m.meta.emplace();
          }
          m.meta->stop_reason = phase->second;
        }
      }
    }
    return std::move(s.messages);
  }
};

std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Rounds to the nearest millisecond: 0.0126 gives 13. The limits are tested before the cast,
// because casting NaN or a value out of range to an unsigned integer is undefined. As a double the
// upper limit is 2^64 exactly, so whatever lies below it fits.
std::uint64_t seconds_to_millis(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (std::isnan(ms) || ms <= 0) {
    return 0;
  }
  if (ms >= 18446744073709551615.0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(ms);
}

// Splits an output into header and body. The line "Output:" has to be among the first eight, and
// each line before it must have a known form. "Exit code: 1", "Wall time: 0.5 seconds", "Output:"
// and "hi" give exit code 1, 500 ms and the body "hi". In any other case the whole text comes back
// as the body without values, so ordinary output that merely begins alike is not cut.
ExecOutputHeader parse_exec_output_header(std::string_view text) {
  ExecOutputHeader h;
  ExecOutputHeader none;
  none.body = text;
  std::size_t pos = 0;
  for (int n = 0; n < 8 && pos <= text.size(); ++n) {
    const auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line == "Output:") {
      h.body = text.substr(next);
      return h;
    }
    if (nl == std::string_view::npos && next == text.size() && line.empty()) {
      return none;
    }
    if (line.starts_with("Chunk ID:") || line.starts_with("Original token count:") ||
        line.starts_with("Process running with session ID")) {
      // skipped
    } else if (line.starts_with("Wall time")) {
      auto rest = line.substr(9);
      if (rest.starts_with(':')) {
        rest.remove_prefix(1);
      }
      rest = trim_white_space(rest);
      if (!rest.ends_with("seconds")) {
        return none;
      }
      const auto number = trim_white_space(rest.substr(0, rest.size() - 7));
      char* end = nullptr;
      // strtod needs a terminated string, hence the copy, and stops at the first character it
      // cannot read, so the number counts only if it was used up. A malformed number costs just
      // the duration, whereas a line without "seconds" rejects the whole header.
      const std::string n(number);
      const double v = std::strtod(n.c_str(), &end);
      if (n.empty() || end != n.c_str() + n.size()) {
        h.duration_ms.reset();
      } else {
        h.duration_ms = seconds_to_millis(v);
      }
    } else if (line.starts_with("Process exited with code ") || line.starts_with("Exit code: ")) {
      // 11 and 25 are the lengths of the two prefixes. The rest has to be a number to its end:
      // "Exit code: 1" gives 1, while "Exit code: 1 x" gives no code, though the line still passes
      // as part of the header.
      const auto v = line.substr(line.starts_with("Exit code: ") ? 11 : 25);
      std::int32_t code = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
      h.exit_code = ec == std::errc{} && p == v.data() + v.size()
                        ? std::optional<std::int32_t>(code)
                        : std::nullopt;
    } else if (line.starts_with("Script ") && (line.find("fail") != std::string_view::npos ||
                                               line.find("error") != std::string_view::npos)) {
      h.failed = true;
    } else {
      return none;
    }
    if (nl == std::string_view::npos) {
      break;
    }
    pos = next;
  }
  return none;
}

// Counts the changes per file from the patch text alone. A file line opens an entry, and the "+"
// and "-" lines after it count for the entry opened last: "*** Update File: a.c", "-x", "+y", "+z"
// give 2 added and 1 removed. Lines ahead of the first file are ignored, and a patch that breaks
// off gives what was read so far.
DiffSummary apply_patch_summary(std::string_view patch) {
  DiffSummary d;
  std::size_t pos = 0;
  while (pos < patch.size()) {
    const auto nl = patch.find('\n', pos);
    auto line = patch.substr(pos, nl == std::string_view::npos ? patch.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? patch.size() : nl + 1;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    auto start = [&](std::string_view prefix, DiffOp op) {
      if (!line.starts_with(prefix)) {
        return false;
      }
      d.files.push_back(DiffEntry{std::string(trim_white_space(line.substr(prefix.size()))), op});
      return true;
    };
    if (line.starts_with("*** End Patch")) {
      break;
    }
    if (start("*** Add File: ", DiffOp::Add) || start("*** Update File: ", DiffOp::Update) ||
        start("*** Delete File: ", DiffOp::Delete)) {
      continue;
    }
    if (line.starts_with("*** Move to: ")) {
      // Belongs to the file entry opened just before, which turns into a rename listed under its
      // new path and goes on counting lines. Without such an entry there is nothing to rename.
      if (!d.files.empty()) {
        d.files.back().op = DiffOp::Rename;
        d.files.back().path = std::string(trim_white_space(line.substr(13)));
      }
      continue;
    }
    if (line.starts_with("***") || d.files.empty()) {
      continue;
    }
    auto& f = d.files.back();
    if (line.starts_with('+')) {
      ++f.added;
    } else if (line.starts_with('-') && f.op != DiffOp::Add) {
      ++f.removed;
    }
  }
  for (const auto& f : d.files) {
    d.added += f.added;
    d.removed += f.removed;
  }
  return d;
}

// Reads a log from start to end into messages. Both branches treat a line alike: the line end is
// stripped, an empty line is skipped, the rest goes to the pass together with its place. A failure
// to open or read returns an error and not the messages gathered so far.
Result<std::vector<SessionMessage>> load_codex_messages(const std::filesystem::path& path) {
  LoadPass pass;
  if (tools::codex::history::is_jsonl_zst_path(path)) {
    auto reader = tools::codex::history::RolloutReader::open(path);
    if (!reader) {
      return fail(AppError::message(
          fmt::format("Failed to open session file: {}", os_error_text(reader.error()))));
    }
    std::uint64_t offset = 0;
    while (auto l = (*reader)->next_line()) {
      // The added 1 stands for the newline, so the offsets run on through the decompressed text:
      // lines of 10 and 20 bytes get the offsets 0 and 11 and the lengths 11 and 21.
      const auto len = l->size() + 1;
      const SrcLine src{offset,
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(len, UINT32_MAX))};
      offset += len;
      std::string lossy;
      const auto text = utf8_lossy_view(strip_line_end(*l), lossy);
      if (!text.empty()) {
        pass.line(text, src);
      }
    }
    // next_line ends the loop at the end of the log and on a failure alike, so the error is
    // checked afterwards.
    if ((*reader)->error()) {
      return fail(AppError::message(
          fmt::format("Failed to read session file: {}", os_error_text((*reader)->error()))));
    }
    return pass.finish();
  }
  // Large enough that reads stay few; every byte of it is held while the messages are built.
  std::vector<char> buffer(1 << 16);
  std::ifstream in;
  // Set ahead of opening the file, because a buffer handed over later may be ignored. It is
  // declared before the stream and is therefore destroyed after it.
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  if (const auto ec = core::fs::open_regular_stream(path, in)) {
    return fail(AppError::message(fmt::format("Failed to open session file: {}", os_error_text(ec))));
  }
  // A message comes of a line (a user line may give two, many lines give none), so the line
  // count is a near bound on the messages: reserving it once spares the vector's doublings,
  // each of which holds the old and the new copy together at the peak of a long session. Slack
  // past the messages is never written, so it takes address space only; the count is one more
  // read of a file the page cache holds. A compressed rollout would be inflated twice for it,
  // so its messages grow as they come.
  {
    // Starts at 1 to cover a last line that has no newline.
    std::size_t lines = 1;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      lines +=
          static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + in.gcount(), '\n'));
    }
    // Reading to the end leaves the stream in a failed state, in which seekg does nothing, so the
    // flags are cleared before going back to the start for the real pass.
    in.clear();
    if (!in.seekg(0)) {
      return fail(AppError::message(
          fmt::format("Failed to read session file: {}",
                      os_error_text(std::error_code(errno, std::generic_category())))));
    }
    pass.s.messages.reserve(lines);
  }
  core::LineReader reader(in);
  for (;;) {
    auto l = reader.next_line();
    if (!l) {
      return fail(
          AppError::message(fmt::format("Failed to read session file: {}", l.error().display())));
    }
    // The outer result tells of a read failure, the empty inner value of the end of the file.
    if (!*l) {
      break;
    }
    std::string lossy;
    const auto text = utf8_lossy_view(strip_line_end((*l)->bytes), lossy);
    if (!text.empty()) {
      pass.line(text, SrcLine{(*l)->offset, (*l)->length});
    }
  }
  return pass.finish();
}

}  // namespace tallowby::session_manager::providers::codex
