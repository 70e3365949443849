#include "core/log_config.hpp"

#include <gtest/gtest.h>

namespace tallowby::core {
namespace {

TEST(LogConfig, ReadsObjectsAndArraysWithDefaults) {
  struct Case {
    const char* json;
    LogConfig expected;
  };
  const Case cases[] = {
      {R"({})", {true, "info"}},
      {R"({"enabled":false})", {false, "info"}},
      {R"({"level":"WARN","other":{"nested":[1,2]}})", {true, "WARN"}},
      {R"({"level":"trace","enabled":false})", {false, "trace"}},
      {R"([])", {true, "info"}},
      {R"([false])", {false, "info"}},
      {R"([false,"debug"])", {false, "debug"}},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    auto config = log_config_from_json(*value);
    ASSERT_TRUE(config) << c.json << ": " << config.error();
    EXPECT_EQ(*config, c.expected) << c.json;
  }
}

TEST(LogConfig, WrongTypesAreReaderErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"level":5})", "invalid type: integer `5`, expected a string"},
      {R"({"level":["info"]})", "invalid type: sequence, expected a string"},
      {R"([true,"info",1])", "invalid length 3, expected struct LogConfig with 2 elements"},
      {R"("info")", "invalid type: string \"info\", expected struct LogConfig"},
      {R"(null)", "invalid type: null, expected struct LogConfig"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    auto config = log_config_from_json(*value);
    ASSERT_FALSE(config) << c.json;
    EXPECT_EQ(config.error(), c.error);
  }
}

TEST(LogConfig, WritesBothKeysInOrderAndReadsBack) {
  EXPECT_EQ(json::dump_compact(log_config_to_json(LogConfig{})),
            R"({"enabled":true,"level":"info"})");
  const LogConfig custom{false, "Debug"};
  EXPECT_EQ(log_config_from_json(log_config_to_json(custom)).value(), custom);
}

TEST(LogConfig, LevelFilterMapsKnownNamesCaseInsensitively) {
  struct Case {
    LogConfig config;
    log::Level level;
  };
  const Case cases[] = {
      {{true, "info"}, log::Level::Info},   {{true, "error"}, log::Level::Error},
      {{true, "WARN"}, log::Level::Warn},   {{true, "warning"}, log::Level::Info},
      {{true, "Debug"}, log::Level::Debug}, {{true, "TRACE"}, log::Level::Trace},
      {{true, ""}, log::Level::Info},       {{true, "off"}, log::Level::Info},
      {{false, "trace"}, log::Level::Off},  {{false, "info"}, log::Level::Off},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_level_filter(c.config), c.level) << c.config.enabled << " " << c.config.level;
  }
}

}  // namespace
}  // namespace tallowby::core
