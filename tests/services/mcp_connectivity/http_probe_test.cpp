// The HTTP transports of the connectivity probe against the stdlib fixture server (statuses,
// challenges, redirects, the session id, the endpoint origin, header checks, the proxy road)
// and, when the test set-up installed it, against the published MCP "everything" server over
// stdio, SSE and streamable HTTP.

#include "services/mcp_connectivity/http_probe.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "loopback_ports.hpp"
#include "platform/spawn.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/mcp_connectivity/checks.hpp"
#include "services/mcp_connectivity/probe.hpp"
#include "test_source_dir.hpp"

namespace tallowby::services::mcp_connectivity {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::free_loopback_port;
using testing::loopback_accepts;

const fs::path kSource = fs::path(tallowby::testing::source_dir());
// Handed to python3 as the script to run. Its arguments choose a transport and a behaviour, such
// as "--http json" or "--sse relative", and "--out" names the file where it records requests.
const fs::path kProbeFixture =
    kSource / "tests" / "services" / "mcp_connectivity" / "fixtures" / "mini_mcp.py";
const fs::path kEverything = kSource / "tests" / "mcp_everything";

// A missing file reads as "", the same as an empty one. Tests that expect "" from a request log
// therefore pass whether the server created the log or not, and polling a log that does not exist
// yet is harmless.
std::string read_fixture_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A server process for one test, ended (with its process group) when the test ends.
class ServerProcess {
 public:
  // A start that fails is not reported here: child_ keeps its default state, and the test finds
  // out when no port arrives.
  ServerProcess(fs::path program, std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    auto started = platform::start_interactive(platform::InteractiveRun{
        .program = std::move(program), .args = std::move(args), .env = std::move(env)});
    if (started) {
      child_ = *started;
    }
  }
  ~ServerProcess() { platform::kill_and_reap(child_); }
  // Two copies would both kill and reap the same child in their destructors, so the tests hold
  // servers through unique_ptr.
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The first line the server prints: the fixture's port; 0 when none came.
  int read_port() {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + tallowby::testing::kWaitLimit;
    // Waits in slices of 100 ms, so the time limit is checked again even when the server prints
    // nothing. A poll that times out or is interrupted just goes round again.
    while (child_.stdout_fd >= 0 && std::chrono::steady_clock::now() < until) {
      pollfd pfd{child_.stdout_fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) {
        continue;
      }
      char c = 0;
      // A server that exits closes its stdout: poll() then reports the descriptor as ready and
      // read() gives 0. Leaving the loop here returns 0 at once instead of using up the whole wait
      // limit.
      if (::read(child_.stdout_fd, &c, 1) != 1) {
        break;
      }
      if (c == '\n') {
        // atoi() gives 0 for a line that is not a number, so unexpected output looks the same to
        // the caller as no port at all.
        return std::atoi(line.c_str());
      }
      line.push_back(c);
    }
    return 0;
  }

 private:
  platform::InteractiveChild child_;
};

// Fixed to the /sse path, for the SSE tests; the streamable HTTP tests build their /mcp address
// themselves.
std::string fmt_url(const std::string& host, int port) {
  return "http://" + host + ":" + std::to_string(port) + "/sse";
}

// Falls back to the bare name when PATH is unset or has no python3, so a missing interpreter shows
// up as a server without a port rather than as an error here.
fs::path python3() {
  const char* path = std::getenv("PATH");
  return platform::find_on_path("python3", path != nullptr ? path : "").value_or("python3");
}

class HttpProbe : public ::testing::Test {
 protected:
  // The fixture in `args`; its port, or 0.
  int start_fixture(std::vector<std::string> args) {
    // The interpreter needs the script path before the script's own options: {"--http", "json"}
    // becomes python3 mini_mcp.py --http json.
    args.insert(args.begin(), kProbeFixture.string());
    // servers_ keeps the process running after this call returns. Tests that loop over cases
    // gather several servers, each on its own port, and all of them end with the test.
    servers_.push_back(std::make_unique<ServerProcess>(python3(), std::move(args)));
    return servers_.back()->read_port();
  }

