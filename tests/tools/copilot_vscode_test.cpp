// The VS Code side of the Copilot mirror: which profile files can receive the groups, and the
// groups built from the CLI's providers.json.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "tools/copilot_vscode/groups.hpp"
#include "tools/copilot_vscode/targets.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::tools::copilot_vscode {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::j;
using tallowby::testing::TempDir;
using tallowby::testing::write_text;

// Covers the two steps ahead of a sync: finding the profile files that can take the groups, and
// building the groups from the CLI's providers. The target tests lay out VS Code user folders
// under a temporary root, with a storage.json that describes the profiles, and compare the list of
// paths that comes back. Folders and metadata are set up separately, so a test can list a profile
// that has no folder. The group tests need no files: they pass a JSON document to
// build_vscode_model_groups and check the groups or the refusal.
class VsCodeTargetsTest : public ::testing::Test {
 protected:
  fs::path user(const char* build = "Code") const { return root_.path() / build / "User"; }
  void profile_dir(const std::string& location, const char* build = "Code") {
    fs::create_directories(user(build) / "profiles" / location);
  }
  void storage(const std::string& text, const char* build = "Code") {
    write_text(user(build) / "globalStorage" / "storage.json", text);
  }
  std::string file(const fs::path& dir) const { return (dir / "chatLanguageModels.json").string(); }

  TempDir root_;
};

TEST_F(VsCodeTargetsTest, ProfilesInOrderWithUnsafeOnesSkipped) {
  // p1 exists, so ./p1 and the blank-named entry are left out for how they are written, not for
  // lack of a folder.
  for (const char* location : {"p1", "p2", "p3", "builtin/agents", "p5"}) profile_dir(location);
  fs::create_directories(root_.path() / "outside");
  fs::create_directory_symlink(root_.path() / "outside", user() / "profiles" / "linked");
  fs::create_directories(user("Code - Insiders"));
  storage(R"({"userDataProfiles": [
    {"location": "p2", "name": "b"},
    {"location": "p1", "name": " a "},
    {"location": "p3", "name": "ab", "useDefaultFlags": {"languageModels": false, "x": true}},
    {"location": "builtin/agents", "name": "Agents"},
    {"location": "p5", "name": "shared", "useDefaultFlags": {"languageModels": true}},
    {"location": "../p1", "name": "climb"},
    {"location": "./p1", "name": "dot"},
    {"location": "/abs", "name": "root"},
    {"location": "linked", "name": "link"},
    {"location": "missing", "name": "gone"},
    {"location": "p1", "name": "  "}
  ], "other": 1})");
  const auto profiles = user() / "profiles";
  // After the default profile the order fits the trimmed names: Agents, a, ab, b, shared. Agents
  // gives the default profile's file despite its own folder, and shared does so because its
  // languageModels flag is true; p3 has that flag false and keeps its own file. Repeated paths are
  // not merged, so the default file stands in the list three times. The other build has no
  // storage.json and yields just its default.
  EXPECT_EQ(list_vscode_sync_targets(root_.path()),
            (std::vector<std::string>{file(user()), file(user()), file(profiles / "p1"),
                                      file(profiles / "p3"), file(profiles / "p2"), file(user()),
                                      file(user("Code - Insiders"))}));
}

TEST_F(VsCodeTargetsTest, BadMetadataLeavesTheDefaultProfile) {
  profile_dir("p1");
  const std::vector<std::string> only_default = {file(user())};
  // A fault in one profile entry costs the whole profile list but not the default. The entry with
  // two names shows that a repeated key counts as a fault, where a lenient parser would keep one
  // of them.
  for (const char* text :
       {R"({"userDataProfiles": null})",
        R"({"userDataProfiles": [{"name": "a", "name": "b", "location": "p1"}]})",
        R"({"userDataProfiles": [{"name": 1, "location": "p1"}]})",
        R"({"userDataProfiles": [{"name": "a", "location": "p1", "useDefaultFlags": true}]})", "{",
        R"({"other": []})"}) {
    storage(text);
    EXPECT_EQ(list_vscode_sync_targets(root_.path()), only_default) << text;
  }
  // Too large to be read at all.
  storage(std::string(9u * 1024 * 1024, ' '));
  EXPECT_EQ(list_vscode_sync_targets(root_.path()), only_default);
}

