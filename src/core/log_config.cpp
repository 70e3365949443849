#include "core/log_config.hpp"

#include <fmt/format.h>

namespace tallowby::core {
namespace {

std::string invalid_type(const json::Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::describe_found(found), expected);
}

std::expected<void, std::string> read_enabled(const json::Value& v, LogConfig& out) {
  if (!v.is_boolean()) {
    return std::unexpected(invalid_type(v, "a boolean"));
  }
  out.enabled = v.get<bool>();
  return {};
}

std::expected<void, std::string> read_level(const json::Value& v, LogConfig& out) {
  if (!v.is_string()) {
    return std::unexpected(invalid_type(v, "a string"));
  }
  out.level = v.get<std::string>();
  return {};
}

}  // namespace

std::expected<LogConfig, std::string> log_config_from_json(const json::Value& value) {
  LogConfig config;
  if (value.is_object()) {
    if (auto it = value.find("enabled"); it != value.end()) {
      if (auto r = read_enabled(*it, config); !r) {
        return std::unexpected(r.error());
      }
    }
    if (auto it = value.find("level"); it != value.end()) {
      if (auto r = read_level(*it, config); !r) {
        return std::unexpected(r.error());
      }
    }
    return config;
  }
  if (value.is_array()) {
    if (value.size() > 2) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct LogConfig with 2 elements", value.size()));
    }
    if (value.size() >= 1) {
      if (auto r = read_enabled(value[0], config); !r) {
        return std::unexpected(r.error());
      }
    }
    if (value.size() == 2) {
      if (auto r = read_level(value[1], config); !r) {
        return std::unexpected(r.error());
      }
    }
    return config;
  }
  return std::unexpected(invalid_type(value, "struct LogConfig"));
}

json::Value log_config_to_json(const LogConfig& config) {
  json::Value out = json::Value::object();
  out["enabled"] = config.enabled;
  out["level"] = config.level;
  return out;
}

log::Level log_level_filter(const LogConfig& config) {
  if (!config.enabled) {
    return log::Level::Off;
  }
  std::string lower;
  lower.reserve(config.level.size());
  for (char c : config.level) {
    lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (lower == "error") {
    return log::Level::Error;
  }
  if (lower == "warn") {
    return log::Level::Warn;
  }
  if (lower == "debug") {
    return log::Level::Debug;
  }
  if (lower == "trace") {
    return log::Level::Trace;
  }
  return log::Level::Info;
}

}  // namespace tallowby::core
