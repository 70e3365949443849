/*
 * Switches the application between its normal state and one without a main window, and holds the
 * session message cache that is turned off meanwhile. Entering destroys the window, then sets the
 * flag, empties and disables the caches, stores the setting and refreshes the tray; leaving brings
 * the window back first and then undoes the rest. Window and tray work goes through optional hooks
 * with built-in fallbacks. The mode flag is a process-wide atomic, whereas the cache has its own
 * mutex, taken through a guard object that also detects a holder that threw.
 */
#include "app/lightweight_mode.hpp"

#include <cmath>
#include <exception>

#include "app/deeplink_entry.hpp"
#include "app/shutdown.hpp"
#include "core/log.hpp"
#include "session_manager/session_services.hpp"
#include "settings/settings_store.hpp"
#include "shell/application.hpp"
#include "shell/tray_panel_placement.hpp"
#include "shell/window_state.hpp"

namespace tallowby::app {

namespace {

constexpr std::string_view kTarget = kLightweightLogTarget;

// Readable from any thread. Relaxed order is enough for the flag's own value but does not publish
// other data written before it.
std::atomic<bool> g_active{false};

// The hooks the tray and shell modules gave the application, else the defaults.
LightweightModeHooks current_hooks(const shell::Application& app) {
  if (auto hooks = app.state<LightweightModeHooks>()) {
    return *hooks;
  }
  return {};
}

Status destroy_window(const LightweightModeHooks& h, shell::Application& app,
                      std::string_view label) {
  if (h.destroy_window) {
    return h.destroy_window(app, label);
  }
  app.destroy_window(label);
  return {};
}

std::vector<shell::WindowConfigEntry> window_configs(const LightweightModeHooks& h) {
  if (h.window_configs) {
    return h.window_configs();
  }
  auto configs = shell::window_configs();
  return {configs.begin(), configs.end()};
}

Result<shell::WindowConfigEntry> prepare_window(const LightweightModeHooks& h,
                                                const shell::WindowConfigEntry& entry) {
  if (h.prepare_window) {
    return h.prepare_window(entry);
  }
  return entry;
}

// A window is created the way start-up creates the first one: configured size, no system
// decorations, then the saved geometry when there is one.
Status build_window(const LightweightModeHooks& h, shell::Application& app,
                    const shell::WindowConfigEntry& entry) {
  if (h.build_window) {
    return h.build_window(app, entry);
  }
  // Sizes are rounded to whole pixels, so a width of 899.6 becomes 900, and a missing minimum
  // becomes 0. The saved geometry is restored last because it has to override the configured size.
  auto window = app.create_window(entry.label);
  (void)window->set_min_size(static_cast<std::uint32_t>(std::lround(entry.min_width.value_or(0))),
                             static_cast<std::uint32_t>(std::lround(entry.min_height.value_or(0))));
  shell::WindowGeometry g = window->geometry();
  g.width = static_cast<std::uint32_t>(std::lround(entry.width));
  g.height = static_cast<std::uint32_t>(std::lround(entry.height));
  TRY_VOID(window->set_geometry(g));
  (void)window->set_decorations(false);
  shell::restore(*window);
  return {};
}

void rebuild_tray_menu(const LightweightModeHooks& h, shell::Application& app) {
  if (h.rebuild_tray_menu) {
    h.rebuild_tray_menu(app);
  }
}

// Schedules the release of a hidden tray panel while the mode is on.
void destroy_hidden_tray_panel(shell::Application& app) {
  // The lock gives null when no shared pointer owns the application, and then nothing is
  // scheduled. The predicate reads the flag when it is called, not now, so leaving the mode in
  // between is noticed.
  if (auto shared = app.weak_from_this().lock()) {
    shell::schedule_panel_release(shared, [] { return lightweight_mode_active(); });
  }
}

std::unexpected<AppError> failure(std::string text) {
  return fail(AppError::message(std::move(text)));
}

}  // namespace

bool lightweight_mode_active() { return g_active.load(std::memory_order_relaxed); }

// Works without a main window too: the window steps are skipped and the mode still goes on. If
// destroying the window fails, the function returns before the flag, the caches and the stored
// setting are touched.
Status enter_lightweight_mode(shell::Application& app) {
  const LightweightModeHooks hooks = current_hooks(app);
  if (auto main = app.window(shell::kMainWindow)) {
    (void)main->set_skip_taskbar(true);
  }
  if (app.window(shell::kMainWindow)) {
    // Has to come before the destruction, while there is still a window whose state can be saved.
    save_window_state_before_exit(app);
    if (auto st = destroy_window(hooks, app, shell::kMainWindow); !st) {
      return failure(fmt::format("销毁主窗口失败: {}", st.error().display()));
    }
  }
  // Set before the tray panel release is scheduled, since that release asks for this flag.
  g_active.store(true, std::memory_order_relaxed);
  set_session_cache_enabled(session_message_cache(), false);
  if (auto sessions = app.state<session_manager::SessionServices>()) {
    sessions->detail_cache.set_enabled(false);
  }
  persist_lightweight_mode(true);
  destroy_hidden_tray_panel(app);
  rebuild_tray_menu(hooks, app);
  TLOG_INFO(kTarget, "进入轻量模式");
  return {};
}

// A window that still exists is just shown; otherwise it is rebuilt from its configuration entry.
// Every failure returns before the flag is cleared, so the mode stays on and the next toggle tries
// to leave again.
Status exit_lightweight_mode(shell::Application& app) {
  const LightweightModeHooks hooks = current_hooks(app);
  auto main = app.window(shell::kMainWindow);
  if (!main) {
    const auto configs = window_configs(hooks);
    // Points into configs, which therefore has to stay alive and unchanged until the entry has
    // been prepared.
    const shell::WindowConfigEntry* entry = nullptr;
    for (const auto& c : configs) {
      if (c.label == shell::kMainWindow) {
        entry = &c;
        break;
      }
    }
    if (entry == nullptr) {
      return failure("主窗口配置未找到");
    }
    auto prepared = prepare_window(hooks, *entry);
    if (!prepared) {
      return failure(fmt::format("加载主窗口配置失败: {}", prepared.error().display()));
    }
    if (auto st = build_window(hooks, app, *prepared); !st) {
      return failure(fmt::format("创建主窗口失败: {}", st.error().display()));
    }
    // Building reports only a status, so the new window is looked up again by its label.
    main = app.window(shell::kMainWindow);
  }
  if (main) {
    show_main_window(app, *main);
  }
  g_active.store(false, std::memory_order_relaxed);
  set_session_cache_enabled(session_message_cache(), true);
  if (auto sessions = app.state<session_manager::SessionServices>()) {
    sessions->detail_cache.set_enabled(true);
  }
  persist_lightweight_mode(false);
  rebuild_tray_menu(hooks, app);
  TLOG_INFO(kTarget, "退出轻量模式");
  return {};
}

void toggle_lightweight_mode(shell::Application& app) {
  if (lightweight_mode_active()) {
    if (auto st = exit_lightweight_mode(app); !st) {
      TLOG_ERROR(kTarget, "退出轻量模式失败: {}", st.error().display());
    }
  } else if (auto st = enter_lightweight_mode(app); !st) {
    TLOG_ERROR(kTarget, "进入轻量模式失败: {}", st.error().display());
  }
}

// A failed save is logged and goes no further: the running mode stays as switched, and only the
// stored setting lags behind.
void persist_lightweight_mode(bool on) {
  if (auto st = set_lightweight_mode_flag(on); !st) {
    TLOG_WARN(kTarget, "保存轻量模式状态失败: {}", st.error().display());
  }
}

// An unchanged value returns early without the write lock or a file write. Otherwise a copy is
// edited and saved first, and the shared settings take it over only after the save succeeded, so a
// failed write leaves memory as it was.
Status set_lightweight_mode_flag(bool on) {
  if (settings::settings_snapshot().lightweight_mode == on) {
    return {};
  }
  auto guard = settings::write_settings();
  settings::AppSettings copy = *guard;
  copy.lightweight_mode = on;
  settings::normalize_settings(copy);
  TRY_VOID(settings::save_settings_file(copy));
  *guard = std::move(copy);
  return {};
}

// ---- the session message cache --------------------------------------------------------------

// The held cache lock. Taking it over from a holder that threw empties the cache; leaving while
// an exception unwinds marks it for the next taker.
class SessionMessageCache::Held {
 public:
  explicit Held(SessionMessageCache& c) : cache_(c), lock_(c.mu_) {
    if (cache_.poisoned_) {
      // A holder that threw may have stopped between changing the entries and the byte total, so
      // neither can be relied on and both restart from zero.
      cache_.entries_.clear();
      cache_.total_bytes_ = 0;
      cache_.poisoned_ = false;
    }
  }
  // The body runs before the lock member is destroyed, so the mark is still written under the
  // mutex.
  ~Held() {
    if (std::uncaught_exceptions() > uncaught_) {
      cache_.poisoned_ = true;
    }
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  SessionMessageCache& cache_;
  std::unique_lock<std::mutex> lock_;
  // Counts the exceptions already in flight when the lock is taken. Taken during unwinding it
  // holds 1, and leaving normally compares 1 with 1 and marks nothing; a further throw makes it 2
  // and marks the cache.
  int uncaught_ = std::uncaught_exceptions();
};

// A hit moves the entry to the back, which makes the list run from least to most recently used.
// The caller gets a copy, so later eviction cannot affect it.
std::optional<json::Value> SessionMessageCache::get(std::string_view key) {
  Held held(*this);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      Entry e = std::move(*it);
      entries_.erase(it);
      entries_.push_back(std::move(e));
      return entries_.back().messages;
    }
  }
  return std::nullopt;
}

