// Two small operations other parts of the program call: switching the current OMO
// configuration off with its roll-back, and reading a plugin command's output for a change.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/database.hpp"
#include "services/omo/disable.hpp"
#include "services/plugins/output.hpp"
#include "services/provider/hooks.hpp"

namespace tallowby::services {
namespace {

// Tests the OMO switch-off, where a file step and a database step have to succeed or be undone
// together, and the reading of plugin command output for signs of a change. The fake records
// "remove x" and "restore x" in call order, so a test compares the whole sequence and not just the
// end state. Its hooks capture the fake by pointer, so it must outlive them.
struct FakeOmoFiles {
  std::vector<std::string> calls;
  provider::ServiceHooks hooks(bool remove_fails = false) {
    provider::ServiceHooks h;
    h.omo_remove = [this, remove_fails](std::string_view category) -> Status {
      calls.push_back("remove " + std::string(category));
      if (remove_fails) {
        return fail(AppError::message("file step failed"));
      }
      return {};
    };
    h.omo_restore_logged = [this](std::string_view category) {
      calls.push_back("restore " + std::string(category));
    };
    return h;
  }
};

TEST(DisableCurrentOmo, AFailingDatabaseStepPutsTheFilesBack) {
  auto db = *database::Database::open_in_memory();
  FakeOmoFiles files;
  ASSERT_TRUE(omo::disable_current_omo_config(db, files.hooks(), omo::kOmoSlim).has_value());
  EXPECT_EQ(files.calls, (std::vector<std::string>{"remove omo-slim"}));

  files.calls.clear();
  {
    // The block ends the guard's life, so the connection is given up before the next call works on
    // the same database.
    auto guard = *db.lock_conn();
    // With the table renamed, the database step fails after the files were already removed, which
    // is what forces the restore.
    ASSERT_TRUE(guard->execute_batch("ALTER TABLE providers RENAME TO providers_gone").has_value());
  }
  auto failed = omo::disable_current_omo_config(db, files.hooks(), omo::kOmo);
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(files.calls, (std::vector<std::string>{"remove omo", "restore omo"}));

  // A failing file step leaves the database alone and restores nothing.
  files.calls.clear();
  auto file_failed = omo::disable_current_omo_config(db, files.hooks(true), omo::kOmo);
  ASSERT_FALSE(file_failed.has_value());
  EXPECT_EQ(file_failed.error().display(), "file step failed");
  EXPECT_EQ(files.calls, (std::vector<std::string>{"remove omo"}));
}

TEST(PluginOutput, PhrasesThatMeanNothingChanged) {
  // Matching ignores letter case, and output without a known phrase, even an empty one, counts as
  // a change.
  const std::pair<const char*, bool> cases[] = {
      {"Plugin ALREADY installed", false},
      {"Skipping foo", false},
      {"everything Up To Date", false},
      {"Installed plugin foo@1.2", true},
      {"", true},
  };
  for (const auto& [text, changed] : cases) {
    EXPECT_EQ(plugins::plugin_output_reports_change(text), changed) << text;
  }
}

}  // namespace
}  // namespace tallowby::services
