#pragma once
// The outcome of one provider usage query as the interface receives it. Written only.

#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"
#include "models/usage_script.hpp"

namespace tallowby::models {

struct UsageResult {
  bool success = false;
  std::optional<std::vector<UsageData>> data;  // one row per plan or balance
  std::optional<std::string> error;            // the failure's message

  friend bool operator==(const UsageResult&, const UsageResult&) = default;
};

const RecordDesc<UsageResult>& record_desc(Tag<UsageResult>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::UsageResult);
