// The MCP writers of the guarded tools, driven through their rows of the writer table in a
// temporary home: each tool's file shape (disabled forms, transport names, side settings), the
// user's keys and comments kept, refusals before anything is written, no-op edits, the lock
// policies, the modes of created files, and the imports with their skip summaries.

#include <gtest/gtest.h>

#include <thread>

#include "core/guarded_write.hpp"
#include "database/dao/mcp_servers.hpp"
#include "settings/app_paths.hpp"
#include "tool_home.hpp"
#include "tools/all_writers.hpp"
#include "tools/antigravity/mcp.hpp"
#include "tools/codebuddy/mcp.hpp"
#include "tools/copilot/mcp.hpp"
#include "tools/json_file_mcp.hpp"
#include "tools/mcp_writers.hpp"
#include "tools/pi/mcp.hpp"
#include "tools/qoder/mcp.hpp"
#include "tools/qoder/qoder_settings.hpp"
#include "tools/workbuddy/mcp.hpp"

namespace tallowby::tools {
namespace {

namespace fs = std::filesystem;
using models::AppType;
using tallowby::testing::j;
using tallowby::testing::mode_of;

// Each test works in a temporary home set up by ToolHomeTest and takes its writers from
// make_mcp_writer_table, so a missing row shows up too: at() throws for an app without one.
class GuardedMcp : public testing::ToolHomeTest {
 protected:
  void SetUp() override {
    ToolHomeTest::SetUp();
    table_ = make_mcp_writer_table(deps());
  }
  const McpWriters& w(AppType app) { return table_.at(app); }

  // previous stays empty unless it is passed, so the writer is told of no earlier connection.
  static McpChange enable(const json::Value& connection,
                          std::optional<json::Value> previous = std::nullopt) {
    return {.kind = McpChange::Kind::Enable, .connection = connection, .previous = previous};
  }
  // The connection is passed as the previous one too, so a writer that compares the file entry
  // with what the program stored has something to compare. With the default it is null.
  static McpChange off(McpChange::Kind kind, const json::Value& connection = json::Value()) {
    return {.kind = kind, .connection = connection, .previous = connection};
  }
  // commit stands for the database step that goes with the file change. Tests pass one that
  // records that it ran, fails or throws, to see on which side of the file write a refusal falls
  // and what is put back.
  Status apply(
      AppType app, const std::string& id, const McpChange& change,
      const McpCommitStep& commit = [] { return Status{}; }) {
    return w(app).apply_with_commit(id, change, commit);
  }
  json::Value file_json(const fs::path& p) { return j(read(p)); }
  std::optional<models::McpServer> stored(const std::string& id) {
    auto all = database::dao::get_all_mcp_servers(deps().db);
    EXPECT_TRUE(all);
    auto it = all->records.find(id);
    return it == all->records.end() ? std::nullopt : std::optional<models::McpServer>(it->second);
  }
  // Puts a row straight into the database and turns on its flags only for the apps listed; no tool
  // file is written.
  void store(const std::string& id, const json::Value& connection,
             std::initializer_list<AppType> apps = {}) {
    models::McpServer s;
    s.id = id;
    s.name = id;
    s.server = connection;
    for (AppType app : apps) {
      *s.apps.flag(models::app_type_id(app)) = true;
    }
    ASSERT_TRUE(database::dao::insert_mcp_server(deps().db, s));
  }

