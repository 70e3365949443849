/*
 * Builds the message blocks that the session readers share and sorts tool names into kinds. Text
 * is cut by text_preview, and most blocks keep a reference to the full text only when something
 * was cut. tool_call_block classifies the name first, because the title and the diff depend on the
 * kind. A result is built either directly from its output or through a ToolResultDraft that
 * finish_tool_block completes. Helpers decode JSON arguments, image addresses and quoted shell
 * text, and nothing is remembered between calls except constant name tables.
 */
#include "session_manager/providers/blocks.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace {

// Clamps instead of wrapping, so a count too large for 32 bits shows as the maximum and not as a
// small number.
std::uint32_t sat32(std::size_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

struct VocabRow {
  ToolKind kind;
  std::vector<std::string_view> names;
};

// The tables are built once, on first use, and returned by reference. Their string_views point at
// literals, so they stay valid. Generic has an empty table because classify_tool_kind judges it by
// words in the name.
const std::vector<VocabRow>& vocabulary_rows(ToolVocabulary v) {
  using K = ToolKind;
  static const std::vector<VocabRow> claude = {
      {K::Shell, {"Bash"}},
      {K::Read, {"Read"}},
      {K::Search, {"Grep", "Glob", "ToolSearch", "ListAgents"}},
      {K::Edit, {"Edit", "MultiEdit", "NotebookEdit"}},
      {K::Write, {"Write"}},
      {K::Web, {"WebFetch", "WebSearch"}},
      {K::Agent, {"Task", "Agent", "TaskStop", "SendMessage"}},
      {K::Ask, {"AskUserQuestion"}},
      {K::Todo, {"TodoWrite"}}};
  static const std::vector<VocabRow> codex = {
      {K::Shell,
       {"exec", "shell", "local_shell", "write_stdin", "exec_command", "CommandExecution"}},
      {K::Read, {"read_file"}},
      {K::Edit, {"apply_patch", "FileChange"}},
      {K::Write, {"write_file"}},
      {K::Web, {"open_page", "WebSearch", "web_search", "web_search_call"}},
      {K::Agent,
       {"spawn_agent", "send_message", "agent_message", "create_thread", "SubAgentActivity"}},
      {K::Ask, {"request_user_input_async"}},
      {K::Todo, {"update_plan"}},
      {K::Mcp, {"McpToolCall"}}};
  static const std::vector<VocabRow> gemini = {
      {K::Shell, {"run_shell_command"}},
      {K::Read, {"read_file", "read_many_files"}},
      {K::Search, {"glob", "grep_search", "list_directory", "search_file_content"}},
      {K::Edit, {"edit", "replace"}},
      {K::Write, {"write_file"}},
      {K::Web, {"web_fetch", "google_web_search"}},
      {K::Ask, {"ask_user"}},
      {K::Todo, {"write_todos"}}};
  static const std::vector<VocabRow> opencode = {
      {K::Shell, {"bash"}},
      {K::Read, {"read"}},
      {K::Search, {"grep", "glob", "list", "codesearch", "ast_grep_search"}},
      {K::Edit, {"edit", "patch"}},
      {K::Write, {"write"}},
      {K::Web, {"webfetch", "websearch"}},
      {K::Agent, {"task", "background_output", "background_cancel"}},
      {K::Ask, {"question"}},
      {K::Todo, {"todoread", "todowrite"}},
      {K::Other, {"invalid"}}};
  static const std::vector<VocabRow> pi = {{K::Shell, {"bash", "bashExecution"}},
                                           {K::Read, {"read"}},
                                           {K::Search, {"ls", "grep", "find"}},
                                           {K::Edit, {"edit"}},
                                           {K::Write, {"write"}},
                                           {K::Web, {"fetch"}}};
  static const std::vector<VocabRow> none;
  switch (v) {
    case ToolVocabulary::Claude:
      return claude;
    case ToolVocabulary::Codex:
      return codex;
    case ToolVocabulary::Gemini:
      return gemini;
    case ToolVocabulary::OpenCode:
      return opencode;
    case ToolVocabulary::Pi:
      return pi;
    case ToolVocabulary::Generic:
      return none;
  }
  return none;
}

// The order decides names that fit several tests: "web_search" is Web and not Search, and
// "read_terminal" is Shell and not Read. "web", "read" and "write" must start the name, while the
// other words may stand anywhere in it.
ToolKind generic_kind(std::string_view raw) {
  const std::string n = ascii_lower(raw);
  auto has = [&](std::string_view s) { return n.find(s) != std::string::npos; };
  if (n.starts_with("web")) {
    return ToolKind::Web;
  }
  if (has("shell") || has("bash") || has("exec") || has("terminal")) {
    return ToolKind::Shell;
  }
  if (n.starts_with("read")) {
    return ToolKind::Read;
  }
  if (has("grep") || has("glob") || has("search")) {
    return ToolKind::Search;
  }
  if (has("edit") || has("patch")) {
    return ToolKind::Edit;
  }
  if (n.starts_with("write")) {
    return ToolKind::Write;
  }
  return ToolKind::Other;
}

}  // namespace

