// Claude Code's .claude.json: only `mcpServers` changes, in the file's own style and order,
// through the journaled write, and a change Claude Code makes meanwhile survives.

#include "tools/claude_code/mcp_file.hpp"

#include <gtest/gtest.h>

#include "../tool_home.hpp"
#include "core/paths.hpp"
#include "live/json_edit.hpp"
#include "mode/journal.hpp"
#include "mode/live_publish.hpp"
#include "tools/json_files.hpp"
#include "json_text.hpp"

namespace tallowby::tools::claude_code {
namespace {

namespace fs = std::filesystem;

// A .claude.json as Claude Code writes it: two-space JSON without a final line break.
json::Value claude_json_fixture() {
  // `mcpServers` occurs at the top level and again inside each project, so an edit that finds the
  // key by text instead of by depth could hit the wrong object. The top-level one has members on
  // both sides, which shows up damage to its neighbours.
  return parse_json(R"({
    "numStartups": 42,
    "installMethod": "npm",
    "projects": {
      "/home/u/app": {"allowedTools": [], "mcpServers": {"local": {"command": "node", "args": ["s.js"]}},
                      "history": [{"display": "fix the build", "pastedContents": {}}]},
      "/home/u/lib": {"allowedTools": ["Bash"], "mcpServers": {}, "hasTrustDialogAccepted": true}
    },
    "oauthAccount": {"emailAddress": "u@example.com", "organizationUuid": "0b1c"},
    "mcpServers": {
      "fs": {"type": "stdio", "command": "npx", "args": ["-y", "@mcp/fs", "/tmp"]},
      "docs": {"type": "http", "url": "https://mcp.example.com/mcp", "headers": {"X-Key": "k"}}
    },
    "tipsHistory": {"memory-command": 3}
  })");
}

McpServerList servers_of(const json::Value& object) {
  // Pairs come out in the object's own order, which is the order of insertion: the fixture gives
  // fs, then docs, not the alphabetical docs, fs. The order checks below rest on this.
  McpServerList out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    out.emplace_back(it.key(), it.value());
  }
  return out;
}

class ClaudeMcpFile : public tools::testing::ToolHomeTest {
 protected:
  fs::path file() const { return home() / ".claude.json"; }
};

