#include "session_manager/providers/dsh.hpp"

#include <cerrno>
#include <unordered_set>

#include "core/fs.hpp"
#include "core/json_members.hpp"
#include "session_manager/content.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalid = "Invalid DeepSeek Harness session JSONL";

std::vector<MessageBlock> content_blocks(const json::Value& msg, const core::SessionLine& line,
                                         const std::string& prefix) {
  std::vector<MessageBlock> blocks;
  const auto* content = json::find_member(msg, "content");
  if (content == nullptr || !content->is_array()) {
    return blocks;
  }
  for (std::size_t i = 0; i < content->size(); ++i) {
    const auto& part = (*content)[i];
    const std::string type = json_string_or_empty(part, "type");
    const std::string at = fmt::format("{}/content/{}", prefix, i);
    if (type == "text") {
      if (const auto* t = json::find_string(part, "text")) {
        blocks.push_back(TextBlock{*t, std::nullopt});
      }
    } else if (type == "thinking" || type == "reasoning") {
      const bool has_text = json::find_member(part, "text") != nullptr;
      const char* member = has_text ? "text" : "thinking";
      blocks.push_back(thinking_block(json_string_or_empty(part, member),
                                      content_ref_at_pointer(line, at + "/" + member)));
    } else if (type == "tool-call") {
      const auto* args = json::find_member(part, "arguments");
      blocks.push_back(tool_call_block(ToolVocabulary::Generic, json_string_or_empty(part, "id"),
                                       json_string_or_empty(part, "name"),
                                       parse_json_arguments(args ? *args : json::Value()),
                                       content_ref_at_pointer(line, at + "/arguments")));
    }
  }
  return blocks;
}

}  // namespace

Result<std::vector<SessionMessage>> parse_dsh_session(std::string_view content) {
  std::vector<SessionMessage> out;
  std::unordered_set<std::string> seen_ids;
  std::uint64_t offset = 0;
  while (true) {
    const auto nl = content.find('\n', offset);
    if (nl == std::string_view::npos) {
      break;  // an unfinished last line is still being written
    }
    core::SessionLine line;
    line.offset = offset;
    const std::uint64_t len = nl + 1 - offset;
    line.length = len > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(len);
    const auto text = content.substr(offset, nl - offset);
    offset = nl + 1;
    auto rec = json::parse(text);
    if (!rec) {
      return fail(AppError::message(std::string(kInvalid)));
    }
    if (!rec->is_object()) {
      continue;
    }
    const auto* op = json::find_member(*rec, "surfaceOp");
    if (op != nullptr && op->is_object() && json_string_or_empty(*op, "op") == "replace") {
      continue;
    }
    const std::string type = json_string_or_empty(*rec, "type");
    const auto* data = json::find_member(*rec, "data");
    const json::Value* msg = nullptr;
    std::string role;
    std::string prefix;
    if (type == "user/message") {
      msg = data;
      role = "user";
      prefix = "/data";
    } else if (type == "assistant/message" || type == "tool/result") {
      msg = data != nullptr && data->is_object() ? json::find_member(*data, "message") : nullptr;
      role = type == "tool/result" ? "tool" : "assistant";
      prefix = "/data/message";
    } else {
      continue;
    }
    if (msg == nullptr || !msg->is_object()) {
      continue;
    }
    if (const auto* id = json::find_string(*msg, "id")) {
      if (!seen_ids.insert(*id).second) {
        continue;
      }
    }
    std::vector<MessageBlock> blocks;
    if (role == "tool") {
      const auto* c = json::find_member(*msg, "content");
      const auto* is_error = json::find_member(*msg, "isError");
      const bool error = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
      blocks.push_back(
          tool_result_block(json_string_or_empty(*msg, "toolCallId"),
                            error ? ToolResultStatus::Error : ToolResultStatus::Success,
                            c ? json_content_text(*c) : std::string(),
                            content_ref_at_pointer(line, prefix + "/content")));
    } else {
      blocks = content_blocks(*msg, line, prefix);
    }
    if (blocks.empty()) {
      continue;
    }
    std::optional<std::int64_t> ts;
    if (const auto* t = json::find_member(*rec, "time")) {
      if (t->is_number_integer()) {
        ts = t->get<std::int64_t>();
      }
    }
    auto m = new_session_message(role, ts, std::move(blocks));
    const auto* source = json::find_member(*msg, "source");
    if (role == "user" && source != nullptr && source->is_object()) {
      const auto* kind = json::find_string(*source, "kind");
      m.injected = kind != nullptr && *kind != "user";
    }
    if (role == "assistant") {
      MessageUsage u;
      if (source != nullptr && source->is_object()) {
        if (const auto* model = json::find_string(*source, "model")) {
          u.model = *model;
        }
      }
      const auto* usage = data != nullptr ? json::find_member(*data, "usage") : nullptr;
      if (usage != nullptr && usage->is_object()) {
        u.input_tokens = json::non_negative_integer(json::find_member(*usage, "inputTokens"));
        u.output_tokens = json::non_negative_integer(json::find_member(*usage, "outputTokens"));
        u.cache_read_tokens =
            json::non_negative_integer(json::find_member(*usage, "cacheReadTokens"));
        u.cache_write_tokens =
            json::non_negative_integer(json::find_member(*usage, "cacheWriteTokens"));
      }
      m.meta = std::move(u);
    }
    out.push_back(std::move(m));
  }
  count_user_turns(out);
  return out;
}

std::optional<std::pair<std::uint64_t, fs::path>> is_dsh_session_file(const fs::path& path) {
  std::string_view name;
  const std::string file = path.filename().string();
  name = file;
  if (!name.starts_with("session.")) {
    return std::nullopt;
  }
  name.remove_prefix(8);
  if (name.ends_with(".jsonl.zstd")) {
    name.remove_suffix(11);
  } else if (name.ends_with(".jsonl")) {
    name.remove_suffix(6);
  } else {
    return std::nullopt;
  }
  const auto n = parse_unsigned_decimal(name);
  if (!n) {
    return std::nullopt;
  }
  return std::pair{*n, path};
}

Result<std::string> read_dsh_session_text(const fs::path& path) {
  const auto name = path.filename().string();
  if (!name.ends_with(".jsonl.zstd")) {
    auto bytes = core::fs::read_file_bytes(path);
    if (!bytes) {
      return fail(AppError::message(
          fmt::format("Failed to open session file: {}", os_error_text(bytes.error()))));
    }
    return std::move(*bytes);
  }
  auto text = read_zstd_window(path, 0, kMaxContentBytes + 1);
  if (!text) {
    if (text.error() == ZstdReadError::Open) {
      return fail(AppError::message(
          fmt::format("Failed to open session file: {}",
                      os_error_text(std::error_code(errno, std::generic_category())))));
    }
    return fail(AppError::message("Failed to decompress DeepSeek Harness session"));
  }
  if (text->size() > kMaxContentBytes) {
    return fail(AppError::message("DeepSeek Harness session exceeds 32 MiB"));
  }
  return std::move(*text);
}

}  // namespace tallowby::session_manager::providers
