/*
 * Reads DeepSeek Harness session logs into messages and builds the session list from them. A file
 * passes a size check, is decompressed if it is a zstd log, and then goes line by line through one
 * parser that serves both the transcript and the listing. The listing walks two directory levels,
 * picks one log per session directory and takes title and activity time from the parsed messages,
 * so it reads each chosen log in full. A failure reaches the transcript's caller as an error,
 * while the listing just leaves that session out.
 */
#include "session_manager/providers/dsh.hpp"

#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "core/fs.hpp"
#include "core/json_members.hpp"
#include "core/session_text.hpp"
#include "session_manager/content.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalid = "Invalid DeepSeek Harness session JSONL";

// Turns the part types it knows into blocks and passes over the others. Content that is missing or
// not an array gives no blocks, which makes the caller skip the record.
std::vector<MessageBlock> content_blocks(const json::Value& msg, const core::SessionLine& line,
                                         const std::string& prefix) {
  std::vector<MessageBlock> blocks;
  const auto* content = json::find_member(msg, "content");
  if (content == nullptr || !content->is_array()) {
    return blocks;
  }
  // The index counts unknown parts too, because it goes into the JSON pointer and has to match the
  // array in the log: a user message's third part is `/data/content/2` even if the second gave no
  // block.
  for (std::size_t i = 0; i < content->size(); ++i) {
    const auto& part = (*content)[i];
    const std::string type = json_string_or_empty(part, "type");
    const std::string at = fmt::format("{}/content/{}", prefix, i);
    if (type == "text") {
      if (const auto* t = json::find_string(part, "text")) {
        blocks.push_back(TextBlock{*t, std::nullopt});
      }
    } else if (type == "thinking" || type == "reasoning") {
      // `text` wins when both members exist. The chosen name feeds the block and the pointer
      // alike, so the reference leads to the string that is shown.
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

// Keeps records of three types. Valid JSON that is no usable message, such as the header line, is
// skipped, whereas a complete line that is not JSON fails the whole log.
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
    // The length includes the newline, the parsed text does not: with a newline at index 9, the
    // first line has length 10 and the next starts at offset 10. A length beyond 32 bits is capped
    // instead of wrapping.
    const std::uint64_t len = nl + 1 - offset;
    line.length = len > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(len);
    const auto text = content.substr(offset, nl - offset);
    offset = nl + 1;
    // One bad byte in a long log must not hide the session: such bytes read as U+FFFD.
    std::string lossy;
    auto rec = json::parse(core::utf8_lossy_view(text, lossy));
    if (!rec) {
      return fail(AppError::message(std::string(kInvalid)));
    }
    if (!rec->is_object()) {
      continue;
    }
    // Tested before the id is recorded, so a replace operation neither adds a message nor uses up
    // an id.
    const auto* op = json::find_member(*rec, "surfaceOp");
    if (op != nullptr && op->is_object() && json_string_or_empty(*op, "op") == "replace") {
      continue;
    }
    const std::string type = json_string_or_empty(*rec, "type");
    const auto* data = json::find_member(*rec, "data");
    const json::Value* msg = nullptr;
    std::string role;
    std::string prefix;
    // A user record holds its message directly in `data`, the other two hold it in `data.message`.
    // The prefix must follow the same path, since the content pointers are built on it.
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
    // `insert` reports false for a known id, so the first line with an id wins. A message without
    // a string id is not checked for duplicates.
    if (const auto* id = json::find_string(*msg, "id")) {
      if (!seen_ids.insert(*id).second) {
        continue;
      }
    }
    std::vector<MessageBlock> blocks;
    // A tool result gives one block even when its content is missing, so the empty check below
    // does not drop it. Only a boolean true in `isError` marks it as failed.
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
    // A source object whose `kind` is a string other than "user" marks text the user did not type;
    // such messages are passed over when the title is chosen.
    if (role == "user" && source != nullptr && source->is_object()) {
      const auto* kind = json::find_string(*source, "kind");
      m.injected = kind != nullptr && *kind != "user";
    }
    if (role == "assistant") {
      MessageUsage u;
      // The model name comes from the message's source, while the token counts stand in `data`,
      // beside the message.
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

// Strips prefix and suffix until just the number is left: "session.v3.jsonl.zstd" becomes
// "v3.jsonl.zstd", then "3.jsonl.zstd", then "3". A name without a number, such as
// "session.jsonl", gives nothing.
std::optional<std::pair<std::uint64_t, fs::path>> is_dsh_session_file(const fs::path& path) {
  const std::string file = path.filename().string();
  std::string_view name = file;
  // The harness has written both "session.v<N>" and the older "session.<N>"; the usage
  // import reads both, so the browser lists both.
  if (!name.starts_with("session.")) {
    return std::nullopt;
  }
  name.remove_prefix(8);
  if (name.starts_with('v')) {
    name.remove_prefix(1);
  }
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

// Decodes frame by frame into one string, so the size limit applies to the sum of all frames.
Result<std::string> decode_dsh_zstd_frames(std::string_view bytes) {
  constexpr std::uint32_t kMagic = 0xFD2FB528;
  std::string out;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::vector<char> chunk(ZSTD_DStreamOutSize());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto rest = bytes.substr(pos);
    // Finds where the frame ends before decoding it, so a frame that is cut short adds no partial
    // output.
    const auto frame = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(frame)) {
      std::uint32_t magic = 0;
      if (rest.size() >= 4) {
        std::memcpy(&magic, rest.data(), 4);  // little-endian, as zstd writes it
      }
      // Fewer than four bytes cannot show a full magic number, so they count as a cut frame. With
      // four or more, a different magic means the data is no zstd log.
      if (rest.size() < 4 || magic == kMagic) {
        return out;  // the last frame is still being written
      }
      return fail(AppError::message("Invalid DeepSeek Harness zstd session"));
    }
    // The context is reused for each frame; the reset clears the decoding state and keeps the
    // parameters.
    ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);
    ZSTD_inBuffer in{rest.data(), frame, 0};
    for (;;) {
      // Leaves space for one byte above the limit, which is how an oversized log is noticed: at
      // exactly 134217728 bytes the room is 1, and one more byte triggers the error below. The
      // room cannot reach zero, since larger output has already returned.
      const std::size_t room = kMaxDshSessionBytes + 1 - out.size();
      ZSTD_outBuffer ob{chunk.data(), std::min(chunk.size(), room), 0};
      const auto rc = ZSTD_decompressStream(ctx.get(), &ob, &in);
      if (ZSTD_isError(rc)) {
        return fail(AppError::message(ZSTD_getErrorName(rc)));
      }
      out.append(chunk.data(), ob.pos);
      if (out.size() > kMaxDshSessionBytes) {
        return fail(AppError::message("DeepSeek Harness session is too large"));
      }
      // Zero means the frame is decoded and flushed. Otherwise the loop ends once the input is
      // used up and the output buffer was not filled, as nothing is left to flush.
      if (rc == 0 || (in.pos == in.size && ob.pos < ob.size)) {
        break;
      }
    }
    pos += frame;
  }
  return out;
}

Result<std::string> read_dsh_session_text(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    return fail(AppError::message(os_error_text(ec)));
  }
  // For a compressed log this is the size on disk; the decoder applies the limit again to the
  // decompressed bytes.
  if (size > kMaxDshSessionBytes) {
    return fail(AppError::message("DeepSeek Harness session is too large"));
  }
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    return fail(AppError::message(os_error_text(bytes.error())));
  }
  if (path.extension() != ".zstd") {
    return std::move(*bytes);
  }
  return decode_dsh_zstd_frames(*bytes);
}

