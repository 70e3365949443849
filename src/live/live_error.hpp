#pragma once
// The one failure type of every live-file edit (JSON, JSONC, TOML and .env patches, the
// journaled write): which file failed and why. Producing one never touches a file. Also the
// key paths the patchers share and the text checks every live-file reader runs first.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tallowby::live {

// Object keys from the document root; empty means the root itself.
using KeyPath = std::vector<std::string>;

KeyPath key_path_child(const KeyPath& path, std::string key);
// The keys joined with ".", or "<root>" for the empty path.
std::string key_path_display(const KeyPath& path);

// The expected-kind words of Shape errors.
inline constexpr std::string_view kExpectedObject = "对象";
inline constexpr std::string_view kExpectedArray = "数组";
inline constexpr std::string_view kExpectedTable = "表";

struct LiveError {
  enum class Kind : std::uint8_t { Parse, Shape, Io, Conflict, EditConflict, Route };

  Kind kind = Kind::Io;
  std::string path;  // every variant but Route
  // Parse: 1-based line and column (columns count characters) and the reader's message.
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string message;
  // Shape: the offending value's key path and the expected-kind word.
  KeyPath key_path;
  std::string expected;
  // Io: the error's text ("<message> (os error N)" for system errors) and its code (empty for
  // failures that are not the operating system's, such as a serialiser's message).
  std::string source;
  std::error_code code;
  // EditConflict: the changed keys as dotted key paths.
  std::vector<std::string> keys;
  // Route
  std::string profile;
  std::string key;

  static LiveError parse(std::string path, std::uint64_t line, std::uint64_t column,
                         std::string message);
  static LiveError shape(std::string path, KeyPath key_path, std::string_view expected);
  static LiveError io(std::string path, std::error_code ec);
  // An I/O-kind failure that carries a message instead of an OS error.
  static LiveError io_other(std::string path, std::string message);
  static LiveError conflict(std::string path);
  static LiveError edit_conflict(std::string path, std::vector<std::string> keys);
  static LiveError route(std::string profile, std::string key);

  // The plain (Chinese) display text of the variant.
  std::string display() const;
  // Variant name and fields, for diagnostics.
  std::string debug() const;
};

template <class T>
using LiveResult = std::expected<T, LiveError>;

// The user-facing conversion at the edge of the engine. Never fails.
AppError live_error_to_app_error(LiveError error);

// "an object", "an array", "a table", else "the expected type".
std::string_view expected_type_en(std::string_view expected);

// Drops the source-excerpt lines of a parser message (lines that, after white space, optional
// digits and white space, start with "|") and joins the rest with line feeds.
std::string strip_snippet_lines(std::string_view text);

// The bytes as text, or Parse at the first byte that is not valid UTF-8 with "不是 UTF-8 文本".
LiveResult<std::string_view> live_text_utf8(std::string_view path, std::string_view bytes);

// A patch path's parent and last key; the empty path (the document root) is refused.
LiveResult<std::pair<KeyPath, std::string>> split_patch_path(std::string_view path,
                                                             const KeyPath& key_path);

}  // namespace tallowby::live
