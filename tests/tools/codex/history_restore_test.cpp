// The undo of the unify migration: which conversations go back to "openai", and when nothing
// is done.

#include <gtest/gtest.h>

#include "tools/codex/history/backup.hpp"
#include "tools/codex/history/restore.hpp"
#include "tools/codex/history_fixture.hpp"

namespace tallowby::tools::codex::history {
namespace {

using testing::CodexHistoryTest;
using testing::rollout_text;
namespace fs = std::filesystem;

class HistoryRestoreTest : public CodexHistoryTest {
 protected:
  void SetUp() override {
    CodexHistoryTest::SetUp();
    write(codex() / "config.toml", "model_provider = \"custom\"\n");
  }
  HistoryEnv env() const { return {.home = home(), .app_dir = app_dir(), .codex_dir = codex()}; }
  fs::path unify_root() const { return app_dir() / "backups" / kUnifyMigrationId; }
  void unify() {
    write_app_settings(R"({"unifyCodexSessionHistory":true,"unifyCodexMigrateExisting":true})");
    auto out = run_codex_official_history_unify(env());
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->status, std::nullopt);
    write_app_settings(R"({"unifyCodexSessionHistory":false})");
  }
};

TEST_F(HistoryRestoreTest, RefusedWhileTheUnifySettingIsOn) {
  write_app_settings(R"({"unifyCodexSessionHistory":true})");
  auto r = restore_codex_official_history_unify(env());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->skipped_reason, "unify_toggle_on");
  EXPECT_EQ(json::dump_compact(to_json(*r)),
            R"({"restoredJsonlFiles":0,"restoredStateRows":0,"skippedReason":"unify_toggle_on"})");
}

TEST_F(HistoryRestoreTest, WithoutABackupOfThisCodexFolderThereIsNoLedger) {
  EXPECT_FALSE(codex_unify_history_backup_exists(env()));
  EXPECT_EQ(restore_codex_official_history_unify(env())->skipped_reason, "no_backup_ledger");
  write(unify_root() / "20250101_000000" / "meta.json", R"({"codexConfigDir":"/elsewhere"})");
  write(unify_root() / "20250101_000000" / "jsonl" / "sessions" / "r.jsonl",
        rollout_text("a", "openai"));
  EXPECT_FALSE(codex_unify_history_backup_exists(env()));
  EXPECT_EQ(restore_codex_official_history_unify(env())->skipped_reason, "no_backup_ledger");
  // A run without meta.json belongs to every folder.
  fs::remove(unify_root() / "20250101_000000" / "meta.json");
  EXPECT_TRUE(codex_unify_history_backup_exists(env()));
}

TEST_F(HistoryRestoreTest, MovesBackOnlyConversationsThatWereOfficialAndAreStillCustom) {
  fs::path was_official = add_rollout("a", "openai");
  fs::path moved_on = add_rollout("b", "openai", true);
  auto state = make_state_db(codex() / "state_5.sqlite",
                             {{"a", "openai"}, {"b", "openai"}, {"n", "custom"}});
  unify();
  EXPECT_TRUE(codex_unify_history_backup_exists(env()));
  // After the unify: a new custom conversation, and one the user moved elsewhere.
  fs::path started_later = add_rollout("n", "custom");
  ASSERT_TRUE(write_rollout_text(moved_on, rollout_text("b", "elsewhere")));
  tools::testing::backdate(moved_on, 3600);
  ASSERT_TRUE(state.execute("UPDATE threads SET model_provider = 'elsewhere' WHERE id = 'b'"));
  // A broken backup file only shrinks the ledger.
  write(unify_root() / "19990101_000000" / "jsonl" / "sessions" / "x.jsonl.zst", "not zstd");

  auto r = restore_codex_official_history_unify(env());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->skipped_reason, std::nullopt);
  EXPECT_EQ(r->restored_jsonl_files, 1u);
  EXPECT_EQ(r->restored_state_rows, 1u);
  EXPECT_EQ(read_rollout(was_official), rollout_text("a", "openai"));
  EXPECT_EQ(read_rollout(moved_on), rollout_text("b", "elsewhere"));
  EXPECT_EQ(read_rollout(started_later), rollout_text("n", "custom"));
  EXPECT_EQ(bucket_of_row(state, "a"), "openai");
  EXPECT_EQ(bucket_of_row(state, "b"), "elsewhere");
  EXPECT_EQ(bucket_of_row(state, "n"), "custom");
  EXPECT_TRUE(fs::exists(app_dir() / "backups" / kUnifyRestoreId));
  EXPECT_EQ(restore_codex_official_history_unify(env())->skipped_reason, "nothing_to_restore");
}

TEST_F(HistoryRestoreTest, RestoresThousandsOfThreadsInChunks) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 1200; ++i) rows.emplace_back(fmt::format("t{:04}", i), "openai");
  auto backed_up =
      make_state_db(unify_root() / "20250101_000000" / "state" / "state_5.sqlite", rows);
  for (auto& row : rows) row.second = "custom";
  auto live = make_state_db(codex() / "state_5.sqlite", rows);
  auto r = restore_codex_official_history_unify(env());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->restored_state_rows, 1200u);
  EXPECT_EQ(live.query_i64("SELECT COUNT(*) FROM threads WHERE model_provider = 'openai'").value(),
            1200);
}

}  // namespace
}  // namespace tallowby::tools::codex::history
