/*
 * Turns the tool calls and tool results of an Antigravity transcript into message blocks.
 * agy_tool_call works out a call's id, name and arguments, queues it in AgyToolState::pending and
 * titles it through table_title; a name the table does not know goes to the shared generic
 * builder. agy_record_is_result only looks at the front of that queue, and agy_tool_result
 * receives the matched call as an argument, so taking it off the queue is up to the caller. Calls
 * and results both write sub-agent names into AgyToolState::labels. Blocks hold short previews,
 * with a reference back into the transcript line where the text was cut.
 */
#include "session_manager/providers/agy/tool_calls.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/tool_titles.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers::agy {

namespace {

using tools::antigravity::AgyTranscriptRecord;
using Keys = std::initializer_list<std::string_view>;

// Accepts a value that is not an object, because agy_tool_call leaves args null when a call has no
// "args" member and the title code passes it on unchecked.
std::optional<std::string> field(const json::Value& args, Keys keys) {
  if (!args.is_object()) {
    return std::nullopt;
  }
  return first_string_field_nonblank(args, KeyList(keys.begin(), keys.size()));
}
// Gives the text itself, not a one-line title, for counting lines. Null means there is no such
// text, and callers then leave out the diff instead of counting the text as empty.
const std::string* raw_field(const json::Value& args, Keys keys) {
  return args.is_object() ? first_string_field(args, KeyList(keys.begin(), keys.size())) : nullptr;
}
std::optional<std::uint64_t> unsigned_field(const json::Value& args, Keys keys) {
  return args.is_object() ? json_unsigned_field(args, KeyList(keys.begin(), keys.size()))
                          : std::nullopt;
}
std::string t_of(const std::optional<std::string>& s) { return s ? one_line_title(*s) : ""; }
std::optional<std::string> opt_t(const std::optional<std::string>& s) {
  return s ? std::optional<std::string>(one_line_title(*s)) : std::nullopt;
}

// The array behind a named initializer_list lives as long as the list, so these namespace-scope
// lists can be passed by value at any time after initialization.
const Keys kPath = {"AbsolutePath", "TargetFile", "File", "Path",
                        "file_path",    "filePath",   "path"};
const Keys kQuery = {"Query", "Pattern", "query", "pattern"};
const Keys kSearchFolder = {"SearchPath", "SearchDirectory", "DirectoryPath", "path",
                                "dir_path"};
const Keys kSubagentType = {"TypeName", "type_name"};
const Keys kSubagentConversation = {"ConversationId", "conversation_id"};

// The reference is the record's byte offset and length in the transcript plus a JSON pointer
// inside that record, so the pointer must start at the record's root.
ContentRef tool_calls_ref_at(const AgyTranscriptRecord& r, std::string pointer) {
  return JsonlRef{r.offset, r.len, std::move(pointer)};
}

bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) {
      return true;
    }
  }
  return false;
}

// Elements that are not strings are skipped, and a missing or non-array member gives an empty
// list, so callers need only test for empty.
std::vector<std::string> string_elements(const json::Value& args, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = args.is_object() ? json::find_member(args, key) : nullptr;
  if (v != nullptr && v->is_array()) {
    for (const auto& e : *v) {
      if (e.is_string()) {
        out.push_back(e.get<std::string>());
      }
    }
  }
  return out;
}

std::optional<std::string> line_range_detail(const json::Value& args) {
  const auto start = unsigned_field(args, {"StartLine", "start_line", "offset"});
  const auto end = unsigned_field(args, {"EndLine", "end_line"});
  if (start && end) {
    return fmt::format(":{}-{}", *start, *end);
  }
  if (start) {
    return fmt::format(":{}", *start);
  }
  if (end) {
    return fmt::format(":1-{}", *end);
  }
  if (auto node = field(args, {"NodePath"})) {
    return one_line_title(*node);
  }
  if (auto nodes = string_elements(args, "NodePaths"); !nodes.empty()) {
    return join_paths_title(nodes);
  }
  return std::nullopt;
}

