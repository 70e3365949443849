// Prompt rows: the per-tool key, creation-time order, whole-row replacement, strict reads and the
// all-or-nothing batch of MCode prompts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dao_provider_support.hpp"
#include "database/dao/prompts.hpp"

namespace tallowby::database::dao {
namespace {

using models::AppType;
using models::Prompt;
using testing::count;
using testing::exec;
using testing::open_db;

Prompt make_prompt(std::string id, std::optional<std::int64_t> created = std::nullopt) {
  Prompt p;
  p.id = std::move(id);
  p.name = "name " + p.id;
  p.content = "content " + p.id;
  p.created_at = created;
  return p;
}

std::vector<std::string> ids_of(const Database& db, AppType app) {
  auto prompts = get_prompts(db, app);
  EXPECT_TRUE(prompts) << prompts.error().display();
  std::vector<std::string> out;
  for (const auto& [id, p] : prompts.value_or(models::OrderedMap<Prompt>{})) {
    out.push_back(id);
  }
  return out;
}

TEST(PromptRows, SameIdInTwoToolsIsTwoPrompts) {
  auto db = open_db();
  ASSERT_TRUE(upsert_prompt(db, AppType::Claude, make_prompt("p")));
  ASSERT_TRUE(upsert_prompt(db, AppType::Codex, make_prompt("p")));
  ASSERT_TRUE(delete_prompt_row(db, AppType::Claude, "p"));
  ASSERT_TRUE(delete_prompt_row(db, AppType::Claude, "absent"));
  EXPECT_TRUE(ids_of(db, AppType::Claude).empty());
  EXPECT_EQ(ids_of(db, AppType::Codex), (std::vector<std::string>{"p"}));
}

TEST(PromptRows, OrderIsCreationTimeWithNoneFirstThenId) {
  auto db = open_db();
  for (const Prompt& p : {make_prompt("c", 5), make_prompt("b", 5), make_prompt("z"),
                          make_prompt("a", 9), make_prompt("y"), make_prompt("d", -1)}) {
    ASSERT_TRUE(upsert_prompt(db, AppType::Gemini, p));
  }
  EXPECT_EQ(ids_of(db, AppType::Gemini), (std::vector<std::string>{"y", "z", "d", "b", "c", "a"}));
}

TEST(PromptRows, UpsertReplacesEveryColumn) {
  auto db = open_db();
  Prompt first = make_prompt("p", 1);
  first.description = "described";
  first.enabled = true;
  first.updated_at = 2;
  ASSERT_TRUE(upsert_prompt(db, AppType::Claude, first));
  EXPECT_EQ(get_prompts(db, AppType::Claude).value().at("p"), first);

  Prompt second = make_prompt("p");
  second.name = "renamed";
  ASSERT_TRUE(upsert_prompt(db, AppType::Claude, second));
  EXPECT_EQ(get_prompts(db, AppType::Claude).value().at("p"), second);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM prompts WHERE description IS NULL"), 1);
}

TEST(PromptRows, UnreadableRowFailsTheListing) {
  struct Case {
    const char* name;
    const char* set;
  } cases[] = {{"text in enabled", "enabled = 'yes'"},
               {"text in created_at", "created_at = 'today'"},
               {"blob in content", "content = X'00'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open_db();
    ASSERT_TRUE(upsert_prompt(db, AppType::Claude, make_prompt("ok")));
    ASSERT_TRUE(upsert_prompt(db, AppType::Claude, make_prompt("bad")));
    exec(db, std::string("UPDATE prompts SET ") + c.set + " WHERE id = 'bad'");
    auto prompts = get_prompts(db, AppType::Claude);
    ASSERT_FALSE(prompts);
    EXPECT_EQ(prompts.error().kind, ErrorKind::Database);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM prompts"), 2);
  }
}

TEST(PromptRows, McodeBatchIsAllOrNothing) {
  auto db = open_db();
  ASSERT_TRUE(save_mcode_prompts(db, {}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM prompts"), 0);

  exec(db,
       "CREATE TRIGGER refuse_bad BEFORE INSERT ON prompts WHEN NEW.id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto st = save_mcode_prompts(db, {make_prompt("one"), make_prompt("bad"), make_prompt("three")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Database);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM prompts"), 0);
  {
    auto guard = db.lock_conn();
    ASSERT_TRUE(guard);
    EXPECT_TRUE((*guard)->is_autocommit());
  }

  Prompt last = make_prompt("same", 3);
  last.content = "last";
  ASSERT_TRUE(save_mcode_prompts(db, {make_prompt("same", 1), make_prompt("other"), last}));
  auto mcode = get_prompts(db, AppType::Mcode).value();
  ASSERT_EQ(mcode.size(), 2u);
  EXPECT_EQ(mcode.at("same"), last);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM prompts WHERE app_type <> 'mcode'"), 0);
}

}  // namespace
}  // namespace tallowby::database::dao
