// The per-tool launches of a provider card and the steps `open_provider_terminal` strings
// around them.

#include "services/terminal/provider_terminals.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"

namespace tallowby::services::terminal {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A home with the settings store open over it and an in-memory database.
class ProviderTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_cell();
    store_.emplace(std::make_shared<platform::FakeCredentialStore>());
    db_ = *database::Database::open_in_memory();
    fs::create_directories(launch_root_);
  }
  void TearDown() override {
    store_.reset();
    settings::testing::reset_settings_cell();
  }
  MakeLaunchDir make_dir() {
    return [this]() -> Result<fs::path> {
      auto d = launch_root_ / ("launch-" + std::to_string(++made_));
      fs::create_directory(d);
      fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
      return d;
    };
  }
  static models::Provider card(std::string id, std::string name, json::Value settings) {
    models::Provider p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.settings_config = std::move(settings);
    return p;
  }

  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  std::optional<settings::SettingsStore> store_;
  std::optional<database::Database> db_;
  fs::path launch_root_ = home_.path() / "private";
  int made_ = 0;
};

TEST_F(ProviderTerminal, CodexTakesAtMostTwentyFourOverridesCatalogueIncluded) {
  auto overrides = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back("k" + std::to_string(i) + "=\"50% ^x\"");
    }
    return out;
  };
  struct Case {
    std::size_t overrides;
    bool catalogue;
    bool ok;
  };
  for (const Case c : {Case{24, false, true}, Case{23, true, true}, Case{25, false, false},
                       Case{24, true, false}}) {
    tools::codex::CodexTerminalPlan plan{
        .config_overrides = overrides(c.overrides),
        .environment = {{"TALLOWBY_CODEX_API_KEY", "sk-codex-1"}, {"CODEX_HOME", "/h/.codex"}}};
    if (c.catalogue) {
      plan.model_catalog = R"({"models":[]})";
    }
    const int before = made_;
    auto spec = codex_terminal_spec(plan, "Prov", make_dir());
    const std::string label = std::to_string(c.overrides) + (c.catalogue ? "+catalogue" : "");
    if (!c.ok) {
      ASSERT_FALSE(spec) << label;
      EXPECT_EQ(spec.error(), "「Prov」要覆盖的 Codex 配置项太多") << label;
      if (c.catalogue) {
        EXPECT_FALSE(fs::exists(launch_root_ / ("launch-" + std::to_string(made_)))) << label;
      }
      continue;
    }
    ASSERT_TRUE(spec) << label << ": " << spec.error();
    ASSERT_EQ(spec->args.size(), 48u) << label;
    EXPECT_EQ(spec->args[0], "-c");
    EXPECT_EQ(spec->args[1], "k0=\"50% ^x\"");  // argv carries what a shell line could not
    EXPECT_EQ(spec->program, "codex");
    EXPECT_EQ(spec->env.back(), (EnvEntry{"CODEX_HOME", std::string("/h/.codex")}));
    EXPECT_EQ(spec->banner,
              "Using this provider for Codex in this terminal only (config.toml is unchanged)");
    if (c.catalogue) {
      ASSERT_EQ(made_, before + 1);
      ASSERT_EQ(spec->temp_files.size(), 2u);
      const auto file = spec->temp_files[0];
      EXPECT_EQ(spec->args.back(), tools::codex::catalog_path_override(file.string()));
      EXPECT_EQ(mode_of(file), 0600u);
      EXPECT_EQ(mode_of(file.parent_path()), 0700u);
      remove_spec_temp_files(*spec);
      EXPECT_FALSE(fs::exists(file.parent_path()));
    } else {
      EXPECT_TRUE(spec->temp_files.empty());
    }
  }
  auto plain = codex_terminal_spec({}, "Prov", make_dir());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->args.empty());
  EXPECT_EQ(plain->banner, "Starting Codex with its current config");
}

