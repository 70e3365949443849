/*
 * Covers ZCode's provider document, its CLI config with the MCP servers, and the folder lock
 * beside the provider document. The rule tests work on JSON in memory: they build a provider rule,
 * merge it into a document and look up model limits. The fixture tests run the file operations
 * under the fixture's home and compare parsed content or exact text. The lock tests plant owner
 * files, plain files and folders of chosen ages at the lock path, then see whether the lock can be
 * taken.
 */
#include "tools/zcode/zcode_config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "tool_home.hpp"

namespace tallowby::tools::zcode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tallowby::testing::j;
using tallowby::testing::read_file;
using tallowby::tools::testing::backdate;

// The result is dereferenced without a check, so callers must pass text that fits the record.
models::ZCodeProviderConfig config_of(const char* text) {
  return *models::from_value<models::ZCodeProviderConfig>(j(text));
}

// A document with an account rule, a template-derived rule, a manual model rule and the
// default model selection.
constexpr const char* kDocument = R"({
  "schemaVersion": 1,
  "config": {
    "providerOrder": ["account:zai", "mine", "deepseek-2"],
    "providerConfigRules": {"providerRules": [
      {"providerId": "account:zai", "config": {"group": "account"}},
      {"providerId": "deepseek-2", "templateId": "deepseek", "config": {"modelOrder": ["ds"]}},
      {"providerId": "mine", "providerName": "Mine", "enabled": true,
       "config": {"access": {"type": "api-key", "apiKey": "sk"},
                  "api": {"type": "openai-responses", "baseUrl": "https://mine/v1"},
                  "modelOrder": ["a", "b"], "personalModelIds": ["b", "c", "d"]}},
      {"config": {}}
    ]},
    "modelConfigRules": {
      "providerModelRules": [
        {"providerId": "mine", "modelId": "a", "config": {"properties": {"contextWindow": 200}}},
        {"providerId": "mine", "modelId": "b", "config": {"properties": {"contextWindow": 200}}},
        {"providerId": "mine", "modelId": "c", "config": {"optionSpecs": {"maxOutputTokens": {"max": 50}}}}
      ],
      "manualProviderModelRules": [
        {"providerId": "mine", "modelId": "a", "config": {"properties": {"contextWindow": 100}}},
        {"providerId": "mine", "modelId": "b", "config": {"properties": {"contextWindow": -1}}}
      ]
    },
    "defaultModelSelection": {"providerId": "mine", "modelId": "a"},
    "theme": "dark"
  }
})";

// Gives the two documents' default paths; a test that sets zcodeConfigDir has to build its
// expected path itself.
class ZCodeTest : public tallowby::tools::testing::ToolHomeTest {
 protected:
  fs::path provider_doc() const { return home() / ".zcode" / "v2" / "provider_config.json"; }
  fs::path cli_doc() const { return home() / ".zcode" / "cli" / "config.json"; }
};

TEST_F(ZCodeTest, Paths) {
  EXPECT_EQ(get_zcode_provider_config_path(), provider_doc());
  EXPECT_EQ(get_zcode_db_path(), home() / ".zcode" / "cli" / "db" / "db.sqlite");
  // The configured folder takes the place of .zcode, and its leading ~ stands for the home folder;
  // the cli part below it stays the same.
  write_app_settings(R"({"zcodeConfigDir": "~/zc"})");
  EXPECT_EQ(get_zcode_cli_config_path(), home() / "zc" / "cli" / "config.json");
}

