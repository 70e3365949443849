/*
 * Turns a saved expiry into whole Unix seconds and compares it with a time the caller passes in.
 * json_expiry_passed relies on json_expiry_seconds, which hands texts to
 * datetime_text_unix_seconds and scales integers itself.
 */
#include "core/json_expiry.hpp"

#include <chrono>
#include <string>

#include "core/rfc3339.hpp"

namespace tallowby::core {

namespace {

std::int64_t floor_seconds(std::chrono::system_clock::time_point t) {
  // Floor, not truncation toward zero: half a second before 1970 gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::int64_t now_unix_seconds() {
  const auto s = floor_seconds(std::chrono::system_clock::now());
  return s < 0 ? 0 : s;
}

std::int64_t now_unix_millis() {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

std::optional<std::int64_t> datetime_text_unix_seconds(std::string_view text) {
  if (auto t = rfc3339_unix_seconds(text)) {
    return *t;
  }
  // Without a zone: the same text read as UTC. A text that carried a zone parsed above.
  if (text.size() < 19 || text[10] != 'T') {
    return std::nullopt;
  }
  // For example "2030-01-02T03:04:05", 19 bytes with 'T' at index 10, is retried as
  // "2030-01-02T03:04:05Z".
  std::string zoned(text);
  zoned += 'Z';
  if (auto t = rfc3339_unix_seconds(zoned)) {
    return *t;
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_expiry_seconds(const json::Value& value) {
  if (value.is_string()) {
    return datetime_text_unix_seconds(value.get_ref<const std::string&>());
  }
  std::uint64_t n = 0;
  // Tested first because is_number_integer also holds for unsigned values, and those above the
  // signed range would not survive the int64_t read.
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto s = value.get<std::int64_t>();
    if (s < 0) {
      return std::nullopt;
    }
    n = static_cast<std::uint64_t>(s);
  } else {
    return std::nullopt;
  }
  constexpr std::uint64_t kSecondsUpTo = 1'000'000'000'000ULL;
  // 1,700,000,000,000 becomes 1,700,000,000; even the largest n, once divided, fits the signed
  // result.
  const std::uint64_t seconds = n <= kSecondsUpTo ? n : n / 1000;
  return static_cast<std::int64_t>(seconds);
}

bool json_expiry_passed(const json::Value& value, std::int64_t now_seconds) {
  const auto at = json_expiry_seconds(value);
  return at && *at < now_seconds;
}

}  // namespace tallowby::core