TEST_F(VsCodeTargetsTest, SeventyProfilesGiveSixtyFour) {
  std::string list;
  for (int i = 0; i < 70; ++i) {
    profile_dir("p" + std::to_string(i));
    // The names are padded to two digits so that text order is number order; unpadded, n10 would
    // come before n2.
    list += fmt::format("{}{{\"location\": \"p{}\", \"name\": \"n{:02}\"}}", i ? "," : "", i, i);
  }
  storage(R"({"userDataProfiles": [)" + list + "]}");
  fs::create_directories(user("Code - Insiders"));
  const auto paths = list_vscode_sync_targets(root_.path());
  // The default profile takes one place and p0 to p62 the other 63, which makes 64. The limit
  // spans the builds: the Insiders folder exists too but gets no place.
  ASSERT_EQ(paths.size(), 64u);
  EXPECT_EQ(paths.back(), file(user() / "profiles" / "p62"));
  EXPECT_TRUE(list_vscode_sync_targets(root_.path() / "none").empty());
}

// idle asks for the websockets transport, which is refused for a provider in use, but it has no
// models, so it yields neither a group nor a refusal.
constexpr const char* kVscodeProviders = R"({
  "providers": [
    {"name": "acme", "type": "openai", "wireApi": "responses", "baseUrl": "https://api.acme.test/v1/",
     "apiKey": "sk-1", "headers": {"X-Team": "core"}},
    {"name": "idle", "baseUrl": "https://idle.test", "transport": "websockets", "wireApi": "responses"}
  ],
  "models": [
    {"id": "m1", "provider": "acme", "maxContextWindowTokens": 16000, "name": "Model One",
     "capabilities": {"supports": {"vision": true, "toolCalls": false, "adaptive_thinking": "optional",
                                   "reasoning_effort": ["low", "high"]}}},
    {"id": "m2", "provider": "acme", "capabilities": {"limits": {"max_prompt_tokens": 4096.0}}}
  ]
})";

TEST(VsCodeGroups, OneOwnedGroupPerProviderWithModels) {
  const json::Value groups = build_vscode_model_groups(j(kVscodeProviders)).value();
  // m1 has a window of 16000 and no output limit, and gets 4000, a quarter of it; m2 has no window
  // and gets 8192. The key becomes a bearer header beside the user's X-Team, a missing name falls
  // back to the id, and the slash ending the base URL is not doubled.
  EXPECT_EQ(groups, j(R"([{"name": "Copilot CLI · acme", "vendor": "customendpoint", "models": [
    {"id": "m1", "name": "Model One", "url": "https://api.acme.test/v1/responses",
     "apiType": "responses", "toolCalling": false, "vision": true,
     "requestHeaders": {"X-Team": "core", "Authorization": "Bearer sk-1"},
     "contextWindow": 16000, "maxOutputTokens": 4000, "supportsReasoningEffort": ["low", "high"],
     "adaptiveThinking": true},
    {"id": "m2", "name": "m2", "url": "https://api.acme.test/v1/responses", "apiType": "responses",
     "toolCalling": true, "vision": false,
     "requestHeaders": {"X-Team": "core", "Authorization": "Bearer sk-1"},
     "maxInputTokens": 4096, "maxOutputTokens": 8192}
  ], "tallowbyCopilotCli": "acme"}])"));
  // The marker must be a string and the vendor must be customendpoint; a group that meets just one
  // of the two is not taken for ours.
  EXPECT_TRUE(is_managed_vscode_group(groups[0]));
  EXPECT_FALSE(
      is_managed_vscode_group(j(R"({"vendor": "customendpoint", "tallowbyCopilotCli": 1})")));
  EXPECT_FALSE(is_managed_vscode_group(j(R"({"vendor": "other", "tallowbyCopilotCli": "a"})")));
}

// One row of the table: a minimal provider and model, the keys that differ from them, and the
// outcome.
struct GroupCase {
  const char* name;
  const char* provider;  // merged over {"name": "p", "baseUrl": "https://h"}
  const char* model;     // merged over {"id": "m", "provider": "p"}
  const char*
      expect;  // the first entry's "url" or "requestHeaders" as JSON, or the refusal's feature
};

