#include "tools/codex/direct_switch.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "live/engine.hpp"
#include "mode/live_state.hpp"
#include "models/provider.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/login_support.hpp"
#include "tools/codex/writers.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::tools::codex {
namespace {

namespace fs = std::filesystem;
using models::AppType;
using models::Provider;
using testing::api_key_login;
using testing::chatgpt_login;

constexpr std::int64_t kNow = 1'900'000'000;
constexpr const char* kUser1 = "sub:user-1|account:ws-1";
constexpr const char* kProxy = "http://127.0.0.1:15721/v1";

Provider card(std::string id, const char* settings, std::optional<std::string> category = {}) {
  Provider p;
  p.id = std::move(id);
  p.name = p.id;
  p.settings_config = *json::parse(settings);
  p.category = std::move(category);
  return p;
}

class CodexDirectSwitch : public tools::testing::ToolHomeTest {
 protected:
  void SetUp() override {
    ToolHomeTest::SetUp();
    for (const Provider& p : cards_) {
      ASSERT_TRUE(database::dao::save_provider(deps().db, AppType::Codex, p));
    }
  }
  const Provider* find(std::string_view id) const {
    for (const Provider& p : cards_) {
      if (p.id == id) {
        return &p;
      }
    }
    return nullptr;
  }
  CodexSwitchEnv env(const fs::path& dir, bool preserve) const {
    return CodexSwitchEnv{.db = deps().db,
                          .app_dir = dir / "app",
                          .codex_dir = dir / "codex",
                          .settings = {.preserve_official_auth = preserve},
                          .now_seconds = [] { return kNow; },
                          .after_write = {}};
  }
  // Resolve, plan and apply, as the writer and the mode controller do.
  Status run(const CodexSwitchEnv& e, std::string_view op, const char* previous, const char* target,
             bool takeover) {
    CodexSwitchTarget t{.card = find(target)};
    if (takeover) {
      t.proxy_url = kProxy;
    }
    auto resolution = resolve_codex_switch_login({}, find(previous), t);
    if (!resolution) {
      return fail(resolution.error());
    }
    auto plan = build_codex_direct_config(e.db, find(previous), t, *resolution, e.settings);
    if (!plan) {
      return fail(plan.error());
    }
    return switch_codex_official_login(e, op, *plan, *resolution,
                                       mode::new_live_write_context(target));
  }

  std::vector<Provider> cards_ = {
      card("codex-official", R"({"auth":{},"config":""})", "official"),
      card("third", R"({"auth":{"OPENAI_API_KEY":"sk-third"},
                        "config":"openai_base_url = \"https://third.example/v1\"\nmodel = \"m3\"\n"})"),
      card("fourth", R"({"auth":{"OPENAI_API_KEY":"sk-fourth"},
                         "config":"model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://fourth.example/v1\"\n"})"),
  };
};

std::optional<json::Value> read_json(const fs::path& p) {
  auto text = live::read_live_text(p);
  if (!text || !*text) {
    return std::nullopt;
  }
  auto v = json::parse(**text);
  return v ? std::optional(*v) : std::nullopt;
}

std::string stash_text(const json::Value& login, std::optional<std::uint32_t> version = 1) {
  json::Value v{{"logins", {{kUser1, login}}}, {"last", kUser1}};
  if (version) {
    v["version"] = *version;
  }
  return json::dump_pretty(v);
}