// Adds in 64 bits so the carry is visible, then clamps: 4294967295 + 1 stays 4294967295 instead of
// wrapping to 0.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s);
}

// Counts added and removed lines either over the chunks of ReplacementChunks or, when that is not
// an array, from one old/new pair in args itself. Whatever cannot be counted completely gives no
// summary.
std::optional<DiffSummary> edit_stats(const json::Value& args, const std::string& path) {
  const Keys kOld = {"TargetContent", "Target", "old_string"};
  const Keys kNew = {"ReplacementContent", "Replacement", "new_string"};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> counts;
  const auto* chunks = args.is_object() ? json::find_member(args, "ReplacementChunks") : nullptr;
  if (chunks != nullptr && chunks->is_array()) {
    // An empty chunk list gives no summary instead of one that claims zero changes.
    if (chunks->empty()) {
      return std::nullopt;
    }
    std::pair<std::uint32_t, std::uint32_t> sum{0, 0};
    for (const auto& c : *chunks) {
      const auto* o = raw_field(c, kOld);
      const auto* n = raw_field(c, kNew);
      // One chunk without its old or new text drops the whole summary, since a sum over the other
      // chunks would understate the edit.
      if (o == nullptr || n == nullptr) {
        return std::nullopt;
      }
      const auto [a, r] = line_change_counts(*o, *n);
      sum = {sat_add(sum.first, a), sat_add(sum.second, r)};
    }
    counts = sum;
  } else {
    const auto* o = raw_field(args, kOld);
    const auto* n = raw_field(args, kNew);
    if (o == nullptr || n == nullptr) {
      return std::nullopt;
    }
    counts = line_change_counts(*o, *n);
  }
  // A summary belongs to a file, so counts without a path are discarded.
  if (path.empty()) {
    return std::nullopt;
  }
  return single_file_diff(path, DiffOp::Update, counts->first, counts->second);
}

// Kind, title, detail, server and diff of the names Antigravity's tools use; nothing for a
// name the table does not know.
struct Titled {
  ToolKind kind;
  std::string title;
  std::optional<std::string> detail;
  // Set only by the two branches that produce ToolKind::Mcp.
  std::optional<std::string> server;
  // Set only by the write and edit branches, and only when the path and the texts needed for
  // counting are present.
  std::optional<DiffSummary> diff;
};

