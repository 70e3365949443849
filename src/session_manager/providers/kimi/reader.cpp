// The Kimi Code transcript: the branch active at the end of wire.jsonl with the parts of its
// ancestors before each fork, in the log's current or older message records.
#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>

#include "core/fs.hpp"
#include "core/json_members.hpp"
#include "core/session_text.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/kimi/sessions.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"
#include "tools/kimi/wire_timing.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

namespace {

// One line of the log with its place in the file. `value` stays null when the line does not parse.
struct WireRecord {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  json::Value value;
};

// The records one branch wrote, as the half-open index range [start, end). `base` names the parent
// branch and the record index where the fork cuts it; "main" has none.
struct Segment {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::pair<std::string, std::uint64_t>> base;
};

AppError kimi_error(std::string_view text) { return AppError::message(std::string(text)); }

Result<std::vector<std::size_t>> resolve_branch(const std::vector<WireRecord>& records) {
  std::map<std::string, Segment> segments;
  std::string active = "main";
  Segment current;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& v = records[i].value;
    if (!v.is_object() || json_string_or_empty(v, "type") != "agent.switched") {
      continue;
    }
    // The switch record ends the old segment and the new one starts at i + 1, so the switch itself
    // belongs to neither.
    current.end = i;
    segments[active] = current;
    const auto* branch = json::find_string(v, "branch");
    if (branch == nullptr) {
      return fail(kimi_error("Invalid Kimi branch"));
    }
    const auto* base = json_at_pointer(v, "/base/branch");
    if (base == nullptr || !base->is_string()) {
      return fail(kimi_error("Invalid Kimi branch base"));
    }
    const auto line = json::non_negative_integer(json_at_pointer(v, "/base/line"));
    if (!line) {
      return fail(kimi_error("Invalid Kimi branch line"));
    }
    active = *branch;
    current = Segment{i + 1, 0, std::pair{base->get<std::string>(), *line}};
  }
  // No switch record follows the last branch, so it is closed here; without this its end would
  // stay 0 and its range would be empty.
  current.end = records.size();
  segments[active] = current;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::set<std::string> visited;
  std::uint64_t limit = records.size();
  std::string at = active;
  for (;;) {
    // Two branches that name each other as base would keep this loop running forever, so a second
    // visit to a name is an error.
    if (!visited.insert(at).second) {
      return fail(kimi_error("Kimi branch chain contains a cycle"));
    }
    const auto seg = segments.find(at);
    if (seg == segments.end()) {
      return fail(kimi_error("Unknown Kimi branch"));
    }
    const auto end = std::min<std::uint64_t>(limit, seg->second.end);
    // If the fork point lies before the segment's start, the end is raised to the start. The range
    // is then empty and not reversed.
    ranges.emplace_back(seg->second.start, std::max<std::uint64_t>(end, seg->second.start));
    if (!seg->second.base) {
      break;
    }
    limit = seg->second.base->second;
    at = seg->second.base->first;
  }
  std::vector<std::size_t> out;
  // The ranges were gathered from child to ancestor, so they are read backwards to give the
  // conversation in order.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    for (std::size_t i = it->first; i < it->second; ++i) {
      out.push_back(i);
    }
  }
  return out;
}

bool is_current_type(std::string_view t) {
  return t == "agent.message.appended" || t == "human.agent.message.appended";
}

ContentRef ref_of(const WireRecord& r, std::string pointer) {
  return JsonlRef{r.offset, r.length, std::move(pointer)};
}

bool is_injected_kind(const json::Value* kind) {
  if (kind == nullptr || !kind->is_string()) {
    return false;
  }
  const auto& k = kind->get_ref<const std::string&>();
  return k == "injection" || k == "retry" || k == "system_trigger" || k == "compaction_summary";
}

}  // namespace

