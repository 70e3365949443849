#pragma once
// The user's log configuration (stored as JSON text under the database settings
// key "log_config"; its JSON form is the `LogConfig` record of models/rewrite_settings)
// and the process-wide maximum level it selects. Start-up, the settings command and
// the sync download apply it through `log_level_filter`.

#include <string>

#include "core/log.hpp"

namespace tallowby::core {

struct LogConfig {
  bool enabled = true;         // false turns logging off entirely
  std::string level = "info";  // level name, compared case-insensitively

  bool operator==(const LogConfig&) const = default;
};

// Off when disabled; otherwise "error", "warn", "debug" and "trace" (any case)
// select their level and every other name means info.
log::Level log_level_filter(const LogConfig& config);

}  // namespace tallowby::core
