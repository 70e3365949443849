// The Codex history migrations: every status of each, what they rewrite and copy, and the
// safety rules (a rollout still being written is left for the next run, backups never
// replace a copy and stay private).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/toml_doc.hpp"
#include "database/dao/providers.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/history/backup.hpp"
#include "tools/codex/history/migrations.hpp"
#include "tools/codex/history/unify_task.hpp"
#include "tools/codex/history_fixture.hpp"

namespace tallowby::tools::codex::history {
namespace {

using testing::CodexHistoryTest;
using testing::meta_line;
using testing::rollout_text;
namespace fs = std::filesystem;
// Reads the file as stored. Comparing backups this way checks the bytes themselves, where
// read_rollout would compare only the decoded text.
std::string slurp(const fs::path& p) { return tallowby::testing::read_file(p); }

// Adds to the history fixture the three inputs of a migration: the provider rows in the program's
// database, the folders in env(), and the ledger of markers kept in the settings. The ledger
// decides whether a second run does anything, so many tests look at it as well as at the files.
class HistoryMigrationTest : public CodexHistoryTest {
 protected:
  HistoryEnv env() const { return {.home = home(), .app_dir = app_dir(), .codex_dir = codex()}; }
  const database::Database& db() const { return deps().db; }

  // An ASSERT inside a helper leaves only the helper, so after a failed save the calling test
  // would go on without the provider.
  void add_codex_provider(std::string id, std::string config, std::string category = "custom") {
    models::Provider p;
    p.id = id;
    p.name = id;
    p.category = category;
    p.settings_config = json::Value::object();
    p.settings_config["auth"] = json::Value::object();
    p.settings_config["config"] = config;
    ASSERT_TRUE(database::dao::save_provider(db(), models::AppType::Codex, p));
  }
  std::string stored_config(std::string_view id) {
    auto all = database::dao::list_providers(db(), models::AppType::Codex);
    return all->at(std::string(id)).settings_config["config"].get<std::string>();
  }
  // A missing folder gives an empty list, which lets a test ask for backups that were never made.
  // The order is the one of the directory walk and is unspecified, so tests search the list
  // instead of relying on positions.
  static std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }
  // Settings without a migrations section read as a default ledger, in which no marker is set.
  settings::LocalMigrations ledger() {
    return settings::settings_snapshot().local_migrations.value_or(settings::LocalMigrations{});
  }
};

constexpr std::string_view kOpenRouterConfig =
    "model_provider = \"openrouter\"\nmodel = \"gpt-5\"\n\n"
    "[model_providers.openrouter]\nname = \"OpenRouter\"\n"
    "base_url = \"https://openrouter.ai/api/v1\"\n";

// Follows one vendor through a whole run: plain file, compressed file in the archive folder,
// database rows, backups and marker.
TEST_F(HistoryMigrationTest, ProviderBucketMigrationMovesVendorHistoryIntoCustom) {
  // This provider is what makes "openrouter" a source. Without it, the rollouts below would name a
  // bucket the migration has no reason to touch.
  add_codex_provider("openrouter", std::string(kOpenRouterConfig));
  fs::path plain = add_rollout("t1", "openrouter");
  fs::path zst = add_rollout("t2", "openrouter", true, "archived_sessions");
  fs::path mine = add_rollout("t3", "openai");
  auto state = make_state_db(codex() / "state_5.sqlite",
                             {{"t1", "openrouter"}, {"t2", "openrouter"}, {"t3", "openai"}});
  // Taken before the run, because afterwards the old bytes exist only in the backup.
  const std::string original = slurp(plain);

  auto out = run_codex_third_party_history_bucket_migration(db(), env());
  ASSERT_TRUE(out) << out.error().display();
  // No status means that the run did its work; a status names the reason why it ended early.
  EXPECT_EQ(out->status, std::nullopt);
  EXPECT_EQ(out->sources, std::vector<std::string>{"openrouter"});
  EXPECT_EQ(out->jsonl_files, 2u);
  EXPECT_EQ(out->state_rows, 2u);
  EXPECT_EQ(read_rollout(plain), rollout_text("t1", "custom"));
  EXPECT_EQ(read_rollout(zst), rollout_text("t2", "custom"));
  EXPECT_EQ(read_rollout(mine), rollout_text("t3", "openai"));
  EXPECT_EQ(bucket_of_row(state, "t1"), "custom");
  EXPECT_EQ(bucket_of_row(state, "t3"), "openai");

  // The copies are the old bytes, private, below jsonl/ and state/.
  auto copies = files_below(app_dir() / "backups" / kProviderMigrationId);
  // The backup folder's name is chosen at run time, so the copy is found by its file name.
  auto copy_of_plain = std::find_if(copies.begin(), copies.end(), [&](const fs::path& p) {
    return p.filename() == plain.filename();
  });
  ASSERT_NE(copy_of_plain, copies.end());
  // The copy keeps its path relative to the Codex folder, so files of the same name from different
  // days cannot collide.
  EXPECT_NE(copy_of_plain->string().find("/jsonl/sessions/2025/03/02/"), std::string::npos);
  EXPECT_EQ(slurp(*copy_of_plain), original);
  EXPECT_EQ(fs::status(*copy_of_plain).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The folder is closed to other users as well, since a rollout's name and date already say
  // something about a conversation.
  EXPECT_EQ(fs::status(copy_of_plain->parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_TRUE(std::any_of(copies.begin(), copies.end(), [](const fs::path& p) {
    return p.string().ends_with("/state/state_5.sqlite");
  }));

  auto marker = ledger().codex_third_party_history_provider_bucket_v1;
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->scanned_history_files);
  // The ids are stored with the marker because the provider settings that named them may change
  // later; the test on the template rename depends on it.
  EXPECT_EQ(marker->source_provider_ids, std::vector<std::string>{"openrouter"});
  EXPECT_EQ(run_codex_third_party_history_bucket_migration(db(), env())->status,
            "already_migrated");
}

// "custom" is already the target bucket and official providers are skipped, so no source is left.
// The marker is still written, which the second status shows, and no backup folder appears for a
// run that copies nothing.
TEST_F(HistoryMigrationTest, ProviderBucketMigrationWithoutVendorIdsOnlyRecordsItsMarker) {
  add_codex_provider("my-own", "model_provider = \"custom\"\n");
  add_codex_provider("codex-official", "", "official");
  EXPECT_EQ(run_codex_third_party_history_bucket_migration(db(), env())->status,
            "no_third_party_provider_ids");
  EXPECT_EQ(run_codex_third_party_history_bucket_migration(db(), env())->status,
            "already_migrated");
  EXPECT_FALSE(fs::exists(app_dir() / "backups"));
}

TEST(ThirdPartyIds, ComeFromTheTopLevelAndProfilesWhenTheirTableExists) {
  struct Case {
    const char* config;
    IdSet expected;
  };
  // An id counts only if a [model_providers] table of that name exists and the vendor is a known
  // one: "mine" has its table and is still left out. Ids are trimmed but keep their case, because
  // they must match the text stored in the rollouts. Profiles count too, as tables or inline.
  const Case cases[] = {
      {"model_provider = \"openrouter\"\n[model_providers.openrouter]\nname = \"x\"\n",
       {"openrouter"}},
      {"model_provider = \"openrouter\"\n", {}},
      {"model_provider = \"mine\"\n[model_providers.mine]\n", {}},
      {"[profiles.a]\nmodel_provider = \" OpenRouter \"\n[model_providers.OpenRouter]\n",
       {"OpenRouter"}},
      {"profiles = { b = { model_provider = \"kimi\" } }\n[model_providers.kimi]\n", {"kimi"}},
  };
  for (const Case& c : cases) {
    auto doc = toml::parse(c.config);
    ASSERT_TRUE(doc) << c.config;
    EXPECT_EQ(third_party_ids_from_config(*doc), c.expected) << c.config;
  }
  IdSet set;
  // Known ids are matched without regard to case after trimming, and stored as they were written.
  // "E-FLOWCODE" is a display name and not an id, so it adds nothing.
  insert_known_provider_id(set, " AiHubMix ");
  insert_known_provider_id(set, "E-FLOWCODE");
  EXPECT_EQ(set, IdSet{"AiHubMix"});
}

// Once a config says "custom", the id of the vendor is gone, and only the name in its table can
// tell which bucket older conversations used.
TEST_F(HistoryMigrationTest, ProviderNamesUnderCustomMapToKnownIds) {
  const std::pair<const char*, const char*> cases[] = {
      {"aihubmix", "aihubmix"}, {"PIPELLM", "pipellm"}, {"E-FlowCode", "eflowcode"}};
  int n = 0;
  for (auto [name, id] : cases) {
    add_codex_provider(fmt::format("p{}", n++),
                       fmt::format("model_provider = \"custom\"\n[model_providers.custom]\n"
                                   "name = \"{}\"\n",
                                   name));
  }
  // The same vendor again in capitals. The sources are still three, sorted, since an id found
  // twice is listed once.
  add_codex_provider("p9",
                     "model_provider = \"custom\"\n[model_providers.custom]\n"
                     "name = \"E-FLOWCODE\"\n");
  add_rollout("t1", "pipellm");
  auto out = run_codex_third_party_history_bucket_migration(db(), env());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->sources, (std::vector<std::string>{"aihubmix", "eflowcode", "pipellm"}));
  // Three sources but one file: a source is a bucket to look for, and only t1 was written under
  // one of them.
  EXPECT_EQ(out->jsonl_files, 1u);
}

TEST_F(HistoryMigrationTest, TemplateMigrationRenamesVendorTablesToCustom) {
  struct Case {
    std::string in;
    std::string out;
  };
  // First row: the table, the top-level key and the profile that names it are renamed together,
  // with comments kept. Second row: a custom table exists already, so the openrouter table keeps
  // its name and only the profile is pointed at custom. Third row: nothing to do, and the text
  // must come back as it was.
  const Case cases[] = {
      {"# mine\nmodel_provider = \"openrouter\" # route\n\n[model_providers.openrouter]\n"
       "name = \"OpenRouter\"\n\n[profiles.fast]\nmodel_provider = \"openrouter\"\n",
       // The table keeps its place under its new name.
       "# mine\nmodel_provider = \"custom\" # route\n\n[model_providers.custom]\n"
       "name = \"OpenRouter\"\n\n[profiles.fast]\nmodel_provider = \"custom\"\n"},
      {"model_provider = \"mine\"\n[model_providers.custom]\nname = \"c\"\n"
       "[model_providers.openrouter]\nname = \"o\"\n[profiles.p]\nmodel_provider = "
       "\"openrouter\"\n",
       "model_provider = \"mine\"\n[model_providers.custom]\nname = \"c\"\n"
       "[model_providers.openrouter]\nname = \"o\"\n[profiles.p]\nmodel_provider = \"custom\"\n"},
      {"model_provider = \"custom\"\n[model_providers.custom]\nname = \"c\"\n",
       "model_provider = \"custom\"\n[model_providers.custom]\nname = \"c\"\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    add_codex_provider(fmt::format("p{}", i), cases[i].in);
  }
  // An official provider is left alone even when its config names a vendor, so it is absent from
  // the list below.
  add_codex_provider("official", std::string(kOpenRouterConfig), "official");
  auto out = run_codex_provider_template_migration(db(), env());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->providers, (std::vector<std::string>{"p0", "p1"}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(stored_config(fmt::format("p{}", i)), cases[i].out);
  }
  // The old settings are kept, private.
  auto copies = files_below(app_dir() / "backups" / kProviderMigrationId);
  // One copy for each provider that was changed, p0 and p1. The unchanged p2 gets none.
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_TRUE(copies[0].string().ends_with(".settings_config.json"));
  EXPECT_EQ(run_codex_provider_template_migration(db(), env())->status, "already_migrated");
}

// Without a marker the next start tries again, so a config that is repaired later is still
// migrated.
TEST_F(HistoryMigrationTest, TemplateMigrationStopsAtAConfigThatIsNotToml) {
  add_codex_provider("bad", "model_provider = [");
  auto out = run_codex_provider_template_migration(db(), env());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().display().find("Invalid Codex config.toml"), std::string::npos);
  EXPECT_FALSE(ledger().codex_provider_template_v1);
}

TEST_F(HistoryMigrationTest, LegacyOfficialBucketGoesBackToOpenAi) {
  // A profile that still routes to the old bucket is enough to hold the migration back. Moving the
  // history now would part it from the conversations that profile goes on to write.
  write(codex() / "config.toml", "[profiles.old]\nmodel_provider = \"tallowby-official\"\n");
  EXPECT_EQ(run_codex_history_bucket_migration(env())->status, "legacy_route_in_use");

  write(codex() / "config.toml", "model_provider = \"custom\"\n");
  fs::path legacy = add_rollout("t1", "tallowby-official");
  // Placed in the sqlite subfolder, the second default location, so the run is shown to look
  // beyond the top of the Codex folder.
  auto state = make_state_db(codex() / "sqlite" / "state_5.sqlite", {{"t1", "tallowby-official"}});
  auto out = run_codex_history_bucket_migration(env());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->status, std::nullopt);
  EXPECT_EQ(out->jsonl_files, 1u);
  EXPECT_EQ(out->state_rows, 1u);
  EXPECT_EQ(read_rollout(legacy), rollout_text("t1", "openai"));
  EXPECT_EQ(bucket_of_row(state, "t1"), "openai");
  auto marker = ledger().codex_legacy_official_history_bucket_v1;
  ASSERT_TRUE(marker);
  // The marker remembers which Codex folder it was made for, so it can be told from a run on
  // another folder.
  EXPECT_EQ(marker->codex_config_dir, codex_folder_key(codex()));
  EXPECT_EQ(run_codex_history_bucket_migration(env())->status, "already_migrated");
}

TEST_F(HistoryMigrationTest, UnifyStatuses) {
  struct Case {
    const char* settings;
    const char* config;
    std::vector<std::pair<std::string, std::string>> rows;  // empty: no database
    const char* status;
  };
  // Each row passes one more check than the row before it: the toggle, the request to move
  // existing history, and the live config. In the last row the database holds no openai row, and
  // that alone ends the run, although an openai rollout lies in the folder.
  const Case cases[] = {
      {R"({})", "model_provider = \"custom\"", {{"a", "openai"}}, "unify_toggle_off"},
      {R"({"unifyCodexSessionHistory":true})",
       "model_provider = \"custom\"",
       {{"a", "openai"}},
       "stock_migration_not_requested"},
      {R"({"unifyCodexSessionHistory":true,"unifyCodexMigrateExisting":true})",
       "model_provider = \"openai\"",
       {{"a", "openai"}},
       "live_not_unified"},
      {R"({"unifyCodexSessionHistory":true,"unifyCodexMigrateExisting":true})",
       "model_provider = \"custom\"",
       {{"a", "custom"}},
       "nothing_to_migrate"},
  };
  for (const Case& c : cases) {
    write_app_settings(c.settings);
    write(codex() / "config.toml", c.config);
    // The -wal and -shm files must go with the database; left behind, they could be applied to the
    // new file of the same name.
    fs::remove(codex() / "state_5.sqlite");
    fs::remove(codex() / "state_5.sqlite-wal");
    fs::remove(codex() / "state_5.sqlite-shm");
    add_rollout("r", "openai");
    {
      // Scoped so that the connection is closed before the next round deletes the files under it.
      auto state = make_state_db(codex() / "state_5.sqlite", c.rows);
      auto out = run_codex_official_history_unify(env());
      ASSERT_TRUE(out);
      EXPECT_EQ(out->status, c.status) << c.settings << " " << c.config;
    }
    // Whichever status ends the run, the rollout must be untouched.
    EXPECT_EQ(read_rollout(codex() / "sessions/2025/03/02/rollout-2025-03-02T09-15-01-r.jsonl"),
              rollout_text("r", "openai"));
  }
}

TEST_F(HistoryMigrationTest, UnifyMovesOfficialHistoryWhileCodexHoldsTheDatabase) {
  write_app_settings(R"({"unifyCodexSessionHistory":true,"unifyCodexMigrateExisting":true})");
  write(codex() / "config.toml", "model_provider = \"custom\"\n");
  fs::path r1 = add_rollout("a", "openai");
  // Codex's own connection stays open in WAL mode during the run.
  auto codex_conn = make_state_db(codex() / "state_5.sqlite", {{"a", "openai"}, {"b", "custom"}});
  auto out = run_codex_official_history_unify(env());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->status, std::nullopt);
  EXPECT_EQ(out->jsonl_files, 1u);
  EXPECT_EQ(out->state_rows, 1u);
  // Read through the connection that was open all along: it sees the committed change without
  // being opened again.
  EXPECT_EQ(bucket_of_row(codex_conn, "a"), "custom");
  EXPECT_EQ(read_rollout(r1), rollout_text("a", "custom"));
  // meta.json lies beside the copies and ties the backup to a Codex folder, so a later restore can
  // tell whose history it holds.
  auto runs = files_below(app_dir() / "backups" / kUnifyMigrationId);
  EXPECT_TRUE(std::any_of(runs.begin(), runs.end(),
                          [](const fs::path& p) { return p.filename() == "meta.json"; }));
  auto marker = ledger().codex_official_history_unify_v1;
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->migrated_state_rows, models::Usize{1});
  // A later run finds nothing left, with or without the database.
  EXPECT_EQ(run_codex_official_history_unify(env())->status, "nothing_to_migrate");
}

