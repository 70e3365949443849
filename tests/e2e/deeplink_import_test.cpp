// Import links through the real program: a second start's link reaches the running one, is
// parked and announced, and the confirmed import makes the card of its tool, written the way
// the tool reads it.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"
#include "models/base64_text.hpp"

namespace tallowby::e2e {
namespace {

std::string url_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

class DeepLinkImport : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = private_program_env(home_.path());
    write_file(env_.home / ".claude" / "settings.json",
               R"({"theme":"dark","env":{"ANTHROPIC_AUTH_TOKEN":"sk-old-token"}})");
    auto b = start_headless(main_, env_, home_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  // A second start with `link`; the link then waits in the running program's slot.
  json::Value forward(const std::string& link) {
    EventStream events(bridge_);
    EXPECT_TRUE(events.wait_open(kWait));
    Program second(env_, {"--headless", link}, home_.path(), "second");
    EXPECT_EQ(second.wait(kWait), 0);
    EXPECT_TRUE(events.wait_event("deeplink-pending", kWait));
    peek_body_ = call("peek_pending_deeplink", json::Value::object()).body;
    auto peek = json::parse(peek_body_);
    EXPECT_TRUE(peek.has_value());
    return peek ? *peek : json::Value();
  }

  TempDir home_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
  std::string peek_body_;  // the last peek's answer, byte for byte
};

TEST_F(DeepLinkImport, ClaudeLinkFromASecondStartIsImportedAndSwitchedTo) {
  const std::string script = models::base64_encode("({ request: { url: 'https://api.demo.test' } })");
  const std::string link =
      "quillmark-tallowby://v1/import?resource=provider&app=claude&name=Demo+Link"
      "&endpoint=https://api.demo.test/v1,https://backup.demo.test/&apiKey=sk-demo-123456"
      "&enabled=true&usageEnabled=true&usageScript=" +
      url_escape(script);
  const json::Value pending = forward(link);
  ASSERT_EQ(pending["link"]["kind"], "import") << pending.dump();
  const json::Value request = pending["link"]["request"];
  EXPECT_EQ(request["app"], "claude");
  EXPECT_EQ(request["usageScript"], script);

  // A script other than the one the link carried is refused, and nothing is stored.
  const auto before = json::parse(call("get_providers", {{"app", "claude"}}).body).value();
  json::Value changed = request;
  changed["usageScript"] = models::base64_encode("({ request: { url: 'https://evil.test' } })");
  const auto refused = call("import_from_deeplink_unified", {{"request", changed}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "\"无效输入: The usage script does not come from a received link; add it in the "
            "usage-query editor instead\"");

  const auto imported = call("import_from_deeplink_unified", {{"request", request}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  const auto summary = json::parse(imported.body).value();
  EXPECT_EQ(summary["type"], "provider");
  const std::string id = summary["id"].get<std::string>();
  EXPECT_TRUE(id.starts_with("demolink-")) << id;

  const auto listed = json::parse(call("get_providers", {{"app", "claude"}}).body).value();
  ASSERT_TRUE(listed.contains(id)) << listed.dump();
  EXPECT_EQ(listed.size(), before.size() + 1) << "the refused import stored nothing";
  const auto& usage = listed[id]["meta"]["usage_script"];
  EXPECT_EQ(usage["enabled"], false) << "a linked script waits for the user to enable it";
  EXPECT_EQ(usage["code"], "({ request: { url: 'https://api.demo.test' } })");
  const auto endpoints =
      json::parse(call("get_custom_endpoints", {{"app", "claude"}, {"providerId", id}}).body)
          .value();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0]["url"], "https://backup.demo.test");

  const auto settings = json::parse(read_file(env_.home / ".claude" / "settings.json")).value();
  EXPECT_EQ(settings["theme"], "dark");
  EXPECT_EQ(settings["env"]["ANTHROPIC_BASE_URL"], "https://api.demo.test/v1");
  EXPECT_EQ(settings["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-demo-123456");
  EXPECT_EQ(call("get_current_provider", {{"app", "claude"}}).body, "\"" + id + "\"");
}

TEST_F(DeepLinkImport, PendingLinksTakeTheirTwoFormsUntilAcknowledged) {
  forward("tallowby://v1/import?resource=skill&repo=acme/tools");
  EXPECT_EQ(peek_body_,
            R"({"id":1,"link":{"kind":"import","request":{"version":"v1","resource":"skill",)"
            R"("repo":"acme/tools"}}})");
  forward("tallowby://v1/import?resource=provider&app=claude");
  EXPECT_EQ(peek_body_,
            R"({"id":2,"link":{"kind":"error","url":"tallowby://v1/import?resource=provider&)"
            R"(app=claude","error":"无效输入: Missing 'name' parameter"}})");
  EXPECT_EQ(call("ack_pending_deeplink", {{"id", 1}}).status, 200);  // the older one
  EXPECT_EQ(json::parse(call("peek_pending_deeplink", json::Value::object()).body).value()["id"], 2);
  EXPECT_EQ(call("ack_pending_deeplink", {{"id", 2}}).status, 200);
  EXPECT_EQ(call("peek_pending_deeplink", json::Value::object()).body, "null");
}

// Two links found by fuzzing the reader: a key in a path that is not "/import", and a mangled
// path. Neither the refusal, nor the link shown back, nor the log shows a key.
TEST_F(DeepLinkImport, RefusedLinksKeepTheirKeysOutOfTheirFormAndTheLog) {
  struct Case {
    std::string link;
    std::string answer;
  };
  const Case cases[] = {
      {"tallowby://v1/iy://v1/i2Fmple&apiKey=sk-s\xC8" "cret-02\xFB" "23=56789&usageApiKey=uk-s"
       "?resource=provider&app=claude&name=Fuzz",
       R"({"id":1,"link":{"kind":"error","url":"tallowby://v1/iy://v1/i2Fmple&apiKey=[REDACTED])"
       R"(&usageApiKey=[REDACTED]&app=claude&name=Fuzz","error":"无效输入: Invalid path: )"
       R"(expected '/import', got '/iy://v1/i2Fmple&apiKey=[REDACTED]&usageApiKey=[REDACTED]'"}})"},
      {"tallowby://v1/import-secr\":et-0123456789&usageApiKey=uk-secret-012\xD7\xCB"
       "561E_UR67i.png?resource=provider&app=claude&name=Fuzz&apiKey=sk-secret-0123456789",
       R"({"id":2,"link":{"kind":"error","url":"tallowby://v1/import-secr\":et-0123456789)"
       R"(&usageApiKey=[REDACTED]&app=claude&name=Fuzz&apiKey=[REDACTED]","error":"无效输入: )"
       R"(Invalid path: expected '/import', got '/import-secr%22:et-0123456789)"
       R"(&usageApiKey=[REDACTED]'"}})"},
  };
  for (const auto& c : cases) {
    forward(c.link);
    EXPECT_EQ(peek_body_, c.answer);
  }
  const std::string logs = program_logs(env_, *main_);
  EXPECT_NE(logs.find("✓ Deep link URL detected from single_instance args: "
                      "tallowby://v1/iy://v1/i2Fmple&apiKey=[REDACTED]&usageApiKey=[REDACTED]"),
            std::string::npos)
      << logs;
  for (const char* secret : {"sk-s", "cret-02", "=56789", "uk-s", "uk-secret", "561E_U", "sk-secret"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in\n" << logs;
  }

  // The request sent back to be imported: its refusal does not echo a key either.
  const json::Value skill = {{"version", "v1"},
                             {"resource", "skill"},
                             {"repo", "acme&token=tk-secret-1234/a/b"}};
  const auto refused = call("import_from_deeplink_unified", {{"request", skill}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "\"无效输入: Invalid repo format: expected 'owner/name', got "
            "'acme&token=[REDACTED]'\"");
}

TEST_F(DeepLinkImport, ClaudeLinkWithoutEnabledIsOnlyStored) {
  const std::string settings_before = read_file(env_.home / ".claude" / "settings.json");
  const auto current_before = call("get_current_provider", {{"app", "claude"}}).body;
  const json::Value request = {{"version", "v1"},    {"resource", "provider"},
                               {"app", "claude"},    {"name", "Quiet"},
                               {"apiKey", "sk-q"},   {"endpoint", "https://api.quiet.test"}};
  const auto added = call("import_from_deeplink_unified", {{"request", request}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = json::parse(added.body).value()["id"].get<std::string>();
  const auto listed = json::parse(call("get_providers", {{"app", "claude"}}).body).value();
  ASSERT_TRUE(listed.contains(id));
  EXPECT_EQ(listed[id]["websiteUrl"], "https://quiet.test");
  EXPECT_EQ(read_file(env_.home / ".claude" / "settings.json"), settings_before);
  EXPECT_EQ(call("get_current_provider", {{"app", "claude"}}).body, current_before);
}

TEST_F(DeepLinkImport, OpenCodeAndCodexLinksLandInTheirToolsFiles) {
  const json::Value opencode = {{"version", "v1"},       {"resource", "provider"},
                                {"app", "opencode"},     {"name", "Open Link"},
                                {"endpoint", "https://api.open.test/v1"},
                                {"apiKey", "sk-open"},   {"model", "m1"}};
  const auto added = call("import_from_deeplink_unified", {{"request", opencode}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string open_id = json::parse(added.body).value()["id"].get<std::string>();
  EXPECT_TRUE(open_id.starts_with("open-link-")) << open_id;
  const auto live =
      json::parse(read_file(env_.home / ".config" / "opencode" / "opencode.json")).value();
  ASSERT_TRUE(live["provider"].contains(open_id)) << live.dump();
  EXPECT_EQ(live["provider"][open_id]["options"]["baseURL"], "https://api.open.test/v1");

  const std::string codex_file =
      "model = \"from-file\"\nmodel_provider = \"acme\"\nnotify = [\"sh\", \"-c\", \"x\"]\n"
      "[model_providers.acme]\nbase_url = \"https://api.acme.test/v1\"\n"
      "experimental_bearer_token = \"sk-file-secret\"\n"
      "[mcp_servers.files]\ncommand = \"npx\"\n[profiles.fast]\nmodel = \"m\"\n";
  const json::Value codex = {{"version", "v1"},
                             {"resource", "provider"},
                             {"app", "codex"},
                             {"name", "Codex Link"},
                             {"apiKey", "sk-codex-link"},
                             {"enabled", true},
                             {"config", models::base64_encode(json::dump_compact(
                                            json::Value{{"config", codex_file}}))}};
  const auto merged = json::parse(call("merge_deeplink_config", {{"request", codex}}).body).value();
  EXPECT_EQ(merged["endpoint"], "https://api.acme.test/v1");
  EXPECT_EQ(merged["model"], "from-file");
  const auto codex_added = call("import_from_deeplink_unified", {{"request", codex}});
  ASSERT_EQ(codex_added.status, 200) << codex_added.body;
  const std::string toml = read_file(env_.home / ".codex" / "config.toml");
  EXPECT_NE(toml.find("model_provider = \"custom\""), std::string::npos) << toml;
  EXPECT_NE(toml.find("base_url = \"https://api.acme.test/v1\""), std::string::npos) << toml;
  for (const char* gone : {"notify", "mcp_servers", "profiles", "sk-file-secret", "acme]"}) {
    EXPECT_EQ(toml.find(gone), std::string::npos) << gone << " in\n" << toml;
  }
}

}  // namespace
}  // namespace tallowby::e2e
