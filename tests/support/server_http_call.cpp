// The blocking HTTP/1.1 client of the proxy server tests (server_fixture.hpp).

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "proxy/server_fixture.hpp"

namespace tallowby::proxy::testing {

namespace beast = boost::beast;
namespace http = beast::http;

Reply http_call(std::uint16_t port, std::string_view method, std::string_view target,
                std::string body, const HeaderList& headers, std::chrono::milliseconds read_after) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  if (!header_value(headers, "host")) {
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  }
  for (const auto& h : headers) {
    req.insert(h.name, h.value);
  }
  if (!body.empty() || method == "POST") {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  http::write(sock, req);
  std::this_thread::sleep_for(read_after);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  if (method == "HEAD") {
    parser.skip(true);
  }
  beast::error_code ec;
  http::read(sock, buf, parser, ec);
  Reply r;
  if (ec) {
    r.body = "transport error: " + ec.message();
    return r;
  }
  r.status = parser.get().result_int();
  for (const auto& f : parser.get()) {
    r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  r.body = parser.get().body();
  return r;
}

}  // namespace tallowby::proxy::testing
