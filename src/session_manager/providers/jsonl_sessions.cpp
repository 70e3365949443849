/*
 * Turns the lines of JSON Lines transcripts into session messages, list details or entry
 * callbacks. The Hermes and WorkBuddy message parsers work one record at a time inside the
 * callback of for_each_json_line: they settle a role, collect blocks, build the message and append
 * it to the caller's vector. A plain `return` in those callbacks therefore drops one record and
 * not the rest of the file. Content refs are JSON pointers from the root of the line, so they must
 * include any envelope around the message. The Pi pass carries a counter and the last id from line
 * to line, which makes line order part of its result.
 */
#include "session_manager/providers/jsonl_sessions.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/json_members.hpp"
#include "tools/provider_data.hpp"
#include "tools/workbuddy/usage.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

namespace {


// Pointers must start at the root of the line, while the block builder knows just the part below
// `tool_calls`. With prefix "/message" and suffix "/0/x" the ref becomes
// "/message/tool_calls/0/x"; for a bare record the prefix is empty.
std::vector<MessageBlock> openai_calls_under(const json::Value& message,
                                             const core::SessionLine& line,
                                             const std::string& prefix) {
  return openai_tool_call_blocks(
      json::find_member(message, "tool_calls"), [&](const std::string& suffix) {
        return std::optional<ContentRef>(
            content_ref_at_pointer(line, prefix + "/tool_calls" + suffix));
      });
}

}  // namespace

// Accepts two record shapes: a message wrapped in an envelope of type "message", and a bare record
// that is itself the message. `msg`, `prefix` and `ts` are settled first, so the code after the
// branch handles both alike.
Status parse_hermes_jsonl_session(const fs::path& path, std::vector<SessionMessage>& out) {
  return for_each_json_line(path, [&](const core::SessionLine& line, const json::Value& rec) {
    const json::Value* msg = &rec;
    std::string prefix;
    const json::Value* ts = nullptr;
    if (const auto* type = json::find_string(rec, "type"); type && *type == "message") {
      msg = json::find_member(rec, "message");
      if (msg == nullptr || !msg->is_object()) {
        return;
      }
      prefix = "/message";
      ts = json::find_member(rec, "timestamp");
      // The fallback depends on the member being absent, not on its value: a `timestamp` that is
      // present but null still wins over `ts`.
      if (ts == nullptr) {
        ts = json::find_member(*msg, "ts");
      }
    } else {
      ts = json::find_member(rec, "timestamp");
      if (ts == nullptr) {
        ts = json::find_member(rec, "ts");
      }
    }
    const auto* role = json::find_string(*msg, "role");
    if (role == nullptr) {
      return;
    }
    const auto* content = json::find_member(*msg, "content");
    const std::string text = content ? json_content_text(*content) : "";
    std::vector<MessageBlock> blocks;
    if (*role == "tool") {
      std::optional<ContentRef> ref;
      // A ref is made just for string content, where the pointer names a string. For other content
      // the block carries the text that json_content_text built and no ref.
      if (content != nullptr && content->is_string()) {
        ref = content_ref_at_pointer(line, prefix + "/content");
      }
      // The result block is added even when the text is empty, so a tool record is not dropped by
      // the emptiness check below. No status is read from the record, hence Unknown.
      blocks.push_back(tool_result_block(json_string_or_empty(*msg, "tool_call_id"),
                                         ToolResultStatus::Unknown, text, std::move(ref)));
    } else {
      // Trimming serves the test alone; the block keeps the text with its original white space.
      if (!trim_white_space(text).empty()) {
        blocks.push_back(TextBlock{text, std::nullopt});
      }
      if (*role == "assistant") {
        auto calls = openai_calls_under(*msg, line, prefix);
        // Calls are appended after the text, so an assistant message shows its words first and
        // then the tools it asked for.
        std::move(calls.begin(), calls.end(), std::back_inserter(blocks));
      }
    }
    auto m = new_session_message(*role, core::json_timestamp_millis(ts), std::move(blocks));
    if (m.blocks.empty() && m.content.empty()) {
      return;
    }
    out.push_back(std::move(m));
  });
}

// --- WorkBuddy