TEST_F(HistoryMigrationTest, UnifyTaskReportsItsOutcomeToTheWindows) {
  std::vector<std::pair<std::string, json::Value>> events;
  // Records each event and reports success, so the size of the list is the number of messages sent
  // to the windows.
  const HistoryEventSink sink = [&](std::string_view event, std::optional<json::Value> payload) {
    events.emplace_back(std::string(event), payload.value_or(json::Value()));
    return Status{};
  };
  write_app_settings(R"({"unifyCodexSessionHistory":true,"unifyCodexMigrateExisting":true})");
  write(codex() / "config.toml", "model_provider = \"custom\"\n");
  add_rollout("a", "openai");
  {
    auto state = make_state_db(codex() / "state_5.sqlite", {{"a", "openai"}, {"b", "openai"}});
    run_unify_migration_task(env(), sink);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "codex-unify-migration-finished");
  // Two rows but one file: conversation "b" exists only in the database, so the two counts need
  // not agree.
  EXPECT_EQ(json::dump_compact(events[0].second),
            R"({"migratedStateRows":2,"migratedJsonlFiles":1,"error":null})");

  // Done already: skipped, and nothing is sent.
  run_unify_migration_task(env(), sink);
  EXPECT_EQ(events.size(), 1u);

  // A failure is sent with zero counts and its text; a refused send changes nothing.
  ASSERT_TRUE(settings::clear_codex_official_history_unify_migration());
  add_rollout("c", "openai");
  // With the old WAL files gone, the run meets only the text written below as the database and has
  // to fail on it.
  fs::remove(codex() / "state_5.sqlite-wal");
  fs::remove(codex() / "state_5.sqlite-shm");
  write(codex() / "state_5.sqlite", "this is not a database, only some text of sixteen+ bytes");
  bool refused_once = false;
  // Passes the event on to the recorder before it refuses, so the payload can be checked even
  // though the task is told that sending failed.
  const HistoryEventSink refusing = [&](std::string_view e, std::optional<json::Value> p) {
    refused_once = true;
    (void)sink(e, std::move(p));
    return Status(fail(AppError::message("window gone")));
  };
  run_unify_migration_task(env(), refusing);
  // Shows that the refusing sink was really called; the task itself returns nothing that would
  // tell.
  ASSERT_TRUE(refused_once);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second["migratedStateRows"], 0);
  EXPECT_EQ(events[1].second["migratedJsonlFiles"], 0);
  EXPECT_TRUE(events[1].second["error"].is_string());
}

