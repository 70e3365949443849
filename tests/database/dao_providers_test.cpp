// Provider rows: how rows are read (unreadable rows skipped, bad ones failing the read), the
// reads, the row writes with their guarded update and restore, the endpoint table and the three
// provider read caches.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dao_provider_support.hpp"
#include "database/dao/provider_cache.hpp"
#include "database/dao/provider_endpoints.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/row_conventions.hpp"
#include "database/database.hpp"
#include "models/provider_meta.hpp"

namespace tallowby::database {
namespace {

using dao::ProviderListing;
using dao::SkippedRow;
using models::AppType;
using models::Provider;
using testing::count;
using testing::exec;
using testing::insert_raw;
using testing::RawProvider;
using testing::text_of;

std::vector<std::string> ids_of(const models::OrderedMap<Provider>& m) {
  std::vector<std::string> out;
  for (const auto& [id, p] : m) {
    out.push_back(id);
  }
  return out;
}

Provider make_provider(std::string id, std::string name = "P") {
  Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.settings_config = json::parse(R"({"env":{"KEY":"v"}})").value();
  p.meta = models::ProviderMeta{};
  return p;
}

models::CustomEndpoint endpoint(std::string url, std::int64_t added_at) {
  models::CustomEndpoint e;
  e.url = std::move(url);
  e.added_at = added_at;
  return e;
}

class ProviderDao : public ::testing::Test {
 protected:
  Database db = testing::open_db();