// Tries exact names first and the "mcp_" prefix last. A known name with missing arguments still
// gets an entry: view_file without a path has an empty title, not nullopt, so it does not fall
// through to the generic builder.
std::optional<Titled> table_title(const std::string& name, const json::Value& args) {
  // Title and detail can be read from the same argument; this drops a detail that would only
  // repeat the title.
  auto drop_same = [](std::optional<std::string> d, const std::string& title) {
    return d && *d == title ? std::nullopt : d;
  };
  if (in(name, {"list_dir", "grep_search", "find_by_name"})) {
    // The query is the title and the folder the detail. Without a query, as when listing a
    // directory, the folder moves up to be the title.
    if (auto q = field(args, kQuery)) {
      return Titled{
          ToolKind::Search, one_line_title(*q), opt_t(field(args, kSearchFolder)), {}, {}};
    }
    return Titled{ToolKind::Search, t_of(field(args, kSearchFolder)), std::nullopt, {}, {}};
  }
  if (in(name, {"swarm", "read_board", "swarm_wait", "post_message"})) {
    auto action = field(args, {"action", "Action"});
    std::string title = action ? one_line_title(*action) : name;
    auto detail = opt_t(field(args, {"text", "message", "Message", "name", "target"}));
    if (!detail) {
      // The number is only a stand-by for calls that carry no text: since = 42 gives the detail
      // "since 42".
      if (auto since = unsigned_field(args, {"since"})) {
        detail = fmt::format("since {}", *since);
      }
    }
    return Titled{ToolKind::Agent, title, drop_same(detail, title), {}, {}};
  }
  if (in(name, {"view_file", "read_file", "view_code_item", "view_file_outline"})) {
    return Titled{ToolKind::Read, t_of(field(args, kPath)), line_range_detail(args), {}, {}};
  }
  if (in(name, {"write_file", "write_to_file"})) {
    Titled t{
        ToolKind::Write, t_of(field(args, kPath)), opt_t(field(args, {"Description"})), {}, {}};
    // Read again instead of reusing t.title, because the diff needs the path as given and the
    // title has been through one_line_title.
    const auto path = field(args, kPath).value_or("");
    const auto* content = raw_field(args, {"CodeContent", "Content", "content"});
    if (!path.empty() && content != nullptr) {
      // A non-empty path already proves that args is an object, so this lookup needs no check of
      // its own.
      const auto* append = json::find_member(args, "Append");
      const bool appends = append != nullptr && append->is_boolean() && append->get<bool>();
      // Only an Append that is the boolean true makes this an update; otherwise the file is shown
      // as added. The written lines all count as additions, and none as removed.
      t.diff = single_file_diff(path, appends ? DiffOp::Update : DiffOp::Add,
                                count_text_lines(*content), 0);
    }
    return t;
  }
  if (in(name, {"edit_file", "replace_file_content", "multi_replace_file_content"})) {
    return Titled{ToolKind::Edit,
                  t_of(field(args, kPath)),
                  opt_t(field(args, {"Instruction", "Description"})),
                  {},
                  edit_stats(args, field(args, kPath).value_or(""))};
  }
  if (in(name, {"search_web", "read_url_content"})) {
    return Titled{ToolKind::Web,
                  t_of(field(args, {"query", "Query", "Url", "url"})),
                  opt_t(field(args, {"domain", "Domain"})),
                  {},
                  {}};
  }
  if (in(name, {"webview_browser", "browser_subagent"})) {
    return Titled{
        ToolKind::Web,
        t_of(field(args, {"intention", "Intention", "Task", "task", "url", "Url", "script"})),
        opt_t(field(args, {"observation", "Observation", "RecordingName"})),
        {},
        {}};
  }
  if (in(name, {"run_command", "run_shell_command"})) {
    // The kind is chosen from the command text and not from the tool name, so a missing command is
    // classified as an empty string.
    const auto command = field(args, {"CommandLine", "command", "cmd"}).value_or("");
    return Titled{classify_shell_command(command),
                  one_line_title(command),
                  opt_t(field(args, {"toolSummary", "Cwd", "cwd", "description"})),
                  {},
                  {}};
  }
  if (in(name, {"manage_task", "command_status", "send_command_input"})) {
    auto title = t_of(field(args, {"CommandId", "TaskId", "Action", "action"}));
    // "Action" is among the keys of both title and detail. A call that carries nothing else would
    // show it twice, which drop_same prevents.
    return Titled{ToolKind::Shell,
                  title,
                  drop_same(opt_t(field(args, {"Input", "Status", "Action", "action"})), title),
                  {},
                  {}};
  }
  if (in(name, {"call_mcp_tool", "read_resource", "list_resources"})) {
    const auto server = field(args, {"ServerName", "server_name", "server"});
    // Calls that name no tool, such as list_resources, use their own name, so with a server the
    // title still has both halves.
    const auto tool = field(args, {"ToolName", "tool_name", "tool"}).value_or(name);
    Titled t{ToolKind::Mcp,
             server ? format_dotted_title(*server, tool) : one_line_title(tool),
             std::nullopt,
             server,
             {}};
    if (name == "call_mcp_tool") {
      const auto* a = args.is_object() ? json::find_member(args, "Arguments") : nullptr;
      // An object is summed up by a string field found in it; a string is used as the detail
      // itself. Arguments of another type leave the detail unset.
      if (a != nullptr && a->is_object()) {
        t.detail = first_string_field_title(*a);
      } else if (a != nullptr && a->is_string()) {
        t.detail = opt_t(field(args, {"Arguments"}));
      }
    } else {
      t.detail = opt_t(field(args, {"Uri", "uri"}));
    }
    return t;
  }
  if (in(name, {"ask_question", "ask_permission"})) {
    // Only the first entry of "questions" supplies the title; when it has no string there, the
    // flat argument names are tried.
    const auto* q = args.is_object() ? json_at_pointer(args, "/questions/0/question") : nullptr;
    std::string title = q != nullptr && q->is_string()
                            ? one_line_title(q->get<std::string>())
                            : t_of(field(args, {"Action", "question", "prompt"}));
    return Titled{ToolKind::Ask, title, opt_t(field(args, {"Target", "Reason"})), {}, {}};
  }
  if (name == "generate_image") {
    return Titled{
        ToolKind::Other, name, opt_t(field(args, {"ImageName", "toolSummary", "Prompt"})), {}, {}};
  }
  if (in(name, {"invoke_subagent", "define_subagent", "manage_subagents", "send_message"})) {
    return Titled{
        ToolKind::Agent,
        t_of(field(args, {"Role", "role", "Recipient", "recipient", "Action", "action", "Name",
                          "name", "Prompt", "prompt"})),
        opt_t(field(args, {"TypeName", "type_name", "Message", "message", "ConversationId",
                           "conversation_id", "Target", "Description"})),
        {},
        {}};
  }
  if (name == "search_marketplace") {
    auto queries = string_elements(args, "queries");
    return Titled{
        ToolKind::Search,
        queries.empty() ? t_of(field(args, {"query", "Query"})) : join_paths_title(queries),
        opt_t(field(args, {"kind", "Kind"})),
        {},
        {}};
  }
  // Takes the single-underscore form only. A name starting with "mcp__" falls out of the table and
  // is split by the generic builder, through split_mcp_tool_name.
  if (name.size() >= 4 && name.starts_with("mcp_") && !(name.size() > 4 && name[4] == '_')) {
    const std::string rest = name.substr(4);
    const auto us = rest.find('_');
    // Splits at the first underscore: "mcp_github_create_issue" gives server "github" and tool
    // "create_issue". With no second underscore, as in "mcp_github", the same word serves as both.
    const std::string server = us == std::string::npos ? rest : rest.substr(0, us);
    const std::string tool = us == std::string::npos ? rest : rest.substr(us + 1);
    auto detail = opt_t(field(args, {"toolSummary", "query", "chunk_id", "uri"}));
    if (!detail && args.is_object()) {
      detail = first_string_field_title(args);
    }
    return Titled{ToolKind::Mcp, format_dotted_title(server, tool), detail, server, {}};
  }
  return std::nullopt;
}

