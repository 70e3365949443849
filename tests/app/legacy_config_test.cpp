// The legacy multi-app configuration file: its record, the load with its migrations and
// write-back, and the display order of the tools.

#include "app/legacy_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"

namespace tallowby::app {
namespace {

namespace fs = std::filesystem;
using models::AppType;

// Both sides of the file comparisons go through this binary read, so they compare exact bytes
// without newline translation. A file that cannot be opened gives an empty string and no error, so
// the tests check for a missing file with `fs::exists` instead.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held before and creates its parent directories first. The temporary
// stream is closed at the end of the statement, so a load on the following line sees the complete
// text.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// With TALLOWBY_SOURCE_DIR set to `/src`, the name `a.json` becomes
// `/src/tests/app/fixtures/legacy_config/a.json`. Without the variable the tests must run from the
// directory that holds `fixtures`.
fs::path fixture(const char* name) {
  const char* src = std::getenv("TALLOWBY_SOURCE_DIR");
  fs::path base = src != nullptr ? fs::path(src) / "tests/app" : fs::current_path();
  return base / "fixtures/legacy_config" / name;
}

// Collects log messages while it is in scope. The capture holds `this`, so the spy must not be
// moved or copied, and the destructor has to install an empty capture before `lines` goes away.
struct LogSpy {
  std::vector<std::string> lines;
  LogSpy() {
    log::set_capture([this](log::Level, std::string_view, std::string_view m) {
      lines.emplace_back(m);
    });
  }
  ~LogSpy() { log::set_capture({}); }
  // Compares whole messages, not substrings, so the counts and names inside a message are checked
  // too.
  bool has(std::string_view text) const {
    for (const auto& l : lines) {
      if (l == text) {
        return true;
      }
    }
    return false;
  }
};

class LegacyConfigTest : public ::testing::Test {
 protected:
  // The order of these members matters: the ones below are built from `home`, and C++ initialises
  // members in declaration order. Destruction runs backwards, so the environment override ends
  // before the temporary directory object does.
  tallowby::testing::TempDir home;
  tallowby::testing::ScopedEnv env{"TALLOWBY_TEST_HOME", home.path().string()};
  fs::path app_dir = home.path() / ".quillmark-tallowby";
  fs::path prompt_dir = home.path() / "prompts";
  fs::path config_path = app_dir / "config.json";

  // Every tool's prompt file is "<prompt_dir>/<tool id>.md".
  PromptFilePathFn prompt_paths = [this](AppType app) -> Result<fs::path> {
    // Reads `prompt_dir` through the captured fixture when it is called, and only builds a path.
    // Whether the file exists is left to the loader, so most tests simply leave the prompt files
    // out.
    return prompt_dir / (std::string(models::app_type_id(app)) + ".md");
  };

  // Creates only the configuration directory, which the symlink test needs because it does not go
  // through `spit`. The prompt directory appears once a test writes a prompt into it.
  void SetUp() override { fs::create_directories(app_dir); }
};

TEST(MultiAppConfigRecord, ReadsAndRefusesTopLevels) {
  struct Case {
    const char* text;
    const char* error;  // substring of the failure; nullptr: reads
  };
  // An unknown key such as `notes` is read as a tool section, which is why a string there fails as
  // a ProviderManager. For `version`, 4294967296 is 2^32, one past the largest u32, and 2.0 is
  // refused although its value is whole. An empty `current` is accepted, a missing one is not.
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"version":2,"claude":{"providers":{},"current":""}})", nullptr},
      {R"({"version":7})", nullptr},
      {R"({"notes":"text"})", "expected struct ProviderManager"},
      {R"({"claude":{"providers":{}}})", "missing field `current`"},
      {R"({"version":-1})", "expected u32"},
      {R"({"version":4294967296})", "expected u32"},
      {R"({"version":2.0})", "invalid type"},
      {R"([])", "invalid type"},
      {R"({"mcp":{"claude":{"servers":[]}}})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // The text has to be valid JSON, so that a refusal further down comes from the record reader
    // and not from the parser.
    ASSERT_TRUE(v.has_value()) << c.text;
    auto read = multi_app_config_from_value(*v);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().display();
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_NE(read.error().display().find(c.error), std::string::npos)
          << c.text << ": " << read.error().display();
    }
  }
}

