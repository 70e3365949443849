#pragma once
// Text rules shared by the session readers and the usage import: lines of a log with their
// byte positions, the time of a JSON timestamp value, and the shape of a session id.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::core {

struct SessionLine {
  std::string bytes;  // without its line ending
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // bytes consumed, line ending included (saturating)
};

// Lines of a stream with their byte positions. The last line counts even without "\n"; a
// "\r" before "\n" is dropped from `bytes` (but counted in `length`).
class LineReader {
 public:
  explicit LineReader(std::istream& in);
  // The next line; nothing at the end of the stream; an error when the stream failed.
  Result<std::optional<SessionLine>> next_line();

 private:
  std::istream& in_;
  std::uint64_t next_offset_ = 0;
  std::string buf_;
};

// Milliseconds since the epoch of an RFC 3339 text, or of a number of seconds (up to 10^12)
// or milliseconds (above).
std::optional<std::int64_t> json_timestamp_millis(const json::Value& v);
std::optional<std::int64_t> json_timestamp_millis(const json::Value* v);

// 1 to 256 ASCII letters, digits, "-", "." and "_", beginning and ending with a letter or digit.
bool is_valid_session_id(std::string_view id);

}  // namespace tallowby::core
