// Serving the embedded interface over the loopback bridge: every embedded file fetched once
// with brotli passed through and once decompressed, a number of rounds; then the main page with
// the modules and stylesheets it starts with, as a browser's first load asks for them (target:
// under 20 ms). Prints the times, the bytes the embedded set adds to the program, and the
// resident memory afterwards.
//
//   bench_assets [rounds]      (default 20)

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/proc_status.hpp"
#include "core/runtime.hpp"
#include "shell/application.hpp"
#include "shell/bridge.hpp"
#include "ui/context.hpp"
#include "ui/embedded_assets.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace shell = tallowby::shell;
namespace ui = tallowby::ui;
using Clock = std::chrono::steady_clock;

namespace {

// One kept-alive connection, as a browser reuses one.
class Client {
 public:
  Client(const shell::Bridge& bridge) : sock_(io_), bridge_(bridge) {
    sock_.connect({asio::ip::make_address_v4("127.0.0.1"), bridge.port()});
  }
  // The body size; 0 on a failed answer.
  std::size_t get(const std::string& target, bool brotli) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", bridge_.port()));
    req.set(http::field::authorization, "Bearer " + bridge_.token());
    if (brotli) {
      req.set(http::field::accept_encoding, "gzip, deflate, br");
    }
    http::write(sock_, req);
    http::response<http::string_body> res;
    http::read(sock_, buf_, res);
    last_body_ = std::move(res.body());
    return res.result_int() == 200 ? last_body_.size() : 0;
  }
  const std::string& last_body() const { return last_body_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  const shell::Bridge& bridge_;
  beast::flat_buffer buf_;
  std::string last_body_;
};

// The /assets/ files a page names in src= and href= attributes.
std::vector<std::string> start_files(const std::string& html) {
  std::vector<std::string> out;
  for (const char* attr : {"src=\"/assets/", "href=\"/assets/"}) {
    std::size_t pos = 0;
    const std::size_t skip = std::string_view(attr).find('/');
    while ((pos = html.find(attr, pos)) != std::string::npos) {
      const std::size_t start = pos + skip;
      const std::size_t end = html.find('"', start);
      out.push_back(html.substr(start, end - start));
      pos = end;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const ui::EmbeddedAssetSet& set = ui::embedded_assets();
  if (set.entries.empty()) {
    fmt::print(stderr, "error: this build embeds no interface (configured without the web step)\n");
    return 1;
  }
  tallowby::runtime::Runtime rt(2, 2);
  tallowby::runtime::Runtime::set_global(&rt);
  auto app = std::make_shared<shell::Application>(rt);
  const ui::AppContext ctx = ui::generate_context(set);
  shell::BridgeOptions opts;
  opts.assets = ctx.assets;
  opts.content_policy = ctx.security.content_policy;
  auto bridge = shell::Bridge::start(
      *app, [](shell::Invocation&&) { return false; }, opts);
  if (!bridge) {
    fmt::print(stderr, "error: {}\n", bridge.error().display());
    return 1;
  }
  std::thread loop([&] { app->run_event_loop(); });
  const double rss_start = tallowby::bench::proc_status_mib("VmRSS");

  std::size_t raw = 0;
  for (const auto& e : set.entries) {
    raw += e.raw_size;
  }
  Client client(**bridge);
  for (bool brotli : {true, false}) {
    double best = 1e300;
    std::size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      bytes = 0;
      const auto t0 = Clock::now();
      for (const auto& e : set.entries) {
        std::size_t n = client.get(std::string(e.key), brotli);
        if (n == 0) {
          fmt::print(stderr, "error: {} not served\n", e.key);
          return 1;
        }
        bytes += n;
      }
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    fmt::print("all {} files {}: best {:.2f} ms for {} bytes ({} rounds)\n", set.entries.size(),
               brotli ? "passed through (br)" : "decompressed", best * 1e3, bytes, rounds);
  }

  for (bool brotli : {false, true}) {
    double best = 1e300;
    std::size_t files = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      client.get("/index.html", false);  // the page itself is read plain to find its files
      const auto names = start_files(client.last_body());
      for (const auto& name : names) {
        if (client.get(name, brotli) == 0) {
          fmt::print(stderr, "error: {} not served\n", name);
          return 1;
        }
      }
      files = names.size() + 1;
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    fmt::print("main page with its {} start files, {}: best {:.2f} ms (target < 20 ms)\n", files,
               brotli ? "brotli" : "plain", best * 1e3);
  }

  fmt::print("embedded set: {} files, {} bytes raw, {} bytes in the program ({:.0f} %)\n",
             set.entries.size(), raw, set.blob.size(),
             raw ? 100.0 * static_cast<double>(set.blob.size()) / static_cast<double>(raw) : 0.0);
  fmt::print("resident memory: {:.1f} MiB at start, {:.1f} MiB afterwards\n", rss_start,
             tallowby::bench::proc_status_mib("VmRSS"));

  (*bridge)->stop();
  app->end_event_loop(0);
  loop.join();
  rt.stop();
  return 0;
}