TEST_F(HistoryMigrationTest, RolloutHeldOpenForWritingIsLeftForTheNextRun) {
  write_app_settings(R"({"unifyCodexSessionHistory":true,"unifyCodexMigrateExisting":true})");
  write(codex() / "config.toml", "model_provider = \"custom\"\n");
  fs::path held = add_rollout("a", "openai");
  fs::path idle = add_rollout("b", "openai");
  // Nothing is written through this descriptor. Being open for writing is enough, although the
  // file's date lies an hour back and would pass the quiet period.
  int fd = ::open(held.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  auto out = run_codex_official_history_unify(env());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->jsonl_files, 1u);
  EXPECT_EQ(out->files_in_use, 1u);
  EXPECT_EQ(read_rollout(held), rollout_text("a", "openai"));
  EXPECT_EQ(read_rollout(idle), rollout_text("b", "custom"));
  // The marker is withheld while a file is left over; with it, the next run would stop at
  // "already_migrated" and the file would never move.
  EXPECT_FALSE(ledger().codex_official_history_unify_v1);
  ::close(fd);

  // Recently modified files wait for the quiet period too.
  tools::testing::backdate(held, 2);
  // Two seconds is inside the quiet period. The file counts as in use although no one holds it
  // now, since a session may write again at any moment.
  EXPECT_EQ(run_codex_official_history_unify(env())->files_in_use, 1u);
  tools::testing::backdate(held, 3600);
  out = run_codex_official_history_unify(env());
  ASSERT_TRUE(out);
  // Only the file left over is moved in this run; the other one is in the custom bucket already
  // and does not count again.
  EXPECT_EQ(out->jsonl_files, 1u);
  EXPECT_EQ(out->files_in_use, 0u);
  EXPECT_EQ(read_rollout(held), rollout_text("a", "custom"));
  EXPECT_TRUE(ledger().codex_official_history_unify_v1);
}

