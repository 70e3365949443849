#include "shell/window_state.hpp"

#include <limits>

#include "core/json.hpp"
#include "shell/application.hpp"
#include "shell/kv_store.hpp"

namespace tallowby::shell {

namespace {

bool excluded(std::string_view label) { return label == kTrayPanelWindow; }

template <class T>
std::optional<T> int_member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
    return static_cast<T>(v);
  }
  auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(v);
}

std::optional<SavedWindowState> parse_entry(const json::Value& e) {
  if (!e.is_object()) {
    return std::nullopt;
  }
  auto x = int_member<std::int32_t>(e, "x");
  auto y = int_member<std::int32_t>(e, "y");
  auto w = int_member<std::uint32_t>(e, "width");
  auto h = int_member<std::uint32_t>(e, "height");
  if (!x || !y || !w || !h || *w == 0 || *h == 0) {
    return std::nullopt;
  }
  auto m = e.find("maximized");
  return SavedWindowState{*x, *y, *w, *h, m != e.end() && m->is_boolean() && m->get<bool>()};
}

}  // namespace

std::filesystem::path window_state_path() { return store_dir() / kWindowStateFile; }

Status save_windows(std::span<const std::shared_ptr<Window>> windows) {
  auto store = KvStore::open_path(window_state_path());
  // An unreadable file is replaced rather than blocking every later save.
  KvStore file = store ? std::move(*store) : KvStore::empty_at(window_state_path());
  for (const auto& w : windows) {
    if (!w || excluded(w->label())) {
      continue;
    }
    if (w->is_minimized()) {
      continue;
    }
    WindowGeometry g = w->geometry();
    auto old = file.get(w->label());
    auto prev = old ? parse_entry(*old) : std::nullopt;
    json::Value e = json::Value::object();
    if (g.maximized && prev) {
      e["width"] = prev->width;
      e["height"] = prev->height;
      e["x"] = prev->x;
      e["y"] = prev->y;
    } else {
      e["width"] = g.width;
      e["height"] = g.height;
      e["x"] = g.x;
      e["y"] = g.y;
    }
    e["maximized"] = g.maximized;
    file.set(w->label(), std::move(e));
  }
  return file.save();
}

Status save_all(const Application& app) {
  std::vector<std::shared_ptr<Window>> windows;
  for (const auto& label : app.window_labels()) {
    if (auto w = app.window(label)) {
      windows.push_back(std::move(w));
    }
  }
  return save_windows(windows);
}

std::optional<SavedWindowState> read_saved_state(std::string_view label) {
  if (excluded(label)) {
    return std::nullopt;
  }
  auto store = KvStore::open_path(window_state_path());
  if (!store) {
    return std::nullopt;
  }
  auto e = store->get(label);
  return e ? parse_entry(*e) : std::nullopt;
}

bool restore(Window& window) {
  auto s = read_saved_state(window.label());
  if (!s) {
    return false;
  }
  return window.set_geometry(WindowGeometry{s->x, s->y, s->width, s->height, s->maximized})
      .has_value();
}

}  // namespace tallowby::shell
