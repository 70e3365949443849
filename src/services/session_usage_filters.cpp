#include "services/session_usage_filters.hpp"

#include "core/unicode.hpp"

namespace tallowby::services {

std::optional<std::int64_t> json_signed_integer(const json::Value* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX)
               ? std::optional<std::int64_t>(static_cast<std::int64_t>(u))
               : std::nullopt;
  }
  if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<std::string> json_model_field(const json::Value& record) {
  const auto* m = record.is_object() ? json::find_string(record, "model") : nullptr;
  if (m == nullptr) {
    return std::nullopt;
  }
  const auto t = core::trim_white_space(*m);
  if (t.empty() || core::ascii_iequals(t, "unknown")) {
    return std::nullopt;
  }
  return *m;
}

std::optional<std::uint64_t> agy_step_needs_import(
    const json::Value& step, const std::unordered_map<std::uint64_t, std::string>& inferred,
    const std::unordered_set<std::uint64_t>& no_fast_row,
    const std::unordered_set<std::uint64_t>& no_row, const AgyModelClasses& classes) {
  const auto* idx = step.is_object() ? json::find_member(step, "step_index") : nullptr;
  const auto index = json_signed_integer(idx);
  if (!index || *index < 0 || !idx->is_number_integer()) {
    return std::nullopt;
  }
  const auto i = static_cast<std::uint64_t>(*index);
  auto model = json_model_field(step);
  if (!model) {
    if (auto it = inferred.find(i); it != inferred.end()) {
      model = it->second;
    }
  }
  const bool ordinary = model && !(classes.is_orchestrator && classes.is_orchestrator(*model)) &&
                        !(classes.is_worker && classes.is_worker(*model));
  const bool imported =
      ordinary ? !no_fast_row.contains(i) : !(no_row.contains(i) && no_fast_row.contains(i));
  return imported ? std::optional<std::uint64_t>(i) : std::nullopt;
}

}  // namespace tallowby::services
