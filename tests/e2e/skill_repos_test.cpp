// Skills from a repository over the real program's bridge: the public GitHub host pointed at a
// plain-HTTP loopback stand-in serving a git repository, discovery, an install for Claude Code,
// an upstream change found by the update check and applied by the update, the directory
// search, repository tokens, and discovery with the host gone.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "e2e/e2e_support.hpp"
#include "services/skills/fake_git_host.hpp"

namespace tallowby::e2e {
namespace {

namespace sk = services::skills::testing;

class SkillReposBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = private_program_env(dir_.path());
    fs::create_directories(env_.app_dir());
    write_file(env_.app_dir() / "service-endpoints.json",
               json::dump_compact({{"github_web", host_.origin()},
                                   {"github_api", host_.origin()},
                                   {"skills_directory", host_.origin()}}));
    git_ = sk::make_git_repo(dir_.path() / "repos", "o", "n");
    sk::write_file(git_.work / "skills/demo/SKILL.md", "---\nname: demo\ndescription: D\n---\nv1");
    git_.commit();
    git_.publish();
    host_.on("/o/n.git/info/refs", [this](const sk::FakeRequest& r) {
      return sk::git_backend(dir_.path() / "repos" / "git", r.path, r.query);
    });
    host_.on("/o/n/archive/refs/heads/main.zip", [this](const sk::FakeRequest&) {
      return sk::answer(200, git_.archive("n", "main"), "application/zip");
    });
    serve_commit();
    auto b = start_headless(main_, env_, dir_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  void serve_commit() {
    const std::string sha = git_.head();
    host_.on("/o/n/archive/" + sha + ".zip",
             sk::answer(200, git_.archive("n", sha), "application/zip"));
  }
  json::Value call_ok(const std::string& command, const json::Value& body) {
    const HttpReply r = invoke(bridge_, command, json::dump_compact(body));
    EXPECT_EQ(r.status, 200) << command << ": " << r.body;
    auto v = json::parse(r.body);
    return v ? *v : json::Value();
  }

  TempDir dir_;
  ProgramEnv env_;
  runtime::Runtime rt_{2, 1};
  sk::FakeGitHost host_{rt_, nullptr};
  sk::GitRepo git_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(SkillReposBridge, DiscoverInstallCheckAndUpdate) {
  // Only our repository: the seeded ones go.
  for (const auto& r : call_ok("get_skill_repos", json::Value::object())) {
    call_ok("remove_skill_repo", {{"owner", r["owner"]}, {"name", r["name"]}});
  }
  EXPECT_EQ(call_ok("add_skill_repo",
                    {{"repo", {{"owner", "o"}, {"name", "n"}, {"branch", "main"}, {"enabled", true},
                               {"host", " GitHub.com "}}}}),
            true);
  const json::Value repos = call_ok("get_skill_repos", json::Value::object());
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0]["host"], "github.com");

  const json::Value found = call_ok("discover_available_skills", json::Value::object());
  ASSERT_EQ(found["skills"].size(), 1u) << json::dump_compact(found);
  EXPECT_TRUE(found["failures"].empty());
  const json::Value skill = found["skills"][0];
  EXPECT_EQ(skill["key"], "o/n:skills/demo");

  const json::Value installed =
      call_ok("install_skill_unified", {{"skill", skill}, {"currentApp", "claude"}});
  EXPECT_EQ(installed["directory"], "demo");
  EXPECT_EQ(installed["repoBranch"], "main");
  const fs::path claude = env_.home / ".claude" / "skills" / "demo";
  ASSERT_TRUE(fs::is_symlink(claude));
  EXPECT_NE(read_file(claude / "SKILL.md").find("v1"), std::string::npos);

  EXPECT_TRUE(call_ok("check_skill_updates", json::Value::object())["updates"].empty());
  sk::write_file(git_.work / "skills/demo/SKILL.md", "---\nname: demo\ndescription: D2\n---\nv2");
  git_.commit();
  git_.publish();
  serve_commit();
  const json::Value check = call_ok("check_skill_updates", json::Value::object());
  ASSERT_EQ(check["updates"].size(), 1u) << json::dump_compact(check);
  EXPECT_EQ(check["updates"][0]["id"], "o/n:skills/demo");
  EXPECT_NE(check["updates"][0]["currentHash"], check["updates"][0]["remoteHash"]);

  const json::Value updated = call_ok("update_skill", {{"id", "o/n:skills/demo"}});
  EXPECT_EQ(updated["description"], "D2");
  EXPECT_GT(updated["updatedAt"].get<std::int64_t>(), 0);
  EXPECT_NE(read_file(claude / "SKILL.md").find("v2"), std::string::npos);
  EXPECT_TRUE(call_ok("check_skill_updates", json::Value::object())["updates"].empty());

  // The host goes away: a forced discovery still answers, with one failure.
  host_.stop();
  const json::Value offline = call_ok("discover_available_skills", {{"forceRefresh", true}});
  EXPECT_TRUE(offline["skills"].empty());
  ASSERT_EQ(offline["failures"].size(), 1u);
  EXPECT_EQ(offline["failures"][0]["name"], "n");
}

TEST_F(SkillReposBridge, SearchAndTokens) {
  host_.on("/api/search", [](const sk::FakeRequest& r) {
    EXPECT_EQ(r.query, "q=pdf%20tools&limit=0&offset=0");
    return sk::answer(200, R"({"query":"pdf tools","count":9,"skills":[)"
                           R"({"id":"a/b/pdf","skillId":"pdf","name":"PDF","installs":3,"source":"a/b"},)"
                           R"({"id":"x","skillId":"x","name":"X","installs":1,"source":"a/b/c"}]})");
  });
  const json::Value hits =
      call_ok("search_skills_sh", {{"query", "pdf tools"}, {"limit", 0}, {"offset", 0}});
  EXPECT_EQ(json::dump_compact(hits),
            R"({"skills":[{"key":"a/b/pdf","name":"PDF","directory":"pdf","repoOwner":"a","repoName":"b","repoBranch":"main","installs":3,"readmeUrl":"https://github.com/a/b"}],"totalCount":9,"query":"pdf tools"})");

  EXPECT_EQ(call_ok("set_skill_repo_token", {{"host", " Git.Example.com "}, {"token", " t0k "}}),
            "git.example.com");
  const json::Value listed = call_ok("get_skill_repo_tokens", json::Value::object());
  EXPECT_EQ(json::dump_compact(listed), R"({"hosts":["git.example.com"],"secureStorage":false})");
  EXPECT_EQ(read_file(env_.home / ".quillmark-tallowby" / "skill-repo-tokens.json").find("t0k"),
            std::string::npos);
  EXPECT_EQ(call_ok("delete_skill_repo_token", {{"host", "git.example.com"}}), "git.example.com");
  const HttpReply bad = invoke(bridge_, "set_skill_repo_token", R"({"host":"a_b","token":"t"})");
  EXPECT_NE(bad.body.find("INVALID_TOKEN_HOST"), std::string::npos) << bad.body;
}

}  // namespace
}  // namespace tallowby::e2e
