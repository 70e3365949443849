// Gemini CLI chats for the session browser: listing, the transcript and deletion.
#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json_members.hpp"
#include "core/session_text.hpp"
#include "core/unicode.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/gemini.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

namespace {

// Returns the prompt untrimmed, passing over commands and injected context until a real prompt
// turns up.
std::optional<std::string> first_user_prompt(const json::Value& doc) {
  const auto* messages = json::find_array(doc, "messages");
  if (messages == nullptr) {
    return std::nullopt;
  }
  for (const auto& m : *messages) {
    if (!m.is_object() || json_string_or_empty(m, "type") != "user") {
      continue;
    }
    auto text = gemini_content_text(json::find_member(m, "content"));
    if (!is_skipped_gemini_prompt(text)) {
      return text;
    }
  }
  return std::nullopt;
}

// Keeps the last three path components, which for a chat are project folder, "chats" and file
// name: "/home/u/tmp/abc/chats/s.json" gives "abc/chats/s.json". A shorter path is kept whole.
// File references use this form.
std::string rel_path_of(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& c : path) {
    parts.push_back(c.string());
  }
  std::string out;
  for (std::size_t i = parts.size() >= 3 ? parts.size() - 3 : 0; i < parts.size(); ++i) {
    if (!out.empty()) {
      out += '/';
    }
    out += parts[i];
  }
  return out;
}

// Accepts both spellings of "cancelled". A missing status or one not listed here becomes Unknown,
// not a success.
ToolResultStatus gemini_status(const json::Value& call) {
  const auto status = json_string_or_empty(call, "status");
  if (status == "success" || status == "completed") return ToolResultStatus::Success;
  if (status == "error") return ToolResultStatus::Error;
  if (status == "cancelled" || status == "canceled") return ToolResultStatus::Interrupted;
  if (status == "executing" || status == "scheduled" || status == "validating" ||
      status == "awaiting_approval") {
    return ToolResultStatus::Pending;
  }
  return ToolResultStatus::Unknown;
}

// The call's output and the pointer (below the call) of its full text, when it has one.
std::pair<std::string, std::optional<std::string>> gemini_call_output(const json::Value& call) {
  const auto* display = json::find_member(call, "resultDisplay");
  // The display text is preferred over the raw result; an empty string does not count and falls
  // through to `result`.
  if (display != nullptr && display->is_string() && !display->get_ref<const std::string&>().empty()) {
    return {display->get<std::string>(), "/resultDisplay"};
  }
  if (display != nullptr && display->is_object()) {
    if (const auto* diff = json::find_string(*display, "fileDiff")) {
      return {*diff, "/resultDisplay/fileDiff"};
    }
    // The dump is made here and is not a string stored in the chat, so there is no pointer to go
    // with it.
    return {json::dump_compact(*display), std::nullopt};
  }
  const auto* result = json::find_member(call, "result");
  if (result != nullptr && result->is_array()) {
    // The first string found ends the search, with "output" tried before "error" in each element.
    // The element's index goes into the pointer, for example
    // `/result/1/functionResponse/response/output`.
    for (std::size_t k = 0; k < result->size(); ++k) {
      for (const char* key : {"output", "error"}) {
        const auto pointer = fmt::format("/functionResponse/response/{}", key);
        const auto* v = json::find_pointer((*result)[k], pointer);
        if (v != nullptr && v->is_string()) {
          return {v->get<std::string>(), fmt::format("/result/{}{}", k, pointer)};
        }
      }
    }
  }
  if (result == nullptr || result->is_null()) {
    return {std::string(), std::nullopt};
  }
  if (result->is_string()) {
    return {result->get<std::string>(), "/result"};
  }
  return {json::dump_compact(*result), std::nullopt};
}