std::string workbuddy_content_text(const json::Value& record, std::string_view key) {
  const auto* arr = json::find_member(record, key);
  if (arr == nullptr || !arr->is_array()) {
    return std::string();
  }
  // The views point into `record`, which outlives the join below, so the part texts are not copied
  // twice.
  std::vector<std::string_view> parts;
  for (const auto& part : *arr) {
    if (!part.is_object()) {
      continue;
    }
    const auto* type = json::find_string(part, "type");
    // A part without a type is accepted; a part with another type is skipped even if it has text.
    // For example a "text" part "a", an "image" part and an untyped part "b" give "a\nb".
    if (type != nullptr && *type != "text" && *type != "input_text" && *type != "output_text" &&
        *type != "reasoning_text") {
      continue;
    }
    if (const auto* t = json::find_string(part, "text")) {
      parts.push_back(*t);
    }
  }
  return fmt::format("{}", fmt::join(parts, "\n"));
}

std::string workbuddy_user_query(std::string_view text) {
  constexpr std::string_view kOpen = "<user_query>";
  if (const auto at = text.find(kOpen); at != std::string_view::npos) {
    text.remove_prefix(at + kOpen.size());
    // When the closing tag is missing, find returns npos and substr keeps everything after the
    // opening tag. "x<user_query> hi </user_query>y" gives "hi".
    text = text.substr(0, text.find("</user_query>"));
  }
  return std::string(trim_white_space(text));
}

// Gives nothing for a user message whose query is empty, which lets the scanner go on to a later
// record for the prompt.
std::optional<std::string> workbuddy_first_prompt(const json::Value& record) {
  if (json_string_or_empty(record, "type") != "message" ||
      json_string_or_empty(record, "role") != "user") {
    return std::nullopt;
  }
  auto q = workbuddy_user_query(workbuddy_content_text(record, "content"));
  return q.empty() ? std::nullopt : std::optional<std::string>(std::move(q));
}

// Signs of an error inside the tool result are checked before the record's own status, so a record
// marked "completed" with `is_error` true is still an Error.
ToolResultStatus workbuddy_result_status(const json::Value& record) {
  const auto* err = json_at_pointer(record, "/providerData/toolResult/error");
  const auto* is_error = json_at_pointer(record, "/providerData/toolResult/rawResponse/is_error");
  // A non-null `error` of whatever type counts, even an empty string, while `is_error` counts just
  // as the boolean true.
  if ((err != nullptr && !err->is_null()) ||
      (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>())) {
    return ToolResultStatus::Error;
  }
  const std::string status = json_string_or_empty(record, "status");
  if (status == "success" || status == "completed") {
    return ToolResultStatus::Success;
  }
  if (status == "failed" || status == "error" || status == "incomplete") {
    return ToolResultStatus::Error;
  }
  if (status == "canceled" || status == "cancelled" || status == "interrupted") {
    return ToolResultStatus::Interrupted;
  }
  return ToolResultStatus::Unknown;
}

std::optional<MessageUsage> workbuddy_message_usage(const json::Value& record) {
  const auto usage = tools::workbuddy::workbuddy_entry_usage(record);
  if (!usage) {
    return std::nullopt;
  }
  return message_usage_of(usage->model, usage->counts);
}

std::optional<MessageUsage> message_usage_of(std::optional<std::string> model,
                                             const tools::CodeBuddyUsage& counts) {
  // A zero count becomes an unset field, so a record whose counts are all zero and that names no
  // model equals a default MessageUsage and yields nothing. A model alone is enough to keep the
  // usage.
  auto nonzero = [](std::uint64_t n) {
    return n == 0 ? std::nullopt : std::optional<std::uint64_t>(n);
  };
  MessageUsage u;
  u.model = std::move(model);
  u.input_tokens = nonzero(counts.input_tokens);
  u.output_tokens = nonzero(counts.output_tokens);
  u.cache_read_tokens = nonzero(counts.cache_read_tokens);
  u.cache_write_tokens = nonzero(counts.cache_write_tokens);
  u.reasoning_tokens = nonzero(counts.reasoning_tokens);
  if (u == MessageUsage{}) {
    return std::nullopt;
  }
  return u;
}

