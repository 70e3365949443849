#pragma once
// A Codex home for the history tests: rollout files as Codex writes them (a `session_meta`
// line, then response items, turn contexts and events), dated before the quiet period, and a
// `state_5.sqlite` in WAL mode with Codex's `threads` table.

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"
#include "tools/codex/history/rollout.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::tools::codex::testing {

namespace fs = std::filesystem;

inline std::string meta_line(std::string_view id, std::string_view provider) {
  return fmt::format(
      R"({{"timestamp":"2025-03-02T09:15:01.120Z","type":"session_meta","payload":{{"id":"{}",)"
      R"("timestamp":"2025-03-02T09:15:01.100Z","cwd":"/home/ann/proj","originator":"codex_cli_rs",)"
      R"("cli_version":"0.46.0","instructions":null,"model_provider":"{}","git":{{"branch":"main"}}}}}})",
      id, provider);
}

// One conversation: its meta line, then a user message, a turn context and an event.
inline std::string rollout_text(std::string_view id, std::string_view provider) {
  return meta_line(id, provider) + "\n" +
         R"({"timestamp":"2025-03-02T09:15:02.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix the build"}]}})"
         "\n"
         R"({"timestamp":"2025-03-02T09:15:02.010Z","type":"turn_context","payload":{"cwd":"/home/ann/proj","approval_policy":"on-request","model":"gpt-5-codex","summary":"auto"}})"
         "\n"
         R"({"timestamp":"2025-03-02T09:15:03.500Z","type":"event_msg","payload":{"type":"agent_message","message":"Done."}})"
         "\n";
}

// The threads table of Codex's state database (the columns the program never reads included).
inline constexpr std::string_view kThreadsSchema =
    "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, created_at INTEGER "
    "NOT NULL, updated_at INTEGER NOT NULL, source TEXT NOT NULL, model_provider TEXT NOT NULL, "
    "cwd TEXT NOT NULL, title TEXT NOT NULL DEFAULT '', archived INTEGER NOT NULL DEFAULT 0)";

class CodexHistoryTest : public tools::testing::ToolHomeTest {
 protected:
  fs::path codex() const { return home() / ".codex"; }
  fs::path app_dir() const { return home() / "app"; }

  // sessions/2025/03/02/rollout-...-<id>.jsonl[.zst], an hour old.
  fs::path add_rollout(std::string_view id, std::string_view provider, bool zst = false,
                       std::string_view folder = "sessions/2025/03/02") {
    fs::path p = codex() / folder /
                 fmt::format("rollout-2025-03-02T09-15-01-{}.jsonl{}", id, zst ? ".zst" : "");
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(history::write_rollout_text(p, rollout_text(id, provider)));
    tools::testing::backdate(p, 3600);
    return p;
  }

  // A WAL-mode state database with one row per (id, provider).
  database::Connection make_state_db(const fs::path& path,
                                     const std::vector<std::pair<std::string, std::string>>& rows) {
    fs::create_directories(path.parent_path());
    auto conn = database::Connection::open(path, {});
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->execute_batch("PRAGMA journal_mode=WAL;"));
    EXPECT_TRUE(conn->execute_batch(kThreadsSchema));
    for (const auto& [id, provider] : rows) {
      EXPECT_TRUE(conn->execute(
          "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, "
          "cwd) VALUES (?1, '', 1, 1, 'cli', ?2, '/home/ann/proj')",
          {id, provider}));
    }
    return std::move(*conn);
  }

  static std::string bucket_of_row(database::Connection& conn, std::string_view id) {
    return conn.query_opt_text("SELECT model_provider FROM threads WHERE id = ?1", {id})
        .value()
        .value_or("");
  }
  static std::string read_rollout(const fs::path& p) { return *history::read_rollout_text(p); }
};

}  // namespace tallowby::tools::codex::testing