  // Runs one probe on the calling thread's behalf and returns its result. The mark is cleared
  // first, so mark_ speaks for the latest call alone and has to be checked before the next one.
  // The limit is turned into an absolute deadline on the steady clock.
  ProbeResult probe(const json::Value& spec, std::optional<std::string> proxy = std::nullopt,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    mark_ = false;
    ProbeEnvironment env{.global_proxy_url = std::move(proxy), .outbound = outbound_};
    return probe_mcp_server(spec, mark_, env,
                            ProbeControl{.deadline = std::chrono::steady_clock::now() + limit});
  }

  static json::Value spec(const char* type, const std::string& url) {
    json::Value s = json::Value::object();
    s["type"] = type;
    s["url"] = url;
    return s;
  }

  // outbound_ is created from this runtime, so rt_ has to be declared before it; members are also
  // destroyed in reverse order, which ends the runtime after this reference to the clients is
  // gone.
  runtime::Runtime rt_{2, 2};
  // No proxy from the machine's own environment.
  std::shared_ptr<tallowby::proxy::OutboundClients> outbound_ =
      tallowby::proxy::OutboundClients::create(
          rt_, [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  // Set by the probe when the server asks for authorization. It is separate from the result, since
  // a probe can succeed and still set it.
  std::atomic<bool> mark_{false};
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  testing::TempDir home_;
};

TEST_F(HttpProbe, StreamableHttpStatusesAndTheAuthorizationMark) {
  // The result and the mark are independent: "bearer" and "noauth" fail with the mark set, "error"
  // and "redirect" fail without it, and "getauth" connects although the mark is set.
  struct Case {
    const char* mode;
    bool ok;
    bool mark;
  } cases[] = {
      {"json", true, false},      {"stream", true, false},   {"bearer", false, true},
      {"noauth", false, true},    {"badauth", false, false}, {"error", false, false},
      {"redirect", false, false}, {"getauth", true, true},
  };
  for (const auto& c : cases) {
    const int port = start_fixture({"--http", c.mode});
    ASSERT_GT(port, 0) << c.mode;
    auto r = probe(spec("http", "http://127.0.0.1:" + std::to_string(port) + "/mcp"));
    // The message can be built for an unexpected success too, when there is no error to read,
    // hence the test on r before r.error().
    EXPECT_EQ(r.has_value(), c.ok) << c.mode << ": " << (r ? "" : r.error());
    EXPECT_EQ(mark_.load(), c.mark) << c.mode;
    // A challenge that cannot be parsed counts as a plain failure and leaves the mark clear, so
    // the exact text is checked to make sure the probe failed for that reason and not another.
    if (std::string_view(c.mode) == "badauth" && !r) {
      EXPECT_EQ(r.error(), "invalid www-authenticate header value");
    }
  }
}

TEST_F(HttpProbe, SessionIdIsEchoedHeadersAreSentAndTheSessionIsDeleted) {
  const fs::path log = home_.path() / "requests";
  const int port = start_fixture({"--http", "json", "--out", log.string()});
  ASSERT_GT(port, 0);
  json::Value s = spec("http", "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  s["headers"] = {{"X-Probe", "v1"}};
  ASSERT_TRUE(probe(s));
  // The DELETE is the last request, and the probe may return before the server has logged it.
  // Waiting for it keeps the comparison below from reading a log that is still growing.
  ASSERT_TRUE(eventually([&] { return read_fixture_file(log).find("DELETE s1") != std::string::npos; }))
      << read_fixture_file(log);
  // The first POST has no session id yet, so the log says None; the server hands out s1, and the
  // following POST, GET and DELETE carry it. Comparing the whole log also rules out extra or
  // reordered requests.
  EXPECT_EQ(read_fixture_file(log), "POST None\nHEADER v1\nPOST s1\nHEADER v1\nGET s1\nDELETE s1\n");
}

TEST_F(HttpProbe, SilentServerFailsAtTheLimit) {
  const int port = start_fixture({"--http", "silent"});
  ASSERT_GT(port, 0);
  // The short limit replaces the default of 20 s, so the deadline is what ends this probe. Running
  // out of time is no request for authorization, so the mark has to stay clear.
  auto r = probe(spec("http", "http://127.0.0.1:" + std::to_string(port) + "/mcp"), std::nullopt,
                 std::chrono::milliseconds(500));
  EXPECT_FALSE(r);
  EXPECT_FALSE(mark_);
}

TEST_F(HttpProbe, InvalidHeadersFailBeforeAnythingIsSent) {
  const fs::path log = home_.path() / "requests";
  const int port = start_fixture({"--http", "json", "--out", log.string()});
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  // In order: a space in the name, an empty name, a line break that would start a second header, a
  // lone newline, and a NUL byte. The last value is built with its length, 6 + 1 + 1 = 8, because
  // a plain literal would stop at the NUL and leave a valid "SECRET".
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"X Bad", "SECRET"},
                                                        {"", "SECRET"},
                                                        {"X-Ok", "SECRET\r\nX-Injected: 1"},
                                                        {"X-Ok", "SECRET\nb"},
                                                        {"X-Ok", std::string("SECRET\0b", 8)}}) {
    json::Value s = spec("http", url);
    s["headers"] = json::Value::object();
    s["headers"][name] = value;
    auto r = probe(s);
    ASSERT_FALSE(r) << name;
    // Header values can hold credentials, so the failure may describe the problem but not quote
    // the value.
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << "a header value in the failure";
  }
  // Read once after all five probes: the server was up and reachable throughout, so an empty log
  // shows that the refusal came before any request.
  EXPECT_EQ(read_fixture_file(log), "");
  // A tab inside a value is legal in HTTP, so the check must not refuse control characters
  // wholesale.
  EXPECT_TRUE(check_probe_headers({{"Authorization", "Bearer x\ty"}}));
}

TEST_F(HttpProbe, LoopbackIsReachedDirectlyAndOtherHostsThroughTheGlobalProxy) {
  const int port = start_fixture({"--http", "json"});
  ASSERT_GT(port, 0);
  // Nothing listens on this port, so a request sent through this proxy fails. A probe that
  // succeeds with it set must have gone to the server directly.
  const std::string closed_proxy = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  EXPECT_TRUE(
      probe(spec("http", "http://127.0.0.1:" + std::to_string(port) + "/mcp"), closed_proxy));
  // The name localhost has to be recognised as loopback too, not just the numeric address.
  EXPECT_TRUE(
      probe(spec("http", "http://localhost:" + std::to_string(port) + "/mcp"), closed_proxy));
  // A name that resolves nowhere, answered by the fixture acting as the proxy.
  const std::string fixture_as_proxy = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(probe(spec("http", "http://mcp.tallowby-test.invalid/mcp"), fixture_as_proxy));
  // The same address fails once the proxy is dead, which shows that the success above came through
  // the proxy.
  EXPECT_FALSE(probe(spec("http", "http://mcp.tallowby-test.invalid/mcp"), closed_proxy));
}

TEST_F(HttpProbe, SseEndpointsOfTheSameOriginOnly) {
  struct Case {
    const char* mode;
    const char* host;
    bool ok;
  } cases[] = {
      {"relative", "127.0.0.1", true},   {"absolute", "127.0.0.1", true},
      {"otherhost", "127.0.0.1", false}, {"otherport", "127.0.0.1", false},
      {"upperhost", "localhost", true},
  };
  for (const auto& c : cases) {
    // One log per mode, since all cases share home_: the messages posted in an accepted case would
    // otherwise break the check for an empty log in a refused one.
    const fs::path log = home_.path() / (std::string(c.mode) + ".log");
    const int port = start_fixture({"--sse", c.mode, "--out", log.string()});
    ASSERT_GT(port, 0) << c.mode;
    auto r = probe(spec("sse", fmt_url(c.host, port)));
    EXPECT_EQ(r.has_value(), c.ok) << c.mode << ": " << (r ? "" : r.error());
    // An unexpected success has already been reported above and has no error to read, so the
    // details are checked for real failures only.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), "Cross-origin MCP message endpoint") << c.mode;
      EXPECT_EQ(read_fixture_file(log), "") << "a message went to another origin";
    }
  }
}

