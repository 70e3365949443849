// Repository downloads against loopback HTTPS hosts: host probing and its cache, the status
// texts and suggestions, the branch candidates, the stall, size and time limits, the refs
// advertisement through git's own http-backend, and where tokens go.

#include "services/skills/download.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "repo_fixture.hpp"
#include "services/skills/tree.hpp"

namespace tallowby::services::skills {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class RepoDownload : public RepoTest {
 protected:
  Result<ArchiveFile> fetch(const std::string& url, std::optional<std::string> token = {}) {
    return run(download_archive(env(), url, std::move(token)));
  }
};

TEST(RepoDownloadRules, BranchCandidatesAndStatusSuggestions) {
  EXPECT_EQ(branch_candidates(""), (std::vector<std::string>{"main", "master"}));
  EXPECT_EQ(branch_candidates("HEAD"), (std::vector<std::string>{"main", "master"}));
  EXPECT_EQ(branch_candidates("dev"), (std::vector<std::string>{"dev", "main", "master"}));
  EXPECT_EQ(branch_candidates("master"), (std::vector<std::string>{"master", "main"}));
  EXPECT_EQ(branch_candidates("Main"), (std::vector<std::string>{"Main", "main", "master"}));

  struct Case {
    const char* status;
    bool token, github;
    const char* expected;
  } cases[] = {
      {"401", true, false, "http401Token"}, {"401", false, true, "httpAuthRequired"},
      {"403", true, true, "http403Token"},  {"403", false, true, "http403"},
      {"403", false, false, "httpAuthRequired"}, {"404", true, false, "http404Token"},
      {"404", false, false, "http404"},     {"429", true, false, "http429"},
      {"500", false, false, "checkNetwork"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_status_suggestion(c.status, c.token, c.github), c.expected) << c.status;
  }
}

TEST(RepoDownloadRules, CommitArchiveUrlsAndRefsUrl) {
  models::SkillRepo gh;
  gh.owner = "o";
  gh.name = "n";
  gh.branch = "main";
  const std::string sha(40, 'a');
  EXPECT_EQ(*build_commit_archive_url(gh, RepoHostKind::GitHub, sha, false),
            "https://github.com/o/n/archive/" + sha + ".zip");
  EXPECT_EQ(*build_commit_archive_url(gh, RepoHostKind::GitHub, sha, true),
            "https://api.github.com/repos/o/n/zipball/" + sha);
  EXPECT_TRUE(build_commit_archive_url(gh, RepoHostKind::GitHub, std::string(64, 'F'), false));
  for (const std::string& bad : {std::string(40, '0'), std::string(39, 'a'),
                                std::string(39, 'a') + "g"}) {
    auto r = build_commit_archive_url(gh, RepoHostKind::GitHub, bad, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("INVALID_REPO_REF"), std::string::npos);
  }
  models::SkillRepo lab = gh;
  lab.host = "git.example.com:8443";
  lab.owner = "group/sub";
  EXPECT_EQ(*build_commit_archive_url(lab, RepoHostKind::GitLab, sha, false),
            "https://git.example.com:8443/api/v4/projects/group%2Fsub%2Fn/repository/archive.zip?sha=" +
                sha);
  EXPECT_EQ(*build_git_refs_url(lab),
            "https://git.example.com:8443/group/sub/n.git/info/refs?service=git-upload-pack");
  EXPECT_EQ(rebase_github_url("https://api.github.com/repos/x", {"http://a:1", "http://b:2/"}),
            "http://b:2/repos/x");
  EXPECT_EQ(rebase_github_url("https://github.com/o/n.git", {"http://a:1", "http://b:2"}),
            "http://a:1/o/n.git");
}

TEST_F(RepoDownload, ProbeAnswersDecideTheKindAndOnlyDecidedOnesAreCached) {
  std::string big = R"({"version":"1.0","pad":")" + std::string(5000, 'x') + "\"}";
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool token;
    RepoHostKind kind;
    bool cached;
  } cases[] = {
      {"gitea", answer(200, R"({"version":"1.21"})"), false, RepoHostKind::Gitea, true},
      {"numeric version", answer(200, R"({"version":3})"), false, RepoHostKind::GitLab, true},
      {"not found", answer(404, "{}"), false, RepoHostKind::GitLab, true},
      {"html", answer(200, "<html>oops</html>", "text/html"), false, RepoHostKind::GitLab, true},
      {"over 4096 bytes", answer(200, big), false, RepoHostKind::GitLab, true},
      {"busy", answer(503, "{}"), false, RepoHostKind::GitLab, false},
      {"rate limited", answer(429, "{}"), false, RepoHostKind::GitLab, false},
      {"401 with a token", answer(401, "{}"), true, RepoHostKind::GitLab, false},
      {"401 without a token", answer(401, "{}"), false, RepoHostKind::GitLab, true},
  };
  for (const Case& c : cases) {
    state_->discovery.host_kinds.kinds.clear();
    other_.on("/api/v1/version", c.answer);
    const auto r = repo(other_.host(), "o", "n", "main");
    std::optional<std::string> token;
    if (c.token) {
      token = "tok";
    }
    EXPECT_EQ(run(detect_repo_host_kind(env(), r, token, state_->discovery.generation.load())),
              c.kind)
        << c.name;
    EXPECT_EQ(state_->discovery.host_kinds.kinds.contains(other_.host()), c.cached) << c.name;
  }
  // A moved generation keeps a decided answer out of the cache.
  state_->discovery.host_kinds.kinds.clear();
  other_.on("/api/v1/version", answer(200, R"({"version":"1"})"));
  EXPECT_EQ(run(detect_repo_host_kind(env(), repo(other_.host(), "o", "n", "main"), std::nullopt,
                                      state_->discovery.generation.load() + 1)),
            RepoHostKind::Gitea);
  EXPECT_TRUE(state_->discovery.host_kinds.kinds.empty());
  // A refused connection is GitLab, not cached.
  FakeGitHost gone(rt_, &pki_);
  const std::string gone_host = gone.host();
  gone.stop();
  EXPECT_EQ(run(detect_repo_host_kind(env(), repo(gone_host, "o", "n", "main"), std::nullopt, 0)),
            RepoHostKind::GitLab);
  EXPECT_FALSE(state_->discovery.host_kinds.kinds.contains(gone_host));
}

