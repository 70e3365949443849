#include "services/accounts/codebuddy/values.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/rfc3339.hpp"
#include "core/unicode.hpp"

namespace tallowby::services::accounts::codebuddy {

namespace {

std::optional<double> parse_double(std::string_view text) {
  text = core::trim_white_space(text);
  if (text.empty()) {
    return std::nullopt;
  }
  if (text.front() == '+') {
    text.remove_prefix(1);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::int64_t saturate_to_int64(double v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (std::isnan(v)) {
    return 0;
  }
  if (v >= 9.2233720368547758e18) {
    return kMax;
  }
  if (v <= -9.2233720368547758e18) {
    return kMin;
  }
  return static_cast<std::int64_t>(v);
}

std::optional<double> json_positive_number(const json::Value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  std::optional<double> v;
  if (value->is_number()) {
    v = value->get<double>();
  } else if (value->is_string()) {
    v = parse_double(value->get_ref<const std::string&>());
  }
  if (!v || !std::isfinite(*v) || *v <= 0) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::string> json_nonblank_string(const json::Value* value) {
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  const auto& s = value->get_ref<const std::string&>();
  if (core::trim_white_space(s).empty()) {
    return std::nullopt;
  }
  return s;
}

std::optional<std::int64_t> parse_codebuddy_time_millis(const json::Value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_string()) {
    auto when = core::parse_rfc3339(core::trim_white_space(value->get_ref<const std::string&>()));
    if (when) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch())
          .count();
    }
  }
  auto v = json_positive_number(value);
  if (!v) {
    return std::nullopt;
  }
  return saturate_to_int64(*v < 1e12 ? *v * 1000.0 : *v);
}

std::string rfc3339_millis_now() {
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now());
  std::string text =
      core::format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::seconds>(now));
  text.insert(text.size() - 1, fmt::format(".{:03}", now.time_since_epoch().count() % 1000));
  return text;
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::chrono::system_clock::time_point> entry_modified(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::int64_t add_seconds_millis(std::int64_t base, double seconds) {
  return saturate_to_int64(static_cast<double>(base) + seconds * 1000.0);
}

}  // namespace tallowby::services::accounts::codebuddy
