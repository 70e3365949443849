// The managed tools as installed software, through the bridge of the real program (headless,
// temp home): the version report with latest versions from a loopback npm registry, an install
// by Debian's npm from that registry with its progress events and the per-tool lock, the
// Node.js gate of an update, and the uninstall preview with its confirmed plan.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <future>
#include <list>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "e2e/e2e_support.hpp"
#include "platform/spawn.hpp"
#include "proxy/proxy_fixture.hpp"

namespace tallowby::e2e {
namespace {

using proxy::testing::MockRequest;
using proxy::testing::tcp;
using tallowby::testing::ScopedEnv;

// Creates missing parent directories and replaces an existing file. The unnamed stream closes at
// the end of its statement, so the text is complete before the permissions change. An executable
// file gets rights for its owner alone.
void write(const fs::path& file, std::string_view text, bool executable = false) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  if (executable) {
    fs::permissions(file, fs::perms::owner_all);
  }
}

// Builds a whole response by hand. Content-Length is the size of the body in bytes; the reason
// text "X" is a filler, as clients go by the number.
std::string http_json(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A package published under a tool's name: a `bin` printing its version, and `engines.node`.
struct Published {
  std::string version;
  std::string node_range;
  std::string tarball;    // bytes of the .tgz npm packed
  std::string integrity;  // npm's sha512 of it
};

// Writes a tiny package and lets the real npm pack it, then takes the file name and checksum from
// npm's JSON output. It returns a value, so it cannot use ASSERT: a failure is recorded with
// EXPECT, and a Published without tarball and checksum comes back.
Published pack(const fs::path& work, const std::string& version, const std::string& node_range) {
  // One directory per version, so the sources of 1.0.0 and 1.1.0 do not overwrite each other.
  const fs::path dir = work / ("pkg-" + version);
  write(dir / "package.json", json::dump_compact({{"name", "@openai/codex"},
                                                  {"version", version},
                                                  {"bin", {{"codex", "bin/codex.js"}}},
                                                  {"engines", {{"node", node_range}}}}));
  write(dir / "bin/codex.js", "#!/usr/bin/env node\nconsole.log('codex-cli " + version + "');\n",
        true);
  auto out =
      platform::run_captured({.program = "npm",
                              .args = {"pack", "--json", "--pack-destination", work.string()},
                              .working_dir = dir,
                              .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(out && out->status == 0) << (out ? out->stderr_text : out.error().display());
  Published p{version, node_range, "", ""};
  if (!out) {
    return p;
  }
  auto info = json::parse(out->stdout_text);
  EXPECT_TRUE(info && info->is_array() && !info->empty()) << out->stdout_text;
  if (!info || !info->is_array() || info->empty()) {
    return p;
  }
  // npm checks a downloaded tarball against this value, so it has to belong to the very bytes read
  // on the next line.
  p.integrity = (*info)[0]["integrity"].get<std::string>();
  p.tarball = read_file(work / (*info)[0]["filename"].get<std::string>());
  return p;
}

// Runs the program against a registry served from the test process. The registry's answers come
// from published_ and latest_index_, so a test "releases" a version by moving the index, and can
// stall an install through hold_tarball_. The npm settings reach the program through the
// environment, which is why envs_ is filled before the start.
class ToolLifecycleBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = dir_.path() / "home";
    env_.runtime_dir = dir_.path() / "run";
    fs::create_directories(env_.app_dir());
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    // Order counts: latest_index_ is a position in this vector, 0 for 1.0.0 and 1 for 1.1.0. Both
    // are packed before the program starts, so the list no longer changes once the program can ask
    // the registry for it.
    published_.push_back(pack(dir_.path(), "1.0.0", ">=18"));
    published_.push_back(pack(dir_.path(), "1.1.0", ">=20"));
    std::string origin = registry_.url("/");
    // Cuts the final slash, since the endpoint file gets the bare origin while npm's own setting
    // below gets it with the slash.
    origin.pop_back();
    // The services this test does not play are sent to port 1 of the loopback address, which keeps
    // their lookups off the network.
    write(env_.app_dir() / "service-endpoints.json",
          json::dump_compact({{"npm_registry", origin},
                              {"github_api", "http://127.0.0.1:1"},
                              {"pypi_api", "http://127.0.0.1:1"},
                              {"antigravity_manifests", "http://127.0.0.1:1"}}));
    // npm of the lifecycle scripts: this registry, a prefix of its own, nothing of the user's.
    const std::string npm_home = (dir_.path() / "npm").string();
    envs_.emplace_back("npm_config_registry", origin + "/");
    envs_.emplace_back("npm_config_prefix", prefix().string());
    envs_.emplace_back("npm_config_cache", npm_home + "/cache");
    envs_.emplace_back("npm_config_userconfig", npm_home + "/npmrc");
    envs_.emplace_back("npm_config_audit", "false");
    envs_.emplace_back("npm_config_fund", "false");
    envs_.emplace_back("npm_config_update_notifier", "false");
    // Together with the two unset variables below, this keeps a proxy configured on the machine
    // from taking the requests meant for the loopback registry.
    envs_.emplace_back("NO_PROXY", "*");
    envs_.emplace_back("HTTPS_PROXY", std::nullopt);
    envs_.emplace_back("HTTP_PROXY", std::nullopt);
    // Has to come after the variables above, because a process gets its environment when it is
    // started.
    auto b = start_headless(main_, env_, dir_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << main_->stderr_text();
    bridge_ = *b;
  }
  fs::path prefix() const { return dir_.path() / "prefix"; }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  // The index is atomic because the test changes it while the registry's handler may be reading
  // it.
  const Published& latest() const { return published_[latest_index_.load()]; }

  // Picks the answer by the start of the request line. The patterns end with the blank that
  // follows the path, so a request matches only if its path ends there: "/@openai%2fcodex " does
  // not match "/@openai%2fcodex/1.0.0 ".
  std::string answer(const MockRequest& req) {
    const std::string line = req.head.substr(0, req.head.find("\r\n"));
    const std::string origin = registry_.url("/");
    // The short lookup of tags alone; "%2f" is the encoded slash inside the scoped package name.
    if (line.starts_with("GET /-/package/@openai%2fcodex/dist-tags ")) {
      return http_json(200, json::dump_compact({{"latest", latest().version}}));
    }
    for (const auto& p : published_) {
      if (line.starts_with("GET /@openai%2fcodex/" + p.version + " ")) {
        return http_json(200, json::dump_compact({{"name", "@openai/codex"},
                                                  {"version", p.version},
                                                  {"engines", {{"node", p.node_range}}}}));
      }
      if (line.starts_with("GET /tarballs/" + p.version + ".tgz ")) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(p.tarball.size()) + "\r\n\r\n" + p.tarball;
      }
    }
    // The full package document that npm reads to choose a version. The hex digits of an encoded
    // slash may come in either case, so both spellings are taken.
    if (line.starts_with("GET /@openai%2fcodex ") || line.starts_with("GET /@openai%2Fcodex ")) {
      json::Value versions = json::Value::object();
      for (const auto& p : published_) {
        // The tarball address leads back to this registry, where the "/tarballs/" branch above
        // serves the bytes that the checksum was made for.
        versions[p.version] = {
            {"name", "@openai/codex"},
            {"version", p.version},
            {"bin", {{"codex", "bin/codex.js"}}},
            {"engines", {{"node", p.node_range}}},
            {"dist",
             {{"tarball", origin + "tarballs/" + p.version + ".tgz"}, {"integrity", p.integrity}}}};
      }
      return http_json(200, json::dump_compact({{"name", "@openai/codex"},
                                                {"dist-tags", {{"latest", latest().version}}},
                                                {"versions", versions}}));
    }
    return http_json(404, R"({"error":"not found"})");
  }

  // The runtime, the flags and the list of packages stand before registry_, whose handler uses
  // them, and so are destroyed after it.
  runtime::Runtime rt_{1, 1};
  // Set by the test's thread and read by the registry's coroutine, hence atomic.
  std::atomic<bool> hold_tarball_{false};
  std::atomic<int> latest_index_{0};
  TempDir dir_;
  std::vector<Published> published_;
  proxy::testing::MockUpstream registry_{
      rt_, [this](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
        if (req.head.find("/tarballs/") != std::string::npos) {
          // Holds the install while the test tries a second action on the same tool.
          boost::asio::steady_timer timer(s.get_executor());
          // Looks at the flag every 10 ms. Waiting on a timer suspends only this coroutine, so the
          // registry can go on answering other requests while a tarball is held back.
          while (hold_tarball_.load()) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(boost::asio::use_awaitable);
          }
        }
        co_await proxy::testing::write_all(s, answer(req));
      }};
  // A list builds each entry in place and never moves it, so a variable's saved value stays with
  // one object until the fixture ends.
  std::list<ScopedEnv> envs_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

// Follows one tool through its whole life, each step building on the one before: not installed,
// installed as 1.0.0, refused an update, updated to 1.1.0, removed.
TEST_F(ToolLifecycleBridge, VersionsInstallGateAndUninstallOverTheBridge) {
  // Seventeen rows in table order, the latest version from the registry.
  const auto versions = call("get_tool_versions", json::Value::object());
  ASSERT_EQ(versions.status, 200) << versions.body;
  const auto rows = json::parse(versions.body).value();
  ASSERT_EQ(rows.size(), 17u);
  EXPECT_EQ(rows[0]["name"], "claude");
  EXPECT_EQ(rows[16]["name"], "qodercn");
  EXPECT_EQ(rows[1]["name"], "codex");
  // latest_index_ is still 0, so the registry names 1.0.0. Nothing is installed yet, which shows
  // as a null version and not as an error.
  EXPECT_EQ(rows[1]["latest_version"], "1.0.0");
  EXPECT_TRUE(rows[1]["version"].is_null());
  EXPECT_TRUE(rows[1]["error"].is_null());
  EXPECT_EQ(rows[1]["env_type"], "windows");

  // The install: "running" and "output" events; a second action on codex meanwhile is refused.
  EventStream events(bridge_);
  ASSERT_TRUE(events.wait_open(kWait));
  // Set before the request goes out; otherwise the tarball could be served and the install be over
  // before the second action is tried.
  hold_tarball_ = true;
  // The command answers only when the install is done, so it needs a thread of its own while this
  // one tests the lock.
  auto install = std::async(std::launch::async, [&] {
    return call("run_tool_lifecycle_action", {{"tools", {"codex"}}, {"action", "install"}});
  });
  // Once "running" has been reported the first action is under way, and the second call cannot
  // overtake it and win the lock.
  ASSERT_TRUE(events.wait_text(R"("stage":"running")", kWait));
  const auto second =
      call("run_tool_lifecycle_action", {{"tools", {"codex"}}, {"action", "install"}});
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, "\"TOOL_ACTION_IN_PROGRESS\"");
  // Must come before get(): the install waits for its tarball and get() waits for the install.
  hold_tarball_ = false;
  const auto installed = install.get();
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.body, "null");
  EXPECT_TRUE(events.wait_text(R"("stage":"output","line":"========== Codex ==========")", kWait));
  ASSERT_TRUE(fs::exists(prefix() / "bin/codex"));