TEST_F(RepoDownload, FailedStatusesBecomeDownloadFailedWithTheirSuggestion) {
  struct Case {
    int status;
    bool token;
    bool github;
    const char* suggestion;
  } cases[] = {
      {401, false, true, "httpAuthRequired"}, {401, true, false, "http401Token"},
      {403, false, true, "http403"},          {403, false, false, "httpAuthRequired"},
      {403, true, false, "http403Token"},     {404, false, false, "http404"},
      {429, false, true, "http429"},          {500, false, false, "checkNetwork"},
  };
  for (const Case& c : cases) {
    FakeGitHost& h = c.github ? host_ : other_;
    h.on("/a.zip", answer(c.status, "<html>error page</html>", "text/html"));
    std::optional<std::string> token;
    if (c.token) {
      token = "tok";
    }
    auto r = fetch(h.origin() + "/a.zip", token);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().display(),
              skill_error_text("DOWNLOAD_FAILED", {{"status", std::to_string(c.status)}},
                               c.suggestion))
        << c.status << " token " << c.token;
  }
}

TEST_F(RepoDownload, BodiesStreamIntoAFileWithinTheSizeLimit) {
  state_->limits.archive_bytes = 1000;
  const std::string exact(1000, 'z');
  host_.on("/exact", answer(200, exact, "application/zip"));
  auto ok = fetch(host_.origin() + "/exact");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ((*ok)->size(), 1000u);
  EXPECT_EQ(core::fs::read_file_bytes((*ok)->path()).value_or(""), exact);

  const std::string too_large =
      skill_error_text("ARCHIVE_DOWNLOAD_TOO_LARGE", {{"limit_mb", "0"}}, std::nullopt);
  for (bool with_length : {true, false}) {
    host_.on("/big", answer(200, std::string(1001, 'z'), "application/zip", with_length));
    auto r = fetch(host_.origin() + "/big");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), too_large) << with_length;
  }
}

