// The pure rules of the tool layer: table lookups, version texts, Node.js ranges, dist-tag and
// release picks, the effective PATH, failure texts and the command texts of the Linux road.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "platform/env_sources.hpp"
#include "services/tools_install/lifecycle.hpp"
#include "services/tools_install/process.hpp"
#include "services/tools_install/published.hpp"
#include "services/tools_install/tool_table.hpp"
#include "services/tools_install/version_text.hpp"

namespace tallowby::services::tools_install {
namespace {

using tallowby::testing::ScopedEnv;

// The order matters as well as the set, because select_tools answers in table order. Lookups are
// exact: other case, a leading blank or an empty id yields a null pointer.
TEST(ToolTable, SeventeenRowsInOrderAndExactLookups) {
  std::vector<std::string> ids;
  for (const auto& row : tool_table()) {
    ids.emplace_back(row.id);
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"claude", "codex", "gemini", "grok", "opencode", "openclaw",
                                      "hermes", "pi", "mcode", "kimi", "dsh", "agy", "omp",
                                      "copilot", "codebuddy", "qoder", "qodercn"}));
  for (const char* miss : {"Claude", " claude", "grokbuild", ""}) {
    EXPECT_EQ(find_tool_spec(miss), nullptr) << miss;
  }
  // The command can differ from the id, as with qodercn and qoderclicn. An id without a row is
  // handed back as its own command name.
  EXPECT_EQ(tool_command_name("qodercn"), "qoderclicn");
  EXPECT_EQ(tool_command_name("qoder"), "qodercli");
  EXPECT_EQ(tool_command_name("whatever"), "whatever");
  EXPECT_EQ(fallback_tool_spec().display_name, "Unknown");
  // The request order and the repeated codex are ignored and the unknown id is dropped, so four
  // requests become two ids, claude first as in the table.
  EXPECT_EQ(select_tools({"codex", "claude", "codex", "nope"}),
            (std::vector<std::string>{"claude", "codex"}));
}

TEST(ToolTable, ManualNpmCommandsAndPackages) {
  // Flags come from the tool's row: dsh alone among these three asks for --engine-strict, while
  // claude and mcode must let their install scripts run.
  EXPECT_EQ(manual_npm_install_command(*find_tool_spec("dsh")),
            "npm i -g @deepseek-ai/dsh@latest --engine-strict");
  EXPECT_EQ(manual_npm_install_command(*find_tool_spec("claude")),
            "npm i -g @anthropic-ai/claude-code@latest --ignore-scripts=false --include=optional "
            "--allow-scripts=@anthropic-ai/claude-code");
  // Two packages need their scripts here, so the comma-separated option is quoted as a whole.
  EXPECT_EQ(manual_npm_install_command(*find_tool_spec("mcode")),
            "npm i -g @minimax-ai/code@latest --ignore-scripts=false --include=optional "
            "\"--allow-scripts=@minimax-ai/code,better-sqlite3\"");
  // These rows have no manual npm command, so callers must check the optional before they
  // dereference it.
  EXPECT_FALSE(manual_npm_install_command(*find_tool_spec("hermes")));
  EXPECT_FALSE(manual_npm_install_command(*find_tool_spec("agy")));
  EXPECT_FALSE(manual_npm_install_command(*find_tool_spec("omp")));
}

