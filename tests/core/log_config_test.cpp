#include "core/log_config.hpp"

#include <gtest/gtest.h>

namespace tallowby::core {
namespace {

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
