/*
 * Checks project profiles from the payload text up to the registered commands. Plain tests cover
 * reading and writing payloads, scope names and the membership planner; a fixture then runs list,
 * create, apply, update and delete against the service fixture's database. Answers come back as
 * JSON or error text through the fake shell, while payloads and current ids are checked by reading
 * the rows again. Order matters when applying: creating a profile captures the state of that
 * moment, so what a test changes afterwards is what applying has to undo. Emitted event names are
 * collected to show which were sent and in what order.
 */
#include "commands/profile.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "commands/fake_invocation.hpp"
#include "database/dao/mcp_servers.hpp"
#include "database/dao/profiles.hpp"
#include "database/dao/prompts.hpp"
#include "database/dao/settings_keys.hpp"
#include "services/provider/service_fixture.hpp"

namespace tallowby::commands::profile {
namespace {

using cmdtest::Answer;
using cmdtest::AnswerBox;
using cmdtest::FakeShell;
using models::AppType;
using services::provider::testing::card;

TEST(ProfilePayloadRead, LenientAndStrictReads) {
  // Fields missing from the text take their defaults on reading, but the writer still spells out
  // the three scopes in each section. Null marks a scope that was not captured, which is different
  // from a captured empty value.
  const std::string all_null = R"({"providers":{"claude":null,"claude-desktop":null,"codex":null},)"
                               R"("mcp":{"claude":null,"claude-desktop":null,"codex":null},)"
                               R"("skills":{"claude":null,"claude-desktop":null,"codex":null},)"
                               R"("prompts":{"claude":null,"claude-desktop":null,"codex":null}})";
  EXPECT_EQ(write_payload(*read_payload_strict("{}")), all_null);
  // Extra keys at both levels are read past and dropped on the next write; "claudeDesktop" is
  // not a scope key.
  const auto extra = read_payload_strict(
      R"({"x":1,"providers":{"gemini":"g","claudeDesktop":"d","codex":"c"},"mcp":{"claude":["m"]}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->providers.codex, "c");
  EXPECT_EQ(extra->providers.claude_desktop, std::nullopt);
  EXPECT_EQ(extra->mcp.claude, std::vector<std::string>{"m"});
  EXPECT_EQ(write_payload(*extra).find("gemini"), std::string::npos);
  // The same broken text gives an error from the strict reader and a default payload from the
  // lenient one.
  const auto broken = read_payload_strict("not json");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("配置错误: 解析 profile payload 失败: "));
  EXPECT_EQ(read_payload_lenient("p", "not json"), ProfilePayload{});
}

// A payload that does not read says which record failed, where and why.
TEST(ProfilePayloadRead, ReadingErrorsNameTheRecord) {
  struct Named {
    const char* text;
    const char* error;
  };
  // Columns count from one and name the last character of the offending token. In the
  // "providers":"c" case the value fills columns 14 to 16, so 16 is reported. A repeated key is
  // reported at the end of its second occurrence, not at its value: the second codex ends in
  // column 26.
  const Named cases[] = {
      {R"("x")", R"(invalid type: string "x", expected struct ProfilePayload at line 1 column 3)"},
      {R"({"providers":"c"})", R"(invalid type: string "c", expected struct PerApp at line 1 column 16)"},
      {R"({"providers":null})", "invalid type: null, expected struct PerApp at line 1 column 17"},
      {R"({"providers":{"codex":1}})", "invalid type: integer `1`, expected a string at line 1 column 23"},
      {R"({"mcp":{"codex":"m"}})", R"(invalid type: string "m", expected a sequence at line 1 column 19)"},
      {R"({"mcp":{"codex":[],"codex":[]}})", "duplicate field `codex` at line 1 column 26"},
      {R"({"prompts":{},"prompts":{}})", "duplicate field `prompts` at line 1 column 23"},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.text);
    const auto strict = read_payload_strict(c.text);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().display(), std::string("配置错误: 解析 profile payload 失败: ") + c.error);
    // Whatever the strict reader rejects here must leave the lenient one with a completely default
    // payload, not a partly filled one.
    EXPECT_EQ(read_payload_lenient("p", c.text), ProfilePayload{});
  }
}

