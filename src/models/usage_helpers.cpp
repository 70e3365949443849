/*
 * Extracts a balance row and reasoning token counts from JSON replies, treating missing optional
 * figures as zero.
 */
#include "models/usage_helpers.hpp"

#include <cstdlib>
#include <string>

namespace tallowby::models {
namespace {

// Accepts a JSON number or a string holding one; anything else gives none.
std::optional<double> number_member(const json::Value& reply, const char* key) {
  const json::Value* v = json::find_member(reply, key);
  if (v == nullptr) {
    return std::nullopt;
  }
  if (v->is_number()) {
    return v->get<double>();
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The whole string must be consumed: "12.5" is accepted, "12.5 CNY" and "" are not.
    if (!s.empty() && end == s.c_str() + s.size()) {
      return d;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<UsageData> mimo_balance_from_response(const json::Value& reply) {
  if (!reply.is_object()) {
    return std::nullopt;
  }
  const std::optional<double> total = number_member(reply, "total_available");
  if (!total) {
    return std::nullopt;
  }
  // An absent or unreadable frozen amount counts as 0, whereas a missing total rejects the reply.
  // A total of 100 with 20 frozen leaves 80.
  const double frozen = number_member(reply, "frozen_balance").value_or(0);
  const std::string* currency = json::find_string(reply, "currency");
  UsageData d;
  d.plan_name = "Xiaomi MiMo";
  d.is_valid = true;
  d.remaining = *total - frozen;
  d.unit = currency != nullptr ? *currency : std::string("CNY");
  return d;
}

std::uint64_t sum_reasoning_tokens(std::initializer_list<const json::Value*> details,
                                   std::uint64_t total) {
  for (const json::Value* d : details) {
    const json::Value* n = d != nullptr ? json::find_member(*d, "reasoning_tokens") : nullptr;
    // Negative, fractional and text counts add nothing, nor does a null pointer in the list.
    // Starting from 100, counts of 20 and 5 give 125.
    if (n != nullptr && n->is_number_unsigned()) {
      total += n->get<std::uint64_t>();
    }
  }
  return total;
}

}  // namespace tallowby::models
