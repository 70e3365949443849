// Claude Code end to end through the provider service with the real writer chain and a database
// file (the user's own settings kept, blanked entries swept, the current card surviving a
// reopen, a read-only folder changing nothing), and the sign-in switch of official cards bound
// to a managed account, with a fake account service: kept, undone, kept for a published
// journal, and completed at start-up.

#include "services/provider/claude_direct.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "live/engine.hpp"
#include "services/provider/claude_official.hpp"
#include "services/provider/service_fixture.hpp"
#include "tools/claude_code/tombstones.hpp"
#include "tools/claude_code/writers.hpp"
#include "json_text.hpp"

namespace tallowby::services::provider::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using tallowby::testing::eventually;

Provider claude_card(const std::string& id, std::string_view env) {
  Provider p;
  p.id = id;
  p.name = "Card " + id;
  p.settings_config = json::Value::object();
  p.settings_config["env"] = parse_json(env);
  return p;
}

// ---- the road -------------------------------------------------------------------------------

constexpr std::string_view kUserSettings = R"js({
  "permissions": {"allow": ["Bash(ls)"]},
  "env": {"MY_PROXY": "http://127.0.0.1:9"},
  "theme": "dark"
}
)js";

class ClaudeRoad : public ::testing::Test {
 protected:
  ClaudeRoad() {
    settings::testing::reset_settings_cell();
    fs::create_directories(claude_dir());
    std::ofstream(settings_file()) << kUserSettings;
    open();
  }
  ~ClaudeRoad() override {
    ctx_.reset();
    settings::testing::reset_settings_cell();
  }

  void open() {
    auto db = database::Database::init(
        {.file = home_.path() / "data" / "tallowby.db", .watch_connection = false});
    ASSERT_TRUE(db) << db.error().display();
    ctx_ = make_app_context(
        {.db = std::move(*db),
         .credentials = std::make_shared<platform::FakeCredentialStore>(),
         .settings = nullptr,
         .runtime = runtime_,
         .emit = [](std::string_view, std::optional<json::Value>) -> Status { return {}; },
         .tool_writers = {},
         .switch_locks = nullptr,
         .provider_hooks = nullptr});
    ctx_->tool_writers[AppType::Claude] =
        tools::claude_code::make_writers({.db = ctx_->db,
                                          .home = home_.path(),
                                          .app_dir = live::home_app_dir(),
                                          .settings = ctx_->settings},
                                         {.sweep_delay = 300ms});
  }
  void reopen() {
    ctx_.reset();
    settings::testing::reset_settings_cell();
    open();
  }

