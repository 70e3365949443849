// Plugin records built from the tools' listings, manifests, marketplace listings, and runs of
// fake `claude`, `codex` and `grok` programs on PATH.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "core/toml_doc.hpp"
#include "services/plugins/cli.hpp"
#include "services/plugins/openclaw_listing.hpp"
#include "services/plugins/records.hpp"
#include "json_text.hpp"

namespace tallowby::services::plugins {
namespace {

namespace fs = std::filesystem;

// Writes a fixture file, replacing what an earlier call left there. The stream is a temporary that
// closes at the end of its statement, so the whole text is on disk before the caller goes on to
// read it or run it.
void put_text(const fs::path& p, std::string_view text) {
  // An output stream makes no folders: without this, opening a file in a new plugin folder would
  // fail silently and the reader under test would find no manifest.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class PluginFolders : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.path(); }
  tallowby::testing::TempDir home_;
};

TEST_F(PluginFolders, ClaudeEntries) {
  // The manifest pads its display name with spaces and holds no description, so the checks below
  // can tell a trimmed manifest value from one taken over from the catalogue record in the
  // context.
  put_text(dir() / "fmt" / ".claude-plugin" / "plugin.json",
      R"({"interface":{"displayName":" Formatter ","category":"dev"}})");
  ClaudeListingContext ctx{{}, {PluginRecord{.id = "fmt@acme", .description = "From catalogue"}}};
  // The format call puts the real folder into the listing, hence the doubled braces around the
  // JSON. The path has to be a real one because the manifest is looked up below it.
  auto r = claude_plugin_entry(
      ctx, parse_json(fmt::format(R"({{"pluginId":"fmt@acme","version":"1.2","enabled":true,)"
                          R"("scope":"project","projectPath":"/p","installPath":"{}",)"
                          R"("installedAt":"2025-01-01"}})",
                          (dir() / "fmt").string())));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "fmt@acme");
  // The listing has no name or marketplace field here. Both come from cutting the id at the "@":
  // "fmt@acme" gives "fmt" and "acme".
  EXPECT_EQ(r->name, "fmt");
  EXPECT_EQ(r->marketplace, "acme");
  EXPECT_EQ(r->display_name, "Formatter");
  EXPECT_EQ(r->description, "From catalogue");
  EXPECT_EQ(r->category, "dev");
  EXPECT_TRUE(r->installed && r->enabled && r->installable);
  // Project scope alone turns both flags off; the user-scope entry further down gets both.
  EXPECT_FALSE(r->manageable || r->removable);
  EXPECT_EQ(r->project_path, "/p");
  // With no update time in the entry, the install time stands in for it.
  EXPECT_EQ(r->updated_at, "2025-01-01");

  // The id is also accepted under "id". Having no "@" it leaves the marketplace as an empty
  // string, user scope discards the project path although one is listed, and the text "true" does
  // not count as the boolean.
  auto user = claude_plugin_entry(
      ctx, parse_json(R"({"id":"solo","scope":"user","projectPath":"/p","enabled":"true"})"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->marketplace, "");
  EXPECT_EQ(user->project_path, std::nullopt);
  EXPECT_TRUE(user->manageable && user->removable);
  EXPECT_FALSE(user->enabled);
  // An entry without an id yields no record at all rather than one with blank fields.
  EXPECT_FALSE(claude_plugin_entry(ctx, parse_json(R"({"version":"1"})")));
}

TEST_F(PluginFolders, CodexEntries) {
  // Three descriptions compete: the manifest's top-level "root", its interface's "short" and the
  // listing's "listed". The interface's one must win.
  put_text(dir() / "lint" / ".codex-plugin" / "plugin.json",
      R"({"description":"root","interface":{"shortDescription":"short"}})");
  auto local = codex_plugin_entry(
      {}, parse_json(fmt::format(R"({{"pluginId":"lint@home","installed":true,"enabled":true,)"
                                 R"("description":"listed",)"
                                 R"("source":{{"source":"local","path":"{}"}}}})",
                                 (dir() / "lint").string())));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->name, "lint");
  EXPECT_EQ(local->marketplace, "home");
  EXPECT_EQ(local->description, "short");
  EXPECT_TRUE(local->installable);
  // Here the listing's own name and marketplace name take precedence over the id's parts "x" and
  // "m". The text "true" leaves the plugin not installed, and the install policy makes it not
  // installable.
  auto remote = codex_plugin_entry(
      {}, parse_json(
              R"({"pluginId":"x@m","name":"Nice","marketplaceName":"Market","installed":"true",)"
              R"("description":" listed ",)"
              R"("installPolicy":"NOT_AVAILABLE","source":{"source":"marketplace","path":"/x"}})"));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->name, "Nice");
  EXPECT_EQ(remote->marketplace, "Market");
  EXPECT_FALSE(remote->installed);
  EXPECT_FALSE(remote->installable);
  // A Codex entry describes itself only through its manifest, never through the listing.
  EXPECT_EQ(remote->description, std::nullopt);
  // A name cannot replace the missing id, so the entry is dropped.
  EXPECT_FALSE(codex_plugin_entry({}, parse_json(R"({"name":"x"})")));
}

