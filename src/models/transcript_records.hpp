#pragma once
// One line of a Claude Code (or Qoder CLI) transcript and the records nested in it: the
// message, its content (text or a list of blocks), content blocks, image sources and the
// tool-use result with its patch line counts. Read only, and leniently: a value of an unexpected
// JSON type reads as none instead of failing the line; malformed JSON and duplicate keys still
// fail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/record.hpp"

namespace tallowby::models {

// Text that is none unless the JSON value is a string.
struct LenientText {
  std::optional<std::string> value;
  friend bool operator==(const LenientText&, const LenientText&) = default;
};

// A record that is none unless the JSON value is an object (which must then read).
template <class T>
struct Lenient {
  std::optional<T> value;
  friend bool operator==(const Lenient&, const Lenient&) = default;
};

struct ClaudeContentBlock;

// String: text content; array: one element per array element (objects read as blocks, any
// other element an empty block); anything else: none.
struct ClaudeMessageContent {
  enum class Kind : std::uint8_t { None, Text, Blocks };
  Kind kind = Kind::None;
  std::string text;
  std::vector<ClaudeContentBlock> blocks;
  bool operator==(const ClaudeMessageContent&) const;
};

struct ClaudeImageSource {
  LenientText type;
  LenientText media_type;
  LenientText data;
  friend bool operator==(const ClaudeImageSource&, const ClaudeImageSource&) = default;
};
const RecordDesc<ClaudeImageSource>& record_desc(Tag<ClaudeImageSource>);

struct ClaudeContentBlock {
  LenientText type;
  LenientText text;
  LenientText thinking;
  LenientText signature;
  LenientText id;
  LenientText name;
  std::optional<json::Value> input;
  LenientText tool_use_id;
  std::optional<json::Value> is_error;
  ClaudeMessageContent content;
  Lenient<ClaudeImageSource> source;
  friend bool operator==(const ClaudeContentBlock&, const ClaudeContentBlock&) = default;
};
const RecordDesc<ClaudeContentBlock>& record_desc(Tag<ClaudeContentBlock>);

struct ClaudeTranscriptMessage {
  LenientText role;
  LenientText id;
  LenientText model;
  LenientText stop_reason;
  std::optional<json::Value> usage;
  ClaudeMessageContent content;
  friend bool operator==(const ClaudeTranscriptMessage&, const ClaudeTranscriptMessage&) = default;
};
const RecordDesc<ClaudeTranscriptMessage>& record_desc(Tag<ClaudeTranscriptMessage>);

// Added and removed lines of an edit's structured patch.
struct PatchLineCounts {
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  friend bool operator==(const PatchLineCounts&, const PatchLineCounts&) = default;
};

struct ClaudeToolUseResult {
  std::optional<json::Value> interrupted;
  std::optional<json::Value> persisted_output_path;
  std::optional<json::Value> type;
  std::optional<json::Value> file_path;
  std::optional<json::Value> resolved_model;
  std::optional<json::Value> background_task_id;
  std::optional<PatchLineCounts> structured_patch;
  friend bool operator==(const ClaudeToolUseResult&, const ClaudeToolUseResult&) = default;
};
const RecordDesc<ClaudeToolUseResult>& record_desc(Tag<ClaudeToolUseResult>);

// One transcript line. Non-object elements of a content list stay as empty blocks so that
// element positions (and the pointers made from them) match the file; readers skip them.
struct ClaudeTranscriptEntry {
  LenientText type;
  LenientText subtype;
  std::optional<json::Value> is_meta;
  std::optional<json::Value> is_sidechain;
  std::optional<json::Value> is_compact_summary;
  LenientText uuid;
  std::optional<json::Value> timestamp;
  Lenient<ClaudeTranscriptMessage> message;
  Lenient<ClaudeToolUseResult> tool_use_result;
  std::optional<json::Value> thinking_duration_ms;
  std::optional<json::Value> hook_errors;
  LenientText content;
  LenientText pr_url;
  std::optional<json::Value> pr_number;
  friend bool operator==(const ClaudeTranscriptEntry&, const ClaudeTranscriptEntry&) = default;
};
const RecordDesc<ClaudeTranscriptEntry>& record_desc(Tag<ClaudeTranscriptEntry>);

// Reads one line: an object, or an array holding the fields in order. Fails on malformed
// JSON, another top-level value, a listed key given twice at any depth, or too many values.
Result<ClaudeTranscriptEntry> read_claude_transcript_line(std::string_view line);

// What the reader takes from an entry's loosely typed fields.
bool is_json_true(const std::optional<json::Value>& v);
// A non-negative number of milliseconds, fraction cut off, saturating at 2^64 - 1.
std::optional<std::uint64_t> thinking_duration_ms(const std::optional<json::Value>& v);
// "PR #{number}" with a number or a non-empty string, else "PR".
std::string pr_link_label(const std::optional<json::Value>& pr_number);
// The compaction notice of a "compact_boundary" entry.
std::string compact_boundary_text(const LenientText& content);

// The counts of a parsed `structuredPatch` value (an array of hunks with `lines`).
PatchLineCounts patch_line_counts(const json::Value& patch);

// ---- codecs of the lenient kinds -------------------------------------------------------------

template <>
struct Codec<LenientText> {
  static std::string expected() { return "a string"; }
  static bool read(json::Reader& rd, LenientText& out) {
    if (rd.peek() == json::Next::String) {
      out.value.emplace();
      return rd.read_string(*out.value);
    }
    out.value.reset();
    return rd.skip_value();
  }
  static bool from(const json::Value& v, LenientText& out, ValueCtx&) {
    if (v.is_string()) {
      out.value = v.get<std::string>();
    } else {
      out.value.reset();
    }
    return true;
  }
  static json::Value write(const LenientText& v) {
    return v.value ? json::Value(*v.value) : json::Value(nullptr);
  }
};

template <class T>
struct Codec<Lenient<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static bool read(json::Reader& rd, Lenient<T>& out) {
    if (rd.peek() == json::Next::Object) {
      out.value.emplace();
      return Codec<T>::read(rd, *out.value);
    }
    out.value.reset();
    return rd.skip_value();
  }
  static bool from(const json::Value& v, Lenient<T>& out, ValueCtx& c) {
    if (v.is_object()) {
      out.value.emplace();
      return Codec<T>::from(v, *out.value, c);
    }
    out.value.reset();
    return true;
  }
  static json::Value write(const Lenient<T>& v) {
    return v.value ? Codec<T>::write(*v.value) : json::Value(nullptr);
  }
};

template <>
struct Codec<ClaudeMessageContent> {
  static std::string expected() { return "content"; }
  static bool read(json::Reader& rd, ClaudeMessageContent& out);
  static bool from(const json::Value& v, ClaudeMessageContent& out, ValueCtx& c);
  static json::Value write(const ClaudeMessageContent& v);
};

template <>
struct Codec<PatchLineCounts> {
  static std::string expected() { return "structured patch"; }
  static bool read(json::Reader& rd, PatchLineCounts& out);
  static bool from(const json::Value& v, PatchLineCounts& out, ValueCtx& c);
  static json::Value write(const PatchLineCounts& v);
};

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::ClaudeImageSource);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ClaudeContentBlock);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ClaudeTranscriptMessage);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ClaudeToolUseResult);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ClaudeTranscriptEntry);
