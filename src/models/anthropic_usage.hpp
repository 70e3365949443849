#pragma once
// Parts of the account usage reply of the Claude login's usage endpoint.

#include <optional>
#include <string>

#include "models/record.hpp"

namespace tallowby::models {

// One rolling usage window ("five_hour", "seven_day", ...).
struct ApiUsageWindow {
  std::optional<double> utilization;
  std::optional<std::string> resets_at;
  friend bool operator==(const ApiUsageWindow&, const ApiUsageWindow&) = default;
};

// One model-scoped weekly window from the reply's "limits" list.
struct ApiScopedUsageWindow {
  double percent = 0;
  std::optional<std::string> resets_at;
  friend bool operator==(const ApiScopedUsageWindow&, const ApiScopedUsageWindow&) = default;
};

// The reply's "extra_usage": paid usage beyond the plan.
struct ApiExtraUsage {
  std::optional<bool> is_enabled;
  std::optional<double> monthly_limit;
  std::optional<double> used_credits;
  std::optional<double> utilization;
  std::optional<std::string> currency;
  friend bool operator==(const ApiExtraUsage&, const ApiExtraUsage&) = default;
};

const RecordDesc<ApiUsageWindow>& record_desc(Tag<ApiUsageWindow>);
const RecordDesc<ApiScopedUsageWindow>& record_desc(Tag<ApiScopedUsageWindow>);
const RecordDesc<ApiExtraUsage>& record_desc(Tag<ApiExtraUsage>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::ApiUsageWindow);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ApiScopedUsageWindow);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ApiExtraUsage);
