/*
 * Turns the stored parts of one OpenCode message into the blocks of a SessionMessage.
 * opencode_message_from_parts passes the parts in order to part_blocks, which picks a converter by
 * "type" and appends to one shared vector, so blocks follow part order and a message error comes
 * last. Tool and patch parts give a call block followed by a result block with the same call ID.
 * opencode_block_content_ref builds the references from blocks to the stored values. The small
 * readers at the top yield null or a fallback for a wrong type, so a malformed field is left out
 * and the rest is kept.
 */
#include "session_manager/providers/opencode/opencode_blocks.hpp"

#include <fmt/format.h>

#include <array>

#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/tool_titles.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers::opencode {

namespace {

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// Gives null for a non-object as well, so callers can look up nested keys without a type test
// first. The pointer leads into `v`, which must outlive it.
const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? json::find_member(v, key) : nullptr;
}

// The value of the first key present (a present key of another type does not fall back).
const json::Value* first_present(const json::Value& v, std::string_view a, std::string_view b) {
  // For {"tool": 5, "name": "x"} this returns the 5, and string_or then gives its fallback rather
  // than "x".
  if (const auto* x = member(v, a)) {
    return x;
  }
  return member(v, b);
}

std::string string_or(const json::Value* v, std::string_view fallback) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::optional<std::uint64_t> non_negative(const json::Value* v) {
  if (v == nullptr || !v->is_number_integer()) {
    return std::nullopt;
  }
  // Unsigned is tested first because values above INT64_MAX do not fit the signed read below. A
  // float such as 3.0 is no integer here and gives nothing.
  if (v->is_number_unsigned()) {
    return v->get<std::uint64_t>();
  }
  const auto n = v->get<std::int64_t>();
  return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
}

