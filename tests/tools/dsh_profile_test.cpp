// The DeepSeek harness's profile texts, providers and MCP entries, read and written on the
// harness's own fixture files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/yaml_text.hpp"
#include "database/dao/mcp_servers.hpp"
#include "tools/dsh/credentials.hpp"
#include "tools/dsh/mcp.hpp"
#include "tools/dsh/profile.hpp"
#include "tools/dsh/providers.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::tools::dsh {
namespace {

using testing::read_fixture;

using tallowby::testing::j;

// The harness directory is ".dsh" under the test home and is passed to each call explicitly.
// Profiles and credentials are placed there as whole files, so a test decides which surfaces exist
// by what it writes.
class DshTest : public testing::ToolHomeTest {
 protected:
  fs::path dsh() const { return home() / ".dsh"; }
  fs::path profile(std::string_view surface) const {
    return dsh_profile_patch_path(dsh(), surface);
  }
  void install(std::string_view surface, std::string_view fixture) {
    write(profile(surface), read_fixture(fixture));
  }
  void install_credentials() {
    write(dsh_credentials_path(dsh()), read_fixture("dsh/credentials.yaml"));
  }
};

// A card as the interface sends it for the harness.
json::Value card(std::string_view key = "sk-new") {
  // The input list holds "audio" beside "text"; the provider node built from this card keeps
  // "text" alone.
  json::Value c = j(R"({
    "api": "openai-completions",
    "name": "Team Gateway",
    "options": {"baseURL": "https://gw.example/v1", "apiKey": ""},
    "models": {"m1": {"limit": {"context": 64000, "output": 4096},
                      "modalities": {"input": ["text", "audio"], "output": ["text"]},
                      "reasoning": true}}
  })");
  // An empty key gives a card that has to name its key by "apiKeyEnv" instead.
  c["options"]["apiKey"] = std::string(key);
  return c;
}

TEST(DshProfileSplice, EditsOnlyTheAffectedItem) {
  // The item holds nothing but its id, so an "x: 1" that survives a replacement would show up as a
  // merge.
  YAML::Node item(YAML::NodeType::Map);
  item["id"] = "a";
  struct Case {
    const char* name;
    const char* text;
    const char* id;
    bool with_item;
    const char* expected;  // or the start of the error text
    bool fails;
  };
  // An item's text runs up to the dash of the next item. Replacing a therefore drops "# tail",
  // which follows it, while "# between" belongs to b and stays. A list that loses its last item
  // becomes "[]", and "[]" gives way to the first item added. Forms that cannot be cut out by
  // lines, such as flow style, are refused, as is a removal that would take away an anchor still
  // in use.
  const Case cases[] = {
      {"only item removed", "# head\n- id: a\n  x: 1\n", "a", false, "# head\n[]\n", false},
      {"item replaced among others", "- id: b\n# between\n- id: a\n  x: 1\n# tail\n- id: c\n", "a",
       true, "- id: b\n# between\n- id: a\n- id: c\n", false},
      {"[] with a comment receives an item", "# keep\n[]\n", "a", true, "# keep\n- id: a\n", false},
      {"comment-only document", "# only a comment", "a", true, "# only a comment\n- id: a\n",
       false},
      {"no final newline", "- id: b", "a", true, "- id: b\n- id: a\n", false},
      {"nothing to remove", "- id: b\n", "a", false, "- id: b\n", false},
      {"anchors refused", "- &base\n  id: a\n- id: b\n", "a", true,
       "This DeepSeek Harness profile entry uses YAML tags", true},
      {"dangling alias", "- id: a\n  v: &x 1\n- id: b\n  v: *x\n", "a", false,
       "This change would leave a YAML alias without its anchor", true},
      {"flow style refused", "[{id: a}, {id: b}]\n", "a", true, "Use block-style YAML", true},
      {"duplicate id", "- id: a\n- id: a\n", "a", true, "Duplicate DeepSeek Harness plugin id 'a'",
       true},
  };
  for (const auto& c : cases) {
    // Without an item the call removes the id; with one it replaces the matching item or appends a
    // new one.
    auto out = put_dsh_profile_item(c.text, c.id, c.with_item ? std::optional(item) : std::nullopt);
    if (c.fails) {
      ASSERT_FALSE(out) << c.name;
      // The expected text is compared as a prefix, so a case can leave out the rest of a long
      // message.
      EXPECT_TRUE(out.error().text.starts_with(c.expected)) << c.name << ": " << out.error().text;
    } else {
      ASSERT_TRUE(out) << c.name << ": " << out.error().display();
      EXPECT_EQ(*out, c.expected) << c.name;
    }
  }
}