TEST_F(CodexDirectSwitch, LoginStashTable) {
  const json::Value user1 = chatgpt_login("user-1", "ws-1", kNow + 3600);
  const json::Value expired = chatgpt_login("user-1", "ws-1", kNow - 1);
  const json::Value bedrock{{"bedrock_api_key", "bk-1"}};
  const json::Value user_key = api_key_login("sk-user");
  const std::string user_key_name = "api-key:" + *live::live_file_digest(std::string("sk-user"));

  struct Case {
    std::string name = {};
    std::optional<json::Value> auth = {};
    std::optional<std::string> stash = {};
    bool preserve = false;
    std::string op = "switch";
    const char* previous = "codex-official";
    const char* target = "third";
    bool takeover = false;
    // Expectations: auth.json afterwards, the stash's keys, `last` and version; or the error.
    std::optional<json::Value> auth_after = {};
    std::vector<std::string> keys = {};
    std::optional<std::string> last = {};
    std::uint32_t version = 1;
    std::string error_key = {};
    bool stash_untouched = false;
  };
  const std::vector<Case> cases = {
      {.name = "official to key card stashes the sign-in",
       .auth = user1,
       .keys = {kUser1},
       .last = kUser1},
      {.name = "preservation keeps auth.json and stashes nothing",
       .auth = user1,
       .preserve = true,
       .auth_after = user1},
      {.name = "back to the official card restores the stashed login",
       .stash = stash_text(user1),
       .previous = "third",
       .target = "codex-official",
       .auth_after = user1},
      {.name = "applying the official card again brings back the last login",
       .stash = stash_text(user1),
       .op = "apply",
       .previous = "codex-official",
       .target = "codex-official",
       .auth_after = user1},
      {.name = "a row's own API key is deleted, never stashed",
       .auth = api_key_login("sk-third"),
       .previous = "third",
       .target = "fourth"},
      {.name = "a bedrock key is stashed as unknown",
       .auth = bedrock,
       .previous = "third",
       .target = "fourth",
       .keys = {"unknown"},
       .last = "unknown"},
      {.name = "a user's API key is stashed under its digest",
       .auth = user_key,
       .previous = "third",
       .target = "fourth",
       .keys = {user_key_name},
       .last = user_key_name},
      {.name = "attach restores the last login",
       .stash = stash_text(user1),
       .op = "attach",
       .previous = "third",
       .takeover = true,
       .auth_after = user1},
      {.name = "attach keeps a login whose access token expired",
       .stash = stash_text(expired),
       .op = "attach",
       .previous = "third",
       .takeover = true,
       .stash_untouched = true},
      {.name = "an empty stash object is upgraded to version 1",
       .stash = "{}",
       .previous = "third",
       .target = "fourth"},
      {.name = "version 2 stays version 2",
       .auth = user1,
       .stash = R"({"logins":{},"version":2})",
       .keys = {kUser1},
       .last = kUser1,
       .version = 2},
      {.name = "an unparsable stash lets an unchanged switch through",
       .stash = "{broken",
       .previous = "third",
       .target = "fourth",
       .stash_untouched = true},
      {.name = "an unparsable stash blocks a switch that would change it",
       .auth = user1,
       .stash = "{broken",
       .auth_after = user1,
       .error_key = "codex.login_stash_unreadable",
       .stash_untouched = true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home() / fmt::format("case-{}", n++);
    const CodexSwitchEnv e = env(dir, c.preserve);
    const fs::path auth_path = codex_auth_path(e.codex_dir);
    const fs::path stash_path = codex_login_stash_path(e.app_dir);
    if (c.auth) {
      write(auth_path, json::dump_pretty(*c.auth));
    }
    if (c.stash) {
      write(stash_path, *c.stash);
    }
    Status st = run(e, c.op, c.previous, c.target, c.takeover);
    if (!c.error_key.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().key, c.error_key);
      EXPECT_FALSE(fs::exists(codex_config_path(e.codex_dir)));
    } else {
      ASSERT_TRUE(st) << st.error().display();
    }
    auto after = read_json(auth_path);
    EXPECT_EQ(after.has_value(), c.auth_after.has_value());
    if (after && c.auth_after) {
      EXPECT_TRUE(json::equal(*after, *c.auth_after)) << json::dump_compact(*after);
    }
    if (c.auth_after && after) {
      EXPECT_EQ(fs::status(auth_path).permissions() & fs::perms::all,
                c.auth ? fs::status(auth_path).permissions() & fs::perms::all
                       : fs::perms::owner_read | fs::perms::owner_write);
    }
    if (c.stash_untouched) {
      EXPECT_EQ(read(stash_path), *c.stash);
      continue;
    }
    auto stash = read_json(stash_path);
    ASSERT_TRUE(stash);
    std::vector<std::string> keys = {};
    for (const auto& [key, _] : (*stash)["logins"].items()) {
      keys.push_back(key);
      EXPECT_EQ(key.find("sk-"), std::string::npos);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(
        stash->contains("last") ? std::optional((*stash)["last"].get<std::string>()) : std::nullopt,
        c.last);
    EXPECT_EQ((*stash)["version"], c.version);
    EXPECT_EQ(fs::status(stash_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(CodexDirectSwitch, ForeignLoginStaysWhenTheCardsLoginIsNotStashed) {
  Provider other = card("official-2", "{}", "official");
  other.settings_config = json::Value{{"auth", chatgpt_login("user-2", "ws-2")}, {"config", ""}};
  ASSERT_TRUE(database::dao::save_provider(deps().db, AppType::Codex, other));
  cards_.push_back(other);
  const CodexSwitchEnv e = env(home() / "x", false);
  const std::string mine = json::dump_pretty(chatgpt_login("user-1", "ws-1"));
  write(codex_auth_path(e.codex_dir), mine);
  write(codex_login_stash_path(e.app_dir), R"({"logins":{},"version":1})");
  ASSERT_TRUE(run(e, "switch", "third", "official-2", false));
  EXPECT_EQ(read(codex_auth_path(e.codex_dir)), mine);
}

// An auth.json that cannot be read blocks nothing, but it and the stash stay as they are.
TEST_F(CodexDirectSwitch, UnreadableAuthLeavesTheLoginFilesAlone) {
  const CodexSwitchEnv e = env(home() / "x", false);
  fs::create_directories(codex_auth_path(e.codex_dir));  // a folder cannot be read as a file
  const std::string stash = stash_text(chatgpt_login("user-1", "ws-1"));
  write(codex_login_stash_path(e.app_dir), stash);
  ASSERT_TRUE(run(e, "switch", "third", "codex-official", false));
  EXPECT_TRUE(fs::is_directory(codex_auth_path(e.codex_dir)));
  EXPECT_EQ(read(codex_login_stash_path(e.app_dir)), stash);
  EXPECT_EQ(settings::current_provider_setting(AppType::Codex), "codex-official");
}

// A login made with the Codex CLI after the decision read auth.json is never replaced.
TEST_F(CodexDirectSwitch, LoginMadeInTheCliMeanwhileIsRefused) {
  CodexSwitchEnv e = env(home() / "x", false);
  const fs::path auth_path = codex_auth_path(e.codex_dir);
  write(auth_path, json::dump_pretty(chatgpt_login("user-1", "ws-1")));
  write(codex_config_path(e.codex_dir), "model = \"old\"\n");
  const std::string cli_login = json::dump_pretty(chatgpt_login("user-9", "ws-9"));
  e.now_seconds = [&] {
    write(auth_path, cli_login);
    return kNow;
  };
  Status st = run(e, "switch", "codex-official", "third", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(read(auth_path), cli_login);
  EXPECT_EQ(read(codex_config_path(e.codex_dir)), "model = \"old\"\n");
  EXPECT_FALSE(fs::exists(codex_login_stash_path(e.app_dir)));
  EXPECT_EQ(settings::current_provider_setting(AppType::Codex), std::nullopt);
}

// The login files and config.toml are written owner-only whatever mode they had; the stack's
// model catalogue keeps the ordinary mode.
TEST_F(CodexDirectSwitch, FilesOtherThanTheCatalogueAreWrittenOwnerOnly) {
  const CodexSwitchEnv e = env(home() / "x", false);
  const fs::path config = codex_config_path(e.codex_dir);
  write(config, "model = \"old\"\n");
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  write(codex_auth_path(e.codex_dir), json::dump_pretty(chatgpt_login("user-1", "ws-1")));
  ASSERT_TRUE(run(e, "switch", "codex-official", "fourth", false));
  constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, kOwnerOnly);
  EXPECT_EQ(fs::status(codex_login_stash_path(e.app_dir)).permissions() & fs::perms::all,
            kOwnerOnly);

  // A takeover with a stack member publishes the catalogue beside it.
  CodexSwitchTarget t{
      .card = find("fourth"), .proxy_url = kProxy, .stack_members = {find("third")}};
  auto plan = build_codex_direct_config(e.db, find("fourth"), t, {}, e.settings);
  ASSERT_TRUE(plan && plan->model_catalog);
  ASSERT_TRUE(switch_codex_official_login(e, "attach", *plan, {}, {}));
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, kOwnerOnly);
  const fs::path catalog = codex_catalog_path(e.codex_dir);
  ASSERT_TRUE(fs::exists(catalog));
  EXPECT_NE(fs::status(catalog).permissions() & fs::perms::all, kOwnerOnly);
}

// The official-model operations may stand in for the live auth.json value: the decision works on
// it (here it is stashed as the login leaving auth.json), while the file's bytes still guard the
// write.
TEST_F(CodexDirectSwitch, ReplacementAuthValueIsWhatTheDecisionReads) {
  CodexSwitchEnv e = env(home() / "x", false);
  e.replacement_auth = [] { return std::optional(chatgpt_login("user-1", "ws-1")); };
  ASSERT_TRUE(run(e, "switch", "codex-official", "third", false));
  auto stash = read_json(codex_login_stash_path(e.app_dir));
  ASSERT_TRUE(stash);
  EXPECT_TRUE((*stash)["logins"].contains(kUser1)) << json::dump_compact(*stash);
  EXPECT_FALSE(fs::exists(codex_auth_path(e.codex_dir)));

  // Supplying none leaves the file's own value: nothing to stash.
  CodexSwitchEnv plain = env(home() / "y", false);
  plain.replacement_auth = [] { return std::optional<json::Value>(); };
  ASSERT_TRUE(run(plain, "switch", "codex-official", "third", false));
  stash = read_json(codex_login_stash_path(plain.app_dir));
  ASSERT_TRUE(stash);
  EXPECT_TRUE((*stash)["logins"].empty());
}

TEST_F(CodexDirectSwitch, WriterSwitchProjectsTheCardAndPublishes) {
  const fs::path codex = home() / ".codex";
  write(codex / "config.toml", "# mine\napproval_policy = \"never\"\nmodel = \"old\"\n");
  write(codex / "auth.json", json::dump_pretty(chatgpt_login("user-1", "ws-1")));
  const ToolWriters w = make_writers(deps());
  const Provider* third = find("third");
  ASSERT_TRUE(w.build_live({.purpose = LivePurpose::Switch, .provider = third, .context = {}}));
  Status st = w.switch_live({.purpose = LivePurpose::Switch,
                             .previous = find("codex-official"),
                             .provider = third,
                             .context = mode::new_live_write_context("third")});
  ASSERT_TRUE(st) << st.error().display();
  const std::string config = read(codex / "config.toml");
  EXPECT_NE(config.find("# mine\napproval_policy = \"never\""), std::string::npos);
  EXPECT_NE(config.find("model = \"m3\""), std::string::npos);
  EXPECT_NE(config.find("experimental_bearer_token = \"sk-third\""), std::string::npos);
  EXPECT_FALSE(fs::exists(codex / "auth.json"));
  EXPECT_EQ(settings::current_provider_setting(AppType::Codex), "third");
  EXPECT_TRUE(fs::exists(deps().app_dir / "codex-catalog-history.json"));

  // A card bound to a ChatGPT account this computer does not have fails as the manager does.
  Provider bound = card("bound", R"({"auth":{},"config":""})", "official");
  bound.meta.emplace().auth_binding =
      models::AuthBinding{.source = models::AuthBindingSource::ManagedAccount,
                          .auth_provider = "codex_oauth",
                          .account_id = "acct-1"};
  Status refused = w.switch_live({.purpose = LivePurpose::Switch,
                                  .previous = third,
                                  .provider = &bound,
                                  .context = mode::new_live_write_context("bound")});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("acct-1"), std::string::npos);
}

}  // namespace
}  // namespace tallowby::tools::codex

namespace tallowby::tools::codex {
namespace {

class CodexDirectPlanTest : public tools::testing::ToolHomeTest {
 protected:
  void store(const Provider& p) {
    ASSERT_TRUE(database::dao::save_provider(deps().db, AppType::Codex, p));
  }
  Result<CodexDirectPlan> takeover(const Provider& lead, std::vector<const Provider*> members,
                                   const CodexLoginResolution& resolution,
                                   const CodexSwitchSettings& settings) {
    CodexSwitchTarget t{.card = &lead, .proxy_url = kProxy, .stack_members = std::move(members)};
    return build_codex_direct_config(deps().db, nullptr, t, resolution, settings);
  }
};

TEST_F(CodexDirectPlanTest, RowsContributeKeysAndLogins) {
  store(card("third", R"({"auth":{"OPENAI_API_KEY":"sk-third"},
                          "config":"openai_base_url = \"https://third.example/v1\"\n"})"));
  store(card("fourth", R"({"auth":{"OPENAI_API_KEY":"sk-fourth"},
                           "config":"model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://f.example\"\n"})"));
  Provider unbound = card("official-2", "{}", "official");
  unbound.settings_config = json::Value{{"auth", chatgpt_login("user-2", "ws-2")}, {"config", ""}};
  store(unbound);
  Provider bound = unbound;
  bound.id = "bound";
  bound.settings_config["auth"] = chatgpt_login("user-3", "ws-3");
  bound.meta.emplace().auth_binding =
      models::AuthBinding{.source = models::AuthBindingSource::ManagedAccount,
                          .auth_provider = "codex_oauth",
                          .account_id = "acct-3"};
  store(bound);
  const Provider target = card("t", R"({"auth":{},"config":"model = \"m\"\n"})");
  auto plan = build_codex_direct_config(deps().db, nullptr, {.card = &target}, {}, {});
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->provider_api_keys, (std::vector<std::string>{"sk-third"}));
  ASSERT_EQ(plan->provider_logins.size(), 1u);
  EXPECT_EQ(codex_auth_identity(plan->provider_logins[0]), "sub:user-2");
  EXPECT_EQ(plan->auth_plan.kind, CodexAuthPlan::Kind::Clear);
}

// A row that cannot be read gives nothing to the plan and is named in a warning under the
// collection's label.
TEST_F(CodexDirectPlanTest, UnreadableRowIsSkippedWithTheCollectionsLabel) {
  store(card("third", R"({"auth":{"OPENAI_API_KEY":"sk-third"},
                          "config":"openai_base_url = \"https://third.example/v1\"\n"})"));
  {
    auto conn = deps().db.lock_conn();
    ASSERT_TRUE(conn) << conn.error().display();
    ASSERT_TRUE((*conn)->execute(
        "INSERT INTO providers (id, app_type, name, settings_config, meta, sort_index, "
        "created_at, category, notes, is_current, in_failover_queue) VALUES ('broken', 'codex', "
        "'Broken', '{', '{}', 0, 0, NULL, NULL, 0, 0)"));
  }
  std::mutex mu;
  std::vector<std::string> warnings;
  log::set_capture([&](log::Level level, std::string_view, std::string_view msg) {
    if (level == log::Level::Warn) {
      std::lock_guard lock(mu);
      warnings.emplace_back(msg);
    }
  });
  const Provider target = card("t", R"({"auth":{},"config":"model = \"m\"\n"})");
  auto plan = build_codex_direct_config(deps().db, nullptr, {.card = &target}, {}, {});
  log::set_capture({});
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->provider_api_keys, (std::vector<std::string>{"sk-third"}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Codex 写入前收集各行的凭据: 跳过读不出来的 broken: "))
      << warnings[0];
}

// The stack catalogue of a takeover follows the text-only list the writers were given: a member
// model on it is offered for text alone, any other takes images.
TEST_F(CodexDirectPlanTest, StackCatalogueFollowsTheWritersTextOnlyList) {
  const Provider lead = card("lead", R"({"auth":{"OPENAI_API_KEY":"sk-l"},
      "config":"model = \"a\"\nmodel_provider = \"l\"\n[model_providers.l]\nbase_url = \"https://l.example/v1\"\n"})");
  const Provider member = card("member", R"({"auth":{"OPENAI_API_KEY":"sk-m"},
      "config":"model = \"deepseek-chat\"\nmodel_provider = \"m\"\n[model_providers.m]\nbase_url = \"https://m.example/v1\"\n"})");
  WriterDeps with_list = deps();
  with_list.is_text_only_model = [](std::string_view m) { return m == "deepseek-chat"; };
  for (const bool listed : {false, true}) {
    const CodexSwitchSettings settings = codex_switch_env(listed ? with_list : deps()).settings;
    auto plan = takeover(lead, {&member}, {}, settings);
    ASSERT_TRUE(plan && plan->model_catalog) << listed;
    auto doc = json::parse(*plan->model_catalog);
    ASSERT_TRUE(doc);
    std::map<std::string, std::string> modalities;
    for (const json::Value& m : (*doc)["models"]) {
      modalities[m["slug"].get<std::string>()] = json::dump_compact(m["input_modalities"]);
    }
    for (const auto& [slug, list] : modalities) {
      const bool text_only = listed && slug.ends_with("deepseek-chat");
      EXPECT_EQ(list, text_only ? R"(["text"])" : R"(["text","image"])") << slug << " " << listed;
    }
    EXPECT_EQ(modalities.size(), 2u);
  }
}

