#include "models/json_pickers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/unicode.hpp"

namespace tallowby::models {

std::vector<std::pair<std::string, std::string>> string_entries(const json::Value& object) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!object.is_object()) {
    return out;
  }
  for (const auto& [k, v] : object.items()) {
    if (v.is_string()) {
      out.emplace_back(k, v.get<std::string>());
    }
  }
  return out;
}

std::optional<core::UuidBytes> json_uuid_field(const json::Value& value, std::string_view key) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) {
    return std::nullopt;
  }
  return core::parse_uuid(it->get_ref<const std::string&>());
}

std::optional<std::pair<std::string, double>> accepted_rate(std::string_view code, double rate) {
  std::string upper(code);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (std::find(std::begin(kAcceptedCurrencies), std::end(kAcceptedCurrencies), upper) ==
      std::end(kAcceptedCurrencies)) {
    return std::nullopt;
  }
  if (!(rate > 0) || !std::isfinite(rate)) {
    return std::nullopt;
  }
  return std::pair{std::move(upper), rate};
}

std::vector<std::pair<std::string, double>> rates_from_open_er_api(const OpenErApiResponse& r) {
  std::vector<std::pair<std::string, double>> out;
  if (r.result != "success" || !r.rates) {
    return out;
  }
  for (const auto& [code, rate] : *r.rates) {
    if (auto a = accepted_rate(code, rate)) {
      out.push_back(std::move(*a));
    }
  }
  return out;
}

namespace {

// A decimal number (optional sign, digits with an optional point, optional exponent) between
// Unicode white space; "inf" and "nan" read as themselves and are refused by `accepted_rate`.
std::optional<double> decimal_text(std::string_view s) {
  s = core::trim_white_space(s);
  if (s.starts_with('+')) {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc{} || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::vector<std::pair<std::string, double>> rates_from_rate_objects(const json::Value& reply) {
  std::vector<std::pair<std::string, double>> out;
  if (!reply.is_object()) {
    return out;
  }
  for (const auto& [code, entry] : reply.items()) {
    if (!entry.is_object() || !entry.contains("rate")) {
      continue;
    }
    const auto& r = entry["rate"];
    std::optional<double> rate;
    if (r.is_number()) {
      rate = r.get<double>();
    } else if (r.is_string()) {
      rate = decimal_text(r.get_ref<const std::string&>());
    }
    if (!rate) {
      continue;
    }
    if (auto a = accepted_rate(code, *rate)) {
      out.push_back(std::move(*a));
    }
  }
  return out;
}

}  // namespace tallowby::models
