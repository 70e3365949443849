// MCP connectivity checks against the stdlib fixture server: the stdio probe's handshake and
// failures, the proxy entries a child sees, no process left after a time-out or a cancel, the
// shared limiter across batches, results in completion order and a batch ending on a failed send.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>

#include "core/json.hpp"
#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "test_source_dir.hpp"
#include "proxy/child_proxy_env.hpp"
#include "services/mcp_connectivity/checks.hpp"
#include "services/mcp_connectivity/probe.hpp"

namespace tallowby::services::mcp_connectivity {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// Tests that go through stdio_spec run this script as a real child process, so python3 must be
// found on the PATH. The batch tests built on HeldProbes replace the probe and start no process.
const fs::path kFixture = fs::path(tallowby::testing::source_dir()) / "tests" / "services" /
                           "mcp_connectivity" / "fixtures" / "mini_mcp.py";

// The mode picks how the fixture behaves, such as answer, exit, error, silent or env. A path in
// out is passed on only when given; the tests that pass one read process ids or the child's
// environment back from it.
json::Value stdio_spec(const std::string& mode, const std::string& out = {}) {
  json::Value spec = json::Value::object();
  spec["type"] = "stdio";
  spec["command"] = "python3";
  json::Value args = json::Value::array({kFixture.string(), "--stdio", mode});
  if (!out.empty()) {
    args.push_back("--out");
    args.push_back(out);
  }
  spec["args"] = args;
  return spec;
}

// The deadline is fixed before the child is started, so the limit has to cover the start of the
// Python interpreter as well as the handshake.
ProbeResult probe(const json::Value& spec, std::chrono::milliseconds limit,
                  ProbeEnvironment env = {}) {
  std::atomic<bool> mark{false};
  return probe_mcp_server(spec, mark, env,
                          ProbeControl{.deadline = std::chrono::steady_clock::now() + limit});
}

// A missing file reads as an empty string, which gone and pids_in rely on. Streaming also suits
// /proc, whose files report a size of zero.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gone: no such process, or a zombie left for whoever adopted it.
bool gone(int pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled.
  if (::kill(pid, 0) != 0) {
    return true;
  }
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the search runs from the end. In "123 (python3) Z 1" the state letter is two characters after
  // the last parenthesis. If the process vanishes before its stat file is read, the text is empty
  // and the answer is false; a caller that polls gets true from kill on the next round.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The first number is the server, the second the process it started. A missing file leaves both at
// 0, and gone(0) stays false: kill(0, 0) addresses the test's own process group and /proc/0 does
// not exist.
std::pair<int, int> pids_in(const fs::path& p) {
  std::istringstream in(read_file(p));
  int a = 0, b = 0;
  in >> a >> b;
  return {a, b};
}

TEST(McpProbe, HandshakeMessagesCarryTheProtocolAndClientIdentity) {
  auto init = json::parse(initialize_request_line());
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["jsonrpc"], "2.0");
  EXPECT_EQ((*init)["method"], "initialize");
  EXPECT_EQ((*init)["params"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ((*init)["params"]["clientInfo"]["name"], "tallowby-connectivity");
  EXPECT_EQ((*init)["params"]["clientInfo"]["version"], "4.0.50");
  auto note = json::parse(initialized_notification_line());
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["method"], "notifications/initialized");
  // A JSON-RPC notification has no id, which is what tells the server not to reply. With an id it
  // would be a request.
  EXPECT_EQ(json::find_member(*note, "id"), nullptr);
}

// An explicit type is returned as written, letter case included, so "STDIO" stays "STDIO" and
// StdioOutcomes then sees it refused as unsupported. Without a type a command wins over a url.
TEST(McpProbe, TransportFollowsTypeThenUrlAndCommand) {
  struct Case {
    const char* spec;
    const char* transport;
  } cases[] = {
      {R"({"url":"http://x"})", "http"},
      {R"({"url":"http://x","command":"a"})", "stdio"},
      {R"({"command":"a"})", "stdio"},
      {R"({"type":"sse","url":"http://x"})", "sse"},
      {R"({"type":"STDIO","command":"a"})", "STDIO"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_transport(*json::parse(c.spec)), c.transport) << c.spec;
  }
}

// A command of blanks only counts as missing. The rows with an empty error text check only that
// the probe fails, whatever the message is.
TEST(McpProbe, StdioOutcomes) {
  struct Case {
    json::Value spec;
    bool ok;
    std::string error;  // empty: any
  } cases[] = {
      {stdio_spec("answer"), true, ""},
      {stdio_spec("exit"), false, "MCP stdout closed"},
      {stdio_spec("error"), false, "MCP initialize refused"},
      {*json::parse(R"({"type":"stdio","command":"  "})"), false, "Missing MCP command"},
      {*json::parse(R"({"type":"STDIO","command":"python3"})"), false, "Unsupported MCP transport"},
      {*json::parse(R"({"type":"ws","url":"http://x"})"), false, "Unsupported MCP transport"},
      {*json::parse(R"({"type":"http"})"), false, "Missing MCP URL"},
      {*json::parse(R"({"command":"no-such-program-tallowby-test"})"), false, ""},
      {*json::parse(R"({"command":"python3","args":"x"})"), false, ""},
  };
  for (const auto& c : cases) {
    // The bound of 15 seconds below is shorter than the 20 second limit, so a probe that fails
    // only because its deadline passed cannot meet it.
    const auto started = std::chrono::steady_clock::now();
    auto r = probe(c.spec, std::chrono::seconds(20));
    EXPECT_EQ(r.has_value(), c.ok) << json::dump_compact(c.spec);
    // The error is read only from a probe that did fail; a wrong success is already reported by
    // the check above.
    if (!c.ok && !c.error.empty() && !r) {
      EXPECT_EQ(r.error(), c.error) << json::dump_compact(c.spec);
    }
    // An exiting server fails at once, not at the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }
}

TEST(McpProbe, SilentServerTimesOutAndLeavesNoProcessBehind) {
  testing::TempDir home;
  const fs::path out = home.path() / "pids";
  // The limit must be long enough for the script to start and write its process ids, yet the
  // silent server never completes the handshake, so the probe ends by time-out.
  auto r = probe(stdio_spec("silent", out.string()), std::chrono::milliseconds(1500));
  ASSERT_FALSE(r);
  ASSERT_TRUE(fs::exists(out)) << "the server never started";
  auto [server, grandchild] = pids_in(out);
  // Ids of 0 would mean that the file was not filled in, and the wait below could then never
  // succeed.
  ASSERT_GT(server, 0);
  ASSERT_GT(grandchild, 0);
  // The grandchild is checked too: ending only the direct child would leave it running. Polling is
  // needed because processes may take a moment to disappear after the probe returns.
  EXPECT_TRUE(eventually([&] { return gone(server) && gone(grandchild); }));
}

TEST(McpProbe, ResolvesBareNamesOnTheServersPathInAnyCase) {
  testing::TempDir home;
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  const fs::path tool = bin / "my-mcp";
  std::ofstream(tool) << "#!/bin/sh\n";
  // The lookup wants an executable file; the script's content does not matter, as it is never run
  // here.
  fs::permissions(tool, fs::perms::owner_all);
  EXPECT_EQ(resolve_stdio_command("my-mcp", {{"Path", bin.string()}}), tool);
  EXPECT_EQ(resolve_stdio_command("my-mcp", {{"PATH", "/nonexistent"}}), std::nullopt);
  // A command with a slash skips the PATH search and is made absolute against the working
  // directory, even though no such file exists.
  EXPECT_EQ(resolve_stdio_command("./rel/x", {}), fs::absolute("./rel/x"));
}

// The first case also shows the URL being trimmed. In the second, one proxy name in the server's
// own env, in any letter case, holds back all the added entries, NO_PROXY included. A socks5 URL
// adds nothing for a stdio child.
TEST(McpProbe, ChildSeesTheProxyEntriesUnlessItsEnvNamesAProxy) {
  testing::TempDir home;
  struct Case {
    std::string proxy;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> expected;  // "" value: must be absent
  } cases[] = {
      {"http://127.0.0.1:9 ",
       {},
       {{"HTTP_PROXY", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"},
        {"http_proxy", "http://127.0.0.1:9"}, {"https_proxy", "http://127.0.0.1:9"},
        {"NO_PROXY", "localhost,127.0.0.1,::1"}, {"no_proxy", "localhost,127.0.0.1,::1"}}},
      {"http://127.0.0.1:9",
       {{"Https_Proxy", "http://mine:1"}},
       {{"Https_Proxy", "http://mine:1"}, {"HTTP_PROXY", ""}, {"https_proxy", ""}, {"NO_PROXY", ""}}},
      {"socks5://127.0.0.1:9", {}, {{"HTTP_PROXY", ""}, {"https_proxy", ""}, {"NO_PROXY", ""}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case writes to its own file, so a child that wrote nothing cannot pass on the output of
    // the case before.
    const fs::path out = home.path() / ("env" + std::to_string(n++));
    json::Value spec = stdio_spec("env", out.string());
    json::Value env = json::Value::object();
    for (const auto& [k, v] : c.env) {
      env[k] = v;
    }
    spec["env"] = env;
    // The test's own environment must not hide the entries.
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    ASSERT_TRUE(probe(spec, std::chrono::seconds(20),
                      ProbeEnvironment{.global_proxy_url = c.proxy, .own_no_proxy = false}))
        << c.proxy;
    auto seen = json::parse(read_file(out));
    ASSERT_TRUE(seen) << c.proxy;
    for (const auto& [k, v] : c.expected) {
      // Names are compared exactly here: Https_Proxy and https_proxy are different entries to the
      // child, and the second case expects the first and forbids the other.
      const json::Value* got = json::find_member(*seen, k);
      if (v.empty()) {
        EXPECT_EQ(got, nullptr) << c.proxy << " " << k;
      } else {
        ASSERT_NE(got, nullptr) << c.proxy << " " << k;
        EXPECT_EQ(*got, v) << c.proxy << " " << k;
      }
    }
  }
}

TEST(ProxyEnvForChild, SchemesAndNoProxyRules) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // The comparison is on a vector, so the order of the entries counts as well as their content.
  // The input is a socks5h URL, and the expected entries carry the scheme socks5.
  const Entries four_socks = {{"HTTPS_PROXY", "socks5://h:1"}, {"https_proxy", "socks5://h:1"},
                              {"HTTP_PROXY", "socks5://h:1"}, {"http_proxy", "socks5://h:1"}};
  struct Case {
    std::string url;
    bool socks;
    std::map<std::string, std::string> env;
    bool own_no_proxy;
    // Six entries are the four proxy names plus NO_PROXY and no_proxy. That pair is dropped,
    // leaving four, when own_no_proxy is true or the env holds the name in any letter case, like
    // no_Proxy. Socks URLs count only with the socks flag set, and an ftp or unparsable URL gives
    // none even then.
    std::size_t count;
  } cases[] = {
      {"http://h:1", false, {}, false, 6},
      {"https://h:1", false, {}, true, 4},
      {"http://h:1", false, {{"no_Proxy", "x"}}, false, 4},
      {"socks5://h:1", false, {}, false, 0},
      {"socks5://h:1", true, {}, true, 4},
      {"ftp://h:1", true, {}, false, 0},
      {"not a url", true, {}, false, 0},
      {"  ", false, {}, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::proxy_env_for_child(c.url, c.socks, c.env, c.own_no_proxy).size(), c.count)
        << c.url;
  }
  EXPECT_EQ(proxy::proxy_env_for_child("socks5h://h:1", true, {}, true), four_socks);
}

models::McpServer server(const std::string& id, json::Value spec) {
  models::McpServer s;
  s.id = id;
  s.name = id;
  s.server = std::move(spec);
  return s;
}

struct Collected {
  std::mutex mutex;
  std::vector<json::Value> results;
  // The returned function keeps a pointer to this object, which must therefore outlive every send.
  // The value is stored before the answer is given, so a refused send still counts as one result.
  SendResult sink(bool accept = true) {
    return [this, accept](const json::Value& v) {
      std::lock_guard lock(mutex);
      results.push_back(v);
      return accept;
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return results.size();
  }
};

TEST(ConnectivityBatch, OneResultPerServerWithItsStatusAndTheEntryGoesAway) {
  ConnectivityChecks checks(ConnectivitySettings{.probe_limit = std::chrono::seconds(20)});
  Collected got;
  const std::string id = checks.start_connectivity_batch(
      {server("a", stdio_spec("answer")), server("b", stdio_spec("exit")),
       server("c", stdio_spec("answer")), server("d", *json::parse(R"({"type":"nope"})"))},
      got.sink());
  EXPECT_EQ(id.size(), 36u);
  // Having all four results is not enough: the batch's own entry goes away separately, so both are
  // awaited before the results are read without the lock.
  ASSERT_TRUE(eventually([&] { return got.size() == 4 && checks.running_batches() == 0; }));
  std::map<std::string, std::string> status;
  for (const auto& r : got.results) {
    EXPECT_EQ(json::dump_compact(r).rfind("{\"serverId\":", 0), 0u);
    status[r["serverId"]] = r["status"];
  }
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"a", "connected"}, {"b", "failed"}, {"c", "connected"}, {"d", "failed"}}));
}

TEST(ConnectivityBatch, EmptyBatchSendsNothingAndEnds) {
  ConnectivityChecks checks;
  Collected got;
  const std::string id = checks.start_connectivity_batch({}, got.sink());
  EXPECT_EQ(id.size(), 36u);
  // The end of the batch is awaited before counting, otherwise a late send would go unnoticed.
  EXPECT_TRUE(eventually([&] { return checks.running_batches() == 0; }));
  EXPECT_EQ(got.size(), 0u);
}

TEST(ConnectivityBatch, TwoBatchesOfSilentServersShareThreeProbes) {
  testing::TempDir home;
  ConnectivityChecks checks(ConnectivitySettings{.probe_limit = std::chrono::milliseconds(600)});
  Collected first, second;
  auto batch = [&](const std::string& tag) {
    std::vector<models::McpServer> servers;
    for (int i = 0; i < 3; ++i) {
      const std::string id = tag + std::to_string(i);
      servers.push_back(server(id, stdio_spec("silent", (home.path() / id).string())));
    }
    return servers;
  };
  checks.start_connectivity_batch(batch("x"), first.sink());
  checks.start_connectivity_batch(batch("y"), second.sink());
  ASSERT_TRUE(eventually([&] { return first.size() == 3 && second.size() == 3; }));
  // The six servers would reach a peak of six if each batch had its own limit of three. The lower
  // bound keeps the check from passing on a counter that never moved.
  EXPECT_LE(checks.peak_probes(), 3);
  EXPECT_GE(checks.peak_probes(), 1);
  for (auto* c : {&first, &second}) {
    for (const auto& r : c->results) {
      EXPECT_EQ(r["status"], "failed");
    }
  }
}

TEST(ConnectivityBatch, CancelStopsRunningServersAndSendsNothingMore) {
  testing::TempDir home;
  // The limit is far longer than the test should take, so the servers end because of the cancel
  // and not by time-out.
  ConnectivityChecks checks(ConnectivitySettings{.probe_limit = std::chrono::seconds(60)});
  Collected got;
  std::vector<models::McpServer> servers;
  for (int i = 0; i < 4; ++i) {
    servers.push_back(server("s" + std::to_string(i),
                             stdio_spec("silent", (home.path() / std::to_string(i)).string())));
  }
  const std::string id = checks.start_connectivity_batch(servers, got.sink());
  ASSERT_TRUE(eventually([&] {
    return fs::exists(home.path() / "0") && fs::exists(home.path() / "1") &&
           fs::exists(home.path() / "2");
  }));
  checks.cancel_connectivity_batch(id);
  // This is checked without polling: the batch's entry must be gone by the time the cancel
  // returns, while the processes below may need longer.
  EXPECT_EQ(checks.running_batches(), 0u);
  checks.cancel_connectivity_batch(id);  // a second cancel does nothing
  for (int i = 0; i < 3; ++i) {
    auto [pid, grandchild] = pids_in(home.path() / std::to_string(i));
    EXPECT_TRUE(eventually([&] { return gone(pid) && gone(grandchild); })) << i;
  }
  // Looked at only after the first three processes are gone, when a batch that wrongly went on
  // would have had room to start the fourth.
  EXPECT_FALSE(fs::exists(home.path() / "3")) << "the fourth server started after the cancel";
  EXPECT_EQ(got.size(), 0u);
}

TEST(ConnectivityBatch, FailedSendEndsTheBatch) {
  ConnectivityChecks checks(ConnectivitySettings{.probe_limit = std::chrono::seconds(20)});
  Collected got;
  std::vector<models::McpServer> servers;
  for (int i = 0; i < 5; ++i) {
    servers.push_back(server("e" + std::to_string(i), stdio_spec("exit")));
  }
  checks.start_connectivity_batch(servers, got.sink(false));
  ASSERT_TRUE(eventually([&] { return checks.running_batches() == 0; }));
  // Several servers may exit at nearly the same time, yet the first refused send must be the last
  // one made. It is counted because the sink stores before refusing.
  EXPECT_EQ(got.size(), 1u);
}

// Stand-in probes that run until the test releases them (or the batch stops them), counting
// how many are in progress at once.
struct HeldProbes {
  std::mutex mutex;
  std::set<std::string> released;
  std::vector<std::string> started;
  int in_flight = 0;
  int peak = 0;
  // Counts probes that were stopped as well as those released, so a test can wait until none is
  // still running.
  int ended = 0;

  ConnectivitySettings settings() {
    return ConnectivitySettings{
        .probe = [this](const models::McpServer& server, std::atomic<bool>&,
                        const ProbeEnvironment&, const ProbeControl& control) -> ProbeResult {
          {
            // This lock has its own block because the loop below takes the same mutex again, and
            // std::mutex cannot be locked twice by one thread.
            std::lock_guard lock(mutex);
            started.push_back(server.id);
            peak = std::max(peak, ++in_flight);
          }
          bool go = false;
          while (!go && !control.stopped()) {
            // The sleep comes before the lock, so waiting probes leave the mutex free for release,
            // read and each other.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard lock(mutex);
            go = released.contains(server.id);
          }
          std::lock_guard lock(mutex);
          --in_flight;
          ++ended;
          return {};
        }};
  }
  // The id stays in the set, so a release that comes before its probe has started still takes
  // effect.
  void release(const std::string& id) {
    std::lock_guard lock(mutex);
    released.insert(id);
  }
  // The result is returned by value and so copied while the lock is held. The callback must not
  // call read or release, which would lock the same mutex again.
  template <class F>
  auto read(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
};

std::vector<models::McpServer> held_servers(int n) {
  std::vector<models::McpServer> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(server("s" + std::to_string(i), json::Value::object()));
  }
  return out;
}

TEST(ConnectivityBatch, SevenProbesThreeAtATimeReportedInCompletionOrder) {
  // Declared before the checks and so destroyed after them, because the probe function keeps a
  // pointer to it.
  HeldProbes probes;
  ConnectivityChecks checks(probes.settings());
  Collected got;
  checks.start_connectivity_batch(held_servers(7), got.sink());
  ASSERT_TRUE(eventually([&] { return probes.read([&] { return probes.in_flight == 3; }); }));
  // The first three of the list are the ones under way (each probe runs on its own thread, so
  // they may begin in any order).
  auto first = probes.read([&] { return probes.started; });
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"s0", "s1", "s2"}));
  // Each finished probe makes room for the next in the list: s2 ending lets s3 start, s0 lets s4,
  // s3 lets s5 and s1 lets s6. s4 is released last, although s5 and s6 started after it, so list
  // order or start order would not match.
  const std::vector<std::string> order = {"s2", "s0", "s3", "s1", "s5", "s6", "s4"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_TRUE(eventually([&] {
      return probes.read([&] {
        return std::find(probes.started.begin(), probes.started.end(), order[i]) !=
               probes.started.end();
      });
    })) << order[i];
    probes.release(order[i]);
    // Waiting for each result before the next release leaves one possible completion order.
    ASSERT_TRUE(eventually([&] { return got.size() == i + 1; })) << order[i];
  }
  EXPECT_TRUE(eventually([&] { return checks.running_batches() == 0; }));
  EXPECT_EQ(probes.read([&] { return probes.peak; }), 3);
  std::vector<std::string> reported;
  for (const auto& r : got.results) {
    reported.push_back(r["serverId"]);
  }
  EXPECT_EQ(reported, order);
}

TEST(ConnectivityBatch, ACancelWhileTwoRunSendsNothingMore) {
  HeldProbes probes;
  ConnectivityChecks checks(probes.settings());
  Collected got;
  const std::string id = checks.start_connectivity_batch(held_servers(3), got.sink());
  ASSERT_TRUE(eventually([&] { return probes.read([&] { return probes.in_flight == 3; }); }));
  probes.release("s1");
  ASSERT_TRUE(eventually([&] { return got.size() == 1u; }));
  checks.cancel_connectivity_batch(id);
  probes.release("s0");
  probes.release("s2");
  // The results are counted only after s0 and s2 have ended too; before that, a count of one would
  // say nothing about whether theirs are held back.
  ASSERT_TRUE(eventually([&] { return probes.read([&] { return probes.ended == 3; }); }));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(checks.running_batches(), 0u);
  checks.cancel_connectivity_batch("not-a-batch");  // an unknown id does nothing
}

TEST(ConnectivityBatch, AClosedChannelStopsTheBatchAtTheFirstResult) {
  HeldProbes probes;
  ConnectivityChecks checks(probes.settings());
  Collected got;
  checks.start_connectivity_batch(held_servers(5), got.sink(false));
  ASSERT_TRUE(eventually([&] { return probes.read([&] { return probes.in_flight == 3; }); }));
  probes.release("s0");
  ASSERT_TRUE(eventually([&] { return checks.running_batches() == 0; }));
  // s3 and s4 are released although they should never start: if one did, it would end instead of
  // blocking the wait below, and the count of started probes would show it.
  for (const char* id : {"s1", "s2", "s3", "s4"}) {
    probes.release(id);
  }
  ASSERT_TRUE(eventually([&] { return probes.read([&] { return probes.in_flight == 0; }); }));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(probes.read([&] { return probes.started.size(); }), 3u) << "nothing starts after it";
}

}  // namespace
}  // namespace tallowby::services::mcp_connectivity