// Reasoning, tool calls and tool results are records of their own here, so each becomes a separate
// message instead of a block in the assistant's reply. The role starts as "assistant" and is
// changed for user messages and tool results.
Status parse_workbuddy_session(const fs::path& path, std::vector<SessionMessage>& out) {
  return for_each_json_line(path, [&](const core::SessionLine& line, const json::Value& rec) {
    const std::string type = json_string_or_empty(rec, "type");
    const auto ts = core::json_timestamp_millis(json::find_member(rec, "timestamp"));
    std::string role = "assistant";
    std::vector<MessageBlock> blocks;
    if (type == "message") {
      const std::string r = json_string_or_empty(rec, "role");
      if (r == "user") {
        auto text = workbuddy_user_query(workbuddy_content_text(rec, "content"));
        // A user record without a query is dropped here, before usage or id is looked at.
        if (text.empty()) {
          return;
        }
        role = "user";
        blocks.push_back(TextBlock{std::move(text), std::nullopt});
      } else if (r == "assistant") {
        auto text = workbuddy_content_text(rec, "content");
        if (!trim_white_space(text).empty()) {
          blocks.push_back(TextBlock{std::move(text), std::nullopt});
        }
      } else {
        return;
      }
    } else if (type == "reasoning") {
      const auto text = workbuddy_content_text(rec, "rawContent");
      if (!trim_white_space(text).empty()) {
        blocks.push_back(thinking_block(text, content_ref_at_pointer(line, "/rawContent/0/text")));
      }
    } else if (type == "function_call") {
      const auto* name = json::find_string(rec, "name");
      if (name == nullptr) {
        return;
      }
      const auto* call_id = json::find_string(rec, "callId");
      const auto* args = json::find_member(rec, "arguments");
      // Without a `callId` the id is made from the name and the line's offset: "Read" at offset
      // 120 becomes "Read-120". Two such calls in one file differ because their lines start at
      // different offsets.
      blocks.push_back(tool_call_block(
          ToolVocabulary::Claude, call_id ? *call_id : fmt::format("{}-{}", *name, line.offset),
          *name, parse_json_arguments(args ? *args : json::Value()),
          content_ref_at_pointer(line, "/arguments")));
    } else if (type == "function_call_result") {
      std::string output;
      std::optional<ContentRef> ref;
      const auto* o = json::find_member(rec, "output");
      // Output may be a plain string, an object with a `text` string, or other JSON, tried in that
      // order. The first two get a ref to the exact string; the third is shown as compact JSON,
      // which has no matching string in the line, so it gets no ref. Null or absent output leaves
      // the text empty.
      if (o != nullptr && o->is_string()) {
        output = o->get<std::string>();
        ref = content_ref_at_pointer(line, "/output");
      } else if (const auto* t = o && o->is_object() ? json::find_string(*o, "text") : nullptr) {
        output = *t;
        ref = content_ref_at_pointer(line, "/output/text");
      } else if (o != nullptr && !o->is_null()) {
        output = json::dump_compact(*o);
      }
      role = "tool";
      blocks.push_back(tool_result_block(json_string_or_empty(rec, "callId"),
                                         workbuddy_result_status(rec), output, std::move(ref)));
    } else {
      return;
    }
    auto m = new_session_message(role, ts, std::move(blocks));
    if (role == "assistant") {
      m.meta = workbuddy_message_usage(rec);
    }
    // An assistant record with usage but nothing to show is kept, because dropping it would lose
    // its token counts.
    if (m.blocks.empty() && m.content.empty() && !m.meta) {
      return;
    }
    if (const auto* id = json::find_string(rec, "id")) {
      m.id = *id;
    }
    out.push_back(std::move(m));
  });
}

// Fills `out` in one pass with different rules per field: session id, directory and first prompt
// keep the first value found, the AI title keeps the last non-blank one, and the times widen to
// cover every stamp read.
Status scan_workbuddy_session_file(const fs::path& path, WorkBuddyDescription& out) {
  return for_each_json_line(path, [&](const core::SessionLine&, const json::Value& rec) {
    if (const auto* id = json::find_string(rec, "sessionId"); id && !out.session_id) {
      out.session_id = *id;
    }
    if (const auto* cwd = json::find_string(rec, "cwd"); cwd && !cwd->empty() && !out.cwd) {
      out.cwd = *cwd;
    }
    if (auto t = core::json_timestamp_millis(json::find_member(rec, "timestamp"))) {
      // Taking min and max avoids relying on the lines being in time order: stamps 50, 20, 90 give
      // 20 and 90.
      out.first_active = out.first_active ? std::min(*out.first_active, *t) : *t;
      out.last_active = out.last_active ? std::max(*out.last_active, *t) : *t;
    }
    if (!out.first_prompt) {
      out.first_prompt = workbuddy_first_prompt(rec);
    }
    if (json_string_or_empty(rec, "type") == "ai-title") {
      if (const auto* t = json::find_string(rec, "aiTitle"); t && !trim_white_space(*t).empty()) {
        out.ai_title = std::string(trim_white_space(*t));
      }
    }
  });
}

