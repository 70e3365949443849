#pragma once
// A provider's usage query settings, and the rows a usage query answers with.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/record.hpp"

namespace tallowby::models {

// Longest automatic query interval a saved provider may carry, in minutes.
inline constexpr std::uint64_t kMaxAutoQueryIntervalMinutes = 1440;

struct UsageScript {
  bool enabled = false;
  std::string language;
  std::string code;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> access_token;
  std::optional<std::string> user_id;
  std::optional<std::string> template_type;
  std::optional<std::uint64_t> auto_query_interval;
  std::optional<std::string> coding_plan_provider;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> team_organization_id;
  std::optional<std::string> team_project_id;

  friend bool operator==(const UsageScript&, const UsageScript&) = default;
};

struct UsageData {
  std::optional<std::string> plan_name;
  std::optional<std::string> extra;
  std::optional<bool> is_valid;
  std::optional<std::string> invalid_message;
  std::optional<double> total;
  std::optional<double> used;
  std::optional<double> remaining;
  std::optional<std::string> unit;

  friend bool operator==(const UsageData&, const UsageData&) = default;
};

const RecordDesc<UsageScript>& record_desc(Tag<UsageScript>);
const RecordDesc<UsageData>& record_desc(Tag<UsageData>);

// Refuses an automatic query interval above kMaxAutoQueryIntervalMinutes
// ("usage_script.interval_too_large"); an absent interval passes.
Status check_auto_query_interval(const UsageScript& script);

// Reads what a usage script returned: an object is one row, an array a list of rows; anything
// else, or a row that does not read, fails with "usage_script.data_format_error".
Result<std::vector<UsageData>> usage_rows_from_script_value(const json::Value& v);
// The same reading with the reader's own message as the failure.
std::expected<std::vector<UsageData>, std::string> read_usage_rows(const json::Value& v);
// "usage_script.data_format_error" for the reader's message `why`.
AppError usage_data_format_error(std::string_view why);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::UsageScript);
TALLOWBY_RECORD_EXTERN(::tallowby::models::UsageData);