TEST(ToolTable, OpenCodePackageByVersionAndByPath) {
  // The major version picks the package: 1.4.2 stays with opencode-ai and 2.0.0 moves to
  // @opencode/cli. A text that is no version, or no version at all, falls back to opencode-ai.
  EXPECT_EQ(npm_target_for_version("opencode", "1.4.2").package, "opencode-ai");
  EXPECT_EQ(npm_target_for_version("opencode", "2.0.0").package, "@opencode/cli");
  EXPECT_EQ(npm_target_for_version("opencode", "nightly").package, "opencode-ai");
  EXPECT_EQ(npm_target_for_version("opencode", std::nullopt).package, "opencode-ai");
  EXPECT_FALSE(npm_target_for_version("hermes", std::nullopt).package);
  // The package folder is recognised in the path without regard to case, and the answer uses the
  // package's own spelling.
  EXPECT_EQ(
      npm_target_for_installation("opencode", "/x/node_modules/@OpenCode/cli/bin/opencode").package,
      "@opencode/cli");
  // A path that does not exist must not fail; it gets the same default as an unknown version.
  EXPECT_EQ(npm_target_for_installation("opencode", "/no/such/launcher").package, "opencode-ai");
  // npm's launcher in bin is a link into the package folder.
  tallowby::testing::TempDir dir;
  const auto pkg = dir.path() / "lib/node_modules/@opencode/cli/bin";
  std::filesystem::create_directories(pkg);
  std::ofstream(pkg / "opencode.js") << "#!/usr/bin/env node\n";
  std::filesystem::create_directories(dir.path() / "bin");
  // The link's own path, bin/opencode, does not name the package. The right answer can only come
  // from following the link to its target under node_modules.
  std::filesystem::create_symlink(pkg / "opencode.js", dir.path() / "bin/opencode");
  EXPECT_EQ(npm_target_for_installation("opencode", (dir.path() / "bin/opencode").string()).package,
            "@opencode/cli");
}

TEST(VersionText, ParseTable) {
  struct Case {
    const char* text;
    std::optional<ParsedVersion> parsed;
  };
  // Surrounding blanks are trimmed, leading zeros are accepted and an empty pre-release part is
  // kept. Build metadata such as +build.7 is dropped, yet +dev, +Nightly.4, +5.g1a2b3c4 and
  // +exp.dirty make the whole text unreadable instead of passing for the plain release. Exactly
  // three numbers are required, and 18446744073709551616 is 2^64, one more than 64 bits can hold.
  const Case cases[] = {
      {"1.2.3", ParsedVersion{1, 2, 3, {}}},
      {"  2.0.1-beta.3+build.7 \n", ParsedVersion{2, 0, 1, {"beta", "3"}}},
      {"1.2.3+build.5", ParsedVersion{1, 2, 3, {}}},
      {"01.02.03", ParsedVersion{1, 2, 3, {}}},
      {"1.2.3-dev", ParsedVersion{1, 2, 3, {"dev"}}},
      {"1.0.0-a..b", ParsedVersion{1, 0, 0, {"a", "", "b"}}},
      {"1.2.3+dev", std::nullopt},
      {"1.2.3+Nightly.4", std::nullopt},
      {"1.2.3+5.g1a2b3c4", std::nullopt},
      {"1.2.3+exp.dirty", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_tool_version(c.text), c.parsed) << c.text;
  }
}

TEST(VersionText, OrderingChainAndPublishedVersions) {
  // Each entry is lower than the next. A shorter pre-release comes before its extension, a number
  // before a word (alpha.1 before alpha.beta), and numbers compare by value, so beta.2 precedes
  // beta.11 although it sorts after it as text. The release itself ranks above its pre-releases.
  const std::vector<std::string> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                          "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                          "1.0.0-rc.1",  "1.0.0"};
  // Only neighbours are compared, in both directions, so the loop stops one short of the end.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_TRUE(version_less(chain[i], chain[i + 1])) << chain[i];
    EXPECT_TRUE(version_greater(chain[i + 1], chain[i])) << chain[i];
  }
  EXPECT_TRUE(version_less("1.2.3-dev", "1.2.3"));
  EXPECT_FALSE(compare_tool_versions("1.2.3", "build-name"));
  // An unreadable side makes both questions false. Neither less nor greater therefore does not
  // mean equal; compare_tool_versions tells the two apart by returning no value.
  EXPECT_FALSE(version_less("1.2.3", "x") || version_greater("1.2.3", "x"));
  EXPECT_EQ(accept_published_version("999.0.0"), "999.0.0");
  // A first number of 2025 is refused as a published version while 999 still passes, which keeps
  // date-like numbers from looking like a huge update.
  EXPECT_FALSE(accept_published_version("2025.1.1"));
  EXPECT_FALSE(accept_published_version("1.2"));
  // The version is taken from wherever it stands in the output. Without one the text comes back
  // whole, so the result is not sure to parse.
  EXPECT_EQ(extract_version_text("codex-cli 0.46.0"), "0.46.0");
  EXPECT_EQ(extract_version_text("2.1.3 (Claude Code)"), "2.1.3");
  EXPECT_EQ(extract_version_text("nightly build"), "nightly build");
}

