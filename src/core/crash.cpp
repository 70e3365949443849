/*
 * Turns a fatal signal or an unhandled exception into a text report, appended to a log file and
 * copied to standard error. Control enters through on_fatal_signal or on_terminate, and both pass
 * a message to write_crash_log, which builds the report, takes the mutex, rotates the log and
 * writes. The two handlers share the per-thread t_reported flag, so one failure gives one report,
 * and they finish by handing over to what install_crash_handler saved. Much of the code runs in a
 * process that is already damaged, so failing steps fall back to something poorer instead of
 * giving up.
 */
#include "core/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>

#include "core/paths.hpp"

#ifndef TALLOWBY_VERSION
#define TALLOWBY_VERSION "0.0.0"
#endif

namespace tallowby::core {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#else
constexpr std::string_view kArch = "unknown";
#endif

const std::string kHeavyRule(80, '=');
const std::string kLightRule(40, '-');

// Set once, read from any thread (including signal handlers), never freed.
std::atomic<const std::filesystem::path*> g_crash_dir{nullptr};

// Serialises reports. Recursive and timed so that a failure inside the writer,
// or a writer that never returns, cannot keep the next report from stderr.
std::recursive_timed_mutex g_crash_mutex;

// Set by the terminate handler so that the SIGABRT of the abort() that follows
// does not write a second report for the same failure.
thread_local bool t_reported = false;

std::terminate_handler g_prev_terminate = nullptr;
// The position of a signal here is also the position of its saved action in g_prev_actions, so
// both arrays must keep the same length.
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
std::array<struct sigaction, 5> g_prev_actions{};

// Local time with milliseconds: 7,000,000 ns gives 7, padded to ".007". When the local time cannot
// be worked out, the raw seconds are given after "unix:"; "unknown" is left for a clock that fails
// or stands before 1970.
std::string timestamp() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) {
    return "unknown";
  }
  const long millis = ts.tv_nsec / 1'000'000;
  tm local{};
  std::array<char, 64> buf{};
  if (localtime_r(&ts.tv_sec, &local) != nullptr &&
      std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &local) != 0) {
    return fmt::format("{}.{:03}", buf.data(), millis);
  }
  return fmt::format("unix:{}.{:03}", static_cast<long long>(ts.tv_sec), millis);
}

// The kernel ends the name with a newline, which is stripped here so that the result compares
// equal to a plain thread name. A failed open or read gives an empty string.
std::string read_comm(pid_t tid) {
  std::string path = fmt::format("/proc/self/task/{}/comm", tid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  std::array<char, 64> buf{};
  ssize_t n = ::read(fd, buf.data(), buf.size() - 1);
  ::close(fd);
  std::string out(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

std::string thread_name() {
  const pid_t tid = gettid();
  // On Linux the first thread's id equals the process id.
  if (tid == getpid()) {
    return "main";
  }
  std::array<char, 64> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0 || buf[0] == '\0') {
    return "unnamed";
  }
  std::string name(buf.data());
  // A Linux thread starts with its creator's name; one still carrying the
  // process's own name was never given a name of its own.
  if (name == read_comm(getpid())) {
    return "unnamed";
  }
  return name;
}

std::string system_info() {
  try {
    std::string cwd = "unknown";
    std::array<char, 4096> buf{};
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      cwd = buf.data();
    }
    return fmt::format(
        "OS: {} ({})\nArch: {}\nApp Version: {}\nWorking Dir: {}\nThread: {} (ID: {})", "linux",
        "unix", kArch, TALLOWBY_VERSION, cwd, thread_name(), static_cast<long>(gettid()));
  } catch (...) {
    // Reached for instance when memory runs out; losing this section still leaves the message and
    // the stack trace in the report.
    return "Failed to get system info";
  }
}

// "binary(mangled+0x1f) [0x...]" with the symbol demangled where possible.
std::string describe_frame(const char* symbol) {
  std::string text(symbol);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  // Nothing to demangle: no parenthesis, no offset, or an empty name as in "app(+0x1f)", where the
  // plus directly follows the parenthesis. For "app(_Z3foov+0x1f)", open is 3 and plus is 11, so
  // the seven characters from index 4 are taken and the result reads "app(foo()+0x1f)".
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) {
    return text;
  }
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = -1;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    text.replace(open + 1, mangled.size(), demangled);
  }
  std::free(demangled);
  return text;
}

