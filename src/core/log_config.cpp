#include "core/log_config.hpp"

namespace tallowby::core {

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