TEST_F(HistoryMigrationTest, VendorRolloutInUseIsMovedAtALaterStartAfterTheTemplateRename) {
  // The table's name is not that of the vendor, so once the id is renamed to custom the name
  // cannot lead back to "openrouter".
  add_codex_provider("my-router",
                     "model_provider = \"openrouter\"\n[model_providers.openrouter]\n"
                     "name = \"My Router\"\n");
  fs::path held = add_rollout("a", "openrouter");
  int fd = ::open(held.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  auto first = run_codex_third_party_history_bucket_migration(db(), env());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->files_in_use, 1u);
  // Here a marker is written in spite of the open file, but with scanned_history_files false. It
  // keeps the source ids and at the same time leaves the file scan to be repeated.
  ASSERT_TRUE(ledger().codex_third_party_history_provider_bucket_v1);
  EXPECT_FALSE(ledger().codex_third_party_history_provider_bucket_v1->scanned_history_files);
  // The template migration renames the bucket; the provider no longer names "openrouter".
  ASSERT_TRUE(run_codex_provider_template_migration(db(), env()));
  ::close(fd);
  auto second = run_codex_third_party_history_bucket_migration(db(), env());
  ASSERT_TRUE(second) << second.error().display();
  // The source id can come only from that first marker, as the renamed provider config has lost
  // it. Without it, this run would find no vendor and leave the file in its old bucket.
  EXPECT_EQ(second->status, std::nullopt);
  EXPECT_EQ(second->jsonl_files, 1u);
  EXPECT_EQ(read_rollout(held), rollout_text("a", "custom"));
  EXPECT_EQ(run_codex_third_party_history_bucket_migration(db(), env())->status,
            "already_migrated");
}

