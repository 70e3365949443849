#pragma once
// The session browser's one model for every tool's conversations: sessions, messages, blocks
// and the references to content left in the tools' files. Every reader produces these records;
// the interface receives their compact JSON, and sends `ContentRef`, `ImageRef` and
// `ImageSource` back verbatim, so those three also have readers.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::session_manager {

// An optional value kept on the heap: used like `std::optional<T>`, but one pointer wide, for
// the large members that most records leave absent (a long session holds tens of thousands of
// messages and blocks). Copies copy the value.
template <class T>
class OptionalBox {
 public:
  OptionalBox() = default;
  OptionalBox(std::nullopt_t) {}                               // NOLINT
  OptionalBox(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  // From what converts to the value (a string literal for a string), as `std::optional` takes.
  template <class U>
    requires(std::is_convertible_v<U &&, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, OptionalBox> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
  OptionalBox(U&& v) : p_(std::make_unique<T>(std::forward<U>(v))) {}  // NOLINT
  OptionalBox(std::optional<T> v) {                            // NOLINT
    if (v) {
      p_ = std::make_unique<T>(std::move(*v));
    }
  }
  OptionalBox(const OptionalBox& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& o) {
    if (this != &o) {
      p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    }
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  template <class... A>
  T& emplace(A&&... args) {
    p_ = std::make_unique<T>(std::forward<A>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }
  template <class U>
  T value_or(U&& fallback) const {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    return a.p_ && b.p_ ? *a.p_ == *b.p_ : a.p_ == b.p_;
  }
  template <class U>
    requires(!std::is_same_v<U, OptionalBox> && !std::is_same_v<U, std::nullopt_t> &&
             !std::is_same_v<U, std::optional<T>>)
  friend bool operator==(const OptionalBox& a, const U& b) {
    return a.p_ && *a.p_ == b;
  }
  friend bool operator==(const OptionalBox& a, const std::optional<T>& b) {
    return a.p_ && b ? *a.p_ == *b : !a.p_ && !b;
  }
  friend bool operator==(const OptionalBox& a, std::nullopt_t) { return !a.p_; }

 private:
  std::unique_ptr<T> p_;
};

// A value kept on the heap and always present: one pointer wide, for the wide alternatives of
// a variant that most records hold in a narrow one (a content reference is nearly always a
// line of a JSONL file, and it sits in most blocks). Copies copy the value; a moved-from box
// holds nothing and is only assigned or destroyed, so that moving stays free and `noexcept`
// (a vector of blocks grows by moving them).
template <class T>
class Boxed {
 public:
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) {
      p_ = std::make_unique<T>(*o.p_);
    }
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.p_ && b.p_ ? *a.p_ == *b.p_ : a.p_ == b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// Text one word wide, for the members every message or block has and most leave empty, short
// or set to one of a few words (a long session holds tens of thousands of each): empty text
// and up to seven bytes are kept in the word itself, the roles, JSON pointers and image types
// the readers write most point at constant text, and anything else is one block on the heap.
// Read as a `std::string_view`, valid while the value lives and is not changed.
class CompactText {
 public:
  CompactText() = default;
  CompactText(std::string_view text);                                            // NOLINT
  CompactText(const char* text) : CompactText(std::string_view(text)) {}         // NOLINT
  CompactText(const std::string& text) : CompactText(std::string_view(text)) {}  // NOLINT
  CompactText(const CompactText& o) : CompactText(o.view()) {}
  CompactText(CompactText&& o) noexcept : bits_(o.bits_) { o.bits_ = 0; }
  CompactText& operator=(const CompactText& o);
  CompactText& operator=(CompactText&& o) noexcept;
  ~CompactText() { release(); }

  std::string_view view() const;
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  bool empty() const { return bits_ == 0; }
  std::size_t size() const { return view().size(); }

  friend bool operator==(const CompactText& a, const CompactText& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const CompactText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const CompactText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const CompactText& a, const char* b) { return a.view() == b; }
  friend std::string operator+(const CompactText& a, std::string_view b) {
    std::string out(a.view());
    return out.append(b);
  }
  friend std::string operator+(std::string a, const CompactText& b) {
    return a.append(b.view());
  }
  friend std::ostream& operator<<(std::ostream& out, const CompactText& text);

 private:
  void release();
  // 0 for empty text. Else by the low three bits: 0, the address of an owned heap block (its
  // length, then its bytes); 2, the address of a constant `std::string_view`; odd, the text
  // itself, its length in bits 1-3 and its bytes in the seven bytes above the lowest.
  std::uint64_t bits_ = 0;
};

struct SessionMeta {
  std::string provider_id;
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> project_dir;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> last_active_at;
  std::optional<std::string> source_path;
  std::optional<std::string> resume_command;
  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};

// Listing order key: last activity, else creation, else 0.
std::int64_t session_order_key(const SessionMeta& meta);

struct JsonlRef {
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  CompactText pointer;
  friend bool operator==(const JsonlRef&, const JsonlRef&) = default;
};
struct SqliteRef {
  std::string table;
  std::string id;
  std::string column;
  std::string pointer;
  friend bool operator==(const SqliteRef&, const SqliteRef&) = default;
};
struct FileRef {
  std::string rel_path;
  std::string pointer;
  friend bool operator==(const FileRef&, const FileRef&) = default;
};
struct SidecarRef {
  CompactText rel_path;
  friend bool operator==(const SidecarRef&, const SidecarRef&) = default;
};
// The database and file forms are boxed so that a reference is as wide as a JSONL one: 32
// bytes with its tag, for the one in most blocks.
using ContentRef = std::variant<JsonlRef, Boxed<SqliteRef>, Boxed<FileRef>, SidecarRef>;
static_assert(sizeof(ContentRef) <= 32);

struct InlineImage {
  ContentRef content;
  friend bool operator==(const InlineImage&, const InlineImage&) = default;
};
struct LocalFileImage {
  std::string path;
  friend bool operator==(const LocalFileImage&, const LocalFileImage&) = default;
};
using ImageSource = std::variant<InlineImage, LocalFileImage>;

struct ImageRef {
  ImageSource source;
  CompactText media_type;
  std::uint32_t size = 0;
  OptionalBox<std::string> alt;
  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};

// One byte wide: it shares a word of the call block with two other members.
enum class ToolKind : std::uint8_t {
  Shell,
  Read,
  Search,
  Edit,
  Write,
  Web,
  Mcp,
  Agent,
  Ask,
  Todo,
  Other
};
enum class ToolResultStatus { Success, Error, Interrupted, Pending, Unknown };
enum class SessionEventKind {
  Aborted,
  Compaction,
  ModelChange,
  ThinkingLevel,
  Hook,
  PrLink,
  SlashCommand,
  Info,
  Error,
  SubAgent,
  Goal,
  Other
};
enum class StepPhase { Start, Finish };
enum class DiffOp { Add, Update, Delete, Rename };

std::string_view tool_kind_name(ToolKind k);
std::string_view tool_result_status_name(ToolResultStatus s);
std::string_view session_event_kind_name(SessionEventKind k);

struct DiffEntry {
  std::string path;
  DiffOp op = DiffOp::Update;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  friend bool operator==(const DiffEntry&, const DiffEntry&) = default;
};
struct DiffSummary {
  std::vector<DiffEntry> files;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  std::optional<ContentRef> full;
  friend bool operator==(const DiffSummary&, const DiffSummary&) = default;
};

struct TextBlock {
  std::string text;
  std::optional<ContentRef> full;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};
struct ThinkingBlock {
  std::string text;
  OptionalBox<std::string> summary;
  bool redacted = false;
  std::optional<std::uint64_t> duration_ms;
  OptionalBox<ContentRef> full;
  friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};
// What a tool call seldom has, kept in one record apart from the call.
struct ToolCallExtras {
  std::optional<std::string> detail;
  std::optional<std::string> server;
  std::optional<ContentRef> input_full;
  std::optional<DiffSummary> diff;
  friend bool operator==(const ToolCallExtras&, const ToolCallExtras&) = default;
};
struct ToolCallBlock {
  CompactText id;
  CompactText raw_name;
  std::string title;
  CompactText input_preview;
  ToolKind kind = ToolKind::Other;
  bool by_user = false;  // next to `kind`, where it takes no padding of its own
  std::uint32_t input_total_len = 0;

  // The seldom members, each absent when the call has none. They share one boxed record, so
  // that a call block stays within the width of every block and a call without any of them
  // takes one pointer for all four.
  const ToolCallExtras& extras() const;
  const std::optional<std::string>& detail() const { return extras().detail; }
  const std::optional<std::string>& server() const { return extras().server; }
  const std::optional<ContentRef>& input_full() const { return extras().input_full; }
  const std::optional<DiffSummary>& diff() const { return extras().diff; }
  // Setting nothing on a call without the record leaves it without one.
  void set_detail(std::optional<std::string> v);
  void set_server(std::optional<std::string> v);
  void set_input_full(std::optional<ContentRef> v);
  void set_diff(std::optional<DiffSummary> v);
  // The record to change in place, made when the call has none.
  ToolCallExtras& edit_extras();

  // A call without the record equals one whose record holds nothing.
  friend bool operator==(const ToolCallBlock& a, const ToolCallBlock& b) {
    return a.id == b.id && a.raw_name == b.raw_name && a.kind == b.kind && a.by_user == b.by_user &&
           a.title == b.title && a.input_preview == b.input_preview &&
           a.input_total_len == b.input_total_len && a.extras() == b.extras();
  }

 private:
  OptionalBox<ToolCallExtras> extras_;
};
// What a tool result seldom has, kept in one record apart from the result.
struct ToolResultExtras {
  std::vector<ImageRef> images;
  std::optional<std::string> saved_path;
  friend bool operator==(const ToolResultExtras&, const ToolResultExtras&) = default;
};
struct ToolResultBlock {
  CompactText call_id;
  CompactText preview;  // a long preview costs what a string's heap part would
  std::uint32_t total_len = 0;
  std::uint32_t line_count = 0;
  ToolResultStatus status = ToolResultStatus::Unknown;
  bool truncated = false;
  std::optional<std::int32_t> exit_code;
  OptionalBox<ContentRef> full;
  std::optional<std::uint64_t> duration_ms;

  // The seldom members, boxed together as a call's are.
  const ToolResultExtras& extras() const;
  const std::vector<ImageRef>& images() const { return extras().images; }
  const std::optional<std::string>& saved_path() const { return extras().saved_path; }
  // Setting nothing on a result without the record leaves it without one.
  void set_images(std::vector<ImageRef> v);
  void set_saved_path(std::optional<std::string> v);

  // A result without the record equals one whose record holds nothing.
  friend bool operator==(const ToolResultBlock& a, const ToolResultBlock& b) {
    return a.call_id == b.call_id && a.preview == b.preview && a.total_len == b.total_len &&
           a.line_count == b.line_count && a.status == b.status && a.truncated == b.truncated &&
           a.exit_code == b.exit_code && a.full == b.full && a.duration_ms == b.duration_ms &&
           a.extras() == b.extras();
  }

 private:
  OptionalBox<ToolResultExtras> extras_;
};
struct ImageBlock {
  ImageRef image;
  friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};
struct EventBlock {
  SessionEventKind kind = SessionEventKind::Other;
  std::optional<std::string> text;
  OptionalBox<std::string> url;
  OptionalBox<ContentRef> full;
  friend bool operator==(const EventBlock&, const EventBlock&) = default;
};
struct StepBlock {
  StepPhase phase = StepPhase::Start;
  std::optional<std::uint64_t> tokens;
  std::optional<double> cost_usd;
  OptionalBox<std::string> reason;
  friend bool operator==(const StepBlock&, const StepBlock&) = default;
};
using MessageBlock = std::variant<TextBlock, ThinkingBlock, ToolCallBlock, ToolResultBlock,
                                  ImageBlock, EventBlock, StepBlock>;
// A message's blocks are one vector each, and the most common message holds a single block:
// 80 bytes a block is one allocator class. Text that most blocks hold short or not at all is
// one word wide (`CompactText`), and what they seldom hold is boxed.
static_assert(sizeof(MessageBlock) <= 80);

struct MessageUsage {
  std::optional<std::string> model;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<double> cost_usd;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> stop_reason;
  bool operator==(const MessageUsage&) const = default;
};

struct SessionMessage {
  CompactText role;
  // The plain text: the content text of the blocks (`content_text_of_blocks`). It is written
  // only for a message without blocks, so a reader may leave it empty when there are blocks
  // and readers of the text derive it then.
  CompactText content;
  std::optional<std::int64_t> ts;
  OptionalBox<std::string> id;
  OptionalBox<std::string> turn_id;
  bool injected = false;
  std::vector<MessageBlock> blocks;
  OptionalBox<MessageUsage> meta;
};

struct TurnSummary {
  std::string turn_id;
  std::uint64_t first_message_index = 0;
  std::uint64_t last_message_index = 0;
  std::string question_preview;
  std::optional<std::int64_t> ts;
  std::uint32_t step_count = 0;
  std::uint32_t error_count = 0;
  bool has_final_reply = false;
  bool aborted = false;
};

struct StreamHeader {
  std::uint64_t total = 0;
  std::vector<TurnSummary> turns;
  bool cached = false;
  std::uint64_t parse_ms = 0;
};
struct StreamMessages {
  std::uint64_t start = 0;
  std::vector<SessionMessage> messages;
};
struct StreamDone {
  std::uint64_t payload_bytes = 0;
};
struct StreamError {
  std::string message;
};
using SessionStreamChunk = std::variant<StreamHeader, StreamMessages, StreamDone, StreamError>;

// The message every reader makes: content derived from the blocks, no id, turn or usage.
SessionMessage new_session_message(CompactText role, std::optional<std::int64_t> ts,
                                   std::vector<MessageBlock> blocks);
// Texts of the blocks joined with two line feeds (blank texts left out).
std::string content_text_of_blocks(const std::vector<MessageBlock>& blocks);

// Compact JSON text of each record.
std::string to_json_text(const SessionMeta& v);
std::string to_json_text(const SessionMessage& v);
std::string to_json_text(const MessageBlock& v);
std::string to_json_text(const ContentRef& v);
std::string to_json_text(const ImageRef& v);
std::string to_json_text(const MessageUsage& v);
std::string to_json_text(const TurnSummary& v);
std::string to_json_text(const SessionStreamChunk& v);
// The session list's answer: the compact JSON array of the sessions in their order, each
// string written as the program's compact writer writes it (ill-formed UTF-8 as U+FFFD).
std::string to_json_text(const std::vector<SessionMeta>& list);
// Appends the compact JSON of a message as text that leaves the program does (strings as the
// session list's are: ill-formed UTF-8 as U+FFFD); for well-formed text exactly
// `json_byte_len` bytes.
void append_json_text(std::string& out, const SessionMessage& message);
// Length in bytes of the compact JSON of a message, counted by walking the same form as the
// writer without producing text.
std::uint64_t json_byte_len(const SessionMessage& v);
// JSON value of a record, for answers and events.
json::Value to_json(const SessionMeta& v);
json::Value to_json(const SessionMessage& v);

// Readers of the three records the interface sends back; an absent or unknown tag, a missing
// member or a wrongly typed one is malformed input.
Result<ContentRef> content_ref_from_json(const json::Value& v);
Result<ImageSource> image_source_from_json(const json::Value& v);
Result<ImageRef> image_ref_from_json(const json::Value& v);

}  // namespace tallowby::session_manager