// Says whether a record type is the answer to a tool name. File edits share one type, and list_dir
// and the shell tools have types spelled differently from their names; the rest must match apart
// from case, as "grep_search" and "GREP_SEARCH" do.
bool fits(std::string_view name, std::string_view type) {
  if (name == "list_dir") {
    return type == "LIST_DIRECTORY";
  }
  if (in(name, {"edit_file", "write_file", "write_to_file", "replace_file_content",
                "multi_replace_file_content"})) {
    return type == "CODE_ACTION";
  }
  if (in(name, {"run_command", "run_shell_command"})) {
    return type == "RUN_COMMAND" || type == "RUN_SHELL_COMMAND";
  }
  return ascii_lower(name) == ascii_lower(type);
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  s = trim_white_space(s);
  // from_chars accepts a minus sign but not a plus sign, so the plus is removed first.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
  }
  std::int32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits: "12abc" stops early and 3000000000 is out of range,
  // and both give nullopt.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

// Each usable element gives at most one image. Elements that are not objects, that have a type
// other than an image type, or that carry no non-empty source string are skipped; a missing type
// is taken as image/png.
std::vector<ImageRef> agy_media_images(const AgyTranscriptRecord& record) {
  std::vector<ImageRef> out;
  const auto* media = json::find_member(record.value, "media");
  if (media == nullptr || !media->is_array()) {
    return out;
  }
  for (std::size_t i = 0; i < media->size(); ++i) {
    const auto& e = (*media)[i];
    if (!e.is_object()) {
      continue;
    }
    const auto type =
        field(e, {"mime_type", "mimeType", "media_type", "mediaType"}).value_or("image/png");
    if (!type.starts_with("image/")) {
      continue;
    }
    // The first non-empty key in this order wins, and the break below keeps an element with both
    // data and a path from appearing twice.
    for (const char* key : {"data", "inline_data", "uri", "path"}) {
      const auto* v = json::find_string(e, key);
      if (v == nullptr || v->empty()) {
        continue;
      }
      const std::string_view k(key);
      ImageRef img;
      img.media_type = type;
      img.alt = field(e, {"alt", "name", "filename"});
      // Embedded data stays in the transcript and is only pointed to, with i being the element's
      // index in the original array, skipped ones included. A "data:" address under "uri" or
      // "path" counts as embedded too.
      if (k == "data" || k == "inline_data" || v->starts_with("data:")) {
        img.source = InlineImage{tool_calls_ref_at(record, fmt::format("/media/{}/{}", i, k))};
        // Base64 holds 3 bytes in 4 characters, so 4000 characters are shown as 3000 bytes. The
        // limit is where that reaches the 32-bit maximum: 5726623060 / 4 * 3 = 4294967295. It is
        // an estimate, since padding is not subtracted.
        img.size =
            v->size() >= 5726623060ull ? UINT32_MAX : static_cast<std::uint32_t>(v->size() / 4 * 3);
      } else {
        img.source = LocalFileImage{*v};
      }
      out.push_back(std::move(img));
      break;
    }
  }
  return out;
}