// Gives nothing when the record has neither a non-zero count nor a model name, so such a reply
// carries no usage at all.
std::optional<MessageUsage> gemini_usage(const json::Value& record) {
  MessageUsage u;
  bool any = false;
  if (const auto* tokens = json::find_object(record, "tokens")) {
    // A zero count is treated like a missing one and leaves the slot empty.
    auto count = [&](const char* key, std::optional<std::uint64_t>& slot) {
      auto n = json::non_negative_integer(json::find_member(*tokens, key));
      if (n && *n != 0) {
        slot = n;
        any = true;
      }
    };
    count("input", u.input_tokens);
    count("output", u.output_tokens);
    count("cached", u.cache_read_tokens);
    count("thoughts", u.reasoning_tokens);
  }
  if (const auto* model = json::find_nonempty_string(record, "model")) {
    u.model = *model;
    any = true;
  }
  return any ? std::optional<MessageUsage>(std::move(u)) : std::nullopt;
}

// `i` must be the record's position in the chat's `messages` array, because each content pointer
// starts with it. Blank user, info and error records and unknown types give nothing.
std::optional<SessionMessage> gemini_message(const json::Value& rec, std::size_t i,
                                             const std::string& rel,
                                             std::optional<std::int64_t> ts) {
  const auto type = json_string_or_empty(rec, "type");
  const auto ref = [&](std::string pointer) -> ContentRef { return FileRef{rel, std::move(pointer)}; };
  const auto at = fmt::format("/messages/{}", i);
  const auto text = gemini_content_text(json::find_member(rec, "content"));
  if (type == "user") {
    if (trim_white_space(text).empty()) {
      return std::nullopt;
    }
    auto m = new_session_message("user", ts, {TextBlock{text, std::nullopt}});
    // Injected context stays in the transcript and is only flagged; the title search is what
    // leaves it out.
    m.injected = is_injected_gemini_context(text);
    return m;
  }
  if (type == "info" || type == "error") {
    if (trim_white_space(text).empty()) {
      return std::nullopt;
    }
    EventBlock b;
    b.kind = type == "info" ? SessionEventKind::Info : SessionEventKind::Error;
    b.text = text;
    auto m = new_session_message("system", ts, {std::move(b)});
    // Info notices are flagged as injected, errors are not.
    m.injected = type == "info";
    return m;
  }
  if (type != "gemini") {
    return std::nullopt;
  }
  // Blocks follow a fixed order: thinking, reply text, then each tool call directly followed by
  // its result.
  std::vector<MessageBlock> blocks;
  if (const auto* thoughts = json::find_member(rec, "thoughts")) {
    if (auto t = format_gemini_thoughts(*thoughts)) {
      // Thoughts can have descriptions but no subjects; the summary is then passed as absent
      // rather than as an empty string.
      std::optional<std::string> summary;
      if (!t->summary.empty()) {
        summary = t->summary;
      }
      blocks.push_back(thinking_block(t->text, ref(at + "/thoughts"), std::move(summary)));
    }
  }
  if (!trim_white_space(text).empty()) {
    blocks.push_back(TextBlock{text, std::nullopt});
  }
  if (const auto* calls = json::find_array(rec, "toolCalls")) {
    for (std::size_t j = 0; j < calls->size(); ++j) {
      const auto& call = (*calls)[j];
      const auto* name = call.is_object() ? json::find_string(call, "name") : nullptr;
      // A call without a name is dropped together with its result. `j` still counts it, so later
      // pointers match the array in the file.
      if (name == nullptr) {
        continue;
      }
      const auto call_at = fmt::format("{}/toolCalls/{}", at, j);
      const auto* id_value = json::find_string(call, "id");
      // The call and its result share this id. Without one in the file it is made from name and
      // position, so the third call, "read_file", gets "read_file-2", and two calls of the same
      // tool stay apart.
      std::string id = id_value ? *id_value : fmt::format("{}-{}", *name, j);
      const auto* args = json::find_member(call, "args");
      // `std::get` throws if the block is of another type, so this relies on `tool_call_block`
      // returning a `ToolCallBlock`.
      auto call_block = std::get<ToolCallBlock>(tool_call_block(
          ToolVocabulary::Gemini, id, *name, args ? *args : json::Value(), ref(call_at + "/args")));
      // A diff recorded with the result replaces the one derived from the arguments, and its
      // reference points at the recorded text. This has to happen before the block is moved into
      // the list.
      if (const auto* diff = json::find_pointer(call, "/resultDisplay/fileDiff");
          diff != nullptr && diff->is_string()) {
        const auto [added, removed] = count_diff_lines(diff->get_ref<const std::string&>());
        const auto* file = json::find_pointer(call, "/resultDisplay/filePath");
        // `fileName` is tried only when `filePath` is missing. If the member found is not a
        // string, the call's title serves as the path.
        if (file == nullptr) {
          file = json::find_pointer(call, "/resultDisplay/fileName");
        }
        std::string path = file && file->is_string() ? file->get<std::string>() : call_block.title;
        const auto& old = call_block.diff();
        // The operation is carried over from the earlier diff, with Update as the fallback,
        // because only line counts are taken from the recorded text. It is read before `set_diff`
        // replaces that diff.
        const DiffOp op = old && !old->files.empty() ? old->files.front().op : DiffOp::Update;
        auto summary = single_file_diff(std::move(path), op, added, removed);
        summary.full = ref(call_at + "/resultDisplay/fileDiff");
        call_block.set_diff(std::move(summary));
      }
      blocks.push_back(std::move(call_block));
      auto [output, pointer] = gemini_call_output(call);
      std::optional<ContentRef> full;
      // Without a pointer the result block gets no reference to a full text.
      if (pointer) {
        full = ref(call_at + *pointer);
      }
      blocks.push_back(tool_result_block(id, gemini_status(call), output, std::move(full)));
    }
  }
  if (blocks.empty()) {
    return std::nullopt;
  }
  auto m = new_session_message("assistant", ts, std::move(blocks));
  m.meta = gemini_usage(rec);
  return m;
}

}  // namespace

