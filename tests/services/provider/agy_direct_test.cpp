// Antigravity through the provider service with a fake account manager: the direct switch that
// moves the sign-in first and takes it back when config.json cannot be written, the routing
// mode that only moves the route, the editor save, and the cards bound to missing accounts.

#include "services/provider/agy_direct.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "eventually.hpp"
#include "services/accounts/agy_account_state.hpp"
#include "services/provider/service_fixture.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/writers.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::services::provider::testing {
namespace {

namespace fs = std::filesystem;

// Connects the provider service to the real Antigravity writers in a temporary home and to a fake
// account manager made of three callbacks. A switch can move three things: the sign-in (active_
// and switches_), config.json, and the pointer to the current card. The tests compare all three
// after successes and failures.
class AgyDirectTest : public ServiceTest {
 protected:
  AgyDirectTest() { bind(); }
  void bind() {
    ctx().tool_writers[AppType::Agy] =
        tools::antigravity::make_writers({.db = ctx().db,
                                          .home = home(),
                                          .app_dir = home() / core::kAppDirName,
                                          .settings = ctx().settings});
    // Must follow the assignment above, which replaces the whole entry and would drop this member.
    ctx().tool_writers[AppType::Agy].own_service = make_agy_service(ctx());
    auto accounts = std::make_shared<accounts::AgyAccountState>();
    // The callbacks read the fixture's members when they are called, so a test can change the held
    // account halfway through without binding again.
    accounts->list_accounts = [this]() -> Result<std::vector<std::string>> { return stored_; };
    accounts->active_account = [this]() -> Result<std::optional<std::string>> { return active_; };
    // Always succeeds and records each call. A rollback therefore shows up as a second entry, and
    // the list also gives the order of the switches.
    accounts->switch_account = [this](const std::string& id) -> Status {
      switches_.push_back(id);
      active_ = id;
      return {};
    };
    hooks().agy_accounts = accounts;
  }
  fs::path config_json() const {
    return tools::antigravity::agy_config_json_path(home() / ".gemini");
  }
  std::string config_text() const { return tallowby::testing::read_file(config_json()); }
  // A card with a key and an address but no account binding, so switching to it leaves the sign-in
  // alone.
  Provider gateway(const std::string& id, const std::string& key) {
    Provider p = card(id);
    p.settings_config = json::Value{
        {"env", {{"GEMINI_API_KEY", key}, {"GOOGLE_GEMINI_BASE_URL", "https://gw.example"}}}};
    return p;
  }
  // The opposite card: no gateway settings, but bound to a managed account that has to become the
  // active one.
  Provider official(const std::string& id, const std::string& account) {
    Provider p = card(id);
    p.category = "official";
    p.settings_config = json::Value{{"env", json::Value::object()}};
    models::ProviderMeta meta;
    meta.auth_binding = models::AuthBinding{.source = models::AuthBindingSource::ManagedAccount};
    meta.auth_binding->auth_provider = "agy_oauth";
    meta.auth_binding->account_id = account;
    p.meta = meta;
    return p;
  }
  Result<SwitchResult> do_switch(const std::string& id) {
    return switch_provider(ctx(), AppType::Agy, id);
  }