// Applies the line limit first and then the character limit to what is left. The totals describe
// the whole text, so a reader can be told how much is hidden. Characters are counted and not
// bytes.
TextPreview text_preview(std::string_view text, std::size_t max_lines, std::size_t max_chars) {
  TextPreview p;
  p.total_len = sat32(char_count(text));
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a newline still counts: "a\nb" has one newline but two lines, as has
  // "a\nb\n". Empty text has none.
  if (!text.empty() && text.back() != '\n') {
    ++lines;
  }
  p.line_count = sat32(lines);
  std::size_t cut = text.size();
  // Needs its own case, because seen is at least 1 when compared below and would never equal 0.
  if (max_lines == 0) {
    cut = 0;
  } else {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Cuts before the newline that ends the last permitted line: with a limit of 2, "a\nb\nc" is
      // cut at byte 3 and keeps "a\nb".
      if (text[i] == '\n' && ++seen == max_lines) {
        cut = i;
        break;
      }
    }
  }
  const auto head = text.substr(0, cut);
  if (char_count(head) > max_chars) {
    cut = byte_offset_of_char(head, max_chars);
  }
  auto kept = text.substr(0, cut);
  while (!kept.empty() && (kept.back() == '\r' || kept.back() == '\n')) {
    kept.remove_suffix(1);
  }
  p.text = std::string(kept);
  const auto rest = text.substr(cut);
  // Left-over line ends do not count as hidden text. With a limit of 2 lines, "a\nb\n" leaves only
  // "\n" and is not truncated, while "a\nb\nc" is.
  p.truncated = rest.find_first_not_of("\r\n") != std::string_view::npos;
  return p;
}

// "mcp__github__create_issue" gives "github" and "create_issue". The split is at the first double
// underscore after the prefix, so further ones stay in the tool name.
std::optional<std::pair<std::string, std::string>> split_mcp_tool_name(std::string_view name) {
  if (name.size() < 5 || !name.starts_with("mcp__")) {
    return std::nullopt;
  }
  const auto rest = name.substr(5);
  const auto sep = rest.find("__");
  // Rejects a name with no separator, with an empty server, or with nothing after the separator.
  if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) {
    return std::nullopt;
  }
  return std::pair{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
}

