#include "models/anthropic_usage.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<ApiUsageWindow>& record_desc(Tag<ApiUsageWindow>) {
  static const auto d = record<ApiUsageWindow>("ApiUsageWindow")
                            .field("utilization", &ApiUsageWindow::utilization)
                            .field("resets_at", &ApiUsageWindow::resets_at);
  return d;
}

const RecordDesc<ApiScopedUsageWindow>& record_desc(Tag<ApiScopedUsageWindow>) {
  static const auto d = record<ApiScopedUsageWindow>("ApiScopedUsageWindow")
                            .field("percent", &ApiScopedUsageWindow::percent)
                            .field("resets_at", &ApiScopedUsageWindow::resets_at);
  return d;
}

const RecordDesc<ApiExtraUsage>& record_desc(Tag<ApiExtraUsage>) {
  static const auto d = record<ApiExtraUsage>("ApiExtraUsage")
                            .field("is_enabled", &ApiExtraUsage::is_enabled)
                            .field("monthly_limit", &ApiExtraUsage::monthly_limit)
                            .field("used_credits", &ApiExtraUsage::used_credits)
                            .field("utilization", &ApiExtraUsage::utilization)
                            .field("currency", &ApiExtraUsage::currency);
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ApiUsageWindow);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ApiScopedUsageWindow);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ApiExtraUsage);
