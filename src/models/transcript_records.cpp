/*
 * Reads lines of a Claude transcript into typed entries and offers helpers that turn loosely typed
 * values into flags, durations and labels. A line enters through read_claude_transcript_line, and
 * the record tables lead from the entry to its message, blocks and tool result. Message content
 * and patch counts have hand-written codecs because their JSON varies in shape or is reduced to
 * totals. Each of these has one route over a text reader and one over a parsed value, and the two
 * must give the same result for the same input.
 */
#include "models/transcript_records.hpp"

#include "core/unicode.hpp"
#include "models/record_impl.hpp"

namespace tallowby::models {

namespace {

// Only the first character decides, so a context line starting with a space counts as neither and
// "+++ x" counts as one added line. The empty test guards front(), which is undefined on an empty
// view.
void count_line(std::string_view line, PatchLineCounts& c) {
  if (line.empty()) {
    return;
  }
  if (line.front() == '+') {
    ++c.added;
  } else if (line.front() == '-') {
    ++c.removed;
  }
}

// The parsed-value twin of read_lines: anything but an array counts as 0 and 0, and elements that
// are not strings are passed over.
PatchLineCounts lines_counts(const json::Value& lines) {
  PatchLineCounts c;
  if (!lines.is_array()) {
    return c;
  }
  for (const auto& l : lines) {
    if (l.is_string()) {
      count_line(l.get_ref<const std::string&>(), c);
    }
  }
  return c;
}

// Reads a `lines` value from text: its counts (0 and 0 unless it is an array).
bool read_lines(json::Reader& rd, PatchLineCounts& c) {
  // Clearing first makes a repeated "lines" key replace the earlier counts instead of adding to
  // them.
  c = {};
  if (rd.peek() != json::Next::Array) {
    // The unwanted value must still be consumed, or the reader would not stand at the next key
    // when the caller goes on.
    return rd.skip_value();
  }
  if (!rd.begin_array()) {
    return false;
  }
  std::string line;
  for (;;) {
    bool more = false;
    if (!rd.next_element(more)) {
      return false;
    }
    if (!more) {
      break;
    }
    if (rd.peek() == json::Next::String) {
      if (!rd.read_string(line)) {
        return false;
      }
      count_line(line, c);
    } else if (!rd.skip_value()) {
      return false;
    }
  }
  return rd.end_array();
}

// One hunk from text: the counts of its last `lines` member; other members are read over.
bool read_hunk(json::Reader& rd, PatchLineCounts& c) {
  c = {};
  // A hunk that is not an object contributes nothing but does not fail the patch.
  if (rd.peek() != json::Next::Object) {
    return rd.skip_value();
  }
  if (!rd.begin_object()) {
    return false;
  }
  std::string key;
  for (;;) {
    bool more = false;
    if (!rd.next_key(key, more)) {
      return false;
    }
    if (!more) {
      break;
    }
    if (!rd.read_colon()) {
      return false;
    }
    if (key == "lines") {
      if (!read_lines(rd, c)) {
        return false;
      }
    } else if (!rd.skip_value()) {
      return false;
    }
  }
  return rd.end_object();
}

void add_counts(PatchLineCounts& total, const PatchLineCounts& c) {
  total.added += c.added;
  total.removed += c.removed;
}

}  // namespace

// The kind is compared too, because an empty string, an empty array and no content all have the
// same empty text and blocks.
bool ClaudeMessageContent::operator==(const ClaudeMessageContent& o) const {
  return kind == o.kind && text == o.text && blocks == o.blocks;
}

// Accepts any well-formed value: a string becomes Text, an array becomes Blocks, and everything
// else is skipped and leaves the kind None. It fails only when the reader or a block's own codec
// does.
bool Codec<ClaudeMessageContent>::read(json::Reader& rd, ClaudeMessageContent& out) {
  out = ClaudeMessageContent{};
  switch (rd.peek()) {
    case json::Next::String:
      out.kind = ClaudeMessageContent::Kind::Text;
      return rd.read_string(out.text);
    case json::Next::Array: {
      out.kind = ClaudeMessageContent::Kind::Blocks;
      if (!rd.begin_array()) {
        return false;
      }
      for (;;) {
        bool more = false;
        if (!rd.next_element(more)) {
          return false;
        }
        if (!more) {
          break;
        }
        // An element that is not an object still adds a default block, so positions match the
        // source array: ["x", {...}] gives two blocks, the first one default.
        ClaudeContentBlock block;
        if (rd.peek() == json::Next::Object) {
          if (!Codec<ClaudeContentBlock>::read(rd, block)) {
            return false;
          }
        } else if (!rd.skip_value()) {
          return false;
        }
        out.blocks.push_back(std::move(block));
      }
      return rd.end_array();
    }
    default:
      return rd.skip_value();
  }
}

// Follows the rules of read() on a parsed value. If a block object fails to convert, the call
// fails and `out` keeps the blocks converted before it.
bool Codec<ClaudeMessageContent>::from(const json::Value& v, ClaudeMessageContent& out,
                                       ValueCtx& c) {
  out = ClaudeMessageContent{};
  if (v.is_string()) {
    out.kind = ClaudeMessageContent::Kind::Text;
    out.text = v.get<std::string>();
    return true;
  }
  if (!v.is_array()) {
    return true;
  }
  out.kind = ClaudeMessageContent::Kind::Blocks;
  for (const auto& el : v) {
    ClaudeContentBlock block;
    if (el.is_object() && !Codec<ClaudeContentBlock>::from(el, block, c)) {
      return false;
    }
    out.blocks.push_back(std::move(block));
  }
  return true;
}

// Not an exact inverse of reading: content that was neither string nor array comes out as null,
// and an array element that was not an object comes out as a default block.
json::Value Codec<ClaudeMessageContent>::write(const ClaudeMessageContent& v) {
  switch (v.kind) {
    case ClaudeMessageContent::Kind::Text:
      return v.text;
    case ClaudeMessageContent::Kind::Blocks: {
      json::Value a = json::Value::array();
      for (const auto& b : v.blocks) {
        a.push_back(Codec<ClaudeContentBlock>::write(b));
      }
      return a;
    }
    case ClaudeMessageContent::Kind::None:
      break;
  }
  return nullptr;
}

// Adds up the hunks of a parsed patch. With lines "+a", "+b", "-c", " d" in one hunk and "-e" in
// the next, the hunks give 2 and 1, then 0 and 1, so the total is 2 added and 2 removed. Malformed
// parts count as nothing.
PatchLineCounts patch_line_counts(const json::Value& patch) {
  PatchLineCounts total;
  if (!patch.is_array()) {
    return total;
  }
  for (const auto& hunk : patch) {
    if (!hunk.is_object()) {
      continue;
    }
    auto lines = hunk.find("lines");
    if (lines != hunk.end()) {
      add_counts(total, lines_counts(*lines));
    }
  }
  return total;
}

// Reaches the same totals as patch_line_counts straight from the text, without building a value
// tree for the patch.
bool Codec<PatchLineCounts>::read(json::Reader& rd, PatchLineCounts& out) {
  out = {};
  if (rd.peek() != json::Next::Array) {
    return rd.skip_value();
  }
  if (!rd.begin_array()) {
    return false;
  }
  for (;;) {
    bool more = false;
    if (!rd.next_element(more)) {
      return false;
    }
    if (!more) {
      break;
    }
    PatchLineCounts hunk;
    if (!read_hunk(rd, hunk)) {
      return false;
    }
    add_counts(out, hunk);
  }
  return rd.end_array();
}

// Cannot fail, since a patch of the wrong shape yields zero counts; the context is therefore
// unnamed.
bool Codec<PatchLineCounts>::from(const json::Value& v, PatchLineCounts& out, ValueCtx&) {
  out = patch_line_counts(v);
  return true;
}

// Writes the totals, not a patch. Reading this object back through the codec gives 0 and 0,
// because only an array is counted.
json::Value Codec<PatchLineCounts>::write(const PatchLineCounts& v) {
  json::Value o = json::Value::object();
  o["added"] = v.added;
  o["removed"] = v.removed;
  return o;
}

const RecordDesc<ClaudeImageSource>& record_desc(Tag<ClaudeImageSource>) {
  using S = ClaudeImageSource;
  static const auto d = record<S>("ClaudeImageSource")
                            .field("type", &S::type, UseDefault{})
                            .field("media_type", &S::media_type, UseDefault{})
                            .field("data", &S::data, UseDefault{});
  return d;
}

const RecordDesc<ClaudeContentBlock>& record_desc(Tag<ClaudeContentBlock>) {
  using B = ClaudeContentBlock;
  static const auto d = record<B>("ClaudeContentBlock")
                            .field("type", &B::type, UseDefault{})
                            .field("text", &B::text, UseDefault{})
                            .field("thinking", &B::thinking, UseDefault{})
                            .field("signature", &B::signature, UseDefault{})
                            .field("id", &B::id, UseDefault{})
                            .field("name", &B::name, UseDefault{})
                            .field("input", &B::input)
                            .field("tool_use_id", &B::tool_use_id, UseDefault{})
                            .field("is_error", &B::is_error)
                            .field("content", &B::content, UseDefault{})
                            .field("source", &B::source, UseDefault{});
  return d;
}

const RecordDesc<ClaudeTranscriptMessage>& record_desc(Tag<ClaudeTranscriptMessage>) {
  using M = ClaudeTranscriptMessage;
  static const auto d = record<M>("ClaudeTranscriptMessage")
                            .field("role", &M::role, UseDefault{})
                            .field("id", &M::id, UseDefault{})
                            .field("model", &M::model, UseDefault{})
                            .field("stop_reason", &M::stop_reason, UseDefault{})
                            .field("usage", &M::usage)
                            .field("content", &M::content, UseDefault{});
  return d;
}

const RecordDesc<ClaudeToolUseResult>& record_desc(Tag<ClaudeToolUseResult>) {
  using T = ClaudeToolUseResult;
  // The patch text itself is not kept: "structuredPatch" goes through the counting codec, so only
  // its added and removed totals reach the result.
  static const auto d = record<T>("ClaudeToolUseResult")
                            .field("interrupted", &T::interrupted)
                            .field("persistedOutputPath", &T::persisted_output_path)
                            .field("type", &T::type)
                            .field("filePath", &T::file_path)
                            .field("resolvedModel", &T::resolved_model)
                            .field("backgroundTaskId", &T::background_task_id)
                            .field("structuredPatch", &T::structured_patch);
  return d;
}

const RecordDesc<ClaudeTranscriptEntry>& record_desc(Tag<ClaudeTranscriptEntry>) {
  using E = ClaudeTranscriptEntry;
  // The keys are the transcript's camelCase spelling while the members use snake_case, so neither
  // can be changed by editing the other.
  static const auto d = record<E>("ClaudeTranscriptEntry")
                            .field("type", &E::type, UseDefault{})
                            .field("subtype", &E::subtype, UseDefault{})
                            .field("isMeta", &E::is_meta, DefaultNone{})
                            .field("isSidechain", &E::is_sidechain, DefaultNone{})
                            .field("isCompactSummary", &E::is_compact_summary, DefaultNone{})
                            .field("uuid", &E::uuid, UseDefault{})
                            .field("timestamp", &E::timestamp, DefaultNone{})
                            .field("message", &E::message, UseDefault{})
                            .field("toolUseResult", &E::tool_use_result, UseDefault{})
                            .field("thinkingDurationMs", &E::thinking_duration_ms, DefaultNone{})
                            .field("hookErrors", &E::hook_errors, DefaultNone{})
                            .field("content", &E::content, UseDefault{})
                            .field("prUrl", &E::pr_url, UseDefault{})
                            .field("prNumber", &E::pr_number, DefaultNone{});
  return d;
}

// Expects one JSON document per call. A read error is turned into its display text inside an
// AppError, so callers see a message and not the reader's error type.
Result<ClaudeTranscriptEntry> read_claude_transcript_line(std::string_view line) {
  auto r = from_text<ClaudeTranscriptEntry>(line);
  if (!r) {
    return fail(AppError::message(r.error().display()));
  }
  return std::move(*r);
}

// True only for the JSON literal true; a missing value, null, 1 and the string "true" all count as
// false. The kind is tested before get, which needs a boolean.
bool is_json_true(const std::optional<json::Value>& v) {
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::uint64_t> thinking_duration_ms(const std::optional<json::Value>& v) {
  if (!v || !v->is_number()) {
    return std::nullopt;
  }
  // Unsigned must be tested first: an unsigned number also counts as an integer, and one above the
  // int64 maximum would be garbled by the signed branch.
  if (v->is_number_unsigned()) {
    return v->get<std::uint64_t>();
  }
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    return i >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(i)) : std::nullopt;
  }
  const double d = v->get<double>();
  // Written as a negated comparison so that NaN is rejected along with negative numbers; d < 0
  // would let NaN through to the cast.
  if (!(d >= 0)) {
    return std::nullopt;
  }
  // The bound is 2 to the power 64, the first double beyond the uint64 range. Casting such a value
  // is undefined, so it is clamped; below it the fraction is cut off, 1500.9 giving 1500.
  if (d >= 18446744073709551616.0) {
    return UINT64_MAX;
  }
  return static_cast<std::uint64_t>(d);
}

// The number 12 and the string "12" both give "PR #12". An empty string, a missing value or any
// other kind gives plain "PR", so no label ends in a bare "#".
std::string pr_link_label(const std::optional<json::Value>& pr_number) {
  if (pr_number && pr_number->is_number()) {
    return "PR #" + json::dump_compact(*pr_number);
  }
  if (pr_number && pr_number->is_string() && !pr_number->get_ref<const std::string&>().empty()) {
    return "PR #" + pr_number->get<std::string>();
  }
  return "PR";
}

// Missing and blank content both fall back to the fixed sentence. Otherwise the trimmed text is
// copied into a new string, so the result does not depend on `content` staying alive.
std::string compact_boundary_text(const LenientText& content) {
  const auto t = content.value ? core::trim_white_space(*content.value) : std::string_view();
  return t.empty() ? std::string("Conversation compacted") : std::string(t);
}

}  // namespace tallowby::models

// ClaudeMessageContent and PatchLineCounts are absent because their codecs are defined by hand
// above and have no record table.
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ClaudeImageSource);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ClaudeContentBlock);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ClaudeTranscriptMessage);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ClaudeToolUseResult);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ClaudeTranscriptEntry);
