/*
 * Checks how Codex's config.toml is read and edited under a temporary home. The fixture gives each
 * test its own directory, points TALLOWBY_TEST_HOME at it and fills the dependencies from an
 * in-memory database. A test puts text at config(), calls the code with those dependencies and
 * compares the result, on disk for edits. set_policy() supplies the one real edit, approval_policy
 * from on-request to never.
 */
#include "tools/codex/writers.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "tools/codex/support.hpp"

namespace tallowby::tools::codex {
namespace {

namespace fs = std::filesystem;

class CodexWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Database::open_in_memory();
    ASSERT_TRUE(db);
    deps_.emplace(WriterDeps{*db, home_.path(), home_.path() / ".quillmark-tallowby", nullptr});
  }
  fs::path config() const { return home_.path() / ".codex/config.toml"; }
  // The base value travels with the edit, which is how an apply can tell that the file holds
  // something else.
  static live::TomlLiveEditSet set_policy(live::ConflictPolicy policy) {
    auto base = toml::parse("approval_policy = \"on-request\"");
    auto edited = toml::parse("approval_policy = \"never\"");
    return live::diff_toml_entries({{{"approval_policy"}, *base->root().get("approval_policy")}},
                                   {{{"approval_policy"}, *edited->root().get("approval_policy")}},
                                   policy);
  }

  tallowby::testing::TempDir home_;
  // Must stay below home_: members are initialised in declaration order, and this one reads
  // home_.path().
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  // Empty until SetUp() has opened the database; the tests dereference it without a check.
  std::optional<WriterDeps> deps_;
};

TEST_F(CodexWriters, ReadLiveGivesTheFilePair) {
  testing::put(config(), "model = \"m\"\n");
  auto live = make_writers(*deps_).read_live();
  ASSERT_TRUE(live) << live.error().display();
  EXPECT_EQ(json::dump_compact(*live), R"({"auth":{},"config":"model = \"m\"\n"})");
}

TEST_F(CodexWriters, EditsOnlyApplyKeepsCommentsAndRefusesConflicts) {
  const std::string original =
      "# mine\napproval_policy = \"on-request\" # ask\n[model_providers.custom]\n"
      "experimental_bearer_token = \"sk-1\"\n";
  testing::put(config(), original);
  // World-readable before: the rewrite of a file that carries a key is staged owner-only.
  fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  ASSERT_TRUE(codex_apply_live_edits(*deps_, set_policy(live::ConflictPolicy::Refuse)));
  EXPECT_EQ(testing::slurp(config()),
            "# mine\napproval_policy = \"never\" # ask\n[model_providers.custom]\n"
            "experimental_bearer_token = \"sk-1\"\n");
  EXPECT_EQ(fs::status(config()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The file now holds neither the base value nor the target, so Refuse has to fail and leave the
  // text alone.
  testing::put(config(), "approval_policy = \"untrusted\"\n");
  auto refused = codex_apply_live_edits(*deps_, set_policy(live::ConflictPolicy::Refuse));
  ASSERT_FALSE(refused);
  EXPECT_EQ(testing::slurp(config()), "approval_policy = \"untrusted\"\n");
  // With no edits there is nothing to conflict, so the same file gives success.
  EXPECT_TRUE(codex_apply_live_edits(*deps_, live::TomlLiveEditSet{}));
}

}  // namespace
}  // namespace tallowby::tools::codex