TEST_F(RepoDownload, ASilentServerStallsAndASlowOneRunsOutOfTime) {
  state_->limits.stall_timeout = 300ms;
  FakeAnswer slow = answer(200, "first", "application/zip", false);
  slow.chunks.push_back("second");
  slow.pause = 1500ms;
  host_.on("/stall", slow);
  auto stalled = fetch(host_.origin() + "/stall");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().display(), download_stalled_error().display());

  state_->limits.stall_timeout = 2s;
  state_->limits.repo_timeout = 800ms;
  FakeAnswer trickle = answer(200, "a", "application/zip", false);
  for (int i = 0; i < 20; ++i) {
    trickle.chunks.push_back("b");
  }
  trickle.pause = 150ms;
  host_.on("/o/n/archive/refs/heads/main.zip", trickle);
  auto r = run(download_repo_archive(env(), repo("github.com", "o", "n", "main"),
                                     RepoHostKind::GitHub, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), download_timeout_error(repo("github.com", "o", "n", "main")).display());
}

TEST_F(RepoDownload, OnlyANotFoundMovesToTheNextBranch) {
  // HEAD: main and master both 404; the error is master's, with the repository named.
  auto r = run(download_repo_archive(env(), repo("github.com", "o", "n", "HEAD"),
                                     RepoHostKind::GitHub, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            skill_error_text("DOWNLOAD_FAILED", {{"status", "404"}, {"owner", "o"}, {"name", "n"}},
                             "http404"));
  EXPECT_EQ(host_.count("/o/n/archive/refs/heads/main.zip"), 1u);
  EXPECT_EQ(host_.count("/o/n/archive/refs/heads/master.zip"), 1u);

  // dev answering 403 ends at once.
  host_.clear_requests();
  host_.on("/o/n/archive/refs/heads/dev.zip", answer(403, "{}"));
  auto denied = run(download_repo_archive(env(), repo("github.com", "o", "n", "dev"),
                                          RepoHostKind::GitHub, std::nullopt));
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().display().find(R"("status":"403","owner":"o","name":"n")"),
            std::string::npos);
  EXPECT_EQ(host_.count("/o/n/archive/refs/heads/main.zip"), 0u);

  // A 404 on dev falls back to main on a Gitea-shaped host.
  other_.on("/api/v1/repos/o/n/archive/main.zip", answer(200, "zip", "application/zip"));
  auto fell_back = run(download_repo_archive(env(), repo(other_.host(), "o", "n", "dev"),
                                             RepoHostKind::Gitea, std::nullopt));
  ASSERT_TRUE(fell_back) << fell_back.error().display();
  EXPECT_EQ(fell_back->branch, "main");
}

