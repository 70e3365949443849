// The model-pricing file: its strict reader and normal form, its written form, the sync to the
// table after the price seed of every database open, and the edits that change file and table
// together (a failed commit puts the file back) with the cost back-fill after a price change.

#include "services/pricing/model_pricing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/scoped_temp_home.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"

namespace tallowby::services::pricing {
namespace {

namespace fs = std::filesystem;
using models::ModelPricingInfo;

// Binary mode keeps line ends as they are on disk, which the exact text comparison of the written
// file needs. A file that cannot be opened reads as an empty string, so a test that cares about
// absence checks fs::exists instead.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next call reads it. Earlier content is replaced, which lets one test reuse the same path.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Only the input price varies between the tests, so it is the one price the helper asks for. The
// three other prices stay fixed, and two entries with the same id, input price and name are equal
// in every field.
ModelPricingInfo entry(std::string id, std::string input, std::string name = "Name") {
  return {std::move(id), std::move(name), std::move(input), "2", "0.1", "0.2"};
}

// GoogleTest builds a new fixture for each test, so every test starts with an in-memory database
// of its own and a path where no file has been written yet. The tests change the file through the
// service or write(), change the table through the service or exec(), and then compare the two
// sides with read(), load_model_pricing_file() and price().
class ModelPricingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set here. The tests for the created default file and for the empty batch
    // depend on the file not being there at the start.
    file_ = tmp_.path() / "model-pricing.json";
    db_.emplace(*database::Database::open_in_memory());
  }
  // Returns the input price as the stored text, so "3" and "3.00" would count as different. The
  // query result has two layers: the outer one is a failed query, which fails the test here, and
  // the inner one is a null text or no row, which callers read as a removed model.
  std::optional<std::string> price(std::string_view id) {
    // The guard ends with the function, so the connection lock is not held when the test makes its
    // next service call.
    auto guard = *db_->lock_conn();
    auto v = guard->query_opt_text(
        "SELECT input_cost_per_million FROM model_pricing WHERE model_id = ?1", {id});
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
  // ASSERT_TRUE needs a function that returns void and leaves only this helper. After a failed
  // statement the test is marked as failed, but its body still runs on.
  void exec(std::string_view sql) {
    auto guard = *db_->lock_conn();
    ASSERT_TRUE(guard->execute_batch(sql).has_value());
  }
  testing::TempDir tmp_;
  fs::path file_;
  // An optional, so that the database can be opened in SetUp and not when the fixture is
  // constructed.
  std::optional<database::Database> db_;
};

TEST_F(ModelPricingTest, ReaderIsStrictAndLoadsInNormalForm) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // part of the failure text, or null for success
  };
  // A row without an error must load equal to a default file, so version 0 counts the same as no
  // version at all. Prices have to be JSON strings: the bare 3 is a type error, while "-0.01" has
  // the right type and is refused for its value, with a message that names the price and repeats
  // the number.
  const Case cases[] = {
      {"empty object", "{}", nullptr},
      {"version 0", R"({"version":0})", nullptr},
      {"version 2", R"({"version":2})",
       "model-pricing.json version 2 is newer than supported version 1"},
      {"negative version", R"({"version":-1})", "invalid"},
      {"fractional version", R"({"version":1.5})", "invalid"},
      {"number price", R"({"models":[{"modelId":"m","displayName":"M","inputCostPerMillion":3,
        "outputCostPerMillion":"1","cacheReadCostPerMillion":"0","cacheCreationCostPerMillion":"0"}]})",
       "invalid type"},
      {"missing display name", R"({"models":[{"modelId":"m","inputCostPerMillion":"3",
        "outputCostPerMillion":"1","cacheReadCostPerMillion":"0","cacheCreationCostPerMillion":"0"}]})",
       "displayName"},
      {"models null", R"({"models":null})", "invalid type"},
      {"duplicate key", R"({"version":1,"version":1})", "duplicate field"},
      {"negative price",
       R"({"models":[{"modelId":"m","displayName":"M","inputCostPerMillion":"-0.01",
        "outputCostPerMillion":"1","cacheReadCostPerMillion":"0","cacheCreationCostPerMillion":"0"}]})",
       "input_cost 价格必须为非负数: -0.01"},
  };
  for (const auto& c : cases) {
    write(file_, c.text);
    auto f = load_model_pricing_file(file_);
    if (c.error == nullptr) {
      ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().display();
      EXPECT_EQ(*f, ModelPricingFile{}) << c.name;
    } else {
      ASSERT_FALSE(f.has_value()) << c.name;
      // A search for a part of the message, so a row pins the telling words and leaves the rest of
      // the text open.
      EXPECT_NE(f.error().display().find(c.error), std::string::npos)
          << c.name << ": " << f.error().display();
    }
  }

  // One input for all the normalising rules. The ids " gone ", "gone" and "" become the single
  // "gone"; that id also drops its entry from the models; the second "b" replaces the first; and
  // "a" moves ahead of "b" although it comes later in the text. The unknown key "extra" is
  // accepted.
  write(file_, R"({"extra":{"x":[1]},"modelsDevSync":{"autoSyncEnabled":false,"lastSyncAt":null},
    "deletedModelIds":[" gone ","gone",""],
    "models":[{"modelId":"b","displayName":" B ","inputCostPerMillion":" 1.50 ",
               "outputCostPerMillion":"0","cacheReadCostPerMillion":"0","cacheCreationCostPerMillion":"0"},
              {"modelId":"gone","displayName":"G","inputCostPerMillion":"1","outputCostPerMillion":"1",
               "cacheReadCostPerMillion":"1","cacheCreationCostPerMillion":"1"},
              {"modelId":"a","displayName":"A","inputCostPerMillion":"1","outputCostPerMillion":"1",
               "cacheReadCostPerMillion":"1","cacheCreationCostPerMillion":"1"},
              {"modelId":"b","displayName":"B2","inputCostPerMillion":"2","outputCostPerMillion":"0",
               "cacheReadCostPerMillion":"0","cacheCreationCostPerMillion":"0"}]})");
  auto f = load_model_pricing_file(file_);
  ASSERT_TRUE(f.has_value()) << f.error().display();
  EXPECT_FALSE(f->models_dev_sync.auto_sync_enabled);
  // The text leaves this key out, so it takes its default of true next to a sibling key that was
  // set to false.
  EXPECT_TRUE(f->models_dev_sync.include_common_models);
  EXPECT_EQ(f->deleted_model_ids, std::vector<std::string>{"gone"});
  // Four entries go in and two remain: "gone" is dropped and the two "b" entries become one. The
  // assertion also stops the test before the index accesses below could run past the end.
  ASSERT_EQ(f->models.size(), 2u);
  EXPECT_EQ(f->models[0].model_id, "a");
  EXPECT_EQ(f->models[1].display_name, "B2") << "a later entry for an id wins";

  // A missing file is created with the defaults; the written form keeps every key in order.
  fs::remove(file_);
  // Loading is what creates the file; nothing in this test saves it.
  ASSERT_TRUE(load_model_pricing_file(file_).has_value());
  // The whole text is compared, which also fixes the two-space indent, the final line break, and
  // that empty lists and nulls are written out and not left away.
  EXPECT_EQ(read(file_),
            "{\n  \"version\": 1,\n  \"modelsDevSync\": {\n    \"autoSyncEnabled\": true,\n"
            "    \"includeCommonModels\": true,\n    \"selectedModelKeys\": [],\n"
            "    \"excludedCommonModelKeys\": [],\n    \"lastSyncAt\": null,\n"
            "    \"lastSyncError\": null\n  },\n  \"models\": [],\n  \"deletedModelIds\": []\n}\n");
}

