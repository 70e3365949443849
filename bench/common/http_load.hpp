#pragma once
// A keep-alive HTTP/1.1 load client for the proxy benchmarks: `connections` threads, each on
// one connection, send `total` POST requests between them and time each answer.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tallowby::bench {

struct Figures {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t failures = 0;  // answers other than 200, and broken connections
};

inline Figures load(std::uint16_t port, const std::string& target, const std::string& body,
                    int connections, int total,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = asio::ip::tcp;
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> lat(connections);
  std::vector<std::size_t> failures(connections, 0);
  const int each = std::max(1, total / connections);
  auto begun = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      asio::io_context io;
      tcp::socket sock(io);
      sock.connect({asio::ip::make_address_v4("127.0.0.1"), port});
      sock.set_option(tcp::no_delay(true));
      beast::flat_buffer buf;
      for (int i = 0; i < each; ++i) {
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
        req.set(http::field::content_type, "application/json");
        for (const auto& [name, value] : headers) {
          req.set(name, value);
        }
        req.body() = body;
        req.prepare_payload();
        auto t0 = Clock::now();
        http::write(sock, req);
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        beast::error_code ec;
        http::read(sock, buf, parser, ec);
        if (ec || parser.get().result_int() != 200) {
          ++failures[c];
          if (ec) {
            return;
          }
        }
        lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - begun).count();
  std::vector<double> all;
  for (auto& l : lat) {
    all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  Figures f;
  for (auto n : failures) {
    f.failures += n;
  }
  if (all.empty()) {
    return f;
  }
  f.rps = static_cast<double>(all.size()) / secs;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

}  // namespace tallowby::bench