// Must be called in transcript order, because results are matched against the front of the queue.
// index has to be the call's position in the record's "tool_calls" array, as both the fallback id
// and the reference are built from it.
MessageBlock agy_tool_call(const json::Value& call, std::size_t index,
                           const AgyTranscriptRecord& record, AgyToolState& state) {
  std::string id;
  if (const auto* v = json::find_string(call, "id"); v != nullptr && !v->empty()) {
    id = *v;
  } else {
    // Call 0 of step 7 becomes "step-7-call-0". The id is queued with the call, so the result
    // block gets the same one.
    id = fmt::format("step-{}-call-{}", record.step_index, index);
  }
  std::string name = "unknown";
  if (const auto* v = call.is_object() ? json::find_member(call, "name") : nullptr;
      v != nullptr && v->is_string()) {
    name = v->get<std::string>();
  } else if (const auto* f = json_at_pointer(call, "/function/name");
             f != nullptr && f->is_string()) {
    name = f->get<std::string>();
  }
  json::Value args;
  if (const auto* a = call.is_object() ? json::find_member(call, "args") : nullptr) {
    args = *a;
  }
  // Present for every invoke_subagent call, though possibly empty. An empty label tells
  // agy_tool_result to derive one from the conversation id.
  std::optional<std::string> label;
  if (name == "invoke_subagent") {
    const auto type = field(args, kSubagentType);
    auto t = type ? std::string(trim_white_space(*type)) : std::string();
    // The limit is 40 characters, converted to a byte offset so that a multi-byte character is not
    // cut in half.
    label = std::string(t.substr(0, byte_offset_of_char(t, 40)));
    // When the arguments already name the conversation, the label is stored now; otherwise
    // agy_tool_result finds the id in the result text.
    if (auto conv = field(args, kSubagentConversation); conv && !label->empty()) {
      state.labels[*conv] = *label;
    }
  }
  // Queued before the table lookup, so a call with an unknown name also waits for its result and
  // later results do not shift onto the wrong call.
  state.pending.push_back({id, name, label});
  auto ref = tool_calls_ref_at(record, fmt::format("/tool_calls/{}/args", index));
  auto titled = table_title(name, args);
  if (!titled) {
    return tool_call_block(ToolVocabulary::Generic, id, name, args, ref);
  }
  const auto preview = json_value_preview(args);
  ToolCallBlock b;
  b.id = id;
  b.raw_name = name;
  b.kind = titled->kind;
  b.title = std::move(titled->title);
  b.set_detail(std::move(titled->detail));
  b.set_server(std::move(titled->server));
  b.input_preview = preview.text;
  b.input_total_len = preview.total_len;
  // The reference to the full arguments is kept only when the preview does not already show them.
  if (preview.truncated) {
    b.set_input_full(ref);
  }
  b.set_diff(std::move(titled->diff));
  return b;
}

