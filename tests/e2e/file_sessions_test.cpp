// The JSON and JSONL session readers end to end: the headless program in a temp home holding
// Pi, Oh My Pi, OpenClaw, Kimi Code, DeepSeek harness, Gemini CLI, CodeBuddy and WorkBuddy
// sessions reports Pi's discovery, syncs its index and finds the texts each reader yields (an
// abandoned Pi branch and a replaced Gemini record are not among them).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class FileSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    const auto& h = env_.home;
    put(h / ".pi/agent/sessions/--w-garden--/2026-01-02_p1.jsonl",
        R"({"type":"session","version":3,"id":"p1","cwd":"/w/garden"})" "\n"
        R"({"type":"message","id":"a","message":{"role":"user","content":"piwombat please"}})" "\n"
        R"({"type":"message","id":"b","parentId":"a","message":{"role":"user","content":"abandonedemu"}})" "\n"
        R"({"type":"message","id":"c","parentId":"a","message":{"role":"assistant","content":"done"}})" "\n");
    put(h / ".omp/agent/sessions/proj/o1.jsonl",
        R"({"type":"title","title":"Early"})" "\n"
        R"({"type":"session","id":"o1"})" "\n"
        R"({"type":"message","id":"a","message":{"role":"user","content":"ompquokka"}})" "\n");
    put(h / ".openclaw/agents/main/sessions/c1.jsonl",
        R"({"type":"session","id":"c1"})" "\n"
        R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":"clawnumbat"}]}})" "\n");
    put(h / ".kimi-code/sessions/g/k1/state.json", R"({"title":"Kimi"})");
    put(h / ".kimi-code/sessions/g/k1/agents/main/wire.jsonl",
        R"({"type":"context.append_message","message":{"role":"user","content":[{"type":"text","text":"kimibilby"}]}})" "\n");
    put(h / ".dsh/sessions/a/b/session.v1.jsonl",
        R"({"type":"header","id":"d1"})" "\n"
        R"({"type":"user/message","data":{"id":"u1","content":[{"type":"text","text":"dshkoala"}]}})" "\n");
    put(h / ".gemini/tmp/h1/chats/g1.jsonl",
        R"({"sessionId":"g1","messages":[]})" "\n"
        R"({"id":"m1","type":"gemini","content":"draft"})" "\n"
        R"({"id":"m1","type":"gemini","content":[{"text":"gemwallaby"}]})" "\n");
    put(h / ".codebuddy/projects/p/cb1.jsonl",
        R"({"type":"message","role":"user","sessionId":"cb1","content":[{"text":"start"}]})" "\n"
        R"({"type":"message","role":"assistant","content":[{"text":"cbplatypus"}]})" "\n");
    put(h / ".workbuddy/projects/p/wb1.jsonl",
        R"({"type":"message","role":"user","sessionId":"wb1","content":[{"text":"<user_query>wbdingo</user_query>"}]})" "\n");
    fs::create_directories(env_.app_dir());
    std::ofstream(env_.app_dir() / "settings.json") << R"({"sessionContentSearchEnabled":true})";
    main_ = std::make_unique<Program>(env_, std::vector<std::string>{"--headless"}, home_.path(),
                                      "main");
    auto b = wait_for_bridge(env_.app_dir(), kWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }

  json::Value call(const std::string& command, const std::string& body) {
    auto r = invoke(bridge_, command, body);
    EXPECT_EQ(r.status, 200) << command << ": " << r.body;
    auto v = json::parse(r.body);
    return v ? *v : json::Value();
  }

  // These variables would point the readers elsewhere; the program inherits our environment.
  tallowby::testing::ScopedEnv pi_dir_{"PI_CODING_AGENT_SESSION_DIR", std::nullopt};
  tallowby::testing::ScopedEnv pi_agent_{"PI_CODING_AGENT_DIR", std::nullopt};
  tallowby::testing::ScopedEnv kimi_{"KIMI_CODE_HOME", std::nullopt};
  tallowby::testing::ScopedEnv dsh_{"DSH_HOME", std::nullopt};
  tallowby::testing::ScopedEnv codebuddy_{"CODEBUDDY_CONFIG_DIR", std::nullopt};
  tallowby::testing::ScopedEnv workbuddy_{"WORKBUDDY_CONFIG_DIR", std::nullopt};
  TempDir home_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(FileSessions, PiDiscoveryFollowsTheSettings) {
  EXPECT_EQ(call("get_pi_session_discovery", "{}"), json::parse(R"({"status":"available"})").value());
  put(env_.home / ".pi/agent/settings.json", R"({"sessionDir":"sessions"})");
  EXPECT_EQ(call("get_pi_session_discovery", "{}"),
            json::parse(R"({"status":"requires_project_context","configuredPath":"sessions"})")
                .value());
}

TEST_F(FileSessions, SearchFindsWhatEachReaderYields) {
  ASSERT_EQ(invoke(bridge_, "sync_session_index", "{}").status, 200);
  const std::vector<std::pair<std::string, std::string>> words = {
      {"piwombat", "pi"},      {"ompquokka", "omp"},   {"clawnumbat", "openclaw"},
      {"kimibilby", "kimi"},   {"dshkoala", "dsh"},    {"gemwallaby", "gemini"},
      {"cbplatypus", "codebuddy"}, {"wbdingo", "workbuddy"}};
  for (const auto& [word, provider] : words) {
    json::Value hits;
    const bool found = eventually(
        [&] {
          auto r = call("search_session_content", R"({"query":")" + word + R"("})");
          if (r.contains("hits") && r["hits"].size() == 1 && !r["status"]["running"].get<bool>()) {
            hits = r["hits"];
            return true;
          }
          return false;
        },
        kWait);
    ASSERT_TRUE(found) << word;
    EXPECT_EQ(hits[0]["providerId"], provider) << word;
  }
  // The abandoned branch of the Pi session and the replaced Gemini record are not shown.
  EXPECT_EQ(call("search_session_content", R"({"query":"abandonedemu"})")["hits"].size(), 0u);
  EXPECT_EQ(call("search_session_content", R"({"query":"draft"})")["hits"].size(), 0u);
}

}  // namespace
}  // namespace tallowby::e2e
