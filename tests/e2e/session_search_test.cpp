// The session search end to end: the headless program in a temp home holding Copilot CLI and
// Grok Build sessions syncs its index and finds a phrase, over the bridge.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e/e2e_support.hpp"
#include "test_source_dir.hpp"

namespace tallowby::e2e {
namespace {

class SessionSearch : public ::testing::Test {
 protected:
  void start(bool search_enabled) {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    const auto fixtures =
        fs::path(tallowby::testing::source_dir()) / "tests/session_manager/fixtures";
    fs::create_directories(env_.home / ".copilot/session-state");
    fs::create_directories(env_.home / ".grok/sessions");
    fs::copy(fixtures / "copilot", env_.home / ".copilot/session-state",
             fs::copy_options::recursive);
    fs::copy(fixtures / "grok/sessions", env_.home / ".grok/sessions", fs::copy_options::recursive);
    fs::create_directories(env_.app_dir());
    std::ofstream(env_.app_dir() / "settings.json")
        << "{\"sessionContentSearchEnabled\":" << (search_enabled ? "true" : "false") << "}";
    main_ = std::make_unique<Program>(env_, std::vector<std::string>{"--headless"}, home_.path(),
                                      "main");
    auto b = wait_for_bridge(env_.app_dir(), kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }

  json::Value search(const std::string& body) {
    auto r = invoke(bridge_, "search_session_content", body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    return v ? *v : json::Value();
  }

  TempDir home_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(SessionSearch, SyncThenSearchFindsThePhraseWithItsHighlight) {
  start(true);
  EventStream events(bridge_);
  ASSERT_TRUE(events.wait_open(kWait));
  auto sync = invoke(bridge_, "sync_session_index", "{}");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_TRUE(events.wait_event("session-index-status", kWait));
  json::Value hit;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = search(R"({"query":"quokka BUG","requestId":"r1"})");
        if (r.contains("hits") && r["hits"].size() == 1 && !r["status"]["running"].get<bool>()) {
          hit = r["hits"][0];
          return true;
        }
        return false;
      },
      kWait));
  EXPECT_EQ(hit["providerId"], "copilot");
  EXPECT_EQ(hit["snippets"][0]["text"], "Find the Quokka bug in parser.c");
  EXPECT_EQ(hit["snippets"][0]["highlights"], json::parse(R"([{"start":9,"end":19}])").value());
  EXPECT_EQ(search(R"({"query":"wombat","providerIds":["grokbuild"]})")["hits"].size(), 1u);
  EXPECT_EQ(invoke(bridge_, "cancel_session_content_search", R"({"requestId":"x"})").status, 200);
  auto cancelled =
      invoke(bridge_, "search_session_content", R"({"query":"wombat","requestId":"x"})");
  EXPECT_EQ(cancelled.status, 400);
  EXPECT_EQ(cancelled.body, "\"Session content search cancelled\"");
}

TEST_F(SessionSearch, SettingOffAnswersEmptyHits) {
  start(false);
  EXPECT_EQ(invoke(bridge_, "sync_session_index", "{}").status, 200);
  auto r = search(R"({"query":"quokka"})");
  EXPECT_EQ(r["hits"], json::Value::array());
  EXPECT_FALSE(fs::exists(env_.app_dir() / "session-index.db"));
}

}  // namespace
}  // namespace tallowby::e2e