  ProviderListing listing(AppType app = AppType::Claude) {
    auto l = dao::list_providers_with_skipped(db, app);
    EXPECT_TRUE(l) << l.error().display();
    return l.value_or(ProviderListing{});
  }
};

// ---- Row reading ------------------------------------------------------------------------------

TEST_F(ProviderDao, EmptyTableGivesEmptyListingAndNoWarning) {
  testing::LogCapture logs;
  auto map = dao::log_skipped_rows("label", listing());
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(logs.lines().empty());
}

enum class Expect { Read, Skipped, Fails };

struct RowCase {
  const char* what;
  RawProvider row;
  Expect expect;
  const char* needle;  // in the skip reason or the error text
};

TEST_F(ProviderDao, EachRowIsReadSkippedOrFailsTheRead) {
  const std::vector<RowCase> cases = {
      {"unparsable settings",
       {.id = "p", .settings = "{"},
       Expect::Skipped,
       "供应商 p 的 settings_config 无法解析，已保持原样未改动: "},
      {"meta refused by the metadata reader",
       {.id = "p", .meta = R"({"isPartner":1})"},
       Expect::Skipped,
       "供应商 p 的 meta 无法解析，已保持原样未改动: invalid type"},
      {"notes stored as a blob",
       {.id = "p", .notes = SqlValue(SqlValue::Blob{0xff})},
       Expect::Fails,
       "Invalid column type Blob"},
      {"bad JSON wins over a later type error",
       {.id = "p", .settings = "[", .sort_index = -1},
       Expect::Skipped,
       "settings_config"},
      {"meta of the wrong storage class",
       {.id = "p", .meta = SqlValue(SqlValue::Blob{0x7b, 0x7d})},
       Expect::Fails,
       "Invalid column type Blob"},
      {"negative sort index", {.id = "p", .sort_index = -1}, Expect::Fails, "out of range"},
      {"flag of the wrong storage class",
       {.id = "p", .in_failover_queue = "x"},
       Expect::Fails,
       "Invalid column type Text"},
      {"flag 2 reads as true", {.id = "p", .in_failover_queue = 2}, Expect::Read, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db = testing::open_db();
    insert_raw(db, {.id = "a", .sort_index = 0});
    insert_raw(db, c.row);
    insert_raw(db, {.id = "z", .sort_index = 9});
    auto l = dao::list_providers_with_skipped(db, AppType::Claude);
    switch (c.expect) {
      case Expect::Read:
        ASSERT_TRUE(l) << l.error().display();
        EXPECT_EQ(ids_of(l->records), (std::vector<std::string>{"a", "z", "p"}));
        EXPECT_TRUE(l->records.at("p").in_failover_queue);
        EXPECT_TRUE(l->skipped.empty());
        break;
      case Expect::Skipped:
        ASSERT_TRUE(l) << l.error().display();
        EXPECT_EQ(ids_of(l->records), (std::vector<std::string>{"a", "z"}));
        ASSERT_EQ(l->skipped.size(), 1u);
        EXPECT_EQ(l->skipped[0].id, "p");
        EXPECT_EQ(l->skipped[0].name, "name");
        EXPECT_NE(l->skipped[0].reason.find(c.needle), std::string::npos) << l->skipped[0].reason;
        break;
      case Expect::Fails:
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().kind, ErrorKind::Database);
        EXPECT_NE(l.error().text.find(c.needle), std::string::npos) << l.error().text;
        break;
    }
  }
}

TEST_F(ProviderDao, TextThatIsNotUtf8IsSkippedUnlessItIsTheIdOrName) {
  // CAST of a blob gives TEXT holding the raw bytes.
  exec(db,
       "INSERT INTO providers (id, app_type, name, settings_config, notes) "
       "VALUES ('bad-notes', 'claude', 'n', '{}', CAST(X'C328' AS TEXT))");
  auto l = listing();
  ASSERT_EQ(l.skipped.size(), 1u);
  EXPECT_EQ(l.skipped[0].id, "bad-notes");
  EXPECT_FALSE(l.skipped[0].reason.empty());

  exec(db,
       "INSERT INTO providers (id, app_type, name, settings_config) "
       "VALUES ('bad-name', 'claude', CAST(X'FF' AS TEXT), '{}')");
  auto failed = dao::list_providers_with_skipped(db, AppType::Claude);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Database);
}

TEST_F(ProviderDao, RowColumnsMapOntoTheRecord) {
  insert_raw(db, {.id = "p",
                  .name = "Name",
                  .settings = R"({"b":1,"a":[true]})",
                  .meta = R"({"apiFormat":"openai_chat"})",
                  .sort_index = SqlValue(),
                  .created_at = 42,
                  .category = "custom",
                  .notes = "n",
                  .in_failover_queue = 1});
  auto l = listing();
  ASSERT_EQ(l.records.size(), 1u);
  const Provider& p = l.records.at("p");
  EXPECT_EQ(p.name, "Name");
  EXPECT_EQ(json::dump_compact(p.settings_config), R"({"b":1,"a":[true]})");
  ASSERT_TRUE(p.meta);
  EXPECT_EQ(p.meta->api_format, "openai_chat");
  EXPECT_FALSE(p.sort_index);
  EXPECT_EQ(p.created_at, 42);
  EXPECT_EQ(p.category, "custom");
  EXPECT_EQ(p.notes, "n");
  EXPECT_FALSE(p.website_url);
  EXPECT_TRUE(p.in_failover_queue);
}

TEST_F(ProviderDao, SkippedRowsLogOneWarningEachWithTheLabelFirst) {
  insert_raw(db, {.id = "bad", .settings = "{"});
  insert_raw(db, {.id = "good"});
  testing::LogCapture logs;
  auto l = listing();
  const std::string reason = l.skipped.at(0).reason;
  auto map = dao::log_skipped_rows("故障转移队列", std::move(l));
  EXPECT_EQ(ids_of(map), (std::vector<std::string>{"good"}));
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "WARN tallowby_lib::database::dao | 故障转移队列: 跳过读不出来的 bad: " + reason}));
}

TEST_F(ProviderDao, JsonListColumnsNameTheColumnWhenTheyDoNotParse) {
  auto guard = db.lock_conn();
  ASSERT_TRUE(guard);
  auto stmt = (*guard)->prepare("SELECT 'id', 'n', '[1,2]' AS tags, '[]' AS empty");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  auto bad = dao::parse_json_column_strings(stmt->row(), 2, "MCP 服务器 id");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_conversion());
  EXPECT_EQ(bad.error().message.rfind("MCP 服务器 id 的 tags 无法解析，已保持原样未改动: ", 0), 0u);
  auto empty = dao::parse_json_column_strings(stmt->row(), 3, "MCP 服务器 id");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(McpEnabledColumn, NamesTheFlagColumnOfToolsThatHaveOne) {
  EXPECT_EQ(dao::mcp_enabled_column(AppType::GrokBuild), "enabled_grokbuild");
  EXPECT_EQ(dao::mcp_enabled_column(AppType::Qoder), "enabled_qoder");
  EXPECT_EQ(dao::mcp_enabled_column(AppType::OpenClaw), std::nullopt);
  EXPECT_EQ(dao::mcp_enabled_column(AppType::ClaudeDesktop), std::nullopt);
}