// Parts without a "text" string are skipped and add no separator: "a", an image part and "b" give
// "a" and "b" on two lines.
std::string gemini_content_text(const json::Value* content) {
  if (content == nullptr) {
    return {};
  }
  if (content->is_string()) {
    return content->get<std::string>();
  }
  std::string out;
  if (content->is_array()) {
    bool first = true;
    for (const auto& part : *content) {
      const auto* t = part.is_object() ? json::find_string(part, "text") : nullptr;
      if (t == nullptr) {
        continue;
      }
      // A flag is used instead of testing `out`, so an empty first text still gets its line break.
      if (!first) {
        out += '\n';
      }
      first = false;
      out += *t;
    }
  }
  return out;
}

// Only a tag at the start counts, after leading white space; the same tag further into a prompt
// does not make it injected.
bool is_injected_gemini_context(std::string_view text) {
  const auto t = trim_white_space_start(text);
  return t.starts_with("<session_context>") || t.starts_with("<hook_context>");
}

bool is_skipped_gemini_prompt(std::string_view text) {
  const auto t = trim_white_space(text);
  return t.empty() || t.front() == '/' || t.front() == '?' || is_injected_gemini_context(text);
}

// An unreadable file marks the scan as incomplete, while a file without a string `sessionId` is
// left out without touching the flag. `project_dir` stays unset, since it comes from the folder
// and the scan fills it in.
std::optional<SessionMeta> parse_gemini_session_meta(const fs::path& path, bool& incomplete) {
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    mark_scan_incomplete(incomplete, AppError::io(path.string(), bytes.error()).display());
    return std::nullopt;
  }
  const auto doc = read_gemini_session_file(*bytes);
  const auto* id = doc ? json::find_string(*doc, "sessionId") : nullptr;
  if (id == nullptr) {
    return std::nullopt;
  }
  SessionMeta m;
  m.provider_id = "gemini";
  m.session_id = *id;
  m.created_at = core::json_timestamp_millis(json::find_member(*doc, "startTime"));
  m.last_active_at = core::json_timestamp_millis(json::find_member(*doc, "lastUpdated"));
  // A chat without a usable update time counts as last active when it started.
  if (!m.last_active_at) {
    m.last_active_at = m.created_at;
  }
  if (auto prompt = first_user_prompt(*doc)) {
    m.title = truncate_chars(*prompt, 160);
    m.summary = m.title;
  }
  m.source_path = utf8_lossy(path.string());
  m.resume_command = "gemini --resume " + resume_id_argument(*id);
  return m;
}