TEST(VsCodeGroups, EndpointsHeadersAndRefusals) {
  // Rules the rows pin down: /v1 is added for the messages route and for an Azure base ending in
  // /openai, but not a second time; a query stays behind the finished path; Anthropic sends both
  // credentials, while elsewhere the bearer token displaces the key; a user's header wins over the
  // generated one even in other letter case; and the output limit must be below the window, as 100
  // against 100 is refused.
  const std::vector<GroupCase> cases = {
      {"chat path", R"({"baseUrl": "https://h/api/"})", "{}",
       R"("https://h/api/chat/completions")"},
      {"messages empty path", R"({"type": "anthropic"})", "{}", R"("https://h/v1/messages")"},
      {"messages under v1", R"({"type": "anthropic", "baseUrl": "https://h/v1"})", "{}",
       R"("https://h/v1/messages")"},
      {"messages other path", R"({"type": "anthropic", "baseUrl": "https://h/anthropic"})", "{}",
       R"("https://h/anthropic/v1/messages")"},
      {"azure openai",
       R"({"type": "azure", "wireApi": "responses", "baseUrl": "https://h/openai"})", "{}",
       R"("https://h/openai/v1/responses")"},
      {"azure openai v1", R"({"type": "azure", "baseUrl": "https://h/openai/v1/"})", "{}",
       R"("https://h/openai/v1/chat/completions")"},
      {"query kept", R"({"baseUrl": "https://h/x?a=1"})", "{}",
       R"("https://h/x/chat/completions?a=1")"},
      {"anthropic both credentials", R"({"type": "anthropic", "apiKey": "k", "bearerToken": "t"})",
       "{}", R"({"x-api-key": "k", "Authorization": "Bearer t"})"},
      {"bearer wins elsewhere", R"({"apiKey": "k", "bearerToken": "t"})", "{}",
       R"({"Authorization": "Bearer t"})"},
      {"azure key", R"({"type": "azure", "apiKey": "k"})", "{}", R"({"api-key": "k"})"},
      {"user header wins", R"({"apiKey": "k", "headers": {"authorization": "mine"}})", "{}",
       R"({"authorization": "mine"})"},
      {"ftp", R"({"baseUrl": "ftp://h"})", "{}", "HTTP(S)"},
      {"websockets", R"({"transport": "websockets", "wireApi": "responses"})", "{}",
       "transport=websockets"},
      {"token provider", R"({"hasBearerTokenProvider": true})", "{}", "hasBearerTokenProvider"},
      {"azure version", R"({"azure": {"apiVersion": "2024"}})", "{}", "azure.apiVersion"},
      {"secret reference", R"({"apiKey": "${input:key}"})", "{}",
       "credentials with a VS Code secret reference"},
      {"placeholder header", R"({"headers": {"X": "${apiKey}"}})", "{}",
       "headers containing the literal API-key placeholder"},
      {"system message", "{}", R"({"systemMessage": {}})", "systemMessage"},
      {"output over window", "{}", R"({"maxContextWindowTokens": 100, "maxOutputTokens": 100})",
       "maxOutputTokens >= contextWindow"},
  };
  for (const auto& c : cases) {
    json::Value provider = j(R"({"name": "p", "baseUrl": "https://h"})");
    // Replaces whole keys of the base: a fragment with only baseUrl swaps the address and leaves
    // the name, and an empty one changes nothing.
    provider.update(j(c.provider));
    json::Value model = j(R"({"id": "m", "provider": "p"})");
    model.update(j(c.model));
    json::Value document = {{"providers", json::Value::array({provider})},
                            {"models", json::Value::array({model})}};
    auto groups = build_vscode_model_groups(document);
    const std::string expect = c.expect;
    // The first character picks the check: a quote means a URL, a brace the headers, anything else
    // is text to find in the refusal.
    if (expect.front() == '"' || expect.front() == '{') {
      ASSERT_TRUE(groups) << c.name << ": " << groups.error().display();
      const json::Value& entry = (*groups)[0]["models"][0];
      EXPECT_EQ(expect.front() == '"' ? entry["url"] : entry["requestHeaders"], j(expect))
          << c.name;
    } else {
      ASSERT_FALSE(groups) << c.name;
      // The refusals in the table share this key, so only the message tells which setting caused
      // one.
      EXPECT_EQ(groups.error().key, "copilot.vscode.sync") << c.name;
      EXPECT_NE(groups.error().en.find(expect), std::string::npos) << c.name << groups.error().en;
    }
  }
  // The same wire model under one provider is refused, under two accepted.
  const json::Value twice = j(R"({"providers": [{"name": "p", "baseUrl": "https://h"},
    {"name": "q", "baseUrl": "https://h"}], "models": [{"id": "a", "wireModel": "w", "provider": "p"},
    {"id": "b", "wireModel": "w", "provider": "q"}]})");
  EXPECT_TRUE(build_vscode_model_groups(twice));
  // The copy moves b from q to p, so that w appears twice under p, while q is left without models.
  json::Value same = twice;
  same["models"][1]["provider"] = "p";
  EXPECT_NE(build_vscode_model_groups(same).error().en.find("duplicate wireModel"),
            std::string::npos);
}

}  // namespace
}  // namespace tallowby::tools::copilot_vscode