TEST_F(ProviderTerminal, CodexKeyTravelsInTheEnvironmentAndTheCatalogueHoldsNoKey) {
  fs::create_directories(home_.path() / ".codex");
  std::ofstream(home_.path() / ".codex" / "config.toml") << "";
  tools::codex::TerminalContext context{*db_, home_.path() / ".quillmark-tallowby",
                                        home_.path() / ".codex"};
  context.provider_catalog = [](const models::Provider&, const std::string&,
                                mode::CodexRouteKind) -> Result<std::optional<json::Value>> {
    return *json::parse(R"({"models":[{"slug":"m","context_window":272000}]})");
  };
  auto p = card("p1", "Prov",
                json::Value{{"auth", {{"OPENAI_API_KEY", "sk-codex-secret-3"}}},
                            {"config",
                             "model = \"m\"\nmodel_provider = \"p\"\n[model_providers.p]\n"
                             "name = \"P\"\nbase_url = \"https://p/v1\"\n"}});
  auto spec = prepare_codex_terminal(context, p, make_dir());
  ASSERT_TRUE(spec) << spec.error();
  ASSERT_EQ(spec->temp_files.size(), 2u);
  EXPECT_EQ(spec->args.back(), tools::codex::catalog_path_override(spec->temp_files[0].string()));
  EXPECT_EQ(spec->env.front(),
            (EnvEntry{std::string(tools::codex::kTerminalKeyVariable), "sk-codex-secret-3"}));
  for (const auto& a : spec->args) {
    EXPECT_EQ(a.find("sk-codex-secret-3"), std::string::npos) << a;
  }
  for (const auto& e : fs::recursive_directory_iterator(launch_root_)) {
    if (e.is_regular_file()) {
      std::ifstream in(e.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text.find("sk-codex-secret-3"), std::string::npos) << e.path();
    }
  }
}

TEST_F(ProviderTerminal, GrokBuildOpensOnlyForTheCurrentCard) {
  const auto grok_dir = home_.path() / ".grok";
  auto mine = card("g1", "Mine", json::Value::object());
  ASSERT_TRUE(database::dao::save_provider(*db_, models::AppType::GrokBuild, mine));
  ASSERT_TRUE(database::dao::save_provider(*db_, models::AppType::GrokBuild,
                                           card("g2", "Other", json::Value::object())));
  const auto app_home = home_.path() / ".quillmark-tallowby";
  for (const char* current : {"", "g2"}) {
    if (*current != '\0') {
      ASSERT_TRUE(database::dao::set_current_provider_row(*db_, models::AppType::GrokBuild, current));
    }
    auto refused = prepare_grok_terminal(*db_, app_home, grok_dir, mine);
    ASSERT_FALSE(refused) << current;
    EXPECT_NE(refused.error().find("请先切换到「Mine」"), std::string::npos) << refused.error();
    EXPECT_FALSE(fs::exists(grok_dir));
  }
  ASSERT_TRUE(database::dao::set_current_provider_row(*db_, models::AppType::GrokBuild, "g1"));
  auto spec = prepare_grok_terminal(*db_, app_home, grok_dir, mine);
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->program, "grok");
  EXPECT_TRUE(spec->args.empty());
  EXPECT_EQ(spec->env, (std::vector<EnvEntry>{{"GROK_HOME", grok_dir.string()}}));
  EXPECT_EQ(spec->banner, "Starting Grok Build with its current config");
  EXPECT_EQ(spec->tool, "grok");
}