// ---- Reads ------------------------------------------------------------------------------------

TEST_F(ProviderDao, ListingOrdersBySortIndexThenCreationThenId) {
  insert_raw(db, {.id = "two", .sort_index = 2});
  insert_raw(db, {.id = "none-late-b", .created_at = 20});
  insert_raw(db, {.id = "none-late-a", .created_at = 20});
  insert_raw(db, {.id = "none-early", .created_at = 10});
  insert_raw(db, {.id = "zero", .sort_index = 0});
  insert_raw(db, {.id = "other-app", .app = AppType::Codex, .sort_index = 0});
  EXPECT_EQ(ids_of(listing().records),
            (std::vector<std::string>{"zero", "two", "none-early", "none-late-a", "none-late-b"}));

  insert_raw(db, {.id = "q-b", .sort_index = 1, .created_at = 1, .in_failover_queue = 1});
  insert_raw(db, {.id = "q-a", .sort_index = 1, .created_at = 2, .in_failover_queue = 1});
  auto guard = db.lock_conn();
  ASSERT_TRUE(guard);
  auto queued = dao::query_providers(**guard, AppType::Claude, true);
  ASSERT_TRUE(queued) << queued.error().display();
  EXPECT_EQ(ids_of(queued->records), (std::vector<std::string>{"q-a", "q-b"}));
}

TEST_F(ProviderDao, ListProvidersFailsWithTheFirstSkipReason) {
  insert_raw(db, {.id = "bad", .settings = "{"});
  auto l = dao::list_providers(db, AppType::Claude);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ErrorKind::Database);
  EXPECT_EQ(l.error().text.rfind("供应商 bad 的 settings_config 无法解析", 0), 0u)
      << l.error().text;
}

TEST_F(ProviderDao, SingleRowReadsTellReadableUnreadableAndMissing) {
  insert_raw(db, {.id = "ok"});
  insert_raw(db, {.id = "bad", .meta = "{"});

  auto ok = dao::read_provider_row(db, AppType::Claude, "ok");
  ASSERT_TRUE(ok && *ok);
  EXPECT_TRUE(std::holds_alternative<Provider>(**ok));
  EXPECT_EQ(dao::read_provider_row(db, AppType::Codex, "ok").value(), std::nullopt);

  auto unreadable = dao::find_unreadable_provider(db, AppType::Claude, "bad");
  ASSERT_TRUE(unreadable && *unreadable);
  EXPECT_EQ((*unreadable)->id, "bad");
  EXPECT_EQ(dao::find_unreadable_provider(db, AppType::Claude, "ok").value(), std::nullopt);
  EXPECT_EQ(dao::find_unreadable_provider(db, AppType::Claude, "none").value(), std::nullopt);

  // The strict read refuses the row instead of calling it missing.
  auto strict = dao::fetch_provider_by_id(db, "bad", AppType::Claude);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, ErrorKind::Database);
  EXPECT_NE(strict.error().text.find("meta"), std::string::npos);
  EXPECT_EQ(dao::fetch_provider_by_id(db, "none", AppType::Claude).value(), std::nullopt);
}

TEST_F(ProviderDao, ExistenceCountsAndSortIndex) {
  EXPECT_TRUE(dao::providers_table_empty(db).value());
  EXPECT_EQ(dao::next_sort_index(db, AppType::Claude).value(), 0u);
  insert_raw(db, {.id = "a", .sort_index = 5});
  insert_raw(db, {.id = "b"});
  insert_raw(db, {.id = "c", .app = AppType::Codex});
  EXPECT_FALSE(dao::providers_table_empty(db).value());
  EXPECT_EQ(dao::next_sort_index(db, AppType::Claude).value(), 6u);
  EXPECT_EQ(dao::next_sort_index(db, AppType::Codex).value(), 0u);
  EXPECT_TRUE(dao::app_has_providers(db, AppType::Codex).value());
  EXPECT_FALSE(dao::app_has_providers(db, AppType::Gemini).value());
  EXPECT_TRUE(dao::provider_exists(db, AppType::Claude, "a").value());
  EXPECT_FALSE(dao::provider_exists(db, AppType::Codex, "a").value());
  EXPECT_EQ(dao::get_provider_ids(db, AppType::Claude).value(),
            (std::unordered_set<std::string>{"a", "b"}));
}