  McpWriterTable table_;
};

// The three transports used throughout. Pi and Antigravity refuse the SSE one before writing; Kimi
// Code and MCode, the others tested with it, take it.
const json::Value kStdio = j(R"({"type":"stdio","command":"npx","args":["-y","docs"]})");
const json::Value kHttp = j(R"({"type":"http","url":"https://m.example/mcp","headers":{"A":"b"}})");
const json::Value kSse = j(R"({"type":"sse","url":"https://m.example/sse"})");

// ---- normal forms ----------------------------------------------------------------------------

TEST(GuardedMcpForms, EachToolReadsTypesItsOwnWay) {
  const JsonFileMcpTarget kimi = kimi_mcp_target("/h");
  const JsonFileMcpTarget mcode = mcode_mcp_target();
  using Form = std::function<json::Value(const json::Value&)>;
  // Which key wins differs by tool. Given both url and command, Pi reads http, WorkBuddy and
  // CodeBuddy read stdio. CodeBuddy turns "Streamable_HTTP" into http but keeps "SSE" in capitals,
  // and WorkBuddy keeps "StreamableHttp" as it is. MCode ignores transport, so "sse" there still
  // gives http.
  const struct {
    const char* tool;
    Form form;
    const char* entry;
    const char* type;  // the normal form's type, "" for none
  } cases[] = {
      {"pi", pi::normalize_pi_mcp_entry, R"({"type":"streamable-http","url":"u"})", "http"},
      {"pi", pi::normalize_pi_mcp_entry, R"({"url":"u","command":"c"})", "http"},
      {"pi", pi::normalize_pi_mcp_entry, R"({"command":"c"})", "stdio"},
      {"agy", antigravity::normalize_agy_mcp_entry, R"({"serverUrl":"u"})", "http"},
      {"copilot", copilot::normalize_copilot_mcp_entry, R"({"type":"local","command":"c"})",
       "stdio"},
      {"copilot", copilot::normalize_copilot_mcp_entry, R"({"type":"streamableHttp","url":"u"})",
       "http"},
      {"copilot", copilot::normalize_copilot_mcp_entry, R"({"type":5,"url":"u"})", "http"},
      {"kimi", [&](const json::Value& e) { return normalize_json_file_mcp_entry(kimi, e); },
       R"({"transport":"sse","type":"http","url":"u"})", "sse"},
      {"mcode", [&](const json::Value& e) { return normalize_json_file_mcp_entry(mcode, e); },
       R"({"transport":"sse","url":"u"})", "http"},
      {"workbuddy", workbuddy::normalize_workbuddy_mcp_entry, R"({"type":"remote","url":"u"})",
       "http"},
      {"workbuddy", workbuddy::normalize_workbuddy_mcp_entry,
       R"({"type":"StreamableHttp","url":"u"})", "StreamableHttp"},
      {"workbuddy", workbuddy::normalize_workbuddy_mcp_entry, R"({"url":"u","command":"c"})",
       "stdio"},
      {"qoder", qoder::normalize_qoder_mcp_entry, R"({"transport":"streamable-http","url":"u"})",
       "http"},
      {"codebuddy", codebuddy::normalize_codebuddy_mcp_entry,
       R"({"type":"Streamable_HTTP","url":"u"})", "http"},
      {"codebuddy", codebuddy::normalize_codebuddy_mcp_entry, R"({"type":"SSE","url":"u"})", "SSE"},
      {"codebuddy", codebuddy::normalize_codebuddy_mcp_entry, R"({"url":"u","command":"c"})",
       "stdio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.entry);
    const json::Value normal = c.form(j(c.entry));
    EXPECT_EQ(normal.value("type", json::Value("")), json::Value(c.type));
    // Only Kimi Code and Qoder CLI read `transport`; MCode keeps it as a key of its own.
    EXPECT_EQ(normal.contains("transport"), std::string_view(c.tool) == "mcode");
    EXPECT_FALSE(normal.contains("serverUrl"));
  }
  // The comparison forms leave out what a tool does not compare.
  EXPECT_TRUE(json::equal(pi::pi_mcp_transport_view(j(R"({"command":"c","timeout":1})")),
                          j(R"({"command":"c","type":"stdio"})")));
  // Each of these forms also states the type, so an entry that leaves "stdio" out compares equal
  // to one that spells it out.
  EXPECT_TRUE(json::equal(json_file_mcp_compare_form(mcode, j(R"({"command":"c","cwd":"/w"})")),
                          j(R"({"command":"c","type":"stdio"})")));
  EXPECT_TRUE(json::equal(copilot::copilot_mcp_transport_view(j(R"({"command":"c","tools":[]})")),
                          j(R"({"command":"c","type":"stdio"})")));
}

// ---- Pi ---------------------------------------------------------------------------------------

constexpr std::string_view kPiFixture = R"({
  "theme": "dark",
  "mcpServers": {
    "docs": {"timeout": 30, "description": "mine", "command": "old", "enabled": true},
    "off": {"command": "x", "enabled": false},
    "my-tool": {"command": "t"}
  }
})";

TEST_F(GuardedMcp, PiKeepsUserKeysAndItsDisabledFormAndRefusesPiNames) {
  const fs::path file = home() / ".pi" / "agent" / "mcp.json";
  write(file, kPiFixture);
  // An existing file keeps its mode; a file the writer creates is made owner-only, as the next
  // test shows. Without an explicit 0644 here the check further down would depend on the umask.
  fs::permissions(file, fs::perms(0644), fs::perm_options::replace);

  // Disabling only turns enabled to false: the command stays "old" although the change carries
  // npx.
  ASSERT_TRUE(apply(AppType::Pi, "docs", off(McpChange::Kind::Disable, kStdio)));
  json::Value doc = file_json(file);
  EXPECT_EQ(doc["mcpServers"]["docs"],
            j(R"({"timeout":30,"description":"mine","command":"old","enabled":false})"));
  ASSERT_TRUE(apply(AppType::Pi, "docs", enable(kStdio)));
  doc = file_json(file);
  // Compared as text because key order counts. The user's keys and the flag keep their places, the
  // old command is removed, and type, command and args go to the end.
  EXPECT_EQ(
      json::dump_compact(doc["mcpServers"]["docs"]),
      R"({"timeout":30,"description":"mine","enabled":true,"type":"stdio","command":"npx","args":["-y","docs"]})");
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(mode_of(file), 0644u);

  // my_tool clashes with my-tool from the file, the second name has a space, and the third has a
  // good name but an SSE connection. committed must stay false, so the database does not record a
  // server the file did not take.
  const struct {
    const char* id;
    json::Value connection;
    const char* error;
  } refusals[] = {
      {"my_tool", kStdio,
       "MCP 校验失败: Pi 把只差 - 和 _ 的服务器名视为同一个：my_tool 与已有的 my-tool 冲突"},
      {"has space", kStdio,
       "MCP 校验失败: Pi 的 MCP 服务器名只能包含字母、数字、_ 和 -：has space"},
      {"remote", kSse,
       "MCP 校验失败: Pi 不支持 SSE 连接方式的 MCP 服务器，请改用 HTTP（streamable HTTP）"},
  };
  const std::string before = read(file);
  for (const auto& r : refusals) {
    bool committed = false;
    auto st = apply(AppType::Pi, r.id, enable(r.connection), [&] {
      committed = true;
      return Status{};
    });
    ASSERT_FALSE(st) << r.id;
    EXPECT_EQ(st.error().display(), r.error);
    EXPECT_FALSE(committed);
  }
  EXPECT_EQ(read(file), before);

  // Disabling or removing an id the file lacks writes nothing.
  const auto stamp = mtime(file);
  ASSERT_TRUE(apply(AppType::Pi, "absent", off(McpChange::Kind::Disable, kStdio)));
  ASSERT_TRUE(apply(AppType::Pi, "absent", off(McpChange::Kind::Remove)));
  EXPECT_EQ(mtime(file), stamp);

  // A stored server enabled for Pi conflicts too, before any file is read.
  store("a-b", kStdio, {AppType::Pi});
  // The name twin is found in the database here; the file has no a-b.
  auto st = apply(AppType::Pi, "a_b", enable(kStdio));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find("a_b 与已有的 a-b 冲突"), std::string::npos);

  // The clean-up after delete removes only a disabled entry that still matches.
  ASSERT_TRUE(w(AppType::Pi).clean_disabled_entry("off", j(R"({"command":"other"})")));
  EXPECT_TRUE(file_json(file)["mcpServers"].contains("off"));
  ASSERT_TRUE(w(AppType::Pi).clean_disabled_entry("off", j(R"({"command":"x"})")));
  EXPECT_FALSE(file_json(file)["mcpServers"].contains("off"));
}

TEST_F(GuardedMcp, PiNotSetUpWritesNothingButStillChecksNamesAndCreatedFileIsOwnerOnly) {
  bool committed = false;
  // Without ~/.pi/agent the tool counts as not set up: the change succeeds and the commit runs, so
  // the choice is stored, but no folder is made. Once the folder exists, the file is created in
  // it.
  ASSERT_TRUE(apply(AppType::Pi, "docs", enable(kStdio), [&] {
    committed = true;
    return Status{};
  }));
  EXPECT_TRUE(committed);
  EXPECT_FALSE(fs::exists(home() / ".pi"));
  EXPECT_FALSE(w(AppType::Pi).sync_server("bad name", kStdio));

  fs::create_directories(home() / ".pi" / "agent");
  ASSERT_TRUE(w(AppType::Pi).sync_server("docs", kStdio));
  EXPECT_EQ(mode_of(home() / ".pi" / "agent" / "mcp.json"), 0600u);
}

TEST_F(GuardedMcp, PiImportSkipsNameTwinsAndNormalisesTypes) {
  write(home() / ".pi" / "agent" / "mcp.json", R"({"mcpServers":{
    "a-b": {"command": "x"}, "a_b": {"command": "y"},
    "web": {"type": "streamable-http", "url": "https://w", "enabled": false, "timeout": 5}}})");
  // A partial import returns an error that carries the summary, even though the good rows are
  // stored. Neither of the two name twins is taken.
  auto n = w(AppType::Pi).import_servers(deps().db);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(),
            "无效输入: Imported 1 Pi MCP servers; skipped 'a-b': same Pi server name as 'a_b'; "
            "'a_b': same Pi server name as 'a-b'. Native configurations were preserved.");
  const auto web = stored("web");
  ASSERT_TRUE(web);
  // enabled does not stay in the stored connection; it becomes the app flag, here off. timeout is
  // kept as part of the connection.
  EXPECT_EQ(web->server, j(R"({"type":"http","url":"https://w","timeout":5})"));
  EXPECT_FALSE(web->apps.pi);
  EXPECT_FALSE(stored("a-b"));
}

// ---- Antigravity -----------------------------------------------------------------------------

TEST_F(GuardedMcp, AntigravityWritesUrlAndDisabledFlagAndRefusesSse) {
  const fs::path file = home() / ".gemini" / "config" / "mcp_config.json";
  // Unlike Pi, disabling an id in a missing file creates the file with an empty server object.
  ASSERT_TRUE(apply(AppType::Agy, "gone", off(McpChange::Kind::Disable, kStdio)));
  EXPECT_EQ(read(file), "{\n  \"mcpServers\": {}\n}");
  EXPECT_EQ(mode_of(file), 0600u);

  write(file, R"({"mcpServers":{"web":{"serverUrl":"https://old","timeout":9}}})");
  // The old address sat under serverUrl and is replaced by url, while timeout, which the
  // connection does not carry, stays. disabled is written as false and not left out.
  ASSERT_TRUE(apply(AppType::Agy, "web", enable(kHttp)));
  EXPECT_EQ(json::dump_compact(file_json(file)["mcpServers"]["web"]),
            R"({"headers":{"A":"b"},"timeout":9,"url":"https://m.example/mcp","disabled":false})");
  ASSERT_TRUE(apply(AppType::Agy, "web", off(McpChange::Kind::Disable, kHttp)));
  EXPECT_EQ(file_json(file)["mcpServers"]["web"]["disabled"], true);

  const std::string before = read(file);
  auto st = apply(AppType::Agy, "s", enable(kSse));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            "配置错误: Antigravity supports stdio and streamable HTTP, not SSE");
  EXPECT_EQ(read(file), before);

  // r is imported although it is off, with the flag cleared and serverUrl turned into url; bad has
  // neither a command nor an address and is skipped.
  write(file, R"({"mcpServers":{"r":{"serverUrl":"https://r","disabled":true},"bad":{"x":1}}})");
  auto n = w(AppType::Agy).import_servers(deps().db);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(),
            "无效输入: Imported 1 Antigravity MCP servers; skipped 'bad': invalid transport "
            "configuration. Native configurations were preserved.");
  EXPECT_EQ(stored("r")->server, j(R"({"type":"http","url":"https://r"})"));
  EXPECT_FALSE(stored("r")->apps.agy);
}

// ---- Copilot CLI -----------------------------------------------------------------------------

TEST_F(GuardedMcp, CopilotStashesToolsAndTimeoutWhileOffAndGivesThemBack) {
  const fs::path file = home() / ".copilot" / "mcp-config.json";
  const fs::path side = settings::app_config_dir() / "copilot-mcp-options.json";
  // A new entry gets more than the connection holds: type "local" for stdio, empty args and tools
  // ["*"].
  ASSERT_TRUE(apply(AppType::Copilot, "docs", enable(j(R"({"command":"npx"})"))));
  EXPECT_EQ(json::dump_compact(file_json(file)["mcpServers"]["docs"]),
            R"({"command":"npx","type":"local","args":[],"tools":["*"]})");
  EXPECT_EQ(mode_of(file), 0600u);

  write(
      file,
      R"({"mcpServers":{"docs":{"type":"local","command":"npx","tools":["a"],"timeout":5,"note":1}}})");
  // Copilot's off state is the absence of the entry, so its tools and timeout would be lost; they
  // move to the side file. note is not among the saved members and goes.
  ASSERT_TRUE(apply(AppType::Copilot, "docs", off(McpChange::Kind::Disable, kStdio)));
  EXPECT_FALSE(file_json(file)["mcpServers"].contains("docs"));
  EXPECT_EQ(json::dump_compact(file_json(side)), R"({"docs":{"tools":["a"],"timeout":5}})");
  EXPECT_EQ(mode_of(side), 0600u);

  // Enabling with another transport still brings back tools ["a"] and timeout 5, now ahead of the
  // http members, and takes the record for docs out of the side file.
  ASSERT_TRUE(apply(AppType::Copilot, "docs", enable(kHttp)));
  EXPECT_EQ(
      json::dump_compact(file_json(file)["mcpServers"]["docs"]),
      R"({"tools":["a"],"timeout":5,"type":"http","url":"https://m.example/mcp","headers":{"A":"b"}})");
  EXPECT_EQ(file_json(side), json::Value::object());

  // A failed commit puts both files back byte for byte.
  ASSERT_TRUE(apply(AppType::Copilot, "docs", off(McpChange::Kind::Disable, kHttp)));
  const std::string config_before = read(file);
  const std::string side_before = read(side);
  auto st = apply(AppType::Copilot, "docs", enable(kStdio),
                  [] { return Status(fail(AppError::message("db down"))); });
  ASSERT_FALSE(st);
  EXPECT_EQ(read(file), config_before);
  EXPECT_EQ(read(side), side_before);

  // Deleting while off drops only the stash, inside the row deletion's step.
  bool deleted = false;
  // Forget is for an entry that is already off: the config file has none to remove, and the stash
  // must go in the same step as the row, or a later server named docs would inherit its options.
  ASSERT_TRUE(apply(AppType::Copilot, "docs", off(McpChange::Kind::Forget, kHttp), [&] {
    deleted = true;
    return Status{};
  }));
  EXPECT_TRUE(deleted);
  EXPECT_EQ(read(file), config_before);
  EXPECT_EQ(file_json(side), json::Value::object());

  // A side file that is not an object refuses every change before anything is written.
  write(side, "[]");
  // The config file itself is fine here; without a usable side file the writer could not give the
  // options back, so it stops first.
  st = apply(AppType::Copilot, "docs", enable(kStdio));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            "配置错误: Invalid GitHub Copilot CLI MCP options file " + side.string());
  EXPECT_EQ(read(file), config_before);
}

TEST_F(GuardedMcp, CopilotImportReadsTheCliDisabledList) {
  write(home() / ".copilot" / "mcp-config.json", R"({"mcpServers":{
    "l": {"type": "local", "command": "npx", "tools": ["*"], "timeout": 3},
    "h": {"type": "http", "url": "https://h", "tools": ["x"]},
    "s": {"type": "sse", "url": "https://s"}}})");
  write(home() / ".copilot" / "settings.json", R"({"disabledMcpServers": ["l"]})");
  // Copilot keeps the off state in settings.json, not in the entry, so l is imported with its flag
  // off. Its type "local" becomes "stdio", and tools and timeout are dropped from the stored
  // connection.
  auto n = w(AppType::Copilot).import_servers(deps().db);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(stored("l")->server, j(R"({"type":"stdio","command":"npx"})"));
  EXPECT_FALSE(stored("l")->apps.copilot);
  EXPECT_TRUE(stored("h")->apps.copilot);
  EXPECT_EQ(stored("s")->server["type"], "sse");
}

// ---- MCode and Kimi Code ---------------------------------------------------------------------

TEST_F(GuardedMcp, JsonFileTargetsWriteTheirTransportFormsAndImportWithTheirLabels) {
  const fs::path kimi = home() / ".kimi-code" / "mcp.json";
  const fs::path mcode = home() / ".minimax" / "mcp.json";
  write(
      kimi,
      R"({"mcpServers":{"s":{"transport":"sse","url":"https://old","cwd":"/w","enabled":false}}})");
  // Kimi Code names the transport under transport and gets no type key; cwd, which the connection
  // does not mention, survives and enabled turns true. A stdio entry, as p below shows, carries
  // neither key.
  ASSERT_TRUE(apply(AppType::Kimi, "s", enable(kSse)));
  EXPECT_EQ(json::dump_compact(file_json(kimi)["mcpServers"]["s"]),
            R"({"cwd":"/w","enabled":true,"url":"https://m.example/sse","transport":"sse"})");
  ASSERT_TRUE(apply(AppType::Kimi, "p", enable(kStdio)));
  EXPECT_EQ(json::dump_compact(file_json(kimi)["mcpServers"]["p"]),
            R"({"command":"npx","args":["-y","docs"],"enabled":true})");
  ASSERT_TRUE(apply(AppType::Kimi, "p", off(McpChange::Kind::Remove)));
  EXPECT_FALSE(file_json(kimi)["mcpServers"].contains("p"));

  // MCode uses type for the same connection. The file did not exist, so the exact text also fixes
  // the key order, the two-space indentation and the missing final line break.
  ASSERT_TRUE(apply(AppType::Mcode, "s", enable(kSse)));
  EXPECT_EQ(read(mcode),
            "{\n  \"mcpServers\": {\n    \"s\": {\n      \"type\": \"sse\",\n"
            "      \"url\": \"https://m.example/sse\",\n      \"enabled\": true\n"
            "    }\n  }\n}");
  EXPECT_EQ(mode_of(mcode), 0600u);

  // enabled "no" is text and not a boolean, so it does not turn the server off; Oh My Pi below
  // does read the word "FALSE". The type "ws" is unknown, so bad is skipped.
  write(mcode, R"({"mcpServers":{"ok":{"url":"https://x","enabled":"no"},"bad":{"type":"ws"}}})");
  auto n = w(AppType::Mcode).import_servers(deps().db);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(),
            "无效输入: Imported 1 MiniMax Code MCP servers; skipped 'bad': invalid transport "
            "configuration. Native configurations were preserved.");
  EXPECT_TRUE(stored("ok")->apps.mcode);
  EXPECT_EQ(stored("ok")->server["type"], "http");

  // A null under mcpServers is refused and not treated as a missing object that the writer could
  // fill in.
  write(kimi, R"({"mcpServers":null})");
  auto st = apply(AppType::Kimi, "s", enable(kSse));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "配置错误: Invalid Kimi Code mcpServers object");
}

// ---- WorkBuddy -------------------------------------------------------------------------------

TEST_F(GuardedMcp, WorkBuddyLeavesConnectorEntriesAlone) {
  const fs::path file = home() / ".workbuddy" / "mcp.json";
  write(file, R"({"mcpServers":{
    "conn": {"managedBy": "connector", "url": "https://c"},
    "mine": {"command": "old", "disabled": true, "description": "kept"}}})");
  const std::string before = read(file);
  // An entry managed by a connector belongs to WorkBuddy, so writing it and removing it are both
  // refused.
  for (const McpChange& change : {enable(kStdio), off(McpChange::Kind::Remove)}) {
    auto st = apply(AppType::WorkBuddy, "conn", change);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(),
              "无效输入: WorkBuddy MCP server 'conn' is managed by a WorkBuddy connector");
  }
  EXPECT_EQ(read(file), before);

  // The connector entry is passed over silently: the import succeeds with 1 and no summary, unlike
  // entries skipped for a bad transport in other tools.
  auto n = w(AppType::WorkBuddy).import_servers(deps().db);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(stored("conn"));
  EXPECT_EQ(stored("mine")->description, "kept");
  EXPECT_FALSE(stored("mine")->apps.workbuddy);

  ASSERT_TRUE(apply(AppType::WorkBuddy, "mine", enable(kStdio)));
  // On means no disabled key at all, where Antigravity writes false. The user's description is
  // kept.
  EXPECT_EQ(json::dump_compact(file_json(file)["mcpServers"]["mine"]),
            R"({"description":"kept","type":"stdio","command":"npx","args":["-y","docs"]})");
  EXPECT_TRUE(read(file).ends_with("}\n"));
}