// The byte size is the caller's figure and is not measured here. Replacing a 300-byte entry with
// one of 500 first takes 300 off the total, then adds 500. False means nothing was stored, because
// the cache is off or the entry alone exceeds the limit.
bool SessionMessageCache::insert(std::string key, json::Value messages, std::size_t bytes) {
  Held held(*this);
  if (!enabled_ || bytes > kMaxBytes) {
    return false;
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      total_bytes_ -= it->bytes;
      entries_.erase(it);
      break;
    }
  }
  entries_.push_back(Entry{std::move(key), std::move(messages), bytes});
  total_bytes_ += bytes;
  // Drops from the front, the least recently used end, until both limits hold.
  while (entries_.size() > kMaxEntries || total_bytes_ > kMaxBytes) {
    total_bytes_ -= entries_.front().bytes;
    entries_.pop_front();
  }
  return true;
}

// The predicate runs with the mutex held and must not call back into the cache, as the mutex is
// not recursive.
void SessionMessageCache::remove_if(const std::function<bool(std::string_view)>& pred) {
  Held held(*this);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (pred(it->key)) {
      total_bytes_ -= it->bytes;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// The cast is needed because taking the lock may clear a cache left behind by a holder that threw;
// even a plain query can therefore change the content.
bool SessionMessageCache::enabled() const {
  Held held(const_cast<SessionMessageCache&>(*this));
  return enabled_;
}

std::size_t SessionMessageCache::size() const {
  Held held(const_cast<SessionMessageCache&>(*this));
  return entries_.size();
}

std::size_t SessionMessageCache::bytes() const {
  Held held(const_cast<SessionMessageCache&>(*this));
  return total_bytes_;
}

void SessionMessageCache::with_lock_for_test(const std::function<void()>& fn) {
  Held held(*this);
  fn();
}

SessionMessageCache& session_message_cache() {
  static SessionMessageCache cache;
  return cache;
}

// Switching off drops the entries under the same lock, so no insert can slip in between. Switching
// on starts empty.
void set_session_cache_enabled(SessionMessageCache& cache, bool enabled) {
  SessionMessageCache::Held held(cache);
  cache.enabled_ = enabled;
  if (!enabled) {
    cache.entries_ = {};
    cache.total_bytes_ = 0;
  }
}

namespace testing {
// Resets the flag and the message cache, but not the stored setting or the windows.
void reset_lightweight_mode() {
  g_active.store(false, std::memory_order_relaxed);
  set_session_cache_enabled(session_message_cache(), true);
}
}  // namespace testing

}  // namespace tallowby::app
