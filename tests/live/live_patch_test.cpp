/*
 * Tests the patches that combine a user's edits with a provider's plan. An edit records the value
 * the editor was shown (base) and the value wanted (edited); before it is applied, the live value
 * is compared with both, and the conflict policy decides what happens when it matches neither. The
 * plan is applied after the edits and has the last word. Most tests call apply on strings, while
 * the fixture at the end runs a patch through planning, staging and committing on a real file.
 * Results are compared exactly where layout matters and as compact JSON where only values and
 * member order do.
 */
#include "live/live_patch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/fs.hpp"

namespace tallowby::live {
namespace {

namespace stdfs = std::filesystem;

// Dereferences the parse result unchecked, so the argument must be valid JSON.
json::Value j(const char* text) { return *json::parse(text); }

// An empty optional means that the member is absent on that side, which differs from the text
// "null": that one parses to a JSON null. Empty base with a value in edited is an addition, the
// reverse a removal.
JsonEditChange change(KeyPath path, std::optional<const char*> base,
                      std::optional<const char*> edited) {
  JsonEditChange c;
  c.key_path = std::move(path);
  if (base) {
    c.base = j(*base);
  }
  if (edited) {
    c.edited = j(*edited);
  }
  return c;
}

// Builds a plan with one set; the value is given as JSON text, so a string needs its own quotes,
// as in R"("m")".
JsonPatchSet set_plan(KeyPath path, const char* value) {
  JsonPatchSet plan;
  plan.sets.push_back({std::move(path), j(value)});
  return plan;
}

// Only names the file in errors. The patches get the text as an argument, so the path need not
// exist.
const Path kFile = "/cfg/settings.json";

TEST(JsonValueConflictNote, CurrentMustEqualBaseOrEdited) {
  struct Case {
    const char* name;
    JsonEditChange change;
    std::optional<const char*> current;
    std::optional<std::string> note;
  };
  // No note means the edit may proceed. With base absent and edited "x", a live value that is
  // absent or already "x" passes, and "y" gives the note env.X. The order of object members is
  // ignored, but 1 and 1.0 are different values, and a JSON null is not the same as an absent
  // member.
  const Case cases[] = {
      {"absent base, absent live", change({"env", "X"}, {}, R"("x")"), {}, {}},
      {"live already holds the edit", change({"env", "X"}, {}, R"("x")"), R"("x")", {}},
      {"live changed meanwhile", change({"env", "X"}, {}, R"("x")"), R"("y")", "env.X"},
      {"removal while live is absent", change({"a"}, R"(1)", {}), {}, {}},
      {"absent equals only absent", change({"a"}, R"(null)", R"(2)"), {}, "a"},
      {"objects compare by entries", change({"a"}, R"({"p":1,"q":2})", {}), R"({"q":2,"p":1})", {}},
      {"1 and 1.0 differ", change({"a"}, R"(1)", R"(2)"), R"(1.0)", "a"},
      {"both absent, nothing there", change({"a", "b"}, {}, {}), {}, {}},
      {"conflict at the root", change({}, R"({})", R"({"a":1})"), R"({"b":1})", "<root>"},
  };
  for (const auto& c : cases) {
    std::optional<json::Value> current;
    if (c.current) {
      current = j(*c.current);
    }
    // An absent live value is passed as a null pointer, not as a JSON null.
    EXPECT_EQ(json_value_conflict_note(c.change, current ? &*current : nullptr), c.note) << c.name;
  }
}

TEST(ConflictPolicyNames, RoundTripAndRefuseOthers) {
  for (auto p : {ConflictPolicy::Refuse, ConflictPolicy::KeepMine, ConflictPolicy::KeepTheirs}) {
    EXPECT_EQ(conflict_policy_from_name(conflict_policy_name(p)), p);
  }
  EXPECT_EQ(conflict_policy_name(ConflictPolicy::KeepTheirs), "keepTheirs");
  // Names must match exactly: neither the snake-case form nor the capitalized enumerator name is
  // accepted.
  EXPECT_FALSE(conflict_policy_from_name("keep_mine"));
  EXPECT_FALSE(conflict_policy_from_name("Refuse"));
}

TEST(ClaudeSettingsPatch, PoliciesDecideWhatAConflictingChangeDoes) {
  const std::string live =
      "{\n    \"env\": {\n        \"X\": \"y\",\n        \"K\": \"1\"\n    }\n}\n";
  // The edit expects X to be absent and wants "x", but the live text holds "y". That matches
  // neither side, so the policy has to decide.
  const auto x_change = change({"env", "X"}, {}, R"("x")");
  struct Case {
    ConflictPolicy policy;
    std::optional<std::string> want;  // none: EditConflict
  };
  // KeepMine writes the edit over the foreign value, KeepTheirs skips it and leaves the text as it
  // was, and Refuse turns it into an error.
  const Case cases[] = {
      {ConflictPolicy::Refuse, std::nullopt},
      {ConflictPolicy::KeepMine,
       "{\n    \"env\": {\n        \"X\": \"x\",\n        \"K\": \"1\"\n    }\n}\n"},
      {ConflictPolicy::KeepTheirs, live},
  };
  for (const auto& c : cases) {
    ClaudeSettingsPatch patch{std::nullopt, {x_change}, c.policy};
    auto out = patch.apply(kFile, live);
    if (!c.want) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, LiveError::Kind::EditConflict);
      EXPECT_EQ(out.error().path, kFile.string());
      // The error names the dotted key, so the caller can tell the user which setting changed.
      EXPECT_EQ(out.error().keys, std::vector<std::string>{"env.X"});
      continue;
    }
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(*out, *c.want) << conflict_policy_name(c.policy);
  }
}

