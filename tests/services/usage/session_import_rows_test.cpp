// What imported rows share: the duplicate checks against stored and proxied rows (the 600 s
// window, tools, status, cache-creation rules, model matching), time stamps and costs.

#include <gtest/gtest.h>

#include <vector>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "services/usage/session_import/rows.hpp"

namespace tallowby::services::usage::session_import {
namespace {

// Checks the helpers that imported usage rows share, mostly by putting a row into an in-memory
// database and asking whether an import key matches it. kT, midnight UTC on 2026-03-10, is the
// common time from which the windows are measured. The default stored row and the default key
// agree in every compared field, so a case states just what it changes. Time stamps and costs are
// plain calculations and need no database, while the grouped insert is checked through the rows it
// leaves.
constexpr std::int64_t kT = 1773100800;

// The defaults equal key() in model, counts and time, so an unchanged row is a duplicate of an
// unchanged key.
struct ProxyRow {
  std::string request_id = "proxy-1";
  std::string app_type = "claude";
  std::string model = "claude-sonnet-4-5";
  std::optional<std::string> request_model;
  std::string data_source = "proxy";
  std::int64_t status = 200;
  std::int64_t input = 100, output = 50, cache_read = 10, cache_creation = 5;
  std::int64_t semantics = 0;
  std::int64_t created_at = kT;
};

class DuplicateChecksTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.emplace(*database::Database::open_in_memory()); }
  // Locks the connection itself, so callers take their own guard after this returns. A failed
  // ASSERT leaves just this method, and the calling test goes on.
  void add(const ProxyRow& r) {
    auto guard = *db_->lock_conn();
    ASSERT_TRUE(guard->execute(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
        "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
        "input_token_semantics, status_code, created_at, data_source, latency_ms) VALUES (?1, 'p', "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0)",
        {r.request_id, r.app_type, r.model, r.request_model, r.input, r.output, r.cache_read,
         r.cache_creation, r.semantics, r.status, r.created_at, r.data_source}));
  }
  // A query error fails the test and then counts as false, so the missing value is never read.
  bool duplicate(const ImportedUsageKey& k) {
    auto guard = *db_->lock_conn();
    auto r = proxy_duplicate_exists(*guard, k);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r && *r;
  }
  static ImportedUsageKey key() {
    return {"claude", "session_log", "claude-sonnet-4-5", kT, 100, 50, 10, 5};
  }
  std::optional<database::Database> db_;
};

TEST_F(DuplicateChecksTest, ProxyCopiesWithinTheWindow) {
  struct Case {
    const char* name;
    ProxyRow proxy;
    ImportedUsageKey key;
    bool duplicate;
  };
  // Applies a case's change to a fresh default row; key_with does the same for the key.
  auto with = [](auto f) {
    ProxyRow p;
    f(p);
    return p;
  };
  auto key_with = [](auto f) {
    ImportedUsageKey k = key();
    f(k);
    return k;
  };
  // The window includes both ends: 600 s either way matches and 601 s doesn't. The Claude Desktop
  // rule runs one way: a Claude key matches a Desktop proxy row, but a Desktop key doesn't match a
  // Claude row.
  const Case cases[] = {
      {"same request", ProxyRow{}, key(), true},
      {"600 s before", with([](ProxyRow& p) { p.created_at = kT - 600; }), key(), true},
      {"600 s after", with([](ProxyRow& p) { p.created_at = kT + 600; }), key(), true},
      {"601 s after", with([](ProxyRow& p) { p.created_at = kT + 601; }), key(), false},
      {"failed proxy row", with([](ProxyRow& p) { p.status = 500; }), key(), false},
      {"another imported row", with([](ProxyRow& p) { p.data_source = "session_log"; }), key(),
       false},
      {"Claude Desktop proxy row", with([](ProxyRow& p) { p.app_type = "claude-desktop"; }), key(),
       true},
      {"Claude Desktop import of a Claude Code row", ProxyRow{},
       key_with([](ImportedUsageKey& k) { k.app_type = "claude-desktop"; }), false},
      {"router path and case", with([](ProxyRow& p) { p.model = "openrouter/anthropic/Claude-X"; }),
       key_with([](ImportedUsageKey& k) { k.model = "claude-x"; }), true},
      {"proxy model unknown", with([](ProxyRow& p) { p.model = " Unknown "; }), key(), true},
      {"other model", with([](ProxyRow& p) { p.model = "gpt-5"; }), key(), false},
      {"request model of a proxied Claude row", with([](ProxyRow& p) {
         // The stored model doesn't match the key, so the match rests on request_model alone.
         p.model = "upstream-name";
         p.request_model = "claude-sonnet-4-5";
       }),
       key(), true},
      {"request model of a session-id proxy row", with([](ProxyRow& p) {
         // Same models as above, but with an id that starts with "session:" the request model no
         // longer counts.
         p.request_id = "session:abc";
         p.model = "upstream-name";
         p.request_model = "claude-sonnet-4-5";
       }),
       key(), false},
      {"different cache creation", with([](ProxyRow& p) { p.cache_creation = 6; }), key(), false},
      {"codex without cache creation ignores the proxy's", with([](ProxyRow& p) {
         // 9 against 0 would differ for Claude, as 6 against 5 does above. A Codex key without
         // cache creation leaves that count out of the comparison.
         p.app_type = "codex";
         p.cache_creation = 9;
       }),
       key_with([](ImportedUsageKey& k) {
         k.app_type = "codex";
         k.data_source = "codex_session";
         k.cache_creation_tokens = 0;
       }),
       true},
      {"codex with cache creation matches a proxy row of none and semantics 0",
       with([](ProxyRow& p) {
         // With semantics 0, a stored 0 isn't held against the key's 12.
         p.app_type = "codex";
         p.cache_creation = 0;
       }),
       key_with([](ImportedUsageKey& k) {
         k.app_type = "codex";
         k.data_source = "codex_session";
         k.cache_creation_tokens = 12;
       }),
       true},
      {"... but not with semantics 1", with([](ProxyRow& p) {
         // With semantics 1 the stored 0 is compared as a real count, and 0 isn't 12.
         p.app_type = "codex";
         p.cache_creation = 0;
         p.semantics = 1;
       }),
       key_with([](ImportedUsageKey& k) {
         k.app_type = "codex";
         k.data_source = "codex_session";
         k.cache_creation_tokens = 12;
       }),
       false},
  };
  // The table is emptied before each case, so the answer depends on that case's row alone. The
  // inner block gives the connection back before add() locks it again.
  for (const auto& c : cases) {
    {
      auto guard = *db_->lock_conn();
      ASSERT_TRUE(guard->execute_batch("DELETE FROM proxy_request_logs"));
    }
    add(c.proxy);
    EXPECT_EQ(duplicate(c.key), c.duplicate) << c.name;
  }
}