TEST_F(PluginFolders, GrokEntriesTakeTheFirstManifestAndTheEnabledLists) {
  // Both manifests exist in the same folder, so seeing "Grok" rather than "Plain" proves that the
  // one in the hidden folder is tried first.
  put_text(dir() / "fmt" / ".grok-plugin" / "plugin.json", R"({"interface":{"displayName":"Grok"}})");
  put_text(dir() / "fmt" / "plugin.json", R"({"interface":{"displayName":"Plain"}})");
  // The same entry serves all the cases; only the configuration text differs, so a change in the
  // enabled flag can come from nothing else.
  const std::string entry =
      fmt::format(R"({{"name":"fmt","marketplace":"market","status":"installed","path":"{}"}})",
                  (dir() / "fmt").string());
  struct Case {
    std::optional<std::string> config;
    bool enabled;
  };
  // An installed plugin is enabled unless the configuration says otherwise. The lists accept both
  // "market/fmt" and the bare "fmt", and a plugin found in both lists stays enabled. Text that is
  // not valid TOML acts like no configuration instead of failing the entry.
  const Case cases[] = {
      {std::nullopt, true},
      {"[plugins]\ndisabled = [\"market/fmt\"]\n", false},
      {"[plugins]\ndisabled = [\"market/fmt\"]\nenabled = [\"fmt\"]\n", true},
      {"not [ toml", true},
  };
  for (const Case& c : cases) {
    auto r = plugin_list_entry(parse_json(entry), c.config, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->display_name, "Grok");
    EXPECT_EQ(r->enabled, c.enabled) << c.config.value_or("none");
    EXPECT_EQ(r->install_path, (dir() / "fmt").string());
  }
  // A plugin that is merely available is not enabled even though no configuration disables it, and
  // its listed path is not reported as an install path. Without a manifest the listing's
  // description is kept.
  auto available = plugin_list_entry(
      parse_json(R"({"name":"fmt","status":"available","path":"/x","description":"d"})"), std::nullopt, {});
  ASSERT_TRUE(available);
  EXPECT_FALSE(available->installed || available->enabled);
  EXPECT_EQ(available->install_path, std::nullopt);
  EXPECT_EQ(available->description, "d");
}

TEST(PluginPaths, MapsPosixPathsBelowTheBase) {
  // An empty base means no mapping, so the path comes back as it was.
  EXPECT_EQ(map_plugin_path("/home/u/p", ""), fs::path("/home/u/p"));
  // Dot parts are resolved before the base is put in front: "/home/u/../v/./p" becomes "/home/v/p"
  // and then "/share/home/v/p". A part holding a colon gives no path, and a relative path is left
  // alone.
  EXPECT_EQ(map_plugin_path("/home/u/../v/./p", "/share"), fs::path("/share/home/v/p"));
  EXPECT_EQ(map_plugin_path("/home/a:b", "/share"), std::nullopt);
  EXPECT_EQ(map_plugin_path("rel/p", "/share"), fs::path("rel/p"));
  // Text fields are trimmed, and a blank text or a value of another type reads as absent, so
  // callers need to handle just one kind of missing.
  EXPECT_EQ(json_string_field(parse_json(R"({"a":"  x "})"), "a"), "x");
  EXPECT_EQ(json_string_field(parse_json(R"({"a":"  "})"), "a"), std::nullopt);
  EXPECT_EQ(json_string_field(parse_json(R"({"a":5})"), "a"), std::nullopt);
}