TEST_F(ProviderDao, CurrentInCategoryAndCategoryProvider) {
  insert_raw(
      db,
      {.id = "o1", .app = AppType::OpenCode, .meta = "   ", .category = "omo", .is_current = 1});
  insert_raw(db, {.id = "o2", .app = AppType::OpenCode, .category = "omo-slim"});
  EXPECT_TRUE(dao::provider_is_current_in_category(db, AppType::OpenCode, "o1", "omo").value());
  EXPECT_FALSE(
      dao::provider_is_current_in_category(db, AppType::OpenCode, "o1", "omo-slim").value());

  auto p = dao::get_provider_for_category(db, AppType::OpenCode, "omo");
  ASSERT_TRUE(p && *p) << (p ? "none" : p.error().display());
  EXPECT_EQ((*p)->meta, models::ProviderMeta{});
  EXPECT_EQ((*p)->category, "omo");
  EXPECT_EQ(dao::get_provider_for_category(db, AppType::OpenCode, "omo-slim").value(),
            std::nullopt);

  exec(db, "UPDATE providers SET meta = '{} x' WHERE id = 'o1'");
  auto bad = dao::get_provider_for_category(db, AppType::OpenCode, "omo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("Failed to parse omo provider meta (provider_id=o1): ", 0), 0u)
      << bad.error().text;
}

TEST_F(ProviderDao, FailoverCurrentPrefersFirstThenSecondThenCurrentRow) {
  insert_raw(db, {.id = "a"});
  insert_raw(db, {.id = "cur", .is_current = 1});
  auto pick = [&](std::optional<std::string> first, std::optional<std::string> second) {
    auto guard = db.lock_conn();
    EXPECT_TRUE(guard);
    auto tx = Transaction::begin(**guard);
    EXPECT_TRUE(tx);
    auto p = dao::failover_current_rows(**guard, AppType::Claude, first, second);
    EXPECT_TRUE(p) << p.error().display();
    return p && *p ? std::optional<std::string>((*p)->id) : std::nullopt;
  };
  EXPECT_EQ(pick("a", "cur"), "a");
  EXPECT_EQ(pick("missing", "a"), "a");
  EXPECT_EQ(pick(std::nullopt, std::nullopt), "cur");
  exec(db, "UPDATE providers SET is_current = 0");
  EXPECT_EQ(pick("missing", std::nullopt), std::nullopt);

  insert_raw(db, {.id = "bad", .settings = "{"});
  testing::LogCapture logs;
  EXPECT_EQ(pick("bad", std::nullopt), std::nullopt);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].rfind("WARN tallowby_lib::database::dao::providers | 故障转移: "
                                  "跳过读不出来的当前供应商 bad: ",
                                  0),
            0u);
}

// ---- Row writes -------------------------------------------------------------------------------

TEST_F(ProviderDao, InsertWritesEndpointsAsRowsAndNeverIntoMeta) {
  Provider p = make_provider("new");
  p.in_failover_queue = true;
  p.meta->custom_endpoints.emplace("https://a.example", endpoint("https://a.example", 5));
  p.meta->custom_endpoints.emplace("https://b.example", endpoint("https://b.example", 7));
  ASSERT_TRUE(dao::save_provider(db, AppType::Claude, p));
  EXPECT_EQ(text_of(db, "SELECT meta FROM providers WHERE id = 'new'"), "{}");
  EXPECT_EQ(count(db, "SELECT is_current FROM providers WHERE id = 'new'"), 0);
  EXPECT_EQ(count(db, "SELECT in_failover_queue FROM providers WHERE id = 'new'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_endpoints WHERE provider_id = 'new'"), 2);
  EXPECT_EQ(count(db, "SELECT added_at FROM provider_endpoints WHERE url = 'https://b.example'"),
            7);

  ASSERT_TRUE(dao::save_provider(db, AppType::Claude, p));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_endpoints WHERE provider_id = 'new'"), 2);

  auto listed = listing().records.at("new");
  EXPECT_EQ(listed.meta->custom_endpoints, p.meta->custom_endpoints);
}