TEST_F(ModelPricingTest, SyncSettingsAreStoredInNormalForm) {
  models::ModelsDevSyncConfig c;
  // Trimmed, without blanks, without repeats and sorted, these four keys become "a" and "b".
  c.selected_model_keys = {" b", "a", "", "a"};
  // The error text is cut from 1500 to 1000. With a one-byte letter, bytes and characters give the
  // same count, so the test does not settle which of them the cap counts.
  c.last_sync_error = std::string(1500, 'e');
  ASSERT_TRUE(store_models_dev_sync_config(*db_, file_, c).has_value());
  auto [stored, path] = *load_models_dev_sync_config(*db_, file_);
  EXPECT_EQ(path, file_.string());
  EXPECT_EQ(stored.selected_model_keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stored.last_sync_error->size(), 1000u);
  // An error of spaces only is stored as no error, and it also clears the long text saved above.
  ASSERT_TRUE(store_models_dev_sync_result(*db_, file_, 42, std::string("   ")).has_value());
  stored = load_models_dev_sync_config(*db_, file_)->first;
  EXPECT_EQ(stored.last_sync_at, 42);
  EXPECT_EQ(stored.last_sync_error, std::nullopt);
}

TEST_F(ModelPricingTest, SavesChangeFileAndTableAndCompleteMissingCosts) {
  // An empty batch touches nothing, not even the file.
  EXPECT_EQ(apply_model_pricing_batch(*db_, file_, {}, true).value(), 0);
  // Loading a missing file would create it, so its absence shows that an empty batch returns
  // before it reads the file.
  EXPECT_FALSE(fs::exists(file_));

  // A logged request without a cost. One million input tokens make the expected cost equal to the
  // input price per million.
  exec(
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
      "latency_ms, status_code, created_at) VALUES ('r1', 'p', 'claude', 'zz-model', 1000000, 0, "
      "200, 1)");
  // After trimming, the three entries name two models, so the count is 2. The price "9" never
  // reaches the table because the later entry for the same id carries "3".
  auto saved = apply_model_pricing_batch(
      *db_, file_, {entry("zz-model", "9"), entry(" zz-model ", " 3 "), entry("zz-other", "1")},
      false);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  EXPECT_EQ(*saved, 2);
  EXPECT_EQ(price("zz-model"), "3") << "trimmed, the later entry wins";
  {
    // The block gives the connection lock back before the next service call.
    auto guard = *db_->lock_conn();
    // 1,000,000 tokens at 3 per million give 3, written with six decimals. No condition is needed,
    // since the table holds a single request.
    EXPECT_EQ(*guard->query_opt_text("SELECT total_cost_usd FROM proxy_request_logs"), "3.000000");
  }
  EXPECT_EQ(update_single_model_pricing(*db_, file_, entry("zz-model", "3")).value(), 0)
      << "saving the stored values changes nothing";

  // A deleted model stays deleted through syncs until it is saved again.
  ASSERT_TRUE(remove_model_pricing(*db_, file_, "zz-other").has_value());
  EXPECT_EQ(price("zz-other"), std::nullopt);
  // Plays the part of a price seed that brings the row back behind the file's back. The sync has
  // to remove it again, because the file still lists the id as deleted.
  exec(
      "INSERT INTO model_pricing (model_id, display_name, input_cost_per_million, "
      "output_cost_per_million, cache_read_cost_per_million, cache_creation_cost_per_million) "
      "VALUES ('zz-other', 'seeded', '5', '5', '5', '5')");
  ASSERT_TRUE(sync_model_pricing_from_file(*db_, file_).has_value());
  EXPECT_EQ(price("zz-other"), std::nullopt);
  EXPECT_EQ(update_single_model_pricing(*db_, file_, entry("zz-other", "7")).value(), 1);
  // Saving must also have taken the id off the deleted list. Otherwise this sync would remove the
  // row with price 7 that was just written.
  ASSERT_TRUE(sync_model_pricing_from_file(*db_, file_).has_value());
  EXPECT_EQ(price("zz-other"), "7");
  EXPECT_EQ(load_model_pricing_file(file_)->deleted_model_ids, std::vector<std::string>{});
}

