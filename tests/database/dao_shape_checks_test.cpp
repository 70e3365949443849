// Value-shape checks of the OpenCode configuration fields, backup file filters and the Pi resume
// command.

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "database/dao/shape_checks.hpp"

namespace tallowby::database::dao {
namespace {

// Parses the text of a case. Broken JSON in a case is recorded as a failure together with its
// text, but the helper returns a value, where a fatal assertion cannot be used, so it hands on a
// default value.
json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(json::Value());
}

TEST(ShapeChecks, FieldChecksAcceptAndRefuse) {
  struct Case {
    ShapeCheck check;
    const char* value;
    bool ok;
  };
  // The capability rows show that output may not be missing, that 1 does not pass for a boolean,
  // and that the lists hold only text. Variants must be a list, possibly empty. A cost may be one
  // object or a list, and one bad element fails the whole list, as with the second entry that
  // lacks output.
  const Case cases[] = {
      {&check_capabilities, R"({"tools":true,"input":[],"output":["text"]})", true},
      {&check_capabilities, R"({"tools":true,"input":["text"]})", false},
      {&check_capabilities, R"({"tools":1,"input":[],"output":[]})", false},
      {&check_capabilities, R"({"tools":true,"input":[1],"output":[]})", false},
      {&check_variants, "[]", true},
      {&check_variants, R"([{"id":"v"}])", true},
      {&check_variants, R"([{"id":1}])", false},
      {&check_variants, R"([{"id":"v","headers":{"a":1}}])", false},
      {&check_variants, R"([{"id":"v","settings":{"compaction":{"type":"native"}},"body":{}}])",
       true},
      {&check_variants, R"([{"id":"v","settings":{"compaction":{"type":"x"}}}])", false},
      {&check_variants, R"({"id":"v"})", false},
      {&check_cost, R"({"input":1.5,"output":2})", true},
      {&check_cost, R"([{"input":1,"output":2},{"input":1}])", false},
      {&check_cost, "[]", true},
      {&check_cost, R"({"input":0,"output":0,"tier":{"type":"context","size":200000}})", true},
      {&check_cost, R"({"input":0,"output":0,"tier":{"type":"context","size":200000.5}})", false},
      {&check_cost, R"({"input":0,"output":0,"tier":{"type":"Context","size":1}})", false},
      {&check_cost, R"({"input":0,"output":0,"cache":{"read":0.1}})", true},
      {&check_cost, R"({"input":0,"output":0,"cache":{"write":"1"}})", false},
      {&check_cost, R"({"input":"1","output":2})", false},
      {&check_limit, R"({"context":128000})", true},
      {&check_limit, R"({"context":1e300})", false},
      {&check_limit, R"({"output":9007199254740992})", false},
      {&check_limit, R"({"input":-9007199254740991})", true},
      {&check_limit, "[]", false},
      {&check_max_tokens_field, R"("max_completion_tokens")", true},
      {&check_max_tokens_field, R"("max_output_tokens")", false},
      {&check_transport, R"("http")", true},
      {&check_transport, R"("HTTP")", false},
      {&check_timeout, "false", true},
      {&check_timeout, "30", true},
      {&check_timeout, "0.5", true},
      {&check_timeout, "true", false},
      {&check_timeout, R"("30")", false},
  };
  // The numeric rows sit at the edges. 9007199254740992 is 2^53 and is refused, while
  // -9007199254740991, which is -(2^53 - 1), passes; within that range a double holds every
  // integer exactly. A tier size of 200000.5 fails for its fraction, but a timeout may be
  // fractional. A timeout also accepts false, though not true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.check(js(c.value)), c.ok);
  }
}

TEST(ShapeChecks, FindMistypedFieldReportsTheFirstPresentFailureInTableOrder) {
  const FieldCheck table[] = {{"transport", &check_transport}, {"timeout", &check_timeout}};
  // Both fields are wrong and timeout comes first in the JSON, yet transport is reported, because
  // the order of the table decides.
  EXPECT_EQ(find_mistyped_field(js(R"({"timeout":true,"transport":"x"})"), table), "transport");
  EXPECT_EQ(find_mistyped_field(js(R"({"timeout":true})"), table), "timeout");
  // Only fields that are present get checked: absent ones are no failure, and members the table
  // does not list are ignored.
  EXPECT_EQ(find_mistyped_field(js(R"({"other":1})"), table), std::nullopt);
  // A value that is no object has no fields to look up, so it gives no finding. Callers cannot use
  // this function to detect a wrong outer shape.
  EXPECT_EQ(find_mistyped_field(js("[1]"), table), std::nullopt);
}

TEST(BackupFileFilters, ExactCaseSensitiveNames) {
  struct Case {
    bool (*filter)(std::string_view);
    const char* name;
    bool belongs;
  };
  // The bare name ".db" passes, so nothing needs to stand before the suffix. The archive name
  // refuses a further ".1" at its end, and the upgrade filter refuses a name without the ".old"
  // part.
  const Case cases[] = {
      {&is_database_backup_file, "notes.db", true},
      {&is_database_backup_file, ".db", true},
      {&is_database_backup_file, "x.DB", false},
      {&is_env_backup_file, "env-backup-20250101.json", true},
      {&is_env_backup_file, "env-backup-a.JSON", false},
      {&is_legacy_config_backup_file, "backup_1.json", true},
      {&is_legacy_config_backup_file, "Backup_1.json", false},
      {&is_legacy_config_archive_file, "config.json.migrated", true},
      {&is_legacy_config_archive_file, "config.json.migrated.1", false},
      {&is_legacy_db_upgrade_file, "tallowby.db.old-backup-1", true},
      {&is_legacy_db_upgrade_file, "tallowby.db-backup-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.filter(c.name), c.belongs);
  }
}

TEST(PiResumeCommand, QuotesThePathForAPosixShell) {
  // Inside single quotes a POSIX shell has no escape character. Each quote in the path therefore
  // closes the string, adds an escaped quote and opens it again, turning it's into it'\''s.
  EXPECT_EQ(pi_resume_command("/tmp/it's.jsonl"), R"(pi --session '/tmp/it'\''s.jsonl')");
  // Between single quotes the shell leaves spaces, $ and backquotes as they are, so these need no
  // escaping of their own.
  EXPECT_EQ(pi_resume_command("/a b/$x`y`.jsonl"), "pi --session '/a b/$x`y`.jsonl'");
}

}  // namespace
}  // namespace tallowby::database::dao
