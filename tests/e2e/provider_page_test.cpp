// The provider page's other commands over the real program's bridge, in a home where Claude
// Code is already configured: the default import, a universal provider synced into Claude's
// file, the icon library, the Codex failover queue, the pricing source and provider health.

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

// Two small PNG files (1x1 red, 2x1 green).
constexpr std::string_view kRedPng =
    "data:image/"
    "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/"
    "pLvAAAAAElFTkSuQmCC";
// Its data differs from the red file's, so the library takes it as a second icon and not as a
// repeat.
constexpr std::string_view kGreenPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGNg+"
    "M8ARAAHAAH/YKtA0QAAAABJRU5ErkJggg==";

// Starts a headless program over a Claude settings file that already names a relay and a token,
// then runs the page's commands on it. call() gives the raw reply where the exact text matters,
// value() gives parsed JSON where fields are read, and claude_settings() shows what reached
// Claude's file.
class ProviderPageBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.home / ".claude");
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    // Has to be written before the program starts, since start-up is what imports it; the test's
    // first check relies on that.
    std::ofstream(env_.home / ".claude" / "settings.json")
        << R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example","ANTHROPIC_AUTH_TOKEN":"tok-1"}})";
    main_ = std::make_unique<Program>(env_, std::vector<std::string>{"--headless"}, home_.path(),
                                      "main");
    auto b = wait_for_bridge(env_.app_dir(), kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  json::Value value(const std::string& command, const json::Value& body) {
    const HttpReply reply = call(command, body);
    // A wrong status is recorded without stopping the test, and a reply that does not parse
    // becomes a null value, so the caller's own checks fail too.
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
    auto parsed = json::parse(reply.body);
    return parsed ? *parsed : json::Value();
  }
  // Reads the file again at each call, so checks before and after a sync see its state at that
  // moment.
  std::string claude_settings() { return read_file(env_.home / ".claude" / "settings.json"); }

  TempDir home_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(ProviderPageBridge, ImportUniversalSyncIconsQueuePricingAndHealth) {
  // Start-up already imported Claude's live settings, so the command has nothing to do.
  EXPECT_EQ(call("import_default_config", {{"app", "claude"}}).body, "false");

  // Open before the first upsert, so the events of both commands below can reach it.
  EventStream events(bridge_);
  ASSERT_TRUE(events.wait_open(kWait));
  // Claude is the only app switched on, so the test follows the provider into Claude's file alone.
  json::Value universal{{"id", "u1"},
                        {"name", "Shared"},
                        {"providerType", "newapi"},
                        {"apps", {{"claude", true}, {"codex", false}, {"gemini", false}}},
                        {"baseUrl", "https://shared.example"},
                        {"apiKey", "sk-first"}};
  EXPECT_EQ(call("upsert_universal_provider", {{"provider", universal}}).body, "true");
  EXPECT_EQ(call("sync_universal_provider", {{"id", "u1"}}).body, "true");
  EXPECT_TRUE(events.wait_event("universal-provider-synced", kWait));
  // The payload is matched as text, so its key order and lack of spaces count.
  EXPECT_TRUE(events.wait_text(R"({"action":"upsert","id":"u1"})", kWait));
  EXPECT_TRUE(events.wait_text(R"({"action":"sync","id":"u1"})", kWait));
  // The synced card's id is built from the app and the provider's id: claude and u1 give
  // universal-claude-u1. Making it current puts the first key in Claude's file, and the later sync
  // can then be seen there.
  ASSERT_EQ(call("switch_provider", {{"app", "claude"}, {"id", "universal-claude-u1"}}).status,
            200);
  EXPECT_NE(claude_settings().find("sk-first"), std::string::npos) << claude_settings();

  universal["apiKey"] = "sk-second";
  // The same id is sent with the whole object again, so this updates u1 and does not add a second
  // provider.
  EXPECT_EQ(call("upsert_universal_provider", {{"provider", universal}}).body, "true");
  EXPECT_EQ(claude_settings().find("sk-second"), std::string::npos);  // saving writes no file
  // The new key reaches the file only with this call, as the check just above shows that saving
  // alone left it out.
  EXPECT_EQ(call("sync_universal_provider", {{"id", "u1"}}).body, "true");
  EXPECT_NE(claude_settings().find("sk-second"), std::string::npos) << claude_settings();
  EXPECT_EQ(value("get_universal_providers", json::Value::object())["u1"]["apiKey"], "sk-second");

  // The icon library.
  const json::Value added =
      value("add_custom_icon", {{"name", " Red "}, {"data", std::string(kRedPng)}});
  EXPECT_EQ(added["existed"], false);
  EXPECT_EQ(added["icon"]["name"], "Red");
  // Kept for the rename and the deletes below, which find an icon by id and not by name.
  const std::string id = added["icon"]["id"];
  // A repeat is recognised by the image data: the name "Again" is new, but the red data is not.
  EXPECT_EQ(
      value("add_custom_icon", {{"name", "Again"}, {"data", std::string(kRedPng)}})["existed"],
      true);
  ASSERT_EQ(
      value("add_custom_icon", {{"name", "Green"}, {"data", std::string(kGreenPng)}})["existed"],
      false);
  EXPECT_EQ(value("rename_custom_icon", {{"id", id}, {"name", "Crimson"}})["name"], "Crimson");
  const json::Value listed = value("get_custom_icons", json::Value::object());
  // Three adds leave two icons, so the repeat made no entry. The assert also guards the index
  // below.
  ASSERT_EQ(listed.size(), 2u);
  // Green was added after the red icon and comes after "Crimson" in the alphabet, so its place at
  // the front rules out both oldest-first and name order.
  EXPECT_EQ(listed[0]["name"], "Green");
  EXPECT_EQ(call("delete_custom_icon", {{"id", id}}).body, "null");
  // Deleting an icon that is already gone gives the same null as the first delete, while renaming
  // it is refused.
  EXPECT_EQ(call("delete_custom_icon", {{"id", id}}).body, "null");
  EXPECT_EQ(call("rename_custom_icon", {{"id", id}, {"name", "x"}}).body,
            "\"这个图标已经不在「我的图标」里了 (This icon is no longer in My Icons)\"");

  // A queued Codex card that later runs on the official login is hidden from the queue.
  const json::Value codex_card{
      {"id", "c1"},
      {"name", "Relay"},
      {"settingsConfig",
       {{"auth", {{"OPENAI_API_KEY", "sk-relay"}}},
        {"config",
         "model_provider = \"relay\"\nmodel = \"gpt-5\"\n\n[model_providers.relay]\n"
         "name = \"relay\"\nbase_url = \"https://relay.example/v1\"\n"
         "wire_api = \"responses\"\n"}}}};
  ASSERT_EQ(call("add_provider", {{"app", "codex"}, {"provider", codex_card}}).body, "true");
  EXPECT_EQ(call("add_to_failover_queue", {{"appType", "codex"}, {"providerId", "c1"}}).body,
            "null");
  // Proves the card was queued; without this the empty queue at the end would say nothing.
  ASSERT_EQ(value("get_failover_queue", {{"appType", "codex"}}).size(), 1u);
  json::Value official = codex_card;
  official["category"] = "official";
  // The whole settings object is replaced, so both the key and the relay's config text are gone,
  // not just the category changed.
  official["settingsConfig"] = {{"auth", json::Value::object()}};
  const HttpReply updated = call("update_provider", {{"app", "codex"}, {"provider", official}});
  ASSERT_EQ(updated.body, "true");
  // No command took c1 out of the queue, so the update to official is what hides it. The result is
  // an empty array, not null.
  EXPECT_EQ(value("get_failover_queue", {{"appType", "codex"}}), json::Value::array());

  // The pricing source round-trips; an unknown provider is healthy.
  EXPECT_EQ(call("set_pricing_model_source", {{"appType", "codex"}, {"value", " request "}}).body,
            "null");
  EXPECT_EQ(call("get_pricing_model_source", {{"appType", "codex"}}).body, R"("request")");
  // A provider with no record gives status 200, healthy with 0 failures, rather than an error.
  const json::Value health =
      value("get_provider_health", {{"providerId", "nobody"}, {"appType", "claude"}});
  EXPECT_EQ(health["is_healthy"], true);
  EXPECT_EQ(health["consecutive_failures"], 0);
}

}  // namespace
}  // namespace tallowby::e2e
