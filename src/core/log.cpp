#include "core/log.hpp"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace tallowby::log {
namespace {

std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

// Sinks and the capture hook. Leaked on purpose: records written from static
// destructors at exit must still find a live logger.
struct State {
  // Guards `logger`'s sink list (shared for writing records, exclusive for
  // adding or removing sinks) and `capture`.
  std::shared_mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<const CaptureFn> capture;

  State() : logger(std::make_shared<spdlog::logger>("tallowby")) {
    logger->set_level(spdlog::level::trace);
    // Every record reaches the file at once, so the lines before a crash survive.
    logger->flush_on(spdlog::level::trace);
  }
};

State& state() {
  static State* s = new State;
  return *s;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Off:
      break;
  }
  return spdlog::level::off;
}

// Creates the file 0600 before the sink opens it, so a new log file is never
// readable by others, not even for a moment.
void create_private(const spdlog::filename_t& name) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  }
}

// A file that existed before (written by an older build, say) is tightened too.
void tighten(const spdlog::filename_t&, std::FILE* file) {
  if (file != nullptr) {
    ::fchmod(::fileno(file), 0600);
  }
}

}  // namespace

namespace detail {
int max_level_raw() { return g_max_level.load(std::memory_order_relaxed); }
}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

void set_max_level(Level level) {
  g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level max_level() { return static_cast<Level>(detail::max_level_raw()); }

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Off || !enabled(level)) {
    return;
  }
  State& s = state();
  std::shared_ptr<const CaptureFn> capture;
  {
    std::shared_lock lock(s.mu);
    capture = s.capture;
    if (!s.logger->sinks().empty()) {
      // The time stamp comes from the sink's pattern; level and target are ours.
      std::string line = fmt::format("[{}][{}] {}", level_name(level), target, message);
      s.logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
    }
  }
  if (capture && *capture) {
    (*capture)(level, target, message);
  }
}

Status add_file_sink(const std::filesystem::path& dir, std::string_view base, std::size_t max_size,
                     std::size_t max_files) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return fail(AppError::io(dir.string(), ec));
    }
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  const std::filesystem::path file = dir / (std::string(base) + ".log");
  spdlog::file_event_handlers handlers;
  handlers.before_open = create_private;
  handlers.after_open = tighten;
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
  errno = 0;
  try {
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), max_size,
                                                                  max_files, false, handlers);
  } catch (const spdlog::spdlog_ex& e) {
    const int err = errno;
    if (err != 0) {
      return fail(AppError::io(file.string(), std::error_code(err, std::generic_category())));
    }
    return fail(AppError::message(e.what()));
  }
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%d][%H:%M:%S.%e]%v", spdlog::pattern_time_type::local));
  State& s = state();
  std::unique_lock lock(s.mu);
  s.logger->sinks().push_back(std::move(sink));
  return {};
}

void shutdown() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.logger->flush();
  s.logger->sinks().clear();
}

void set_capture(CaptureFn fn) {
  auto next = fn ? std::make_shared<const CaptureFn>(std::move(fn)) : nullptr;
  State& s = state();
  std::unique_lock lock(s.mu);
  s.capture = std::move(next);
}

}  // namespace tallowby::log