TEST(ClaudeSettingsPatch, RefusalListsEveryConflictAndWritesNothing) {
  // Since the editor read the file, a and b have become "theirs", while c still holds its base
  // value "old".
  const std::string live = R"({"a":"theirs","b":"theirs","c":"old"})";
  ClaudeSettingsPatch patch{
      set_plan({"plan"}, "1"),
      {change({"b"}, R"("old")", R"("mine")"), change({"c"}, R"("old")", R"("mine")"),
       change({"a"}, R"("old")", R"("mine")")},
      ConflictPolicy::Refuse};
  auto out = patch.apply(kFile, live);
  ASSERT_FALSE(out);
  // The check goes on after the first conflict and lists the keys in the order of the changes, not
  // of the file. c is missing because it did not conflict.
  EXPECT_EQ(out.error().keys, (std::vector<std::string>{"b", "a"}));
}

TEST(ClaudeSettingsPatch, EditsThenPlanWhichHasTheLastWord) {
  const std::string live = R"({"env":{"A":"1","MODEL":"live"},"keep":true})";
  struct Case {
    const char* name;
    std::optional<JsonPatchSet> plan;
    std::vector<JsonEditChange> changes;
    const char* want;
  };
  // In the third case the edit of MODEL passes the check because its base "live" is still in the
  // file; the plan is applied afterwards, so "provider" replaces "mine". Checking after the plan
  // would have found "provider" there and reported a conflict.
  const Case cases[] = {
      {"new member created with its parents",
       std::nullopt,
       {change({"hooks", "pre"}, {}, R"(["x"])")},
       R"({"env":{"A":"1","MODEL":"live"},"keep":true,"hooks":{"pre":["x"]}})"},
      {"removal",
       std::nullopt,
       {change({"keep"}, "true", {})},
       R"({"env":{"A":"1","MODEL":"live"}})"},
      {"plan wins over an edit of its key",
       set_plan({"env", "MODEL"}, R"("provider")"),
       {change({"env", "MODEL"}, R"("live")", R"("mine")")},
       R"({"env":{"A":"1","MODEL":"provider"},"keep":true})"},
      {"no changes: the plan alone",
       set_plan({"env", "A"}, R"("2")"),
       {},
       R"({"env":{"A":"2","MODEL":"live"},"keep":true})"},
  };
  for (const auto& c : cases) {
    ClaudeSettingsPatch patch{c.plan, c.changes, ConflictPolicy::Refuse};
    auto out = patch.apply(kFile, live);
    ASSERT_TRUE(out) << c.name << ": " << out.error().debug();
    // Compact output hides the layout, but the member order still counts.
    EXPECT_EQ(json::dump_compact(j(out->c_str())), c.want) << c.name;
  }
}

