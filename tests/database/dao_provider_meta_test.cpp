// The meta column as the data-access layer reads it: strict about types, lenient about presence.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/dao/provider_meta_column.hpp"

namespace tallowby::database {
namespace {

struct MetaCase {
  const char* text;
  const char* error;  // a piece of the failure; nullptr when the text must read
};

TEST(MetaColumn, AcceptsAndRefusesByTheRecordsRules) {
  const std::vector<MetaCase> cases = {
      {"{}", nullptr},
      {" \t{}\r\n", nullptr},
      {"", "EOF while parsing a value"},
      {"null", "invalid type"},
      {R"({"x":{"y":[1,{"z":null}]},"isPartner":true})", nullptr},
      {R"({"isPartner":true,"isPartner":true})", "duplicate field `isPartner`"},
      {R"({"costMultiplier":"1.5"})", nullptr},
      {R"({"costMultiplier":1.5})", "invalid type"},
      {R"({"maxOutputTokens":4096})", nullptr},
      {R"({"maxOutputTokens":"4096"})", "invalid type"},
      {R"({"maxOutputTokens":-1})", "invalid"},
      {R"({"maxOutputTokens":4096.0})", "invalid type"},
      {R"({"maxOutputTokens":null})", nullptr},
      {R"({"custom_endpoints":null})", "invalid type"},
      {R"({"customEndpoints":null,"usageScript":5})", nullptr},
      {R"({"claudeDesktopMode":"Proxy"})", "unknown variant `Proxy`"},
      {R"({"claudeDesktopMode":"proxy"})", nullptr},
      {"{} x", "trailing characters"},
      {R"({"usage_script":{"language":"js","code":""}})", "missing field `enabled`"},
      {R"({"usage_script":{"enabled":false,"language":"js","code":"","timeout":1.5}})",
       "invalid type"},
      {R"({"stackModels":[{"model":"m"}]})", nullptr},
      {R"({"authBinding":{"source":"elsewhere"}})", "unknown variant `elsewhere`"},
      {R"({"custom_endpoints":{"u":{"url":"u"}}})", "missing field `addedAt`"},
      {R"({"custom_endpoints":{"u":{"url":"u","addedAt":1,"lastUsed":null}}})", nullptr},
      {R"({"localProxyRequestOverrides":{"headers":{"a":1}}})", "invalid type"},
      {R"({"localProxyRequestOverrides":{"body":null}})", nullptr},
      {R"({"claudeDesktopModelRoutes":{"r":{"model":"a","model":"b"}}})",
       "duplicate field `model`"},
      {R"({"claudeDesktopModelRoutes":{"r":["m",null,true]}})", nullptr},
      {R"({"claudeDesktopModelRoutes":{"r":["m"]}})", "invalid length 1"},
      {"[]", "invalid length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto meta = dao::read_meta_column(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(meta) << meta.error();
    } else {
      ASSERT_FALSE(meta);
      EXPECT_NE(meta.error().find(c.error), std::string::npos) << meta.error();
      EXPECT_NE(meta.error().find(" at line "), std::string::npos) << meta.error();
    }
  }
}

TEST(MetaColumn, ReadsTheFieldsItAccepts) {
  auto meta = dao::read_meta_column(
      R"({"customEndpoints":{},"claudeDesktopModelRoutes":{"r":["m",null,true]},)"
      R"("stackModels":[{"model":"m"}],"authBinding":{},"maxOutputTokens":4096})");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_TRUE(meta->custom_endpoints.empty());
  const auto& route = meta->claude_desktop_model_routes.at("r");
  EXPECT_EQ(route.model, "m");
  EXPECT_FALSE(route.label_override);
  EXPECT_EQ(route.supports1m, true);
  ASSERT_TRUE(meta->stack_models);
  EXPECT_FALSE(meta->stack_models->at(0).display_name);
  EXPECT_FALSE(meta->stack_models->at(0).one_m);
  EXPECT_EQ(meta->auth_binding->source, models::AuthBindingSource::ProviderConfig);
  EXPECT_EQ(meta->max_output_tokens, 4096u);

  // The 32-value array form, all null but the two maps, is the empty record.
  std::string array = "[{},null,null,{}";
  for (int i = 4; i < 32; ++i) {
    array += ",null";
  }
  array += "]";
  auto from_array = dao::read_meta_column(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, models::ProviderMeta{});
}

}  // namespace
}  // namespace tallowby::database
