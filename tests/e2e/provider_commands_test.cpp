// The provider, endpoint and profile commands driven over the real program's bridge, in a
// home without an OpenCode folder.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

// Takes two OpenCode cards through adding, sorting and endpoints, then creates and applies a
// Claude profile, all on one headless program. SetUp makes only the home and a private runtime
// folder, starts the program and waits for the bridge that call() uses. The steps build on each
// other: sorting and endpoints need the cards from the first loop, and applying needs the id of
// the created profile. Many replies are compared as raw JSON text, so a returned string keeps its
// quotes.
class ProviderBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.home);
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    main_ = std::make_unique<Program>(env_, std::vector<std::string>{"--headless"}, home_.path(),
                                      "main");
    auto b = wait_for_bridge(env_.app_dir(), kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  // Builds a small card from its id alone: "a" gives the name "Card a". The empty models entry is
  // an object, not an array or null.
  static json::Value card(const std::string& id) {
    return {{"id", id},
            {"name", "Card " + id},
            {"settingsConfig",
             {{"npm", "@ai-sdk/openai-compatible"},
              {"options", {{"baseURL", "https://api.example.com/v1"}, {"apiKey", "sk"}}},
              {"models", json::Value::object()}}}};
  }

  TempDir home_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(ProviderBridge, CardsSortEndpointsAndProjects) {
  // Guards the condition under test; with the folder present the replies below would prove
  // something else.
  ASSERT_FALSE(fs::exists(env_.home / ".config" / "opencode"));
  for (const char* id : {"a", "b"}) {
    const auto added =
        call("add_provider", {{"app", "opencode"}, {"provider", card(id)}, {"addToLive", false}});
    ASSERT_EQ(added.body, "true") << added.body;
  }
  // Card a was added with addToLive false, so there is nothing to remove, and the command still
  // answers true.
  EXPECT_EQ(call("remove_provider_from_live_config", {{"app", "opencode"}, {"id", "a"}}).body,
            "true");
  EXPECT_EQ(call("add_provider_to_live_config", {{"app", "opencode"}, {"id", "a"}}).body,
            "\"无效输入: opencode adds providers through switch\"");

  // b gets 0 and a gets 1, the reverse of the order they were added in, so an ignored update would
  // show.
  EXPECT_EQ(call("update_providers_sort_order",
                 {{"app", "opencode"},
                  {"updates",
                   json::Value::parse(R"([{"id":"b","sortIndex":0},{"id":"a","sortIndex":1}])")}})
                .body,
            "true");
  const auto listed = json::Value::parse(call("get_providers", {{"app", "opencode"}}).body);
  std::vector<std::string> order;
  // The order is read from the keys of an object, so json::Value has to keep them as they came; a
  // map that sorts its keys would give a, b.
  for (const auto& [id, _] : listed.items()) {
    order.push_back(id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));

  EXPECT_EQ(call("add_custom_endpoint",
                 {{"app", "opencode"}, {"providerId", "a"}, {"url", " https://e.example/ "}})
                .body,
            "null");
  const auto endpoints = json::Value::parse(
      call("get_custom_endpoints", {{"app", "opencode"}, {"providerId", "a"}}).body);
  ASSERT_EQ(endpoints.size(), 1u);
  // The spaces around the address and its final slash are dropped before it is stored.
  EXPECT_EQ(endpoints[0]["url"], "https://e.example");

  // Opened and confirmed before the profile commands, so their events cannot be sent before anyone
  // listens.
  EventStream events(bridge_);
  ASSERT_TRUE(events.wait_open(kWait));
  const auto created = call("create_profile", {{"name", "  Work  "}, {"scope", "claude"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const auto profile = json::Value::parse(created.body);
  // Outer spaces are trimmed: "  Work  " is kept as "Work".
  EXPECT_EQ(profile["name"], "Work");
  const auto profiles = json::Value::parse(call("list_profiles", json::Value::object()).body);
  EXPECT_EQ(profiles["profiles"].size(), 1u);
  const auto applied =
      call("apply_profile", {{"id", profile["id"].get<std::string>()}, {"scope", "claude"}});
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_TRUE(events.wait_event("provider-switched", kWait));
  EXPECT_TRUE(events.wait_event("profile-applied", kWait));
}

}  // namespace
}  // namespace tallowby::e2e
