/*
 * Checks which account label the tray shows on a provider card and how those labels are built from
 * the sign-in stores. The first tests feed small hand-made cards and label sets to the lookup; the
 * next ones turn each service's accounts into a snapshot of labels plus a default id. One test
 * then loads the snapshots from files in a temporary directory, and the last runs the whole model
 * computation against a database and a quota cache. The thread through them is the order of
 * choice: bound account, then for some cards the default account, then the card's website host.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/scoped_temp_home.hpp"
#include "services/accounts/agy/state.hpp"
#include "services/accounts/codex_oauth/manager.hpp"
#include "services/accounts/copilot/store.hpp"
#include "services/accounts/xai_oauth/manager.hpp"
#include "services/tray/account_labels.hpp"
#include "database/dao/providers.hpp"
#include "services/provider/usage_cache.hpp"
#include "services/test_app_context.hpp"
#include "services/tray/gather.hpp"
#include "services/tray/texts.hpp"
#include "services/tray/tray_cards.hpp"

namespace tallowby::services::tray {
namespace {

using models::AppType;
namespace agy = accounts::agy_account;

// A card with a website, so that a missing label shows as its host.
models::Provider labelled(const Card& c) {
  models::Provider p = card(c);
  // The path is part of the fixture so that the cases also show it being dropped: this address is
  // expected as "web.test".
  p.website_url = "https://web.test/path";
  return p;
}

// The base URL alone ties a card to Copilot. The cases that use it set no provider type, and the
// Codex one has no binding either, yet it still resolves to the Copilot default "octo".
json::Value on_copilot_api() {
  return json::Value{{"env", json::Value{{"ANTHROPIC_BASE_URL", "https://api.githubcopilot.com"}}}};
}

// Labels for the detail cases, with ids and texts that differ per service so that a lookup in the
// wrong set cannot pass by chance.
TrayAccountLabels fixture_labels() {
  TrayAccountLabels labels;
  // The default is c2 while the bound cases use c1, so a result tells whether the binding or the
  // fallback supplied it.
  labels.codex = {.labels = {{"c1", "one@codex.test"}, {"c2", "two@codex.test"}},
                  .default_account_id = "c2"};
  // The label of "blank" is whitespace, which has to count as no label: the card bound to it falls
  // through to its host.
  labels.copilot = {.labels = {{"g1", "octo"}, {"g2", "hubber"}, {"blank", "  "}},
                    .default_account_id = "g1"};
  labels.xai = {.labels = {{"x1", "grok@xai.test"}}, .default_account_id = "x1"};
  // Claude and agy entries are bare id-to-label pairs with no default id, so nothing here can
  // stand in for an unmatched account.
  labels.claude = {{"cl", "me@claude.test"}};
  labels.agy = {{"ag1", "ag@google.test"}};
  return labels;
}

// A binding to an unknown account must end at the host and never at the default, since that would
// show somebody else's login on the card. A card without a binding takes the default when its
// provider type, its Copilot URL or the Copilot app calls for it, but an official Codex or Grok
// Build card does not.
TEST(TrayAccountDetail, EachToolShowsTheLabelOfTheAccountItsCardUses) {
  struct Case {
    const char* what;
    AppType app;
    Card card;
    std::string detail;
  };
  const std::pair<std::string, std::string> codex_c1{"codex_oauth", "c1"};
  const std::optional<std::string> official = "official";
  // Fields a case leaves out keep the defaults of Card, so each row names just what matters to it.
  // The agy row binds " ag1 " with padding and still finds ag1, which shows that ids are trimmed
  // before the lookup.
  for (const Case& c : {
           // The first three rows are the same official card bound to c1, to a missing id and to
           // nothing. They give the label, the host and again the host, although the set has a
           // default in c2.
           Case{"codex login bound", AppType::Codex,
                {.id = "codex-official", .category = official, .binding = codex_c1},
                "one@codex.test"},
           Case{"codex login bound to an unknown account", AppType::Codex,
                {.id = "codex-official", .category = official,
                 .binding = std::pair<std::string, std::string>{"codex_oauth", "gone"}},
                "web.test"},
           Case{"codex login bound to none takes no default", AppType::Codex,
                {.id = "codex-official", .category = official}, "web.test"},
           Case{"codex card on a Copilot base URL", AppType::Codex,
                {.settings = on_copilot_api()}, "octo"},
           Case{"another tool on a ChatGPT account, bound", AppType::Claude,
                {.provider_type = "codex_oauth", .binding = codex_c1}, "one@codex.test"},
           Case{"another tool on a ChatGPT account, unbound: the default", AppType::OpenCode,
                {.provider_type = "codex_oauth"}, "two@codex.test"},
           Case{"grok build bound", AppType::GrokBuild,
                {.category = official,
                 .binding = std::pair<std::string, std::string>{"xai_oauth", "x1"}},
                "grok@xai.test"},
           Case{"grok build official without an account", AppType::GrokBuild,
                {.category = official}, "web.test"},
           Case{"grok build xAI card without an account: the default", AppType::GrokBuild,
                {.provider_type = "xai_oauth"}, "grok@xai.test"},
           Case{"antigravity bound", AppType::Agy,
                {.category = official,
                 .binding = std::pair<std::string, std::string>{"agy_oauth", " ag1 "}},
                "ag@google.test"},
           Case{"antigravity bound to an account not loaded", AppType::Agy,
                {.category = official,
                 .binding = std::pair<std::string, std::string>{"agy_oauth", "ag2"}},
                "web.test"},
           Case{"copilot unbound: the default", AppType::Copilot, {}, "octo"},
           Case{"copilot bound", AppType::Copilot,
                {.binding = std::pair<std::string, std::string>{"github_copilot", "g2"}},
                "hubber"},
           Case{"copilot bound to a blank label", AppType::Copilot,
                {.binding = std::pair<std::string, std::string>{"github_copilot", "blank"}},
                "web.test"},
           Case{"claude on the Copilot API", AppType::Claude,
                {.settings = on_copilot_api(),
                 .binding = std::pair<std::string, std::string>{"github_copilot", "g2"}},
                "hubber"},
           Case{"claude on an xAI account", AppType::Claude,
                {.provider_type = "xai_oauth",
                 .binding = std::pair<std::string, std::string>{"xai_oauth", "x1"}},
                "grok@xai.test"},
           Case{"xAI card bound to an unknown account", AppType::Claude,
                {.provider_type = "xai_oauth",
                 .binding = std::pair<std::string, std::string>{"xai_oauth", "nope"}},
                "web.test"},
           Case{"notes come first", AppType::Copilot, {.notes = "mine"}, "mine"},
           Case{"a plain key card", AppType::Claude, {}, "web.test"},
       }) {
    // The label set is rebuilt for every row, and the row's description is printed on failure
    // because the loop shares one assertion.
    EXPECT_EQ(tray_provider_entry(c.app, labelled(c.card), fixture_labels()).detail, c.detail)
        << c.what;
  }
}

// The flag covers a missing id and nothing else: an id that is given but unknown yields no label
// even with the flag on.
TEST(TrayAccountLabel, FallsBackToTheDefaultOnlyWhenAskedAndNoIdIsGiven) {
  const AccountLabelSnapshot s{.labels = {{"a", " Alice "}, {"b", "Bob"}}, .default_account_id = "b"};
  // Labels are trimmed on the way out, so " Alice " comes back without its spaces.
  EXPECT_EQ(account_label(s, "a", true), "Alice");
  EXPECT_EQ(account_label(s, std::nullopt, true), "Bob");
  EXPECT_EQ(account_label(s, std::nullopt, false), std::nullopt);
  // "c" is not in the set. Falling back to Bob here would name the wrong account.
  EXPECT_EQ(account_label(s, "c", true), std::nullopt);
  // With no default id stored there is nothing to fall back on, and the result is empty instead of
  // an error.
  EXPECT_EQ(account_label(AccountLabelSnapshot{}, std::nullopt, true), std::nullopt);
}

// Builds one stored Codex account. The sign-in time matters when the default has to be worked out,
// and a missing email forces the generated "ChatGPT (...)" label.
models::CodexAccountData codex_account(std::string id, std::optional<std::string> email,
                                       std::int64_t at) {
  models::CodexAccountData a;
  a.account_id = std::move(id);
  a.email = std::move(email);
  a.authenticated_at = at;
  return a;
}

TEST(TrayAccountLabels, CodexLabelsAndDefault) {
  models::CodexOAuthStore store;
  store.accounts = {{"a", codex_account("a", "a@x.test", 5)},
                    {"b", codex_account("b", std::nullopt, 9)},
                    {"c", codex_account("c", std::nullopt, 9)}};
  // Only c gets a ChatGPT account id. It takes the place of the store's own id in the generated
  // label, hence "ws-c" for c but plain "b" for b.
  store.accounts["c"].chatgpt_account_id = "ws-c";
  store.default_account_id = "a";
  // The snapshot is not const because the map's index operator needs that. A missing id would
  // insert an empty label and fail the comparison without throwing.
  AccountLabelSnapshot s = codex_label_snapshot(store);
  EXPECT_EQ(s.labels["a"], "a@x.test");
  EXPECT_EQ(s.labels["b"], "ChatGPT (b)");
  EXPECT_EQ(s.labels["c"], "ChatGPT (ws-c)");
  EXPECT_EQ(s.default_account_id, "a");
  // A stored default the store no longer holds: the newest sign-in, ties to the smaller id.
  store.default_account_id = "gone";
  // Sign-in times are 5 for a and 9 for both b and c, so a drops out and b wins the tie against c.
  EXPECT_EQ(codex_label_snapshot(store).default_account_id, "b");
}

// The store's version decides whether its accounts count at all. The same two accounts give
// nothing at version 1 and both labels at version 3.
TEST(TrayAccountLabels, CopilotCountsOnlyTheMultiAccountStore) {
  accounts::copilot::CopilotAuthStore store;
  accounts::copilot::GitHubAccountData one;
  one.user.login = "octo";
  one.authenticated_at = 1;
  accounts::copilot::GitHubAccountData two;
  two.user.login = "hubber";
  two.authenticated_at = 2;
  store.accounts = {{"1", one}, {"2", two}};
  // The accounts are already filled in at this point, so the empty result can come only from the
  // version.
  store.version = 1;
  EXPECT_TRUE(copilot_label_snapshot(store).labels.empty());
  EXPECT_EQ(copilot_label_snapshot(store).default_account_id, std::nullopt);
  store.version = 3;
  store.default_account_id = "1";
  AccountLabelSnapshot s = copilot_label_snapshot(store);
  EXPECT_EQ(s.labels["2"], "hubber");
  EXPECT_EQ(s.default_account_id, "1");
  // Without a stored default the later sign-in wins: account 2 at time 2 beats account 1 at time
  // 1.
  store.default_account_id.reset();
  EXPECT_EQ(copilot_label_snapshot(store).default_account_id, "2");
}

// An account that needs a new sign-in keeps its label but cannot be the default, even when the
// store names it.
TEST(TrayAccountLabels, XaiDefaultSkipsAccountsThatMustSignInAgain) {
  models::XaiOAuthStore store;
  // This account has no login, so its label is made from the first 12 of the id's 16 characters,
  // "abcdefghijkl".
  models::XaiAccountData fresh{.account_id = "abcdefghijklmnop", .refresh_token = "r",
                               .login = std::nullopt, .authenticated_at = 1};
  // The stale account is both the stored default and the newer sign-in, 9 against 1. The
  // reauthentication flag is therefore the one thing that can rule it out.
  models::XaiAccountData stale{.account_id = "z", .refresh_token = "r", .login = "z@xai.test",
                               .authenticated_at = 9, .requires_reauth = true};
  store.accounts = {{fresh.account_id, fresh}, {"z", stale}};
  store.default_account_id = "z";
  AccountLabelSnapshot s = xai_label_snapshot(store);
  EXPECT_EQ(s.labels["abcdefghijklmnop"], "xAI (abcdefghijkl)");
  EXPECT_EQ(s.labels["z"], "z@xai.test");
  EXPECT_EQ(s.default_account_id, "abcdefghijklmnop");
}

// Leaving out email and name gives an account known by its id alone, the last step of the label
// order.
agy::AgyAccountSummary agy_summary(std::string sub, std::optional<std::string> email = {},
                                  std::optional<std::string> name = {}) {
  agy::AgyAccountSummary a;
  a.sub = std::move(sub);
  a.email = std::move(email);
  a.name = std::move(name);
  return a;
}

TEST(TrayAccountLabels, AntigravityLabelIsEmailThenNameThenShortId) {
  const std::vector<agy::AgyAccountSummary> accounts = {
      agy_summary("s1", "e@google.test", "Name"), agy_summary("s2", std::nullopt, "Only Name"),
      agy_summary("1234567890")};
  const auto labels = agy_labels(accounts);
  EXPECT_EQ(labels.at("s1"), "e@google.test");
  EXPECT_EQ(labels.at("s2"), "Only Name");
  // The generated label keeps the first six characters of the ten-character id.
  EXPECT_EQ(labels.at("1234567890"), "Google (123456)");
}

// Each store is read on its own, so an unreadable Copilot file leaves the other services' labels
// intact.
TEST(TrayAccountLabels, LoadsTheStoresAndLeavesABrokenOneInPlace) {
  const tallowby::testing::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  // The real serializers write the fixtures, so the files have the format the loader expects. This
  // store has no default, yet c1 is expected as one below because it is the sole account.
  tallowby::testing::put_file(dir / "codex_oauth_auth.json",
           accounts::codex_oauth::serialize_codex_oauth_store(
               {{"c1", codex_account("c1", "one@codex.test", 1)}}, std::nullopt));
  tallowby::testing::put_file(dir / "xai_oauth_auth.json",
           accounts::xai_oauth::serialize_xai_oauth_store(
               {{"x1", models::XaiAccountData{.account_id = "x1", .refresh_token = "r",
                                              .login = "grok@xai.test", .authenticated_at = 1}}},
               "x1"));
  tallowby::testing::put_file(dir / "copilot_auth.json", "{not json");
  // The agy accounts are handed over as a snapshot in memory, unlike the other services here,
  // which come from files in the directory.
  agy::AgyAccountSnapshot agy_snapshot;
  agy_snapshot.accounts = {agy_summary("ag1", "ag@google.test")};

  const TrayAccountLabels labels = load_tray_account_labels(dir, &agy_snapshot);
  EXPECT_EQ(labels.codex.labels.at("c1"), "one@codex.test");
  EXPECT_EQ(labels.codex.default_account_id, "c1");
  EXPECT_EQ(labels.xai.default_account_id, "x1");
  EXPECT_TRUE(labels.copilot.labels.empty());
  EXPECT_EQ(labels.agy.at("ag1"), "ag@google.test");
  // The tray only reads: the broken store is still there for its owner.
  EXPECT_EQ(tallowby::testing::read_file(dir / "copilot_auth.json"), "{not json");
  // A directory that does not exist and a null agy snapshot are both accepted and produce empty
  // labels.
  EXPECT_TRUE(load_tray_account_labels(dir / "missing", nullptr).agy.empty());
}

// The card names no account, so its quota can be found only through the default id in the xAI
// labels. The two runs differ in nothing but the labels passed in.
TEST(TrayGather, AnUnboundXaiCardShowsTheQuotaOfTheXaiDefaultAccount) {
  tallowby::testing::TempDir home;
  tallowby::testing::TestAppContext context;
  models::Provider p = labelled({.id = "grok", .provider_type = "xai_oauth"});
  ASSERT_TRUE(database::dao::save_provider(context->db, AppType::Claude, p));
  ASSERT_TRUE(database::dao::set_current_provider_row(context->db, AppType::Claude, "grok"));
  provider::UsageCache cache;
  const models::SubscriptionQuota quota = weekly_quota(10);
  // The cache key has to equal the default id in fixture_labels(), "x1", or the first run would
  // find no quota.
  cache.cache_xai_oauth_quota("x1", quota);
  const TrayTexts en = tray_texts(TrayLanguage::En, false);
  settings::VisibleApps visible;
  // Every app is hidden first and Claude is then shown again, so the model holds one app and index
  // 0 below is known to be Claude.
  for (std::string_view key : settings::kVisibleAppsKeys) *visible.flag(key) = false;
  visible.claude = true;
  TrayNotices notices;

  // The cache and texts go in as pointers to locals of the test, which outlive both calls.
  const auto gather = [&](const TrayAccountLabels& labels) {
    return compute_tray_model({.db = context->db,
                               .home = home.path(),
                               .app_order = std::nullopt,
                               .visible_apps = visible,
                               .notices = notices,
                               .usage_cache = &cache,
                               .texts = &en,
                               .account_labels = labels});
  };
  auto model = gather(fixture_labels());
  // These have to be ASSERTs, because the lines after them dereference the result and index into
  // its apps.
  ASSERT_TRUE(model) << model.error().display();
  ASSERT_EQ(model->apps.size(), 1u);
  EXPECT_EQ(model->apps[0].providers.at(0).detail, "grok@xai.test");
  EXPECT_NE(model->apps[0].quota, TrayQuotaDisplay::none());
  // No xAI account to fall back on: no quota.
  model = gather({});
  ASSERT_TRUE(model) << model.error().display();
  // The quota for x1 is still cached. It disappears because the empty labels offer no default id
  // to look it up with.
  EXPECT_EQ(model->apps[0].quota, TrayQuotaDisplay::none());
}

}  // namespace
}  // namespace tallowby::services::tray