TEST(DshProfileSplice, ParseErrorsNameTheirKind) {
  EXPECT_TRUE(parse_dsh_profile_items("")->empty());
  // A YAML null is an empty profile just like empty text, but an empty map is refused.
  EXPECT_TRUE(parse_dsh_profile_items("~\n")->empty());
  EXPECT_EQ(parse_dsh_profile_items("{}\n").error().text,
            "DeepSeek Harness profile must be a YAML sequence");
  auto broken = parse_dsh_profile_items("- id: [\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("Invalid DeepSeek Harness profile YAML: "));
  // The parser does not know its file; the caller adds the path in parentheses behind the message.
  EXPECT_EQ(attach_dsh_profile_path("/h/web/cordis.patch.yml", broken.error()).text,
            broken.error().text + " (/h/web/cordis.patch.yml)");
  // "config:" without a value is null, and a null configuration is an error here rather than a
  // profile without providers.
  EXPECT_EQ(read_dsh_profile_provider("- id: llm-pi-ai\n  config:\n", "x").error().text,
            "Invalid DeepSeek Harness llm-pi-ai configuration");
  EXPECT_EQ(read_dsh_profile_provider("- id: llm-pi-ai\n- id: llm-pi-ai\n", "x").error().text,
            "Duplicate llm-pi-ai overrides");
}

TEST_F(DshTest, ProvidersReadFromProfilesAndWriteBackToTheSameNode) {
  install("web", "dsh/web.cordis.patch.yml");
  install_credentials();
  auto live = read_dsh_live_providers(dsh());
  ASSERT_TRUE(live) << live.error().display();
  // A reference into the result, so `live` has to stay in place while it is used.
  const json::Value& settings = (*live)["deepseek-x"];
  EXPECT_EQ(settings["name"], "DeepSeek X");
  EXPECT_EQ(settings["options"], j(R"({"baseURL": "https://api.deepseek.example/v1",
                                       "apiKey": "sk-test-x", "headers": {}})"));
  const json::Value& model = settings["models"]["deepseek-chat"];
  EXPECT_EQ(model["limit"], j(R"({"context": 128000, "output": 8192})"));
  EXPECT_EQ(model["reasoning"], true);
  EXPECT_EQ(model["modalities"], j(R"({"input": ["text", "image"], "output": ["text"]})"));

  // Writing it back leaves the key where it is and gives the profile's node again.
  const std::string credentials = read(dsh_credentials_path(dsh()));
  // The settings still carry the key that was read from the store, so the build finds nothing to
  // change there and must return the credentials text byte for byte.
  auto built = build_dsh_provider_entry("deepseek-x", settings, credentials);
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->credentials_text, credentials);
  auto original = read_dsh_profile_provider(read(profile("web")).substr(3), "deepseek-x");
  // The Result says whether the text could be read, and the optional inside it whether the
  // provider is present; hence the two stars. Comparing as JSON ignores how the YAML was laid out.
  EXPECT_TRUE(json::equal(built->node, *yaml_text::yaml_to_json_value(**original)))
      << json::dump_compact(built->node);
}

TEST_F(DshTest, OnlyThePrimaryProfileFailsAProviderRead) {
  // No profile at all gives an empty object, not an error.
  EXPECT_EQ(*read_dsh_live_providers(dsh()), json::Value::object());
  install("web", "dsh/web.cordis.patch.yml");
  // The numeric key 123 spoils this profile. Its neighbour "other" is as plain as "acp-only"
  // below, which is accepted, yet it is lost along with the bad key.
  write(profile("desktop"),
        "- id: llm-pi-ai\n  config:\n    providers:\n      123: {}\n      other: {}\n");
  write(profile("acp"), "- id: llm-pi-ai\n  config:\n    providers:\n      acp-only: {}\n");
  auto live = read_dsh_live_providers(dsh());
  ASSERT_TRUE(live) << live.error().display();
  EXPECT_TRUE(live->contains("deepseek-x"));
  EXPECT_TRUE(live->contains("acp-only"));
  EXPECT_FALSE(live->contains("other"));                      // desktop was skipped whole
  EXPECT_EQ((*live)["deepseek-x"]["options"]["apiKey"], "");  // no store, no variable

  // Web is the primary profile here, so its failure ends the whole read, although acp could still
  // be read.
  write(profile("web"), "- id: [\n");
  auto broken = read_dsh_live_providers(dsh());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.ends_with("(" + profile("web").string() + ")"));
}

