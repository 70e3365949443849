// Records nested in the live-state document: modes, contracts, written tables and pending
// journaled writes, as read back from JSON text.

#include "models/live_state_records.hpp"
#include "record_cases.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowby::models {
namespace {

using testing::Case;
using testing::expect_text_cases;
using testing::text_read_error;

TEST(LiveStateRecords, ModeStateRules) {
  // A mode may be given as a text or as an object with one null member. Variant names are
  // case-sensitive. Null is accepted for mode and contract but not for attached. The array form
  // has four positions, so a fifth value is an error.
  expect_text_cases<ModeState>({
      {R"({"mode":"Proxy"})", "unknown variant `Proxy`, expected `direct` or `proxy`"},
      {R"({"mode":{"proxy":null},"attached":true})", ""},
      {R"({"attached":null})", "invalid type: null, expected a boolean"},
      {R"({"mode":"direct","mode":"proxy"})", "duplicate field `mode`"},
      {R"(["direct",true,"r",null,1])", "trailing characters"},
  });
  // An empty object, an empty array and explicit nulls beside an unknown member must all read as
  // the default state.
  for (const char* empty : {"{}", "[]", R"({"mode":null,"contract":null,"foo":[1]})"}) {
    auto m = from_text<ModeState>(empty);
    ASSERT_TRUE(m) << empty;
    EXPECT_EQ(*m, ModeState{});
  }
  // The array form may stop early; here the fourth position is left out.
  auto m = from_text<ModeState>(R"(["proxy",true,"route-1"])");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mode, LiveMode::Proxy);
  EXPECT_EQ(m->proxy_route, "route-1");
}

TEST(LiveStateRecords, ContractRules) {
  // When both required fields are missing, version is the one reported. 4294967296 is one above
  // the largest u32, and the array form is refused when only one value is given.
  expect_text_cases<Contract>({
      {R"({"version":4294967296,"key":"k"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":-1,"key":"k"})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1.5,"key":"k"})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"key":"k"})", "missing field `version`"},
      {R"({})", "missing field `version`"},
      {R"([1])", "invalid length 1, expected struct Contract with 3 elements"},
      {R"({"version":1,"key":"k","exclusive":[]})", "invalid type: sequence, expected a map"},
  });
  auto c = from_text<Contract>(R"({"version":1,"key":"k"})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->exclusive.empty());
  c = from_text<Contract>(R"({"key":"k","version":7,"exclusive":{"z":[1],"a":null}})");
  ASSERT_TRUE(c);
  // The record's fields are written in fixed order, with version first although key was read
  // first. Inside exclusive the input order is kept, so z stays ahead of a.
  EXPECT_EQ(to_compact(*c), R"({"version":7,"key":"k","exclusive":{"z":[1],"a":null}})");
}

TEST(LiveStateRecords, WrittenAndTargetKeepUnknownKeys) {
  auto w = from_text<Written>(R"({"z":1,"tables":["a","b"],"m":{"x":2},"z":3})");
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->tables, (std::vector<std::string>{"a", "b"}));
  // Unknown keys are kept after tables. When one repeats, the later value wins in the earlier
  // place, so z is written as 3 ahead of m. A repeat of the known tables key is an error, as shown
  // below.
  EXPECT_EQ(to_compact(*w), R"({"tables":["a","b"],"z":3,"m":{"x":2}})");
  w = from_text<Written>(R"({"other":true})");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->tables.empty());
  // A record that keeps unknown keys has no array form here, since positions carry no names to
  // keep.
  expect_text_cases<Written>({
      {R"([["a"]])", "invalid type: sequence, expected struct Written"},
      {R"({"tables":[],"tables":[]})", "duplicate field `tables`"},
  });

  auto t = from_text<PendingTarget>(
      R"({"foo":1,"pointer":"p","state":{"mode":"direct","foo":2},"written":null})");
  ASSERT_TRUE(t) << t.error().message;
  // Only the top-level foo is kept. The foo inside state is dropped, so the state below equals one
  // built without it.
  EXPECT_EQ(t->extra, *json::parse(R"({"foo":1})"));
  EXPECT_EQ(t->state, (ModeState{LiveMode::Direct, false, std::nullopt, std::nullopt}));
  // A written member given as null reads as absent, not as an empty record.
  EXPECT_FALSE(t->written);
  EXPECT_EQ(text_read_error<PendingTarget>("[]"),
            "invalid type: sequence, expected struct PendingTarget");
}

