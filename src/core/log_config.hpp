#pragma once
// The user's log configuration (stored as JSON text under the database settings
// key "log_config") and the process-wide maximum level it selects. Start-up,
// the settings command and the sync download apply it through
// `log_level_filter`.

#include <expected>
#include <string>

#include "core/json.hpp"
#include "core/log.hpp"

namespace tallowby::core {

struct LogConfig {
  bool enabled = true;         // false turns logging off entirely
  std::string level = "info";  // level name, compared case-insensitively

  bool operator==(const LogConfig&) const = default;
};

// Reads the record from a JSON value: an object whose keys are both optional
// (other keys ignored), or an array of up to two values in key order. The
// error is the reader's text, e.g. "invalid type: integer `5`, expected a
// boolean"; callers wrap it in their own context.
std::expected<LogConfig, std::string> log_config_from_json(const json::Value& value);

// {"enabled": .., "level": ..} in that key order.
json::Value log_config_to_json(const LogConfig& config);

// Off when disabled; otherwise "error", "warn", "debug" and "trace" (any case)
// select their level and every other name means info.
log::Level log_level_filter(const LogConfig& config);

}  // namespace tallowby::core
