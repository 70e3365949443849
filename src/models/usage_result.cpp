/*
 * Binds the outcome's three members to the keys "success", "data" and "error" through one
 * descriptor, built on the first call and returned by reference afterwards.
 */
#include "models/usage_result.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<UsageResult>& record_desc(Tag<UsageResult>) {
  static const auto d = record<UsageResult>("UsageResult")
                            .field("success", &UsageResult::success)
                            .field("data", &UsageResult::data)
                            .field("error", &UsageResult::error);
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::UsageResult);
