// Moving the legacy multi-app configuration into the database: what each section becomes, and
// that a failure part-way leaves nothing behind.

#include "app/legacy_db_import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/database.hpp"

namespace tallowby::app {
namespace {

using database::Database;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Each entry stands for one rule of the import. The unified MCP list is absent, the Codex section
// has no current provider, and OpenCode has both a prompt and a snippet that must not reach the
// database. The Claude snippet is set but empty, which is different from not being set.
MultiAppConfig sample_config() {
  MultiAppConfig c;
  c.mcp.servers.reset();
  ProviderManager claude;
  // The endpoint inside `meta` is expected twice after the import: unchanged in the provider's
  // `meta` column and as a row of its own in `provider_endpoints`.
  claude.providers["p1"] = parse(R"({"id":"p1","name":"One","settingsConfig":{"env":{"K":"v"}},
      "sortIndex":2,"notes":"n","meta":{"custom_endpoints":{"https://e.example":
      {"url":"https://e.example","addedAt":7}}}})");
  claude.providers["p2"] = parse(R"({"id":"p2","name":"Two","settingsConfig":{}})");
  claude.current = "p2";
  c.apps.emplace("claude", std::move(claude));
  ProviderManager codex;
  // A JSON null is a value here. It is stored as the text `null`, which `text_row` shows in lower
  // case, unlike the `NULL` of an empty column.
  codex.providers["c1"] = parse(R"({"id":"c1","name":"C","settingsConfig":null})");
  c.apps.emplace("codex", std::move(codex));
  c.prompts.claude.prompts["r"] =
      parse(R"({"id":"r","name":"Review","content":"Be brief.","enabled":true,"createdAt":5})");
  c.prompts.gemini.prompts["g"] = parse(R"({"id":"g","name":"G","content":""})");
  c.prompts.opencode.prompts["o"] = parse(R"({"id":"o","name":"O","content":"x"})");
  c.common_config_snippets.claude = "";
  c.common_config_snippets.gemini = "gem";
  c.common_config_snippets.opencode = "ignored";
  return c;
}

// Joins the columns with bars so that a row can be compared as one string. SQL NULL is spelled
// out, while an empty text leaves nothing between its bars, as in `gemini|g|G||0|NULL`.
Result<std::string> text_row(const database::Row& r) {
  std::string out;
  for (int i = 0; i < r.column_count(); ++i) {
    if (i > 0) {
      out += "|";
    }
    out += r.is_null(i) ? "NULL" : std::string(r.text(i));
  }
  return out;
}

// Uses EXPECT because the ASSERT macros need a function returning void. A failed query is reported
// and yields an empty list. The connection is held until the function returns.
std::vector<std::string> rows(const Database& db, std::string_view sql) {
  auto guard = db.lock_conn();
  EXPECT_TRUE(guard.has_value());
  auto out = (*guard)->query_map(sql, {}, text_row);
  EXPECT_TRUE(out.has_value()) << out.error().display();
  return out.value_or(std::vector<std::string>{});
}

// A failed query gives -1, so it cannot pass for an empty table in the checks against 0.
std::int64_t count(const Database& db, std::string_view sql) {
  auto guard = db.lock_conn();
  return (*guard)->query_i64(sql).value_or(-1);
}

TEST(LegacyDbImport, WritesEverySection) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(migrate_legacy_json_config(*db, sample_config()).has_value());

