// The MCP server list driven over the real program's bridge, in a home where Claude Code,
// Codex, Gemini CLI and Grok Build are set up: the start-up import of Claude Code's server, an
// upsert into the four files (their comments and other settings kept), a toggle that takes the
// server out of one file only, resyncs, and a delete that takes it out of the other files. Then
// with Pi, Copilot CLI and Qoder CLI set up too: an upsert into their files, Copilot's options
// kept aside while it is off, Pi's name rule, and an import that reports Pi's skipped entries.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"
#include "loopback_ports.hpp"
#include "test_source_dir.hpp"

namespace tallowby::e2e {
namespace {

// Drives the program as its interface would: the fixture seeds a throwaway home, starts the
// program headless, and the tests send named commands with JSON arguments over its HTTP bridge.
// What came of a command is then checked in the reply, in the tools' own files read back from
// disk, or, for connectivity checks, on the event stream. Reply bodies are compared as JSON text,
// so an empty result reads "null" and an error message carries its quotes. Steps within a test
// build on one another: a toggle or delete acts on what the earlier upsert stored, so they cannot
// be reordered.
constexpr std::string_view kCodexConfig =
    "# my Codex settings\n"
    "model = \"gpt-5\"\n"
    "\n"
    "[projects.\"/home/u/app\"]\n"
    "trust_level = \"trusted\" # keep me\n";
// Like the Codex text, this is compared with starts_with after the edits, so the program has to
// leave these bytes as they are and put its own tables after them.
constexpr std::string_view kGrokConfig =
    "# Grok Build\n"
    "[models]\n"
    "default = \"grok-4\"\n";

// GoogleTest builds a new fixture object for each test, so no test sees the servers, files or
// process of another.
class McpBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.home / ".claude");
    fs::create_directories(env_.runtime_dir);
    // The replace option sets the mode to exactly 0700, whatever the umask left on the new
    // directory.
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    // The tools' files have to be in place before the program starts, because the start-up import
    // reads this one. numStartups stands for a setting that is not about MCP and must survive the
    // program's later writes.
    write_file(env_.home / ".claude.json",
               R"({"numStartups": 3, "mcpServers": {"fs": {"type": "stdio", "command": "npx", )"
               R"("args": ["-y", "@mcp/fs"]}}})");
    write_file(env_.home / ".codex" / "config.toml", kCodexConfig);
    write_file(env_.home / ".gemini" / "settings.json", R"({"theme": "Dracula"})");
    write_file(env_.home / ".grok" / "config.toml", kGrokConfig);
    auto b = start_headless(main_, env_, home_.path(), "main", kWait);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use bridge_
    // without checking it again.
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  // Reads the log afresh on each call, which lets a polling caller see lines written since its
  // last look.
  std::string log_text() const { return read_file(env_.app_dir() / "logs" / "tallowby.log"); }

