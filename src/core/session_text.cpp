/*
 * Splits a stream into lines with byte positions, converts JSON timestamps to milliseconds and
 * checks the form of session ids. LineReader counts offsets from zero at the point where it was
 * given the stream, so other code must not read or seek that stream in between. The remaining
 * functions keep no state.
 */
#include "core/session_text.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "core/rfc3339.hpp"

namespace tallowby::core {

LineReader::LineReader(std::istream& in) : in_(in) { buf_.reserve(65536); }

Result<std::optional<SessionLine>> LineReader::next_line() {
  buf_.clear();
  if (!in_.good()) {
    if (in_.bad()) {
      return fail(AppError::message("stream read failed"));
    }
    return std::optional<SessionLine>{};
  }
  std::getline(in_, buf_, '\n');
  if (in_.bad()) {
    return fail(AppError::message("stream read failed"));
  }
  const bool newline = !in_.eof();
  // For `ab\r\n` getline leaves the three bytes `ab\r`, so 4 are consumed and the next offset is
  // 4, although `bytes` ends up as `ab`.
  const std::uint64_t consumed = buf_.size() + (newline ? 1 : 0);
  // Zero means the end came right after the last newline; an empty line still consumes 1.
  if (consumed == 0) {
    return std::optional<SessionLine>{};
  }
  SessionLine line;
  line.offset = next_offset_;
  next_offset_ += consumed;
  line.length = consumed > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(consumed);
  if (newline && !buf_.empty() && buf_.back() == '\r') {
    buf_.pop_back();
  }
  line.bytes = buf_;
  return std::optional<SessionLine>(std::move(line));
}

std::optional<std::int64_t> json_timestamp_millis(const json::Value& v) {
  if (v.is_string()) {
    auto t = core::parse_rfc3339(v.get_ref<const std::string&>());
    if (!t) {
      return std::nullopt;
    }
    return std::chrono::floor<std::chrono::milliseconds>(*t).time_since_epoch().count();
  }
  if (!v.is_number()) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    n = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else {
    const double d = v.get<double>();
    // Casting a NaN or out-of-range double to an integer is undefined, so those cases are settled
    // first.
    n = std::isnan(d)                 ? 0
        : d >= 9.2233720368547758e18  ? INT64_MAX
        : d <= -9.2233720368547758e18 ? INT64_MIN
                                      : static_cast<std::int64_t>(d);
  }
  if (n <= 1'000'000'000'000) {
    // 1700000000 becomes 1700000000000; the 128-bit product lets a hugely negative count be
    // clamped instead of overflowing.
    const __int128 ms = static_cast<__int128>(n) * 1000;
    return ms > INT64_MAX ? INT64_MAX : ms < INT64_MIN ? INT64_MIN : static_cast<std::int64_t>(ms);
  }
  return n;
}
std::optional<std::int64_t> json_timestamp_millis(const json::Value* v) {
  return v == nullptr ? std::nullopt : json_timestamp_millis(*v);
}

bool is_valid_session_id(std::string_view id) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The empty test must come first, as front() and back() need a character.
  if (id.empty() || id.size() > 256 || !alnum(id.front()) || !alnum(id.back())) {
    return false;
  }
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

}  // namespace tallowby::core