TEST_F(ProviderTerminal, AntigravityKeyedCardsGetTheirPrivateProfile) {
  const auto root = home_.path() / ".gemini";
  fs::create_directories(root / "config");
  const tools::antigravity::AgyTerminalDirs dirs{root, std::nullopt, home_.path() / "app"};

  auto keyed = card("k1", "Keyed", json::Value{{"env", {{"GEMINI_API_KEY", "agy-secret-1"}}}});
  auto spec = prepare_agy_terminal(keyed, dirs);
  ASSERT_TRUE(spec) << spec.error();
  const auto profile = tools::antigravity::agy_profile_dir(dirs.app_dir, "k1");
  EXPECT_EQ(spec->args, (std::vector<std::string>{"--gemini_dir=" + profile.string()}));
  EXPECT_EQ(spec->config_path, profile);
  EXPECT_EQ(spec->banner, "Using a private Antigravity profile for this provider:");
  EXPECT_EQ(spec->env.front(), (EnvEntry{"GEMINI_API_KEY", std::nullopt}));
  for (const auto& e : spec->env) {
    EXPECT_FALSE(e.value) << e.name;  // the key lives in the profile, never in the environment
  }

  auto official = card("o1", "Official",
                       json::Value{{"env", json::Value::object()},
                                   {"config", {{"model", {{"name", "gemini-x"}}}}}});
  official.category = "official";
  const tools::antigravity::AgyTerminalDirs configured{root, root, dirs.app_dir};
  auto plain = prepare_agy_terminal(official, configured);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->args,
            (std::vector<std::string>{"--gemini_dir=" + root.string(), "--model=gemini-x"}));
  EXPECT_FALSE(plain->config_path);
  EXPECT_EQ(plain->banner, "Starting Antigravity CLI with your signed-in account");
}