TEST(MultiAppConfigRecord, EmptyObjectTakesTheDefaultsOfEachSection) {
  auto read = multi_app_config_from_value(json::Value::object());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->version, 2u);
  EXPECT_TRUE(read->apps.empty());
  // The optional separates two states: with no `mcp` key the unified list is present and empty,
  // while an `mcp` object lacking `servers` leaves it absent. Code that reads the list has to
  // check for it first.
  ASSERT_TRUE(read->mcp.servers.has_value());
  EXPECT_TRUE(read->mcp.servers->empty());
  EXPECT_TRUE(read->prompts.all_empty());
  EXPECT_EQ(read->skills, default_skill_store());
  EXPECT_FALSE(read->common_config_snippets.claude.has_value());

  // An mcp object without `servers` is an older file: the unified list is absent.
  auto older = multi_app_config_from_value(*json::parse(R"({"mcp":{}})"));
  ASSERT_TRUE(older.has_value());
  EXPECT_FALSE(older->mcp.servers.has_value());
}

TEST(MultiAppConfigRecord, WritesInItsOwnOrderAndReadsBack) {
  MultiAppConfig c = default_multi_app_config();
  // "b" goes in before "a" on purpose. A container or writer that sorted its keys would put "a"
  // first, and the check on the first provider after the round trip would fail.
  c.apps["claude"].providers["b"] = json::Value{{"id", "b"}};
  c.apps["claude"].providers["a"] = json::Value{{"id", "a"}};
  c.apps["claude"].current = "b";
  c.mcp.opencode.servers["x"] = json::Value::object();
  c.common_config_snippets.codex = "snippet";
  json::Value v = multi_app_config_to_value(c);

  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) {
    keys.push_back(k);
  }
  // Fifteen keys are `version`, the ten tool sections of the default configuration and the four
  // trailing sections. Adding a tool section to the default changes this number.
  ASSERT_EQ(keys.size(), 15u);
  EXPECT_EQ(keys.front(), "version");
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"mcp", "prompts", "skills", "common_config_snippets"}));
  // Per-tool MCP sections are written only when they hold servers.
  EXPECT_EQ(v["mcp"].size(), 2u);
  // The two keys under `mcp` are the unified `servers` and this one section.
  EXPECT_TRUE(v["mcp"].contains("opencode"));
  // Prompts differ from MCP here: all eight tool sections are written, even those without a
  // prompt.
  EXPECT_EQ(v["prompts"].size(), 8u);
  // Snippets that are not set leave no key behind, not even a null.
  EXPECT_EQ(v["common_config_snippets"], (json::Value{{"codex", "snippet"}}));

  auto back = multi_app_config_from_value(v);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->apps.size(), 10u);
  // Providers keep their file order.
  EXPECT_EQ(back->apps["claude"].providers.begin()->first, "b");
  EXPECT_EQ(back->apps["claude"].current, "b");
  // Compares the written forms, which covers all the sections at once without needing equality on
  // the record itself.
  EXPECT_TRUE(json::equal(multi_app_config_to_value(*back), v));
}

TEST_F(LegacyConfigTest, RefusesTheSingleAppLayoutAndLeavesItAlone) {
  const std::string original = slurp(fixture("v1_single_app.json"));
  spit(config_path, original);
  auto loaded = load_multi_app_config(app_dir, prompt_paths);
  ASSERT_FALSE(loaded.has_value());
  const AppError& e = loaded.error();
  EXPECT_EQ(e.kind, ErrorKind::Localized);
  EXPECT_EQ(e.key, "config.unsupported_v1");
  // The three leading spaces belong to the message. The same line closes both the Chinese and the
  // English text, so it is kept in one place.
  const std::string object_line =
      R"(   {"version": 2, "claude": {...}, "codex": {...}, "mcp": {...}})";
  EXPECT_EQ(e.zh,
            "检测到旧版 v1 配置格式。当前版本已不再支持运行时自动迁移。\n\n解决方案：\n"
            "1. 安装 v3.2.x 版本进行一次性自动迁移\n"
            "2. 或手动编辑 ~/.quillmark-tallowby/config.json，将顶层结构调整为：\n" +
                object_line + "\n\n");
  EXPECT_EQ(e.en,
            "Detected legacy v1 config. Runtime auto-migration is no longer supported.\n\n"
            "Solutions:\n1. Install v3.2.x for one-time auto-migration\n"
            "2. Or manually edit ~/.quillmark-tallowby/config.json to adjust the top-level "
            "structure:\n" +
                object_line + "\n\n");
  // The refusal comes before anything is saved: the bytes are the same and no backup appears.
  EXPECT_EQ(slurp(config_path), original);
  EXPECT_FALSE(fs::exists(app_dir / "config.json.bak"));

  // With an `apps` key the file passes the check and fails as a record instead.
  spit(config_path, R"({"providers":{},"current":"x","apps":{}})");
  // The `apps` key gets the file past the layout check, but the record reader then takes
  // `providers` and `current` for tool sections. The first lacks its own `current` and the second
  // is a string, so the failure is of kind Json and not Localized.
  auto as_record = load_multi_app_config(app_dir, prompt_paths);
  ASSERT_FALSE(as_record.has_value());
  EXPECT_EQ(as_record.error().kind, ErrorKind::Json);
}