  // The accounts the fake manager knows. A card bound to any other id counts as bound to a missing
  // account.
  std::vector<std::string> stored_{"acc-1", "acc-2"};
  std::optional<std::string> active_ = "acc-1";
  // Every account switch in order, including those that take an earlier one back.
  std::vector<std::string> switches_;
};

TEST_F(AgyDirectTest, DirectSwitchMovesSignInFirstAndBackWhenTheWriteFails) {
  store(AppType::Agy, gateway("gw", "k1"));
  store(AppType::Agy, official("google", "acc-2"));
  ASSERT_TRUE(do_switch("gw"));
  EXPECT_NE(config_text().find("\"apiKey\": \"k1\""), std::string::npos);
  EXPECT_EQ(pointer(AppType::Agy), "gw");
  // The gateway card has no bound account, so only the file and the pointer have moved.
  EXPECT_TRUE(switches_.empty());

  // The official card's account is switched, and its write drops the previous gateway.
  ASSERT_TRUE(do_switch("google"));
  EXPECT_EQ(switches_, std::vector<std::string>{"acc-2"});
  EXPECT_EQ(config_text().find("gateway"), std::string::npos);
  EXPECT_EQ(pointer(AppType::Agy), "google");

  // A config.json that cannot be read fails the write: the sign-in goes back, the card stays.
  make_current(AppType::Agy, "gw");
  active_ = "acc-1";
  // Cleared together with the reset of the card and the account, so the list below shows only the
  // failed switch.
  switches_.clear();
  tallowby::testing::write_text(config_json(), "{broken");
  auto failed = do_switch("google");
  ASSERT_FALSE(failed);
  // First forward to the card's account, then back to the one held before. The order shows that
  // the sign-in moves ahead of the write, whose failure causes the second entry.
  EXPECT_EQ(switches_, (std::vector<std::string>{"acc-2", "acc-1"}));
  EXPECT_EQ(active_, "acc-1");
  EXPECT_EQ(pointer(AppType::Agy), "gw");
  // The unreadable file is left byte for byte as it was and not replaced by a new one.
  EXPECT_EQ(config_text(), "{broken");
}

TEST_F(AgyDirectTest, ABoundAccountAgyAlreadyHoldsIsStillSwitchedToAndNeverRolledBack) {
  store(AppType::Agy, gateway("gw", "k1"));
  store(AppType::Agy, official("google", "acc-2"));
  ASSERT_TRUE(do_switch("gw"));
  // The account held before the switch is now the same as the card's account, so there is no other
  // account to return to when the write fails.
  active_ = "acc-2";
  // The account service finishes an interrupted switch to the held account here.
  tallowby::testing::write_text(config_json(), "{broken");
  ASSERT_FALSE(do_switch("google"));
  // A single entry proves two things: the switch is requested even for the account already held,
  // and the failed write adds no call to undo it.
  EXPECT_EQ(switches_, std::vector<std::string>{"acc-2"});
  EXPECT_EQ(active_, "acc-2");
}

TEST_F(AgyDirectTest, BoundAccountMissingEndsTheSwitchBeforeAnyFile) {
  // "acc-9" is not among the stored accounts. The check comes first, so there is no account
  // switch, no config.json and no current card afterwards.
  store(AppType::Agy, official("google", "acc-9"));
  auto refused = do_switch("google");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "agy.account.bound_missing");
  EXPECT_NE(refused.error().display().find("Card google"), std::string::npos);
  EXPECT_TRUE(switches_.empty());
  EXPECT_FALSE(fs::exists(config_json()));
  EXPECT_EQ(pointer(AppType::Agy), std::nullopt);
}

TEST_F(AgyDirectTest, MinimalAccountStateKnowsNoAccount) {
  // Replaces the fake manager that bind() installed. The gateway card needs no account and still
  // works, while "acc-1", which the fake knew, now counts as missing.
  hooks().agy_accounts = accounts::make_minimal_agy_account_state();
  store(AppType::Agy, gateway("gw", "k1"));
  store(AppType::Agy, official("google", "acc-1"));
  EXPECT_TRUE(do_switch("gw"));
  EXPECT_EQ(do_switch("google").error().key, "agy.account.bound_missing");
}

TEST_F(AgyDirectTest, RoutingModeMovesOnlyTheRoute) {
  store(AppType::Agy, gateway("gw", "k1"));
  store(AppType::Agy, official("google", "acc-2"));
  set_mode(AppType::Agy, "old");
  std::vector<std::string> routed;
  // Stands in for the running router and notes which cards it is asked to route to.
  hooks().switch_route = [&](AppType,
                             const Provider& p) -> std::expected<RouteSwitchOutcome, std::string> {
    routed.push_back(p.id);
    return RouteSwitchOutcome{};
  };
  // An official card is refused in this mode before the route is touched, so the list of routed
  // cards holds only "gw" at the end.
  EXPECT_EQ(do_switch("google").error().key, "switch.official_blocked_by_proxy");
  auto moved = do_switch("gw");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->route.has_value());
  EXPECT_EQ(routed, std::vector<std::string>{"gw"});
  // Neither config.json nor the sign-in is part of a switch in this mode; the result carries a
  // route outcome instead.
  EXPECT_FALSE(fs::exists(config_json()));
  EXPECT_TRUE(switches_.empty());
}