  // Members are destroyed in reverse order, so the program object goes before the directory that
  // the program works in.
  TempDir home_;
  ProgramEnv env_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(McpBridge, ImportUpsertToggleAndRefusal) {
  // The bridge can answer before the start-up import is done. Without this wait the listing below
  // could come back without "fs".
  ASSERT_TRUE(eventually(
      [&] {
        return log_text().find("✓ Imported 1 MCP server(s) from Claude") != std::string::npos;
      },
      kWait))
      << log_text();
  const HttpReply listed = call("get_mcp_servers", json::Value::object());
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json::Value servers = *json::parse(listed.body);
  ASSERT_TRUE(servers.contains("fs")) << listed.body;
  // An imported server is switched on for the tool it was found in and stays off for the others.
  EXPECT_EQ(servers["fs"]["apps"]["claude"], true);
  EXPECT_EQ(servers["fs"]["apps"]["codex"], false);
  EXPECT_EQ(servers["fs"]["server"]["command"], "npx");

  // Nothing new in any tool: the guarded tools' files do not exist here.
  const HttpReply imported = call("import_mcp_from_apps", json::Value::object());
  EXPECT_EQ(imported.status, 200) << imported.body;
  // The reply is the number of servers newly taken in. "fs" is already in the list, so finding it
  // again in Claude Code's file counts as 0.
  EXPECT_EQ(imported.body, "0");

  // The outer object is the list entry and the inner "server" is what a tool needs to launch it;
  // "apps" chooses the files that receive it.
  const json::Value docs = {
      {"id", "docs"},
      {"name", "Docs"},
      {"server",
       {{"type", "stdio"},
        {"command", "npx"},
        {"args", {"-y", "docs-mcp"}},
        {"env", {{"TOKEN", "t"}}}}},
      {"apps", {{"claude", true}, {"codex", true}, {"gemini", true}, {"grokbuild", true}}}};
  const HttpReply upserted = call("upsert_mcp_server", {{"server", docs}});
  ASSERT_EQ(upserted.status, 200) << upserted.body;
  EXPECT_EQ(upserted.body, "null");

  const json::Value claude = *json::parse(read_file(env_.home / ".claude.json"));
  EXPECT_EQ(claude["numStartups"], 3);
  EXPECT_EQ(claude["mcpServers"]["docs"]["command"], "npx");
  // The upsert adds its entry beside the ones already in the file and does not replace the whole
  // mcpServers object.
  EXPECT_TRUE(claude["mcpServers"].contains("fs"));
  const std::string codex = read_file(env_.home / ".codex" / "config.toml");
  // The whole original text, trailing "# keep me" included, must still open the file. Parsing the
  // file and writing it out anew could keep the values and yet fail here.
  EXPECT_TRUE(codex.starts_with(kCodexConfig)) << codex;
  EXPECT_NE(codex.find("[mcp_servers.docs]"), std::string::npos) << codex;
  EXPECT_NE(codex.find("TOKEN = \"t\""), std::string::npos) << codex;
  const json::Value gemini = *json::parse(read_file(env_.home / ".gemini" / "settings.json"));
  EXPECT_EQ(gemini["theme"], "Dracula");
  EXPECT_EQ(gemini["mcpServers"]["docs"]["command"], "npx");
  // The upserted server has no timeout; the program adds this one when it writes Gemini's file.
  EXPECT_EQ(gemini["mcpServers"]["docs"]["timeout"], 60000);
  const std::string grok = read_file(env_.home / ".grok" / "config.toml");
  EXPECT_TRUE(grok.starts_with(kGrokConfig)) << grok;
  EXPECT_NE(grok.find("[mcp_servers.docs]"), std::string::npos) << grok;

  const HttpReply toggled =
      call("toggle_mcp_app", {{"serverId", "docs"}, {"app", "codex"}, {"enabled", false}});
  ASSERT_EQ(toggled.status, 200) << toggled.body;
  // Searching for the bare id, not the table header, also catches a leftover sub-table or the
  // "docs-mcp" argument. The seeded text holds no "docs" of its own.
  EXPECT_EQ(read_file(env_.home / ".codex" / "config.toml").find("docs"), std::string::npos);
  EXPECT_TRUE(read_file(env_.home / ".codex" / "config.toml").starts_with(kCodexConfig));
  EXPECT_NE(read_file(env_.home / ".grok" / "config.toml").find("[mcp_servers.docs]"),
            std::string::npos);
  EXPECT_TRUE(json::parse(read_file(env_.home / ".gemini" / "settings.json"))
                  ->at("mcpServers")
                  .contains("docs"));
  const json::Value after = *json::parse(call("get_mcp_servers", json::Value::object()).body);
  // Switching a tool off changes its flag in the list; the entry itself stays, and so can be
  // switched on again.
  EXPECT_EQ(after["docs"]["apps"]["codex"], false);
  EXPECT_EQ(after["docs"]["apps"]["gemini"], true);

  // A tool whose MCP servers the program does not manage fails the request with status 400 and a
  // message, not with an entry in the result array.
  const HttpReply refused = call("resync_mcp_to_apps", {{"apps", {"openclaw"}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "\"openclaw 不支持由 Tallowby 管理 MCP\"");
  // Naming a tool twice gives one result: two "claude" go in and a single object comes out.
  const HttpReply resynced = call("resync_mcp_to_apps", {{"apps", {"claude", "claude"}}});
  EXPECT_EQ(resynced.body, R"([{"app":"claude","ok":true,"error":null}])");

  // Deleting an id that is no longer there is not an error: the first call answers true, the
  // second false.
  EXPECT_EQ(call("delete_mcp_server", {{"id", "docs"}}).body, "true");
  EXPECT_EQ(call("delete_mcp_server", {{"id", "docs"}}).body, "false");
  // The lookup with at() relies on mcpServers still being in the file, where "fs" remains after
  // "docs" is gone.
  EXPECT_FALSE(
      json::parse(read_file(env_.home / ".claude.json"))->at("mcpServers").contains("docs"));
  EXPECT_EQ(read_file(env_.home / ".grok" / "config.toml").find("docs"), std::string::npos);
  EXPECT_TRUE(read_file(env_.home / ".grok" / "config.toml").starts_with(kGrokConfig));
  EXPECT_EQ(call("get_unreadable_mcp_servers", json::Value::object()).body, "[]");
}

TEST_F(McpBridge, GuardedToolsFilesOverTheBridge) {
  const fs::path pi = env_.home / ".pi" / "agent" / "mcp.json";
  const fs::path copilot = env_.home / ".copilot" / "mcp-config.json";
  const fs::path side = env_.app_dir() / "copilot-mcp-options.json";
  const fs::path qoder = env_.home / ".qoder" / "settings.json";
  // These directories appear after the program has started, so the upsert has to notice the tools
  // when the command runs. Pi and Copilot CLI get a bare directory, and the upsert creates the
  // file in it.
  fs::create_directories(pi.parent_path());
  fs::create_directories(copilot.parent_path());
  write_file(qoder, "{\n  // Qoder settings\n  \"model\": {\"name\": \"auto\"}\n}\n");

  const json::Value tool = {
      {"id", "my-tool"},
      {"name", "My tool"},
      {"server", {{"type", "stdio"}, {"command", "uvx"}, {"args", {"my-tool"}}}},
      {"apps", {{"pi", true}, {"copilot", true}, {"qoder", true}}}};
  const HttpReply upserted = call("upsert_mcp_server", {{"server", tool}});
  ASSERT_EQ(upserted.status, 200) << upserted.body;
  EXPECT_EQ(json::parse(read_file(pi))->at("mcpServers")["my-tool"]["enabled"], true);
  // The list's "stdio" is written as "local" in Copilot's file, so a server's type differs between
  // the list and that file.
  EXPECT_EQ(json::parse(read_file(copilot))->at("mcpServers")["my-tool"]["type"], "local");
  // Checked as text, since the comment line makes this file more than plain JSON and parsing would
  // not show whether the comment survived.
  const std::string qoder_text = read_file(qoder);
  EXPECT_NE(qoder_text.find("// Qoder settings"), std::string::npos) << qoder_text;
  EXPECT_NE(qoder_text.find("\"my-tool\""), std::string::npos) << qoder_text;

  // The user narrows Copilot's tools and sets a timeout; off and on again keeps both.
  json::Value config = *json::parse(read_file(copilot));
  config["mcpServers"]["my-tool"]["tools"] = {"search"};
  config["mcpServers"]["my-tool"]["timeout"] = 9;
  write_file(copilot, json::dump_pretty(config));
  ASSERT_EQ(
      call("toggle_mcp_app", {{"serverId", "my-tool"}, {"app", "copilot"}, {"enabled", false}})
          .status,
      200);
  EXPECT_FALSE(json::parse(read_file(copilot))->at("mcpServers").contains("my-tool"));
  // Keyed by server id, the side file holds just the user's two options, not the command or type,
  // which the list already has. The exact text also pins their order, tools before timeout.
  EXPECT_EQ(json::dump_compact(*json::parse(read_file(side))),
            R"({"my-tool":{"tools":["search"],"timeout":9}})");
  ASSERT_EQ(call("toggle_mcp_app", {{"serverId", "my-tool"}, {"app", "copilot"}, {"enabled", true}})
                .status,
            200);
  const json::Value back = json::parse(read_file(copilot))->at("mcpServers")["my-tool"];
  EXPECT_EQ(back["tools"], json::Value({"search"}));
  EXPECT_EQ(back["timeout"], 9);
  // Once the options are back in Copilot's file their copy is dropped, leaving an empty object, so
  // a stale copy cannot return later.
  EXPECT_EQ(*json::parse(read_file(side)), json::Value::object());

  // "my_tool" differs from the stored "my-tool" in one character, - against _, and the copy still
  // has Pi switched on, so the two would clash in Pi's file.
  json::Value twin = tool;
  twin["id"] = "my_tool";
  const HttpReply refused = call("upsert_mcp_server", {{"server", twin}});
  EXPECT_NE(refused.status, 200);
  EXPECT_NE(refused.body.find("Pi 把只差 - 和 _ 的服务器名视为同一个"), std::string::npos)
      << refused.body;

  // Replaces Pi's file with two names that clash under the same rule, while Copilot's file gets
  // one good entry, so a single import meets both a failure and a success.
  write_file(pi, R"({"mcpServers": {"a-b": {"command": "x"}, "a_b": {"command": "y"}}})");
  write_file(copilot,
             R"({"mcpServers": {"remote": {"type": "http", "url": "https://r.example"}}})");
  const HttpReply imported = call("import_mcp_from_apps", json::Value::object());
  // A partly failed import answers with an error status, yet keeps what it could take in: the 1 in
  // the message is "remote", found in the list below.
  EXPECT_NE(imported.status, 200);
  EXPECT_TRUE(imported.body.starts_with("\"已导入 1 个，部分应用导入失败: pi: ")) << imported.body;
  EXPECT_NE(imported.body.find("'a-b': same Pi server name as 'a_b'"), std::string::npos)
      << imported.body;
  const json::Value listed = *json::parse(call("get_mcp_servers", json::Value::object()).body);
  EXPECT_TRUE(listed.contains("remote")) << listed;
  EXPECT_FALSE(listed.contains("a-b")) << listed;
}

// Connectivity checks of two stdio servers (the fixture server answering and exiting at once):
// the batch id comes back at once and each result reaches the caller's channel.
TEST_F(McpBridge, ConnectivityChecksReportOnTheChannel) {
  const std::string fixture = (fs::path(tallowby::testing::source_dir()) /
                               "tests/services/mcp_connectivity/fixtures/mini_mcp.py")
                                  .string();
  for (const auto& [id, mode] : {std::pair{"up", "answer"}, std::pair{"down", "exit"}}) {
    // With no tool switched on, the server is stored in the list without being meant for a tool's
    // file; the connectivity check finds it there by id.
    const json::Value server = {
        {"id", id},
        {"name", id},
        {"server",
         {{"type", "stdio"}, {"command", "python3"}, {"args", {fixture, "--stdio", mode}}}},
        {"apps", json::Value::object()}};
    const HttpReply upserted = call("upsert_mcp_server", {{"server", server}});
    ASSERT_EQ(upserted.status, 200) << upserted.body;
  }
  // The stream must be open before the checks start, or a quick result could be sent before there
  // is a listener for it.
  EventStream events(bridge_);
  ASSERT_TRUE(events.wait_open(kWait));
  // The repeated "up" and the unknown "nobody" must not make the request fail; the results of the
  // two real servers still have to arrive.
  const HttpReply started =
      call("start_mcp_connectivity_checks",
           {{"serverIds", {"up", "down", "up", "nobody"}}, {"onResult", "__CHANNEL__:7"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const auto batch_id = json::parse(started.body);
  ASSERT_TRUE(batch_id && batch_id->is_string()) << started.body;
  // The id has the shape of the one passed to the cancel call below: 8+4+4+4+12 digits and 4
  // hyphens make 36 characters.
  EXPECT_EQ(batch_id->get<std::string>().size(), 36u);
  EXPECT_TRUE(events.wait_text(R"({"serverId":"up","status":"connected"})", kWait));
  EXPECT_TRUE(events.wait_text(R"({"serverId":"down","status":"failed"})", kWait));

  // Cancelling a batch other than the one just started is accepted quietly, with a null result.
  const HttpReply cancelled =
      call("cancel_mcp_connectivity_checks", {{"batchId", "00000000-0000-4000-8000-000000000000"}});
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.body, "null");
}

// The published MCP "everything" server (installed by the test set-up from the lock file in
// tests/mcp_everything) over stdio and streamable HTTP on a loopback port: both connect.
class EverythingOverTheBridge : public McpBridge {
 protected:
  void SetUp() override {
    program_ = fs::path(tallowby::testing::source_dir()) / "tests" / "mcp_everything" /
               "node_modules" / ".bin" / "mcp-server-everything";
    // The check comes before the base SetUp, so a skipped test does not start the program at all.
    if (!fs::exists(program_)) {
      GTEST_SKIP() << "the npm package @modelcontextprotocol/server-everything is not installed ("
                   << program_ << " is missing; the build's npm step installs it)";
    }
    McpBridge::SetUp();
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed start, when the pid is still -1. kill(-1,
    // SIGKILL) would signal every process the user may signal, hence the guard; waitpid then reaps
    // the child.
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGKILL);
      ::waitpid(server_pid_, nullptr, 0);
    }
  }

  // Starts the server over streamable HTTP on a port of its own choosing (port 0), bound to
  // 127.0.0.1 only; its port once it listens and accepts, 0 when it does not start.
  int start_streamable_http() {
    const fs::path port_file = home_.path() / "everything.port";
    std::vector<std::string> envs;
    // posix_spawn gives the child exactly the environment it is handed, so the test's own
    // variables, PATH among them, are copied before the extra ones are added.
    for (char** e = environ; *e != nullptr; ++e) {
      envs.emplace_back(*e);
    }
    envs.push_back("PORT=0");
    envs.push_back("TALLOWBY_LISTEN_PORT_FILE=" + port_file.string());
    // Three parents up from the program, past .bin and node_modules, is tests/mcp_everything,
    // where the script lies. Node loads it before the server's own code.
    envs.push_back(
        "NODE_OPTIONS=--require " +
        (program_.parent_path().parent_path().parent_path() / "loopback_only.cjs").string());
    std::vector<std::string> args = {program_.string(), "streamableHttp"};
    // These hold pointers into the strings of args and envs, so both lists must be complete by
    // now: a later push_back could move the strings and leave the pointers dangling. Each array
    // ends with a null pointer, as posix_spawn requires.
    std::vector<char*> argv, envp;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto& e : envs) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&server_pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      // After a failed spawn the pid's value is unspecified; -1 keeps TearDown from signalling an
      // unrelated process.
      server_pid_ = -1;
      return 0;
    }
    // Giving up here leaves server_pid_ set, so TearDown still ends a server that was merely slow.
    if (!tallowby::testing::eventually([&] { return fs::exists(port_file); })) {
      return 0;
    }
    const int port = std::stoi(read_file(port_file));
    // The port file alone does not prove that the server takes connections, so the port is handed
    // out once a connection to it succeeds.
    return tallowby::testing::eventually([&] { return tallowby::testing::loopback_accepts(port); })
               ? port
               : 0;
  }

  fs::path program_;
  pid_t server_pid_ = -1;
};

TEST_F(EverythingOverTheBridge, StdioAndStreamableHttpConnect) {
  // The HTTP server has to run first because its port goes into the url: port 40123 gives one
  // ending in ":40123/mcp". The stdio entry needs no running server, just the command that
  // launches one.
  const int port = start_streamable_http();
  ASSERT_GT(port, 0) << "the everything server did not start";
  const json::Value servers[] = {
      {{"id", "every-stdio"},
       {"name", "every-stdio"},
       {"server", {{"type", "stdio"}, {"command", program_.string()}, {"args", {"stdio"}}}},
       {"apps", json::Value::object()}},
      {{"id", "every-http"},
       {"name", "every-http"},
       {"server", {{"type", "http"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}}},
       {"apps", json::Value::object()}},
  };
  for (const auto& server : servers) {
    const HttpReply upserted = call("upsert_mcp_server", {{"server", server}});
    ASSERT_EQ(upserted.status, 200) << upserted.body;
  }
  EventStream events(bridge_);
  ASSERT_TRUE(events.wait_open(kWait));
  const HttpReply started =
      call("start_mcp_connectivity_checks",
           {{"serverIds", {"every-stdio", "every-http"}}, {"onResult", "__CHANNEL__:9"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const auto batch_id = json::parse(started.body);
  ASSERT_TRUE(batch_id && batch_id->is_string()) << started.body;
  EXPECT_EQ(batch_id->get<std::string>().size(), 36u);
  // On a failure the text received so far is printed, which shows whether the server reported
  // another status or nothing came.
  EXPECT_TRUE(events.wait_text(R"({"serverId":"every-stdio","status":"connected"})", kWait))
      << events.received();
  EXPECT_TRUE(events.wait_text(R"({"serverId":"every-http","status":"connected"})", kWait))
      << events.received();
}

}  // namespace
}  // namespace tallowby::e2e