TEST_F(HttpProbe, AbortEndsAProbeWaitingOnTheServer) {
  const fs::path log = home_.path() / "requests";
  const int port = start_fixture({"--http", "silent", "--out", log.string()});
  ASSERT_GT(port, 0);
  std::atomic<bool> abort{false};
  std::atomic<bool> done{false};
  // The probe blocks until it ends, so it runs on a thread of its own with its own mark. The
  // deadline of ten minutes lies far beyond the test's waits, which leaves the abort flag as the
  // thing under test.
  std::thread prober([&] {
    std::atomic<bool> mark{false};
    ProbeEnvironment env{.outbound = outbound_};
    const auto r = probe_mcp_server(
        spec("http", "http://127.0.0.1:" + std::to_string(port) + "/mcp"), mark, env,
        ProbeControl{.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10),
                     .abort = &abort});
    EXPECT_FALSE(r);
    done = true;
  });
  // The logged POST shows that the request has reached the silent server. Setting the flag earlier
  // could end the probe before it ever waited on a reply, which is a different path.
  ASSERT_TRUE(eventually([&] { return read_fixture_file(log).starts_with("POST"); }));
  abort = true;
  // Well inside the client's own 30 s request limit, which would also end it.
  const bool ended = eventually([&] { return done.load(); }, std::chrono::seconds(15));
  prober.join();
  EXPECT_TRUE(ended) << "the probe went on after its batch was aborted";
}