// Compares with the front call only, so results are expected in the order of the calls. A GENERIC
// record is accepted even when nothing is pending, which is why agy_tool_result takes an optional
// call.
bool agy_record_is_result(const json::Value& record, const AgyToolState& state) {
  const auto* type = json::find_string(record, "type");
  if (type != nullptr && *type == "GENERIC") {
    return true;
  }
  if (state.pending.empty() || type == nullptr) {
    return false;
  }
  const auto* source = json::find_member(record, "source");
  // An error counts as the answer if it comes from SYSTEM or has no readable source; one from
  // another named source goes on to the test below.
  if (*type == "ERROR_MESSAGE" &&
      (source == nullptr || !source->is_string() || source->get<std::string>() == "SYSTEM")) {
    return true;
  }
  return source != nullptr && source->is_string() && source->get<std::string>() == "MODEL" &&
         *type != "PLANNER_RESPONSE" && fits(state.pending.front().name, *type);
}

std::optional<std::int32_t> agy_output_exit_code(std::string_view output) {
  const auto lead = trim_white_space_start(output);
  // The header test ignores leading white space, but the scan below starts at the beginning of
  // output, so leading blank lines use up some of the 12.
  if (char_count(lead) <= 10 || !lead.starts_with("Created At:")) {
    return std::nullopt;
  }
  std::size_t pos = 0;
  for (int n = 0; n < 12 && pos <= output.size(); ++n) {
    const auto nl = output.find('\n', pos);
    const auto line = trim_white_space(
        output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // What follows is the command's own output, which could contain the same phrases, so the
    // search ends here.
    if (line == "Command Output:" || line == "Command output:" || line == "Output:") {
      return std::nullopt;
    }
    constexpr std::string_view kFailed = "The command failed with exit code:";
    constexpr std::string_view kExited = "Command exited with code ";
    if (line.starts_with(kFailed)) {
      return parse_i32(line.substr(kFailed.size()));
    }
    if (line.starts_with(kExited)) {
      auto rest = line.substr(kExited.size());
      // The sentence may end in a full stop: "Command exited with code 137." leaves "137." and
      // then 137. Without this, parse_i32 would reject the rest.
      while (!rest.empty() && rest.back() == '.') {
        rest.remove_suffix(1);
      }
      return parse_i32(rest);
    }
    if (line == "The command completed successfully.") {
      return 0;
    }
    if (nl == std::string_view::npos) {
      break;
    }
    pos = nl + 1;
  }
  return std::nullopt;
}

// Finds the text to show, learns a sub-agent's label, settles the exit code and only then the
// status, which depends on that code. pointer has to follow output through these steps, so that
// the full text opened later is the one previewed.
MessageBlock agy_tool_result(const AgyTranscriptRecord& record,
                             const std::optional<PendingToolCall>& call, AgyToolState& state) {
  const auto& r = record.value;
  // A result without a matched call gets an id from its step, such as "step-7-result".
  const std::string call_id = call ? call->id : fmt::format("step-{}-result", record.step_index);
  std::string content_text;
  std::string pointer = "/content";
  if (const auto* c = json::find_member(r, "content")) {
    if (c->is_string()) {
      content_text = c->get<std::string>();
    } else if (c->is_array()) {
      // Strings and the "text" of objects are joined with newlines and other elements are left
      // out. No single element holds the joined text, so the pointer stays on the whole array.
      std::string joined;
      bool first = true;
      for (const auto& e : *c) {
        const std::string* s = e.is_string()   ? &e.get_ref<const std::string&>()
                               : e.is_object() ? json::find_string(e, "text")
                                               : nullptr;
        if (s != nullptr) {
          joined += first ? *s : "\n" + *s;
          first = false;
        }
      }
      content_text = joined;
    } else if (c->is_object()) {
      if (const auto* t = json::find_string(*c, "text")) {
        content_text = *t;
        pointer = "/content/text";
      }
    }
  }
  std::string output = content_text;
  const auto* error = json::find_string(r, "error");
  // The error text replaces the content only when that is blank. Beside real content, an error
  // still makes the status Error below but is not shown.
  if (trim_white_space(content_text).empty()) {
    pointer = "/content";
    if (error != nullptr && !trim_white_space(*error).empty()) {
      output = *error;
      pointer = "/error";
    }
  }
  // Only invoke_subagent calls have a label, so text from other tools that contains this phrase
  // adds nothing to the map.
  if (call && call->label &&
      content_text.find("Created the following subagent:") != std::string::npos) {
    const auto key = content_text.find("\"conversationId\"");
    if (key != std::string::npos) {
      // 16 is the length of "conversationId" with its two quotes, so the search for the colon
      // starts right after the key.
      const auto colon = content_text.find(':', key + 16);
      if (colon != std::string::npos) {
        auto p = colon + 1;
        while (p < content_text.size() &&
               is_white_space(static_cast<unsigned char>(content_text[p]))) {
          ++p;
        }
        if (p < content_text.size() && content_text[p] == '"') {
          const auto end = content_text.find('"', p + 1);
          // An empty pair of quotes is rejected, so no label is stored under an empty id.
          if (end != std::string::npos && end > p + 1) {
            const auto id = content_text.substr(p + 1, end - p - 1);
            state.labels[id] =
                call->label->empty() ? tools::antigravity::subagent_label(id) : *call->label;
          }
        }
      }
    }
  }
  std::optional<std::int32_t> exit_code;
  if (call && (call->name == "run_command" || call->name == "run_shell_command")) {
    const auto* e = json::find_member(r, "exit_code");
    // Signed and unsigned integers are checked separately, each in its own type, so 4294967295 is
    // refused instead of turning into -1. A missing or unfit number falls back to the text of the
    // output.
    if (e != nullptr && e->is_number_integer() &&
        (e->is_number_unsigned()
             ? e->get<std::uint64_t>() <= INT32_MAX
             : e->get<std::int64_t>() >= INT32_MIN && e->get<std::int64_t>() <= INT32_MAX)) {
      exit_code = static_cast<std::int32_t>(e->get<std::int64_t>());
    } else {
      exit_code = agy_output_exit_code(output);
    }
  }
  ToolResultStatus status = ToolResultStatus::Unknown;
  const auto* type = json::find_string(r, "type");
  const auto* st = json::find_string(r, "status");
  const std::string status_text = st != nullptr ? *st : "";
  const bool has_error = error != nullptr && !error->empty();
  // Signs of an error are tested first and outrank the status word: a DONE record with a non-empty
  // "error" is an Error. So is DONE with a non-zero exit code. A missing or unlisted status stays
  // Unknown.
  if (type != nullptr && *type == "ERROR_MESSAGE") {
    status = ToolResultStatus::Error;
  } else if (status_text == "INVALID" || has_error || status_text == "ERROR") {
    status = ToolResultStatus::Error;
  } else if (status_text == "RUNNING") {
    status = ToolResultStatus::Pending;
  } else if (status_text == "DONE") {
    status = exit_code && *exit_code != 0 ? ToolResultStatus::Error : ToolResultStatus::Success;
  } else if (status_text == "CANCELED" || status_text == "CANCELLED" ||
             status_text == "INTERRUPTED") {
    status = ToolResultStatus::Interrupted;
  }
  auto block = tool_result_block(call_id, status, output, tool_calls_ref_at(record, pointer));
  // tool_result_block returns a ToolResultBlock inside the variant, so this get cannot throw; it
  // allows the exit code and images to be added in place.
  auto& b = std::get<ToolResultBlock>(block);
  b.exit_code = exit_code;
  b.set_images(agy_media_images(record));
  return block;
}

}  // namespace tallowby::session_manager::providers::agy
