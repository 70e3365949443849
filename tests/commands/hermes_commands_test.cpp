// Hermes' web interface address: the port from HERMES_WEB_PORT and the path joined to it.

#include <gtest/gtest.h>

#include "commands/hermes.hpp"

namespace tallowby::commands {
namespace {

TEST(HermesWebUi, PortFromTheEnvironmentElseTheDefault) {
  const struct {
    std::optional<std::string_view> value;
    std::uint16_t port;
  } cases[] = {
      {" 8080 ", 8080}, {"+8080", 8080},   {"0", 0},       {"65535", 65535},
      {"-8080", 9119},  {"70000", 9119},   {"abc", 9119},  {"   ", 9119},
      {"", 9119},       {"++8080", 9119},  {"80 80", 9119}, {std::nullopt, 9119},
      {"\xff", 9119},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hermes_web_port(c.value), c.port) << c.value.value_or("(unset)");
  }
}

TEST(HermesWebUi, PathsJoinTheBaseWithOneSlash) {
  EXPECT_EQ(hermes_web_address(9119, std::nullopt), "http://127.0.0.1:9119/");
  EXPECT_EQ(hermes_web_address(9119, std::string()), "http://127.0.0.1:9119/");
  EXPECT_EQ(hermes_web_address(8080, std::string("/chat")), "http://127.0.0.1:8080/chat");
  EXPECT_EQ(hermes_web_address(8080, std::string("chat")), "http://127.0.0.1:8080/chat");
}

}  // namespace
}  // namespace tallowby::commands
