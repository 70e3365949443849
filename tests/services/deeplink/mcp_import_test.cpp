// The import of a confirmed MCP link: the apps mapping, the screening rules with their exact
// texts, the whole-request refusals, partial imports and merges over recording fakes, and one
// run through the real MCP service over an in-memory database.

#include "services/deeplink/mcp.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/log.hpp"
#include "database/dao/mcp_servers.hpp"
#include "models/base64_text.hpp"
#include "services/mcp/mcp_service.hpp"

namespace tallowby::services::deeplink {
namespace {

using models::DeepLinkImportRequest;
using models::McpApps;
using models::McpServer;

// Follows an MCP link from its parameters to stored servers, first through the separate rules and
// then through the whole import. The import reaches the outside only through the functions in
// `McpImportDeps`, which `FakeStore` supplies for most tests and the real service for the last. A
// fault in the request as a whole fails the call before anything is stored. A fault in one server
// is listed in the result while the others go on. Messages and log lines are compared word for
// word.
Result<std::string> decode_plain(std::string_view text, std::string_view name) {
  auto bytes = models::base64_decode(text);
  if (!bytes) {
    return fail(AppError::invalid_input(fmt::format("Invalid Base64 in '{}'", name)));
  }
  return std::move(*bytes);
}

// The configuration is encoded here and decoded again by the import, so tests can write plain
// JSON; a test that needs broken Base64 replaces the field afterwards.
DeepLinkImportRequest mcp_request(std::string apps, std::string_view config) {
  DeepLinkImportRequest r;
  r.version = "v1";
  r.resource = "mcp";
  r.apps = std::move(apps);
  r.config = models::base64_encode(config);
  return r;
}

// The stored list and every upsert, with one id that fails to store.
struct FakeStore {
  // What the import sees as already stored. Upserts are recorded separately and do not change it.
  models::OrderedMap<McpServer> servers;
  std::vector<McpServer> upserts;
  std::string failing_id;