TEST_F(ProviderDao, ProviderWithoutMetaIsStoredWithTheDefaultRecord) {
  Provider p = make_provider("bare");
  p.meta.reset();
  ASSERT_TRUE(dao::save_provider(db, AppType::Claude, p));
  EXPECT_EQ(text_of(db, "SELECT meta FROM providers WHERE id = 'bare'"), "{}");
  EXPECT_EQ(text_of(db, "SELECT settings_config FROM providers WHERE id = 'bare'"),
            R"({"env":{"KEY":"v"}})");
}

TEST_F(ProviderDao, UpdateKeepsStoredFlagsAndEquivalentMetaText) {
  insert_raw(db, {.id = "p",
                  .settings = R"({"env":{"KEY":"v"}})",
                  .meta = R"({"apiFormat":"x","isPartner":true})",
                  .is_current = 1,
                  .in_failover_queue = 0});
  Provider p = make_provider("p", "name");
  p.meta->is_partner = true;
  p.meta->api_format = "x";
  p.in_failover_queue = true;

  const auto gen = db.caches().providers.generation();
  ASSERT_TRUE(dao::save_provider(db, AppType::Claude, p));
  // Same values in another member order: no row modified, so no cache was invalidated.
  EXPECT_EQ(db.caches().providers.generation(), gen);
  EXPECT_EQ(text_of(db, "SELECT meta FROM providers WHERE id = 'p'"),
            R"({"apiFormat":"x","isPartner":true})");

  p.name = "renamed";
  ASSERT_TRUE(dao::save_provider(db, AppType::Claude, p));
  EXPECT_GT(db.caches().providers.generation(), gen);
  EXPECT_EQ(text_of(db, "SELECT name FROM providers WHERE id = 'p'"), "renamed");
  EXPECT_EQ(text_of(db, "SELECT meta FROM providers WHERE id = 'p'"),
            R"({"apiFormat":"x","isPartner":true})");
  EXPECT_EQ(count(db, "SELECT is_current FROM providers WHERE id = 'p'"), 1);
  EXPECT_EQ(count(db, "SELECT in_failover_queue FROM providers WHERE id = 'p'"), 0);
}

TEST_F(ProviderDao, UpdateNeverTouchesEndpointRows) {
  insert_raw(db, {.id = "p"});
  exec(db,
       "INSERT INTO provider_endpoints (provider_id, app_type, url, added_at) VALUES ('p', "
       "'claude', 'https://kept', 1)");
  Provider p = make_provider("p");
  p.meta->custom_endpoints.emplace("https://ignored", endpoint("https://ignored", 2));
  ASSERT_TRUE(dao::save_provider(db, AppType::Claude, p));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_endpoints"), 1);
  EXPECT_EQ(text_of(db, "SELECT url FROM provider_endpoints"), "https://kept");
}

TEST_F(ProviderDao, CurrentFlags) {
  insert_raw(db, {.id = "a", .is_current = 1});
  insert_raw(db, {.id = "b"});
  insert_raw(db, {.id = "c", .app = AppType::Codex, .is_current = 1});
  ASSERT_TRUE(dao::set_current_provider_row(db, AppType::Claude, "b"));
  EXPECT_EQ(dao::current_provider_id(db, AppType::Claude).value(), "b");
  ASSERT_TRUE(dao::set_current_provider_row(db, AppType::Claude, "missing"));
  EXPECT_EQ(dao::current_provider_id(db, AppType::Claude).value(), std::nullopt);
  EXPECT_EQ(dao::current_provider_id(db, AppType::Codex).value(), "c");
}

