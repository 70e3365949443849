// The checker other stream tests lean on must refuse the orderings it exists to catch.
#include "anthropic_event_checker.hpp"

#include <gtest/gtest.h>

namespace tallowby::proxy::converters {
namespace {

using testing::check_anthropic_events;

std::string ev(std::string_view type, std::string_view members = "") {
  std::string data = "{\"type\":\"" + std::string(type) + "\"";
  if (!members.empty()) {
    data += "," + std::string(members);
  }
  return "event: " + std::string(type) + "\ndata: " + data + "}\n\n";
}

const std::string kStart = ev("message_start", R"("message":{"id":"m"})");
std::string start(int i, std::string_view type = "text") {
  return ev("content_block_start", "\"index\":" + std::to_string(i) +
                                       R"(,"content_block":{"type":")" + std::string(type) + "\"}");
}
std::string text(int i) {
  return ev("content_block_delta",
            "\"index\":" + std::to_string(i) + R"(,"delta":{"type":"text_delta","text":"a"})");
}
std::string stop(int i) { return ev("content_block_stop", "\"index\":" + std::to_string(i)); }
const std::string kDelta = ev("message_delta", R"("delta":{"stop_reason":"end_turn"})");
const std::string kStop = ev("message_stop");
const std::string kError = ev("error", R"("error":{"type":"x","message":"y"})");

TEST(AnthropicEventChecker, AcceptsWellOrderedStreams) {
  const struct {
    const char* what;
    std::vector<std::string> events;
  } cases[] = {
      {"a message", {kStart, start(0), text(0), stop(0), start(1), stop(1), kDelta, kStop}},
      {"a message cut short", {kStart, start(0), text(0)}},
      {"an error at any point", {kStart, start(0), kError}},
      {"an error first", {kError}},
      {"a lone message_stop", {kStop}},
      {"pings", {kStart, ev("ping"), start(0), ev("ping"), stop(0), kStop}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_anthropic_events(c.events), "") << c.what;
  }
}

TEST(AnthropicEventChecker, RefusesFaultyStreams) {
  const struct {
    const char* what;
    std::vector<std::string> events;
  } cases[] = {
      {"two message starts", {kStart, kStart, kStop}},
      {"a block before the start", {start(0), kStart}},
      {"a delta on a stopped block", {kStart, start(0), stop(0), text(0)}},
      {"an index started again", {kStart, start(0), stop(0), start(0)}},
      {"indexes going back", {kStart, start(1)}},
      {"a delta of another kind", {kStart, start(0, "tool_use"), text(0)}},
      {"a stop of a block never started", {kStart, stop(0)}},
      {"message_delta with a block open", {kStart, start(0), kDelta}},
      {"a block after message_delta", {kStart, kDelta, start(0)}},
      {"two message deltas", {kStart, kDelta, kDelta, kStop}},
      {"message_stop with a block open", {kStart, start(0), kStop}},
      {"an event after message_stop", {kStart, kStop, start(0)}},
      {"an event after an error", {kStart, kError, kStop}},
      {"message_stop after events without a start", {kDelta, kStop}},
  };
  for (const auto& c : cases) {
    EXPECT_NE(check_anthropic_events(c.events), "") << c.what;
  }
}

}  // namespace
}  // namespace tallowby::proxy::converters
