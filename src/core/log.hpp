#pragma once
// Logging facade: module-path targets, one process-wide atomic maximum level
// (including off), and the file sink that start-up adds once the application
// directory is known. Secrets and URLs go through core/redact.hpp before they
// reach a log line.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/result.hpp"

namespace tallowby::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

void set_max_level(Level level);
Level max_level();
inline bool enabled(Level level);

// Writes one record to every sink when `level` is within the maximum level.
void write(Level level, std::string_view target, std::string_view message);

// Adds the rotating file sink "<dir>/<base>.log" (size limit in bytes, file
// count), local time stamps. Files are created 0600.
Status add_file_sink(const std::filesystem::path& dir, std::string_view base,
                     std::size_t max_size, std::size_t max_files);
// Flushes and removes every sink (used at exit and by tests).
void shutdown();

// Test hook: receives every record that passes the level filter.
using CaptureFn = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_capture(CaptureFn fn);

namespace detail {
int max_level_raw();
}
inline bool enabled(Level level) { return static_cast<int>(level) <= detail::max_level_raw(); }

}  // namespace tallowby::log

#define TLOG_AT(level, target, ...)                                                 \
  do {                                                                             \
    if (::tallowby::log::enabled(level)) {                                         \
      ::tallowby::log::write(level, target, ::fmt::format(__VA_ARGS__));           \
    }                                                                              \
  } while (0)
#define TLOG_ERROR(target, ...) TLOG_AT(::tallowby::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_AT(::tallowby::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_AT(::tallowby::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_AT(::tallowby::log::Level::Debug, target, __VA_ARGS__)
#define TLOG_TRACE(target, ...) TLOG_AT(::tallowby::log::Level::Trace, target, __VA_ARGS__)