std::uint32_t cap32(std::uint64_t v) {
  // 5000000000 becomes 4294967295; a bare cast would wrap it to 705032704.
  return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

ToolResultStatus tool_status(const json::Value* state) {
  const auto* s = state != nullptr ? member(*state, "status") : nullptr;
  if (s == nullptr || !s->is_string()) {
    return ToolResultStatus::Unknown;
  }
  const auto& t = s->get_ref<const std::string&>();
  if (t == "completed") {
    return ToolResultStatus::Success;
  }
  if (t == "running" || t == "pending") {
    return ToolResultStatus::Pending;
  }
  if (t == "error") {
    // The error text alone tells an interruption from a failure: "Tool execution Aborted" contains
    // "abort" once in lower case and gives Interrupted, "file not found" gives Error.
    const auto err = string_or(member(*state, "error"), "");
    return ascii_lower(err).find("abort") != std::string::npos ? ToolResultStatus::Interrupted
                                                               : ToolResultStatus::Error;
  }
  return ToolResultStatus::Unknown;
}

void tool_blocks(const OpenCodePart& part, std::vector<MessageBlock>& out) {
  const auto& d = part.data;
  const auto* name_v = first_present(d, "tool", "name");
  std::string raw_name = string_or(name_v, "unknown");
  std::string call_id = string_or(first_present(d, "callID", "id"), "");
  const auto* state = member(d, "state");
  // A state of another type counts as absent, so from here on a non-null state is an object.
  if (state != nullptr && !state->is_object()) {
    state = nullptr;
  }
  json::Value input;
  // Input in the state wins over the part's own, whatever its type. With neither, `input` stays
  // null.
  if (state != nullptr && member(*state, "input") != nullptr) {
    input = *member(*state, "input");
  } else if (const auto* own = member(d, "input")) {
    input = *own;
  }
  std::optional<std::string> state_title;
  const json::Value* metadata = nullptr;
  if (state != nullptr) {
    const auto* t = member(*state, "title");
    if (t != nullptr && t->is_string() && !is_blank(t->get_ref<const std::string&>())) {
      state_title = t->get<std::string>();
    }
    metadata = member(*state, "metadata");
  }
  auto call_block = tool_call_block(ToolVocabulary::OpenCode, call_id, raw_name, input,
                                    opencode_block_content_ref(part, "/state/input"));
  auto& call = std::get<ToolCallBlock>(call_block);
  // Edits and writes take the state's title over the one tool_call_block chose; other kinds use it
  // only to fill an empty title. Both steps must precede the diff below, whose path falls back to
  // call.title.
  if (state_title && (call.kind == ToolKind::Edit || call.kind == ToolKind::Write)) {
    call.title = one_line_title(*state_title);
  }
  if (call.title.empty() && state_title) {
    call.title = one_line_title(*state_title);
  }
  if (metadata != nullptr) {
    static constexpr std::array<std::string_view, 3> kPathKeys = {"filePath", "file_path", "path"};
    std::string path = first_string_field_nonblank(input, kPathKeys).value_or(call.title);
    DiffOp op = DiffOp::Update;
    // A write counts as adding the file unless metadata has "exists" set to true; other kinds stay
    // at Update.
    if (call.kind == ToolKind::Write) {
      const auto* exists = member(*metadata, "exists");
      op = exists != nullptr && exists->is_boolean() && exists->get<bool>() ? DiffOp::Update
                                                                            : DiffOp::Add;
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> counts;
    const auto add = non_negative(json_at_pointer(*metadata, "/filediff/additions"));
    const auto del = non_negative(json_at_pointer(*metadata, "/filediff/deletions"));
    const auto* diff_text = member(*metadata, "diff");
    const bool has_diff_text = diff_text != nullptr && diff_text->is_string();
    // Both counts are needed: additions 3 and deletions 1 give (3, 1) even if diff text is
    // present. With one of them missing, the lines of the diff text are counted instead.
    if (add && del) {
      counts.emplace(cap32(*add), cap32(*del));
    } else if (has_diff_text) {
      counts = count_diff_lines(diff_text->get_ref<const std::string&>());
    }
    if (counts) {
      auto diff = single_file_diff(std::move(path), op, counts->first, counts->second);
      if (has_diff_text) {
        diff.full = opencode_block_content_ref(part, "/state/metadata/diff");
      }
      call.set_diff(std::move(diff));
    } else if (call.diff()) {
      // With no counts to build a new diff from, the one tool_call_block made is kept, and its
      // files just take the operation found above.
      for (auto& f : call.edit_extras().diff->files) {
        f.op = op;
      }
    }
  }
  const auto status = tool_status(state);
  std::string text;
  std::string pointer = "/state/output";
  if (state != nullptr) {
    const std::string error_text = string_or(member(*state, "error"), "");
    const auto* output = member(*state, "output");
    // Output is preferred, except that a failed call with an error text shows that text. An
    // interrupted call with both still shows its output. The pointer moves along with the choice,
    // so the reference names the same value as the text.
    if (output != nullptr && output->is_string() &&
        !(status == ToolResultStatus::Error && !error_text.empty())) {
      text = output->get<std::string>();
    } else if (!error_text.empty()) {
      text = error_text;
      pointer = "/state/error";
    }
  }
  auto result_block =
      tool_result_block(call_id, status, text, opencode_block_content_ref(part, pointer));
  auto& result = std::get<ToolResultBlock>(result_block);
  if (metadata != nullptr) {
    const auto* exit = member(*metadata, "exit");
    if (exit != nullptr && exit->is_number_integer()) {
      // A code outside the int32 range, such as 4294967295, is left unset instead of being
      // wrapped. Unsigned values are checked apart, as a large one does not fit the signed read.
      if (exit->is_number_unsigned() ? exit->get<std::uint64_t>() <= INT32_MAX
                                     : (exit->get<std::int64_t>() >= INT32_MIN &&
                                        exit->get<std::int64_t>() <= INT32_MAX)) {
        result.exit_code = static_cast<std::int32_t>(exit->get<std::int64_t>());
      }
    }
  }
  if (state != nullptr) {
    if (auto span = json_time_span_ms(*state)) {
      result.duration_ms = static_cast<std::uint64_t>(*span);
    }
  }
  // Both blocks are added even for a call that is still running; its result then has the status
  // Pending.
  out.push_back(std::move(call_block));
  out.push_back(std::move(result_block));
}

void file_blocks(const OpenCodePart& part, std::vector<MessageBlock>& out) {
  const auto& d = part.data;
  const std::string mime = string_or(member(d, "mime"), "");
  const std::string url = string_or(member(d, "url"), "");
  std::optional<std::string> filename;
  if (const auto* f = member(d, "filename");
      f != nullptr && f->is_string() && !f->get_ref<const std::string&>().empty()) {
    filename = f->get<std::string>();
  }
  if (mime.size() >= 6 && mime.starts_with("image/")) {
    if (url.size() >= 7 && url.starts_with("file://")) {
      out.push_back(ImageBlock{ImageRef{LocalFileImage{url.substr(7)}, mime, 0, filename}});
      return;
    }
    if (url.size() >= 5 && url.starts_with("data:")) {
      std::uint64_t size = 0;
      if (const auto comma = url.find(','); comma != std::string::npos) {
        // Base64 stores 3 bytes in 4 characters, so 400 characters after the comma give 300 bytes.
        // Padding is not subtracted, which can make this up to 2 bytes too high.
        size = (url.size() - comma - 1) / 4 * 3;
      }
      out.push_back(ImageBlock{ImageRef{InlineImage{opencode_block_content_ref(part, "/url")}, mime,
                                        cap32(size), filename}});
      return;
    }
  }
  // Reached by files that are not images and by images with another kind of URL. With neither name
  // nor URL, nothing is added.
  const std::string text = filename ? *filename : url;
  if (!text.empty()) {
    out.push_back(EventBlock{SessionEventKind::Other, text, std::nullopt, std::nullopt});
  }
}

void patch_blocks(const OpenCodePart& part, std::vector<MessageBlock>& out) {
  const auto& d = part.data;
  std::vector<std::string> files;
  const auto* files_v = member(d, "files");
  if (files_v != nullptr && files_v->is_array()) {
    for (const auto& f : *files_v) {
      if (f.is_string()) {
        files.push_back(f.get<std::string>());
      }
    }
  }
  // Past this point files_v is known to be an array and files[0] exists; both are used below
  // without a check.
  if (files.empty()) {
    return;
  }
  std::string call_id = "patch";
  if (const auto* id = first_present(d, "id", "hash"); id != nullptr && id->is_string()) {
    call_id = id->get<std::string>();
  }
  auto call_block =
      tool_call_block(ToolVocabulary::OpenCode, call_id, "patch", *files_v, std::nullopt);
  auto& call = std::get<ToolCallBlock>(call_block);
  call.title = one_line_title(files[0]);
  // A single file is already named by the title, so the count appears from two files on: three
  // give "3 个文件".
  call.set_detail(files.size() == 1
                      ? std::nullopt
                      : std::optional<std::string>(fmt::format("{} 个文件", files.size())));
  DiffSummary diff;
  std::string joined;
  for (const auto& f : files) {
    // The part is read for paths alone, so each file gets Update and line counts of 0.
    diff.files.push_back(DiffEntry{f, DiffOp::Update, 0, 0});
    joined += joined.empty() ? f : "\n" + f;
  }
  call.set_diff(std::move(diff));
  out.push_back(std::move(call_block));
  out.push_back(tool_result_block(call_id, ToolResultStatus::Success, joined, std::nullopt));
}

StepBlock step_finish(const json::Value& d) {
  StepBlock b;
  b.phase = StepPhase::Finish;
  const auto* tokens = member(d, "tokens");
  if (tokens != nullptr && tokens->is_object()) {
    // A reported total wins, even 0. Otherwise the five counts are added, with a missing one as 0:
    // input 100, output 20 and cache read 50 give 170. A sum of 0 leaves tokens unset.
    if (auto total = non_negative(member(*tokens, "total"))) {
      b.tokens = total;
    } else {
      std::uint64_t sum = 0;
      for (const char* p : {"/input", "/output", "/reasoning", "/cache/read", "/cache/write"}) {
        sum += non_negative(json_at_pointer(*tokens, p)).value_or(0);
      }
      if (sum != 0) {
        b.tokens = sum;
      }
    }
  }
  if (const auto* cost = member(d, "cost"); cost != nullptr && cost->is_number()) {
    b.cost_usd = cost->get<double>();
  }
  if (const auto* reason = member(d, "reason"); reason != nullptr && reason->is_string()) {
    b.reason = reason->get<std::string>();
  }
  return b;
}

void part_blocks(const OpenCodePart& part, std::vector<MessageBlock>& out) {
  const auto& d = part.data;
  const auto* type_v = member(d, "type");
  if (type_v == nullptr || !type_v->is_string()) {
    return;
  }
  const auto& type = type_v->get_ref<const std::string&>();
  // Only the boolean true sets a flag; the string "true" or the number 1 does not.
  auto flag = [&](std::string_view key) {
    const auto* v = member(d, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
  };
  if (type == "text") {
    const auto* t = member(d, "text");
    if (flag("synthetic") || flag("ignored") || t == nullptr || !t->is_string() ||
        is_blank(t->get_ref<const std::string&>())) {
      return;
    }
    out.push_back(TextBlock{t->get<std::string>(), std::nullopt});
  } else if (type == "reasoning") {
    const std::string text = string_or(member(d, "text"), "");
    std::optional<std::uint64_t> duration;
    // A negative span would become a huge number in the unsigned cast, and a zero one says
    // nothing, so both give no duration.
    if (auto span = json_time_span_ms(d); span && *span > 0) {
      duration = static_cast<std::uint64_t>(*span);
    }
    out.push_back(
        thinking_block(text, opencode_block_content_ref(part, "/text"), std::nullopt, duration));
  } else if (type == "tool") {
    tool_blocks(part, out);
  } else if (type == "file") {
    file_blocks(part, out);
  } else if (type == "agent") {
    if (const auto* n = member(d, "name"); n != nullptr && n->is_string()) {
      out.push_back(EventBlock{SessionEventKind::Other,
                               fmt::format("@{}", n->get_ref<const std::string&>()), std::nullopt,
                               std::nullopt});
    }
  } else if (type == "patch") {
    patch_blocks(part, out);
  } else if (type == "step-start") {
    out.push_back(StepBlock{StepPhase::Start, std::nullopt, std::nullopt, std::nullopt});
  } else if (type == "step-finish") {
    out.push_back(step_finish(d));
  }
}

std::optional<std::string> model_of(const json::Value& info) {
  auto text_of = [&](std::string_view a, std::string_view b) -> std::string {
    const auto* v = first_present(info, a, b);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  const auto m = text_of("modelID", "modelId");
  const auto p = text_of("providerID", "providerId");
  // Provider "p1" with model "m1" gives "p1/m1", the model alone "m1", and a provider without a
  // model nothing.
  if (!p.empty() && !m.empty()) {
    return fmt::format("{}/{}", p, m);
  }
  return m.empty() ? std::nullopt : std::optional<std::string>(m);
}

std::optional<MessageUsage> usage_of(const json::Value& info) {
  MessageUsage u;
  u.model = model_of(info);
  if (const auto* tokens = member(info, "tokens"); tokens != nullptr && tokens->is_object()) {
    auto count = [&](const char* p) -> std::optional<std::uint64_t> {
      auto v = non_negative(json_at_pointer(*tokens, p));
      // Zero counts as not reported. Usage with nothing but zeros therefore still equals
      // MessageUsage{} at the end, and the message gets no usage at all.
      return v && *v != 0 ? v : std::nullopt;
    };
    u.input_tokens = count("/input");
    u.output_tokens = count("/output");
    u.cache_read_tokens = count("/cache/read");
    u.cache_write_tokens = count("/cache/write");
    u.reasoning_tokens = count("/reasoning");
  }
  if (const auto* cost = member(info, "cost");
      cost != nullptr && cost->is_number() && cost->get<double>() > 0) {
    u.cost_usd = cost->get<double>();
  }
  if (info.is_object()) {
    const auto created = core::json_timestamp_millis(json_at_pointer(info, "/time/created"));
    const auto completed = core::json_timestamp_millis(json_at_pointer(info, "/time/completed"));
    // A completion before the start would wrap in the unsigned cast and is ignored; 1000 to 1500
    // gives 500.
    if (created && completed && *completed >= *created) {
      u.duration_ms = static_cast<std::uint64_t>(*completed - *created);
    }
  }
  if (const auto* finish = member(info, "finish"); finish != nullptr && finish->is_string()) {
    u.stop_reason = finish->get<std::string>();
  }
  return u == MessageUsage{} ? std::nullopt : std::optional<MessageUsage>(std::move(u));
}

}  // namespace

ContentRef opencode_block_content_ref(const OpenCodePart& part, std::string_view pointer) {
  // A file part uses the pointer as it is; for a row the prefix goes first, so "/parts/2" and
  // "/text" give "/parts/2/text". std::get below throws for a source that is neither, so a new
  // kind of source needs its own branch here.
  if (const auto* f = std::get_if<PartFile>(&part.source)) {
    return FileRef{f->rel_path, std::string(pointer)};
  }
  const auto& r = std::get<PartRow>(part.source);
  return SqliteRef{r.table, r.row_id, "data", r.pointer_prefix + std::string(pointer)};
}

SessionMessage opencode_message_from_parts(std::string role, std::string id,
                                           std::optional<std::int64_t> ts, const json::Value& info,
                                           const std::vector<OpenCodePart>& parts) {
  std::vector<MessageBlock> blocks;
  for (const auto& p : parts) {
    if (p.data.is_object()) {
      part_blocks(p, blocks);
    }
  }
  if (const auto* error = member(info, "error")) {
    // An abort becomes its own event kind, without text. Other errors show /data/message, else the
    // error's name, else no text; an error that is not an object has neither.
    const auto* name = member(*error, "name");
    if (name != nullptr && name->is_string() &&
        name->get_ref<const std::string&>() == "MessageAbortedError") {
      blocks.push_back(
          EventBlock{SessionEventKind::Aborted, std::nullopt, std::nullopt, std::nullopt});
    } else {
      std::string text;
      const auto* msg = error->is_object() ? json_at_pointer(*error, "/data/message") : nullptr;
      if (msg != nullptr && msg->is_string()) {
        text = msg->get<std::string>();
      } else if (name != nullptr && name->is_string()) {
        text = name->get<std::string>();
      }
      blocks.push_back(EventBlock{SessionEventKind::Error,
                                  text.empty() ? std::nullopt : std::optional<std::string>(text),
                                  std::nullopt, std::nullopt});
    }
  }
  // Must be read before `role` is moved into the message. It decides whether `info` is also read
  // for usage, which other roles do not get.
  const bool assistant = role == "assistant";
  auto m = new_session_message(std::move(role), ts, std::move(blocks));
  m.id = std::move(id);
  if (assistant) {
    m.meta = usage_of(info);
  }
  return m;
}

}  // namespace tallowby::session_manager::providers::opencode
