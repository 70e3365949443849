#pragma once
// A keep-alive HTTP/1.1 load client for the proxy benchmarks: `connections` threads, each on
// one connection per target, send POST requests and time each answer.
//
// `load` runs one target. `load_in_turns` runs several (the mock directly and the proxy in
// front of it) in turns: each round sends every target its share in order, the threads waiting
// for one another between turns. On a machine whose speed comes and goes (a shared host), a slow
// spell then falls on every target alike instead of on whichever happened to run in it, and the
// difference of their figures is what the proxy adds.

#include <fmt/format.h>

#include <algorithm>
#include <barrier>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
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
  std::size_t count = 0;     // answers timed
};

// The rounds a benchmark's measured runs take their turns in (BENCH_ROUNDS=<n> for others).
inline const int kLoadRounds = [] {
  const char* n = std::getenv("BENCH_ROUNDS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 10;
}();

// Where one stream of requests goes, and what each one carries.
struct LoadTarget {
  std::uint16_t port;
  std::string path;
  std::string body;
};

namespace detail {

// One client connection to a target: sends the request and times the answer.
class LoadConnection {
 public:
  LoadConnection(boost::asio::io_context& io, const LoadTarget& target,
                 const std::vector<std::pair<std::string, std::string>>& headers)
      : target_(target), headers_(headers), sock_(io) {
    sock_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), target.port});
    sock_.set_option(boost::asio::ip::tcp::no_delay(true));
  }

  // The answer's time in ms; none when the connection broke. `failed` counts answers other
  // than 200 too.
  std::optional<double> request(std::size_t& failed) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    using Clock = std::chrono::steady_clock;
    http::request<http::string_body> req{http::verb::post, target_.path, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", target_.port));
    req.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : headers_) {
      req.set(name, value);
    }
    req.body() = target_.body;
    req.prepare_payload();
    const auto t0 = Clock::now();
    beast::error_code ec;
    http::write(sock_, req, ec);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (!ec) {
      http::read(sock_, buf_, parser, ec);
    }
    if (ec || parser.get().result_int() != 200) {
      ++failed;
      if (ec) {
        return std::nullopt;
      }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

 private:
  const LoadTarget& target_;
  const std::vector<std::pair<std::string, std::string>>& headers_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

inline Figures figures_of(const std::vector<std::vector<double>>& per_connection, double secs,
                          std::size_t failures) {
  std::vector<double> all;
  for (const auto& l : per_connection) {
    all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failures;
  f.count = all.size();
  if (all.empty()) {
    return f;
  }
  f.rps = static_cast<double>(all.size()) / secs;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

}  // namespace detail

// `total` requests to each target in `rounds` rounds; the figures in the order of `targets`.
// `turn_done(t)` runs when every connection finished its turn at target t, before the next turn
// starts (on one of the load threads).
inline std::vector<Figures> load_in_turns(
    std::span<const LoadTarget> targets, int connections, int total, int rounds,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    std::function<void(std::size_t)> turn_done = {}) {
  using Clock = std::chrono::steady_clock;
  const std::size_t n = targets.size();
  const int each = std::max(1, total / connections);  // per connection and target
  const int per_turn = std::max(1, (each + rounds - 1) / rounds);
  // lat[target][connection]
  std::vector<std::vector<std::vector<double>>> lat(n,
                                                    std::vector<std::vector<double>>(connections));
  std::vector<std::vector<std::size_t>> failed(n, std::vector<std::size_t>(connections, 0));
  std::vector<double> secs(n, 0);
  std::size_t turn = 0;  // turns finished, counting the start as one
  Clock::time_point turn_began;
  auto on_turn_end = [&]() noexcept {
    const auto now = Clock::now();
    if (turn > 0) {
      const std::size_t t = (turn - 1) % n;
      secs[t] += std::chrono::duration<double>(now - turn_began).count();
      if (turn_done) {
        turn_done(t);
      }
    }
    ++turn;
    turn_began = Clock::now();
  };
  std::barrier meet(connections, on_turn_end);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      boost::asio::io_context io;
      std::vector<detail::LoadConnection> conns;
      conns.reserve(n);
      for (const LoadTarget& target : targets) {
        conns.emplace_back(io, target, headers);
      }
      meet.arrive_and_wait();
      for (int sent = 0; sent < each; sent += per_turn) {
        const int count = std::min(per_turn, each - sent);
        for (std::size_t t = 0; t < n; ++t) {
          for (int i = 0; i < count; ++i) {
            auto ms = conns[t].request(failed[t][c]);
            if (!ms) {
              meet.arrive_and_drop();  // this connection is done for; the others go on
              return;
            }
            lat[t][c].push_back(*ms);
          }
          meet.arrive_and_wait();
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::vector<Figures> out;
  for (std::size_t t = 0; t < n; ++t) {
    std::size_t failures = 0;
    for (auto f : failed[t]) {
      failures += f;
    }
    out.push_back(detail::figures_of(lat[t], secs[t], failures));
  }
  return out;
}

inline Figures load(std::uint16_t port, const std::string& target, const std::string& body,
                    int connections, int total,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  const LoadTarget one[] = {{port, target, body}};
  return load_in_turns(one, connections, total, 1, headers)[0];
}

}  // namespace tallowby::bench
