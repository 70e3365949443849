#pragma once
// A temporary home for the tool tests: TALLOWBY_TEST_HOME points at it, the settings store is
// open (so a publish can record the current provider), and an in-memory database is ready.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings_store.hpp"
#include "test_source_dir.hpp"
#include "tools/tool_test_files.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::testing {

namespace fs = std::filesystem;

// A file of tests/tools/fixtures.
inline std::string read_fixture(std::string_view name) {
  return tallowby::testing::read_file(fs::path(tallowby::testing::source_dir()) /
                                      "tests/tools/fixtures" / name);
}

// Sets a path's modification time `seconds_ago` seconds into the past (links not followed).
inline void backdate(const fs::path& p, double seconds_ago) {
  auto when =
      fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                             std::chrono::duration<double>(seconds_ago));
  fs::last_write_time(p, when);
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
  void SetUp() override {
    settings::testing::reset_settings_cell();
    store_ = std::make_shared<settings::SettingsStore>(
        std::make_shared<platform::FakeCredentialStore>());
    auto opened = database::Database::open_in_memory();
    ASSERT_TRUE(opened) << opened.error().display();
    deps_.emplace(WriterDeps{.db = *opened,
                             .home = home_.path(),
                             .app_dir = home_.path() / core::kAppDirName,
                             .settings = store_});
  }
  void TearDown() override {
    deps_.reset();
    store_.reset();
    settings::testing::reset_settings_cell();
  }

  const fs::path& home() const { return home_.path(); }
  const WriterDeps& deps() const { return *deps_; }

  // Replaces the device settings file and forgets the loaded copy.
  void write_app_settings(std::string_view json_text) {
    write(home() / ".quillmark-tallowby" / "settings.json", json_text);
    settings::testing::reset_settings_cell();
  }
  static void write(const fs::path& p, std::string_view bytes) {
    tallowby::testing::write_text(p, bytes);
  }
  static std::string read(const fs::path& p) { return tallowby::testing::read_file(p); }
  static fs::file_time_type mtime(const fs::path& p) { return fs::last_write_time(p); }
  // Sets a file's time well in the past, so that a rewrite shows as a new time.
  static void age(const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

 private:
  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  std::shared_ptr<settings::SettingsStore> store_;
  std::optional<WriterDeps> deps_;
};

}  // namespace tallowby::tools::testing
