// The provider page's other commands (editor view, universal providers, usage refresh and script
// test, proxy settings reads, pricing source, failover queue, imports and the inline tool
// commands) against a real temporary database and home, called through their registered runners
// as the dispatcher calls them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "commands/failover.hpp"
#include "commands/fake_invocation.hpp"
#include "commands/provider.hpp"
#include "commands/provider_extras.hpp"
#include "commands/provider_usage.hpp"
#include "commands/proxy.hpp"
#include "commands/proxy_settings.hpp"
#include "commands/tool_config.hpp"
#include "core/runtime.hpp"
#include "database/dao/failover.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/dao/settings_values.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/privacy_filter/filter.hpp"
#include "services/provider/service_fixture.hpp"
#include "services/provider/usage.hpp"
#include "services/provider/usage_cache.hpp"
#include "settings/settings_store.hpp"
#include "tools/all_writers.hpp"
#include "tools/zcode/zcode_config.hpp"
#include "json_text.hpp"

namespace tallowby::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cmdtest::Answer;
using cmdtest::AnswerBox;
using cmdtest::FakeShell;
using models::AppType;
using models::Provider;
using services::provider::testing::card;

// Parent folders are made first because a fresh test home lacks them. The stream is a temporary,
// so it is flushed and closed when the statement ends, and a command called on the next line reads
// the whole text. An existing file is replaced. Write errors are not reported here; they show up
// as a later expectation that fails.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Joins the service fixture's context to a fake app shell, so commands run through their real
// runners and argument parsing while a test can inspect the rows, files and events they leave
// behind. Feature groups below derive from it and add small wrappers for their own commands.
class ProviderPageTest : public services::provider::testing::ServiceTest {
 public:
  ProviderPageTest() {
    // The aliasing constructor with an empty owner makes a pointer that refers to ctx() but owns
    // nothing, so the app dropping its state never deletes the context.
    shell_.app->manage(std::shared_ptr<services::AppContext>(std::shared_ptr<void>{}, &ctx()));
    // Events are recorded before on_emit_ runs, so an emit that is made to fail still counts in
    // events(). The hook runs with mu_ held, and mu_ is not recursive: a hook that called events()
    // would deadlock.
    ctx().emit = [this](std::string_view event, std::optional<json::Value> payload) -> Status {
      std::lock_guard lock(mu_);
      // An event sent without a payload is recorded with a JSON null, so tests can read payload
      // without checking for an optional.
      events_.push_back({std::string(event), payload.value_or(json::Value())});
      if (on_emit_) {
        return on_emit_();
      }
      return {};
    };
  }

  template <TaskRunner Runner>
  Answer call(std::string command, json::Value payload) {
    return shell_.call<Runner>(std::move(command), std::move(payload));
  }
  // A task call whose answer the test waits for itself.
  template <TaskRunner Runner>
  std::shared_ptr<AnswerBox> start(std::string command, json::Value payload) {
    // spawn is handed the box itself and not the shared pointer, so the caller has to keep the
    // returned pointer until the answer has arrived.
    auto box = std::make_shared<AnswerBox>();
    shell_.spawn<Runner>(std::move(command), std::move(payload), *box);
    return box;
  }
  template <InlineRunner Runner>
  Answer call_inline(std::string command, json::Value payload) {
    return shell_.call_inline<Runner>(std::move(command), std::move(payload));
  }

  // Replaces the whole writer table with real writers working on the test's database and home. Any
  // stub placed in tool_writers earlier is lost, so call this first if a test needs both.
  void real_writers() {
    ctx().tool_writers = tools::make_tool_writer_table(
        {.db = ctx().db, .home = home(), .app_dir = live::home_app_dir(), .settings = nullptr});
  }

  struct Event {
    std::string name;
    json::Value payload;
  };
  // Returns a copy taken under the lock, so a test can look while tasks are still sending. A
  // reference into the result of a bare events() call dies with the statement; copy the element to
  // keep it.
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  FakeShell shell_;
  std::mutex mu_;  // guards events_ and on_emit_
  std::vector<Event> events_;
  // Empty by default, which makes every emit succeed. Tests set it without the lock, so set it
  // before starting the command that emits.
  std::function<Status()> on_emit_;
};

// ---- editor view ----------------------------------------------------------------------------

