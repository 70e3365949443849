// Upload throughput of the loopback bridge: posts one large body (default 40 MiB) to a command
// that answers its length, a few times, and prints the best and mean time and the rate; then
// posts a JSON array of the same size made of small objects and prints the resident memory of
// the process before and a second after (what the parsed payload's heap leaves behind).
//
//   bench_bridge [mebibytes] [runs]      (default 40 5)

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/proc_status.hpp"
#include "core/runtime.hpp"
#include "shell/application.hpp"
#include "shell/bridge.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace shell = tallowby::shell;
using Clock = std::chrono::steady_clock;

namespace {

bool post(const shell::Bridge& bridge, const std::string& body, std::string_view type,
          std::size_t expected) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), bridge.port()});
  http::request<http::string_body> req{http::verb::post, "/ipc/invoke/size", 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", bridge.port()));
  req.set(http::field::authorization, "Bearer " + bridge.token());
  req.set(http::field::content_type, type);
  req.body() = body;
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return res.result_int() == 200 && res.body() == std::to_string(expected);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  tallowby::runtime::Runtime rt(2, 2);
  tallowby::runtime::Runtime::set_global(&rt);
  auto app = std::make_shared<shell::Application>(rt);
  shell::BridgeOptions opts;
  opts.max_body_bytes = (mib + 1) << 20;
  auto bridge = shell::Bridge::start(
      *app,
      [](shell::Invocation&& inv) {
        inv.responder.resolve(
            static_cast<std::int64_t>(inv.bytes_payload ? inv.bytes.size() : inv.payload.size()));
        return true;
      },
      opts);
  if (!bridge) {
    fmt::print(stderr, "error: {}\n", bridge.error().display());
    return 1;
  }
  std::thread loop([&] { app->run_event_loop(); });

  double best = 1e300, total = 0;
  {
    const std::string body(mib << 20, 'x');
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      if (!post(**bridge, body, "application/octet-stream", body.size())) {
        fmt::print(stderr, "error: wrong answer\n");
        return 1;
      }
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      best = std::min(best, s);
      total += s;
    }
  }
  fmt::print("upload of {} MiB: best {:.3f} s ({:.0f} MiB/s), mean {:.3f} s ({} runs)\n", mib, best,
             static_cast<double>(mib) / best, total / runs, runs);

  const double rss_before = tallowby::bench::proc_status_mib("VmRSS");
  {
    std::string body = "[";
    std::size_t items = 0;
    while (body.size() < (mib << 20)) {
      body += fmt::format(R"({{"id":{},"name":"item {}"}},)", items, items);
      ++items;
    }
    body.back() = ']';
    if (!post(**bridge, body, "application/json", items)) {
      fmt::print(stderr, "error: wrong answer\n");
      return 1;
    }
  }
  // The payload is freed on the main executor after the answer went out.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  fmt::print("resident memory around a {} MiB JSON call: {:.0f} MiB before, {:.0f} MiB after\n",
             mib, rss_before, tallowby::bench::proc_status_mib("VmRSS"));

  (*bridge)->stop();
  app->end_event_loop(0);
  loop.join();
  rt.stop();
  return 0;
}