TEST_F(HttpProbe, BatchReportsAuthRequiredForA401AndConnectedOtherwise) {
  const int bearer = start_fixture({"--http", "bearer"});
  const int ok = start_fixture({"--sse", "relative"});
  ASSERT_GT(bearer, 0);
  ASSERT_GT(ok, 0);
  ConnectivityChecks checks(ConnectivitySettings{
      .environment = [this] { return ProbeEnvironment{.outbound = outbound_}; }});
  // The callback may run on another thread while this one polls the size, so both sides take the
  // lock.
  std::mutex mu;
  std::vector<std::string> results;
  std::vector<models::McpServer> servers(3);
  servers[0].id = "locked";
  servers[0].server = spec("http", "http://127.0.0.1:" + std::to_string(bearer) + "/mcp");
  servers[1].id = "open";
  servers[1].server = spec("sse", fmt_url("127.0.0.1", ok));
  servers[2].id = "gone";
  // A free port with no listener: the connection is refused, which has to be reported as "failed"
  // and not as "authRequired".
  servers[2].server =
      spec("http", "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/mcp");
  checks.start_connectivity_batch(std::move(servers), [&](const json::Value& result) {
    std::lock_guard lock(mu);
    results.push_back(json::dump_compact(result));
    return true;
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return results.size() == 3;
  }));
  // Results come in the order the probes finish. The strings share the same beginning up to the
  // id, so sorting puts them in id order: gone, locked, open.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{R"({"serverId":"gone","status":"failed"})",
                                               R"({"serverId":"locked","status":"authRequired"})",
                                               R"({"serverId":"open","status":"connected"})"}));
}

TEST_F(HttpProbe, SseUnauthorizedSetsTheMark) {
  const int port = start_fixture({"--sse", "unauthorized"});
  ASSERT_GT(port, 0);
  EXPECT_FALSE(probe(spec("sse", fmt_url("127.0.0.1", port))));
  // Checked before the next probe() call, which clears the mark.
  EXPECT_TRUE(mark_);
  EXPECT_FALSE(probe(spec("sse", "http://[::1")));  // not a URI
}