TEST_F(ProviderPageTest, EditorViewRefusalsAndTheStoredOfficialCategory) {
  // The names after the command function are the payload keys that the runner reads for its
  // arguments. Keys for optional arguments, such as category or meta, may be left out of the
  // payload.
  auto view = [&](json::Value payload) {
    return call<&run_task<&provider::get_provider_editor_view, "app", "settingsConfig", "category",
                          "providerId", "meta">>("get_provider_editor_view", std::move(payload));
  };
  EXPECT_EQ(view({{"app", "opencode"}, {"settingsConfig", json::Value::object()}}).body,
            "无效输入: opencode 的编辑器还不支持按关键字段显示");
  // A missing required key is refused while the arguments are read, and the message names both the
  // key and the command.
  EXPECT_EQ(view({{"app", "codex"}}).body,
            "invalid args `settingsConfig` for command `get_provider_editor_view`: command "
            "get_provider_editor_view missing required key settingsConfig");

  switched(AppType::Codex);
  std::vector<std::optional<std::string>> categories;
  // The stub stands in for the Codex editor and notes which category reached it. Its answer is a
  // fixed text, so the check on the stored answer also shows that the command passes the view
  // through unchanged.
  ctx().tool_writers[AppType::Codex].editor.view =
      [&](const tools::EditorViewInput& in) -> Result<json::Value> {
    categories.push_back(in.category);
    return parse_json(R"({"settings":{"a":1},"inactive":[]})");
  };
  Provider official = card("codex-official");
  official.category = "official";
  official.settings_config = parse_json(R"({"auth":{}})");
  store(AppType::Codex, official);

  // The payload's category is null, but providerId names a stored card whose category is
  // "official", so the view has to receive the stored value.
  const Answer stored = view({{"app", "codex"},
                              {"settingsConfig", json::Value::object()},
                              {"category", nullptr},
                              {"providerId", "codex-official"}});
  EXPECT_TRUE(stored.ok) << stored.body;
  EXPECT_EQ(stored.body, R"({"settings":{"a":1},"inactive":[]})");
  // Here the payload brings its own category and no providerId, so "custom" must arrive as given.
  ASSERT_TRUE(
      view({{"app", "codex"}, {"settingsConfig", json::Value::object()}, {"category", "custom"}})
          .ok);
  // One entry for each successful view, in call order: the category looked up from the card, then
  // the one from the payload. The two refusals at the top ran before the stub was installed and
  // add nothing.
  EXPECT_EQ(categories,
            (std::vector<std::optional<std::string>>{"official", std::string("custom")}));
}

TEST_F(ProviderPageTest, EditorSavesReachTheServicesEditorRoad) {
  switched(AppType::Codex);
  // Builds the same card with a chosen model name. The Codex config is TOML text held in one JSON
  // string, so the model is the only difference between the stored card and the edited one.
  auto codex_card = [](const std::string& model) {
    Provider p = card("c1");
    p.settings_config = parse_json(R"({"auth":{"OPENAI_API_KEY":"sk-1"}})");
    p.settings_config["config"] = "model_provider = \"custom\"\nmodel = \"" + model +
                                  "\"\n\n[model_providers.custom]\nname = \"x\"\nbase_url = "
                                  "\"https://x.example/v1\"\nwire_api = \"responses\"\n";
    return p;
  };
  store(AppType::Codex, codex_card("m1"));
  const json::Value edited = models::to_value(codex_card("m2"));
  // An editor token that asks for a saved-only change and expects the row to still be the m1 card.
  // It is well formed on purpose, so the refusal below comes from the mismatched originalId.
  const json::Value token{{"base", json::Value::object()},
                          {"quillmarkMigration",
                           {{"savedOnly", true},
                            {"expected", models::to_value(codex_card("m1"))},
                            {"renames", json::Value::object()}}}};
  auto update = [&](json::Value payload) {
    return call<
        &run_task<&provider::update_provider, "app", "provider", "originalId", "editorSave">>(
        "update_provider", std::move(payload));
  };
  // Reads the stored row and not the command's answer, so it shows what was really written. Any
  // config without "m2" in it counts as "m1".
  auto model = [&] {
    const std::string config = row(AppType::Codex, "c1")->settings_config["config"];
    return config.find("m2") != std::string::npos ? "m2" : "m1";
  };
  // A standby save must name the card it edits; the plain update does not look at a token.
  EXPECT_EQ(
      update(
          {{"app", "codex"}, {"provider", edited}, {"originalId", "other"}, {"editorSave", token}})
          .body,
      "无效的备用连接。");
  EXPECT_EQ(model(), "m1");
  // With a null editorSave the same edited card takes the plain update and the row moves from m1
  // to m2, which shows that the earlier refusal was not caused by the card itself.
  EXPECT_EQ(update({{"app", "codex"}, {"provider", edited}, {"editorSave", nullptr}}).body, "true");
  EXPECT_EQ(model(), "m2");
}

// ---- universal providers ------------------------------------------------------------------

class UniversalTest : public ProviderPageTest {
 public:
  Answer list() {
    return call<&run_task<&provider::get_universal_providers, "state">>("get_universal_providers",
                                                                        json::Value::object());
  }
  Answer sync(std::string id) {
    return call<&run_task<&provider::sync_universal_provider, "state", "id">>(
        "sync_universal_provider", {{"id", id}});
  }
  Answer remove(std::string id) {
    return call<&run_task<&provider::delete_universal_provider, "state", "id">>(
        "delete_universal_provider", {{"id", id}});
  }
  // Returns the pending box instead of an answer, so a test can have several saves waiting at once
  // or hold the shared lock while they run.
  std::shared_ptr<AnswerBox> upsert(json::Value provider) {
    return start<&run_task<&provider::upsert_universal_provider, "state", "provider">>(
        "upsert_universal_provider", {{"provider", std::move(provider)}});
  }
  // Only claude is switched on under apps, so a sync of id "u1" is expected to make the Claude row
  // "universal-claude-u1". The icon is a parameter so that a test can send one that is refused.
  static json::Value universal(const std::string& id, const std::string& icon = "anthropic") {
    return {{"id", id},
            {"name", "U " + id},
            {"providerType", "newapi"},
            {"apps", {{"claude", true}, {"codex", false}, {"gemini", false}}},
            {"baseUrl", "https://u.example"},
            {"apiKey", "sk-u"},
            {"icon", icon}};
  }
};