TEST(Marketplaces, EntriesOfEachTool) {
  // The blank "repo" does not hide the "url" behind it, and the second element is dropped because
  // it has no name.
  auto claude = marketplace_entries(
      PluginTool::Claude,
      parse_json(R"([{"name":"a","repo":" ","url":"https://u","installLocation":"/l"},{"repo":"x"}])"), "");
  EXPECT_EQ(claude, (std::vector<MarketplaceEntry>{{"a", "https://u", "/l", true}}));
  // The source may be a text, an object with "git" and "path", or absent. An empty text is kept as
  // an empty source, which differs from having none.
  auto grok = marketplace_entries(
      PluginTool::Grok,
      parse_json(R"([{"name":"e","source":""},{"name":"o","source":{"git":"g","path":"/p"}},{"name":"n"}])"),
      "");
  EXPECT_EQ(grok, (std::vector<MarketplaceEntry>{
                      {"e", "", std::nullopt, true}, {"o", "g", "/p", true}, {"n", {}, {}, true}}));
  auto codex = marketplace_entries(
      PluginTool::Codex,
      parse_json(R"({"marketplaces":[{"name":"dec","root":"/r"},{"name":"num"},{"name":"undeclared"}]})"),
      "[marketplaces.dec]\nsource = '\\\\?\\\\\\?\\C:\\m'\n[marketplaces.num]\nsource = 3\n");
  EXPECT_EQ(codex,
            (std::vector<MarketplaceEntry>{{"dec", "C:\\m", "/r", true},
                                           {"num", std::nullopt, std::nullopt, true},
                                           {"undeclared", std::nullopt, std::nullopt, false}}));
  // Codex wraps its list in an object, so a bare array yields an empty list, unlike the two tools
  // above.
  EXPECT_TRUE(marketplace_entries(PluginTool::Codex, parse_json("[]"), "").empty());
}

TEST(CliJson, ReadsJsonAroundBannersAndNodeErrorLines) {
  EXPECT_EQ(parse_cli_json_output("  [1]  "), parse_json("[1]"));
  EXPECT_EQ(parse_cli_json_output("Updating...\n{\"a\":1}\nDone"), parse_json(R"({"a":1})"));
  // The closing brace inside the string, followed by an escaped quote, must not end the object. A
  // scan that just counted braces would cut the value short.
  EXPECT_EQ(parse_cli_json_output("note {\"a\":\"}\\\"\"} trailing"), parse_json(R"({"a":"}\""})"));
  EXPECT_EQ(parse_cli_json_output("no json here"), std::nullopt);
  // The first line that is JSON on its own: a bracketed log line is passed over, a value
  // spread over several lines is none.
  EXPECT_EQ(first_json_line("[info] starting\n  {\"a\":1}  \n[2]"), parse_json(R"({"a":1})"));
  EXPECT_EQ(first_json_line("{\n\"a\": 1\n}"), std::nullopt);
  // The stack line is passed over, and the indented line wins over the later "Error: short" and
  // loses its indentation. The bracketed code between name and colon is allowed.
  const std::string_view lines[] = {"at foo (x.js:1)", "  SyntaxError [ERR_X]: bad token",
                                    "Error: short"};
  EXPECT_EQ(node_error_line(lines), "SyntaxError [ERR_X]: bad token");
  // The name has to end in "Error" and be one plain word: "Err" is too short, the hyphen breaks
  // "my-Error", and "NotAnErrorName" goes on after "Error".
  const std::string_view none[] = {"Err: x", "my-Error: y", "NotAnErrorName: z"};
  EXPECT_EQ(node_error_line(none), std::nullopt);
}

// Fake tool programs in a folder put first on PATH.
class FakeToolsOnPath : public ::testing::Test {
 protected:
  fs::path bin() const { return home_.path() / "bin"; }
  // Writes the body as a shell script and marks it executable, without which it could not be
  // started from PATH. Calling it again with the same name swaps the program's behaviour within a
  // test.
  void tool(std::string_view name, std::string_view body) {
    put_text(bin() / std::string(name), fmt::format("#!/bin/sh\n{}\n", body));
    ::chmod((bin() / std::string(name)).c_str(), 0755);
  }
  tallowby::testing::TempDir home_;
  // Declared after the folder because its initialiser reads the folder's path; the reverse order
  // of destruction also ends the PATH change before the folder goes. The former PATH stays behind
  // the fakes so that the scripts still find programs such as cat and sleep.
  tallowby::testing::ScopedEnv path_{
      "PATH", (home_.path() / "bin").string() + ":" + std::string(std::getenv("PATH"))};
};

TEST_F(FakeToolsOnPath, MarketplaceListingOfEachTool) {
  tool("claude", R"(echo 'Checking...'; echo '[{"name":"cm","repo":"o/r"}]')");
  // The fake records the CODEX_HOME it was given in a file inside that very folder. It uses printf
  // without a newline so that the text can be compared exactly later.
  tool("codex",
       R"(printf '%s' "$CODEX_HOME" > "$CODEX_HOME/seen"; echo '{"marketplaces":[{"name":"x"}]}')");
  // Imitates a Node crash: location line, error line, stack, blank line and version, all on
  // standard error. The reported text must join just the error line and the version.
  tool("grok",
       R"(echo 'file:///g.js:1' >&2; echo 'TypeError: Cannot read properties of undefined' >&2;)"
       R"( echo '    at x (g.js:1:2)' >&2; echo '' >&2; echo 'Node.js v20.11.1' >&2; exit 1)");
  PluginToolFolders folders{.home = home_.path(),
                            .codex_dir = home_.path() / ".codex",
                            .grok_dir = home_.path() / ".grok"};
  // The fake's redirection cannot create the folder, so it has to exist before the program runs.
  fs::create_directories(folders.codex_dir);
  auto claude = list_tool_marketplaces(PluginTool::Claude,
                                       plugin_cli_context(PluginTool::Claude, folders), "");
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ(*claude, (std::vector<MarketplaceEntry>{{"cm", "o/r", std::nullopt, true}}));
  auto codex =
      list_tool_marketplaces(PluginTool::Codex, plugin_cli_context(PluginTool::Codex, folders), "");
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_EQ(codex->size(), 1u);
  std::ifstream seen(folders.codex_dir / "seen");
  // The extra parentheses keep this from being parsed as the declaration of a function.
  std::string seen_text((std::istreambuf_iterator<char>(seen)), {});
  EXPECT_EQ(seen_text, folders.codex_dir.string());
  auto grok =
      list_tool_marketplaces(PluginTool::Grok, plugin_cli_context(PluginTool::Grok, folders), "");
  ASSERT_FALSE(grok);
  EXPECT_EQ(grok.error(), "TypeError: Cannot read properties of undefined (Node.js v20.11.1)");
  // No fake exists for this tool and the context is empty; the expected text is a refusal, not a
  // failure to start a program.
  EXPECT_EQ(list_tool_marketplaces(PluginTool::Pi, {}, "").error(),
            "pi does not support marketplace management");
}

TEST_F(FakeToolsOnPath, NonJsonOutputMissingProgramsAndRefresh) {
  tool("claude", "echo 'all good, nothing to list'");
  // The program ends successfully, so the error stems from its output alone. The message repeats
  // the arguments to show which command was at fault.
  auto out = run_tool_cli_json(PluginTool::Claude, {}, {"plugin", "list", "--json"}, kListTimeout);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Unexpected output from `claude plugin list --json`");
  // 127 is the shell's status for a command that was not found. A wrapper script that ends with it
  // is therefore reported like a program that is absent.
  tool("codex", "exit 127");
  EXPECT_EQ(run_tool_cli_json(PluginTool::Codex, {}, {"x"}, kListTimeout).error(),
            kCliNotInstalled);
  // No fake was written for this tool, so here it is the lookup that fails, with the same error
  // value as above.
  EXPECT_EQ(run_plugin_cli(PluginTool::Mcode, {}, {"x"}, kListTimeout).error(), kCliNotInstalled);
  // The fake succeeds only when its fifth argument is --json, which pins the argument order of the
  // refresh command. An empty optional means that the refresh worked.
  tool("grok", "[ \"$5\" = --json ] && echo '{\"outcome\":\"ok\"}'");
  EXPECT_EQ(refresh_marketplace(PluginTool::Grok, {}, "market"), std::nullopt);
  // The fourth argument is the marketplace name, so the program prints "market unreachable"; the
  // refresh puts the name and a colon in front, which is why "market" appears twice.
  tool("grok", "echo \"$4 unreachable\" >&2; exit 1");
  EXPECT_EQ(refresh_marketplace(PluginTool::Grok, {}, "market"), "market: market unreachable");
}

// OpenClaw's catalogue entries are named by their id's last part (their installed id where that
// differs), come from "clawhub" and are shown by their label; an installed plugin has no
// marketplace, shows its "name" where that differs from its id, and is removable only when its
// origin is "global". Nothing else is set.
TEST(OpenClawPlugins, CatalogAndInstalledElements) {
  struct Case {
    const char* element;
    bool installed;
    std::optional<PluginRecord> record;  // none: dropped
  };
  // In the first element the part after the slash becomes both name and installed id, while
  // description and extra field are ignored. " tools " is trimmed and, equal to its own last part,
  // gets no installed id. In the last element the name is shown and the label ignored, the
  // opposite of a catalogue entry.
  const std::vector<Case> cases = {
      {R"({"id":"acme/tools","label":"Tools","version":"1","description":"d","extra":1})", false,
       PluginRecord{.id = "acme/tools", .name = "tools", .marketplace = "clawhub",
                    .display_name = "Tools", .version = "1", .installed_id = "tools"}},
      {R"({"id":" tools "})", false,
       PluginRecord{.id = "tools", .name = "tools", .marketplace = "clawhub"}},
      {R"({"id":"  "})", false, std::nullopt},
      {R"({"id":5})", true, std::nullopt},
      {R"({"id":"p","name":"p","enabled":"true","origin":"workspace"})", true,
       PluginRecord{.id = "p", .name = "p", .installed = true, .removable = false,
                    .listed_installed = true}},
      {R"({"id":"p","name":"Nice","enabled":true,"origin":"global","rootDir":"/r","label":"L"})",
       true,
       PluginRecord{.id = "p", .name = "p", .display_name = "Nice", .installed = true,
                    .enabled = true, .install_path = "/r", .listed_installed = true}},
  };
  for (const auto& c : cases) {
    const auto v = *json::parse(c.element);
    auto r = c.installed ? openclaw_installed_plugin(v) : openclaw_plugin_entry(v);
    // Whole records are compared, so a reader that starts to fill in another field fails here too.
    EXPECT_EQ(r, c.record) << c.element;
  }
}

}  // namespace
}  // namespace tallowby::services::plugins

