/*
 * Tests small helpers that pick usable values out of loosely shaped JSON: exchange rates, UUID
 * fields and string entries. Most of it concerns rates, where one check on currency code and
 * number is tried alone and two reply shapes are then read into pairs. Entries that do not fit are
 * skipped without failing the rest.
 */
#include "models/json_pickers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tallowby::models {
namespace {

using Pairs = std::vector<std::pair<std::string, double>>;

TEST(JsonPickersTest, AcceptedRate) {
  struct Case {
    const char* code;
    double rate;
    std::optional<std::pair<std::string, double>> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Codes match in any letter case and come back in upper case, but are not trimmed, so "CNY "
  // fails. A rate must be finite and above zero, however small. USD is refused even with a valid
  // rate.
  const Case cases[] = {
      {"usd", 1.0, std::nullopt},
      {"eur", 0.92, std::pair<std::string, double>{"EUR", 0.92}},
      {"tHb", 35.5, std::pair<std::string, double>{"THB", 35.5}},
      {"JPY", 0.0, std::nullopt},
      {"JPY", -1.0, std::nullopt},
      {"JPY", inf, std::nullopt},
      {"JPY", std::nan(""), std::nullopt},
      {"KRW", 1e-300, std::pair<std::string, double>{"KRW", 1e-300}},
      {"CNY ", 7.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(accepted_rate(c.code, c.rate), c.want);
  }
}

TEST(JsonPickersTest, ExchangeReplies) {
  auto open = from_text<OpenErApiResponse>(
      R"({"result":"success","rates":{"USD":1,"cny":7.1,"EUR":0.9,"TRY":0}})");
  ASSERT_TRUE(open);
  auto got = rates_from_open_er_api(*open);
  // Sorted so that the comparison does not depend on the order in which this reader returns its
  // pairs.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Pairs{{"CNY", 7.1}, {"EUR", 0.9}}));
  open->result = "error";
  // The rates are still there, but a result other than success discards them all.
  EXPECT_TRUE(rates_from_open_er_api(*open).empty());

  auto objects =
      json::Value::parse(R"({"EUR":{"rate":" 0.91 "},"JPY":{"rate":"high"},"KRW":{"rate":1350},)"
                         R"("TWD":{"value":32},"THB":5,"CNY":{"rate":7.25}})");
  // No sorting here, so input order is checked too. A rate may be a number or a numeric text with
  // spaces around it; TWD lacks a rate member and THB is a bare number, so both are skipped.
  EXPECT_EQ(rates_from_rate_objects(objects),
            (Pairs{{"EUR", 0.91}, {"KRW", 1350.0}, {"CNY", 7.25}}));
}

TEST(JsonPickersTest, RateTextsReadAsDecimalNumbers) {
  // An ordinary literal is used so that the escapes become real wide and no-break spaces, which
  // are trimmed. "1E2" reads as 100, while a decimal comma, inf, NaN, a lone plus and the too
  // large 1e999 are refused. The later EUR with a true rate does not displace the earlier 1.5.
  auto objects = json::Value::parse(
      "{\"eur\":{\"rate\":\"\u3000 1.5e0\u00a0\"},\"Jpy\":{\"rate\":\"1E2\"},"
      "\"TWD\":{\"rate\":\"7,25\"},\"TRY\":{\"rate\":\"inf\"},\"THB\":{\"rate\":\"NaN\"},"
      "\"KRW\":{\"rate\":\"1e999\"},\"CNY\":{\"rate\":\"+\"},\"usd\":{\"rate\":1},"
      "\"\":{\"rate\":1},\"GBP\":{\"rate\":1},\"EUR\":{\"rate\":true}}");
  EXPECT_EQ(rates_from_rate_objects(objects), (Pairs{{"EUR", 1.5}, {"JPY", 100.0}}));
}

TEST(JsonPickersTest, UuidFieldsReadOnlyFromStrings) {
  auto line = json::Value::parse(
      R"({"uuid":"{123E4567-E89B-12D3-A456-426614174000}","parentUuid":"123e4567e89b12d3a456426614174000",)"
      R"("n":7,"z":null,"o":{},"bad":"123e4567-e89b-12d3-a4564-26614174000"})");
  // Asserted first because two empty results would also compare equal in the next line.
  ASSERT_TRUE(json_uuid_field(line, "uuid").has_value());
  EXPECT_EQ(json_uuid_field(line, "uuid"), json_uuid_field(line, "parentUuid"));
  // The bad text has the right number of digits, but one hyphen sits a place too late.
  for (const char* key : {"n", "z", "o", "bad", "missing"}) {
    EXPECT_EQ(json_uuid_field(line, key), std::nullopt) << key;
  }
  EXPECT_EQ(json_uuid_field(json::Value::array(), "uuid"), std::nullopt);
}

TEST(JsonPickersTest, StringEntries) {
  auto env = json::Value::parse(R"({"A":"x","B":1,"C":null,"D":"","E":{"k":"v"}})");
  // An empty string is still a string and is kept; numbers, nulls and nested objects are left out.
  EXPECT_EQ(string_entries(env),
            (std::vector<std::pair<std::string, std::string>>{{"A", "x"}, {"D", ""}}));
  EXPECT_TRUE(string_entries(json::Value::array()).empty());
}

}  // namespace
}  // namespace tallowby::models
