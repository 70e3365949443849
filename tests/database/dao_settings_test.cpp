// Settings keys, the JSON-valued collections kept in settings, universal provider entries and the
// stream-check retention.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/log.hpp"
#include "dao_provider_support.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/dao/settings_values.hpp"
#include "database/dao/universal_providers.hpp"
#include "database/database.hpp"

namespace tallowby::database::dao {
namespace {

using testing::count;
using testing::exec;
using testing::LogCapture;
using testing::open_db;
using testing::text_of;

// Drops the value and keeps only success or the error. Readers that return different record types
// then fit the single std::function<Status()> column of the parse-failure table further down.
template <class T>
Status drop_value(Result<T> r) {
  if (!r) {
    return fail(r.error());
  }
  return {};
}

// Reads the row with plain SQL instead of the accessors under test, so a test can tell what the
// table really holds from what a cached or defaulted read returns.
std::optional<std::string> stored(const Database& db, std::string_view key) {
  return text_of(db, "SELECT value FROM settings WHERE key = ?1", {key});
}

TEST(SettingsKeys, GenericReadWriteDelete) {
  auto db = open_db();
  // The result has two layers: the outer one says whether the read worked, the inner optional
  // whether the key exists. value() unwraps only the outer one, so an absent key is a successful
  // read of std::nullopt.
  EXPECT_EQ(get_setting(db, "k").value(), std::nullopt);
  ASSERT_TRUE(set_setting(db, "k", "v1"));
  // A second write to the same key has to replace the first value, neither failing nor being
  // ignored.
  ASSERT_TRUE(set_setting(db, "k", "v2"));
  EXPECT_EQ(get_setting(db, "k").value(), "v2");
  ASSERT_TRUE(delete_setting(db, "k"));
  ASSERT_TRUE(delete_setting(db, "k"));  // absent: no error
  EXPECT_EQ(get_setting(db, "k").value(), std::nullopt);
  // A NULL value is a read failure, not an absent key.
  exec(db, "INSERT INTO settings (key, value) VALUES ('n', NULL)");
  EXPECT_FALSE(get_setting(db, "n"));
}

TEST(SettingsKeys, FlagReadersAcceptOnlyTheirExactTexts) {
  auto db = open_db();
  // For one stored text, general is the answer expected from get_flag_setting and cleared the one
  // from is_common_config_cleared. The text "1" tells the two apart: the first reader takes it as
  // true, the second accepts only "true". Neither trims nor folds case, so " true" and "TRUE" are
  // false for both.
  struct Case {
    const char* value;
    bool general;
    bool cleared;
  };
  const Case cases[] = {{"true", true, true},
                        {"1", true, false},
                        {"TRUE", false, false},
                        {" true", false, false},
                        {"false", false, false}};
  // This is the key that is_common_config_cleared reads for Codex, so both readers look at the
  // same row.
  const std::string key = "common_config_codex_cleared";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(set_setting(db, key, c.value));
    EXPECT_EQ(get_flag_setting(db, key).value(), c.general);
    EXPECT_EQ(is_common_config_cleared(db, models::AppType::Codex).value(), c.cleared);
  }
  ASSERT_TRUE(delete_setting(db, key));
  // A missing flag row reads as false, not as an error.
  EXPECT_FALSE(get_flag_setting(db, key).value());
}

TEST(SettingsKeys, TypedRecordsDefaultsRoundTripAndParseFailures) {
  auto db = open_db();
  // Absent keys give the defaults.
  EXPECT_EQ(get_optimizer_config(db).value(), models::OptimizerConfig{});
  EXPECT_EQ(get_rectifier_config(db).value(), models::RectifierConfig{});
  EXPECT_EQ(get_privacy_filter_config(db).value(), models::PrivacyFilterConfig{});
  EXPECT_EQ(get_copilot_optimizer_config(db).value(), models::CopilotOptimizerConfig{});
  EXPECT_EQ(get_log_config(db).value(), core::LogConfig{});

  // Writes are compact JSON in declaration order; the next read is the stored record even
  // though the absence was cached before.
  models::OptimizerConfig opt;
  // The thinking-optimizer member is not assigned here, so the true expected for it in the JSON
  // below is its default. The write stores the whole record, not just the fields that were
  // changed.
  opt.enabled = true;
  opt.cache_injection = false;
  ASSERT_TRUE(set_optimizer_config(db, opt));
  EXPECT_EQ(stored(db, "optimizer_config"),
            R"({"enabled":true,"thinkingOptimizer":true,"cacheInjection":false})");
  EXPECT_EQ(get_optimizer_config(db).value(), opt);

  ASSERT_TRUE(set_log_config(db, core::LogConfig{false, "debug"}));
  EXPECT_EQ(stored(db, "log_config"), R"({"enabled":false,"level":"debug"})");
  EXPECT_EQ(get_log_config(db).value(), (core::LogConfig{false, "debug"}));

  // Pairs each typed key with the prefix its own reader puts before the error text, so a reader
  // that reports under another record's prefix is caught.
  struct Case {
    const char* key;
    const char* prefix;
    std::function<Status()> read;
  };
  const Case cases[] = {
      {"log_config", "解析日志配置失败: ", [&] { return drop_value(get_log_config(db)); }},
      {"optimizer_config",
       "解析优化器配置失败: ", [&] { return drop_value(get_optimizer_config(db)); }},
      {"rectifier_config",
       "解析整流器配置失败: ", [&] { return drop_value(get_rectifier_config(db)); }},
      {"privacy_filter_config",
       "解析隐私过滤器配置失败: ", [&] { return drop_value(get_privacy_filter_config(db)); }},
      {"copilot_optimizer_config", "解析 Copilot 优化器配置失败: ",
       [&] { return drop_value(get_copilot_optimizer_config(db)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The optimizer key held a valid record that was read just above. The failure expected here
    // therefore also shows that an earlier good read is not served in place of the new text.
    ASSERT_TRUE(set_setting(db, c.key, "not-json"));
    auto r = c.read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    EXPECT_TRUE(r.error().text.starts_with(c.prefix)) << r.error().text;
    // A text longer than the prefix means that some detail follows it. The wording of that detail
    // is left open.
    EXPECT_GT(r.error().text.size(), std::string_view(c.prefix).size());
    // A failed read must not reset the row to defaults, or the user's text would be lost.
    EXPECT_EQ(stored(db, c.key), "not-json");  // left as it was
  }
}

TEST(SettingsKeys, CachedKeysAreServedFromTheCacheUntilTheTableChanges) {
  auto db = open_db();
  ASSERT_TRUE(set_setting(db, "rectifier_config", R"({"enabled":false})"));
  EXPECT_FALSE(get_rectifier_config(db).value().enabled);
  // The read above filled the cache, so this is the generation under which the entry is still
  // valid. The later comparison needs it taken before the next write.
  const auto gen = db.caches().settings.generation();
  EXPECT_TRUE(db.caches().settings.lookup("rectifier_config").has_value());

  // Any row change of settings, and a rollback, turn the cached value stale.
  ASSERT_TRUE(set_setting(db, "unrelated", "x"));
  EXPECT_GT(db.caches().settings.generation(), gen);
  // The write touched a different key, yet this entry is gone too: staleness is judged for the
  // table as a whole, not key by key.
  EXPECT_FALSE(db.caches().settings.lookup("rectifier_config").has_value());

  // The stored value flips from false to true, so a read still answered from the old entry would
  // show up.
  ASSERT_TRUE(set_setting(db, "rectifier_config", R"({"enabled":true})"));
  EXPECT_TRUE(get_rectifier_config(db).value().enabled);

  // Keys outside the four are never cached.
  ASSERT_TRUE(set_setting(db, "current_profile_id_codex", "p1"));
  EXPECT_EQ(get_current_profile_id(db, "codex").value(), "p1");
  EXPECT_FALSE(db.caches().settings.lookup("current_profile_id_codex").has_value());
}

TEST(SettingsKeys, RolledBackWriteIsNeverServedFromTheCache) {
  auto db = open_db();
  EXPECT_FALSE(get_privacy_filter_config(db).value().enabled);  // caches the absence
  {
    // The guard keeps the connection locked for the whole block. The transaction is declared after
    // it and so is destroyed before it, which means the rollback happens while the lock is still
    // held.
    auto guard = db.lock_conn();
    ASSERT_TRUE(guard);
    auto tx = Transaction::begin(**guard);
    ASSERT_TRUE(tx);
    // Runs on the locked connection itself so that the insert belongs to the open transaction.
    // Nothing commits it before the block ends.
    ASSERT_TRUE(
        (*guard)->execute("INSERT INTO settings (key, value) VALUES ('privacy_filter_config', "
                          "'{\"enabled\":true}')"));
  }  // dropped: rolled back
  // The discarded row said enabled and the default is disabled, so a true here could only come
  // from data that was never committed.
  EXPECT_FALSE(get_privacy_filter_config(db).value().enabled);
  EXPECT_EQ(stored(db, "privacy_filter_config"), std::nullopt);
}

TEST(SettingsKeys, GlobalProxyUrlIsTrimmedOrDeleted) {
  auto db = open_db();
  // The input ends with U+3000, the ideographic space, and a newline. In UTF-8 that space takes
  // three bytes, none of them an ASCII blank, so a trim that knows only ASCII whitespace would
  // leave it attached to the URL.
  ASSERT_TRUE(set_global_proxy_url(db, "  http://127.0.0.1:7890\u3000\n"));
  EXPECT_EQ(stored(db, "global_proxy_url"), "http://127.0.0.1:7890");
  EXPECT_EQ(load_global_proxy_url(db).value(), "http://127.0.0.1:7890");
  // Nothing remains after trimming, so the value reads as unset, the same outcome as passing
  // std::nullopt below.
  ASSERT_TRUE(set_global_proxy_url(db, " \t "));
  EXPECT_EQ(load_global_proxy_url(db).value(), std::nullopt);
  ASSERT_TRUE(set_global_proxy_url(db, "socks5://h:1"));
  ASSERT_TRUE(set_global_proxy_url(db, std::nullopt));
  EXPECT_EQ(stored(db, "global_proxy_url"), std::nullopt);
}

TEST(SettingsKeys, CommonConfigSnippetsAndClearedFlags) {
  auto db = open_db();
  using models::AppType;
  // Unset means that there is neither a snippet nor a cleared flag. The steps below try this in
  // turn: nothing stored gives true, the flag alone gives false, snippet and flag together give
  // false, and with both removed it is true again.
  EXPECT_TRUE(common_config_unset(db, AppType::Gemini).value());
  ASSERT_TRUE(set_common_config(db, AppType::Gemini, std::nullopt));  // nothing to delete
  // In LIKE an underscore matches any single character, so the pattern is slightly wider than the
  // literal prefix. With an expected count of 0 that only makes the check stricter.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM settings WHERE key LIKE 'common_config_%'"), 0);

  ASSERT_TRUE(set_common_config_cleared(db, AppType::Gemini, true));
  EXPECT_EQ(stored(db, "common_config_gemini_cleared"), "true");
  // An explicit clear counts as a decision already made, which is why the flag alone is enough to
  // end the unset state.
  EXPECT_FALSE(common_config_unset(db, AppType::Gemini).value());

  ASSERT_TRUE(set_common_config(db, AppType::Gemini, "[general]\n"));
  // The snippet comes back with its final newline: unlike the proxy URL it is stored untrimmed.
  EXPECT_EQ(get_common_config(db, AppType::Gemini).value(), "[general]\n");
  EXPECT_FALSE(common_config_unset(db, AppType::Gemini).value());  // snippet wins

  ASSERT_TRUE(set_common_config_cleared(db, AppType::Gemini, false));
  // Turning the flag off deletes its row instead of storing "false", so absence is the one form of
  // "not cleared" that this setter leaves behind.
  EXPECT_EQ(stored(db, "common_config_gemini_cleared"), std::nullopt);
  ASSERT_TRUE(set_common_config(db, AppType::Gemini, std::nullopt));
  EXPECT_TRUE(common_config_unset(db, AppType::Gemini).value());
  // Keys use the tool's id.
  ASSERT_TRUE(set_common_config(db, AppType::ClaudeDesktop, "x"));
  EXPECT_EQ(stored(db, "common_config_claude-desktop"), "x");

  EXPECT_FALSE(is_legacy_common_config_migrated(db).value());
  ASSERT_TRUE(set_legacy_common_config_migrated(db, true));
  EXPECT_EQ(stored(db, "common_config_legacy_migrated_v1"), "true");
  EXPECT_TRUE(is_legacy_common_config_migrated(db).value());
  ASSERT_TRUE(set_legacy_common_config_migrated(db, false));
  EXPECT_EQ(stored(db, "common_config_legacy_migrated_v1"), std::nullopt);
}

TEST(SettingsKeys, CurrentProfilePerScope) {
  auto db = open_db();
  ASSERT_TRUE(set_current_profile_id(db, "claude", "a"));
  // The scope is part of the key, and a profile stored for one scope is no fallback for another.
  EXPECT_EQ(get_current_profile_id(db, "codex").value(), std::nullopt);
  ASSERT_TRUE(set_current_profile_id(db, "codex", "b"));
  EXPECT_EQ(get_current_profile_id(db, "codex").value(), "b");
  EXPECT_EQ(get_current_profile_id(db, "claude").value(), "a");
  ASSERT_TRUE(set_current_profile_id(db, "codex", std::nullopt));
  EXPECT_EQ(stored(db, "current_profile_id_codex"), std::nullopt);
}

TEST(SettingsKeys, StoredLogConfigSetsTheMaximumLevel) {
  auto db = open_db();
  // The maximum level is global state that outlives this test, so it is remembered here and put
  // back on the last line.
  const auto before = log::max_level();
  ASSERT_TRUE(set_log_config(db, core::LogConfig{true, "error"}));
  apply_stored_log_config(db);
  EXPECT_EQ(log::max_level(), log::Level::Error);
  // A lone opening brace is not valid JSON, so loading fails. The level was left at Error by the
  // step before, so finding Info afterwards proves that the fallback is set actively and the old
  // level is not simply kept.
  ASSERT_TRUE(set_setting(db, "log_config", "{"));
  {
    // Capturing starts after the successful load, so the one line counted below belongs to the
    // fallback.
    LogCapture logs;
    apply_stored_log_config(db);
    EXPECT_EQ(log::max_level(), log::Level::Info);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("读取日志配置失败，已回退到 info: "), std::string::npos);
  }
  log::set_max_level(before);
}

// ---- custom icons and universal providers -------------------------------------------------

TEST(SettingsValues, CustomIconsReadLenientlyAndKeepExtraMembers) {
  auto db = open_db();
  EXPECT_TRUE(get_custom_icons(db).value().empty());

  // An object where a list is expected. Icons are read leniently: the result is an empty list and
  // one log line, where the universal providers below fail on a wrong outer shape.
  ASSERT_TRUE(set_setting(db, "custom_icons", R"({"id":"a"})"));
  {
    LogCapture logs;
    EXPECT_TRUE(get_custom_icons(db).value().empty());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("图标库数据无法解析，按空库处理"), std::string::npos);
  }
  // Treating the value as empty must not write it back as empty.
  EXPECT_EQ(stored(db, "custom_icons"), R"({"id":"a"})");

  ASSERT_TRUE(set_setting(db, "custom_icons",
                          R"([{"zeta":1,"id":"i1","data":"data:x","name":"N"},7,)"
                          R"({"id":"i2","name":"M","data":"d","createdAt":1.5}])"));
  // Of the three elements only the first survives. It has no createdAt and gets 0, the 7 is no
  // object, and i2 is dropped because 1.5 is not a whole number. One bad element does not fail the
  // others.
  auto icons = get_custom_icons(db).value();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].id, "i1");
  EXPECT_EQ(icons[0].created_at, 0);
  // Saving writes the known members first in a fixed order, then the unknown ones, so zeta moves
  // from the front to the end but is kept. The elements skipped by the read are not in the list,
  // and this save therefore removes them from the row.
  ASSERT_TRUE(save_custom_icons(db, icons));
  EXPECT_EQ(stored(db, "custom_icons"),
            R"([{"id":"i1","name":"N","data":"data:x","createdAt":0,"zeta":1}])");
}

