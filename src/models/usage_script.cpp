/*
 * Binds the usage settings and the usage rows to their JSON keys, and turns the value a script
 * returned into rows. That value goes through read_usage_rows, which reads it with the UsageData
 * descriptor and reports a failure as plain text; usage_rows_from_script_value calls it and wraps
 * the text in a localized error. The interval check stands apart from this path and looks at a
 * single member of the settings.
 */
#include "models/usage_script.hpp"

#include <fmt/format.h>

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<UsageScript>& record_desc(Tag<UsageScript>) {
  // A function-local static is initialised once, even when threads race to the first call, so the
  // returned reference stays valid for later callers. The quoted keys are the stored format: a C++
  // member can be renamed freely, a key cannot.
  static const auto d = record<UsageScript>("UsageScript")
                            .field("enabled", &UsageScript::enabled)
                            .field("language", &UsageScript::language)
                            .field("code", &UsageScript::code)
                            .field("timeout", &UsageScript::timeout)
                            .field("apiKey", &UsageScript::api_key)
                            .field("baseUrl", &UsageScript::base_url)
                            .field("accessToken", &UsageScript::access_token)
                            .field("userId", &UsageScript::user_id)
                            .field("templateType", &UsageScript::template_type)
                            .field("autoQueryInterval", &UsageScript::auto_query_interval)
                            .field("codingPlanProvider", &UsageScript::coding_plan_provider)
                            .field("accessKeyId", &UsageScript::access_key_id)
                            .field("secretAccessKey", &UsageScript::secret_access_key)
                            .field("teamOrganizationId", &UsageScript::team_organization_id)
                            .field("teamProjectId", &UsageScript::team_project_id);
  return d;
}

const RecordDesc<UsageData>& record_desc(Tag<UsageData>) {
  static const auto d = record<UsageData>("UsageData")
                            .field("planName", &UsageData::plan_name)
                            .field("extra", &UsageData::extra)
                            .field("isValid", &UsageData::is_valid)
                            .field("invalidMessage", &UsageData::invalid_message)
                            .field("total", &UsageData::total)
                            .field("used", &UsageData::used)
                            .field("remaining", &UsageData::remaining)
                            .field("unit", &UsageData::unit);
  return d;
}

Status check_auto_query_interval(const UsageScript& script) {
  // Presence is tested first because dereferencing an empty optional is undefined. The limit
  // itself passes: 1440 is accepted, 1441 is refused.
  if (script.auto_query_interval && *script.auto_query_interval > kMaxAutoQueryIntervalMinutes) {
    const std::uint64_t v = *script.auto_query_interval;
    // Both texts spell out 1440 minutes and 24 hours by hand, so they must change together with
    // kMaxAutoQueryIntervalMinutes.
    return std::unexpected(AppError::localized(
        "usage_script.interval_too_large",
        fmt::format("自动查询间隔不能超过 1440 分钟（24小时），当前值: {}", v),
        fmt::format("Auto query interval cannot exceed 1440 minutes (24 hours), current: {}", v)));
  }
  return {};
}

AppError usage_data_format_error(std::string_view why) {
  return AppError::localized("usage_script.data_format_error", fmt::format("数据格式错误: {}", why),
                             fmt::format("Data format error: {}", why));
}

std::expected<std::vector<UsageData>, std::string> read_usage_rows(const json::Value& v) {
  if (v.is_array()) {
    auto rows = from_value<std::vector<UsageData>>(v);
    if (!rows) {
      return std::unexpected(rows.error().display());
    }
    return std::move(*rows);
  }
  // Whatever is not an array is tried as one row, so a bare string or number is turned down by the
  // record reader and not by a check here.
  auto row = from_value<UsageData>(v);
  if (!row) {
    return std::unexpected(row.error().display());
  }
  // A single object becomes a list of one, which lets callers handle both shapes alike.
  return std::vector<UsageData>{std::move(*row)};
}

Result<std::vector<UsageData>> usage_rows_from_script_value(const json::Value& v) {
  auto rows = read_usage_rows(v);
  if (!rows) {
    return fail(usage_data_format_error(rows.error()));
  }
  return std::move(*rows);
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::UsageScript);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::UsageData);