TEST_F(HistoryMigrationTest, AppendingSessionLosesNoLineDuringAMigration) {
  write_app_settings(R"({"unifyCodexSessionHistory":true,"unifyCodexMigrateExisting":true})");
  write(codex() / "config.toml", "model_provider = \"custom\"\n");
  fs::path live = add_rollout("a", "openai");
  // Forty more files stretch the run, so that the session's writes fall in the middle of it and
  // not just before or after.
  for (int i = 0; i < 40; ++i) add_rollout(fmt::format("x{}", i), "openai");
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread codex_session([&] {
    // Opened once and kept, as a running session does. If the migration replaced the file, later
    // lines would go to the old, unlinked one and be missing from the path.
    int fd = ::open(live.c_str(), O_WRONLY | O_APPEND);
    while (!stop) {
      std::string line =
          fmt::format(R"({{"type":"event_msg","payload":{{"n":{}}}}})", written.load()) + "\n";
      if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++written;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fd);
  });
  // The session is running (it has written) before the migration starts.
  while (written == 0) std::this_thread::yield();
  auto out = run_codex_official_history_unify(env());
  // Stop and join come before the ASSERT: leaving the test with a thread still joinable would end
  // the whole program.
  stop = true;
  codex_session.join();
  ASSERT_TRUE(out) << out.error().display();
  std::string text = read_rollout(live);
  for (int i = 0; i < written; ++i) {
    // The closing braces belong to the search: without them "n":3 would also be found inside
    // "n":30, and a lost line could go unnoticed.
    ASSERT_NE(text.find(fmt::format(R"("n":{}}})", i)), std::string::npos) << "line " << i;
  }
}