// The id is the key that put, get and remove work with; the name is a parameter so that two
// records with the same id can differ. Other members keep their defaults, which lets tests compare
// whole records.
models::UniversalProvider provider(std::string id, std::string name) {
  models::UniversalProvider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.provider_type = "openai";
  p.base_url = "https://example.invalid";
  return p;
}

TEST(UniversalProviders, LoadSaveAndSingleEntryOperations) {
  auto db = open_db();
  EXPECT_TRUE(get_all_universal_providers(db).value().empty());
  EXPECT_EQ(get_universal_provider(db, "a").value(), std::nullopt);

  ASSERT_TRUE(put_universal_provider(db, provider("a", "A")));
  ASSERT_TRUE(put_universal_provider(db, provider("b", "B")));
  // Same id, different name and notes: put has to overwrite the entry. The size of 2 checked below
  // shows that it was not added as a third.
  auto replaced = provider("a", "A2");
  replaced.notes = "n";
  ASSERT_TRUE(put_universal_provider(db, replaced));
  EXPECT_EQ(get_universal_provider(db, "a").value(), replaced);
  EXPECT_EQ(get_universal_provider(db, "A").value(), std::nullopt);  // exact match
  EXPECT_EQ(get_all_universal_providers(db).value().size(), 2u);

  // Removing an unknown id writes nothing (the row's generation would move otherwise).
  const auto gen = db.caches().settings.generation();
  EXPECT_FALSE(remove_universal_provider(db, "zz").value());
  EXPECT_EQ(db.caches().settings.generation(), gen);

  EXPECT_TRUE(remove_universal_provider(db, "a").value());
  EXPECT_TRUE(remove_universal_provider(db, "b").value());
  // Removing the last entry leaves an empty object in the row; the row itself is not deleted.
  EXPECT_EQ(stored(db, "universal_providers"), "{}");
}

