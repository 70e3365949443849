#include "core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"

namespace tallowby::log {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

struct Record {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const Record&) const = default;
};

// Every test starts at the start-up default (info, no sinks) and captures what
// passes the filter.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_max_level(Level::Info);
    set_capture([this](Level l, std::string_view t, std::string_view m) {
      records_.push_back({l, std::string(t), std::string(m)});
    });
  }
  void TearDown() override {
    set_capture({});
    shutdown();
    set_max_level(Level::Info);
  }
  void log_every_level() {
    TLOG_ERROR("t", "e");
    TLOG_WARN("t", "w");
    TLOG_INFO("t", "i");
    TLOG_DEBUG("t", "d");
    TLOG_TRACE("t", "r");
  }
  std::vector<Level> levels() const {
    std::vector<Level> out;
    for (const auto& r : records_) {
      out.push_back(r.level);
    }
    return out;
  }

  std::vector<Record> records_;
};

TEST_F(LogTest, MaximumLevelFiltersRecordsAndChangesTakeEffectAtOnce) {
  struct Case {
    Level max;
    std::vector<Level> passed;
  };
  const Case cases[] = {
      {Level::Off, {}},
      {Level::Error, {Level::Error}},
      {Level::Warn, {Level::Error, Level::Warn}},
      {Level::Info, {Level::Error, Level::Warn, Level::Info}},
      {Level::Trace, {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}},
  };
  for (const auto& c : cases) {
    records_.clear();
    set_max_level(c.max);
    EXPECT_EQ(max_level(), c.max);
    log_every_level();
    EXPECT_THAT(levels(), ElementsAreArray(c.passed)) << level_name(c.max);
  }
}

TEST_F(LogTest, FilteredRecordsDoNotFormatTheirArguments) {
  int evaluated = 0;
  auto costly = [&] { return ++evaluated; };
  TLOG_DEBUG("t", "{}", costly());
  EXPECT_EQ(evaluated, 0);
  TLOG_INFO("tallowby_lib::config", "value {}", costly());
  EXPECT_EQ(evaluated, 1);
  EXPECT_THAT(records_, ElementsAre(Record{Level::Info, "tallowby_lib::config", "value 1"}));
}

TEST_F(LogTest, FileSinkWritesPrivateFilesInTheLineFormat) {
  tallowby::testing::TempDir tmp;
  const auto dir = tmp.path() / "logs";
  ASSERT_TRUE(add_file_sink(dir, "tallowby", 20 * 1024 * 1024, 4));
  TLOG_INFO("tallowby_lib", "=== started ===");
  TLOG_DEBUG("tallowby_lib", "not written");
  set_max_level(Level::Off);
  TLOG_ERROR("tallowby_lib", "not written either");
  shutdown();

  const std::string text = tallowby::testing::read_file(dir / "tallowby.log");
  EXPECT_THAT(text, MatchesRegex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2}\\]\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\."
                                 "[0-9]{3}\\]\\[INFO\\]\\[tallowby_lib\\] === started ===\n"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "tallowby.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogTest, RotatedFilesStayPrivateAndBounded) {
  tallowby::testing::TempDir tmp;
  ASSERT_TRUE(add_file_sink(tmp.path(), "tallowby", 256, 2));
  for (int i = 0; i < 40; ++i) {
    TLOG_INFO("tallowby_lib", "line {} padded to make the file grow quickly", i);
  }
  shutdown();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    names.push_back(entry.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("tallowby.1.log", "tallowby.2.log", "tallowby.log"));
}

TEST_F(LogTest, ExistingFileIsAppendedToAndTightened) {
  tallowby::testing::TempDir tmp;
  const auto file = tmp.path() / "tallowby.log";
  { std::ofstream(file) << "earlier\n"; }
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  ASSERT_TRUE(add_file_sink(tmp.path(), "tallowby", 1 << 20, 4));
  TLOG_WARN("x", "later");
  shutdown();
  EXPECT_THAT(tallowby::testing::read_file(file),
              MatchesRegex("earlier\n.*\\[WARN\\]\\[x\\] later\n"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, UnwritableFolderIsAnError) {
  tallowby::testing::TempDir tmp;
  const auto blocker = tmp.path() / "file";
  { std::ofstream(blocker) << "x"; }
  EXPECT_FALSE(add_file_sink(blocker / "logs", "tallowby", 1024, 4));
}

}  // namespace
}  // namespace tallowby::log