TEST_F(ProviderDao, CurrentInCategoryExcludesTheOtherOmoVariantAndRollsBackWhenMissing) {
  const auto app = AppType::OpenCode;
  insert_raw(db, {.id = "omo1", .app = app, .category = "omo", .is_current = 1});
  insert_raw(db, {.id = "slim1", .app = app, .category = "omo-slim", .is_current = 1});
  insert_raw(db, {.id = "omo2", .app = app, .category = "omo"});
  insert_raw(db, {.id = "plain", .app = app, .is_current = 1});

  auto missing = dao::set_current_in_category(db, app, "plain", "omo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "Failed to set omo provider current: provider 'plain' not found in app 'opencode'");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM providers WHERE is_current = 1"), 3);

  ASSERT_TRUE(dao::set_current_in_category(db, app, "omo2", "omo"));
  EXPECT_EQ(count(db, "SELECT is_current FROM providers WHERE id = 'omo1'"), 0);
  EXPECT_EQ(count(db, "SELECT is_current FROM providers WHERE id = 'slim1'"), 0);
  EXPECT_EQ(count(db, "SELECT is_current FROM providers WHERE id = 'omo2'"), 1);
  EXPECT_EQ(count(db, "SELECT is_current FROM providers WHERE id = 'plain'"), 1);
}

TEST_F(ProviderDao, DeleteRemovesEndpointsAndToleratesAbsentRows) {
  insert_raw(db, {.id = "p"});
  ASSERT_TRUE(dao::insert_custom_endpoint(db, AppType::Claude, "p", "https://x"));
  ASSERT_TRUE(dao::delete_provider_row(db, AppType::Claude, "absent"));
  ASSERT_TRUE(dao::delete_provider_row(db, AppType::Claude, "p"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM providers"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_endpoints"), 0);
}

// ---- Guarded update ---------------------------------------------------------------------------

class GuardedUpdate : public ProviderDao {
 protected:
  void SetUp() override {
    insert_raw(db, {.id = "p", .settings = R"({"env":{"KEY":"v"}})", .is_current = 1});
    exec(db,
         "INSERT INTO provider_endpoints (provider_id, app_type, url, added_at) VALUES "
         "('p', 'claude', 'https://old', 1), ('p', 'claude', 'https://keep', 2)");
  }
  // What the editor last read: the listing, endpoints attached.
  Provider expected() { return listing().records.at("p"); }
};

TEST_F(GuardedUpdate, AcceptsTheListedRecordWithItsEndpointsAndAppliesRenames) {
  Provider seen = expected();
  ASSERT_EQ(seen.meta->custom_endpoints.size(), 2u);
  Provider edited = seen;
  edited.name = "edited";
  auto before =
      dao::save_provider_tx(db, AppType::Claude, edited, seen,
                            {{"https://old", "https://new"}, {"https://same", "https://same"}});
  ASSERT_TRUE(before) << before.error().display();
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].url, "https://old");
  EXPECT_EQ((*before)[0].added_at, 1);
  EXPECT_EQ(text_of(db, "SELECT name FROM providers WHERE id = 'p'"), "edited");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_endpoints WHERE url = 'https://new'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_endpoints WHERE url = 'https://old'"), 0);
}