std::string stack_trace() {
  std::array<void*, 128> frames{};
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  // One malloc'ed block holds the whole array and its strings, so a single free below releases it.
  // On failure it is null, and the raw addresses are printed instead.
  char** symbols = backtrace_symbols(frames.data(), n);
  for (int i = 0; i < n; ++i) {
    std::string frame = symbols != nullptr ? describe_frame(symbols[i])
                                           : fmt::format("{}", frames[static_cast<std::size_t>(i)]);
    out += fmt::format("{:>4}: {}\n", i, frame);
  }
  std::free(symbols);
  return out;
}

std::string build_report(std::string_view message, std::string_view file, std::uint32_t line,
                         std::uint32_t column) {
  std::string r;
  r += "\n";
  r += kHeavyRule + "\n";
  r += "[CRASH REPORT] " + timestamp() + "\n";
  r += kHeavyRule + "\n";
  r += "\n";
  r += kLightRule + "\nSystem Information\n" + kLightRule + "\n";
  r += system_info() + "\n";
  r += "\n";
  r += kLightRule + "\nError Details\n" + kLightRule + "\n";
  r += fmt::format("Message: {}\n", message);
  r += "\n";
  r += fmt::format("Location: File: {}\n         Line: {}\n         Column: {}\n", file, line,
                   column);
  r += "\n";
  r += kLightRule + "\nStack Trace (Backtrace)\n" + kLightRule + "\n";
  r += stack_trace();
  r += "\n";
  r += kHeavyRule + "\n";
  return r;
}

// Repeats until everything is out, since write may take only part of the data and a signal may
// interrupt it. Any other error drops the rest silently, as there is nowhere left to report it.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void rotate(const std::filesystem::path& log) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  // A missing log sets ec and so needs no rotation. A log of exactly 5 MiB (5,242,880 bytes) is
  // already rotated.
  if (ec || size < kCrashLogRotateBytes) {
    return;
  }
  const fs::path first = log.string() + ".1";
  const fs::path second = log.string() + ".2";
  // Oldest first: crash.log.2 is dropped, crash.log.1 becomes .2, and only then does the log
  // become .1. In another order a rename would overwrite a report file still to be kept. A step
  // that fails returns early and leaves crash.log in place, so the next report is appended to it
  // beyond the limit.
  if (fs::exists(first, ec)) {
    if (fs::exists(second, ec) && (fs::remove(second, ec), ec)) {
      return;
    }
    if (fs::rename(first, second, ec); ec) {
      return;
    }
  }
  if (fs::exists(first, ec) && (fs::remove(first, ec), ec)) {
    return;
  }
  fs::rename(log, first, ec);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "signal";
  }
}

// Best effort: a signal handler should only make async-signal-safe calls, but
// the process is going down either way and the report is worth the risk.
void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (!t_reported) {
    // Set before the report is written, so that another fatal signal raised on this thread while
    // writing goes straight to the hand-over below instead of starting a second report.
    t_reported = true;
    std::string message = fmt::format("Fatal signal {} ({})", signal_name(sig), strsignal(sig));
    if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr) {
      message += fmt::format(" at address {}", info->si_addr);
    }
    write_crash_log(message, "unknown", 0, 0);
  }
  // The saved action goes back before the raise; otherwise the raised signal would enter this
  // handler again and the process would never end.
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == sig) {
      sigaction(sig, &g_prev_actions[i], nullptr);
    }
  }
  errno = saved_errno;
  // Delivered once this handler returns (the signal is blocked while it runs).
  raise(sig);
}

