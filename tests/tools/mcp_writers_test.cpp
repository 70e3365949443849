// The MCP writers of the directly written tools: the Codex and Grok Build TOML conversions and
// edits (comments kept, the legacy table, refusals), Gemini CLI's entries (only the changed one
// converted, others left in place), Claude Code's one-entry edit, the OpenCode, Hermes and ZCode
// mappings, and a provider switch striking between a writer's plan and its rename.

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/toml_json.hpp"
#include "tool_home.hpp"
#include "tools/claude_code/mcp.hpp"
#include "tools/codex/mcp.hpp"
#include "tools/gemini/mcp.hpp"
#include "tools/grok/mcp.hpp"
#include "tools/hermes/mcp.hpp"
#include "tools/opencode/mcp.hpp"
#include "tools/zcode/mcp.hpp"

namespace tallowby::tools {
namespace {

namespace fs = std::filesystem;

// A parse failure is recorded without stopping the test; the caller then works on a default value,
// so later expectations may fail as well. The first reported text is the one to look at.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Runs an edit's transform once on `current`.
std::string transformed(const live::LiveEdit& edit, const live::OptBytes& current) {
  live::OptBytes given = current;  // a transform may take what it is given
  // The transform's result has two layers: the outer one says whether the edit was refused, the
  // inner one whether there are bytes to write.
  auto out = edit.transform(edit.path, given);
  EXPECT_TRUE(out) << out.error().display();
  // A refusal and a result without bytes both come back as an empty string, so tests that expect a
  // refusal call the transform themselves instead of going through this helper.
  return out && *out ? **out : std::string();
}

// The JSON form of one server table of a TOML text.
json::Value toml_server(const std::string& text, const std::string& id) {
  auto doc = toml::parse(text);
  EXPECT_TRUE(doc) << text;
  const json::Value all = toml::to_json(*doc);
  // A missing table or a missing id gives null rather than a failure, which lets the removal tests
  // ask for absence with `is_null()`.
  return all.contains("mcp_servers") && all["mcp_servers"].contains(id) ? all["mcp_servers"][id]
                                                                        : json::Value();
}

// Starts from no file at all, so the text returned holds nothing but the table written for id "x".
std::string codex_entry_text(const json::Value& spec) {
  return transformed(codex::codex_mcp_live_edit("config.toml", "x", spec, nullptr), std::nullopt);
}

// The conversion is checked through the edit: the spec is written as TOML, parsed again and dumped
// as JSON, so each expected string shows what the file would really hold, key order included.
TEST(CodexMcp, ConnectionToServerTable) {
  // Elements of the wrong kind are dropped one by one: `["a",1,"b"]` becomes `["a","b"]`, and
  // `[1]` leaves nothing, so the key goes too. A blank `cwd`, a null, an empty list, a list mixing
  // text with lists and an object with a number in it are left out. 18446744073709551615 does not
  // fit a signed 64-bit TOML integer and is written as the float 1.8446744073709552e19.
  struct Case {
    const char* spec;
    // `type` is missing from each table, since `command` or `url` already tells the two kinds
    // apart. A required key that the spec lacks is written as an empty string.
    const char* table;
  } cases[] = {
      {R"({"type":"stdio"})", R"({"command":""})"},
      {R"({"type":"http"})", R"({"url":""})"},
      {R"({"type":"sse","url":"u","headers":{"A":"b","N":1}})",
       R"({"url":"u","http_headers":{"A":"b"}})"},
      {R"({"command":"npx","args":["a",1,"b"],"cwd":"  ","env":{"A":"x","B":1}})",
       R"({"command":"npx","args":["a","b"],"env":{"A":"x"}})"},
      {R"({"command":"npx","args":[1],"env":{"B":1},"cwd":"/w"})",
       R"({"command":"npx","cwd":"/w"})"},
      {R"({"command":"c","timeout":5,"autoApprove":["x"],"startup_timeout_sec":30})",
       R"({"command":"c","startup_timeout_sec":30})"},
      {R"({"command":"c","o":{"k":1},"e":[],"n":null,"mixed":["a",[1]],"t":{"k":"v"},"big":18446744073709551615})",
       R"({"command":"c","t":{"k":"v"},"big":1.8446744073709552e19})"},
      {R"({"type":"ws","url":"u","x":true})", R"({"url":"u","x":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(json::dump_compact(toml_server(codex_entry_text(J(c.spec)), "x")), c.table);
  }
}

// "docs" stands in both tables with different commands and "old" in the legacy one alone, so a
// test can tell which table was used. The comments on the first and last settings show whether
// text outside the server tables was rewritten.
constexpr std::string_view kCodexFixture =
    "# Codex settings\n"
    "model = \"gpt-5\" # the default\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"npx\"\n"
    "args = [\"-y\", \"docs\"]\n"
    "\n"
    "[mcp_servers.docs.env]\n"
    "TOKEN = \"secret\"\n"
    "\n"
    "# an old layout\n"
    "[mcp.servers.old]\n"
    "url = \"https://old.example/mcp\"\n"
    "\n"
    "[mcp.servers.docs]\n"
    "command = \"legacy\"\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"o4-mini\" # keep\n";

// When an id is in both tables the legacy entry wins. The edits depend on this: an upsert that
// left the old entry in place would be undone by the next import.
TEST(CodexMcp, ImportTakesTheLegacyTableFirst) {
  McpImportMap servers;
  // The count is of servers, not of tables: "docs" appears twice in the fixture but adds one.
  EXPECT_EQ(codex::codex_mcp_import_text(kCodexFixture, servers), std::size_t{2});
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers["docs"].server["command"], "legacy");
  // The file has just a `url`; the `type` is added on import.
  EXPECT_EQ(json::dump_compact(servers["old"].server),
            R"({"type":"http","url":"https://old.example/mcp"})");
  EXPECT_TRUE(servers["old"].apps.codex);
  EXPECT_FALSE(servers["old"].apps.claude);
  // Already marked: nothing more is counted.
  EXPECT_EQ(codex::codex_mcp_import_text(kCodexFixture, servers), std::size_t{0});
  // False here means an error. A count of zero is still a success, as the blank text below shows.
  EXPECT_FALSE(codex::codex_mcp_import_text("[[[", servers));
  EXPECT_EQ(codex::codex_mcp_import_text("  \n", servers), std::size_t{0});
}

TEST(CodexMcp, EditsChangeOnlyTheServerTables) {
  // The id being written is in both tables. The new entry goes to `mcp_servers` and the legacy one
  // has to disappear.
  const std::string upserted = transformed(
      codex::codex_mcp_live_edit("config.toml", "docs", J(R"({"command":"uvx"})"), nullptr),
      std::string(kCodexFixture));
  EXPECT_TRUE(upserted.starts_with("# Codex settings\nmodel = \"gpt-5\" # the default\n"))
      << upserted;
  // This setting stands after the server tables, so its comment surviving shows that the tail of
  // the file was kept as well as the head.
  EXPECT_NE(upserted.find("model = \"o4-mini\" # keep"), std::string::npos) << upserted;
  EXPECT_EQ(upserted.find("legacy"), std::string::npos) << upserted;
  EXPECT_EQ(upserted.find("TOKEN"), std::string::npos) << upserted;  // replaced whole
  EXPECT_EQ(json::dump_compact(toml_server(upserted, "docs")), R"({"command":"uvx"})");

  // Removal has to clear both tables; with "docs" left in the legacy one, import would bring the
  // server back.
  const std::string removed =
      transformed(codex::codex_mcp_live_edit("config.toml", "docs", std::nullopt, nullptr),
                  std::string(kCodexFixture));
  EXPECT_TRUE(toml_server(removed, "docs").is_null());
  EXPECT_EQ(removed.find("legacy"), std::string::npos);
  // "old" lives in the legacy table too, but its id was not the one removed, so its entry must
  // survive.
  EXPECT_NE(removed.find("https://old.example/mcp"), std::string::npos);
  // An id that is nowhere leaves the text as it was.
  EXPECT_EQ(transformed(codex::codex_mcp_live_edit("config.toml", "nope", std::nullopt, nullptr),
                        std::string(kCodexFixture)),
            kCodexFixture);

  // A wrong shape is replaced on upsert and tolerated on removal.
  const std::string fixed =
      transformed(codex::codex_mcp_live_edit("config.toml", "a", J(R"({"command":"x"})"), nullptr),
                  std::string("mcp_servers = \"oops\"\n"));
  // `mcp_servers` was a string, which cannot hold entries, so it gives way to a table containing
  // the new one.
  EXPECT_EQ(json::dump_compact(toml_server(fixed, "a")), R"({"command":"x"})");

  // A file that does not parse: the upsert is refused with its own text, removal leaves it.
  auto failure = std::make_shared<std::optional<AppError>>();
  // The last argument is a slot for the tool's own error. The transform's result says that the
  // edit was refused, and the slot holds the worded reason for the caller to show.
  auto edit = codex::codex_mcp_live_edit("config.toml", "a", J(R"({"command":"x"})"), failure);
  live::OptBytes unparsable = std::string("model = = 1\n");
  EXPECT_FALSE(edit.transform(edit.path, unparsable));
  ASSERT_TRUE(*failure);
  EXPECT_TRUE((*failure)->display().starts_with("MCP 校验失败: 解析 config.toml 失败: "))
      << (*failure)->display();
  // Removal hands unparsable text back unchanged and counts as a success, unlike the upsert above,
  // which would have to rewrite a file it cannot read.
  EXPECT_EQ(transformed(codex::codex_mcp_live_edit("config.toml", "a", std::nullopt, nullptr),
                        std::string("model = = 1\n")),
            "model = = 1\n");
}

// The legacy table's entries move into `mcp_servers` with all they hold and their comments; the
// rest of the file is byte for byte what it was.
TEST(CodexMcp, LegacyEntriesAreMigratedNotDropped) {
  // Has a comment above the header, one after a value, a key beyond command and args, and an
  // inline table: details that rebuilding the entry from its values could lose or reformat.
  const std::string before =
      "model = \"gpt-5\"\n"
      "\n"
      "# codex\n"
      "[mcp.servers.old]\n"
      "command = \"legacy\" # theirs\n"
      "args = [\"--x\"]\n"
      "startup_timeout_sec = 20\n"
      "env = { TOKEN = \"t\" }\n";
  // The id written is "new", yet "old" is moved as well: an upsert migrates the other legacy
  // entries along the way.
  const std::string after = transformed(
      codex::codex_mcp_live_edit("config.toml", "new", J(R"({"command":"n"})"), nullptr), before);
  // The whole text is compared. For "old" only the header differs, from `[mcp.servers.old]` to
  // `[mcp_servers.old]`, and the new table is added at the end.
  EXPECT_EQ(after,
            "model = \"gpt-5\"\n"
            "\n"
            "# codex\n"
            "[mcp_servers.old]\n"
            "command = \"legacy\" # theirs\n"
            "args = [\"--x\"]\n"
            "startup_timeout_sec = 20\n"
            "env = { TOKEN = \"t\" }\n"
            "\n"
            "[mcp_servers.new]\n"
            "command = \"n\"\n");
  // What import reads back is what the legacy entry held: the stored list and the file agree.
  McpImportMap from_before;
  McpImportMap from_after;
  // Separate maps are needed, because an id already in the map would influence the second import.
  ASSERT_TRUE(codex::codex_mcp_import_text(before, from_before));
  ASSERT_TRUE(codex::codex_mcp_import_text(after, from_after));
  EXPECT_TRUE(json::equal(from_before["old"].server, from_after["old"].server));
  EXPECT_TRUE(from_after["new"].apps.codex);

  // An id in both places stays in the legacy table rather than being lost.
  const std::string both =
      "[mcp_servers.a]\ncommand = \"current\"\n\n[mcp.servers.a]\ncommand = \"older\"\n";
  // Moving the legacy "a" would overwrite the current one or be overwritten by it, so it stays
  // where it is. This holds for ids other than the one being written; an upsert of "a" itself
  // would clear its legacy entry.
  const std::string kept = transformed(
      codex::codex_mcp_live_edit("config.toml", "b", J(R"({"command":"b"})"), nullptr), both);
  EXPECT_NE(kept.find("[mcp.servers.a]\ncommand = \"older\""), std::string::npos) << kept;
  EXPECT_EQ(json::dump_compact(toml_server(kept, "a")), R"({"command":"current"})");
}

// A resync of a server whose entry the user wrote by hand changes only what differs.
TEST(CodexMcp, UpsertEditsTheEntryWhereItStands) {
  // The header and the inline `env` carry comments, and `env` stands before `args`, so replacing
  // the table instead of editing it would show up in the comments, the order or the layout.
  const std::string before =
      "[mcp_servers.docs] # mine\n"
      "command = \"npx\"\n"
      "env = { TOKEN = \"a\", MODE = \"x\" } # inline\n"
      "args = [\"-y\"]\n";
  // Each case differs from the fixture in one respect: nothing, a changed value, an added key, or
  // removed ones. In the last, `args` and `MODE` are absent from the connection and so leave the
  // file, while the comment after `env` stays.
  const struct {
    const char* connection;
    // Null means the text must come out exactly as it went in.
    const char* after;
  } cases[] = {
      {R"({"command":"npx","args":["-y"],"env":{"TOKEN":"a","MODE":"x"}})", nullptr},
      {R"({"command":"npx","args":["-y"],"env":{"TOKEN":"b","MODE":"x"}})",
       "[mcp_servers.docs] # mine\n"
       "command = \"npx\"\n"
       "env = { TOKEN = \"b\", MODE = \"x\" } # inline\n"
       "args = [\"-y\"]\n"},
      {R"({"command":"npx","args":["-y"],"env":{"TOKEN":"a","MODE":"x","NEW":"n"}})",
       "[mcp_servers.docs] # mine\n"
       "command = \"npx\"\n"
       "env = { TOKEN = \"a\", MODE = \"x\", NEW = \"n\" } # inline\n"
       "args = [\"-y\"]\n"},
      {R"({"command":"uvx","env":{"TOKEN":"a"}})",
       "[mcp_servers.docs] # mine\n"
       "command = \"uvx\"\n"
       "env = { TOKEN = \"a\" } # inline\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    EXPECT_EQ(
        transformed(codex::codex_mcp_live_edit("config.toml", "docs", J(c.connection), nullptr),
                    before),
        c.after != nullptr ? c.after : before);
  }
  // A whole inline `mcp_servers` stays inline.
  EXPECT_EQ(
      transformed(codex::codex_mcp_live_edit("config.toml", "b", J(R"({"command":"y"})"), nullptr),
                  std::string("mcp_servers = { a = { command = \"x\" } }\n")),
      "mcp_servers = { a = { command = \"x\" }, b = { command = \"y\" } }\n");
}

TEST(GrokMcp, TablesUseHeadersAndKeepTimeouts) {
  // Unlike the Codex table, this one names the headers `headers`, not `http_headers`, and keeps
  // `timeout` and `autoApprove`. `type` is dropped in both.
  const toml::Table t = grok::grok_mcp_entry_from_spec(J(
      R"({"type":"http","url":"https://x","headers":{"A":"b"},"timeout":30,"autoApprove":["t"]})"));
  // The entry is a bare table, so it is placed in a small document before being turned into JSON
  // the way a real file would be.
  toml::Table root;
  toml::Table servers;
  servers.insert("x", toml::Item(t));
  root.insert("mcp_servers", toml::Item(std::move(servers)));
  EXPECT_EQ(json::dump_compact(toml::to_json(root)["mcp_servers"]["x"]),
            R"({"url":"https://x","timeout":30,"autoApprove":["t"],"headers":{"A":"b"}})");

  McpImportMap imported;
  // Three tables give a count of two: "b" has neither a command nor a url and is skipped without
  // failing the import.
  EXPECT_EQ(grok::grok_mcp_import_text(
                "[mcp_servers.a]\nurl = \"https://a\"\nhttp_headers = { K = \"v\" }\n"
                "since = 1979-05-27T07:32:00Z\nnested = [[1, 2], [\"x\"]]\n"
                "[mcp_servers.b]\nargs = [\"only\"]\n"
                "[mcp_servers.c]\ncommand = \"run\"\n",
                imported),
            std::size_t{2});
  // `http_headers` is accepted on reading and stored as `headers`. The date becomes a string,
  // where the Codex import skips such a field, and nested lists are kept as they are.
  EXPECT_EQ(json::dump_compact(imported["a"].server),
            R"({"url":"https://a","headers":{"K":"v"},"since":"1979-05-27T07:32:00Z",)"
            R"("nested":[[1,2],["x"]],"type":"http"})");
  EXPECT_EQ(json::dump_compact(imported["c"].server), R"({"command":"run","type":"stdio"})");
  EXPECT_FALSE((imported.count("b") > 0));
  EXPECT_TRUE(imported["a"].apps.grokbuild);
}

// The kind of server is carried by the key: `httpUrl` for http, `url` for sse, `command` for
// stdio. That is why `type` can be left out on writing and worked out again on reading.
TEST(GeminiMcp, EntriesInGeminisSpelling) {
  // Timeouts come out as one `timeout` in milliseconds: 60000 when none is given, 90 seconds as
  // 90000, 1.5 seconds as 1500. A tool timeout of 5000 alone gives 10000, not 5000. With both
  // startup keys present, `startup_timeout_ms` stays in the entry as an ordinary key.
  struct Case {
    const char* entry;
    // Holds either the written entry or the error text, so accepted and refused input share one
    // table.
    const char* written;
  } cases[] = {
      {R"({"type":"http","url":"https://x","headers":{"A":"b"}})",
       R"({"httpUrl":"https://x","headers":{"A":"b"},"timeout":60000})"},
      {R"({"type":"sse","url":"https://x"})", R"({"url":"https://x","timeout":60000})"},
      {R"({"type":"stdio","command":"npx","startup_timeout_sec":90})",
       R"({"command":"npx","timeout":90000})"},
      {R"({"command":"npx","tool_timeout_ms":5000})", R"({"command":"npx","timeout":10000})"},
      {R"({"command":"npx","startup_timeout_sec":-1,"startup_timeout_ms":7,"tool_timeout_sec":1.5})",
       R"({"command":"npx","startup_timeout_ms":7,"timeout":1500})"},
      {R"({"id":"x","name":"X","enabled":true,"server":{"command":"c","description":"d"}})",
       R"({"command":"c","timeout":60000})"},
      {R"("text")", "MCP 校验失败: MCP 服务器 'x' 不是对象"},
      {R"({"server":1})", "MCP 校验失败: MCP 服务器 'x' server 字段不是对象"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto written = gemini::gemini_mcp_entry("x", J(c.entry));
    EXPECT_EQ(written ? json::dump_compact(*written) : written.error().display(), c.written);
  }
  // The way back: `httpUrl` is renamed to `url` and recorded as http, while `timeout` passes
  // through without being scaled.
  EXPECT_EQ(json::dump_compact(gemini::gemini_mcp_connection(J(R"({"httpUrl":"u","timeout":1})"))),
            R"({"timeout":1,"url":"u","type":"http"})");
  // A plain `url` reads as sse here, not http, so the two URL keys must not be mixed up when
  // writing.
  EXPECT_EQ(json::dump_compact(gemini::gemini_mcp_connection(J(R"({"url":"u"})"))),
            R"({"url":"u","type":"sse"})");
  EXPECT_EQ(json::dump_compact(gemini::gemini_mcp_connection(J(R"({"command":"c"})"))),
            R"({"command":"c","type":"stdio"})");
}

// "mine" has a `description` and an `enabled` flag, which the conversion strips, and a timeout
// other than the default. If an edit converted it along with the changed entry, the difference
// would be visible.
constexpr std::string_view kGeminiFixture = R"({
  "theme": "Dracula",
  "mcpServers": {
    "remote": {"httpUrl": "https://r.example/mcp", "timeout": 60000},
    "events": {"url": "https://e.example/sse"},
    "mine": {"command": "node", "args": ["srv.js"], "timeout": 30000, "description": "by hand", "enabled": true}
  },
  "selectedAuthType": "gemini-api-key"
}
)";

TEST(GeminiMcp, OnlyTheChangedEntryIsWrittenAndOthersStayInPlace) {
  const std::string fixture(kGeminiFixture);
  // Conversion happens before the edit is built; the edit then places the finished entry and has
  // no need to convert the others.
  const json::Value entry = *gemini::gemini_mcp_entry("new", J(R"({"command":"uvx"})"));
  const std::string added =
      transformed(gemini::gemini_mcp_live_edit("settings.json", "new", entry, nullptr), fixture);
  const json::Value root = J(added);
  EXPECT_EQ(json::dump_compact(root["mcpServers"]["mine"]),
            R"({"command":"node","args":["srv.js"],"timeout":30000,"description":"by hand",)"
            R"("enabled":true})");
  // Reads the keys in file order: existing entries keep their places and the new one goes last.
  std::vector<std::string> order;
  for (auto it = root["mcpServers"].begin(); it != root["mcpServers"].end(); ++it) {
    order.push_back(it.key());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"remote", "events", "mine", "new"}));
  EXPECT_EQ(root["selectedAuthType"], "gemini-api-key");
  EXPECT_TRUE(added.ends_with("}\n"));

  // The same entry again, or a removal of an absent id, writes nothing.
  auto again = gemini::gemini_mcp_live_edit("settings.json", "new", entry, nullptr);
  // Feeds the result of the first edit to the same edit. Exact equality of the text, not just of
  // the JSON, is what shows that nothing would be rewritten.
  live::OptBytes given = added;
  EXPECT_EQ(*again.transform(again.path, given), added);
  auto absent = gemini::gemini_mcp_live_edit("settings.json", "nope", std::nullopt, nullptr);
  // Set again because the previous transform may have taken the bytes out of `given`.
  given = fixture;
  EXPECT_EQ(*absent.transform(absent.path, given), fixture);

  McpImportMap imported;
  EXPECT_EQ(gemini::gemini_mcp_import_text("settings.json", fixture, imported), std::size_t{3});
  // The fixture has no `type` anywhere; the three values are worked out from `httpUrl`, `url` and
  // `command`.
  EXPECT_EQ(imported["remote"].server["type"], "http");
  EXPECT_EQ(imported["events"].server["type"], "sse");
  EXPECT_EQ(imported["mine"].server["type"], "stdio");

  auto failure = std::make_shared<std::optional<AppError>>();
  auto refused = gemini::gemini_mcp_live_edit("settings.json", "a", entry, failure);
  // Valid JSON, but a list has no place for `mcpServers`. The edit refuses it instead of replacing
  // the user's file.
  live::OptBytes not_an_object = std::string("[1]");
  EXPECT_FALSE(refused.transform(refused.path, not_an_object));
  ASSERT_TRUE(*failure);
  EXPECT_EQ((*failure)->display(), "配置错误: ~/.gemini/settings.json 根必须是对象");
}

TEST(ClaudeMcp, OneEntryChangesTheOthersPassThroughUnchanged) {
  // There are two `mcpServers` objects, one inside a project and one at the top level. The edit
  // must change the top-level one and leave the project's alone.
  const std::string fixture =
      R"({"projects":{"/p":{"mcpServers":{"local":{"command":"x"}}}},"mcpServers":{)"
      R"("a":{"command":"a","enabled":true},"b":{"type":"http","url":"u"}},"numStartups":1})";
  // The entry is replaced, not merged: the old `enabled` goes, and the `id` in the given
  // connection is not written.
  const std::string changed =
      transformed(claude_code::claude_mcp_entry_edit(".claude.json", "a",
                                                     J(R"({"command":"new","id":"a"})"), nullptr),
                  fixture);
  const json::Value root = J(changed);
  EXPECT_EQ(json::dump_compact(root["mcpServers"]),
            R"({"a":{"command":"new"},"b":{"type":"http","url":"u"}})");
  EXPECT_EQ(root["projects"]["/p"]["mcpServers"]["local"]["command"], "x");
  EXPECT_EQ(root["numStartups"], 1);
  // "a" keeps its `enabled` flag this time, because the cleaning applies to the entry being
  // written and not to its neighbours.
  const std::string added = transformed(
      claude_code::claude_mcp_entry_edit(".claude.json", "c", J(R"({"command":"c"})"), nullptr),
      fixture);
  EXPECT_EQ(json::dump_compact(J(added)["mcpServers"]),
            R"({"a":{"command":"a","enabled":true},"b":{"type":"http","url":"u"},)"
            R"("c":{"command":"c"}})");
  EXPECT_EQ(
      transformed(claude_code::claude_mcp_entry_edit(".claude.json", "zz", std::nullopt, nullptr),
                  fixture),
      fixture);

  McpImportMap imported;
  // "bad" has a url but no `type`, so it is taken for a stdio server without a command. It is
  // skipped, and the import still succeeds with the other entry.
  EXPECT_EQ(claude_code::claude_mcp_import_text(R"({"mcpServers":{"ok":{"command":"c"},)"
                                                R"("bad":{"url":"u"}}})",
                                                imported),
            std::size_t{1});
  EXPECT_TRUE(imported["ok"].apps.claude);
  EXPECT_FALSE((imported.count("bad") > 0));
  auto broken = claude_code::claude_mcp_import_text("{", imported);
  // Fatal on purpose: `error()` below may be read only when there is no value.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("MCP 校验失败: 解析 ~/.claude.json 失败: "));
}

// The two directions are not exact opposites: sse and http both become `remote`, and `remote` is
// read back as http.
TEST(OpenCodeMcp, LocalAndRemoteEntriesBothWays) {
  // Command and arguments share one list, so a missing command is written as "" to keep the first
  // place for it. `args` that is not a list is ignored, `env` is renamed to `environment`, and an
  // empty `env` and `cwd` are left out.
  struct Case {
    const char* connection;
    const char* entry;
  } cases[] = {
      {R"({"type":"stdio","args":["a","b"],"env":{},"cwd":"/x"})",
       R"({"type":"local","command":["","a","b"],"enabled":true})"},
      {R"({"command":"npx","args":"x","env":{"K":"v"}})",
       R"({"type":"local","command":["npx"],"environment":{"K":"v"},"enabled":true})"},
      {R"({"type":"sse","url":"u","headers":{"A":"b"}})",
       R"({"type":"remote","url":"u","headers":{"A":"b"},"enabled":true})"},
      {R"({"type":"ws"})", "MCP 校验失败: Unknown MCP type: ws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    auto entry = opencode::opencode_mcp_entry(J(c.connection));
    EXPECT_EQ(entry ? json::dump_compact(*entry) : entry.error().display(), c.entry);
  }
  McpImportMap imported;
  // "a" has no `type` and is read as local. The other four are skipped: a command that is not a
  // list, a remote without a url, an unknown type and a plain string.
  EXPECT_EQ(opencode::opencode_mcp_import(
                J(R"({"a":{"command":["npx","-y","srv"],"enabled":false},)"
                  R"("r":{"type":"remote","url":"https://r","headers":{}},)"
                  R"("s":{"type":"local","command":"npx"},"n":{"type":"remote"},)"
                  R"("w":{"type":"weird"},"t":"text"})"),
                imported),
            std::size_t{2});
  // The first element of the list is the command and the rest are its arguments.
  EXPECT_EQ(json::dump_compact(imported["a"].server),
            R"({"type":"stdio","command":"npx","args":["-y","srv"]})");
  // Marked for OpenCode even though the entry says `enabled: false`; the ZCode import treats that
  // flag differently.
  EXPECT_TRUE(imported["a"].apps.opencode);
  EXPECT_EQ(json::dump_compact(imported["r"].server), R"({"type":"http","url":"https://r"})");
  // Skipped entries must not leave an empty record in the map.
  EXPECT_EQ(imported.size(), 2u);
}

TEST(HermesMcp, UsersSettingsWinInTheMerge) {
  // Keys that describe the connection follow the new entry, and the user's own settings follow the
  // existing one. In the first case `args` goes because the new entry has none, while `enabled:
  // false` beats the new `true`.
  struct Case {
    const char* existing;
    const char* entry;
    // The unconverted connection is needed for its `type`, which the converted entry no longer
    // has. It decides whether `transport: sse` stays or goes. When the existing value is not an
    // object there is nothing to merge and the entry is returned as it is.
    const char* connection;
    const char* merged;
  } cases[] = {
      {R"({"command":"old","args":["x"],"enabled":false,"timeout":30,"tools":{"include":["a"]}})",
       R"({"command":"new","enabled":true})", R"({"command":"new"})",
       R"({"enabled":false,"timeout":30,"tools":{"include":["a"]},"command":"new"})"},
      {R"({"url":"u","transport":"sse"})", R"({"url":"u2","enabled":true})",
       R"({"type":"sse","url":"u2"})", R"({"url":"u2","enabled":true,"transport":"sse"})"},
      {R"({"url":"u","transport":"sse"})", R"({"url":"u2","enabled":true})",
       R"({"type":"http","url":"u2"})", R"({"url":"u2","enabled":true})"},
      {R"("odd")", R"({"url":"u","enabled":true})", R"({"type":"sse","url":"u"})",
       R"({"url":"u","enabled":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    EXPECT_EQ(json::dump_compact(
                  hermes::merge_hermes_mcp_entry(J(c.existing), J(c.entry), J(c.connection))),
              c.merged);
  }
}

TEST(ZCodeMcp, EntriesCarryTheirEnabledFlag) {
  // Writing an entry means the server is on, so `enabled` becomes true even if the connection said
  // false.
  EXPECT_EQ(json::dump_compact(*zcode::zcode_mcp_entry(J(R"({"command":"c","enabled":false})"))),
            R"({"command":"c","enabled":true})");
  EXPECT_FALSE(zcode::zcode_mcp_entry(J("[]")));
  McpImportMap imported;
  // Both "off" and "odd" are counted. Just a real `false` turns the ZCode mark off; the text "no"
  // is not a boolean and leaves it on. "bad" is skipped.
  EXPECT_EQ(zcode::zcode_mcp_import(J(R"({"off":{"command":"c","enabled":false},)"
                                      R"("odd":{"command":"c","enabled":"no"},"bad":"text"})"),
                                    imported),
            std::size_t{2});
  EXPECT_FALSE(imported["off"].apps.zcode);
  EXPECT_TRUE(imported["odd"].apps.zcode);
  // The flag has moved into the app marks and is not kept in the stored connection.
  EXPECT_EQ(json::dump_compact(imported["off"].server), R"({"command":"c"})");
}

class McpWriterFiles : public testing::ToolHomeTest {
 protected:
  // Builds the table anew on each call, with the writers bound to the fixture's dependencies.
  McpWriterTable table() {
    McpWriterTable t;
    codex::register_codex_mcp(t, deps());
    gemini::register_gemini_mcp(t, deps());
    grok::register_grok_mcp(t, deps());
    claude_code::register_claude_mcp(t, deps());
    return t;
  }
};

TEST_F(McpWriterFiles, ToolsThatAreNotSetUpGetNothing) {
  const McpWriterTable t = table();
  for (models::AppType app : {models::AppType::Codex, models::AppType::Gemini,
                              models::AppType::GrokBuild, models::AppType::Claude}) {
    SCOPED_TRACE(models::app_type_id(app));
    // A tool that is not set up is a success without effect, not an error, so that syncing to
    // several tools does not fail on one the user does not have.
    EXPECT_TRUE(t.at(app).sync_server("x", J(R"({"command":"c"})")));
    EXPECT_TRUE(t.at(app).remove_server("x"));
  }
  EXPECT_TRUE(fs::is_empty(home()) || !fs::exists(home() / ".codex"));
  EXPECT_FALSE(fs::exists(home() / ".gemini"));
  EXPECT_FALSE(fs::exists(home() / ".claude.json"));
}

TEST_F(McpWriterFiles, ANewFileHoldingServersIsOwnerOnly) {
  // The directory alone makes Gemini count as set up. The settings file does not exist yet, so the
  // writer has to create it.
  fs::create_directories(home() / ".gemini");
  ASSERT_TRUE(table()
                  .at(models::AppType::Gemini)
                  .sync_server("x", J(R"({"command":"c","env":{"TOKEN":"t"}})")));
  const auto perms = fs::status(home() / ".gemini" / "settings.json").permissions();
  // Server entries can hold tokens in `env`, so no permission bit for group or others may be set.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(McpWriterFiles, HermesKeepsTheUsersSettingsAndTheRestOfTheFile) {
  const fs::path file = home() / ".hermes" / "config.yaml";
  // "docs" has settings of the user's own, "events" a transport, and one entry has the number 7 as
  // its key. Comments and the sections around the servers show whether the rest of the file was
  // kept.
  write(file,
        "# Hermes\n"
        "model:\n  default: m1 # mine\n"
        "mcp_servers:\n"
        "  docs:\n    command: old\n    args: [x]\n    enabled: false\n    timeout: 30\n"
        "  events:\n    url: https://e.example/sse\n    transport: sse\n"
        "  7: {command: numeric}\n"
        "memory:\n  limit: 3\n");
  McpWriterTable t;
  hermes::register_hermes_mcp(t, deps());
  const McpWriters& w = t.at(models::AppType::Hermes);
  ASSERT_TRUE(w.present());
  // Passes both forms, the converted entry to write and the connection it came from, as the merge
  // needs them.
  ASSERT_TRUE(w.sync_converted("docs", J(R"({"command":"new","enabled":true})"),
                               J(R"({"command":"new"})")));
  const std::string text = read(file);
  EXPECT_TRUE(text.starts_with("# Hermes\nmodel:\n  default: m1 # mine\n")) << text;
  EXPECT_NE(text.find("memory:\n  limit: 3"), std::string::npos) << text;
  McpImportMap imported;
  // "docs" and "events"; the entry under the numeric key is not counted.
  EXPECT_EQ(w.read_servers(imported), std::size_t{2});
  EXPECT_EQ(json::dump_compact(imported["docs"].server), R"({"type":"stdio","command":"new"})");
  EXPECT_EQ(json::dump_compact(imported["events"].server),
            R"({"type":"sse","url":"https://e.example/sse"})");
  // The entry passed in said `enabled: true`, so this shows that the user's choice won in the file
  // too.
  EXPECT_NE(text.find("enabled: false"), std::string::npos) << text;
  EXPECT_NE(text.find("timeout: 30"), std::string::npos) << text;
  // The old arguments belonged to the old command and must not be handed to the new one.
  EXPECT_EQ(text.find("args"), std::string::npos) << text;

  ASSERT_TRUE(w.remove_server("events"));
  EXPECT_EQ(read(file).find("events"), std::string::npos);
  const std::string before = read(file);
  // Removing an unknown id succeeds and leaves the text exactly as it was.
  ASSERT_TRUE(w.remove_server("nobody"));
  EXPECT_EQ(read(file), before);
}

TEST_F(McpWriterFiles, OpenCodeKeepsCommentsAndZCodeTakesItsEntries) {
  const fs::path opencode_file = home() / ".config" / "opencode" / "opencode.jsonc";
  // One comment stands inside the object and another follows an entry on the same line; both must
  // survive when a new entry is added.
  write(opencode_file,
        "{\n  // my servers\n  \"mcp\": {\n    \"local\": {\"type\": \"local\", "
        "\"command\": [\"npx\", \"srv\"]}, // started by hand\n"
        "    \"remote\": {\"type\": \"remote\", \"url\": \"https://r\"}\n  }\n}\n");
  McpWriterTable t;
  opencode::register_opencode_mcp(t, deps());
  zcode::register_zcode_mcp(t, deps());
  const McpWriters& oc = t.at(models::AppType::OpenCode);
  ASSERT_TRUE(oc.sync_server("web", J(R"({"type":"http","url":"https://w"})")));
  std::string text = read(opencode_file);
  EXPECT_NE(text.find("// my servers"), std::string::npos) << text;
  EXPECT_NE(text.find("// started by hand"), std::string::npos) << text;
  EXPECT_NE(text.find("\"web\""), std::string::npos) << text;
  ASSERT_TRUE(oc.remove_server("local"));
  McpImportMap imported;
  // "remote" and the added "web" remain after "local" is removed.
  EXPECT_EQ(oc.read_servers(imported), std::size_t{2});
  EXPECT_EQ(json::dump_compact(imported["web"].server), R"({"type":"http","url":"https://w"})");

  // ZCode: nothing while it is not set up; then its CLI configuration takes the entry.
  const McpWriters& zc = t.at(models::AppType::ZCode);
  int commits = 0;
  auto commit = [&]() -> Status {
    ++commits;
    return {};
  };
  // Shared by both calls below, so the difference between them comes from the `.zcode` directory
  // alone.
  McpChange enable{.kind = McpChange::Kind::Enable, .connection = J(R"({"command":"z"})")};
  ASSERT_TRUE(zc.apply_with_commit("z", enable, commit));
  // The commit runs even though there is no file to write; otherwise the change could not be
  // stored while the tool is not set up.
  EXPECT_EQ(commits, 1);
  EXPECT_FALSE(fs::exists(home() / ".zcode"));
  fs::create_directories(home() / ".zcode");
  ASSERT_TRUE(zc.apply_with_commit("z", enable, commit));
  EXPECT_EQ(commits, 2);
  // Kept as the state to compare with after the refused removal.
  const json::Value cli = J(read(home() / ".zcode" / "cli" / "config.json"));
  EXPECT_EQ(json::dump_compact(cli["mcp"]["servers"]["z"]), R"({"command":"z","enabled":true})");
  // A failing commit puts the file back.
  auto refused = zc.apply_with_commit("z", McpChange{.kind = McpChange::Kind::Remove},
                                      [] { return Status(fail(AppError::message("db"))); });
  EXPECT_FALSE(refused);
  // Compared as JSON: the entry that was to be removed is there again, so the file and the
  // uncommitted store still agree.
  EXPECT_EQ(J(read(home() / ".zcode" / "cli" / "config.json")), cli);
  McpImportMap from_zcode;
  EXPECT_EQ(zc.read_servers(from_zcode), std::size_t{1});
  EXPECT_TRUE(from_zcode["z"].apps.zcode);
}

// The log lines of the readers on import and of the Codex conversion on edit, worded and
// targeted as the program's log promises (the Grok Build edit reuses the Codex conversion and
// its target).
TEST(McpLogLines, ImportAndEditLogEachEntryTheyTakeOrSkip) {
  std::vector<std::string> lines;
  // The callback refers to the local `lines`, so it has to be cleared before the test ends. The
  // filter on the target keeps lines from other parts of the program out of the comparison.
  log::set_capture([&](log::Level level, std::string_view target, std::string_view message) {
    if (target.starts_with("tallowby_lib::mcp::")) {
      lines.push_back(fmt::format("{} {} {}", log::level_name(level), target, message));
    }
  });
  // Debug lines are among those expected, so the level is changed for the calls and put back
  // afterwards for the tests that follow.
  const log::Level before = log::max_level();
  log::set_max_level(log::Level::Debug);
  // One map is shared by the imports on purpose: "ok" is new when it comes from Claude Code, so
  // the Codex import finds it there and logs that it was enabled for Codex instead.
  McpImportMap servers;
  (void)claude_code::claude_mcp_import_text(
      R"({"mcpServers":{"ok":{"command":"c"},"bad":{"url":"u"}}})", servers);
  (void)codex::codex_mcp_import_text(
      "[mcp_servers.ok]\ncommand = \"c\"\nwhen = 1979-05-27T07:32:00Z\n"
      "[mcp_servers.cx]\ntype = \"weird\"\ncommand = \"x\"\n",
      servers);
  (void)opencode::opencode_mcp_import(J(R"({"oc":{"type":"local","command":["npx"]},"w":"text"})"),
                                      servers);
  // One key for each kind of line: `timeout` is logged as an extension field, `color` as a custom
  // one, and `gone` as skipped because TOML has no null.
  const json::Value spec = J(R"({"command":"npx","timeout":5,"color":"blue","gone":null})");
  (void)transformed(codex::codex_mcp_live_edit("config.toml", "ed", spec, nullptr), std::nullopt);
  log::set_max_level(before);
  log::set_capture({});

  const std::vector<std::string> expected = {
      "INFO tallowby_lib::mcp::claude 导入新 MCP 服务器 'ok'",
      "WARN tallowby_lib::mcp::claude 跳过无效 MCP 服务器 'bad': MCP 校验失败: stdio 类型的 MCP "
      "服务器缺少 command 字段",
      "WARN tallowby_lib::mcp::claude 导入完成，但有 1 项失败: [\"bad: MCP 校验失败: stdio 类型的 "
      "MCP 服务器缺少 command 字段\"]",
      "DEBUG tallowby_lib::mcp::codex 跳过日期时间字段 'when' (TOML → JSON)",
      "INFO tallowby_lib::mcp::codex MCP 服务器 'ok' 已启用 Codex 应用",
      "WARN tallowby_lib::mcp::codex 跳过未知类型 'weird' 的 Codex MCP 项 'cx'",
      "INFO tallowby_lib::mcp::opencode Imported new MCP server 'oc' from OpenCode",
      "WARN tallowby_lib::mcp::opencode Skip invalid OpenCode MCP server 'w': OpenCode MCP spec "
      "must be a JSON object",
      "WARN tallowby_lib::mcp::opencode Import completed with 1 failures: [\"w: OpenCode MCP spec "
      "must be a JSON object\"]",
  };
  // Capped at the number of captured lines, so that a run logging too little fails the comparison
  // instead of stepping past the end.
  const auto split =
      lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), expected.size()));
  EXPECT_EQ(std::vector<std::string>(lines.begin(), split), expected);
  // The edit: each extra key written or dropped, by name only (values can hold secrets).
  std::vector<std::string> edit(split, lines.end());
  // The order of the edit's lines is not part of what is checked, unlike that of the import lines
  // above.
  std::ranges::sort(edit);
  EXPECT_EQ(edit, (std::vector<std::string>{
                      "DEBUG tallowby_lib::mcp::codex 已转换扩展字段 'timeout'（值已省略）",
                      "DEBUG tallowby_lib::mcp::codex 已转换自定义字段 'color'（值已省略）",
                      "DEBUG tallowby_lib::mcp::codex 跳过字段 'gone': TOML 不支持 null 值",
                  }));
}

// A provider switch rewrites the file after the MCP writer planned its change and before the
// rename: the engine notices, plans again, and both changes are in the file.
TEST_F(McpWriterFiles, ASwitchBetweenPlanAndRenameKeepsBothChanges) {
  struct Tool {
    const char* app;
    fs::path path;
    std::string before;
    live::LiveEdit edit;
    // Plays the provider switch by changing the file on disk directly, outside the engine.
    std::function<void(const fs::path&)> other_writer;
    // Looks for the switch's change and the writer's in the final text; losing either one fails
    // the test.
    std::function<void(const std::string&)> check;
  };
  const fs::path codex_path = home() / ".codex" / "config.toml";
  const fs::path gemini_path = home() / ".gemini" / "settings.json";
  std::vector<Tool> tools;
  tools.push_back(
      {"codex", codex_path, std::string(kCodexFixture),
       codex::codex_mcp_live_edit(codex_path, "new", J(R"({"command":"uvx"})"), nullptr),
       [](const fs::path& p) {
         std::string text = tallowby::testing::read_file(p);
         // The 5 is the length of "gpt-5". The comment after the value is left alone and checked
         // later.
         text.replace(text.find("gpt-5"), 5, "o3");
         tallowby::testing::write_text(p, text);
       },
       [](const std::string& text) {
         EXPECT_NE(text.find("model = \"o3\" # the default"), std::string::npos) << text;
         EXPECT_EQ(json::dump_compact(toml_server(text, "new")), R"({"command":"uvx"})");
       }});
  tools.push_back({"gemini", gemini_path, std::string(kGeminiFixture),
                   gemini::gemini_mcp_live_edit(
                       gemini_path, "new",
                       *gemini::gemini_mcp_entry("new", J(R"({"command":"uvx"})")), nullptr),
                   [](const fs::path& p) {
                     json::Value root = *json::parse(tallowby::testing::read_file(p));
                     root["selectedAuthType"] = "oauth-personal";
                     // Writes the whole document out again, so the layout may change along with
                     // the value and the second plan has to work from the new text.
                     tallowby::testing::write_text(p, json::dump_pretty(root));
                   },
                   [](const std::string& text) {
                     const json::Value root = *json::parse(text);
                     EXPECT_EQ(root["selectedAuthType"], "oauth-personal");
                     EXPECT_EQ(root["mcpServers"]["new"]["command"], "uvx");
                     EXPECT_EQ(root["mcpServers"]["mine"]["timeout"], 30000);
                   }});
  for (Tool& tool : tools) {
    SCOPED_TRACE(tool.app);
    write(tool.path, tool.before);
    int planned = 0;
    // A copy of the original transform, taken before it is replaced below; calling
    // `tool.edit.transform` from inside the wrapper would make it call itself.
    live::LiveTransform inner = tool.edit.transform;
    tool.edit.transform = [&, inner](const live::Path& p, live::OptBytes& current) {
      // The plan is made first and the file changed afterwards, so the result is already out of
      // date when it is returned.
      auto result = inner(p, current);
      // Interferes with the first plan alone. Doing so every time would make each new plan stale
      // as well.
      if (++planned == 1) {
        tool.other_writer(tool.path);
      }
      return result;
    };
    ASSERT_TRUE(run_mcp_live_edit(deps(), tool.app, tool.edit));
    // One plan that was overtaken and one that went through. A count of 1 would mean that the
    // change on disk went unnoticed.
    EXPECT_EQ(planned, 2);
    tool.check(read(tool.path));
  }
}

}  // namespace
}  // namespace tallowby::tools