// Reads the whole log into memory before building messages, because the active branch is known
// only after the last switch record.
Result<std::vector<SessionMessage>> load_kimi_messages(const fs::path& wire) {
  std::ifstream in;
  if (const auto ec = core::fs::open_regular_stream(wire, in)) {
    return fail(kimi_error(os_error_text(ec)));
  }
  std::vector<WireRecord> records;
  core::LineReader reader(in);
  for (;;) {
    auto next = TRY(reader.next_line());
    if (!next) {
      break;
    }
    WireRecord r{next->offset, next->length, json::Value()};
    // A line with bytes that are not UTF-8 is kept, those bytes read as U+FFFD.
    std::string lossy;
    // A line that fails to parse is still pushed, with a null value. Fork lines are compared with
    // indices into `records`, so leaving it out would shift the records after it.
    if (auto v = json::parse(trim_ascii_space(utf8_lossy_view(next->bytes, lossy)))) {
      r.value = std::move(*v);
    }
    records.push_back(std::move(r));
  }
  const auto resolved = TRY(resolve_branch(records));
  tools::kimi::KimiWireState state;
  bool current = false;
  for (auto i : resolved) {
    // The state is filled from the whole branch before messages are built, so a timing event that
    // comes after its message can still be found. Records outside the resolved branch do not reach
    // it.
    tools::kimi::parse_kimi_wire_event(state, records[i].value);
    // One current-style record anywhere on the branch switches the whole load to that format, and
    // older-style message records are then skipped.
    current = current || is_current_type(json_string_or_empty(records[i].value, "type"));
  }
  const std::string prefix = current ? "/message/message" : "/message";
  std::vector<SessionMessage> out;
  for (auto i : resolved) {
    const auto& rec = records[i];
    const auto type = json_string_or_empty(rec.value, "type");
    if (current ? !is_current_type(type) : type != "context.append_message") {
      continue;
    }
    const auto* message = json_at_pointer(rec.value, prefix.c_str());
    if (message == nullptr || !message->is_object()) {
      continue;
    }
    // `meta` sits beside the inner message: at /message/meta in current records and at /meta in
    // older ones.
    const auto* wrapper = current ? json::find_member(rec.value, "message") : &rec.value;
    const auto* meta = wrapper && wrapper->is_object() ? json::find_member(*wrapper, "meta") : nullptr;
    const auto role = json_string_or_empty(*message, "role");
    if (role != "user" && role != "assistant" && role != "system" && role != "tool") {
      continue;
    }
    std::vector<MessageBlock> blocks;
    const auto* content = json::find_member(*message, "content");
    if (role == "tool") {
      // A tool message becomes a single result block, even with empty content, and is marked
      // Success without a look at any error field.
      blocks.push_back(tool_result_block(json_string_or_empty(*message, "toolCallId"),
                                         ToolResultStatus::Success,
                                         content ? json_content_text(*content) : std::string(),
                                         ref_of(rec, prefix + "/content")));
    } else {
      if (content != nullptr && content->is_array()) {
        // `p` is the position in the original array, so the refs stay right when parts of other
        // types are skipped.
        for (std::size_t p = 0; p < content->size(); ++p) {
          const auto& part = (*content)[p];
          const auto part_type = json_string_or_empty(part, "type");
          if (part_type == "text") {
            if (const auto* t = json::find_string(part, "text")) {
              blocks.push_back(TextBlock{*t, std::nullopt});
            }
          } else if (part_type == "think") {
            blocks.push_back(thinking_block(json_string_or_empty(part, "think"),
                                            ref_of(rec, fmt::format("{}/content/{}/think", prefix, p))));
          }
        }
      }
      if (const auto* calls = json::find_array(*message, "toolCalls")) {
        for (std::size_t c = 0; c < calls->size(); ++c) {
          const auto& call = (*calls)[c];
          const auto* args = call.is_object() ? json::find_member(call, "arguments") : nullptr;
          blocks.push_back(tool_call_block(
              ToolVocabulary::Generic, json_string_or_empty(call, "id"),
              json_string_or_empty(call, "name"), args ? parse_json_arguments(*args) : json::Value(),
              ref_of(rec, fmt::format("{}/toolCalls/{}/arguments", prefix, c))));
        }
      }
    }
    if (blocks.empty()) {
      continue;
    }
    auto m = new_session_message(role, core::json_timestamp_millis(json::find_member(rec.value, "time")),
                                 std::move(blocks));
    const json::Value* kind = meta && meta->is_object() ? json_at_pointer(*meta, "/origin/kind") : nullptr;
    // The message's own origin is consulted when `meta` has no kind at all. A kind in `meta` that
    // is not a string blocks this fallback and counts as not injected.
    if (kind == nullptr) {
      kind = json_at_pointer(*message, "/origin/kind");
    }
    m.injected = role == "system" || is_injected_kind(kind);
    if (meta != nullptr && meta->is_object()) {
      // The presence of `usage` decides whether the message gets a meta. If it is not an object,
      // the counts stay unset but model and duration are still filled in.
      if (const auto* usage = json::find_member(*meta, "usage")) {
        MessageUsage u;
        u.model = tools::kimi::kimi_message_model(state, *meta);
        if (usage->is_object()) {
          u.input_tokens = json::non_negative_integer(json::find_member(*usage, "inputOther"));
          u.output_tokens = json::non_negative_integer(json::find_member(*usage, "output"));
          u.cache_read_tokens = json::non_negative_integer(json::find_member(*usage, "inputCacheRead"));
          u.cache_write_tokens =
              json::non_negative_integer(json::find_member(*usage, "inputCacheCreation"));
        }
        // A duration below 1 leaves the field unset, which also keeps negative values away from
        // the unsigned cast.
        if (auto timing = tools::kimi::find_kimi_message_timing(state, *meta);
            timing && timing->duration >= 1) {
          u.duration_ms = static_cast<std::uint64_t>(timing->duration);
        }
        m.meta = std::move(u);
      }
    }
    out.push_back(std::move(m));
  }
  // Runs last, on the finished list, because skipped records must not take part in the count and
  // `injected` must already be set.
  count_user_turns(out);
  return out;
}

}  // namespace tallowby::session_manager::providers
