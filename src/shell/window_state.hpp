#pragma once
// Saved window geometry: size, position and maximised state per window label, in
// ".window-state.json" beside the key-value stores. The "tray-panel" window is never
// saved or restored. Called by the exit paths (save) and when windows are created
// (restore).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::shell {

class Application;
class Window;

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct SavedWindowState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
};

std::filesystem::path window_state_path();

// Updates the file with the given windows' state and keeps the other labels' entries.
// A maximised window keeps its last saved size and position (those of its normal
// state); a minimised one is left as last saved.
Status save_windows(std::span<const std::shared_ptr<Window>> windows);
// Saves every window of the application except "tray-panel".
Status save_all(const Application& app);

// The saved state of a label; none when absent, unreadable or excluded.
std::optional<SavedWindowState> read_saved_state(std::string_view label);
// Applies the saved state to the window; returns whether there was one to apply.
bool restore(Window& window);

}  // namespace tallowby::shell