TEST_F(LegacyConfigTest, BringsAnOlderFileUpToDateAndKeepsABackup) {
  const std::string original = slurp(fixture("v2_before_migrations.json"));
  spit(config_path, original);
  spit(app_dir / "skills.json",
       R"({"skills":{"s":{"installed":true,"installedAt":"2024-01-02T03:04:05Z"}},"repos":[]})");
  spit(prompt_dir / "claude.md", "  \n\t\n");        // blank: skipped
  spit(prompt_dir / "codex.md", "\n  Be brief.  \n");  // imported untrimmed
  // Must be built before the load, since only messages logged during its lifetime are collected.
  LogSpy spy;

  auto loaded = load_multi_app_config(app_dir, prompt_paths);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // A reference into `loaded`, so it is valid only as long as `loaded` is.
  const MultiAppConfig& c = *loaded;

  // Tool sections: gemini added; providers in file order.
  EXPECT_TRUE(c.apps.contains("gemini"));
  // The file order survives in memory, although the file that is written back has its keys sorted.
  EXPECT_EQ(c.apps.at("claude").providers.begin()->first, "zeta");

  // MCP: unified, first entry wins, both tools' flags set, one conflict logged.
  ASSERT_TRUE(c.mcp.servers.has_value());
  const auto& servers = *c.mcp.servers;
  ASSERT_EQ(servers.size(), 4u);
  const json::Value& fetch = servers.at("fetch");
  EXPECT_EQ(fetch["server"]["command"], "uvx");
  EXPECT_EQ(fetch["apps"]["claude"], true);
  // The Codex entry for `fetch` differs from the one met first. That one supplies the stored
  // command, the Codex flag stays off, and the disagreement is counted as the single conflict in
  // the summary message.
  EXPECT_EQ(fetch["apps"]["codex"], false);
  // The flags are filled out to the full set of 17, whatever the old sections mentioned.
  // `claude-desktop` and `openclaw` are tools without an MCP flag.
  EXPECT_EQ(fetch["apps"].size(), 17u);
  EXPECT_TRUE(spy.has("  - MCP 'fetch' 在 codex 和之前的应用中配置不同，将使用首次遇到的配置"));
  EXPECT_TRUE(spy.has("MCP 迁移完成，共迁移 4 个服务器（存在 1 个冲突）"));
  const json::Value& notes = servers.at("notes");
  EXPECT_EQ(notes["name"], "notes");
  EXPECT_EQ(notes["server"], json::Value::object());
  EXPECT_EQ(notes["apps"]["claude"], true);
  const json::Value& docs = servers.at("docs");
  EXPECT_EQ(docs["name"], "Docs server");
  EXPECT_EQ(docs["description"], "d");
  EXPECT_FALSE(docs.contains("homepage"));
  EXPECT_EQ(docs["tags"], (json::Value{"a", "b"}));
  EXPECT_EQ(docs["apps"]["claude"], false);
  EXPECT_EQ(servers.at("oc-only")["apps"]["opencode"], true);
  // The Claude and Codex sections are emptied once their servers are in the unified list. The
  // OpenCode section keeps its entry as well as feeding the list, so `mcp.opencode` is still in
  // the written file.
  EXPECT_TRUE(c.mcp.claude.servers.empty());
  EXPECT_TRUE(c.mcp.codex.servers.empty());
  EXPECT_EQ(c.mcp.opencode.servers.size(), 1u);

  // Prompts: only the non-blank file is imported, its text untouched.
  EXPECT_TRUE(c.prompts.claude.prompts.empty());
  ASSERT_EQ(c.prompts.codex.prompts.size(), 1u);
  const json::Value& prompt = c.prompts.codex.prompts.begin()->second;
  EXPECT_EQ(prompt["content"], "\n  Be brief.  \n");
  // The id has a varying part after the prefix, so only the prefix is compared. `rfind` with
  // position 0 looks at the start of the string alone.
  EXPECT_EQ(prompt["id"].get<std::string>().rfind("auto-imported-", 0), 0u);
  EXPECT_EQ(prompt["description"], "Automatically imported on first launch");
  EXPECT_EQ(prompt["createdAt"], prompt["updatedAt"]);

  // Skills from skills.json; the older Claude snippet wins and leaves its old place.
  EXPECT_TRUE(c.skills.skills.contains("s"));
  EXPECT_EQ(c.common_config_snippets.claude, "{\"newer\": true}");
  EXPECT_FALSE(c.claude_common_config_snippet.has_value());

  // Written back with sorted keys; the backup holds the file as it was.
  EXPECT_EQ(slurp(app_dir / "config.json.bak"), original);
  auto written = json::parse(slurp(config_path));
  ASSERT_TRUE(written.has_value());
  // The configuration handed back and the one on disk have to agree, so a migration applied after
  // the save would show up here.
  EXPECT_TRUE(json::equal(*written, json::sort_keys(multi_app_config_to_value(c))));
  EXPECT_FALSE(written->contains("claude_common_config_snippet"));
  EXPECT_FALSE(written->at("mcp").contains("claude"));
  EXPECT_TRUE(written->at("mcp").contains("opencode"));
  // Parsing the file and dumping it again gives the same bytes, which pins both the sorted key
  // order and the pretty-printed layout.
  EXPECT_EQ(slurp(config_path), json::dump_pretty(json::sort_keys(*written)));

  // A second load has nothing left to change and writes nothing.
  fs::remove(app_dir / "config.json.bak");
  // The backup was removed just before, so finding one after the second load would prove that the
  // file had been saved again.
  const std::string after_first = slurp(config_path);
  auto again = load_multi_app_config(app_dir, prompt_paths);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(slurp(config_path), after_first);
  EXPECT_FALSE(fs::exists(app_dir / "config.json.bak"));
}

