#pragma once
// Lightweight mode: the program keeps running with only its tray icon. Entering destroys the
// main window (and with it the page and its memory), empties and switches off the session
// message cache and releases a hidden tray panel; leaving rebuilds the main window from the
// window configuration and shows it. The mode is mirrored into the `lightweightMode` setting so
// that start-up can restore it. The tray, start-up, deep-link and second-start handlers decide
// when to call the two transitions.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/window_fit.hpp"

namespace tallowby::shell {
class Application;
}

namespace tallowby::app {

inline constexpr std::string_view kLightweightLogTarget = "tallowby_lib::lightweight";

// On while the main window is destroyed for lightweight mode. A single relaxed load: the tray
// reads it without a lock.
bool lightweight_mode_active();

// Both return a plain failure text (as an AppError Message) meant for the caller's log line;
// on failure nothing of the mode's state has changed.
Status enter_lightweight_mode(shell::Application& app);
Status exit_lightweight_mode(shell::Application& app);

// The tray's toggle: leaves the mode when it is on, else enters it; a failure is logged.
void toggle_lightweight_mode(shell::Application& app);

// Stores `lightweightMode`; a failed save is logged as a warning and dropped.
void persist_lightweight_mode(bool on);
// Stores `lightweightMode` when it differs from the stored value (no write otherwise).
Status set_lightweight_mode_flag(bool on);

// ---- the session message cache --------------------------------------------------------------

// Loaded session transcripts, most recently used last. At most 8 entries and 96 MiB of
// content; entries are added only while the cache is enabled. Shared by the session commands.
class SessionMessageCache {
 public:
  static constexpr std::size_t kMaxEntries = 8;
  static constexpr std::size_t kMaxBytes = 100663296;

  struct Entry {
    std::string key;
    json::Value messages;
    std::size_t bytes = 0;
  };

  // A hit moves the entry to the back.
  std::optional<json::Value> get(std::string_view key);
  // Adds at the back while enabled and when the entry fits the byte limit, then drops the
  // oldest entries until both limits hold. Returns whether it was added.
  bool insert(std::string key, json::Value messages, std::size_t bytes);
  // Drops every entry whose key satisfies `pred`.
  void remove_if(const std::function<bool(std::string_view key)>& pred);

  bool enabled() const;
  std::size_t size() const;
  std::size_t bytes() const;

 private:
  friend void set_session_cache_enabled(SessionMessageCache& cache, bool enabled);
  class Held;

  mutable std::mutex mu_;  // guards everything below
  bool poisoned_ = false;  // a holder threw; the next taker empties the cache
  bool enabled_ = true;
  std::deque<Entry> entries_;
  std::size_t total_bytes_ = 0;

 public:
  // Test seam: runs `fn` while holding the cache's lock; a throw from it poisons the lock.
  void with_lock_for_test(const std::function<void()>& fn);
};

// The process-wide cache.
SessionMessageCache& session_message_cache();

// Turns caching on or off; turning it off empties the cache.
void set_session_cache_enabled(SessionMessageCache& cache, bool enabled);

// ---- what the transitions need of the shell and the tray ------------------------------------

// Kept as a managed state of the application (`app.manage(...)`) by the modules that provide
// them. Without one, or for unset members, the defaults: the application's own window
// operations, the configured window list of shell/window_fit.hpp, and no tray menu.
struct LightweightModeHooks {
  std::function<Status(shell::Application&, std::string_view label)> destroy_window;
  std::function<std::vector<shell::WindowConfigEntry>()> window_configs;
  // Turns a configuration entry into the description the window is built from.
  std::function<Result<shell::WindowConfigEntry>(const shell::WindowConfigEntry&)> prepare_window;
  std::function<Status(shell::Application&, const shell::WindowConfigEntry&)> build_window;
  std::function<void(shell::Application&)> rebuild_tray_menu;
};

namespace testing {
// Clears the flag and re-enables the process-wide session cache.
void reset_lightweight_mode();
}  // namespace testing

}  // namespace tallowby::app