TEST_F(DuplicateChecksTest, StoredIdsCodexCopiesAndGrokActivity) {
  ProxyRow codex;
  codex.request_id = "codex_session:a";
  codex.app_type = "codex";
  codex.data_source = "codex_session";
  codex.model = "GPT-5";
  add(codex);
  ProxyRow grok;
  grok.request_id = "grok-1";
  grok.app_type = "grokbuild";
  grok.status = 500;
  grok.created_at = kT + 600;
  add(grok);
  // Taken after both add() calls, since they lock the connection themselves.
  auto guard = *db_->lock_conn();
  // At the edge of the window, with the model in another case and cache creation 99 against the
  // stored 5. It is still a suspected copy, so that check doesn't compare cache creation.
  ImportedUsageKey k{"codex", "codex_session", "gpt-5", kT + 600, 100, 50, 10, 99};
  EXPECT_TRUE(*request_log_exists(*guard, "grok-1"));
  EXPECT_FALSE(*request_log_exists(*guard, "nope"));
  EXPECT_TRUE(*request_id_already_logged(*guard, "codex_session:a", k));
  EXPECT_TRUE(*find_suspected_codex_duplicate(*guard, "codex_session:b", k));
  EXPECT_FALSE(*find_suspected_codex_duplicate(*guard, "codex_session:a", k)) << "its own id";
  k.created_at = kT + 601;
  EXPECT_FALSE(*find_suspected_codex_duplicate(*guard, "codex_session:b", k));
  // The stored request is at kT + 600, so kT is just within reach and kT - 1, at 601 s, is not.
  // Its status of 500 doesn't rule it out here, unlike in the proxy duplicate check.
  EXPECT_TRUE(*grok_takeover_activity_near(*guard, kT)) << "a failed request counts";
  EXPECT_FALSE(*grok_takeover_activity_near(*guard, kT - 1));
}

TEST(ImportedRowsTest, TimeStamps) {
  EXPECT_EQ(parse_timestamp_ms("2026-03-10T00:00:00.123Z"), kT * 1000 + 123);
  EXPECT_EQ(parse_timestamp_ms("2026-03-10T08:00:00+08:00"), kT * 1000);
  // Before 1970 the value is rounded down, not towards zero: 0.9 ms before the epoch gives -1,
  // where cutting off the fraction would give 0. The same holds for whole seconds below, where
  // -0.5 s becomes -1.
  EXPECT_EQ(parse_timestamp_ms("1969-12-31T23:59:59.9991Z"), -1);
  EXPECT_EQ(parse_timestamp_ms("yesterday"), std::nullopt);
  EXPECT_EQ(created_at_of(std::string("1969-12-31T23:59:59.500Z")), -1);
  // Without a time stamp a fallback is used; the check merely asks that it is no more than about
  // ten years before kT.
  EXPECT_GT(created_at_of(std::nullopt), kT - 86400 * 365 * 10);
}

