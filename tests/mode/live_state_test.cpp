/*
 * Checks how the per-tool live state is read from `live-state.json`, changed and written back. Raw
 * JSON goes in as text, becomes a `LiveState`, and is compared again as compact text, so member
 * order and omitted members count as much as values. Further tests cover the stamp that tells one
 * saved version of the file from the next, and what applying a pending target reports. The last
 * test checks that contract keys depend on contents and not on member order.
 */
#include "mode/live_state.hpp"

#include <gtest/gtest.h>

#include "test_dir.hpp"

namespace tallowby::mode {
namespace {

using testing::read;
using testing::TempDir;
using testing::write;

// Reading must not have a side effect: a home without the file gives version 1 and no tools, and
// the file is still absent afterwards.
TEST(LiveState, MissingFileIsDefaultAndNotCreated) {
  TempDir dir;
  auto state = load_live_state(dir.path);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, 1u);
  EXPECT_TRUE(state->apps.empty());
  EXPECT_FALSE(std::filesystem::exists(live_state_path(dir.path)));
}

TEST(LiveState, ExtraKeysAndVersionSurviveAModification) {
  TempDir dir;
  // The unknown members stand before known ones here. When written back they follow the known
  // ones: "future" moves behind "apps" and "later" behind "stack", while the stack's keys are
  // sorted to "a", "z". Version 7 is kept and not reset to 1.
  write(live_state_path(dir.path),
        R"({"version":7,"future":{"x":[1,2]},"apps":{"gemini":{"mode":"proxy","later":true,)"
        R"("stack":{"enabled":true,"members":["b","a"],"keys":{"z":"1","a":"2"},"more":1}}}})");
  // Changes a different tool than the one in the file, so the gemini entry passes through
  // untouched. The false `published` flag is left out when written, while the unset `pre` and
  // `staged` appear as null.
  ASSERT_TRUE(set_app_pending(
      dir.path, "claude", Pending{"apply", {{"/x", std::nullopt, "d", std::nullopt}}, {}, false}));
  auto text = read(live_state_path(dir.path));
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(
      json::dump_compact(*parsed),
      R"({"version":7,"apps":{"claude":{"pending":{"op":"apply","files":[{"path":"/x","pre":null,)"
      R"("planned":"d","staged":null}],"target":{}}},"gemini":{"mode":"proxy","stack":{"enabled":)"
      R"(true,"members":["b","a"],"keys":{"a":"2","z":"1"},"more":1},"later":true}},"future":{"x":[1,2]}})");
}

TEST(LiveState, ClearingTheLastFieldRemovesTheEntry) {
  TempDir dir;
  ASSERT_TRUE(set_app_pending(dir.path, "codex", Pending{"apply", {}, {}, true}));
  auto apps = list_pending_apps(dir.path);
  ASSERT_TRUE(apps);
  EXPECT_EQ(*apps, std::vector<std::string>{"codex"});
  // The journal was the entry's sole content, so clearing it drops "codex" altogether. The empty
  // "apps" object itself stays.
  ASSERT_TRUE(set_app_pending(dir.path, "codex", std::nullopt));
  auto parsed = json::parse(read(live_state_path(dir.path)));
  EXPECT_EQ(json::dump_compact(*parsed), R"({"version":1,"apps":{}})");
}

// Every sub-record of an entry, read and written back unchanged: key order, omitted defaults,
// the explicit nulls of journal files and unknown keys at each level.
TEST(LiveState, FullEntryIsRewrittenByteForByte) {
  // Already in the order the writer uses, so any difference comes from the round trip. Inside
  // "exclusive" the order z, a must survive, as that value is carried as it is and not sorted.
  const std::string text =
      R"({"version":1,"apps":{"claude":{"mode":"proxy","attached":true,"proxy_route":"p1",)"
      R"("contract":{"version":1,"key":"k","exclusive":{"z":1,"a":[true]}},)"
      R"("written":{"tables":["env"],"kept":{"x":1}},"pending":{"op":"takeover","files":[)"
      R"({"path":"/a","pre":"old","planned":null,"staged":"/s"}],"target":{"pointer":"p",)"
      R"("state":{"mode":"direct","contract":{"version":2,"key":"c"}},"written":{},)"
      R"("stack":{"enabled":true},"later":1},"published":true}},)"
      R"("codex":{"contract":{"version":1,"key":"e"}}}})";
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  auto state = live_state_from_json(*parsed);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(json::dump_compact(live_state_to_json(*state)), text);
  const AppLiveState& claude = state->apps.at("claude");
  EXPECT_EQ(claude.contract->exclusive, (json::Value{{"z", 1}, {"a", {true}}}));
  EXPECT_EQ(claude.pending->files[0].planned, std::nullopt);

  // A null member set reads as none; the entry then writes without it.
  auto nulls = json::parse(
      R"({"apps":{"gemini":{"mode":null,"contract":{"version":1,"key":"k","exclusive":null}}}})");
  state = live_state_from_json(*nulls);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(json::dump_compact(live_state_to_json(*state)),
            R"({"version":1,"apps":{"gemini":{"contract":{"version":1,"key":"k"}}}})");

  auto bad = json::parse(R"({"apps":{"claude":{"pending":{"op":"x","files":[{"pre":null}]}}}})");
  // The error leads from the tool to the field and then to the cause. The null `pre` is accepted;
  // what fails is the absent `path`.
  EXPECT_EQ(live_state_from_json(*bad).error(), "apps.claude: `files`: missing field `path`");
}

TEST(LiveState, UnparsableFilesAreMovedAside) {
  // These fail at different depths: no JSON at all, cut-off JSON, an unknown mode, a journal
  // without `op`, a contract without `key`, and a string where a boolean belongs.
  const char* bad[] = {
      "",
      "{",
      R"({"apps":{"claude":{"mode":"relay"}}})",
      R"({"apps":{"claude":{"pending":{"files":[]}}}})",
      R"({"apps":{"claude":{"contract":{"version":1}}}})",
      R"({"apps":{"claude":{"attached":"yes"}}})",
  };
  for (const char* text : bad) {
    TempDir dir;
    write(live_state_path(dir.path), text);
    auto state = load_live_state(dir.path);
    // Loading still succeeds with an empty state, so a damaged file does not block the caller; its
    // contents survive under the new name checked below.
    ASSERT_TRUE(state) << text;
    EXPECT_TRUE(state->apps.empty());
    EXPECT_FALSE(std::filesystem::exists(live_state_path(dir.path))) << text;
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
      aside += e.path().filename().string().starts_with("live-state.json.corrupt-") ? 1 : 0;
    }
    EXPECT_EQ(aside, 1) << text;
  }
}