TEST_F(CodexDirectPlanTest, StackCatalogueAndContract) {
  const Provider member = card("member", R"({"auth":{"OPENAI_API_KEY":"sk-m"},
      "config":"model_provider = \"m\"\nmodel = \"mm\"\n[model_providers.m]\nbase_url = \"https://m.example/v1\"\n"})");
  const Provider own = card("own", R"({"auth":{"OPENAI_API_KEY":"sk-o"},
      "config":"model = \"z\"\nmodel_catalog_json = \"/x/own.json\"\nmodel_provider = \"o\"\n[model_providers.o]\nbase_url = \"https://o.example/v1\"\n"})");
  auto own_plan = takeover(own, {&member}, {}, {});
  ASSERT_TRUE(own_plan) << own_plan.error().display();
  EXPECT_EQ(own_plan->model_catalog, std::nullopt);

  json::Value off = json::Value{{"slug", "gpt-x"},
                                {"supports_reasoning_summaries", true},
                                {"supports_parallel_tool_calls", true},
                                {"base_instructions", "b"},
                                {"visibility", "list"},
                                {"multi_agent_version", "disabled"}};
  json::Value on = off;
  on["slug"] = "gpt-y";
  on.erase("multi_agent_version");
  on["supported_reasoning_levels"] = json::Value::array({json::Value{{"effort", "high"}}});
  CodexLoginResolution resolution;
  resolution.official_models = {CodexOfficialModelsForLogin::Kind::Available, {off, on}, "id"};
  const Provider lead = card("codex-official", R"({"auth":{},"config":""})", "official");
  auto agents_of = [&](const char* sub) {
    auto plan = takeover(lead, {&member}, resolution,
                         {.stack_classic_tools = false,
                          .stack_subagent_model = std::string(sub),
                          .stack_subagent_reasoning_effort = std::string("high")});
    EXPECT_TRUE(plan && plan->model_catalog);
    return plan ? plan->contract_parts["nested"] : json::Value();
  };
  EXPECT_EQ(agents_of("gpt-x"), json::Value::array());
  EXPECT_EQ(json::dump_compact(agents_of("gpt-y")),
            R"([["agents.default_subagent_model","gpt-y"],)"
            R"(["agents.default_subagent_reasoning_effort","high"]])");

  // Two builds of the same card give the same digest; the pairs are sorted.
  const Provider keyed = card("k", R"({"auth":{"OPENAI_API_KEY":"sk-k"},
      "config":"web_search = \"live\"\nmodel_reasoning_effort = \"high\"\nmodel = \"a\"\nmodel_provider = \"k\"\n[model_providers.k]\nbase_url = \"https://k.example/v1\"\n"})");
  auto a = takeover(keyed, {}, {}, {});
  auto b = takeover(keyed, {}, {}, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->contract_digest, b->contract_digest);
  EXPECT_EQ(json::dump_compact(a->contract_parts["top"]),
            R"([["model","a"],["model_reasoning_effort","high"]])");
  EXPECT_EQ(a->contract_parts["selector"], "custom");
  EXPECT_EQ(a->auth_plan.kind, CodexAuthPlan::Kind::RestoreLast);
}