namespace tallowby::services::plugins {
namespace {

TEST(McodePluginListTest, AvailablePluginsLeaveOutInstalledOnes) {
  // Joins the ids with commas, so one text comparison covers number, order and content of a list.
  auto ids = [](const std::vector<PluginRecord>& list) {
    std::string out;
    for (const auto& p : list) {
      out += (out.empty() ? "" : ",") + p.id;
    }
    return out;
  };
  struct Case {
    std::string listing;
    std::string installed;
    std::string available;
  };
  // Elements without a usable id are skipped one by one. "a@m" stands in both lists and is kept as
  // installed only; "c" calls itself installed and so leaves the available list without joining
  // the other. An "installed" value that is not an array counts as empty, so "a" stays available
  // in the fourth case. A bare array yields two empty lists.
  const Case cases[] = {
      {R"({"installed":[{"pluginId":"a@m","enabled":true},{"name":"no id"},7]})", "a@m", ""},
      {R"({"installed":[{"pluginId":"a@m"}],"available":[{"pluginId":"b@m"},{"pluginId":"a@m"}]})",
       "a@m", "b@m"},
      {R"({"installed":[],"available":[{"pluginId":"c","installed":true},{"pluginId":" "}]})", "",
       ""},
      {R"({"installed":{"pluginId":"a"},"available":[{"pluginId":"a"}]})", "", "a"},
      {R"([{"pluginId":"a"}])", "", ""},
  };
  for (const auto& c : cases) {
    auto [installed, available] = read_mcode_plugin_list(json::parse(c.listing).value());
    EXPECT_EQ(ids(installed), c.installed) << c.listing;
    EXPECT_EQ(ids(available), c.available) << c.listing;
  }
  // The listing never says "installed" for this element; its place in the installed array sets the
  // flag.
  auto [installed, available] = read_mcode_plugin_list(json::parse(cases[0].listing).value());
  EXPECT_TRUE(installed[0].enabled);
  EXPECT_TRUE(installed[0].installed);
}

TEST_F(FakeToolsOnPath, OpenclawListingsReadTheirArrayFromTheProgramsOwnAnswer) {
  // Deliberately not created here: a check below relies on the call under test making it.
  const fs::path dir = home_.path() / "oc-state";
  // The script is written once and reads this file on every run, so the answer changes with the
  // file's text and not with the program.
  const fs::path mode = home_.path() / "mode";
  // The fake checks the two variables it gets, prints a banner, then answers by mode.
  tool("openclaw", fmt::format(
                       R"sh([ "$OPENCLAW_STATE_DIR" = '{0}' ] || exit 3
[ "$OPENCLAW_CONFIG_PATH" = '{0}/openclaw.json' ] || exit 4
[ "$(pwd)" = '{0}' ] || exit 5
echo "OpenClaw 1.2 starting"
case "$(cat '{1}')" in
  catalog) echo '{{"entries":[{{"id":"acme/one","version":"1"}},{{"name":"no id"}},{{"id":7}},{{"id":"acme/two"}}]}}' ;;
  installed) echo '{{"plugins":[{{"id":"p1","origin":"global","rootDir":"/x/p1"}}]}}' ;;
  wrong-shape) echo '{{"plugins":{{"id":"p1"}},"Entries":[]}}' ;;
  no-json) echo "nothing to list" ;;
  missing) exit 127 ;;
  slow) sleep 5 ;;