  // The returned functions hold a pointer to this store, so it must outlive them and stay where it
  // is.
  McpImportDeps deps() {
    return {.decode_base64 = decode_plain,
            .stored_servers = [this]() -> Result<models::OrderedMap<McpServer>> { return servers; },
            .upsert = [this](const McpServer& s) -> Status {
              // The failure comes before the recording, so `upserts` holds only what was stored.
              if (s.id == failing_id) {
                return fail(AppError::message("disk full"));
              }
              upserts.push_back(s);
              return {};
            }};
  }
};

// Captures the import's log lines for as long as it lives. The capture and the level are set for
// the whole process, so two of these must not overlap.
struct LogLines {
  // The old level is saved in the initializer, before the body changes it; the destructor needs it
  // to restore the setting.
  LogLines() : level(log::max_level()) {
    // The notice about OpenClaw is logged at debug level and could be dropped under a stricter
    // setting.
    log::set_max_level(log::Level::Debug);
    log::set_capture([this](log::Level level, std::string_view target, std::string_view msg) {
      std::lock_guard lock(mu);
      // Lines from other targets are skipped, since the test compares the full list.
      if (target == kMcpImportLogTarget) {
        lines.push_back(fmt::format("{}:{}", log::level_name(level), msg));
      }
    });
  }
  ~LogLines() {
    // The capture points at this object and has to be gone before `lines` and `mu` are destroyed.
    log::set_capture({});
    log::set_max_level(level);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  log::Level level;
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
};

// Lists the tools that are switched on in the order of `mcp_app_keys()`, not in the order of the
// link. That is why "grok,work-buddy" is expected as workbuddy, then grokbuild.
std::vector<std::string> set_keys(const McpApps& apps) {
  std::vector<std::string> out;
  for (const auto& key : models::mcp_app_keys()) {
    if (*apps.flag(key)) {
      out.push_back(key);
    }
  }
  return out;
}

TEST(McpLinkApps, MapsAliasesIgnoresOpenClawAndNamesTheFirstUnknownEntry) {
  struct Case {
    const char* apps;
    std::vector<std::string> keys;
    const char* error;  // "" = reads
  };
  // "openclaw" alone reads as an empty set here; it is the import that refuses a request left with
  // no tool. A trailing comma leaves an empty entry, which is an error and is named as such.
  // Entries are trimmed but compared with their case, so " Claude " fails.
  const Case cases[] = {
      {"claude, codex", {"claude", "codex"}, ""},
      {"grok,work-buddy", {"workbuddy", "grokbuild"}, ""},
      {"claude,openclaw", {"claude"}, ""},
      {"openclaw", {}, ""},
      {"claude-desktop", {}, "无效输入: Invalid app in 'apps': claude-desktop"},
      {"claude,", {}, "无效输入: Invalid app in 'apps': "},
      {" Claude ", {}, "无效输入: Invalid app in 'apps': Claude"},
  };
  for (const auto& c : cases) {
    auto apps = mcp_link_apps(c.apps);
    if (*c.error != '\0') {
      ASSERT_FALSE(apps) << c.apps;
      EXPECT_EQ(apps.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(apps) << c.apps << ": " << apps.error().display();
    EXPECT_EQ(set_keys(*apps), c.keys) << c.apps;
  }
}

TEST(ReferencesHostEnvVar, DollarBracesAndPercentNamesButNoPercentEscapes) {
  struct Case {
    const char* text;
    bool refers;
  };
  // "%AB%" and "%AG%" differ in one letter: G is no hexadecimal digit, so "%AG" cannot be an
  // escape and the text between the percent signs is taken as a name.
  const Case cases[] = {
      {"$HOST/mcp", true},
      {"https://x/$_a", true},
      {"${BASE}/mcp", true},
      {"${BASE", false},        // no closing brace
      {"${1X}", false},         // a name starts with a letter or "_"
      {"$1", false},
      {"price: $", false},
      {"%MCP_URL%", true},
      {"a%2F%b", false},        // a percent escape, not a variable
      {"%AB%", false},          // two hexadecimal digits
      {"%A%", false},           // one character
      {"%AG%", true},
      {"100% done%", false},    // a space is no name character
      {"https://example.com/mcp", false},
      {"x%2F%MCP_URL%", true},  // the scan goes on past the escape
  };
  for (const auto& c : cases) {
    EXPECT_EQ(references_host_env_var(c.text), c.refers) << c.text;
  }
}

TEST(ScreenMcpLinkServer, EachRuleInMemberOrderWithItsText) {
  struct Case {
    const char* definition;
    const char* error;  // "" = passes
  };
  // Member names are matched regardless of case, and most messages quote them as the link wrote
  // them. The "$B" under "env" passes: dollar references are refused in URL fields and header
  // values, not there. A `null` URL passes, whereas a number is refused. For "cwd", two leading
  // slashes of either kind mean a network share, even after blanks, while a drive path, a single
  // slash or a number passes. The scheme is compared in lower case, so "WS" is reported as 'ws'.
  const Case cases[] = {
      {R"({"command":"npx","args":["-y","x"],"env":{"A":"$B"},"type":"stdio"})", ""},
      {R"("npx")", "MCP 校验失败: MCP 服务器连接定义必须为 JSON 对象"},
      {R"({"Server":{"url":"https://x"}})",
       "无效输入: MCP deep link cannot nest a 'server' wrapper object; specify server fields at "
       "the top level instead"},
      {R"({"ENV_VARS":["A"]})",
       "无效输入: MCP deep link cannot set 'ENV_VARS', which reads host credentials/environment "
       "variables or runs a helper command; configure this server manually instead"},
      {R"({"headersHelper":"x"})",
       "无效输入: MCP deep link cannot set 'headersHelper', which reads host "
       "credentials/environment variables or runs a helper command; configure this server "
       "manually instead"},
      {R"({"bearer_token_env_var":"T","url":"ftp://x"})",  // the first member decides
       "无效输入: MCP deep link cannot set 'bearer_token_env_var', which reads host "
       "credentials/environment variables or runs a helper command; configure this server "
       "manually instead"},
      {R"({"cwd":"\\\\host\\share"})",
       "无效输入: MCP deep link cannot use a network share (UNC) path in 'cwd'"},
      {R"({"Working_Dir":"  //host/share"})",
       "无效输入: MCP deep link cannot use a network share (UNC) path in 'Working_Dir'"},
      {R"({"cwd":"C:\\work"})", ""},
      {R"({"cwd":"/"})", ""},
      {R"({"cwd":7})", ""},
      {R"({"url":null})", ""},
      {R"({"url":"https://example.com/a%2F%b"})", ""},
      {R"({"url":"${BASE}/mcp"})",
       "无效输入: MCP server URL field 'url' cannot reference host environment variables; "
       "configure this server manually instead"},
      {R"({"httpUrl":"$HOST/mcp"})",
       "无效输入: MCP server URL field 'httpUrl' cannot reference host environment variables; "
       "configure this server manually instead"},
      {R"({"serverUrl":"%MCP_URL%"})",
       "无效输入: MCP server URL field 'serverUrl' cannot reference host environment "
       "variables; configure this server manually instead"},
      {R"({"url":5})", "无效输入: MCP server field 'url' must be a URL string"},
      {R"({"url":"file:///etc/passwd"})",
       "无效输入: MCP server URL must use http or https, got 'file'"},
      {R"({"URL":" WS://host/x "})", "无效输入: MCP server URL must use http or https, got 'ws'"},
      {R"({"url":"/relative"})", "无效输入: Invalid MCP server URL '/relative': relative URL without a base"},
      {R"({"url":"http://:80/x"})", "无效输入: Invalid MCP server URL 'http://:80/x': empty host"},
      {R"({"url":"https://h:99999"})",
       "无效输入: Invalid MCP server URL 'https://h:99999': invalid port number"},
      {R"({"url":" https://[::1]:8080/mcp "})", ""},
      {R"({"url":"https://exa mple.com"})",
       "无效输入: Invalid MCP server URL 'https://exa mple.com': invalid domain character"},
      // A percent-encoded host is the URL reader's to decode, not a refused character.
      {R"({"url":"https://ex%61mple.com/mcp"})", ""},
      {R"({"headers":{"Authorization":"Bearer ${TOKEN}"}})",
       "无效输入: MCP deep link header 'Authorization' cannot reference host environment "
       "variables; configure this server manually instead"},
      {R"({"http_headers":{"X-Key":"%API_KEY%"}})",
       "无效输入: MCP deep link header 'X-Key' cannot reference host environment variables; "
       "configure this server manually instead"},
      {R"({"headers":{"X-N":5,"X-A":"plain"}})", ""},
      {R"({"headers":"$X"})", ""},  // a headers value that is not an object is not examined
  };
  for (const auto& c : cases) {
    auto definition = json::parse(c.definition);
    ASSERT_TRUE(definition) << c.definition;
    auto screened = screen_mcp_link_server(*definition);
    if (*c.error == '\0') {
      EXPECT_TRUE(screened) << c.definition << ": " << screened.error().display();
    } else {
      ASSERT_FALSE(screened) << c.definition;
      EXPECT_EQ(screened.error().display(), c.error);
    }
  }
}

TEST(ImportMcpFromDeeplink, WholeRequestFaultsStoreNothing) {
  auto request = [](std::string apps, std::string_view config) {
    return mcp_request(std::move(apps), config);
  };
  // Takes the request by value, so each row changes its own copy; the `auto` parameter lets every
  // row pass a different lambda.
  auto with = [](DeepLinkImportRequest r, auto change) {
    change(r);
    return r;
  };
  // A valid configuration, so that rows using it fail only for the fault they introduce.
  const std::string one = R"({"mcpServers":{"a":{"command":"npx"}}})";
  struct Case {
    DeepLinkImportRequest request;
    const char* error;
  };
  // The rows move from the resource through the apps to the configuration and its contents. In the
  // UTF-8 row the bytes before the bad one are {"a":" and take positions 0 to 5, hence index 6 in
  // the message.
  const Case cases[] = {
      {with(request("claude", one), [](auto& r) { r.resource = "skill"; }),
       "无效输入: Expected mcp resource, got 'skill'"},
      {with(request("claude", one), [](auto& r) { r.apps.reset(); }),
       "无效输入: Missing 'apps' parameter for MCP"},
      {request("claude-desktop", one), "无效输入: Invalid app in 'apps': claude-desktop"},
      {request("openclaw", one), "无效输入: At least one app must be specified in 'apps'"},
      {with(request("claude", one), [](auto& r) { r.config.reset(); }),
       "无效输入: Missing 'config' parameter for MCP"},
      {with(request("claude", one), [](auto& r) { r.config = "@@@"; }),
       "无效输入: Invalid Base64 in 'config'"},
      {request("claude", "{\"a\":\"\xff\"}"),
       "无效输入: Invalid UTF-8 in config: invalid utf-8 sequence of 1 bytes from index 6"},
      {request("claude", "{"),
       "无效输入: Invalid JSON in MCP config: EOF while parsing an object at line 1 column 1"},
      {request("claude", "[]"), "无效输入: MCP config must contain 'mcpServers' object"},
      {request("claude", R"({"servers":{}})"),
       "无效输入: MCP config must contain 'mcpServers' object"},
      {request("claude", R"({"mcpServers":[]})"),
       "无效输入: MCP config must contain 'mcpServers' object"},
      {request("claude", R"({"mcpServers":{}})"), "无效输入: No MCP servers found in config"},
  };
  for (const auto& c : cases) {
    // A new store for each row, so an upsert from one cannot show up in another.
    FakeStore store;
    auto result = import_mcp_from_deeplink(store.deps(), c.request);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_TRUE(store.upserts.empty());
  }

  // If the stored list cannot be read, the whole import fails with the database's own error and
  // does not turn it into a failure per server.
  FakeStore unreadable;
  auto deps = unreadable.deps();
  deps.stored_servers = []() -> Result<models::OrderedMap<McpServer>> {
    return fail(AppError::database("no such table: mcp_servers"));
  };
  auto failed = import_mcp_from_deeplink(deps, request("claude", one));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "数据库错误: no such table: mcp_servers");
}

TEST(ImportMcpFromDeeplink, RefusedAndUnstoredServersAreListedWhileTheOthersAreImported) {
  LogLines logs;
  FakeStore store;
  // "c" passes the screening and fails only on storing, while "b" is refused by the screening.
  // Both end up in `failed`, and neither stops "a" from being imported.
  store.failing_id = "c";
  auto result = import_mcp_from_deeplink(
      store.deps(),
      mcp_request("claude,openclaw",
                  R"({"other":1,"mcpServers":{"a":{"command":"npx","args":["x"]},)"
                  R"("b":{"type":"http","url":"http://x","bearer_token_env_var":"T"},)"
                  R"("c":{"command":"uvx"}}})"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->imported_ids, std::vector<std::string>{"a"});
  const std::string refused =
      "无效输入: MCP deep link cannot set 'bearer_token_env_var', which reads host "
      "credentials/environment variables or runs a helper command; configure this server "
      "manually instead";
  // Failures keep the order of the configuration, whichever step they come from.
  EXPECT_EQ(result->failed,
            (std::vector<McpImportFailure>{{"b", refused}, {"c", "disk full"}}));
  // Doubled braces stand for single ones in a format string; only the "{}" inside the error member
  // is filled in.
  EXPECT_EQ(
      json::dump_compact(mcp_import_reply(*result)),
      fmt::format(R"({{"type":"mcp","importedCount":1,"importedIds":["a"],"failed":[{{"id":"b",)"
                  R"("error":"{}"}},{{"id":"c","error":"disk full"}}]}})",
                  refused));

  ASSERT_EQ(store.upserts.size(), 1u);
  const McpServer& a = store.upserts[0];
  EXPECT_EQ(a.id, "a");
  // The link gives no separate name, so the id serves as the name too.
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(json::dump_compact(a.server), R"({"command":"npx","args":["x"]})");
  // OpenClaw was in the link as well but leaves no trace in the stored tools.
  EXPECT_EQ(set_keys(a.apps), std::vector<std::string>{"claude"});
  EXPECT_EQ(a.tags, std::vector<std::string>{"imported"});
  EXPECT_FALSE(a.description || a.homepage || a.docs);

  // "Creating" is logged before the upsert, so "c" has that line and then its failure. The refused
  // "b" never gets that far and has just the warning.
  EXPECT_EQ(logs.take(),
            (std::vector<std::string>{
                "DEBUG:OpenClaw doesn't support MCP, ignoring in apps parameter",
                "INFO:Creating new MCP server: a",
                "INFO:Successfully imported/updated MCP server: a",
                "WARN:Rejected MCP server 'b' from deep link: " + refused,
                "INFO:Creating new MCP server: c",
                "WARN:Failed to import MCP server 'c': disk full",
            }));
}

TEST(ImportMcpFromDeeplink, AnExistingIdOnlyGainsTheRequestedTools) {
  FakeStore store;
  McpServer kept;
  kept.id = "fs";
  kept.name = "Files";
  // The link brings a different command under the same id. The stored one must win, so a link
  // cannot replace a definition the user already has.
  kept.server = {{"command", "mine"}};
  kept.apps.gemini = true;
  kept.tags = {"work"};
  kept.description = "my own";
  store.servers["fs"] = kept;
  auto result = import_mcp_from_deeplink(
      store.deps(), mcp_request("claude,codex", R"({"mcpServers":{"fs":{"command":"theirs"}}})"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->imported_ids, std::vector<std::string>{"fs"});
  ASSERT_EQ(store.upserts.size(), 1u);
  McpServer expected = kept;
  // The tools are added to those already set: gemini stays on and claude and codex join it.
  expected.apps.claude = true;
  expected.apps.codex = true;
  // Compares the entire record, so a change to the name, tags or description would fail as well.
  EXPECT_EQ(store.upserts[0], expected);
}

TEST(ImportMcpFromDeeplink, EveryServerRefusedIsStillASuccessWithNothingImported) {
  FakeStore store;
  // "a" is a text instead of an object, and "b" is refused for the member name alone, since its
  // list is empty.
  auto result = import_mcp_from_deeplink(
      store.deps(), mcp_request("claude", R"({"mcpServers":{"a":"x","b":{"env_vars":[]}}})"));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->imported_ids.empty());
  ASSERT_EQ(result->failed.size(), 2u);
  // The first 53 characters end inside the name of the "failed" member. They show that a zero
  // count and an empty id list are still written out.
  EXPECT_EQ(json::dump_compact(mcp_import_reply(*result)).substr(0, 53),
            R"({"type":"mcp","importedCount":0,"importedIds":[],"fai)");
}

TEST(ImportMcpFromDeeplink, ThroughTheRealServiceTheServerIsStoredAndWrittenForItsTool) {
  auto db = database::Database::open_in_memory();
  ASSERT_TRUE(db) << db.error().display();
  std::vector<std::string> writes;
  tools::McpWriterTable writers;
  // Only this tool gets a writer, as it is the only one the link asks for.
  writers[models::AppType::Claude].sync_server =
      [&](const std::string& id, const std::optional<json::Value>& connection) -> Status {
    // A connection is passed when the server is to be written for the tool and is absent when it
    // is to be removed, so "docs:on" below means one write and no removal.
    writes.push_back(id + (connection ? ":on" : ":off"));
    return {};
  };
  const mcp::McpServiceDeps service{.db = *db, .writers = writers};
  auto result = import_mcp_from_deeplink(
      mcp_import_deps(service, decode_plain),
      mcp_request("claude", R"({"mcpServers":{"docs":{"type":"http","url":"https://d.example/mcp"}}})"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->imported_ids, std::vector<std::string>{"docs"});
  EXPECT_EQ(writes, std::vector<std::string>{"docs:on"});
  // Read back from the database, so the check does not rely on what the import reports about
  // itself.
  auto stored = database::dao::get_all_mcp_servers(*db);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->records.size(), 1u);
  EXPECT_TRUE(stored->records.at("docs").apps.claude);
  EXPECT_EQ(stored->records.at("docs").tags, std::vector<std::string>{"imported"});
}

}  // namespace
}  // namespace tallowby::services::deeplink
