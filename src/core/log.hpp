#pragma once
// Logging facade: module-path targets, one process-wide atomic maximum level
// (including off), and the file sink that start-up adds once the application
// directory is known. Secrets and URLs go through core/redact.hpp before they
// reach a log line.

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The upper-case name written in log lines: "ERROR", "WARN", "INFO", "DEBUG",
// "TRACE" ("OFF" for Level::Off).
std::string_view level_name(Level level);

// The process-wide maximum level; Info until start-up reads the stored
// configuration. Off lets nothing through. Changes apply to the next record.
void set_max_level(Level level);
Level max_level();
inline bool enabled(Level level);

// Writes one record to every sink when `level` is within the maximum level.
// File lines look like "[2026-12-17][10:38:39.123][INFO][tallowby_lib] message"
// (local time).
void write(Level level, std::string_view target, std::string_view message);

// Adds the rotating file sink "<dir>/<base>.log" (size limit in bytes, file
// count), local time stamps. Files are created 0600; `dir` is created 0700
// when missing. Older files are "<base>.1.log" ... "<base>.<max_files>.log"
// beside the current one.
Status add_file_sink(const std::filesystem::path& dir, std::string_view base, std::size_t max_size,
                     std::size_t max_files);
// Flushes and removes every sink (used at exit and by tests).
void shutdown();

// Test hook: receives every record that passes the level filter (after the
// filter, before the sinks). An empty function removes the hook. The hook may
// log itself; it is not called under an internal lock.
using CaptureFn = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_capture(CaptureFn fn);

namespace detail {
int max_level_raw();
}  // namespace detail
inline bool enabled(Level level) { return static_cast<int>(level) <= detail::max_level_raw(); }

}  // namespace tallowby::log

#define TLOG_AT(level, target, ...)                                      \
  do {                                                                   \
    if (::tallowby::log::enabled(level)) {                               \
      ::tallowby::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
    }                                                                    \
  } while (0)
#define TLOG_ERROR(target, ...) TLOG_AT(::tallowby::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_AT(::tallowby::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_AT(::tallowby::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_AT(::tallowby::log::Level::Debug, target, __VA_ARGS__)
#define TLOG_TRACE(target, ...) TLOG_AT(::tallowby::log::Level::Trace, target, __VA_ARGS__)