// Absent times are left out of the record, unlike uncaptured scopes in the payload, which are
// written as null. The payload is stored as text but comes out as a nested object, and the times
// follow it in a fixed order.
TEST(ProfileRecordWriter, TimeStampsAppearOnlyWhenPresent) {
  models::ProfileRow row{.id = "p1", .name = "Work", .payload = "{}"};
  const std::string bare = json::dump_compact(profile_row_to_profile(row));
  EXPECT_TRUE(bare.starts_with(R"({"id":"p1","name":"Work","payload":{)")) << bare;
  EXPECT_EQ(bare.find("createdAt"), std::string::npos);
  EXPECT_EQ(bare.find("updatedAt"), std::string::npos) << bare;
  row.created_at = 5;
  row.updated_at = 6;
  const std::string stamped = json::dump_compact(profile_row_to_profile(row));
  EXPECT_TRUE(stamped.ends_with(R"(},"createdAt":5,"updatedAt":6})")) << stamped;
}

// Scopes are matched exactly, with neither trimming nor case folding. This is stricter than the
// app ids of the provider commands, where " Claude " is accepted.
TEST(ProfileScopeParse, OnlyTheThreeExactTexts) {
  EXPECT_EQ(parse_profile_app("codex"), ProfileScope::Codex);
  EXPECT_EQ(parse_profile_app("claude-desktop"), ProfileScope::ClaudeDesktop);
  for (std::string bad : {"Codex", "codex ", " claude", "claude_desktop", "gemini"}) {
    const auto r = parse_profile_app(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "无效输入: Unknown profile scope: " + bad);
  }
}