TEST_F(RepoDownload, TokensGoOnlyToTheRepositoryHost) {
  give_token(host_.host(), "tok-1");
  // The archive answers with a redirect to another host: it sees no credentials.
  other_.on("/elsewhere.zip", answer(200, "zip", "application/zip"));
  host_.on("/api/v4/projects/o%2Fn/repository/archive.zip",
           redirect(other_.origin() + "/elsewhere.zip"));
  auto r = run(download_repo_archive(env(), repo(host_.host(), "o", "n", "main"),
                                     RepoHostKind::GitLab, std::string("tok-1")));
  ASSERT_TRUE(r) << r.error().display();
  const auto first = host_.requests().back();
  EXPECT_NE(first.head.find("Authorization: Bearer tok-1\r\n"), std::string::npos);
  EXPECT_NE(first.head.find("User-Agent: Tallowby/4.0.50\r\n"), std::string::npos);
  const auto followed = other_.requests().back();
  EXPECT_EQ(followed.path, "/elsewhere.zip");
  EXPECT_EQ(followed.head.find("Authorization"), std::string::npos);

  // A token that cannot be a header value fails the archive download.
  auto bad = fetch(host_.origin() + "/x.zip", std::string("a\nb"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "访问令牌含有不能放进请求头的字符");
}

class RefsAdvertisement : public RepoTest {
 protected:
  void SetUp() override {
    repo_ = make_git_repo(home_.path(), "o", "n");
    write_file(repo_.work / "SKILL.md", "---\nname: n\n---\n");
    repo_.commit();
    host_.on("/o/n.git/info/refs", [this](const FakeRequest& r) {
      return git_backend(home_.path() / "git", r.path, r.query);
    });
  }
  std::optional<HeadRef> head(const std::string& branch, RepoHostKind kind = RepoHostKind::Gitea,
                              std::optional<std::string> token = {}) {
    return run(fetch_git_head(env(), repo(host_.host(), "o", "n", branch), kind, token));
  }
  GitRepo repo_;
};

TEST_F(RefsAdvertisement, TheServersHeadAndBranchesDecideTheReference) {
  repo_.publish("main");
  const std::string sha = repo_.head();
  EXPECT_EQ(head("HEAD"), (HeadRef{"main", sha, true}));
  EXPECT_EQ(head("main"), (HeadRef{"main", sha, false}));
  // A configured branch the server lacks: main's commit.
  EXPECT_EQ(head("feature"), (HeadRef{"main", sha, false}));
}

TEST_F(RefsAdvertisement, AMasterOnlyRepositoryAndCredentialsByKind) {
  git(repo_.bare, "symbolic-ref HEAD refs/heads/master");
  repo_.publish("master");
  const std::string sha = repo_.head();
  EXPECT_EQ(head("HEAD"), (HeadRef{"master", sha, true}));
  EXPECT_EQ(head("dev"), (HeadRef{"master", sha, false}));
  // Basic credentials: "oauth2" on GitLab, "x-access-token" elsewhere.
  ASSERT_TRUE(head("HEAD", RepoHostKind::GitLab, "tok"));
  EXPECT_NE(host_.requests().back().head.find("Authorization: Basic b2F1dGgyOnRvaw==\r\n"),
            std::string::npos);
  ASSERT_TRUE(head("HEAD", RepoHostKind::Gitea, "tok"));
  EXPECT_NE(host_.requests().back().head.find("Authorization: Basic eC1hY2Nlc3MtdG9rZW46dG9r\r\n"),
            std::string::npos);
  // A token that cannot be a header value gives no reference, silently.
  EXPECT_EQ(head("HEAD", RepoHostKind::Gitea, "a\nb"), std::nullopt);
}

TEST_F(RefsAdvertisement, BrokenOrOversizedAdvertisementsGiveNoReference) {
  repo_.publish("main");
  const FakeAnswer real = git_backend(home_.path() / "git", "/o/n.git/info/refs",
                                      "service=git-upload-pack");
  const std::string body = real.chunks.front();
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"cut mid-packet", body.substr(0, body.size() / 2 + 3)},
      {"length 0003", "001e# service=git-upload-pack\n00000003"},
      {"not 2xx", ""},
  };
  for (const Case& c : cases) {
    host_.on("/o/n.git/info/refs",
             std::string(c.name) == "not 2xx" ? answer(401, "{}")
                                              : answer(200, c.body, "application/x-git"));
    EXPECT_EQ(head("HEAD"), std::nullopt) << c.name;
  }
  // Past the buffer limit before the answer is known.
  state_->limits.refs_body_bytes = 64;
  host_.on("/o/n.git/info/refs", answer(200, body, "application/x-git"));
  EXPECT_EQ(head("HEAD"), std::nullopt);
}

TEST_F(RefsAdvertisement, ExtractedRepositoriesDropTheirTopFolderAndFallBackToMain) {
  repo_.publish("main");
  host_.on("/api/v1/version", answer(200, R"({"version":"1.21"})"));
  host_.on("/api/v1/repos/o/n/archive/main.zip",
           answer(200, repo_.archive("n", "main"), "application/zip"));
  auto r = run(download_and_extract_repo(env(), repo(host_.host(), "o", "n", "dev")));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->branch, "main");
  EXPECT_TRUE(fs::is_regular_file(r->dir->path() / "SKILL.md"));
  EXPECT_EQ(state_->discovery.host_kinds.kinds.at(host_.host()), RepoHostKind::Gitea);
}

}  // namespace
}  // namespace tallowby::services::skills
