#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "commands/claude_desktop.hpp"
#include "commands/endpoints.hpp"
#include "commands/fake_invocation.hpp"
#include "commands/frame.hpp"
#include "commands/provider.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "services/provider/service_fixture.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/files.hpp"
#include "tools/opencode/writers.hpp"

namespace tallowby::commands::provider {
namespace {

using cmdtest::Answer;
using cmdtest::AnswerBox;
using cmdtest::FakeShell;
using models::AppType;
using services::provider::testing::card;

// The quoted id is the cleaned one: the test sends " UNKNOWN" and reads back 'unknown', so
// trimming and lower-casing happen before the text is built. The list of ids appears once in each
// language and both copies must follow the same order.
constexpr std::string_view kUnsupportedUnknown =
    "不支持的应用标识: 'unknown'。可选值: claude, claude-desktop, codex, gemini, grokbuild, "
    "opencode, openclaw, hermes, pi, mcode, kimi, dsh, agy, omp, copilot, workbuddy, codebuddy, "
    "zcode, qoder。 (Unsupported app id: 'unknown'. Allowed: claude, claude-desktop, codex, "
    "gemini, grokbuild, opencode, openclaw, hermes, pi, mcode, kimi, dsh, agy, omp, copilot, "
    "workbuddy, codebuddy, zcode, qoder.)";

// The provider commands against a real temporary database and home, called through their
// registered runners as the dispatcher calls them.
class ProviderCommandsTest : public services::provider::testing::ServiceTest {
 public:
  ProviderCommandsTest() { register_state(); }

  void register_state() {
    // The application context lives in the test bed; the shell only refers to it.
    shell_.app->manage(std::shared_ptr<services::AppContext>(std::shared_ptr<void>{}, &ctx()));
  }

  // The runner is a compile-time parameter, so each command needs its own instantiation. The bytes
  // flag sends the call with a raw bytes payload in place of JSON values.
  template <TaskRunner Runner>
  Answer call(std::string command, json::Value payload, bool bytes = false) {
    return shell_.call<Runner>(std::move(command), std::move(payload), bytes);
  }

  Answer get_providers(json::Value payload, bool bytes = false) {
    return call<&run_task<&provider::get_providers, "state", "app">>("get_providers",
                                                                     std::move(payload), bytes);
  }
  // No "state" is named here or in switch_to: these commands fetch the context themselves, and the
  // test without a context shows that they answer with a different text.
  Answer add(json::Value payload) {
    return call<&run_task<&provider::add_provider, "app", "provider", "addToLive", "editorSave">>(
        "add_provider", std::move(payload));
  }
  Answer switch_to(std::string app, std::string id) {
    return call<&run_task<&provider::switch_provider, "app", "id">>("switch_provider",
                                                                    {{"app", app}, {"id", id}});
  }
  Answer remove_live(json::Value payload) {
    return call<&run_task<&provider::remove_provider_from_live_config, "state", "app", "id">>(
        "remove_provider_from_live_config", std::move(payload));
  }
  Answer add_live(json::Value payload) {
    return call<&run_task<&provider::add_provider_to_live_config, "state", "app", "id">>(
        "add_provider_to_live_config", std::move(payload));
  }
  Answer delete_card(std::string app, std::string id) {
    return call<&run_task<&provider::delete_provider, "state", "app", "id">>(
        "delete_provider", {{"app", app}, {"id", id}});
  }
  Answer sort(std::string app, json::Value updates) {
    return call<&run_task<&provider::update_providers_sort_order, "state", "app", "updates">>(
        "update_providers_sort_order", {{"app", app}, {"updates", std::move(updates)}});
  }

