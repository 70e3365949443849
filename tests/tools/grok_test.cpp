// Grok Build: validation and model selection, the projection into a commented config.toml
// through the journaled write, MCP stripping, and the Grok CLI login entry and stash.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "database/database.hpp"
#include "mode/journal.hpp"
#include "mode/live_publish.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings_store.hpp"
#include "tool_test_files.hpp"
#include "tools/grok/auth.hpp"
#include "tools/grok/config.hpp"
#include "tools/grok/editor.hpp"
#include "tools/grok/linked_model.hpp"
#include "tools/grok/projection.hpp"

namespace tallowby::tools::grok {
namespace {

namespace stdfs = std::filesystem;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

using tallowby::testing::write_text;

std::string model_table(std::string_view name, std::string_view key_line = "api_key = \"k\"") {
  return "[model." + std::string(name) + "]\nname = \"" + std::string(name) + "\"\nmodel = \"m-" +
         std::string(name) + "\"\nbase_url = \"https://api.example/v1/\"\n" +
         std::string(key_line) + "\napi_backend = \"openai\"\ncontext_window = 1000\n";
}

json::Value settings_of(std::string text) { return json::Value{{"config", std::move(text)}}; }

// Some texts break more than one rule, so the expected key also fixes the order of the checks. For
// example, default = " " without a model table reports field.missing and not model.missing: the
// default is looked at first.
TEST(GrokValidation, FirstFailureInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> key;  // none: valid
  };
  const Case cases[] = {
      {"valid", "[models]\ndefault = \" x \"\n" + model_table("x"), std::nullopt},
      {"not toml", "[models", "provider.grokbuild.config.invalid_toml"},
      {"empty", "", "provider.grokbuild.models.missing"},
      {"blank default", "[models]\ndefault = \" \"\n", "provider.grokbuild.field.missing"},
      {"no model table", "[models]\ndefault = \"x\"\n", "provider.grokbuild.model.missing"},
      {"default names nothing", "[models]\ndefault = \"y\"\n" + model_table("x"),
       "provider.grokbuild.default_model.missing"},
      {"env_key is enough",
       "[models]\ndefault = \"x\"\n" + model_table("x", "env_key = \"GROK_KEY\""), std::nullopt},
      {"blank api_key", "[models]\ndefault = \"x\"\n" + model_table("x", "api_key = \" \""),
       "provider.grokbuild.credentials.missing"},
      {"zero window",
       "[models]\ndefault = \"x\"\n[model.x]\nname = \"x\"\nmodel = \"m\"\nbase_url = \"u\"\n"
       "api_key = \"k\"\napi_backend = \"b\"\ncontext_window = 0\n",
       "provider.grokbuild.context_window.invalid"},
  };
  for (const auto& c : cases) {
    auto status = grok_parse_config(c.text);
    if (!c.key) {
      EXPECT_TRUE(status) << c.name << ": " << status.error().display();
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().key, *c.key) << c.name;
    }
  }
  auto entry = read_grok_model_entry("[models]\ndefault = \" x \"\n" + model_table("x"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->key, "x");
  EXPECT_EQ(entry->base_url, "https://api.example/v1");
}

TEST(GrokValidation, EndpointFromEnvKey) {
  const std::string text = "[models]\ndefault = \"x\"\n" + model_table("x", "env_key = \"GK_T\"");
  {
    // The inner block ends before the same variable is set again, so the blank value below does
    // not overlap the real one. Spaces round the value are cut, and a value of spaces alone counts
    // as no key.
    ScopedEnv env{"GK_T", "  secret "};
    EXPECT_EQ(grok_live_endpoint_and_key(text),
              (std::pair<std::string, std::string>{"https://api.example/v1", "secret"}));
  }
  ScopedEnv env{"GK_T", " "};
  EXPECT_EQ(grok_live_endpoint_and_key(text), std::nullopt);
}

// Selection is more lenient than the validation above: default "y" with the single table x gives x
// here, while grok_parse_config refuses the same text with default_model.missing. With two tables
// and a default that names neither, the choice is ambiguous and fails.
TEST(GrokSelection, DefaultOrTheOnlyTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> selected;
    std::optional<std::string> error_key;
  };
  const Case cases[] = {
      {"single table without models", model_table("x"), "x", std::nullopt},
      {"default names a missing table, one table", "[models]\ndefault = \"y\"\n" + model_table("x"),
       "x", std::nullopt},
      {"default with spaces", "[models]\ndefault = \" z \"\n" + model_table("x") + model_table("z"),
       "z", std::nullopt},
      {"ambiguous", "[models]\ndefault = \"y\"\n" + model_table("x") + model_table("z"),
       std::nullopt, "provider.grokbuild.default_model.ambiguous"},
      {"plain value under model is no table", "[model]\nx = 1\n", std::nullopt,
       "provider.grokbuild.model.missing"},
  };
  for (const auto& c : cases) {
    auto s = grok_live_settings(settings_of(c.text), false);
    if (c.selected) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().display();
      EXPECT_EQ((*s)->name, *c.selected) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().key, *c.error_key) << c.name;
    }
  }
  auto ambiguous = grok_live_settings(
      settings_of("[models]\ndefault = \"y\"\n" + model_table("x") + model_table("z")), false);
  EXPECT_NE(ambiguous.error().zh.find("x、z"), std::string::npos);
  EXPECT_NE(ambiguous.error().en.find("(x, z)"), std::string::npos);
  // For an official card a missing model is a success without a value, even with null settings.
  // Callers must tell that apart from an error, which a custom card without a config gives.
  auto official = grok_live_settings(json::Value(), true);
  ASSERT_TRUE(official);
  EXPECT_FALSE(*official);
  EXPECT_EQ(grok_live_settings(json::Value::object(), false).error().key,
            "provider.grokbuild.config.missing");
}