// ---- Oh My Pi --------------------------------------------------------------------------------

TEST_F(GuardedMcp, OhMyPiKeepsDisabledEntriesListedAndRefusesHandEdits) {
  const fs::path file = home() / ".omp" / "agent" / "mcp.json";
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(apply(AppType::Omp, "docs", enable(kStdio)));
  json::Value doc = file_json(file);
  // disabledServers is created by the first disable, not by an enable.
  EXPECT_FALSE(doc.contains("disabledServers"));
  EXPECT_EQ(doc["mcpServers"]["docs"]["enabled"], true);

  ASSERT_TRUE(apply(AppType::Omp, "docs", off(McpChange::Kind::Disable, kStdio)));
  // The second disable must not list docs twice. Both marks are expected: the name in
  // disabledServers and enabled false in the entry.
  ASSERT_TRUE(apply(AppType::Omp, "docs", off(McpChange::Kind::Disable, kStdio)));
  doc = file_json(file);
  EXPECT_EQ(doc["disabledServers"], j(R"(["docs"])"));
  EXPECT_EQ(doc["mcpServers"]["docs"]["enabled"], false);
  // A disabled entry counts as held only if its connection matches the one asked about.
  EXPECT_TRUE(w(AppType::Omp).holds_disabled_entry("docs", kStdio));
  EXPECT_FALSE(w(AppType::Omp).holds_disabled_entry("docs", kHttp));

  ASSERT_TRUE(apply(AppType::Omp, "docs", enable(kStdio)));
  const std::string same = read(file);
  const auto stamp = mtime(file);
  ASSERT_TRUE(apply(AppType::Omp, "docs", enable(kStdio)));
  EXPECT_EQ(read(file), same);
  EXPECT_EQ(mtime(file), stamp);
  // Enabling takes the name out but leaves the empty list in place.
  EXPECT_EQ(file_json(file)["disabledServers"], json::Value::array());

  // The user changes the command by hand: enable and remove refuse and keep the edit.
  json::Value edited = file_json(file);
  edited["mcpServers"]["docs"]["command"] = "mine";
  write(file, json::dump_pretty(edited));
  const std::string hand = read(file);
  auto st = apply(AppType::Omp, "docs", enable(kStdio));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            "无效输入: Oh My Pi MCP 'docs' conflicts with an independently configured server; "
            "native configuration preserved");
  bool committed = false;
  // The removal names kStdio as the previous connection, and the entry now has "mine" as its
  // command. The mismatch is found before the commit, so the row stays as well.
  st = apply(AppType::Omp, "docs", off(McpChange::Kind::Remove, kStdio), [&] {
    committed = true;
    return Status{};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().display(),
      "无效输入: Oh My Pi MCP 'docs' changed outside Tallowby; native configuration preserved");
  EXPECT_FALSE(committed);
  EXPECT_EQ(read(file), hand);
}