TEST(NodeRange, Table) {
  struct Case {
    const char* range;
    const char* node;
    RangeAnswer answer;
  };
  using enum RangeAnswer;
  // Partial versions widen to everything they cover: 18 - 20 reaches through 20.9.0 but 18 - 20.8
  // ends before it, and >18 starts at 19.0.0, so 18.5.0 fails. A caret holds the first non-zero
  // number, hence ^0.2.3 excludes 0.3.0. In a list joined by ||, one satisfied part settles the
  // answer, even beside an unreadable one; otherwise the unreadable part makes it Undecided rather
  // than NotSatisfied. An empty part, as in >=99 ||, matches any version.
  const Case cases[] = {
      {">=18", "18.17.0", Satisfied},
      {">=20", "18.17.0", NotSatisfied},
      {"^18.17.0 || >=20", "18.17.0", Satisfied},
      {"^18.17.0 || >=20", "19.0.0", NotSatisfied},
      {"18 - 20.8", "20.9.0", NotSatisfied},
      {"18 - 20", "20.9.0", Satisfied},
      {">= 18.0.0", "18.0.0", Satisfied},
      {">=", "18.0.0", Undecided},
      {">=20", "v22.1.0-nightly20240101", Satisfied},
      {"~1.2", "1.2.9", Satisfied},
      {"~1.2", "1.3.0", NotSatisfied},
      {"~1", "1.9.0", Satisfied},
      {"~1", "2.0.0", NotSatisfied},
      {"^0.2.3", "0.3.0", NotSatisfied},
      {"^0.0.3", "0.0.4", NotSatisfied},
      {"^0", "1.0.0", NotSatisfied},
      {"*", "18.5.0", Satisfied},
      {"x", "18.5.0", Satisfied},
      {"18.x", "18.5.0", Satisfied},
      {"<18", "18.0.0", NotSatisfied},
      {">18", "18.5.0", NotSatisfied},
      {">18", "19.0.0", Satisfied},
      {"latest", "20.0.0", Undecided},
      {"22 || latest", "22.3.0", Satisfied},
      {"22 || latest", "20.0.0", Undecided},
      {">=99 ||", "1.0.0", Satisfied},
      {">=20", "not a version", Undecided},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_range_satisfied(c.range, c.node), c.answer) << c.range << " vs " << c.node;
  }
}

// Builds a dist-tags answer in the registry's shape: one object that maps tag names to version
// texts.
json::Value tags(std::initializer_list<std::pair<const char*, const char*>> kv) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : kv) {
    v[k] = val;
  }
  return v;
}