esac)sh",
                       dir.string(), mode.string()));
  // Sets the mode before starting the program, then calls one of the two listing functions. The
  // order matters, since the script reads the mode file while it runs.
  auto run = [&](std::string_view m, bool catalog,
                 std::chrono::seconds budget = kListTimeout) {
    put_text(mode, std::string(m));
    return catalog ? openclaw_marketplace_entries(dir, home_.path(), budget)
                   : openclaw_installed_plugins(dir, home_.path(), budget);
  };

  auto catalog = run("catalog", true);
  ASSERT_TRUE(catalog) << catalog.error();
  // Four entries go in and two come out: the one without an id and the one with a numeric id are
  // dropped, and the rest keep their order.
  ASSERT_EQ(catalog->size(), 2u);
  EXPECT_EQ((*catalog)[0].id, "acme/one");
  EXPECT_EQ((*catalog)[1].id, "acme/two");
  EXPECT_EQ((*catalog)[0].marketplace, "clawhub");
  EXPECT_TRUE(fs::is_directory(dir)) << "the missing folder is made once the program is found";

  auto installed = run("installed", false);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(installed->size(), 1u);
  EXPECT_EQ((*installed)[0].install_path, "/x/p1");

  // "plugins" is an object here and "Entries" has a capital letter, so neither function finds its
  // array. That is an empty success, whereas output with no JSON at all is an error.
  for (bool which : {true, false}) {
    auto empty = run("wrong-shape", which);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
  }
  EXPECT_EQ(run("no-json", true).error(),
            "Unexpected output from `openclaw plugins marketplace entries --json`");
  EXPECT_EQ(run("missing", false).error(), "PLUGIN_CLI_NOT_INSTALLED");
  // The program sleeps five seconds against a budget of one, so the limit must cut it off.
  EXPECT_TRUE(run("slow", false, std::chrono::seconds(1)).error().starts_with("Command timed out"));
}

TEST_F(FakeToolsOnPath, OpenclawMissingMakesNoFolder) {
  const fs::path dir = home_.path() / "oc-none";
  // Replaces PATH rather than extending it, so an openclaw installed on the machine cannot be
  // found. The folder named here is never made.
  tallowby::testing::ScopedEnv path("PATH", (home_.path() / "empty-bin").string());
  auto out = openclaw_installed_plugins(dir, home_.path());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "PLUGIN_CLI_NOT_INSTALLED");
  // The state folder may be created only after the program has been found; otherwise asking about
  // an absent tool would leave an empty folder behind.
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace tallowby::services::plugins