TEST_F(LegacyConfigTest, CurrentFileIsNotRewrittenAndIgnoresSkillsJson) {
  const std::string original = slurp(fixture("v2_current.json"));
  spit(config_path, original);
  // A complete store with one skill, so the empty skill list below means that the file was not
  // used, not that it failed to read.
  spit(app_dir / "skills.json", R"({"skills":{"s":{"installed":false,)"
                                R"("installedAt":"2024-01-02T03:04:05Z"}},"repos":[]})");
  spit(prompt_dir / "claude.md", "would be imported");
  auto loaded = load_multi_app_config(app_dir, prompt_paths);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // The version is carried through as it stands: 7 is neither refused nor set to the default of 2.
  EXPECT_EQ(loaded->version, 7u);
  EXPECT_TRUE(loaded->skills.skills.empty());
  EXPECT_TRUE(loaded->prompts.claude.prompts.empty());
  EXPECT_EQ(slurp(config_path), original);
  EXPECT_FALSE(fs::exists(app_dir / "config.json.bak"));
}

TEST_F(LegacyConfigTest, FailuresLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    std::string text;
    bool prompt_path_fails;
    ErrorKind kind;
  };
  // The cases fail at successively later stages: parsing, reading the record, and importing
  // prompts. The last text is a valid record without prompts, so the loader asks for a prompt
  // path, and the error shows that nothing was saved before that point.
  const Case cases[] = {
      {"not json", "{", false, ErrorKind::Json},
      {"provider section without current", R"({"claude":{"providers":{}}})", false,
       ErrorKind::Json},
      {"prompt path lookup fails", R"({"version":2})", true, ErrorKind::Config},
  };
  for (const auto& c : cases) {
    spit(config_path, c.text);
    PromptFilePathFn paths = prompt_paths;
    if (c.prompt_path_fails) {
      // The Config kind must come out of the load unchanged, not wrapped as an I/O or JSON error.
      paths = [](AppType) -> Result<fs::path> { return fail(AppError::config("no home")); };
    }
    auto loaded = load_multi_app_config(app_dir, paths);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.name;
    EXPECT_EQ(slurp(config_path), c.text) << c.name;
    EXPECT_FALSE(fs::exists(app_dir / "config.json.bak")) << c.name;
  }
}

