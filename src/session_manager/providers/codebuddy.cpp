/*
 * Turns CodeBuddy JSONL transcripts into session browser data by two separate routes. Scanning
 * goes through the session files of a projects directory and builds one metadata entry per file
 * from lines at its head and tail; a file that yields no prompt text is left out. Loading reads
 * the records of one file in order, maps each to at most one message, and counts user turns once
 * the list is complete. Both routes use the same test for a user prompt, so a session's title and
 * its messages agree on what the user typed.
 */
#include "session_manager/providers/codebuddy.hpp"

#include <fmt/format.h>

#include "core/json_members.hpp"
#include "core/session_text.hpp"
#include "core/unicode.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/jsonl_sessions.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/providers/workbuddy.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

namespace {

// Lines that fail to parse are dropped, so positions in the result need not match line positions.
// A parsed value may be something other than an object, which is why callers check is_object
// before looking up members.
std::vector<json::Value> parse_lines(const std::vector<std::string>& lines) {
  std::vector<json::Value> out;
  for (const auto& l : lines) {
    if (auto v = json::parse(l)) {
      out.push_back(std::move(*v));
    }
  }
  return out;
}

std::string trimmed_texts(const json::Value& entry, std::string_view key) {
  return std::string(trim_white_space(join_array_texts(entry, key)));
}

// Matching is exact and case-sensitive. A missing status reads as empty and ends as Unknown, like
// any word not listed here.
ToolResultStatus codebuddy_status(const json::Value& entry) {
  const auto s = json_string_or_empty(entry, "status");
  if (s == "success" || s == "completed") return ToolResultStatus::Success;
  if (s == "error" || s == "failed") return ToolResultStatus::Error;
  if (s == "canceled" || s == "cancelled" || s == "incomplete" || s == "interrupted") {
    return ToolResultStatus::Interrupted;
  }
  if (s == "pending" || s == "in_progress") return ToolResultStatus::Pending;
  return ToolResultStatus::Unknown;
}

// The id goes unquoted into a shell command, so only ASCII letters, digits, underscore and hyphen
// pass: "abc-12" is accepted, "a b" and "a.b" are not.
bool is_resume_safe(std::string_view id) {
  if (id.empty()) {
    return false;
  }
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> codebuddy_user_prompt_text(const json::Value& entry) {
  if (json_string_or_empty(entry, "type") != "message" ||
      json_string_or_empty(entry, "role") != "user") {
    return std::nullopt;
  }
  const auto* meta = json_at_pointer(entry, "/providerData/isMeta");
  // Only a boolean true marks a record as meta; the string "true" or a number leaves it an
  // ordinary prompt.
  if (meta != nullptr && meta->is_boolean() && meta->get<bool>()) {
    return std::nullopt;
  }
  auto text = trimmed_texts(entry, "content");
  return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
}

// A blank title counts as none, so a search through several records moves on to the next
// candidate.
std::optional<std::string> codebuddy_ai_title(const json::Value& entry) {
  if (json_string_or_empty(entry, "type") != "ai-title") {
    return std::nullopt;
  }
  const auto title = trim_white_space(json_string_or_empty(entry, "aiTitle"));
  return title.empty() ? std::nullopt : std::optional<std::string>(std::string(title));
}

// Gives no command when the id fails the character check. Id "abc-1" without a directory gives
// "codebuddy --resume abc-1"; a directory is put in front as a quoted environment assignment,
// since a path may hold spaces.
std::optional<std::string> codebuddy_resume_command(const std::string& session_id,
                                                    const std::optional<std::string>& config_dir) {
  if (!is_resume_safe(session_id)) {
    return std::nullopt;
  }
  std::string prefix;
  if (config_dir) {
    prefix = "CODEBUDDY_CONFIG_DIR=" + shell_single_quote(*config_dir) + " ";
  }
  return prefix + "codebuddy --resume " + session_id;
}

std::optional<SessionMeta> parse_codebuddy_session_meta(
    const fs::path& path, const std::optional<std::string>& config_dir_override) {
  // The id, prompt, project directory and creation time are searched in the head alone, the last
  // activity in the tail, and the title in both.
  auto lines = read_head_tail_lines(path, 60, 40);
  if (!lines) {
    return std::nullopt;
  }
  const auto head = parse_lines(lines->head);
  const auto tail = parse_lines(lines->tail);
  SessionMeta m;
  m.provider_id = "codebuddy";
  for (const auto& e : head) {
    if (const auto* id = e.is_object() ? json::find_string(e, "sessionId") : nullptr) {
      m.session_id = *id;
      break;
    }
  }
  // Without a recorded id the file name stem stands in, but only if it is valid UTF-8, because the
  // id is kept as text.
  if (m.session_id.empty()) {
    const auto stem = path.stem().string();
    if (!is_valid_utf8(stem)) {
      return std::nullopt;
    }
    m.session_id = stem;
  }
  std::optional<std::string> prompt;
  for (const auto& e : head) {
    if ((prompt = codebuddy_user_prompt_text(e))) {
      break;
    }
  }
  // With no user prompt in the head, the first non-blank assistant text supplies the title and
  // summary instead.
  if (!prompt) {
    for (const auto& e : head) {
      if (json_string_or_empty(e, "type") == "message" &&
          json_string_or_empty(e, "role") == "assistant") {
        auto text = trimmed_texts(e, "content");
        if (!text.empty()) {
          prompt = std::move(text);
          break;
        }
      }
    }
  }
  if (!prompt) {
    return std::nullopt;
  }
  std::optional<std::string> title;
  // The tail is searched before the head, and each from its end, so the latest title wins: "A" in
  // the head and "B" in the tail gives "B". The !title test stops both loops at the first hit.
  for (const auto* list : {&tail, &head}) {
    for (auto it = list->rbegin(); it != list->rend() && !title; ++it) {
      title = codebuddy_ai_title(*it);
    }
  }
  // Without an AI title the prompt's first line is used: "Fix login\nDetails" gives "Fix login".
  // If there is no newline, find returns npos and substr takes the whole prompt.
  m.title = truncate_chars(title ? *title : prompt->substr(0, prompt->find('\n')), 80);
  m.summary = truncate_chars(*prompt, 200);
  for (const auto& e : head) {
    if (const auto* cwd = e.is_object() ? json::find_string(e, "cwd") : nullptr) {
      m.project_dir = *cwd;
      break;
    }
  }
  for (const auto& e : head) {
    // The assignment is also the test, so records without a usable timestamp are passed over until
    // one gives a value.
    if ((m.created_at = core::json_timestamp_millis(
             e.is_object() ? json::find_member(e, "timestamp") : nullptr))) {
      break;
    }
  }
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    if ((m.last_active_at = core::json_timestamp_millis(
             it->is_object() ? json::find_member(*it, "timestamp") : nullptr))) {
      break;
    }
  }
  if (!m.last_active_at) {
    m.last_active_at = m.created_at;
  }
  m.source_path = utf8_lossy(path.string());
  // The caller's directory takes precedence over the environment variable, and a blank variable
  // counts as unset.
  std::optional<std::string> dir = config_dir_override;
  if (!dir) {
    if (const char* env = std::getenv("CODEBUDDY_CONFIG_DIR")) {
      const auto t = trim_white_space(env);
      if (!t.empty()) {
        dir = std::string(t);
      }
    }
  }
  m.resume_command = codebuddy_resume_command(m.session_id, dir);
  return m;
}

std::vector<SessionMeta> scan_codebuddy_sessions(const fs::path& projects_dir,
                                                 const std::optional<std::string>& config_dir_override) {
  std::vector<SessionMeta> out;
  for (const auto& f : project_session_files(projects_dir)) {
    if (auto m = parse_codebuddy_session_meta(f, config_dir_override)) {
      out.push_back(std::move(*m));
    }
  }
  return out;
}

Result<std::vector<SessionMessage>> load_codebuddy_messages(const fs::path& path) {
  std::vector<SessionMessage> out;
  // A return inside this callback skips just the current record; TRY_VOID passes a failure of the
  // iteration itself on to the caller.
  TRY_VOID(for_each_json_line(path, [&](const core::SessionLine& line, const json::Value& rec) {
    const auto type = json_string_or_empty(rec, "type");
    const auto ts = core::json_timestamp_millis(json::find_member(rec, "timestamp"));
    std::string role = "assistant";
    std::vector<MessageBlock> blocks;
    bool with_usage = false;
    if (type == "message") {
      const auto r = json_string_or_empty(rec, "role");
      if (r == "user") {
        auto text = codebuddy_user_prompt_text(rec);
        if (!text) {
          return;
        }
        role = "user";
        blocks.push_back(TextBlock{std::move(*text), std::nullopt});
      } else if (r == "assistant") {
        // Blank text adds no block but does not end the record here, since it may still carry
        // usage or a model name.
        auto text = join_array_texts(rec, "content");
        if (!trim_white_space(text).empty()) {
          blocks.push_back(TextBlock{std::move(text), std::nullopt});
        }
        with_usage = true;
      } else {
        return;
      }
    } else if (type == "reasoning") {
      auto text = join_array_texts(rec, "rawContent");
      if (trim_white_space(text).empty()) {
        text = join_array_texts(rec, "content");
      }
      if (trim_white_space(text).empty()) {
        return;
      }
      // Text joined from several items has no single place in the record, so a reference is made
      // only for exactly one item.
      const auto* raw = json::find_array(rec, "rawContent");
      std::optional<ContentRef> ref;
      if (raw != nullptr && raw->size() == 1) {
        ref = content_ref_at_pointer(line, "/rawContent/0/text");
      }
      blocks.push_back(thinking_block(text, std::move(ref)));
    } else if (type == "function_call") {
      const auto* name = json::find_string(rec, "name");
      if (name == nullptr) {
        return;
      }
      const auto* args = json::find_member(rec, "arguments");
      json::Value input = args ? *args : json::Value();
      // Arguments may be JSON encoded within a string, so "{\"path\":\"a\"}" becomes an object. A
      // string that does not parse is passed on unchanged.
      if (input.is_string()) {
        if (auto parsed = json::parse(input.get_ref<const std::string&>())) {
          input = std::move(*parsed);
        }
      }
      blocks.push_back(tool_call_block(ToolVocabulary::Claude, json_string_or_empty(rec, "callId"),
                                       *name, input, content_ref_at_pointer(line, "/arguments")));
      with_usage = true;
    } else if (type == "function_call_result") {
      std::string output;
      std::optional<ContentRef> ref;
      // Output may be a string, an object with a text member, or another shape that is dumped as
      // JSON. The dump gets no reference because that text is not a string stored in the record.
      const auto* o = json::find_member(rec, "output");
      if (o != nullptr && o->is_string()) {
        output = o->get<std::string>();
        ref = content_ref_at_pointer(line, "/output");
      } else if (const auto* t = o && o->is_object() ? json::find_string(*o, "text") : nullptr) {
        output = *t;
        ref = content_ref_at_pointer(line, "/output/text");
      } else if (o != nullptr) {
        output = json::dump_compact(*o);
      }
      role = "tool";
      blocks.push_back(tool_result_block(json_string_or_empty(rec, "callId"), codebuddy_status(rec),
                                         output, std::move(ref)));
    } else {
      return;
    }
    auto m = new_session_message(role, ts, std::move(blocks));
    // Token counts bring the model along; without counts, a known model is still recorded in an
    // otherwise default usage.
    if (const auto* data = with_usage ? json::find_object(rec, "providerData") : nullptr) {
      if (auto counts = codebuddy_usage_from_json(*data)) {
        m.meta = message_usage_of(codebuddy_model_id(*data), *counts);
      } else if (auto model = codebuddy_model_id(*data)) {
        m.meta = MessageUsage{};
        m.meta->model = std::move(model);
      }
    }
    // A message without blocks or content is kept if it has usage data, so those counts are not
    // lost.
    if (m.blocks.empty() && trim_white_space(m.content).empty() && !m.meta) {
      return;
    }
    if (const auto* id = json::find_string(rec, "id")) {
      m.id = *id;
    }
    out.push_back(std::move(m));
  }));
  count_user_turns(out);
  return out;
}

}  // namespace tallowby::session_manager::providers
