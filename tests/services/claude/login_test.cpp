// Signing a Claude account in through Claude Code's own `claude auth login`: a fake `claude`
// (python3) on PATH prints a link and writes the sign-in files when it gets a pasted code or a
// callback request; the paste rules, the output reader and the wait loop's outcomes.

#include "services/accounts/claude/login.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "services/accounts/claude/dirs.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::services::accounts::claude {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::read_file;
using tallowby::testing::write_text;
using namespace std::chrono_literals;

const ClaudeLoginHosts kHosts{"claude.ai", "claude.com"};

// `auth login --claudeai`: noise, the prompt and a link whose redirect_uri is a loopback port
// it listens on; a pasted code on stdin or a GET to its port writes the sign-in files.
constexpr std::string_view kFakeClaude = R"PY(#!/usr/bin/env python3
import http.server, json, os, sys, threading, time
mode = os.environ.get("FAKE_MODE", "ok")
cfg = os.environ.get("CLAUDE_CONFIG_DIR", "")
with open(os.path.join(os.environ["FAKE_LOG"]), "w") as f:
    json.dump({"args": sys.argv[1:], "cfg": cfg, "key": os.environ.get("ANTHROPIC_API_KEY"),
               "browser": os.environ.get("BROWSER")}, f)
def sign_in(how):
    with open(os.path.join(cfg, ".credentials.json"), "w") as f:
        json.dump({"claudeAiOauth": {"accessToken": "at", "refreshToken": "rt-" + how,
                   "refreshTokenExpiresAt": 4102444800, "subscriptionType": "max",
                   "rateLimitTier": "t"}}, f)
    with open(os.path.join(cfg, ".claude.json"), "w") as f:
        json.dump({"oauthAccount": {"accountUuid": "u1", "organizationUuid": "o1"}}, f)
if mode == "fail":
    print("\x1b[31mError: something broke\x1b[0m", flush=True)
    sys.exit(1)
if mode == "hang":
    while True:
        time.sleep(1)
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(os.environ["FAKE_LOG"] + ".get", "w") as f:
            f.write(self.headers.get("Host") + " " + self.path)
        sign_in("callback")
        self.send_response(404)
        self.end_headers()
        threading.Thread(target=lambda: (time.sleep(0.2), os._exit(0))).start()
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
port = srv.server_address[1]
threading.Thread(target=srv.serve_forever, daemon=True).start()
print("\x1b[2K\x1b[1GOpening browser...", flush=True)
print("\x1b[36mhttps://claude.ai/oauth/authorize?code=true&redirect_uri=http%3A%2F%2Flocalhost%3A"
      + str(port) + "%2Fcallback&state=s\x1b[0m", flush=True)
print("Paste code here if prompted > ", flush=True)
line = sys.stdin.readline()
if line.strip():
    sign_in("code:" + line.rstrip("\n"))
    sys.exit(0)
time.sleep(30)
)PY";

class ClaudeLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(bin_.path() / "claude", kFakeClaude);
    ::chmod((bin_.path() / "claude").c_str(), 0755);
    fs::create_directories(config_);
  }
  void mode(const char* m) { ::setenv("FAKE_MODE", m, 1); }

  // Starts the fake sign-in and the supervising thread as the sign-in centre does.
  std::shared_ptr<ClaudeLoginFlow> start(std::chrono::milliseconds limit = 20s) {
    auto child = start_claude_login_process(config_, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(child) << child.error().display();
    auto flow = std::make_shared<ClaudeLoginFlow>();
    flow->account_id = std::string(kId);
    flow->input->fd = child->stdin_fd;
    auto links = std::make_shared<std::vector<std::string>>();
    auto links_lock = std::make_shared<std::mutex>();
    ClaudeLoginRunner runner;
    runner.child = *child;
    runner.limit = limit;
    runner.cancel = flow->cancel;
    runner.finished = flow->finished;
    runner.input = flow->input;
    runner.last_line = std::make_shared<ClaudeLastLine>();
    flow->ended = runner.outcome.get_future().share();
    runner.readers.emplace_back([fd = child->stdout_fd, last = runner.last_line, links,
                                 links_lock] {
      read_claude_login_output(
          fd, kHosts,
          [&](std::string link) {
            std::lock_guard g(*links_lock);
            links->push_back(std::move(link));
          },
          *last);
    });
    std::thread(run_claude_login_process, std::move(runner)).detach();
    if (std::string(::getenv("FAKE_MODE")) == "ok") {
      EXPECT_TRUE(tallowby::testing::eventually([&] {
        std::lock_guard g(*links_lock);
        return !links->empty();
      }));
      std::lock_guard g(*links_lock);
      flow->callback_port = claude_login_callback_port(links->front());
      link_ = links->front();
    }
    state_.flows["f1"] = flow;
    return flow;
  }

  static constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";
  tallowby::testing::TempDir home_;
  tallowby::testing::TempDir bin_;
  fs::path config_ = claude_account_config_dir(home_.path() / "app", std::string(kId));
  fs::path log_ = home_.path() / "fake.log";
  tallowby::testing::ScopedEnv path_{
      "PATH", bin_.path().string() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "")};
  tallowby::testing::ScopedEnv fake_log_{"FAKE_LOG", log_.string()};
  tallowby::testing::ScopedEnv mode_{"FAKE_MODE", std::string("ok")};
  tallowby::testing::ScopedEnv key_{"ANTHROPIC_API_KEY", std::string("sk-provider")};
  tallowby::testing::ScopedEnv dead_proxy_{"http_proxy", std::string("http://127.0.0.1:9")};
  ClaudeAccountState state_{.app_dir = home_.path() / "app"};
  std::string link_;
};