TEST_F(UniversalTest, ListSyncDeleteAndTheEventOnlyAfterSuccess) {
  EXPECT_EQ(list().body, "{}");

  // A sync that fails sends no event; listeners hear only of changes that went through.
  EXPECT_EQ(sync("nope").body, "统一供应商 nope 不存在");
  EXPECT_TRUE(events().empty());

  // Deleting an id that does not exist is still a success, and it sends its event like any other
  // delete.
  EXPECT_EQ(remove("nope").body, "true");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].name, provider::kUniversalSyncedEvent);
  EXPECT_EQ(json::dump_compact(events()[0].payload), R"({"action":"delete","id":"nope"})");

  // The wait is bounded, so a task that never answers fails the test at the next assertion instead
  // of hanging it.
  auto refused = upsert(universal("bad", "data:image/png;base64,AAAA"))->wait(10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body,
            "自定义图标无效，请重新上传 (The custom icon is invalid, please upload it again)");
  EXPECT_EQ(events().size(), 1u);

  auto saved = upsert(universal("u1"))->wait(10s);
  ASSERT_TRUE(saved && saved->ok) << (saved ? saved->body : "");
  EXPECT_EQ(json::parse(list().body)->at("u1").at("name"), "U u1");
  EXPECT_EQ(sync("u1").body, "true");
  EXPECT_TRUE(row(AppType::Claude, "universal-claude-u1").has_value());
  const auto sent = events();
  // Delete, upsert and sync, in that order. The sync of "nope" and the save with the bad icon left
  // no entry between them.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::dump_compact(sent[1].payload), R"({"action":"upsert","id":"u1"})");
  EXPECT_EQ(json::dump_compact(sent[2].payload), R"({"action":"sync","id":"u1"})");
}

TEST_F(UniversalTest, ChangesWaitForTheSharedLockAndEachSendsItsEvent) {
  // The test takes the lock that the change commands share, so both saves started below have to
  // queue behind it.
  auto held = provider::universal_provider_lock().try_lock();
  ASSERT_TRUE(held);
  auto first = upsert(universal("a"));
  auto second = upsert(universal("b"));
  // The 200 ms give a save that ignored the lock time to finish and be caught. Both tasks have had
  // that time by then, so 1 ms is enough for the second.
  EXPECT_FALSE(first->wait(200ms));
  EXPECT_FALSE(second->wait(1ms));
  EXPECT_EQ(list().body, "{}");  // the list does not wait for the lock
  held->unlock();
  ASSERT_TRUE(first->wait(10s) && second->wait(10s));
  EXPECT_EQ(first->wait()->body, "true");
  EXPECT_EQ(second->wait()->body, "true");
  std::vector<std::string> ids;
  for (const auto& e : events()) {
    ids.push_back(e.payload["id"]);
  }
  // Which of the two waiting saves gets the lock first is not fixed, so the ids are sorted before
  // they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  // Both entries survive. If the two saves had read and written the list at the same time, the
  // later write could have dropped the other's entry.
  EXPECT_EQ(json::parse(list().body)->size(), 2u);
}

// ---- usage ------------------------------------------------------------------------------------