TEST_F(AgyDirectTest, EditorSaveAppliesEditsAndPutsTheRowBackOnFailure) {
  store(AppType::Agy, gateway("gw", "k1"));
  ASSERT_TRUE(do_switch("gw"));
  // The file as the editor would show it when opened. It serves both as the starting point of the
  // save and as the base of the edited copy.
  const json::Value shown = *json::parse(config_text());
  // Another card: only the editor's edits reach config.json.
  Provider other = gateway("other", "k2");
  other.settings_config["liveConfig"] = shown;
  other.settings_config["liveConfig"]["theme"] = "dark";
  // The edits are the difference between this starting state and the card's liveConfig, here just
  // the added "theme".
  AgyEditorSave save{.starting_settings = json::Value{{"liveConfig", shown}}};
  ASSERT_TRUE(save_agy_provider_edit(ctx(), hooks().agy_accounts.get(), other, save));
  const json::Value after = *json::parse(config_text());
  EXPECT_EQ(after["theme"], "dark");
  // The file keeps the key of the current card "gw". The saved card is not current, so its own key
  // "k2" must not get in.
  EXPECT_EQ(after["gateway"]["apiKey"], "k1");
  // The editor's copy of the file travels inside the settings and has to be taken out before the
  // row is stored.
  EXPECT_FALSE(row(AppType::Agy, "other")->settings_config.contains("liveConfig"));

  // Bound to another account and current: the sign-in switches, the write fails, and both the
  // sign-in and the row go back.
  Provider edited = official("gw", "acc-2");
  // Breaks the file after the card has become current, so the save gets as far as the write and
  // fails there.
  tallowby::testing::write_text(config_json(), "{broken");
  ASSERT_FALSE(save_agy_provider_edit(ctx(), hooks().agy_accounts.get(), edited, std::nullopt));
  EXPECT_EQ(switches_, (std::vector<std::string>{"acc-2", "acc-1"}));
  // The edited card was "official". No category means that the earlier gateway row is back.
  EXPECT_EQ(row(AppType::Agy, "gw")->category, std::nullopt);

  Provider bad = gateway("x", "k");
  // The editor's copy has to be a JSON object, so a string is refused, and this happens even
  // without an account manager.
  bad.settings_config["liveConfig"] = "nope";
  EXPECT_EQ(save_agy_provider_edit(ctx(), nullptr, bad, AgyEditorSave{}).error().key,
            "provider.agy.editor.invalid_shape");
}

TEST_F(AgyDirectTest, ABoundCardSaveWaitsForARunningSync) {
  // Atomic because the saving thread sets it through the log capture while the test thread polls
  // it.
  std::atomic<bool> waiting = false;
  // The log line is the one sign from outside that the save has reached the lock and is waiting.
  log::set_capture([&](log::Level, std::string_view, std::string_view msg) {
    if (msg.find("waits for the sync run") != std::string_view::npos) {
      waiting = true;
    }
  });
  // The test takes the lock in place of a running sync. The save has to run on a thread of its
  // own, since this one must stay free to release the lock.
  auto held = ctx().sync_lock->try_lock();
  ASSERT_TRUE(held);
  auto save = std::async(std::launch::async, [this] {
    return save_agy_provider_edit(ctx(), hooks().agy_accounts.get(), official("google", "acc-2"),
                                  std::nullopt);
  });
  ASSERT_TRUE(tallowby::testing::eventually([&] { return waiting.load(); }));
  // While the save waits, the row must not be stored yet.
  EXPECT_FALSE(row(AppType::Agy, "google").has_value());
  held->unlock();
  EXPECT_TRUE(save.get());
  // The capture refers to the local flag, so it is removed before that flag goes out of scope.
  log::set_capture({});
  EXPECT_TRUE(row(AppType::Agy, "google").has_value());
  // The lock went back: the next sync run can take it.
  EXPECT_TRUE(ctx().sync_lock->try_lock());
  // An unbound card never waits for it.
  held = ctx().sync_lock->try_lock();
  // The test thread holds the lock itself during this call, so a save that waited for it would
  // hang here.
  EXPECT_TRUE(save_agy_provider_edit(ctx(), hooks().agy_accounts.get(), gateway("gw", "k"),
                                     std::nullopt));
}

TEST_F(AgyDirectTest, AddingTheFirstCardMakesItCurrent) {
  ASSERT_TRUE(add_provider(ctx(), AppType::Agy, gateway("gw", "k1")));
  EXPECT_EQ(pointer(AppType::Agy), "gw");
  EXPECT_NE(config_text().find("k1"), std::string::npos);
  // A current card already exists, so the second one is only stored: the pointer stays on "gw" and
  // "k2" does not reach the file.
  ASSERT_TRUE(add_provider(ctx(), AppType::Agy, gateway("gw2", "k2")));
  EXPECT_EQ(pointer(AppType::Agy), "gw");
  EXPECT_EQ(config_text().find("k2"), std::string::npos);
}

TEST_F(AgyDirectTest, LoginWithCardSwitchesTheBoundCard) {
  store(AppType::Agy, gateway("gw", "k1"));
  store(AppType::Agy, official("google", "acc-2"));
  ASSERT_TRUE(do_switch("gw"));
  // Starts from the account and finds the card bound to it, "google". The result has two layers:
  // success of the call, and true if the current card was changed.
  auto switched = switch_agy_login_with_card(ctx(), *hooks().agy_accounts, "acc-2");
  ASSERT_TRUE(switched);
  EXPECT_TRUE(*switched);
  EXPECT_EQ(pointer(AppType::Agy), "google");
  // Already on a card bound to the account: only the sign-in moves.
  auto again = switch_agy_login_with_card(ctx(), *hooks().agy_accounts, "acc-2");
  ASSERT_TRUE(again);
  // False is no failure: the current card was already bound to this account, so no card had to be
  // switched.
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace tallowby::services::provider::testing
