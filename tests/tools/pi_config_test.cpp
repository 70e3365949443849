/*
 * Exercises reading, editing and guarding of Pi's models.json and settings.json, and the expansion
 * of variables in config values. The file tests lay out text in a home folder from the base
 * fixture, call one operation, then compare its result and often the bytes left on disk. Error
 * texts are mostly compared in full, so rewording a message in the code under test breaks these
 * cases. The value test needs no files, just environment variables held for its scope.
 */
#include "tools/pi/pi_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/fs.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::tools::pi {
namespace {

namespace fs = std::filesystem;

using tallowby::testing::j;
using testing::read_fixture;

class PiConfigTest : public testing::ToolHomeTest {
 protected:
  fs::path agent() const { return home() / ".pi" / "agent"; }
  fs::path models() const { return agent() / "models.json"; }
  void put_models(std::string_view text) const { write(models(), text); }
  // models.json with one entry under "p" (none: no entry at all).
  void put_entry(const std::optional<json::Value>& entry) const {
    // "providers" is written even without an entry, so an absent case means a missing key in a
    // well-formed file, not a missing file or member.
    json::Value doc = {{"providers", json::Value::object()}};
    if (entry) {
      doc["providers"]["p"] = *entry;
    }
    put_models(json::dump_pretty(doc));
  }

 private:
  // Unset while a test runs: an inherited override would send the code under test to another
  // folder than the one agent() writes to.
  tallowby::testing::ScopedEnv agent_env_{"PI_CODING_AGENT_DIR", std::nullopt};
};

TEST_F(PiConfigTest, ReadsTheDocumentedFilesWithComments) {
  put_models(read_fixture("pi/models.json"));
  write(agent() / "settings.json", read_fixture("pi/settings.json"));

  // Two layers: the outer result carries a read failure, the inner optional a missing key. That is
  // why both are asserted and the value is reached by a double dereference.
  auto entry = pi_get_provider("ollama");
  ASSERT_TRUE(entry) << entry.error().display();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((**entry)["baseUrl"], "http://localhost:11434/v1");
  EXPECT_EQ((**entry)["models"][0]["id"], "llama3.1:8b");

  auto settings = pi_settings();
  ASSERT_TRUE(settings) << settings.error().display();
  EXPECT_EQ(settings->default_provider, "ollama");
  EXPECT_EQ(settings->default_model, "llama3.1:8b");
  EXPECT_EQ(settings->session_dir, std::nullopt);

  // A value of the wrong type is an error that names the key and the file; it is not treated as if
  // the key were absent.
  write(agent() / "settings.json", R"({"defaultModel": 5})");
  auto bad = pi_settings();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "Pi settings 'defaultModel' must be a string: " + (agent() / "settings.json").string());
}

