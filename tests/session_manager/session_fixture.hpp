/*
 * Gives each test its own copy of the fixture session trees, so files can be edited or deleted
 * without touching the source tree. The registry asks a callback for its folders, and that
 * callback answers with the temporary home. The text helpers open files in binary mode, so what is
 * written and read compares byte for byte.
 */
#pragma once
// A temporary home holding the Copilot CLI and Grok Build sessions of fixtures/, and the
// registry that reads them.

#include <filesystem>
#include <fstream>
#include <string>

#include "core/scoped_temp_home.hpp"
#include "session_manager/registry.hpp"
#include "test_source_dir.hpp"

namespace tallowby::session_manager::testing {

namespace fs = std::filesystem;

inline fs::path fixture_dir() {
  return fs::path(tallowby::testing::source_dir()) / "tests/session_manager/fixtures";
}

inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct SessionHome {
  tallowby::testing::TempDir dir;
  tallowby::testing::ScopedEnv no_copilot_home{"COPILOT_HOME", std::nullopt};
  fs::path home = dir.path() / "home";
  fs::path copilot_state = home / ".copilot" / "session-state";
  fs::path grok_sessions = home / ".grok" / "sessions";
  // The lambda copies home at this point, so home must stay declared above the registry, and dir
  // above home.
  SessionRegistry registry{default_provider_table([h = home] { return SessionDirs{h, {}, {}}; })};

  SessionHome() {
    // fs::copy makes the last folder of a target but not its parents, so the target folders are
    // created first.
    fs::create_directories(copilot_state);
    fs::create_directories(grok_sessions);
    fs::copy(fixture_dir() / "copilot", copilot_state, fs::copy_options::recursive);
    fs::copy(fixture_dir() / "grok/sessions", grok_sessions, fs::copy_options::recursive);
  }
  fs::path copilot_events() const { return copilot_state / "sess-1" / "events.jsonl"; }
  fs::path grok_summary() const { return grok_sessions / "proj" / "abc" / "summary.json"; }
};

}  // namespace tallowby::session_manager::testing
