// The outbound-proxy commands' local parts: the probe of local proxy programs, the takeover
// status object, and the checks that fail a command before anything is stored or sent.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "commands/proxy.hpp"

namespace tallowby::commands {
namespace {

namespace asio = boost::asio;

TEST(ProxyCommandsTest, ScanListsListeningCandidatesInOrderWithTheOtherKindAfterTheFirst) {
  asio::io_context io;
  asio::ip::tcp::acceptor one(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor two(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t closed = 0;
  {
    asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = gone.local_endpoint().port();
  }
  const std::uint16_t p1 = one.local_endpoint().port();
  const std::uint16_t p2 = two.local_endpoint().port();
  const std::vector<LocalProxyCandidate> candidates = {
      {p1, "http", true}, {closed, "socks5", false}, {p2, "socks5", false}};
  auto found = scan_local_proxy_candidates(candidates);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].url, "http://127.0.0.1:" + std::to_string(p1));
  EXPECT_EQ(found[1].url, "socks5://127.0.0.1:" + std::to_string(p1));
  EXPECT_EQ(found[2].proxy_type, "socks5");
  EXPECT_EQ(json::dump_compact(found[2].to_json()),
            R"({"url":"socks5://127.0.0.1:)" + std::to_string(p2) +
                R"(","proxyType":"socks5","port":)" + std::to_string(p2) + "}");
  const std::vector<LocalProxyCandidate> nothing = {{closed, "http", true}};
  EXPECT_TRUE(scan_local_proxy_candidates(nothing).empty());
}

TEST(ProxyCommandsTest, TakeoverStatusHasExactlyTheSixToolKeys) {
  ProxyTakeoverStatus s;
  s.flags[5] = true;
  EXPECT_EQ(
      json::dump_compact(s.to_json()),
      R"({"claude":false,"codex":false,"gemini":false,"grokbuild":false,"claude-desktop":false,"agy":true})");
}

}  // namespace
}  // namespace tallowby::commands
