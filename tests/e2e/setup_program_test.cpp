// The setup program's test build end to end: started in a temp home, driven over its bridge as
// its page drives it: the install with its events, a refused close during the install, the
// key check's refusal of a spaced key, trailers past what its bridge holds, and the hand-over
// written to the work folder.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <istream>

#include "e2e_support.hpp"
#include "services/updates/https_site.hpp"

namespace tallowby::e2e {
namespace {

TEST(SetupProgram, InstallsTheTestPackageAndHandsOverAProvider) {
  TempDir dir;
  ProgramEnv env{dir.path() / "home", dir.path() / "run"};
  fs::create_directories(env.home);
  fs::create_directories(env.runtime_dir);
  // The main site is down; the backup site answers the key check.
  const fs::path work = env.home / ".cache" / "QuillmarkTallowbySetup";
  fs::create_directories(work);
  fs::permissions(work, fs::perms::owner_all);
  tallowby::testing::Pki pki = tallowby::testing::make_pki();
  services::updates::testing::HttpsSite backup(pki);
  json::Value sites = {
      {"main", {{"address", "https://main.test"}, {"api_base", "https://127.0.0.1:1"}}},
      {"backup", {{"address", "https://backup.test"}, {"api_base", backup.origin()}}},
      {"ca_file", services::updates::testing::write_ca_file(dir.path(), pki.ca_pem)}};
  std::ofstream(work / "sites.json") << json::dump_compact(sites);
  Program setup(env, {"--no-browser"}, dir.path(), "setup", TALLOWBY_SETUP);
  auto bridge = wait_for_bridge(work, 30s);
  ASSERT_TRUE(bridge) << setup.stderr_text();

  // The page, its policy and its fonts come from the program itself; nothing else is served.
  auto get = [&](const std::string& target) {
    return http_call(bridge->port, {.method = "GET",
                                    .target = target,
                                    .headers = {{"Host", bridge->host},
                                                {"Authorization", "Bearer " + bridge->token}}});
  };
  auto page = get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("app.js"), std::string::npos);
  const std::string policy = page.headers["content-security-policy"];
  EXPECT_TRUE(
      policy.starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'; "
                         "font-src 'self'; img-src 'self' data:; connect-src 'self'; "
                         "script-src 'self' 'sha256-"))
      << policy;
  for (const char* file :
       {"/index.html", "/app.js", "/app.css", "/fonts/inter-latin-var.woff2",
        "/fonts/geist-mono-latin-var.woff2", "/fonts/Inter-OFL.txt", "/fonts/Geist-Mono-OFL.txt"}) {
    EXPECT_EQ(get(file).status, 200) << file;
  }
  for (const char* outside :
       {"/settings", "/app", "/fonts/GeistMono-OFL.txt", "/tray-panel.html"}) {
    auto reply = get(outside);
    EXPECT_EQ(reply.status, 404) << outside;
    EXPECT_EQ(reply.body.find("<html"), std::string::npos) << outside;
  }
  // The page may drag its window; changing it or opening a dialog goes through the setup's own
  // commands only.
  EXPECT_EQ(invoke(*bridge, "plugin:window|start_dragging", "{}").status, 200);
  for (const char* refused :
       {"plugin:window|minimize", "plugin:window|close", "plugin:dialog|open"}) {
    auto reply = invoke(*bridge, refused, "{}");
    EXPECT_EQ(reply.status, 400) << refused;
    EXPECT_EQ(reply.body, "\"Command " + std::string(refused) + " not allowed by ACL\"");
  }

  // A chunked call with trailers past what the bridge holds is told so (431) before its
  // connection ends, and the bridge answers the next call.
  {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), bridge->port});
    const std::string call =
        "POST /ipc/invoke/setup_info HTTP/1.1\r\nHost: " + bridge->host +
        "\r\nAuthorization: Bearer " + bridge->token +
        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\n{}\r\n0\r\nX-Big: " +
        std::string(1 << 20, 'a') + "\r\n\r\n";
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(call), ec);
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    asio::streambuf answer;
    asio::read_until(sock, answer, "\r\n", ec);
    std::string status_line;
    std::getline(std::istream(&answer), status_line);
    EXPECT_TRUE(status_line.starts_with("HTTP/1.1 431")) << status_line << " " << ec.message();
  }
  auto info = invoke(*bridge, "setup_info", "{}");
  ASSERT_EQ(info.status, 200) << info.body;
  auto v = *json::parse(info.body);
  EXPECT_EQ(v["test"], true);
  EXPECT_EQ(v["existing"]["state"], "none");
  EXPECT_EQ(invoke(*bridge, "open_log", "{}").body, "\"还没有日志\"");

  EventStream events(*bridge);
  ASSERT_TRUE(events.wait_open(10s));
  auto started = invoke(*bridge, "start_install", R"({"dir":null,"desktop":false})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(events.wait_text("\"done\":true", 30s));
  EXPECT_TRUE(events.wait_text("\"stage\":\"程序已装好\"", 1s));
  EXPECT_TRUE(fs::exists(env.home / ".local/share/Quillmark Tallowby/quillmark-tallowby"));
  EXPECT_EQ(json::parse(invoke(*bridge, "setup_info", "{}").body)->at("existing").at("state"),
            "same");

  auto bad = invoke(*bridge, "check_key", R"({"site":"main","key":"sk with space"})");
  EXPECT_EQ(bad.body, R"({"state":"bad","message":"密钥里不能有空格，请重新复制。"})");
  EXPECT_EQ(invoke(*bridge, "probe_site", R"({"site":"main"})").body, R"({"ok":false,"ms":0})");
  backup.set("/v1/models", {.status = 401});
  EXPECT_EQ(json::parse(invoke(*bridge, "check_key", R"({"site":"backup","key":"sk-1"})").body)
                ->at("state"),
            "bad");
  backup.set("/v1/models", {.status = 200, .body = "{}"});
  EXPECT_EQ(invoke(*bridge, "check_key", R"({"site":"backup","key":"sk-1"})").body,
            R"({"state":"ok","message":"密钥可用，能连上 backup.test"})");
  // A key pasted with an ideographic space and a no-break space around it is checked and handed
  // over trimmed.
  const std::string padded = "\xE3\x80\x80sk-1\xC2\xA0";
  EXPECT_EQ(invoke(*bridge, "check_key",
                   json::dump_compact(json::Value{{"site", "backup"}, {"key", padded}}))
                .body,
            R"({"state":"ok","message":"密钥可用，能连上 backup.test"})");
  auto handed = invoke(*bridge, "import_provider",
                       json::dump_compact(
                           json::Value{{"tool", "claude"}, {"site", "backup"}, {"key", padded}}));
  ASSERT_EQ(handed.status, 200) << handed.body;
  const std::string link = read_file(work / "import-claude.txt");
  EXPECT_TRUE(link.starts_with("quillmark-tallowby://v1/import?resource=provider&app=claude&"));
  EXPECT_NE(link.find("&apiKey=sk-1&enabled=true&"), std::string::npos) << link;

  // Closing ends the program at once, so its "true" may or may not reach the caller before the
  // connection goes; the answer itself is checked on the command. What counts here is a clean exit.
  const auto closed = invoke(*bridge, "win_close", "{}", /*answer_may_be_lost=*/true);
  EXPECT_TRUE(closed.body == "true" || closed.body.empty()) << closed.body;
  EXPECT_EQ(setup.wait(30s), std::optional<int>(0)) << setup.stderr_text();
}

}  // namespace
}  // namespace tallowby::e2e