class UsageCommandTest : public ProviderPageTest {
 public:
  // Stores one Claude card whose template type is token_plan, so a usage query goes to the
  // coding_plan service that tests replace through plan(). The card's own address and token, and
  // its script text "saved", let the script test tell card values from values sent by the editor.
  UsageCommandTest() {
    switched(AppType::Claude);
    Provider p = card("p1");
    p.settings_config = parse_json(
        R"({"env":{"ANTHROPIC_BASE_URL":"https://own.example","ANTHROPIC_AUTH_TOKEN":"sk-own"}})");
    models::UsageScript script;
    script.enabled = true;
    script.code = "saved";
    script.template_type = "token_plan";
    p.meta = models::ProviderMeta{};
    p.meta->usage_script = script;
    store(AppType::Claude, p);
  }
  Answer query(std::string app, std::string id) {
    return call<&run_task<&provider::query_provider_usage_command, "state", "providerId", "app">>(
        "queryProviderUsage", {{"app", app}, {"providerId", id}});
  }
  // The selector hands back the whole cached result, so an empty optional here means that nothing
  // is cached for that card.
  std::optional<models::UsageResult> cached(const std::string& id) {
    return ctx().usage_cache->provider_usage_summary(
        AppType::Claude, id,
        [](const models::UsageResult& r) { return std::optional<models::UsageResult>(r); });
  }
  // The captured answer lives in the lambda object, not in the coroutine's frame, so the stored
  // function has to stay in place while a query runs. Do not call plan() again before the running
  // query has answered.
  void plan(Result<services::provider::CodingPlanAnswer> answer) {
    ctx().usage_services->coding_plan = [answer](const services::provider::CodingPlanQuery&)
        -> awaitable<Result<services::provider::CodingPlanAnswer>> { co_return answer; };
  }
};

TEST_F(UsageCommandTest, ResultIsEmittedThenCachedAndAnswered) {
  models::SubscriptionQuota quota;
  quota.success = true;
  quota.tiers = {{.name = "5h", .utilization = 25}};
  plan(services::provider::CodingPlanAnswer{.quota = quota});
  bool cached_at_emit = true;
  // The hook looks into the cache at the moment of the emit. It starts from true, so the later
  // check also fails if the hook never ran.
  on_emit_ = [&]() -> Status {
    cached_at_emit = cached("p1").has_value();
    return {};
  };
  // The app id is trimmed and its case folded, and the event below carries the plain id "claude"
  // instead of the text that was sent.
  const Answer answer = query(" Claude ", "p1");
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_FALSE(cached_at_emit);
  ASSERT_EQ(events().size(), 1u);
  const auto payload = events()[0].payload;
  EXPECT_EQ(events()[0].name, "usage-cache-updated");
  EXPECT_EQ(payload["kind"], "script");
  EXPECT_EQ(payload["appType"], "claude");
  EXPECT_EQ(payload["providerId"], "p1");
  // Event, answer and cache entry must hold the same result, so all three are compared as compact
  // JSON text.
  EXPECT_EQ(json::dump_compact(payload["data"]), answer.body);
  ASSERT_TRUE(cached("p1"));
  EXPECT_EQ(json::dump_compact(models::to_value(*cached("p1"))), answer.body);
}

TEST_F(UsageCommandTest, FailuresPublishNothingButAFailedEmitStillCaches) {
  // A transport failure comes back as an error, not as a quota, so the command itself fails and
  // adds its own prefix to the message.
  ctx().usage_services->coding_plan = [](const services::provider::CodingPlanQuery&)
      -> awaitable<Result<services::provider::CodingPlanAnswer>> {
    co_return fail(AppError::message("Network error: connection refused"));
  };
  EXPECT_EQ(query("claude", "p1").body,
            "Failed to query coding plan: Network error: connection refused");
  // rfind with start position 0 matches only at the beginning, so this is a prefix test that
  // leaves the rest of the message open.
  EXPECT_EQ(query("nope", "p1").body.rfind("不支持的应用标识: 'nope'", 0), 0u);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(cached("p1"));

  // A quota that reports failure is still a result. Unlike the network error above, it is answered
  // with success false, emitted and cached.
  models::SubscriptionQuota failed;
  failed.error = "bad key";
  plan(services::provider::CodingPlanAnswer{.quota = failed});
  // The emit now returns a failure. The command still answers with the result and caches it, and
  // the event count is 1 because the fixture records an event before it runs the hook.
  on_emit_ = [] { return Status(fail(AppError::message("window gone"))); };
  const Answer answer = query("claude", "p1");
  EXPECT_EQ(answer.body, R"({"success":false,"error":"bad key"})");
  EXPECT_EQ(events().size(), 1u);
  ASSERT_TRUE(cached("p1"));
  EXPECT_EQ(cached("p1")->error, "bad key");
}

TEST_F(UsageCommandTest, ScriptTestUsesTheEditorsScriptAndTheOverrides) {
  std::vector<services::usage_script::ScriptRun> runs;
  // The engine stub notes each run as it arrives, after the placeholders in the script text have
  // been filled in, so run.code shows which key and address were chosen.
  ctx().usage_services->script_engine =
      [&](const services::usage_script::ScriptRun& run) -> Result<json::Value> {
    runs.push_back(run);
    return parse_json(R"({"remaining":5,"unit":"USD"})");
  };
  // The script text is set on every call and is never "saved", so the code in a run comes from the
  // payload and not from the card's stored script.
  auto test = [&](json::Value payload) {
    payload["app"] = "claude";
    payload["scriptCode"] = "{{apiKey}}|{{baseUrl}}";
    return call<&run_task<&provider::test_usage_script, "state", "providerId", "app", "scriptCode",
                          "timeout", "apiKey", "baseUrl", "accessToken", "userId", "templateType">>(
        "testUsageScript", std::move(payload));
  };
  struct Case {
    json::Value payload;
    std::string code;
    std::uint64_t timeout;
  } cases[] = {
      {{{"providerId", "p1"}}, "sk-own|https://own.example", 10},
      {{{"providerId", "p1"}, {"apiKey", "   "}, {"baseUrl", ""}, {"timeout", 0}},
       "sk-own|https://own.example",
       0},
      {{{"providerId", "p1"}, {"apiKey", " sk-x "}, {"baseUrl", " https://x.example// "}},
       "sk-x|https://x.example",
       10},
  };
  for (const auto& c : cases) {
    const Answer answer = test(c.payload);
    ASSERT_TRUE(answer.ok) << answer.body;
    const auto result = *json::parse(answer.body);
    EXPECT_EQ(result["success"], true);
    // The engine returned a single object; the result wraps it in a list, so the value is found at
    // data[0].
    EXPECT_EQ(result["data"][0]["remaining"], 5.0);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().code, c.code);
    EXPECT_EQ(runs.back().timeout_secs, c.timeout);
  }
  EXPECT_EQ(test({{"providerId", "ghost"}}).body,
            "供应商不存在: ghost (Provider not found: ghost)");
  // A negative timeout does not fit the unsigned argument and is refused before any script runs.
  EXPECT_FALSE(test({{"providerId", "p1"}, {"timeout", -1}}).ok);
  // One run for each case in the table. Neither the unknown card nor the bad timeout reached the
  // engine.
  EXPECT_EQ(runs.size(), 3u);
  // A script test is a trial: unlike a usage query it sends no event and leaves the cache empty.
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(cached("p1"));
}

// ---- proxy settings, pricing source -------------------------------------------------------