TEST_F(LegacyConfigTest, AFileThatCannotBeLookedAtIsNotTakenForAMissingOne) {
  // A link to itself exists but cannot be resolved: an I/O failure, not absence.
  fs::create_symlink("config.json", config_path);
  auto loaded = load_multi_app_config(app_dir, prompt_paths);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, ErrorKind::Io);
  // Had the link been taken for a missing file, the default configuration would have been written
  // here. The link and its target are checked directly because reading through it cannot work.
  EXPECT_TRUE(fs::is_symlink(config_path));
  EXPECT_EQ(fs::read_symlink(config_path), "config.json");
}

TEST_F(LegacyConfigTest, MissingFileStartsFromTheDefaultAndWritesIt) {
  spit(prompt_dir / "hermes.md", "soul");
  auto loaded = load_multi_app_config(app_dir, prompt_paths);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // The default holds sections for ten tools, fewer than the full list of tools that the display
  // order covers.
  EXPECT_EQ(loaded->apps.size(), 10u);
  // Prompt files are imported on a first start too, not only when an older file is brought up to
  // date.
  EXPECT_EQ(loaded->prompts.hermes.prompts.size(), 1u);
  auto written = json::parse(slurp(config_path));
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->contains("copilot"));
  // There was no earlier content, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(app_dir / "config.json.bak"));
}

TEST_F(LegacyConfigTest, EachSaveBacksUpThePreviousContent) {
  MultiAppConfig c = default_multi_app_config();
  ASSERT_TRUE(save_multi_app_config(app_dir, c).has_value());
  const std::string first = slurp(config_path);
  // The snippet changes before each further save so that the three files differ. With equal
  // contents the backup checks would pass even if the wrong version had been kept.
  c.common_config_snippets.gemini = "g";
  ASSERT_TRUE(save_multi_app_config(app_dir, c).has_value());
  EXPECT_EQ(slurp(app_dir / "config.json.bak"), first);
  const std::string second = slurp(config_path);
  c.common_config_snippets.gemini = "h";
  ASSERT_TRUE(save_multi_app_config(app_dir, c).has_value());
  // Only one generation is kept: the third save replaces the first content in the backup with the
  // second.
  EXPECT_EQ(slurp(app_dir / "config.json.bak"), second);
}

TEST(ResolveAppOrder, PlacesMissingToolsAfterTheirCanonicalPredecessor) {
  auto ids = [](const std::vector<AppType>& order) {
    std::vector<std::string> out;
    for (AppType a : order) {
      out.emplace_back(models::app_type_id(a));
    }
    return out;
  };
  // Built from the tool list itself, so the two cases without a saved order follow it when a tool
  // is added. The other two expectations are spelled out and have to be edited by hand.
  std::vector<std::string> canonical;
  for (AppType a : models::kAllAppTypes) {
    canonical.emplace_back(models::app_type_id(a));
  }
  struct Case {
    std::optional<std::vector<std::string>> saved;
    std::vector<std::string> expected;
  };
  // A tool missing from the saved order goes right after the one before it in the canonical order.
  // With codex, claude saved, gemini follows codex, grokbuild follows gemini and so on to qoder,
  // then claude-desktop follows claude. In the last case "nope", the second "hermes" and "Codex"
  // are dropped, ids being case-sensitive, so codex lands after claude-desktop.
  const Case cases[] = {
      {std::nullopt, canonical},
      {std::vector<std::string>{}, canonical},
      {std::vector<std::string>{"codex", "claude"},
       {"codex", "gemini", "grokbuild", "opencode", "openclaw", "hermes", "pi", "mcode", "kimi",
        "dsh", "agy", "omp", "copilot", "workbuddy", "codebuddy", "zcode", "qoder", "claude",
        "claude-desktop"}},
      {std::vector<std::string>{"hermes", "nope", "hermes", "Codex", "claude"},
       {"hermes", "pi", "mcode", "kimi", "dsh", "agy", "omp", "copilot", "workbuddy",
        "codebuddy", "zcode", "qoder", "claude", "claude-desktop", "codex", "gemini", "grokbuild",
        "opencode", "openclaw"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(resolve_app_order(c.saved)), c.expected);
  }
}

}  // namespace
}  // namespace tallowby::app