// Goes from the clearest sign to the weakest: an MCP namespace, an MCP name, the exact names of
// the vocabulary, and last the name patterns of single vocabularies. A name that meets none of
// them is Other.
ToolClass classify_tool_kind(ToolVocabulary vocabulary, std::string_view raw,
                             std::optional<std::string_view> ns) {
  if (ns && ns->size() >= 5 && ns->starts_with("mcp__")) {
    auto server = ns->substr(5);
    // A namespace may end in its separator: "mcp__files__" gives the server "files".
    while (!server.empty() && server.back() == '_') {
      server.remove_suffix(1);
    }
    return {ToolKind::Mcp, std::string(server)};
  }
  if (auto split = split_mcp_tool_name(raw)) {
    return {ToolKind::Mcp, std::move(split->first)};
  }
  if (vocabulary == ToolVocabulary::Generic) {
    return {generic_kind(raw), std::nullopt};
  }
  // Has to come before the patterns below. OpenCode's own "ast_grep_search" contains an underscore
  // and would otherwise be taken for a tool of an MCP server called "ast".
  for (const auto& row : vocabulary_rows(vocabulary)) {
    if (std::find(row.names.begin(), row.names.end(), raw) != row.names.end()) {
      return {row.kind, std::nullopt};
    }
  }
  switch (vocabulary) {
    case ToolVocabulary::Codex:
      if (raw.size() >= 4 && raw.starts_with("web.")) {
        return {ToolKind::Web, std::nullopt};
      }
      break;
    case ToolVocabulary::Gemini:
      if (auto slash = raw.find('/'); slash != std::string_view::npos) {
        return {ToolKind::Mcp, std::string(raw.substr(0, slash))};
      }
      break;
    case ToolVocabulary::OpenCode:
      // In this vocabulary an unlisted name with an underscore is read as server and tool, so
      // "github_create_issue" belongs to the server "github".
      if (auto us = raw.find('_'); us != std::string_view::npos) {
        return {ToolKind::Mcp, std::string(raw.substr(0, us))};
      }
      break;
    default:
      break;
  }
  return {ToolKind::Other, std::nullopt};
}

// Unpacks arguments that arrive as JSON text inside a string. Only an object or array replaces the
// original; a string such as "42" stays a string, as does text that does not parse.
json::Value parse_json_arguments(const json::Value& v) {
  if (v.is_string()) {
    auto parsed = json::parse(v.get_ref<const std::string&>());
    if (parsed && (parsed->is_object() || parsed->is_array())) {
      return std::move(*parsed);
    }
  }
  return v;
}

MessageBlock text_block(std::string_view text, std::optional<ContentRef> ref) {
  if (text.empty()) {
    return TextBlock{};
  }
  // Unlike the other builders here, this one passes the reference on whether or not the text was
  // cut; only empty text loses it.
  return TextBlock{text_preview(text, 12, 1200).text, std::move(ref)};
}

MessageBlock thinking_block(std::string_view text, std::optional<ContentRef> ref,
                            std::optional<std::string> summary,
                            std::optional<std::uint64_t> duration_ms) {
  auto body = text;
  // Trailing white space is removed first, since trailing spaces beyond the limit would otherwise
  // mark the text as truncated.
  while (!body.empty() && white_space_len_back(body) > 0) {
    body.remove_suffix(white_space_len_back(body));
  }
  auto p = text_preview(body, kNoLineLimit, 400);
  ThinkingBlock b;
  b.text = std::move(p.text);
  // Thinking that is blank is marked as redacted, so the block still shows that there was some.
  b.redacted = trim_white_space(text).empty();
  b.summary = std::move(summary);
  b.duration_ms = duration_ms;
  if (p.truncated) {
    b.full = std::move(ref);
  }
  return b;
}

MessageBlock tool_call_block(ToolVocabulary vocabulary, std::string id, std::string raw_name,
                             const json::Value& input, std::optional<ContentRef> ref) {
  auto cls = classify_tool_kind(vocabulary, raw_name);
  ToolCallBlock b;
  // Must run before raw_name and cls.server are moved into the block below, as it reads both.
  auto [title, detail] = tool_title_and_detail(cls.kind, raw_name, cls.server, input);
  auto p = json_value_preview(input);
  b.id = std::move(id);
  b.raw_name = std::move(raw_name);
  b.kind = cls.kind;
  b.set_server(std::move(cls.server));
  b.title = std::move(title);
  b.set_detail(std::move(detail));
  b.input_preview = std::move(p.text);
  b.input_total_len = p.total_len;
  if (p.truncated) {
    b.set_input_full(std::move(ref));
  }
  b.set_diff(edit_diff_stats(b.kind, input));
  return b;
}