TEST_F(GuardedMcp, OhMyPiImportFollowsItsListsAndWordFlags) {
  write(home() / ".omp" / "agent" / "mcp.json", R"({
    "mcpServers": {
      "listed": {"command": "a", "enabled": true},
      "word": {"command": "b", "enabled": "FALSE"},
      "back": {"command": "c", "enabled": false},
      "bad": {"type": "ws"}
    },
    "disabledServers": ["listed"],
    "enabledServers": ["back"]})");
  // The lists beat the flag in the entry: listed is off despite enabled true, and back is on
  // despite enabled false. word is in neither list, and "FALSE" in capitals is read as off.
  auto n = w(AppType::Omp).import_servers(deps().db);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(),
            "无效输入: Imported 3 Oh My Pi MCP servers; skipped 'bad': invalid transport "
            "configuration. Native configurations were preserved.");
  EXPECT_FALSE(stored("listed")->apps.omp);
  EXPECT_FALSE(stored("word")->apps.omp);
  EXPECT_TRUE(stored("back")->apps.omp);
}

// ---- Qoder CLI -------------------------------------------------------------------------------

constexpr std::string_view kQoderSettings =
    "{\n"
    "  // my model\n"
    "  \"model\": {\"name\": \"auto\"},\n"
    "  \"mcpServers\": {\n"
    "    \"old\": {\"command\": \"x\", \"cwd\": \"/w\", \"disabled\": true} // keep\n"
    "  }\n"
    "}\n";