TEST_F(CodexDirectPlanTest, StackMembershipChecks) {
  const Provider broken = card("b", R"({"auth":{},"config":"model_provider = \"x\"\n"})");
  auto refused = check_codex_card_for_stack(broken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with(
      "「b」的配置有问题，不能加入聚合 (The configuration of \"b\" is invalid, so it cannot join "
      "the aggregation): "));
  const Provider own = card("o", R"({"auth":{"OPENAI_API_KEY":"k"},
      "config":"model_catalog_json = \"/x/own.json\"\nopenai_base_url = \"https://o.example\"\n"})");
  EXPECT_TRUE(check_codex_card_for_stack(own));
  EXPECT_TRUE(codex_card_has_model_catalog(own));
  EXPECT_FALSE(codex_card_has_model_catalog(broken));
  EXPECT_EQ(codex_proxy_openai_base_url("http://127.0.0.1:15721"), "http://127.0.0.1:15721/v1");
}

TEST_F(CodexDirectPlanTest, UrlPointsAtTheConfiguredProxy) {
  struct Case {
    const char* url;
    bool expected;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(codex_url_points_at_proxy(deps().db, c.url), c.expected) << c.url;
    }
  };
  check({{"http://127.0.0.1:15721/v1", true},
         {" http://127.0.0.1:15721/v1/ ", true},
         {"http://127.0.0.1:15721", false},
         {"http://127.0.0.1:15722/v1", false},
         {"http://localhost:15721/v1", false},
         {"https://api.example.com/v1", false},
         {"", false}});
  // A proxy listening on every address is reached through the loopback; IPv6 in brackets.
  auto config = database::dao::load_global_proxy_config_blocking(deps().db);
  ASSERT_TRUE(config);
  config->listen_address = "0.0.0.0";
  config->listen_port = 9000;
  ASSERT_TRUE(database::dao::save_global_proxy_config_blocking(deps().db, *config));
  check({{"http://127.0.0.1:9000/v1", true}, {"http://127.0.0.1:15721/v1", false}});
  config->listen_address = "::1";
  ASSERT_TRUE(database::dao::save_global_proxy_config_blocking(deps().db, *config));
  check({{"http://[::1]:9000/v1", true}, {"http://::1:9000/v1", false}});
}

