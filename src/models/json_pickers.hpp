#pragma once
// Pickers that take values out of JSON from the tools and vendor services: the string
// entries of an environment block and the accepted entries of an exchange-rate reply.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "models/account_records.hpp"

namespace tallowby::models {

// (name, text) of every entry of an object whose value is a string, in object order.
// Anything but an object yields nothing.
std::vector<std::pair<std::string, std::string>> string_entries(const json::Value& object);

// The UUID that member `key` of an object holds as text (the forms of `core::parse_uuid`);
// none for anything else.
std::optional<core::UuidBytes> json_uuid_field(const json::Value& value, std::string_view key);

// The currency codes taken from exchange-rate replies, in this order.
inline constexpr std::string_view kAcceptedCurrencies[] = {"CNY", "EUR", "JPY", "TWD",
                                                           "TRY", "KRW", "THB"};

// The code in upper case (ASCII letters only) with the rate, when the code is accepted and
// the rate is positive and finite.
std::optional<std::pair<std::string, double>> accepted_rate(std::string_view code, double rate);

// Accepted pairs of an OpenErApiResponse reply; none unless `result` is "success".
std::vector<std::pair<std::string, double>> rates_from_open_er_api(const OpenErApiResponse& r);

// Accepted pairs of a reply mapping codes to objects with a `rate` (a number, or text that
// reads as a decimal number after trimming); entries without a usable rate are skipped.
std::vector<std::pair<std::string, double>> rates_from_rate_objects(const json::Value& reply);

}  // namespace tallowby::models
