// The Kimi Code device sign-in and the DeepSeek harness browser sign-in of the real program,
// headless, with the account services moved to a loopback stand-in by the override file.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "e2e/e2e_support.hpp"
#include "proxy/proxy_fixture.hpp"

namespace tallowby::e2e {
namespace {

using proxy::testing::MockRequest;
using proxy::testing::tcp;

// Content-Length is counted from the body in bytes, so answer("{}") announces 2. A wrong count
// would make the client wait for more or cut the JSON short.
std::string answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}
// `biz` is pasted in as raw JSON text, so it must already be a complete value. The final "}}"
// closes `data` and then the outer object.
std::string envelope(std::string_view biz) {
  return answer(std::string(R"({"code":0,"data":{"biz_data":)") + std::string(biz) + "}}");
}
// A file that can't be opened reads as "", the same as an empty one.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A browser's request on a fresh connection, read until the server closes.
std::string browse(unsigned short port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty result therefore means that the connection failed or the server sent nothing.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  (void)::send(fd, request.data(), request.size(), 0);
  std::string out;
  char buf[4096];
  // recv gives 0 when the server closes and -1 on an error, and both end the loop with what has
  // arrived so far. There is no timeout, so a server that kept the connection open would hang the
  // test here.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A Qoder CLI stand-in: `login` writes a new login into its configuration folder; `status`
// answers for the login it finds there.
constexpr std::string_view kFakeQoder = R"SH(#!/bin/sh
if [ "$1" = status ]; then
  user=$(cat "$QODER_CONFIG_DIR/.auth/user" 2>/dev/null)
  if [ -n "$user" ]; then echo "{\"logged_in\":true,\"email\":\"$user@x.test\"}"; else echo '{"logged_in":false}'; fi
  exit 0
fi
[ "$1" = login ] || exit 2
echo "  https://login.qoder.test/device?c=1  "
mkdir -p "$QODER_CONFIG_DIR/.auth"
[ -f "$QODER_CONFIG_DIR/.auth/machine_id" ] || printf m-1 > "$QODER_CONFIG_DIR/.auth/machine_id"
printf newbie > "$QODER_CONFIG_DIR/.auth/user"
exit 0
)SH";

// Member order matters: members are built from top to bottom and destroyed in reverse. The
// vendor's handler uses mu_, seen_ and origin_, so they stand before vendor_, and path_ reads dir_
// in its initializer. main_ comes later still, so its handle is gone before the vendor it talks
// to.
class AccountSignIns : public ::testing::Test {
 protected:
  void SetUp() override {
    write(dir_.path() / "bin" / "qodercli", kFakeQoder);
    fs::permissions(dir_.path() / "bin" / "qodercli", fs::perms::owner_all);
    env_.home = dir_.path() / "home";
    env_.runtime_dir = dir_.path() / "run";
    fs::create_directories(env_.app_dir());
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    // The trailing slash is dropped so that origin_ + "/dsh/authorize" has just one slash at the
    // joint.
    origin_ = vendor_.url("/");
    origin_.pop_back();
    json::Value endpoints = json::Value::object();
    for (const char* key :
         {"kimi_cn_api", "kimi_cn_oauth", "kimi_global_api", "kimi_global_oauth", "dsh_platform"}) {
      endpoints[key] = origin_;
    }
    endpoints["qoder_domain"] = "qoder.test";
    write(env_.app_dir() / "service-endpoints.json", json::dump_compact(endpoints));
    auto b = start_headless(main_, env_, dir_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  // The temporary stream is closed at the end of its statement, so the whole text is in the file
  // on return. An existing file is replaced.
  static void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  // Gives the body of the earliest request to `path`, or "" if there was none. It returns a copy
  // made under the lock, because the vendor may be appending to seen_ meanwhile.
  std::string body_of(std::string_view path) {
    std::lock_guard lock(mu_);
    for (const auto& [p, b] : seen_) {
      if (p == path) {
        return b;
      }
    }
    return {};
  }
  // The iterator throws if the log folder is missing, so a run that logged nowhere can't pass the
  // searches for secrets.
  std::string logs() {
    std::string out;
    for (const auto& e : fs::directory_iterator(env_.app_dir() / "logs")) {
      out += read_all(e.path());
    }
    return out;
  }

  runtime::Runtime rt_{1, 1};
  std::mutex mu_;                                          // guards seen_
  std::vector<std::pair<std::string, std::string>> seen_;  // path, body
  std::string origin_;
  // The handler reads origin_, which SetUp fills after this member is built but before the program
  // starts, so no request from the program sees it empty.
  proxy::testing::MockUpstream vendor_{
      rt_, [this](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
        const std::string line = req.head.substr(0, req.head.find("\r\n"));
        const auto sp = line.find(' ');
        // For "POST /api/oauth/token HTTP/1.1" the spaces are at 4 and 21, so the path is the 16
        // characters from 5. A query string would stay in it and match none of the cases below.
        const std::string path = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
        {
          // The block releases the mutex before the co_await below; a lock held across a
          // suspension could block other handlers or be released on another thread.
          std::lock_guard lock(mu_);
          seen_.emplace_back(path, req.body);
        }
        // A path with no case below still gets a 200 with an empty object. Such a request shows up
        // only through what the program makes of that answer.
        std::string reply = answer("{}");
        if (path == "/api/oauth/device_authorization") {
          reply = answer(
              R"({"device_code":"DC","user_code":"UC-1","verification_uri":"https://verify.test/d","interval":1})");
        } else if (path == "/api/oauth/token") {
          // The grant comes on the first request, with no pending phase. The test later searches
          // the logs for these exact token values.
          reply = answer(
              R"({"access_token":"AT-e2e-secret","refresh_token":"RT-e2e-secret","expires_in":3600})");
        } else if (path == "/coding/v1/me") {
          reply = answer(R"({"user_id":"u-e2e","nickname":"Eve"})");
        } else if (path == "/coding/v1/models") {
          reply = answer(R"({"data":[{"id":"k2","limit":{"context":"131072"}}]})");
        } else if (path == "/auth-api/v0/dsh/auth_init") {
          reply = envelope(R"({"authorize_url":")" + origin_ +
                           R"(/dsh/authorize","authorize_id":"AZ-1","expires_in":300})");
        } else if (path == "/auth-api/v0/dsh/auth_exchange") {
          reply = envelope(R"({"token":"GRANT-e2e-secret"})");
        } else if (path == "/auth-api/v0/users/current") {
          reply = envelope(R"({"id":"ds-1","email":"eve@x.test"})");
        } else if (path == "/api/v0/users/get_user_summary") {
          reply = envelope(R"({"normal_wallets":[{"currency":"CNY","balance":"9.00"}]})");
        }
        co_await proxy::testing::write_all(s, reply);
      }};
  TempDir dir_;
  tallowby::testing::ScopedEnv path_{
      "PATH", (dir_.path() / "bin").string() + ":" + std::string(std::getenv("PATH"))};
  // The Qoder test expects the login in .qoder under the private home, which a value inherited
  // from the developer's shell could redirect.
  tallowby::testing::ScopedEnv qoder_dir_{"QODER_CONFIG_DIR", std::nullopt};
  tallowby::testing::ScopedEnv qoder_env_{"QODER_ENV", std::nullopt};
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(AccountSignIns, KimiDeviceSignInThenUseTheAccount) {
  // A region outside its two values is refused by the argument reader, before any request.
  const auto refused = call("kimi_oauth_start", {{"region", "eu"}, {"accountId", nullptr}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "\"invalid args `region` for command `kimi_oauth_start`: unknown variant `eu`, "
            "expected `mainland-cn` or `global`\"");
  const auto started =
      call("kimi_oauth_start", {{"region", "mainland-cn"}, {"accountId", nullptr}});
  ASSERT_EQ(started.status, 200) << started.body;
  const auto flow = json::parse(started.body).value();
  EXPECT_EQ(flow["userCode"], "UC-1");
  json::Value polled;
  ASSERT_TRUE(eventually(
      [&] {
        const auto r = call("kimi_oauth_poll", {{"flowId", flow["flowId"]}});
        polled = json::parse(r.body).value_or(json::Value());
        // The status is tested first, so a refused poll ends the wait at once instead of being
        // repeated until kWait.
        return r.status != 200 || polled["authenticated"] == true;
      },
      kWait));
  ASSERT_EQ(polled["authenticated"], true) << json::dump_compact(polled);

  const auto status = call("kimi_oauth_status", {{"identify", false}});
  ASSERT_EQ(status.status, 200) << status.body;
  const auto list = json::parse(status.body).value();
  ASSERT_EQ(list["accounts"].size(), 1u) << status.body;
  EXPECT_EQ(list["accounts"][0]["id"], "managed:kimi-code");
  // The part after the dot is the nickname from the vendor's /coding/v1/me answer.
  EXPECT_EQ(list["accounts"][0]["name"], "Kimi Official · Eve");
  EXPECT_EQ(list["accounts"][0]["authenticated"], true);
  EXPECT_EQ(list["currentAccountId"], "managed:kimi-code");

  const auto used = call("kimi_oauth_use_account", {{"accountId", "managed:kimi-code"}});
  EXPECT_EQ(used.status, 200) << used.body;
  EXPECT_EQ(used.body, "null");
  EXPECT_EQ(call("kimi_oauth_status", {}).status, 400);  // `identify` is required

  // The logs are read last, so they cover the sign-in, the status queries and the switch.
  const std::string log = logs();
  for (std::string_view secret : {"AT-e2e-secret", "RT-e2e-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(AccountSignIns, DeepSeekBrowserSignInThenStatus) {
  const auto started = call("dsh_account_login_start", json::Value::object());
  ASSERT_EQ(started.status, 200) << started.body;
  const auto flow = json::parse(started.body).value();
  EXPECT_EQ(flow["authUrl"], origin_ + "/dsh/authorize");
  const auto init = json::parse(body_of("/auth-api/v0/dsh/auth_init")).value();
  const std::string redirect = init["redirect_uri"].get<std::string>();
  const auto port =
      static_cast<unsigned short>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  // Until the browser has come back, the poll must answer false; otherwise the later "true" would
  // prove nothing about the callback.
  EXPECT_EQ(call("dsh_account_login_poll", {{"flowId", flow["flowId"]}}).body, "false");

  // The flow id is sent as `state`, which ties the callback to the sign-in started above. The
  // vendor doesn't check the code, so any value serves.
  const std::string page =
      browse(port, "GET /oauth/callback?code=c1&state=" + flow["flowId"].get<std::string>() +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  std::string polled;
  ASSERT_TRUE(eventually(
      [&] {
        polled = call("dsh_account_login_poll", {{"flowId", flow["flowId"]}}).body;
        // Any other answer ends the wait, an error text included, and the comparison below accepts
        // only "true".
        return polled != "false";
      },
      kWait));
  EXPECT_EQ(polled, "true");

  const auto status = call("dsh_account_status", {{"remote", true}});
  ASSERT_EQ(status.status, 200) << status.body;
  const auto s = json::parse(status.body).value();
  EXPECT_EQ(s["signedIn"], true);
  EXPECT_EQ(s["queried"], true);
  EXPECT_EQ(s["profile"]["contact"], "eve@x.test");
  EXPECT_EQ(s["wallets"][0]["balance"], "9.00");
  EXPECT_EQ(logs().find("GRANT-e2e-secret"), std::string::npos);
}

TEST_F(AccountSignIns, QoderSignInThenUseTheAccount) {
  const auto started = call("start_qoder_login", json::Value::object());
  ASSERT_EQ(started.status, 200) << started.body;
  // The whole reply serves as the flow id here, while the other two sign-ins return it as a field.
  const json::Value flow = json::parse(started.body).value();
  json::Value progress;
  ASSERT_TRUE(eventually(
      [&] {
        const auto r = call("poll_qoder_login", {{"flowId", flow}});
        progress = json::parse(r.body).value_or(json::Value());
        // The wait ends on a refusal, on completion or on a reported error, so a failed login is
        // shown without waiting out kWait.
        return r.status != 200 || progress["complete"] == true || !progress["error"].is_null();
      },
      kWait));
  ASSERT_EQ(progress["complete"], true) << json::dump_compact(progress);
  EXPECT_EQ(progress["authUrl"], "https://login.qoder.test/device?c=1");
  const auto used = call("use_qoder_account", {{"accountId", progress["accountId"]}});
  ASSERT_EQ(used.status, 200) << used.body;
  const auto status = json::parse(used.body).value();
  EXPECT_EQ(status["currentAccountId"], progress["accountId"]);
  EXPECT_EQ(status["email"], "newbie@x.test");
  // Using the account must put its login into the default folder under home, not just record it as
  // current.
  EXPECT_EQ(read_all(env_.home / ".qoder" / ".auth" / "user"), "newbie");
}

}  // namespace
}  // namespace tallowby::e2e
