// Installer messages to stages and a percentage that only grows.
#include "setup/progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tallowby::setup {
namespace {

// Puts the message kind in the top byte of the type word, where handle reads it; kind 10 becomes
// 0x0A000000.
constexpr std::uint32_t kind(std::uint32_t k) { return k << 24; }

// Collects what the progress object sends. events comes before progress so that it exists first,
// and the callback holds this, so a copied Recorder would still write to the original.
struct Recorder {
  std::vector<std::pair<std::string, std::uint32_t>> events;
  InstallProgress progress{
      [this](const std::string& s, std::uint32_t p) { events.emplace_back(s, p); }};
  void msg(std::uint32_t k, std::string_view text) { progress.handle(kind(k), text); }
};

TEST(InstallProgress, ScriptThenExecutionPhaseFillTwoToTwelveThenUpToNinetyEight) {
  // The first reset has field 4 set to 1, the script phase: 500 of 1000 ticks gives 2 + 10 * 0.5 =
  // 7. The next has 0, the execution phase: 100 of 200 gives 12 + 86 * 0.5 = 55.
  Recorder r;
  r.msg(10, "1: 0 2: 1000 3: 0 4: 1");
  EXPECT_EQ(r.progress.pct(), 2u);
  r.msg(10, "1: 2 2: 500");
  EXPECT_EQ(r.progress.pct(), 7u);
  r.msg(10, "1: 0 2: 200 3: 0 4: 0");
  EXPECT_EQ(r.progress.pct(), 12u);
  r.msg(10, "1: 2 2: 100");
  EXPECT_EQ(r.progress.pct(), 55u);
  r.msg(10, "1: 2 2: 5000");  // far past the end
  EXPECT_EQ(r.progress.pct(), 98u);
  r.msg(10, "1: 0 2: 100 3: 0 4: 0");
  r.msg(10, "1: 2 2: 1");  // lower computed value: no change
  EXPECT_EQ(r.progress.pct(), 98u);
  EXPECT_EQ(r.events.size(), 7u) << "every progress message sends an event";
}

TEST(InstallProgress, RollBackFreezesAndActionDataCountsOnlyWhenAsked) {
  // In these rows 55 means half of the execution phase, 12 + 86 * 0.5. An action info message with
  // "2: 50 3: 1" makes each later action data message (kind 9) worth 50 ticks, so one of them
  // moves a total of 100 halfway. Enlarging adds 50 to a total of 50, so 50 ticks are again half.
  // In the last row "2: x" is passed over and the later "2: 100" sets the total.
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, const char*>> messages;
    std::uint32_t pct;
  } cases[] = {
      {"roll-back freezes",
       {{10, "1: 0 2: 100 3: 0 4: 0"},
        {10, "1: 2 2: 50"},
        {10, "1: 0 2: 100 3: 1 4: 0"},
        {10, "1: 2 2: 10"}},
       55},
      {"action data before action info does nothing",
       {{10, "1: 0 2: 100 3: 0 4: 0"}, {9, "x"}},
       12},
      {"action data after action info",
       {{10, "1: 0 2: 100 3: 0 4: 0"}, {10, "1: 1 2: 50 3: 1"}, {9, "x"}},
       55},
      {"a reset ends action-data ticks",
       {{10, "1: 1 2: 50 3: 1"}, {10, "1: 0 2: 100 3: 0 4: 0"}, {9, "x"}},
       12},
      {"total 0 keeps the percentage", {{10, "1: 2 2: 50"}}, 0},
      {"enlarging the bar",
       {{10, "1: 0 2: 50 3: 0 4: 0"}, {10, "1: 3 2: 50"}, {10, "1: 2 2: 50"}},
       55},
      {"a label without an integer is skipped with its token",
       {{10, "1: 0 2: x 2: 100 3: 0 4: 0"}, {10, "1: 2 2: +50 9: 7"}},
       55},
  };
  for (const auto& c : cases) {
    // A new Recorder for each row, since the percentage never falls and would carry over into the
    // next one.
    Recorder r;
    for (const auto& [k, text] : c.messages) {
      r.msg(k, text);
    }
    EXPECT_EQ(r.progress.pct(), c.pct) << c.name;
  }
}

// The first two actions share a stage, so only one event is sent. The unknown action and the line
// without a name change nothing. The Chinese line ends its action name with a full-width stop,
// which must end the name just as the ASCII one does.
TEST(InstallProgress, ActionStartsMoveTheStageOncePerChange) {
  Recorder r;
  r.msg(8, "Action 12:00:01: CostInitialize. Computing space requirements");
  r.msg(8, "Action 12:00:01: FileCost. Computing space requirements");
  r.msg(8, "Action 12:00:02: MyCustomAction. custom");
  r.msg(8, "动作 12:00:03: InstallFiles。正在复制新文件");
  r.msg(8, "no name here: !!!");
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].first, "检查安装条件");
  EXPECT_EQ(r.events[1].first, "复制程序文件");
  EXPECT_EQ(r.progress.stage(), "复制程序文件");
}

// Error text is stored trimmed, a blank message does not overwrite it, and neither kind sends a
// progress event.
TEST(InstallProgress, ErrorsKeepTheLastNonBlankText) {
  Recorder r;
  r.msg(1, "  disk trouble  ");
  r.msg(0, "   ");
  EXPECT_EQ(r.progress.last_error(), "disk trouble");
  EXPECT_TRUE(r.events.empty());
}

TEST(InstallEvent, KeysInOrder) {
  EXPECT_EQ(install_event_json({.pct = 100, .stage = "程序已装好", .done = true, .ok = true}),
            R"({"pct":100,"stage":"程序已装好","done":true,"ok":true,"message":""})");
}

}  // namespace
}  // namespace tallowby::setup