TEST(LatestVersion, DistTagPicksAndReleaseNames) {
  const auto claude = tags({{"latest", "2.0.0"}, {"next", "2.1.0-beta.1"}, {"stable", "1.9.9"}});
  // The installed 2.0.5 is already above latest (2.0.0), so next, 2.1.0-beta.1, is offered.
  EXPECT_EQ(claude_latest_from_dist_tags(claude, std::nullopt, "2.0.5"), "2.1.0-beta.1");
  // An installed version below latest, or equal to it as in the following line, stays on latest
  // and is not drawn to the beta.
  EXPECT_EQ(claude_latest_from_dist_tags(claude, std::nullopt, "1.9.0"), "2.0.0");
  EXPECT_EQ(claude_latest_from_dist_tags(claude, std::nullopt, "2.0.0"), "2.0.0");
  // A tag asked for by name wins even when its version is lower than the installed one; if that
  // tag is missing, latest takes its place.
  EXPECT_EQ(claude_latest_from_dist_tags(claude, "stable", "2.0.5"), "1.9.9");
  EXPECT_EQ(claude_latest_from_dist_tags(tags({{"latest", "2.0.0"}}), "stable", std::nullopt),
            "2.0.0");
  // Only Claude Code consults "next".
  EXPECT_EQ(pick_latest_from_dist_tags(claude, {}, "2.0.5"), "2.0.0");
  // Without a latest tag there is no answer; next does not stand in for it.
  EXPECT_FALSE(pick_latest_from_dist_tags(tags({{"next", "1.0.0"}}), {}, std::nullopt));

  // The two arguments are the tags of the two packages. With 2.0.3 installed, 0.16.0 from the
  // first is no candidate, while 2.1.0 from the second is.
  EXPECT_FALSE(opencode_latest_from_dist_tags(tags({{"latest", "0.16.0"}}), std::nullopt, "2.0.3"));
  EXPECT_EQ(opencode_latest_from_dist_tags(std::nullopt, tags({{"latest", "2.1.0"}}), "2.0.3"),
            "2.1.0");

  json::Value release = json::Value::object();
  release["name"] = "Hermes Agent v0.8.0";
  // The release name is searched for a version, and the leading v is not part of the result.
  EXPECT_EQ(github_release_version(release), "0.8.0");
  release["name"] = "Nightly";
  release["tag_name"] = "v2025.01.01";
  // The name holds no version now, and the tag's 2025.01.01 is not taken for one either.
  EXPECT_FALSE(github_release_version(release));
  // The candidate comes first and the installed version second: 0.7.0 against 0.8.0 would be a
  // downgrade and is withheld.
  EXPECT_EQ(unless_installed_newer("0.7.0", "0.8.0"), std::nullopt);
  EXPECT_EQ(unless_installed_newer("0.9.0", "0.8.0"), "0.9.0");

  core::ServiceEndpoints ep;
  // The scope's slash must be written as %2f so that the package name stays one path segment; the
  // @ is left as it is.
  ep.npm_registry = "http://127.0.0.1:9";
  EXPECT_EQ(npm_package_info_url(ep, "@openai/codex"),
            "http://127.0.0.1:9/-/package/@openai%2fcodex/dist-tags");
}

TEST(EffectivePath, ExpansionOrderAndDuplicates) {
  ScopedEnv own("TALLOWBY_TEST_OWN", "/own/value");
  ScopedEnv path("PATH", "/usr/bin:/bin");
  // With FNM_DIR unset, the folder made under the test home below is the one that counts.
  ScopedEnv fnm("FNM_DIR", std::nullopt);
  tallowby::testing::TempDir home;
  ScopedEnv test_home("TALLOWBY_TEST_HOME", home.path().string());
  std::filesystem::create_directories(home.path() / ".fnm/aliases/default/bin");
  platform::FakeEnvSource src;
  // The values cover a reference to a process variable, a variable that names itself, an undefined
  // name, a blank PATH entry and a second PATH definition.
  src.user = {{"NPM_HOME", "${TALLOWBY_TEST_OWN}/npm", "/h/.config/environment.d/10.conf"},
              {"SELF", "$SELF/x", "/h/.config/environment.d/10.conf"},
              {"PATH", "$NPM_HOME/bin:$UNDEFINED_NAME/bin:$SELF: :/bin:$PATH",
               "/h/.config/environment.d/10.conf"},
              {"PATH", "/from/profile", "/h/.profile"}};
  src.system = {{"PATH", "/usr/local/bin:/usr/bin", "/etc/environment"}};
  // The process PATH leads, then the user's, the system's and the existing fnm folder. SELF
  // expands once to $SELF/x and stops there; the undefined name stays literal. The blank entry and
  // the repeated /bin and /usr/bin vanish, and /from/profile is absent because the first user
  // definition of PATH is used.
  EXPECT_EQ(effective_path(src),
            "/usr/bin:/bin:/own/value/npm/bin:$UNDEFINED_NAME/bin:$SELF/x:/usr/local/bin:" +
                (home.path() / ".fnm/aliases/default/bin").string());
  std::vector<std::string> stack;
  // A lone dollar, an unclosed brace and $1 are not references and pass through unchanged.
  EXPECT_EQ(expand_env_refs("$ and ${ and $1", src, stack), "$ and ${ and $1");
}