TEST(DshProviders, NodeKeepsTheKeyInTheStoreOnly) {
  // The store name is derived from the id: "team-gw" is put in capitals with its hyphen turned
  // into an underscore, behind a fixed prefix, giving TALLOWBY_DSH_TEAM_GW.
  auto built = build_dsh_provider_entry("team-gw", card(), "");
  ASSERT_TRUE(built) << built.error().display();
  // The card's map of models becomes a list with the map key as "id". Context 64000 turns into
  // "contextWindow", output 4096 into "maxTokens", and "reasoning": true into the default table of
  // efforts, where off is null. The node names the key's reference and never the key.
  EXPECT_TRUE(json::equal(built->node, j(R"({
    "api": "openai-completions", "models": [{"reasoningEfforts":
      {"off": null, "low": "low", "medium": "medium", "high": "high"}, "id": "m1",
      "contextWindow": 64000, "maxTokens": 4096, "input": ["text"]}],
    "displayName": "Team Gateway", "baseURL": "https://gw.example/v1",
    "apiKeyEnv": "TALLOWBY_DSH_TEAM_GW"})")))
      << json::dump_compact(built->node);
  auto doc = parse_dsh_credentials(built->credentials_text);
  EXPECT_EQ(dsh_credential_ref(*doc, "TALLOWBY_DSH_TEAM_GW"), "sk-new");
  // Equal first and last positions mean the key stands in the text once; the line above has
  // already shown that it is there.
  EXPECT_EQ(built->credentials_text.find("sk-new"), built->credentials_text.rfind("sk-new"));

  json::Value no_reasoning = card();
  no_reasoning["models"]["m1"]["reasoning"] = false;
  // Switched-off reasoning is written as an explicit false, not left out.
  EXPECT_EQ(
      build_dsh_provider_entry("team-gw", no_reasoning, "")->node["models"][0]["reasoningEfforts"],
      false);
}

TEST(DshProviders, IdsAndSettingsAreValidated) {
  const char* kIds =
      "DeepSeek Harness provider ids must be lowercase hyphenated identifiers; "
      "deepseek-official is reserved";
  struct Case {
    std::string id;
    const char* patch;  // merged into the card
    const char* error;  // nullptr: accepted
  };
  // An id is made of lowercase letters and digits with single hyphens between them, so a hyphen at
  // either end or two in a row are refused. A blank key counts as none and passes when the card
  // names a variable. A capacity has to be an integer by type: 4096.0 fails although it is whole,
  // 0 fails as not positive, and null counts as not given.
  const Case cases[] = {
      {"a", "{}", nullptr},
      {"team-gw", "{}", nullptr},
      {"gw2", "{}", nullptr},
      {"", "{}", kIds},
      {"-a", "{}", kIds},
      {"a-", "{}", kIds},
      {"a--b", "{}", kIds},
      {"Ab", "{}", kIds},
      {"a_b", "{}", kIds},
      {"deepseek-official", "{}", kIds},
      {"a", R"({"api": "openai"})", "Select a supported DeepSeek Harness API protocol"},
      {"a", R"({"options": {"baseURL": "ftp://x"}})",
       "Enter a valid DeepSeek Harness endpoint URL"},
      {"a", R"({"options": {"apiKey": "  "}})",
       "Enter an API key or retain a native credential reference"},
      {"a", R"({"options": {"apiKey": ""}, "apiKeyEnv": "MY_KEY"})", nullptr},
      {"a", R"({"models": {}})", "Add at least one DeepSeek Harness model"},
      {"a", R"({"models": {" ": {}}})", "Invalid DeepSeek Harness model"},
      {"a", R"({"models": {"m": {"limit": {"context": 4096.0}}}})",
       "Model capacities must be positive integers"},
      {"a", R"({"models": {"m": {"limit": {"output": 0}}}})",
       "Model capacities must be positive integers"},
      {"a", R"({"models": {"m": {"limit": {"context": null}}}})", nullptr},
  };
  for (const auto& c : cases) {
    json::Value settings = card();
    // A merge patch joins nested objects and deletes keys whose value is null. On its own, an
    // empty "models" would leave m1 in place and a null context would vanish before the check.
    settings.merge_patch(j(c.patch));
    if (j(c.patch).contains("models")) {
      // Puts the patch's models in whole, so that the empty map and the null value reach the
      // validator.
      settings["models"] = j(c.patch)["models"];
    }
    auto checked = validate_dsh_provider(c.id, settings);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.id << " " << c.patch << ": " << checked.error().display();
    } else {
      ASSERT_FALSE(checked) << c.id << " " << c.patch;
      EXPECT_EQ(checked.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(checked.error().text, c.error) << c.id << " " << c.patch;
    }
  }
}

TEST(DshProviders, ReasoningEffortsNormalise) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: none
  };
  // A known level keeps a string or null. "high": 3 is dropped for its type and "turbo" for its
  // name; if nothing remains there is no table. The key "false" is read as "off" unless a real
  // "off" is present, which then wins. A bare false stays, since it means no reasoning, while true
  // gives no table.
  const Case cases[] = {
      {R"(false)", "false"},
      {R"(true)", nullptr},
      {R"({"off": null, "medium": "m", "high": 3, "turbo": "t"})",
       R"({"off": null, "medium": "m"})"},
      {R"({"false": "no", "low": "l"})", R"({"low": "l", "off": "no"})"},
      {R"({"false": "no", "off": "yes"})", R"({"off": "yes"})"},
      {R"({"turbo": "t"})", nullptr},
      {R"("high")", nullptr},
  };
  for (const auto& c : cases) {
    auto out = normalize_dsh_reasoning_efforts(j(c.in));
    if (c.out == nullptr) {
      EXPECT_FALSE(out) << c.in;
    } else {
      ASSERT_TRUE(out) << c.in;
      // Comparing the written text makes key order count: a renamed "off" comes after "low".
      EXPECT_EQ(json::dump_compact(*out), json::dump_compact(j(c.out))) << c.in;
    }
  }
}