TEST(GuardedJsonPatch, ChecksAndPlanAreEachOptional) {
  // The byte order mark, CRLF and tab indentation must survive whichever half of the patch is in
  // use.
  const std::string live = "\xEF\xBB\xBF{\r\n\t\"gateway\": 1\r\n}";
  GuardedJsonPatch only_plan{std::nullopt, set_plan({"models"}, "[]")};
  auto a = only_plan.apply(kFile, live);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "\xEF\xBB\xBF{\r\n\t\"gateway\": 1,\r\n\t\"models\": []\r\n}");

  GuardedJsonPatch only_edits{JsonEditChecks{{change({"gateway"}, "1", "2")}}, std::nullopt};
  auto b = only_edits.apply(kFile, live);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "\xEF\xBB\xBF{\r\n\t\"gateway\": 2\r\n}");

  // Neither checks nor a plan, and no file either: the result is an empty object rather than an
  // empty text.
  GuardedJsonPatch nothing{JsonEditChecks{}, std::nullopt};
  auto c = nothing.apply(kFile, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "{}");
}

// A patch whose values the file already holds gives the file's bytes back, layout and all;
// one that changes a value renders the document.
TEST(GuardedJsonPatch, UnchangedValuesKeepTheFileAsWritten) {
  // The uneven spacing would not survive a fresh rendering, which makes a needless rewrite
  // visible.
  const std::string text = "{\"model\": {\"name\": \"m\"},   \"ui\": [1,2]}";
  JsonPatchSet same;
  same.sets.push_back({{"model", "name"}, j(R"("m")")});
  GuardedJsonPatch patch{std::nullopt, same};
  auto out = patch.apply("settings.json", text);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, text);

  // A real change may reflow the document, so from here on just the values and their order are
  // compared.
  JsonPatchSet other;
  other.sets.push_back({{"model", "name"}, j(R"("n")")});
  auto changed = GuardedJsonPatch{std::nullopt, other}.apply("settings.json", text);
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, text);
  EXPECT_EQ(json::dump_compact(j(changed->c_str())), R"({"model":{"name":"n"},"ui":[1,2]})");
}

// The engine's road: the patch may take the file's text. It gives the same bytes as apply(),
// hands the text itself back when no value changes (its layout whole), and lets it go when one
// does; an error leaves it.
TEST(ClaudeSettingsPatch, TakingTheTextGivesWhatApplyGives) {
  // Mixed line breaks, double spaces and an escaped é make this text differ from what any regular
  // rendering of the same values would produce.
  const std::string spaced = "{\"a\":  1,\r\n  \"l\": [\"x\",\n \"\\u00e9\"]}";
  struct Case {
    std::optional<JsonPatchSet> plan;
    std::vector<JsonEditChange> changes;
    std::string live;
    bool changed;
  };
  const Case cases[] = {
      {set_plan({"a"}, "1"), {}, spaced, false},
      {std::nullopt, {change({"l"}, R"(["x","é"])", R"(["x","é"])")}, spaced, false},
      {set_plan({"a"}, "2"), {}, spaced, true},
      {std::nullopt, {change({"b"}, std::nullopt, R"("new")")}, "\xEF\xBB\xBF{\"a\": 1}\n", true},
  };
  for (const auto& c : cases) {
    ClaudeSettingsPatch patch{c.plan, c.changes, ConflictPolicy::Refuse};
    auto applied = patch.apply(kFile, c.live);
    ASSERT_TRUE(applied) << applied.error().debug();
    // apply_taking may empty its argument, so it gets a copy and c.live stays available for the
    // comparisons below.
    OptBytes given = c.live;
    auto taken = patch.apply_taking(kFile, given);
    ASSERT_TRUE(taken) << taken.error().debug();
    EXPECT_EQ(*taken, *applied) << c.live;
    // The result equals the input exactly when the case expects no change.
    EXPECT_EQ(*taken == c.live, !c.changed) << c.live;
    EXPECT_EQ(!given || given->empty(), true) << "the text is handed on or let go: " << c.live;
  }
  // This text ends in the middle of the object, so parsing fails. The caller must still hold its
  // text afterwards.
  OptBytes broken = std::string("{\"a\":");
  const ClaudeSettingsPatch any{set_plan({"a"}, "1"), {}, ConflictPolicy::Refuse};
  EXPECT_FALSE(any.apply_taking(kFile, broken));
  EXPECT_EQ(broken, std::string("{\"a\":"));
}