TEST_F(ModelPricingTest, AFailedCommitPutsTheFileBack) {
  // The first save creates the row, so the second one updates it. The trigger below fires on
  // UPDATE and would miss a plain insert.
  ASSERT_TRUE(apply_model_pricing_batch(*db_, file_, {entry("zz-a", "1")}, true).has_value());
  const std::string before = read(file_);
  // A deferred foreign-key violation that only the COMMIT finds.
  exec(
      "PRAGMA foreign_keys = ON;"
      "CREATE TEMP TABLE fk_parent (id INTEGER PRIMARY KEY);"
      "CREATE TEMP TABLE fk_child (pid INTEGER REFERENCES fk_parent(id) DEFERRABLE INITIALLY "
      "DEFERRED);"
      "CREATE TEMP TRIGGER fail_commit AFTER UPDATE ON main.model_pricing BEGIN INSERT INTO "
      "fk_child VALUES (1); END;");
  // The update fires the trigger, which inserts a child row for parent 1 that does not exist. The
  // constraint is deferred, so the statement itself succeeds and the violation ends the save at
  // COMMIT.
  auto saved = apply_model_pricing_batch(*db_, file_, {entry("zz-a", "2")}, true);
  ASSERT_FALSE(saved.has_value());
  // Shows that the save failed at the intended point and not for some other reason.
  EXPECT_NE(saved.error().display().find("FOREIGN KEY"), std::string::npos)
      << saved.error().display();
  EXPECT_EQ(read(file_), before);
  EXPECT_EQ(price("zz-a"), "1");
}

// Uses a database file and not the fixture's in-memory one, because the content has to survive
// from the first open to the second.
TEST(ModelPricingOpenTest, TheFileIsAppliedAfterTheSeedOfEveryOpen) {
  testing::TempDir tmp;
  const fs::path file = tmp.path() / "model-pricing.json";
  write(file, R"({"deletedModelIds":["claude-fable-5"],"models":[{"modelId":"zz-mine",
    "displayName":"Mine","inputCostPerMillion":"4","outputCostPerMillion":"8",
    "cacheReadCostPerMillion":"0","cacheCreationCostPerMillion":"0"}]})");
  database::InitOptions opts;
  opts.file = tmp.path() / "tallowby.db";
  opts.watch_connection = false;
  // The hook receives the database being opened and passes on only whether the sync succeeded. It
  // refers to the local path, which outlives both opens.
  opts.hooks.sync_model_pricing_file = [&](const database::Database& db) -> Status {
    TRY(sync_model_pricing_from_file(db, file));
    return {};
  };
  // The first turn creates the database and the second opens the existing one. After both, the
  // deleted id must be absent and the file's own model present, so a seed that runs again cannot
  // undo the file.
  for (int open = 0; open < 2; ++open) {
    auto db = database::Database::init(opts);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    // Declared after the database, so it is destroyed first and the lock is released before the
    // database closes at the end of each turn.
    auto guard = *db->lock_conn();
    EXPECT_EQ(*guard->query_i64("SELECT COUNT(*) FROM model_pricing WHERE model_id = "
                                "'claude-fable-5'"),
              0)
        << "open " << open;
    EXPECT_EQ(*guard->query_opt_text("SELECT input_cost_per_million FROM model_pricing WHERE "
                                     "model_id = 'zz-mine'"),
              "4");
  }
}

}  // namespace
}  // namespace tallowby::services::pricing