TEST_F(DshTest, ProviderWritesCheckEveryProfileBeforeWriting) {
  install("web", "dsh/web.cordis.patch.yml");
  install("desktop", "dsh/desktop.cordis.patch.yml");
  install_credentials();
  const std::string web = read(profile("web"));

  // The two copies differ in one field: updating, switching or removing is refused.
  for (const auto& settings : {std::optional(card()), std::optional<json::Value>()}) {
    // The first pass updates and the second removes. Either would wipe out one of two differing
    // copies, so the error names both profiles and leaves the choice to the user.
    auto refused = write_dsh_provider(dsh(), "deepseek-x", settings, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().key, "dsh.provider_diverged");
    EXPECT_NE(refused.error().en.find("between the 'desktop' and 'web' profiles"),
              std::string::npos);
  }
  // A new key that a hand-written acp entry already uses.
  write(profile("acp"), "- id: llm-pi-ai\n  config:\n    providers:\n      team-gw: {}\n");
  // The last argument marks the key as new. An entry of that name in any profile is then a
  // conflict, even an empty one.
  auto taken = write_dsh_provider(dsh(), "team-gw", card(), true);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().key, "dsh.provider_key_taken");
  EXPECT_NE(taken.error().en.find("'acp' profile"), std::string::npos);
  // The refusal comes before the first write, so web is unchanged, and its lock has been released.
  EXPECT_EQ(read(profile("web")), web);
  EXPECT_FALSE(fs::exists(profile("web").string() + ".lock"));
}