TEST(FailureText, Table) {
  struct Case {
    int status;
    std::string out, err, expected;
  };
  std::string twenty;
  for (int i = 1; i <= 20; ++i) {
    twenty += "line " + std::to_string(i) + "\n";
  }
  const std::string exists_path = "/home/me/.npm-global/bin/claude";
  // Standard error is preferred, standard output serves when it is blank, and the exit code when
  // both are. Of twenty lines the last eight remain, 13 to 20. For EEXIST the path line is
  // dropped, and the hint repeats the path taken from the File exists line.
  const Case cases[] = {
      {1, "", "", "命令执行失败 (exit code: Some(1))"},
      {2, "only stdout\n", "  \n", "only stdout"},
      {1, "", twenty, "line 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20"},
      {1, "",
       "npm error code EEXIST\nnpm error path x\nnpm error File exists: " + exists_path + "\n",
       "npm error code EEXIST\nnpm error File exists: " + exists_path +
           "\n\nHint: npm could not create the executable because " + exists_path +
           " already exists. If it is a launcher from another installation, back it up or rename "
           "it (for example to " +
           exists_path +
           ".bak) and try again, or update the tool with the installation method that created "
           "it. Do not use npm --force unless you mean to overwrite the existing file."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_command_failure({c.status, c.out, c.err}), c.expected) << c.expected;
  }
  // Status 0 is no failure, whatever was written to standard error.
  EXPECT_FALSE(describe_command_failure({0, "x", "y"}));
  // The last line counts even without a newline at its end.
  EXPECT_EQ(last_lines("a\nb\nc", 2), "b\nc");
}

TEST(CommandTexts, LinuxRoad) {
  core::ServiceEndpoints ep;
  ep.omp_install_script = "https://example.test/omp.sh";
  const auto omp = tool_action_command(ep, "omp", true);
  ASSERT_TRUE(omp);
  // The tool's own updater runs first and the script only if that fails. The script is downloaded
  // in full before sh starts, and the status is saved before rm, whose own success would otherwise
  // hide a failed download or run.
  EXPECT_EQ(*omp,
            "omp update || bash -c 'tmp=$(mktemp) && curl -fsSL --proto =https "
            "https://example.test/omp.sh -o $tmp && sh $tmp; status=$?; rm -f $tmp; exit $status'");
  // No fallback follows here: agy has its own updater, and gemini and copilot below go straight to
  // npm.
  EXPECT_EQ(tool_action_command(ep, "agy", true), "agy update");
  EXPECT_EQ(tool_action_command(ep, "gemini", true), "npm i -g @google/gemini-cli@latest");
  EXPECT_EQ(tool_action_command(ep, "copilot", true), "npm i -g @github/copilot@latest");
  EXPECT_EQ(tool_action_command(ep, "grok", true),
            manual_npm_install_command(*find_tool_spec("grok")));
  EXPECT_EQ(tool_action_command(ep, "opencode", true),
            "opencode upgrade || " + *manual_npm_install_command(*find_tool_spec("opencode")));
  EXPECT_EQ(install_command(ep, "codex"), "npm i -g @openai/codex@latest");
  // Only the end is checked: whatever the installer tries first, the manual npm command must
  // remain the last resort.
  EXPECT_TRUE(install_command(ep, "claude")
                  ->ends_with(" || " + *manual_npm_install_command(*find_tool_spec("claude"))));
  EXPECT_TRUE(tool_action_command(ep, "hermes", true)->starts_with("hermes update || bash -c '"));
  // A script URL that is not plain https never enters a script.
  for (const char* url : {"http://example.test/x.sh", "https://e.test/x'; rm -rf ~;'",
                          "https://e.test/a b", "https://e.test/$(id)"}) {
    // The URL stands unquoted inside the single-quoted text given to bash -c. A quote in it would
    // end that text, a blank would split the argument and $(id) would be run, so such URLs give no
    // runner at all.
    EXPECT_FALSE(shell_script_runner(url)) << url;
  }
  // A blank fallback must not leave a dangling || behind, which the shell would reject.
  EXPECT_EQ(chain_fallback("a", "  "), "a");
}

}  // namespace
}  // namespace tallowby::services::tools_install