TEST_F(CodexDirectPlanTest, StackMemberModelsForTheSubagentChoice) {
  Provider vendor = card("v1", R"({"auth":{"OPENAI_API_KEY":"sk-v"},
      "modelCatalog":{"models":[{"model":"m1","displayName":"Model One",
          "reasoningLevels":["low","high"],"defaultReasoningLevel":"high"},{"model":"m2"}]},
      "config":"model_provider = \"v\"\nmodel = \"m1\"\n[model_providers.v]\nbase_url = \"https://v.example/v1\"\n"})");
  vendor.name = "Vendor";
  Provider broken = card("b", R"({"auth":{},"config":"model_provider = \"x\"\n"})");
  Provider small = card("s", R"({"auth":{"OPENAI_API_KEY":"sk-s"},
      "config":"openai_base_url = \"https://s.example/v1\"\nmodel = \"small\"\n"})");
  small.name = "Small";
  std::map<std::string, std::string> keys = {{"kept", "s"}};
  // Models without levels of their own take the catalogue template's.
  const auto models = codex_stack_member_models({&vendor, &broken, &small}, keys);
  std::vector<std::string> shown;
  for (const auto& m : models) {
    shown.push_back(json::dump_compact(codex_stack_member_model_json(m)));
  }
  EXPECT_EQ(
      shown,
      (std::vector<std::string>{
          R"({"id":"tallowby-vendor/m1","providerId":"v1","displayName":"Model One（Vendor）","efforts":["low","high"],"defaultEffort":"high"})",
          R"({"id":"tallowby-vendor/m2","providerId":"v1","displayName":"m2（Vendor）","efforts":["low","medium","high","xhigh"],"defaultEffort":"medium"})",
          R"({"id":"tallowby-kept/small","providerId":"s","displayName":"small（Small）","efforts":["low","medium","high","xhigh"],"defaultEffort":"medium"})"}));
  // The new member's route name was registered; the broken card got none.
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"kept", "s"}, {"vendor", "v1"}}));
}