TEST_F(ProviderTerminal, CopilotRefusesControlCharactersInTheModelOnly) {
  const auto copilot = card("c1", "Cop", json::Value::object());
  const GitHubSignIn sign_in{"gho_token_1", "github.com"};
  auto with = [](CopilotTerminalConfig cfg) -> CopilotTerminalConfigFn {
    return [cfg](const models::Provider&) -> Result<CopilotTerminalConfig> { return cfg; };
  };
  struct Case {
    std::string model;
    bool ok;
  };
  for (const Case& c : {Case{"gpt-5\n", false}, Case{"a\tb", false}, Case{"m\x7f", false},
                        Case{"m\xc2\x85", false}, Case{"id/\"50%^\"", true}, Case{"é-model", true}}) {
    auto spec = prepare_copilot_terminal(
        copilot, sign_in, with({.model = c.model, .reasoning_effort = "high"}));
    if (!c.ok) {
      ASSERT_FALSE(spec) << c.model;
      EXPECT_EQ(spec.error(), "「Cop」的模型名里有换行等控制字符，不能用来启动");
      continue;
    }
    ASSERT_TRUE(spec) << c.model << ": " << spec.error();
    EXPECT_EQ(spec->args,
              (std::vector<std::string>{"--model=" + c.model, "--reasoning-effort=high"}));
    EXPECT_EQ(spec->env, (std::vector<EnvEntry>{{"COPILOT_GITHUB_TOKEN", "gho_token_1"},
                                                {"COPILOT_GH_HOST", "github.com"}}));
    EXPECT_EQ(spec->banner, "Starting GitHub Copilot CLI with your GitHub sign-in");
  }

  auto own = prepare_copilot_terminal(
      copilot, sign_in,
      with({.env = {{"COPILOT_PROVIDER_BASE_URL", std::nullopt}}, .own_model = true}));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->env, (std::vector<EnvEntry>{{"COPILOT_PROVIDER_BASE_URL", std::nullopt}}));
  EXPECT_TRUE(own->args.empty());
  EXPECT_EQ(own->banner, "Starting GitHub Copilot CLI with this provider's model");

  auto refused = prepare_copilot_terminal(
      copilot, std::nullopt, [](const models::Provider&) -> Result<CopilotTerminalConfig> {
        return fail(AppError::message("not added"));
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not added");
  auto unbuilt = prepare_copilot_terminal(copilot, std::nullopt, {});
  ASSERT_FALSE(unbuilt);
  EXPECT_NE(unbuilt.error().find("not available yet"), std::string::npos);
}

TEST(MaskedKeys, FailureOpensWithoutMasks) {
  auto kept = masked_keys_or_empty(MaskedLiveKeys{.env_keys = {"ANTHROPIC_AUTH_TOKEN"}});
  EXPECT_EQ(kept.env_keys, std::vector<std::string>{"ANTHROPIC_AUTH_TOKEN"});
  auto none = masked_keys_or_empty(fail(AppError::message("unreadable settings.json")));
  EXPECT_TRUE(none.env_keys.empty());
  EXPECT_TRUE(none.top_level.empty());
}

// The whole command body over a fake terminal that starts nothing: the order of the argv words
// and what a refusal leaves behind.
class OpenProviderTerminal : public ProviderTerminal {
 protected:
  ProviderTerminalDeps deps() {
    ProviderTerminalDeps d{
        .launcher = {.starter = fake_.starter(),
                     .preferred_terminal = [] { return std::optional<std::string>(); },
                     .host = [] { return platform::TerminalHost{}; },
                     .launcher_program = "/bin/true",
                     .socket_dir = [this]() -> Result<fs::path> { return launch_root_; }},
        .list_providers = [this](models::AppType app) -> Result<std::vector<models::Provider>> {
          lists_.push_back(app);
          return providers_;
        },
        .proxy_url = "http://127.0.0.1:7890",
        .codex = {*db_, home_.path() / ".quillmark-tallowby", home_.path() / ".codex"},
        .agy_dirs = {home_.path() / ".gemini", std::nullopt, home_.path() / "app"},
        .app_home = home_.path() / ".quillmark-tallowby",
        .grok_dir = home_.path() / ".grok",
        .make_dir = make_dir(),
    };
    return d;
  }
  platform::FakeTerminal fake_{.fail_with = "no display"};
  std::vector<models::Provider> providers_;
  std::vector<models::AppType> lists_;
};

TEST_F(OpenProviderTerminal, ChecksComeFirstAndRefusalsRemoveTheSettingsFile) {
  providers_ = {card("p1", "One", json::Value{{"env", {{"ANTHROPIC_AUTH_TOKEN", "sk-ant-9"}}}})};
  struct Case {
    ProviderTerminalRequest request;
    std::string error;
    bool listed;
  };
  const std::vector<Case> cases = {
      {{.provider_id = "p1", .cwd = "a\nb"}, "目录路径包含非法换行符", false},
      {{.provider_id = "p1", .extra_args = "'open"}, "附加参数里的引号没有配对", false},
      {{.provider_id = "nope"}, "提供商 nope 不存在", true},
  };
  for (const auto& c : cases) {
    lists_.clear();
    auto out = open_provider_terminal(deps(), c.request);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
    EXPECT_EQ(lists_.size(), c.listed ? 1u : 0u) << c.error;
  }
  EXPECT_EQ(made_, 0);

  // A launch that fails names the terminal and leaves no settings file with the key behind.
  auto failed = open_provider_terminal(
      deps(), {.provider_id = "p1", .skip_permissions = true, .extra_args = "--x \"a b\""});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("启动终端失败: ")) << failed.error();
  EXPECT_EQ(made_, 1);
  EXPECT_FALSE(fs::exists(launch_root_ / "launch-1"));
}

TEST_F(OpenProviderTerminal, BoundCardsWaitForTheirSignInHooks) {
  models::Provider agy = card("a1", "Agy", json::Value{{"env", json::Value::object()}});
  agy.category = "official";
  agy.meta.emplace();
  agy.meta->auth_binding = models::AuthBinding{.source = models::AuthBindingSource::ManagedAccount,
                                               .auth_provider = "agy_oauth",
                                               .account_id = "acc-1"};
  providers_ = {agy};
  auto refused = open_provider_terminal(deps(), {.app = models::AppType::Agy, .provider_id = "a1"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Antigravity account"), std::string::npos) << refused.error();

  auto d = deps();
  std::vector<std::string> switched;
  d.switch_agy_account = [&](const models::Provider& p) -> Status {
    switched.push_back(p.id);
    return fail(AppError::message("找不到这个 Antigravity 账号: acc-1"));
  };
  auto failed = open_provider_terminal(d, {.app = models::AppType::Agy, .provider_id = "a1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "找不到这个 Antigravity 账号: acc-1");
  EXPECT_EQ(switched, std::vector<std::string>{"a1"});
}

}  // namespace
}  // namespace tallowby::services::terminal
