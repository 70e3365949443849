/*
 * Turns Copilot session directories into the program's session list and message history. Listing
 * goes through each directory holding an events.jsonl, merging workspace.yaml with the head and
 * tail of the event log into one metadata record. Loading instead reads the log in order, turning
 * user, assistant, tool and compaction records into messages. Usage records yield no message of
 * their own: they wait in a pending slot until an assistant message takes them, so record order
 * matters.
 */
#include "session_manager/providers/copilot.hpp"

#include <yaml-cpp/yaml.h>

#include <fstream>

#include "core/json_members.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

namespace {

// Gives null when the path is missing or holds something other than a string. The pointer refers
// to the string inside the JSON value, so it must not outlive that value.
const std::string* string_at(const json::Value& v, const char* pointer) {
  const auto* x = json_at_pointer(v, pointer);
  return x != nullptr && x->is_string() ? &x->get_ref<const std::string&>() : nullptr;
}

struct Workspace {
  std::optional<std::string> id, cwd, name, summary, created_at, updated_at;
};

// A missing or malformed YAML file is not an error: yaml-cpp throws, the catch swallows it, and
// the caller gets whatever was picked so far, at worst an empty Workspace. The event log then
// supplies the id, directory and times.
Workspace read_workspace(const fs::path& dir) {
  Workspace w;
  try {
    const auto root = YAML::LoadFile((dir / "workspace.yaml").string());
    if (!root.IsMap()) {
      return w;
    }
    // Lists, maps and blank text leave the slot empty, so callers can read a filled slot as usable
    // text and fall back otherwise.
    auto pick = [&](const char* key, std::optional<std::string>& slot) {
      const auto node = root[key];
      if (node && node.IsScalar()) {
        const auto t = trim_white_space(node.Scalar());
        if (!t.empty()) {
          slot = std::string(t);
        }
      }
    };
    pick("id", w.id);
    pick("cwd", w.cwd);
    pick("name", w.name);
    pick("summary", w.summary);
    pick("created_at", w.created_at);
    pick("updated_at", w.updated_at);
  } catch (const std::exception&) {
  }
  return w;
}

// Accepts ASCII letters, digits, underscore and hyphen only, because the id goes unquoted into the
// resume command. "a1-b_2" passes; "a 1", "a.1" and the empty string do not.
bool resumable_id(std::string_view id) {
  if (id.empty()) {
    return false;
  }
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Wraps the text in a JSON value so that YAML times go through the same conversion as event
// timestamps.
std::optional<std::int64_t> text_time(const std::optional<std::string>& t) {
  return t ? core::json_timestamp_millis(json::Value(*t)) : std::nullopt;
}

}  // namespace

// Anything but an object gives a record with every field empty, which still counts as a present
// usage for the caller.
CopilotUsage copilot_usage_from_json(const json::Value& v) {
  CopilotUsage u;
  if (!v.is_object()) {
    return u;
  }
  const auto input = json::non_negative_integer(json::find_member(v, "inputTokens"));
  u.cache_read = json::non_negative_integer(json::find_member(v, "cacheReadTokens"));
  if (input) {
    // The cached part is taken out of the input count, since it is reported separately as
    // cache_read. With inputTokens 1000 and cacheReadTokens 800 the input is 200; with 500 and 800
    // it is held at 0 rather than going negative. Without inputTokens the input stays empty even
    // if a cache count exists.
    u.input = u.cache_read ? (*input > *u.cache_read ? *input - *u.cache_read : 0) : *input;
  }
  u.output = json::non_negative_integer(json::find_member(v, "outputTokens"));
  u.cache_write = json::non_negative_integer(json::find_member(v, "cacheWriteTokens"));
  u.duration = json::non_negative_integer(json::find_member(v, "duration"));
  if (const auto* m = json::find_string(v, "model")) {
    u.model = *m;
  }
  return u;
}

std::optional<SessionMeta> read_copilot_session_meta(
    const fs::path& events_file, const std::optional<std::string>& config_dir_override) {
  // A bare file name has no parent path, so there would be neither a workspace file nor a
  // directory name to use.
  const auto dir = events_file.parent_path();
  if (dir.empty()) {
    return std::nullopt;
  }
  const auto ws = read_workspace(dir);
  // Only the head and tail are examined, which keeps listing cheap on long logs. A first prompt
  // beyond the head is not found, and the title then depends on the workspace name alone.
  auto lines = read_head_tail_lines(events_file, 64, 8);
  if (!lines) {
    return std::nullopt;
  }
  std::optional<std::string> first_prompt;
  std::optional<std::string> session_id = ws.id;
  std::optional<std::string> cwd = ws.cwd;
  std::optional<std::int64_t> created = text_time(ws.created_at);
  bool start_seen = false;
  for (const auto& line : lines->head) {
    auto v = json::parse(line);
    if (!v || !v->is_object()) {
      continue;
    }
    const auto* type = json::find_string(*v, "type");
    const auto* data = json::find_member(*v, "data");
    if (type == nullptr || data == nullptr || !data->is_object()) {
      continue;
    }
    if (*type == "user.message" && !first_prompt) {
      if (json::find_member(*data, "parentToolCallId") != nullptr) {
        continue;
      }
      if (const auto* c = json::find_string(*data, "content")) {
        const auto t = trim_white_space(*c);
        // A blank prompt leaves first_prompt unset, so the next user message gets its chance.
        if (!t.empty()) {
          first_prompt = std::string(t);
        }
      }
    } else if (*type == "session.start" && !start_seen) {
      // Only the first start event counts, and it fills just the gaps left by the workspace file,
      // whose values take precedence.
      start_seen = true;
      if (!session_id) {
        if (const auto* s = json::find_string(*data, "sessionId")) {
          session_id = *s;
        }
      }
      if (!cwd) {
        if (const auto* c = string_at(*data, "/context/cwd")) {
          cwd = *c;
        }
      }
      if (!created) {
        created = core::json_timestamp_millis(json::find_member(*data, "startTime"));
      }
    }
  }
  // Last resort is the name of the session's directory.
  if (!session_id) {
    const auto name = dir.filename().string();
    if (name.empty()) {
      return std::nullopt;
    }
    session_id = name;
  }
  const auto tail_time = last_timestamp_in_lines(lines->tail);
  const auto yaml_updated = text_time(ws.updated_at);
  // The later of the two times wins when both exist, as either source may lag behind the other.
  // With one missing the other is used, and with neither the creation time, which may itself be
  // empty.
  std::optional<std::int64_t> last = tail_time && yaml_updated ? std::max(*tail_time, *yaml_updated)
                                     : tail_time               ? tail_time
                                     : yaml_updated            ? yaml_updated
                                                               : created;
  SessionMeta m;
  m.provider_id = "copilot";
  m.session_id = *session_id;
  if (const auto& t = ws.name ? ws.name : first_prompt) {
    m.title = truncate_chars(*t, 80);
  }
  if (const auto& s = ws.summary ? ws.summary : first_prompt) {
    m.summary = truncate_chars(*s, 200);
  }
  m.project_dir = cwd;
  m.created_at = created;
  m.last_active_at = last;
  m.source_path = events_file.string();
  // An id that fails the check still yields a listed session, just without a resume command. The
  // config directory may hold any characters, hence the shell quoting.
  if (resumable_id(m.session_id)) {
    m.resume_command = config_dir_override
                           ? fmt::format("COPILOT_HOME={} copilot --resume={}",
                                         shell_single_quote(*config_dir_override), m.session_id)
                           : fmt::format("copilot --resume={}", m.session_id);
  }
  return m;
}

// Appends to out in file order. The pending usage belongs to the caller and must start empty for
// each file, or one session's tokens would land on another's message.
Status parse_copilot_events(const fs::path& events_file, std::vector<SessionMessage>& out,
                            std::optional<CopilotUsage>& pending) {
  return for_each_json_line(events_file, [&](const core::SessionLine& line, const json::Value& rec) {
    static const json::Value kEmpty = json::Value::object();
    const auto* data_p = json::find_member(rec, "data");
    // Without an object under "data" the lookups below run on an empty object and find nothing. It
    // is static so the reference stays valid.
    const json::Value& data = data_p != nullptr && data_p->is_object() ? *data_p : kEmpty;
    // Records made inside a parent tool call are dropped whole, before the type is examined, so
    // their usage cannot replace the pending one either.
    if (const auto* parent = json::find_member(data, "parentToolCallId");
        parent != nullptr && !parent->is_null()) {
      return;
    }
    const auto ts = core::json_timestamp_millis(json::find_member(rec, "timestamp"));
    const auto* type = json::find_string(rec, "type");
    if (type == nullptr) {
      return;
    }
    // Pointers given here start at the record root and so need the "/data" prefix, unlike those
    // passed to string_at below, which start at data.
    auto ref = [&](std::string pointer) -> std::optional<ContentRef> {
      return content_ref_at_pointer(line, std::move(pointer));
    };
    if (*type == "session.usage_record") {
      const auto* u = json::find_member(data, "usage");
      // A second usage record before any assistant message overwrites the first; they are not
      // added up.
      pending = copilot_usage_from_json(u ? *u : json::Value());
    } else if (*type == "user.message") {
      const auto* c = json::find_string(data, "content");
      // Trimming only tests for blankness; the text is stored with its original whitespace.
      if (c != nullptr && !trim_white_space(*c).empty()) {
        std::vector<MessageBlock> blocks;
        blocks.push_back(TextBlock{*c, std::nullopt});
        auto m = new_session_message("user", ts, std::move(blocks));
        if (const auto* id = json::find_string(data, "messageId")) {
          m.id = *id;
        }
        out.push_back(std::move(m));
      }
    } else if (*type == "assistant.message") {
      std::vector<MessageBlock> blocks;
      if (const auto* r = json::find_string(data, "reasoningText");
          r != nullptr && !trim_white_space(*r).empty()) {
        blocks.push_back(thinking_block(*r, ref("/data/reasoningText")));
      }
      if (const auto* c = json::find_string(data, "content");
          c != nullptr && !trim_white_space(*c).empty()) {
        blocks.push_back(TextBlock{*c, std::nullopt});
      }
      if (const auto* reqs = json::find_member(data, "toolRequests");
          reqs != nullptr && reqs->is_array()) {
        for (std::size_t i = 0; i < reqs->size(); ++i) {
          const auto& req = (*reqs)[i];
          const auto* name = req.is_object() ? json::find_string(req, "name") : nullptr;
          // Intent reports are left out of the history; their results are dropped in the tool
          // branch below. The index still advances, so for an intent followed by a real call, that
          // call correctly points at /data/toolRequests/1/arguments.
          if (name != nullptr && *name == "report_intent") {
            continue;
          }
          const auto* args = req.is_object() ? json::find_member(req, "arguments") : nullptr;
          const auto* id = req.is_object() ? json::find_string(req, "toolCallId") : nullptr;
          blocks.push_back(tool_call_block(ToolVocabulary::Generic, id ? *id : "",
                                           name ? *name : "",
                                           parse_json_arguments(args ? *args : json::Value()),
                                           ref(fmt::format("/data/toolRequests/{}/arguments", i))));
        }
      }
      // Returning before pending is taken leaves the usage for the next assistant message that has
      // something to show.
      if (blocks.empty()) {
        return;
      }
      auto m = new_session_message("assistant", ts, std::move(blocks));
      if (const auto* id = json::find_string(data, "messageId")) {
        m.id = *id;
      }
      auto usage = std::move(pending);
      // Moving from an optional leaves it engaged, so without the reset the next assistant message
      // would pick up a moved-from usage.
      pending.reset();
      std::optional<std::string> model;
      if (const auto* md = json::find_string(data, "model")) {
        model = *md;
      } else if (usage) {
        model = usage->model;
      }
      // The usage record's output count outranks the message's own outputTokens, whereas for the
      // model the message comes first.
      auto output = usage && usage->output
                        ? usage->output
                        : json::non_negative_integer(json::find_member(data, "outputTokens"));
      const auto input = usage ? usage->input : std::nullopt;
      // Cache counts or a duration alone do not produce usage metadata.
      if (input || output || model) {
        MessageUsage mu;
        mu.model = model;
        mu.input_tokens = input;
        mu.output_tokens = output;
        if (usage) {
          mu.cache_read_tokens = usage->cache_read;
          mu.cache_write_tokens = usage->cache_write;
          mu.duration_ms = usage->duration;
        }
        m.meta = std::move(mu);
      }
      out.push_back(std::move(m));
    } else if (*type == "tool.execution_complete") {
      const auto* content = json_at_pointer(data, "/result/content");
      // Matches the acknowledgement of an intent report, whose call was skipped above; showing it
      // would leave a result without a call. Both the exact text and a string detailedContent are
      // required.
      if (string_at(data, "/result/detailedContent") != nullptr && content != nullptr &&
          content->is_string() && content->get_ref<const std::string&>() == "Intent logged") {
        return;
      }
      const auto* cid = json::find_string(data, "toolCallId");
      const auto* success = json::find_member(data, "success");
      std::vector<MessageBlock> blocks;
      // Only an explicit false marks an error; a missing or non-boolean "success" is shown as
      // success.
      if (success != nullptr && success->is_boolean() && !success->get<bool>()) {
        const auto* msg = string_at(data, "/error/message");
        blocks.push_back(tool_result_block(cid ? *cid : "", ToolResultStatus::Error,
                                           msg ? *msg : "", ref("/data/error/message")));
      } else {
        blocks.push_back(tool_result_block(cid ? *cid : "", ToolResultStatus::Success,
                                           content ? json_content_text(*content) : "",
                                           ref("/data/result/content")));
      }
      out.push_back(new_session_message("tool", ts, std::move(blocks)));
    } else if (*type == "session.compaction_complete") {
      if (const auto* s = json::find_string(data, "summaryContent")) {
        std::vector<MessageBlock> blocks;
        blocks.push_back(
            event_block(SessionEventKind::Compaction, *s, ref("/data/summaryContent")));
        out.push_back(new_session_message("system", ts, std::move(blocks)));
      }
    }
  });
}

std::vector<SessionMeta> scan_copilot_sessions(
    const fs::path& session_state_dir, const std::optional<std::string>& config_dir_override,
    bool& incomplete) {
  static ScanCache cache;
  std::vector<fs::path> candidates;
  for (const auto& entry : read_dir_for_scan(session_state_dir, incomplete)) {
    auto events = entry.path() / "events.jsonl";
    std::error_code ec;
    // The error_code overload keeps an unreadable or vanished entry from throwing and ending the
    // whole scan; it is simply not a candidate.
    if (fs::is_regular_file(events, ec)) {
      candidates.push_back(std::move(events));
    }
  }
  return scan_files_cached(cache, candidates, incomplete,
                           [&](const fs::path& p) -> Result<std::optional<SessionMeta>> {
                             return read_copilot_session_meta(p, config_dir_override);
                           });
}

Result<std::vector<SessionMessage>> load_copilot_messages(const std::string& events_file) {
  std::vector<SessionMessage> out;
  std::optional<CopilotUsage> pending;
  TRY_VOID(parse_copilot_events(events_file, out, pending));
  // Runs last because it works over the complete message list. Usage still pending at the end of
  // the file is discarded.
  count_user_turns(out);
  return out;
}

}  // namespace tallowby::session_manager::providers
