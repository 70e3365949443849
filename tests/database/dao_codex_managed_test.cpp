// Detaching Codex providers from signed-out managed accounts.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dao_provider_support.hpp"
#include "database/dao/codex_managed.hpp"

namespace tallowby::database {
namespace {

using models::AppType;
using testing::insert_raw;
using testing::text_of;

// Checks what a detach does to stored provider rows: the account binding leaves the metadata, the
// auth block is emptied and the category may become official. Tests write rows whose metadata
// comes from bound_meta, call detach, which passes official_login as the rule for the category,
// and read single columns back as text. Expected values are exact strings, so key order and
// spacing in the JSON count too. Rows that must stay as they are get compared with the text that
// was inserted.
std::string bound_meta(std::string_view account, std::string_view source = "managed_account") {
  // Doubled braces are fmt's escape for literal ones, so only the two single pairs are filled. The
  // values go in as they are, so callers pass text that needs no JSON escaping.
  return fmt::format(
      R"({{"isPartner":true,"authBinding":{{"source":"{}","authProvider":"codex_oauth","accountId":"{}"}}}})",
      source, account);
}

// A stand-in for the provider layer's rule: an auth block and no custom base URL.
bool official_login(const models::Provider& p) {
  const auto& s = p.settings_config;
  // The checks run left to right, so `auth` is indexed only once the settings are known to be an
  // object holding it.
  return s.is_object() && s.contains("auth") && s["auth"].is_object() && !s.contains("base_url");
}

class CodexManaged : public ::testing::Test {
 protected:
  Database db = testing::open_db();

  Result<std::vector<std::string>> detach(std::vector<std::string> ids) {
    return dao::detach_codex_managed_accounts(db, ids, official_login);
  }
  std::optional<std::string> column(std::string_view col, std::string_view id,
                                    std::string_view app = "codex") {
    // A bound parameter can stand for a value but not for a column name, so `col` is formatted
    // into the SQL and the id and tool are bound.
    return text_of(db, fmt::format("SELECT {} FROM providers WHERE id = ?1 AND app_type = ?2", col),
                   {id, app});
  }
};

TEST_F(CodexManaged, DetachesOnlyProvidersBoundToTheGoneAccount) {
  // Padded here and asked for below as "acc-1\n": the match holds only if both sides are trimmed
  // before they are compared.
  const std::string meta = bound_meta("  acc-1  ");
  insert_raw(db, {.id = "match",
                  .app = AppType::Codex,
                  .settings = R"({"auth":{"tokens":{"a":1}},"config":""})",
                  .meta = meta});
  // This row and the next two each miss the match in one respect: another account, another tool,
  // and a binding source other than managed_account.
  insert_raw(db, {.id = "other-account", .app = AppType::Codex, .meta = bound_meta("acc-2")});
  insert_raw(db, {.id = "other-tool", .app = AppType::Claude, .meta = meta});
  insert_raw(db, {.id = "config-source",
                  .app = AppType::Codex,
                  .meta = bound_meta("acc-1", "provider_config")});

  auto r = detach({"acc-1\n"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (std::vector<std::string>{"match"}));
  // Only authBinding is removed; the other metadata keys stay.
  EXPECT_EQ(column("meta", "match"), R"({"isPartner":true})");
  EXPECT_EQ(column("settings_config", "match"), R"({"auth":{},"config":""})");
  EXPECT_EQ(column("category", "match"), "official");
  EXPECT_EQ(column("meta", "other-account"), bound_meta("acc-2"));
  EXPECT_EQ(column("meta", "other-tool", "claude"), meta);
  EXPECT_EQ(column("meta", "config-source"), bound_meta("acc-1", "provider_config"));
}

TEST_F(CodexManaged, CategoryIsKeptOrBecomesOfficialAndAuthIsAlwaysEmptied) {
  struct Case {
    const char* what;
    const char* settings;
    std::optional<std::string> category;
    std::optional<std::string> category_after;
    const char* settings_after;
  };
  // In the last case the category stays unset although the settings end up with an auth object and
  // no base URL. The rule is therefore judged on the settings as they were before `auth` was
  // added.
  const std::vector<Case> cases = {
      {"uncategorised on the official login", R"({"auth":{"k":"v"}})", std::nullopt, "official",
       R"({"auth":{}})"},
      {"a category is kept", R"({"auth":{"k":"v"}})", "custom", "custom", R"({"auth":{}})"},
      {"custom base URL stays uncategorised", R"({"auth":{},"base_url":"https://x"})", std::nullopt,
       std::nullopt, R"({"auth":{},"base_url":"https://x"})"},
      {"missing auth is added", R"({"config":""})", std::nullopt, std::nullopt,
       R"({"config":"","auth":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases reuse the id "p", so each one starts from a new database.
    db = testing::open_db();
    insert_raw(db, {.id = "p",
                    .app = AppType::Codex,
                    .settings = c.settings,
                    .meta = bound_meta("acc"),
                    .category = SqlValue(c.category)});
    auto r = detach({"acc"});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (std::vector<std::string>{"p"}));
    EXPECT_EQ(column("category", "p"), c.category_after);
    EXPECT_EQ(column("settings_config", "p"), c.settings_after);
  }
}

TEST_F(CodexManaged, OneBadProviderDetachesNone) {
  insert_raw(db, {.id = "a",
                  .app = AppType::Codex,
                  .settings = R"({"auth":{"k":1}})",
                  .meta = bound_meta("acc")});
  // Valid JSON, but a string instead of an object, so it parses and then fails on its shape.
  insert_raw(
      db, {.id = "b", .app = AppType::Codex, .settings = R"("text")", .meta = bound_meta("acc")});
  auto r = detach({"acc"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Config);
  EXPECT_EQ(r.error().text, "供应商 b 的 settings_config 必须是对象");
  // Provider a could have been detached by itself; its old values show that the call writes all
  // matches or none.
  EXPECT_EQ(column("meta", "a"), bound_meta("acc"));
  EXPECT_EQ(column("settings_config", "a"), R"({"auth":{"k":1}})");

  // Metadata the reader refuses names the provider too.
  testing::exec(db, "UPDATE providers SET settings_config = '{}' WHERE id = 'b'");
  // The settings were repaired just before, so this error can only come from the metadata, where
  // isPartner is now text instead of a boolean.
  testing::exec(db,
                "UPDATE providers SET meta = json_set(meta, '$.isPartner', 'yes') WHERE id = 'b'");
  auto bad_meta = detach({"acc"});
  ASSERT_FALSE(bad_meta);
  EXPECT_EQ(bad_meta.error().kind, ErrorKind::Database);
  // rfind with position 0 tests for a prefix; the reader's own message after it is left open.
  EXPECT_EQ(bad_meta.error().text.rfind("供应商 b 配置无效: ", 0), 0u) << bad_meta.error().text;
}

TEST_F(CodexManaged, EmptyOrUnmatchedListsChangeNothing) {
  insert_raw(db, {.id = "p", .app = AppType::Codex, .meta = bound_meta("acc")});
  // An empty list of ids is a success with nothing detached, not an error.
  EXPECT_TRUE(detach({}).value().empty());
  EXPECT_TRUE(detach({"nobody", ""}).value().empty());
  EXPECT_EQ(column("meta", "p"), bound_meta("acc"));
}

}  // namespace
}  // namespace tallowby::database