  fs::path claude_dir() const { return home_.path() / ".claude"; }
  fs::path settings_file() const { return claude_dir() / "settings.json"; }
  fs::path marker() const { return live::home_app_dir() / "claude-tombstones.json"; }
  json::Value live_settings() const { return parse_json(read_text(settings_file())); }
  std::string current() { return *current_provider(*ctx_, AppType::Claude); }
  std::optional<Provider> row_of(const std::string& id) {
    return *database::dao::fetch_provider_by_id(ctx_->db, id, AppType::Claude);
  }
  std::optional<json::Value> app_setting(std::string_view key) const {
    auto doc = parse_json(read_text(home_.path() / ".quillmark-tallowby" / "settings.json"));
    const json::Value* v = json::find_member(doc, key);
    return v != nullptr ? std::optional(*v) : std::nullopt;
  }
  std::vector<std::string> keys(const json::Value& object) const {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) {
      out.push_back(it.key());
    }
    return out;
  }

  // Cards "a" (endpoint, key, model) and "b" (endpoint and key), "a" switched to.
  void add_both_and_switch_to_a() {
    ASSERT_TRUE(add_provider(*ctx_, AppType::Claude,
                             claude_card("a", R"({"ANTHROPIC_BASE_URL": "https://a.test",
                                                  "ANTHROPIC_AUTH_TOKEN": "tok-a",
                                                  "ANTHROPIC_MODEL": "model-a"})")));
    ASSERT_TRUE(add_provider(*ctx_, AppType::Claude,
                             claude_card("b", R"({"ANTHROPIC_BASE_URL": "https://b.test",
                                                  "ANTHROPIC_AUTH_TOKEN": "tok-b"})")));
    auto switched = switch_provider(*ctx_, AppType::Claude, "a");
    ASSERT_TRUE(switched) << switched.error().display();
  }

  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  runtime::Runtime runtime_{2, 2};
  std::shared_ptr<AppContext> ctx_;
};

TEST_F(ClaudeRoad, SwitchesKeepTheUsersKeysAndSweepTheBlankedModel) {
  add_both_and_switch_to_a();
  json::Value live = live_settings();
  EXPECT_EQ(keys(live), (std::vector<std::string>{"permissions", "env", "theme"}));
  EXPECT_EQ(live["permissions"], parse_json(R"js({"allow": ["Bash(ls)"]})js"));
  EXPECT_EQ(live["env"]["MY_PROXY"], "http://127.0.0.1:9");
  EXPECT_EQ(keys(live["env"]).front(), "MY_PROXY");
  EXPECT_EQ(live["env"]["ANTHROPIC_BASE_URL"], "https://a.test");
  EXPECT_EQ(live["env"]["ANTHROPIC_AUTH_TOKEN"], "tok-a");
  EXPECT_EQ(live["env"]["ANTHROPIC_MODEL"], "model-a");
  EXPECT_EQ(current(), "a");
  EXPECT_EQ(app_setting("currentProviderClaude"), json::Value("a"));

  ASSERT_TRUE(switch_provider(*ctx_, AppType::Claude, "b"));
  live = live_settings();
  EXPECT_EQ(live["env"]["ANTHROPIC_MODEL"], "");
  EXPECT_EQ(live["env"]["ANTHROPIC_BASE_URL"], "https://b.test");
  EXPECT_TRUE(fs::exists(marker()));
  ASSERT_TRUE(eventually([&] { return !fs::exists(marker()); }));
  live = live_settings();
  EXPECT_FALSE(live["env"].contains("ANTHROPIC_MODEL"));
  EXPECT_EQ(live["env"]["ANTHROPIC_AUTH_TOKEN"], "tok-b");
  EXPECT_EQ(keys(live), (std::vector<std::string>{"permissions", "env", "theme"}));
  EXPECT_EQ(app_setting("currentProviderClaude"), json::Value("b"));

  reopen();
  EXPECT_EQ(current(), "b");
}

TEST_F(ClaudeRoad, ReadOnlyClaudeFolderFailsTheSwitchAndChangesNothing) {
  add_both_and_switch_to_a();
  const std::string before = read_text(settings_file());
  auto switched = [&] {
    core::fs::testing::ScopedWriteRefusalForTest read_only(claude_dir());
    return switch_provider(*ctx_, AppType::Claude, "b");
  }();
  EXPECT_FALSE(switched);
  EXPECT_EQ(read_text(settings_file()), before);
  EXPECT_EQ(current(), "a");
  EXPECT_EQ(app_setting("currentProviderClaude"), json::Value("a"));
}

TEST_F(ClaudeRoad, EditorSavesWriteTheEditsAndTheCurrentCardOnly) {
  add_both_and_switch_to_a();
  const auto edit = [](const char* base, const char* edited) {
    return std::vector<live::JsonEditChange>{{{"theme"}, json::Value(base), json::Value(edited)}};
  };
  // A card that is not current: only the editor's own edit reaches the file.
  json::Value expected = live_settings();
  ASSERT_TRUE(
      apply_claude_provider_edit(*ctx_, edit("dark", "light"), live::ConflictPolicy::Refuse, {}));
  expected["theme"] = "light";
  EXPECT_EQ(live_settings(), expected);
  EXPECT_FALSE(fs::exists(marker()));

  // The file changed under the editor: refused, nothing written.
  EXPECT_FALSE(
      apply_claude_provider_edit(*ctx_, edit("dark", "blue"), live::ConflictPolicy::Refuse, {}));
  EXPECT_EQ(live_settings(), expected);

  // The current card edited: its new values are applied with the edit, and it stays current.
  const Provider previous = *row_of("a");
  Provider edited = previous;
  edited.settings_config["env"]["ANTHROPIC_MODEL"] = "model-a2";
  ASSERT_TRUE(apply_claude_provider_edit(
      *ctx_, edit("light", "dark"), live::ConflictPolicy::Refuse,
      {.kind = ClaudeEditTarget::Kind::Apply, .card = &edited, .previous = &previous}));
  expected["theme"] = "dark";
  expected["env"]["ANTHROPIC_MODEL"] = "model-a2";
  EXPECT_EQ(live_settings(), expected);
  EXPECT_EQ(current(), "a");
}

// ---- sign-in switch ---------------------------------------------------------------------------

const std::string kAccount(32, 'a');
const std::string kPrevious(32, 'b');

// An account service that records what it was asked to do.
struct FakeAccounts {
  std::vector<std::string> calls;
  fs::path root;
  std::vector<std::string> present = {kAccount, kPrevious};
  ClaudeAccountSwitchAnswer::Kind answer = ClaudeAccountSwitchAnswer::Kind::Replaced;
  bool undo_fails = false;
  bool signed_in_to_target = true;
  std::optional<ClaudeAccountSnapshot> snapshot;
  bool recover_fails = false;

  fs::path dir_of(const std::string& id) const { return root / id; }
  ClaudeAccountService service() {
    ClaudeAccountService s;
    s.account_dir = [this](const Path&, const std::string& id) -> std::optional<Path> {
      if (std::ranges::find(present, id) == present.end()) {
        return std::nullopt;
      }
      return dir_of(id);
    };
    s.sync_shared_layer = [this](const Path&) { calls.push_back("sync"); };
    s.switch_account = [this](const Path&, const Path&, const std::string& id, const Path& dir,
                              bool refresh) -> Result<ClaudeAccountSwitchAnswer> {
      EXPECT_EQ(dir, dir_of(id));
      calls.push_back((refresh ? "refresh:" : "switch:") + id);
      return ClaudeAccountSwitchAnswer{answer, kPrevious, dir_of(kPrevious)};
    };
    auto undo = [this](std::string name) {
      return
          [this, name](const Path&, const Path&, const std::string& id, const Path& dir) -> Status {
            EXPECT_EQ(dir, dir_of(id));
            calls.push_back(name + ":" + id);
            if (undo_fails) {
              return fail(AppError::message("claude.snapshot.changed"));
            }
            return {};
          };
    };
    s.move_login_back = undo("move_back");
    s.switch_back = undo("switch_back");
    s.finish_pending_snapshot = [this](const Path&) { calls.push_back("close"); };
    s.load_snapshot = [this](const Path&) { return snapshot; };
    s.recover_unfinished_switch = [this](const Path&, const Path&) -> Status {
      calls.push_back("recover");
      if (recover_fails) {
        return fail(AppError::message("claude.snapshot.too_slow"));
      }
      snapshot->state = "done";
      return {};
    };
    s.is_current_account = [this](const std::string& id) {
      return signed_in_to_target && snapshot && id == snapshot->target_account;
    };
    return with_defaults(std::move(s));
  }
};

Provider official_card(const std::string& id, const std::string& account) {
  Provider p = claude_card(id, R"({})");
  p.category = "official";
  models::AuthBinding binding;
  binding.source = models::AuthBindingSource::ManagedAccount;
  binding.auth_provider = "claude_official";
  binding.account_id = account;
  ensure_provider_meta(p).auth_binding = binding;
  return p;
}

class ClaudeSignIn : public ServiceTest {
 protected:
  ClaudeSignIn() { accounts_.root = home() / "accounts"; }
  // The fake service in the context's slot (the sign-in steps read it at call time).
  void install() { *hooks().claude_accounts = accounts_.service(); }

  FakeAccounts accounts_;
};

TEST_F(ClaudeSignIn, AFailedWriteUndoesTheSwitchUnlessItsJournalWasPublished) {
  using Kind = ClaudeAccountSwitchAnswer::Kind;
  struct Case {
    const char* name;
    Provider card;
    Kind answer;
    tallowby::testing::FakeFailAt fault;
    bool undo_fails;
    std::vector<std::string> calls;
    bool folder_override = false;
  };
  const std::string to = "switch:" + kAccount;
  const Case cases[] = {
      {"kept after a good write",
       official_card("o", kAccount),
       Kind::Replaced,
       tallowby::testing::FakeFailAt::None,
       false,
       {"sync", to, "close"}},
      {"previous login back",
       official_card("o", kAccount),
       Kind::Replaced,
       tallowby::testing::FakeFailAt::BeforeStaging,
       false,
       {"sync", to, "switch_back:" + kPrevious, "close"}},
      {"empty sign-in back",
       official_card("o", kAccount),
       Kind::WasEmpty,
       tallowby::testing::FakeFailAt::BeforeStaging,
       false,
       {"sync", to, "move_back:" + kAccount, "close"}},
      {"published journal keeps it",
       official_card("o", kAccount),
       Kind::Replaced,
       tallowby::testing::FakeFailAt::AtPublish,
       false,
       {"sync", to, "close"}},
      {"undo failed: journal left for the start",
       official_card("o", kAccount),
       Kind::Replaced,
       tallowby::testing::FakeFailAt::BeforeStaging,
       true,
       {"sync", to, "switch_back:" + kPrevious}},
      {"account not on this computer",
       official_card("o", std::string(32, 'c')),
       Kind::Replaced,
       tallowby::testing::FakeFailAt::None,
       false,
       {"close"}},
      {"third-party card",
       claude_card("o", R"({})"),
       Kind::Replaced,
       tallowby::testing::FakeFailAt::None,
       false,
       {"close"}},
      {"configuration folder moved by the user",
       official_card("o", kAccount),
       Kind::Replaced,
       tallowby::testing::FakeFailAt::None,
       false,
       {"close"},
       true},
  };
  for (const auto& c : cases) {
    fresh();
    accounts_ = FakeAccounts{.root = home() / "accounts"};
    accounts_.answer = c.answer;
    accounts_.undo_fails = c.undo_fails;
    install();
    if (c.folder_override) {
      auto prefs = settings::settings_snapshot();
      prefs.claude_config_dir = (home() / "claude-elsewhere").string();
      ASSERT_TRUE(settings::update_settings(prefs));
    }
    auto& tool = switched(AppType::Claude);
    store(AppType::Claude, c.card);
    tool.fail_next(c.fault);
    (void)switch_provider(ctx(), AppType::Claude, "o");
    EXPECT_EQ(accounts_.calls, c.calls) << c.name;
    if (c.folder_override) {
      auto prefs = settings::settings_snapshot();
      prefs.claude_config_dir.reset();
      ASSERT_TRUE(settings::update_settings(prefs));
    }
  }
}

TEST_F(ClaudeSignIn, StartUpCompletesKeepsOrUndoesAnInterruptedSwitch) {
  struct Case {
    const char* name;
    std::optional<ClaudeAccountSnapshot> snapshot;
    bool card_bound_to_target;
    bool signed_in_to_target;
    bool recover_fails;
    std::vector<std::string> calls;
  };
  const ClaudeAccountSnapshot done{"done", kAccount, kPrevious};
  const Case cases[] = {
      {"no journal", std::nullopt, false, true, false, {}},
      {"card updated: only closed", done, true, true, false, {"close"}},
      {"card not updated: previous back",
       done,
       false,
       true,
       false,
       {"switch_back:" + kPrevious, "close"}},
      {"card not updated, no previous: emptied",
       ClaudeAccountSnapshot{"done", kAccount, {}},
       false,
       true,
       false,
       {"move_back:" + kAccount, "close"}},
      {"signed in elsewhere meanwhile", done, false, false, false, {"close"}},
      {"previous login gone",
       ClaudeAccountSnapshot{"done", kAccount, std::string(32, 'd')},
       false,
       true,
       false,
       {"close"}},
      {"parked: completed first",
       ClaudeAccountSnapshot{"parked", kAccount, kPrevious},
       true,
       true,
       false,
       {"recover", "close"}},
      {"recovery failed: journal stays",
       ClaudeAccountSnapshot{"parked", kAccount, kPrevious},
       true,
       true,
       true,
       {"recover"}},
  };
  for (const auto& c : cases) {
    fresh();
    accounts_ = FakeAccounts{.root = home() / "accounts"};
    accounts_.snapshot = c.snapshot;
    accounts_.signed_in_to_target = c.signed_in_to_target;
    accounts_.recover_fails = c.recover_fails;
    const Provider card =
        c.card_bound_to_target ? official_card("o", kAccount) : claude_card("o", R"({})");
    store(AppType::Claude, card);
    make_current(AppType::Claude, "o");
    finish_claude_official_switch_at_startup(accounts_.service(), ctx().db);
    EXPECT_EQ(accounts_.calls, c.calls) << c.name;
  }
}

TEST_F(ClaudeSignIn, AuthChangesRewriteOnlyAnOfficialCurrentCardAndReloginsOnlyTheAccountInUse) {
  using Calls = std::vector<std::string>;
  // Official or not, direct or routed through the proxy: only a direct official card is
  // rewritten (a routed Claude keeps its proxy settings; the account is used once it leaves).
  for (const auto& [official, routed] :
       {std::pair{true, false}, std::pair{false, false}, std::pair{true, true}}) {
    fresh();
    accounts_ = FakeAccounts{.root = home() / "accounts"};
    install();
    auto& tool = switched(AppType::Claude);
    store(AppType::Claude, official ? official_card("o", kAccount) : claude_card("o", R"({})"));
    make_current(AppType::Claude, "o");
    if (routed) {
      set_mode(AppType::Claude, "default");
    }
    ASSERT_TRUE(rewrite_live_after_auth_change(ctx()));
    const bool applied = official && !routed;
    const Calls expected = applied ? Calls{"sync", "switch:" + kAccount, "close"} : Calls{};
    EXPECT_EQ(accounts_.calls, expected) << official << routed;
    EXPECT_EQ(fs::exists(tool.config_file()), applied) << official << routed;
  }

  using Kind = ClaudeAccountSwitchAnswer::Kind;
  for (const Kind answer : {Kind::Replaced, Kind::Nothing}) {
    accounts_.calls.clear();
    accounts_.answer = answer;
    refresh_relogged_claude_login(accounts_.service(), kAccount, accounts_.dir_of(kAccount));
    const Calls expected = answer == Kind::Nothing ? Calls{"refresh:" + kAccount}
                                                   : Calls{"refresh:" + kAccount, "close"};
    EXPECT_EQ(accounts_.calls, expected);
  }
}

TEST_F(ClaudeSignIn, AStashedLoginCountsOnlyWhenItIsSignedInToThatAccount) {
  ClaudeAccountService s = accounts_.service();
  s.signed_in_account = [](const json::Value& config) -> std::optional<std::string> {
    const std::string* id = json::find_string(config, "account");
    return id != nullptr ? std::optional(*id) : std::nullopt;
  };
  const Path app = home() / "app";
  const Path stash = s.login_stash_dir(app, kPrevious);
  EXPECT_FALSE(find_claude_login_stash(s, app, kPrevious));
  fs::create_directories(stash);
  std::ofstream(stash / ".claude.json") << R"({"account": "someone else"})";
  EXPECT_FALSE(find_claude_login_stash(s, app, kPrevious));
  std::ofstream(stash / ".claude.json") << R"({"account": ")" + kPrevious + R"("})";
  EXPECT_EQ(find_claude_login_stash(s, app, kPrevious), stash);
}

}  // namespace
}  // namespace tallowby::services::provider::testing