  // `is_current` comes from comparing ids with the section's `current`: p2 gets 1, and c1 gets 0
  // because its section names none. Missing sort index and notes become NULL, but a missing `meta`
  // becomes an empty object.
  EXPECT_EQ(
      rows(*db,
           "SELECT app_type, id, name, settings_config, sort_index, notes, meta, is_current "
           "FROM providers ORDER BY app_type, id"),
      (std::vector<std::string>{
          R"(claude|p1|One|{"env":{"K":"v"}}|2|n|{"custom_endpoints":{"https://e.example":{"url":"https://e.example","addedAt":7}}}|0)",
          R"(claude|p2|Two|{}|NULL|NULL|{}|1)",
          R"(codex|c1|C|null|NULL|NULL|{}|0)",
      }));
  EXPECT_EQ(rows(*db, "SELECT provider_id, app_type, url, added_at FROM provider_endpoints"),
            (std::vector<std::string>{"p1|claude|https://e.example|7"}));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM mcp_servers"), 0);
  // Only the Claude and Gemini prompts arrive. The Gemini one shows the defaults: not enabled, and
  // no creation time.
  EXPECT_EQ(rows(*db,
                 "SELECT app_type, id, name, content, enabled, created_at FROM prompts "
                 "ORDER BY app_type"),
            (std::vector<std::string>{"claude|r|Review|Be brief.|1|5", "gemini|g|G||0|NULL"}));
  // The filter names two owners, so further repositories in the table do not affect the result.
  // SQLite's default ordering compares bytes, which puts the capital C before the small a.
  EXPECT_EQ(rows(*db,
                 "SELECT owner, name, branch, enabled FROM skill_repos "
                 "WHERE owner IN ('anthropics', 'ComposioHQ') ORDER BY owner"),
            (std::vector<std::string>{"ComposioHQ|awesome-claude-skills|master|1",
                                      "anthropics|skills|main|1"}));
  // The empty Claude snippet still gets a row, since being set is what counts. The OpenCode
  // snippet gets none.
  EXPECT_EQ(
      rows(*db, "SELECT key, value FROM settings WHERE key LIKE 'common_config_%' ORDER BY key"),
      (std::vector<std::string>{"common_config_claude|", "common_config_gemini|gem"}));
}

// The entry switches on Claude, Gemini and Qoder, but the import carries only the Claude, Codex
// and Gemini flags. `enabled_qoder` therefore reads 0 although the entry says true.
TEST(LegacyDbImport, WritesMcpServersWithTheirThreeFlags) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.has_value());
  MultiAppConfig c;
  c.mcp.servers.emplace();
  (*c.mcp.servers)["fs"] = parse(R"({"id":"fs","name":"Files","server":{"command":"npx"},
      "apps":{"claude":true,"gemini":true,"qoder":true},"tags":["a","b"],"docs":"d"})");
  ASSERT_TRUE(migrate_legacy_json_config(*db, c).has_value());
  EXPECT_EQ(rows(*db,
                 "SELECT id, name, server_config, description, docs, tags, enabled_claude, "
                 "enabled_codex, enabled_gemini, enabled_qoder FROM mcp_servers"),
            (std::vector<std::string>{R"(fs|Files|{"command":"npx"}|NULL|d|["a","b"]|1|0|1|0)"}));
}

TEST(LegacyDbImport, AFailureLeavesTheDatabaseUnchanged) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.has_value());
  {
    // The guard lives in its own block so that the connection is released before the migration and
    // the counts ask for it.
    auto guard = db->lock_conn();
    ASSERT_TRUE((*guard)->execute_batch("DROP TABLE prompts;").has_value());
  }
  // Taken beforehand rather than assumed to be zero, so the check holds whether or not a new
  // database already has repositories.
  const auto repos_before = count(*db, "SELECT COUNT(*) FROM skill_repos");
  auto st = migrate_legacy_json_config(*db, sample_config());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, ErrorKind::Database);
  EXPECT_TRUE(st.error().text.starts_with("Migrate prompt failed: ")) << st.error().text;
  // The sample has three valid providers and one endpoint, so zero rows show that the failed
  // prompt step leaves none of the other sections behind.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM providers"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM provider_endpoints"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM skill_repos"), repos_before);
}

TEST(LegacyDbImport, AMalformedEntryFailsBeforeAnythingIsKept) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.has_value());
  MultiAppConfig c = sample_config();
  // Only this prompt is incomplete. The providers are fine on their own, yet none may be stored,
  // because one unreadable entry fails the whole import.
  c.prompts.gemini.prompts["bad"] = parse(R"({"id":"bad","name":"No content"})");
  auto st = migrate_legacy_json_config(*db, c);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().display().find("missing field `content`"), std::string::npos)
      << st.error().display();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM providers"), 0);
}

}  // namespace
}  // namespace tallowby::app
