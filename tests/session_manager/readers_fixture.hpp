#pragma once
// A temporary home holding the Codex, Claude Code and Qoder CLI sessions of fixtures/ in the
// tools' own folders, the registry that reads them, and the golden-file comparison of loaded
// messages (TALLOWBY_UPDATE_GOLDEN=1 rewrites the expected files).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::testing {

inline constexpr std::string_view kCodexId = "0199aaaa-1111-7222-8333-444455556666";
inline constexpr std::string_view kClaudeId = "7f3e9c1a-2b4d-4e6f-8a9b-0c1d2e3f4a5b";

// Copies a fixture tree, putting `sidecar_root` in place of "@SIDECAR@" in transcripts.
inline void copy_fixture_tree(const fs::path& from, const fs::path& to,
                              const std::string& sidecar_root) {
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const auto target = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(target);
      continue;
    }
    auto text = read_text(e.path());
    for (auto at = text.find("@SIDECAR@"); at != std::string::npos; at = text.find("@SIDECAR@")) {
      text.replace(at, 9, sidecar_root);
    }
    write_text(target, text);
  }
}

struct ReadersHome {
  tallowby::testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path codex = home / ".codex";
  fs::path claude_projects = home / ".claude" / "projects";
  SessionRegistry registry{default_provider_table([h = home] {
    SessionDirs d;
    d.home = h;
    return d;
  })};

  ReadersHome() {
    copy_fixture_tree(fixture_dir() / "codex", codex, "");
    copy_fixture_tree(fixture_dir() / "claude/projects", claude_projects,
                      (claude_projects / "-work-garden" / std::string(kClaudeId)).string());
  }
  fs::path codex_rollout() const {
    return codex / "sessions/2025/01/02" /
           ("rollout-2025-01-02T10-00-00-" + std::string(kCodexId) + ".jsonl");
  }
  fs::path claude_transcript() const {
    return claude_projects / "-work-garden" / (std::string(kClaudeId) + ".jsonl");
  }
};

// One compact JSON text per message and line, compared byte for byte with the expected file.
// The temporary home's path stands as "@HOME@" in the expected file.
inline void expect_golden(const std::vector<SessionMessage>& messages, const std::string& name,
                          const fs::path& home) {
  std::string text;
  for (const auto& m : messages) {
    text += to_json_text(m);
    text += '\n';
  }
  const auto home_text = home.string();
  for (auto at = text.find(home_text); at != std::string::npos; at = text.find(home_text)) {
    text.replace(at, home_text.size(), "@HOME@");
  }
  const auto path = fixture_dir() / "golden" / name;
  if (const char* update = std::getenv("TALLOWBY_UPDATE_GOLDEN"); update && *update == '1') {
    write_text(path, text);
  }
  EXPECT_EQ(text, read_text(path)) << "golden file " << path;
}

}  // namespace tallowby::session_manager::testing