TEST(LiveStateRecords, PendingRules) {
  // op is checked before files, so an object without either reports op. An error inside a nested
  // file entry comes up as the error of the whole read.
  expect_text_cases<Pending>({
      {R"({})", "missing field `op`"},
      {R"({"files":[]})", "missing field `op`"},
      {R"({"op":"switch"})", "missing field `files`"},
      {R"({"op":"a","op":"b"})", "duplicate field `op`"},
      {R"(["switch"])", "invalid length 1, expected struct Pending with 4 elements"},
      {R"({"op":"switch","files":[{"pre":"x"}]})", "missing field `path`"},
  });
  // One value is too few and two are enough, although the message speaks of four elements. In the
  // object form the path alone will do.
  expect_text_cases<PendingFile>({
      {R"(["/a"])", "invalid length 1, expected struct PendingFile with 4 elements"},
      {R"(["/a",null])", ""},
      {R"({"path":"/a","staged":5})", "invalid type: integer `5`, expected a string"},
  });
  auto p = from_text<Pending>(R"(["switch",[]])");
  ASSERT_TRUE(p) << p.error().message;
  // With the last two positions left out, the target takes its default and published stays false.
  EXPECT_EQ(p->target, PendingTarget{});
  EXPECT_FALSE(p->published);
  auto f = from_text<PendingFile>(R"({"path":"/a"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, PendingFile{"/a"});
}

TEST(LiveStateRecords, PendingRoundTrip) {
  Pending p;
  p.op = "takeover";
  // One file has every field set and the other only a path, so both the set and the null forms go
  // through the round trip.
  p.files = {{"/home/u/.codex/config.toml", "old", "new", "/tmp/stage"}, {"/x", {}, {}, {}}};
  p.target.pointer = "ptr";
  p.target.state = ModeState{LiveMode::Proxy, true, "r", Contract{2, "k", json::Value::object()}};
  p.target.written = Written{{"providers"}, *json::parse(R"({"extra":1})")};
  p.target.stack = *json::parse(R"({"entries":[]})");
  // An unknown key is included because dropping it would lose data on the next write.
  p.target.extra = *json::parse(R"({"future":"v"})");
  p.published = true;
  auto back = from_text<Pending>(to_pretty(p));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);
}

// The file's written form leaves out what is at its default, except the file fields of a
// journal, which are always written (null when none).
TEST(LiveStateRecords, WrittenFormOmitsDefaults) {
  EXPECT_EQ(to_compact(ModeState{}), "{}");
  // A mode that was set to direct is written, while the false attached flag, the unset route and
  // the contract's empty exclusive are left out.
  EXPECT_EQ(to_compact(ModeState{LiveMode::Direct, false, std::nullopt, Contract{1, "k"}}),
            R"({"mode":"direct","contract":{"version":1,"key":"k"}})");
  EXPECT_EQ(to_compact(Written{}), "{}");
  EXPECT_EQ(to_compact(PendingFile{"/a"}),
            R"({"path":"/a","pre":null,"planned":null,"staged":null})");

  auto c = from_text<Contract>(R"({"version":1,"key":"k","exclusive":null})");
  ASSERT_TRUE(c) << c.error().message;
  // Null reads as an empty object here, while an array in the same place is an error.
  EXPECT_EQ(c->exclusive, json::Value::object());
  // A contract built in code starts at version 1, but reading never fills this in: text without a
  // version fails.
  EXPECT_EQ(Contract{}.version, 1u);
}

}  // namespace
}  // namespace tallowby::models
