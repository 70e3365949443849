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
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Pairs{{"CNY", 7.1}, {"EUR", 0.9}}));
  open->result = "error";
  EXPECT_TRUE(rates_from_open_er_api(*open).empty());

  auto objects =
      json::Value::parse(R"({"EUR":{"rate":" 0.91 "},"JPY":{"rate":"high"},"KRW":{"rate":1350},)"
                         R"("TWD":{"value":32},"THB":5,"CNY":{"rate":7.25}})");
  EXPECT_EQ(rates_from_rate_objects(objects),
            (Pairs{{"EUR", 0.91}, {"KRW", 1350.0}, {"CNY", 7.25}}));
}

TEST(JsonPickersTest, StringEntries) {
  auto env = json::Value::parse(R"({"A":"x","B":1,"C":null,"D":"","E":{"k":"v"}})");
  EXPECT_EQ(string_entries(env),
            (std::vector<std::pair<std::string, std::string>>{{"A", "x"}, {"D", ""}}));
  EXPECT_TRUE(string_entries(json::Value::array()).empty());
}

}  // namespace
}  // namespace tallowby::models