std::vector<fs::path> dsh_session_roots(const fs::path& dsh_home) { return {dsh_home / "sessions"}; }

Result<std::vector<SessionMessage>> load_dsh_messages(const fs::path& source) {
  const auto text = TRY(read_dsh_session_text(source));
  return parse_dsh_session(text);
}

// Needs a header line with a non-empty id and a log that parses to its end, because title and
// activity time come from the messages.
std::optional<SessionMeta> parse_dsh_session_meta(const fs::path& file) {
  auto text = read_dsh_session_text(file);
  if (!text) {
    return std::nullopt;
  }
  const std::string_view all = *text;
  auto header = json::parse(all.substr(0, all.find('\n')));
  if (!header || !header->is_object()) {
    return std::nullopt;
  }
  const auto type = json_string_or_empty(*header, "type");
  const auto* id = json::find_nonempty_string(*header, "id");
  if ((type != "header" && type != "session") || id == nullptr) {
    return std::nullopt;
  }
  auto messages = parse_dsh_session(all);
  if (!messages) {
    return std::nullopt;
  }
  SessionMeta m;
  m.provider_id = "dsh";
  m.session_id = *id;
  // Takes the first message the user typed; without one the title stays unset.
  for (const auto& msg : *messages) {
    if (msg.role == "user" && !msg.injected) {
      m.title = truncate_chars(msg.content, 80);
      break;
    }
  }
  if (const auto* cwd = json::find_string(*header, "cwd")) {
    m.project_dir = *cwd;
  }
  // An unsigned value above INT64_MAX does not fit the signed field, so it is left out rather than
  // converted.
  if (const auto* created = json::find_member(*header, "createdAt");
      created != nullptr && created->is_number_integer() &&
      (!created->is_number_unsigned() || created->get<std::uint64_t>() <= INT64_MAX)) {
    m.created_at = created->get<std::int64_t>();
  }
  // Takes the largest timestamp, not the last one: 5, 9, 7 gives 9. Messages without a time do not
  // count.
  for (const auto& msg : *messages) {
    if (msg.ts) {
      m.last_active_at = std::max(m.last_active_at.value_or(*msg.ts), *msg.ts);
    }
  }
  m.source_path = file.string();
  return m;
}

std::vector<SessionMeta> scan_dsh_sessions(const fs::path& dsh_home) {
  // Lists subdirectories without following symbolic links. Other entries count toward the cap too,
  // and a read error ends the walk with what was found so far.
  auto real_dirs = [](const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    std::size_t seen = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end && seen < kMaxDshEntries;
         it.increment(ec), ++seen) {
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() == fs::file_type::directory && !type_ec) {
        out.push_back(it->path());
      }
    }
    return out;
  };
  std::vector<SessionMeta> out;
  for (const auto& a : real_dirs(dsh_home / "sessions")) {
    for (const auto& session : real_dirs(a)) {
      std::optional<std::pair<std::uint64_t, fs::path>> chosen;
      std::error_code ec;
      for (fs::directory_iterator it(session, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() != fs::file_type::regular || type_ec) {
          continue;
        }
        auto candidate = is_dsh_session_file(it->path());
        // Pairs compare by number first, then by path, so version 10 beats 9, and for the same
        // number "session.v3.jsonl.zstd" beats "session.v3.jsonl".
        if (candidate && (!chosen || *candidate > *chosen)) {
          chosen = std::move(candidate);
        }
      }
      if (chosen) {
        if (auto m = parse_dsh_session_meta(chosen->second)) {
          out.push_back(std::move(*m));
        }
      }
    }
  }
  return out;
}

}  // namespace tallowby::session_manager::providers
