/*
 * Covers the two ways a command sends data back: a Responder, which gives a single answer, and a
 * Channel, which sends numbered messages to one window. The Responder tests collect answers in a
 * vector and check it after the copies have gone out of scope. The Channel tests parse textual
 * ids, then send through a real Application and watch its events through a subscriber.
 */
#include "shell/ipc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "shell/application.hpp"

namespace tallowby::shell {
namespace {

using Answers = std::vector<std::pair<bool, std::string>>;

// The callback keeps a reference to `out`, so the vector must outlive every copy of the Responder.
// The tests therefore declare it outside the inner block.
Responder recording(Answers& out) {
  return Responder([&out](bool ok, std::string body) { out.emplace_back(ok, std::move(body)); });
}

TEST(ResponderTest, AnswersExactlyOnceAcrossCopies) {
  Answers answers;
  {
    Responder r = recording(answers);
    Responder copy = r;
    EXPECT_FALSE(r.answered());
    copy.resolve(json::Value{{"a", 1}});
    r.reject("too late");
    copy.resolve_raw("2");
    EXPECT_TRUE(r.answered());
  }
  // The copies share one answered state: the first resolve wins, and the later reject and
  // resolve_raw leave no entry.
  EXPECT_EQ(answers, (Answers{{true, R"({"a":1})"}}));
}

TEST(ResponderTest, LastCopyDroppedUnansweredFailsTheCall) {
  Answers answers;
  {
    Responder r = recording(answers);
    Responder moved_into_task = r;
    // Overwriting `r` drops one of two copies. The failure is recorded only when the second goes
    // at the end of the block.
    r = Responder();
    EXPECT_TRUE(answers.empty()) << "a live copy still owes the answer";
  }
  EXPECT_EQ(answers, (Answers{{false, "call dropped without an answer"}}));
}

TEST(ChannelTest, ParsesOnlyTheChannelForm) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> id;
  };
  // The id must be plain decimal digits that fit in 64 bits. 18446744073709551615 is the largest
  // such value; one more yields no id instead of wrapping to 0.
  const Case cases[] = {
      {"__CHANNEL__:0", 0},
      {"__CHANNEL__:42", 42},
      {"__CHANNEL__:18446744073709551615", 18446744073709551615ull},
      {"__CHANNEL__:18446744073709551616", std::nullopt},
      {"__CHANNEL__:", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt},
      {"__CHANNEL__:+1", std::nullopt},
      {"__CHANNEL__:1 ", std::nullopt},
      {"__channel__:1", std::nullopt},
      {" __CHANNEL__:1", std::nullopt},
      {"7", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Channel::parse(c.value), c.id) << c.value;
  }
}

TEST(ChannelTest, MessagesReachTheCallingWindowNumberedInOrder) {
  runtime::Runtime rt(2, 1);
  auto app = std::make_shared<Application>(rt);
  app->create_window(kMainWindow);
  app->create_window(kTrayPanelWindow);
  std::vector<std::pair<std::string, json::Value>> got;
  app->subscribe([&](std::string_view label, const EventMessage& m) {
    ASSERT_EQ(m.name, "__channel__");
    got.emplace_back(std::string(label), m.payload.value_or(json::Value()));
  });

  Channel ch(app, kTrayPanelWindow, 9);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ch.send(json::Value{{"n", i}}));
  }
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].first, kTrayPanelWindow);
    // The index counts this channel's messages from 0, while id stays the 9 given at construction.
    EXPECT_EQ(got[i].second, (json::Value{{"id", 9}, {"index", i}, {"message", {{"n", i}}}}));
  }

  app->destroy_window(kTrayPanelWindow);
  // Once its window is destroyed the channel reports false and no event goes out, so `got` stays
  // at three. A default-constructed channel behaves the same.
  EXPECT_FALSE(ch.send(json::Value(1)));
  EXPECT_FALSE(Channel().send(json::Value(1)));
  EXPECT_EQ(got.size(), 3u);
}

}  // namespace
}  // namespace tallowby::shell
