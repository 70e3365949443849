/*
 * Pins how session text is read, from literal inputs: JSON timestamps, lines with their byte
 * positions, and the shape of a session id.
 */
#include "core/session_text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>
#include <vector>

namespace tallowby::core {
namespace {

// Numbers up to 1000000000000 count as seconds and are multiplied by 1000; one more is already
// milliseconds. 1.9 gives 1000, as the fraction goes before the scaling.
TEST(SessionText, TimestampsOfTextsSecondsAndMilliseconds) {
  const std::vector<std::pair<json::Value, std::optional<std::int64_t>>> times = {
      {"2026-03-01T10:00:00.123456Z", 1772359200123},
      {1772359200, 1772359200000},
      {1772359200000, 1772359200000},
      {1000000000000, 1000000000000000},
      {1000000000001, 1000000000001},
      {1.9, 1000},
      {"1772359200", std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& [v, want] : times) {
    EXPECT_EQ(json_timestamp_millis(v), want) << v.dump();
  }
}

TEST(SessionText, LineReaderReportsByteOffsetsAcrossLineEndings) {
  std::istringstream in("abc\r\n\nxy\rz");
  LineReader r(in);
  std::vector<std::tuple<std::string, std::uint64_t, std::uint32_t>> got;
  while (auto l = *r.next_line()) {
    got.emplace_back(l->bytes, l->offset, l->length);
  }
  // The length includes the line ending that the text leaves out, so offset plus length is the
  // next offset: 0 + 5, then 5 + 1. A lone \r ends no line.
  const std::vector<std::tuple<std::string, std::uint64_t, std::uint32_t>> want = {
      {"abc", 0, 5}, {"", 5, 1}, {"xy\rz", 6, 4}};
  EXPECT_EQ(got, want);
}

TEST(SessionText, SessionIdShapes) {
  const std::vector<std::pair<std::string, bool>> ids_valid = {
      {"a", true},
      {"a-b.c_d", true},
      {"-a", false},
      {"a-", false},
      {std::string(256, 'x'), true},
      {std::string(257, 'x'), false},
      {"", false},
      {"a b", false},
  };
  for (const auto& [id, want] : ids_valid) {
    EXPECT_EQ(is_valid_session_id(id), want) << id;
  }
}

}  // namespace
}  // namespace tallowby::core