TEST(GuardedJsonPatch, FileErrorsStopThePatch) {
  // One patch is run against three bad texts: one cut off, one whose root is an array, and one
  // where a is a number although the edit wants a member below it. The first is a Parse error, the
  // other two are Shape errors.
  GuardedJsonPatch patch{JsonEditChecks{{change({"a", "b"}, {}, "1")}}, std::nullopt};
  auto parse = patch.apply(kFile, std::string("{\"a\":"));
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind, LiveError::Kind::Parse);
  auto root = patch.apply(kFile, std::string("[1]"));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind, LiveError::Kind::Shape);
  // An edit below a member that is not an object.
  auto shape = patch.apply(kFile, std::string(R"({"a":5})"));
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().kind, LiveError::Kind::Shape);
}

TEST(GeminiSettingsPatch, ProviderOwnedPathsStayOutOfTheEditor) {
  struct Case {
    const char* name;
    const char* live;
    std::vector<JsonEditChange> changes;
    std::optional<JsonPatchSet> plan;
    std::optional<const char*> want;  // none: EditConflict
  };
  // model.name and security.auth.selectedType belong to the provider. They are left out when live
  // is compared with base, and put back after the edits unless the plan sets them. In the first
  // case {"name","temp":1} is compared as {"temp":1}, which equals base; temp becomes 2 and the
  // name returns as the last member. If the edit turns model into a string, there is no object
  // left to hold the name, so it is dropped.
  const Case cases[] = {
      {"model compared without its name; the live name kept",
       R"({"model":{"name":"live-model","temp":1}})",
       {change({"model"}, R"({"temp":1})", R"({"temp":2})")},
       std::nullopt,
       R"({"model":{"temp":2,"name":"live-model"}})"},
      {"the plan's name wins",
       R"({"model":{"name":"live-model","temp":1}})",
       {change({"model"}, R"({"temp":1})", R"({"temp":2})")},
       set_plan({"model", "name"}, R"("plan-model")"),
       R"({"model":{"temp":2,"name":"plan-model"}})"},
      {"a real change of model still conflicts",
       R"({"model":{"name":"m","temp":5}})",
       {change({"model"}, R"({"temp":1})", R"({"temp":2})")},
       std::nullopt,
       std::nullopt},
      {"model holding only its name counts as absent",
       R"({"model":{"name":"m"}})",
       {change({"model"}, {}, R"({"temp":2})")},
       std::nullopt,
       R"({"model":{"temp":2,"name":"m"}})"},
      {"the owned path itself cannot be edited",
       R"({"model":{"name":"m"}})",
       {change({"model", "name"}, {}, R"("mine")")},
       std::nullopt,
       R"({"model":{"name":"m"}})"},
      {"removing security keeps the selected auth type",
       R"({"security":{"auth":{"selectedType":"oauth","x":1}},"ui":1})",
       {change({"security"}, R"({"auth":{"x":1}})", {})},
       std::nullopt,
       R"({"ui":1,"security":{"auth":{"selectedType":"oauth"}}})"},
      {"restored value dropped under a non-object",
       R"({"model":{"name":"m"}})",
       {change({"model"}, {}, R"("flat")")},
       std::nullopt,
       R"({"model":"flat"})"},
  };
  for (const auto& c : cases) {
    // The change set has separate lists for .env changes and for JSON changes; this patch gets its
    // edits through the second one.
    GeminiSettingsPatch patch{c.plan, EditorChangeSet{{}, c.changes, ConflictPolicy::Refuse}};
    auto out = patch.apply(kFile, std::string(c.live));
    if (!c.want) {
      ASSERT_FALSE(out) << c.name;
      // The conflict is reported for the edited path model, not for temp inside it.
      EXPECT_EQ(out.error().keys, std::vector<std::string>{"model"}) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().debug();
    EXPECT_EQ(json::dump_compact(j(out->c_str())), *c.want) << c.name;
  }
}

TEST(GeminiEnvPatch, ChangesThenPlanOnTheLines) {
  // B is assigned twice on purpose: the later line, 3, is the value that counts, as it is for a
  // reader that lets later assignments win.
  const std::string live = "# mine\r\nexport A=1\r\nB=2\r\nB=3\r\n";
  // An empty base or edited means that the variable has no line on that side.
  auto env_change = [](const char* name, std::optional<std::string> base,
                       std::optional<std::string> edited) {
    return EnvEditChange{name, std::move(base), std::move(edited)};
  };
  struct Case {
    const char* name;
    std::vector<EnvEditChange> changes;
    ConflictPolicy policy;
    std::optional<EnvPatch> plan;
    std::optional<std::string> want;  // none: EditConflict
  };
  EnvPatch plan;
  // A is already in the text and is rewritten where it stands, export prefix included.
  // GEMINI_MODEL is not, so it is appended after the last line although it comes first in the
  // plan.
  plan.sets = {{"GEMINI_MODEL", "m"}, {"A", "plan"}};
  // An edit of B with base 3 matches the last assignment, and removing it takes both B lines away.
  // With base 2 it matches just the earlier line, which is a conflict.
  const Case cases[] = {
      {"edit in place, removal, addition",
       {env_change("A", "1", "9"), env_change("B", "3", std::nullopt),
        env_change("NEW", std::nullopt, "n")},
       ConflictPolicy::Refuse,
       std::nullopt,
       "# mine\r\nexport A=9\r\nNEW=n\r\n"},
      {"the last line of a name counts",
       {env_change("B", "2", "5")},
       ConflictPolicy::Refuse,
       std::nullopt,
       std::nullopt},
      {"keepTheirs leaves the text",
       {env_change("B", "2", "5")},
       ConflictPolicy::KeepTheirs,
       std::nullopt,
       live},
      {"plan after the edits",
       {env_change("A", "1", "9")},
       ConflictPolicy::Refuse,
       plan,
       "# mine\r\nexport A=plan\r\nB=2\r\nB=3\r\nGEMINI_MODEL=m\r\n"},
      {"no changes: plan alone",
       {},
       ConflictPolicy::Refuse,
       plan,
       "# mine\r\nexport A=plan\r\nB=2\r\nB=3\r\nGEMINI_MODEL=m\r\n"},
      {"nothing to do keeps the text", {}, ConflictPolicy::Refuse, std::nullopt, live},
  };
  for (const auto& c : cases) {
    GeminiEnvPatch patch{c.plan, EditorChangeSet{c.changes, {}, c.policy}};
    auto out = patch.apply("/cfg/.env", live);
    if (!c.want) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().kind, LiveError::Kind::EditConflict);
      // Keys from this file carry the prefix ".env ", which keeps them apart from JSON keys in the
      // same kind of error.
      EXPECT_EQ(out.error().keys, std::vector<std::string>{".env B"});
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().debug();
    EXPECT_EQ(*out, *c.want) << c.name;
  }

  // Without a plan, changes or a file the result is an empty text and not an error.
  GeminiEnvPatch none{std::nullopt, std::nullopt};
  EXPECT_EQ(none.apply("/cfg/.env", std::nullopt).value(), "");

  // The edit has to read the current value of A first, so bytes that are not UTF-8 stop the patch
  // with a Parse error before anything is compared.
  GeminiEnvPatch bad{std::nullopt, EditorChangeSet{{env_change("A", "1", "2")}, {}, {}}};
  auto not_utf8 = bad.apply("/cfg/.env", std::string("A=\xff\n"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, LiveError::Kind::Parse);
  EXPECT_EQ(not_utf8.error().message, "不是 UTF-8 文本");

  // An edited value cannot smuggle a second variable into the file.
  GeminiEnvPatch inject{std::nullopt, EditorChangeSet{{env_change("A", "1", "2\nEVIL=1")}, {}, {}}};
  EXPECT_FALSE(inject.apply("/cfg/.env", std::string("A=1\n")));
}

// Through the engine as the journaled write runs it: read, patch, stage beside the file, commit.
class LivePatchOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("live-patch-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(std::random_device{}()));
    stdfs::create_directories(dir_);
    file_ = dir_ / "settings.json";
    // The stream closes at the end of this statement, so the content is on disk before the mode is
    // set. Setting 0640 explicitly makes the starting mode independent of the umask, which the
    // mode check later relies on.
    std::ofstream(file_, std::ios::binary) << R"({"theme":"dark","env":{"X":"y"}})";
    ::chmod(file_.c_str(), 0640);
  }
  // Cleanup problems are swallowed through the error_code, so they neither throw nor hide the
  // result of the test.
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  // Reads the file from disk again on every call, so a comparison sees what was really committed.
  std::string content() const {
    std::ifstream in(file_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Runs the steps in the order they depend on: the plan reads the file and applies the patch,
  // staging writes the result to a temporary, and the commit moves it into place. If planning
  // fails, its error is returned and nothing is staged.
  LiveResult<PlannedLiveWrite> write_through_engine(ClaudeSettingsPatch patch) {
    LiveEdit edit{file_, false, as_live_transform(std::move(patch))};
    auto plan = plan_live_edit(edit);
    if (!plan) {
      return plan;
    }
    // The result wraps an optional staged file, hence the two checks here and the double
    // dereference below.
    auto staged = stage_planned_write(*plan);
    EXPECT_TRUE(staged && *staged);
    // The staged file is moved into the commit. The plan is left alone, so the caller can still
    // inspect it.
    EXPECT_TRUE(core::fs::commit_temp_file(std::move(**staged)));
    return plan;
  }

  stdfs::path dir_;
  stdfs::path file_;
};

TEST_F(LivePatchOnDisk, UnchangedFileIsPatchedAndKeepsItsMode) {
  auto plan = write_through_engine(ClaudeSettingsPatch{
      std::nullopt, {change({"theme"}, R"("dark")", R"("light")")}, ConflictPolicy::Refuse});
  ASSERT_TRUE(plan) << plan.error().debug();
  // The file was written on one line, so the changed document comes out with two-space indentation
  // and without a final line break.
  EXPECT_EQ(content(), R"({
  "theme": "light",
  "env": {
    "X": "y"
  }
})");
  // The word struct is needed because stat is also the name of the function called below.
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, including the set-id and
  // sticky ones.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LivePatchOnDisk, FileChangedSinceTheEditorReadItIsRefused) {
  // The editor showed theme "light"; another program has since written "dark".
  const std::string before = content();
  // The edit of env.X would pass by itself, since the file still holds "y". The conflict on theme
  // must stop both, so no half of the user's changes reaches the file.
  LiveEdit edit{file_, false,
                as_live_transform(ClaudeSettingsPatch{std::nullopt,
                                                      {change({"theme"}, R"("light")", R"("blue")"),
                                                       change({"env", "X"}, R"("y")", R"("z")")},
                                                      ConflictPolicy::Refuse})};
  auto plan = plan_live_edit(edit);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind, LiveError::Kind::EditConflict);
  // Only the conflicting key is listed, not every key in the change set.
  EXPECT_EQ(plan.error().keys, std::vector<std::string>{"theme"});
  // Planning failed before anything was staged, so the file on disk must hold the same bytes as
  // before.
  EXPECT_EQ(content(), before);
}

}  // namespace
}  // namespace tallowby::live
