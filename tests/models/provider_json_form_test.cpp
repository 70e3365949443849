// The written JSON form of the provider records as the interface, the providers table and the
// legacy file receive it: key order, omissions, enumeration names and number forms.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/json.hpp"
#include "models/provider.hpp"
#include "models/provider_meta.hpp"
#include "models/usage_result.hpp"

namespace tallowby::models {
namespace {

template <class T>
void expect_written(const T& record, const std::string& want, const char* name) {
  EXPECT_EQ(to_compact(record), want) << name;
  // The in-memory value has the same keys in the same order.
  EXPECT_EQ(json::dump_compact(to_value(record)), want) << name;
}

TEST(ProviderJsonForm, OmitsAbsentAndEmptyFields) {
  Provider bare;
  bare.id = "a";
  bare.name = "A";
  expect_written(bare, R"({"id":"a","name":"A","settingsConfig":null,"inFailoverQueue":false})",
                 "provider without optional fields");

  ProviderMeta meta;
  expect_written(meta, "{}", "empty meta");
  meta.live_config_managed = true;
  expect_written(meta, R"({"liveConfigManaged":true})", "empty endpoint map left out");

  ClaudeStackModel stack{"m", std::nullopt, false};
  expect_written(stack, R"({"model":"m"})", "oneM false left out");
  stack.one_m = true;
  expect_written(stack, R"({"model":"m","oneM":true})", "oneM true written");
  expect_written(ClaudeDesktopModelRoute{"m", std::nullopt, false},
                 R"({"model":"m","supports1m":false})", "supports1m false kept");
}

TEST(ProviderJsonForm, UsageRowsAndResults) {
  UsageData row;
  row.plan_name = "five_hour";
  row.remaining = std::numeric_limits<double>::infinity();
  row.total = 10.0;
  expect_written(row, R"({"planName":"five_hour","total":10.0,"remaining":null})",
                 "non-finite figure written as null");

  UsageResult failed;
  failed.error = "HTTP 500";
  expect_written(failed, R"({"success":false,"error":"HTTP 500"})", "failed query");

  UsageResult ok;
  ok.success = true;
  ok.data = std::vector<UsageData>{UsageData{}};
  expect_written(ok, R"({"success":true,"data":[{}]})", "successful query");
}

TEST(ProviderJsonForm, EnumerationNamesOnReading) {
  struct Case {
    const char* input;
    bool ok;
  };
  const Case cases[] = {
      {R"({"source":"managed_account"})", true},
      {R"({"source":{"managed_account":null}})", true},
      {R"({"source":"managedAccount"})", false},
      {R"({"source":{"managed_account":1}})", false},
      {R"({"source":{"managed_account":null,"provider_config":null}})", false},
  };
  for (const auto& c : cases) {
    auto b = from_text<AuthBinding>(c.input);
    EXPECT_EQ(b.has_value(), c.ok) << c.input;
    if (b) {
      EXPECT_EQ(b->source, AuthBindingSource::ManagedAccount);
      EXPECT_EQ(to_compact(*b), R"({"source":"managed_account"})");
    }
  }
}

}  // namespace
}  // namespace tallowby::models