  const auto probe = call("probe_tool_installations", {{"tools", {"codex"}}});
  ASSERT_EQ(probe.status, 200) << probe.body;
  const auto p = json::parse(probe.body).value()[0];
  ASSERT_EQ(p["installs"].size(), 1u) << probe.body;
  EXPECT_EQ(p["installs"][0]["version"], "1.0.0");
  // The command names the prefix of the copy that was found, so an update goes to that copy and
  // not to npm's default place.
  EXPECT_EQ(p["command"], "npm i -g --prefix '" + prefix().string() + "' @openai/codex@latest");
  EXPECT_TRUE(p["anchored"].get<bool>());

  // 1.1.0 needs Node.js 20; the copy's own `node` says 18.19.0: the update is refused first.
  latest_index_ = 1;
  // A fake `node` beside the installed tool. It answers only "--version" itself and hands every
  // other call, arguments unchanged, to the real one, so scripts that run through it keep working.
  write(prefix() / "bin/node",
        "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v18.19.0; exit 0; fi\nexec " +
            platform::find_program("node").value_or("/usr/bin/node").string() + " \"$@\"\n",
        true);
  const auto gated =
      call("run_tool_lifecycle_action", {{"tools", {"codex"}}, {"action", "update"}});
  EXPECT_EQ(gated.status, 400);
  // 1.1.0 asks for ">=20" and the copy's `node` reports 18.19.0, so the update is turned down. The
  // message gives the version without its leading "v".
  EXPECT_EQ(gated.body,
            "\"Codex 1.1.0 requires Node >=20, but this installation runs on Node 18.19.0. "
            "Upgrade Node first, then update Codex.\"");
  // The version report must show the same obstacle as the refused update, with the range and the
  // current version as separate fields.
  const auto blocked = json::parse(call("get_tool_versions", {{"tools", {"codex"}}}).body).value();
  EXPECT_EQ(blocked[0]["update_blocked_by_node"],
            json::Value({{"required", ">=20"}, {"current", "18.19.0"}}));
  // With the fake gone, the copy no longer has a `node` of its own next to it, which lifts the
  // refusal.
  fs::remove(prefix() / "bin/node");

