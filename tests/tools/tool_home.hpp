#pragma once
// A temporary home for the tool tests: TALLOWBY_TEST_HOME points at it, the settings are read
// again from it, and small helpers write files below it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/scoped_temp_home.hpp"
#include "settings/settings_store.hpp"
#include "test_source_dir.hpp"

namespace tallowby::testing {

// A file of tests/tools/fixtures.
inline std::string read_fixture(std::string_view name) {
  return read_file(std::filesystem::path(source_dir()) / "tests/tools/fixtures" / name);
}

// The text with every "\n" written as "\r\n".
inline std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  return out;
}

class ToolHomeTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::testing::reset_settings_cell(); }
  void TearDown() override { settings::testing::reset_settings_cell(); }

  const std::filesystem::path& home() const { return home_.path(); }

  void write_app_settings(std::string_view json_text) {
    write(home() / ".quillmark-tallowby" / "settings.json", json_text);
    settings::testing::reset_settings_cell();
  }
  static void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  TempDir home_;
  ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
};

}  // namespace tallowby::testing