TEST(ZCodeRules, BuildingMatchesTemplatesByKindAndUrl) {
  struct Case {
    const char* name;
    const char* settings;
    const char* rule;
  };
  // In the first case the URL matches once its spaces and trailing slash are ignored, so the rule
  // names the template and carries no api block; the empty model id is dropped. With another kind
  // the same URL matches nothing, and the api block keeps the slash as given. A blank name, key or
  // URL is left out of the rule, while "enabled": false is kept.
  const Case cases[] = {
      {"openai template with a trailing slash",
       R"({"kind":"openai","options":{"baseURL":" https://api.openai.com/v1/ ","apiKey":" k "},"models":{"a":{},"":{},"b":{}}})",
       R"({"providerId":"p","config":{"group":"standard-personal","access":{"type":"api-key","apiKey":"k"},"personalModelIds":["a","b"],"modelOrder":["a","b"]},"templateId":"openai"})"},
      {"same url, other kind: no template",
       R"({"kind":"anthropic","options":{"baseURL":"https://api.openai.com/v1/"},"name":"  ","enabled":false})",
       R"({"providerId":"p","config":{"group":"standard-personal","access":{"type":"api-key"},"personalModelIds":[],"modelOrder":[],"api":{"type":"anthropic-messages","baseUrl":"https://api.openai.com/v1/"}},"enabled":false})"},
      {"coding-plan access type",
       R"({"kind":"anthropic","options":{"baseURL":"https://api.z.ai/api/anthropic","apiKey":"  "},"name":" Z "})",
       R"({"providerId":"p","config":{"group":"standard-personal","access":{"type":"zhipu-coding-plan-api-key"},"personalModelIds":[],"modelOrder":[]},"providerName":"Z","templateId":"zai-api"})"},
      {"blank url", R"({"kind":"openai-compatible","options":{"baseURL":"  "}})",
       R"({"providerId":"p","config":{"group":"standard-personal","access":{"type":"api-key"},"personalModelIds":[],"modelOrder":[],"api":{"type":"openai-chat-completions"}}})"},
  };
  for (const auto& c : cases) {
    // Comparing compact texts makes the key order part of the check, for example "templateId"
    // coming after "config".
    EXPECT_EQ(json::dump_compact(build_zcode_provider_rule("p", config_of(c.settings))),
              json::dump_compact(j(c.rule)))
        << c.name;
  }
}

TEST(ZCodeRules, NativeRulesAndNumberedIds) {
  struct Case {
    const char* rule;
    bool native;
  };
  // An id that is a template's own, or that id with a number, is native, as deepseek-3 shows. A
  // known template under any other id is not, which leaves generated-id as a provider of ours. An
  // unknown template, a missing id and a rule that is no object all count as native.
  const Case cases[] = {
      {R"({"providerId":"account:zai"})", true},
      {R"({"providerId":"builtin:x"})", true},
      {R"({"providerId":"zai-api"})", true},
      {R"({"providerId":"new-provider-12"})", true},
      {R"({"providerId":"p","templateId":"gone"})", true},
      {R"({"providerId":"deepseek-3","templateId":"deepseek"})", true},
      {R"({"providerId":"generated-id","templateId":"deepseek"})", false},
      {R"({"providerId":"generated-id","templateId":"openai"})", false},
      {R"({"providerId":"mine"})", false},
      {R"({"templateId":"openai"})", true},
      {R"("x")", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_zcode_native_rule(j(c.rule)), c.native) << c.rule;
  }
  // The suffix must be a hyphen followed by digits: a bare hyphen, a letter or a missing hyphen
  // does not match.
  EXPECT_FALSE(matches_id_or_numbered("new-provider-", "new-provider"));
  EXPECT_FALSE(matches_id_or_numbered("new-provider-a", "new-provider"));
  EXPECT_FALSE(matches_id_or_numbered("new-provider12", "new-provider"));
}

TEST(ZCodeRules, ModelLimits) {
  json::Value doc = j(kDocument);
  // The provider now has b and n only, while the document still holds limits for a, b and c.
  json::Value rule = build_zcode_provider_rule(
      "mine",
      config_of(
          R"({"kind":"openai","models":{"b":{"limit":{"context":300,"output":0}},"n":{"limit":{"context":200000}}}})"));
  auto models =
      config_of(
          R"({"kind":"openai","models":{"b":{"limit":{"context":300,"output":0}},"n":{"limit":{"context":200000}}}})")
          .models;
  // b has a manual element, so its 300 goes there and the automatic one stays at 200. n has none
  // and gets a new automatic element with 200000. The output limit of 0 is not written anywhere.
  ASSERT_TRUE(upsert_zcode_provider_rule(doc, "mine", rule, &models));
  const auto& rules = doc["config"]["modelConfigRules"];
  // "c" left the provider: its automatic element lost its limits and went. "a" left too, but
  // its manual element is the one that counts, and it keeps its values.
  EXPECT_EQ(json::dump_compact(rules["providerModelRules"]), json::dump_compact(j(R"([
              {"providerId":"mine","modelId":"a","config":{"properties":{"contextWindow":200}}},
              {"providerId":"mine","modelId":"b","config":{"properties":{"contextWindow":200}}},
              {"providerId":"mine","modelId":"n","config":{"properties":{"contextWindow":200000}}}])")));
  // Manual rules take the new values and keep the old ones.
  EXPECT_EQ(rules["manualProviderModelRules"][1]["config"]["properties"]["contextWindow"], 300);
  // Model a is no longer in the provider, yet its manual limit is not cleared.
  EXPECT_EQ(rules["manualProviderModelRules"][0]["config"]["properties"]["contextWindow"], 100);
  // Lookups use a fresh parse, since doc was changed above. For a the manual 100 wins over the
  // automatic 200.
  auto limits = lookup_zcode_model_limits(j(kDocument)["config"]["modelConfigRules"], "mine", "a");
  EXPECT_EQ(limits.context, 100u);
  limits = lookup_zcode_model_limits(j(kDocument)["config"]["modelConfigRules"], "mine", "b");
  // The manual value for b is -1, which is no usable limit, so the automatic 200 is taken instead.
  EXPECT_EQ(limits.context, 200u);
  EXPECT_FALSE(limits.output);
}

TEST(ZCodeRules, ShapeRefusalsLeaveTheDocumentAlone) {
  struct Case {
    const char* doc;
    const char* reason;
  };
  // Each document is wrong at one level, going inwards from the root to the model rules. A
  // schemaVersion of 1.0 is refused like 2: the number has to be the integer 1.
  const Case cases[] = {
      {R"([])", "root is not an object"},
      {R"({"schemaVersion":2})", "unsupported schemaVersion"},
      {R"({"schemaVersion":1.0})", "unsupported schemaVersion"},
      {R"({"config":"x"})", "config is not an object"},
      {R"({"config":{"providerConfigRules":[]}})", "providerConfigRules is not an object"},
      {R"({"config":{"providerConfigRules":{"providerRules":{}}}})",
       "providerRules is not an array"},
      {R"({"config":{"modelConfigRules":[]}})", "modelConfigRules is not an object"},
      {R"({"config":{"modelConfigRules":{"providerModelRules":{}}}})",
       "modelConfigRules entry is not an array"},
  };
  models::OrderedMap<models::ZCodeModel> none;
  for (const auto& c : cases) {
    json::Value doc = j(c.doc);
    auto got = upsert_zcode_provider_rule(doc, "p", j("{}"), &none);
    ASSERT_FALSE(got) << c.doc;
    EXPECT_EQ(got.error().text,
              fmt::format("ZCode provider_config.json has an unexpected shape ({}); refusing to "
                          "rewrite it",
                          c.reason));
    // Compared with a fresh parse, so an edit made before the shape was found wrong would show up
    // here.
    EXPECT_EQ(doc, j(c.doc));
  }
}

TEST_F(ZCodeTest, WritingReadingAndRemovingProviders) {
  ASSERT_TRUE(write_zcode_provider_from_value(
      "p1",
      j(R"({"kind":"openai-compatible","options":{"baseURL":"https://p1"},"models":{"m":{"limit":{"context":100}}}})")));
  std::string text = read_file(provider_doc());
  // A document made from nothing starts with schemaVersion, is indented by two spaces and puts
  // modelConfigRules first inside config.
  EXPECT_TRUE(
      text.starts_with("{\n  \"schemaVersion\": 1,\n  \"config\": {\n    \"modelConfigRules\""));
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  // The document can hold API keys, so its mode must be 0600.
  EXPECT_EQ(fs::status(provider_doc()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A value that does not fit the record is written as the minimal rule.
  ASSERT_TRUE(write_zcode_provider_from_value("p2", j(R"({"kind":"openai","options":5})")));
  // Writing p1 again replaces its rule in place.
  ASSERT_TRUE(write_zcode_provider_from_value(
      "p1",
      j(R"({"kind":"openai-compatible","options":{"baseURL":"https://p1"},"models":{"m":{"limit":{"context":100}}}})")));
  auto rules = json::parse(read_file(provider_doc()))
                   .value()["config"]["providerConfigRules"]["providerRules"];
  // Three writes but two ids: the second write of p1 took over index 0 instead of adding a third
  // rule.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["providerId"], "p1");
  auto live = read_zcode_live_providers();
  ASSERT_TRUE(live);
  // Reading returns exactly the settings that were written, key order and model limit included.
  EXPECT_EQ(
      json::dump_compact((*live)["p1"]),
      R"({"kind":"openai-compatible","options":{"baseURL":"https://p1"},"models":{"m":{"limit":{"context":100}}}})");
  // Only the kind survives from the value that did not fit; options and models come back empty.
  EXPECT_EQ(json::dump_compact((*live)["p2"]), R"({"kind":"openai","options":{},"models":{}})");

  write(provider_doc(), kDocument);
  live = read_zcode_live_providers();
  // The deepseek-2 rule has no api block, so both its URL and its kind are filled in from the
  // deepseek template.
  EXPECT_EQ((*live)["deepseek-2"]["options"]["baseURL"], "https://api.deepseek.com/anthropic");
  EXPECT_EQ((*live)["deepseek-2"]["kind"], "anthropic");
  // The models are modelOrder followed by the personal ids not yet listed: a, b, then c and d. a
  // shows its manual 100 and b the automatic 200, because its manual value is -1. c has an output
  // limit only, and d has no rule, so its limit is empty.
  EXPECT_EQ(
      json::dump_compact((*live)["mine"]),
      R"({"name":"Mine","kind":"openai","options":{"baseURL":"https://mine/v1","apiKey":"sk"},"enabled":true,"models":{"a":{"limit":{"context":100}},"b":{"limit":{"context":200}},"c":{"limit":{"output":50}},"d":{"limit":{}}}})");
  // The last rule in kDocument has no providerId and so adds nothing to the set, although such a
  // rule counts as native.
  EXPECT_EQ(*zcode_native_provider_ids(), (std::set<std::string>{"account:zai", "deepseek-2"}));

  std::string before = read_file(provider_doc());
  // Removing an unknown id succeeds and leaves the file byte for byte as it was.
  ASSERT_TRUE(remove_zcode_provider("absent"));
  EXPECT_EQ(read_file(provider_doc()), before);
  ASSERT_TRUE(remove_zcode_provider("mine"));
  json::Value after = json::parse(read_file(provider_doc())).value();
  // The default selection pointed at "mine" and would name a missing provider if it stayed.
  EXPECT_FALSE(after["config"].contains("defaultModelSelection"));
  EXPECT_EQ(after["config"]["providerOrder"], j(R"(["account:zai","deepseek-2"])"));
  // Both manual rules belonged to "mine", so none is left.
  EXPECT_TRUE(after["config"]["modelConfigRules"]["manualProviderModelRules"].empty());
  fs::remove(provider_doc());
  // With no document there is nothing to remove; the call succeeds and must not create the file.
  ASSERT_TRUE(remove_zcode_provider("mine"));
  EXPECT_FALSE(fs::exists(provider_doc()));
}

TEST_F(ZCodeTest, LockOwnersAreJudgedByTheirProcess) {
  fs::path doc = provider_doc();
  fs::create_directories(doc.parent_path());
  fs::path lock_dir = doc.string() + ".lock";
  // Puts an owner file into the lock folder by hand, as if another process had taken the lock.
  auto plant = [&](const std::string& content) {
    fs::create_directories(lock_dir);
    write(lock_dir / "owner-x.json", content);
  };

  // A live owner blocks until the deadline.
  pid_t child = ::fork();
  // The child only waits for a signal, which gives the test a living process id other than its
  // own.
  if (child == 0) {
    ::pause();
    // Leaves without running the exit handlers and static destructors the child inherited from the
    // test process.
    std::_Exit(0);
  }
  // A createdAt of 0 is as old as can be, so what keeps this lock in place is the living process
  // and not its age.
  plant(fmt::format(R"({{"pid":{},"createdAt":0,"token":"x"}})", child));
  auto timed_out = acquire_zcode_config_lock(doc, {std::chrono::milliseconds(300), 25ms});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child is reaped before anything is asserted. An unreaped process still has its id in the
  // process table and would look alive to the next attempt; a failed assertion here also leaves no
  // child behind.
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text,
            "Timed out waiting for ZCode config lock: " + lock_dir.string());

  // The same owner once its process has exited is cleared and the lock is taken.
  {
    // The folder planted above is still there, so this attempt has to clear the dead owner first.
    // The inner block ends the holder's life, which releases the lock.
    auto held = acquire_zcode_config_lock(doc, {std::chrono::milliseconds(2000), 25ms});
    ASSERT_TRUE(held) << held.error().display();
    auto owners = list_zcode_lock_owners(lock_dir);
    // Just our own owner file remains; the planted one is gone.
    ASSERT_EQ(owners.size(), 1u);
    std::string content = read_file(lock_dir / owners.front());
    EXPECT_TRUE(content.starts_with(fmt::format(R"({{"pid":{},"createdAt":)", ::getpid())));
    EXPECT_EQ(content.back(), '\n');
  }
  // Releasing takes away the whole folder, not just the owner file.
  EXPECT_FALSE(fs::exists(lock_dir));

  // Process id 0 names no owner that could be alive, so age decides: fresh now, stale after the
  // 120 ms sleep below.
  plant(fmt::format(R"({{"pid":0,"createdAt":{}}})",
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count()));
  EXPECT_FALSE(is_zcode_lock_owner_stale(lock_dir / "owner-x.json"));
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(is_zcode_lock_owner_stale(lock_dir / "owner-x.json"));
  // The cast comes before the addition, which would overflow an int. A value too large for a
  // process id is reported as alive, so a lock is not cleared on the strength of a number that
  // can't be checked.
  EXPECT_TRUE(zcode_pid_alive(static_cast<std::uint64_t>(INT_MAX) + 1));
  EXPECT_TRUE(zcode_pid_alive(1));  // EPERM or our own init: alive
  // The id of a process that has already exited is the one case here that counts as dead.
  EXPECT_FALSE(zcode_pid_alive(static_cast<std::uint64_t>(tallowby::testing::exited_pid())));
}

TEST_F(ZCodeTest, LeftoversAtTheLockPathAgeOut) {
  fs::path doc = provider_doc();
  fs::create_directories(doc.parent_path());
  fs::path lock_dir = doc.string() + ".lock";
  // A folder that must be taken gets a deadline no loaded machine reaches (the attempt ends as
  // soon as it is taken); one that must not be taken is given up on after a brief wait.
  const ZCodeLockTiming patient{std::chrono::milliseconds(10'000), 10ms};
  const ZCodeLockTiming brief{std::chrono::milliseconds(60), 10ms};
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool taken;
  };
  const Case cases[] = {
      {"empty folder, old",
       [&] {
         fs::create_directory(lock_dir);
         // One second is well past the short age an ownerless folder must reach, so it can be
         // cleared.
         backdate(lock_dir, 1);
       },
       true},
      // Stamped a minute ahead (still a usable time), so however slowly the attempts run the
      // folder never looks older than the 99 ms after which an ownerless folder is examined.
      {"empty folder, new",
       [&] {
         fs::create_directory(lock_dir);
         backdate(lock_dir, -60);
       },
       false},
      {"plain file, 31 s",
       [&] {
         // A plain file at the lock path has to be much older than a folder: 31 s is enough, while
         // the 10 s in the next case is not.
         write(lock_dir, "x");
         backdate(lock_dir, 31);
       },
       true},
      {"plain file, 10 s",
       [&] {
         write(lock_dir, "x");
         backdate(lock_dir, 10);
       },
       false},
      {"two owners, one alive",
       [&] {
         // This process is itself the living owner. The dead one beside it must not get the folder
         // cleared.
         write(lock_dir / "owner-a.json", fmt::format(R"({{"pid":{}}})", ::getpid()));
         write(lock_dir / "owner-b.json", R"({"pid":0,"createdAt":0})");
         backdate(lock_dir, 1);
       },
       false},
      {"two owners, both gone",
       [&] {
         write(lock_dir / "owner-a.json",
               fmt::format(R"({{"pid":{}}})", tallowby::testing::exited_pid()));
         write(lock_dir / "owner-b.json", "not json");
         // Text that is not JSON gives no process id, so this owner is judged by the file's age,
         // set to one second.
         backdate(lock_dir / "owner-b.json", 1);
         // Set last, because creating the owner files renews the folder's modification time.
         backdate(lock_dir, 1);
       },
       true},
  };
  for (const auto& c : cases) {
    // A refused case leaves its file or folder behind, which would otherwise mix with the next
    // case.
    fs::remove_all(lock_dir);
    c.plant();
    // A lock that was taken is released at the end of each round, before the next one plants its
    // leftovers.
    auto held = acquire_zcode_config_lock(doc, c.taken ? patient : brief);
    EXPECT_EQ(held.has_value(), c.taken) << c.name;
  }
  fs::remove_all(lock_dir);
}

TEST_F(ZCodeTest, McpServersAndTheGuardedWrite) {
  ASSERT_TRUE(upsert_zcode_mcp_server("a", j(R"({"command":"x"})")));
  // With no config yet, the write creates the file along with the "mcp" and "servers" objects
  // around the entry.
  EXPECT_EQ(read_file(cli_doc()),
            "{\n  \"mcp\": {\n    \"servers\": {\n      \"a\": {\n        \"command\": \"x\"\n     "
            " }\n    }\n  }\n}");
  write(cli_doc(), R"({"before":1,"mcp":{"servers":{"a":1,"b":2,"c":3}},"after":2})");
  ASSERT_TRUE(remove_zcode_mcp_server("a"));
  // The last server moves into the removed one's place, so a, b, c becomes c, b. The keys around
  // "mcp" keep their order.
  EXPECT_EQ(json::dump_compact(*json::parse(read_file(cli_doc()))),
            R"({"before":1,"mcp":{"servers":{"c":3,"b":2}},"after":2})");

  std::string before = read_file(cli_doc());
  // The callback fails, so the caller gets the callback's error, server "d" is not in the file
  // afterwards and no lock is left behind.
  auto failed = set_zcode_mcp_server_guarded(
      "d", j("4"), [] { return Status(fail(AppError::database("flags not saved"))); });
  EXPECT_EQ(failed.error().text, "flags not saved");
  EXPECT_EQ(read_file(cli_doc()), before);
  EXPECT_FALSE(fs::exists(cli_doc().string() + ".lock"));

  write(cli_doc(), R"({"mcp":[]})");
  // An "mcp" of the wrong type is refused, not replaced, so the user's file keeps its text.
  EXPECT_EQ(upsert_zcode_mcp_server("a", j("1")).error().text,
            "ZCode CLI config 'mcp' is not a JSON object");
  EXPECT_EQ(read_file(cli_doc()), R"({"mcp":[]})");
}

}  // namespace
}  // namespace tallowby::tools::zcode