TEST_F(ClaudeLoginTest, APastedCodeReachesTheProcessAndSignsIn) {
  auto flow = start();
  EXPECT_EQ(link_.find('\x1b'), std::string::npos);
  EXPECT_TRUE(link_.starts_with("https://claude.ai/oauth/authorize?"));
  ASSERT_TRUE(submit_claude_login_paste(state_, "f1", "  abc#def \n"));
  EXPECT_EQ(flow->ended.get().success, true);
  EXPECT_NE(read_file(config_ / ".credentials.json").find("rt-code:abc#def\""), std::string::npos);
  const auto log = tallowby::testing::j(read_file(log_));
  EXPECT_EQ(log["args"], tallowby::testing::j(R"(["auth","login","--claudeai"])"));
  EXPECT_EQ(log["cfg"], config_.string());
  EXPECT_TRUE(log["key"].is_null());
  EXPECT_TRUE(log["browser"].is_null());
  // The process is over: a code now finds its input closed.
  auto late = submit_claude_login_paste(state_, "f1", "abc#def");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().key, "claude.account.login_over");
}

TEST_F(ClaudeLoginTest, AClaudeCodeInstalledOffPathIsFound) {
  // Claude Code's own installer puts it in ~/.local/bin, which a desktop session's PATH often
  // lacks.
  const fs::path installed = home_.path() / ".local" / "bin" / "claude";
  fs::create_directories(installed.parent_path());
  fs::rename(bin_.path() / "claude", installed);
  tallowby::testing::ScopedEnv home{"TALLOWBY_TEST_HOME", home_.path().string()};
  tallowby::testing::ScopedEnv path{"PATH", std::string("/usr/bin:/bin")};
  auto flow = start();
  ASSERT_TRUE(submit_claude_login_paste(state_, "f1", "abc#def\n"));
  EXPECT_EQ(flow->ended.get().success, true);
  EXPECT_EQ(tallowby::testing::j(read_file(log_))["args"],
            tallowby::testing::j(R"(["auth","login","--claudeai"])"));
}

TEST_F(ClaudeLoginTest, ACallbackAddressIsReplayedToTheListenerWithoutAProxy) {
  auto flow = start();
  ASSERT_TRUE(flow->callback_port);
  const std::string port = std::to_string(*flow->callback_port);
  struct Case {
    std::string pasted;
    std::string key;
  };
  const Case refused[] = {
      {"http://127.0.0.1:" + std::to_string(*flow->callback_port + 1) + "/callback?code=X",
       "claude.account.paste_wrong_address"},
      {"http://127.0.0.1/callback?code=X", "claude.account.paste_wrong_address"},
      {"https://example.com:" + port + "/callback?code=X", "claude.account.paste_wrong_address"},
      {"http://127.0.0.1:" + port + "/callback?state=Y", "claude.account.paste_wrong_address"},
      {"#abc", "claude.account.paste_unrecognized"},
      {"abc#", "claude.account.paste_unrecognized"},
      {"ab c#d", "claude.account.paste_unrecognized"},
      {"plain", "claude.account.paste_unrecognized"},
  };
  for (const Case& c : refused) {
    auto answer = submit_claude_login_paste(state_, "f1", c.pasted);
    ASSERT_FALSE(answer) << c.pasted;
    EXPECT_EQ(answer.error().key, c.key) << c.pasted;
  }
  // The listener answers 404, which counts as success; the dead proxy in the environment is
  // not used.
  ASSERT_TRUE(submit_claude_login_paste(
      state_, "f1", "http://127.0.0.1:" + port + "/callback?code=X&state=Y#frag"));
  EXPECT_EQ(read_file(log_.string() + ".get"), "localhost:" + port + " /callback?code=X&state=Y");
  EXPECT_TRUE(flow->ended.get().success);
  auto gone = submit_claude_login_paste(state_, "nope", "abc#def");
  EXPECT_EQ(gone.error().key, "claude.account.login_expired");
}