// --- Pi family and OpenClaw

std::optional<PiEntryIdentity> pi_entry_identity(const json::Value& entry, std::uint64_t version,
                                                 std::uint64_t position,
                                                 const std::optional<std::string>& previous_id) {
  // Old entries are chained by position, so `previous_id` becomes the parent: position 3 after
  // "legacy-2" gives id "legacy-3" with parent "legacy-2". The entry's own content is not looked
  // at.
  if (version <= 1) {
    return PiEntryIdentity{fmt::format("legacy-{}", position), previous_id};
  }
  const auto* id = entry.is_object() ? json::find_string(entry, "id") : nullptr;
  if (id == nullptr || !core::is_valid_session_id(*id)) {
    return std::nullopt;
  }
  PiEntryIdentity out{*id, std::nullopt};
  const auto* parent = json::find_member(entry, "parentId");
  // An absent or null parent makes a root entry. A malformed one rejects the whole entry, as
  // treating it as a root would misplace it in the tree.
  if (parent != nullptr && !parent->is_null()) {
    if (!parent->is_string() || !core::is_valid_session_id(parent->get_ref<const std::string&>())) {
      return std::nullopt;
    }
    out.parent_id = parent->get<std::string>();
  }
  return out;
}

Status read_pi_family_entries(const fs::path& path, const PiFamilyPassOptions& options,
                              std::optional<std::string>& last_entry_id, const PiEntrySink& sink) {
  bool header_seen = false;
  std::uint64_t index = 0;
  bool over_limit = false;
  TRY_VOID(for_each_json_line(path, [&](const core::SessionLine& line, const json::Value& rec) {
    // The callback returns nothing and so cannot stop the pass; the flag makes the remaining lines
    // do no work, and the error is raised afterwards.
    if (over_limit) {
      return;
    }
    if (!header_seen) {
      // Records before the header are ignored, and the header itself is not counted, so the next
      // record has index 1.
      header_seen = json_string_or_empty(rec, "type") == "session";
      return;
    }
    // Counting comes before the identity check, so entries with an invalid id still use up an
    // index. The numbers in `options.shown` must be counted the same way. Entry 500000 is accepted
    // and entry 500001 trips the limit.
    if (++index > kMaxPiEntries) {
      over_limit = true;
      return;
    }
    auto identity = pi_entry_identity(rec, options.version, index, last_entry_id);
    if (!identity) {
      return;
    }
    // Updated for hidden entries too: in old versions the next entry takes this id as its parent,
    // and the caller gets the last valid id of the file, not of the shown branch.
    last_entry_id = identity->id;
    // A null `shown` feeds nothing to the sink; it does not mean that every entry is shown.
    if (options.shown != nullptr && options.shown->contains(index)) {
      if (options.track_model) {
        options.track_model(rec);
      }
      sink(rec, line.offset, line.length, last_entry_id);
    }
  }));
  // Entries before the limit may already have reached the sink, so a caller that gets this error
  // has to discard what it collected.
  if (over_limit) {
    return fail(AppError::message(fmt::format("{} session exceeds the {}-entry safety limit",
                                              options.display_name, kMaxPiEntries)));
  }
  return {};
}

// Unlike the Pi pass there is no header, index or branch filter: a record without a string `id`
// still reaches the sink, with an empty optional.
Status read_openclaw_entries(const fs::path& path, const PiEntrySink& sink) {
  return for_each_json_line(path, [&](const core::SessionLine& line, const json::Value& rec) {
    std::optional<std::string> id;
    if (const auto* s = json::find_string(rec, "id")) {
      id = *s;
    }
    sink(rec, line.offset, line.length, id);
  });
}

}  // namespace tallowby::session_manager::providers