TEST(SseEndpoint, ResolutionAndOriginRules) {
  // The base has a query of its own to show that it is not carried over: "messages" replaces the
  // last path segment, "sse?x=1" included, and gives /messages.
  const std::string base = "http://127.0.0.1:8080/sse?x=1";
  struct Resolve {
    const char* data;
    const char* endpoint;
  } resolves[] = {
      {"/messages?session=1", "http://127.0.0.1:8080/messages?session=1"},
      {"messages", "http://127.0.0.1:8080/messages"},
      {"https://h/m", "https://h/m"},
      {"HTTP://h/m", "HTTP://h/m"},
  };
  for (const auto& c : resolves) {
    // An endpoint that cannot be resolved becomes "?", which matches none of the expected values
    // and so shows up as a mismatch.
    EXPECT_EQ(resolve_message_endpoint(base, c.data).value_or("?"), c.endpoint) << c.data;
  }
  // Scheme and host compare without regard to case, but the port has to match as written. User
  // info counts as well: u@h and h are different origins.
  struct Origin {
    const char* sse;
    const char* endpoint;
    bool same;
  } origins[] = {
      {"http://h:1/sse", "http://h:1/m", true},  {"http://h:1/sse", "http://H:1/m", true},
      {"http://h:1/sse", "HTTP://h:1/m", true},  {"http://h:1/sse", "https://h:1/m", false},
      {"http://h:1/sse", "http://g:1/m", false}, {"http://h:1/sse", "http://h:2/m", false},
      {"http://h/sse", "http://h:80/m", false},  // no default port is filled in
      {"http://u@h/sse", "http://h/m", false},
  };
  for (const auto& c : origins) {
    EXPECT_EQ(same_origin_endpoint(c.sse, c.endpoint), c.same) << c.sse << " " << c.endpoint;
  }
}

// The published MCP "everything" server, installed by the test set-up from the lock file in
// tests/mcp_everything; skipped where that install did not happen.
class EverythingServer : public HttpProbe {
 protected:
  // A skip in SetUp() also keeps the test body from running, so the tests below can rely on
  // program_ being there.
  void SetUp() override {
    program_ = kEverything / "node_modules" / ".bin" / "mcp-server-everything";
    if (!fs::exists(program_)) {
      GTEST_SKIP() << "the npm package @modelcontextprotocol/server-everything is not installed ("
                   << program_ << " is missing; the build's npm step installs it)";
    }
  }

  // The server over `transport` on a port of its own choosing (port 0, read back from the file
  // the preload writes); the port once it accepts, else 0.
  int start_http(const std::string& transport) {
    const fs::path port_file = home_.path() / (transport + ".port");
    // NODE_OPTIONS makes Node load the preload script before the server's own code, so it is in
    // place when the server starts to listen.
    servers_.push_back(std::make_unique<ServerProcess>(
        program_, std::vector<std::string>{transport},
        std::vector<std::pair<std::string, std::string>>{
            {"PORT", "0"},
            {"TALLOWBY_LISTEN_PORT_FILE", port_file.string()},
            {"NODE_OPTIONS", "--require " + (kEverything / "loopback_only.cjs").string()}}));
    if (!eventually([&] { return fs::exists(port_file); })) {
      return 0;
    }
    const int port = std::stoi(read_fixture_file(port_file));
    // The port file can appear before the server takes connections, so a second wait tries the
    // port itself. Without it the probe could be refused by a server that is still starting.
    return eventually([&] { return loopback_accepts(port); }) ? port : 0;
  }

  fs::path program_;
};

TEST_F(EverythingServer, StdioConnects) {
  // No ServerProcess and no port here: for stdio the probe starts the command itself and talks to
  // it over its pipes.
  json::Value s = json::Value::object();
  s["type"] = "stdio";
  s["command"] = program_.string();
  s["args"] = json::Value::array({"stdio"});
  auto r = probe(s);
  // The message is evaluated only when the expectation fails, which is when r holds an error.
  EXPECT_TRUE(r) << r.error();
}

TEST_F(EverythingServer, StreamableHttpConnects) {
  const int port = start_http("streamableHttp");
  // start_http() gives 0 for both a missing port file and a port that does not accept, so a server
  // that fails to start stops the test before the probe.
  ASSERT_GT(port, 0);
  auto r = probe(spec("http", "http://127.0.0.1:" + std::to_string(port) + "/mcp"));
  EXPECT_TRUE(r) << r.error();
}

TEST_F(EverythingServer, SseConnects) {
  const int port = start_http("sse");
  ASSERT_GT(port, 0);
  auto r = probe(spec("sse", "http://127.0.0.1:" + std::to_string(port) + "/sse"));
  EXPECT_TRUE(r) << r.error();
}

}  // namespace
}  // namespace tallowby::services::mcp_connectivity
