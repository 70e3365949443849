// The vendor origins at start-up: the application folder's override file moves them only when
// the test that started the program asks for it.

#include "app/service_endpoints.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::app {
namespace {

TEST(StartupServiceEndpoints, OverrideFileIsReadOnlyWhenTheTestAsks) {
  tallowby::testing::TempDir home;
  tallowby::testing::ScopedEnv test_home("TALLOWBY_TEST_HOME", home.path().string());
  std::filesystem::create_directories(settings::app_config_dir());
  std::ofstream(settings::app_config_dir() / "service-endpoints.json")
      << R"({"chatgpt_backend":"http://127.0.0.1:9"})";
  const core::ServiceEndpoints real;
  {
    // A program a user starts, even from a build with the tests: the real origins.
    tallowby::testing::ScopedEnv unset(kServiceEndpointsTestVariable, std::nullopt);
    EXPECT_EQ(startup_service_endpoints().chatgpt_backend, real.chatgpt_backend);
    tallowby::testing::ScopedEnv other(kServiceEndpointsTestVariable, "yes");
    EXPECT_EQ(startup_service_endpoints().chatgpt_backend, real.chatgpt_backend);
  }
  tallowby::testing::ScopedEnv asked(kServiceEndpointsTestVariable, "1");
  EXPECT_EQ(startup_service_endpoints().chatgpt_backend, "http://127.0.0.1:9");
}

}  // namespace
}  // namespace tallowby::app