std::vector<SessionMeta> scan_gemini_sessions(const fs::path& tmp_root, bool& incomplete) {
  std::vector<SessionMeta> out;
  for (const auto& project : read_dir_for_scan(tmp_root, incomplete)) {
    if (!is_dir_for_scan(incomplete, project.path())) {
      continue;
    }
    const auto chats = project.path() / "chats";
    if (!is_dir_for_scan(incomplete, chats)) {
      continue;
    }
    std::optional<std::string> project_root;
    // Read once per project and shared by its chats. The file is optional: if it cannot be read or
    // is not valid UTF-8, the chats are listed without a project and the scan is not marked
    // incomplete.
    if (auto text = core::fs::read_file_bytes(project.path() / ".project_root");
        text && is_valid_utf8(*text)) {
      project_root = std::move(*text);
    }
    for (const auto& chat : read_dir_for_scan(chats, incomplete)) {
      if (!is_gemini_session_file(chat.path())) {
        continue;
      }
      if (auto m = parse_gemini_session_meta(chat.path(), incomplete)) {
        m->project_dir = project_root;
        out.push_back(std::move(*m));
      }
    }
  }
  return out;
}

// Unlike the listing, this reports each failure as an error, with separate messages for a file
// that cannot be read, one that cannot be parsed and one without a `messages` array.
Result<std::vector<SessionMessage>> load_gemini_messages(const fs::path& path) {
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    return fail(AppError::message(
        fmt::format("Failed to read session: {}", os_error_text(bytes.error()))));
  }
  const auto doc = read_gemini_session_file(*bytes);
  if (!doc) {
    return fail(AppError::message("Failed to parse session JSON"));
  }
  const auto* messages = json::find_array(*doc, "messages");
  if (messages == nullptr) {
    return fail(AppError::message("No messages array found"));
  }
  const auto rel = rel_path_of(path);
  std::vector<SessionMessage> out;
  // Loops by index because skipped records must still count: if record 0 is dropped, the next one
  // keeps the pointer `/messages/1`.
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const auto& rec = (*messages)[i];
    if (!rec.is_object()) {
      continue;
    }
    auto m = gemini_message(rec, i, rel, core::json_timestamp_millis(json::find_member(rec, "timestamp")));
    if (!m || (m->blocks.empty() && trim_white_space(m->content).empty())) {
      continue;
    }
    if (const auto* id = json::find_string(rec, "id")) {
      m->id = *id;
    }
    out.push_back(std::move(*m));
  }
  // Runs once the list is complete, so dropped records play no part in the count.
  count_user_turns(out);
  return out;
}

// Parses the chat again and compares ids before removing anything, so a path that now holds
// another session is refused. The incomplete flag belongs to scans and is discarded here.
Result<bool> delete_gemini_session(const std::string& session_id, const fs::path& path) {
  bool ignored = false;
  const auto meta = parse_gemini_session_meta(path, ignored);
  if (!meta) {
    return fail(AppError::message(
        fmt::format("Failed to parse Gemini session metadata: {}", path.string())));
  }
  if (meta->session_id != session_id) {
    return fail(AppError::message(fmt::format("Gemini session ID mismatch: expected {}, found {}",
                                              session_id, meta->session_id)));
  }
  std::error_code ec;
  if (path.extension() == ".jsonl") {
    // The twin goes first: if that fails, the function returns with the main chat still in place,
    // and a second attempt can still check its id.
    const auto legacy = fs::path(path).replace_extension(".json");
    // `symlink_status` does not follow links, so a symbolic link under the legacy name is not a
    // regular file and stays.
    if (fs::is_regular_file(fs::symlink_status(legacy, ec))) {
      fs::remove(legacy, ec);
      if (ec) {
        return fail(AppError::message(fmt::format("Failed to delete legacy Gemini session file {}: {}",
                                                  legacy.string(), os_error_text(ec))));
      }
    }
  }
  // `remove` returns false without an error when the file does not exist, so both results are
  // tested and that case is reported as "not found".
  if (!fs::remove(path, ec) || ec) {
    return fail(AppError::message(fmt::format("Failed to delete Gemini session file {}: {}",
                                              path.string(),
                                              ec ? os_error_text(ec) : std::string("not found"))));
  }
  return true;
}

}  // namespace tallowby::session_manager::providers