TEST(ProxyToolParsers, CapabilitiesAndTexts) {
  // The three parsers accept different sets of tools. claude-desktop passes only the route parser,
  // opencode passes none, and "antigravity" is accepted by all three and comes out as "agy".
  struct Case {
    std::string id;
    std::string proxy, route, failover;  // "=" plus the id parsed, or the failure text
  } cases[] = {
      {"claude-desktop", "claude-desktop 不支持本地路由", "=claude-desktop",
       "claude-desktop 不支持故障转移"},
      {" Codex ", "=codex", "=codex", "=codex"},
      {"antigravity", "=agy", "=agy", "=agy"},
      {"opencode", "opencode 不支持本地路由", "opencode 不支持本地路由", "opencode 不支持故障转移"},
  };
  // Turns success and failure into one comparable text. The leading "=" keeps a parsed id from
  // being mistaken for an error message.
  auto text = [](const Result<AppType>& r) {
    return r ? "=" + std::string(models::app_type_id(*r)) : r.error().display();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(parse_app_for_proxy(c.id)), c.proxy) << c.id;
    EXPECT_EQ(text(parse_app_for_proxy_route(c.id)), c.route) << c.id;
    EXPECT_EQ(text(parse_app_for_failover(c.id)), c.failover) << c.id;
  }
  // An id that no tool has fails with the general parse error behind a prefix, which differs from
  // the text for a known tool that lacks failover.
  EXPECT_EQ(
      text(parse_app_for_failover("nope")).rfind("无效的应用类型: 不支持的应用标识: 'nope'", 0),
      0u);
}

TEST_F(ProviderPageTest, ProxySettingsAndHealthReads) {
  // ASSERT returns only from this lambda, so a failed statement marks the test as failed but does
  // not stop it. The guard is released when the lambda returns, before the commands below need the
  // connection.
  auto conn_exec = [&](const std::string& sql) {
    auto guard = ctx().db.lock_conn();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->conn().execute_batch(sql));
  };
  // The Claude row is removed first, so the global read has to answer in full without it.
  conn_exec("DELETE FROM proxy_config WHERE app_type = 'claude'");
  const Answer global = call<&run_task<&get_global_proxy_config, "state">>(
      "get_global_proxy_config", json::Value::object());
  EXPECT_EQ(global.body, R"({"proxyEnabled":false,"listenAddress":"127.0.0.1","listenPort":15721,)"
                         R"("enableLogging":true})");

  auto app_config = [&](std::string id) {
    return call<&run_task<&get_proxy_config_for_app, "state", "appType">>(
        "get_proxy_config_for_app", {{"appType", id}});
  };
  EXPECT_EQ(json::parse(app_config(" Codex ").body)->at("appType"), "codex");
  EXPECT_EQ(app_config("claude-desktop").body, "claude-desktop 不支持本地路由");

  // The health read takes claude-desktop although the settings read above refuses it, and a card
  // with no recorded health is reported as healthy with zero failures instead of as an error.
  const Answer health = call<&run_task<&get_provider_health, "state", "providerId", "appType">>(
      "get_provider_health", {{"providerId", "ghost"}, {"appType", "claude-desktop"}});
  ASSERT_TRUE(health.ok) << health.body;
  const auto h = *json::parse(health.body);
  EXPECT_EQ(h["provider_id"], "ghost");
  EXPECT_EQ(h["app_type"], "claude-desktop");
  EXPECT_EQ(h["is_healthy"], true);
  EXPECT_EQ(h["consecutive_failures"], 0);
  EXPECT_TRUE(h["last_error"].is_null());
  // The time differs from run to run, so only its presence is checked.
  EXPECT_FALSE(h["updated_at"].get<std::string>().empty());
}