// First case traced: a is known but off and is wanted, so it is switched on; b is on but not
// wanted, so it is switched off; c is on and wanted, so it needs no change; x is not known and is
// listed as missing, twice, because repeated wishes are not merged.
TEST(MembershipPlan, MissingAndToggles) {
  struct Case {
    std::vector<std::pair<std::string, bool>> current;
    std::vector<std::string> desired;
    MembershipPlan expected;
  } cases[] = {
      {{{"a", false}, {"b", true}, {"c", true}},
       {"a", "c", "x", "x"},
       {{"x", "x"}, {{"a", true}, {"b", false}}}},
      {{{"a", true}}, {"a"}, {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_membership_changes(c.current, c.desired), c.expected);
  }
}

// Runs the profile commands on the service fixture's context and records the names of the events
// that context emits.
class ProfileCommandsTest : public services::provider::testing::ServiceTest {
 public:
  ProfileCommandsTest() {
    // The empty owner makes this a non-owning pointer. The context belongs to the base fixture, so
    // the shell must not delete it, and the shell, a member of the derived class, is destroyed
    // first.
    shell_.app->manage(std::shared_ptr<services::AppContext>(std::shared_ptr<void>{}, &ctx()));
    ctx().emit = [this](std::string_view event, std::optional<json::Value>) -> Status {
      // The lock lets an event arrive on another thread than the one that reads the list.
      std::lock_guard lock(mu_);
      events_.emplace_back(event);
      return {};
    };
  }
  template <TaskRunner Runner>
  Answer call(std::string command, json::Value payload) {
    return shell_.call<Runner>(std::move(command), std::move(payload));
  }
  // The strings name the command's arguments in order. "state" has no entry in the payload because
  // it is resolved from the managed context.
  Answer create(std::string name, std::string scope) {
    return call<&run_task<&profile::create_profile, "state", "name", "scope">>(
        "create_profile", {{"name", name}, {"scope", scope}});
  }
  Answer apply(std::string id, std::string scope) {
    return call<&run_task<&profile::apply_profile, "state", "id", "scope">>(
        "apply_profile", {{"id", id}, {"scope", scope}});
  }
  Answer list() {
    return call<&run_task<&profile::list_profiles, "state">>("list_profiles",
                                                             json::Value::object());
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The id must belong to a stored profile with a readable payload, as neither lookup nor parse is
  // checked before it is dereferenced.
  ProfilePayload stored_payload(const std::string& id) {
    return *read_payload_strict((*database::dao::get_profile(ctx().db, id))->payload);
  }

  FakeShell shell_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(ProfileCommandsTest, ListCreateAndNameRules) {
  // The list answer writes claudeDesktop, whereas the payload key for the same scope is
  // claude-desktop.
  EXPECT_EQ(list().body,
            R"({"profiles":[],"currentIds":{"claude":null,"claudeDesktop":null,"codex":null}})");
  EXPECT_EQ(create("   ", "claude").body, "无效输入: Profile name is empty");
  EXPECT_EQ(create("x", "gemini").body, "无效输入: Unknown profile scope: gemini");
  const Answer made = create("  Work  ", "codex");
  ASSERT_TRUE(made.ok) << made.body;
  const auto profile = json::Value::parse(made.body);
  EXPECT_EQ(profile["name"], "Work");
  EXPECT_EQ(profile["id"].get<std::string>().size(), 36u);
  // Codex was captured without a prompt, hence the empty string; Claude was outside the requested
  // scope, hence null.
  EXPECT_EQ(profile["payload"]["prompts"]["codex"], "");
  EXPECT_TRUE(profile["payload"]["providers"]["claude"].is_null());
  // Just one profile is listed, so the two refused creations stored nothing.
  EXPECT_EQ(json::Value::parse(list().body)["profiles"].size(), 1u);
}

TEST_F(ProfileCommandsTest, ApplicationSwitchesWarnsAutosavesAndThenEmits) {
  switched(AppType::Claude);
  store(AppType::Claude, card("a"));
  store(AppType::Claude, card("b"));
  make_current(AppType::Claude, "a");
  // p1 captures provider a as current, and p0 below captures b. Both are made before the server
  // and the prompts exist.
  const std::string p1 = json::Value::parse(create("one", "claude").body)["id"];
  make_current(AppType::Claude, "b");
  const std::string p0 = json::Value::parse(create("zero", "claude").body)["id"];
  // p0 has to be the current profile so that applying p1 leaves it behind and saves its state.
  ASSERT_TRUE(database::dao::set_current_profile_id(ctx().db, "claude", p0));

  // Made after the capture: a server enabled for Claude and two enabled prompts.
  models::McpServer server;
  server.id = "m1";
  server.name = "m1";
  server.server = {{"command", "x"}};
  *server.apps.flag("claude") = true;
  ASSERT_TRUE(database::dao::insert_mcp_server(ctx().db, server));
  for (const char* id : {"p", "q"}) {
    models::Prompt prompt;
    prompt.id = id;
    prompt.name = id;
    prompt.enabled = true;
    ASSERT_TRUE(database::dao::upsert_prompt(ctx().db, AppType::Claude, prompt));
  }

  // Starts from the real services and replaces three of them: the server toggle fails, prompts are
  // read from the database, and a prompt write is recorded but not stored.
  ProfileServices failing = default_profile_services();
  failing.set_mcp_server_app_enabled = [](const std::string&, AppType, bool) -> Status {
    return fail(AppError::message("boom"));
  };
  std::vector<std::string> disabled;
  failing.get_prompts = [&](AppType app) -> Result<std::vector<models::Prompt>> {
    std::vector<models::Prompt> out;
    // The result is kept: a loop over *get_prompts(...) would read a destroyed temporary.
    auto stored = database::dao::get_prompts(ctx().db, app);
    for (auto& [id, p] : *stored) {
      out.push_back(p);
    }
    return out;
  };
  failing.upsert_prompt = [&](AppType, const std::string& id, const models::Prompt& p) -> Status {
    EXPECT_FALSE(p.enabled);
    disabled.push_back(id);
    return {};
  };
  // Called directly so that the replaced services are used, which the command gives no way to pass
  // in.
  const auto warnings = apply_profile_snapshot(ctx(), failing, p1, ProfileScope::Claude);
  ASSERT_TRUE(warnings) << warnings.error().display();
  // p1 captured no servers, so m1 has to be switched off. That fails, yet it ends up as a warning
  // and the remaining steps still run.
  EXPECT_EQ(*warnings, std::vector<std::string>{"[claude] toggle MCP 'm1' -> false failed: boom"});
  EXPECT_EQ(disabled, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(current_row(AppType::Claude), "a");
  // The profile left behind kept the state it was left in.
  EXPECT_EQ(stored_payload(p0).providers.claude, "b");
  // m1 did not exist when p0 was created, so finding it here proves that p0 was captured again
  // when it was left.
  EXPECT_EQ(stored_payload(p0).mcp.claude, std::vector<std::string>{"m1"});
  EXPECT_EQ(*database::dao::get_current_profile_id(ctx().db, "claude"), p1);

  // Through the command: a scope never captured warns once; then both events are sent.
  const Answer codex = apply(p1, "codex");
  EXPECT_EQ(codex.body,
            R"x(["no codex configuration captured in this project yet; marked as current )x"
            R"x(without changes (it will be saved automatically when you switch away)"])x");
  // The list covers the whole test, so the direct call above added no events; both come from the
  // command.
  EXPECT_EQ(events(), (std::vector<std::string>{"provider-switched", "profile-applied"}));
}

TEST_F(ProfileCommandsTest, AHardFailureSendsNoEventAndKeepsTheCurrentProfile) {
  const std::string p0 = json::Value::parse(create("zero", "codex").body)["id"];
  ASSERT_TRUE(database::dao::set_current_profile_id(ctx().db, "codex", p0));
  // The scope is valid and the profile is not, so the failure comes before any event is sent or
  // the current id is moved.
  EXPECT_EQ(apply("nope", "codex").body, "无效输入: Profile not found: nope");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(*database::dao::get_current_profile_id(ctx().db, "codex"), p0);
}

TEST_F(ProfileCommandsTest, UpdateAndDeleteRules) {
  const std::string id = json::Value::parse(create("zero", "codex").body)["id"];
  auto update = [&](json::Value payload) {
    return call<&run_task<&profile::update_profile, "state", "id", "name", "resnapshot", "scope">>(
        "update_profile", std::move(payload));
  };
  // A new capture needs to know which scope to take, so asking for one without a scope is refused.
  EXPECT_EQ(update({{"id", id}, {"resnapshot", true}}).body,
            "无效输入: Resnapshot requires a profile scope");
  EXPECT_EQ(update({{"id", "nope"}}).body, "无效输入: Profile not found: nope");
  // A null resnapshot counts as absent, so no scope is demanded and only the trimmed name changes.
  EXPECT_EQ(json::Value::parse(
                update({{"id", id}, {"name", " New "}, {"resnapshot", nullptr}}).body)["name"],
            "New");
  // One profile is current in two scopes at once. Deleting it must clear both references, which
  // the final list shows as null ids.
  for (const char* scope : {"claude", "codex"}) {
    ASSERT_TRUE(database::dao::set_current_profile_id(ctx().db, scope, id));
  }
  const Answer deleted =
      call<&run_task<&profile::delete_profile, "state", "id">>("delete_profile", {{"id", id}});
  EXPECT_EQ(deleted.body, "null");
  EXPECT_EQ(list().body,
            R"({"profiles":[],"currentIds":{"claude":null,"claudeDesktop":null,"codex":null}})");
}

}  // namespace
}  // namespace tallowby::commands::profile