TEST_F(GuardedUpdate, RefusesAStaleSnapshotAndWritesNothing) {
  struct Case {
    const char* what;
    const char* change;  // SQL run after the snapshot was taken
  };
  const std::vector<Case> cases = {
      {"row deleted", "DELETE FROM providers WHERE id = 'p'"},
      {"queue flag changed", "UPDATE providers SET in_failover_queue = 1 WHERE id = 'p'"},
      {"metadata changed", "UPDATE providers SET meta = '{\"isPartner\":true}' WHERE id = 'p'"},
      {"settings changed", "UPDATE providers SET settings_config = '{}' WHERE id = 'p'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db = testing::open_db();
    SetUp();
    Provider seen = expected();
    exec(db, c.change);
    const auto names_before = count(db, "SELECT COUNT(*) FROM providers WHERE name = 'edited'");
    Provider edited = seen;
    edited.name = "edited";
    auto r =
        dao::save_provider_tx(db, AppType::Claude, edited, seen, {{"https://old", "https://x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Message);
    EXPECT_EQ(r.error().text, "当前连接已改变，请重新核对后再切换。");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM providers WHERE name = 'edited'"), names_before);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_endpoints WHERE url = 'https://x'"), 0);
  }
}

TEST_F(GuardedUpdate, RestorePutsMergedEndpointRowsBackUnderTheirIds) {
  exec(db,
       "INSERT INTO provider_endpoints (provider_id, app_type, url, added_at) VALUES "
       "('p', 'claude', 'https://old', 3)");
  Provider seen = expected();
  auto before =
      dao::save_provider_tx(db, AppType::Claude, seen, seen, {{"https://old", "https://keep"}});
  ASSERT_TRUE(before) << before.error().display();
  // Merged into the existing row: the old rows are gone, only the existing row has the URL.
  EXPECT_EQ(before->size(), 2u);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_endpoints"), 1);

  ASSERT_TRUE(dao::restore_provider_row(db, AppType::Claude, seen, *before));
  for (const auto& row : *before) {
    EXPECT_EQ(text_of(db, "SELECT url FROM provider_endpoints WHERE id = ?1", {row.id}), row.url);
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_endpoints"), 3);
}

// ---- Endpoints --------------------------------------------------------------------------------

TEST_F(ProviderDao, DuplicateEndpointUrlsListOnceWithTheLatestTime) {
  insert_raw(db, {.id = "p"});
  {
    auto guard = db.lock_conn();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(dao::insert_endpoint_row(**guard, AppType::Claude, "p", "https://u", 20));
    ASSERT_TRUE(dao::insert_endpoint_row(**guard, AppType::Claude, "p", "https://u", 10));
    ASSERT_TRUE(dao::insert_endpoint_row(**guard, AppType::Claude, "p", "https://n", std::nullopt));
  }
  auto p = listing().records.at("p");
  ASSERT_EQ(p.meta->custom_endpoints.size(), 2u);
  EXPECT_EQ(p.meta->custom_endpoints.at("https://u").added_at, 20);
  EXPECT_EQ(p.meta->custom_endpoints.at("https://n").added_at, 0);
  EXPECT_FALSE(p.meta->custom_endpoints.at("https://n").last_used);

  ASSERT_TRUE(dao::delete_custom_endpoint(db, AppType::Claude, "p", "https://u"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM provider_endpoints"), 1);
}

TEST_F(ProviderDao, EndpointOfAMissingProviderFailsThroughTheForeignKey) {
  auto r = dao::insert_custom_endpoint(db, AppType::Claude, "ghost", "https://u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  EXPECT_NE(r.error().text.find("FOREIGN KEY"), std::string::npos) << r.error().text;
}

TEST_F(ProviderDao, RenamesThatMatchNothingChangeNothing) {
  insert_raw(db, {.id = "p"});
  ASSERT_TRUE(dao::insert_custom_endpoint(db, AppType::Claude, "p", "https://a"));
  auto guard = db.lock_conn();
  ASSERT_TRUE(guard);
  auto r = dao::apply_endpoint_renames(**guard, "p", AppType::Claude,
                                       {{"https://none", "https://b"}, {"https://a", "https://a"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ((*guard)->query_opt_text("SELECT url FROM provider_endpoints").value(), "https://a");
}

TEST_F(ProviderDao, RenamesChainInOldUrlOrder) {
  insert_raw(db, {.id = "p"});
  ASSERT_TRUE(dao::insert_custom_endpoint(db, AppType::Claude, "p", "a"));
  auto guard = db.lock_conn();
  ASSERT_TRUE(guard);
  auto r = dao::apply_endpoint_renames(**guard, "p", AppType::Claude, {{"b", "c"}, {"a", "b"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*guard)->query_opt_text("SELECT url FROM provider_endpoints").value(), "c");
}

TEST_F(ProviderDao, FailoverListingAttachesOnlyQueuedProvidersEndpoints) {
  insert_raw(db, {.id = "q", .in_failover_queue = 1});
  insert_raw(db, {.id = "n"});
  ASSERT_TRUE(dao::insert_custom_endpoint(db, AppType::Claude, "q", "https://q"));
  ASSERT_TRUE(dao::insert_custom_endpoint(db, AppType::Claude, "n", "https://n"));
  auto guard = db.lock_conn();
  ASSERT_TRUE(guard);
  auto queued = dao::query_providers(**guard, AppType::Claude, true);
  ASSERT_TRUE(queued);
  EXPECT_EQ(ids_of(queued->records), (std::vector<std::string>{"q"}));
  EXPECT_EQ(queued->records.at("q").meta->custom_endpoints.count("https://q"), 1u);
}

// ---- Read caches ------------------------------------------------------------------------------

TEST_F(ProviderDao, ExistenceCacheFollowsAnInsert) {
  EXPECT_FALSE(dao::provider_exists_cached(db, AppType::Claude, "p").value());
  EXPECT_EQ(db.caches().provider_exists.lookup("claude:p"), false);
  ASSERT_TRUE(dao::save_provider(db, AppType::Claude, make_provider("p")));
  EXPECT_TRUE(dao::provider_exists_cached(db, AppType::Claude, "p").value());
}

TEST_F(ProviderDao, ProviderCacheServesUnchangedRowsAndReloadsEditedOnes) {
  ASSERT_TRUE(dao::save_provider(db, AppType::Claude, make_provider("p", "one")));
  EXPECT_EQ(dao::get_provider_cached(db, AppType::Claude, "p").value()->name, "one");
  ASSERT_TRUE(db.caches().providers.lookup("claude:p"));

  // A save that changes nothing keeps the entry valid.
  ASSERT_TRUE(dao::save_provider(db, AppType::Claude, make_provider("p", "one")));
  EXPECT_TRUE(db.caches().providers.lookup("claude:p"));

  ASSERT_TRUE(dao::save_provider(db, AppType::Claude, make_provider("p", "two")));
  EXPECT_FALSE(db.caches().providers.lookup("claude:p"));
  EXPECT_EQ(dao::get_provider_cached(db, AppType::Claude, "p").value()->name, "two");
  EXPECT_EQ(dao::get_provider_cached(db, AppType::Codex, "p").value(), std::nullopt);
}

TEST_F(ProviderDao, CachesMissAfterARollbackAndAfterARestore) {
  ASSERT_TRUE(dao::save_provider(db, AppType::Claude, make_provider("p")));
  auto warm = [&] {
    ASSERT_TRUE(dao::get_provider_cached(db, AppType::Claude, "p"));
    ASSERT_TRUE(dao::provider_exists_cached(db, AppType::Claude, "p"));
    ASSERT_TRUE(dao::current_provider_id_cached(db, AppType::Claude));
  };
  auto all_miss = [&] {
    EXPECT_FALSE(db.caches().providers.lookup("claude:p"));
    EXPECT_FALSE(db.caches().provider_exists.lookup("claude:p"));
    EXPECT_FALSE(db.caches().current_provider.lookup("claude"));
  };
  warm();
  {
    auto guard = db.lock_conn();
    ASSERT_TRUE(guard);
    auto tx = Transaction::begin(**guard);
    ASSERT_TRUE(tx);
    // A change to a table none of the provider caches follows: only the rollback invalidates.
    ASSERT_TRUE((*guard)->execute("INSERT INTO settings (key, value) VALUES ('k', 'v')"));
    ASSERT_TRUE(tx->rollback());
  }
  all_miss();
  warm();
  db.caches().bump_all();  // what a restore or an import does
  all_miss();
}

TEST_F(ProviderDao, LoaderFailuresAreReturnedAndRetried) {
  insert_raw(db, {.id = "p", .meta = "{"});
  auto failed = dao::get_provider_cached(db, AppType::Claude, "p");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Database);
  exec(db, "UPDATE providers SET meta = '{}' WHERE id = 'p'");
  auto loaded = dao::get_provider_cached(db, AppType::Claude, "p");
  ASSERT_TRUE(loaded && *loaded);
}

TEST_F(ProviderDao, CurrentIdCacheFollowsTheCurrentFlag) {
  insert_raw(db, {.id = "p"});
  EXPECT_EQ(dao::current_provider_id_cached(db, AppType::Claude).value(), std::nullopt);
  ASSERT_TRUE(dao::set_current_provider_row(db, AppType::Claude, "p"));
  EXPECT_EQ(dao::current_provider_id_cached(db, AppType::Claude).value(), "p");
}

}  // namespace
}  // namespace tallowby::database