TEST_F(ClaudeMcpFile, MissingFileIsCreatedWithTheNormalisedServers) {
  // The first entry is a wrapped record: only its inner `server` object reaches the file, without
  // `tags`, and id, name, enabled and apps are dropped. The second is a bare server, which loses
  // `homepage` and `docs`. Both shapes may come in one list.
  const McpServerList servers = {
      {"fs", parse_json(R"({"id":"fs","name":"Files","enabled":true,"apps":{"claude":true},)"
               R"("server":{"command":"npx.cmd","args":["a","b"],"tags":["x"]}})")},
      {"web", parse_json(R"({"type":"http","url":"https://x/mcp","homepage":"h","docs":"d"})")},
  };
  ASSERT_TRUE(claude_mcp_sync(deps(), servers));
  // Commands are written as given: Claude Code on Linux runs npx itself.
  EXPECT_EQ(read(file()),
            json::dump_pretty(parse_json(R"({"mcpServers":{"fs":{"command":"npx.cmd","args":["a","b"]},)"
                                R"("web":{"type":"http","url":"https://x/mcp"}}})")));
}

TEST_F(ClaudeMcpFile, ExistingServersKeepTheirPlacesAndUnchangedSetsWriteNothing) {
  const std::string original = json::dump_pretty(claude_json_fixture());
  write(file(), original);
  const json::Value servers = claude_json_fixture()["mcpServers"];

  // Toggle a new server on, then off again: the file comes back byte for byte.
  McpServerList with_new = {{"git", parse_json(R"({"command":"uvx","args":["mcp-git"]})")}};
  // The list becomes git, fs, docs, while the file has fs, docs. Servers already in the file must
  // hold their places and the new one goes last, giving fs, docs, git.
  for (auto& s : servers_of(servers)) {
    with_new.push_back(s);  // the caller's order differs from the file's
  }
  ASSERT_TRUE(claude_mcp_sync(deps(), with_new));
  const json::Value after = *json::parse(read(file()));
  std::vector<std::string> order;
  for (auto it = after["mcpServers"].begin(); it != after["mcpServers"].end(); ++it) {
    order.push_back(it.key());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"fs", "docs", "git"}));
  json::Value others = after;
  others.erase("mcpServers");
  json::Value expected_others = claude_json_fixture();
  expected_others.erase("mcpServers");
  EXPECT_EQ(json::dump_compact(others), json::dump_compact(expected_others));

  // The list is the full set, not an addition: git is missing from it, so the sync removes git and
  // the bytes return to the original.
  ASSERT_TRUE(claude_mcp_sync(deps(), servers_of(servers)));
  EXPECT_EQ(read(file()), original);

  // An unchanged mtime proves that nothing was written only if a fresh write would get a different
  // one, so the file is aged before the time is taken.
  age(file());
  const auto before = mtime(file());
  McpServerList reordered = servers_of(servers);
  std::swap(reordered[0], reordered[1]);
  ASSERT_TRUE(claude_mcp_sync(deps(), reordered));
  EXPECT_EQ(mtime(file()), before);
  // The first write kept a copy of the file as it was.
  EXPECT_FALSE(fs::is_empty(live::live_first_write_dir(home() / core::kAppDirName)));
}

// Only the member's bytes change, rendered as the file renders its members.
TEST_F(ClaudeMcpFile, MemberIsWrittenInTheFilesOwnStyle) {
  struct Style {
    const char* name;
    live::JsonTextStyle style;
  };
  const Style styles[] = {
      {"two spaces", {.indent = "  ", .trailing_newline = false, .crlf = false, .bom = false}},
      {"four spaces, CRLF, BOM",
       {.indent = "    ", .trailing_newline = true, .crlf = true, .bom = true}},
      {"tabs", {.indent = "\t", .trailing_newline = true, .crlf = false, .bom = false}},
  };
  const json::Value git = parse_json(R"({"command":"uvx","args":["mcp-git"]})");
  for (const auto& s : styles) {
    const json::Value before = claude_json_fixture();
    json::Value after = before;
    after["mcpServers"]["git"] = git;
    // The expected text comes from rendering the whole document in the same style, so the edited
    // file has to match a full render in indent, line ends, BOM and final line break. Each round
    // writes its own starting file and so doesn't depend on the style before it.
    const std::string original = *live::render_json_document("f", before, s.style);
    write(file(), original);
    McpServerList servers = servers_of(before["mcpServers"]);
    servers.emplace_back("git", git);
    ASSERT_TRUE(claude_mcp_sync(deps(), servers)) << s.name;
    EXPECT_EQ(read(file()), *live::render_json_document("f", after, s.style)) << s.name;
    ASSERT_TRUE(claude_mcp_sync(deps(), servers_of(before["mcpServers"]))) << s.name;
    EXPECT_EQ(read(file()), original) << s.name;
  }
}

TEST_F(ClaudeMcpFile, RefusalsLeaveTheFileAlone) {
  write(file(), R"({"numStartups":1})");
  auto not_object = claude_mcp_sync(deps(), {{"bad", parse_json("[1]")}});
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().kind, ErrorKind::McpValidation);
  EXPECT_EQ(not_object.error().display().find("'bad'") != std::string::npos, true);
  // This entry is an object, but its wrapped `server` is a string, so the check has to look inside
  // the wrapper as well.
  auto bad_server = claude_mcp_sync(deps(), {{"s", parse_json(R"({"server":"npx"})")}});
  ASSERT_FALSE(bad_server);
  EXPECT_EQ(bad_server.error().kind, ErrorKind::McpValidation);

  // An array root has no place for the member, so even an empty server list is refused and the
  // text stays as it was.
  write(file(), R"([{"mcpServers":{}}])");
  EXPECT_FALSE(claude_mcp_sync(deps(), {}));
  EXPECT_EQ(read(file()), R"([{"mcpServers":{}}])");
}

TEST_F(ClaudeMcpFile, UnreadableFileIsAnErrorNotAnEmptyOne) {
  // `plain` is a regular file, so a path below it fails as not-a-directory instead of not-found.
  // Only a file that is really absent may read as `{}`; if other failures did too, a later write
  // could drop what the file holds.
  write(home() / "plain", "x");
  auto read_back = read_json_or_default(home() / "plain" / ".claude.json");
  ASSERT_FALSE(read_back);
  EXPECT_EQ(read_back.error().kind, ErrorKind::Io);
  EXPECT_NE(read_back.error().display().find("plain"), std::string::npos);
  auto missing = read_json_or_default(home() / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(json::dump_compact(*missing), "{}");
  write(home() / "bad.json", "{,}");
  auto bad = read_json_or_default(home() / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Json);
  // The lenient reader answers none for every failure.
  EXPECT_FALSE(read_json_file_or_none(home() / "bad.json"));
  EXPECT_FALSE(read_json_file_or_none(home() / "plain" / "x.json"));
  write(home() / "good.json", R"({"a":1})");
  EXPECT_EQ(read_json_file_or_none(home() / "good.json"), parse_json(R"({"a":1})"));
}

// Claude Code rewrites the file between our plan and our rename: its change survives, and so
// does ours.
TEST_F(ClaudeMcpFile, ConcurrentRewriteBetweenPlanAndRenameIsKept) {
  write(file(), json::dump_pretty(claude_json_fixture()));
  live::LiveEdit edit = claude_mcp_live_edit(
      file(), {{"fs", claude_json_fixture()["mcpServers"]["fs"]}, {"new", parse_json(R"({"url":"u"})")}});
  int planned = 0;
  const fs::path target = file();
  // `inner` is a copy taken before the transform is replaced. Calling `edit.transform` from inside
  // the lambda would call the lambda itself again without end.
  live::LiveTransform inner = edit.transform;
  edit.transform = [&, inner](const live::Path& p, live::OptBytes& current) {
    auto result = inner(p, current);
    // The plan is already computed from numStartups 42 when this write puts 43 on disk, so the
    // first result is stale. Without the count, each new plan would be overtaken again.
    if (++planned == 1) {  // the other writer strikes once, after our first plan
      json::Value theirs = *json::parse(read(target));
      theirs["numStartups"] = 43;
      write(target, json::dump_pretty(theirs));
    }
    return result;
  };
  const mode::Path engine_home = home() / core::kAppDirName;
  const auto publish = mode::publish_step_for(deps().db);
  auto guard = mode::begin_live_write(engine_home, "claude", publish);
  ASSERT_TRUE(guard);
  std::vector<mode::PlannedFile> files{edit};
  auto written = mode::run_live_write(*guard, "apply", files, mode::PendingTarget{}, publish);
  ASSERT_TRUE(written) << written.error().display();
  // Two calls mean the change on disk was noticed and the plan made again from the new bytes.
  // After a single call, the write would have gone out from the 42 text and lost 43.
  EXPECT_EQ(planned, 2);
  const json::Value after = *json::parse(read(file()));
  EXPECT_EQ(after["numStartups"], 43);
  EXPECT_EQ(json::dump_compact(after["mcpServers"]),
            json::dump_compact(parse_json(R"({"fs":{"type":"stdio","command":"npx","args":["-y","@mcp/fs",)"
                                 R"("/tmp"]},"new":{"url":"u"}})")));
}

}  // namespace
}  // namespace tallowby::tools::claude_code