TEST(UniversalProviders, UnreadableValueFailsAndIsKept) {
  auto db = open_db();
  // This is valid JSON of the wrong shape: the collection is an object keyed by id, so a list is
  // refused just like broken syntax.
  ASSERT_TRUE(set_setting(db, "universal_providers", "[]"));
  auto r = get_all_universal_providers(db);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("解析统一供应商数据失败: ")) << r.error().text;
  // Adding an entry has to start from the stored map. As that cannot be read, put fails too,
  // because going on would replace the old value with a map of one entry.
  EXPECT_FALSE(put_universal_provider(db, provider("a", "A")));
  EXPECT_EQ(stored(db, "universal_providers"), "[]");

  // A value that is not text reads as an empty map.
  exec(db, "INSERT OR REPLACE INTO settings (key, value) VALUES ('universal_providers', x'7b7d')");
  EXPECT_TRUE(get_all_universal_providers(db).value().empty());
}

// ---- stream-check retention -------------------------------------------------------------

TEST(StreamCheckRetention, DeletesOnlyRowsOlderThanTheRetention) {
  auto db = open_db();
  // Whole seconds since the epoch, the unit in which the test writes tested_at.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // With a retention of 7 days one row is a day past the cutoff and the other a day within it. The
  // moments that pass while the test runs cannot move either row across.
  for (std::int64_t days : {8, 6}) {
    exec(db,
         "INSERT INTO stream_check_logs (provider_id, provider_name, app_type, status, success, "
         "message, tested_at) VALUES ('p', 'P', 'claude', 'ok', 1, '', ?1)",
         {now - days * 86400});
  }
  {
    LogCapture logs;
    // The returned number is the count of deleted rows, here just the one aged 8 days.
    EXPECT_EQ(cleanup_stream_check_logs(db, 7).value(), 1);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("Cleaned up 1 stream_check_logs older than 7 days"),
              std::string::npos);
  }
  {
    LogCapture logs;
    // A second run finds nothing to delete and stays silent: the log line appears only when rows
    // were removed.
    EXPECT_EQ(cleanup_stream_check_logs(db, 7).value(), 0);
    EXPECT_TRUE(logs.lines().empty());
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM stream_check_logs"), 1);
  // A negative retention would reach into the future and empty the table.
  EXPECT_FALSE(cleanup_stream_check_logs(db, -1));
  // The row aged 6 days is still there, so the call was refused before anything was deleted. A
  // cutoff of now minus -1 day lies a day ahead and would have covered it.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM stream_check_logs"), 1);
}

}  // namespace
}  // namespace tallowby::database::dao