TEST_F(HistoryMigrationTest, TwoRunsInOneSecondKeepBothCopies) {
  fs::path r = add_rollout("a", "openai");
  // Both are made one right after the other, so a folder name built from the time alone would be
  // the same for both.
  BackupDir first(app_dir(), kUnifyMigrationId);
  BackupDir second(app_dir(), kUnifyMigrationId);
  ASSERT_TRUE(first.copy_rollout(r, codex()));
  const std::string before = slurp(r);
  // Changes the file between the two copies, so that each backup must hold different bytes and a
  // mix-up would show.
  ASSERT_TRUE(write_rollout_text(r, rollout_text("a", "custom")));
  ASSERT_TRUE(second.copy_rollout(r, codex()));
  // The folder has a value here because each object has made a copy.
  ASSERT_TRUE(first.folder() && second.folder());
  EXPECT_NE(*first.folder(), *second.folder());
  fs::path rel = fs::path("jsonl") / backup_relative_path(r, codex());
  EXPECT_EQ(slurp(*first.folder() / rel), before);
  EXPECT_EQ(slurp(*second.folder() / rel), slurp(r));
  // A copy already in a folder is never replaced.
  EXPECT_FALSE(first.copy_rollout(r, codex()));
  // The refused copy must leave the old bytes as they were. The rollout holds the custom text by
  // now, and overwriting would destroy the only record of the original.
  EXPECT_EQ(slurp(*first.folder() / rel), before);
}