TEST_F(GuardedMcp, QoderEditsKeepCommentsLineBreaksAndByteOrderMark) {
  const fs::path file = home() / ".qoder" / "settings.json";
  // The same text with plain line breaks, with CRLF and with a leading byte order mark. Removing
  // the server again must give back each original byte for byte, so an edit has to follow the
  // file's own style.
  for (const std::string& original : {std::string(kQoderSettings), testing::crlf(kQoderSettings),
                                      "\xEF\xBB\xBF" + std::string(kQoderSettings)}) {
    SCOPED_TRACE(original);
    write(file, original);
    ASSERT_TRUE(apply(AppType::Qoder, "docs", enable(kStdio)));
    const std::string text = read(file);
    EXPECT_TRUE(text.starts_with(original.substr(0, 20))) << text;
    EXPECT_NE(text.find("// my model"), std::string::npos);
    EXPECT_NE(text.find("// keep"), std::string::npos);
    EXPECT_EQ(text.find('\r') != std::string::npos, original.find('\r') != std::string::npos);
    const auto stamp = mtime(file);
    ASSERT_TRUE(apply(AppType::Qoder, "docs", enable(kStdio)));
    EXPECT_EQ(read(file), text);
    EXPECT_EQ(mtime(file), stamp);
    ASSERT_TRUE(apply(AppType::Qoder, "docs", off(McpChange::Kind::Remove)));
    EXPECT_EQ(read(file), original);
  }

  // The cwd rule: a stdio connection without a folder keeps the entry's; http drops it.
  write(file, kQoderSettings);
  ASSERT_TRUE(apply(AppType::Qoder, "old", enable(kStdio)));
  auto root = qoder::read_qoder_mcp_settings(file);
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)["mcpServers"]["old"]["cwd"], "/w");
  EXPECT_EQ((*root)["mcpServers"]["old"]["disabled"], true);
  ASSERT_TRUE(apply(AppType::Qoder, "old", enable(kHttp)));
  EXPECT_FALSE(qoder::read_qoder_mcp_settings(file)->at("mcpServers")["old"].contains("cwd"));

  // With mcpServers given twice there is no single object to edit, and JSON parsers differ in
  // which one they take; the file is refused and left as it is.
  write(file, R"({"mcpServers": {}, "mcpServers": {"a": {"command": "x"}}})");
  const std::string twice = read(file);
  auto st = apply(AppType::Qoder, "docs", enable(kStdio));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "配置错误: Invalid Qoder CLI mcpServers object");
  EXPECT_EQ(read(file), twice);
}