MessageBlock tool_result_block(std::string call_id, ToolResultStatus status,
                               std::string_view output, std::optional<ContentRef> ref) {
  auto p = text_preview(output, 12, 1200);
  ToolResultBlock b;
  b.call_id = std::move(call_id);
  b.status = status;
  b.preview = std::move(p.text);
  b.total_len = p.total_len;
  b.line_count = p.line_count;
  b.truncated = p.truncated;
  if (p.truncated) {
    b.full = std::move(ref);
  }
  return b;
}

// A cut text shows that it was cut in one of two ways: through the reference to the full text or,
// when there is none, through an ellipsis added to the preview.
MessageBlock event_block(SessionEventKind kind, std::string_view text,
                         std::optional<ContentRef> ref) {
  auto p = text_preview(trim_white_space(text), kNoLineLimit, 400);
  EventBlock b;
  b.kind = kind;
  if (p.truncated) {
    if (ref) {
      b.full = std::move(ref);
    } else {
      p.text += "…";
    }
  }
  b.text = std::move(p.text);
  return b;
}

// Reads both call shapes, with the name and arguments inside "function" or directly on the call.
// Besides the arguments it fills in the name, the id (empty when missing) and the suffix, a JSON
// pointer that is relative to the array of calls.
json::Value openai_call_input(const json::Value& call, std::size_t index, std::string& suffix,
                              std::string& raw_name, std::string& id) {
  const json::Value empty;
  const auto* fn = call.is_object() ? json::find_member(call, "function") : nullptr;
  const auto* fn_name = fn && fn->is_object() ? json::find_member(*fn, "name") : nullptr;
  if (fn_name != nullptr) {
    raw_name = fn_name->is_string() ? fn_name->get<std::string>() : "unknown";
  } else {
    const auto* n = call.is_object() ? json::find_string(call, "name") : nullptr;
    raw_name = n ? *n : "unknown";
  }
  const auto* cid = call.is_object() ? json::find_string(call, "id") : nullptr;
  id = cid ? *cid : "";
  const auto* fn_args = fn && fn->is_object() ? json::find_member(*fn, "arguments") : nullptr;
  // Chosen separately from the name, so a "function" without arguments still falls back to the
  // flat member. For index 2 the suffix is "/2/function/arguments" here and "/2/arguments" below,
  // matching the place the value was read from.
  if (fn_args != nullptr) {
    suffix = fmt::format("/{}/function/arguments", index);
    return parse_json_arguments(*fn_args);
  }
  suffix = fmt::format("/{}/arguments", index);
  const auto* args = call.is_object() ? json::find_member(call, "arguments") : nullptr;
  return parse_json_arguments(args ? *args : empty);
}

// Starts with an empty, untruncated preview. Unless the preview is replaced by a cut one,
// finish_tool_block drops any full reference set on the draft.
ToolResultDraft new_tool_result(std::string call_id, ToolResultStatus status) {
  ToolResultDraft d;
  d.call_id = std::move(call_id);
  d.preview = text_preview("", 12, 1200);
  d.status = status;
  return d;
}

// Copies the prepared output, which stays usable afterwards. Images are not part of it and have to
// be set on the draft separately.
ToolResultDraft tool_result_from_output(const PreparedToolOutput& output, std::string call_id) {
  ToolResultDraft d;
  d.call_id = std::move(call_id);
  d.preview = output.preview;
  d.full = output.full;
  d.exit_code = output.exit_code;
  d.status = output.status;
  d.duration_ms = output.duration_ms;
  return d;
}

MessageBlock finish_tool_block(ToolResultDraft draft) {
  ToolResultBlock b;
  b.call_id = std::move(draft.call_id);
  b.status = draft.status;
  b.preview = std::move(draft.preview.text);
  b.total_len = draft.preview.total_len;
  b.line_count = draft.preview.line_count;
  b.truncated = draft.preview.truncated;
  b.set_images(std::move(draft.images));
  b.exit_code = draft.exit_code;
  b.duration_ms = draft.duration_ms;
  // The reference is passed on only for a cut preview, the same rule that tool_result_block
  // follows.
  if (draft.preview.truncated) {
    b.full = std::move(draft.full);
  }
  return b;
}