  // With the machine's Node.js the update runs on the copy's own prefix.
  const auto updated =
      call("run_tool_lifecycle_action", {{"tools", {"codex"}}, {"action", "update"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  const auto after = json::parse(call("probe_tool_installations", {{"tools", {"codex"}}}).body);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0]["installs"][0]["version"], "1.1.0");

  // The preview, then the confirmed plan removes the copy.
  const auto preview = call("prepare_tool_uninstall", {{"tool", "codex"}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  const auto items = json::parse(preview.body).value();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]["plan"].is_object()) << preview.body;
  EXPECT_FALSE(items[0]["plan"]["native"].get<bool>());
  // The plan goes back exactly as the preview gave it; an uninstall without a plan is refused, as
  // the next test shows.
  const auto removed =
      call("run_tool_lifecycle_action",
           {{"tools", {"codex"}}, {"action", "uninstall"}, {"uninstallPlan", items[0]["plan"]}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  // Both traces have to go: the command in the prefix and the package directory it belongs to.
  EXPECT_FALSE(fs::exists(prefix() / "bin/codex"));
  EXPECT_FALSE(fs::exists(prefix() / "lib/node_modules/@openai/codex"));
}

// Sends requests that must fail on their arguments alone, then checks how the read-only commands
// treat an unknown tool.
TEST_F(ToolLifecycleBridge, RefusalsComeBeforeAnyWork) {
  struct Case {
    json::Value body;
    std::string error;
  };
  // In turn: an unknown tool, an action in the wrong case, an uninstall with no plan, and a plan
  // for "codex" alone sent with two tools selected.
  const Case cases[] = {
      {{{"tools", {"nope"}}, {"action", "uninstall"}}, "No supported tools selected"},
      {{{"tools", {"codex"}}, {"action", "Uninstall"}}, "Unsupported tool action: Uninstall"},
      {{{"tools", {"codex"}}, {"action", "uninstall"}},
       "Preview the uninstall plan before confirming."},
      {{{"tools", {"codex", "claude"}},
        {"action", "uninstall"},
        {"uninstallPlan",
         {{"tool", "codex"},
          {"path", "/x"},
          {"real_path", "/x"},
          {"command", "c"},
          {"native", false},
          {"wsl_distro", nullptr}}}},
       "The uninstall plan does not match the selected tool."},
  };
  for (const auto& c : cases) {
    const auto r = call("run_tool_lifecycle_action", c.body);
    EXPECT_EQ(r.status, 400) << c.error;
    // Errors come back as JSON strings, so the expected text is dumped the same way to get its
    // quotes and escapes.
    EXPECT_EQ(r.body, json::dump_compact(json::Value(c.error)));
  }
  EXPECT_EQ(call("prepare_tool_uninstall", {{"tool", "nope"}}).body,
            "\"Unsupported tool action target: nope\"");
  EXPECT_EQ(call("probe_tool_installations", {{"tools", {"nope"}}}).body,
            "\"No supported tools selected\"");
  // The version report differs from the probe here: an unknown name is dropped and the list is
  // empty, where the probe gives an error.
  EXPECT_EQ(call("get_tool_versions", {{"tools", {"nope"}}}).body, "[]");
  // Asked for codex before claude, the answer has claude first: the order is that of the tool
  // table, as in the version report, not that of the request. Tools with no copy still get an
  // entry with an empty list.
  const auto listing = call("list_tool_installations", {{"tools", {"codex", "claude"}}});
  ASSERT_EQ(listing.status, 200) << listing.body;
  EXPECT_EQ(listing.body, R"([{"tool":"claude","installs":[],"is_wsl":false},)"
                          R"({"tool":"codex","installs":[],"is_wsl":false}])");
}

}  // namespace
}  // namespace tallowby::e2e