TEST_F(ClaudeLoginTest, OutcomesOfAFailedAHangingAndACancelledSignIn) {
  mode("fail");
  EXPECT_EQ(start()->ended.get().message, "Error: something broke");
  mode("hang");
  EXPECT_EQ(start(300ms)->ended.get().message, "登录超时");
  auto flow = start();
  fs::create_directories(config_.string() + ".prev");
  cancel_claude_login(state_, "f1");
  EXPECT_EQ(flow->ended.get().message, "登录已取消");
  EXPECT_TRUE(tallowby::testing::eventually(
      [&] { return !fs::exists(config_.parent_path()) && !fs::exists(config_.string() + ".prev"); }));
}

TEST(ClaudeLoginRulesTest, CodesLinksAndTheLastLine) {
  for (auto [text, code] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"a#b", true}, {"a#b#", true}, {"#ab", false}, {"ab#", false}, {"ab", false},
           {"a #b", false}, {"a#\xE3\x80\x80" "b", false}, {"a#\xC2\xA0" "b", false}}) {
    EXPECT_EQ(is_claude_login_code(text), code) << text;
  }
  EXPECT_TRUE(claude_login_link("x https://a.claude.ai/oauth/authorize?x=1 y", kHosts));
  EXPECT_TRUE(claude_login_link("https://claude.com/oauth/authorize", kHosts));
  EXPECT_FALSE(claude_login_link("https://a.claude.com/oauth/authorize", kHosts));
  EXPECT_FALSE(claude_login_link("https://claude.ai/oauth/other", kHosts));
  EXPECT_FALSE(claude_login_link("https://evilclaude.ai/oauth/authorize", kHosts));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string out =
      "first error\nPaste code here if prompted >  \nhttps://evil.example/oauth/authorize\n"
      "Paste code here if prompted > bad code\r\n";
  ASSERT_EQ(::write(fds[1], out.data(), out.size()), static_cast<ssize_t>(out.size()));
  ::close(fds[1]);
  ClaudeLastLine last;
  std::vector<std::string> links;
  read_claude_login_output(fds[0], kHosts, [&](std::string l) { links.push_back(l); }, last);
  ::close(fds[0]);
  EXPECT_TRUE(links.empty());
  EXPECT_EQ(last.text, "bad code");
}

TEST(ClaudeLoginRulesTest, TheChildEnvironment) {
  tallowby::testing::ScopedEnv a{"ANTHROPIC_SOMETHING", std::string("x")};
  tallowby::testing::ScopedEnv b{"anthropic_lower", std::string("x")};
  platform::InteractiveRun run;
  prepare_claude_command(run, "/cfg", std::string(" http://proxy:8080 "));
  auto has = [&](std::string_view name) {
    return std::find(run.env_remove.begin(), run.env_remove.end(), name) != run.env_remove.end();
  };
  EXPECT_TRUE(has("ANTHROPIC_SOMETHING"));
  EXPECT_FALSE(has("anthropic_lower"));
  EXPECT_TRUE(has("CLAUDE_CODE_ENTRYPOINT"));
  EXPECT_EQ(run.env.front(), (std::pair<std::string, std::string>{"CLAUDE_CONFIG_DIR", "/cfg"}));
  EXPECT_NE(std::find(run.env.begin(), run.env.end(),
                      std::pair<std::string, std::string>{"HTTPS_PROXY", "http://proxy:8080"}),
            run.env.end());
  platform::InteractiveRun socks;
  prepare_claude_command(socks, "/cfg", std::string("socks5h://p:1"));
  EXPECT_EQ(socks.env.size(), 1u);
}

}  // namespace
}  // namespace tallowby::services::accounts::claude