TEST_F(CodexDirectPlanTest, StackCatalogueAdoptionOfACardsConfig) {
  struct Case {
    const char* settings;
    std::optional<std::string> config;  // the adopted config text; none: no settings
  };
  const std::vector<Case> cases = {
      {R"({"auth":{},"config":"# mine\nmodel = \"m\"\nmodel_catalog_json = \"/x/own.json\"\nwire_api = \"responses\"\n"})",
       "# mine\nmodel = \"m\"\nwire_api = \"responses\"\n"},
      {R"({"config":"model_catalog_json = \"/x/tallowby-model-catalog.json\"\n"})",
       "model_catalog_json = \"/x/tallowby-model-catalog.json\"\n"},
      {R"({"config":"model = \"m\"\n"})", "model = \"m\"\n"},
      {R"({"config":"not [ toml"})", "not [ toml"},
      {R"({"auth":{}})", std::nullopt},
      {R"({"config":7})", std::nullopt},
      {R"("config")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const json::Value settings = *json::parse(c.settings);
    auto adopted = adopt_codex_stack_catalog_config(settings);
    ASSERT_EQ(adopted.has_value(), c.config.has_value());
    if (adopted) {
      EXPECT_EQ((*adopted)["config"], *c.config);
      json::Value rest = *adopted;
      rest.erase("config");
      json::Value before = settings;
      before.erase("config");
      EXPECT_EQ(rest, before);
    }
  }
}

}  // namespace
}  // namespace tallowby::tools::codex