TEST(LiveState, StampFollowsSavesAndReplacementsButNotReads) {
  TempDir dir;
  // A missing file has a stamp of its own, so the first save already shows up as a change.
  const LiveStateStamp missing = live_state_stamp(dir.path);
  EXPECT_FALSE(missing.exists);
  ASSERT_TRUE(save_live_state(dir.path, LiveState{}));
  const LiveStateStamp saved = live_state_stamp(dir.path);
  EXPECT_TRUE(saved.exists);
  EXPECT_NE(saved, missing);
  ASSERT_TRUE(load_live_state(dir.path));
  ASSERT_TRUE(read_app_stack_state(dir.path, "claude"));
  // Neither a full load nor a read of one tool's stack may alter the stamp, or a reader would take
  // its own access for a change.
  EXPECT_EQ(live_state_stamp(dir.path), saved);
  // The same bytes again, within the same clock tick: still a new version.
  ASSERT_TRUE(save_live_state(dir.path, LiveState{}));
  const LiveStateStamp again = live_state_stamp(dir.path);
  EXPECT_NE(again, saved);
  // A file another writer renamed into place.
  const auto other = dir.path / "other.json";
  write(other, read(live_state_path(dir.path)));
  std::filesystem::rename(other, live_state_path(dir.path));
  // The bytes are the same as before the rename, so the stamp cannot rest on contents alone.
  EXPECT_NE(live_state_stamp(dir.path), again);
}

TEST(LiveState, ApplyTargetReportsModeChangesButNotContractChanges) {
  TempDir dir;
  ModeState proxy{Mode::Proxy, true, "p1", Contract{1, "k1", json::Value::object()}};
  // The returned flag says whether the mode changed. Going from no entry to proxy mode gives true.
  auto first = apply_pending_target(dir.path, "claude", new_mode_write_context(proxy));
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  ModeState same = proxy;
  same.contract->key = "k2";
  auto second = apply_pending_target(dir.path, "claude", new_mode_write_context(same));
  // Just the contract key differs, so the flag is false, yet "k2" is stored all the same, as the
  // read below shows.
  EXPECT_FALSE(*second);
  auto states = read_mode_states(dir.path, {"claude", "gemini"});
  ASSERT_TRUE(states);
  EXPECT_EQ((*states)[0].contract->key, "k2");
  EXPECT_TRUE((*states)[0].routes_to("p1"));
  // Results follow the order of the names asked for, and a tool without an entry gives the default
  // state.
  EXPECT_TRUE((*states)[1].is_default());

  // With `state` left unset this target touches the stack alone, and that too is reported as a
  // change.
  PendingTarget stack;
  stack.stack = StackState{true, {"a"}, {}, json::Value::object()};
  EXPECT_TRUE(*apply_pending_target(dir.path, "claude", stack));
  EXPECT_EQ(read_app_stack_state(dir.path, "claude")->members, std::vector<std::string>{"a"});
}

TEST(Contract, KeysAndPairs) {
  // The same pairs in a different order must give the same key, or a mere reordering would look
  // like a changed contract.
  json::Value a = {{"b", 1}, {"a", 2}};
  json::Value b = {{"a", 2}, {"b", 1}};
  EXPECT_EQ(agy_contract(a).key, agy_contract(b).key);
  // Sorted by byte value: the capital "B" comes before "a", and "a" before the longer "ab".
  EXPECT_EQ(json::dump_compact(sorted_pairs(json::Value{{"ab", 1}, {"a", 2}, {"B", 3}})),
            R"([["B",3],["a",2],["ab",1]])");
  // An empty top level is left out of the hashed object, as the expected JSON below has no member
  // for it. Adding one top-level value, "model", must change the key.
  json::Value empty = json::Value::object();
  Contract no_top = claude_contract(empty, json::Value{{"ANTHROPIC_BASE_URL", "x"}}, empty);
  Contract with_top =
      claude_contract(json::Value{{"model", "m"}}, json::Value{{"ANTHROPIC_BASE_URL", "x"}}, empty);
  EXPECT_NE(no_top.key, with_top.key);
  EXPECT_EQ(
      no_top.key,
      contract_key(
          json::parse(
              R"({"app":"claude","version":1,"env":[["ANTHROPIC_BASE_URL","x"]],"exclusive":[]})")
              .value()));
  Contract grok = grokbuild_contract(nullptr);
  EXPECT_EQ(grok.key.size(), 64u);
  EXPECT_EQ(grok.version, 1u);
}

}  // namespace
}  // namespace tallowby::mode