std::optional<ToolKind> codex_command_action_kind(std::string_view action) {
  if (action == "read") {
    return ToolKind::Read;
  }
  if (action == "list_files" || action == "search" || action == "list") {
    return ToolKind::Search;
  }
  return std::nullopt;
}

// Judges the type by the extension alone, ignoring case, and treats an unknown or missing one as
// PNG. The file's content is not read.
ImageRef image_ref_from_path(const std::string& path) {
  const auto ext = ascii_lower(std::filesystem::path(path).extension().string());
  std::string media = "image/png";
  if (ext == ".jpeg" || ext == ".jpg") {
    media = "image/jpeg";
  } else if (ext == ".webp") {
    media = "image/webp";
  } else if (ext == ".gif") {
    media = "image/gif";
  } else if (ext == ".bmp") {
    media = "image/bmp";
  } else if (ext == ".svg") {
    media = "image/svg+xml";
  }
  std::error_code ec;
  // The error_code overload does not throw for a file that cannot be measured, so an image that
  // has since been deleted is still listed, with size 0.
  const auto size = std::filesystem::file_size(path, ec);
  ImageRef r;
  r.source = LocalFileImage{path};
  r.media_type = std::move(media);
  r.size = ec ? 0 : sat32(size);
  return r;
}

// Handles embedded data, file addresses and absolute paths; anything else, such as a web address,
// gives nullopt. The pointer and line position matter only for embedded data, which is referred to
// and not copied.
std::optional<ImageRef> image_ref_from_url(std::string_view url, std::string pointer,
                                           std::uint64_t line_offset, std::uint32_t line_len) {
  if (url.empty()) {
    return std::nullopt;
  }
  if (url.size() > 4 && url.starts_with("data:")) {
    const auto comma = url.find(',', 5);
    if (comma == std::string_view::npos) {
      return std::nullopt;
    }
    const auto header = url.substr(5, comma - 5);
    // "data:image/jpeg;base64,AAAA" has the header "image/jpeg;base64", of which the part before
    // the semicolon is the type. The 4 characters after the comma count as 4 / 4 * 3 = 3 bytes.
    const auto media = header.substr(0, header.find(';'));
    const std::uint64_t size = char_count(url.substr(comma + 1)) / 4 * 3;
    ImageRef r;
    r.source = InlineImage{JsonlRef{line_offset, line_len, std::move(pointer)}};
    r.media_type = media.empty() ? "image/png" : std::string(media);
    r.size = size > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(size);
    return r;
  }
  if (url.size() > 6 && url.starts_with("file://")) {
    return image_ref_from_path(std::string(url.substr(7)));
  }
  if (url.starts_with('/')) {
    return image_ref_from_path(std::string(url));
  }
  return std::nullopt;
}

// Tries three readings in turn: the text as a JSON string, the same with \' turned into a plain
// apostrophe, and finally the text with its outer quotes removed.
std::string unquote_shell_text(std::string_view text) {
  if (auto v = json::parse(text); v && v->is_string()) {
    return v->get<std::string>();
  }
  std::string relaxed;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // JSON has no \' escape, so "it\'s" fails the first parse; as "it's" it passes the second.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\'') {
      relaxed += '\'';
      ++i;
    } else {
      relaxed += text[i];
    }
  }
  if (auto v = json::parse(relaxed); v && v->is_string()) {
    return v->get<std::string>();
  }
  // Works on the original text and not on relaxed, so backslashes stay as they were. Repeated
  // quotes at either end are all removed.
  while (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '"') {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Always returns a refusal; only the reason differs, and a blank command is reported before the
// platform.
std::string terminal_resume_refusal(std::string_view command) {
  return trim_white_space(command).empty() ? "Resume command is empty"
                                           : "Terminal resume is only supported on macOS";
}

// Ids made only of letters, digits, dots, underscores and hyphens are left bare, and others are
// quoted. An empty id is quoted too, because an empty word would vanish from the command line.
std::string resume_id_argument(std::string_view id) {
  const bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // have beyond ASCII.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
  return plain ? std::string(id) : shell_single_quote(id);
}


}  // namespace tallowby::session_manager::providers
