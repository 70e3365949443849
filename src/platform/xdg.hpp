#pragma once
// XDG base folders for the per-user files the program keeps outside its application
// directory (key-value store, window state, autostart and scheme-handler entries).
// Under a test home (TALLOWBY_TEST_HOME) the XDG variables are ignored, so that tests
// never reach the real user's folders.

#include <filesystem>
#include <optional>

namespace tallowby::platform {

// True when TALLOWBY_TEST_HOME is set and not blank.
bool test_home_active();

// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share.
std::filesystem::path data_home();
// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config.
std::filesystem::path config_home();
// $XDG_CACHE_HOME when it is an absolute path, else <home>/.cache.
std::filesystem::path cache_home();
// $XDG_DESKTOP_DIR when it is an absolute path, else <home>/Desktop.
std::filesystem::path desktop_dir();
// $XDG_RUNTIME_DIR when it is an absolute path naming an existing folder.
std::optional<std::filesystem::path> runtime_dir();

}  // namespace tallowby::platform