TEST(GrokProjectionDoc, LiveShapeErrorsAndProxyTables) {
  GrokProjection p;
  p.settings = *grok_live_settings(settings_of(model_table("b")), false).value();
  // Here models is a string where the projection needs a table, so it fails with a Shape error
  // instead of guessing.
  auto doc = *toml::parse("models = \"x\"\n");
  auto r = project_grok_settings(p, "config.toml", doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, live::LiveError::Kind::Shape);

  // The owned key marks tables the proxy wrote earlier. Table x carries that key and is removed, u
  // has a key of its own and stays, and b comes from the selected settings.
  p.owned_api_key = std::string(kProxyManagedKey);
  auto taken =
      *toml::parse("[model.x]\napi_key = \"PROXY_MANAGED\"\n[model.u]\napi_key = \"mine\"\n");
  ASSERT_TRUE(project_grok_settings(p, "config.toml", taken));
  const std::string out = taken.to_string();
  EXPECT_EQ(out.find("[model.x]"), std::string::npos);
  EXPECT_NE(out.find("[model.u]"), std::string::npos);
  EXPECT_NE(out.find("[model.b]"), std::string::npos);
}

// Runs the full write path against a config.toml in a temporary home: the projection, then the
// guarded and journaled write with an in-memory database behind the publish step.
class GrokWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_cell();
    store_.emplace(std::make_shared<platform::FakeCredentialStore>());
    db_ = *database::Database::open_in_memory();
  }
  void TearDown() override {
    store_.reset();
    settings::testing::reset_settings_cell();
  }
  // The projection is computed before the guard is taken, so a card that cannot be projected fails
  // without starting a write. The same publish step goes to begin_live_write and run_live_write,
  // and an error from either is passed on as it is.
  Status switch_to(const models::Provider* previous, const models::Provider& provider) {
    auto projection = grok_projection_for_switch(previous, provider);
    if (!projection) {
      return fail(projection.error());
    }
    const auto state = home_.path() / ".quillmark-tallowby";
    auto publish = mode::publish_step_for(*db_);
    auto guard = mode::begin_live_write(state, std::string(kAppId), publish);
    if (!guard) {
      return fail(guard.error());
    }
    auto out = mode::run_live_write(
        *guard, "apply", {grok_config_live_edit(toml_, std::move(*projection))}, {}, publish);
    if (!out) {
      return fail(out.error());
    }
    return {};
  }
  models::Provider card(std::string id, std::string text, bool official = false) {
    models::Provider p;
    p.id = std::move(id);
    p.settings_config = settings_of(std::move(text));
    if (official) {
      p.category = "official";
    }
    return p;
  }

  TempDir home_;
  ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  std::optional<settings::SettingsStore> store_;
  std::optional<database::Database> db_;
  stdfs::path toml_ = grok_config_toml_path(grok_config_dir(std::nullopt, home_.path()));
};

