#pragma once
// Crash reports: on an unrecoverable failure (an uncaught exception reaching
// std::terminate, or a fatal signal) a report is appended to "crash.log" in the
// crash-log directory and echoed to standard error, then the previous handler
// runs. The entry installs the handler first thing; start-up records the
// application directory with `set_crash_log_dir`.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tallowby::core {

// Size at which "crash.log" is rotated before the next report is written.
inline constexpr std::uintmax_t kCrashLogRotateBytes = 5 * 1024 * 1024;

// Installs the terminate handler and the handlers of SIGSEGV, SIGABRT, SIGBUS,
// SIGFPE and SIGILL. Each writes a report, then hands over to what was
// installed before (for signals: re-raised with that action). Idempotent.
void install_crash_handler();

// Records the directory for crash reports; only the first call counts.
void set_crash_log_dir(const std::filesystem::path& dir);

// The recorded directory, else ".quillmark-tallowby" in the home directory
// (never the application-directory override: nothing has read it yet).
std::filesystem::path crash_log_dir();

// Writes one report (rotating "crash.log" once it has reached 5 MiB, keeping
// crash.log.1 and crash.log.2) and echoes it to standard error. Never fails:
// file-system errors are ignored and the report always reaches stderr.
void write_crash_log(std::string_view message, std::string_view file, std::uint32_t line,
                     std::uint32_t column);

}  // namespace tallowby::core