  FakeShell shell_;
};

json::Value card_json(const std::string& id) { return models::to_value(card(id)); }

// The cases share one database and run in table order. The padded id expects an empty list, so it
// has to come before the case that stores card a.
TEST_F(ProviderCommandsTest, FrameAnswersArgumentAndToolIdFailuresBeforeAnyService) {
  switched(AppType::Claude);
  struct Case {
    std::string label;
    // Wrapping the call in a closure delays it until the loop, where it runs under its own label.
    std::function<Answer()> run;
    bool ok;
    std::string body;  // exact, or a prefix when it ends with "*"
  } cases[] = {
      {"missing key", [&] { return get_providers(json::Value::object()); }, false,
       "invalid args `app` for command `get_providers`: command get_providers missing required "
       "key app"},
      {"wrong type",
       [&] {
         return get_providers({{"app", 5}});
       },
       false, "invalid args `app` for command `get_providers`: invalid type*"},
      {"bytes payload", [&] { return get_providers(json::Value::object(), true); }, false,
       "invalid args `app` for command `get_providers`: command get_providers expected a value "
       "for key app but the IPC call used a bytes payload"},
      {"padded mixed case id",
       [&] {
         return get_providers({{"app", " Claude "}});
       },
       true, "{}"},
      {"unknown id",
       [&] {
         // Unlike an argument of the wrong type, an unknown id is a readable string, so it gets
         // the unsupported-app text and not the invalid-args one.
         return get_providers({{"app", " UNKNOWN"}});
       },
       false, std::string(kUnsupportedUnknown)},
      {"null optional is absent",
       [&] {
         // Null for the two optional flags must read as if the keys were missing; otherwise a form
         // that sends unset fields as null would be refused.
         return add({{"app", "claude"},
                     {"provider", card_json("a")},
                     {"addToLive", nullptr},
                     {"editorSave", nullptr}});
       },
       true, "true"},
      {"missing id of live removal",
       [&] {
         // The app is valid and id is missing, so the failure names the second argument, before
         // any tool is asked to remove something.
         return remove_live({{"app", "opencode"}});
       },
       false,
       "invalid args `id` for command `remove_provider_from_live_config`: command "
       "remove_provider_from_live_config missing required key id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer a = c.run();
    EXPECT_EQ(a.ok, c.ok);
    // The trailing star is cut off before comparing, which leaves the rest of the message open
    // where only its beginning is fixed.
    if (c.body.ends_with('*')) {
      EXPECT_TRUE(a.body.starts_with(c.body.substr(0, c.body.size() - 1))) << a.body;
    } else {
      EXPECT_EQ(a.body, c.body);
    }
  }
}

TEST_F(ProviderCommandsTest, WithoutTheApplicationContextStateAndHandleCommandsAnswerTheirTexts) {
  // This shell never gets a managed context. The calls are built by hand below because the
  // fixture's helper always uses its own shell, which has one.
  FakeShell bare;
  AnswerBox box;
  shell::Invocation inv = bare.invocation("get_providers", {{"app", "claude"}}, box);
  // The context is filled from the invocation in a statement of its own. Reading the fields in the
  // same call that moves the invocation would depend on the order in which arguments are
  // evaluated.
  CommandContext cc{.command = inv.command, .window_label = inv.window_label, .app = inv.app};
  bare.rt.spawn(run_task<&provider::get_providers, "state", "app">(std::move(inv), cc));
  // A command that declares state is stopped by the frame, and the text names both the argument
  // and the command.
  EXPECT_EQ(box.wait()->body, state_not_managed_text("state", "get_providers"));

  AnswerBox box2;
  shell::Invocation inv2 =
      bare.invocation("switch_provider", {{"app", "claude"}, {"id", "a"}}, box2);
  CommandContext cc2{.command = inv2.command, .window_label = inv2.window_label, .app = inv2.app};
  bare.rt.spawn(run_task<&provider::switch_provider, "app", "id">(std::move(inv2), cc2));
  // This command takes the app handle and looks the context up itself, so the failure is its own
  // short text.
  EXPECT_EQ(box2.wait()->body, "应用状态不可用");
}

TEST(WorkerBody, AThrowingClosureAnswersTheCommandsFailureText) {
  FakeShell shell;
  std::promise<Result<bool>> done;
  shell.rt.spawn([&]() -> awaitable<void> {
    auto body = []() -> Result<bool> { throw std::runtime_error("boom"); };
    // The text is a pattern whose braces receive the exception's message, so the thrown "boom"
    // ends up as an ordinary error result and does not escape the coroutine.
    done.set_value(co_await worker_body("供应商切换任务执行失败: {}", std::move(body)));
  }());
  auto r = done.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "供应商切换任务执行失败: boom");
}

TEST_F(ProviderCommandsTest, ServiceRefusalsReachTheInterfaceAsDisplayTexts) {
  switched(AppType::Claude);
  store(AppType::Claude, card("cur"));
  make_current(AppType::Claude, "cur");
  // The card must be both stored and current for this refusal, hence the two steps above.
  EXPECT_EQ(delete_card("claude", "cur").body, "无法删除当前正在使用的供应商");
  EXPECT_EQ(add_live({{"app", "opencode"}, {"id", "x"}}).body,
            "无效输入: opencode adds providers through switch");
  // The loop variable is a std::string so that the expected text can be joined with plus; two
  // string literals could not be.
  for (std::string app : {"claude", "claude-desktop"}) {
    EXPECT_EQ(remove_live({{"app", app}, {"id", "x"}}).body,
              "App " + app + " does not support remove from live config");
  }
  // No OpenCode folder: nothing to remove, and that is success.
  ctx().tool_writers[AppType::OpenCode] =
      tools::opencode::make_writers({.db = ctx().db,
                                     .home = home(),
                                     .app_dir = home() / core::kAppDirName,
                                     .settings = ctx().settings});
  // The writers must be installed before this call. They point at the test's temporary home, so
  // the missing folder is certain.
  const Answer removed = remove_live({{"app", "opencode"}, {"id", "x"}});
  EXPECT_TRUE(removed.ok) << removed.body;
  EXPECT_EQ(removed.body, "true");
}

// The new order is c, a, b, the reverse of neither the ids nor the order of storing. The extra key
// on b and the unknown id zz are passed over without failing the call.
TEST_F(ProviderCommandsTest, SortOrderIsKeptByTheListAndEmptyUpdatesAnswerTrue) {
  for (const char* id : {"a", "b", "c"}) {
    store(AppType::OpenCode, card(id));
  }
  EXPECT_EQ(
      sort("opencode", json::Value::parse(
                           R"([{"id":"c","sortIndex":0},{"id":"a","sortIndex":1},)"
                           R"({"id":"b","sortIndex":2,"extra":true},{"id":"zz","sortIndex":3}])"))
          .body,
      "true");
  auto listed = json::Value::parse(get_providers({{"app", "opencode"}}).body);
  std::vector<std::string> order;
  // The position of a key in the answer carries the sort order, so both the writer and this parse
  // must keep keys in the order they were added.
  for (const auto& [id, _] : listed.items()) {
    order.push_back(id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(sort("claude", json::Value::array()).body, "true");
  // A negative index fails the call; it is not clamped to zero.
  EXPECT_FALSE(sort("opencode", json::Value::parse(R"([{"id":"a","sortIndex":-1}])")).ok);
}

// Two updates with opposite orders race on the same cards. Forward gives c000 index 0 and c199
// index 199; backward gives them 200 and 1. If some cards kept values from one call and some from
// the other, the list would match neither order.
TEST_F(ProviderCommandsTest, TwoSortCallsAtOnceLeaveOneWholeOrder) {
  constexpr int kCards = 200;
  json::Value forward = json::Value::array();
  json::Value backward = json::Value::array();
  std::vector<std::string> forward_ids;
  for (int i = 0; i < kCards; ++i) {
    const std::string id = fmt::format("c{:03}", i);
    store(AppType::OpenCode, card(id));
    forward.push_back({{"id", id}, {"sortIndex", i}});
    backward.push_back({{"id", id}, {"sortIndex", kCards - i}});
    forward_ids.push_back(id);
  }
  const std::vector<std::string> backward_ids(forward_ids.rbegin(), forward_ids.rend());

  // Both commands are on the runtime before either answer is awaited.
  auto start = [&](json::Value updates) {
    // The invocation writes its answer into this box, so the box lives on the heap and is handed
    // to the caller, who keeps it until the answer has arrived.
    auto box = std::make_shared<AnswerBox>();
    shell::Invocation inv =
        shell_.invocation("update_providers_sort_order",
                          {{"app", "opencode"}, {"updates", std::move(updates)}}, *box);
    CommandContext cc{.command = inv.command, .window_label = inv.window_label, .app = inv.app};
    shell_.rt.spawn(run_task<&provider::update_providers_sort_order, "state", "app", "updates">(
        std::move(inv), std::move(cc)));
    return box;
  };
  auto first = start(forward);
  auto second = start(backward);
  for (auto* box : {first.get(), second.get()}) {
    // The limit turns a deadlock between the two calls into a failed test in place of a hang.
    auto answer = box->wait(std::chrono::seconds(10));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "true");
  }

  auto listed = json::Value::parse(get_providers({{"app", "opencode"}}).body);
  std::vector<std::string> order;
  for (const auto& [id, _] : listed.items()) {
    order.push_back(id);
  }
  // Which update finishes last is not fixed, so either complete order is accepted.
  EXPECT_TRUE(order == forward_ids || order == backward_ids) << "the two updates were interleaved";
}

// The sort is stable for members without an index. In the second case b has index 1 and a has 0,
// giving a, b; x has no index and gone has no card, so they follow in the order they had, x before
// gone.
TEST(SortStackMembers, CardsWithASortIndexComeFirstInTheirOrder) {
  auto with_index = [](std::string id, std::optional<std::uint64_t> index) {
    models::Provider p = card(id);
    p.sort_index = index;
    return p;
  };
  struct Case {
    std::vector<std::string> members;
    std::vector<models::Provider> providers;
    std::vector<std::string> expected;
  } cases[] = {
      {{"b", "a"}, {with_index("a", 0), with_index("b", 1)}, {"a", "b"}},
      // No sort index and deleted members go last, in their previous order.
      {{"x", "gone", "b", "a"},
       {with_index("x", std::nullopt), with_index("a", 0), with_index("b", 1)},
       {"a", "b", "x", "gone"}},
      {{"only"}, {with_index("only", 5)}, {"only"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sort_stack_members(c.members, c.providers), c.expected);
  }
}

// A missing key and a value that is not a string both fall back to openai. Text that does not
// parse gives nothing at all, so a caller can tell an unreadable file from the default bucket.
TEST(CodexHistoryBucket, ModelProviderOrOpenaiOrNothingForInvalidToml) {
  EXPECT_EQ(codex_history_bucket(""), "openai");
  EXPECT_EQ(codex_history_bucket("model = \"x\"\n"), "openai");
  EXPECT_EQ(codex_history_bucket("model_provider = \"custom\"\n"), "custom");
  EXPECT_EQ(codex_history_bucket("model_provider = 3\n"), "openai");
  EXPECT_EQ(codex_history_bucket("model_provider = [\n"), std::nullopt);
}

// Codex as a fake switched tool whose switch also writes the card's "config" text to Codex's
// config.toml, and a thread counter that knows three "custom" threads.
class CodexSplitTest : public ProviderCommandsTest {
 public:
  void SetUp() override { prepare(); }
  void prepare() {
    tools::ToolWriters w = switched(AppType::Codex).switched_writers();
    // The fake's own switch function is copied out before it is replaced. The wrapper calls that
    // copy, so the fake still does its work after the file is written, and the wrapper does not
    // call itself.
    auto inner = w.switch_live;
    w.switch_live = [inner, this](const tools::SwitchRequest& r) -> Status {
      // A card without config text yields an empty string, so the file is still rewritten, just
      // with nothing in it.
      write_config(r.provider->settings_config.value("config", ""));
      return inner(r);
    };
    ctx().tool_writers[AppType::Codex] = w;
    // The path and the second argument are ignored; the bucket name alone decides the count, so
    // the custom bucket gives 3 and openai gives 0.
    hooks().count_codex_threads = [](const std::filesystem::path&, std::string_view,
                                     std::string_view bucket) -> std::optional<std::uint64_t> {
      return bucket == "custom" ? 3 : 0;
    };
  }
  std::filesystem::path config_path() {
    return tools::codex::codex_config_path(
        tools::codex::codex_config_dir(core::fs::get_home_dir(), std::nullopt));
  }
  // Creates the folder if needed and replaces earlier content. The stream is a temporary, so it is
  // closed at the end of the statement and the text is on disk before a command reads it.
  void write_config(const std::string& text) {
    std::filesystem::create_directories(config_path().parent_path());
    std::ofstream(config_path(), std::ios::binary) << text;
  }
  // Stores the text under the config key, which is where the wrapped switch picks it up.
  void store_codex(const std::string& id, const std::string& config) {
    models::Provider p = card(id);
    p.settings_config["config"] = config;
    store(AppType::Codex, p);
  }
};

// The first case reports a split: the file moves from custom to openai with history not unified,
// and three threads remain under custom. The others each lack something: history is unified, the
// bucket stays the same, the new bucket is acme and not openai, the old file cannot be read, or
// the old bucket is openai, for which the counter gives 0.
TEST_F(CodexSplitTest, SplitIsReportedOnlyWhenThreadsStayUnderTheLeftBucket) {
  struct Case {
    std::string label;
    std::string before;
    std::string target_config;
    bool unify;
    std::string expected_split;  // "" for none
  } cases[] = {
      {"custom to openai", "model_provider = \"custom\"\n", "model = \"gpt\"\n", false,
       R"({"previousBucket":"custom","currentBucket":"openai","lockedThreads":3})"},
      {"unified history", "model_provider = \"custom\"\n", "model = \"gpt\"\n", true, ""},
      {"both custom", "model_provider = \"custom\"\n", "model_provider = \"custom\"\n", false, ""},
      {"provider-specific bucket", "model_provider = \"custom\"\n", "model_provider = \"acme\"\n",
       false, ""},
      {"invalid toml before", "model_provider = [\n", "model = \"gpt\"\n", false, ""},
      {"openai to custom has no custom threads to lock", "", "model_provider = \"custom\"\n", false,
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh id per case makes sure the target is never the card the previous case already
    // switched to.
    const std::string id = "target" + std::to_string(n++);
    auto s = settings::settings_snapshot();
    // Set in every case, not just where it is true, because the stored setting would otherwise
    // carry over into the next one.
    s.unify_codex_session_history = c.unify;
    ASSERT_TRUE(settings::update_settings(s));
    // The old text must be on disk before the switch, since the switch overwrites that same file.
    write_config(c.before);
    store_codex(id, c.target_config);
    const Answer a = switch_to("codex", id);
    ASSERT_TRUE(a.ok) << a.body;
    const auto result = json::Value::parse(a.body);
    EXPECT_TRUE(result.contains("warnings"));
    if (c.expected_split.empty()) {
      // Without a split the key is missing from the answer altogether; it is not written as null.
      EXPECT_FALSE(result.contains("codexHistorySplit")) << a.body;
    } else {
      EXPECT_EQ(result["codexHistorySplit"], json::Value::parse(c.expected_split));
    }
  }
}

TEST_F(CodexSplitTest, AFailedSwitchCountsNoThreads) {
  bool counted = false;
  // Replaces the counter from the fixture with one that notes being called. The file starts in the
  // custom bucket, so a successful switch could have had a reason to count.
  hooks().count_codex_threads = [&](const std::filesystem::path&, std::string_view,
                                    std::string_view) -> std::optional<std::uint64_t> {
    counted = true;
    return 3;
  };
  write_config("model_provider = \"custom\"\n");
  EXPECT_EQ(switch_to("codex", "nope").body, "供应商 nope 不存在");
  EXPECT_FALSE(counted);
}

TEST(ClaudeDesktopRoutes, EnvModelsBecomeRoutes) {
  using Routes = std::map<std::string, models::ClaudeDesktopModelRoute>;
  // Puts the given variables under env. The optional type becomes the provider type, and the meta
  // block must exist before that can be set.
  auto provider = [](json::Value env, std::optional<std::string> type = std::nullopt) {
    models::Provider p = card("p");
    p.settings_config = {{"env", std::move(env)}};
    if (type) {
      p.meta = models::ProviderMeta{};
      p.meta->provider_type = type;
    }
    return p;
  };
  // A route holds the model, its label and a flag. The [1M] suffix is cut from the model:
  // kimi-k2[1M] becomes kimi-k2 with the flag set, while plain kimi-k2 on the codex_oauth card
  // clears it. On cards without that type the flag is set even without a suffix. The label falls
  // back to the model name, except for a Claude model, which gets none unless one is given. Sonnet
  // and Opus sharing glm-4.6 give one route, under Sonnet. A bare [1m] leaves no model and so no
  // route.
  struct Case {
    std::string label;
    models::Provider provider;
    Routes expected;
  } cases[] = {
      {"ANTHROPIC_MODEL fallback",
       provider({{"ANTHROPIC_MODEL", "glm-4.6"}}),
       {{"claude-sonnet-5", {"glm-4.6", "glm-4.6", true}}}},
      {"[1M] suffix on a managed card",
       provider({{"ANTHROPIC_DEFAULT_SONNET_MODEL", "kimi-k2[1M]"}}, "codex_oauth"),
       {{"claude-sonnet-5", {"kimi-k2", "kimi-k2", true}}}},
      {"managed card without suffix",
       provider({{"ANTHROPIC_DEFAULT_SONNET_MODEL", "kimi-k2"}}, "codex_oauth"),
       {{"claude-sonnet-5", {"kimi-k2", "kimi-k2", false}}}},
      {"shared model is one route",
       provider({{"ANTHROPIC_DEFAULT_SONNET_MODEL", "glm-4.6"},
                 {"ANTHROPIC_DEFAULT_OPUS_MODEL", "glm-4.6"}}),
       {{"claude-sonnet-5", {"glm-4.6", "glm-4.6", true}}}},
      {"explicit label on a Claude model",
       provider({{"ANTHROPIC_DEFAULT_OPUS_MODEL", "claude-opus-4-1"},
                 {"ANTHROPIC_DEFAULT_OPUS_MODEL_NAME", "  Big one "}}),
       {{"claude-opus-5", {"claude-opus-4-1", "Big one", true}}}},
      {"Claude model without label",
       provider({{"ANTHROPIC_DEFAULT_HAIKU_MODEL", "claude-haiku-4-5"}}),
       {{"claude-haiku-4-5", {"claude-haiku-4-5", std::nullopt, true}}}},
      {"blank and suffix-only values",
       provider({{"ANTHROPIC_MODEL", "  "}, {"ANTHROPIC_DEFAULT_SONNET_MODEL", "[1m]"}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(claude_desktop_routes_from_env(c.provider), c.expected);
  }
}

TEST_F(ProviderCommandsTest, ClaudeDesktopImportCopiesOnceAndSeedsTheOfficialCard) {
  models::Provider direct = card("direct");
  direct.settings_config = {{"env",
                             {{"ANTHROPIC_BASE_URL", "https://api.example.com"},
                              {"ANTHROPIC_AUTH_TOKEN", "sk-1"},
                              {"ANTHROPIC_MODEL", "claude-sonnet-4-5"}}}};
  // Copying the direct card leaves the model as the one setting that differs, so the two modes
  // checked below can only follow from it: a Claude model gives Direct, glm-4.6 gives Proxy.
  models::Provider routed = direct;
  routed.id = "routed";
  routed.settings_config["env"]["ANTHROPIC_MODEL"] = "glm-4.6";
  models::Provider no_env = card("noenv");
  for (const auto& p : {direct, routed, no_env}) {
    store(AppType::Claude, p);
  }
  auto run_import = [&] {
    return call<&run_task<&commands::import_claude_desktop_providers_from_claude, "state">>(
        "import_claude_desktop_providers_from_claude", json::Value::object());
  };
  // The count covers the copied cards and leaves out the official card, although that one is added
  // in the same run. The card without env is skipped.
  EXPECT_EQ(run_import().body, "2");
  EXPECT_EQ(row(AppType::ClaudeDesktop, "direct")->meta->claude_desktop_mode,
            models::ClaudeDesktopMode::Direct);
  EXPECT_EQ(row(AppType::ClaudeDesktop, "routed")->meta->claude_desktop_mode,
            models::ClaudeDesktopMode::Proxy);
  EXPECT_FALSE(row(AppType::ClaudeDesktop, "noenv"));
  EXPECT_TRUE(row(AppType::ClaudeDesktop, "claude-desktop-official"));
  // Running again finds the cards already there and copies nothing, so repeating the import is
  // harmless to the count.
  EXPECT_EQ(run_import().body, "0");
  const Answer seeded =
      call<&run_task<&commands::ensure_claude_desktop_official_provider, "state">>(
          "ensure_claude_desktop_official_provider", json::Value::object());
  // False means that nothing had to be added, because the import had already put the official card
  // in place.
  EXPECT_EQ(seeded.body, "false");
}

// Besides the slashes, nothing inside the address changes: the upper-case host and the double
// slash before x stay, unlike in the normal form used for opening links. The last case shows that
// the trim also removes the ideographic space, not just ASCII blanks.
TEST(EndpointUrl, NormalisationTrimsBlanksAndEveryTrailingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"  https://a.example/v1///  ", "https://a.example/v1"},
      {"  ///  ", ""},
      {" / // ", "/ "},  // only trailing slashes go, and only after the trim
      {"HTTPS://A.example//x/?q=1", "HTTPS://A.example//x/?q=1"},
      {"\u3000https://b\u3000", "https://b"},
  };
  for (const auto& [in, out] : cases) {
    // The input is wrapped in quotes and parsed, so it reaches the function as a command argument
    // would. A new case must not contain a quote or a backslash without escaping it for JSON.
    EXPECT_EQ(normalize_endpoint_url(json::Value::parse("\"" + in + "\"").get<std::string>()), out)
        << in;
  }
}

// Values are given in the order url, latency, status, error. Missing ones are written as null and
// not dropped, so a reader finds the same four keys for a success and a failure.
TEST(EndpointTestResultJson, EveryKeyIsWrittenInOrder) {
  EXPECT_EQ(json::dump_compact(EndpointTestResult{"u", 231, 200, std::nullopt}.to_json()),
            R"({"url":"u","latency":231,"status":200,"error":null})");
  EXPECT_EQ(json::dump_compact(EndpointTestResult{"u", std::nullopt, std::nullopt, "x"}.to_json()),
            R"({"url":"u","latency":null,"status":null,"error":"x"})");
}

TEST_F(ProviderCommandsTest, CustomEndpointRowsRoundTrip) {
  // The card must exist first, because an endpoint row refers to its provider; the unknown
  // provider below fails on exactly that foreign key.
  store(AppType::Claude, card("p"));
  auto endpoint = [&](std::string command, std::string provider, std::string url) {
    json::Value payload = {{"app", "claude"}, {"providerId", provider}, {"url", url}};
    // The two commands need separate runner types, so the choice is made between two complete
    // calls. Any command text other than "add" means remove.
    return command == "add"
               ? call<&run_task<&commands::add_custom_endpoint, "state", "app", "providerId",
                                "url">>("add_custom_endpoint", payload)
               : call<&run_task<&commands::remove_custom_endpoint, "state", "app", "providerId",
                                "url">>("remove_custom_endpoint", payload);
  };
  auto list = [&](std::string provider) {
    return json::Value::parse(
        call<&run_task<&commands::get_custom_endpoints, "state", "app", "providerId">>(
            "get_custom_endpoints", {{"app", "claude"}, {"providerId", provider}})
            .body);
  };
  EXPECT_EQ(endpoint("add", "p", " https://a.example/// ").body, "null");
  // The pauses keep the stored times apart. Address a is stored, then b, then a again: with its
  // later time a is listed first, whereas keeping the first time would have put b ahead.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_EQ(endpoint("add", "p", "https://b.example").body, "null");
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_EQ(endpoint("add", "p", "https://a.example").body, "null");
  const auto listed = list("p");
  ASSERT_EQ(listed.size(), 2u);  // the URL stored twice is listed once, with its later time
  EXPECT_EQ(listed[0]["url"], "https://a.example");
  EXPECT_EQ(listed[1]["url"], "https://b.example");
  // Trimming leaves two slashes and stripping those leaves nothing, so the address counts as
  // empty.
  EXPECT_EQ(endpoint("add", "p", " // ").body, "URL 不能为空 (URL cannot be empty)");
  EXPECT_TRUE(endpoint("add", "nope", "https://x").body.starts_with("数据库错误: FOREIGN KEY"))
      << endpoint("add", "nope", "https://x").body;
  // Removal normalises the address too, so the trailing slash still finds the row that was stored
  // without one.
  EXPECT_EQ(endpoint("remove", "p", "https://a.example/").body, "null");
  EXPECT_EQ(list("p").size(), 1u);
  // Removing an address that was never stored succeeds, so a repeated removal is no error.
  EXPECT_EQ(endpoint("remove", "p", "https://never").body, "null");
  // Listing for an unknown provider gives an empty array, although adding for the same provider
  // fails.
  EXPECT_EQ(list("nope"), json::Value::array());
}

}  // namespace
}  // namespace tallowby::commands::provider