TEST_F(GrokWrites, SwitchesKeepUserTablesAndComments) {
  const std::string user =
      "# my grok settings\n"
      "[cli]\ntheme = \"dark\" # keep\n\n"
      "[models]\ndefault = \"a\" # chosen\nsession_summary = \"a\"\n\n"
      "# the a model\n" +
      model_table("a") +
      "\n[model.u]\nname = \"u\"\n\n[mcp_servers.fs]\ncommand = \"npx\"\n\n"
      "[plugins]\nenabled = [\"x\"]\n";
  // The text mixes what the program owns, the default, the summary model and table a, with what
  // the user owns: the comments, [cli], table u, the MCP server and the plugins. The file is then
  // made 0644 so that a later narrowing of its mode can be seen.
  write_text(toml_, user);
  ::chmod(toml_.c_str(), 0644);
  auto a = card("a", "[models]\ndefault = \"a\"\n" + model_table("a"));
  auto b = card("b", "[models]\ndefault = \"b\"\n" + model_table("b"));
  auto official = card("o", "", true);

  // Re-applying A changes nothing.
  ASSERT_TRUE(switch_to(&a, a));
  EXPECT_EQ(read_file(toml_), user);

  ASSERT_TRUE(switch_to(&a, b));
  const std::string after_b = read_file(toml_);
  // session_summary named "a" like the default, so both move to "b" while the comment behind the
  // default stays. Table a goes together with the comment above it, and table b lands after u, the
  // model table that remains.
  EXPECT_EQ(after_b,
            "# my grok settings\n"
            "[cli]\ntheme = \"dark\" # keep\n\n"
            "[models]\ndefault = \"b\" # chosen\nsession_summary = \"b\"\n\n"
            "[model.u]\nname = \"u\"\n\n" +
                model_table("b") +
                "\n[mcp_servers.fs]\ncommand = \"npx\"\n\n[plugins]\nenabled = [\"x\"]\n");

  ASSERT_TRUE(switch_to(&b, official));
  // The official card brings no model: default and session_summary go, which leaves [models]
  // empty, so the section goes as well, and table b with it. Table u was not written by the
  // program and stays.
  EXPECT_EQ(read_file(toml_),
            "# my grok settings\n"
            "[cli]\ntheme = \"dark\" # keep\n\n"
            "[model.u]\nname = \"u\"\n\n[mcp_servers.fs]\ncommand = \"npx\"\n\n"
            "[plugins]\nenabled = [\"x\"]\n");
  // The key of B narrowed the shared file to its owner; it stays so.
  struct stat st {};
  ASSERT_EQ(::stat(toml_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(GrokWrites, NewFileWithAKeyIsPrivate) {
  auto b = card("b", "[models]\ndefault = \"b\"\n" + model_table("b"));
  // There is no previous card and no file, so the mode comes from the write alone: 0600, because
  // the text holds a key. The result must also pass the strict validation, not just parse as TOML.
  ASSERT_TRUE(switch_to(nullptr, b));
  struct stat st {};
  ASSERT_EQ(::stat(toml_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(grok_parse_config(read_file(toml_)));
}

TEST_F(GrokWrites, LiveReadAndMcpStripping) {
  EXPECT_EQ(grok_read_live(toml_).error().key, "grokbuild.config.missing");
  write_text(toml_, "");
  EXPECT_EQ(*grok_read_live(toml_), settings_of(""));

  // servers is the only member of [mcp], so the table is left empty and is removed as well.
  json::Value only = settings_of("# mcp\n[mcp]\nservers = { a = 1 }\n[cli]\nx = 1\n");
  ASSERT_TRUE(strip_grok_mcp_servers(only));
  // The comment above [mcp] belongs to that table and leaves with it.
  EXPECT_EQ(only["config"], "[cli]\nx = 1\n");
  // Here timeout remains, so [mcp] has to stay with just the servers taken out; the separate
  // [mcp_servers.x] table goes completely.
  json::Value mixed =
      settings_of("[mcp]\nservers = { a = 1 }\ntimeout = 3\n[mcp_servers.x]\nc = 1\n");
  ASSERT_TRUE(strip_grok_mcp_servers(mixed));
  EXPECT_EQ(mixed["config"], "[mcp]\ntimeout = 3\n");
  json::Value comment = settings_of("# mcp in a comment\nx = 1\n");
  ASSERT_TRUE(strip_grok_mcp_servers(comment));
  EXPECT_EQ(comment, settings_of("# mcp in a comment\nx = 1\n"));
}

TEST(GrokAuth, LoginEntryKeepsOtherLoginsAndSameUserMembers) {
  const GrokCliClient client{"https://auth.example", "00000000-0000-0000-0000-000000000001"};
  const std::string key = client.entry_key();
  GrokLoginAccount acct;
  acct.user_id = "u1";
  acct.access_token = "at";
  acct.refresh_token = "rt";
  acct.email = "no-at-sign";
  acct.expires_at_ms = 1'700'000'000'123;
  // A fixed clock makes create_time predictable: 1,600,000,000 seconds is 2020-09-13T12:26:40Z.
  // The expiry is in milliseconds, and its last three digits, 123, appear as .123000 in the
  // written time.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'600'000'000));

  auto fresh = grok_auth_with_login("auth.json", std::nullopt, acct, client, std::nullopt, now);
  ASSERT_TRUE(fresh);
  json::Value v = *json::parse(*fresh);
  EXPECT_EQ(v.size(), 1u);
  const json::Value& e = v[key];
  EXPECT_FALSE(e.contains("email"));
  EXPECT_FALSE(e.contains("team_id"));
  EXPECT_EQ(e["principal_type"], "User");
  EXPECT_EQ(e["principal_id"], "u1");
  EXPECT_EQ(e["create_time"], "2020-09-13T12:26:40.000000Z");
  EXPECT_EQ(e["expires_at"], "2023-11-14T22:13:20.123000Z");
  EXPECT_EQ(fresh->back(), '}');

  const std::string existing = "{\n    \"other::c\": {\"key\": \"x\"},\n    \"" + key +
                               "\": {\"user_id\": \"u1\", \"cli_extra\": 7}\n}\n";
  // The entry belongs to u1, the same user as the account, so cli_extra, which the account does
  // not carry, is kept. The file's four-space indentation is carried over too, which the first six
  // characters show.
  auto same = grok_auth_with_login("auth.json", existing, acct, client, std::nullopt, now);
  ASSERT_TRUE(same);
  json::Value s = *json::parse(*same);
  EXPECT_EQ(s["other::c"]["key"], "x");
  EXPECT_EQ(s[key]["cli_extra"], 7);
  EXPECT_EQ(same->substr(0, 6), "{\n    ");
  // With u2 the old entry belongs to someone else, so cli_extra must not pass over to the new
  // login.
  acct.user_id = "u2";
  auto other = grok_auth_with_login("auth.json", existing, acct, client, std::nullopt, now);
  EXPECT_FALSE((*json::parse(*other))[key].contains("cli_extra"));
  EXPECT_FALSE(grok_auth_with_login("auth.json", std::string("[]"), acct, client, std::nullopt));
}

TEST(GrokAuth, StashIsPrivateAndReadBack) {
  TempDir dir;
  const auto path = grok_login_stash_path(dir.path());
  // No stash file is a success without a value, so callers can tell a first switch from a stash
  // that cannot be read.
  EXPECT_EQ(*read_grok_login_stash(path), std::nullopt);
  ASSERT_TRUE(write_grok_login_stash(path, {1, "u1", json::Value{{"key", "old"}}, true}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = read_grok_login_stash(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*(*read)->entry)["key"], "old");
  EXPECT_TRUE((*read)->file_existed);
  write_text(path, R"({"version":1,"user_id":5,"entry":{},"file_existed":true})");
  auto bad = read_grok_login_stash(path);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("无法解析"), std::string::npos);
  EXPECT_NE(bad.error().find(path.string()), std::string::npos);
}

}  // namespace
}  // namespace tallowby::tools::grok

namespace tallowby::tools::grok {
namespace {

TEST(GrokEditor, MergeMakesChangesAndKeepsStoredSettings) {
  const std::string model = model_table("a");
  // The stored text has font, which base and edited lack. The edits are worked out between base
  // and edited, so font is not taken for a deletion and stays in the stored text.
  auto stored =
      settings_of("[models]\ndefault = \"a\"\n[cli]\ntheme = \"dark\"\nfont = 1\n" + model);
  auto base = settings_of("[models]\ndefault = \"a\"\n[cli]\ntheme = \"dark\"\n" + model);
  auto edited = settings_of("[models]\ndefault = \"a\"\n[cli]\ntheme = \"light\"\n[x]\ny = 2\n" +
                            model_table("a", "api_key = \"k2\""));
  auto merged = grok_editor_merge(stored, edited, base, false, live::ConflictPolicy::Refuse);
  ASSERT_TRUE(merged) << merged.error().display();
  const auto& changes = merged->first.changes;
  // Only settings outside the card's model become live changes: theme and x.y. The new api_key
  // belongs to the card and goes into the merged text instead.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].path, (live::KeyPath{"cli", "theme"}));
  // The base records the value the editor started from, as a small TOML text with its header; for
  // a new key it is empty. Applying compares it with the live file.
  EXPECT_EQ(changes[0].base, "[cli]\ntheme = \"dark\"\n");
  EXPECT_EQ(changes[1].path, (live::KeyPath{"x", "y"}));
  EXPECT_FALSE(changes[1].base);
  const std::string text = merged->second["config"];
  EXPECT_NE(text.find("font = 1"), std::string::npos);  // the stored text's own settings stay
  EXPECT_NE(text.find("api_key = \"k2\""), std::string::npos);

  // Applying: a live file that moved on conflicts under "refuse", is skipped under
  // "keepTheirs" and overwritten under "keepMine".
  struct Case {
    live::ConflictPolicy policy;
    bool ok;
    const char* theme;
  };
  // The live theme is "blue", which is neither the base "dark" nor the edit "light". x.y has no
  // such conflict and is added under both policies that go on.
  for (const Case& c : {Case{live::ConflictPolicy::Refuse, false, "blue"},
                        Case{live::ConflictPolicy::KeepTheirs, true, "blue"},
                        Case{live::ConflictPolicy::KeepMine, true, "light"}}) {
    auto doc = *toml::parse("[cli]\ntheme = \"blue\"\n");
    GrokEditorChanges list{changes, c.policy};
    auto r = apply_grok_editor_changes(list, "config.toml", doc);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, live::LiveError::Kind::EditConflict);
      EXPECT_EQ(r.error().keys, std::vector<std::string>{"cli.theme"});
      continue;
    }
    EXPECT_NE(doc.to_string().find(std::string("theme = \"") + c.theme + "\""), std::string::npos);
    EXPECT_NE(doc.to_string().find("[x]"), std::string::npos);
  }

  auto official = grok_editor_merge(stored, edited, base, true, live::ConflictPolicy::Refuse);
  ASSERT_TRUE(official);
  EXPECT_EQ(official->second["config"], stored["config"]);
  EXPECT_EQ(grok_editor_merge(stored, settings_of("[x"), base, false, live::ConflictPolicy::Refuse)
                .error()
                .key,
            "provider.grokbuild.editor.invalid_toml");
}

TEST_F(GrokWrites, EditorViewShowsTheProjectedLiveFile) {
  write_text(toml_, "[cli]\ntheme = \"dark\"\n");
  auto settings =
      settings_of("[models]\ndefault = \"a\"\n[cli]\ntheme = \"light\"\n" + model_table("a"));
  // The view starts from the live file, so its theme "dark" wins over the card's "light" and the
  // difference is listed, while [model.a] comes from the card. Nothing is written; the file keeps
  // its one setting.
  auto view = grok_editor_view(*db_, toml_, settings, "custom");
  ASSERT_TRUE(view) << view.error().display();
  const std::string text = view->second["config"];
  EXPECT_NE(text.find("theme = \"dark\""), std::string::npos);
  EXPECT_NE(text.find("[model.a]"), std::string::npos);
  ASSERT_EQ(view->first.size(), 1u);
  EXPECT_EQ(view->first[0].first, (live::KeyPath{"cli", "theme"}));
  EXPECT_EQ(read_file(toml_), "[cli]\ntheme = \"dark\"\n");

  // A card text that does not parse is handed back unchanged with an empty list, so the user can
  // still open it and repair it.
  auto broken = settings_of("[models");
  auto unchanged = grok_editor_view(*db_, toml_, broken, "custom");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->second, broken);
  EXPECT_TRUE(unchanged->first.empty());
}

TEST(GrokModelConfig, FixedKeysFirstWithDefaultsThenTheEntrysOwn) {
  struct Case {
    const char* entry;
    const char* expected_tail;  // the keys after the six fixed ones
    const char* name;
    const char* backend;
    std::int64_t window;
  };
  // An empty entry gives name "Acme", backend "responses" and window 500000, and a name of spaces
  // counts as missing too. The third case has its own model, base_url and api_key, which lose to
  // the arguments, while its name, backend and window win.
  for (const Case& c : {
           Case{"", "", "Acme", "responses", 500000},
           Case{"name = \"  \"\nmax_completion_tokens = 9\ntemperature = 0.5 # warm",
                "max_completion_tokens = 9\ntemperature = 0.5\n", "Acme", "responses", 500000},
           Case{"name = \"Own\"\napi_backend = \"chat\"\ncontext_window = 64000\n"
                "model = \"old\"\nbase_url = \"https://old\"\napi_key = \"old-key\"",
                "", "Own", "chat", 64000},
       }) {
    SCOPED_TRACE(c.entry);
    auto parsed = toml::parse(c.entry);
    ASSERT_TRUE(parsed);
    const std::string text = build_grok_model_config("picked", parsed->root(), "Acme", "grok-4.7",
                                                     "https://api.example.test/v1", "sk-link");
    auto doc = toml::parse(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(*doc->root().get_path(std::vector<std::string>{"models", "default"})
                   ->as_value()->as_string(),
              "picked");
    // The six fixed keys come first in this order, then the entry's other keys in theirs; the
    // comment behind temperature is dropped.
    const std::string expected = std::string("model = \"grok-4.7\"\n") +
                                 "base_url = \"https://api.example.test/v1\"\n" + "name = \"" +
                                 c.name + "\"\napi_key = \"sk-link\"\napi_backend = \"" +
                                 c.backend + "\"\ncontext_window = " +
                                 std::to_string(c.window) + "\n" + c.expected_tail;
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tallowby::tools::grok