// Each single-entry operation against an absent, an equal and a different entry under "p".
TEST_F(PiConfigTest, DecisionTable) {
  const json::Value a = j(R"({"baseUrl": "https://a", "n": 1})");
  // Differs from a just in the number's type, 1.0 against 1. The table expects the two to count as
  // different entries, so an equality that compares numbers by value would fail the "add 1.0 over
  // 1" and "remove 1.0 expecting 1" rows.
  const json::Value a_float = j(R"({"baseUrl": "https://a", "n": 1.0})");
  const json::Value b = j(R"({"baseUrl": "https://b"})");
  using Op = std::function<Status()>;
  // Drops the payload of operations that return a value, so that calls with different result types
  // fit the one Op signature. The error is passed on unchanged.
  auto status = [](auto result) -> Status {
    if (!result) {
      return fail(std::move(result.error()));
    }
    return {};
  };
  // One row: file is the entry under "p" before the call and after the entry expected once it
  // returns, with nullopt for no entry. A refused operation needs its after as well, since the old
  // entry must survive.
  struct Case {
    std::string name;
    std::optional<json::Value> file;
    Op op;
    std::string error;  // "" for success
    std::optional<json::Value> after;
  };
  // The verbs differ in how they meet a conflict: add and restore accept an equal entry and refuse
  // a different one, update demands the expected old value, replace overwrites what is there.
  // Remove compares against the expected value, unless it is given nullopt as in "remove any". The
  // lambdas hold the entries by reference and run when the loop calls op, after the file for that
  // row has been laid out.
  const std::vector<Case> cases = {
      {"add to absent", std::nullopt, [&] { return status(pi_add_provider("p", a)); }, "", a},
      {"add equal", a, [&] { return status(pi_add_provider("p", a)); }, "", a},
      {"add different", b, [&] { return status(pi_add_provider("p", a)); },
       "Pi provider key 'p' already exists in models.json", b},
      {"add 1.0 over 1", a, [&] { return status(pi_add_provider("p", a_float)); },
       "Pi provider key 'p' already exists in models.json", a},
      {"update absent", std::nullopt, [&] { return pi_update_provider("p", a, b); },
       "Pi provider 'p' is no longer present in models.json", std::nullopt},
      {"update expected", a, [&] { return pi_update_provider("p", a, b); }, "", b},
      {"update stale", b, [&] { return pi_update_provider("p", a, b); },
       "Pi provider 'p' changed outside Tallowby", b},
      {"replace absent", std::nullopt, [&] { return status(pi_replace_provider("p", a)); }, "", a},
      {"replace different", b, [&] { return status(pi_replace_provider("p", a)); }, "", a},
      {"remove absent", std::nullopt, [&] { return status(pi_remove_provider("p", a)); }, "",
       std::nullopt},
      {"remove equal", a, [&] { return status(pi_remove_provider("p", a)); }, "", std::nullopt},
      {"remove any", b, [&] { return status(pi_remove_provider("p", std::nullopt)); }, "",
       std::nullopt},
      {"remove different", b, [&] { return status(pi_remove_provider("p", a)); },
       "Pi provider 'p' changed outside Tallowby", b},
      {"remove 1.0 expecting 1", a_float, [&] { return status(pi_remove_provider("p", a)); },
       "Pi provider 'p' changed outside Tallowby", a_float},
      {"restore absent", std::nullopt, [&] { return pi_restore_provider("p", a); }, "", a},
      {"restore equal", a, [&] { return pi_restore_provider("p", a); }, "", a},
      {"restore different", b, [&] { return pi_restore_provider("p", a); },
       "cannot restore Pi provider 'p' because another value now owns the key", b},
      {"blank key", std::nullopt, [&] { return status(pi_add_provider("  ", a)); },
       "Pi provider key cannot be empty", std::nullopt},
      {"entry not an object", std::nullopt,
       [&] { return status(pi_replace_provider("p", json::Value("x"))); },
       "Pi provider configuration must be an object", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_entry(c.file);
    // Read after put_entry, so later comparisons are against the very bytes the operation found.
    const std::string before = read(models());
    Status st = c.op();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().display();
    } else {
      // Fatal, unlike the checks around it: there is no error to read from a status that
      // succeeded.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text, c.error);
      EXPECT_EQ(read(models()), before);
    }
    // Read back through the getter after failures too, so a refused call that still altered the
    // entry is caught.
    auto now = pi_get_provider("p");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->has_value(), c.after.has_value());
    if (now->has_value() && c.after) {
      EXPECT_TRUE(json::equal(**now, *c.after)) << (*now)->dump();
    }
    // No change writes nothing: the bytes stay as they were.
    if (c.file && c.after && json::equal(*c.file, *c.after)) {
      // "add equal" gets here with a as both file and after: the call succeeds, yet a rewrite in
      // another layout would show up as changed bytes.
      EXPECT_EQ(read(models()), before);
    }
  }
}

TEST_F(PiConfigTest, AddCreatesAMissingFileOwnerOnlyEndingInOneLineFeed) {
  // The test has not written models.json, so the add has to create it along with the "providers"
  // object.
  ASSERT_TRUE(pi_add_provider("p", j(R"({"baseUrl": "https://a"})")));
  EXPECT_EQ(read(models()),
            "{\n  \"providers\": {\n    \"p\": {\n      \"baseUrl\": "
            "\"https://a\"\n    }\n  }\n}\n");
  // The mask keeps the permission bits alone; what remains must be read and write for the owner
  // and nothing for others.
  EXPECT_EQ(tallowby::testing::mode_of(models()) & 0777, 0600u);
}

// Removal swaps with the last entry instead of shifting: taking b out of a, b, c, d puts d in its
// slot and gives a, d, c. The vector comparison is order-sensitive, so a change to an
// order-keeping erase fails here.
TEST_F(PiConfigTest, RemovalMovesTheLastEntryIntoTheGap) {
  put_models(R"({"providers": {"a": {}, "b": {}, "c": {}, "d": {}}})");
  ASSERT_TRUE(pi_delete_provider("b", std::nullopt));
  std::vector<std::string> keys;
  // Held in a named value because items() refers into the object it walks, which must stay alive
  // for the whole loop.
  const json::Value providers = *pi_current_state();
  for (const auto& [k, v] : providers.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "d", "c"}));

  put_models(R"({"other": 1})");
  const std::string before = read(models());
  // The dereference looks at the payload: the call succeeds and answers false for nothing removed,
  // and it must not add the missing "providers" object on the way.
  EXPECT_FALSE(*pi_delete_provider("b", std::nullopt));
  EXPECT_EQ(read(models()), before);
}

TEST_F(PiConfigTest, GuardedWriteRefusesAFileChangedSinceItWasRead) {
  put_models(R"({"providers": {}})");
  auto read_once = read_pi_models_fingerprinted(models());
  ASSERT_TRUE(read_once);
  // Parses to the same JSON as before, so a guard that compared parsed values would let the write
  // through. The fingerprint has to react to the file itself.
  put_models(R"({"providers": {} })");  // one byte more
  const std::string changed = read(models());
  auto st = write_pi_models_json_guarded(models(), j(R"({"providers": {"x": {}}})"),
                                         read_once->fingerprint);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Pi models.json changed outside Tallowby: " + models().string());
  EXPECT_EQ(read(models()), changed);

  // Read while missing, created meanwhile: refused as well.
  fs::remove(models());
  // Reading a missing file succeeds and yields a reserved fingerprint, so a later write can tell
  // "still absent" from "created since".
  auto missing = read_pi_models_fingerprinted(models());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->fingerprint, kMissingFingerprint);
  put_models("{}");
  EXPECT_FALSE(write_pi_models_json_guarded(models(), j("{}"), missing->fingerprint));
}

TEST_F(PiConfigTest, ModelsFileIsCappedAtOneMebibyte) {
  const std::string body = R"({"providers": {}})";
  // The body is 17 bytes, so 1,048,559 spaces bring it to exactly 1,048,576, which is accepted;
  // one more space is refused. Trailing spaces keep the JSON valid, leaving size as the sole
  // difference.
  put_models(body + std::string(1024 * 1024 - body.size(), ' '));
  EXPECT_TRUE(pi_current_state());
  put_models(body + std::string(1024 * 1024 + 1 - body.size(), ' '));
  auto st = pi_current_state();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Pi models file exceeds the 1 MiB limit: " + models().string());
}

TEST_F(PiConfigTest, ShapeErrorsNameTheFile) {
  put_models("[]");
  EXPECT_EQ(pi_current_state().error().text,
            "Pi models root must be an object: " + models().string());
  put_models(R"({"providers": []})");
  EXPECT_EQ(pi_current_state().error().text,
            "Pi models 'providers' must be an object: " + models().string());
  // Broken syntax, as opposed to the wrong shapes above. Just the start of the message is
  // compared, which leaves the detail after the bracket free.
  put_models("{providers: ");
  EXPECT_TRUE(
      pi_current_state().error().text.starts_with("Pi models file is not valid JSON/JSONC ("));
}

TEST_F(PiConfigTest, AgentFolderOverrideMustBeAbsolute) {
  tallowby::testing::ScopedEnv env("PI_CODING_AGENT_DIR", "relative/agent");
  auto dir = pi_agent_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(dir.error().text,
            "PI_CODING_AGENT_DIR must resolve to an absolute directory: "
            "relative/agent");
  // Replaces the relative value while env is still in scope. Being declared later, it is destroyed
  // first, so the two overrides unwind in the right order.
  tallowby::testing::ScopedEnv abs("PI_CODING_AGENT_DIR", (home() / "pi-agent").string());
  EXPECT_EQ(*pi_models_json(), home() / "pi-agent" / "models.json");
}

TEST(PiConfigValueTest, ResolvesVariablesAndNeverRunsCommands) {
  tallowby::testing::ScopedEnv key("PI_TEST_KEY", "sk-1");
  tallowby::testing::ScopedEnv empty("PI_TEST_EMPTY", "");
  tallowby::testing::ScopedEnv unset("PI_TEST_UNSET", std::nullopt);
  // An unset or empty variable empties the whole result, not just its own part: "Bearer
  // $PI_TEST_UNSET" gives "" and not "Bearer ". A leading "!" also gives "", while one further in
  // is plain text. "$$" and "$!" are escapes for "$" and "!", and a "$" without a well-formed name
  // after it, as in "$5" or an unclosed brace, stays as typed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$PI_TEST_KEY", "sk-1"},
      {"${PI_TEST_KEY}", "sk-1"},
      {"Bearer $PI_TEST_KEY", "Bearer sk-1"},
      {"Bearer ${PI_TEST_KEY}!", "Bearer sk-1!"},
      {"Bearer $PI_TEST_UNSET", ""},
      {"Bearer ${PI_TEST_EMPTY}", ""},
      {"!op read key", ""},
      {"a!b", "a!b"},
      {"$$PI_TEST_KEY", "$PI_TEST_KEY"},
      {"$!", "!"},
      {"cost$", "cost$"},
      {"$5", "$5"},
      {"${}", "${}"},
      {"${1A}x", "${1A}x"},
      {"${PI_TEST_KEY", "${PI_TEST_KEY"},
      {"plain-key", "plain-key"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(resolve_pi_config_value(in), out) << in;
  }
}

}  // namespace
}  // namespace tallowby::tools::pi