TEST_F(ProviderPageTest, GlobalProxyUrlIsTrimmedThenCheckedStoredAndApplied) {
  // No proxy from the environment: what is applied is the stored URL alone.
  ctx().outbound = proxy::OutboundClients::create(
      ctx().runtime, [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  struct Case {
    std::string_view given;
    std::string_view answer;  // "null" when taken, else the failure
    std::string_view stored;  // the setting's value afterwards ("null": no row)
  };
  // The cases run in order on the same database. The blank third one clears the URL that the
  // second stored, and the refused ftp URL leaves that cleared state as it was. Its message quotes
  // the address without the outer blanks, so trimming comes before the scheme check.
  const Case cases[] = {
      {"  socks5://127.0.0.1:1 ", "null", R"("socks5://127.0.0.1:1")"},
      {"\thttp://127.0.0.1:7890\n", "null", R"("http://127.0.0.1:7890")"},
      {" \t ", "null", "null"},
      {" ftp://127.0.0.1:1 ",
       "Invalid proxy scheme 'ftp' in URL 'ftp://127.0.0.1:1'. Supported: http, https, socks5, "
       "socks5h",
       "null"},
  };
  for (const Case& c : cases) {
    const Answer set = call<&run_task<&set_global_proxy_url, "state", "url">>(
        "set_global_proxy_url", {{"url", std::string(c.given)}});
    EXPECT_EQ(set.body, c.answer) << c.given;
    const Answer got =
        call<&run_task<&get_global_proxy_url, "state">>("get_global_proxy_url", json::Value::object());
    EXPECT_EQ(got.body, c.stored) << c.given;
    // The stored value is JSON text with quotes, so the first and last characters are cut off
    // before it is compared with the URL in use; "none" stands for no proxy on both sides. This
    // shows that a change takes effect at once and is not only saved.
    EXPECT_EQ(ctx().outbound->global_proxy_url().value_or("none"),
              c.stored == "null" ? "none" : c.stored.substr(1, c.stored.size() - 2))
        << c.given;
  }
}

TEST_F(ProviderPageTest, PricingSourceCacheAndValidation) {
  auto get = [&](std::string id) {
    return call<&run_task<&get_pricing_model_source, "state", "appType">>(
        "get_pricing_model_source", {{"appType", id}});
  };
  auto set = [&](std::string id, std::string value) {
    return call<&run_task<&set_pricing_model_source, "state", "appType", "value">>(
        "set_pricing_model_source", {{"appType", id}, {"value", value}});
  };
  EXPECT_EQ(set("codex", " request ").body, "null");
  EXPECT_EQ(get("codex").body, R"("request")");
  // Values are trimmed but not case-folded: " request " was taken above, while "Request" is
  // refused just like the unknown "both".
  for (const char* bad : {"Request", "both"}) {
    EXPECT_EQ(set("codex", bad).body,
              fmt::format("无效计费模式: {} (Invalid pricing mode: {})", bad, bad));
  }
  EXPECT_EQ(get("codex").body, R"("request")");

  // A current entry answers while another holder keeps the database busy.
  {
    auto guard = ctx().db.lock_conn();
    ASSERT_TRUE(guard);
    // The test thread itself holds the connection while it waits for the answer, so a read that
    // needed the database could not finish here.
    EXPECT_EQ(get("codex").body, R"("request")");
  }
  // A write by any other path is seen by the next read.
  {
    // The guard sits in its own block so that the connection is free again before the next read,
    // which has to notice that its entry is out of date and go to the row.
    auto guard = ctx().db.lock_conn();
    ASSERT_TRUE(guard->conn().execute_batch(
        "UPDATE proxy_config SET pricing_model_source = 'response' WHERE app_type = 'codex'"));
  }
  EXPECT_EQ(get("codex").body, R"("response")");

  // A tool without a proxy row: checked, never stored.
  EXPECT_EQ(set("opencode", "request").body, "null");
  EXPECT_EQ(set("opencode", "both").body, "无效计费模式: both (Invalid pricing mode: both)");
  // The "request" sent just before was accepted but has no row to live in, so the read gives
  // "response" instead.
  EXPECT_EQ(get("opencode").body, R"("response")");
  // Taken only after the last command call, because the guard is held to the end of the test and
  // would block any command that needs the database.
  auto guard = ctx().db.lock_conn();
  auto count =
      guard->conn().prepare("SELECT COUNT(*) FROM proxy_config WHERE app_type = 'opencode'");
  // The statement has to be stepped onto its row before the column can be read; the assertion does
  // both the prepare check and the step.
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(count->row().int64(0), 0);
}

TEST_F(ProviderPageTest, PrivacyFilterSettingsAreSavedWhole) {
  auto get = [&] {
    return call<&run_task<&get_privacy_filter_config, "state">>("get_privacy_filter_config", {});
  };
  EXPECT_EQ(get().body, R"({"enabled":false,"filterToolResults":false})");
  const json::Value config = {{"enabled", true}, {"filterToolResults", true}};
  auto set = call<&run_task<&set_privacy_filter_config, "state", "config">>(
      "set_privacy_filter_config", {{"config", config}});
  EXPECT_EQ(set.body, "true");
  EXPECT_EQ(get().body, R"({"enabled":true,"filterToolResults":true})");
  // Turning the filter on started the rules' build in the background; wait for it here.
  proxy::privacy_filter::warm_up_privacy_filter();
}

// ---- failover queue ---------------------------------------------------------------------

TEST_F(ProviderPageTest, FailoverQueueHidesUnusableCodexEntriesOnly) {
  auto queue = [&](std::string id) {
    return call<&run_task<&failover::get_failover_queue, "state", "appType">>("get_failover_queue",
                                                                              {{"appType", id}});
  };
  auto add = [&](std::string app, std::string id) {
    return call<&run_task<&failover::add_to_failover_queue, "state", "appType", "providerId">>(
        "add_to_failover_queue", {{"appType", app}, {"providerId", id}});
  };
  // Both tools get the same three queued cards, so any difference between the two lists comes from
  // the rules for the tool and not from the data.
  for (AppType app : {AppType::Codex, AppType::Claude}) {
    Provider official = card("codex-official");
    official.category = "official";
    official.settings_config = parse_json(R"({"auth":{}})");
    official.sort_index = 1;
    Provider plain = card("plain");
    plain.notes = "note";
    store(app, official);
    store(app, plain);
    store(app, card("broken"));
    for (const char* id : {"codex-official", "plain", "broken"}) {
      ASSERT_TRUE(database::dao::set_failover_queued(ctx().db, app, id));
    }
  }
  break_row("broken");
  // Codex lists only "plain": the official account card and the broken row are left out, although
  // both are still queued.
  EXPECT_EQ(queue("codex").body,
            R"([{"providerId":"plain","providerName":"Card plain","sortIndex":null,)"
            R"("providerNotes":"note"}])");
  auto claude = *json::parse(queue("claude").body);
  ASSERT_EQ(claude.size(), 3u);
  // The official card has sort index 1 and the other two have none, so it comes first.
  EXPECT_EQ(claude[0]["providerId"], "codex-official");
  // Missing notes drop the key altogether, while a missing sort index is written as null, as the
  // Codex list above shows.
  EXPECT_FALSE(claude[1].contains("providerNotes"));  // "broken" sorts before "plain"

  EXPECT_EQ(add("codex", "ghost").body, "供应商不存在: ghost");
  EXPECT_EQ(add("codex", "codex-official").body, "Codex Official 账号卡不支持自动故障转移");
  store(AppType::Codex, card("fresh"));
  EXPECT_EQ(add("codex", "fresh").body, "null");
  // The count is "plain" and "fresh"; the two hidden entries stay out of it.
  EXPECT_EQ(json::parse(queue("codex").body)->size(), 2u);

  const Answer removed =
      call<&run_task<&failover::remove_from_failover_queue, "state", "appType", "providerId">>(
          "remove_from_failover_queue", {{"appType", "codex"}, {"providerId", "fresh"}});
  EXPECT_EQ(removed.body, "null");
  EXPECT_EQ(json::parse(queue("codex").body)->size(), 1u);

  // The row is read whole, one flag is changed and the row is written back, so the other settings
  // keep their values.
  auto config = *database::dao::read_app_proxy_config(ctx().db, AppType::Codex);
  config.auto_failover_enabled = true;
  ASSERT_TRUE(database::dao::update_app_proxy_config(ctx().db, config));
  auto enabled = [&](std::string id) {
    return call<&run_task<&failover::get_auto_failover_enabled, "state", "appType">>(
        "get_auto_failover_enabled", {{"appType", id}});
  };
  EXPECT_EQ(enabled("codex").body, "true");
  EXPECT_EQ(enabled("claude-desktop").body, "claude-desktop 不支持故障转移");
  EXPECT_EQ(queue("claude-desktop").body, "claude-desktop 不支持故障转移");
  EXPECT_EQ(add("claude-desktop", "x").body, "claude-desktop 不支持故障转移");
}

// ---- imports --------------------------------------------------------------------------------

class ImportCommandTest : public ProviderPageTest {
 public:
  // Imports read the tools' own files, so these tests need the real writers pointed at the test
  // home.
  ImportCommandTest() { real_writers(); }
  Answer import(std::string app) {
    return call<&run_task<&provider::import_default_config, "state", "app">>(
        "import_default_config", {{"app", app}});
  }
};

TEST_F(ImportCommandTest, GrokBuildWithoutModelsRunsOnTheOfficialCard) {
  // A config that names no model gives the import nothing to make a card from, so it switches to
  // the official card and creates no "default" card.
  put(home() / ".grok/config.toml", "theme = \"dark\"\n");
  EXPECT_EQ(import("grokbuild").body, "true");
  EXPECT_EQ(current_row(AppType::GrokBuild), "grokbuild-official");
  EXPECT_EQ(pointer(AppType::GrokBuild), "grokbuild-official");
  EXPECT_FALSE(row(AppType::GrokBuild, "default"));
  EXPECT_EQ(import("grokbuild").body, "true");  // already official: nothing new is made
  EXPECT_FALSE(row(AppType::GrokBuild, "default"));
}

TEST_F(ImportCommandTest, GrokBuildOfficialCardIsSeededOnDemandOnce) {
  auto ensure = [&] {
    return call<&run_task<&provider::ensure_grokbuild_official_provider, "state">>(
        "ensure_grokbuild_official_provider", json::Value::object());
  };
  // The card must be absent at the start, or the first call would have nothing to create.
  ASSERT_FALSE(row(AppType::GrokBuild, "grokbuild-official"));
  EXPECT_EQ(ensure().body, "true");
  auto seeded = row(AppType::GrokBuild, "grokbuild-official");
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->category, "official");
  // The answer says whether the card was created by this call, not whether it exists, so the
  // second call answers false.
  EXPECT_EQ(ensure().body, "false");
}

TEST_F(ImportCommandTest, GrokBuildWithItsOwnModelImportsItBesideTheOfficialCard) {
  put(home() / ".grok/config.toml",
      "[models]\ndefault = \"x\"\n[model.x]\nname = \"x\"\nmodel = \"m\"\n"
      "base_url = \"https://api.example/v1\"\napi_key = \"k\"\napi_backend = \"openai\"\n"
      "context_window = 1000\n");
  // The short id "grok" is accepted for grokbuild. The config's own model becomes the current
  // "default" card, and the official card is added without being made current.
  EXPECT_EQ(import("grok").body, "true");
  EXPECT_EQ(current_row(AppType::GrokBuild), "default");
  EXPECT_TRUE(row(AppType::GrokBuild, "grokbuild-official"));
  // A repeat import answers false here, while the repeat on the official card in the earlier test
  // answers true.
  EXPECT_EQ(import("grokbuild").body, "false");
  const Answer ensured = call<&run_task<&provider::ensure_grokbuild_official_provider, "state">>(
      "ensure_grokbuild_official_provider", json::Value::object());
  EXPECT_EQ(ensured.body, "false");
}

// The parameter says whether the user has cleared the shared config beforehand; the same import is
// run both ways.
class SnippetImportTest : public ImportCommandTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SnippetImportTest, TheSharedPartIsStoredUnlessTheUserClearedIt) {
  const bool cleared = GetParam();
  // Holds one part that fits every card, the permissions, and one that belongs to a single card,
  // the address and token.
  put(home() / ".claude/settings.json",
      R"({"env":{"ANTHROPIC_BASE_URL":"https://x.example","ANTHROPIC_AUTH_TOKEN":"sk"},)"
      R"("permissions":{"allow":["Bash"]}})");
  if (cleared) {
    // The flag has to be set before the import, which checks it when it decides whether to store
    // the snippet.
    ASSERT_TRUE(database::dao::set_common_config_cleared(ctx().db, AppType::Claude, true));
  }
  EXPECT_EQ(import("claude").body, "true");
  // The star unwraps the database result; what is left is an optional that is empty when no
  // snippet is stored.
  auto snippet = *database::dao::get_common_config(ctx().db, AppType::Claude);
  if (cleared) {
    EXPECT_FALSE(snippet);
  } else {
    ASSERT_TRUE(snippet);
    EXPECT_NE(snippet->find("permissions"), std::string::npos);
    // Searches for the bare token text anywhere in the snippet, so adding a setting whose name or
    // value contains "sk" to the file above would also trip it.
    EXPECT_EQ(snippet->find("sk"), std::string::npos);
    EXPECT_EQ(*database::dao::is_common_config_cleared(ctx().db, AppType::Claude), false);
  }
}

INSTANTIATE_TEST_SUITE_P(ClearedFlag, SnippetImportTest, ::testing::Bool());

// ---- inline tool commands ----------------------------------------------------------------

TEST_F(ProviderPageTest, InlineToolCommandsReadAndWriteTheirFiles) {
  real_writers();
  using namespace tool_config;
  // The extra parentheses keep the commas of the template arguments from being read as separate
  // macro arguments. This test has written no memory file, and the command answers with empty text
  // instead of failing.
  EXPECT_EQ(
      (call_inline<&run_inline<&get_hermes_memory, "kind">>("get_hermes_memory", {{"kind", "user"}})
           .body),
      R"("")");
  EXPECT_FALSE((call_inline<&run_inline<&get_hermes_memory, "kind">>("get_hermes_memory",
                                                                     {{"kind", "MEMORY"}})
                    .ok));

  put(home() / ".config/opencode/opencode.json",
      R"({"provider":{"a":{"npm":"@ai-sdk/openai-compatible","options":{}}}})");
  EXPECT_EQ((call_inline<&run_inline<&get_opencode_live_provider_ids>>(
                 "get_opencode_live_provider_ids", json::Value::object())
                 .body),
            R"(["a"])");
  const Answer imported = call<&run_task<&provider::import_opencode_providers_from_live, "state">>(
      "import_opencode_providers_from_live", json::Value::object());
  // The import answers with the number of cards it added, here one for the single provider in the
  // file.
  EXPECT_EQ(imported.body, "1");
  EXPECT_TRUE(row(AppType::OpenCode, "a"));
  // A default model needs both a provider and a model part, so a bare name is refused. The call
  // below shows that outer blanks are trimmed before the value is saved.
  EXPECT_EQ((call_inline<&run_inline<&set_opencode_default_model, "model">>(
                 "set_opencode_default_model", {{"model", "gpt-5"}})
                 .body),
            R"(无效输入: OpenCode model must be "<provider>/<model>": gpt-5)");
  EXPECT_EQ((call_inline<&run_inline<&set_opencode_default_model, "model">>(
                 "set_opencode_default_model", {{"model", " a/m "}})
                 .body),
            "null");
  EXPECT_EQ((call_inline<&run_inline<&get_opencode_default_model>>("get_opencode_default_model",
                                                                   json::Value::object())
                 .body),
            R"("a/m")");

  put(home() / ".openclaw/openclaw.json",
      R"({"models":{"providers":{"z":{"baseUrl":"https://z"},"y":{}}}})");
  // The ids come back in file order, "z" before "y", so the config has to be read by a parser that
  // keeps the order of keys.
  EXPECT_EQ((call_inline<&run_inline<&get_openclaw_live_provider_ids>>(
                 "get_openclaw_live_provider_ids", json::Value::object())
                 .body),
            R"(["z","y"])");
  // An id that is not in the file gives null and not an error, so callers have to handle the null.
  EXPECT_EQ((call_inline<&run_inline<&get_openclaw_live_provider, "providerId">>(
                 "get_openclaw_live_provider", {{"providerId", "none"}})
                 .body),
            "null");

  // Written with the tool's own writer, so the test does not need to know the file's place or
  // layout.
  ASSERT_TRUE(tools::zcode::write_zcode_provider_from_value(
      "zp", parse_json(R"({"kind":"openai-compatible","options":{"baseURL":"https://zp"},"models":{}})")));
  EXPECT_EQ((call_inline<&run_inline<&get_zcode_live_provider_ids>>("get_zcode_live_provider_ids",
                                                                    json::Value::object())
                 .body),
            R"(["zp"])");

  put(home() / ".gemini/.env", "GEMINI_API_KEY=gk\n");
  auto live = [&](std::string app) {
    return call_inline<&run_inline<&read_live_provider_settings, "state", "app">>(
        "read_live_provider_settings", {{"app", app}});
  };
  // The id is trimmed and case-folded, and the line from the .env file comes back as an entry of
  // the env object.
  const Answer gemini = live(" Gemini ");
  ASSERT_TRUE(gemini.ok) << gemini.body;
  EXPECT_EQ(json::parse(gemini.body)->at("env").at("GEMINI_API_KEY"), "gk");
  EXPECT_FALSE(live("pi").ok);
}

}  // namespace
}  // namespace tallowby::commands