TEST_F(HistoryMigrationTest, BackupLedgerAndNamesOfOutsideFiles) {
  fs::path rel = backup_relative_path("/srv/db/state_5.sqlite", codex());
  EXPECT_EQ(rel.parent_path(), "external");
  EXPECT_TRUE(rel.filename().string().ends_with("-state_5.sqlite"));
  // A prefix of 16 characters, a dash, and the 14 characters of "state_5.sqlite". The prefix keeps
  // files of the same name from different outside folders apart, while a file inside the Codex
  // folder keeps its relative path.
  EXPECT_EQ(rel.filename().string().size(), 16 + 1 + 14);
  EXPECT_EQ(backup_relative_path(codex() / "state_5.sqlite", codex()), "state_5.sqlite");

  // Only a meta file that names another folder rules a backup out. A wrong type, text that is not
  // JSON and a missing file all count as a match, so a backup with unreadable details is still
  // offered.
  const std::pair<const char*, bool> metas[] = {{"[]", true},
                                                {R"({"codexConfigDir":3})", true},
                                                {R"({"codexConfigDir":"X"})", true},
                                                {R"({"codexConfigDir":"Y"})", false},
                                                {"not json", true}};
  for (auto [text, match] : metas) {
    write(app_dir() / "m" / "meta.json", text);
    EXPECT_EQ(backup_matches_config_dir(app_dir() / "m", "X"), match) << text;
  }
  EXPECT_TRUE(backup_matches_config_dir(app_dir() / "none", "X"));
  // Nothing was copied, so write_meta succeeds without creating a folder; a run with nothing to
  // save leaves no empty backup behind.
  BackupDir empty(app_dir(), kUnifyMigrationId);
  EXPECT_TRUE(empty.write_meta("X"));
  EXPECT_FALSE(fs::exists(app_dir() / "backups"));
}

}  // namespace
}  // namespace tallowby::tools::codex::history