void on_terminate() {
  std::string message = "terminate called without an active exception";
  // Rethrowing is how the exception's type is recovered from the opaque pointer. With no current
  // exception, as when a joinable std::thread is destroyed, the default message stands.
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
      // Names a thrown object that is not a std::exception: for `throw 42` the type name "i"
      // demangles to "int". If demangling fails, the raw name is used.
      if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        int status = -1;
        char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        message = fmt::format("uncaught exception of type {}",
                              status == 0 && name != nullptr ? name : type->name());
        std::free(name);
      }
    }
  }
  if (!t_reported) {
    t_reported = true;
    write_crash_log(message, "unknown", 0, 0);
  }
  if (g_prev_terminate != nullptr) {
    g_prev_terminate();
  }
  // Reached when there was no previous handler or it returned. The SIGABRT raised here finds
  // t_reported set and skips its report.
  std::abort();
}

}  // namespace

void set_crash_log_dir(const std::filesystem::path& dir) {
  auto* fresh = new std::filesystem::path(dir);
  const std::filesystem::path* expected = nullptr;
  // The exchange succeeds only while the pointer is null, so of several callers one wins and the
  // others delete their copy. The winner's path is never replaced, which lets readers use it
  // without a lock.
  if (!g_crash_dir.compare_exchange_strong(expected, fresh)) {
    delete fresh;
  }
}

std::filesystem::path crash_log_dir() {
  if (const auto* dir = g_crash_dir.load()) {
    return *dir;
  }
  // Before start-up registers the application directory: its default place.
  return get_home_dir() / kAppDirName;
}

void write_crash_log(std::string_view message, std::string_view file, std::uint32_t line,
                     std::uint32_t column) {
  std::string report;
  std::filesystem::path log;
  try {
    const std::filesystem::path dir = crash_log_dir();
    log = dir / "crash.log";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  } catch (...) {
    // An empty path makes the steps below skip the file and write to standard error alone.
    log.clear();
  }
  try {
    report = build_report(message, file, line, column);
  } catch (...) {
    // A shorter text that needs neither the stack trace nor the system information.
    report = fmt::format("\n[CRASH REPORT]\nMessage: {}\n", message);
  }

  // After five seconds without the mutex the report is written anyway: possibly mixed with another
  // one, but not lost. The unlock at the end therefore depends on `locked`.
  const bool locked = g_crash_mutex.try_lock_for(std::chrono::seconds(5));
  try {
    if (!log.empty()) {
      // Rotation comes before the open, so that the descriptor refers to the new crash.log and not
      // to the file just renamed to crash.log.1.
      rotate(log);
      int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        write_all(fd, report);
        ::close(fd);
        write_all(STDERR_FILENO,
                  fmt::format("\n[Tallowby] Crash log saved to: {}\n", log.string()));
      }
    }
  } catch (...) {
    // The file is best effort; stderr below still gets the report.
  }
  write_all(STDERR_FILENO, report);
  write_all(STDERR_FILENO, "\n");
  if (locked) {
    g_crash_mutex.unlock();
  }
}

void install_crash_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace() loads the unwinder; do it now rather than inside a
    // signal handler.
    std::array<void*, 4> warm{};
    backtrace(warm.data(), static_cast<int>(warm.size()));

    // A stack of its own, so that a stack overflow on this thread is reported.
    static std::array<char, 64 * 1024> alt_stack{};
    // The buffer is static because the kernel keeps using it after this function returns. The
    // setting belongs to the calling thread alone.
    stack_t ss{};
    ss.ss_sp = alt_stack.data();
    ss.ss_size = alt_stack.size();
    sigaltstack(&ss, nullptr);

    g_prev_terminate = std::set_terminate(on_terminate);

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_SIGINFO selects the three-argument handler, which supplies the fault address; SA_ONSTACK
    // makes the handler run on the alternate stack set above.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      sigaction(kFatalSignals[i], &action, &g_prev_actions[i]);
    }
  });
}

}  // namespace tallowby::core