TEST(ImportedRowsTest, CostsFollowTheRequestLoggersFormula) {
  auto d = [](std::string_view s) { return *core::Decimal::parse(s); };
  // Prices per million tokens: input 3, output 15, cache read 0.3, cache creation 3.75.
  const database::ModelPrices prices{d("3"), d("15"), d("0.3"), d("3.75")};
  struct Case {
    const char* name;
    const char* app;
    proxy::usage::TokenUsage usage;
    const char* multiplier;
    UsageCost want;
  };
  // The usage counts are input, output, cache read, cache creation and its one-hour part. For
  // Codex 1000 - 300 - 200 = 500 input tokens cost 0.0015. In the one-hour case 60 writes at 3.75
  // and 40 at 6 make 225 + 240 = 465, per million 0.000465. A one-hour count of 400 is capped at
  // the 100 writes, giving 0.0006. The multiplier acts on the total and leaves the parts as they
  // are.
  const Case cases[] = {
      {"codex bills input without the cached tokens",
       "codex",
       {{}, {}, 1000, 0, 300, 200, 0},
       "1",
       {"0.0015", "0", "0.00009", "0.00075", "0.00234"}},
      {"claude bills all input",
       "claude",
       {{}, {}, 1000, 0, 300, 0, 0},
       "1",
       {"0.003", "0", "0.00009", "0", "0.00309"}},
      {"cached input above the input floors at 0",
       "gemini",
       {{}, {}, 100, 0, 150, 0, 0},
       "1",
       {"0", "0", "0.000045", "0", "0.000045"}},
      {"one-hour writes weigh 1.6",
       "claude",
       {{}, {}, 0, 0, 0, 100, 40},
       "1",
       {"0", "0", "0", "0.000465", "0.000465"}},
      {"one-hour count capped at the writes",
       "claude",
       {{}, {}, 0, 0, 0, 100, 400},
       "1",
       {"0", "0", "0", "0.0006", "0.0006"}},
      {"multiplier 0 keeps the parts",
       "claude",
       {{}, {}, 1000, 1000, 0, 0, 0},
       "0",
       {"0.003", "0.015", "0", "0", "0"}},
  };
  for (const auto& c : cases) {
    const UsageCost got = cost_breakdown(c.app, c.usage, prices, d(c.multiplier));
    for (auto [g, w] : {std::pair{got.input, c.want.input},
                        {got.output, c.want.output},
                        {got.cache_read, c.want.cache_read},
                        {got.cache_creation, c.want.cache_creation},
                        {got.total, c.want.total}}) {
      // Compared as decimals, so trailing zeros in the text make no difference.
      EXPECT_EQ(d(g), d(w)) << c.name << ": " << g << " vs " << w;
    }
  }
  // Without prices every amount checked is the plain text "0", although there are tokens to bill.
  const UsageCost unpriced =
      cost_breakdown("claude", {{}, {}, 10, 10, 0, 0, 0}, std::nullopt, d("1"));
  EXPECT_EQ(unpriced.total, "0");
  EXPECT_EQ(unpriced.input, "0");
}

// New rows gathered and written by one statement: in their order, and only all of them.
TEST_F(DuplicateChecksTest, GatheredNewRowsGoInTogetherOrFailTheFlush) {
  // 8 is the number of columns listed, which the values of each row must follow in order; the
  // group is full at 2 rows.
  NewRowGroup group("request_id, provider_id, app_type, model, latency_ms, status_code, "
                    "created_at, data_source",
                    8, 2);
  auto row = [](std::string id) {
    return std::vector<database::SqlValue>{id, "_session", "claude", "claude-sonnet-4-5", 0, 200,
                                           kT, "session_log"};
  };
  auto gather = [&](const std::string& id) {
    auto values = row(id);
    group.add(id, values);
  };
  // b goes in before a so that insertion order and alphabetical order differ in the check by
  // rowid.
  gather("session:b");
  EXPECT_TRUE(group.holds("session:b"));
  EXPECT_FALSE(group.full());
  gather("session:a");
  EXPECT_TRUE(group.full());
  {
    auto guard = *db_->lock_conn();
    auto flushed = group.flush(*guard);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().display();
    EXPECT_TRUE(group.empty());
    auto order = guard->query_map("SELECT request_id FROM proxy_request_logs ORDER BY rowid", {},
                                  [](const database::Row& r) { return r.get_text(0); });
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(*order, (std::vector<std::string>{"session:b", "session:a"}));
  }
  // An id taken meanwhile: the statement leaves it, and the flush says the group did not go in
  // whole (the writer then rolls back and writes row by row).
  gather("session:c");
  // session:a is already stored from the first flush, so one row of the two can't go in.
  gather("session:a");
  auto guard = *db_->lock_conn();
  auto flushed = group.flush(*guard);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().text, "1 of 2 new usage rows went in together");
  // The group is emptied on failure too, so a caller that wants to write the rows singly must
  // still hold them itself.
  EXPECT_TRUE(group.empty());
}

}  // namespace
}  // namespace tallowby::services::usage::session_import
