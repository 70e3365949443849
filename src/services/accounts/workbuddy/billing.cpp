#include "services/accounts/workbuddy/billing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <set>

#include "core/unicode.hpp"
#include "services/accounts/codebuddy/values.hpp"

namespace tallowby::services::accounts::workbuddy {

namespace {

using models::WorkBuddyCreditExpiry;
using models::WorkBuddyQuotaSnapshot;

std::optional<std::int64_t> parse_int(std::string_view text) {
  text = core::trim_white_space(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<double> parse_float(std::string_view text) {
  text = core::trim_white_space(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

const json::Value* first_present(const json::Value& object, std::string_view a,
                                 std::string_view b) {
  if (const json::Value* v = json::find_member(object, a)) {
    return v;
  }
  return json::find_member(object, b);
}

std::expected<json::Value, std::string> parse_reply(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    return std::unexpected(std::string("额度接口回了看不懂的数据"));
  }
  return billing_reply_data(*parsed);
}

// "YYYY-MM-DD HH:MM:SS" read at UTC+08:00.
std::optional<std::int64_t> beijing_time_ms(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
      6) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0) {
    return std::nullopt;
  }
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const std::int64_t secs = static_cast<std::int64_t>(days) * 86400 + h * 3600 + mi * 60 + s -
                            8 * 3600;
  return secs * 1000;
}

}  // namespace

TextResult billing_reply_data(const json::Value& reply) {
  std::optional<std::int64_t> code;
  if (const json::Value* c = reply.is_object() ? json::find_member(reply, "code") : nullptr) {
    if (c->is_number_integer()) {
      code = c->is_number_unsigned() ? static_cast<std::int64_t>(c->get<std::uint64_t>())
                                     : c->get<std::int64_t>();
    } else if (c->is_string()) {
      code = parse_int(c->get_ref<const std::string&>());
    }
  }
  if (code == 0) {
    if (const json::Value* data = json::find_member(reply, "data"); data && data->is_object()) {
      return *data;
    }
  }
  return std::unexpected(fmt::format("额度接口返回错误（code={}）",
                                     code ? std::to_string(*code) : std::string("?")));
}

double positive_number(const json::Value* value) {
  return codebuddy::json_positive_number(value).value_or(0.0);
}

std::optional<std::int64_t> parse_billing_time_ms(const json::Value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  std::optional<std::int64_t> ms;
  if (value->is_number_unsigned()) {
    ms = static_cast<std::int64_t>(std::min<std::uint64_t>(
        value->get<std::uint64_t>(), static_cast<std::uint64_t>(INT64_MAX)));
  } else if (value->is_number_integer()) {
    ms = value->get<std::int64_t>();
  } else if (value->is_string()) {
    const std::string_view text = core::trim_white_space(value->get_ref<const std::string&>());
    if (!text.empty() && std::all_of(text.begin(), text.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
      ms = parse_int(text);
    } else {
      ms = beijing_time_ms(text);
    }
  }
  if (!ms || *ms <= 0) {
    return std::nullopt;
  }
  return ms;
}

std::expected<WorkBuddyQuotaSnapshot, std::string> parse_workbuddy_summary(std::string_view body,
                                                                           std::int64_t queried_at) {
  auto data = parse_reply(body);
  if (!data) {
    return std::unexpected(data.error());
  }
  WorkBuddyQuotaSnapshot s;
  if (const json::Value* packages = json::find_member(*data, "Packages");
      packages && packages->is_array()) {
    for (const auto& p : *packages) {
      if (!p.is_object()) {
        continue;
      }
      s.total += positive_number(json::find_member(p, "CycleTotalCapacity"));
      s.remaining += positive_number(json::find_member(p, "CycleRemainCapacity"));
      s.used += positive_number(json::find_member(p, "CycleUsedCapacity"));
    }
  }
  if (const std::string* name = json::find_string(*data, "SubscriptionPackageName")) {
    const std::string_view trimmed = core::trim_white_space(*name);
    if (!trimmed.empty()) {
      s.plan_name = std::string(trimmed);
    }
  }
  if (const json::Value* paid = json::find_member(*data, "IsPaidUser"); paid && paid->is_boolean()) {
    s.is_paid = paid->get<bool>();
  }
  s.queried_at = queried_at;
  return s;
}

std::optional<WorkBuddyCreditExpiry> enterprise_credit_expiry(const json::Value& data,
                                                              double remaining, bool unlimited,
                                                              std::int64_t now_ms) {
  auto end = parse_billing_time_ms(first_present(data, "cycleEndTime", "cycle_end_time"));
  if (!end || *end - now_ms >= kExpiryHorizonMs || remaining <= 0 || unlimited) {
    return std::nullopt;
  }
  return WorkBuddyCreditExpiry{remaining, *end};
}

std::expected<WorkBuddyQuotaSnapshot, std::string> parse_workbuddy_enterprise_usage(
    std::string_view body, std::int64_t now_ms) {
  auto data = parse_reply(body);
  if (!data) {
    return std::unexpected(data.error());
  }
  std::optional<double> limit;
  if (const json::Value* l = first_present(*data, "limitNum", "limit_num")) {
    if (l->is_number()) {
      limit = l->get<double>();
    } else if (l->is_string()) {
      limit = parse_float(l->get_ref<const std::string&>());
    }
  }
  if (!limit || !std::isfinite(*limit)) {
    return std::unexpected(std::string("企业额度接口没给限额"));
  }
  WorkBuddyQuotaSnapshot s;
  s.used = positive_number(first_present(*data, "credit", "used_num"));
  s.unlimited = *limit < 0;
  s.total = s.unlimited ? 0 : *limit;
  s.remaining = s.unlimited ? 0 : std::max(*limit - s.used, 0.0);
  s.expiries.emplace();
  if (auto e = enterprise_credit_expiry(*data, s.remaining, s.unlimited, now_ms)) {
    s.expiries->push_back(*e);
  }
  s.is_paid = true;
  s.queried_at = now_ms;
  return s;
}

std::vector<BillingRequest> credit_expiry_requests(std::string_view summary_body,
                                                   std::string_view date) {
  std::vector<BillingRequest> out;
  auto parsed = json::parse(summary_body);
  if (!parsed) {
    return out;
  }
  std::vector<std::string> codes;
  const json::Value* data = json::find_member(*parsed, "data");
  const json::Value* packages = data ? json::find_member(*data, "Packages") : nullptr;
  if (packages && packages->is_array()) {
    for (const auto& p : *packages) {
      if (const std::string* code = p.is_object() ? json::find_string(p, "PackageCode") : nullptr) {
        codes.push_back(*code);
      }
    }
  }
  auto any_of = [&codes](const auto& list) {
    return std::any_of(codes.begin(), codes.end(), [&list](const std::string& c) {
      return std::find(std::begin(list), std::end(list), c) != std::end(list);
    });
  };
  auto code_array = [](const auto& list) {
    json::Value a = json::Value::array();
    for (std::string_view c : list) {
      a.push_back(std::string(c));
    }
    return a;
  };
  if (any_of(kFreePackageCodes)) {
    json::Value body = json::Value::object();
    body["PageNumber"] = 1;
    body["PageSize"] = 200;
    body["PackageCodes"] = code_array(kFreePackageCodes);
    body["Status"] = json::Value::array({0, 3});
    body["SlicePeriodStartTime"] = fmt::format("{} 00:00:00", date);
    body["SlicePeriodEndTime"] = fmt::format("{} 23:59:59", date);
    out.push_back({std::string(kFreePackagesPath), std::move(body)});
  }
  if (any_of(kPaidPackageCodes)) {
    json::Value body = json::Value::object();
    body["PageNumber"] = 1;
    body["PageSize"] = 200;
    body["PackageCodes"] = code_array(kPaidPackageCodes);
    body["Status"] = json::Value::array({0, 3});
    body["NeedRenewInfo"] = true;
    out.push_back({std::string(kPaidPackagesPath), std::move(body)});
  }
  return out;
}

std::expected<std::vector<WorkBuddyCreditExpiry>, std::string> parse_credit_expiries(
    const std::vector<std::string>& bodies, std::int64_t now_ms) {
  std::vector<WorkBuddyCreditExpiry> out;
  std::set<std::string> counted;
  for (const auto& body : bodies) {
    auto parsed = json::parse(body);
    if (!parsed) {
      return std::unexpected(std::string("套餐明细接口回了看不懂的数据"));
    }
    auto data = billing_reply_data(*parsed);
    if (!data) {
      return std::unexpected(data.error());
    }
    const json::Value* accounts = json::find_member(*data, "Accounts");
    if (accounts == nullptr || !accounts->is_array()) {
      continue;
    }
    for (const auto& a : *accounts) {
      if (!a.is_object()) {
        continue;
      }
      if (const json::Value* id = json::find_member(a, "ResourceId"); id && !id->is_null()) {
        if (!counted.insert(json::dump_compact(*id)).second) {
          continue;
        }
      }
      const json::Value* type = json::find_member(a, "CapacityType");
      const json::Value* slices = json::find_member(a, "SlicePeriodUsageDetails");
      if (type && type->is_number_integer() && type->get<std::int64_t>() == 4 && slices &&
          slices->is_array() && !slices->empty()) {
        continue;
      }
      double credits = 0;
      if (positive_number(json::find_member(a, "CapacitySizePrecise")) > 0) {
        credits = positive_number(json::find_member(a, "CapacityRemainPrecise"));
      } else {
        credits = positive_number(json::find_member(a, "CycleCapacityRemainPrecise"));
        if (credits == 0) {
          credits = positive_number(json::find_member(a, "CycleCapacityRemain"));
        }
      }
      if (credits == 0) {
        continue;
      }
      auto end = parse_billing_time_ms(json::find_member(a, "DeductionEndTime"));
      if (!end) {
        end = parse_billing_time_ms(json::find_member(a, "ExpiredTime"));
      }
      auto cycle = parse_billing_time_ms(json::find_member(a, "CycleEndTime"));
      std::optional<std::int64_t> expiry = end;
      if (cycle && (!expiry || *cycle < *expiry)) {
        expiry = cycle;
      }
      if (expiry && *expiry - now_ms >= kExpiryHorizonMs) {
        expiry.reset();
      }
      out.push_back({credits, expiry});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    if (!x.expires_at || !y.expires_at) {
      return x.expires_at.has_value() && !y.expires_at.has_value();
    }
    return *x.expires_at < *y.expires_at;
  });
  return out;
}

std::string local_date_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace tallowby::services::accounts::workbuddy