TEST_F(GuardedMcp, QoderSettingsMadeFromNothingAreIndentedAlike) {
  const fs::path file = home() / ".qoder" / "settings.json";
  ASSERT_FALSE(fs::exists(file));
  ASSERT_TRUE(apply(AppType::Qoder, "docs", enable(kStdio)));
  const std::string text = read(file);
  // Parsing and printing the text again has to give the same result, so a new file looks as if it
  // had been written whole and not pieced together by edits.
  EXPECT_EQ(text, json::dump_pretty(json::parse(text).value()) + "\n");
  EXPECT_TRUE(text.starts_with("{\n  \"mcpServers\": {\n    \"docs\": {")) << text;
}

TEST_F(GuardedMcp, QoderImportReadsDisabledEntriesAndTransport) {
  write(
      home() / ".qoder" / "settings.json",
      "{ // settings\n \"mcpServers\": {\"t\": {\"transport\": \"sse\", \"url\": \"https://t\"},\n"
      " \"d\": {\"command\": \"x\", \"disabled\": true}}}");
  const std::string before = read(home() / ".qoder" / "settings.json");
  // The import accepts comments in the file, turns transport into type and leaves the file's bytes
  // alone.
  auto n = w(AppType::Qoder).import_servers(deps().db);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(json::equal(stored("t")->server, j(R"({"type":"sse","url":"https://t"})")));
  EXPECT_FALSE(stored("d")->apps.qoder);
  EXPECT_EQ(read(home() / ".qoder" / "settings.json"), before);
}

// A writer that throws inside the Qoder lock leaves it refused; Pi's lock is taken over.
TEST_F(GuardedMcp, LockPoliciesAfterAFailedHolder) {
  // Each holder runs in a thread of its own and is joined before the next apply, so the failed
  // holder is gone by then. The exception is caught inside, because one that escapes a thread
  // function ends the process.
  std::thread([&] {
    try {
      (void)apply(AppType::Pi, "docs", enable(kStdio),
                  []() -> Status { throw std::runtime_error("pi holder failed"); });
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_TRUE(apply(AppType::Pi, "docs", enable(kStdio)));

  std::thread([&] {
    try {
      (void)apply(AppType::Qoder, "docs", enable(kStdio),
                  []() -> Status { throw std::runtime_error("qoder holder failed"); });
    } catch (const std::runtime_error&) {
    }
  }).join();
  // The Qoder lock remembers that a holder failed, and the enable is refused even with a good
  // connection and commit.
  auto st = apply(AppType::Qoder, "docs", enable(kStdio));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "poisoned lock: another task failed inside");
  // Clear the mark so that later tests in this process can use the lock again.
  (void)core::fs::lock_file_operations(qoder::qoder_settings_lock_target(false));
}

// ---- CodeBuddy -------------------------------------------------------------------------------

TEST_F(GuardedMcp, CodeBuddyPicksItsFileAndRefusesToRewriteCommentedOnes) {
  const fs::path legacy = home() / ".codebuddy.json";
  write(legacy, R"({"mcpServers": {}, "disabledMcpServers": ["docs", "x", "docs"]})");
  // Of the three places the old file is the only one that exists, so it is chosen. Once
  // ~/.codebuddy/mcp.json exists it wins, and .mcp.json beside it wins over both, as the later
  // steps show.
  EXPECT_EQ(codebuddy::codebuddy_mcp_config_path(home()), legacy);
  // Enabling takes docs out of the disabled list, both times it occurs, and leaves x. The remove
  // afterwards does not put it back.
  ASSERT_TRUE(apply(AppType::Codebuddy, "docs", enable(kStdio)));
  EXPECT_EQ(j(read(legacy))["disabledMcpServers"], j(R"(["x"])"));
  const auto stamp = mtime(legacy);
  ASSERT_TRUE(apply(AppType::Codebuddy, "docs", enable(kStdio)));
  EXPECT_EQ(mtime(legacy), stamp);
  ASSERT_TRUE(apply(AppType::Codebuddy, "docs", off(McpChange::Kind::Remove)));
  EXPECT_EQ(j(read(legacy))["disabledMcpServers"], j(R"(["x"])"));

  const fs::path own = home() / ".codebuddy" / "mcp.json";
  write(own, "{\n  // mine\n  \"mcpServers\": {\"c\": {\"command\": \"x\"}}\n}");
  EXPECT_EQ(codebuddy::codebuddy_mcp_config_path(home()), own);
  const std::string commented = read(own);
  // Writing plain JSON back would lose the comment, so the writer refuses. Reading is still
  // possible: the import below takes c from the same file.
  auto st = apply(AppType::Codebuddy, "docs", enable(kStdio));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "配置错误: CodeBuddy MCP file " + own.string() +
                                      " is not plain JSON (comments or trailing commas); "
                                      "Tallowby will not rewrite it");
  EXPECT_EQ(read(own), commented);
  auto n = w(AppType::Codebuddy).import_servers(deps().db);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1u);

  const fs::path fresh = home() / ".codebuddy" / ".mcp.json";
  // A file of spaces alone counts as empty and not as broken JSON, so the server object is started
  // in it.
  write(fresh, "  ");
  ASSERT_TRUE(apply(AppType::Codebuddy, "docs", enable(kStdio)));
  EXPECT_TRUE(j(read(fresh))["mcpServers"].contains("docs"));
}

}  // namespace
}  // namespace tallowby::tools