TEST_F(DshTest, HomePatchBlocksWritesOnlyWithAConfig) {
  struct Case {
    const char* patch;
    bool blocks;
  };
  // The harness's home patch matters once its provider item has a configuration. A missing or null
  // one does not block, but an empty map already does. A file of blank lines counts as empty.
  const Case cases[] = {
      {"- id: llm-pi-ai\n", false},
      {"- id: llm-pi-ai\n  config: null\n", false},
      {"  \n\n", false},
      {"- id: llm-pi-ai\n  config: {}\n", true},
  };
  for (const auto& c : cases) {
    write(dsh_home_patch_path(dsh()), c.patch);
    auto checked = check_dsh_home_patch_shadowing(dsh_home_patch_path(dsh()));
    EXPECT_EQ(!checked && checked.error().key == "dsh.providers_shadowed_by_home", c.blocks)
        << c.patch;
  }
  write(dsh_home_patch_path(dsh()), read_fixture("dsh/home.cordis.patch.yml"));
  auto refused = write_dsh_provider(dsh(), "team-gw", card(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "dsh.providers_shadowed_by_home");
  // The check comes before any profile is created, so a blocked write leaves no new file.
  EXPECT_FALSE(fs::exists(profile("web")));
}

TEST_F(DshTest, NewProviderReachesEveryProfileAndAFailedRowSavePutsThemBack) {
  install("headless", "dsh/headless.cordis.patch.yml");
  write(profile("acp"), "# acp\n[]\n");
  // The save step runs after the profiles and the credentials are on disk. Its failure removes the
  // files that were created and gives acp its old bytes back.
  auto failed = write_dsh_provider(dsh(), "team-gw", card(), true,
                                   [] { return Status(fail(AppError::database("row failed"))); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "row failed");
  EXPECT_FALSE(fs::exists(profile("web")));
  EXPECT_FALSE(fs::exists(dsh_credentials_path(dsh())));
  EXPECT_EQ(read(profile("acp")), "# acp\n[]\n");

  bool saved = false;
  // The key is marked as new again. This succeeds because the failed attempt left no team-gw entry
  // that would count as taken.
  ASSERT_TRUE(write_dsh_provider(dsh(), "team-gw", card(), true, [&]() -> Status {
    saved = true;
    return {};
  }));
  EXPECT_TRUE(saved);
  // Web and desktop had no file before this call and are created by it; headless and acp existed
  // and are filled.
  for (auto surface : {"web", "desktop", "headless", "acp"}) {
    EXPECT_TRUE(*read_dsh_profile_provider(read(profile(surface)), "team-gw")) << surface;
  }
  // A credentials store the program creates is for its owner only.
  struct stat st {};
  ASSERT_EQ(::stat(dsh_credentials_path(dsh()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Headless already had a (disabled) credentials item: left as it is.
  EXPECT_TRUE(read(profile("headless")).starts_with("- id: credentials\n  disabled: true\n"));
  // "# acp" and its line break are six characters, followed by the dash of the first item: the
  // "[]" was replaced and the comment kept.
  EXPECT_EQ(read(profile("acp")).substr(0, 8), "# acp\n- ");
  EXPECT_TRUE(*dsh_live_has_provider(dsh(), "team-gw"));
}

TEST_F(DshTest, HeadlessProfileGetsTheCredentialsPluginForAStoredKey) {
  // This profile has no credentials item, unlike the headless fixture, so a stored key requires
  // one to be added.
  write(profile("headless"), "- id: other\n");
  fs::permissions(dsh(), fs::perms::owner_all);
  write(dsh_credentials_path(dsh()), "version: 1\n");
  // Gives the existing store group read access, which the write below has to take away.
  fs::permissions(dsh_credentials_path(dsh()), fs::perms(0640));
  // The key is not marked as new, yet a provider found in no profile is still added.
  ASSERT_TRUE(write_dsh_provider(dsh(), "team-gw", card(), false));
  EXPECT_NE(read(profile("headless")).find("- id: credentials\n  disabled: false\n"),
            std::string::npos);
  // Web receives the provider without a credentials item; that addition is for headless.
  EXPECT_EQ(read(profile("web")).find("credentials"), std::string::npos);
  // The credentials store holds nothing but keys: owner-only, also when it existed.
  EXPECT_EQ(fs::status(dsh_credentials_path(dsh())).permissions() & fs::perms::all,
            fs::perms(0600));
}

TEST_F(DshTest, RemovalTouchesOnlyProfilesThatExist) {
  bool deleted = false;
  auto step = [&]() -> Status {
    deleted = true;
    return {};
  };
  // Nothing is on disk, so there is nothing to remove, but the follow-up still has to run so that
  // the caller can delete its own record. Not even the harness directory is created.
  ASSERT_TRUE(write_dsh_provider(dsh(), "gone", std::nullopt, false, step));
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(fs::exists(dsh()));

  install("desktop", "dsh/desktop.cordis.patch.yml");
  // Desktop is the one copy left, so no divergence stands in the way. A removal does not create
  // web, unlike adding a provider.
  ASSERT_TRUE(write_dsh_provider(dsh(), "deepseek-x", std::nullopt, false));
  EXPECT_FALSE(*read_dsh_profile_provider(read(profile("desktop")), "deepseek-x"));
  EXPECT_FALSE(fs::exists(profile("web")));
}

TEST_F(DshTest, LiveLookupReadsEverySurface) {
  write(profile("acp"), "- id: llm-pi-ai\n  config:\n    providers:\n      only-acp: {}\n");
  EXPECT_TRUE(*dsh_live_has_provider(dsh(), "only-acp"));
  EXPECT_FALSE(*dsh_live_has_provider(dsh(), "elsewhere"));
  write(profile("web"), "- id: [\n");
  // The match in acp does not settle the answer: a profile that cannot be read makes the lookup
  // fail, with its path in the error.
  auto broken = dsh_live_has_provider(dsh(), "only-acp");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.ends_with("(" + profile("web").string() + ")"));
}

// ---- MCP --------------------------------------------------------------------------------------

TEST(DshMcp, ServerNamesAndSpecsAreChecked) {
  const char* kName = "DeepSeek Harness MCP names must contain 1–32 letters, digits, '-' or '_'";
  struct Case {
    std::string id;
    const char* spec;
    const char* error;
  };
  // A name has 1 to 32 ASCII letters, digits, hyphens or underscores. The second "a.b" case
  // reports SSE rather than its name, so the transport is checked first. "HTTP" is refused because
  // types are matched by case. A type that is not a string counts as left out and means stdio,
  // which is also why a lone "url" is told that its command is missing.
  const Case cases[] = {
      {"a", R"({"command": "npx"})", nullptr},
      {"my_server-2", R"({"type": "http", "url": "http://127.0.0.1:1/mcp"})", nullptr},
      {std::string(32, 'x'), R"({"command": "npx"})", nullptr},
      {"", R"({"command": "npx"})", kName},
      {std::string(33, 'x'), R"({"command": "npx"})", kName},
      {"a.b", R"({"command": "npx"})", kName},
      {"é", R"({"command": "npx"})", kName},
      {"a.b", R"({"type": "sse", "url": "http://x"})",
       "DeepSeek Harness supports stdio and Streamable HTTP MCP; use an HTTP endpoint instead of "
       "SSE"},
      {"a", R"({"type": "http", "url": "  "})", "http 类型的 MCP 服务器缺少 url 字段"},
      {"a", R"({"type": "HTTP", "url": "http://x"})",
       "MCP 服务器 type 必须是 'stdio'、'http' 或 'sse'（或省略表示 stdio）"},
      {"a", R"({"url": "http://x"})", "stdio 类型的 MCP 服务器缺少 command 字段"},
      {"a", R"({"type": 3, "command": "npx"})", nullptr},
      {"a", R"([])", "MCP 服务器连接定义必须为 JSON 对象"},
  };
  for (const auto& c : cases) {
    auto checked = validate_dsh_mcp_server(c.id, j(c.spec));
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.id << " " << c.spec;
    } else {
      ASSERT_FALSE(checked) << c.id << " " << c.spec;
      EXPECT_EQ(checked.error().text, c.error) << c.id << " " << c.spec;
    }
  }
}

TEST_F(DshTest, McpServerIsWrittenUpdatedAndRemovedInEveryProfile) {
  install("web", "dsh/web.cordis.patch.yml");
  // Desktop lacks "fs": it receives web's entry, unmanaged keys included, before the update.
  write(profile("desktop"), "- id: other\n");
  ASSERT_TRUE(apply_mcp_server_to_dsh(dsh(), "fs",
                                      j(R"({"type": "http", "url": "http://127.0.0.1:9/mcp"})")));
  for (auto surface : {"web", "desktop"}) {
    // The entry is found by its "serverName", here "fs", while the item's own id is "filesystem".
    auto entry = find_dsh_mcp_entry(read(profile(surface)), "fs");
    ASSERT_TRUE(entry && *entry) << surface;
    json::Value got = *yaml_text::yaml_to_json_value(**entry);
    // The update replaces the connection and leaves the rest: id, package name and "timeoutMs" are
    // web's. The old command is gone, and the type "http" is written as the transport
    // "streamable-http".
    EXPECT_EQ(got, j(R"({"id": "filesystem", "name": "@deepseek-ai/dsh-mcp-client",
                         "config": {"serverName": "fs", "timeoutMs": 5000,
                                    "url": "http://127.0.0.1:9/mcp",
                                    "transport": "streamable-http"}})"))
        << surface << ": " << json::dump_compact(got);
  }
  // A new stdio server gets a root item of its own with the program's plugin id.
  ASSERT_TRUE(
      apply_mcp_server_to_dsh(dsh(), "git", j(R"({"command": "git-mcp", "args": ["serve"]})")));
  EXPECT_NE(read(profile("desktop")).find("- insert:\n    - id: tallowby-mcp-git\n"),
            std::string::npos);
  auto servers = read_dsh_mcp_servers(dsh());
  ASSERT_TRUE(servers);
  // "fs" and "git" each stand in two profiles and are counted once.
  EXPECT_EQ(servers->size(), 2u);

  // Removing deletes only that entry; the insert item it was alone in goes with it.
  const std::string before_web = read(profile("web"));
  ASSERT_TRUE(apply_mcp_server_to_dsh(dsh(), "git", std::nullopt));
  EXPECT_EQ(read(profile("desktop")).find("git"), std::string::npos);
  // Removing a name that no profile holds is a success, so a removal can be repeated.
  ASSERT_TRUE(apply_mcp_server_to_dsh(dsh(), "absent", std::nullopt));
  EXPECT_EQ(read(profile("web")).find("tallowby-mcp-git"), std::string::npos);
}

// The import takes the harness's servers into the table: new ones are created with the flag
// from `disabled`, a stored server with the same connection takes the flag, a differing one and
// an unreadable row are left alone.
TEST_F(DshTest, McpImportMergesMatchingServersOnly) {
  ASSERT_TRUE(apply_mcp_server_to_dsh(dsh(), "git", j(R"({"command": "git-mcp"})")));
  ASSERT_TRUE(
      apply_mcp_server_to_dsh(dsh(), "web", j(R"({"type": "http", "url": "http://h/mcp"})")));
  ASSERT_TRUE(apply_mcp_server_to_dsh(dsh(), "diff", j(R"({"command": "d", "args": ["1"]})")));
  ASSERT_TRUE(apply_mcp_server_to_dsh(dsh(), "bad", j(R"({"command": "b"})")));
  // The searched text "- id: tallowby-mcp-git" is 22 characters long, the count replaced below.
  // The added line is indented by six spaces to line up with "id", so it becomes a key of the same
  // nested item.
  std::string web = read(profile("web"));
  // The harness turned "git" off by hand.
  web.replace(web.find("- id: tallowby-mcp-git"), 22,
              "- id: tallowby-mcp-git\n      disabled: true");
  write(profile("web"), web);

  const database::Database& db = deps().db;
  // Same connection as in the harness, but with its own display name and another app switched on;
  // the merge has to keep both.
  models::McpServer stored_web{
      .id = "web", .name = "Web", .server = j(R"({"type": "http", "url": "http://h/mcp"})")};
  stored_web.apps.claude = true;
  // Differs from the harness's "diff" in a single argument, "2" against "1", which is enough to
  // make it another connection.
  models::McpServer stored_diff{.id = "diff",
                                .name = "diff",
                                .server = j(R"({"type": "stdio", "command": "d", "args": ["2"]})")};
  ASSERT_TRUE(database::dao::insert_mcp_server(db, stored_web));
  ASSERT_TRUE(database::dao::insert_mcp_server(db, stored_diff));
  ASSERT_TRUE(
      database::dao::insert_mcp_server(db, {.id = "bad", .name = "bad", .server = j("{}")}));
  {
    // Held for this block alone, so the connection is free again before the import needs it.
    auto guard = db.lock_conn();
    ASSERT_TRUE(guard);
    // A lone brace is not JSON, so the row exists but cannot be read. It is written by SQL because
    // the insert call stores well-formed values.
    ASSERT_TRUE(
        (*guard)->execute("UPDATE mcp_servers SET server_config = '{' WHERE id = 'bad'", {}));
  }

  auto created = import_dsh_mcp_servers(db, dsh());
  ASSERT_TRUE(created) << created.error().display();
  // Only "git" is new. "web" was merged, "diff" kept its stored form, and "bad" already has a row,
  // although an unreadable one.
  EXPECT_EQ(*created, 1u);
  auto all = database::dao::get_all_mcp_servers(db);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->records["git"].apps.dsh);
  // The harness's entry has no type; the import adds "stdio", so stored servers name theirs.
  EXPECT_EQ(all->records["git"].server, j(R"({"command": "git-mcp", "type": "stdio"})"));
  EXPECT_TRUE(all->records["web"].apps.dsh);
  EXPECT_TRUE(all->records["web"].apps.claude);
  EXPECT_EQ(all->records["web"].name, "Web");
  EXPECT_FALSE(all->records["diff"].apps.dsh);
  // The unreadable row is reported as skipped and has not been overwritten by the harness's "bad"
  // server.
  EXPECT_EQ(all->skipped.size(), 1u);
}

TEST_F(DshTest, McpRefusesDivergedCopiesAndTakenPluginIds) {
  install("web", "dsh/web.cordis.patch.yml");
  std::string acp = read(profile("web")).substr(3);
  // "command: npx" is 12 characters long. Changing it to uvx leaves the copies in acp and web
  // different in one field.
  acp.replace(acp.find("command: npx"), 12, "command: uvx");
  write(profile("acp"), acp);
  // An update first, then a removal: both are refused while the copies differ, since either would
  // discard the hand-made change.
  for (const auto& spec :
       {std::optional(j(R"({"command": "npx"})")), std::optional<json::Value>()}) {
    auto refused = apply_mcp_server_to_dsh(dsh(), "fs", spec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().key, "dsh.mcp_diverged");
    EXPECT_NE(refused.error().en.find("between the 'acp' and 'web' profiles"), std::string::npos);
  }
  fs::remove(profile("acp"));
  write(profile("desktop"), "- id: tallowby-mcp-new\n  name: some-plugin\n");
  // The id is built from the server name, so "new" becomes "tallowby-mcp-new", which a plugin of
  // another kind holds. Adding it would give the profile two items with one id, and duplicates are
  // refused when items are edited.
  auto clash = apply_mcp_server_to_dsh(dsh(), "new", j(R"({"command": "x"})"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text, "DeepSeek Harness plugin id 'tallowby-mcp-new' is already in use");
  EXPECT_EQ(read(profile("desktop")), "- id: tallowby-mcp-new\n  name: some-plugin\n");
}

// ---- first fill of new profiles ---------------------------------------------------------------

TEST_F(DshTest, InitFillsNewProfilesOnceAndRecordsThem) {
  const json::Value none = json::Value::object();
  // With no providers and no servers there is nothing to fill, so neither the directory nor a
  // receipt is written.
  ASSERT_TRUE(init_dsh_profiles(dsh(), none, none));
  EXPECT_FALSE(fs::exists(dsh()));

  json::Value providers = json::Value::object();
  providers["team-gw"] = card("sk-team");
  // This provider has no key of its own and points to a variable, so it must appear in the
  // profiles but not in the credentials store.
  json::Value native = card("");
  native["apiKeyEnv"] = "NATIVE_KEY";
  providers["native"] = native;
  const json::Value servers = j(R"({"git": {"command": "git-mcp"}})");
  ASSERT_TRUE(init_dsh_profiles(dsh(), providers, servers));
  // The receipt lists the surfaces already filled, in the order they were handled. It is what
  // stops a later start from filling them again.
  EXPECT_EQ(read(dsh_receipt_path(dsh())), R"(["web","desktop"])");
  for (auto surface : {"web", "desktop"}) {
    const std::string text = read(profile(surface));
    EXPECT_TRUE(*read_dsh_profile_provider(text, "team-gw")) << surface;
    EXPECT_TRUE(*read_dsh_profile_provider(text, "native")) << surface;
    EXPECT_TRUE(*find_dsh_mcp_entry(text, "git")) << surface;
  }
  auto credentials = parse_dsh_credentials(read(dsh_credentials_path(dsh())));
  EXPECT_EQ(dsh_credential_ref(*credentials, "TALLOWBY_DSH_TEAM_GW"), "sk-team");
  // The name a stored key for "native" would have had is absent: the reference to NATIVE_KEY was
  // kept instead.
  EXPECT_FALSE(dsh_credential_ref(*credentials, "TALLOWBY_DSH_NATIVE"));
  EXPECT_FALSE(*dsh_profiles_need_sync(dsh()));

  // The harness creates acp later: only acp is filled, with web's form of the providers.
  const std::string web = read(profile("web"));
  // The new profile holds just a comment. It needs filling because the receipt does not name it.
  write(profile("acp"), "# acp\n");
  EXPECT_TRUE(*dsh_profiles_need_sync(dsh()));
  ASSERT_TRUE(init_dsh_profiles(dsh(), providers, servers));
  // The new surface is added behind the recorded ones.
  EXPECT_EQ(read(dsh_receipt_path(dsh())), R"(["web","desktop","acp"])");
  // A recorded profile is not rewritten, not even with the same content.
  EXPECT_EQ(read(profile("web")), web);
  EXPECT_TRUE(*read_dsh_profile_provider(read(profile("acp")), "team-gw"));
  EXPECT_TRUE(read(profile("acp")).starts_with("# acp\n- id: llm-pi-ai\n"));
}

TEST_F(DshTest, InitKeepsAHandEditedCopyAndRecordsProfilesThatHoldOne) {
  // Web already holds an entry for team-gw with another display name, and there is no receipt yet.
  write(profile("web"),
        "- id: llm-pi-ai\n  config:\n    providers:\n      team-gw:\n        api: "
        "openai-completions\n"
        "        displayName: Edited by hand\n");
  json::Value providers = json::Value::object();
  providers["team-gw"] = card();
  ASSERT_TRUE(init_dsh_profiles(dsh(), providers, json::Value::object()));
  // Desktop takes its copy from web rather than from the stored card; otherwise the two profiles
  // would start out different and later updates would be refused.
  auto desktop = read_dsh_profile_provider(read(profile("desktop")), "team-gw");
  EXPECT_EQ((**desktop)["displayName"].as<std::string>(), "Edited by hand");
  // Web is recorded although it already had the provider, so it is not treated as new next time.
  EXPECT_EQ(read(dsh_receipt_path(dsh())), R"(["web","desktop"])");
  // The existing entry was used, so the card's "sk-new" is never written and no store is created.
  EXPECT_FALSE(fs::exists(dsh_credentials_path(dsh())));
}

// ---- credentials and receipt ------------------------------------------------------------------

TEST(DshCredentials, DocumentsAndReceiptsAreChecked) {
  const char* kUnsupported =
      "Unsupported DeepSeek Harness credential document; migrate it in DeepSeek Harness first";
  // Blank text is a new, empty document.
  EXPECT_TRUE(parse_dsh_credentials("  \n"));
  // The version has to be the number 1, so a quoted '1' is refused like a 2, and "refs" has to be
  // a map. Such a document is reported as unsupported, not as broken.
  for (const char* text : {"version: 2\n", "version: '1'\n", "version: 1\nrefs: [a]\n"}) {
    EXPECT_EQ(parse_dsh_credentials(text).error().text, kUnsupported) << text;
  }
  // Text that is not YAML at all gets its own message, without advice to migrate.
  EXPECT_EQ(parse_dsh_credentials("version: [\n").error().text,
            "Invalid DeepSeek Harness credentials YAML");
  EXPECT_EQ(*parse_dsh_profile_sync_receipt(" \n"), std::vector<std::string>{});
  EXPECT_EQ(*parse_dsh_profile_sync_receipt(R"(["acp","web"])"),
            (std::vector<std::string>{"acp", "web"}));
  // The receipt has to be a list of strings. One wrong element refuses the whole list instead of
  // being left out.
  for (const char* text : {R"({"web": 1})", R"(["web", 2])"}) {
    EXPECT_EQ(parse_dsh_profile_sync_receipt(text).error().text,
              "Invalid DeepSeek Harness profile sync receipt");
  }
}

TEST_F(DshTest, DeviceIdAndSignInLiveInTheCredentialsStore) {
  install_credentials();
  const std::string before = read(dsh_credentials_path(dsh()));
  // An id already in the store is returned as written, capitals included, and the file is left
  // byte for byte the same.
  EXPECT_EQ(*get_or_create_dsh_device_id(dsh()), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(read(dsh_credentials_path(dsh())), before);

  fs::remove(dsh_credentials_path(dsh()));
  auto made = get_or_create_dsh_device_id(dsh());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 36u);
  // In a UUID's text, eight digits, a hyphen, four digits and a hyphen come before position 14,
  // which holds the version; 4 means random.
  EXPECT_EQ((*made)[14], '4');
  // The second call must find the id that the first one saved, or the device would change its
  // identity with each call.
  EXPECT_EQ(*get_or_create_dsh_device_id(dsh()), *made);
  ASSERT_TRUE(store_dsh_account_login(dsh(), "tok", "https://platform.example"));
  // Signing in again replaces the account record, so the later token is the one left below.
  ASSERT_TRUE(store_dsh_account_login(dsh(), "tok2", "https://platform.example"));
  const std::string text = read(dsh_credentials_path(dsh()));
  auto doc = yaml_text::yaml_to_json_value(*parse_dsh_credentials(text));
  ASSERT_TRUE(doc) << text;
  EXPECT_EQ(
      json::dump_compact((*doc)["records"][std::string(kAccountRecord)]),
      R"({"kind":"grant","payload":{"version":1,"token":"tok2","issuer":"https://platform.example"}})");
  // The new store has an empty "refs" map although no provider key was saved.
  EXPECT_EQ((*doc)["refs"], json::Value::object());
  EXPECT_FALSE(fs::exists(dsh_credentials_path(dsh()).string() + ".lock"));
}

}  // namespace
}  // namespace tallowby::tools::dsh
